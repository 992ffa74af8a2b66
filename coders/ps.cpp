// PostScript coder: language level 1 writer, reader through Ghostscript.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/ghostscript_render.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// "%!", the same after a Ctrl-D, or the EPT signature.
bool IsPS(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && (std::memcmp(magic, "%!", 2) == 0 || std::memcmp(magic, "\004%!", 3) == 0 ||
                         std::memcmp(magic, "\305\320\323\306", 4) == 0);
}
} // namespace

namespace
{
Image *ReadPSImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return ReadGhostscriptDocument(image_info, exception, GhostscriptDocument::PostScript);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "EPI",
     .description = "Adobe Encapsulated PostScript Interchange format",
     .decoder = ReadPSImage,
     .magic = IsPS,
     .adjoin = false},
    {.tag = "EPS",
     .description = "Adobe Encapsulated PostScript",
     .decoder = ReadPSImage,
     .magic = IsPS,
     .adjoin = false},
    {.tag = "EPSF",
     .description = "Adobe Encapsulated PostScript",
     .decoder = ReadPSImage,
     .magic = IsPS,
     .adjoin = false},
    {.tag = "EPSI",
     .description = "Adobe Encapsulated PostScript Interchange format",
     .decoder = ReadPSImage,
     .magic = IsPS,
     .adjoin = false},
    {.tag = "PS", .description = "Adobe PostScript", .decoder = ReadPSImage, .magic = IsPS},
};
} // namespace

void RegisterPSImage()
{
  RegisterFormatRows("PS", format_rows);
}

void UnregisterPSImage()
{
  UnregisterFormatRows(format_rows);
}
