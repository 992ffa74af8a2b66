// Khoros Visualization image coder: a 1024-byte header, an optional colour
// map and the band planes of each image, images following one another.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/base_types.h"
#include "quarle/utility.h"

namespace
{
// Converts between image lists and VIFF files. The reader loops over the images: it takes the
// header, refuses kinds it does not support, builds a colormap, loads all the pixel data in one
// block, brings wider elements down to bytes and stores them by rows. Each loop starts with the
// identifier byte already consumed, by the first check or by the test for a following image. The
// writer picks a layout for each frame, fills one buffer with map and planes, and sends the header
// and buffer only when all rows are ready.
constexpr unsigned char kVIFFIdentifier = 0xab;
constexpr std::size_t kVIFFHeaderSize = 1024;
constexpr std::size_t kVIFFCommentSize = 512;

// Data storage types.
enum : std::uint32_t
{
  kStorageBit = 0,
  kStorageByte = 1,
  kStorageShort = 2,
  kStorageLong = 4,
  kStorageFloat = 5,
  kStorageDouble = 9
};
// Map storage types (the map's doubles are type 7).
constexpr std::uint32_t kMapStorageDouble = 7;

// The 1024-byte header.
struct VIFFHeader
{
  bool little_endian;
  // Raw text from the file; ReadVIFFHeader overwrites the last byte with 0, so strlen on it stays
  // inside the array.
  char comment[kVIFFCommentSize];
  std::uint32_t columns, rows, location_type, number_of_images, bands, storage_type,
      encoding_scheme, map_scheme, map_storage_type, map_rows, map_columns, colorspace_model;
};

// Reads the fixed fields of a header buffer in the file's byte order.
class HeaderReader
{
public:
  // Keeps a view and no copy, so the buffer must outlive the reader.
  HeaderReader(std::span<const unsigned char> bytes, bool little_endian)
      : bytes_(bytes), little_endian_(little_endian)
  {
  }
  // Offsets count from the start of the header, identifier included, and offset + 4 must lie
  // inside the buffer. The bytes 00 00 02 80 give 640 in big-endian order; a little-endian file
  // stores the same number as 80 02 00 00.
  std::uint32_t Long(std::size_t offset) const
  {
    const unsigned char *p = bytes_.subspan(offset, 4).data();
    if (little_endian_)
      return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
             static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return static_cast<std::uint32_t>(p[3]) | static_cast<std::uint32_t>(p[2]) << 8 |
           static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[0]) << 24;
  }

private:
  std::span<const unsigned char> bytes_;
  bool little_endian_;
};

// Reads the header after its identifier byte; false when the data end first.
bool ReadVIFFHeader(Image *image, VIFFHeader *header)
{
  std::array<unsigned char, kVIFFHeaderSize> bytes{};
  // The caller has already consumed the identifier, so it is put back here to keep the field
  // offsets counted from the file's own start of header.
  bytes[0] = kVIFFIdentifier;
  if (ReadBlob(image, kVIFFHeaderSize - 1, bytes.data() + 1) != kVIFFHeaderSize - 1)
    return false;
  // Machine dependencies 4 (DEC) and 8 (NS32000) store little-endian values.
  header->little_endian = bytes[4] == 4 || bytes[4] == 8;
  std::memcpy(header->comment, bytes.data() + 8, kVIFFCommentSize);
  header->comment[kVIFFCommentSize - 1] = '\0';
  // The byte order must be known by now, since every field below is decoded with it.
  const HeaderReader fields(bytes, header->little_endian);
  header->columns = fields.Long(520);
  header->rows = fields.Long(524);
  header->location_type = fields.Long(548);
  header->number_of_images = fields.Long(556);
  header->bands = fields.Long(560);
  header->storage_type = fields.Long(564);
  header->encoding_scheme = fields.Long(568);
  header->map_scheme = fields.Long(572);
  header->map_storage_type = fields.Long(576);
  header->map_rows = fields.Long(580);
  header->map_columns = fields.Long(584);
  header->colorspace_model = fields.Long(600);
  return true;
}

// Bytes per element. Bit data fall into the default of 1, but ReadVIFFImage works out their length
// from packed rows and does not use this size for them.
unsigned DataElementSize(std::uint32_t storage_type)
{
  switch (storage_type)
  {
  case kStorageShort:
    return 2;
  case kStorageLong:
  case kStorageFloat:
    return 4;
  case kStorageDouble:
    return 8;
  default:
    return 1;
  }
}

