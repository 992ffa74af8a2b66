// Utah run-length encoded image reader: an opcode stream paints the samples
// of each plane into a whole-image buffer, bottom row first; images may
// follow one another.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// Header flags.
constexpr unsigned kClearFirst = 0x01;
constexpr unsigned kNoBackground = 0x02;
constexpr unsigned kAlpha = 0x04;
constexpr unsigned kComment = 0x08;

// Opcodes of the stream; bit 0x40 of an opcode byte selects the long form.
enum : unsigned
{
  kSkipLines = 1,
  kSetColor = 2,
  kSkipPixels = 3,
  kByteData = 5,
  kRunData = 6,
  kEndOfImage = 7
};
constexpr unsigned kLongForm = 0x40;
// Set colour 255 selects the alpha plane.
constexpr int kAlphaPlane = 255;

struct RLEHeader
{
  unsigned columns, rows, flags, planes, bits_per_pixel, maps, map_exponent;
};

// The pixel buffer of a frame and the position the stream paints at.
class RLECanvas
{
public:
  RLECanvas(std::span<unsigned char> pixels, unsigned columns, unsigned rows, unsigned planes)
      : pixels_(pixels), columns_(columns), rows_(rows), planes_(planes)
  {
  }
  // Stores a sample at the position and moves right; samples off the image
  // are dropped.
  void Put(unsigned char value)
  {
    if (y_ < rows_ && x_ < columns_)
      pixels_[((static_cast<std::size_t>(rows_ - 1 - y_) * columns_ + x_) * planes_) + plane_] =
          value;
    x_++;
  }
  void SkipLines(unsigned count)
  {
    y_ += count;
    x_ = 0;
  }
  void SkipPixels(unsigned count) { x_ += count; }
  void SetPlane(unsigned plane)
  {
    plane_ = plane;
    x_ = 0;
  }

private:
  std::span<unsigned char> pixels_;
  std::uint64_t columns_, rows_, planes_, x_ = 0, y_ = 0;
  unsigned plane_ = 0;
};

// Runs the opcode stream of a frame into the canvas until the end-of-image
// opcode or the end of the data. False for a set-colour instruction that
// names a plane the image does not have.
bool RunRLEStream(Image *image, RLECanvas *canvas, unsigned planes, bool alpha)
{
  std::vector<unsigned char> data;
  for (;;)
  {
    const int instruction = ReadBlobByte(image);
    if (instruction < 0)
      return true;
    const unsigned opcode = static_cast<unsigned>(instruction) & 0x3f;
    const bool long_form = (instruction & kLongForm) != 0;
    auto count = [&]() -> unsigned
    {
      const int operand = ReadBlobByte(image);
      if (!long_form)
        return operand < 0 ? 0 : static_cast<unsigned>(operand);
      return ReadBlobLSBShort(image);
    };
    switch (opcode)
    {
    case kSkipLines:
      canvas->SkipLines(count());
      break;
    case kSetColor:
    {
      const int plane = ReadBlobByte(image);
      if (plane < 0)
        return true;
      // The alpha plane is the last one; any other must be a colour plane.
      if (plane == kAlphaPlane && alpha)
        canvas->SetPlane(planes - 1);
      else if (plane < static_cast<int>(planes - (alpha ? 1 : 0)))
        canvas->SetPlane(static_cast<unsigned>(plane));
      else
        return false;
      break;
    }
    case kSkipPixels:
      canvas->SkipPixels(count());
      break;
    case kByteData:
    {
      // n + 1 samples, padded to an even length.
      const std::size_t n = count() + 1UL;
      data.resize(n + (n & 1));
      const std::size_t read = ReadBlob(image, data.size(), data.data());
      for (std::size_t i = 0; i < std::min(n, read); i++)
        canvas->Put(data[i]);
      if (read < data.size())
        return true;
      break;
    }
    case kRunData:
    {
      const std::size_t n = count() + 1UL;
      const int value = ReadBlobByte(image);
      (void)ReadBlobByte(image); // the high byte of a 16-bit value
      if (value < 0)
        return true;
      for (std::size_t i = 0; i < n; i++)
        canvas->Put(static_cast<unsigned char>(value));
      break;
    }
    case kEndOfImage:
      return true;
    default:
      break;
    }
  }
}

