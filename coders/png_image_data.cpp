// The PNG decoder's own reading of the image data: for 8-bit gray, gray and
// alpha, RGB and RGBA datastreams held in memory, the run of IDAT chunks is
// inflated (whole, with libdeflate, or a window of rows at a time with zlib)
// and unfiltered here, and the rows go straight into the pixel cache; libpng
// reads the other chunks.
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
      static_cast<std::size_t>(offset) > GetBlobExtent(blob))
    return false;
  const unsigned char *data = blob->data;
  std::size_t at = static_cast<std::size_t>(offset);
  // IHDR first, as libpng requires.
  if (!HoldPNGBytes(state, at, 8 + 13 + 4) || GetPNGLong(data + at) != 13 ||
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
  // A file area holds the chunk headers only while they are looked at; the
  // first byte of the first data is kept aside.
  bool in_run = false;
  int first_byte = -1;
  state->run_bytes = state->run_pieces = state->run_single = 0;
  bool ended = false; // the data ended (or could not come in) at a chunk
  while (!(ended = !HoldPNGBytes(state, at, 12)))
  {
    const std::uint32_t length = GetPNGLong(data + at);
    const bool idat = GetPNGLong(data + at + 4) == kPNGChunkTypeIDAT;
    if (length > 0x7fffffffU || length > GetBlobExtent(blob) - at - 12)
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
      if (length != 0)
      {
        // zlib holds a window smaller than 32 KB to the size the stream's
        // header gives only across its calls, so such a stream could inflate
        // here where libpng's row-sized calls fail: only deflate with the
        // full window.
        if (first_byte == -1 && !HoldPNGBytes(state, at + 8, 1))
          return false;
        if (first_byte == -1)
          first_byte = data[at + 8];
        state->run_pieces++;
        state->run_single = at + 8;
        state->run_bytes += length;
      }
    }
    else if (std::memcmp(data + at + 4, "IEND", 4) == 0)
      return false;
    at += 12 + std::size_t{length};
    ReleasePNGPagesBefore(state, at);
  }
  // Blocks given back while looking come in again as they are read.
  state->released = 0;
  // A run that goes on to the end of the data is a run too; data that could
  // not come in ends nothing.
  if (!in_run || (ended && at + 12 <= GetBlobExtent(blob)))
    return false;
  state->run_end = at;
  if (first_byte != 0x78)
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
// The window of rows inflated at a time, and the most rows a whole inflate
// may put beside the pixels: about 256 KB, long enough for inflate's fast loop
// and short enough that the rows are still in the processor's cache when
// they are unfiltered.
constexpr std::size_t kPNGWindowBytes = std::size_t{1} << 18;

// The data of a chunk is checked and gathered this much at a time.
constexpr std::size_t kPNGGatherPiece = std::size_t{1} << 20;

// The outcome of inflating the whole image data at once.
enum class WholeInflate
{
  kDone,     // every filtered row is in the output
  kUseZlib,  // not tried (room, switch): inflate a window of rows at a time with zlib instead
  kFallBack, // the chunks or the stream are not what libpng takes quietly
};

