// QIFF encoder: the header of each frame, its montage directory, profiles and
// colormap, and the pixel rows (raw, RLE, Zip or BZip).
#include "coders/qiff_codec.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/qiff_private.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/geometry.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

using namespace qiff_detail;

namespace
{
// Writes one chunk of compressed data: its length, then the bytes.
bool WriteChunk(Image *image, const unsigned char *data, std::size_t length)
{
  // A codec call may take in a whole row and give back no bytes yet. That counts as success, and
  // no length word is written for it, so zero-length chunks do not appear in the file.
  if (length == 0)
    return true;
  // The length goes out as four bytes, most significant first. If that write falls short, the data
  // is not attempted.
  return WriteBlobMSBLong(image, static_cast<unsigned long>(length)) == 4 &&
         WriteBlob(image, length, data) == length;
}

// Appends one run-length packet: the run's samples and its count byte.
unsigned char *PutRunPacket(const Image *image, unsigned int depth, const PixelPacket &pixel,
                            IndexPacket index, std::size_t count, unsigned char *q)
{
  // Any depth other than 16 or 32 gives one byte per sample. The cursor q is captured by
  // reference, so each call moves the caller's position on by one sample.
  auto put = [depth, &q](Quantum value)
  {
    if (depth == 16)
      q = PutSample<2>(q, value);
    else if (depth == 32)
      q = PutSample<4>(q, value);
    else
      q = PutSample<1>(q, value);
  };
  // The order of samples here has to agree with the packet size computed in WriteFrameRows, which
  // sizes the row buffer.
  if (image->storage_class == PseudoClass)
  {
    if (depth == 16)
      q = PutIndex<2>(q, index);
    else if (depth == 32)
      q = PutIndex<4>(q, index);
    else
      q = PutIndex<1>(q, index);
    if (image->matte)
      put(pixel.opacity);
  }
  else
  {
    put(pixel.red);
    put(pixel.green);
    put(pixel.blue);
    // In CMYK the fourth colour sample travels in the opacity field, so it is written whether or
    // not there is a matte. The matte sample then comes from the index channel as a fifth value.
    if (image->colorspace == CMYKColorspace)
    {
      put(pixel.opacity);
      if (image->matte)
        put(index);
    }
    else if (image->matte)
      put(pixel.opacity);
  }
  *q++ = static_cast<unsigned char>(count);
  return q;
}

// Encodes one row as run-length packets; returns the bytes.
std::size_t EncodeRunRow(const Image *image, unsigned int depth, const PixelPacket *p,
                         const IndexPacket *indexes, std::size_t columns, unsigned char *pixels)
{
  // Indexes take part in the comparison only where they belong to the pixel, as a colormap index
  // or as the extra CMYK channel. For other images they are ignored even when present.
  const bool with_index = indexes != nullptr && (image->storage_class == PseudoClass ||
                                                 image->colorspace == CMYKColorspace);
  unsigned char *q = pixels;
  // The first pixel is read before any check on columns, so the caller must pass at least one.
  PixelPacket pixel = p[0];
  IndexPacket index = with_index ? indexes[0] : 0;
  // This is the run length minus one, which is also the value of the count byte. Five equal pixels
  // give a packet with count 3 (four pixels) and one with count 0. 300 equal pixels give counts
  // 255, 42 and 0, that is 256 + 43 + 1 pixels.
  std::size_t length = 0;
  for (std::size_t x = 1; x < columns; x++)
  {
    const bool same = p[x].red == pixel.red && p[x].green == pixel.green &&
                      p[x].blue == pixel.blue && p[x].opacity == pixel.opacity &&
                      (!with_index || indexes[x] == index);
    // A run holds at most 256 pixels, and the last pixel of a row always
    // forms a packet of its own.
    if (same && length < 255 && x + 1 < columns)
    {
      length++;
      continue;
    }
    q = PutRunPacket(image, depth, pixel, index, length, q);
    pixel = p[x];
    index = with_index ? indexes[x] : 0;
    length = 0;
  }
  // The loop writes a packet only when a run ends, so the packet still open is written here. In
  // the worst case each pixel has its own packet, and the result is columns times the packet size.
  return static_cast<std::size_t>(PutRunPacket(image, depth, pixel, index, length, q) - pixels);
}

// Prints the value of an attribute, in braces when it holds white space.
void WriteAttributeValue(Image *image, const char *value)
{
  // An empty value starts out as blank and is written as {}. The cast below is needed because
  // isspace is undefined for negative char values, which bytes above 127 can give.
  bool blank = value[0] == '\0';
  for (const char *p = value; *p != '\0' && !blank; p++)
    blank = std::isspace(static_cast<unsigned char>(*p)) != 0;
  if (blank)
    WriteBlobByte(image, '{');
  WriteBlobString(image, value);
  if (blank)
    WriteBlobByte(image, '}');
}

// The compression line of the QPC header: the image's setting, always.
const char *CacheCompressionLine(CompressionType compression)
{
  // Types without a case of their own give None, so a QPC header has a compression line in every
  // case. The QIFF branch of WriteHeader writes one only for RLE, BZip and Zip.
  switch (compression)
  {
  case BZipCompression:
    return "compression=BZip\n";
  case FaxCompression:
    return "compression=Fax\n";
  case Group4Compression:
    return "compression=Group4\n";
  case JPEGCompression:
    return "compression=JPEG\n";
  case LosslessJPEGCompression:
    return "compression=Lossless\n";
  case LZWCompression:
    return "compression=LZW\n";
  case RLECompression:
    return "compression=RLE\n";
  case ZipCompression:
    return "compression=Zip\n";
  default:
    return "compression=None\n";
  }
}

// Writes the rows of one frame; false with the reason recorded.
bool WriteFrameRows(const ImageInfo *image_info, Image *image, CompressionType compression)
{
  const Layout layout = LayoutOf(image);
  const unsigned int depth = image->depth;
  const std::size_t width = depth / 8;
  // For run-length rows this is the worst case, with a count byte after each pixel. Three samples
  // at 16 bits take 2 * 3 + 1 = 7 bytes.
  std::size_t packet_size = width * SamplesOf(layout) + (compression == RLECompression ? 1 : 0);
  std::size_t row_bytes, buffer_size = 0;
  const bool compressed = compression == ZipCompression || compression == BZipCompression;
  // The limit on row_bytes keeps a row's length within the unsigned int that zlib and bzip2 use
  // for avail_in. The output size is computed only for compressed rows and stays 0 otherwise.
  if (!CheckedMultiply(image->columns, packet_size, &row_bytes) || row_bytes > UINT_MAX / 2 ||
      (compressed && !CompressedBufferSize(row_bytes, 600, &buffer_size)))
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  // Packed and run-length rows are gathered into large writes; compressed
  // rows go through the codec's own output buffer.
  CoderBuffer<unsigned char> row = AcquireCoderBuffer<unsigned char>(compressed ? row_bytes : 0);
  CoderBuffer<unsigned char> output = AcquireCoderBuffer<unsigned char>(buffer_size);
  RowBatch batch(image, compressed ? 0 : row_bytes);
  // Both buffers are tested in either mode, so a request for zero elements must also return a
  // non-null pointer, or raw and run-length rows would fail here.
  if (row == nullptr || output == nullptr || !batch.ok())
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  // The tens of the quality become the level: 75 gives 7, while 100 gives 10 and is cut to 9. A
  // quality below 10 gives 0, which zlib accepts as storing without compression.
  const int level = static_cast<int>(std::min<unsigned long>(image_info->quality / 10, 9));
  // Zeroed structures leave the allocator hooks null, which makes both libraries use their default
  // allocators. They must be set before the init calls.
  z_stream zip{};
  bz_stream bzip{};
  if (compression == ZipCompression && deflateInit(&zip, level) != Z_OK)
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  // bzip2 refuses a block size of 0, which a quality below 10 would give.
  if (compression == BZipCompression &&
      BZ2_bzCompressInit(&bzip, level < 1 ? 1 : level, image_info->verbose ? 1 : 0, 0) != BZ_OK)
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  // A failure clears ok, while a cancelled save only sets stopped. The two are kept apart so that
  // a cancelled frame still has its compressed stream finished below.
  bool ok = true, stopped = false;
  for (unsigned long y = 0; y < image->rows && ok; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    if (p == nullptr)
    {
      ok = false;
      break;
    }
    const IndexPacket *indexes = GetIndexes(image);
    // Indexed and CMYKA rows cannot be packed without the index channel, so its absence is an
    // error. Other layouts carry on with a null pointer.
    if (indexes == nullptr && (image->storage_class == PseudoClass || layout == Layout::CMYKA))
    {
      ok = false;
      break;
    }
    // Raw and run-length rows are built directly in the batch's memory. Compressed rows use the
    // separate row buffer, which serves as input to the codec.
    unsigned char *packed = compressed ? row.get() : batch.Next();
    std::size_t length;
    if (compression == RLECompression)
      length = EncodeRunRow(image, depth, p, indexes, image->columns, packed);
    else
      length = PackRowAtDepth(depth, layout, p, indexes, image->columns, packed);
    if (compression == ZipCompression)
    {
      zip.next_in = row.get();
      zip.avail_in = static_cast<uInt>(length);
      // The row buffer is reused for the next row, so all input must be consumed before moving on.
      // Without a flush, deflate may hold data back across rows, so chunks do not line up with
      // rows. The bytes produced are the buffer size minus what is left in avail_out.
      while (ok && zip.avail_in != 0)
      {
        zip.next_out = output.get();
        zip.avail_out = static_cast<uInt>(buffer_size);
        ok = deflate(&zip, Z_NO_FLUSH) != Z_STREAM_ERROR &&
             WriteChunk(image, output.get(), buffer_size - zip.avail_out);
      }
    }
    else if (compression == BZipCompression)
    {
      // The input is set once, outside the loop, because bzip2 requires it to stay untouched until
      // a flush completes. BZ_FLUSH_OK means more output is waiting, and BZ_RUN_OK means the row
      // is fully out, so each row ends on a chunk boundary.
      bzip.next_in = reinterpret_cast<char *>(row.get());
      bzip.avail_in = static_cast<unsigned int>(length);
      int code;
      do
      {
        bzip.next_out = reinterpret_cast<char *>(output.get());
        bzip.avail_out = static_cast<unsigned int>(buffer_size);
        code = BZ2_bzCompress(&bzip, BZ_FLUSH);
        ok = (code == BZ_FLUSH_OK || code == BZ_RUN_OK) &&
             WriteChunk(image, output.get(), buffer_size - bzip.avail_out);
      } while (ok && code == BZ_FLUSH_OK);
    }
    else
    {
      // The length actually used is passed, since a run-length row is often shorter than the space
      // reserved for it.
      batch.Commit(length);
      ok = !batch.failed();
    }
    if (!ReportRowProgress(image, SaveImageTag, static_cast<long>(y), &image->exception))
    {
      stopped = true;
      break;
    }
  }
  // Flush stands first in the expression so that it runs even after an earlier failure.
  ok = batch.Flush() && ok;
  if (compression == ZipCompression)
  {
    // Ending the stream can take several rounds: Z_OK means the output buffer filled up and more
    // remains, and Z_STREAM_END closes the loop. After an error the loop is skipped.
    int code = Z_OK;
    while (ok && code == Z_OK)
    {
      zip.next_out = output.get();
      zip.avail_out = static_cast<uInt>(buffer_size);
      code = deflate(&zip, Z_FINISH);
      ok = (code == Z_OK || code == Z_STREAM_END) &&
           WriteChunk(image, output.get(), buffer_size - zip.avail_out);
    }
    // The end call comes before the test of ok, so the codec's memory is released on failure too.
    // The bzip2 branch does the same.
    ok = deflateEnd(&zip) == Z_OK && ok;
  }
  else if (compression == BZipCompression)
  {
    int code = BZ_FINISH_OK;
    while (ok && code == BZ_FINISH_OK)
    {
      bzip.next_out = reinterpret_cast<char *>(output.get());
      bzip.avail_out = static_cast<unsigned int>(buffer_size);
      code = BZ2_bzCompress(&bzip, BZ_FINISH);
      ok = (code == BZ_FINISH_OK || code == BZ_STREAM_END) &&
           WriteChunk(image, output.get(), buffer_size - bzip.avail_out);
    }
    ok = BZ2_bzCompressEnd(&bzip) == BZ_OK && ok;
  }
  // A write or codec error takes precedence over a cancellation when both have happened.
  if (!ok)
    return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
  if (stopped)
    return ThrowWriterStop(image, WriterStop::Cancelled);
  return true;
}
} // namespace

