// The pixel methods of the TIFF reader: libtiff's samples (contiguous, in
// planes, in strips or tiles) converted to pixels, and libtiff's RGBA
// interface for every other layout.
#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <tiff.h>
#include <tiffio.h>

#include "coders/coder_frame.h"
#include "coders/tiff_private.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/memory.h"
#include "quarle/packed_row.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace tiff_detail
{
namespace
{
// ------------------------------------------------------------ samples

// One sample of bits (1 to 16) at index i of a packed row, most significant
// bit first; 16-bit samples are in host order, as libtiff hands them over.
inline unsigned GetSample(const unsigned char *row, std::size_t i, unsigned bits)
{
  switch (bits)
  {
  case 8:
    return row[i];
  case 16:
  {
    uint16_t value;
    std::memcpy(&value, row + 2 * i, 2);
    return value;
  }
  default:
  {
    const std::size_t bit = i * bits;
    unsigned value = 0;
    for (unsigned b = 0; b < bits; b++)
    {
      const std::size_t at = bit + b;
      value = (value << 1) | ((row[at >> 3] >> (7 - (at & 7))) & 1U);
    }
    return value;
  }
  }
}

// A sample of bits scaled to 8 bits: 16-bit values divide by 257, others
// stretch their range to 0..255 with rounding.
inline Quantum ScaleSample(unsigned value, unsigned bits)
{
  if (bits == 8)
    return static_cast<Quantum>(value);
  if (bits == 16)
    return ScaleShortToQuantum(value);
  const unsigned maximum = (1U << bits) - 1U;
  return static_cast<Quantum>((value * 255U + maximum / 2) / maximum);
}

// A colour sample premultiplied by alpha (both of maximum's range) made
// straight, rounded to nearest; a pixel without alpha keeps what it stores,
// and a colour above its alpha (no premultiplied sample can be) reads full.
inline unsigned StraightSample(unsigned value, unsigned alpha, unsigned maximum)
{
  if (alpha == 0 || alpha >= maximum)
    return value;
  const std::uint64_t straight = (std::uint64_t{value} * maximum + alpha / 2) / alpha;
  return static_cast<unsigned>(std::min<std::uint64_t>(straight, maximum));
}

// Pixels whose colours are premultiplied by their alpha (associated alpha):
// each colour is made straight at the samples' own precision, then scaled.
template <unsigned Bits>
void ConvertPremultipliedOf(const SampleLayout &layout, const unsigned char *row, std::size_t count,
                            PixelPacket *q, IndexPacket *indexes)
{
  constexpr unsigned kMaximum = (1U << Bits) - 1U;
  const std::size_t step = layout.samples;
  const bool cmyk = layout.colors == 4;
  for (std::size_t x = 0, i = 0; x < count; x++, i += step)
  {
    const unsigned alpha = GetSample(row, i + layout.colors, Bits);
    const auto colour = [&](unsigned s)
    { return ScaleSample(StraightSample(GetSample(row, i + s, Bits), alpha, kMaximum), Bits); };
    const auto opacity = static_cast<Quantum>(MaxSample - ScaleSample(alpha, Bits));
    if (layout.colors == 1)
    {
      // The intensity is what alpha multiplies, whichever end white is.
      unsigned level = GetSample(row, i, Bits);
      if (layout.white_is_zero)
        level = kMaximum - level;
      const Quantum gray = ScaleSample(StraightSample(level, alpha, kMaximum), Bits);
      q[x] = PixelPacket{gray, gray, gray, opacity};
      continue;
    }
    q[x] = PixelPacket{colour(2), colour(1), colour(0), cmyk ? colour(3) : opacity};
    if (cmyk && indexes != nullptr)
      indexes[x] = opacity;
  }
}

// ConvertSamples at a sample width known when compiled: one loop per kind of
// pixel, no per-sample switch on the width.
template <unsigned Bits>
void ConvertSamplesOf(const SampleLayout &layout, const unsigned char *row, std::size_t count,
                      PixelPacket *q, IndexPacket *indexes)
{
  const auto get = [row](std::size_t i) { return ScaleSample(GetSample(row, i, Bits), Bits); };
  const std::size_t step = layout.samples;
  if (layout.matte && layout.associated)
  {
    ConvertPremultipliedOf<Bits>(layout, row, count, q, indexes);
    return;
  }
  if (layout.colors == 1)
  {
    const Quantum flip = layout.white_is_zero ? MaxSample : 0;
    for (std::size_t x = 0, i = 0; x < count; x++, i += step)
    {
      const auto gray = static_cast<Quantum>(get(i) ^ flip);
      q[x] = PixelPacket{gray, gray, gray, FullyOpaque};
      if (layout.matte)
        q[x].opacity = static_cast<Quantum>(MaxSample - get(i + 1));
    }
    return;
  }
  const bool cmyk = layout.colors == 4;
  for (std::size_t x = 0, i = 0; x < count; x++, i += step)
  {
    PixelPacket &pixel = q[x];
    pixel = PixelPacket{get(i + 2), get(i + 1), get(i), cmyk ? get(i + 3) : Quantum{FullyOpaque}};
    if (layout.matte)
    {
      const auto opacity = static_cast<Quantum>(MaxSample - get(i + layout.colors));
      if (!cmyk)
        pixel.opacity = opacity;
      else if (indexes != nullptr)
        indexes[x] = opacity;
    }
  }
}

// Converts count packed pixels of 8 or 16 bits to pixels (and the alpha of
// CMYK pixels to indexes). 8-bit RGB and RGBA rows take the byte shuffles.
void ConvertSamples(const SampleLayout &layout, const unsigned char *row, std::size_t count,
                    PixelPacket *q, IndexPacket *indexes)
{
  if (layout.bits == 8 && layout.colors == 3 && layout.samples == (layout.matte ? 4U : 3U) &&
      !(layout.matte && layout.associated))
  {
    if (layout.matte)
      ImportRGBARow(row, count, q);
    else
      ImportRGBRow(row, count, q);
  }
  else if (layout.bits == 8)
    ConvertSamplesOf<8>(layout, row, count, q, indexes);
  else
    ConvertSamplesOf<16>(layout, row, count, q, indexes);
}

// ------------------------------------------------------------ pixel methods

// libtiff could decode none of the frame's pixels: the frame fails rather than
// come back black, with libtiff's reason or, when it gave none, this one. A
// frame cut short after its first rows keeps them, libtiff's error recorded.
ReadResult NoPixelsRead(Image *image, ExceptionInfo *exception)
{
  if (exception->severity < ErrorException)
    ThrowException(exception, CorruptImageError, "UnableToReadImageData", image->filename);
  return ReadResult::Failed;
}

// Records a tile whose data the file of size bytes does not hold whole (a
// file cut inside its tiles, its directory before them) as libtiff records
// such a strip, with the file's name, the bytes there and the bytes
// expected. libtiff fails that tile of a file it views whole without a
// reason, and its RGBA interface then answers success with the tile black.
// What the tile gives is still libtiff's to decide. A size not known, or a
// tile of no data (a sparse file's), is left to libtiff.
void CheckTileInFile(TIFF *tiff, SignedSize size, uint32_t x, uint32_t y, uint16_t plane,
                     ExceptionInfo *exception)
{
  const uint32_t tile = TIFFComputeTile(tiff, x, y, 0, plane);
  int error = 0;
  const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, tile, &error);
  const std::uint64_t bytes = error == 0 ? TIFFGetStrileByteCountWithErr(tiff, tile, &error) : 0;
  if (error != 0 || size < 0 || bytes == 0)
    return;
  const auto file = static_cast<std::uint64_t>(size);
  if (offset <= file && bytes <= file - offset)
    return;
  RecordTIFFError(tiff, exception, "TIFFFillTile",
                  "Read error on tile %" PRIu32 "; got %" PRIu64 " bytes, expected %" PRIu64, tile,
                  offset < file ? file - offset : 0, bytes);
}

// TIFFReadScanline of row, false when it fails. libtiff names the row it was
// at when a strip cannot be read, and that is 4294967295 (no row) when the
// strip is the first it reads for the directory, as after rows the decoder
// read itself: the reason names the row asked for instead.
bool ReadScanline(TIFF *tiff, unsigned char *buffer, uint32_t row, ExceptionInfo *exception)
{
  if (TIFFReadScanline(tiff, buffer, row, 0) == 1)
    return true;
  constexpr std::string_view kNoRow = "scanline 4294967295";
  std::string reason = exception->reason != nullptr ? exception->reason : "";
  const std::size_t at = reason.find(kNoRow);
  if (at != std::string::npos)
  {
    reason.replace(at, kNoRow.size(), "scanline " + std::to_string(row));
    (void)CloneString(&exception->reason, reason.c_str());
  }
  return false;
}

// The buffer of one scanline as libtiff reads it, charged to working memory
// while it lives.
class ScanlineBuffer
{
public:
  // Sets up TIFFScanlineSize bytes, which must hold needed; false after
  // recording why (a scanline too short for its samples, or a buffer the
  // limits refuse).
  bool Acquire(TIFF *tiff, std::uint64_t needed, Image *image, ExceptionInfo *exception)
  {
    const tmsize_t line = TIFFScanlineSize(tiff);
    if (line <= 0 || static_cast<std::uint64_t>(line) < needed)
    {
      ThrowException(exception, CorruptImageError, "ImproperImageHeader", image->filename);
      return false;
    }
    size_ = static_cast<std::size_t>(line);
    if (!charge_.Acquire(size_) || (data_ = AcquireCoderBuffer<unsigned char>(size_)) == nullptr)
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return false;
    }
    return true;
  }
  unsigned char *get() const { return data_.get(); }
  std::size_t size() const { return size_; }

private:
  WorkingMemoryCharge charge_;
  CoderBuffer<unsigned char> data_;
  std::size_t size_ = 0;
};

