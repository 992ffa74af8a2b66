// MATLAB matrix reader: one two-dimensional matrix of a little-endian level-5
// MAT file becomes a gray image, complex matrices tinted by their imaginary
// part.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// Element types of the file.
enum : std::uint32_t
{
  kMATUInt8 = 2,
  kMATUInt16 = 4,
  kMATDouble = 9,
  kMATMatrix = 14
};
// Array flags: the double class, and the double class with the complex flag.
constexpr std::uint32_t kMATDoubleClass = 6;
constexpr std::uint32_t kMATComplexDoubleClass = 0x806;

std::uint32_t LittleLong(std::span<const unsigned char> p)
{
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The double stored little-endian at the start of p.
double ReadMATDouble(std::span<const unsigned char> p)
{
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; i++)
    bits |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// The smallest and largest finite elements of a block of doubles; both 0
// when there is none. Samples that are not finite take no part.
void MATDoubleRange(std::span<const unsigned char> data, double *minimum, double *maximum)
{
  bool found = false;
  *minimum = *maximum = 0.0;
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8)
  {
    const double v = ReadMATDouble(data.subspan(i, 8));
    if (!std::isfinite(v))
      continue;
    if (!found || v < *minimum)
      *minimum = v;
    if (!found || v > *maximum)
      *maximum = v;
    found = true;
  }
}

Quantum ClampToQuantum(double value)
{
  if (!(value > 0.0))
    return 0;
  return value >= 255.0 ? 255 : static_cast<Quantum>(value);
}

// Tints one pixel by an imaginary element v against the largest one, m:
// positive parts towards red, negative parts towards blue.
void TintMATPixel(double v, double m, PixelPacket *pixel)
{
  if (!std::isfinite(v) || v == 0.0)
    return;
  double red = pixel->red, green = pixel->green, blue = pixel->blue;
  if (v > 0.0)
  {
    const double f = std::trunc(v / m * (255.0 - red));
    red = red + f > 255.0 ? 255.0 : red + f;
    if (green < f * 0.5)
      blue = green = 0.0;
    else
      green = blue = blue + std::trunc(-0.5 * f);
  }
  else
  {
    const double f = std::trunc(v / m * (255.0 - blue));
    blue = blue + f > 255.0 ? 255.0 : blue + f;
    if (green < f * 0.5)
      red = green = 0.0;
    else
      green = red = red + std::trunc(-0.5 * f);
  }
  pixel->red = ClampToQuantum(red);
  pixel->green = ClampToQuantum(green);
  pixel->blue = ClampToQuantum(blue);
}

// Skips the array name: a small element of 1 to 4 bytes, or a 32-bit length
// and the name padded to 8 bytes. False when the name element is malformed.
bool SkipMATName(Image *image)
{
  const std::uint16_t type = ReadBlobLSBShort(image);
  const std::uint16_t size = ReadBlobLSBShort(image);
  (void)type;
  if (size != 0)
  {
    unsigned char name[4];
    return size <= 4 && ReadBlob(image, sizeof(name), name) == sizeof(name);
  }
  const std::uint64_t length = ReadBlobLSBLong(image);
  const std::uint64_t padded = (length + 7) / 8 * 8;
  if (EOFBlob(image) || !BlobHoldsBytes(image, padded))
    return false;
  return padded == 0 || SeekBlob(image, static_cast<SignedSize>(padded), SEEK_CUR) >= 0;
}

