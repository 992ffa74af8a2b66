// WordPerfect Graphics reader: walks the records of a level 1 or level 2
// file, builds colormaps from palette records, decodes each bitmap record
// (raw or run-length) into a frame and renders embedded PostScript.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/embedded_image.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// WordPerfect positions are in 1/1200 inch: 470 of them make a centimetre.
constexpr std::uint32_t kUnitsPerCentimeter = 470;

// A variable-length number: a byte, or after 0xFF a word, or after a word
// with its top bit set a further word.
std::uint32_t ReadWPGLength(Image *image)
{
  const int b = ReadBlobByte(image);
  if (b != 0xFF)
    return b == EOF ? 0 : static_cast<std::uint32_t>(b);
  const std::uint32_t w = ReadBlobLSBShort(image);
  if (w < 0x8000)
    return w;
  return (w & 0x7FFF) << 16 | ReadBlobLSBShort(image);
}

// Stores one row of packed pixels as row y of the image.
void InsertWPGRow(Image *image, long y, const std::vector<unsigned char> &row, unsigned bits,
                  ExceptionInfo *exception)
{
  PixelPacket *q = SetImagePixels(image, 0, y, image->columns, 1);
  if (q == nullptr)
    return;
  IndexPacket *indexes = GetIndexes(image);
  const unsigned long columns = image->columns;
  if (bits == 24)
    for (unsigned long x = 0; x < columns; x++)
    {
      q[x].red = row[3 * x];
      q[x].green = row[3 * x + 1];
      q[x].blue = row[3 * x + 2];
      q[x].opacity = FullyOpaque;
    }
  else if (bits == 1 || bits == 2 || bits == 4 || bits == 8)
  {
    const unsigned per_byte = 8 / bits, mask = (1U << bits) - 1;
    for (unsigned long x = 0; x < columns; x++)
    {
      const unsigned shift = 8 - bits * (1 + static_cast<unsigned>(x % per_byte));
      const IndexPacket index =
          ConstrainColormapIndex(image, (row[x / per_byte] >> shift) & mask, exception);
      indexes[x] = index;
      q[x] = image->colormap[index];
    }
  }
  (void)SyncImagePixels(image);
}

// Bytes of one packed row.
std::size_t WPGRowBytes(unsigned long columns, unsigned bits)
{
  return (static_cast<std::size_t>(bits) * columns + 7) / 8;
}

// Level-1 run-length decoding, rows top-down. 0 when every row was stored,
// -3 for a row repeat inside a row, -4 for repeats past the last row, -5
// when the data end first.
int UnpackWPGRaster(Image *image, unsigned bits, ExceptionInfo *exception)
{
  std::vector<unsigned char> row(WPGRowBytes(image->columns, bits), 0);
  std::size_t x = 0;
  unsigned long y = 0;
  auto put = [&](unsigned char value)
  {
    if (y >= image->rows)
      return;
    row[x++] = value;
    if (x == row.size())
    {
      InsertWPGRow(image, static_cast<long>(y), row, bits, exception);
      x = 0;
      y++;
    }
  };
  while (y < image->rows)
  {
    const int c = ReadBlobByte(image);
    if (c == EOF)
      return -5;
    const unsigned count = static_cast<unsigned>(c) & 0x7F;
    if ((c & 0x80) != 0)
    {
      const int value = count > 0 ? ReadBlobByte(image) : 0xFF;
      const int repeat = count > 0 ? static_cast<int>(count) : ReadBlobByte(image);
      if (value == EOF || repeat == EOF)
        return -5;
      for (int i = 0; i < repeat; i++)
        put(static_cast<unsigned char>(value));
    }
    else if (count > 0)
      for (unsigned i = 0; i < count; i++)
      {
        const int value = ReadBlobByte(image);
        if (value == EOF)
          return -5;
        put(static_cast<unsigned char>(value));
      }
    else
    {
      const int repeat = ReadBlobByte(image);
      if (repeat == EOF)
        return -5;
      if (x != 0)
        return -3;
      for (int i = 0; i < repeat; i++)
      {
        if (y >= image->rows)
          return -4;
        if (y > 0)
          InsertWPGRow(image, static_cast<long>(y), row, bits, exception);
        y++;
      }
    }
  }
  return 0;
}

