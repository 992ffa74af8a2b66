// Rows of device-independent bitmaps: pixel layouts at every bit count and
// the BI_RLE8/BI_RLE4 run-length coding, shared by the BMP, DIB, icon and AVI
// coders.
#include "coders/bmp_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/image_utility.h"

// Rounds a row up to a multiple of four bytes: 5 columns of 24 bits are 120 bits, and (120 + 31) /
// 32 * 4 gives 16 bytes. The product is formed in 128 bits so that it cannot wrap. On false the
// output is left unset.
bool GetDIBBytesPerLine(std::uint64_t columns, unsigned bits, std::size_t *bytes_per_line)
{
  const unsigned __int128 bytes = (static_cast<unsigned __int128>(columns) * bits + 31) / 32 * 4;
  if (bytes > SIZE_MAX / 2)
    return false;
  *bytes_per_line = static_cast<std::size_t>(bytes);
  return true;
}

namespace
{
// A primary's x and y from its endpoint words; nothing for a zero sum.
void SetPrimary(PrimaryInfo *primary, const std::uint32_t *xyz)
{
  // Summed as double, since three 32-bit words can exceed 32 bits. A zero sum leaves the primary
  // as it was, which also avoids dividing by 0.
  const double sum = static_cast<double>(xyz[0]) + xyz[1] + xyz[2];
  if (sum <= 0.0)
    return;
  primary->x = xyz[0] / sum;
  primary->y = xyz[1] / sum;
  primary->z = 1.0 - primary->x - primary->y;
}

} // namespace

// The size field decides which fields follow. They are read strictly in file order, so ignored
// ones must be read too. Sizes, masks and counts go to info, while primaries, gamma and intent go
// straight to image. The blob may stop short of the header's end, so the caller has to seek to
// what comes next.
bool ReadDIBInfoHeader(Image *image, DIBInfo *info, const char **reason)
{
  info->size = ReadBlobLSBLong(image);
  if (info->size == 12)
  {
    // The cast to 16 bits first gives the field its sign: 0xFFFF becomes -1, which
    // ValidateDIBInfoHeader rejects as a width.
    info->width = static_cast<std::int16_t>(ReadBlobLSBShort(image));
    info->height = static_cast<std::int16_t>(ReadBlobLSBShort(image));
    info->planes = ReadBlobLSBShort(image);
    info->bits_per_pixel = ReadBlobLSBShort(image);
    return true;
  }
  if (info->size < 40)
  {
    *reason = "NonOS2HeaderSizeError";
    return false;
  }
  info->width = static_cast<std::int32_t>(ReadBlobLSBLong(image));
  info->height = static_cast<std::int32_t>(ReadBlobLSBLong(image));
  info->planes = ReadBlobLSBShort(image);
  info->bits_per_pixel = ReadBlobLSBShort(image);
  info->compression = ReadBlobLSBLong(image);
  (void)ReadBlobLSBLong(image); // image size
  info->x_pixels = ReadBlobLSBLong(image);
  info->y_pixels = ReadBlobLSBLong(image);
  info->number_colors = ReadBlobLSBLong(image);
  (void)ReadBlobLSBLong(image); // important colours
  // The bit counts whose pixels are words split by masks. For others with a 40-byte header, no
  // masks are read, so a colour table is not mistaken for them.
  const bool wide = info->bits_per_pixel == 16 || info->bits_per_pixel == 32;
  if (info->size == 40)
  {
    // The three masks follow a 40-byte header.
    if (info->compression == BI_BITFIELDS && wide)
    {
      info->red_mask = ReadBlobLSBLong(image);
      info->green_mask = ReadBlobLSBLong(image);
      info->blue_mask = ReadBlobLSBLong(image);
    }
    return true;
  }
  // Larger headers hold the masks themselves, the alpha mask from 56 bytes on.
  if (info->size >= 52)
  {
    // Read whatever the compression is, as they are part of the header. MakeDIBRowFormat
    // disregards them unless it is BI_BITFIELDS.
    info->red_mask = ReadBlobLSBLong(image);
    info->green_mask = ReadBlobLSBLong(image);
    info->blue_mask = ReadBlobLSBLong(image);
  }
  if (info->size >= 56)
    info->alpha_mask = ReadBlobLSBLong(image);
  if (info->size >= 108)
  {
    (void)ReadBlobLSBLong(image); // colour-space type
    std::uint32_t endpoints[9];
    for (std::uint32_t &word : endpoints)
      word = ReadBlobLSBLong(image);
    SetPrimary(&image->chromaticity.red_primary, endpoints);
    SetPrimary(&image->chromaticity.green_primary, endpoints + 3);
    SetPrimary(&image->chromaticity.blue_primary, endpoints + 6);
    // C++ leaves the order of these three reads open, but the sum is the same in any order. The
    // gamma is their mean, scaled so that three words of 65535 give 1.0.
    const double gamma = static_cast<double>(ReadBlobLSBLong(image)) + ReadBlobLSBLong(image) +
                         ReadBlobLSBLong(image);
    if (gamma > 0.0)
      image->gamma = gamma / 3.0 / 65535.0;
  }
  if (info->size >= 124)
  {
    switch (ReadBlobLSBLong(image))
    {
    case 1:
      image->rendering_intent = SaturationIntent;
      break;
    case 2:
      image->rendering_intent = RelativeIntent;
      break;
    case 4:
      image->rendering_intent = PerceptualIntent;
      break;
    case 8:
      image->rendering_intent = AbsoluteIntent;
      break;
    default:
      break;
    }
  }
  return true;
}

