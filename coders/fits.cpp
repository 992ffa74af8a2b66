// Flexible Image Transport System coder: the primary data array read as gray
// images (one per plane), samples of any BITPIX mapped linearly onto a gray
// colormap; a single gray image written as a minimal valid file.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
#include "quarle/monitor.h"
#include "quarle/quantum.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// Headers and data come in records of 36 cards of 80 bytes.
constexpr std::size_t kCardSize = 80;
// 36 cards of 80 bytes make 2880. The reader skips to a multiple of this after the header, and the
// writer pads both header and data to it.
constexpr std::size_t kRecordSize = 2880;

// The defaults stand for cards the file leaves out. A file without NAXIS3 keeps one plane, while
// one without SIMPLE or NAXIS is refused, because simple stays false or axes stays 0.
struct FITSHeader
{
  bool simple = false;
  long bits_per_pixel = 8;
  long axes = 0;
  long long columns = 1, rows = 1, planes = 1;
  // Both at 0 means that no range was given, and ReadFITSImage then scans each plane for its own.
  double minimum = 0.0, maximum = 0.0;
  // A stored sample s stands for the value zero + scale * s, so these defaults leave samples as
  // they are.
  double zero = 0.0, scale = 1.0;
};

// One card: the keyword at its start (letters, digits and "_"), then blanks
// and "=", then the value (letters, digits, "-", "+" and "."). Cards without
// "=" (comments, history) carry no value. Answers true for END.
bool ParseCard(const char *card, FITSHeader *header)
{
  // The card is no C string: it has no terminating null, so every scan is bounded by kCardSize.
  std::size_t i = 0;
  std::string keyword;
  while (i < kCardSize && (std::isalnum(static_cast<unsigned char>(card[i])) || card[i] == '_'))
    keyword += card[i++];
  // A blank card, or one that starts with a blank, has no keyword and is passed over.
  if (keyword.empty())
    return false;
  if (LocaleCompare(keyword.c_str(), "END") == 0)
    return true;
  bool assignment = false;
  // Blanks and "=" are skipped in one run, so "NAXIS1  =   640" leaves i at the 6. Text after a
  // bare keyword ends the run before any "=" is seen.
  for (; i < kCardSize && (card[i] == ' ' || card[i] == '='); i++)
    if (card[i] == '=')
      assignment = true;
  if (!assignment)
    return false;
  // The value stops at the first other character, so "16 / bits" gives "16". A quoted string gives
  // an empty value, since the quote itself ends the scan.
  std::string value;
  while (i < kCardSize && (std::isalnum(static_cast<unsigned char>(card[i])) || card[i] == '-' ||
                           card[i] == '+' || card[i] == '.'))
    value += card[i++];
  auto integer = [&](long long *target)
  {
    char *end = nullptr;
    errno = 0;
    const long long number = std::strtoll(value.c_str(), &end, 10);
    if (end != value.c_str() && errno == 0)
      *target = number;
    else
      *target = -1; // refused below as an impossible size
  };
  // Unlike integer, a value that does not parse or is not finite leaves the default in place, so a
  // bad BSCALE still means 1.
  auto real = [&](double *target)
  {
    char *end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (end != value.c_str() && std::isfinite(number))
      *target = number;
  };
  long long number = 0;
  if (LocaleCompare(keyword.c_str(), "SIMPLE") == 0)
    header->simple = !value.empty() && (value[0] == 'T' || value[0] == 't');
  else if (LocaleCompare(keyword.c_str(), "BITPIX") == 0)
  {
    integer(&number);
    header->bits_per_pixel = static_cast<long>(number);
  }
  else if (LocaleCompare(keyword.c_str(), "NAXIS") == 0)
  {
    integer(&number);
    // The range is tested before the narrowing to long; -1 then fails the reader's check for 1 to
    // 4 axes.
    header->axes = number < 0 || number > 999 ? -1 : static_cast<long>(number);
  }
  else if (LocaleCompare(keyword.c_str(), "NAXIS1") == 0)
    integer(&header->columns);
  else if (LocaleCompare(keyword.c_str(), "NAXIS2") == 0)
    integer(&header->rows);
  else if (LocaleCompare(keyword.c_str(), "NAXIS3") == 0)
    integer(&header->planes);
  else if (LocaleCompare(keyword.c_str(), "DATAMIN") == 0)
    real(&header->minimum);
  else if (LocaleCompare(keyword.c_str(), "DATAMAX") == 0)
    real(&header->maximum);
  else if (LocaleCompare(keyword.c_str(), "BZERO") == 0)
    real(&header->zero);
  else if (LocaleCompare(keyword.c_str(), "BSCALE") == 0)
    real(&header->scale);
  return false;
}

