// Apple Macintosh QuickDraw/PICT coder: the reader walks the opcode stream of
// a version 1 or 2 picture and draws its bitmaps, pixmaps and embedded
// QuickTime JPEG picture; the writer emits one PackBitsRect or DirectBitsRect.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/embedded_image.h"
#include "coders/format_rows.h"
#include "coders/pict_codec.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/composite.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/log.h"
#include "quarle/monitor.h"
#include "quarle/resource.h"
#include "quarle/transform.h"
#include "quarle/utility.h"

namespace
{
constexpr const char *kModule = "PICT";
#define LogPICT(...) LogEvent(CoderEvent, kModule, "unknown", __LINE__, __VA_ARGS__)

// One row of the opcode table: the length is the opcode's data in bytes (0:
// none, or read by the opcode's own code; -1: a length word precedes it).
struct PICTCode
{
  const char *name;
  int length;
  const char *description;
};

constexpr const char *kReserved = "reserved for Apple use";

// Opcodes 0x00 to 0xA1.
constexpr PICTCode kCodes[] = {
    {"NOP", 0, "nop"},
    {"Clip", 0, "clip"},
    {"BkPat", 8, "background pattern"},
    {"TxFont", 2, "text font (word)"},
    {"TxFace", 1, "text face (byte)"},
    {"TxMode", 2, "text mode (word)"},
    {"SpExtra", 4, "space extra (fixed point)"},
    {"PnSize", 4, "pen size (point)"},
    {"PnMode", 2, "pen mode (word)"},
    {"PnPat", 8, "pen pattern"},
    {"FillPat", 8, "fill pattern"},
    {"OvSize", 4, "oval size (point)"},
    {"Origin", 4, "dh, dv (word)"},
    {"TxSize", 2, "text size (word)"},
    {"FgColor", 4, "foreground color (longword)"},
    {"BkColor", 4, "background color (longword)"},
    {"TxRatio", 8, "numerator (point), denominator (point)"},
    {"Version", 1, "version (byte)"},
    {"BkPixPat", 0, "color background pattern"},
    {"PnPixPat", 0, "color pen pattern"},
    {"FillPixPat", 0, "color fill pattern"},
    {"PnLocHFrac", 2, "fractional pen position"},
    {"ChExtra", 2, "extra for each character"},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"RGBFgCol", 6, "RGB foreColor"},
    {"RGBBkCol", 6, "RGB backColor"},
    {"HiliteMode", 0, "hilite mode flag"},
    {"HiliteColor", 6, "RGB hilite color"},
    {"DefHilite", 0, "Use default hilite color"},
    {"OpColor", 6, "RGB OpColor for arithmetic modes"},
    {"Line", 8, "pnLoc (point), newPt (point)"},
    {"LineFrom", 4, "newPt (point)"},
    {"ShortLine", 6, "pnLoc (point, dh, dv (-128 .. 127))"},
    {"ShortLineFrom", 2, "dh, dv (-128 .. 127)"},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"LongText", 0, "txLoc (point), count (0..255), text"},
    {"DHText", 0, "dh (0..255), count (0..255), text"},
    {"DVText", 0, "dv (0..255), count (0..255), text"},
    {"DHDVText", 0, "dh, dv (0..255), count (0..255), text"},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"frameRect", 8, "rect"},
    {"paintRect", 8, "rect"},
    {"eraseRect", 8, "rect"},
    {"invertRect", 8, "rect"},
    {"fillRect", 8, "rect"},
    {"reserved", 8, kReserved},
    {"reserved", 8, kReserved},
    {"reserved", 8, kReserved},
    {"frameSameRect", 0, "rect"},
    {"paintSameRect", 0, "rect"},
    {"eraseSameRect", 0, "rect"},
    {"invertSameRect", 0, "rect"},
    {"fillSameRect", 0, "rect"},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"frameRRect", 8, "rect"},
    {"paintRRect", 8, "rect"},
    {"eraseRRect", 8, "rect"},
    {"invertRRect", 8, "rect"},
    {"fillRRrect", 8, "rect"},
    {"reserved", 8, kReserved},
    {"reserved", 8, kReserved},
    {"reserved", 8, kReserved},
    {"frameSameRRect", 0, "rect"},
    {"paintSameRRect", 0, "rect"},
    {"eraseSameRRect", 0, "rect"},
    {"invertSameRRect", 0, "rect"},
    {"fillSameRRect", 0, "rect"},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"frameOval", 8, "rect"},
    {"paintOval", 8, "rect"},
    {"eraseOval", 8, "rect"},
    {"invertOval", 8, "rect"},
    {"fillOval", 8, "rect"},
    {"reserved", 8, kReserved},
    {"reserved", 8, kReserved},
    {"reserved", 8, kReserved},
    {"frameSameOval", 0, "rect"},
    {"paintSameOval", 0, "rect"},
    {"eraseSameOval", 0, "rect"},
    {"invertSameOval", 0, "rect"},
    {"fillSameOval", 0, "rect"},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"frameArc", 12, "rect, startAngle, arcAngle"},
    {"paintArc", 12, "rect, startAngle, arcAngle"},
    {"eraseArc", 12, "rect, startAngle, arcAngle"},
    {"invertArc", 12, "rect, startAngle, arcAngle"},
    {"fillArc", 12, "rect, startAngle, arcAngle"},
    {"reserved", 12, kReserved},
    {"reserved", 12, kReserved},
    {"reserved", 12, kReserved},
    {"frameSameArc", 4, "rect, startAngle, arcAngle"},
    {"paintSameArc", 4, "rect, startAngle, arcAngle"},
    {"eraseSameArc", 4, "rect, startAngle, arcAngle"},
    {"invertSameArc", 4, "rect, startAngle, arcAngle"},
    {"fillSameArc", 4, "rect, startAngle, arcAngle"},
    {"reserved", 4, kReserved},
    {"reserved", 4, kReserved},
    {"reserved", 4, kReserved},
    {"framePoly", 0, "poly"},
    {"paintPoly", 0, "poly"},
    {"erasePoly", 0, "poly"},
    {"invertPoly", 0, "poly"},
    {"fillPoly", 0, "poly"},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"frameSamePoly", 0, "poly (NYI)"},
    {"paintSamePoly", 0, "poly (NYI)"},
    {"eraseSamePoly", 0, "poly (NYI)"},
    {"invertSamePoly", 0, "poly (NYI)"},
    {"fillSamePoly", 0, "poly (NYI)"},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"frameRgn", 0, "region"},
    {"paintRgn", 0, "region"},
    {"eraseRgn", 0, "region"},
    {"invertRgn", 0, "region"},
    {"fillRgn", 0, "region"},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"frameSameRgn", 0, "region (NYI)"},
    {"paintSameRgn", 0, "region (NYI)"},
    {"eraseSameRgn", 0, "region (NYI)"},
    {"invertSameRgn", 0, "region (NYI)"},
    {"fillSameRgn", 0, "region (NYI)"},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"reserved", 0, kReserved},
    {"BitsRect", 0, "copybits, rect clipped"},
    {"BitsRgn", 0, "copybits, rgn clipped"},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"PackBitsRect", 0, "packed copybits, rect clipped"},
    {"PackBitsRgn", 0, "packed copybits, rgn clipped"},
    {"DirectBitsRect", 0, "PixMap, srcRect, dstRect, mode, PixData"},
    {"DirectBitsRgn", 0, "PixMap, srcRect, dstRect, mode, maskRgn, PixData"},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"reserved", -1, kReserved},
    {"ShortComment", 2, "kind (word)"},
    {"LongComment", 0, "kind (word), size (word), data"},
};
static_assert(std::size(kCodes) == 0xA2, "one row for each opcode 0x00 to 0xA1");

