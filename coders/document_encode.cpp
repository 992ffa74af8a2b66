// What the PostScript and PDF writers share: page placement, document
// comments, the Group 4 route and deflate.
#include "coders/document_encode.h"

#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <limits>
#include <new>
#include <string>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/color.h"
#include "quarle/compress.h"
#include "quarle/path.h"
#include "quarle/read_write.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/cache.h"
#include "quarle/base_types.h"
#include "quarle/token.h"

namespace
{
// The label's lines, each split into pieces the level-1 prolog can read.
std::vector<std::string> LabelLines(const char *label)
{
  // Pieces hold at most MaxDocumentLabelLine characters, so a line one character longer than twice
  // that limit gives three. The pieces are returned as lines of their own, which makes them count
  // towards the label height in SetDocumentPage.
  std::vector<std::string> lines;
  char **list = StringToList(label);
  if (list == nullptr)
    return lines;
  for (char **p = list; *p != nullptr; p++)
  {
    // The text is copied before its list entry is released; the array itself is released after the
    // loop.
    const std::string line(*p);
    ReleaseMemory(p);
    // The test for position zero lets an empty line through once, so blank lines in a label keep
    // their place.
    for (std::size_t at = 0; at == 0 || at < line.size(); at += MaxDocumentLabelLine)
      lines.push_back(line.substr(at, MaxDocumentLabelLine));
  }
  ReleaseMemory(&list);
  return lines;
}
} // namespace

std::vector<std::string> GetDocumentLabel(const Image *image)
{
  const ImageAttribute *label = GetImageAttribute(image, "label");
  if (label == nullptr || label->value == nullptr)
    return {};
  return LabelLines(label->value);
}

void GetDocumentResolution(const ImageInfo *image_info, double *x_resolution, double *y_resolution)
{
  *x_resolution = 72.0;
  *y_resolution = 72.0;
  // Without a usable density both values stay at 72, which makes one pixel one point in
  // SetDocumentPage.
  if (image_info->density == nullptr)
    return;
  GeometryInfo density{};
  const unsigned int flags = ParseGeometry(image_info->density, &density);
  // The negated comparison also turns away a value that is not a number. A lone "300" serves both
  // axes, while "300x150" sets them apart; a vertical value that is zero or negative falls back to
  // the horizontal one.
  if ((flags & WidthValue) == 0 || !(density.rho > 0.0))
    return;
  *x_resolution = density.rho;
  *y_resolution = (flags & HeightValue) != 0 && density.sigma > 0.0 ? density.sigma : density.rho;
}

void SetDocumentPage(const ImageInfo *image_info, const Image *image, const char *default_page,
                     DocumentPage *page)
{
  // The label comes first because its line count fixes text_size, which the vertical offset below
  // needs. Two lines at 12 points reserve 2 * 12 + 12 = 36 points; no label reserves none.
  page->label = GetDocumentLabel(image);
  page->text_size = 0;
  if (!page->label.empty())
    page->text_size = static_cast<unsigned long>(
        static_cast<double>(page->label.size()) * image_info->pointsize + 12.0);
  SetGeometry(image, &page->geometry);
  // This has to follow SetGeometry, which is handed the whole rectangle, and precede
  // ParseMetaGeometry, which is handed the offset as well.
  page->geometry.y = static_cast<long>(page->text_size);
  // The first source present wins: the page option, the page stored in the image, the caller's
  // default, and last the image's own size.
  char text[MaxTextSize];
  if (image_info->page != nullptr)
    CopyFixedText(text, image_info->page);
  else if (image->page.width != 0 && image->page.height != 0)
    std::snprintf(text, sizeof(text), "%lux%lu%+ld%+ld", image->page.width, image->page.height,
                  image->page.x, image->page.y);
  else if (default_page != nullptr)
    CopyFixedText(text, default_page);
  else
    std::snprintf(text, sizeof(text), "%lux%lu", image->columns, image->rows);
  (void)ParseMetaGeometry(text, &page->geometry.x, &page->geometry.y, &page->geometry.width,
                          &page->geometry.height);
  double x_resolution, y_resolution;
  GetDocumentResolution(image_info, &x_resolution, &y_resolution);
  // Pixels become points here: 600 pixels at 300 per inch are 144 points. The scale keeps the
  // exact value while the geometry holds the rounded one, so the scale must be computed from the
  // geometry before that is overwritten.
  page->x_scale = static_cast<double>(page->geometry.width) * 72.0 / x_resolution;
  page->geometry.width = static_cast<unsigned long>(page->x_scale + 0.5);
  page->y_scale = static_cast<double>(page->geometry.height) * 72.0 / y_resolution;
  page->geometry.height = static_cast<unsigned long>(page->y_scale + 0.5);
}

