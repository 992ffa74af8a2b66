// Irix RGB image coder: 8- and 16-bit channel planes, verbatim or run-length
// encoded per channel row, stored bottom row first.
#include "coders/sgi_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// Reads and writes Irix RGB files by way of one buffer that keeps four samples per pixel and holds
// rows bottom first, as the file does. The reader fills it from channel planes, straight from the
// blob or through DecodeSGIImage, and then copies it upside down into the image. The writer goes
// the other way: pixels into the buffer, then out as planes or through EncodeSGIImage. Both sides
// number a channel row as row plus channel times rows, so that layout must change on both at once.
constexpr std::uint16_t kSGIMagic = 474;

// Expands one encoded channel row into every fourth sample of output (the
// sample size apart), at most columns samples, never past the packets.
void DecodeSGIImage(unsigned bytes_per_sample, const unsigned char *packets, std::size_t length,
                    unsigned char *output, std::size_t columns)
{
  // Output is interleaved with four sample slots per pixel, so neighbouring samples of one channel
  // lie 4 bytes apart at 8 bits and 8 bytes apart at 16 bits.
  const std::size_t stride = 4 * bytes_per_sample;
  std::size_t i = 0, done = 0;
  auto next = [&](unsigned *value)
  {
    // A sample cut off by the end of the data counts as no sample, so a truncated row stops here
    // and the rest of its output keeps what the caller put there.
    if (i + bytes_per_sample > length)
      return false;
    *value = bytes_per_sample == 2 ? (packets[i] << 8 | packets[i + 1]) : packets[i];
    i += bytes_per_sample;
    return true;
  };
  auto put = [&](unsigned value)
  {
    unsigned char *q = output + done * stride;
    // The high byte goes first, the order in which the verbatim path copies 16-bit samples, so the
    // row reader can treat both storages alike.
    if (bytes_per_sample == 2)
    {
      q[0] = static_cast<unsigned char>(value >> 8);
      q[1] = static_cast<unsigned char>(value);
    }
    else
      q[0] = static_cast<unsigned char>(value);
    done++;
  };
  unsigned count;
  while (done < columns && next(&count))
  {
    // The low seven bits are the count and bit 7 selects a literal. In 16-bit files the count is
    // itself a two-byte word, since next reads counts and samples alike. With 8-bit samples the
    // bytes 83 0A 0B 0C 05 FF 00 (hex) give 0A 0B 0C, then FF five times, and the 0 ends the row.
    const unsigned n = count & 0x7F;
    if (n == 0)
      break;
    if ((count & 0x80) != 0)
    {
      unsigned value;
      for (unsigned k = 0; k < n && done < columns && next(&value); k++)
        put(value);
    }
    else
    {
      unsigned value;
      if (!next(&value))
        break;
      // The limit on done clips a run that is longer than the rest of the row, which keeps put
      // from writing into the next row or past the buffer.
      for (unsigned k = 0; k < n && done < columns; k++)
        put(value);
    }
  }
}

// Encodes one channel row (samples 4 bytes apart) into output; returns the
// bytes produced including the 0 terminator.
std::size_t EncodeSGIImage(const unsigned char *samples, std::size_t count, unsigned char *output)
{
  unsigned char *q = output;
  std::size_t x = 0;
  auto at = [&](std::size_t i) { return samples[4 * i]; };
  while (x < count)
  {
    // The first sample that starts three equal samples; without one the
    // second-to-last sample (or this one when fewer than three remain).
    std::size_t start = x;
    // Only three equal samples are worth a run: a pair costs two bytes either way, and breaking a
    // literal for it would add another count byte.
    while (start + 2 < count && !(at(start) == at(start + 1) && at(start) == at(start + 2)))
      start++;
    // With no run ahead the literal stops two samples short and the tail goes out as runs. Samples
    // 1 2 3 4 5 give start 3, so the row becomes 83 01 02 03, 01 04, 01 05, 00 in hex. With one or
    // two samples left, start equals x and no literal is written.
    if (start + 2 >= count)
      start = count - x >= 3 ? count - 2 : x;
    while (x < start)
    {
      // Counts have to fit in seven bits beside the literal flag, so longer stretches are split:
      // 300 literal samples become packets of 126, 126 and 48.
      const std::size_t n = std::min<std::size_t>(126, start - x);
      *q++ = static_cast<unsigned char>(0x80 | n);
      for (std::size_t k = 0; k < n; k++)
        *q++ = at(x + k);
      x += n;
    }
    if (x >= count)
      break;
    const unsigned char value = at(x);
    std::size_t run = 1;
    // The run is measured to its full length before it is split, and it may be just one sample
    // long when the tail of a row gets here.
    while (x + run < count && at(x + run) == value)
      run++;
    x += run;
    while (run > 0)
    {
      const std::size_t n = std::min<std::size_t>(126, run);
      *q++ = static_cast<unsigned char>(n);
      *q++ = value;
      run -= n;
    }
  }
  *q++ = 0;
  return static_cast<std::size_t>(q - output);
}
} // namespace