// The long-comment kinds that carry profiles.
constexpr unsigned kICCComment = 224;
constexpr unsigned kIPTCComment = 498;
// The QuickTime picture data before the JPEG stream: its version, matrix,
// matte, mode, rectangles and image description.
constexpr std::uint32_t kQuickTimeHeaderSize = 154;
// A PixMap row-bytes word: bit 15 marks a PixMap, so a row holds at most
// 0x7FFF bytes; 4 bytes per pixel of a direct row leave 8191 columns.
constexpr unsigned long kMaxWriterColumns = 8191;
constexpr unsigned long kMaxWriterRows = 32767;

struct Rectangle
{
  int top = 0, left = 0, bottom = 0, right = 0;
  long Width() const { return static_cast<long>(right) - left; }
  long Height() const { return static_cast<long>(bottom) - top; }
};

int ReadSignedShort(Image *image)
{
  return static_cast<std::int16_t>(ReadBlobMSBShort(image));
}

Rectangle ReadRectangle(Image *image)
{
  Rectangle r;
  r.top = ReadSignedShort(image);
  r.left = ReadSignedShort(image);
  r.bottom = ReadSignedShort(image);
  r.right = ReadSignedShort(image);
  return r;
}

// Skips count bytes by reading them, so that the blob's end stops it.
void SkipBlob(Image *image, std::uint64_t count)
{
  unsigned char buffer[4096];
  while (count > 0)
  {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof(buffer)));
    if (ReadBlob(image, n, buffer) != n)
      return;
    count -= n;
  }
}

// The PixMap fields after the bounds rectangle.
struct PixMap
{
  unsigned version = 0, pack_type = 0, pixel_type = 0, bits_per_pixel = 1, component_count = 1,
           component_size = 1;
  std::uint32_t pack_size = 0, horizontal_resolution = 0, vertical_resolution = 0, plane_bytes = 0,
                table = 0, reserved = 0;
};

PixMap ReadPixMap(Image *image)
{
  PixMap map;
  map.version = ReadBlobMSBShort(image);
  map.pack_type = ReadBlobMSBShort(image);
  map.pack_size = ReadBlobMSBLong(image);
  map.horizontal_resolution = ReadBlobMSBLong(image);
  map.vertical_resolution = ReadBlobMSBLong(image);
  map.pixel_type = ReadBlobMSBShort(image);
  map.bits_per_pixel = ReadBlobMSBShort(image);
  map.component_count = ReadBlobMSBShort(image);
  map.component_size = ReadBlobMSBShort(image);
  map.plane_bytes = ReadBlobMSBLong(image);
  map.table = ReadBlobMSBLong(image);
  map.reserved = ReadBlobMSBLong(image);
  return map;
}

// Bytes of one unpacked row of a target of columns pixels: one index per
// pixel, two bytes per 16-bit pixel, and one plane per component of a 32-bit
// pixel (alpha only with matte).
std::size_t RowWidth(unsigned long columns, unsigned bits_per_pixel, bool matte)
{
  if (bits_per_pixel == 16)
    return 2 * static_cast<std::size_t>(columns);
  if (bits_per_pixel == 32)
    return (matte ? 4 : 3) * static_cast<std::size_t>(columns);
  return columns;
}

// Unpacks one PackBits row of packed into row (cleared first), expanding
// sub-byte pixels; the row never grows past limit bytes.
void UnpackPICTRow(std::span<const unsigned char> packed, unsigned bits_per_pixel,
                   std::size_t limit, std::vector<unsigned char> *row)
{
  const std::size_t bytes_per_pixel = bits_per_pixel == 16 ? 2 : 1;
  // Sub-byte pixels expand to one index each; other sizes are copied.
  const bool expand = bits_per_pixel == 1 || bits_per_pixel == 2 || bits_per_pixel == 4;
  row->clear();
  std::vector<unsigned char> expanded;
  auto append = [&](std::span<const unsigned char> bytes)
  {
    if (expand)
    {
      expanded.clear();
      ExpandPICTBuffer(bytes, bits_per_pixel, &expanded);
      bytes = expanded;
    }
    row->insert(row->end(), bytes.begin(),
                bytes.begin() + static_cast<long>(std::min(bytes.size(), limit - row->size())));
  };
  std::size_t i = 0;
  while (i < packed.size() && row->size() < limit)
  {
    const unsigned flag = packed[i++];
    if ((flag & 0x80) == 0)
    {
      const std::size_t length =
          std::min((flag + 1) * bytes_per_pixel, static_cast<std::size_t>(packed.size() - i));
      append(packed.subspan(i, length));
      i += length;
    }
    else
    {
      if (packed.size() - i < bytes_per_pixel)
        break;
      const std::span<const unsigned char> pixel = packed.subspan(i, bytes_per_pixel);
      i += bytes_per_pixel;
      if (!expand && bytes_per_pixel == 1)
        row->insert(row->end(), std::min<std::size_t>(257 - flag, limit - row->size()), pixel[0]);
      else
        for (unsigned k = 0; k < 257 - flag && row->size() < limit; k++)
          append(pixel);
    }
  }
}

