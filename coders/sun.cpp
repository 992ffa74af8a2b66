// SUN rasterfile coder: 1-, 8-, 24- and 32-bit images, raw or byte-encoded,
// several per file; uncompressed writer.
#include "coders/sun_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coders/bit_rows.h"
#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// Reads and writes SUN rasterfiles, whose header of 32-bit words is followed by an optional
// colormap and rows padded to 16 bits. The reader checks the header, settles the colormap, brings
// all rows into one zeroed buffer, either raw or through DecodeSUNImage, and then turns them into
// pixels; it repeats this while another magic number follows. The writer picks a depth of 1, 8, 24
// or 32 from the image and writes unencoded rows. RowBytes gives the padded row size to both
// sides, so they agree on where each row starts.
constexpr std::uint32_t kSUNMagic = 0x59A66A95;
// Pixels of 24 and 32 bits in this type are stored blue, green, red, and ReadSUNImage swaps them.
// WriteSUNImage uses the type only for depths 1 and 8, where that order does not matter.
constexpr std::uint32_t kStandardType = 1;
constexpr std::uint32_t kEncodedType = 2;
// Samples are stored red first, so the writer chooses this type for its 24- and 32-bit rows.
constexpr std::uint32_t kRGBType = 3;

// Bytes of one stored row: pixels padded to 16 bits (24-bit rows of odd
// width get one byte, 32-bit rows are always even).
std::uint64_t RowBytes(std::uint64_t width, std::uint32_t depth)
{
  // Adding the lowest bit rounds an odd count up to even. At depth 1 a width of 17 takes 3 bytes
  // and is padded to 4; at depth 24 a width of 3 takes 9 and is padded to 10.
  std::uint64_t bytes = depth == 1 ? (width + 7) / 8 : width * (depth / 8);
  return bytes + (bytes & 1);
}

// Expands byte-encoded data (0x80 n v: n + 1 bytes v; 0x80 0: one 0x80) into
// output, never past its end; true.
bool DecodeSUNImage(const unsigned char *data, std::size_t length, unsigned char *output,
                    std::size_t output_length)
{
  // The output is the whole image with its padding, so a run may cross from one row into the next.
  // The bytes 41 80 02 07 80 00 (hex) expand to 41, 07 07 07 and 80.
  std::size_t i = 0, o = 0;
  while (i < length && o < output_length)
  {
    const unsigned char c = data[i++];
    if (c != 0x80)
    {
      output[o++] = c;
      continue;
    }
    // Data that end inside a run stop the decoding, and the rest of the output keeps what the
    // caller stored there.
    if (i >= length)
      break;
    const std::size_t count = data[i++];
    // A zero count is the escape for a literal 0x80, which could not otherwise be told from the
    // start of a run. It has no value byte, so it must be handled before one is read.
    if (count == 0)
    {
      output[o++] = 0x80;
      continue;
    }
    if (i >= length)
      break;
    const unsigned char value = data[i++];
    // The stored count is one less than the run, so 255 stands for 256 bytes. Clipping to the
    // space left keeps the memset inside the output.
    const std::size_t n = std::min(count + 1, output_length - o);
    std::memset(output + o, value, n);
    o += n;
  }
  return true;
}
} // namespace

bool IsSUN(const unsigned char *magic, const std::size_t length)
{
  // These are the bytes of kSUNMagic, highest first. The length is tested first so that a shorter
  // buffer is not compared.
  return length >= 4 && std::memcmp(magic, "\131\246\152\225", 4) == 0;
}

