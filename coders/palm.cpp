// Palm bitmap coder: a 16-byte big-endian header, an optional colour table and
// rows of 1, 2, 4, 8 or 16 bits per pixel, raw, run-length or scanline
// compressed. 8-bit pixels index the Palm system palette unless the file
// carries its own colour table.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/paint.h"
#include "quarle/pixels.h"
#include "quarle/quantize.h"
#include "quarle/utility.h"

namespace
{
constexpr unsigned kCompressed = 0x8000;
constexpr unsigned kHasColorTable = 0x4000;
constexpr unsigned kHasTransparency = 0x2000;
constexpr unsigned kDirectColor = 0x0400;
constexpr unsigned kLongCompressedSize = 0x0200;

constexpr unsigned kScanlineCompression = 0;
constexpr unsigned kRunLengthCompression = 1;
constexpr unsigned kNoCompression = 255;

using Palette = std::array<PixelPacket, 256>;

// A direct-colour bitmap carries a block after its header (and colour
// table): red, green and blue bit counts, a reserved byte and the
// transparent colour as index, red, green and blue.
constexpr std::size_t kDirectColorBlockSize = 8;

bool HasDirectColorBlock(unsigned flags, unsigned bits)
{
  return bits == 16 && (flags & kDirectColor) != 0;
}

PixelPacket Color(unsigned red, unsigned green, unsigned blue)
{
  PixelPacket color{};
  color.red = static_cast<Quantum>(red);
  color.green = static_cast<Quantum>(green);
  color.blue = static_cast<Quantum>(blue);
  color.opacity = FullyOpaque;
  return color;
}

// The 256-colour Palm system palette.
const Palette &PalmPalette()
{
  static const Palette palette = []
  {
    Palette p{};
    static constexpr Quantum kLevels[] = {0xFF, 0xCC, 0x99, 0x66, 0x33, 0x00};
    for (unsigned h = 0; h < 2; h++)
      for (unsigned r = 0; r < 6; r++)
        for (unsigned s = 0; s < 3; s++)
          for (unsigned g = 0; g < 6; g++)
            p[h * 108 + r * 18 + s * 6 + g] = Color(kLevels[r], kLevels[g], kLevels[h * 3 + s]);
    static constexpr unsigned kGrays[] = {0x111111, 0x222222, 0x444444, 0x555555, 0x777777,
                                          0x888888, 0xAAAAAA, 0xBBBBBB, 0xDDDDDD, 0xEEEEEE,
                                          0xC0C0C0, 0x800000, 0x800080, 0x008000, 0x008080};
    for (unsigned i = 0; i < 15; i++)
      p[215 + i] = Color(kGrays[i] >> 16 & 0xFF, kGrays[i] >> 8 & 0xFF, kGrays[i] & 0xFF);
    for (unsigned i = 230; i < 256; i++)
      p[i] = Color(0, 0, 0);
    return p;
  }();
  return palette;
}

// The index of the palette entry equal to color in red, green and blue, or -1.
int FindPalmColor(const PixelPacket &color)
{
  const Palette &palette = PalmPalette();
  for (int i = 0; i < 256; i++)
    if (palette[i].red == color.red && palette[i].green == color.green &&
        palette[i].blue == color.blue)
      return i;
  return -1;
}

struct PalmHeader
{
  unsigned columns, rows, bytes_per_row, flags, bits, version, transparent_index, compression;
};

// Decodes one row of bytes_per_row bytes into row (which holds the previous
// row for scanline data); false when the data end first.
bool ReadPalmRow(Image *image, const PalmHeader &header, bool first_row,
                 std::vector<unsigned char> &row)
{
  const std::size_t size = row.size();
  if ((header.flags & kCompressed) == 0 || header.compression == kNoCompression)
    return ReadBlob(image, size, row.data()) == size;
  if (header.compression == kRunLengthCompression)
  {
    for (std::size_t i = 0; i < size;)
    {
      const int count = ReadBlobByte(image);
      const int value = ReadBlobByte(image);
      if (count < 0 || value < 0)
        return false;
      // A run never reaches past the row.
      for (int n = 0; n < count && i < size; n++)
        row[i++] = static_cast<unsigned char>(value);
    }
    return true;
  }
  for (std::size_t i = 0; i < size; i += 8)
  {
    const int flags = ReadBlobByte(image);
    if (flags < 0)
      return false;
    for (std::size_t bit = 0; bit < 8 && i + bit < size; bit++)
      if (first_row || (flags & (0x80 >> bit)) != 0)
      {
        const int value = ReadBlobByte(image);
        if (value < 0)
          return false;
        row[i + bit] = static_cast<unsigned char>(value);
      }
  }
  return true;
}

Image *ReadPALMImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  unsigned char bytes[16];
  if (ReadBlob(image, sizeof(bytes), bytes) != sizeof(bytes))
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  const auto word = [&bytes](int at)
  { return static_cast<unsigned>(bytes[at] << 8 | bytes[at + 1]); };
  PalmHeader header{word(0), word(2), word(4), word(6), bytes[8], bytes[9], bytes[12], bytes[13]};
  const unsigned bits = header.bits;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  // A row must hold the pixels the width asks for.
  if (header.bytes_per_row < (static_cast<unsigned long>(header.columns) * bits + 7) / 8)
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  const bool compressed = (header.flags & kCompressed) != 0;
  if (compressed && header.compression != kScanlineCompression &&
      header.compression != kRunLengthCompression && header.compression != kNoCompression)
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  image->columns = header.columns;
  image->rows = header.rows;
  image->storage_class = bits < 16 ? PseudoClass : DirectClass;
  image->depth = bits < 16 ? 8 : 0;
  image->compression = !compressed || header.compression == kNoCompression ? NoCompression
                       : header.compression == kRunLengthCompression       ? RLECompression
                                                                           : FaxCompression;
  // Uncompressed rows carry their bits; run-length pairs at best 255 bytes in
  // 2, scanline groups 8 bytes in 1.
  if (!CheckImageHeader(image, compressed && header.compression != kNoCompression ? 1 : bits,
                        compressed && header.compression != kNoCompression ? 128 : 8,
                        "ImproperImageHeader", exception))
    return AbortReader(image);
  const unsigned colors = bits < 16 ? 1U << bits : 0;
  if (bits < 16 && !AllocateImageColormap(image, colors))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  if (bits == 8)
  {
    unsigned table = 0;
    if ((header.flags & kHasColorTable) != 0)
    {
      table = ReadBlobMSBShort(image);
      if (table > 256)
        return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
      for (unsigned i = 0; i < table; i++)
      {
        unsigned char entry[4];
        if (ReadBlob(image, 4, entry) != 4)
          return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
        image->colormap[255 - i] = Color(entry[1], entry[2], entry[3]);
      }
    }
    for (unsigned i = table; i < 256; i++)
      image->colormap[255 - i] = PalmPalette()[i];
  }
  if (HasDirectColorBlock(header.flags, bits))
  {
    // The component sizes are always 5-6-5 at 16 bits; the transparent
    // colour is not used.
    unsigned char block[kDirectColorBlockSize];
    if (ReadBlob(image, sizeof(block), block) != sizeof(block))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  }
  // The compressed size precedes the rows at every depth; the rows end by
  // themselves, so it is not needed.
  if (compressed)
  {
    if ((header.flags & kLongCompressedSize) != 0)
      (void)ReadBlobMSBLong(image);
    else
      (void)ReadBlobMSBShort(image);
  }
  std::vector<unsigned char> row(header.bytes_per_row);
  enum class RowsStop
  {
    None,
    Short,
    Refused
  } stop = RowsStop::None;
  {
    RowWriter target(image);
    for (unsigned long y = 0; y < image->rows && stop == RowsStop::None; y++)
    {
      if (!ReadPalmRow(image, header, y == 0, row))
      {
        stop = RowsStop::Short;
        break;
      }
      PixelPacket *q = target.Begin(y);
      if (q == nullptr)
      {
        stop = RowsStop::Refused;
        break;
      }
      IndexPacket *indexes = target.Indexes();
      for (unsigned long x = 0; x < image->columns; x++)
      {
        if (bits == 16)
        {
          const unsigned value = static_cast<unsigned>(row[2 * x] << 8 | row[2 * x + 1]);
          q[x] = Color((value >> 11) * 255 / 31, ((value >> 5) & 0x3F) * 255 / 63,
                       (value & 0x1F) * 255 / 31);
          continue;
        }
        const std::size_t bit = static_cast<std::size_t>(x) * bits;
        const unsigned value = (row[bit / 8] >> (8 - bits - bit % 8)) & (colors - 1);
        const auto index = static_cast<IndexPacket>(colors - 1 - value);
        indexes[x] = index;
        q[x] = image->colormap[index];
      }
      if (!target.End())
        stop = RowsStop::Refused;
    }
  }
  if (stop == RowsStop::Short)
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  if (stop == RowsStop::Refused)
    return RefuseReader(exception, image);
  if ((header.flags & kHasTransparency) != 0 && bits < 16 && header.transparent_index < colors)
  {
    PixelPacket target = image->colormap[colors - 1 - header.transparent_index];
    if (!TransparentImage(image, target, FullyTransparent))
      return AbortReader(image);
  }
  return CloseReader(image);
}

