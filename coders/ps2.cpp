// PostScript language level 2 writer.
#include <string>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/document_encode.h"
#include "coders/format_rows.h"
#include "coders/ps_document.h"
#include "coders/ps_prolog.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/cache.h"
#include "quarle/utility.h"

namespace
{
// The compression a level-2 page uses: level 2 decodes Ascii85, CCITT, DCT,
// LZW and run lengths only, so every other compression (Zip among them) is
// written as run lengths.
CompressionType Level2Compression(CompressionType compression)
{
  switch (compression)
  {
  case NoCompression:
  case FaxCompression:
  case JPEGCompression:
  case LZWCompression:
    return compression;
  default:
    return RLECompression;
  }
}

// The parameter lines of the page's data, read by DisplayImage.
void WriteShapeHeader(Image *image, DocumentShape shape, CompressionType compression)
{
  // DisplayImage takes these lines by position, so their order and number form a contract with the
  // prolog. The flag is 1 only for a frame that is still CMYK, which the form's keep_cmyk allows.
  const int cmyk = image->colorspace == CMYKColorspace ? 1 : 0;
  switch (shape)
  {
  // A 640 by 480 RGB frame gives "640 480", 1, 0 and then 0, 0, 1 when fax coded, or 1, 0, 8
  // otherwise; the last number is the bits per sample.
  case DocumentShape::Gray:
    (void)WriteDocumentText(image, "%lu %lu\n1\n%d\n", image->columns, image->rows, cmyk);
    (void)WriteDocumentText(image, "%d\n", compression == FaxCompression ? 0 : 1);
    (void)WriteBlobString(image, "0\n");
    (void)WriteDocumentText(image, "%d\n", compression == FaxCompression ? 1 : 8);
    break;
  case DocumentShape::Direct:
    (void)WriteDocumentText(image, "%lu %lu\n0\n%d\n", image->columns, image->rows, cmyk);
    (void)WriteDocumentText(image, "%d\n", compression == NoCompression ? 1 : 0);
    break;
  // The colour count goes ahead of the entries because nothing marks their end. An entry of red
  // 255, green 128, blue 0 becomes FF8000.
  case DocumentShape::Pseudo:
    (void)WriteDocumentText(image, "%lu %lu\n1\n%d\n", image->columns, image->rows, cmyk);
    (void)WriteDocumentText(image, "%d\n", compression == NoCompression ? 1 : 0);
    (void)WriteDocumentText(image, "%u\n", image->colors);
    for (unsigned long i = 0; i < image->colors; i++)
      (void)WriteDocumentText(image, "%02X%02X%02X\n", image->colormap[i].red,
                              image->colormap[i].green, image->colormap[i].blue);
    break;
  }
}
} // namespace

// Writes a level-2 PostScript document (PS2) or an encapsulated one (EPS2);
// true, or false with the reason in the image's exception record.
bool WritePS2Image(const ImageInfo *image_info, Image *image)
{
  const bool eps = LocaleCompare(image_info->format, "PS2") != 0;
  // Settled once, from the first image: the prolog names the filter a single time, so every page
  // has to use the same compression.
  const CompressionType compression = Level2Compression(GetDocumentCompression(image_info, image));
  const char *filter = DocumentFilterName(compression);
  const bool single = image->next == nullptr || image_info->adjoin == 0;
  const PSDocumentForm form{.comments = {eps ? "%!PS-Adobe-3.0 EPSF-3.0\n" : "%!PS-Adobe-3.0\n",
                                         "Helvetica", nullptr, 2, eps},
                            .keep_cmyk = true,
                            .userdict = true,
                            .trailers = true,
                            .trailer_bounds_pages = 1};
  // Both lambdas capture by reference, which holds because WritePSDocument calls them only before
  // it returns. This one runs for the first page alone.
  auto prolog = [&](Image *frame, const DocumentPage &page)
  {
    WritePSDefaults(frame);
    WritePSProlog(image_info, frame, page, PS2PrologLines, PS2EpilogLines, filter, eps);
    return true;
  };
  // The page's data between "%%BeginData" and "%%EndData": the byte count of
  // the first line is written again once the data are known.
  auto page_body = [&](Image *frame, const DocumentPage &page)
  {
    // The position is taken before the comment line is written, so that the line can be found
    // again. Its number is padded to 13 columns, so 0 and 48213 fill the same bytes and the second
    // writing leaves the following data untouched.
    const SignedSize begin_data = TellBlob(frame);
    (void)WriteDocumentText(frame, "%%%%BeginData:%13ld %s Bytes\n", 0L,
                            compression == NoCompression ? "ASCII" : "Binary");
    // Counting starts after the comment line and takes in the display call, the shape lines, the
    // pixels and the closing newline: data from offset 1500 to 5200 give 3700.
    const SignedSize data_start = TellBlob(frame);
    WritePSDisplayCall(image_info, frame, page);
    // Chosen for each frame, so pages of one document may differ in shape while sharing the
    // compression.
    const DocumentShape shape = ChooseDocumentShape(image_info, frame, compression);
    WriteShapeHeader(frame, shape, compression);
    if (!WriteDocumentPixels(image_info, frame, shape, compression, Group4Output::Ascii85,
                             InkSamples::Inverted, single))
      return false;
    (void)WriteBlobByte(frame, '\n');
    const SignedSize data_end = TellBlob(frame);
    // The last test also does the seek back to the comment line, and it runs only when both
    // positions are known. After the rewrite the position must return to the end, or "%%EndData"
    // would overwrite the start of the page's data.
    if (begin_data < 0 || data_end < 0 || SeekBlob(frame, begin_data, SEEK_SET) != begin_data)
    {
      ThrowException(&frame->exception, BlobError, "UnableToSeekBlob", frame->filename);
      return false;
    }
    (void)WriteDocumentText(frame, "%%%%BeginData:%13ld %s Bytes\n",
                            static_cast<long>(data_end - data_start),
                            compression == NoCompression ? "ASCII" : "Binary");
    (void)SeekBlob(frame, 0, SEEK_END);
    (void)WriteBlobString(frame, "%%EndData\n");
    return true;
  };
  return WritePSDocument(image_info, image, form, prolog, page_body);
}

namespace
{
// Both rows share one encoder, which tells them apart by the format name. They ask for a seekable
// stream because the byte count is filled in afterwards.
const FormatRow format_rows[] = {
    {.tag = "EPS2",
     .description = "Adobe Level II Encapsulated PostScript",
     .encoder = WritePS2Image,
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "PS2",
     .description = "Adobe Level II PostScript",
     .module = NoModuleName,
     .encoder = WritePS2Image,
     .seekable_stream = true},
};
} // namespace

void RegisterPS2Image()
{
  RegisterFormatRows("PS2", format_rows);
}

void UnregisterPS2Image()
{
  UnregisterFormatRows(format_rows);
}
