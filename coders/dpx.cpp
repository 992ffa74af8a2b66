// Digital Moving Picture Exchange coder: one image element of 10-bit samples,
// RGB in one 32-bit word per pixel, or RGBA and luminance three samples to a
// word.
#include <array>
#include <algorithm>
#include <cstdint>
#include <cstring>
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
#include "quarle/utility.h"

namespace
{
// The header our writer makes; readers find the data at its own offset.
constexpr std::size_t kHeaderSize = 8192;
// The fields read end at 804: data cannot start before them.
constexpr std::uint32_t kFieldsEnd = 804;

// Descriptors of the image element.
constexpr unsigned kLuminance = 6;
// The writer stores only kRGB or kRGBA; kLuminance is accepted on reading alone.
constexpr unsigned kRGB = 50;
constexpr unsigned kRGBA = 51;

// The bytes of an RGBA row: four 10-bit samples a pixel, three samples to a
// 32-bit word, each row starting on a new word.
std::uint64_t RGBARowBytes(std::uint64_t columns)
{
  // Adding 2 before the division rounds up to whole words: one column has 4 samples, (4 + 2) / 3 =
  // 2 words, so 8 bytes; three columns have 12 samples in 4 words, 16 bytes.
  return 4 * ((4 * columns + 2) / 3);
}

// 10-bit samples to 8 bits, rounded.
const std::array<Quantum, 1024> &TenBitTable()
{
  // Built on the first call and shared by later ones, so decoding a sample costs one lookup.
  // Callers must mask their index to ten bits, as the table has 1024 entries.
  static const std::array<Quantum, 1024> table = []
  {
    std::array<Quantum, 1024> t{};
    for (unsigned v = 0; v < 1024; v++)
      t[v] = static_cast<Quantum>(v * 255.0 / 1023.0 + 0.5);
    return t;
  }();
  return table;
}

// The inverse of TenBitTable: adding 127, half the divisor, rounds to the nearest step. 255 gives
// 1023 and 128 gives 514, which the table turns back into 128.
std::uint32_t ScaleToTenBits(Quantum value)
{
  return (static_cast<std::uint32_t>(value) * 1023 + 127) / 255;
}

// Joins four bytes, most significant first, whatever the host's byte order. The casts matter: a
// byte of 128 or more shifted by 24 as a plain int would run into the sign bit.
std::uint32_t Word(const unsigned char *p)
{
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void PutWord(unsigned char *q, std::uint32_t value)
{
  q[0] = static_cast<unsigned char>(value >> 24);
  q[1] = static_cast<unsigned char>(value >> 16);
  q[2] = static_cast<unsigned char>(value >> 8);
  q[3] = static_cast<unsigned char>(value);
}
} // namespace

bool IsDPX(const unsigned char *magic, const std::size_t length)
{
  // The length test comes first so that memcmp never reads past a shorter buffer.
  return length >= 4 && (std::memcmp(magic, "SDPX", 4) == 0 || std::memcmp(magic, "XPDS", 4) == 0);
}

// Checks the header fields in file order, then the amount of data, then the image size, and only
// then decodes. Luminance is read as one block because its words run across row ends; RGB and RGBA
// go row by row.
Image *ReadDPXImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  char magic[4];
  if (ReadBlob(image, 4, magic) != 4 ||
      (LocaleNCompare(magic, "SDPX", 4) != 0 && LocaleNCompare(magic, "XPDS", 4) != 0))
    return FailReader(exception, CorruptImageError, "NotADPXImageFile", image);
  const std::uint32_t data_offset = ReadBlobMSBLong(image);
  // Eight bytes are already consumed, so skipping 772 - 8 lands on the width at 772. The lower
  // bound on data_offset also keeps the later subtraction of kFieldsEnd from wrapping around.
  if (data_offset < kFieldsEnd || !SkipRawBytes(image, 772 - 8))
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  const std::uint32_t columns = ReadBlobMSBLong(image);
  const std::uint32_t rows = ReadBlobMSBLong(image);
  // Covers bytes 780 to 803, which puts the descriptor, fields[20], at byte 800 and the bit size,
  // fields[23], at byte 803, where the writer stores them. Reading then stands at kFieldsEnd.
  unsigned char fields[24];
  if (ReadBlob(image, sizeof(fields), fields) != sizeof(fields) ||
      !SkipRawBytes(image, data_offset - kFieldsEnd))
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  const unsigned descriptor = fields[20];
  const unsigned bit_size = fields[23];
  if (descriptor != kLuminance && descriptor != kRGB && descriptor != kRGBA)
    return FailReader(exception, CorruptImageError, "ColorTypeNotSupported", image);
  image->columns = columns;
  image->rows = rows;
  image->depth = bit_size < 9 ? 8 : 16;
  image->matte = descriptor == kRGBA;
  // RGB takes a word per pixel, luminance a word per three whole pixels.
  const std::uint64_t pixels = static_cast<std::uint64_t>(columns) * rows;
  const std::uint64_t data_bytes = descriptor == kRGB    ? 4 * pixels
                                   : descriptor == kRGBA ? RGBARowBytes(columns) * rows
                                                         : 4 * (pixels / 3);
  if (!BlobHoldsBytes(image, data_bytes))
    return FailReader(exception, CorruptImageError, "InsufficientImageDataInFile", image);
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  // A ping needs only the size, depth and matte set above, so no pixel is decoded.
  if (image_info->ping)
    return CloseReader(image);
  const std::array<Quantum, 1024> &scale = TenBitTable();
  if (descriptor == kLuminance)
  {
    // The luminance words are held whole beside the pixel cache.
    WorkingMemoryCharge charge;
    if (!charge.Acquire(data_bytes))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    CoderBuffer<unsigned char> words(ReadBlobBlock(image, data_bytes));
    if (words == nullptr)
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    // Counts the pixels backed by whole words. A 4 by 2 image has 8 pixels, so 2 words and 6
    // filled pixels; the last two get no sample.
    const std::uint64_t filled = 3 * (pixels / 3);
    std::uint64_t i = 0;
    RowWriter target(image);
    // The index i runs on across rows and is not reset: with 4 columns, the last pixel of row 0 is
    // already the first sample of word 1.
    for (unsigned long y = 0; y < image->rows && i < filled; y++)
    {
      PixelPacket *q = target.Begin(y);
      if (q == nullptr)
        break;
      unsigned long x = 0;
      for (; x < image->columns && i < filled; x++, i++)
      {
        const std::uint32_t word = Word(words.get() + 4 * (i / 3));
        // Luminance takes the lowest ten bits first, with shifts 0, 10 and 20, the reverse of the
        // RGBA order below.
        const Quantum v = scale[(word >> (10 * (i % 3))) & 0x3FF];
        q[x] = PixelPacket{v, v, v, FullyOpaque};
      }
      // Pixels past the last whole word hold no samples.
      std::fill(q + x, q + image->columns, PixelPacket{});
      if (!target.End())
        break;
    }
  }
  else
  {
    const std::size_t row_bytes = descriptor == kRGB
                                      ? 4 * static_cast<std::size_t>(image->columns)
                                      : static_cast<std::size_t>(RGBARowBytes(image->columns));
    CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(row_bytes);
    if (buffer == nullptr)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    (void)DecodeRows(
        image, image->rows, exception,
        [&](unsigned long) { return ReadBlobRow(image, row_bytes, buffer.get()); },
        [&](unsigned long, const unsigned char *p, PixelPacket *q, IndexPacket *)
        {
          if (descriptor == kRGB)
            for (unsigned long x = 0; x < image->columns; x++, p += 4)
            {
              const std::uint32_t word = Word(p);
              // PixelPacket is filled blue, green, red: blue sits in bits 2 to 11, green in 12 to
              // 21 and red in 22 to 31. The two lowest bits are unused.
              q[x] = PixelPacket{scale[(word >> 2) & 0x3FF], scale[(word >> 12) & 0x3FF],
                                 scale[word >> 22], FullyOpaque};
            }
          else
          {
            // Red, green, blue and alpha in turn, the first of each word's three
            // samples in its top bits.
            Quantum samples[4];
            // Starts again at 0 for each row because every row begins on a new word. The second
            // pixel starts at i = 4, the middle sample of word 1.
            std::size_t i = 0;
            for (unsigned long x = 0; x < image->columns; x++)
            {
              for (Quantum &sample : samples)
              {
                sample = scale[(Word(p + 4 * (i / 3)) >> (22 - 10 * (i % 3))) & 0x3FF];
                i++;
              }
              // The file holds alpha while the pixel holds opacity, hence the subtraction; the
              // writer does the same in the other direction.
              q[x] = PixelPacket{samples[2], samples[1], samples[0],
                                 static_cast<Quantum>(MaxSample - samples[3])};
            }
          }
          return true;
        });
  }
  // Running out of data here is recorded in the exception, but the image is still returned with
  // the rows decoded so far.
  if (EOFBlob(image))
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  return CloseReader(image);
}

