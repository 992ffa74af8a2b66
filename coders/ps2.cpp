// PostScript language level 2 writer.
#include <string>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/document_encode.h"
#include "coders/format_rows.h"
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

// The decode filter the prolog puts before the pixel data.
const char *FilterName(CompressionType compression)
{
  switch (compression)
  {
  case NoCompression:
  case FaxCompression:
    return "ASCII85Decode";
  case JPEGCompression:
    return "DCTDecode";
  case LZWCompression:
    return "LZWDecode";
  default:
    return "RunLengthDecode";
  }
}

// Writes a prolog line with every "%.1024s" replaced by the filter name.
void WriteFilterLine(Image *image, const char *line, const char *filter)
{
  std::string text(line);
  static const std::string marker = "%.1024s";
  for (std::size_t at = 0; (at = text.find(marker, at)) != std::string::npos;)
  {
    text.replace(at, marker.size(), filter);
    at += std::string(filter).size();
  }
  text += '\n';
  (void)WriteBlobString(image, text.c_str());
}

void WriteHeader(const ImageInfo *image_info, Image *image, const DocumentPage &page,
                 DocumentBounds *bounds, bool deferred_bounds, const char *filter)
{
  const bool eps = LocaleCompare(image_info->format, "PS2") != 0;
  WriteDocumentComments(
      image_info, image, page, bounds, deferred_bounds,
      {eps ? "%!PS-Adobe-3.0 EPSF-3.0\n" : "%!PS-Adobe-3.0\n", "Helvetica", nullptr, 2, eps});
  (void)WriteBlobString(image, "\n%%BeginDefaults\n");
  (void)WriteBlobString(image, "%%EndDefaults\n\n");
  for (const char *line : PS2PrologLines)
    WriteFilterLine(image, line, filter);
  for (std::size_t j = page.label.size(); j-- > 0;)
  {
    (void)WriteBlobString(image, "  /label 512 string def\n");
    (void)WriteBlobString(image, "  currentfile label readline pop\n");
    (void)WriteDocumentText(image, "  0 y %g add moveto label show pop\n",
                            static_cast<double>(j) * image_info->pointsize + 12.0);
  }
  for (const char *line : PS2EpilogLines)
    (void)WriteDocumentText(image, "%s\n", line);
  if (!eps)
    (void)WriteBlobString(image, "  showpage\n");
  (void)WriteBlobString(image, "} bind def\n");
  (void)WriteBlobString(image, "%%EndProlog\n");
}

// The parameter lines of the page's data, read by DisplayImage.
void WriteShapeHeader(Image *image, DocumentShape shape, CompressionType compression)
{
  const int cmyk = image->colorspace == CMYKColorspace ? 1 : 0;
  switch (shape)
  {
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

bool WritePS2Frames(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return ThrowWriterException(image, FileOpenError, "UnableToOpenFile");
  const bool adjoin = image_info->adjoin != 0;
  const bool eps = LocaleCompare(image_info->format, "PS2") != 0;
  const CompressionType compression = Level2Compression(GetDocumentCompression(image_info, image));
  const char *filter = FilterName(compression);
  const bool single = image->next == nullptr || !adjoin;
  auto fail = [&](Image *frame)
  {
    if (adjoin)
      frame = GetFirstImageInList(frame);
    CloseBlob(frame);
    return false;
  };
  DocumentBounds bounds;
  unsigned long page_number = 1;
  WriterFrameEnd end = WriterFrameEnd::Last;
  for (unsigned long scene = 0;; scene++)
  {
    if (image->colorspace != CMYKColorspace && !WriterColorspaceIsRGB(image))
      return fail(image);
    DocumentPage page;
    SetDocumentPage(image_info, image, eps ? nullptr : LetterPageGeometry, &page);
    if (page_number == 1)
      WriteHeader(image_info, image, page, &bounds, adjoin && image->next != nullptr, filter);
    (void)WriteDocumentText(image, "%%%%Page:  1 %lu\n", page_number++);
    (void)WriteDocumentText(
        image, "%%%%PageBoundingBox: %ld %ld %ld %ld\n", page.geometry.x, page.geometry.y,
        page.geometry.x + static_cast<long>(page.geometry.width),
        page.geometry.y + static_cast<long>(page.geometry.height + page.text_size));
    bounds.Widen(page);
    if (!page.label.empty())
      (void)WriteBlobString(image, "%%PageResources: font Times-Roman\n");
    if (eps)
      (void)WriteBlobString(image, "userdict begin\n");
    const QuarleSizeType begin_data = TellBlob(image);
    (void)WriteDocumentText(image, "%%%%BeginData:%13ld %s Bytes\n", 0L,
                            compression == NoCompression ? "ASCII" : "Binary");
    const QuarleSizeType data_start = TellBlob(image);
    (void)WriteBlobString(image, "DisplayImage\n");
    (void)WriteDocumentText(image, "%ld %ld\n%g %g\n%f\n", page.geometry.x, page.geometry.y,
                            page.x_scale, page.y_scale, image_info->pointsize);
    for (const std::string &line : page.label)
      (void)WriteDocumentText(image, "%s \n", line.c_str());
    const DocumentShape shape = ChooseDocumentShape(image_info, image, compression);
    WriteShapeHeader(image, shape, compression);
    if (!WriteDocumentPixels(image_info, image, shape, compression, Group4Output::Ascii85,
                             InkSamples::Inverted, single))
      return fail(image);
    (void)WriteBlobByte(image, '\n');
    const QuarleSizeType data_end = TellBlob(image);
    if (begin_data < 0 || data_end < 0 || SeekBlob(image, begin_data, SEEK_SET) != begin_data)
    {
      ThrowException(&image->exception, BlobError, "UnableToSeekBlob", image->filename);
      return fail(image);
    }
    (void)WriteDocumentText(image, "%%%%BeginData:%13ld %s Bytes\n",
                            static_cast<long>(data_end - data_start),
                            compression == NoCompression ? "ASCII" : "Binary");
    (void)SeekBlob(image, 0, SEEK_END);
    (void)WriteBlobString(image, "%%EndData\n");
    if (eps)
      (void)WriteBlobString(image, "end\n");
    (void)WriteBlobString(image, "%%PageTrailer\n");
    end = EndWriterFrame(&image, adjoin, scene);
    if (end != WriterFrameEnd::Next)
      break;
  }
  if (adjoin)
    image = GetFirstImageInList(image);
  (void)WriteBlobString(image, "%%Trailer\n");
  if (page_number > 1)
    WriteBoundingBoxComments(image, bounds);
  (void)WriteBlobString(image, "%%EOF\n");
  return CloseWriter(image, end);
}
} // namespace

// Writes a level-2 PostScript document (PS2) or an encapsulated one (EPS2);
// true, or false with the reason in the image's exception record.
bool WritePS2Image(const ImageInfo *image_info, Image *image)
{
  Image *copies = CloneWriterFrames(image, image_info->adjoin != 0);
  if (copies == nullptr)
    return false;
  const bool status = WritePS2Frames(image_info, copies);
  DestroyWriterFrames(copies, image);
  return status;
}

namespace
{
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