bool IsSGI(const unsigned char *magic, const std::size_t length)
{
  // The two bytes are 0x01 and 0xDA, which is 474 with the high byte first. The length test comes
  // before the compare so that a shorter buffer is not read.
  return length >= 2 && std::memcmp(magic, "\001\332", 2) == 0;
}

Image *ReadSGIImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  if (ReadBlobMSBShort(image) != kSGIMagic)
    return FailReader(exception, CorruptImageError, "NotASGIImageFile", image);
  // Run-length row offsets may point anywhere, so the position after a frame
  // can lie before its header: each further frame must start past the
  // previous one, or the same bytes would be read as frames forever.
  SignedSize frame_start = TellBlob(image);
  // Each pass expects the position just after a magic number. The first was read above, and later
  // ones are read by the callback given to EndReaderFrame.
  for (;;)
  {
    const int storage = ReadBlobByte(image);
    const int bytes_per_sample = ReadBlobByte(image);
    (void)ReadBlobMSBShort(image); // dimension
    const unsigned columns = ReadBlobMSBShort(image);
    const unsigned rows = ReadBlobMSBShort(image);
    const unsigned channels = ReadBlobMSBShort(image);
    // The fields up to channels take 12 bytes with the magic number, and these 500 complete the
    // 512-byte header. The pixel data or the offset tables start right after it.
    unsigned char filler[500];
    (void)ReadBlob(image, sizeof(filler), filler); // minimum, maximum, filler
    // Later arithmetic depends on these limits: a pixel has four slots in the buffer, so a fifth
    // channel would land in the next pixel, and only one- and two-byte samples can be unpacked.
    if (EOFBlob(image) || (bytes_per_sample != 1 && bytes_per_sample != 2) ||
        (storage != 0 && storage != 1) || channels == 0 || channels > 4)
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    image->columns = columns;
    image->rows = rows;
    image->depth = 8;
    image->storage_class = channels < 3 ? PseudoClass : DirectClass;
    image->colors = channels < 3 ? 256 : 0;
    image->matte = channels == 4;
    image->compression = storage == 1 ? RLECompression : NoCompression;
    // A run packet of 127 samples is two samples long.
    if (!CheckImageHeader(image, static_cast<std::uint64_t>(channels) * bytes_per_sample * 2,
                          storage == 1 ? 127 : 2, "NegativeOrZeroImageSize", exception))
      return AbortReader(image);
    if (image->storage_class == PseudoClass && !AllocateImageColormap(image, 256))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    // Ping stops early only on the last frame wanted. Frames before it are still unpacked, because
    // the next header is looked for at the position where their reads end.
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    std::size_t size;
    // All four slots are allocated whatever the channel count. An image of 100 by 50 with 16-bit
    // samples needs 100 * 50 * 8 = 40000 bytes, while 65535 by 65535 exceeds the 32-bit limit and
    // is refused.
    if (!CheckedMultiply(columns, rows, 4 * static_cast<std::size_t>(bytes_per_sample), &size) ||
        size > UINT32_MAX)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    CoderBuffer<unsigned char> pixels = AcquireCoderBuffer<unsigned char>(size);
    if (pixels == nullptr)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    // Zeroing gives a defined value to rows that are skipped below and to samples that a short
    // packet stream never reaches.
    std::memset(pixels.get(), 0, size);
    const std::size_t row_stride = 4 * static_cast<std::size_t>(bytes_per_sample) * columns;
    const std::size_t sample = static_cast<std::size_t>(bytes_per_sample);
    if (storage == 0)
    {
      std::vector<unsigned char> line(sample * columns);
      // Verbatim data hold one whole channel after another, so the channel loop has to be the
      // outer one.
      for (unsigned z = 0; z < channels; z++)
        for (unsigned y = 0; y < rows; y++)
        {
          (void)ReadBlob(image, line.size(), line.data());
          // Points at slot z of the row's first pixel. With 10 columns of 16-bit samples
          // row_stride is 80, so channel 1 of row 2 starts at 2 * 80 + 2 = 162.
          unsigned char *q = pixels.get() + y * row_stride + z * sample;
          for (unsigned x = 0; x < columns; x++)
            std::memcpy(q + 4 * sample * x, line.data() + sample * x, sample);
        }
    }
    else
    {
      // One entry stands for each channel row. The file holds all offsets first and then all
      // lengths, so the two loops below cannot be merged.
      const std::size_t entries = static_cast<std::size_t>(rows) * channels;
      std::vector<std::uint32_t> offsets(entries), lengths(entries);
      for (std::uint32_t &offset : offsets)
        offset = ReadBlobMSBLong(image);
      for (std::uint32_t &length : lengths)
        length = ReadBlobMSBLong(image);
      if (EOFBlob(image))
        return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
      // A row's packets are at most a count and a sample for each sample and a terminator.
      const std::size_t limit = (2 * static_cast<std::size_t>(columns) + 1) * sample;
      std::vector<unsigned char> packets;
      const SignedSize blob_size = GetBlobSize(image);
      // Rows are read in file order: channel by channel when the offsets
      // grow that way, otherwise row by row with every channel of a row.
      bool increasing = true;
      // Equal neighbours count as increasing. WriteSGIImage stores row by row, so for 2 rows and 3
      // channels entry 1 (row 1, channel 0) lies fourth in the file and entry 2 (row 0, channel 1)
      // second. The test fails there and the row order is used.
      for (std::size_t i = 1; i < entries && increasing; i++)
        increasing = offsets[i] >= offsets[i - 1];
      for (unsigned outer = 0; outer < (increasing ? channels : rows); outer++)
        for (unsigned inner = 0; inner < (increasing ? rows : channels); inner++)
        {
          const unsigned z = increasing ? outer : inner;
          const unsigned y = increasing ? inner : outer;
          const std::size_t index = y + static_cast<std::size_t>(z) * rows;
          // The clip keeps a huge declared length from sizing the packet buffer. For 10 columns of
          // 8-bit samples no more than 21 bytes are read.
          const std::size_t length = std::min<std::size_t>(lengths[index], limit);
          // An offset at or past a known end of the data leaves the channel row at zero instead of
          // failing the image. When no positive size is reported, the seek below has to decide.
          if (blob_size > 0 && offsets[index] >= static_cast<std::uint64_t>(blob_size))
            continue;
          // Seeking only when the position differs lets rows that follow each other in the file be
          // read straight through.
          if (TellBlob(image) != offsets[index] && SeekBlob(image, offsets[index], SEEK_SET) < 0)
            continue;
          packets.resize(length);
          const std::size_t read = ReadBlob(image, length, packets.data());
          // The count actually read is passed on, not the length asked for, so stale bytes of
          // packets from an earlier row are not decoded.
          DecodeSGIImage(static_cast<unsigned>(sample), packets.data(), read,
                         pixels.get() + y * row_stride + z * sample, columns);
        }
    }
    const RowsEnd end = DecodeRows(
        image, image->rows, exception,
        [&](unsigned long y, PixelPacket *q, IndexPacket *indexes)
        {
          // Buffer row 0 is the bottom of the picture. In an image of 10 rows, y = 0 takes buffer
          // row 9 and y = 9 takes row 0.
          const unsigned char *p = pixels.get() + (image->rows - 1 - y) * row_stride;
          auto value = [&](unsigned long x, unsigned z) -> Quantum
          {
            const unsigned char *s = p + (4 * x + z) * sample;
            return sample == 2 ? ScaleShortToQuantum(static_cast<std::uint32_t>(s[0] << 8 | s[1]))
                               : s[0];
          };
          for (unsigned long x = 0; x < image->columns; x++)
          {
            if (image->storage_class == PseudoClass)
            {
              // The sample serves directly as the colormap index. An 8-bit sample reaches 255 at
              // most, which is why 256 entries are allocated whatever the data use.
              const IndexPacket index = value(x, 0);
              indexes[x] = index;
              q[x] = image->colormap[index];
            }
            else
            {
              q[x].red = value(x, 0);
              q[x].green = value(x, 1);
              q[x].blue = value(x, 2);
              // The file stores alpha while the image stores opacity, so the value is inverted: a
              // sample of MaxSample becomes opacity 0. WriteSGIImage inverts it back.
              q[x].opacity =
                  image->matte ? static_cast<Quantum>(MaxSample - value(x, 3)) : FullyOpaque;
            }
          }
          return true;
        });
    // A row the pixel cache refused fails the read with the cache's reason.
    if (end == RowsEnd::Refused)
      return RefuseReader(exception, image);
    const NextFrameStatus next =
        EndReaderFrame(image_info, &image, exception,
                       [&]
                       {
                         if (ReadBlobMSBShort(image) != kSGIMagic || EOFBlob(image))
                           return false;
                         const SignedSize next_start = TellBlob(image);
                         // Both positions lie just after a magic number, so the comparison is
                         // between like points of two frames. Equality is refused too, since it
                         // would mean the same frame again.
                         if (next_start <= frame_start)
                           return false;
                         frame_start = next_start;
                         return true;
                       });
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

bool WriteSGIImage(const ImageInfo *image_info, Image *image)
{
  // Sizes are 16-bit fields.
  for (const Image *p = image; p != nullptr; p = image_info->adjoin ? p->next : nullptr)
    if (p->columns >= 65536 || p->rows >= 65536)
    {
      // The sizes of all frames to be written are checked before EncodeFrames starts, so an
      // oversized later frame fails the call before anything is encoded. The reason is recorded on
      // the first image, whichever frame is too large.
      ThrowException(&image->exception, ImageError, "WidthOrHeightExceedsLimit", image->filename);
      return false;
    }
  return EncodeFrames(
      image_info, image, {.more = image_info->adjoin != 0},
      [image_info](Image *image)
      {
        if (!WriterColorspaceIsRGB(image))
          return FailWriter(image, ImageError, "UnableToTransformColorspace");
        // Run-length encoding is the default, and only an explicit NoCompression turns it off.
        const int storage = image_info->compression == NoCompression ? 0 : 1;
        unsigned dimension = 3, channels = image->matte ? 4 : 3;
        // A gray image with transparency keeps its alpha in the RGBA variant.
        if (image_info->type != TrueColorType && !image->matte &&
            IsGrayImage(image, &image->exception))
        {
          // One channel is declared as two-dimensional data and several as three-dimensional. The
          // samples then come from slot 0, the red one, which equals the other two in a gray
          // image.
          dimension = 2;
          channels = 1;
        }
        std::size_t size;
        if (!CheckedMultiply(image->columns, image->rows, 4, &size) || size > UINT32_MAX)
          return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
        // Must be taken before the magic number is written, because the row offsets below are
        // computed from the start of this header.
        const SignedSize start_of_image = TellBlob(image);
        WriteBlobMSBShort(image, kSGIMagic);
        WriteBlobByte(image, storage);
        WriteBlobByte(image, 1);
        WriteBlobMSBShort(image, dimension);
        WriteBlobMSBShort(image, image->columns);
        WriteBlobMSBShort(image, image->rows);
        WriteBlobMSBShort(image, channels);
        WriteBlobMSBLong(image, 0);
        WriteBlobMSBLong(image, 255);
        // The fields above add up to 20 bytes, so 492 more bring the header to the 512 that the
        // offset calculation assumes.
        const unsigned char filler[492] = {};
        WriteBlob(image, sizeof(filler), filler);
        CoderBuffer<unsigned char> pixels = AcquireCoderBuffer<unsigned char>(size);
        if (pixels == nullptr)
          return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
        const std::size_t row_stride = 4 * static_cast<std::size_t>(image->columns);
        if (!EncodeRows(image, {},
                        [image, &pixels, row_stride](unsigned long y, const PixelPacket *p,
                                                     const IndexPacket *, unsigned char *)
                        {
                          // Rows are flipped while the buffer is filled, so both storage branches
                          // can write it from row 0 upwards. All four slots are filled even when
                          // fewer channels are written.
                          unsigned char *q = pixels.get() + (image->rows - 1 - y) * row_stride;
                          for (unsigned long x = 0; x < image->columns; x++)
                          {
                            *q++ = p[x].red;
                            *q++ = p[x].green;
                            *q++ = p[x].blue;
                            *q++ = static_cast<unsigned char>(MaxSample - p[x].opacity);
                          }
                        }))
          return false;
        if (storage == 0)
        {
          std::vector<unsigned char> line(image->columns);
          for (unsigned z = 0; z < channels; z++)
            for (unsigned long y = 0; y < image->rows; y++)
            {
              const unsigned char *p = pixels.get() + y * row_stride + z;
              for (unsigned long x = 0; x < image->columns; x++)
                line[x] = p[4 * x];
              WriteBlob(image, line.size(), line.data());
            }
        }
        else
        {
          const std::size_t entries = static_cast<std::size_t>(image->rows) * channels;
          std::vector<std::uint32_t> offsets(entries), lengths(entries);
          // Each row packs to at most one count per 126 samples, the samples
          // themselves and the terminator.
          std::vector<unsigned char> packets;
          // No packet costs more than two bytes per sample: a literal of n takes n + 1 and a run
          // takes 2. With the terminator a row needs at most 2 * columns + 1 bytes, as one column
          // does with count, value and 0.
          std::vector<unsigned char> row(2 * static_cast<std::size_t>(image->columns) + 2);
          // Offsets count from the start of the file, which for a later image of
          // the file is not where its header starts.
          std::uint64_t offset =
              static_cast<std::uint64_t>(std::max<SignedSize>(start_of_image, 0)) + 512 +
              static_cast<std::uint64_t>(entries) * 8;
          // The first packet follows the header and both tables. An image of 2 rows and 3 channels
          // at the start of the file has 6 entries of 8 bytes, so its first offset is 512 + 48 =
          // 560.
          for (unsigned long y = 0; y < image->rows; y++)
            for (unsigned z = 0; z < channels; z++)
            {
              const std::size_t n =
                  EncodeSGIImage(pixels.get() + y * row_stride + z, image->columns, row.data());
              const std::size_t index = y + static_cast<std::size_t>(z) * image->rows;
              // Offsets are 32-bit fields, and a wrapped one would point into other data, so the
              // sum is kept in 64 bits and tested before it is narrowed.
              if (offset > UINT32_MAX)
                return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
              offsets[index] = static_cast<std::uint32_t>(offset);
              lengths[index] = static_cast<std::uint32_t>(n);
              packets.insert(packets.end(), row.begin(), row.begin() + static_cast<long>(n));
              offset += n;
            }
          // The tables precede the packets in the file but are known only once every row is
          // packed. Collecting the packets in memory first lets the file be written without
          // seeking back.
          for (const std::uint32_t value : offsets)
            WriteBlobMSBLong(image, value);
          for (const std::uint32_t value : lengths)
            WriteBlobMSBLong(image, value);
          WriteBlob(image, packets.size(), packets.data());
        }
        return true;
      });
}

namespace
{
// The seekable stream is needed because ReadSGIImage jumps to run-length rows by their offsets.
const FormatRow format_rows[] = {
    {.tag = "SGI",
     .description = "Irix RGB image",
     .decoder = ReadSGIImage,
     .encoder = WriteSGIImage,
     .magic = IsSGI,
     .seekable_stream = true,
     .sequential_read = true},
};
} // namespace

void RegisterSGIImage()
{
  RegisterFormatRows("SGI", format_rows);
}

void UnregisterSGIImage()
{
  UnregisterFormatRows(format_rows);
}
