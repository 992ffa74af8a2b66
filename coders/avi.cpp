// Microsoft Audio/Visual Interleaved reader.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A RIFF file.
bool IsAVI(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "RIFF", 4) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "AVI", .description = "Microsoft Audio/Visual Interleaved", .magic = IsAVI},
};
} // namespace

void RegisterAVIImage()
{
  RegisterFormatRows("AVI", format_rows);
}

void UnregisterAVIImage()
{
  UnregisterFormatRows(format_rows);
}