namespace qiff_detail
{
void WriteHeader(Image *image, CompressionType compression, Dialect dialect)
{
  // One buffer serves each formatted line in turn. Strings are printed with a precision of 1024,
  // which bounds what a long name or key can add to it.
  char buffer[MaxTextSize];
  if (dialect == Dialect::QPC)
  {
    WriteBlobString(image, "id=QuarleCache\n");
    FormatString(buffer, "quantum-depth=%u\n", SampleDepth);
    WriteBlobString(image, buffer);
  }
  else
    WriteBlobString(image, "id=Pictorvane  version=1.0\n");
  const char *matte = image->matte ? "True" : "False";
  if (image->storage_class == PseudoClass)
    FormatString(buffer, "class=PseudoClass  colors=%u  matte=%.1024s\n", image->colors, matte);
  else if (image->colorspace == CMYKColorspace)
    FormatString(buffer, "class=DirectClass  colorspace=CMYK  matte=%.1024s\n", matte);
  else
    FormatString(buffer, "class=DirectClass  matte=%.1024s\n", matte);
  WriteBlobString(image, buffer);
  if (dialect == Dialect::QPC)
    WriteBlobString(image, CacheCompressionLine(compression));
  else if (compression == RLECompression)
    WriteBlobString(image, "compression=RLE\n");
  else if (compression == BZipCompression)
    WriteBlobString(image, "compression=BZip\n");
  else if (compression == ZipCompression)
    WriteBlobString(image, "compression=Zip\n");
  FormatString(buffer, "columns=%lu  rows=%lu  depth=%u\n", image->columns, image->rows,
               image->depth);
  WriteBlobString(image, buffer);
  if (image->x_resolution != 0.0 && image->y_resolution != 0.0)
  {
    const char *units = image->units == PixelsPerInchResolution         ? "pixels-per-inch"
                        : image->units == PixelsPerCentimeterResolution ? "pixels-per-centimeter"
                                                                        : "undefined";
    FormatString(buffer, "Resolution=%gx%g  units=%.1024s\n", image->x_resolution,
                 image->y_resolution, units);
    WriteBlobString(image, buffer);
  }
  // The offsets are printed with an explicit sign, so a 640 by 480 page at 10, -5 becomes
  // page=640x480+10-5.
  if (image->page.width != 0 && image->page.height != 0)
  {
    FormatString(buffer, "page=%lux%lu%+ld%+ld\n", image->page.width, image->page.height,
                 image->page.x, image->page.y);
    WriteBlobString(image, buffer);
  }
  // A frame with neighbours writes iterations and delay even when they are 0, and a scene only
  // when it is not 0. A lone image writes just the non-zero fields, each on its own line, so with
  // only a delay of 10 it gets the single line delay=10.
  if (image->previous != nullptr || image->next != nullptr)
  {
    if (image->scene != 0)
      FormatString(buffer, "scene=%lu  iterations=%lu  delay=%lu\n", image->scene,
                   image->iterations, image->delay);
    else
      FormatString(buffer, "iterations=%lu  delay=%lu\n", image->iterations, image->delay);
    WriteBlobString(image, buffer);
  }
  else
  {
    const std::pair<const char *, unsigned long> fields[] = {
        {"scene=%lu\n", image->scene},
        {"iterations=%lu\n", image->iterations},
        {"delay=%lu\n", image->delay}};
    for (const auto &[format, value] : fields)
      if (value != 0)
      {
        FormatString(buffer, format, value);
        WriteBlobString(image, buffer);
      }
  }
  // Undefined writes nothing, and any value not named here falls to previous. The rendering intent
  // below works the same way, with relative as its last choice.
  if (image->dispose == BackgroundDispose)
    WriteBlobString(image, "dispose=background\n");
  else if (image->dispose == NoneDispose)
    WriteBlobString(image, "dispose=none\n");
  else if (image->dispose != UndefinedDispose)
    WriteBlobString(image, "dispose=previous\n");
  if (dialect == Dialect::QPC && image->error.mean_error_per_pixel != 0.0)
  {
    FormatString(buffer, "error=%g  mean-error=%g  maximum-error=%g\n",
                 image->error.mean_error_per_pixel, image->error.normalized_mean_error,
                 image->error.normalized_maximum_error);
    WriteBlobString(image, buffer);
  }
  if (image->rendering_intent == SaturationIntent)
    WriteBlobString(image, "rendering-intent=saturation\n");
  else if (image->rendering_intent == PerceptualIntent)
    WriteBlobString(image, "rendering-intent=perceptual\n");
  else if (image->rendering_intent == AbsoluteIntent)
    WriteBlobString(image, "rendering-intent=absolute\n");
  else if (image->rendering_intent != UndefinedIntent)
    WriteBlobString(image, "rendering-intent=relative\n");
  if (image->gamma != 0.0)
  {
    FormatString(buffer, "gamma=%g\n", image->gamma);
    WriteBlobString(image, buffer);
  }
  const ChromaticityInfo &chromaticity = image->chromaticity;
  // The x of the white point decides for the whole group: when it is 0, the primaries are left out
  // as well.
  if (chromaticity.white_point.x != 0.0)
  {
    FormatString(buffer, "red-primary=%g,%g  green-primary=%g,%g  blue-primary=%g,%g\n",
                 chromaticity.red_primary.x, chromaticity.red_primary.y,
                 chromaticity.green_primary.x, chromaticity.green_primary.y,
                 chromaticity.blue_primary.x, chromaticity.blue_primary.y);
    WriteBlobString(image, buffer);
    FormatString(buffer, "white-point=%g,%g\n", chromaticity.white_point.x,
                 chromaticity.white_point.y);
    WriteBlobString(image, buffer);
  }
  // The header holds only the lengths of the profiles. WriteFrameExtras writes their bytes in the
  // same order (ICC, IPTC, then the generic ones), and the two must be kept in step. A generic
  // profile of length 0 still gets its line here but adds no bytes there.
  if (image->color_profile.length != 0)
  {
    FormatString(buffer, "profile-icc=%lu\n",
                 static_cast<unsigned long>(image->color_profile.length));
    WriteBlobString(image, buffer);
  }
  if (image->iptc_profile.length != 0)
  {
    FormatString(buffer, "profile-iptc=%lu\n",
                 static_cast<unsigned long>(image->iptc_profile.length));
    WriteBlobString(image, buffer);
  }
  for (unsigned long i = 0; i < image->generic_profiles; i++)
  {
    const ProfileInfo &profile = image->generic_profile[i];
    FormatString(buffer, "profile-%.1024s=%lu\n",
                 profile.name != nullptr ? profile.name : "generic",
                 static_cast<unsigned long>(profile.length));
    WriteBlobString(image, buffer);
  }
  if (image->montage != nullptr)
  {
    FormatString(buffer, "montage=%.1024s\n", image->montage);
    WriteBlobString(image, buffer);
  }
  for (const ImageAttribute *attribute = GetImageAttribute(image, nullptr); attribute != nullptr;
       attribute = attribute->next)
  {
    // Keys the reader would take for header fields, keys it cannot read back
    // and values holding '}' (which always ends a value) would corrupt the
    // header, so they stay out of the file.
    if (attribute->key[0] == '[' || !IsWritableKey(attribute->key, dialect) ||
        std::strchr(attribute->value, '}') != nullptr)
      continue;
    // Only the key passes through the fixed buffer. The value is written straight to the blob, so
    // its length is not limited by it.
    FormatString(buffer, "%.1024s=", attribute->key);
    WriteBlobString(image, buffer);
    WriteAttributeValue(image, attribute->value);
    WriteBlobByte(image, '\n');
  }
  // These bytes end the text part, and the binary data from WriteFrameExtras follows at once. As
  // an array of bytes rather than a string literal, it has no trailing null for sizeof to count.
  const unsigned char terminator[] = {0x0C, 0x0A, 0x3A, 0x1A};
  WriteBlob(image, sizeof(terminator), terminator);
}

// Writes the montage directory, the profiles and the colormap.
bool WriteFrameExtras(Image *image, Dialect dialect)
{
  if (image->montage != nullptr)
  {
    if (image->directory != nullptr)
      WriteBlobString(image, image->directory);
    // The null byte is written even without a directory, because the montage line in the header
    // has already announced this block.
    WriteBlobByte(image, '\0');
  }
  if (image->color_profile.length != 0)
    WriteBlob(image, image->color_profile.length, image->color_profile.info);
  if (image->iptc_profile.length != 0)
    WriteBlob(image, image->iptc_profile.length, image->iptc_profile.info);
  for (unsigned long i = 0; i < image->generic_profiles; i++)
    if (image->generic_profile[i].length != 0)
      WriteBlob(image, image->generic_profile[i].length, image->generic_profile[i].info);
  if (image->storage_class == PseudoClass)
  {
    // QIFF entries are as wide as the samples, 1, 2 or 4 bytes for depths 8, 16 and 32. QPC
    // entries are at most 2 bytes wide.
    const std::size_t width =
        dialect == Dialect::QPC ? (image->depth <= 8 ? 1 : 2) : image->depth / 8;
    // Room for 256 entries of three channels at up to 4 bytes each. The bound of 256 in the loop
    // keeps q inside it. A value of 0x12 in a two-byte field becomes 12 12 in QIFF and 00 12 in
    // QPC.
    unsigned char entries[256 * 3 * 4];
    unsigned char *q = entries;
    for (unsigned int i = 0; i < image->colors && i < 256; i++)
      for (const Quantum value :
           {image->colormap[i].red, image->colormap[i].green, image->colormap[i].blue})
        for (std::size_t j = 0; j < width; j++)
          // QIFF repeats the byte (a scaled sample); QPC stores the 8-bit
          // value in a 16-bit field.
          *q++ = dialect == Dialect::QPC && j + 1 < width ? 0 : value;
    WriteBlob(image, static_cast<std::size_t>(q - entries), entries);
  }
  return true;
}
} // namespace qiff_detail