// The strips of separate planes, a band of rows at a time: the band's strip
// of every plane read into one buffer, plane after plane, each row of a plane
// plane_row bytes.
class PlaneBands
{
public:
  // Sets the buffer up for the directory's strips; false after recording why
  // (a strip that cannot hold its rows, or a buffer the limits refuse).
  bool Open(TIFF *tiff, const TIFFLayout &layout, std::size_t plane_row, Image *image,
            ExceptionInfo *exception)
  {
    uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    // RowsPerStrip may be 2^32 - 1 ("one strip"): only the image's rows count.
    rows_ = std::max<uint32_t>(1, std::min(rows_per_strip, layout.rows));
    planes_ = layout.samples;
    plane_row_ = plane_row;
    const tmsize_t strip_size = TIFFStripSize(tiff);
    std::size_t plane = 0, total = 0;
    if (strip_size <= 0 || !CheckedMultiply(plane_row, rows_, &plane) ||
        static_cast<std::size_t>(strip_size) < plane)
    {
      ThrowException(exception, CorruptImageError, "ImproperImageHeader", image->filename);
      return false;
    }
    strip_size_ = static_cast<std::size_t>(strip_size);
    if (!CheckedMultiply(strip_size_, planes_, &total) || !charge_.Acquire(total) ||
        (data_ = AcquireCoderBuffer<unsigned char>(total)) == nullptr)
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return false;
    }
    return true;
  }
  // Rows of a band (the last band of the image may be shorter).
  uint32_t rows() const { return rows_; }
  // Reads the n rows of the band from row y, every plane; false when libtiff
  // could not (its reason recorded).
  bool Read(TIFF *tiff, uint32_t y, uint32_t n)
  {
    for (unsigned s = 0; s < planes_; s++)
      if (TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, y, static_cast<uint16_t>(s)),
                               data_.get() + s * strip_size_,
                               static_cast<tmsize_t>(plane_row_ * n)) < 0)
        return false;
    return true;
  }
  // Row k of the band in plane s.
  const unsigned char *Row(unsigned s, uint32_t k) const
  {
    return data_.get() + s * strip_size_ + std::size_t{k} * plane_row_;
  }