// Encodes a row: raw, run-length (runs of at most 255 equal bytes) or
// scanline (groups of 8 bytes led by a flag byte marking the bytes that
// differ from the previous row; every byte in the first row).
void EncodePalmRow(unsigned compression, const std::vector<unsigned char> &row,
                   const std::vector<unsigned char> &previous, bool first_row,
                   std::vector<unsigned char> &out)
{
  out.clear();
  if (compression == kRunLengthCompression)
  {
    for (std::size_t i = 0; i < row.size();)
    {
      std::size_t run = 1;
      while (i + run < row.size() && run < 255 && row[i + run] == row[i])
        run++;
      out.push_back(static_cast<unsigned char>(run));
      out.push_back(row[i]);
      i += run;
    }
  }
  else if (compression == kScanlineCompression)
  {
    for (std::size_t i = 0; i < row.size(); i += 8)
    {
      const std::size_t flag_at = out.size();
      out.push_back(0);
      for (std::size_t bit = 0; bit < 8 && i + bit < row.size(); bit++)
        if (first_row || row[i + bit] != previous[i + bit])
        {
          out[flag_at] = static_cast<unsigned char>(out[flag_at] | (0x80 >> bit));
          out.push_back(row[i + bit]);
        }
    }
  }
  else
    out = row;
}

