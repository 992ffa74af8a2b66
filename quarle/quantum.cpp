// Packed sample rows: export of the current pixel region into the byte layouts
// of the coders, and import back, at 8, 16 or 32 bits per big-endian sample.
#include "quarle/quantum.h"

#include <cstdint>
#include <cstring>

#include "quarle/cache.h"
#include "quarle/packed_row.h"

namespace
{
// Says when a layout reads or writes the index channel, so that CheckRegion can refuse a null
// channel before Export or Import dereferences it. Gray layouts are left out because ImportIndexes
// copes without the channel. A new layout that touches the indexes has to be listed here too.
constexpr bool NeedsIndexes(QuantumType quantum, bool cmyk)
{
  switch (quantum)
  {
  case IndexQuantum:
  case IndexAlphaQuantum:
  case CMYKAQuantum:
    return true;
  case AlphaQuantum:
    return cmyk; // a CMYK image keeps its alpha in the index channel
  default:
    return false;
  }
}

// An 8-bit sample v widens to Bytes bytes each equal to v (v x 257, v x 16843009).
template <unsigned Bytes> inline unsigned char *PutScaled(unsigned char *q, unsigned int v)
{
  // Repeating the byte is the same as multiplying by 257 or 16843009: 171 at two bytes becomes AB
  // AB, which is 43947 = 171 x 257. GetScaled therefore gets exactly 171 back.
  if constexpr (Bytes == 1)
    *q = static_cast<unsigned char>(v);
  else
    std::memset(q, static_cast<int>(v), Bytes);
  return q + Bytes;
}

// Colormap indexes are never scaled: zero high bytes, the index last.
template <unsigned Bytes> inline unsigned char *PutIndex(unsigned char *q, unsigned int index)
{
  if constexpr (Bytes > 1)
    std::memset(q, 0, Bytes - 1);
  // The low byte goes last because samples are big-endian: index 7 at 16 bits is 00 07, which
  // GetRaw reads back as 7.
  q[Bytes - 1] = static_cast<unsigned char>(index);
  return q + Bytes;
}

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters.
// The casts come before the shifts because a promoted int would overflow when a top byte of 128 or
// more moves up by 24.
template <unsigned Bytes> inline std::uint32_t GetRaw(const unsigned char *p)
{
  if constexpr (Bytes == 1)
    return p[0];
  else if constexpr (Bytes == 2)
    return (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
  else
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// The divisor that narrows a Bytes-wide sample to 8 bits, and the largest value.
template <unsigned Bytes>
constexpr std::uint32_t kScale = Bytes == 1   ? 1u
                                 : Bytes == 2 ? 257u
                                              : 16843009u;
// Each maximum is 255 times the matching kScale, so a full sample narrows to exactly 255, and no
// raw value can exceed the maximum that GetOpacity subtracts from.
template <unsigned Bytes>
constexpr std::uint32_t kMaximum = Bytes == 1   ? 255u
                                   : Bytes == 2 ? 65535u
                                                : 4294967295u;

// The division truncates and is not the same as taking the top byte: 0x8000 is 32768, and 32768 /
// 257 gives 127, not 128. Widened samples divide evenly, as 0x8080 / 257 = 128.
template <unsigned Bytes> inline Quantum GetScaled(const unsigned char *p)
{
  return static_cast<Quantum>(GetRaw<Bytes>(p) / kScale<Bytes>);
}

// Packed alpha read back as opacity: (maximum - value) / scale.
template <unsigned Bytes> inline Quantum GetOpacity(const unsigned char *p)
{
  // Subtracting before dividing matters for samples that are not exact multiples of the scale:
  // 33023 gives 32512 / 257 = 126, while 255 minus the narrowed 128 would give 127. Full alpha
  // becomes opacity 0, and alpha 0 becomes 255.
  return static_cast<Quantum>((kMaximum<Bytes> - GetRaw<Bytes>(p)) / kScale<Bytes>);
}

inline unsigned int Gray(const PixelPacket &p)
{
  return PixelIntensityToQuantum(p);
}

// Writes area pixels in the chosen layout, with q moving on by Bytes for each sample. It tests
// neither the buffer nor the pointers, so CheckRegion must have passed first. The number of
// samples written per pixel has to match GetQuantumSamples, on which the length check rests.
template <unsigned Bytes>
void Export(const Image *image, QuantumType quantum, const PixelPacket *p,
            const IndexPacket *indexes, std::size_t area, unsigned char *q)
{
  const bool cmyk = image->colorspace == CMYKColorspace;
  switch (quantum)
  {
  case IndexQuantum:
    for (std::size_t i = 0; i < area; i++)
      q = PutIndex<Bytes>(q, indexes[i]);
    break;
  case GrayQuantum:
    // Gray is worked out from the colour members, so this layout needs neither indexes nor a
    // colormap on export.
    for (std::size_t i = 0; i < area; i++)
      q = PutScaled<Bytes>(q, Gray(p[i]));
    break;
  case IndexAlphaQuantum:
    for (std::size_t i = 0; i < area; i++)
    {
      q = PutIndex<Bytes>(q, indexes[i]);
      q = PutScaled<Bytes>(q, MaxSample - p[i].opacity);
    }
    break;
  case GrayAlphaQuantum:
    for (std::size_t i = 0; i < area; i++)
    {
      q = PutScaled<Bytes>(q, Gray(p[i]));
      q = PutScaled<Bytes>(q, MaxSample - p[i].opacity);
    }
    break;
  // CMYK pixels reuse the colour members: cyan sits in red, magenta in green, yellow in blue and
  // black in opacity. That is why these layouts share their cases.
  case RedQuantum:
  case CyanQuantum:
    for (std::size_t i = 0; i < area; i++)
      q = PutScaled<Bytes>(q, p[i].red);
    break;
  case GreenQuantum:
  case MagentaQuantum:
    for (std::size_t i = 0; i < area; i++)
      q = PutScaled<Bytes>(q, p[i].green);
    break;
  case BlueQuantum:
  case YellowQuantum:
    for (std::size_t i = 0; i < area; i++)
      q = PutScaled<Bytes>(q, p[i].blue);
    break;
  // Black is stored as it is, without the inversion that alpha gets, although both come from the
  // opacity member.
  case BlackQuantum:
    for (std::size_t i = 0; i < area; i++)
      q = PutScaled<Bytes>(q, p[i].opacity);
    break;
  case AlphaQuantum:
    // In a CMYK image the opacity member holds black, so reading it here would export black as
    // alpha.
    if (cmyk)
      for (std::size_t i = 0; i < area; i++)
        q = PutScaled<Bytes>(q, MaxSample - indexes[i]);
    else
      for (std::size_t i = 0; i < area; i++)
        q = PutScaled<Bytes>(q, MaxSample - p[i].opacity);
    break;
  case RGBAQuantum:
    for (std::size_t i = 0; i < area; i++)
    {
      q = PutScaled<Bytes>(q, p[i].red);
      q = PutScaled<Bytes>(q, p[i].green);
      q = PutScaled<Bytes>(q, p[i].blue);
      q = PutScaled<Bytes>(q, MaxSample - p[i].opacity);
    }
    break;
  case CMYKQuantum:
    for (std::size_t i = 0; i < area; i++)
    {
      // Four samples as in RGBA, but the last is black and must not be inverted.
      q = PutScaled<Bytes>(q, p[i].red);
      q = PutScaled<Bytes>(q, p[i].green);
      q = PutScaled<Bytes>(q, p[i].blue);
      q = PutScaled<Bytes>(q, p[i].opacity);
    }
    break;
  case CMYKAQuantum:
    for (std::size_t i = 0; i < area; i++)
    {
      q = PutScaled<Bytes>(q, p[i].red);
      q = PutScaled<Bytes>(q, p[i].green);
      q = PutScaled<Bytes>(q, p[i].blue);
      q = PutScaled<Bytes>(q, p[i].opacity);
      // The fifth sample comes from the index channel whatever the image's colourspace, so
      // NeedsIndexes asks for the channel unconditionally for this layout.
      q = PutScaled<Bytes>(q, MaxSample - indexes[i]);
    }
    break;
  case RGBQuantum:
  default:
    for (std::size_t i = 0; i < area; i++)
    {
      q = PutScaled<Bytes>(q, p[i].red);
      q = PutScaled<Bytes>(q, p[i].green);
      q = PutScaled<Bytes>(q, p[i].blue);
    }
    break;
  }
}

// A colormap index read from a row: values not below the colour count become
// 0, and the first such value is recorded in the image.
class IndexReader
{
public:
  explicit IndexReader(Image *image) : image_(image), colors_(image->colors) {}
  ~IndexReader()
  {
    // Reporting waits until the reader goes out of scope, so a region with many bad indexes raises
    // one error, after all its pixels have been filled.
    if (bad_)
      ThrowException(&image_->exception, CorruptImageError, "InvalidColormapIndex",
                     image_->filename);
  }
  // A copy would carry the bad flag along and report the same error a second time.
  IndexReader(const IndexReader &) = delete;
  IndexReader &operator=(const IndexReader &) = delete;

  // Compares the full 32-bit value before narrowing it, so a large raw sample cannot wrap round to
  // a valid index. With 16 colours, 15 is kept and 16 becomes 0.
  IndexPacket Check(std::uint32_t value)
  {
    if (value < colors_)
      return static_cast<IndexPacket>(value);
    bad_ = true;
    return 0;
  }

private:
  Image *image_;
  std::uint32_t colors_;
  bool bad_ = false;
};

// Index and gray rows: each sample (an index, or a gray level, which is an
// index into the gray colormap) picks its colormap entry, and alpha follows it
// in the layouts that have one. Indexes is null for gray rows of an image
// that keeps none.
template <unsigned Bytes, bool Gray, bool Alpha, bool KeepIndexes>
void ImportIndexes(IndexReader &reader, const PixelPacket *colormap, PixelPacket *q,
                   IndexPacket *indexes, std::size_t area, const unsigned char *p)
{
  for (std::size_t i = 0; i < area; i++, p += Bytes)
  {
    // Wider gray samples are first narrowed to the 8-bit level so that
    // exported rows read back unchanged.
    const IndexPacket index = reader.Check(Gray ? GetScaled<Bytes>(p) : GetRaw<Bytes>(p));
    if constexpr (KeepIndexes)
      indexes[i] = index;
    // This copies the whole colormap entry, its opacity included, so the alpha sample has to be
    // applied afterwards or it would be overwritten.
    q[i] = colormap[index];
    if constexpr (Alpha)
    {
      // Steps onto the alpha sample; the loop's own increment then passes it, which makes 2 x
      // Bytes per pixel.
      p += Bytes;
      q[i].opacity = GetOpacity<Bytes>(p);
    }
  }
}

// Turns the run-time question of whether there is an index channel into a template argument, so
// the inner loop does not test it for each pixel.
template <unsigned Bytes, bool Gray, bool Alpha>
void ImportIndexes(Image *image, IndexReader &reader, PixelPacket *q, IndexPacket *indexes,
                   std::size_t area, const unsigned char *p)
{
  const PixelPacket *colormap = image->colormap;
  // Bytes are indexes that a full colormap always holds.
  if constexpr (Bytes == 1 && !Alpha)
    if (image->colors >= 256)
    {
      // Indexes may still be null here for gray rows, since the null test comes only after this
      // shortcut.
      ImportIndexByteRow(p, area, colormap, q, indexes);
      return;
    }
  if (indexes != nullptr)
    ImportIndexes<Bytes, Gray, Alpha, true>(reader, colormap, q, indexes, area, p);
  else
    ImportIndexes<Bytes, Gray, Alpha, false>(reader, colormap, q, indexes, area, p);
}

template <unsigned Bytes>
void Import(Image *image, QuantumType quantum, PixelPacket *q, IndexPacket *indexes,
            std::size_t area, const unsigned char *p)
{
  const bool cmyk = image->colorspace == CMYKColorspace;
  // Shared by the colormapped cases below; its destructor reports a bad index when this function
  // returns.
  IndexReader reader(image);
  switch (quantum)
  {
  case IndexQuantum:
    ImportIndexes<Bytes, false, false>(image, reader, q, indexes, area, p);
    break;
  case IndexAlphaQuantum:
    ImportIndexes<Bytes, false, true>(image, reader, q, indexes, area, p);
    break;
  case GrayQuantum:
    // A gray level is looked up in the colormap and not stored directly: the 16-bit sample 0x8080
    // narrows to 128 and selects entry 128. CheckRegion therefore insists on a colormap for gray
    // imports.
    ImportIndexes<Bytes, true, false>(image, reader, q, indexes, area, p);
    break;
  case GrayAlphaQuantum:
    ImportIndexes<Bytes, true, true>(image, reader, q, indexes, area, p);
    break;
  // Single-channel layouts change one member and leave the others alone, so separate planes can be
  // imported one after another into the same region.
  case RedQuantum:
  case CyanQuantum:
    for (std::size_t i = 0; i < area; i++, p += Bytes)
      q[i].red = GetScaled<Bytes>(p);
    break;
  case GreenQuantum:
  case MagentaQuantum:
    for (std::size_t i = 0; i < area; i++, p += Bytes)
      q[i].green = GetScaled<Bytes>(p);
    break;
  case BlueQuantum:
  case YellowQuantum:
    for (std::size_t i = 0; i < area; i++, p += Bytes)
      q[i].blue = GetScaled<Bytes>(p);
    break;
  case BlackQuantum:
    for (std::size_t i = 0; i < area; i++, p += Bytes)
      q[i].opacity = GetScaled<Bytes>(p);
    break;
  case AlphaQuantum:
    // A CMYK image keeps its opacity in the index channel, as CMYKA rows do.
    if (cmyk)
      for (std::size_t i = 0; i < area; i++, p += Bytes)
        indexes[i] = GetOpacity<Bytes>(p);
    else
      for (std::size_t i = 0; i < area; i++, p += Bytes)
        q[i].opacity = GetOpacity<Bytes>(p);
    break;
  case RGBAQuantum:
    for (std::size_t i = 0; i < area; i++)
    {
      q[i].red = GetScaled<Bytes>(p);
      q[i].green = GetScaled<Bytes>(p + Bytes);
      q[i].blue = GetScaled<Bytes>(p + 2 * Bytes);
      q[i].opacity = GetOpacity<Bytes>(p + 3 * Bytes);
      p += 4 * Bytes;
    }
    break;
  case CMYKQuantum:
    for (std::size_t i = 0; i < area; i++)
    {
      q[i].red = GetScaled<Bytes>(p);
      q[i].green = GetScaled<Bytes>(p + Bytes);
      q[i].blue = GetScaled<Bytes>(p + 2 * Bytes);
      q[i].opacity = GetScaled<Bytes>(p + 3 * Bytes);
      p += 4 * Bytes;
    }
    break;
  case CMYKAQuantum:
    for (std::size_t i = 0; i < area; i++)
    {
      q[i].red = GetScaled<Bytes>(p);
      q[i].green = GetScaled<Bytes>(p + Bytes);
      q[i].blue = GetScaled<Bytes>(p + 2 * Bytes);
      q[i].opacity = GetScaled<Bytes>(p + 3 * Bytes);
      // Opacity goes to the index channel because the black sample has already taken the opacity
      // member.
      indexes[i] = GetOpacity<Bytes>(p + 4 * Bytes);
      p += 5 * Bytes;
    }
    break;
  case RGBQuantum:
  default:
    for (std::size_t i = 0; i < area; i++)
    {
      q[i].red = GetScaled<Bytes>(p);
      q[i].green = GetScaled<Bytes>(p + Bytes);
      q[i].blue = GetScaled<Bytes>(p + 2 * Bytes);
      // The opacity member is not touched, as in the 8-bit RGB path of ImportPixelQuantum.
      p += 3 * Bytes;
    }
    break;
  }
}

// The checks both directions share; the region's size in pixels, or -1 with
// the reason recorded.
long long CheckRegion(Image *image, QuantumType quantum, std::size_t length, bool importing,
                      PixelPacket **pixels, IndexPacket **indexes)
{
  // Tested before the extent, because GetQuantumExtent also returns 0 for an unsupported depth and
  // the two failures would look alike.
  if (image->depth != 8 && image->depth != 16 && image->depth != 32)
  {
    ThrowException(&image->exception, ImageError, "ImageDepthNotSupported", nullptr);
    return -1;
  }
  const std::size_t extent = GetQuantumExtent(image, quantum);
  const SignedSize area = GetPixelCacheArea(image);
  // A zero extent is ambiguous: with a zero area the region is empty, but with pixels present it
  // means the size overflowed.
  if (area < 0 || (extent == 0 && area != 0))
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToGetPixelCache");
    return -1;
  }
  // A longer buffer is accepted; only the first extent bytes are used.
  if (length < extent)
  {
    ThrowException(&image->exception, ImageError, "QuantumBufferTooSmall", image->filename);
    return -1;
  }
  // An empty region succeeds with both pointers left as they were, so callers must stop at 0
  // before using them.
  if (area == 0)
    return 0;
  *pixels = GetPixels(image);
  *indexes = GetIndexes(image);
  const bool cmyk = image->colorspace == CMYKColorspace;
  // Only imports look colours up; exports of the same layouts read the pixels or indexes and work
  // without a colormap.
  const bool colormapped = importing && (quantum == IndexQuantum || quantum == IndexAlphaQuantum ||
                                         quantum == GrayQuantum || quantum == GrayAlphaQuantum);
  if (*pixels == nullptr || (NeedsIndexes(quantum, cmyk) && *indexes == nullptr) ||
      (colormapped && image->colormap == nullptr))
  {
    ThrowException(&image->exception, ImageError,
                   importing ? "UnableToImportPixels" : "UnableToExportPixels",
                   colormapped ? "ColormappedImageRequired" : "IndexChannelRequired");
    return -1;
  }
  return area;
}
} // namespace

// Samples per pixel in each layout. The default of 3 matches the default cases of Export and
// Import, which treat an unlisted layout as RGB.
unsigned int GetQuantumSamples(QuantumType quantum)
{
  switch (quantum)
  {
  case IndexAlphaQuantum:
  case GrayAlphaQuantum:
    return 2;
  case IndexQuantum:
  case GrayQuantum:
  case RedQuantum:
  case CyanQuantum:
  case GreenQuantum:
  case YellowQuantum:
  case BlueQuantum:
  case MagentaQuantum:
  case AlphaQuantum:
  case BlackQuantum:
    return 1;
  case RGBAQuantum:
  case CMYKQuantum:
    return 4;
  case CMYKAQuantum:
    return 5;
  case RGBQuantum:
  default:
    return 3;
  }
}

// Bytes needed for the current region: 100 CMYKA pixels at 16 bits take 100 x 5 x 2 = 1000. Zero
// stands for an empty region as well as for a bad depth, a failed area or an overflow.
std::size_t GetQuantumExtent(const Image *image, QuantumType quantum)
{
  if (image->depth != 8 && image->depth != 16 && image->depth != 32)
    return 0;
  const SignedSize area = GetPixelCacheArea(image);
  std::size_t extent = 0;
  // The sign is tested first because a negative area cast to size_t would become a huge count.
  if (area < 0 || !CheckedMultiply(static_cast<std::size_t>(area), GetQuantumSamples(quantum),
                                   image->depth / 8, &extent))
    return 0;
  return extent;
}

bool ExportPixelQuantum(Image *image, QuantumType quantum, unsigned char *buffer,
                        std::size_t length)
{
  PixelPacket *pixels = nullptr;
  IndexPacket *indexes = nullptr;
  const long long area = CheckRegion(image, quantum, length, false, &pixels, &indexes);
  if (area < 0)
    return false;
  if (area == 0)
    return true;
  const auto count = static_cast<std::size_t>(area);
  // CheckRegion has let through only 8, 16 and 32, so the default case below means 32 bits.
  switch (image->depth)
  {
  case 8:
    // The common 8-bit colour layouts take the byte shuffles.
    if (quantum == RGBQuantum)
      ExportRGBRow(pixels, count, buffer);
    else if (quantum == RGBAQuantum)
      ExportRGBARow(pixels, count, buffer);
    else
      Export<1>(image, quantum, pixels, indexes, count, buffer);
    break;
  case 16:
    Export<2>(image, quantum, pixels, indexes, count, buffer);
    break;
  default:
    Export<4>(image, quantum, pixels, indexes, count, buffer);
    break;
  }
  return true;
}

// Fills the current pixel region from the buffer, whose size and layout CheckRegion verifies
// before any pixel changes. An out-of-range index does not make it return false: the pixel takes
// entry 0 and the error appears only in the image's exception, so callers that care must look
// there.
bool ImportPixelQuantum(Image *image, QuantumType quantum, const unsigned char *buffer,
                        std::size_t length)
{
  PixelPacket *pixels = nullptr;
  IndexPacket *indexes = nullptr;
  const long long area = CheckRegion(image, quantum, length, true, &pixels, &indexes);
  if (area < 0)
    return false;
  if (area == 0)
    return true;
  const auto count = static_cast<std::size_t>(area);
  switch (image->depth)
  {
  case 8:
    // RGB rows leave the opacity as it is.
    if (quantum == RGBQuantum)
      ImportRGBRowKeepOpacity(buffer, count, pixels);
    else if (quantum == RGBAQuantum)
      ImportRGBARow(buffer, count, pixels);
    else
      Import<1>(image, quantum, pixels, indexes, count, buffer);
    break;
  case 16:
    Import<2>(image, quantum, pixels, indexes, count, buffer);
    break;
  default:
    Import<4>(image, quantum, pixels, indexes, count, buffer);
    break;
  }
  return true;
}