private:
  WorkingMemoryCharge charge_;
  CoderBuffer<unsigned char> data_;
  std::size_t strip_size_ = 0, plane_row_ = 0;
  uint32_t rows_ = 1;
  unsigned planes_ = 1;
};

} // namespace

// PseudoClass data (gray or palette, one sample and maybe alpha): indexes
// into the colormap built from the photometric interpretation.
ReadResult ReadColormappedPixels(TIFF *tiff, const TIFFLayout &layout, Image *image,
                                 ExceptionInfo *exception)
{
  const unsigned bits = layout.bits;
  const unsigned long colors = image->colors;
  const unsigned long d = std::max(colors - 1, 1UL);
  if (layout.photometric == PHOTOMETRIC_PALETTE)
  {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || red == nullptr)
    {
      ThrowException(exception, CorruptImageError, "ColormapExpected", image->filename);
      return ReadResult::Failed;
    }
    // libtiff holds 2^bits entries. 8-bit-valued maps of old writers read
    // with the range 256; 16-bit values keep their high byte, which reads
    // both v x 257 and v x 256 (as some writers store them) back as v.
    bool wide = false;
    for (unsigned long i = 0; i < colors; i++)
      if (red[i] >= 256 || green[i] >= 256 || blue[i] >= 256)
        wide = true;
    const auto scale = [wide](uint16_t value)
    {
      return wide ? static_cast<Quantum>(value >> 8)
                  : static_cast<Quantum>((value * 255.0) / 256.0 + 0.5);
    };
    for (unsigned long i = 0; i < colors; i++)
      image->colormap[i] = PixelPacket{scale(blue[i]), scale(green[i]), scale(red[i]), FullyOpaque};
  }
  else
  {
    for (unsigned long i = 0; i < colors; i++)
    {
      auto gray = static_cast<Quantum>(i * 255.0 / d + 0.5);
      if (layout.photometric == PHOTOMETRIC_MINISWHITE)
        gray = static_cast<Quantum>(MaxSample - gray);
      image->colormap[i] = PixelPacket{gray, gray, gray, FullyOpaque};
    }
  }
  const bool palette = layout.photometric == PHOTOMETRIC_PALETTE;
  // Single 8-bit samples below the 256 colours are their own indexes.
  const bool bytes = bits == 8 && layout.samples == 1 && !image->matte && colors == 256;
  const unsigned maximum = (1U << bits) - 1U;
  const bool associated = image->matte && layout.associated && !palette;
  // Sample s of pixel x lies at index x * step + s of the row's one buffer
  // (contiguous samples) or at x of plane s.
  const auto store_row = [&](uint32_t y, const unsigned char *gray, const unsigned char *alpha,
                             unsigned step, RowWriter &target)
  {
    PixelPacket *q = target.Begin(y);
    IndexPacket *indexes = target.Indexes();
    if (q == nullptr || indexes == nullptr)
      return false;
    if (bytes)
      ImportIndexByteRow(gray, layout.columns, image->colormap, q, indexes);
    else
    {
      const std::size_t alpha_offset = alpha == gray ? 1 : 0;
      std::size_t i = 0;
      for (uint32_t x = 0; x < layout.columns; x++, i += step)
      {
        unsigned value = GetSample(gray, i, bits);
        const unsigned level = image->matte ? GetSample(alpha, i + alpha_offset, bits) : maximum;
        if (associated)
          value = StraightSample(value, level, maximum);
        // Gray of more than 8 bits maps onto the 256-entry ramp.
        if (!palette && bits > 8)
          value = ScaleSample(value, bits);
        const IndexPacket index = ConstrainColormapIndex(image, value, exception);
        indexes[x] = index;
        q[x] = image->colormap[index];
        if (image->matte)
          q[x].opacity = static_cast<Quantum>(MaxSample - ScaleSample(level, bits));
      }
    }
    return target.End() && ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception);
  };
  const std::size_t plane_row = (std::size_t{layout.columns} * bits + 7) / 8;
  if (layout.planar == PLANARCONFIG_SEPARATE && layout.samples > 1)
  {
    PlaneBands bands;
    if (!bands.Open(tiff, layout, plane_row, image, exception))
      return ReadResult::Failed;
    RowWriter target(image);
    for (uint32_t y = 0; y < layout.rows; y += bands.rows())
    {
      const uint32_t n = std::min(bands.rows(), layout.rows - y);
      if (!bands.Read(tiff, y, n))
      {
        if (y == 0)
          return NoPixelsRead(image, exception);
        break;
      }
      for (uint32_t k = 0; k < n; k++)
        if (!store_row(y + k, bands.Row(0, k), bands.Row(1, k), 1, target))
          return ReadResult::Done;
    }
    return ReadResult::Done;
  }
  // One row of samples (bits each, packed) must fit the scanline libtiff reads.
  ScanlineBuffer buffer;
  if (!buffer.Acquire(tiff, (std::uint64_t{layout.columns} * layout.samples * bits + 7) / 8, image,
                      exception))
    return ReadResult::Failed;
  RowWriter target(image);
  for (uint32_t y = 0; y < layout.rows; y++)
  {
    if (!ReadScanline(tiff, buffer.get(), y, exception))
    {
      if (y == 0)
        return NoPixelsRead(image, exception);
      break;
    }
    if (!store_row(y, buffer.get(), buffer.get(), layout.samples, target))
      break;
  }
  return ReadResult::Done;
}