// Level-2 run-length decoding, rows bottom-up. 0 when every row was stored,
// -2 for a bad sample size, -3 for a row repeat inside a row, -5 when the
// data end first.
int UnpackWPG2Raster(Image *image, unsigned bits, ExceptionInfo *exception)
{
  std::vector<unsigned char> row(WPGRowBytes(image->columns, bits), 0);
  std::size_t x = 0;
  unsigned long y = 0;
  unsigned sample_size = 1;
  auto store = [&]()
  {
    if (y < image->rows)
      InsertWPGRow(image, static_cast<long>(image->rows - 1 - y), row, bits, exception);
    y++;
  };
  auto put = [&](unsigned char value)
  {
    if (y >= image->rows)
      return;
    row[x++] = value;
    if (x == row.size())
    {
      store();
      x = 0;
    }
  };
  unsigned char sample[8];
  while (y < image->rows)
  {
    const int c = ReadBlobByte(image);
    if (c == EOF)
      return -5;
    switch (c)
    {
    case 0x7D:
    {
      const int size = ReadBlobByte(image);
      if (size < 1 || size > 8)
        return -2;
      sample_size = static_cast<unsigned>(size);
      break;
    }
    case 0x7E:
      std::fprintf(stderr, "\nUnsupported WPG token XOR, please report!");
      break;
    case 0xFD:
      std::fprintf(stderr, "\nUnsupported WPG2 token EXT, please report!");
      break;
    case 0x7F:
    case 0xFF:
    {
      const int n = ReadBlobByte(image);
      if (n == EOF)
        return -5;
      for (unsigned i = 0; i < sample_size * (static_cast<unsigned>(n) + 1); i++)
        put(c == 0xFF ? 0xFF : 0);
      break;
    }
    case 0xFE:
    {
      const int n = ReadBlobByte(image);
      if (n == EOF)
        return -5;
      if (x != 0)
      {
        std::fprintf(stderr, "\nUnsupported WPG2 unaligned token RST x=%d, please report!\n",
                     static_cast<int>(x));
        return -3;
      }
      for (int i = 0; i <= n && y < image->rows; i++)
        store();
      break;
    }
    default:
    {
      const unsigned count = (static_cast<unsigned>(c) & 0x7F) + 1;
      if ((c & 0x80) != 0)
      {
        if (ReadBlob(image, sample_size, sample) != sample_size)
          return -5;
        for (unsigned i = 0; i < count; i++)
          for (unsigned k = 0; k < sample_size; k++)
            put(sample[k]);
      }
      else
        for (unsigned i = 0; i < sample_size * count; i++)
        {
          const int value = ReadBlobByte(image);
          if (value == EOF)
            return -5;
          put(static_cast<unsigned char>(value));
        }
      break;
    }
    }
  }
  return 0;
}

// Renders an embedded PostScript block and links its pages in front of the
// list's first frame. Nothing changes when the block cannot be rendered.
void ExtractWPGPostscript(const ImageInfo *image_info, Image *image, std::uint64_t position,
                          std::uint64_t length)
{
  if (SeekBlob(image, static_cast<SignedSize>(position), SEEK_SET) < 0)
    return;
  const std::vector<unsigned char> block = ReadBlobPart(image, length);
  ScopedException exception;
  const char *file_failure = nullptr;
  Image *pages = ReadEmbeddedImage(image_info, "ps", {block}, exception.get(), &file_failure);
  if (pages == nullptr)
    return;
  // Every page is kept, in front of the frames read so far.
  Image *first = GetFirstImageInList(image);
  Image *last_page = GetLastImageInList(pages);
  last_page->next = first;
  first->previous = last_page;
}

// Gives the image a colormap for bits per pixel: a gray ramp when it has
// none, or its palette enlarged with black entries when the bits index more
// entries than it holds. False when memory runs out.
bool PrepareWPGColormap(Image *image, unsigned bits)
{
  const unsigned long wanted = 1UL << bits;
  if (image->colors == 0 || image->colormap == nullptr)
    return AllocateImageColormap(image, wanted);
  if (image->colors >= wanted)
  {
    image->storage_class = PseudoClass;
    return true;
  }
  const std::vector<PixelPacket> palette(image->colormap, image->colormap + image->colors);
  if (!AllocateImageColormap(image, wanted))
    return false;
  for (unsigned i = 0; i < image->colors; i++)
    image->colormap[i] = i < palette.size() ? palette[i] : PixelPacket{0, 0, 0, FullyOpaque};
  return true;
}

