// The PNG decoder's own reading of the image data: for 8-bit gray, gray and
// alpha, RGB and RGBA datastreams held in memory, the run of IDAT chunks is
// inflated (whole, with libdeflate, or a row at a time with zlib) and
// unfiltered here, and the rows go straight into the pixel cache; libpng reads
// the other chunks.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include "coders/coder_frame.h"
#include "coders/png_filter.h"
#include "coders/png_private.h"
#include "coders/png_read.h"
#include "coders/png_unfilter_kernels.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/pixel_pool.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
std::atomic<bool> png_whole_stream_inflate{true};
std::atomic<unsigned long> png_whole_stream_reads{0};
} // namespace

// The datastreams whose image data the decoder reads itself: 8-bit gray,
// gray with alpha, RGB and RGBA, not interlaced, with the base filter method.
// Samples per pixel, or 0 for every other kind.
unsigned int PNGFastChannels(std::uint32_t width, std::uint32_t height, int bit_depth,
                             int color_type, int interlace, int compression, int filter)
{
  if (width == 0 || height == 0 || width > 0x7fffffffU || height > 0x7fffffffU || bit_depth != 8 ||
      interlace != PNG_INTERLACE_NONE || compression != PNG_COMPRESSION_TYPE_BASE ||
      filter != PNG_FILTER_TYPE_BASE)
    return 0;
  switch (color_type)
  {
  case PNG_COLOR_TYPE_GRAY:
    return 1;
  case PNG_COLOR_TYPE_GRAY_ALPHA:
    return 2;
  case PNG_COLOR_TYPE_RGB:
    return 3;
  case PNG_COLOR_TYPE_RGB_ALPHA:
    return 4;
  default:
    return 0;
  }
}

constexpr std::uint32_t kPNGChunkTypeIDAT = 0x49444154; // "IDAT"

// Looks in a datastream held in memory, from the blob's position, for what
// the decoder may read itself: a header of a kind PNGFastChannels takes and a
// run of whole IDAT chunks, none longer than libpng accepts without a
// warning. Sets up the stand-in chunk and answers whether substituting is
// possible.
bool FindPNGImageData(PNGReadState *state)
{
  const BlobInfo *blob = state->image->blob;
  const SignedSize offset = TellBlob(state->image);
  if (blob == nullptr || blob->type != MemoryStream || blob->data == nullptr || offset < 0 ||
      static_cast<std::size_t>(offset) > blob->length)
    return false;
  const unsigned char *data = blob->data;
  const std::size_t end = blob->length;
  std::size_t at = static_cast<std::size_t>(offset);
  // IHDR first, as libpng requires.
  if (end - at < 8 + 13 + 4 || GetPNGLong(data + at) != 13 ||
      std::memcmp(data + at + 4, "IHDR", 4) != 0)
    return false;
  const unsigned char *header = data + at + 8;
  const std::uint32_t width = GetPNGLong(header), height = GetPNGLong(header + 4);
  const unsigned int channels =
      PNGFastChannels(width, height, header[8], header[9], header[12], header[10], header[11]);
  if (channels == 0)
    return false;
  // libpng warns of an IDAT chunk longer than the rows with their filter
  // bytes and deflate's overhead could need (unless its chunk limit is
  // higher still): a run whose chunks are all within that length draws no
  // warning, and any other goes to libpng.
  const std::uint64_t row_factor = std::uint64_t{width} * channels + 1;
  std::uint64_t longest = 0x7fffffffU;
  if (height <= 0xffffffffU / row_factor)
  {
    longest = height * row_factor;
    longest += 6 + 5 * (longest / std::min<std::uint64_t>(row_factor, 32566) + 1);
    longest = std::min<std::uint64_t>(longest, 0x7fffffffU);
  }
  bool in_run = false;
  while (end - at >= 12)
  {
    const std::uint32_t length = GetPNGLong(data + at);
    const bool idat = GetPNGLong(data + at + 4) == kPNGChunkTypeIDAT;
    if (length > 0x7fffffffU || length > end - at - 12)
      return false;
    if (in_run && !idat)
      break;
    if (idat)
    {
      if (length > longest)
        return false;
      if (!in_run)
        state->run_start = at;
      in_run = true;
    }
    else if (std::memcmp(data + at + 4, "IEND", 4) == 0)
      return false;
    at += 12 + std::size_t{length};
  }
  if (!in_run)
    return false;
  state->run_end = at;
  // zlib holds a window smaller than 32 KB to the size the stream's header
  // gives only across its calls, so such a stream could inflate here where
  // libpng's row-sized calls fail: only deflate with the full window.
  std::size_t first = state->run_start;
  while (first < at && GetPNGLong(data + first) == 0)
    first += 12;
  if (first >= at || data[first + 8] != 0x78)
    return false;
  // An IDAT chunk of eight bytes: a zlib stream with one empty final block.
  static constexpr unsigned char kStandIn[16] = {0,    0, 0,    8, 'I', 'D', 'A', 'T',
                                                 0x78, 1, 0x03, 0, 0,   0,   0,   1};
  std::memcpy(state->standin, kStandIn, sizeof(kStandIn));
  StorePNGLong(state->standin + 16,
               static_cast<std::uint32_t>(crc32(0L, state->standin + 4, sizeof(kStandIn) - 4)));
  state->served = 0;
  return true;
}