namespace
{
// Interleaves count pixels of separate planes of 8- or 16-bit samples into
// row, as contiguous samples lie: sample s of pixel x comes from plane(s) at x.
template <typename Plane>
void InterleavePlanes(const SampleLayout &samples, std::size_t count, Plane &&plane,
                      unsigned char *row)
{
  const std::size_t bytes = samples.bits / 8;
  for (unsigned s = 0; s < samples.samples; s++)
  {
    const unsigned char *in = plane(s);
    unsigned char *out = row + s * bytes;
    const std::size_t step = samples.samples * bytes;
    for (std::size_t x = 0; x < count; x++, in += bytes, out += step)
      std::memcpy(out, in, bytes);
  }
}

// Separate planes of 8- or 16-bit samples in strips: each band of strips is
// read plane by plane and interleaved, as contiguous samples would be.
ReadResult ReadSamplePlanes(TIFF *tiff, const TIFFLayout &layout, const SampleLayout &samples,
                            Image *image, ExceptionInfo *exception)
{
  const std::size_t plane_row = static_cast<std::size_t>(layout.columns) * (samples.bits / 8);
  PlaneBands bands;
  if (!bands.Open(tiff, layout, plane_row, image, exception))
    return ReadResult::Failed;
  CoderBuffer<unsigned char> row = AcquireCoderBuffer<unsigned char>(plane_row * samples.samples);
  if (row == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return ReadResult::Failed;
  }
  RowWriter target(image);
  for (uint32_t y = 0; y < layout.rows; y += bands.rows())
  {
    const uint32_t n = std::min(bands.rows(), layout.rows - y);
    if (!bands.Read(tiff, y, n))
    {
      if (y == 0)
        return NoPixelsRead(image, exception);
      break;
    }
    PixelPacket *q = target.Begin(y, n);
    if (q == nullptr)
      break;
    IndexPacket *indexes = target.Indexes();
    for (uint32_t k = 0; k < n; k++)
    {
      InterleavePlanes(
          samples, layout.columns, [&](unsigned s) { return bands.Row(s, k); }, row.get());
      const std::size_t offset = static_cast<std::size_t>(k) * image->columns;
      ConvertSamples(samples, row.get(), layout.columns, q + offset,
                     indexes != nullptr ? indexes + offset : nullptr);
    }
    if (!target.End())
      break;
    if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception))
      break;
  }
  return ReadResult::Done;
}

} // namespace