// Reads the header after the magic number; false when the data end first.
bool ReadRLEHeader(Image *image, RLEHeader *header)
{
  (void)ReadBlobLSBShort(image); // x position
  (void)ReadBlobLSBShort(image); // y position
  header->columns = ReadBlobLSBShort(image);
  header->rows = ReadBlobLSBShort(image);
  header->flags = static_cast<unsigned>(ReadBlobByte(image));
  header->planes = static_cast<unsigned>(ReadBlobByte(image));
  header->bits_per_pixel = static_cast<unsigned>(ReadBlobByte(image));
  header->maps = static_cast<unsigned>(ReadBlobByte(image));
  header->map_exponent = static_cast<unsigned>(ReadBlobByte(image));
  return !EOFBlob(image);
}

// Whether the reader can decode a frame of this header: 8-bit samples of 1
// or at least 3 colour planes (2 are refused, and one plane keeps no alpha
// beside its index), colour maps of at most 256 entries, and two maps only
// for an image whose pixels take no colour from a third one.
bool IsSupportedRLEHeader(const RLEHeader &header)
{
  if (header.planes == 0 || header.planes == 2 || header.bits_per_pixel != 8 ||
      header.columns == 0 || header.map_exponent > 8)
    return false;
  if (header.planes == 1 && (header.flags & kAlpha) != 0)
    return false;
  return !(header.planes == 1 && header.maps == 2);
}

// Fills the image's rows from the frame's buffer. False when a row could
// not be stored.
bool StoreRLEPixels(Image *image, std::span<const unsigned char> pixels, unsigned planes,
                    const std::vector<std::array<Quantum, 256>> &maps, ExceptionInfo *exception)
{
  const std::size_t columns = image->columns;
  const RowsEnd end = DecodeRows(
      image, image->rows, exception,
      [&](unsigned long y, PixelPacket *q, IndexPacket *indexes)
      {
        const std::span<const unsigned char> row =
            pixels.subspan(y * columns * planes, columns * planes);
        for (std::size_t x = 0; x < columns; x++)
        {
          const std::span<const unsigned char> p = row.subspan(x * planes, planes);
          if (image->storage_class == PseudoClass)
          {
            indexes[x] = ConstrainColormapIndex(image, p[0], exception);
            q[x] = image->colormap[indexes[x]];
            continue;
          }
          // Colour planes feed red, green and blue; the alpha plane is last.
          auto sample = [&](unsigned plane) -> Quantum
          { return maps.empty() ? p[plane] : maps[maps.size() == 1 ? 0 : plane][p[plane]]; };
          q[x].red = sample(0);
          q[x].green = sample(1);
          q[x].blue = sample(2);
          q[x].opacity =
              image->matte ? static_cast<Quantum>(MaxSample - p[planes - 1]) : FullyOpaque;
        }
        return true;
      });
  return end != RowsEnd::Refused;
}