// Returns null for a usable header, otherwise the reason. Later code relies on what passes: a
// positive width, a known bit count, and run-length codes with 8- or 4-bit indexes alone. The
// order matters, as the bit count must be known before it is used in a shift.
const char *ValidateDIBInfoHeader(const DIBInfo &info)
{
  if (info.width <= 0 || info.height == 0)
    return "NegativeOrZeroImageSize";
  // Run-length rows only go bottom-up.
  if (info.height < 0 && (info.compression == BI_RLE8 || info.compression == BI_RLE4))
    return "CompressionNotValid";
  if (info.planes != 1)
    return "StaticPlanesValueNotEqualToOne";
  const unsigned bits = info.bits_per_pixel;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return "UnrecognizedBitsPerPixel";
  // At 32 bits the shift would be undefined, so that count is left out. At 4 bits 16 colours pass
  // and 17 do not; 0 passes and means a full table.
  if (bits < 32 && info.number_colors > (1U << bits))
    return "UnrecognizedNumberOfColors";
  if (info.compression > BI_BITFIELDS)
    return "UnrecognizedImageCompression";
  if ((info.compression == BI_RLE8 && bits != 8) || (info.compression == BI_RLE4 && bits != 4) ||
      (info.compression == BI_BITFIELDS && bits != 16 && bits != 32))
    return "UnrecognizedBitsPerPixel";
  return nullptr;
}

DIBChannel MakeDIBChannel(std::uint32_t mask)
{
  DIBChannel channel;
  channel.mask = mask;
  // Without this return, countl_zero would give 32 and high would wrap around. A channel without a
  // mask keeps the default width and low.
  if (mask == 0)
    return channel;
  const unsigned high = 31 - static_cast<unsigned>(std::countl_zero(mask));
  // The run of set bits from the highest one down.
  const unsigned width = static_cast<unsigned>(std::countl_one(mask << (31 - high)));
  // For 0x07E0 the highest set bit is 10 and six ones run down from it, so width is 6 and low is
  // 5. In a mask with gaps the top run counts: 0xF0F0 gives width 4 and low 12.
  channel.width = width;
  channel.low = high + 1 - width;
  return channel;
}

DIBRowFormat MakeSixteenBitFormat(bool five_six_five)
{
  DIBRowFormat format;
  format.bits = 16;
  // Without replication the low bits of a widened colour stay 0: a full 5-bit channel gives 248,
  // not 255.
  format.replicate = false;
  format.red = MakeDIBChannel(five_six_five ? 0xF800 : 0x7C00);
  format.green = MakeDIBChannel(five_six_five ? 0x07E0 : 0x03E0);
  format.blue = MakeDIBChannel(0x001F);
  return format;
}