namespace
{
// The outcome of inflating the whole image data at once.
enum class WholeInflate
{
  kDone,     // the rows, with their filter bytes, are in state->block
  kUseZlib,  // not tried (memory, switch): inflate row blocks with zlib instead
  kFallBack, // the chunks or the stream are not what libpng takes quietly
};

// Gathers the data of the run of IDAT chunks, each chunk's CRC checked, and
// inflates it in one call with libdeflate into state->block, which then
// holds every filtered row and one spare row after them. The stream must
// inflate to exactly rows * stride bytes, its Adler-32 must match (libdeflate
// checks it) and it must take every byte of the run. The gathered input and
// the rows stay charged to charge until it goes out of scope.
WholeInflate InflateWholePNGImageData(PNGReadState *state, std::size_t rows, std::size_t stride,
                                      MemoryCharge *charge)
{
  if (!png_whole_stream_inflate.load())
    return WholeInflate::kUseZlib;
  const unsigned char *data = state->image->blob->data;
  // FindPNGImageData checked that each chunk lies inside the blob.
  std::size_t input_bytes = 0, pieces = 0;
  const unsigned char *single = nullptr;
  for (std::size_t at = state->run_start; at < state->run_end;)
  {
    const std::size_t length = GetPNGLong(data + at);
    const auto crc =
        static_cast<std::uint32_t>(crc32(0L, data + at + 4, static_cast<uInt>(length + 4)));
    if (GetPNGLong(data + at + 8 + length) != crc)
      return WholeInflate::kFallBack;
    if (length != 0)
    {
      pieces++;
      single = data + at + 8;
    }
    input_bytes += length;
    at += 12 + length;
  }
  // The rows, a spare row for the unfiltering, and a copy of the data when
  // it is spread over more than one chunk.
  std::size_t output_bytes = 0, block_bytes = 0, charged = 0;
  if (!CheckedMultiply(rows, stride, &output_bytes) ||
      !CheckedAdd(output_bytes, stride, &block_bytes) ||
      !CheckedAdd(block_bytes, pieces > 1 ? input_bytes : 0, &charged) || !charge->Acquire(charged))
    return WholeInflate::kUseZlib;
  // Both buffers are pixel memory: a process that reads many pictures pays
  // the first touch of their pages once. Every byte of each is written
  // before it is read, so pooled blocks come uncleared.
  unsigned char *gathered = nullptr;
  std::size_t gathered_mapped = 0;
  if (pieces > 1)
  {
    if ((gathered = static_cast<unsigned char *>(
             AcquirePixelMemory(input_bytes, &gathered_mapped, false))) == nullptr)
      return WholeInflate::kUseZlib;
    std::size_t filled = 0;
    for (std::size_t at = state->run_start; at < state->run_end;)
    {
      const std::size_t length = GetPNGLong(data + at);
      std::memcpy(gathered + filled, data + at + 8, length);
      filled += length;
      at += 12 + length;
    }
  }
  auto release_gathered = [&]()
  {
    if (gathered != nullptr)
      RelinquishPixelMemory(gathered, gathered_mapped);
    gathered = nullptr;
  };
  libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
  if (inflater == nullptr || (state->block = static_cast<unsigned char *>(AcquirePixelMemory(
                                  block_bytes, &state->block_mapped, false))) == nullptr)
  {
    if (inflater != nullptr)
      libdeflate_free_decompressor(inflater);
    release_gathered();
    return WholeInflate::kUseZlib;
  }
  std::size_t used = 0, made = 0;
  const libdeflate_result result =
      libdeflate_zlib_decompress_ex(inflater, gathered != nullptr ? gathered : single, input_bytes,
                                    state->block, output_bytes, &used, &made);
  libdeflate_free_decompressor(inflater);
  release_gathered();
  ReleasePNGPagesBefore(state, state->run_end);
  if (result != LIBDEFLATE_SUCCESS || used != input_bytes || made != output_bytes)
  {
    ReleasePNGBlock(state);
    return WholeInflate::kFallBack;
  }
  return WholeInflate::kDone;
}

} // namespace