// The value of a gray below 8 bits: its nearest level on the ramp of levels
// + 1 grays that readers show, where 0 is white and levels black. The
// colour's own level, whatever its place in the colormap: a map of fewer
// grays than the ramp holds keeps each where it lies.
unsigned GrayRampValue(const PixelPacket &color, unsigned levels)
{
  const unsigned gray = PixelIntensityToQuantum(color);
  return levels - (gray * levels + MaxSample / 2) / MaxSample;
}

// The image to write, as a copy: RGB, and below 16 bits a palette: at 8 bits
// its indexes are the values written, below 8 bits its grays give them.
bool PreparePalmCopy(Image *copy, unsigned *bits, bool color_table)
{
  if (!SetImageColorspace(copy, RGBColorspace))
    return false;
  if (*bits < 8 && !IsGrayImage(copy, &copy->exception))
    *bits = 8;
  if (*bits < 8)
  {
    // Few colours: a palette of exactly those colours, brightest first. A
    // colormap of more entries than the bits can name (a 256-entry map of 16
    // grays, padded or with repeats) is made one of the colours used, so that
    // the values spread over the gray levels.
    QuantizeInfo quantize_info;
    GetQuantizeInfo(&quantize_info);
    quantize_info.number_colors = 1U << *bits;
    quantize_info.dither = 0;
    if ((copy->storage_class != PseudoClass || copy->colors > quantize_info.number_colors) &&
        !QuantizeImage(&quantize_info, copy))
      return false;
    return SortColormapByIntensity(copy);
  }
  if (*bits == 8 && color_table)
  {
    QuantizeInfo quantize_info;
    GetQuantizeInfo(&quantize_info);
    quantize_info.number_colors = GetNumberColors(copy, nullptr, &copy->exception);
    // The table holds every colour of the image: nothing to dither.
    quantize_info.dither = 0;
    return QuantizeImage(&quantize_info, copy);
  }
  if (*bits == 8)
  {
    std::vector<unsigned char> samples(3 * 256);
    for (unsigned i = 0; i < 256; i++)
    {
      samples[3 * i] = PalmPalette()[i].red;
      samples[3 * i + 1] = PalmPalette()[i].green;
      samples[3 * i + 2] = PalmPalette()[i].blue;
    }
    ImagePtr map(ConstituteImage(256, 1, "RGB", CharPixel, samples.data(), &copy->exception));
    return map != nullptr && SetImageType(map.get(), PaletteType) &&
           MapImage(copy, map.get(), false);
  }
  return true;
}