DIBRowFormat MakeThirtyTwoBitFormat(bool matte)
{
  DIBRowFormat format;
  format.bits = 32;
  format.red = MakeDIBChannel(0x00FF0000);
  format.green = MakeDIBChannel(0x0000FF00);
  format.blue = MakeDIBChannel(0x000000FF);
  format.alpha = MakeDIBChannel(0xFF000000);
  // The alpha channel is described either way, but WordPixel and ImportBGRARow take the choice
  // from matte.
  format.matte = matte;
  return format;
}

DIBRowFormat MakeDIBRowFormat(const DIBInfo &info, bool rgb_alpha)
{
  DIBRowFormat format;
  // The BI_RLE4 decoder puts out one index per byte, so its rows are imported as 8-bit ones.
  format.bits = info.compression == BI_RLE4 ? 8 : info.bits_per_pixel;
  if (info.bits_per_pixel != 16 && info.bits_per_pixel != 32)
    return format;
  std::uint32_t red = info.red_mask, green = info.green_mask, blue = info.blue_mask,
                alpha = info.alpha_mask;
  // Without BI_BITFIELDS the masks from the header are replaced by fixed ones, five bits per
  // colour at 16 bits and eight at 32. Alpha then exists just for 32 bits, when the caller asks
  // for it through rgb_alpha.
  if (info.compression != BI_BITFIELDS)
  {
    alpha = rgb_alpha && info.bits_per_pixel == 32 ? 0xFF000000 : 0;
    red = info.bits_per_pixel == 16 ? 0x7C00 : 0x00FF0000;
    green = info.bits_per_pixel == 16 ? 0x03E0 : 0x0000FF00;
    blue = info.bits_per_pixel == 16 ? 0x001F : 0x000000FF;
  }
  format.red = MakeDIBChannel(red);
  format.green = MakeDIBChannel(green);
  format.blue = MakeDIBChannel(blue);
  format.alpha = MakeDIBChannel(alpha);
  format.matte = alpha != 0;
  return format;
}

namespace
{
// The channel's value widened (or narrowed) to 8 bits.
inline Quantum ChannelSample(const DIBChannel &channel, std::uint32_t word, bool replicate)
{
  if (channel.width == 0)
    return 0;
  // A shift by 32 is undefined, so a mask that fills the word gets its own constant.
  const std::uint32_t value =
      (word >> channel.low) & (channel.width >= 32 ? 0xFFFFFFFFU : (1U << channel.width) - 1);
  // A wide channel keeps its top eight bits: 1023 in ten bits becomes 255.
  if (channel.width >= 8)
    return static_cast<Quantum>(value >> (channel.width - 8));
  // The value moves to the top of the byte, then its own bits fill the gap, doubling the filled
  // part per step. A single set bit goes 0x80, 0xC0, 0xF0, 0xFF; the 5-bit value 16 goes from 0x80
  // to 0x84.
  std::uint32_t sample = value << (8 - channel.width);
  if (replicate)
    for (unsigned filled = channel.width; filled < 8; filled *= 2)
      sample |= sample >> filled;
  return static_cast<Quantum>(sample & 0xFF);
}

// The pixel of a 16- or 32-bit word.
inline PixelPacket WordPixel(const DIBRowFormat &format, std::uint32_t word)
{
  // Alpha is widened with replication even when the colours are not. A set 1-bit alpha must reach
  // 255 to give opacity 0; without it 0x80 would leave 127, half transparent.
  return PixelPacket{ChannelSample(format.blue, word, format.replicate),
                     ChannelSample(format.green, word, format.replicate),
                     ChannelSample(format.red, word, format.replicate),
                     format.matte
                         ? static_cast<Quantum>(MaxSample - ChannelSample(format.alpha, word, true))
                         : FullyOpaque};
}

inline void PutIndex(const Image *image, unsigned value, PixelPacket *q, IndexPacket *indexes,
                     unsigned long x, ExceptionInfo *exception)
{
  // The pixel value comes from the file and may lie past a short colormap, so the constrained
  // index is used for both the stored index and the colour. A null indexes pointer means that just
  // the colour is wanted.
  const IndexPacket index = ConstrainColormapIndex(image, value, exception);
  if (indexes != nullptr)
    indexes[x] = index;
  q[x] = image->colormap[index];
}
} // namespace