// The rows of one bitmap's pixel data, decoded one at a time: each row's
// unpacked (and expanded) bytes, cut or zero-filled to the row width. The
// row bytes are the stored value without its PixMap bit. A packed row longer
// than the row allocation records "UnableToUncompressImage" and every row
// from there on is zero, as are the rows past the end of the data.
class DecodePICTImage
{
public:
  DecodePICTImage(Image *image, std::size_t row_bytes, unsigned bits_per_pixel, std::size_t columns,
                  std::size_t row_width, bool direct, ExceptionInfo *exception)
      : image_(image), row_bytes_(row_bytes == 0 ? row_width : row_bytes),
        bits_per_pixel_(bits_per_pixel), row_width_(row_width),
        // A packed row may be a little longer than the row it packs: the
        // allocation allows for that, with the PixMap flag's 0x8000 of slack.
        row_allocation_(0x8000 + (direct ? 4 * columns : columns)), exception_(exception)
  {
  }

  // The fewest bytes of the file that rows rows can take: unpacked rows
  // their row bytes, packed rows a length and one packet per 128 bytes of
  // the row width.
  std::uint64_t LeastBytes(std::size_t rows) const
  {
    if (row_bytes_ < 8)
      return static_cast<std::uint64_t>(rows) * row_bytes_;
    const std::uint64_t expanded =
        bits_per_pixel_ < 8 ? (row_width_ * bits_per_pixel_ + 7) / 8 : row_width_;
    return static_cast<std::uint64_t>(rows) * (1 + 2 * ((expanded + 127) / 128));
  }

  // The next row, row width bytes.
  const unsigned char *Next()
  {
    row_.clear();
    if (!stopped_)
      ReadRow();
    row_.resize(row_width_, 0);
    return row_.data();
  }

private:
  void ReadRow()
  {
    if (row_bytes_ < 8)
    {
      packed_.resize(row_bytes_);
      const std::size_t read = ReadBlob(image_, row_bytes_, packed_.data());
      ExpandPICTBuffer(std::span(packed_.data(), read), bits_per_pixel_, &row_);
      stopped_ = read != row_bytes_;
      return;
    }
    std::size_t length;
    if (row_bytes_ > kPICTByteCountLimit)
      length = ReadBlobMSBShort(image_);
    else
    {
      length = static_cast<std::size_t>(ReadBlobByte(image_));
      // A packed row of 8 bytes or more is never empty: a zero is the high
      // byte of a word, which some writers (netpbm's ppmtopict) use for rows
      // from 202 bytes on.
      if (length == 0)
        length = static_cast<std::size_t>(ReadBlobByte(image_));
    }
    if (EOFBlob(image_))
    {
      stopped_ = true;
      return;
    }
    if (length >= row_allocation_)
    {
      ThrowException(exception_, CorruptImageError, "UnableToUncompressImage",
                     "scanline length exceeds row bytes");
      stopped_ = true;
      return;
    }
    packed_.resize(length);
    const std::size_t read = ReadBlob(image_, length, packed_.data());
    // Unpacked rows may hold planes the target does not keep (the fourth
    // plane of a row without matte): they are cut at the row's width.
    UnpackPICTRow(std::span(packed_.data(), read), bits_per_pixel_, row_width_, &row_);
    stopped_ = read != length;
  }

  Image *image_;
  std::size_t row_bytes_;
  unsigned bits_per_pixel_;
  std::size_t row_width_, row_allocation_;
  ExceptionInfo *exception_;
  bool stopped_ = false;
  std::vector<unsigned char> packed_, row_;
};

// Replaces one of the image's profiles by a copy of the bytes.
bool StoreProfile(ProfileInfo *profile, const char *name, std::span<const unsigned char> bytes)
{
  ReleaseMemory(&profile->name);
  ReleaseMemory(&profile->info);
  profile->length = 0;
  profile->info = static_cast<unsigned char *>(AcquireMemory(bytes.empty() ? 1 : bytes.size()));
  if (profile->info == nullptr)
    return false;
  std::memcpy(profile->info, bytes.data(), bytes.size());
  profile->length = bytes.size();
  profile->name = AcquireString(name);
  return true;
}

// The reader's state across opcodes.
struct PICTReader
{
  const ImageInfo *image_info;
  Image *image;
  ExceptionInfo *exception;
  bool jpeg = false;
};