// The big-endian sample at p as a number.
double GetSample(const unsigned char *p, long bits_per_pixel)
{
  // The caller must have passed the width through IsSupportedBitsPerPixel: any value not listed
  // here falls to the default case and reads eight bytes.
  switch (bits_per_pixel)
  {
  case 8:
    return p[0];
  case 16:
    // The bytes are joined unsigned and then turned signed, so FF FE becomes 65534 and then -2.
    // Samples of 8 bits stay unsigned.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
  case 32:
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 24 |
                                     static_cast<std::uint32_t>(p[1]) << 16 |
                                     static_cast<std::uint32_t>(p[2]) << 8 | p[3]);
  case -32:
  {
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) << 24 |
                               static_cast<std::uint32_t>(p[1]) << 16 |
                               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    float value;
    // The bits are copied into the float, as reading them through a cast pointer would break the
    // language's aliasing rules.
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }
  default:
  {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; i++)
      bits = bits << 8 | p[i];
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }
  }
}

// Reads the header cards up to END; the blob then stands at the data, the
// next multiple of 2880 bytes. False, with the reason recorded, when the data
// end first or the time limit passes before END (an endless stream).
bool ReadFITSHeader(Image *image, int first, FITSHeader *header, ExceptionInfo *exception)
{
  char card[kCardSize];
  // The caller has already taken the first byte to tell an empty file, so the first card is
  // completed with 79 bytes from offset 1.
  card[0] = static_cast<char>(first);
  std::uint64_t consumed = 0;
  bool have_first = true;
  for (;;)
  {
    if (CheckTimeLimit(exception, image->filename))
      return false;
    const std::size_t start = have_first ? 1 : 0;
    if (ReadBlob(image, kCardSize - start, card + start) != kCardSize - start)
    {
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
      return false;
    }
    have_first = false;
    // The whole 80 bytes count for the first card too, since its first byte also came from the
    // blob.
    consumed += kCardSize;
    if (ParseCard(card, header))
      break;
  }
  // Ten cards take 800 bytes and leave 2080 to skip. With 36 cards the remainder is 0, and the
  // outer modulo turns 2880 into 0 instead of skipping a whole record.
  const std::uint64_t rest = (kRecordSize - consumed % kRecordSize) % kRecordSize;
  // A header may be the last thing in a file that holds no data.
  if (SkipRawBytes(image, rest) || rest == 0)
    return true;
  ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  return false;
}

// Keep this list in step with GetSample. Negative widths are floating-point samples; 64-bit
// integers are not accepted.
bool IsSupportedBitsPerPixel(long bits)
{
  return bits == 8 || bits == 16 || bits == 32 || bits == -32 || bits == -64;
}
} // namespace

bool IsFITS(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  // The length test comes first and covers the longer of the two comparisons.
  return length >= 6 &&
         (LocaleNCompare(text, "IT0", 3) == 0 || LocaleNCompare(text, "SIMPLE", 6) == 0);
}