// Reads the entries of a palette record from start up to count.
bool ReadWPGPalette(Image *image, unsigned start, unsigned count, bool level2)
{
  const unsigned long colors = ConstrainColormapCount(count);
  if (colors == 0)
    return true;
  if (!AllocateImageColormap(image, colors))
    return false;
  for (unsigned i = start; i < count && !EOFBlob(image); i++)
  {
    unsigned char entry[4];
    if (ReadBlob(image, level2 ? 4 : 3, entry) != (level2 ? 4U : 3U))
      break;
    if (i < image->colors)
    {
      image->colormap[i].red = entry[0];
      image->colormap[i].green = entry[1];
      image->colormap[i].blue = entry[2];
    }
  }
  return true;
}

Image *ReadWPGImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  unsigned char id[4];
  const bool has_id = ReadBlob(image, 4, id) == 4 && std::memcmp(id, "\377WPC", 4) == 0;
  const std::uint32_t data_offset = ReadBlobLSBLong(image);
  const unsigned product = ReadBlobLSBShort(image);
  const unsigned level = ReadBlobLSBShort(image);
  (void)ReadBlobLSBShort(image);
  const unsigned encryption = ReadBlobLSBShort(image);
  (void)ReadBlobLSBShort(image); // reserved
  if (!has_id || (product >> 8) != 0x16 || EOFBlob(image))
    return FailReader(exception, CorruptImageError, "NotAWPGImageFile", image);
  if (encryption != 0)
    return FailReader(exception, CoderError, "EncryptedWPGImageFileNotSupported", image);
  if (level != 1 && level != 2)
    return FailReader(exception, CoderError, "UnsupportedLevel", image);
  const SignedSize blob_size = GetBlobSize(image);
  std::uint64_t position = data_offset;
  for (;;)
  {
    if (blob_size > 0 && position >= static_cast<std::uint64_t>(blob_size))
      break;
    if (SeekBlob(image, static_cast<SignedSize>(position), SEEK_SET) < 0)
      break;
    unsigned type = 0;
    if (level == 1)
      type = static_cast<unsigned>(ReadBlobByte(image));
    else
    {
      (void)ReadBlobByte(image); // class
      type = static_cast<unsigned>(ReadBlobByte(image));
      (void)ReadWPGLength(image); // extension
    }
    const std::uint32_t length = ReadWPGLength(image);
    if (EOFBlob(image))
      break;
    const std::uint64_t contents = static_cast<std::uint64_t>(TellBlob(image));
    position = contents + length;
    // The frame takes the size of a bitmap only once it is known to be read:
    // a skipped bitmap leaves the frame as it was.
    unsigned long columns = 0, rows = 0;
    unsigned bits = 0;
    bool bitmap = false;
    if (level == 1)
      switch (type)
      {
      case 0x0E:
      {
        const unsigned start = ReadBlobLSBShort(image);
        const unsigned count = ReadBlobLSBShort(image);
        if (!ReadWPGPalette(image, start, count, false))
          return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
        break;
      }
      case 0x0B:
      case 0x14:
      {
        std::uint32_t low_left_x = 0, low_left_y = 0, up_right_x = 0, up_right_y = 0;
        if (type == 0x14)
        {
          (void)ReadBlobLSBShort(image); // rotation angle
          low_left_x = ReadBlobLSBShort(image);
          low_left_y = ReadBlobLSBShort(image);
          up_right_x = ReadBlobLSBShort(image);
          up_right_y = ReadBlobLSBShort(image);
        }
        columns = ReadBlobLSBShort(image);
        rows = ReadBlobLSBShort(image);
        bits = ReadBlobLSBShort(image);
        const unsigned x_resolution = ReadBlobLSBShort(image);
        const unsigned y_resolution = ReadBlobLSBShort(image);
        if (type == 0x14)
        {
          // The picture's extent runs from the low-left to the up-right
          // corner; a corner given the wrong way round gives no page size.
          image->units = PixelsPerCentimeterResolution;
          image->page.width =
              up_right_x > low_left_x ? (up_right_x - low_left_x) / kUnitsPerCentimeter : 0;
          image->page.height =
              up_right_y > low_left_y ? (up_right_y - low_left_y) / kUnitsPerCentimeter : 0;
          image->page.x = static_cast<long>(low_left_x / kUnitsPerCentimeter);
          image->page.y = static_cast<long>(low_left_y / kUnitsPerCentimeter);
        }
        if (x_resolution != 0 && y_resolution != 0)
        {
          image->units = PixelsPerCentimeterResolution;
          image->x_resolution = x_resolution / static_cast<double>(kUnitsPerCentimeter);
          image->y_resolution = y_resolution / static_cast<double>(kUnitsPerCentimeter);
        }
        bitmap = true;
        break;
      }
      case 0x11:
        if (length > 8)
          ExtractWPGPostscript(image_info, image, contents + 8, length - 8);
        break;
      case 0x1B:
        if (length > 60)
          ExtractWPGPostscript(image_info, image, contents + 60, length - 60);
        break;
      default:
        break;
      }
    else
      switch (type)
      {
      case 0x0C:
      {
        const unsigned start = ReadBlobLSBShort(image);
        const unsigned count = ReadBlobLSBShort(image);
        if (!ReadWPGPalette(image, start, count, true))
          return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
        break;
      }
      case 0x0E:
      {
        columns = ReadBlobLSBShort(image);
        rows = ReadBlobLSBShort(image);
        const int depth = ReadBlobByte(image);
        const int compression = ReadBlobByte(image);
        // Depth codes 1, 2, 3, 4 and 8 stand for 1, 2, 4, 8 and 24 bits.
        switch (depth)
        {
        case 1:
        case 2:
          bits = static_cast<unsigned>(depth);
          break;
        case 3:
          bits = 4;
          break;
        case 4:
          bits = 8;
          break;
        case 8:
          bits = 24;
          break;
        default:
          bits = 0;
          break;
        }
        if (bits == 0 || compression < 0 || compression >= 2)
          break;
        image->compression = compression == 1 ? RLECompression : NoCompression;
        bitmap = true;
        break;
      }
      case 0x12:
        if (length > 18)
          ExtractWPGPostscript(image_info, image, contents + 18, length - 18);
        break;
      default:
        break;
      }
    if (!bitmap)
      continue;
    image->columns = columns;
    image->rows = rows;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 24)
      return FailReader(exception, CoderError, "UnableToDecompressImage", image);
    if (bits == 24)
      image->storage_class = DirectClass;
    else if (!PrepareWPGColormap(image, bits))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
      return AbortReader(image);
    // A 1-bit level-1 bitmap whose two entries are both black shows black
    // on white.
    if (level == 1 && bits == 1 && image->colors >= 2)
    {
      const PixelPacket &a = image->colormap[0], &b = image->colormap[1];
      if (a.red == 0 && a.green == 0 && a.blue == 0 && b.red == 0 && b.green == 0 && b.blue == 0)
        image->colormap[1].red = image->colormap[1].green = image->colormap[1].blue = MaxSample;
    }
    if (!image_info->ping)
    {
      int status = 0;
      if (level == 1)
        status = UnpackWPGRaster(image, bits, exception);
      else if (image->compression == RLECompression)
        status = UnpackWPG2Raster(image, bits, exception);
      else
      {
        std::vector<unsigned char> row(WPGRowBytes(image->columns, bits));
        for (unsigned long y = 0; y < image->rows && status == 0; y++)
        {
          if (ReadBlob(image, row.size(), row.data()) != row.size())
            status = -5;
          else
            InsertWPGRow(image, static_cast<long>(y), row, bits, exception);
        }
      }
      if (status < 0)
        return FailReader(exception, CoderError, "UnableToDecompressImage", image);
    }
    AllocateNextImage(image_info, image);
    if (image->next == nullptr)
      break;
    image = image->next;
    image->columns = 0;
    image->rows = 0;
    image->colors = 0;
    image->depth = 8;
  }
  CloseBlob(image);
  // The empty frame made after the last bitmap (and any other frame that
  // got no size) is dropped; the first frame stays.
  Image *first = GetFirstImageInList(image);
  for (Image *p = GetLastImageInList(image); p != nullptr && p != first;)
  {
    Image *previous = p->previous;
    if (p->columns == 0 || p->rows == 0)
      DeleteImageFromList(&p);
    p = previous;
  }
  if (first->columns == 0 || first->rows == 0)
  {
    ThrowException(exception, CorruptImageError, "NoImageDataFound", first->filename);
    DestroyImageList(first);
    return nullptr;
  }
  return first;
}

// The WordPerfect file id.
bool IsWPG(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\377WPC", 4) == 0;
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "WPG",
     .description = "Word Perfect Graphics",
     .decoder = ReadWPGImage,
     .magic = IsWPG,
     .seekable_stream = true},
};
} // namespace

void RegisterWPGImage()
{
  RegisterFormatRows("WPG", format_rows);
}

void UnregisterWPGImage()
{
  UnregisterFormatRows(format_rows);
}