// Draws one BitsRect, BitsRgn, PackBitsRect, PackBitsRgn, DirectBitsRect or
// DirectBitsRgn. False after recording why the picture cannot be read.
bool ReadPICTBitmap(PICTReader *reader, unsigned code)
{
  Image *image = reader->image;
  ExceptionInfo *exception = reader->exception;
  const bool direct_opcode = code == 0x9A || code == 0x9B;
  std::size_t row_bytes = 0;
  if (direct_opcode)
  {
    (void)ReadBlobMSBLong(image); // base address
    row_bytes = ReadBlobMSBShort(image) & 0x7FFF;
  }
  else
    row_bytes = ReadBlobMSBShort(image);
  const bool pixmap = direct_opcode || (row_bytes & 0x8000) != 0;
  const Rectangle bounds = ReadRectangle(image);
  if (EOFBlob(image))
    return true;
  // Bounds outside the 16-bit plane or of no size describe nothing to draw
  // and cannot size a tile.
  if (bounds.top < 0 || bounds.left < 0 || bounds.Width() <= 0 || bounds.Height() <= 0)
  {
    ThrowException(exception, CorruptImageError, "ImproperImageHeader", image->filename);
    return false;
  }
  Image *target = image;
  ImagePtr tile;
  if (bounds.top != 0 || bounds.left != 0 ||
      static_cast<unsigned long>(bounds.right) != image->columns ||
      static_cast<unsigned long>(bounds.bottom) != image->rows || reader->jpeg)
  {
    tile.reset(CloneImage(image, static_cast<unsigned long>(bounds.Width()),
                          static_cast<unsigned long>(bounds.Height()), true, exception));
    if (tile == nullptr)
      return false;
    target = tile.get();
  }
  PixMap map;
  if (pixmap)
  {
    map = ReadPixMap(image);
    // A pixel has at most alpha, red, green and blue.
    if (map.component_count > 4)
    {
      ThrowException(exception, CorruptImageError, "ImproperImageHeader", image->filename);
      return false;
    }
    target->matte = map.component_count == 4;
  }
  const unsigned bits_per_pixel = pixmap ? map.bits_per_pixel : 1;
  if (direct_opcode && bits_per_pixel != 16 && bits_per_pixel != 32)
  {
    ThrowException(exception, CorruptImageError, "ImproperImageHeader", image->filename);
    return false;
  }
  if (!direct_opcode)
  {
    std::uint64_t colors = 2;
    unsigned flags = 0;
    if (pixmap)
    {
      (void)ReadBlobMSBLong(image); // seed
      flags = ReadBlobMSBShort(image);
      colors = static_cast<std::uint64_t>(ReadBlobMSBShort(image)) + 1;
    }
    // A colormap holds at most 256 entries; the table's other entries are
    // read past and indexes beyond follow the colormap rule.
    if (!AllocateImageColormap(target, ConstrainColormapCount(colors)))
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return false;
    }
    if (pixmap)
      for (std::uint64_t i = 0; i < colors && !EOFBlob(image); i++)
      {
        const unsigned value = ReadBlobMSBShort(image);
        const std::uint64_t entry = (flags & 0x8000) != 0 ? i : value % colors;
        const Quantum red = ScaleShortToQuantum(ReadBlobMSBShort(image));
        const Quantum green = ScaleShortToQuantum(ReadBlobMSBShort(image));
        const Quantum blue = ScaleShortToQuantum(ReadBlobMSBShort(image));
        if (entry < target->colors)
        {
          target->colormap[entry].red = red;
          target->colormap[entry].green = green;
          target->colormap[entry].blue = blue;
        }
      }
    else
      for (unsigned i = 0; i < target->colors; i++)
      {
        target->colormap[i].red = static_cast<Quantum>(MaxSample - target->colormap[i].red);
        target->colormap[i].green = static_cast<Quantum>(MaxSample - target->colormap[i].green);
        target->colormap[i].blue = static_cast<Quantum>(MaxSample - target->colormap[i].blue);
      }
  }
  else
    target->storage_class = DirectClass;
  (void)ReadRectangle(image); // source
  const Rectangle destination = ReadRectangle(image);
  (void)ReadBlobMSBShort(image); // transfer mode
  if (code == 0x91 || code == 0x99 || code == 0x9B)
  {
    const unsigned size = ReadBlobMSBShort(image);
    SkipBlob(image, size >= 2 ? size - 2 : 0);
  }
  if (EOFBlob(image))
    return true;
  row_bytes &= 0x7FFF;
  const bool direct = target->storage_class == DirectClass;
  const std::size_t columns = target->columns;
  const std::size_t row_width = RowWidth(target->columns, bits_per_pixel, target->matte != 0);
  DecodePICTImage decoder(image, row_bytes, bits_per_pixel, columns, row_width, direct, exception);
  // A short file cannot fill a large bitmap.
  if (!BlobHoldsBytes(image, decoder.LeastBytes(target->rows)))
  {
    ThrowException(exception, CorruptImageError, "InsufficientImageDataInFile", image->filename);
    return false;
  }
  if (!CheckImageHeader(target, 0, 1, "NegativeOrZeroImageSize", exception))
    return false;
  const bool report = static_cast<long>(destination.bottom) == static_cast<long>(image->rows);
  for (unsigned long y = 0; y < target->rows; y++)
  {
    const unsigned char *p = decoder.Next();
    PixelPacket *q = SetImagePixels(target, 0, static_cast<long>(y), target->columns, 1);
    if (q == nullptr)
      break;
    IndexPacket *indexes = GetIndexes(target);
    for (std::size_t x = 0; x < columns; x++)
    {
      if (!direct)
      {
        const IndexPacket index = ConstrainColormapIndex(target, p[x], exception);
        indexes[x] = index;
        q[x] = target->colormap[index];
      }
      else if (bits_per_pixel == 16)
      {
        const unsigned b0 = p[2 * x], b1 = p[2 * x + 1];
        q[x].red = static_cast<Quantum>((b0 & 0xFC) << 1);
        q[x].green = static_cast<Quantum>(((b1 >> 2) & 0x38) | (b0 << 6));
        q[x].blue = static_cast<Quantum>(b1 << 3);
        q[x].opacity = FullyOpaque;
      }
      else if (!target->matte)
      {
        q[x].red = p[x];
        q[x].green = p[x + columns];
        q[x].blue = p[x + 2 * columns];
        q[x].opacity = FullyOpaque;
      }
      else
      {
        q[x].opacity = static_cast<Quantum>(MaxSample - p[x]);
        q[x].red = p[x + columns];
        q[x].green = p[x + 2 * columns];
        q[x].blue = p[x + 3 * columns];
      }
    }
    if (!SyncImagePixels(target))
      break;
    if (report && !ReportRowProgress(target, LoadImageTag, static_cast<long>(y), exception))
      break;
  }
  if (tile != nullptr && !reader->jpeg && pixmap)
    (void)CompositeImage(image, CopyComposite, tile.get(), destination.left, destination.top);
  if (!report)
    (void)ReportProgress(LoadImageTag, destination.bottom, image->rows, exception);
  return true;
}