void DocumentBounds::Start(const DocumentPage &page)
{
  // Replaces whatever the bounds held, so it belongs to the first page. The right edge uses the
  // exact scale, and the top includes the space reserved for the label.
  x1 = static_cast<double>(page.geometry.x);
  y1 = static_cast<double>(page.geometry.y);
  x2 = static_cast<double>(page.geometry.x) + page.x_scale;
  y2 = static_cast<double>(page.geometry.y) + static_cast<double>(page.geometry.height) +
       static_cast<double>(page.text_size);
}

void DocumentBounds::Widen(const DocumentPage &page)
{
  const double x = static_cast<double>(page.geometry.x);
  const double y = static_cast<double>(page.geometry.y);
  // Each edge only moves outward, so the bounds must already hold a page from Start. With a right
  // edge of 100, a page at x 50 and 80 wide moves it to 50 + 80 - 1 = 129.
  x1 = std::min(x1, x);
  y1 = std::min(y1, y);
  x2 = std::max(x2, x + static_cast<double>(page.geometry.width) - 1.0);
  y2 = std::max(y2, y + static_cast<double>(page.geometry.height + page.text_size) - 1.0);
}

void WriteBoundingBoxComments(Image *image, const DocumentBounds &bounds)
{
  (void)WriteDocumentText(image, "%%%%BoundingBox: %g %g %g %g\n", std::floor(bounds.x1 + 0.5),
                          std::floor(bounds.y1 + 0.5), std::ceil(bounds.x2 - 0.5),
                          std::ceil(bounds.y2 - 0.5));
  (void)WriteDocumentText(image, "%%%%HiResBoundingBox: %g %g %g %g\n", bounds.x1, bounds.y1,
                          bounds.x2, bounds.y2);
}

void WriteDocumentComments(const ImageInfo *image_info, Image *image, const DocumentPage &page,
                           DocumentBounds *bounds, bool deferred_bounds,
                           const DocumentComments &comments)
{
  (void)WriteBlobString(image, comments.first_line);
  (void)WriteBlobString(image, "%%Creator: (Pictorvane)\n");
  (void)WriteDocumentText(image, "%%%%Title: (%s)\n",
                          EscapeDocumentString(image->filename).c_str());
  (void)WriteDocumentText(image, "%%%%CreationDate: (%s)\n", DocumentCreationDate().c_str());
  // The bounds are started even when the box is deferred, so that the caller can widen them page
  // by page and write the box at the end, as "(atend)" promises.
  bounds->Start(page);
  if (deferred_bounds)
    (void)WriteBlobString(image, "%%BoundingBox: (atend)\n");
  else
    WriteBoundingBoxComments(image, *bounds);
  // The font is needed only for drawing a label, so it is declared only when there is one.
  if (!page.label.empty())
    (void)WriteDocumentText(image, "%%%%DocumentNeededResources: font %s\n", comments.label_font);
  if (comments.extra_line != nullptr)
    (void)WriteBlobString(image, comments.extra_line);
  (void)WriteDocumentText(image, "%%%%LanguageLevel: %d\n", comments.language_level);
  // An encapsulated document holds one page. Otherwise the count is the length of the image list
  // when pages are joined, and 1 when they are not.
  if (comments.encapsulated)
    (void)WriteBlobString(image, "%%Pages: 1\n");
  else
  {
    (void)WriteBlobString(image, "%%Orientation: Portrait\n");
    (void)WriteBlobString(image, "%%PageOrder: Ascend\n");
    (void)WriteDocumentText(image, "%%%%Pages: %lu\n",
                            image_info->adjoin != 0 ? GetImageListLength(image) : 1UL);
  }
  (void)WriteBlobString(image, "%%EndComments\n");
}