// Inflates the data of the run of IDAT chunks, each chunk's CRC checked, in
// one call with libdeflate into output, which must then hold exactly
// output_bytes: every filtered row. Its Adler-32 must match (libdeflate checks
// it) and it must take every byte of the run. The data of several chunks is
// gathered first into room when it fits there, or else into a block of its
// own charged to the working memory; a file view's data is gathered into
// room when it fits, so that its pages are given back as the gathering
// passes them.
WholeInflate InflateWholePNGImageData(PNGReadState *state, unsigned char *output,
                                      std::size_t output_bytes, unsigned char *room,
                                      std::size_t room_bytes)
{
  if (!png_whole_stream_inflate.load())
    return WholeInflate::kUseZlib;
  const BlobInfo *blob = state->image->blob;
  const unsigned char *data = blob->data;
  // FindPNGImageData checked that each chunk lies inside the blob.
  const std::size_t input_bytes = state->run_bytes, pieces = state->run_pieces;
  const unsigned char *single = data + state->run_single;
  const bool fits = room != nullptr && input_bytes <= room_bytes;
  // A file area brings the data in as it is gathered, and gives it back
  // behind.
  const bool from_file = blob->mapped || blob->file_area != nullptr;
  const bool gather = pieces > 1 || from_file;
  MemoryCharge charge;
  // Pixel memory, which a process that reads many pictures touches once;
  // every byte is written before it is read.
  unsigned char *own = nullptr;
  std::size_t own_mapped = 0;
  if (gather && !fits)
  {
    if (!charge.Acquire(input_bytes) ||
        (room = own = static_cast<unsigned char *>(
             AcquirePixelMemory(input_bytes, &own_mapped, false))) == nullptr)
      return WholeInflate::kUseZlib;
  }
  WholeInflate outcome = WholeInflate::kDone;
  std::size_t filled = 0;
  for (std::size_t at = state->run_start; outcome == WholeInflate::kDone && at < state->run_end;)
  {
    if (!HoldPNGBytes(state, at, 8))
    {
      outcome = WholeInflate::kFallBack;
      break;
    }
    // The data in pieces, so that a file area holds a block or so of it at a
    // time.
    const std::size_t length = GetPNGLong(data + at);
    uLong crc = crc32(0L, data + at + 4, 4);
    for (std::size_t done = 0; outcome == WholeInflate::kDone && done < length;)
    {
      const std::size_t piece = std::min(length - done, kPNGGatherPiece);
      const std::size_t from = at + 8 + done;
      if (!HoldPNGBytes(state, from, piece))
      {
        outcome = WholeInflate::kFallBack;
        break;
      }
      crc = crc32(crc, data + from, static_cast<uInt>(piece));
      if (gather)
      {
        std::memcpy(room + filled, data + from, piece);
        filled += piece;
        ReleasePNGPagesBefore(state, from + piece);
      }
      done += piece;
    }
    if (outcome == WholeInflate::kDone &&
        (!HoldPNGBytes(state, at + 8 + length, 4) ||
         GetPNGLong(data + at + 8 + length) != static_cast<std::uint32_t>(crc)))
      outcome = WholeInflate::kFallBack;
    at += 12 + length;
  }
  libdeflate_decompressor *inflater =
      outcome == WholeInflate::kDone ? libdeflate_alloc_decompressor() : nullptr;
  if (outcome == WholeInflate::kDone && inflater == nullptr)
    outcome = WholeInflate::kUseZlib;
  if (inflater != nullptr)
  {
    std::size_t used = 0, made = 0;
    const libdeflate_result result = libdeflate_zlib_decompress_ex(
        inflater, gather ? room : single, input_bytes, output, output_bytes, &used, &made);
    libdeflate_free_decompressor(inflater);
    if (result != LIBDEFLATE_SUCCESS || used != input_bytes || made != output_bytes)
      outcome = WholeInflate::kFallBack;
  }
  if (own != nullptr)
    RelinquishPixelMemory(own, own_mapped);
  ReleasePNGPagesBefore(state, state->run_end);
  return outcome;
}

} // namespace