// Skips a colour pattern of opcodes 0x12 to 0x14. False after recording
// "UnknownPatternType".
bool ReadPICTPattern(PICTReader *reader)
{
  Image *image = reader->image;
  const unsigned type = ReadBlobMSBShort(image);
  SkipBlob(image, 8);
  if (type == 2)
  {
    SkipBlob(image, 6);
    return true;
  }
  if (type != 1)
  {
    ThrowException(reader->exception, CorruptImageError, "UnknownPatternType", image->filename);
    return false;
  }
  std::size_t row_bytes = ReadBlobMSBShort(image);
  const Rectangle bounds = ReadRectangle(image);
  const PixMap map = ReadPixMap(image);
  (void)ReadBlobMSBLong(image); // seed
  (void)ReadBlobMSBShort(image);
  const unsigned size = ReadBlobMSBShort(image);
  SkipBlob(image, 8 * (static_cast<std::uint64_t>(size) + 1));
  if (EOFBlob(image) || bounds.Width() <= 0 || bounds.Height() <= 0)
    return true;
  row_bytes &= 0x7FFF;
  const auto columns = static_cast<std::size_t>(bounds.Width());
  DecodePICTImage decoder(image, row_bytes, map.bits_per_pixel, columns,
                          RowWidth(static_cast<unsigned long>(columns), map.bits_per_pixel, false),
                          false, reader->exception);
  for (long y = 0; y < bounds.Height() && !EOFBlob(image); y++)
    (void)decoder.Next();
  return true;
}