// Expands one packed row into pixels, and into indexes for 1 to 8 bits. The row must hold columns
// pixels at format.bits, which is not checked here. Indexed rows also need image's colormap. For
// another bit count the pixels stay untouched.
void ImportDIBRow(const DIBRowFormat &format, std::span<const unsigned char> row,
                  unsigned long columns, const Image *image, PixelPacket *q, IndexPacket *indexes,
                  ExceptionInfo *exception)
{
  const unsigned char *p = row.data();
  switch (format.bits)
  {
  case 1:
    // The leftmost pixel is in the top bit: x = 10 is bit 5 of byte 1.
    for (unsigned long x = 0; x < columns; x++)
      PutIndex(image, (p[x >> 3] >> (7 - (x & 7))) & 1, q, indexes, x, exception);
    break;
  case 4:
    // The even pixel of a pair is in the high four bits.
    for (unsigned long x = 0; x < columns; x++)
      PutIndex(image, (x & 1) == 0 ? p[x >> 1] >> 4 : p[x >> 1] & 0xF, q, indexes, x, exception);
    break;
  case 8:
    for (unsigned long x = 0; x < columns; x++)
      PutIndex(image, p[x], q, indexes, x, exception);
    break;
  case 16:
    // Words are little-endian, so the bytes 0x1F 0x00 make 0x001F, which is full blue under the
    // usual masks.
    for (unsigned long x = 0; x < columns; x++)
      q[x] = WordPixel(format, static_cast<std::uint32_t>(p[2 * x] | p[2 * x + 1] << 8));
    break;
  case 24:
    ImportBGRRow(p, columns, q);
    break;
  case 32:
  {
    // The common layout, byte for byte.
    const bool bytes = format.red.mask == 0x00FF0000 && format.green.mask == 0x0000FF00 &&
                       format.blue.mask == 0x000000FF &&
                       (!format.matte || format.alpha.mask == 0xFF000000);
    // Eight-bit channels in these places need no shifting, so whole bytes are copied. The alpha
    // mask matters here just when matte is set. Other masks take the slower path through
    // WordPixel.
    if (bytes)
    {
      ImportBGRARow(p, columns, q, format.matte);
      break;
    }
    for (unsigned long x = 0; x < columns; x++, p += 4)
      q[x] = WordPixel(format, static_cast<std::uint32_t>(p[0]) |
                                   static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 |
                                   static_cast<std::uint32_t>(p[3]) << 24);
    break;
  }
  default:
    break;
  }
}

// The reverse of ImportDIBRow for the bit counts the writer uses. Up to 8 bits the data come from
// indexes, which must then not be null; above that from p.
void ExportDIBRow(unsigned bits, const PixelPacket *p, const IndexPacket *indexes,
                  unsigned long columns, std::span<unsigned char> row)
{
  unsigned char *q = row.data();
  // Needed because the 1- and 4-bit cases set their bits with an or, and because the padding at
  // the row's end is written out too.
  std::memset(q, 0, row.size());
  switch (bits)
  {
  case 1:
    for (unsigned long x = 0; x < columns; x++)
      if (indexes[x] != 0)
        q[x >> 3] |= static_cast<unsigned char>(0x80 >> (x & 7));
    break;
  case 4:
    for (unsigned long x = 0; x < columns; x++)
      q[x >> 1] |= static_cast<unsigned char>((indexes[x] & 0xF) << ((x & 1) == 0 ? 4 : 0));
    break;
  case 8:
    // Works because an index is one byte wide, like the stored pixel.
    std::memcpy(q, indexes, columns);
    break;
  case 24:
    for (unsigned long x = 0; x < columns; x++)
    {
      *q++ = p[x].blue;
      *q++ = p[x].green;
      *q++ = p[x].red;
    }
    break;
  case 32:
    for (unsigned long x = 0; x < columns; x++)
    {
      *q++ = p[x].blue;
      *q++ = p[x].green;
      *q++ = p[x].red;
      *q++ = static_cast<unsigned char>(MaxSample - p[x].opacity);
    }
    break;
  default:
    break;
  }
}