Image *ReadRLEImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  unsigned char magic[2];
  if (ReadBlob(image, 2, magic) != 2 || std::memcmp(magic, "\122\314", 2) != 0)
    return FailReader(exception, CorruptImageError, "NotARLEImageFile", image);
  for (;;)
  {
    RLEHeader header;
    if (!ReadRLEHeader(image, &header))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    if (!IsSupportedRLEHeader(header))
      return FailReader(exception, CorruptImageError, "UnsupportedRLEImageFile", image);
    image->columns = header.columns;
    image->rows = header.rows;
    image->depth = 8;
    image->matte = (header.flags & kAlpha) != 0;
    // The alpha plane follows the colour planes.
    const unsigned planes = header.planes + (image->matte ? 1 : 0);
    image->storage_class = planes >= 3 ? DirectClass : PseudoClass;
    std::array<unsigned char, 256> background{};
    if ((header.flags & kNoBackground) == 0)
    {
      if (ReadBlob(image, header.planes, background.data()) != header.planes)
        return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    }
    else
      (void)ReadBlobByte(image);
    if ((header.planes & 1) == 0)
      (void)ReadBlobByte(image); // filler
    const std::size_t map_length = header.maps != 0 ? std::size_t{1} << header.map_exponent : 0;
    std::vector<std::array<Quantum, 256>> maps(header.maps);
    for (std::array<Quantum, 256> &map : maps)
    {
      map.fill(0);
      for (std::size_t i = 0; i < map_length; i++)
        map[i] = ScaleShortToQuantum(ReadBlobLSBShort(image));
    }
    if ((header.flags & kComment) != 0)
    {
      const unsigned length = ReadBlobLSBShort(image);
      if (length == 0)
        return FailReader(exception, CorruptImageError, "UnsupportedRLEImageFile", image);
      std::string comment(length - 1, '\0');
      if (ReadBlob(image, comment.size(), comment.data()) != comment.size())
        return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
      if ((length & 1) == 0)
        (void)ReadBlobByte(image);
      if (!SetImageAttribute(image, "comment", comment.c_str()))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    }
    if (EOFBlob(image))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    // The frame's buffer holds every plane of every pixel in 32 bits.
    std::size_t size;
    if (!CheckedMultiply(image->columns, image->rows, planes, &size) || size > UINT32_MAX)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    // The stream can paint a whole image with a few bytes, so only the
    // limits bound the size.
    if (!CheckImageHeader(image, 0, 1, "UnsupportedRLEImageFile", exception))
      return AbortReader(image);
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    // The frame buffer lives beside the pixel cache: it counts against the
    // memory limit as well.
    WorkingMemoryCharge charge;
    if (!charge.Acquire(size))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(size);
    if (buffer == nullptr)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    const std::span<unsigned char> pixels(buffer.get(), size);
    std::fill(pixels.begin(), pixels.end(), 0);
    if ((header.flags & kClearFirst) != 0 && (header.flags & kNoBackground) == 0)
      for (std::size_t i = 0; i < size; i += planes)
        std::copy_n(background.begin(), header.planes, pixels.begin() + static_cast<long>(i));
    RLECanvas canvas(pixels, header.columns, header.rows, planes);
    if (!RunRLEStream(image, &canvas, planes, image->matte))
      return FailReader(exception, CorruptImageError, "UnsupportedRLEImageFile", image);
    // One map takes a one-plane image's indexes; on colour planes it maps
    // each of them, and three or more maps map plane p with map p. The
    // alpha plane is never mapped.
    std::vector<std::array<Quantum, 256>> pixel_maps;
    const unsigned mask = map_length == 0 ? 0 : static_cast<unsigned>(map_length - 1);
    if (planes < 3)
    {
      if (header.maps == 1)
        for (unsigned char &sample : pixels)
          sample = maps[0][sample & mask];
      const unsigned long colors = ConstrainColormapCount(header.maps != 0 ? map_length : 256);
      if (!AllocateImageColormap(image, colors))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
      for (unsigned long i = 0; i < image->colors; i++)
      {
        const auto level = static_cast<Quantum>(i);
        image->colormap[i] = header.maps >= 3
                                 ? PixelPacket{maps[2][i], maps[1][i], maps[0][i], FullyOpaque}
                                 : PixelPacket{level, level, level, FullyOpaque};
      }
    }
    else if (header.maps == 1 || header.maps >= 3)
    {
      for (std::size_t m = 0; m < (header.maps == 1 ? 1 : 3); m++)
      {
        std::array<Quantum, 256> masked{};
        for (unsigned i = 0; i < 256; i++)
          masked[i] = maps[m][i & mask];
        pixel_maps.push_back(masked);
      }
    }
    if (!StoreRLEPixels(image, pixels, planes, pixel_maps, exception))
      return RefuseReader(exception, image);
    const NextFrameStatus next = EndReaderFrame(
        image_info, &image, exception,
        [&]
        {
          (void)ReadBlobByte(image); // the rest of the end-of-image instruction
          return ReadBlob(image, 2, magic) == 2 && std::memcmp(magic, "\122\314", 2) == 0;
        });
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

// The Utah RLE magic number 0xCC52.
bool IsRLE(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && std::memcmp(magic, "\122\314", 2) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "RLE",
     .description = "Utah Run length encoded image",
     .decoder = ReadRLEImage,
     .magic = IsRLE,
     .adjoin = false},
};
} // namespace

void RegisterRLEImage()
{
  RegisterFormatRows("RLE", format_rows);
}

void UnregisterRLEImage()
{
  UnregisterFormatRows(format_rows);
}