Image *ReadMATImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  std::array<unsigned char, 168> header{};
  if (ReadBlob(image, header.size(), header.data()) != header.size() ||
      std::memcmp(header.data(), "MATLAB", 6) != 0 ||
      std::memcmp(header.data() + 125, "\001IM", 3) != 0 ||
      LittleLong(std::span(header).subspan(128)) != kMATMatrix)
    return FailReader(exception, CorruptImageError, "NotAMATLABImageFile", image);
  const std::uint32_t flags = LittleLong(std::span(header).subspan(144));
  if (flags != kMATDoubleClass && flags != kMATComplexDoubleClass)
    return FailReader(exception, CorruptImageError, "NotAMATLABImageFile", image);
  if (LittleLong(std::span(header).subspan(156)) != 8)
    return FailReader(exception, CoderError, "MultidimensionalMatricesAreNotSupported", image);
  // The matrix's rows are the first dimension, stored column after column.
  const std::uint32_t matrix_rows = LittleLong(std::span(header).subspan(160));
  const std::uint32_t matrix_columns = LittleLong(std::span(header).subspan(164));
  if (!SkipMATName(image))
    return FailReader(exception, CorruptImageError, "NotAMATLABImageFile", image);
  const std::uint32_t type = ReadBlobLSBLong(image);
  (void)ReadBlobLSBLong(image); // size of the real part
  if (EOFBlob(image))
    return FailReader(exception, CorruptImageError, "NotAMATLABImageFile", image);
  const bool complex = flags == kMATComplexDoubleClass;
  if ((type != kMATUInt8 && type != kMATUInt16 && type != kMATDouble) ||
      (complex && type != kMATDouble))
    return FailReader(exception, CoderError, "UnsupportedCellTypeInTheMatrix", image);
  if (matrix_rows == 0 || matrix_columns == 0)
    return FailReader(exception, CorruptImageError, "NotAMATLABImageFile", image);
  const unsigned element_size = type == kMATUInt8 ? 1 : type == kMATUInt16 ? 2 : 8;
  // The picture shows the matrix as it is: the matrix's rows are its rows.
  image->columns = matrix_columns;
  image->rows = matrix_rows;
  image->depth = type == kMATUInt16 ? 16 : 8;
  if (!CheckImageHeader(image, static_cast<std::uint64_t>(element_size) * (complex ? 2 : 1), 1,
                        "NotAMATLABImageFile", exception))
    return AbortReader(image);
  if (type == kMATUInt8 && !AllocateImageColormap(image, 256))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  const std::uint64_t length =
      static_cast<std::uint64_t>(matrix_rows) * matrix_columns * element_size;
  // The elements are held whole beside the pixel cache.
  WorkingMemoryCharge charge;
  if (!charge.Acquire(length * (complex ? 2 : 1)))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  CoderBuffer<unsigned char> real(ReadBlobBlock(image, length));
  CoderBuffer<unsigned char> imaginary;
  if (real != nullptr && complex)
  {
    // The imaginary part is a data element of its own: type, size, data.
    const std::uint32_t imaginary_type = ReadBlobLSBLong(image);
    const std::uint32_t imaginary_size = ReadBlobLSBLong(image);
    if (EOFBlob(image))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    if (imaginary_type != kMATDouble)
      return FailReader(exception, CoderError, "UnsupportedCellTypeInTheMatrix", image);
    if (imaginary_size < length)
      return FailReader(exception, CorruptImageError, "NotAMATLABImageFile", image);
    imaginary.reset(ReadBlobBlock(image, length));
  }
  if (real == nullptr || (complex && imaginary == nullptr))
  {
    const SignedSize available = GetBlobAvailable(image);
    if (available >= 0)
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  const std::span<const unsigned char> data(real.get(), static_cast<std::size_t>(length));
  double minimum = 0.0, maximum = 0.0;
  if (type == kMATDouble)
  {
    MATDoubleRange(data, &minimum, &maximum);
    if (!(minimum < maximum))
      maximum = minimum + 1.0;
  }
  std::span<const unsigned char> tint;
  double largest = 1.0;
  if (complex)
  {
    tint = std::span<const unsigned char>(imaginary.get(), static_cast<std::size_t>(length));
    double smallest;
    MATDoubleRange(tint, &smallest, &largest);
    if (largest == 0.0)
      largest = 1.0;
  }
  const std::size_t line = matrix_rows;
  bool stored = true;
  {
    RowWriter target(image);
    for (unsigned long y = 0; y < image->rows && stored; y++)
    {
      PixelPacket *q = target.Begin(y);
      if (q == nullptr)
      {
        stored = false;
        break;
      }
      IndexPacket *indexes = target.Indexes();
      for (unsigned long x = 0; x < image->columns; x++)
      {
        // Element y of stored line x.
        const std::size_t at = (x * line + y) * element_size;
        if (type == kMATUInt8)
        {
          const IndexPacket index = ConstrainColormapIndex(image, data[at], exception);
          indexes[x] = index;
          q[x] = image->colormap[index];
          continue;
        }
        Quantum level;
        if (type == kMATUInt16)
          level = ScaleShortToQuantum(static_cast<std::uint32_t>(data[at] | data[at + 1] << 8));
        else
        {
          const double v = ReadMATDouble(data.subspan(at, 8));
          level =
              std::isfinite(v) ? ClampToQuantum((v - minimum) * 255.0 / (maximum - minimum)) : 0;
        }
        q[x] = PixelPacket{level, level, level, FullyOpaque};
        if (complex)
          TintMATPixel(ReadMATDouble(tint.subspan(at, 8)), largest, &q[x]);
      }
      stored = target.End();
    }
  }
  if (!stored)
    return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
  return CloseReader(image);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "MAT",
     .description = "MATLAB image format",
     .decoder = ReadMATImage,
     .seekable_stream = true},
};
} // namespace

void RegisterMATImage()
{
  RegisterFormatRows("MAT", format_rows);
}

void UnregisterMATImage()
{
  UnregisterFormatRows(format_rows);
}