Image *ReadSUNImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  if (ReadBlobMSBLong(image) != kSUNMagic)
    return FailReader(exception, CorruptImageError, "NotASUNRasterImageFile", image);
  // A pass starts with the magic number already consumed, either by the check above or by the
  // callback at the end of the previous pass.
  for (;;)
  {
    const std::uint32_t width = ReadBlobMSBLong(image);
    const std::uint32_t height = ReadBlobMSBLong(image);
    const std::uint32_t depth = ReadBlobMSBLong(image);
    const std::uint32_t length = ReadBlobMSBLong(image);
    const std::uint32_t type = ReadBlobMSBLong(image);
    const std::uint32_t map_type = ReadBlobMSBLong(image);
    const std::uint32_t map_length = ReadBlobMSBLong(image);
    // One test after the seven words covers them all, and it comes before any of the values is
    // used.
    if (EOFBlob(image))
      return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
    if (depth != 1 && depth != 8 && depth != 24 && depth != 32)
      return FailReader(exception, CorruptImageError, "ImageDepthNotSupported", image);
    if (map_type > 2)
      return FailReader(exception, CoderError, "ColormapTypeNotSupported", image);
    image->columns = width;
    image->rows = height;
    image->depth = 8;
    image->storage_class = depth < 24 ? PseudoClass : DirectClass;
    // The colormap holds at most 256 entries.
    std::uint64_t colors = map_type == 1   ? map_length / 3
                           : map_type == 0 ? (depth < 24 ? 1u << depth : 0)
                                           : map_length;
    // True-colour data have no palette unless the file brings an RGB table, so a length given for
    // another map type must not become a colour count.
    if (depth >= 24 && map_type != 1)
      colors = 0;
    // A table may be longer than an 8-bit sample can address. A map_length of 900 declares 300
    // entries, of which the first 256 are kept.
    image->colors = static_cast<unsigned int>(std::min<std::uint64_t>(colors, 256));
    image->matte = depth == 32;
    image->compression = type == kEncodedType ? RLECompression : NoCompression;
    // An encoded run is 3 bytes for at most 256 bytes of rows.
    const bool encoded = type == kEncodedType;
    // Ping reads no pixels, so it asks for no pixel data.
    if (!CheckImageHeader(image, encoded ? depth * 3 : depth,
                          image_info->ping ? 0
                          : encoded        ? 8 * 256
                                           : 8,
                          "NegativeOrZeroImageSize", exception))
      return AbortReader(image);
    // Without a stored map the palette is allocated here, with 2 entries at depth 1 and 256 at
    // depth 8.
    if (map_type == 0 && depth < 24)
    {
      if (!AllocateImageColormap(image, image->colors))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    }
    else if (map_type == 1)
    {
      // The table is stored as all reds, all greens and all blues, so the planes are spaced by the
      // stored entry count and not by the capped image->colors. With 300 entries, green starts at
      // byte 300 although only 256 are used.
      const std::uint64_t entries = map_length / 3;
      CoderBuffer<unsigned char> map(ReadBlobBlock(image, 3 * entries));
      if (map == nullptr)
        return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
      if (image->colors != 0 && !AllocateImageColormap(image, image->colors))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
      for (unsigned i = 0; i < image->colors; i++)
      {
        image->colormap[i].red = map[i];
        image->colormap[i].green = map[entries + i];
        image->colormap[i].blue = map[2 * entries + i];
      }
      // True-colour data keep their class and map each sample through the table.
      if (depth >= 24)
        image->storage_class = DirectClass;
      // One or two bytes are left over when the length is no multiple of three. For 770 the table
      // takes 768, and the other 2 are skipped so that the pixel data start at the right place.
      if (map_length % 3 != 0)
        SeekBlob(image, map_length % 3, SEEK_CUR);
    }
    else if (map_type == 2)
    {
      // The contents of this map type are not interpreted. Its bytes are stepped over to reach the
      // pixels, and indexed images get an allocated palette of the declared size, 256 at most.
      if (SeekBlob(image, map_length, SEEK_CUR) < 0)
        return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
      if (depth < 24 && !AllocateImageColormap(image, image->colors))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    }
    // A colormapped image needs at least one entry: every index falls back to
    // entry 0, so an empty map would be read past its end.
    if (image->storage_class == PseudoClass && (image->colormap == nullptr || image->colors == 0))
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    // Ping returns within the first pass, so it describes only the first image of the file. The
    // colormap is already in place by then.
    if (image_info->ping)
      return CloseReader(image);

    const std::uint64_t row_bytes = RowBytes(image->columns, depth);
    std::size_t size;
    if (!CheckedMultiply(static_cast<std::size_t>(row_bytes), image->rows, &size))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    CoderBuffer<unsigned char> pixels = AcquireCoderBuffer<unsigned char>(size);
    if (pixels == nullptr)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    // Encoded data may end before the last row and raw data may be cut short. The pixels not
    // reached then read as zero.
    std::memset(pixels.get(), 0, size);
    if (encoded)
    {
      // For encoded data the declared length is the only measure of how much to read, since the
      // packed size does not follow from the dimensions.
      CoderBuffer<unsigned char> data(ReadBlobBlock(image, length));
      if (data == nullptr)
        return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
      DecodeSUNImage(data.get(), length, pixels.get(), size);
    }
    else
    {
      const std::size_t read = ReadBlob(image, size, pixels.get());
      // Only a read that gives nothing fails. A partial one is kept, with the missing rows left at
      // zero.
      if (read == 0)
        return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
      // Data the header declares beyond the rows belong to this image.
      if (read == size && length > size)
        SeekBlob(image, static_cast<SignedSize>(length - size), SEEK_CUR);
    }

    const RowsEnd end = DecodeRows(
        image, image->rows, exception,
        [&](unsigned long y, PixelPacket *q, IndexPacket *indexes)
        {
          // Rows start at multiples of the padded size, so the pad byte of an odd row is passed
          // over without being read as a pixel.
          const unsigned char *p = pixels.get() + y * row_bytes;
          if (image->storage_class == PseudoClass)
          {
            for (unsigned long x = 0; x < image->columns; x++)
            {
              // Bits run from the highest down: pixel 10 is in byte 1 and is shifted right by 5.
              // The bit or byte is the palette index, which the next step keeps within the
              // colormap.
              const unsigned value = depth == 1 ? (p[x >> 3] >> (7 - (x & 7))) & 1 : p[x];
              const IndexPacket index = ConstrainColormapIndex(image, value, exception);
              indexes[x] = index;
              q[x] = image->colormap[index];
            }
          }
          else
          {
            const bool bgr = type == kStandardType;
            for (unsigned long x = 0; x < image->columns; x++)
            {
              // A 32-bit pixel starts with its alpha byte, which is inverted because the image
              // stores opacity. At 24 bits no such byte is consumed and the pixel stays opaque.
              PixelPacket pixel{0, 0, 0, FullyOpaque};
              if (image->matte)
                pixel.opacity = static_cast<Quantum>(MaxSample - *p++);
              // These are separate declarators, initialized from left to right, so a, b and c take
              // three successive bytes.
              const unsigned char a = *p++, b = *p++, c = *p++;
              pixel.red = bgr ? c : a;
              pixel.green = b;
              pixel.blue = bgr ? a : c;
              // Here each sample is an index into its own column of the table: red looks up only
              // reds, green only greens and blue only blues.
              if (image->colormap != nullptr)
              {
                pixel.red =
                    image->colormap[ConstrainColormapIndex(image, pixel.red, exception)].red;
                pixel.green =
                    image->colormap[ConstrainColormapIndex(image, pixel.green, exception)].green;
                pixel.blue =
                    image->colormap[ConstrainColormapIndex(image, pixel.blue, exception)].blue;
              }
              q[x] = pixel;
            }
          }
          return true;
        });
    // A row the pixel cache refused fails the read with the cache's reason.
    if (end == RowsEnd::Refused)
      return RefuseReader(exception, image);
    // The callback consumes the four bytes it tests, which leaves the position at the width field
    // for the next pass.
    const NextFrameStatus next = EndReaderFrame(
        image_info, &image, exception, [&] { return ReadBlobMSBLong(image) == kSUNMagic; });
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

bool WriteSUNImage(const ImageInfo *image_info, Image *image)
{
  // Declared outside the callback so that its storage is reused from frame to frame; each frame
  // resizes it to its own row length.
  std::vector<unsigned char> row;
  return EncodeFrames(
      image_info, image, {.more = image_info->adjoin != 0},
      [&row](Image *image)
      {
        if (!WriterColorspaceIsRGB(image))
          return FailWriter(image, ImageError, "UnableToTransformColorspace");
        // Every size of the header is a 32-bit word.
        std::size_t pixels;
        // A padded row takes at most four bytes per pixel, as a 24-bit row of one pixel does (3
        // bytes and 1 pad). This bound therefore keeps the data length in the header within 32
        // bits too.
        if (!CheckedMultiply(image->columns, image->rows, 4, &pixels) || pixels > UINT32_MAX)
          return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
        // The starting values describe an 8-bit image without a map, and the branches below change
        // only what differs.
        std::uint32_t depth = 8, type = kStandardType, map_type = 0, map_length = 0;
        bool bilevel = false;
        // Owns the copy until the rows are written, because source points into it.
        ImagePtr bilevel_copy;
        // A colormap keeps no alpha: an image with transparency is written as
        // 32-bit RGBA.
        if (image->storage_class == DirectClass || image->colormap == nullptr || image->matte)
        {
          depth = image->matte ? 32 : 24;
          type = kRGBType;
        }
        else if (!IsMonochromeImage(image, &image->exception))
        {
          map_type = 1;
          // The length counts bytes, three for each entry, so a palette of 256 colours gives 768.
          map_length = 3 * image->colors;
        }
        else
        {
          // The bits come from a bilevel copy, so the caller's image stays as
          // it was.
          bilevel_copy.reset(CloneBilevelImage(image));
          if (bilevel_copy == nullptr)
          {
            CloseBlob(image);
            return false;
          }
          // The map type stays 0, so no palette is written and a reader has to supply the two
          // entries itself.
          depth = 1;
          bilevel = true;
        }
        const std::uint64_t row_bytes = RowBytes(image->columns, depth);
        WriteBlobMSBLong(image, kSUNMagic);
        WriteBlobMSBLong(image, image->columns);
        WriteBlobMSBLong(image, image->rows);
        WriteBlobMSBLong(image, depth);
        WriteBlobMSBLong(image, static_cast<unsigned long>(row_bytes * image->rows));
        WriteBlobMSBLong(image, type);
        WriteBlobMSBLong(image, map_type);
        WriteBlobMSBLong(image, map_length);
        if (map_type == 1)
        {
          // The planes go out one after another, all reds first, matching the way ReadSUNImage
          // indexes the table.
          for (unsigned i = 0; i < image->colors; i++)
            WriteBlobByte(image, image->colormap[i].red);
          for (unsigned i = 0; i < image->colors; i++)
            WriteBlobByte(image, image->colormap[i].green);
          for (unsigned i = 0; i < image->colors; i++)
            WriteBlobByte(image, image->colormap[i].blue);
        }
        // Indexes must come from the image that the depth was chosen for: the bilevel copy at
        // depth 1, the caller's image otherwise.
        Image *source = bilevel_copy != nullptr ? bilevel_copy.get() : image;
        const std::array<unsigned char, 256> bit_of = BilevelBits(source);
        row.assign(static_cast<std::size_t>(row_bytes), 0);
        return EncodeRows(
            image, {.source = source, .indexes = depth < 24},
            [&](unsigned long, const PixelPacket *p, const IndexPacket *indexes, unsigned char *)
            {
              // Bits are only ever set below, never cleared, so the ones of the previous row have
              // to go first. This also keeps the pad byte zero.
              std::fill(row.begin(), row.end(), 0);
              unsigned char *q = row.data();
              for (unsigned long x = 0; x < image->columns; x++)
              {
                if (depth >= 24)
                {
                  if (depth == 32)
                    *q++ = static_cast<unsigned char>(MaxSample - p[x].opacity);
                  *q++ = p[x].red;
                  *q++ = p[x].green;
                  *q++ = p[x].blue;
                }
                else if (bilevel)
                {
                  // The copy's palette may hold its two colours in either order, so the bit comes
                  // from the table and not from the index. Pixel 10 sets 0x20 in byte 1, the bit
                  // the reader tests.
                  if (bit_of[indexes[x]])
                    row[x >> 3] |= static_cast<unsigned char>(0x80 >> (x & 7));
                }
                else
                  *q++ = indexes[x];
              }
              // Writes the full vector, pad byte included, so each row has the length that the
              // header total was computed from.
              WriteBlob(image, row.size(), row.data());
            });
      });
}

namespace
{
// Both tags share the reader and the writer, but only RAS carries IsSUN, so a file matched by its
// first bytes is matched through that row.
const FormatRow format_rows[] = {
    {.tag = "RAS",
     .description = "SUN Rasterfile",
     .decoder = ReadSUNImage,
     .encoder = WriteSUNImage,
     .magic = IsSUN,
     .sequential_read = true},
    {.tag = "SUN",
     .description = "SUN Rasterfile",
     .decoder = ReadSUNImage,
     .encoder = WriteSUNImage,
     .sequential_read = true},
};
} // namespace

void RegisterSUNImage()
{
  RegisterFormatRows("SUN", format_rows);
}

void UnregisterSUNImage()
{
  UnregisterFormatRows(format_rows);
}