// Reads the run of IDAT chunks from the blob's memory into the image's
// pixels: each chunk's CRC checked, the rows inflated, unfiltered and stored
// as the libpng path stores them. False, with nothing recorded, at anything
// libpng would report or treat otherwise (a CRC error, a zlib error, a stream
// that ends early, runs on past the image or leaves data in the run, an
// unknown filter, a row the pixels refuse): the caller then reads the
// datastream again with libpng alone.
//
// Beside the pixels the decode takes a few rows. The rows but the last are
// written as one band, straight into the cache's memory when it has some
// (the row writer's direct route). When their filtered form fits in that
// band (up to three samples a pixel), the whole stream is inflated at once
// into its tail, the compressed data gathered in its head, and the rows are
// unfiltered and stored front to back: a row whose data the stored pixels
// would reach is unfiltered in a copy, and the last few rows, which the
// pixels above them reach before they are read, are copied aside first. Rows
// that fit in the window are inflated whole into a block of their own; any
// others, zlib inflates a window of rows at a time.
bool DecodePNGImageData(PNGReadState *state, const PNGRowLayout &layout, unsigned int channels,
                        ExceptionInfo *exception)
{
  Image *image = state->image;
  const unsigned char *data = image->blob->data;
  const std::size_t row_bytes = static_cast<std::size_t>(image->columns) * channels;
  const std::size_t stride = row_bytes + 1;
  const std::size_t columns = image->columns, rows = image->rows;
  std::size_t output_bytes = 0, pixel_row_bytes = 0, band_bytes = 0;
  if (stride > (std::size_t{1} << 30) || !CheckedMultiply(rows, stride, &output_bytes) ||
      !CheckedMultiply(columns, sizeof(PixelPacket), &pixel_row_bytes) ||
      !CheckedMultiply(rows - 1, pixel_row_bytes, &band_bytes))
    return false;
  // The rows but the last go to one band when the writer puts it in the
  // cache's memory; every row is written, or the writer clears the rows not
  // written before the caller reads the datastream again.
  RowWriter writer(image);
  PixelPacket *band = nullptr;
  IndexPacket *band_indexes = nullptr;
  if (writer.Direct() && rows > 1)
  {
    if ((band = writer.Begin(0, static_cast<unsigned long>(rows - 1))) == nullptr)
      return false;
    band_indexes = writer.Indexes();
  }
  std::size_t stored = 0; // rows in the pixels so far
  auto finish = [&](bool ok) -> bool
  {
    ReleasePNGBlock(state);
    return ok;
  };
  // The block: a zero row above the first, two rows to unfilter copies in,
  // then the filtered rows when they are not in the band (or the last ones
  // when they are) and, for zlib, up to 256 KB of the chunks' data gathered
  // so that each call inflates long stretches.
  auto allocate_block = [&](std::size_t filtered_bytes, std::size_t staging_bytes) -> bool
  {
    std::size_t total = 0;
    return CheckedMultiply(stride, std::size_t{2}, &total) &&
           CheckedAdd(total, row_bytes, &total) && CheckedAdd(total, filtered_bytes, &total) &&
           CheckedAdd(total, staging_bytes, &total) &&
           (state->block = static_cast<unsigned char *>(AcquireMemory(total))) != nullptr;
  };
  // In place, the filtered rows end where the band does, and the rows from
  // aside on are copied aside: the pixels of the rows above them reach them.
  const bool in_place_room =
      band != nullptr && output_bytes <= band_bytes && pixel_row_bytes > stride;
  const std::size_t tail = in_place_room ? band_bytes - output_bytes : 0;
  const std::size_t aside =
      in_place_room ? std::min(rows, tail / (pixel_row_bytes - stride) + 1) : rows;
  unsigned char *filtered = nullptr;
  WholeInflate whole = WholeInflate::kUseZlib;
  bool in_place = false;
  if (in_place_room)
  {
    auto *memory = reinterpret_cast<unsigned char *>(band);
    whole = InflateWholePNGImageData(state, memory + tail, output_bytes, memory, tail);
    in_place = whole == WholeInflate::kDone;
    if (whole == WholeInflate::kFallBack ||
        (in_place && !allocate_block((rows - aside) * stride, 0)))
      return finish(false);
    if (in_place)
    {
      filtered = memory + tail;
      std::memcpy(state->block + row_bytes + 2 * stride, filtered + aside * stride,
                  (rows - aside) * stride);
    }
  }
  else if (output_bytes <= kPNGWindowBytes)
  {
    if (!allocate_block(output_bytes, 0))
      return finish(false);
    filtered = state->block + row_bytes + 2 * stride;
    whole = InflateWholePNGImageData(state, filtered, output_bytes, nullptr, 0);
    if (whole == WholeInflate::kFallBack)
      return finish(false);
    if (whole == WholeInflate::kUseZlib)
      ReleasePNGBlock(state);
  }
  const bool inflated = whole == WholeInflate::kDone;
  const std::size_t block_rows =
      inflated ? rows
               : std::min<std::size_t>(std::max<std::size_t>(kPNGWindowBytes / stride, 1), rows);
  const std::size_t staging_bytes =
      inflated ? 0 : std::min(kPNGWindowBytes, state->run_end - state->run_start);
  if (state->block == nullptr)
  {
    if (!allocate_block(block_rows * stride, staging_bytes))
      return finish(false);
    filtered = state->block + row_bytes + 2 * stride;
  }
  unsigned char *previous = state->block;
  unsigned char *const scratch[2] = {previous + row_bytes, previous + row_bytes + stride};
  unsigned char *const set_aside = scratch[1] + stride;
  unsigned char *staging =
      inflated ? nullptr : state->block + row_bytes + 2 * stride + block_rows * stride;
  std::memset(previous, 0, row_bytes);
  z_stream zip{};
  // Window size from the stream's header, as libpng asks; the checksum is
  // computed here, faster than zlib does, and compared at the end.
  if (!inflated)
  {
    if (inflateInit2(&zip, 0) != Z_OK)
      return finish(false);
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
    return HoldPNGBytes(state, data_at, 4) &&
           GetPNGLong(data + data_at) == static_cast<std::uint32_t>(crc);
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
        if (!HoldPNGBytes(state, at, 8))
          return false;
        left = GetPNGLong(data + at);
        crc = crc32(0L, data + at + 4, 4);
        data_at = at + 8;
        in_chunk = true;
        continue;
      }
      const std::size_t piece = std::min(left, staging_bytes - staged);
      if (!HoldPNGBytes(state, data_at, piece))
        return false;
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
  // Stores an unfiltered row as image row stored.
  auto store = [&](const unsigned char *samples) -> bool
  {
    if (band != nullptr && stored + 1 < rows)
    {
      const std::size_t offset = stored * columns;
      StorePNGRow(image, layout, samples, state->quantum, band + offset,
                  band_indexes != nullptr ? band_indexes + offset : nullptr, exception);
      stored++;
      return stored + 1 < rows || writer.End();
    }
    PixelPacket *q = writer.Begin(static_cast<unsigned long>(stored));
    if (q == nullptr)
      return false;
    StorePNGRow(image, layout, samples, state->quantum, q, writer.Indexes(), exception);
    if (!writer.End())
      return false;
    stored++;
    return true;
  };
  // Filtered row j of the current window (in place, of the image).
  auto filtered_row = [&](std::size_t j) -> unsigned char *
  { return in_place && j >= aside ? set_aside + (j - aside) * stride : filtered + j * stride; };
  // In place, whether storing rows up to (not including) end would reach
  // the filtered data of row first: then it is unfiltered in a copy.
  auto reaches = [&](std::size_t first, std::size_t end)
  { return in_place && first < aside && end * pixel_row_bytes > tail + first * stride; };
  const unsigned char *above = previous; // the unfiltered row above the next
  unsigned int turn = 0;                 // the scratch row the next copy goes to
  bool ok = true, ended = false;
  for (std::size_t y = 0; ok && y < rows;)
  {
    const std::size_t count = std::min<std::size_t>(block_rows, rows - y);
    zip.next_out = filtered;
    zip.avail_out = inflated ? 0 : static_cast<uInt>(count * stride);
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
      adler = png_unfilter::UpdateAdler32(adler, filtered, count * stride);
    // Rows with the same filter go in pairs; each row is stored while it is
    // still in the processor's cache.
    for (std::size_t j = 0; ok && j < count; j++)
    {
      unsigned char *row = filtered_row(j);
      ok = row[0] <= PNGFilterPaeth;
      if (!ok)
        break;
      const std::size_t first = y + j;
      unsigned char *next = j + 1 < count ? filtered_row(j + 1) : nullptr;
      if (next != nullptr && next[0] == row[0] && !reaches(first, first + 2))
      {
        png_unfilter::UnfilterRowPair(row[0], row + 1, above, next + 1, row_bytes, channels);
        ok = store(row + 1) && store(next + 1);
        above = next + 1;
        j++;
        continue;
      }
      if (reaches(first, first + 1))
      {
        std::memcpy(scratch[turn], row, stride);
        row = scratch[turn];
        turn ^= 1U;
      }
      png_unfilter::UnfilterRow(row[0], row + 1, above, row_bytes, channels);
      ok = store(row + 1);
      above = row + 1;
    }
    y += count;
    if (ok && !inflated)
    {
      std::memcpy(previous, above, row_bytes);
      above = previous;
    }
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
  return finish(ok);
}

void SetPNGWholeStreamInflate(bool enabled)
{
  png_whole_stream_inflate = enabled;
}

unsigned long GetPNGWholeStreamInflates()
{
  return png_whole_stream_reads.load();
}