// Kept apart from DataElementSize because a double has code 7 in a map and code 9 in pixel data.
unsigned MapElementSize(std::uint32_t map_storage_type)
{
  switch (map_storage_type)
  {
  case kStorageShort:
    return 2;
  case kStorageLong:
  case kStorageFloat:
    return 4;
  case kMapStorageDouble:
    return 8;
  default:
    return 1;
  }
}

// One element of the given size and kind as a number. Every multi-byte
// element, doubles included, is stored in the file's byte order.
double ElementValue(std::span<const unsigned char> element, bool floating, bool little_endian)
{
  std::uint64_t bits = 0;
  const std::size_t size = element.size();
  // Builds the number from its low byte upwards; only the end at which it starts depends on the
  // byte order. The two bytes 01 02 give 258 in a big-endian file and 513 in a little-endian one.
  for (std::size_t i = 0; i < size; i++)
    bits |= static_cast<std::uint64_t>(element[little_endian ? i : size - 1 - i]) << (8 * i);
  // Integers are taken as unsigned: two bytes of 0xff read as 65535, not -1.
  if (!floating)
    return static_cast<double>(bits);
  // The size alone tells float from double. The bits are copied rather than converted, so the
  // pattern in the file becomes the value itself.
  if (size == 4)
  {
    float value;
    const auto word = static_cast<std::uint32_t>(bits);
    std::memcpy(&value, &word, sizeof(value));
    return value;
  }
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// An element taken as it is, truncated to 8 bits: integers keep their low
// byte; floating values that are not finite read as 0, others are clamped to
// 0..255 first, as a conversion out of range has no defined result.
unsigned char TruncateElement(double value, bool floating)
{
  // Integer elements have at most 32 bits, which a double holds exactly, so the way back loses
  // nothing. 300 is 0x12c and keeps 0x2c, which is 44.
  if (!floating)
    return static_cast<unsigned char>(static_cast<std::uint64_t>(value) & 0xff);
  if (!std::isfinite(value) || value <= 0.0)
    return 0;
  return value >= 255.0 ? 255 : static_cast<unsigned char>(value);
}

// Converts the data elements to bytes: as they are with byte data or a colour
// map, otherwise stretched between their minimum and maximum. Samples that
// are not finite take no part in the range and read as 0.
void ScaleVIFFData(std::span<const unsigned char> data, unsigned element_size, bool floating,
                   bool little_endian, bool as_is, std::span<unsigned char> out)
{
  // The output size sets the number of elements, so data must hold at least count * element_size
  // bytes.
  const std::size_t count = out.size();
  auto value = [&](std::size_t i)
  { return ElementValue(data.subspan(i * element_size, element_size), floating, little_endian); };
  if (as_is)
  {
    for (std::size_t i = 0; i < count; i++)
      out[i] = TruncateElement(value(i), floating);
    return;
  }
  bool found = false;
  double minimum = 0.0, maximum = 0.0;
  for (std::size_t i = 0; i < count; i++)
  {
    const double v = value(i);
    if (!std::isfinite(v))
      continue;
    // The first finite sample sets both ends, so the starting zeros do not widen the range of data
    // that lie wholly above or below 0.
    if (!found)
    {
      minimum = maximum = v;
      found = true;
    }
    else if (v > maximum)
      maximum = v;
    else if (!(v >= minimum))
      minimum = v;
  }
  // Samples from 100 to 300 get the scale 255 / 200 = 1.275, so 200 becomes 127.5 and is cut to
  // 127. When all samples share one nonzero value there is no range to divide by; measuring from 0
  // then puts them at the top of the scale. All zeros keep the scale 0 and stay 0.
  double scale = 0.0;
  if (maximum != minimum)
    scale = 255.0 / (maximum - minimum);
  else if (maximum != 0.0)
  {
    scale = 255.0 / maximum;
    minimum = 0.0;
  }
  for (std::size_t i = 0; i < count; i++)
  {
    const double v = value(i);
    if (!std::isfinite(v))
    {
      out[i] = 0;
      continue;
    }
    const double scaled = (v - minimum) * scale;
    // The negated test sends a NaN to 0 as well, so the cast only sees values between 0 and 255,
    // where its result is defined.
    out[i] = !(scaled > 0.0) ? 0 : scaled >= 255.0 ? 255 : static_cast<unsigned char>(scaled);
  }
}

// Reads the colour map of header into image's colormap: the first map row
// sets red, green and blue of each entry, the second green, the third blue.
// Entries past what a colormap holds are read and dropped. False with the
// reason recorded.
bool ReadVIFFColormap(Image *image, const VIFFHeader &header, ExceptionInfo *exception)
{
  const unsigned element_size = MapElementSize(header.map_storage_type);
  const bool floating =
      header.map_storage_type == kStorageFloat || header.map_storage_type == kMapStorageDouble;
  const std::uint64_t length =
      static_cast<std::uint64_t>(header.map_rows) * header.map_columns * element_size;
  // The colormap may hold fewer entries than the map has columns; length above still covers the
  // full map, so the blob ends up at the pixel data.
  const unsigned long entries = ConstrainColormapCount(header.map_columns);
  if (!AllocateImageColormap(image, entries))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  CoderBuffer<unsigned char> map(ReadBlobBlock(image, length));
  if (map == nullptr)
  {
    // A null block has two causes, and asking whether the blob holds that many bytes tells a short
    // file from a lack of memory.
    if (!BlobHoldsBytes(image, length))
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
    else
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  const std::span<const unsigned char> elements(map.get(), static_cast<std::size_t>(length));
  // Rows after the third are read with the block but set nothing.
  const std::uint32_t rows = std::min<std::uint32_t>(header.map_rows, 3);
  for (std::uint32_t row = 0; row < rows; row++)
    for (unsigned long i = 0; i < entries; i++)
    {
      // The step from row to row is the map's own column count, not entries. With 300 columns the
      // second row starts at element 300 even if fewer entries are kept.
      const std::size_t at =
          (static_cast<std::size_t>(row) * header.map_columns + i) * element_size;
      const unsigned char value = TruncateElement(
          ElementValue(elements.subspan(at, element_size), floating, header.little_endian),
          floating);
      PixelPacket &entry = image->colormap[i];
      // The rows must be taken in order: the first fills all three channels, and later rows
      // replace green and blue. A map with a single row therefore stays gray.
      if (row == 0)
        entry.red = entry.green = entry.blue = value;
      else if (row == 1)
        entry.green = value;
      else
        entry.blue = value;
    }
  return true;
}

// Checks the header's kinds; the reason of the first unsupported one, else null.
const char *UnsupportedVIFFField(const VIFFHeader &header)
{
  // DataElementSize and MapElementSize give 1 for any code they do not know, so a code must pass
  // here before its size is relied on.
  switch (header.storage_type)
  {
  case kStorageBit:
  case kStorageByte:
  case kStorageShort:
  case kStorageLong:
  case kStorageFloat:
  case kStorageDouble:
    break;
  default:
    return "DataStorageTypeIsNotSupported";
  }
  if (header.encoding_scheme != 0)
    return "DataEncodingSchemeIsNotSupported";
  // Checked even when the file brings no map, so an unknown map type is refused in either case.
  switch (header.map_storage_type)
  {
  case 0:
  case 1:
  case kStorageShort:
  case kStorageLong:
  case kStorageFloat:
  case kMapStorageDouble:
    break;
  default:
    return "MapStorageTypeIsNotSupported";
  }
  if (header.colorspace_model != 0 && header.colorspace_model != 1 && header.colorspace_model != 15)
    return "ColorspaceModelIsNotSupported";
  if (header.location_type != 1)
    return "LocationTypeIsNotSupported";
  if (header.number_of_images != 1)
    return "NumberOfImagesIsNotSupported";
  // Bit data are one plane of packed rows.
  if (header.storage_type == kStorageBit && header.bands != 1)
    return "DataStorageTypeIsNotSupported";
  return nullptr;
}

// Writes the rows of one frame from its scaled bytes; false when a row could
// not be stored.
bool StoreVIFFPixels(Image *image, const VIFFHeader &header, std::span<const unsigned char> bytes,
                     ExceptionInfo *exception)
{
  // bytes must hold the packed rows for bit data, and otherwise bands planes of one byte per
  // pixel, one plane after another. For bit data or one or two bands the image must also have its
  // colormap by now.
  const std::size_t columns = image->columns;
  const std::size_t plane = columns * image->rows;
  // Rows of bits are padded to whole bytes: 10 columns take 2 bytes.
  const std::size_t bit_row = (columns + 7) / 8;
  unsigned polarity = 0;
  if (header.storage_type == kStorageBit)
  {
    // The darker entry is the one a clear bit selects.
    polarity = PixelIntensityToQuantum(image->colormap[0]) < 127 ? 1 : 0;
    // With entry 0 black and entry 1 white, polarity is 0 and a clear bit gives index 0. With the
    // two swapped, polarity is 1 and a clear bit gives index 1, black again.
    if (image->colors >= 2)
      polarity =
          PixelIntensityToQuantum(image->colormap[1]) < PixelIntensityToQuantum(image->colormap[0])
              ? 1
              : 0;
  }
  const RowsEnd end = DecodeRows(
      image, image->rows, exception,
      [&](unsigned long y, PixelPacket *q, IndexPacket *indexes)
      {
        if (header.storage_type == kStorageBit)
        {
          const std::span<const unsigned char> row = bytes.subspan(y * bit_row, bit_row);
          for (std::size_t x = 0; x < columns; x++)
          {
            // Bits fill a byte from the low end: pixel 10 is bit 2 of byte 1.
            const bool set = ((row[x >> 3] >> (x & 7)) & 1) != 0;
            const IndexPacket index =
                ConstrainColormapIndex(image, set ? 1 - polarity : polarity, exception);
            indexes[x] = index;
            q[x] = image->colormap[index];
          }
        }
        else if (image->storage_class == PseudoClass)
        {
          // Only the first plane is used; the second band of a two-band image is loaded but sets
          // nothing.
          const std::span<const unsigned char> row = bytes.subspan(y * columns, columns);
          for (std::size_t x = 0; x < columns; x++)
          {
            const IndexPacket index = ConstrainColormapIndex(image, row[x], exception);
            indexes[x] = index;
            q[x] = image->colormap[index];
          }
        }
        else
        {
          // The row of band b lies b whole planes in. Band 3 exists only in a four-band image,
          // which is also the only case where matte is set.
          auto band = [&](std::size_t b)
          { return bytes.subspan(b * plane + y * columns, columns); };
          const std::span<const unsigned char> red = band(0), green = band(1), blue = band(2);
          for (std::size_t x = 0; x < columns; x++)
          {
            // With a map, each band's sample is an index of its own, and only the matching channel
            // is taken from the entry found. Without one, the samples are the colours.
            if (image->colormap != nullptr)
            {
              q[x].red = image->colormap[ConstrainColormapIndex(image, red[x], exception)].red;
              q[x].green =
                  image->colormap[ConstrainColormapIndex(image, green[x], exception)].green;
              q[x].blue = image->colormap[ConstrainColormapIndex(image, blue[x], exception)].blue;
            }
            else
            {
              q[x].red = red[x];
              q[x].green = green[x];
              q[x].blue = blue[x];
            }
            // The file stores alpha while the image stores opacity, so the value is turned round:
            // an alpha of MaxSample gives opacity 0.
            q[x].opacity =
                image->matte ? static_cast<Quantum>(MaxSample - band(3)[x]) : FullyOpaque;
          }
        }
        return true;
      });
  return end != RowsEnd::Refused;
}

// Returns the list of images read, or null with the reason in exception. Damage in the first image
// fails the read, whereas a later image whose size or pixel data the file cannot cover is removed
// and the ones before it are kept.
Image *ReadVIFFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  if (ReadBlobByte(image) != kVIFFIdentifier)
    return FailReader(exception, CorruptImageError, "NotAVIFFImage", image);
  for (;;)
  {
    VIFFHeader header;
    if (!ReadVIFFHeader(image, &header))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    // A comment of four characters or fewer is not kept as an attribute.
    if (std::strlen(header.comment) > 4 && !SetImageAttribute(image, "comment", header.comment))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    // Multiplied in 64 bits, so 65536 by 65536 shows up as 2^32 and is refused instead of wrapping
    // to 0. The limit also keeps the byte counts worked out below well inside 64 bits.
    const std::uint64_t pixels = static_cast<std::uint64_t>(header.columns) * header.rows;
    if (pixels > UINT32_MAX)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    if (pixels == 0)
      return FailReader(exception, CoderError, "ImageColumnOrRowSizeIsNotSupported", image);
    if (const char *reason = UnsupportedVIFFField(header))
      return FailReader(exception, CoderError, reason, image);
    // Must come before the class is chosen and the planes are stored, as StoreVIFFPixels knows one
    // to four bands only.
    if (header.bands < 1 || header.bands > 4)
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    image->columns = header.columns;
    image->rows = header.rows;
    image->depth = 8;
    image->matte = header.bands == 4;
    image->storage_class = header.bands < 3 ? PseudoClass : DirectClass;
    const bool bits = header.storage_type == kStorageBit;
    const unsigned element_size = DataElementSize(header.storage_type);
    // Bit data hold 1/8 byte per pixel (rounded up per row); other data
    // hold every band of every pixel.
    if (!CheckImageHeader(image, bits ? 1 : static_cast<std::uint64_t>(header.bands) * element_size,
                          bits ? 8 : 1, "ImageColumnOrRowSizeIsNotSupported", exception))
    {
      // A later image that the data cannot hold ends the sequence.
      if (image->previous == nullptr)
        return AbortReader(image);
      DeleteImageFromList(&image);
      break;
    }
    // A map of no rows or no entries is no map.
    std::uint32_t map_scheme = header.map_scheme;
    if (header.map_rows == 0 || header.map_columns == 0)
      map_scheme = 0;
    // Without a map, images of one or two bands still need a colormap, because their samples are
    // stored as indexes: 2 entries for bits, 256 for bytes. Images of three or four bands go
    // without.
    if (map_scheme == 0)
    {
      if (header.bands <= 2 && !AllocateImageColormap(image, bits ? 2 : 256))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    }
    else if (map_scheme == 1 || map_scheme == 3)
    {
      if (!ReadVIFFColormap(image, header, exception))
        return AbortReader(image);
    }
    else
      return FailReader(exception, CoderError, "ColormapTypeNotSupported", image);
    // Set again after the colormap calls, so that the band count alone decides which branch
    // StoreVIFFPixels takes.
    image->storage_class = header.bands < 3 ? PseudoClass : DirectClass;
    // A ping stops before the pixels of the last wanted frame. For earlier frames the data are
    // still read, since the next header lies behind them.
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    std::uint64_t length = 0;
    const std::uint64_t elements = pixels * header.bands;
    // Ten columns of bits take 2 bytes a row, so 3 rows take 6 bytes. Other data take element_size
    // bytes for every band of every pixel: 10 by 3 shorts in 3 bands are 180 bytes.
    if (bits)
      length = static_cast<std::uint64_t>(image->rows) * ((header.columns + 7ULL) / 8);
    else
      length = elements * element_size;
    CoderBuffer<unsigned char> data(ReadBlobBlock(image, length));
    if (data == nullptr)
    {
      if (BlobHoldsBytes(image, length))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
      // The error stays recorded in both cases, but only a first image cut short leaves nothing to
      // return.
      if (image->previous == nullptr)
        return AbortReader(image);
      DeleteImageFromList(&image);
      break;
    }
    const std::span<const unsigned char> raw(data.get(), static_cast<std::size_t>(length));
    // A view of either raw or scaled, so both buffers must stay alive until the pixels are stored.
    std::span<const unsigned char> bytes = raw;
    std::vector<unsigned char> scaled;
    // Bits and bytes are stored straight from the file; wider elements first become one byte each.
    if (!bits && header.storage_type != kStorageByte)
    {
      scaled.resize(static_cast<std::size_t>(elements));
      // The local map_scheme is passed, not the header's, so an empty map counts as none. With a
      // real map the samples are indexes, and stretching them would pick other entries.
      ScaleVIFFData(raw, element_size,
                    header.storage_type == kStorageFloat || header.storage_type == kStorageDouble,
                    header.little_endian, map_scheme != 0, scaled);
      bytes = scaled;
    }
    if (!StoreVIFFPixels(image, header, bytes, exception))
      return RefuseReader(exception, image);
    // The callback consumes one byte to see whether another image follows, which leaves the blob
    // where ReadVIFFHeader expects it. After Failed the image is not touched here again.
    const NextFrameStatus next = EndReaderFrame(
        image_info, &image, exception, [&] { return ReadBlobByte(image) == kVIFFIdentifier; });
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

// The layout the writer chooses for a frame.
struct VIFFLayout
{
  std::uint32_t bands, storage_type, map_scheme, map_storage_type, map_rows, map_columns,
      colorspace_model;
};

// Values follow the field order of VIFFLayout. Colours without a palette of at most 256 entries
// give 3 bands, or 4 with matte. A palette with colour gives one band of indexes and a map of 3
// rows by colors columns. A gray palette gives bits for up to 2 colours and gray bytes above that,
// neither with a map.
VIFFLayout ChooseVIFFLayout(Image *image)
{
  // A colormap keeps no alpha: a palette image with transparency is written
  // with its four bands.
  if (image->storage_class == DirectClass || image->colormap == nullptr || image->matte ||
      image->colors > 256)
    return {image->matte ? 4U : 3U, kStorageByte, 0, 0, 0, 0, 15};
  if (!IsGrayImage(image, &image->exception))
    return {1, kStorageByte, 1, 1, 3, static_cast<std::uint32_t>(image->colors), 0};
  if (image->colors <= 2)
    return {1, kStorageBit, 0, 0, 0, 0, 0};
  return {1, kStorageByte, 0, 0, 0, 0, 0};
}

void WriteVIFFHeader(Image *image, const VIFFLayout &layout)
{
  // Byte 4 is the machine code. The value 2 is neither 4 nor 8, so ReadVIFFHeader takes the fields
  // as big-endian, which matches the WriteBlobMSBLong calls below.
  const unsigned char identification[8] = {kVIFFIdentifier, 1, 1, 3, 2, 0, 0, 0};
  WriteBlob(image, sizeof(identification), identification);
  // Starts as zeros and receives at most 511 characters, so the text always ends in a 0 byte and a
  // long comment is cut.
  char comment[kVIFFCommentSize] = {};
  if (const ImageAttribute *attribute = GetImageAttribute(image, "comment"))
    std::strncpy(comment, attribute->value, kVIFFCommentSize - 1);
  WriteBlob(image, sizeof(comment), comment);
  constexpr std::uint32_t kOne = 0x3f800000; // 1.0 as a float
  // The position in this array fixes the file offset: entry i lands at 520 + 4 * i. Bands is entry
  // 10 and so sits at 560, and the colorspace model is entry 20 at 600, where ReadVIFFHeader looks
  // for them. Adding or moving an entry shifts all that follow.
  const std::uint32_t fields[] = {static_cast<std::uint32_t>(image->columns),
                                  static_cast<std::uint32_t>(image->rows),
                                  0,
                                  0xffffffff,
                                  0xffffffff,
                                  kOne,
                                  kOne,
                                  1,
                                  0,
                                  1,
                                  layout.bands,
                                  layout.storage_type,
                                  0,
                                  layout.map_scheme,
                                  layout.map_storage_type,
                                  layout.map_rows,
                                  layout.map_columns,
                                  0,
                                  1,
                                  0,
                                  layout.colorspace_model};
  for (const std::uint32_t field : fields)
    WriteBlobMSBLong(image, field);
  // Fills the header up to its full size: 8 + 512 + 21 * 4 + 420 = 1024.
  const unsigned char padding[420] = {};
  WriteBlob(image, sizeof(padding), padding);
}

// Checks the frames to be written before the first byte goes out, so one that is too large stops
// the write early. Each frame is then built whole in memory and written as header, map and planes.
bool WriteVIFFImage(const ImageInfo *image_info, Image *image)
{
  // Every size of the header is a 32-bit word.
  for (const Image *p = image; p != nullptr; p = image_info->adjoin ? p->next : nullptr)
    if (p->columns > UINT32_MAX || p->rows > UINT32_MAX)
    {
      ThrowException(&image->exception, ImageError, "WidthOrHeightExceedsLimit", image->filename);
      return false;
    }
  return EncodeFrames(
      image_info, image, {.more = image_info->adjoin != 0},
      [](Image *image)
      {
        if (!WriterColorspaceIsRGB(image))
          return FailWriter(image, ImageError, "UnableToTransformColorspace");
        const VIFFLayout layout = ChooseVIFFLayout(image);
        const std::size_t columns = image->columns;
        const std::size_t row_bytes =
            layout.storage_type == kStorageBit ? (columns + 7) / 8 : columns;
        // The map comes first in the buffer, 3 bytes for each of its columns, and is 0 bytes long
        // when the layout has none. A frame of 10 by 4 pixels with a 16-colour map needs 40 + 48 =
        // 88 bytes.
        std::size_t plane, body, map_bytes = 3 * static_cast<std::size_t>(layout.map_columns);
        if (!CheckedMultiply(row_bytes, image->rows, &plane) ||
            !CheckedMultiply(plane, layout.bands, &body) || !CheckedAdd(body, map_bytes, &body))
          return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
        CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(body);
        if (buffer == nullptr)
          return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
        const std::span<unsigned char> out(buffer.get(), body);
        // Bit rows are made by setting single bits only, so the buffer has to start as zeros.
        std::fill(out.begin(), out.end(), 0);
        if (layout.map_scheme == 1)
          for (std::size_t i = 0; i < layout.map_columns; i++)
          {
            // All reds, then all greens, then all blues: the three map rows that ReadVIFFColormap
            // expects.
            out[i] = image->colormap[i].red;
            out[layout.map_columns + i] = image->colormap[i].green;
            out[2 * layout.map_columns + i] = image->colormap[i].blue;
          }
        const std::span<unsigned char> pixels = out.subspan(map_bytes);
        const std::array<unsigned char, 256> bit_of = BilevelBits(image);
        // Index rows are asked for only where the loop below reads them; the other layouts work
        // from the pixels and leave indexes alone.
        const bool needs_indexes = layout.map_scheme == 1 || layout.storage_type == kStorageBit;
        const bool rows = EncodeRows(
            image, {.indexes = needs_indexes},
            [&](unsigned long y, const PixelPacket *p, const IndexPacket *indexes, unsigned char *)
            {
              const std::span<unsigned char> row = pixels.subspan(y * row_bytes, row_bytes);
              for (std::size_t x = 0; x < columns; x++)
              {
                if (layout.bands >= 3)
                {
                  // row lies in the first plane, and the other bands go to the same place one, two
                  // or three planes further on.
                  row[x] = p[x].red;
                  pixels[plane + y * row_bytes + x] = p[x].green;
                  pixels[2 * plane + y * row_bytes + x] = p[x].blue;
                  if (layout.bands == 4)
                    pixels[3 * plane + y * row_bytes + x] =
                        static_cast<unsigned char>(MaxSample - p[x].opacity);
                }
                else if (layout.map_scheme == 1)
                  row[x] = static_cast<unsigned char>(indexes[x]);
                else if (layout.storage_type == kStorageBit)
                {
                  // The mask keeps the lookup within the table's 256 entries. Bits go in from the
                  // low end, the order StoreVIFFPixels reads them in.
                  if (bit_of[indexes[x] & 0xff])
                    row[x >> 3] |= static_cast<unsigned char>(1U << (x & 7));
                }
                else
                  row[x] = static_cast<unsigned char>(PixelIntensityToQuantum(p[x]));
              }
            });
        // Nothing of this frame has been written yet, so a failed row leaves no partial header or
        // data behind.
        if (!rows)
          return false;
        WriteVIFFHeader(image, layout);
        // Map and planes leave in a single write, and a count short of the full size fails the
        // frame.
        if (WriteBlob(image, out.size(), out.data()) != out.size())
          return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
        return true;
      });
}

// The Khoros file identifier and release.
bool IsVIFF(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && magic[0] == 0xab && magic[1] == 0x01;
}
} // namespace

namespace
{
// Both tags share one reader and one writer; only the VIFF row carries the test on the leading
// bytes.
const FormatRow format_rows[] = {
    {.tag = "VIFF",
     .description = "Khoros Visualization image",
     .decoder = ReadVIFFImage,
     .encoder = WriteVIFFImage,
     .magic = IsVIFF},
    {.tag = "XV",
     .description = "Khoros Visualization image",
     .module = NoModuleName,
     .decoder = ReadVIFFImage,
     .encoder = WriteVIFFImage},
};
} // namespace

void RegisterVIFFImage()
{
  RegisterFormatRows("VIFF", format_rows);
}

void UnregisterVIFFImage()
{
  UnregisterFormatRows(format_rows);
}