// Running out of codes ends the bitmap and marks it truncated. The position stays at the end, so a
// further call gives -1 again.
int DIBRunLengthDecoder::Next()
{
  if (position_ >= data_.size())
  {
    ended_ = truncated_ = true;
    return -1;
  }
  return data_[position_++];
}

// Decodes the codes for one row and stops at an end of line, a delta to a later row, the end of
// the bitmap or the end of the data. The column, the rows still to skip and the ended flag last
// from call to call, so rows must be asked for in file order.
void DIBRunLengthDecoder::DecodeRow(std::span<unsigned char> row)
{
  std::fill(row.begin(), row.end(), 0);
  const std::uint64_t columns = row.size();
  // Writes value at x when x lies in the row; x moves on either way.
  auto put = [&](unsigned value)
  {
    if (x_ < columns)
      row[static_cast<std::size_t>(x_)] = static_cast<unsigned char>(value);
    x_++;
  };
  if (skip_rows_ > 0)
  {
    // A row passed over by a delta: empty.
    skip_rows_--;
    return;
  }
  while (!ended_)
  {
    const int count = Next();
    if (count < 0)
      return;
    if (count != 0)
    {
      const int value = Next();
      if (value < 0)
        return;
      // A run may pass the row's end. The loop stops at the last column, but x_ still moves by the
      // full count. With 4-bit codes the two halves of value alternate: count 5 and 0x12 give 1 2
      // 1 2 1.
      const std::uint64_t end = x_ + static_cast<unsigned>(count);
      for (int i = 0; x_ < end && x_ < columns; i++)
        put(four_bit_ ? ((i & 1) == 0 ? value >> 4 : value & 0xF) : value);
      x_ = end;
      continue;
    }
    // A count of 0 is an escape: 0 ends the line, 1 the bitmap, 2 is a delta, and 3 to 255
    // announce that many literal indexes.
    const int code = Next();
    if (code < 0)
      return;
    if (code == 0)
    {
      x_ = 0;
      return;
    }
    if (code == 1)
    {
      // End of bitmap: every later row is empty.
      ended_ = true;
      return;
    }
    if (code == 2)
    {
      const int dx = Next();
      const int dy = Next();
      // This test covers a missing dx as well: once Next has given -1 it does so again for dy.
      if (dy < 0)
        return;
      x_ += static_cast<unsigned>(dx);
      if (dy > 0)
      {
        // With dy = 3 in row 10, this call ends row 10, the next two return rows 11 and 12 empty,
        // and row 13 goes on at the column kept in x_.
        skip_rows_ = static_cast<unsigned>(dy) - 1;
        return;
      }
      continue;
    }
    // Absolute mode: code indexes, padded to 16 bits.
    int value = 0;
    for (int k = 0; k < code; k++)
    {
      // With 4-bit codes a byte serves two indexes, so a new one is taken for even k. Indexes past
      // the row's end are still consumed, to stay in step with the codes.
      if (!four_bit_ || (k & 1) == 0)
      {
        value = Next();
        if (value < 0)
          return;
      }
      put(four_bit_ ? ((k & 1) == 0 ? value >> 4 : value & 0xF) : value);
    }
    // Five 4-bit indexes take 3 bytes, so one padding byte follows; four take 2 and need none.
    const int bytes = four_bit_ ? (code + 1) / 2 : code;
    if ((bytes & 1) != 0 && Next() < 0)
      return;
  }
}