std::string EscapeDocumentString(const char *text, std::size_t max_length)
{
  std::string escaped;
  // The limit counts characters read, not written: with a limit of 2, "a(b" gives the three
  // characters a, backslash and parenthesis. Null text gives an empty string.
  for (std::size_t i = 0; text != nullptr && text[i] != '\0' && i < max_length; i++)
  {
    // Unsigned, so bytes from 0x80 up do not turn negative and get dropped as control characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A line end here would end the comment and start a line the interpreter runs.
    if (c < 0x20 || c == 0x7f)
      continue;
    // Parentheses delimit a string in both languages and the backslash escapes, so each needs a
    // backslash to stand for itself.
    if (c == '(' || c == ')' || c == '\\')
      escaped += '\\';
    escaped += static_cast<char>(c);
  }
  return escaped;
}

std::string DocumentCreationDate()
{
  const std::time_t now = std::time(nullptr);
  // Starts empty, so a failed time conversion yields an empty date and not stray bytes.
  char text[64] = "";
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr)
    (void)std::strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y", &local);
  return text;
}

bool WriteDocumentText(Image *image, const char *format, ...)
{
  char small[MaxTextSize];
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  // Formatting uses up an argument list, so the copy is kept for a second pass over text that does
  // not fit the small buffer. It has to be ended on every way out.
  va_copy(again, arguments);
  // The result is the length the whole text needs, even when the buffer cuts it; a length equal to
  // the buffer size is already too long, because of the closing zero.
  const int length = std::vsnprintf(small, sizeof(small), format, arguments);
  va_end(arguments);
  if (length < 0)
  {
    va_end(again);
    return false;
  }
  std::size_t written;
  if (static_cast<std::size_t>(length) < sizeof(small))
    written = WriteBlob(image, static_cast<std::size_t>(length), small);
  else
  {
    // The extra byte takes the closing zero, which is not written to the blob.
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    (void)std::vsnprintf(large.data(), large.size(), format, again);
    written = WriteBlob(image, static_cast<std::size_t>(length), large.data());
  }
  va_end(again);
  return written == static_cast<std::size_t>(length);
}

bool Huffman2DEncodeDocumentImage(const ImageInfo *image_info, Image *image, Group4Output output)
{
  // The Group 4 data is made by writing a TIFF to a temporary file and copying its raw strips out.
  // The work is done on a copy, because the reduction to two levels would otherwise change the
  // caller's image.
  ImagePtr bilevel(CloneImage(image, 0, 0, true, &image->exception));
  if (bilevel == nullptr)
    return false;
  if (!SetImageType(bilevel.get(), BilevelType))
  {
    ThrowException(&image->exception, ImageError, "UnableToTransformColorspace", image->filename);
    return false;
  }
  TemporaryFile temporary;
  const int file = temporary.Create();
  // Only the name is needed from here on, since the TIFF is written and read back through it.
  if (file != -1)
    close(file);
  if (file == -1)
  {
    ThrowException(&image->exception, FileOpenError, "UnableToCreateTemporaryFile",
                   image->filename);
    return false;
  }
  // The temporary folder may be long: the name is refused whole, never cut.
  if (!CopyFileName(bilevel->filename, std::string("tiff:") + temporary.path(), &image->exception))
    return false;
  ImageInfoPtr tiff_info(CloneImageInfo(image_info));
  tiff_info->compression = Group4Compression;
  tiff_info->adjoin = 0;
  // Most significant bit first, as the CCITT filters of PostScript and PDF read.
  tiff_info->endian = MSBEndian;
  if (!WriteImage(tiff_info.get(), bilevel.get()))
  {
    // The error was recorded in the copy, which is gone after the return, so it is passed on to
    // the caller's image.
    ThrowException(&image->exception, bilevel->exception.severity,
                   bilevel->exception.reason != nullptr ? bilevel->exception.reason
                                                        : "UnableToWriteImageData",
                   image->filename);
    return false;
  }
  // The coder may have replaced the file: it is opened again by name.
  TIFF *tiff = TIFFOpen(temporary.path(), "r");
  if (tiff == nullptr)
  {
    ThrowException(&image->exception, FileOpenError, "UnableToOpenFile", image_info->filename);
    return false;
  }
  // Closes the TIFF on every return below, the failures included.
  struct TIFFCloser
  {
    TIFF *tiff;
    ~TIFFCloser() { TIFFClose(tiff); }
  } closer{tiff};
  toff_t *byte_counts = nullptr;
  // The array belongs to the open TIFF and is valid only until that is closed; it must not be
  // freed here.
  if (TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &byte_counts) != 1 || byte_counts == nullptr)
  {
    ThrowException(&image->exception, CorruptImageError, "UnableToReadImageData", image->filename);
    return false;
  }
  const tstrip_t strips = TIFFNumberOfStrips(tiff);
  // One buffer serves all strips, so it is sized by the largest of them.
  toff_t largest = 0;
  for (tstrip_t i = 0; i < strips; i++)
    largest = std::max(largest, byte_counts[i]);
  // Staying within half the range keeps the strip sizes within the signed type the library reads
  // with, and leaves room for the byte added below.
  if (largest > std::numeric_limits<std::size_t>::max() / 2)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed", nullptr);
    return false;
  }
  // The extra byte keeps the buffer from being empty when every strip has length zero.
  std::vector<unsigned char> buffer(static_cast<std::size_t>(largest) + 1);
  uint16_t fill_order = FILLORDER_MSB2LSB;
  (void)TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fill_order);
  for (tstrip_t i = 0; i < strips; i++)
  {
    const tmsize_t count =
        TIFFReadRawStrip(tiff, i, buffer.data(), static_cast<tmsize_t>(byte_counts[i]));
    if (count < 0)
    {
      ThrowException(&image->exception, CorruptImageError, "UnableToReadImageData",
                     image->filename);
      return false;
    }
    // Raw strips come back in the bit order of the file. Where that is low bit first, each byte is
    // mirrored, so 0x01 becomes 0x80.
    if (fill_order == FILLORDER_LSB2MSB)
      TIFFReverseBits(buffer.data(), count);
    if (output == Group4Output::Ascii85)
    {
      Ascii85Initialize(image);
      for (tmsize_t j = 0; j < count; j++)
        Ascii85Encode(image, buffer[static_cast<std::size_t>(j)]);
      Ascii85Flush(image);
    }
    else if (WriteBlob(image, static_cast<std::size_t>(count), buffer.data()) !=
             static_cast<std::size_t>(count))
    {
      ThrowException(&image->exception, CorruptImageError, "UnableToWriteImageData",
                     image->filename);
      return false;
    }
  }
  return true;
}

