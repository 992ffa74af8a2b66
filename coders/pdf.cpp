// Portable Document Format coder.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/ghostscript_render.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The "%PDF-" header line.
bool IsPDF(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 4 && LocaleNCompare(text, "%PDF-", 5) == 0;
}
} // namespace

namespace
{
Image *ReadPDFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return ReadGhostscriptDocument(image_info, exception, GhostscriptDocument::PDF);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "EPDF",
     .description = "Encapsulated Portable Document Format",
     .decoder = ReadPDFImage,
     .adjoin = false,
     .seekable_stream = true,
     .blob_support = false},
    {.tag = "PDF",
     .description = "Portable Document Format",
     .decoder = ReadPDFImage,
     .magic = IsPDF,
     .seekable_stream = true,
     .blob_support = false},
};
} // namespace

void RegisterPDFImage()
{
  RegisterFormatRows("PDF", format_rows);
}

void UnregisterPDFImage()
{
  UnregisterFormatRows(format_rows);
}