// Keeps the ICC or IPTC profile of a long comment and skips any other.
bool ReadPICTLongComment(PICTReader *reader)
{
  Image *image = reader->image;
  const unsigned kind = ReadBlobMSBShort(image);
  const unsigned size = ReadBlobMSBShort(image);
  // The data start with 4 bytes ("8BIM" or zeros) before the profile.
  SkipBlob(image, std::min(size, 4U));
  if (size <= 4)
    return true;
  std::vector<unsigned char> data(size - 4);
  data.resize(ReadBlob(image, data.size(), data.data()));
  if (kind != kICCComment && kind != kIPTCComment)
    return true;
  const bool stored = kind == kICCComment ? StoreProfile(&image->color_profile, "icc", data)
                                          : StoreProfile(&image->iptc_profile, "8bim", data);
  if (!stored)
    ThrowException(reader->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
  return stored;
}

// Places the JPEG stream of a QuickTime compressed picture. False after
// recording why the picture cannot be read.
bool ReadPICTJPEG(PICTReader *reader)
{
  Image *image = reader->image;
  ExceptionInfo *exception = reader->exception;
  reader->jpeg = true;
  const std::uint32_t length = ReadBlobMSBLong(image);
  if (EOFBlob(image))
    return true;
  if (length < kQuickTimeHeaderSize)
  {
    ThrowException(exception, CorruptImageError, "ImproperImageHeader", image->filename);
    return false;
  }
  unsigned char header[kQuickTimeHeaderSize];
  if (ReadBlob(image, sizeof(header), header) != sizeof(header))
    return true;
  // The integer parts of the matrix's translation.
  const auto x = static_cast<std::int16_t>(header[26] << 8 | header[27]);
  const auto y = static_cast<std::int16_t>(header[30] << 8 | header[31]);
  const std::vector<unsigned char> stream = ReadBlobPart(image, length - kQuickTimeHeaderSize);
  ScopedException read_exception;
  const char *file_failure = nullptr;
  ImageListPtr picture(
      ReadEmbeddedImage(reader->image_info, "jpeg", {stream}, read_exception.get(), &file_failure));
  if (file_failure != nullptr)
  {
    ThrowException(exception, FileOpenError, file_failure, image->filename);
    return false;
  }
  if (picture == nullptr)
    return true;
  char geometry[MaxTextSize];
  FormatString(geometry, "%lux%lu", std::max(picture->columns, image->columns),
               std::max(picture->rows, image->rows));
  if (picture->columns > image->columns || picture->rows > image->rows)
    TransformImage(&reader->image, nullptr, geometry);
  (void)CompositeImage(reader->image, CopyComposite, picture.get(), x, y);
  return true;
}

// Skips the data of an opcode above 0xA1; true for the end of the picture.
bool SkipPICTOpcode(Image *image, unsigned code)
{
  if (code == 0x0C00)
    SkipBlob(image, 24);
  else if ((code >= 0xB0 && code <= 0xCF) || (code >= 0x8000 && code <= 0x80FF))
    return false;
  else if (code == 0x00FF || code == 0xFFFF)
    return true;
  else if (code == 0x8200)
    return false;
  else if ((code >= 0xD0 && code <= 0xFE) || code >= 0x8100)
    SkipBlob(image, ReadBlobMSBShort(image));
  else if (code >= 0x0100 && code <= 0x7FFF)
    SkipBlob(image, (code >> 7) & 0xFF);
  return false;
}

Image *ReadPICTImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  SkipBlob(image, 512);
  (void)ReadBlobMSBShort(image); // picture size
  const Rectangle frame = ReadRectangle(image);
  // Zero bytes before the version opcode are skipped: those of an endless
  // stream up to the time limit, asked once every 4096 bytes.
  int c = 0;
  for (unsigned long zeros = 1;; zeros++)
  {
    c = ReadBlobByte(image);
    if (c != 0)
      break;
    if (zeros % 4096 == 0 && CheckTimeLimit(exception, image->filename))
      return AbortReader(image);
  }
  unsigned version = 0;
  if (c == 0x11)
  {
    version = static_cast<unsigned>(ReadBlobByte(image));
    if (version == 2 && ReadBlobByte(image) != 0xFF)
      version = 0;
  }
  if (version != 1 && version != 2)
    return FailReader(exception, CorruptImageError, "NotAPICTImageFile", image);
  if (frame.Width() <= 0 || frame.Height() <= 0)
    return FailReader(exception, CorruptImageError, "NegativeOrZeroImageSize", image);
  image->columns = static_cast<unsigned long>(frame.Width());
  image->rows = static_cast<unsigned long>(frame.Height());
  // A picture packs a large frame of one colour into a few bytes per row,
  // but a file of a few bytes does not describe a frame of millions of
  // pixels.
  if (!CheckImageHeader(image, 1, 1024, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  if (image_info->ping)
    return CloseReader(image);
  if (!SetImage(image, FullyOpaque))
    return RefuseReader(exception, image);
  PICTReader reader{image_info, image, exception};
  bool ended = false;
  for (unsigned long opcodes = 1; !ended; opcodes++)
  {
    // Opcodes up to the end opcode, or the time limit for an endless stream.
    if (opcodes % 256 == 0 && CheckTimeLimit(exception, reader.image->filename))
      return AbortReader(reader.image);
    if (version == 2 && (TellBlob(reader.image) & 1) != 0)
      (void)ReadBlobByte(reader.image);
    const unsigned code = version == 1 ? static_cast<unsigned>(ReadBlobByte(reader.image))
                                       : ReadBlobMSBShort(reader.image);
    if (EOFBlob(reader.image))
      break;
    image = reader.image;
    if (code > 0xA1)
    {
      if (IsEventLogged(CoderEvent))
        LogPICT("%04X:", code);
      ended = SkipPICTOpcode(image, code);
      if (code == 0x8200 && !ReadPICTJPEG(&reader))
        return AbortReader(reader.image);
      continue;
    }
    if (IsEventLogged(CoderEvent))
      LogPICT("  %04X %.1024s: %.1024s", code, kCodes[code].name, kCodes[code].description);
    bool ok = true;
    switch (code)
    {
    case 0x01:
    {
      const unsigned length = ReadBlobMSBShort(image);
      if (length != 10)
      {
        SkipBlob(image, length >= 3 ? length - 2 : 0);
        break;
      }
      const Rectangle clip = ReadRectangle(image);
      if (clip.top < 0 || clip.left < 0 || EOFBlob(image))
        break;
      if (clip.Width() <= 0 || clip.Height() <= 0)
      {
        ThrowException(exception, CorruptImageError, "NegativeOrZeroImageSize", image->filename);
        ok = false;
        break;
      }
      image->columns = static_cast<unsigned long>(clip.Width());
      image->rows = static_cast<unsigned long>(clip.Height());
      ok = CheckImageHeader(image, 1, 1024, "NegativeOrZeroImageSize", exception);
      if (ok && !SetImage(image, FullyOpaque))
      {
        RecordRefusal(exception, image);
        ok = false;
      }
      break;
    }
    case 0x12:
    case 0x13:
    case 0x14:
      ok = ReadPICTPattern(&reader);
      break;
    case 0x1B:
      image->background_color.red = ScaleShortToQuantum(ReadBlobMSBShort(image));
      image->background_color.green = ScaleShortToQuantum(ReadBlobMSBShort(image));
      image->background_color.blue = ScaleShortToQuantum(ReadBlobMSBShort(image));
      break;
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0x74:
    case 0x75:
    case 0x76:
    case 0x77:
    {
      const unsigned length = ReadBlobMSBShort(image);
      SkipBlob(image, length >= 2 ? length - 2 : 0);
      break;
    }
    case 0x90:
    case 0x91:
    case 0x98:
    case 0x99:
    case 0x9A:
    case 0x9B:
      ok = ReadPICTBitmap(&reader, code);
      break;
    case 0xA1:
      ok = ReadPICTLongComment(&reader);
      break;
    default:
      if (kCodes[code].length == -1)
        SkipBlob(image, ReadBlobMSBShort(image));
      else
        SkipBlob(image, static_cast<std::uint64_t>(kCodes[code].length));
      break;
    }
    if (!ok)
      return AbortReader(reader.image);
  }
  if (!ended)
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", reader.image->filename);
  return CloseReader(reader.image);
}

// Writes a rectangle of the picture's frame: 0, 0, rows, columns.
void WriteFrame(Image *image)
{
  WriteBlobMSBShort(image, 0);
  WriteBlobMSBShort(image, 0);
  WriteBlobMSBShort(image, image->rows);
  WriteBlobMSBShort(image, image->columns);
}

// A resolution as a 16.16 fixed value with no fraction.
void WriteResolution(Image *image, double resolution)
{
  const double value = resolution > 0.0 ? std::min(resolution, 65535.0) : 72.0;
  WriteBlobMSBShort(image, static_cast<unsigned long>(value));
  WriteBlobMSBShort(image, 0);
}

// A long comment holding a profile after 4 leading bytes; an odd data
// length is padded with a zero byte. A profile too long for the comment's
// size word is left out.
void WriteProfileComment(Image *image, unsigned kind, const char *lead, const ProfileInfo &profile)
{
  if (profile.length == 0 || profile.info == nullptr || profile.length > 0xFFFF - 4)
    return;
  WriteBlobMSBShort(image, 0x00A1);
  WriteBlobMSBShort(image, kind);
  WriteBlobMSBShort(image, profile.length + 4);
  WriteBlob(image, 4, lead);
  WriteBlob(image, profile.length, profile.info);
  if ((profile.length & 1) != 0)
    WriteBlobByte(image, 0);
}

// The QuickTime compressed picture opcode holding the image as JPEG. False
// when the image cannot be encoded.
bool WriteQuickTimeJPEG(const ImageInfo *image_info, Image *image)
{
  ImagePtr copy(CloneImage(image, 0, 0, true, &image->exception));
  if (copy == nullptr)
    return false;
  ImageInfoPtr write_info(CloneImageInfo(image_info));
  CopyFixedText(write_info->format, "JPEG");
  CopyFixedText(copy->format, "JPEG");
  std::size_t length = 0;
  void *blob = ImageToBlob(write_info.get(), copy.get(), &length, &image->exception);
  if (blob == nullptr)
    return false;
  if (length > UINT32_MAX - kQuickTimeHeaderSize)
  {
    ReleaseMemory(&blob);
    return false;
  }
  WriteBlobMSBShort(image, 0x8200);
  WriteBlobMSBLong(image, length + kQuickTimeHeaderSize);
  WriteBlobMSBShort(image, 0);
  const unsigned long matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (const unsigned long value : matrix)
    WriteBlobMSBLong(image, value);
  WriteBlobMSBLong(image, 0); // matte size
  WriteBlobMSBLong(image, 0); // matte rectangle
  WriteBlobMSBLong(image, 0);
  WriteBlobMSBShort(image, 0x0040);
  WriteFrame(image);
  WriteBlobMSBLong(image, 0x00000300); // accuracy
  WriteBlobMSBLong(image, 0);          // mask size
  WriteBlobMSBLong(image, 86);         // image description size
  WriteBlob(image, 4, "jpeg");
  WriteBlobMSBLong(image, 0);
  WriteBlobMSBShort(image, 0);
  WriteBlobMSBShort(image, 0); // data reference index
  WriteBlobMSBShort(image, 1); // version
  WriteBlobMSBShort(image, 1); // revision
  WriteBlob(image, 4, "appl");
  WriteBlobMSBLong(image, 0);          // temporal quality
  WriteBlobMSBLong(image, 0x00000300); // spatial quality
  WriteBlobMSBShort(image, image->columns);
  WriteBlobMSBShort(image, image->rows);
  WriteResolution(image, image->x_resolution);
  WriteResolution(image, image->y_resolution);
  WriteBlobMSBLong(image, 0x000087AC); // data size
  WriteBlobMSBShort(image, 1);         // frame count
  unsigned char name[32] = {11};
  std::memcpy(name + 1, "Foto - JPEG", 11);
  WriteBlob(image, sizeof(name), name);
  WriteBlobMSBShort(image, 24);
  WriteBlobMSBShort(image, 0xFFFF);
  WriteBlob(image, length, blob);
  if ((length & 1) != 0)
    WriteBlobByte(image, 0);
  ReleaseMemory(&blob);
  return true;
}

bool WritePICTImage(const ImageInfo *image_info, Image *image)
{
  if (image->columns > kMaxWriterColumns || image->rows > kMaxWriterRows)
  {
    ThrowException(&image->exception, ImageError, "WidthOrHeightExceedsLimit", image->filename);
    return false;
  }
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  if (!WriterColorspaceIsRGB(image))
    return FailWriter(image, ImageError, "UnableToTransformColorspace");
  const bool jpeg = image->compression == JPEGCompression;
  const bool direct = jpeg || image->storage_class == DirectClass || image->colormap == nullptr ||
                      image->colors == 0;
  const std::size_t columns = image->columns;
  const std::size_t row_bytes = direct ? 4 * columns : columns;
  const unsigned component_count = direct ? (image->matte ? 4 : 3) : 1;
  const std::vector<unsigned char> header(512, 0);
  WriteBlob(image, header.size(), header.data());
  WriteBlobMSBShort(image, 0); // picture size, set at the end
  WriteFrame(image);
  WriteBlobMSBShort(image, 0x0011);
  WriteBlobMSBShort(image, 0x02FF);
  WriteBlobMSBShort(image, 0x0C00);
  WriteBlobMSBLong(image, 0xFFFE0000);
  WriteResolution(image, image->x_resolution);
  WriteResolution(image, image->y_resolution);
  WriteFrame(image);
  WriteBlobMSBLong(image, 0);
  WriteProfileComment(image, kIPTCComment, "8BIM", image->iptc_profile);
  if (image->color_profile.length != 0 && image->color_profile.length <= 0xFFFF - 4)
  {
    WriteProfileComment(image, kICCComment, "\0\0\0\0", image->color_profile);
    WriteBlobMSBShort(image, 0x00A1);
    WriteBlobMSBShort(image, kICCComment);
    WriteBlobMSBShort(image, 4);
    WriteBlobMSBLong(image, 2);
  }
  WriteBlobMSBShort(image, 0x0001);
  WriteBlobMSBShort(image, 10);
  WriteFrame(image);
  if (jpeg && !WriteQuickTimeJPEG(image_info, image))
    return FailWriter(image, CoderError, "JPEGEmbeddingFailed");
  if (direct)
  {
    WriteBlobMSBShort(image, 0x009A);
    WriteBlobMSBLong(image, 0x000000FF);
  }
  else
    WriteBlobMSBShort(image, 0x0098);
  WriteBlobMSBShort(image, row_bytes | 0x8000);
  WriteFrame(image);
  WriteBlobMSBShort(image, 0);              // version
  WriteBlobMSBShort(image, direct ? 4 : 0); // pack type
  WriteBlobMSBLong(image, 0);               // pack size
  WriteResolution(image, image->x_resolution);
  WriteResolution(image, image->y_resolution);
  WriteBlobMSBShort(image, direct ? 16 : 0); // pixel type
  WriteBlobMSBShort(image, direct ? 32 : 8); // pixel size
  WriteBlobMSBShort(image, component_count);
  WriteBlobMSBShort(image, 8); // component size
  WriteBlobMSBLong(image, 0);  // plane bytes
  WriteBlobMSBLong(image, 0);  // table
  WriteBlobMSBLong(image, 0);  // reserved
  if (!direct)
  {
    WriteBlobMSBLong(image, 0); // seed
    WriteBlobMSBShort(image, 0);
    WriteBlobMSBShort(image, image->colors - 1);
    for (unsigned i = 0; i < image->colors; i++)
    {
      WriteBlobMSBShort(image, i);
      WriteBlobMSBShort(image, ScaleQuantumToShort(image->colormap[i].red));
      WriteBlobMSBShort(image, ScaleQuantumToShort(image->colormap[i].green));
      WriteBlobMSBShort(image, ScaleQuantumToShort(image->colormap[i].blue));
    }
  }
  WriteFrame(image);
  WriteFrame(image);
  WriteBlobMSBShort(image, direct ? 64 : 0); // transfer mode
  std::vector<unsigned char> row(row_bytes, 0), packed;
  std::uint64_t total = 0;
  // A packed row never grows to twice its length.
  RowBatch batch(image, 2 * row_bytes + 4);
  if (!batch.ok())
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  for (unsigned long y = 0; y < image->rows; y++)
  {
    if (!jpeg)
    {
      const PixelPacket *p =
          AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
      if (p == nullptr)
        return ThrowWriterStop(image, WriterStop::UnreadableRow);
      const IndexPacket *indexes = GetIndexes(image);
      unsigned char *q = row.data();
      if (!direct)
        for (std::size_t x = 0; x < columns; x++)
          q[x] = indexes != nullptr ? indexes[x] : 0;
      else
      {
        unsigned char *alpha = nullptr;
        if (image->matte)
        {
          alpha = q;
          q += columns;
        }
        for (std::size_t x = 0; x < columns; x++)
        {
          if (alpha != nullptr)
            alpha[x] = static_cast<unsigned char>(MaxSample - p[x].opacity);
          q[x] = p[x].red;
          q[x + columns] = p[x].green;
          q[x + 2 * columns] = p[x].blue;
        }
      }
    }
    unsigned char *out = batch.Next();
    std::size_t count = row_bytes;
    // Rows shorter than 8 bytes are stored unpacked.
    if (row_bytes < 8)
      std::memcpy(out, row.data(), row_bytes);
    else
    {
      count = EncodePICTImage(row, &packed);
      std::memcpy(out, packed.data(), count);
    }
    batch.Commit(count);
    total += count;
    if (!jpeg && !ReportRowProgress(image, SaveImageTag, static_cast<long>(y), &image->exception))
      return ThrowWriterStop(image, WriterStop::Cancelled);
  }
  if (!batch.Flush())
    return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
  if ((total & 1) != 0)
    WriteBlobByte(image, 0);
  WriteBlobMSBShort(image, 0x00FF);
  const SignedSize length = TellBlob(image);
  if (SeekBlob(image, 512, SEEK_SET) == 512)
    WriteBlobMSBShort(image, static_cast<unsigned long>(length) & 0xFFFF);
  CloseBlob(image);
  return true;
}

// The version 2 opcodes after the 512-byte header, size and frame.
bool IsPICT(const unsigned char *magic, const std::size_t length)
{
  return length >= 528 && std::memcmp(magic + 522, "\000\021\002\377\014\000", 6) == 0;
}
} // namespace

std::size_t EncodePICTImage(std::span<const unsigned char> row, std::vector<unsigned char> *packed)
{
  // Packets are found from the row's end towards its start, so a long run is
  // cut into full packets at its end and the leftover piece comes first; they
  // are written backwards from the end of the buffer. Every packet has a
  // header and at least one byte, so twice the row is room enough.
  const std::size_t prefix = row.size() > kPICTByteCountLimit ? 2 : 1;
  packed->resize(prefix + 2 * row.size() + 2);
  unsigned char *const out = packed->data();
  std::size_t w = packed->size();
  std::size_t i = row.size();
  auto run_before = [&](std::size_t end)
  {
    std::size_t start = end - 1;
    while (start > 0 && row[start - 1] == row[end - 1])
      start--;
    return end - start;
  };
  while (i > 0)
  {
    std::size_t run = run_before(i);
    if (run >= 3)
    {
      while (run > 0)
      {
        const std::size_t piece = std::min<std::size_t>(run, 128);
        out[--w] = row[i - 1];
        out[--w] = piece == 1 ? 0 : static_cast<unsigned char>(257 - piece);
        i -= piece;
        run -= piece;
      }
      continue;
    }
    std::size_t start = i;
    while (start > 0 && i - start < 128 && (start == i || run_before(start) < 3))
      start--;
    w -= i - start;
    std::memcpy(out + w, row.data() + start, i - start);
    out[--w] = static_cast<unsigned char>(i - start - 1);
    i = start;
  }
  const std::size_t length = packed->size() - w;
  if (prefix == 2)
  {
    out[0] = static_cast<unsigned char>(length >> 8);
    out[1] = static_cast<unsigned char>(length);
  }
  else
    out[0] = static_cast<unsigned char>(length);
  std::memmove(out + prefix, out + w, length);
  packed->resize(prefix + length);
  return packed->size();
}

void ExpandPICTBuffer(std::span<const unsigned char> bytes, unsigned bits_per_pixel,
                      std::vector<unsigned char> *output)
{
  if (bits_per_pixel != 1 && bits_per_pixel != 2 && bits_per_pixel != 4)
  {
    output->insert(output->end(), bytes.begin(), bytes.end());
    return;
  }
  const unsigned mask = (1U << bits_per_pixel) - 1;
  for (const unsigned char byte : bytes)
    for (int shift = 8 - static_cast<int>(bits_per_pixel); shift >= 0;
         shift -= static_cast<int>(bits_per_pixel))
      output->push_back(static_cast<unsigned char>((byte >> shift) & mask));
}

namespace
{
// The writer goes back to fill in the picture's size after its header: a
// stream that cannot seek, or one that holds bytes before the picture, gets
// the picture through a temporary file.
const FormatRow format_rows[] = {
    {.tag = "PCT",
     .description = "Apple Macintosh QuickDraw/PICT",
     .decoder = ReadPICTImage,
     .encoder = WritePICTImage,
     .magic = IsPICT,
     .adjoin = false,
     .seekable_stream = true},
    {.tag = "PICT",
     .description = "Apple Macintosh QuickDraw/PICT",
     .decoder = ReadPICTImage,
     .encoder = WritePICTImage,
     .magic = IsPICT,
     .adjoin = false,
     .seekable_stream = true},
};
} // namespace

void RegisterPICTImage()
{
  RegisterFormatRows("PICT", format_rows);
}

void UnregisterPICTImage()
{
  UnregisterFormatRows(format_rows);
}