// Writes runs alone, without literal stretches: the row 7 7 7 2 becomes 3 7 1 2 and the closing 0
// 0. Codes are appended, so the rows can share one output.
void EncodeDIBRunLengthRow(std::span<const unsigned char> row, std::vector<unsigned char> &output)
{
  std::size_t x = 0;
  while (x < row.size())
  {
    const unsigned char value = row[x];
    std::size_t run = 1;
    // A count is one byte, so 300 equal pixels become runs of 255 and 45. Starting at 1 keeps it
    // from being 0, which would be read as an escape.
    while (run < 255 && x + run < row.size() && row[x + run] == value)
      run++;
    output.push_back(static_cast<unsigned char>(run));
    output.push_back(value);
    x += run;
  }
  output.push_back(0);
  output.push_back(0);
}

namespace
{
// DecodeDIBRows over rows plain_rows of its plain rows, each taken from
// plain_row(r) (empty when it cannot be had: the rows end there), or over
// the run-length codes of data.
template <typename PlainRow>
bool DecodeDIBRowsFrom(Image *image, const DIBRowFormat &format, const DIBRowLayout &layout,
                       std::uint64_t plain_rows, PlainRow &&plain_row,
                       std::span<const unsigned char> data, ExceptionInfo *exception)
{
  const bool encoded = layout.compression == BI_RLE8 || layout.compression == BI_RLE4;
  const auto columns = static_cast<std::size_t>(layout.columns);
  // Plain rows the data do not hold are left as they are.
  std::uint64_t rows = encoded ? layout.rows : plain_rows;
  std::vector<unsigned char> row(encoded ? columns : 0);
  DIBRunLengthDecoder decoder(data, layout.compression == BI_RLE4);
  // Some callers want a 32-bit image whose alpha bytes are 0 throughout shown as opaque. That is
  // known after the last row, so the rows are stored with their alpha first.
  const bool alpha_check = layout.zero_alpha_is_opaque && format.bits == 32 && format.matte;
  bool alpha_seen = false;
  bool complete = rows == layout.rows, refused = false;
  {
    // The inner block ends the writer's life before the code below reads the image's exception or
    // changes its opacity.
    RowWriter target(image);
    for (std::uint64_t r = 0; r < rows; r++)
    {
      // In a bottom-up bitmap of 10 rows the first stored row is y = 9.
      const std::uint64_t y = layout.top_down ? r : layout.rows - 1 - r;
      std::span<const unsigned char> p;
      if (encoded)
      {
        // Decoded even if the row is passed over below, because the codes of later rows follow on
        // from it.
        decoder.DecodeRow(row);
        p = row;
      }
      else if ((p = plain_row(r)).empty())
      {
        rows = r;
        complete = false;
        break;
      }
      // Rows past the image's own (a smaller size asked for) are passed over.
      if (y >= image->rows)
        continue;
      if (alpha_check && !alpha_seen)
        for (std::size_t x = 0; x < columns && !alpha_seen; x++)
          alpha_seen = p[4 * x + 3] != 0;
      PixelPacket *q = target.Begin(static_cast<unsigned long>(y));
      if (q == nullptr)
      {
        refused = true;
        break;
      }
      IndexPacket *indexes = image->storage_class == PseudoClass ? target.Indexes() : nullptr;
      // Takes image->columns pixels from a row of layout.columns, so the image must not be wider
      // than the layout.
      ImportDIBRow(format, p, image->columns, image, q, indexes, exception);
      if (!target.End())
      {
        refused = true;
        break;
      }
      // A stop by the progress hook clears complete but not rows, so it is not reported as missing
      // data below.
      if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(r), exception))
      {
        complete = false;
        break;
      }
    }
  }
  // A row the pixel cache refused fails the read with the cache's reason.
  if (refused)
  {
    // The caller gets an error even when the image's record holds none.
    GetImageException(image, exception);
    if (exception->severity < ErrorException)
      ThrowException(exception, CacheError, "UnableToGetPixelsFromCache", image->filename);
    return false;
  }
  if (alpha_check && !alpha_seen)
  {
    // No pixel carries alpha: the fourth byte is unused.
    (void)SetImageOpacity(image, FullyOpaque);
    image->matte = 0;
  }
  // Plain rows that were not there show in rows, codes that broke off show in the decoder. The
  // rows decoded until then stay in the image.
  if (rows < layout.rows || decoder.truncated())
  {
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
    return false;
  }
  return complete;
}