bool WriteQIFFImage(const ImageInfo *image_info, Image *image)
{
  // The lambda encodes a single frame, and its image parameter hides the outer one, so the changes
  // to depth and class below apply to the frame being written.
  return EncodeFrames(image_info, image, {.more = image_info->adjoin != 0},
                      [image_info](Image *image)
                      {
                        // A compression set in the image info wins over the image's own. Types
                        // other than RLE, Zip and BZip get no compression line, and their rows are
                        // written raw.
                        const CompressionType compression =
                            image_info->compression != UndefinedCompression
                                ? image_info->compression
                                : image->compression;
                        // Only the layouts below exist in the file: any other depth is written
                        // at 8.
                        if (!IsSupportedDepth(image->depth))
                        {
                          if (image->storage_class == PseudoClass)
                            return FailWriter(image, CorruptImageError, "ImageDepthNotSupported");
                          image->depth = 8;
                        }
                        // Without a usable colormap the frame is written with full colours
                        // instead: 300 colours at depth 8 exceed 256 and lead here. The depth test
                        // comes before the shift, because shifting by 32 is undefined where
                        // unsigned long has 32 bits.
                        if (image->storage_class == PseudoClass &&
                            (image->colormap == nullptr || image->colors == 0 ||
                             (image->depth < 32 && image->colors > (1UL << image->depth))))
                          image->storage_class = DirectClass;
                        // Class and depth must be final by now, since the header, the colormap and
                        // the rows each read them from the image and have to agree.
                        WriteHeader(image, compression, Dialect::QIFF);
                        WriteFrameExtras(image, Dialect::QIFF);
                        return WriteFrameRows(image_info, image, compression);
                      });
}
