// Encapsulated PostScript with TIFF preview coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/ghostscript_render.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The EPT header's signature word 0xC6D3D0C5.
bool IsEPT(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\305\320\323\306", 4) == 0;
}
} // namespace

namespace
{
Image *ReadEPTImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return ReadGhostscriptDocument(image_info, exception, GhostscriptDocument::Encapsulated);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "EPT",
     .description = "Adobe Encapsulated PostScript with TIFF preview",
     .decoder = ReadEPTImage,
     .magic = IsEPT,
     .adjoin = false,
     .blob_support = false},
};
} // namespace

void RegisterEPTImage()
{
  RegisterFormatRows("EPT", format_rows);
}

void UnregisterEPTImage()
{
  UnregisterFormatRows(format_rows);
}