bool DeflateDocumentData(Image *image, std::size_t length, unsigned long quality,
                         const unsigned char *pixels)
{
  // zlib counts in 32-bit words: larger buffers are deflated in pieces.
  z_stream stream{};
  // Quality 75 gives level 7, and anything from 90 up gives 9. Below 10 the level is 0, which
  // stores the data without compressing it.
  const int level = static_cast<int>(std::min<unsigned long>(quality / 10, 9));
  if (deflateInit(&stream, level) != Z_OK)
  {
    ThrowException(&image->exception, CoderError, "UnableToZipCompressImage", nullptr);
    return false;
  }
  struct Ender
  {
    z_stream *stream;
    ~Ender() { (void)deflateEnd(stream); }
  } ender{&stream};
  constexpr std::size_t kPiece = 1U << 30;
  // The size covers the worst case for one piece, not the whole input; the inner loop empties the
  // buffer as often as needed.
  const std::size_t out_size = compressBound(static_cast<uLong>(std::min(length, kPiece)));
  std::vector<unsigned char> out;
  try
  {
    out.resize(out_size);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed", nullptr);
    return false;
  }
  std::size_t offset = 0;
  int status = Z_OK;
  // The body runs at least once, so empty input still reaches the finishing call and gives a
  // complete stream. An input of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB.
  do
  {
    const std::size_t piece = std::min(length - offset, kPiece);
    // The cast is there because zlib may declare its input pointer without const; deflate only
    // reads through it.
    stream.next_in = const_cast<Bytef *>(pixels + offset);
    stream.avail_in = static_cast<uInt>(piece);
    offset += piece;
    // Only the last piece may finish the stream; the earlier ones leave it open, so all pieces
    // form one stream.
    const int flush = offset == length ? Z_FINISH : Z_NO_FLUSH;
    do
    {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      status = deflate(&stream, flush);
      // Z_BUF_ERROR is let through on purpose: it arises when a full buffer caused another call
      // and nothing was left to write.
      if (status == Z_STREAM_ERROR)
      {
        ThrowException(&image->exception, CoderError, "UnableToZipCompressImage", nullptr);
        return false;
      }
      const std::size_t produced = out.size() - stream.avail_out;
      if (WriteBlob(image, produced, out.data()) != produced)
      {
        ThrowException(&image->exception, CorruptImageError, "UnableToWriteImageData",
                       image->filename);
        return false;
      }
    } while (stream.avail_out == 0);
  } while (offset < length);
  // Anything but the end mark means the stream was not completed, even if bytes were written.
  if (status != Z_STREAM_END)
  {
    ThrowException(&image->exception, CoderError, "UnableToZipCompressImage", nullptr);
    return false;
  }
  return true;
}