// Parses the header once, then makes one frame per plane: read the plane, find its value range,
// map the values to 256 levels and store them bottom row first. Planes follow each other in the
// blob, so each must be consumed before the next.
Image *ReadFITSImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  const int first = ReadBlobByte(image);
  if (first < 0)
  {
    // An empty file holds no image and is no error.
    CloseBlob(image);
    DestroyImageList(image);
    return nullptr;
  }
  FITSHeader header;
  if (!ReadFITSHeader(image, first, &header, exception))
    return AbortReader(image);
  // Zero planes pass here, because NAXIS3 does not count with fewer than three axes and is set to
  // 1 below. With three or more axes the second check refuses zero.
  if (!header.simple || header.axes < 1 || header.axes > 4 || header.columns < 1 ||
      header.rows < 1 || header.planes < 0 || !IsSupportedBitsPerPixel(header.bits_per_pixel))
    return FailReader(exception, CorruptImageError, "ImageTypeNotSupported", image);
  if (header.axes < 3)
    header.planes = 1;
  if (header.planes < 1)
    return FailReader(exception, CorruptImageError, "ImageTypeNotSupported", image);
  // The sign only marks floating point: -32 gives 4 bytes and 16 gives 2.
  const std::size_t sample = static_cast<std::size_t>(std::labs(header.bits_per_pixel) / 8);
  for (long long plane = 0; plane < header.planes; plane++)
  {
    // A size beyond INT32_MAX becomes 0 instead of being cut to some smaller, plausible number
    // where unsigned long has 32 bits.
    image->columns = header.columns > INT32_MAX ? 0 : static_cast<unsigned long>(header.columns);
    image->rows = header.rows > INT32_MAX ? 0 : static_cast<unsigned long>(header.rows);
    image->depth = 8;
    image->storage_class = PseudoClass;
    image->colors = 256;
    image->scene = static_cast<unsigned long>(plane);
    // The whole plane must be in the data before anything is allocated.
    if (!CheckImageHeader(image, sample, 1, "NegativeOrZeroImageSize", exception))
    {
      // A failure on the first plane fails the read; on a later one only the new frame is dropped
      // and the earlier planes are returned.
      if (image->previous == nullptr)
        return AbortReader(image);
      DeleteImageFromList(&image);
      break;
    }
    if (!AllocateImageColormap(image, 256))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    // Only the last wanted frame can skip its samples. Earlier ones are still read when pinging,
    // which moves the blob on to the next plane.
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    const std::uint64_t count = static_cast<std::uint64_t>(image->columns) * image->rows;
    CoderBuffer<unsigned char> data(ReadBlobBlock(image, count * sample));
    if (data == nullptr)
      return FailReader(exception, CorruptImageError, "InsufficientImageDataInFile", image);
    // Samples of 8 and 16 bits have few codes: their values and levels come
    // from tables, one entry per code, rather than once per sample.
    const bool coded = header.bits_per_pixel == 8 || header.bits_per_pixel == 16;
    // This is the raw bit pattern used as a table index, not the signed value: bytes FF FE give
    // 65534, and that entry holds the value for -2.
    const auto code = [&](std::uint64_t i) -> std::size_t
    {
      const unsigned char *p = data.get() + i * sample;
      return header.bits_per_pixel == 8 ? p[0] : static_cast<std::size_t>(p[0] << 8 | p[1]);
    };
    // 256 or 65536 entries; for wider samples the table stays empty and value() computes each
    // sample afresh.
    std::vector<double> values(coded ? std::size_t{1} << header.bits_per_pixel : 0);
    for (std::size_t c = 0; c < values.size(); c++)
    {
      // Rebuilds the big-endian bytes of code c, so that GetSample applies the same sign rule as
      // for file data. An 8-bit code goes in the first byte, the only one read then.
      const unsigned char bytes[2] = {static_cast<unsigned char>(values.size() == 256 ? c : c >> 8),
                                      static_cast<unsigned char>(c)};
      values[c] = header.zero + header.scale * GetSample(bytes, header.bits_per_pixel);
    }
    const auto value = [&](std::uint64_t i)
    {
      return coded ? values[code(i)]
                   : header.zero +
                         header.scale * GetSample(data.get() + i * sample, header.bits_per_pixel);
    };
    // NaN and infinities take no part in the range.
    double minimum = header.minimum, maximum = header.maximum;
    if (minimum == 0.0 && maximum == 0.0)
    {
      // The first finite value seeds both ends. If there is none, both stay 0 and the scale below
      // stays 1.
      bool first_value = true;
      for (std::uint64_t i = 0; i < count; i++)
      {
        const double v = value(i);
        if (!std::isfinite(v))
          continue;
        if (first_value)
        {
          minimum = maximum = v;
          first_value = false;
        }
        else if (v < minimum)
          minimum = v;
        else if (v > maximum)
          maximum = v;
      }
    }
    const double range = maximum - minimum;
    // Integer data spanning at most 255 keep steps of one: 100 to 200 becomes levels 0 to 100.
    // Wider integer ranges and floating-point data are stretched or squeezed to 0 to 255, so 0.0
    // to 1.0 gets a scale of 255. An empty, negative or infinite range keeps 1.
    double scale = 1.0;
    if ((header.bits_per_pixel < 0 || range > 255.0) && range > 0.0 && std::isfinite(range))
      scale = 255.0 / range;
    const auto level = [&](double v) -> IndexPacket
    {
      // NaN and out-of-range values are settled before the cast, since converting a double that
      // does not fit the integer type is undefined. Adding 0.5 rounds to the nearest level.
      const double l = (v - minimum) * scale;
      if (std::isnan(l) || l <= 0.0)
        return 0;
      if (l >= 255.0)
        return 255;
      return static_cast<IndexPacket>(l + 0.5);
    };
    std::vector<IndexPacket> levels(values.size());
    for (std::size_t c = 0; c < values.size(); c++)
      levels[c] = level(values[c]);
    // The first data row is the bottom image row.
    {
      // The enclosing block ends the writer's life before AppendNextFrame moves image on to
      // another frame.
      RowWriter target(image);
      for (unsigned long k = 0; k < image->rows; k++)
      {
        const long y = static_cast<long>(image->rows - 1 - k);
        PixelPacket *q = target.Begin(static_cast<unsigned long>(y));
        if (q == nullptr)
          break;
        IndexPacket *indexes = target.Indexes();
        const std::uint64_t first = static_cast<std::uint64_t>(k) * image->columns;
        for (unsigned long x = 0; x < image->columns; x++)
        {
          const IndexPacket index = coded ? levels[code(first + x)] : level(value(first + x));
          indexes[x] = index;
          q[x] = image->colormap[index];
        }
        if (!target.End())
          break;
        // Only the first frame reports progress. As y runs downwards, k == 0 adds a report for the
        // first row handled.
        if (image->previous == nullptr && ((y & 0xff) == 0 || k == 0) &&
            !ReportProgress(LoadImageTag, y, image->rows, exception))
          break;
      }
    }
    // Testing for the last plane here keeps an empty frame from being appended after it.
    if (IsLastFrameInRange(image_info, image) || plane + 1 == header.planes)
      break;
    const NextFrameStatus status = AppendNextFrame(image_info, &image, exception);
    if (status == NextFrameStatus::Failed)
      return nullptr;
    if (status == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

// Writes one header record, then the gray rows from bottom to top, then zeros up to a full record.
// Samples are 8 bits wide for a depth up to 8, otherwise 16.
bool WriteFITSImage(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  if (!WriterColorspaceIsRGB(image))
    return FailWriter(image, ImageError, "UnableToTransformColorspace");
  // 16-bit FITS integers are signed: unsigned samples are stored less 32768
  // with BZERO 32768 to undo it.
  const bool wide = image->depth > 8;
  const unsigned int depth = wide ? 16 : 8;
  const std::size_t sample = depth / 8;
  std::vector<std::string> cards = {
      "SIMPLE  =                    T",
      wide ? "BITPIX  =                   16" : "BITPIX  =                    8",
      "NAXIS   =                    2",
  };
  char text[MaxTextSize];
  // Eleven blanks and a field of ten end the number in column 30, where the fixed FITS card layout
  // wants it.
  std::snprintf(text, sizeof(text), "NAXIS1  =           %10lu", image->columns);
  cards.push_back(text);
  std::snprintf(text, sizeof(text), "NAXIS2  =           %10lu", image->rows);
  cards.push_back(text);
  if (wide)
  {
    cards.push_back("BZERO   =                32768");
    cards.push_back("BSCALE  =                    1");
  }
  std::snprintf(text, sizeof(text), "DATAMIN =           %10u", 0U);
  cards.push_back(text);
  // The range is given in values after BZERO is applied: 0 to 65535 for wide samples, though they
  // are stored as -32768 to 32767.
  std::snprintf(text, sizeof(text), "DATAMAX =           %10u", (1U << depth) - 1);
  cards.push_back(text);
  cards.push_back("HISTORY Created by Pictorvane.");
  cards.push_back("END");
  // The blanks fill out short cards and the rest of the record. At most 11 of the 36 places are
  // used, so a single record is enough.
  std::vector<char> record(kRecordSize, ' ');
  for (std::size_t i = 0; i < cards.size(); i++)
    std::memcpy(record.data() + i * kCardSize, cards[i].data(), cards[i].size());
  WriteBlob(image, record.size(), record.data());
  const std::size_t row_bytes = static_cast<std::size_t>(image->columns) * sample;
  RowBatch batch(image, row_bytes);
  if (!batch.ok())
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  // The image takes the file's sample depth while rows are exported. Every way out from here on
  // must put the caller's depth back.
  const unsigned int saved_depth = image->depth;
  image->depth = depth;
  bool ok = true;
  for (unsigned long k = 0; k < image->rows; k++)
  {
    const long y = static_cast<long>(image->rows - 1 - k);
    unsigned char *q = batch.Next();
    ok = AcquireImagePixels(image, 0, y, image->columns, 1, &image->exception) != nullptr &&
         ExportPixelQuantum(image, GrayQuantum, q, row_bytes);
    if (!ok)
      break;
    // Flipping the top bit of the big-endian high byte subtracts 32768: 0000 becomes 8000, which
    // is -32768, and FFFF becomes 7FFF, which is 32767.
    if (wide)
      for (std::size_t i = 0; i < row_bytes; i += 2)
        q[i] ^= 0x80;
    batch.Commit(row_bytes);
    if (((k + 1) % 256 == 0 || y == 0) &&
        !ReportProgress(SaveImageTag, static_cast<std::int64_t>(k + 1), image->rows,
                        &image->exception))
    {
      image->depth = saved_depth;
      return ThrowWriterStop(image, WriterStop::Cancelled);
    }
  }
  image->depth = saved_depth;
  if (!ok)
    return ThrowWriterStop(image, WriterStop::UnreadableRow);
  // Rows still held in the batch must go out before the padding is written behind them.
  if (!batch.Flush())
    return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
  // The data fill whole records.
  const std::uint64_t data = static_cast<std::uint64_t>(row_bytes) * image->rows;
  // A 100 by 100 image of 8 bits has 10000 bytes, 1360 past a record boundary, so 1520 zeros
  // follow. Data that end on a boundary get none.
  const std::size_t padding =
      static_cast<std::size_t>((kRecordSize - data % kRecordSize) % kRecordSize);
  const std::vector<unsigned char> zeros(padding, 0);
  if (padding != 0 && WriteBlob(image, padding, zeros.data()) != padding)
    return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
  CloseBlob(image);
  return true;
}

namespace
{
// Registering and unregistering both use this table, so a row added here is covered by both.
const FormatRow format_rows[] = {
    {.tag = "FITS",
     .description = "Flexible Image Transport System",
     .decoder = ReadFITSImage,
     .encoder = WriteFITSImage,
     .magic = IsFITS,
     .adjoin = false},
};
} // namespace

void RegisterFITSImage()
{
  RegisterFormatRows("FITS", format_rows);
}

void UnregisterFITSImage()
{
  UnregisterFormatRows(format_rows);
}