bool WriteDPXImage(const ImageInfo *image_info, Image *image)
{
  // An image with matte keeps it as the alpha of an RGBA element.
  const bool alpha = image->matte != 0;
  const std::uint64_t row_bytes =
      alpha ? RGBARowBytes(image->columns) : 4 * static_cast<std::uint64_t>(image->columns);
  // The file size is a 32-bit field.
  const std::uint64_t data_bytes = row_bytes * image->rows;
  // Testing columns, rows and row_bytes individually matters as well as testing the product: once
  // each fits 32 bits, data_bytes cannot have wrapped in 64 bits. The header size is subtracted
  // from the limit because the size field counts header and data together.
  if (image->columns > UINT32_MAX || image->rows > UINT32_MAX || row_bytes > UINT32_MAX ||
      data_bytes > UINT32_MAX - kHeaderSize)
  {
    ThrowException(&image->exception, ImageError, "WidthOrHeightExceedsLimit", image->filename);
    return false;
  }
  // The row size and alpha choice come from the image passed in, but the stored width and height
  // from the frame given to the lambda, so the two must agree.
  return EncodeFrames(
      image_info, image, {},
      [&](Image *image)
      {
        if (!WriterColorspaceIsRGB(image))
          return FailWriter(image, ImageError, "UnableToTransformColorspace");
        // Starts zeroed, so any header byte not set below is written as zero.
        std::vector<unsigned char> header(kHeaderSize, 0);
        std::memcpy(&header[0], "SDPX", 4);
        // The reader takes this as data_offset and skips from 804 to 8192 before the first row.
        PutWord(&header[4], kHeaderSize);
        std::memcpy(&header[8], "V1.0", 4);
        PutWord(&header[16], static_cast<std::uint32_t>(data_bytes + kHeaderSize));
        PutWord(&header[20], 1);
        // This value and the next two add up to kHeaderSize, 1664 + 384 + 6144 = 8192, so they
        // have to change together with it.
        PutWord(&header[24], 1664);
        PutWord(&header[28], 384);
        PutWord(&header[32], 6144);
        std::memcpy(&header[160], "Pictorvane  ", 12);
        header[771] = 1; // one image element
        PutWord(&header[772], static_cast<std::uint32_t>(image->columns));
        PutWord(&header[776], static_cast<std::uint32_t>(image->rows));
        header[800] = static_cast<unsigned char>(alpha ? kRGBA : kRGB);
        header[803] = 10; // bits per sample
        header[805] = 1;  // packing: filled to 32-bit words
        WriteBlob(image, header.size(), header.data());
        const auto row_size = static_cast<std::size_t>(row_bytes);
        // The rows report no progress.
        return EncodeRows(
            image, {.row_bytes = row_size, .progress = false},
            [&](unsigned long, const PixelPacket *p, const IndexPacket *, unsigned char *q)
            {
              // Packs red, green and blue from the top bits down, as the reader expects; a white
              // pixel becomes 0xFFFFFFFC, its two lowest bits zero.
              if (!alpha)
                for (unsigned long x = 0; x < image->columns; x++, q += 4)
                  PutWord(q, (ScaleToTenBits(p[x].red) << 22) | (ScaleToTenBits(p[x].green) << 12) |
                                 (ScaleToTenBits(p[x].blue) << 2));
              else
              {
                // Three samples to a word, top bits first; the row's last word is
                // filled with zeros.
                std::memset(q, 0, row_size);
                std::size_t i = 0;
                for (unsigned long x = 0; x < image->columns; x++)
                  for (const Quantum sample : {p[x].red, p[x].green, p[x].blue,
                                               static_cast<Quantum>(MaxSample - p[x].opacity)})
                  {
                    unsigned char *word = q + 4 * (i / 3);
                    // Reads the word back, adds one sample and stores it again. In a one-pixel
                    // row, red, green and blue fill word 0 with shifts 22, 12 and 2, and alpha
                    // goes to the top of word 1.
                    PutWord(word, Word(word) | ScaleToTenBits(sample) << (22 - 10 * (i % 3)));
                    i++;
                  }
              }
            });
      });
}

namespace
{
// Registering and unregistering both use this table, so they cover the same formats.
const FormatRow format_rows[] = {
    {.tag = "DPX",
     .description = "Digital Moving Picture Exchange",
     .decoder = ReadDPXImage,
     .encoder = WriteDPXImage,
     .magic = IsDPX,
     .adjoin = false},
};
} // namespace

void RegisterDPXImage()
{
  RegisterFormatRows("DPX", format_rows);
}

void UnregisterDPXImage()
{
  UnregisterFormatRows(format_rows);
}