CompressionType GetDocumentCompression(const ImageInfo *image_info, const Image *image)
{
  // A compression asked for by the caller wins over the one the image carries.
  return image_info->compression != UndefinedCompression ? image_info->compression
                                                         : image->compression;
}

DocumentShape ChooseDocumentShape(const ImageInfo *image_info, Image *image,
                                  CompressionType compression)
{
  // Fax is always gray, whatever the image holds. For the others the cheap tests come first, so
  // the pixels are examined only if neither a true colour request nor CMYK has ruled gray out.
  if (compression == FaxCompression ||
      (image_info->type != TrueColorType && image->colorspace != CMYKColorspace &&
       IsGrayImage(image, &image->exception)))
    return DocumentShape::Gray;
  // A palette index has to fit one byte, hence the limit of 256. JPEG codes samples and not
  // indexes, so a colour palette image is written directly too.
  if (image->storage_class == DirectClass || image->colors > 256 || image->colormap == nullptr ||
      image->colorspace == CMYKColorspace || compression == JPEGCompression)
    return DocumentShape::Direct;
  return DocumentShape::Pseudo;
}

bool WriteDocumentJPEG(const ImageInfo *image_info, Image *image, bool gray)
{
  // The format and type are changed on a copy, so the caller's image keeps its own.
  ImagePtr clone(CloneImage(image, 0, 0, true, &image->exception));
  if (clone == nullptr)
  {
    ThrowException(&image->exception, CoderError,
                   image->exception.reason != nullptr ? image->exception.reason
                                                      : "MemoryAllocationFailed",
                   image->filename);
    return false;
  }
  // The gray shape draws one component: the coder must write one.
  if (gray && !SetImageType(clone.get(), GrayscaleType))
  {
    ThrowException(&image->exception, ImageError, "UnableToTransformColorspace", image->filename);
    return false;
  }
  CopyFixedText(clone->format, "JPEG");
  ImageInfoPtr jpeg_info(CloneImageInfo(image_info));
  CopyFixedText(jpeg_info->format, "JPEG");
  jpeg_info->adjoin = 0;
  // Asks for colour explicitly, to agree with the three or four components of the direct shape.
  if (!gray)
    jpeg_info->type = TrueColorType;
  std::size_t length = 0;
  void *blob = ImageToBlob(jpeg_info.get(), clone.get(), &length, &image->exception);
  if (blob == nullptr)
    return false;
  // The result is kept so that the blob can be released before either way out.
  const bool ok = WriteBlob(image, length, blob) == length;
  ReleaseMemory(&blob);
  if (!ok)
    ThrowException(&image->exception, CorruptImageError, "UnableToWriteImageData", image->filename);
  return ok;
}

const char *DocumentFilterName(CompressionType compression)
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
  case ZipCompression:
    return "FlateDecode";
  // Every other compression ends up here, just as WriteDocumentSamples falls back to PackBits for
  // it. The two choices must stay in step, or the document names a filter that cannot read its
  // data.
  default:
    return "RunLengthDecode";
  }
}

