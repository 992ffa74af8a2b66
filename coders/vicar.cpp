// VICAR rasterfile coder: a text label of KEYWORD=value items, then rows of
// 8-bit gray samples.
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/fixed_codec.h"
#include "coders/raster_common.h"
#include "coders/raw_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/quantum.h"
#include "quarle/utility.h"

namespace
{
// Keywords and values keep at most this many characters.
constexpr std::size_t kMaximumItem = MaxTextSize - 1;
// The label our writer makes.
constexpr std::size_t kLabelSize = 2053;

// The scan uses -1 for the end of the label or of the data. The test for a negative value comes
// first because the ctype functions accept only unsigned char values and EOF, and -1 must end
// every loop.
bool IsGraphic(int c)
{
  return c >= 0 && std::isgraph(c);
}
bool IsSpace(int c)
{
  return c >= 0 && std::isspace(c);
}
bool IsAlnum(int c)
{
  return c >= 0 && std::isalnum(c);
}
} // namespace

bool IsVICAR(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 7 &&
         (LocaleNCompare(text, "LBLSIZE", 7) == 0 || LocaleNCompare(text, "NJPL1I", 6) == 0);
}

// Scans the label for its length and the image size, skips to the pixels and reads them as gray
// rows. Each number may come under either of two names, and the scan stops as soon as both columns
// and rows are nonzero, so later items are not looked at.
Image *ReadVICARImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  std::uint64_t n = 0, label = 0, columns = 0, rows = 0;
  // Once the label's length is known the scan never reads past it: the
  // pixels start there, whatever they hold.
  auto next = [&]
  {
    if (label != 0 && n >= label)
      return -1;
    // n counts the bytes taken, including the one held in c, so label - n is later the exact gap
    // to the pixels.
    const int c = ReadBlobByte(image);
    if (c >= 0)
      n++;
    return c;
  };
  int c = next();
  if (c < 0)
  {
    // An empty file holds no image and is no error.
    CloseBlob(image);
    DestroyImageList(image);
    return nullptr;
  }
  // The label scan: every pass reads at least one byte, so it ends with the data.
  while (IsGraphic(c) && (columns == 0 || rows == 0))
  {
    if (IsAlnum(c))
    {
      std::string keyword;
      // Characters past the limit are still consumed but not kept, so a long word does not leave
      // its tail to be taken as a new keyword.
      for (; IsAlnum(c) || c == '_'; c = next())
        if (keyword.size() < kMaximumItem)
          keyword += static_cast<char>(c);
      bool assignment = false;
      for (; IsSpace(c) || c == '='; c = next())
        assignment = assignment || c == '=';
      // A word without = is passed over; c already holds the character after it, which the loop
      // tests afresh. In FORMAT='BYTE' this drops BYTE, since a quote follows it.
      if (!assignment)
        continue;
      std::string value;
      for (; IsAlnum(c); c = next())
        if (value.size() < kMaximumItem)
          value += static_cast<char>(c);
      std::uint64_t *target = nullptr;
      if (LocaleCompare(keyword.c_str(), "LBLSIZE") == 0 ||
          LocaleCompare(keyword.c_str(), "Label_RECORDS") == 0)
        target = &label;
      else if (LocaleCompare(keyword.c_str(), "NS") == 0 ||
               LocaleCompare(keyword.c_str(), "RECORD_BYTES") == 0)
        target = &columns;
      else if (LocaleCompare(keyword.c_str(), "NL") == 0 ||
               LocaleCompare(keyword.c_str(), "LINES") == 0)
        target = &rows;
      if (target != nullptr)
      {
        // A value that does not begin with a digit stores 0, which counts as not given, so a later
        // item can still supply the size.
        std::uint64_t number = 0;
        const bool digits = !value.empty() && std::isdigit(static_cast<unsigned char>(value[0]));
        if (digits && !ParseHeaderDecimal(value, &number))
          return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
        *target = number;
      }
    }
    else
      c = next();
    while (IsSpace(c))
      c = next();
  }
  // The pixels start right after the label.
  if (n < label && !SkipRawBytes(image, label - n))
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  // Limited to 32 bits before the conversion to unsigned long, which holds no more than that on
  // some platforms.
  if (columns == 0 || rows == 0 || columns > UINT32_MAX || rows > UINT32_MAX)
    return FailReader(exception, CorruptImageError, "NegativeOrZeroImageSize", image);
  image->columns = static_cast<unsigned long>(columns);
  image->rows = static_cast<unsigned long>(rows);
  image->depth = 8;
  image->storage_class = PseudoClass;
  image->colors = 256;
  // Checked as one byte per pixel, before the colormap and the row buffer are allocated.
  if (!CheckImageHeader(image, 1, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  if (!AllocateImageColormap(image, 256))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  if (image_info->ping)
    return CloseReader(image);
  CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(image->columns);
  if (buffer == nullptr)
    return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
  (void)DecodeRows(
      image, image->rows, exception,
      [&](unsigned long) { return ReadBlobRow(image, image->columns, buffer.get()); },
      [&](unsigned long, const unsigned char *p, PixelPacket *, IndexPacket *)
      { return ImportPixelQuantum(image, GrayQuantum, p, image->columns); },
      RowRoute::PixelMethods);
  InheritRawException(image, exception);
  // The result of the row loop is not used; the blob's end-of-file state decides here. A short
  // file records an error but still gives its image back.
  if (EOFBlob(image))
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  return CloseReader(image);
}

// Writes the fixed-size label and then one gray byte per pixel. NL and NS carry the rows and
// columns that ReadVICARImage looks for, and LBLSIZE comes first so that its scan knows where to
// stop before it meets anything else.
bool WriteVICARImage(const ImageInfo *image_info, Image *image)
{
  return EncodeFrames(
      image_info, image, {},
      [](Image *image)
      {
        if (!WriterColorspaceIsRGB(image))
          return FailWriter(image, ImageError, "UnableToTransformColorspace");
        std::vector<char> label(kLabelSize, ' ');
        char text[MaxTextSize];
        // NS and RECSIZE both hold the column count, as a row is one byte per pixel.
        const int length = std::snprintf(
            text, sizeof(text),
            "LBLSIZE=%u FORMAT='BYTE' TYPE='IMAGE' BUFSIZE=20000 DIM=2 EOL=0 RECSIZE=%lu ORG='BSQ' "
            "NL=%lu NS=%lu NB=1 N1=0 N2=0 N3=0 N4=0 NBB=0 NLB=0 TASK='Pictorvane'",
            static_cast<unsigned>(kLabelSize), image->columns, image->rows, image->columns);
        // The text and its terminating 0 byte, the rest of the label blank.
        std::copy(text, text + length + 1, label.begin());
        WriteBlob(image, label.size(), label.data());
        // The rows are exported as 8-bit samples whatever the image's depth.
        const unsigned int depth = image->depth;
        image->depth = 8;
        const bool rows = EncodeRows(
            image, {.row_bytes = image->columns},
            [image](unsigned long, const PixelPacket *, const IndexPacket *, unsigned char *q)
            { return ExportPixelQuantum(image, GrayQuantum, q, image->columns); });
        // The depth belongs to the caller's image, so it is put back whether or not the rows were
        // written.
        image->depth = depth;
        return rows;
      });
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "VICAR",
     .description = "VICAR rasterfile format",
     .decoder = ReadVICARImage,
     .encoder = WriteVICARImage,
     .magic = IsVICAR,
     .adjoin = false},
};
} // namespace

void RegisterVICARImage()
{
  RegisterFormatRows("VICAR", format_rows);
}

void UnregisterVICARImage()
{
  UnregisterFormatRows(format_rows);
}