// Rows of uncompressed 8-bit samples in contiguous strips of a file read by
// name that libtiff does not view whole (opened without mapping): the decoder
// reads them from the blob itself, a megabyte of rows at a time straight from
// the file, instead of libtiff holding a strip (often the whole file) first.
bool ReadsStripRowsItself(TIFF *tiff, const TIFFLayout &layout, const Image *image)
{
  uint16_t fill_order = FILLORDER_MSB2LSB;
  (void)TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fill_order);
  return layout.unmapped && IsBlobFileView(image) && !layout.tiled &&
         layout.compression == COMPRESSION_NONE && layout.planar == PLANARCONFIG_CONTIG &&
         layout.bits == 8 && layout.sample_format == SAMPLEFORMAT_UINT &&
         layout.photometric == PHOTOMETRIC_RGB && fill_order == FILLORDER_MSB2LSB;
}

namespace
{
// The rows of the directory read from the blob (ReadsStripRowsItself) into
// target, each line bytes; answers the first row not read (every row, or the
// first that a strip does not hold whole: libtiff reads from there on and
// says why).
uint32_t ReadStripRows(TIFF *tiff, const TIFFLayout &layout, const SampleLayout &samples,
                       std::size_t line, Image *image, RowWriter &target, ExceptionInfo *exception)
{
  constexpr std::size_t kBatchBytes = std::size_t(1) << 20;
  uint32_t rows_per_strip = layout.rows;
  (void)TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<uint32_t>(rows_per_strip, 1, layout.rows);
  const std::size_t batch_rows = std::max<std::size_t>(1, kBatchBytes / line);
  std::vector<unsigned char> batch(batch_rows * line);
  uint32_t y = 0;
  while (y < layout.rows)
  {
    // The rows from y on that lie one after the other in the file, each
    // whole inside its strip (libtiff may cut a large strip into strips of
    // a few rows), a batch at most.
    std::uint64_t start = 0, next = 0;
    uint32_t count = 0;
    while (count < batch_rows && y + count < layout.rows)
    {
      const uint32_t row = y + count, strip = row / rows_per_strip;
      const std::uint64_t within = std::uint64_t{row % rows_per_strip} * line;
      int error = 0;
      const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, strip, &error);
      const std::uint64_t bytes =
          error == 0 ? TIFFGetStrileByteCountWithErr(tiff, strip, &error) : 0;
      if (error != 0 || offset == 0 || bytes < within + line ||
          (count != 0 && offset + within != next))
        break;
      if (count == 0)
        start = offset + within;
      next = offset + within + line;
      count++;
    }
    if (count == 0 || start > static_cast<std::uint64_t>(INT64_MAX) ||
        SeekBlob(image, static_cast<SignedSize>(start), SEEK_SET) < 0)
      break;
    const unsigned char *rows = ReadBlobRow(image, std::size_t{count} * line, batch.data());
    if (rows == nullptr)
      break;
    for (uint32_t k = 0; k < count; k++, y++)
    {
      PixelPacket *q = target.Begin(y);
      if (q == nullptr)
        return layout.rows;
      ConvertSamples(samples, rows + std::size_t{k} * line, layout.columns, q, target.Indexes());
      if (!target.End() || !ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception))
        return layout.rows;
    }
  }
  return y;
}

} // namespace