bool WriteDocumentSamples(const ImageInfo *image_info, Image *image, CompressionType compression,
                          std::size_t per_pixel, bool with_indexes, bool progress,
                          const DocumentRowSamples &samples)
{
  std::size_t bytes;
  // Checks the whole product before memory is reserved: 3000 by 2000 pixels of 3 bytes need
  // 18,000,000.
  if (!CheckedMultiply(image->columns, image->rows, per_pixel, &bytes))
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
    return false;
  }
  // ASCII85 goes out row by row and needs no buffer for the image; the other encoders take all the
  // samples in one call.
  const bool ascii85 = compression == NoCompression;
  std::vector<unsigned char> data;
  std::vector<unsigned char> row;
  try
  {
    if (!ascii85)
      data.reserve(bytes);
    row.reserve(image->columns * per_pixel);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
    return false;
  }
  if (ascii85)
    Ascii85Initialize(image);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    // The indexes belong to the row just acquired, so they are fetched after it and only when the
    // shape uses them.
    const IndexPacket *indexes = p != nullptr && with_indexes ? GetIndexes(image) : nullptr;
    if (p == nullptr || (with_indexes && indexes == nullptr))
    {
      RecordWriterStop(image, WriterStop::UnreadableRow);
      return false;
    }
    // Clearing keeps the reserved memory, and the callback appends, so without it earlier rows
    // would be written again.
    row.clear();
    samples(p, indexes, &row);
    if (ascii85)
      for (const unsigned char byte : row)
        Ascii85Encode(image, byte);
    else
      data.insert(data.end(), row.begin(), row.end());
    if (progress &&
        !ReportRowProgress(image, SaveImageTag, static_cast<long>(y), &image->exception))
    {
      RecordWriterStop(image, WriterStop::Cancelled);
      return false;
    }
  }
  if (ascii85)
  {
    Ascii85Flush(image);
    return true;
  }
  if (compression == ZipCompression)
    return DeflateDocumentData(image, data.size(), image_info->quality, data.data());
  if (compression == LZWCompression)
    return LZWEncodeImage(image, data.size(), data.data());
  return PackbitsEncodeImage(image, data.size(), data.data());
}

bool WriteDocumentPixels(const ImageInfo *image_info, Image *image, DocumentShape shape,
                         CompressionType compression, Group4Output fax_output, InkSamples inks,
                         bool progress)
{
  // Fax and JPEG have routes of their own; the rest share WriteDocumentSamples and differ only in
  // the callback that turns pixels into bytes.
  if (shape == DocumentShape::Gray && compression == FaxCompression)
    return Huffman2DEncodeDocumentImage(image_info, image, fax_output);
  if (compression == JPEGCompression)
    return WriteDocumentJPEG(image_info, image, shape == DocumentShape::Gray);
  const bool cmyk = image->colorspace == CMYKColorspace;
  const bool invert = inks == InkSamples::Inverted;
  // This must equal the number of bytes the callback appends for each pixel, as the buffers are
  // sized by it: 4 inks, 3 colours, or 1 gray value or index.
  const std::size_t per_pixel = shape == DocumentShape::Direct ? (cmyk ? 4 : 3) : 1;
  return WriteDocumentSamples(
      image_info, image, compression, per_pixel, shape == DocumentShape::Pseudo, progress,
      [&, shape, cmyk, invert](const PixelPacket *p, const IndexPacket *indexes,
                               std::vector<unsigned char> *row)
      {
        // The settings are copies, and so is the width: the byte stores below
        // cannot reach them, so the loop keeps them in registers.
        const unsigned long columns = image->columns;
        const bool matte = image->matte != 0;
        for (unsigned long x = 0; x < columns; x++)
          switch (shape)
          {
          case DocumentShape::Gray:
            row->push_back(static_cast<unsigned char>(PixelIntensityToQuantum(p[x])));
            break;
          case DocumentShape::Pseudo:
            // The index is passed through the colormap check first, then narrowed to the byte
            // ChooseDocumentShape made room for.
            row->push_back(static_cast<unsigned char>(
                ConstrainColormapIndex(image, indexes[x], &image->exception)));
            break;
          case DocumentShape::Direct:
            // CMYK is tested before transparency because its opacity field is an ink. When
            // inverted, an ink of 200 is written as 55. In RGB only fully transparent pixels turn
            // white; partly transparent ones keep their colour unblended.
            if (cmyk)
            {
              // Inks are stored in red, green, blue and opacity.
              for (const Quantum ink : {p[x].red, p[x].green, p[x].blue, p[x].opacity})
                row->push_back(static_cast<unsigned char>(invert ? 255 - ink : ink));
            }
            else if (matte && p[x].opacity == FullyTransparent)
              row->insert(row->end(), {255, 255, 255});
            else
              row->insert(row->end(), {p[x].red, p[x].green, p[x].blue});
            break;
          }
      });
}