bool WritePALMImage(const ImageInfo *image_info, Image *image)
{
  return EncodeFrames(
      image_info, image, {},
      [image_info](Image *image)
      {
        unsigned flags = 0;
        const ImageAttribute *comment = GetImageAttribute(image, "Comment");
        const bool color_table = comment != nullptr && comment->value != nullptr &&
                                 LocaleCompare(comment->value, "COLORMAP") == 0;
        if (color_table)
          flags |= kHasColorTable;
        const unsigned long count = GetNumberColors(image, nullptr, &image->exception);
        unsigned bits = 1;
        if (count > 2)
        {
          bits = 2;
          while (bits < 16 && (1UL << bits) < count)
            bits *= 2;
        }
        // The pixels are written from a copy, so the caller's image stays as it was.
        ImagePtr copy(CloneImage(image, 0, 0, true, &image->exception));
        if (copy == nullptr)
        {
          CloseBlob(image);
          return false;
        }
        if (!PreparePalmCopy(copy.get(), &bits, color_table))
        {
          if (copy->exception.severity != UndefinedException)
            ThrowException(&image->exception, copy->exception.severity, copy->exception.reason,
                           copy->exception.description);
          return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
        }
        if (bits > 8)
          flags |= kDirectColor;
        if (bits != 8)
          flags &= ~kHasColorTable;
        const unsigned long per_word = 16 / bits;
        const std::uint64_t bytes_per_row = (per_word + copy->columns - 1) / per_word * 2;
        if (copy->columns > 0xFFFF || copy->rows > 0xFFFF || bytes_per_row > 0xFFFF)
          return FailWriter(image, ImageError, "WidthOrHeightExceedsLimit");
        unsigned compression = kNoCompression;
        if (image_info->compression == RLECompression || image->compression == RLECompression)
          compression = kRunLengthCompression;
        else if (image_info->compression == FaxCompression || image->compression == FaxCompression)
          compression = kScanlineCompression;
        if (compression != kNoCompression)
        {
          flags |= kCompressed;
          // A 16-bit size word must hold the compressed data even at its worst
          // (run-length pairs of single bytes, or every scanline byte marked).
          const std::uint64_t data = bytes_per_row * copy->rows;
          const std::uint64_t worst = compression == kRunLengthCompression
                                          ? 2 * data
                                          : data + (bytes_per_row + 7) / 8 * copy->rows;
          if (data > 48000 || worst + 2 > 0xFFFF)
            flags |= kLongCompressedSize;
        }
        const unsigned version = compression != kNoCompression ? 2 : bits > 1 ? 1 : 0;
        WriteBlobMSBShort(image, copy->columns);
        WriteBlobMSBShort(image, copy->rows);
        WriteBlobMSBShort(image, static_cast<unsigned long>(bytes_per_row));
        WriteBlobMSBShort(image, flags);
        WriteBlobByte(image, bits);
        WriteBlobByte(image, version);
        WriteBlobMSBShort(image, 0);
        WriteBlobByte(image, 0);
        WriteBlobByte(image, compression);
        WriteBlobMSBShort(image, 0);
        if ((flags & kHasColorTable) != 0)
        {
          WriteBlobMSBShort(image, copy->colors);
          for (unsigned i = 0; i < copy->colors; i++)
          {
            WriteBlobByte(image, i);
            WriteBlobByte(image, copy->colormap[i].red);
            WriteBlobByte(image, copy->colormap[i].green);
            WriteBlobByte(image, copy->colormap[i].blue);
          }
        }
        if (HasDirectColorBlock(flags, bits))
        {
          // 5-6-5 components; no transparent colour.
          const unsigned char block[kDirectColorBlockSize] = {5, 6, 5, 0, 0, 0, 0, 0};
          (void)WriteBlob(image, sizeof(block), block);
        }
        // The compressed size, patched in once the rows are written.
        const SignedSize size_at = TellBlob(image);
        const bool size_word = compression != kNoCompression;
        if (size_word)
        {
          if ((flags & kLongCompressedSize) != 0)
            WriteBlobMSBLong(image, 0);
          else
            WriteBlobMSBShort(image, 0);
        }
        std::vector<unsigned char> row(static_cast<std::size_t>(bytes_per_row)),
            previous(row.size()), out;
        int transparent = -1;
        std::uint64_t compressed_bytes = 0;
        const unsigned levels = (1U << (bits < 16 ? bits : 1)) - 1;
        // A row the blob took short of fails as an unreadable row does.
        const bool rows = EncodeRows(
            image, {.source = copy.get(), .indexes = bits < 16},
            [&](unsigned long y, const PixelPacket *p, const IndexPacket *indexes, unsigned char *)
            {
              std::fill(row.begin(), row.end(), 0);
              for (unsigned long x = 0; x < copy->columns; x++)
              {
                if (bits == 16)
                {
                  const unsigned value = (p[x].red * 31U / 255) << 11 |
                                         (p[x].green * 63U / 255) << 5 | p[x].blue * 31U / 255;
                  row[2 * x] = static_cast<unsigned char>(value >> 8);
                  row[2 * x + 1] = static_cast<unsigned char>(value);
                  continue;
                }
                unsigned value = indexes[x];
                if (bits == 8 && (flags & kHasColorTable) == 0)
                {
                  const int found = FindPalmColor(copy->colormap[indexes[x]]);
                  value = found >= 0 ? static_cast<unsigned>(found) : 255;
                }
                else if (bits < 8)
                  value = GrayRampValue(copy->colormap[indexes[x]], levels);
                if (copy->matte && p[x].opacity == FullyTransparent)
                  transparent = static_cast<int>(value);
                const std::size_t bit = static_cast<std::size_t>(x) * bits;
                row[bit / 8] =
                    static_cast<unsigned char>(row[bit / 8] | value << (8 - bits - bit % 8));
              }
              EncodePalmRow(compression, row, previous, y == 0, out);
              if (WriteBlob(image, out.size(), out.data()) != out.size())
                return false;
              compressed_bytes += out.size();
              previous.swap(row);
              return true;
            });
        if (!rows)
          return false;
        // A colormapped image's transparent value goes into the header; direct
        // colour bitmaps are written without transparency.
        const bool patch_transparency = transparent >= 0 && bits < 16;
        if (size_word || patch_transparency)
        {
          const SignedSize end = TellBlob(image);
          if (size_word)
          {
            const unsigned word = (flags & kLongCompressedSize) != 0 ? 4 : 2;
            (void)SeekBlob(image, size_at, SEEK_SET);
            if (word == 4)
              WriteBlobMSBLong(image, static_cast<unsigned long>(compressed_bytes + word));
            else
              WriteBlobMSBShort(image, static_cast<unsigned long>(compressed_bytes + word));
          }
          if (patch_transparency)
          {
            (void)SeekBlob(image, 6, SEEK_SET);
            WriteBlobMSBShort(image, flags | kHasTransparency);
            (void)SeekBlob(image, 12, SEEK_SET);
            WriteBlobByte(image, transparent);
          }
          (void)SeekBlob(image, end, SEEK_SET);
        }
        return true;
      });
}

const FormatRow format_rows[] = {
    {.tag = "PALM",
     .description = "Palm pixmap",
     .decoder = ReadPALMImage,
     .encoder = WritePALMImage,
     .adjoin = false,
     .seekable_stream = true},
};
} // namespace

void RegisterPALMImage()
{
  RegisterFormatRows("PALM", format_rows);
}

void UnregisterPALMImage()
{
  UnregisterFormatRows(format_rows);
}