// 8- or 16-bit gray, RGB or CMYK samples, by scanlines, strips of planes or
// tiles (contiguous or in planes).
ReadResult ReadSamplePixels(TIFF *tiff, const TIFFLayout &layout, const SampleLayout &samples,
                            Image *image, ExceptionInfo *exception)
{
  if (!layout.tiled && layout.planar == PLANARCONFIG_SEPARATE)
    return ReadSamplePlanes(tiff, layout, samples, image, exception);
  if (!layout.tiled)
  {
    ScanlineBuffer buffer;
    if (!buffer.Acquire(tiff, std::uint64_t{layout.columns} * samples.samples * (samples.bits / 8),
                        image, exception))
      return ReadResult::Failed;
    const std::size_t line = buffer.size();
    // Rows go straight into the cache; one that libtiff cannot decode ends
    // the image, the rows not read left clear.
    RowWriter target(image);
    uint32_t y = 0;
    if (ReadsStripRowsItself(tiff, layout, image))
      y = ReadStripRows(tiff, layout, samples, line, image, target, exception);
    for (; y < layout.rows; y++)
    {
      if (!ReadScanline(tiff, buffer.get(), y, exception))
      {
        if (y == 0)
          return NoPixelsRead(image, exception);
        break;
      }
      PixelPacket *q = target.Begin(y);
      if (q == nullptr)
        break;
      ConvertSamples(samples, buffer.get(), layout.columns, q, target.Indexes());
      if (!target.End())
        break;
      if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception))
        break;
    }
    return ReadResult::Done;
  }
  uint32_t tile_width = 0, tile_length = 0;
  if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width) != 1 ||
      TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_length) != 1 || tile_width == 0 ||
      tile_length == 0)
  {
    ThrowException(exception, CoderError, "ImageIsNotTiled", image->filename);
    return ReadResult::Failed;
  }
  // With separate planes a tile holds one sample of each pixel: a tile of
  // every plane is read, and the rows interleaved.
  const bool separate = layout.planar == PLANARCONFIG_SEPARATE && samples.samples > 1;
  const unsigned planes = separate ? samples.samples : 1;
  const tmsize_t tile_size = TIFFTileSize(tiff);
  const std::size_t tile_row =
      static_cast<std::size_t>(tile_width) * (samples.samples / planes) * (samples.bits / 8);
  std::size_t needed = 0, total = 0;
  if (tile_size <= 0 || !CheckedMultiply(tile_row, tile_length, &needed) ||
      static_cast<std::size_t>(tile_size) < needed)
  {
    ThrowException(exception, CorruptImageError, "ImproperImageHeader", image->filename);
    return ReadResult::Failed;
  }
  // A tile may be far larger than the image it covers: its buffers count
  // against the memory limit before they are allocated.
  WorkingMemoryCharge charge;
  if (!CheckedMultiply(static_cast<std::size_t>(tile_size), planes, &total) ||
      !charge.Acquire(total + (separate ? tile_row * planes : 0)))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return ReadResult::Failed;
  }
  const auto tile_bytes = static_cast<std::size_t>(tile_size);
  CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(total);
  CoderBuffer<unsigned char> row =
      AcquireCoderBuffer<unsigned char>(separate ? tile_row * planes : 0);
  if (buffer == nullptr || row == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return ReadResult::Failed;
  }
  // A band of tiles read part way keeps the rest as a cleared cache holds it.
  const SignedSize size = GetBlobSize(image);
  RowWriter target(image, RowRoute::PixelMethods);
  for (uint32_t y = 0; y < layout.rows; y += tile_length)
  {
    const uint32_t band = std::min(tile_length, layout.rows - y);
    PixelPacket *q = target.Begin(y, band);
    if (q == nullptr)
      break;
    IndexPacket *indexes = target.Indexes();
    for (uint32_t x = 0; x < layout.columns; x += tile_width)
    {
      bool read = true;
      for (unsigned s = 0; s < planes && read; s++)
      {
        CheckTileInFile(tiff, size, x, y, static_cast<uint16_t>(s), exception);
        read = TIFFReadTile(tiff, buffer.get() + s * tile_bytes, x, y, 0,
                            static_cast<uint16_t>(s)) >= 0;
      }
      if (!read)
      {
        if (y == 0 && x == 0)
          return NoPixelsRead(image, exception);
        break;
      }
      const uint32_t width = std::min(tile_width, layout.columns - x);
      for (uint32_t k = 0; k < band; k++)
      {
        const unsigned char *samples_row = buffer.get() + k * tile_row;
        if (separate)
        {
          InterleavePlanes(
              samples, width, [&](unsigned s) { return samples_row + s * tile_bytes; }, row.get());
          samples_row = row.get();
        }
        const std::size_t offset = static_cast<std::size_t>(k) * image->columns + x;
        ConvertSamples(samples, samples_row, width, q + offset,
                       indexes != nullptr ? indexes + offset : nullptr);
      }
    }
    if (!target.End())
      break;
    if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception))
      break;
  }
  return ReadResult::Done;
}