// Reads the run of IDAT chunks from the blob's memory into the image's
// pixels: each chunk's CRC checked, the rows inflated many at a time,
// unfiltered and stored as the libpng path stores them. False, with nothing
// recorded, at anything libpng would report or treat otherwise (a CRC
// error, a zlib error, a stream that ends early, runs on past the image or
// leaves data in the run, an unknown filter, a row the pixels refuse): the
// caller then reads the datastream again with libpng alone.
bool DecodePNGImageData(PNGReadState *state, const PNGRowLayout &layout, unsigned int channels,
                        ExceptionInfo *exception)
{
  Image *image = state->image;
  const unsigned char *data = image->blob->data;
  const std::size_t row_bytes = static_cast<std::size_t>(image->columns) * channels;
  const std::size_t stride = row_bytes + 1;
  if (stride > (std::size_t{1} << 30))
    return false;
  // The whole stream inflated at once when the memory limit allows it;
  // otherwise about 256 KB of rows at a time: inflate runs its fast loop
  // over long outputs, and the rows are still in the cache when they are
  // unfiltered.
  MemoryCharge charge;
  const WholeInflate whole = InflateWholePNGImageData(state, image->rows, stride, &charge);
  if (whole == WholeInflate::kFallBack)
    return false;
  const bool inflated = whole == WholeInflate::kDone;
  const std::size_t block_rows =
      inflated ? image->rows
               : std::min<std::size_t>(std::max<std::size_t>((std::size_t{1} << 18) / stride, 1),
                                       image->rows);
  // The data of the chunks is gathered into up to 256 KB at a time for zlib,
  // so that each call inflates long stretches instead of a chunk at most.
  const std::size_t staging_bytes =
      inflated ? 0 : std::min<std::size_t>(std::size_t{1} << 18, state->run_end - state->run_start);
  std::size_t block_bytes = 0, total = 0;
  if (!CheckedMultiply(block_rows, stride, &block_bytes) ||
      !CheckedAdd(block_bytes, row_bytes, &total) || !CheckedAdd(total, staging_bytes, &total) ||
      (!inflated && (state->block = static_cast<unsigned char *>(AcquireMemory(total))) == nullptr))
    return false;
  unsigned char *previous = state->block + block_bytes;
  unsigned char *staging = previous + row_bytes;
  std::memset(previous, 0, row_bytes);
  z_stream zip{};
  // Window size from the stream's header, as libpng asks; the checksum is
  // computed here, faster than zlib does, and compared at the end.
  if (!inflated)
  {
    if (inflateInit2(&zip, 0) != Z_OK)
    {
      ReleasePNGBlock(state);
      return false;
    }
    (void)inflateValidate(&zip, 0);
  }
  std::uint32_t adler = 1;
  unsigned char last[4] = {}; // the last four bytes given to zlib before the staged ones
  bool staged_any = false;
  auto keep_last = [&last](const unsigned char *bytes, std::size_t count)
  {
    for (std::size_t i = count > 4 ? count - 4 : 0; i < count; i++)
    {
      std::memmove(last, last + 1, 3);
      last[3] = bytes[i];
    }
  };
  std::size_t at = inflated ? state->run_end : state->run_start; // the next chunk
  std::size_t data_at = inflated ? state->run_end : 0, left = 0; // the current chunk's unread data
  bool in_chunk = false;
  uLong crc = 0;
  // The current chunk ends: its CRC must match.
  auto close_chunk = [&]() -> bool
  {
    in_chunk = false;
    at = data_at + 4;
    return GetPNGLong(data + data_at) == static_cast<std::uint32_t>(crc);
  };
  // Gives zlib the next stretch of data, each chunk's CRC checked as it is
  // gathered; false at the end of the run or a bad CRC.
  auto next_input = [&]() -> bool
  {
    if (staged_any)
      keep_last(staging, static_cast<std::size_t>(zip.next_in - staging));
    std::size_t staged = 0;
    while (staged < staging_bytes)
    {
      if (left == 0)
      {
        if (in_chunk && !close_chunk())
          return false;
        if (at >= state->run_end)
          break;
        left = GetPNGLong(data + at);
        crc = crc32(0L, data + at + 4, 4);
        data_at = at + 8;
        in_chunk = true;
        continue;
      }
      const std::size_t piece = std::min(left, staging_bytes - staged);
      crc = crc32(crc, data + data_at, static_cast<uInt>(piece));
      std::memcpy(staging + staged, data + data_at, piece);
      staged += piece;
      data_at += piece;
      left -= piece;
    }
    if (staged == 0)
      return false;
    staged_any = true;
    zip.next_in = staging;
    zip.avail_in = static_cast<uInt>(staged);
    return true;
  };
  // The rows go straight into the cache's memory when it has some: it is
  // taken uncleared, and every row is written, or the rows not written are
  // cleared before the caller reads the datastream again. The last row goes
  // through the pixel methods, which leave the image bound to it as a
  // row-by-row read does.
  const std::size_t columns = image->columns;
  // A streamed read hands each row to its handler through the pixel methods.
  PixelPacket *direct = image->blob->stream == nullptr ? OpenCacheForOverwrite(image) : nullptr;
  IndexPacket *direct_indexes = direct != nullptr ? image->cache->indexes : nullptr;
  std::size_t stored = 0; // rows in the pixels so far
  // Stores row j of the block, unfiltered, as image row stored.
  auto store = [&](std::size_t j) -> bool
  {
    const unsigned char *samples = state->block + j * stride + 1;
    if (direct != nullptr && stored + 1 < image->rows)
    {
      const std::size_t offset = stored * columns;
      StorePNGRow(image, layout, samples, state->quantum, direct + offset,
                  direct_indexes != nullptr ? direct_indexes + offset : nullptr, exception);
    }
    else
    {
      PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(stored), image->columns, 1);
      if (q == nullptr)
        return false;
      StorePNGRow(image, layout, samples, state->quantum, q, GetIndexes(image), exception);
      if (!SyncImagePixels(image))
        return false;
    }
    stored++;
    return true;
  };
  bool ok = true, ended = false;
  for (std::size_t y = 0; ok && y < image->rows;)
  {
    const std::size_t rows = std::min<std::size_t>(block_rows, image->rows - y);
    zip.next_out = state->block;
    zip.avail_out = inflated ? 0 : static_cast<uInt>(rows * stride);
    while (ok && zip.avail_out != 0)
    {
      if (ended || (zip.avail_in == 0 && !next_input()))
        ok = false;
      else
      {
        const int status = inflate(&zip, Z_NO_FLUSH);
        ended = status == Z_STREAM_END;
        ok = ended || status == Z_OK;
      }
    }
    if (ok && !inflated)
      adler = png_unfilter::UpdateAdler32(adler, state->block, rows * stride);
    // Rows with the same filter go in pairs; each row is stored while it is
    // still in the processor's cache.
    for (std::size_t j = 0; ok && j < rows; j++)
    {
      unsigned char *row = state->block + j * stride;
      const unsigned char *above = j == 0 ? previous : row + 1 - stride;
      ok = row[0] <= PNGFilterPaeth;
      if (ok && j + 1 < rows && row[stride] == row[0])
      {
        png_unfilter::UnfilterRowPair(row[0], row + 1, above, row + 1 + stride, row_bytes,
                                      channels);
        ok = store(j) && store(j + 1);
        j++;
      }
      else if (ok)
      {
        png_unfilter::UnfilterRow(row[0], row + 1, above, row_bytes, channels);
        ok = store(j);
      }
    }
    y += rows;
    if (ok)
      std::memcpy(previous, state->block + (rows - 1) * stride + 1, row_bytes);
    ReleasePNGPagesBefore(state, data_at);
  }
  // The stream must end now, without another byte of output, at the end of
  // a chunk that closes the run.
  unsigned char spare[64];
  while (ok && !inflated && !ended)
  {
    zip.next_out = spare;
    zip.avail_out = sizeof(spare);
    if (zip.avail_in == 0 && !next_input())
      ok = false;
    else
    {
      const int status = inflate(&zip, Z_NO_FLUSH);
      ended = status == Z_STREAM_END;
      ok = (ended || status == Z_OK) && zip.avail_out == sizeof(spare);
    }
  }
  if (ok && staged_any)
    keep_last(staging, static_cast<std::size_t>(zip.next_in - staging));
  // Gathering may have closed the last chunk already.
  ok = ok && (inflated || (GetPNGLong(last) == adler && zip.avail_in == 0 && left == 0 &&
                           (!in_chunk || close_chunk()) && at == state->run_end));
  if (!inflated)
    (void)inflateEnd(&zip);
  else if (ok)
    png_whole_stream_reads++;
  ReleasePNGBlock(state);
  if (!ok && direct != nullptr && stored < image->rows)
  {
    // The rows not stored read as zero, as in a cache opened as usual.
    const std::size_t offset = stored * columns, count = (image->rows - stored) * columns;
    std::memset(static_cast<void *>(direct + offset), 0, count * sizeof(PixelPacket));
    if (direct_indexes != nullptr)
      std::memset(direct_indexes + offset, 0, count * sizeof(IndexPacket));
  }
  return ok;
}

void SetPNGWholeStreamInflate(bool enabled)
{
  png_whole_stream_inflate = enabled;
}

unsigned long GetPNGWholeStreamInflates()
{
  return png_whole_stream_reads.load();
}