// Plain rows of a file read by name are read this much at a time into one
// buffer, straight from the file: the file is never copied whole.
constexpr std::size_t kDIBBandBytes = std::size_t(1) << 20;
} // namespace

bool DecodeDIBRows(Image *image, const DIBRowFormat &format, const DIBRowLayout &layout,
                   std::span<const unsigned char> data, ExceptionInfo *exception)
{
  const bool encoded = layout.compression == BI_RLE8 || layout.compression == BI_RLE4;
  const std::size_t stride = layout.bytes_per_line;
  // Just whole rows count: 100 bytes at a stride of 16 give 6 rows, and the last 4 bytes are
  // dropped. The subspans below therefore stay inside data. The maximum avoids a division by 0.
  const std::uint64_t rows =
      encoded
          ? 0
          : std::min<std::uint64_t>(layout.rows, data.size() / std::max<std::size_t>(stride, 1));
  return DecodeDIBRowsFrom(
      image, format, layout, rows,
      [&](std::uint64_t r) { return data.subspan(static_cast<std::size_t>(r) * stride, stride); },
      data, exception);
}

bool ReadDIBRows(Image *image, const DIBRowFormat &format, const DIBRowLayout &layout,
                 ExceptionInfo *exception)
{
  // Plain rows are read whole; run-length codes end at the end-of-bitmap
  // code, at the latest with the blob.
  const bool encoded = layout.compression == BI_RLE8 || layout.compression == BI_RLE4;
  // A negative answer counts as nothing available.
  const auto available =
      static_cast<std::uint64_t>(std::max<SignedSize>(GetBlobAvailable(image), 0));
  std::uint64_t length = available;
  if (!encoded)
  {
    const unsigned __int128 needed =
        static_cast<unsigned __int128>(layout.bytes_per_line) * layout.rows;
    // The length is held to what the blob has, so sizes claimed by the header cannot make the
    // buffer larger than the data.
    length = needed < available ? static_cast<std::uint64_t>(needed) : available;
  }
  const std::size_t stride = layout.bytes_per_line;
  if (!encoded && IsBlobFileView(image) && stride != 0 && stride <= kDIBBandBytes)
  {
    // A file read by name: a band of rows at a time.
    const std::size_t band_rows = kDIBBandBytes / stride;
    std::vector<unsigned char> band(band_rows * stride);
    const unsigned char *rows = nullptr;
    std::uint64_t first = 0, count = 0;
    auto plain_row = [&](std::uint64_t r) -> std::span<const unsigned char>
    {
      // Works because DecodeDIBRowsFrom asks for rows in rising order. Row r is below length /
      // stride, so the new band has at least one row; the last may be shorter than the others.
      if (r >= first + count)
      {
        first = r;
        count = std::min<std::uint64_t>(band_rows, length / stride - r);
        rows = ReadBlobRow(image, static_cast<std::size_t>(count) * stride, band.data());
        // An empty band makes this row and thus the decoding end, which is then reported as
        // missing data.
        if (rows == nullptr)
          count = 0;
      }
      if (count == 0)
        return {};
      return {rows + static_cast<std::size_t>(r - first) * stride, stride};
    };
    return DecodeDIBRowsFrom(image, format, layout, length / stride, plain_row, {}, exception);
  }
  std::vector<unsigned char> held;
  // A memory stream gets no buffer here. The row pointer may refer to held, which therefore has to
  // outlive the decoding below.
  if (GetBlobStreamType(image) != MemoryStream)
    held.resize(static_cast<std::size_t>(length));
  const unsigned char *bytes = ReadBlobRow(image, static_cast<std::size_t>(length), held.data());
  // With no bytes the span is empty, and DecodeDIBRows reports the end of the data.
  if (bytes == nullptr)
    length = 0;
  return DecodeDIBRows(image, format, layout,
                       std::span<const unsigned char>(bytes, static_cast<std::size_t>(length)),
                       exception);
}

