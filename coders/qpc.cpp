// Persistent pixel cache format.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The id key that opens every header.
bool IsQPC(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 14 && LocaleNCompare(text, "id=QuarleCache", 14) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "CACHE", .description = "Quarle Persistent Cache image format", .module = "CACHE"},
    {.tag = "QPC", .description = "Quarle Persistent Cache image format", .magic = IsQPC},
};
} // namespace

void RegisterQPCImage()
{
  RegisterFormatRows("QPC", format_rows);
}

void UnregisterQPCImage()
{
  UnregisterFormatRows(format_rows);
}
