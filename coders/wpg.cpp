// WordPerfect Graphics reader.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The WordPerfect file id.
bool IsWPG(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\377WPC", 4) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "WPG", .description = "Word Perfect Graphics", .magic = IsWPG, .seekable_stream = true},
};
} // namespace

void RegisterWPGImage()
{
  RegisterFormatRows("WPG", format_rows);
}

void UnregisterWPGImage()
{
  UnregisterFormatRows(format_rows);
}