bool EncodeDIBRunLengthRows(Image *image, std::vector<unsigned char> &output)
{
  const bool rows = EncodeRows(
      image, {.bottom_up = true, .indexes = true},
      [image, &output](unsigned long, const PixelPacket *, const IndexPacket *indexes,
                       unsigned char *)
      { EncodeDIBRunLengthRow(std::span<const unsigned char>(indexes, image->columns), output); });
  if (!rows)
    return false;
  // The end-of-bitmap code, after the end of line that closes the last row.
  output.push_back(0);
  output.push_back(1);
  return true;
}

bool WriteDIBRows(Image *image, unsigned bits, std::size_t bytes_per_line)
{
  // The batch is the writer's own: a write that fell short fails as an
  // unwritable file.
  RowBatch batch(image, bytes_per_line);
  // Tested before the first row, because the callback writes straight into the batch's memory.
  if (!batch.ok())
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  const bool indexed = bits <= 8;
  const bool rows = EncodeRows(
      image, {.bottom_up = true, .indexes = indexed},
      [&](unsigned long, const PixelPacket *p, const IndexPacket *indexes, unsigned char *)
      {
        // The row is built in place in the batch and counted by Commit. bytes_per_line must be the
        // GetDIBBytesPerLine value for the same bits, or the row would not fit.
        ExportDIBRow(bits, p, indexed ? indexes : nullptr, image->columns,
                     std::span<unsigned char>(batch.Next(), bytes_per_line));
        batch.Commit(bytes_per_line);
      });
  if (!rows)
    return false;
  // The last rows may still be in the batch, so a failed write can show up as late as here.
  if (!batch.Flush())
    return FailWriter(image, FileOpenError, "UnableToWriteFile");
  return true;
}

// Fractions are cut off: 72 per inch is 2834.6 and gives 2834, and 30 per centimetre gives 3000.
// An image with other units gets the fixed value, whatever its resolution says.
std::uint32_t GetDIBPixelsPerMetre(const Image *image, double resolution)
{
  if (image->units == PixelsPerInchResolution)
    return static_cast<std::uint32_t>(resolution * 39.370078740157474);
  if (image->units == PixelsPerCentimeterResolution)
    return static_cast<std::uint32_t>(resolution * 100.0);
  return 2925;
}

bool ReadDIBColorTable(Image *image, std::size_t entry_size)
{
  unsigned char table[256 * 4];
  // Keeps the read inside table, which has room for 256 entries of 4 bytes. The colormap must
  // already hold image->colors entries; a short read leaves it unchanged.
  const std::size_t colors = std::min<std::size_t>(image->colors, 256);
  if (ReadBlob(image, entry_size * colors, table) != entry_size * colors)
    return false;
  for (std::size_t i = 0; i < colors; i++)
  {
    const unsigned char *p = table + entry_size * i;
    // Entries are stored blue, green, red. A fourth byte is passed over by the stride and is not
    // taken as alpha.
    image->colormap[i] = PixelPacket{p[0], p[1], p[2], FullyOpaque};
  }
  return true;
}

void WriteDIBColorTable(Image *image, std::uint32_t entries, std::size_t entry_size)
{
  // Zeroed at full length, so the table takes the space promised in the header. With 5 colours and
  // 16 entries, the last 11 are black; the fourth byte of an entry stays 0.
  std::vector<unsigned char> table(entry_size * entries, 0);
  for (std::size_t i = 0; i < image->colors && i < entries; i++)
  {
    unsigned char *q = table.data() + entry_size * i;
    q[0] = image->colormap[i].blue;
    q[1] = image->colormap[i].green;
    q[2] = image->colormap[i].red;
  }
  WriteBlob(image, table.size(), table.data());
}