namespace
{
// Stores raster pixels of libtiff's RGBA interface (red in the low byte).
inline void StoreRGBA(uint32_t value, bool matte, PixelPacket *q)
{
  q->red = static_cast<Quantum>(TIFFGetR(value));
  q->green = static_cast<Quantum>(TIFFGetG(value));
  q->blue = static_cast<Quantum>(TIFFGetB(value));
  q->opacity = matte ? static_cast<Quantum>(MaxSample - TIFFGetA(value)) : FullyOpaque;
}

} // namespace

// Everything else, through libtiff's RGBA interface: by strips, by tiles, or
// the whole image at once. Its rasters hold the bottom row first.
ReadResult ReadRGBAPixels(TIFF *tiff, const TIFFLayout &layout, Image *image,
                          ExceptionInfo *exception)
{
  const bool matte = image->matte != 0;
  char message[1024];
  if (TIFFRGBAImageOK(tiff, message) != 1)
  {
    ThrowException(exception, CoderError, "ImageTypeNotSupported", message);
    return ReadResult::Failed;
  }
  if (layout.tiled)
  {
    uint32_t tile_width = 0, tile_length = 0;
    if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width) != 1 ||
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_length) != 1 || tile_width == 0 ||
        tile_length == 0)
    {
      ThrowException(exception, CoderError, "ImageIsNotTiled", image->filename);
      return ReadResult::Failed;
    }
    // The raster of a tile and libtiff's buffer of the tile's samples (one per
    // plane when the planes are separate) count against the memory limit
    // before either is allocated: a tile may be far larger than the image.
    const std::uint64_t tile_pixels = std::uint64_t{tile_width} * tile_length;
    const tmsize_t tile_size = TIFFTileSize(tiff);
    const std::uint64_t planes =
        layout.planar == PLANARCONFIG_SEPARATE ? std::min<std::uint64_t>(layout.samples, 4) : 1;
    WorkingMemoryCharge charge;
    if (tile_size <= 0 || !charge.Acquire(tile_pixels * sizeof(uint32_t) +
                                          static_cast<std::uint64_t>(tile_size) * planes))
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return ReadResult::Failed;
    }
    CoderBuffer<uint32_t> raster = AcquireCoderBuffer<uint32_t>(tile_pixels);
    if (raster == nullptr)
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return ReadResult::Failed;
    }
    // A band of tiles read part way keeps the rest as a cleared cache holds it.
    const SignedSize size = GetBlobSize(image);
    RowWriter target(image, RowRoute::PixelMethods);
    for (uint32_t y = 0; y < layout.rows; y += tile_length)
    {
      const uint32_t band = std::min(tile_length, layout.rows - y);
      PixelPacket *q = target.Begin(y, band);
      if (q == nullptr)
        break;
      for (uint32_t x = 0; x < layout.columns; x += tile_width)
      {
        for (std::uint64_t s = 0; s < planes; s++)
          CheckTileInFile(tiff, size, x, y, static_cast<uint16_t>(s), exception);
        if (TIFFReadRGBATile(tiff, x, y, raster.get()) != 1)
        {
          if (y == 0 && x == 0)
            return NoPixelsRead(image, exception);
          break;
        }
        const uint32_t width = std::min(tile_width, layout.columns - x);
        // Raster rows below the image (the first tile_length - band) are skipped.
        for (uint32_t k = 0; k < band; k++)
        {
          const uint32_t *p =
              raster.get() + static_cast<std::size_t>(tile_length - 1 - k) * tile_width;
          PixelPacket *row = q + static_cast<std::size_t>(k) * image->columns + x;
          for (uint32_t i = 0; i < width; i++)
            StoreRGBA(p[i], matte, row + i);
        }
      }
      if (!target.End())
        break;
      if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception))
        break;
    }
    return ReadResult::Done;
  }
  uint32_t rows_per_strip = 0;
  if (TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip) == 1 && rows_per_strip != 0)
  {
    // RowsPerStrip may be 2^32 - 1 ("one strip"): only the image's rows count.
    const uint32_t strip_rows = std::min(rows_per_strip, layout.rows);
    const std::uint64_t pixels = std::uint64_t{layout.columns} * strip_rows;
    WorkingMemoryCharge charge;
    CoderBuffer<uint32_t> raster =
        charge.Acquire(pixels * sizeof(uint32_t)) ? AcquireCoderBuffer<uint32_t>(pixels) : nullptr;
    if (raster == nullptr)
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return ReadResult::Failed;
    }
    RowWriter target(image);
    for (uint32_t y = 0; y < layout.rows; y += strip_rows)
    {
      const uint32_t n = std::min(strip_rows, layout.rows - y);
      PixelPacket *q = target.Begin(y, n);
      if (q == nullptr)
        break;
      if (TIFFReadRGBAStrip(tiff, y, raster.get()) != 1)
      {
        if (y == 0)
          return NoPixelsRead(image, exception);
        break;
      }
      for (uint32_t k = 0; k < n; k++)
      {
        const uint32_t *p = raster.get() + static_cast<std::size_t>(n - 1 - k) * layout.columns;
        PixelPacket *row = q + static_cast<std::size_t>(k) * image->columns;
        for (uint32_t i = 0; i < layout.columns; i++)
          StoreRGBA(p[i], matte, row + i);
      }
      if (!target.End())
        break;
      if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception))
        break;
    }
    return ReadResult::Done;
  }
  const std::uint64_t pixels = std::uint64_t{layout.columns} * layout.rows;
  WorkingMemoryCharge charge;
  CoderBuffer<uint32_t> raster =
      charge.Acquire(pixels * sizeof(uint32_t)) ? AcquireCoderBuffer<uint32_t>(pixels) : nullptr;
  if (raster == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return ReadResult::Failed;
  }
  if (TIFFReadRGBAImage(tiff, layout.columns, layout.rows, raster.get(), 0) != 1)
    return NoPixelsRead(image, exception);
  RowWriter target(image);
  for (uint32_t y = 0; y < layout.rows; y++)
  {
    PixelPacket *q = target.Begin(y);
    if (q == nullptr)
      break;
    const uint32_t *p =
        raster.get() + static_cast<std::size_t>(layout.rows - 1 - y) * layout.columns;
    for (uint32_t i = 0; i < layout.columns; i++)
      StoreRGBA(p[i], matte, q + i);
    if (!target.End())
      break;
    if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(y), exception))
      break;
  }
  return ReadResult::Done;
}

} // namespace tiff_detail
