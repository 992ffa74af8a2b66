// The PNG decoder's own reading of the image data: for 8-bit gray, gray and
// alpha, RGB and RGBA datastreams held in memory, the run of IDAT chunks is
// inflated (whole, with libdeflate, or a window of rows at a time with ISA-L)
// and unfiltered here, and the rows go straight into the pixel cache; libpng
// reads the other chunks.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <isa-l/igzip_lib.h>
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
// The road setting, and the datastreams each road has read.
std::atomic<PNGReadRoute> png_read_route{PNGReadRoute::Automatic};
std::atomic<unsigned long> png_road_reads[4]{};
} // namespace

PNGReadRoute SetPNGReadRoute(PNGReadRoute route)
{
  return png_read_route.exchange(route);
}

PNGReadRoute GetPNGReadRoute()
{
  return png_read_route.load(std::memory_order_relaxed);
}

unsigned long GetPNGReadRouteCount(PNGReadRoute route)
{
  return route == PNGReadRoute::Automatic ? 0 : png_road_reads[static_cast<int>(route)].load();
}

void CountPNGRead(PNGReadRoute route)
{
  png_road_reads[static_cast<int>(route)]++;
}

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

namespace
{
// The chunk headers of a datastream, read where they lie. Of a file area,
// whose blocks the decoding brings in once, the headers come straight from
// the file: a stretch at a time after a short chunk, so that one read serves
// every header in it, and the header alone after a long one. Either way the
// reads follow the size of the file, not its count of chunks. A file stream
// (a ping's) is read through its own buffer, and its position is put back
// when the walk ends.
class PNGChunkHeaders
{
public:
  explicit PNGChunkHeaders(Image *image)
      : image_(image), stream_(GetBlobStreamType(image) != MemoryStream),
        data_(stream_ ? nullptr : GetBlobStreamData(image)),
        extent_(stream_ ? static_cast<std::size_t>(std::max<SignedSize>(GetBlobSize(image), 0))
                        : GetBlobExtent(image->blob)),
        from_file_(!stream_ && image->blob->file_area != nullptr), position_(TellBlob(image))
  {
  }
  ~PNGChunkHeaders()
  {
    if (stream_ && position_ >= 0)
      (void)SeekBlob(image_, position_, SEEK_SET);
  }
  PNGChunkHeaders(const PNGChunkHeaders &) = delete;
  PNGChunkHeaders &operator=(const PNGChunkHeaders &) = delete;

  // The count bytes (at most 32) at offset at, or null when they lie past the
  // end or cannot be read. after_short says the chunk before them was short.
  const unsigned char *Get(std::size_t at, std::size_t count, bool after_short)
  {
    if (at > extent_ || count > extent_ - at || count > sizeof(single_))
      return nullptr;
    if (stream_)
      return SeekBlob(image_, static_cast<SignedSize>(at), SEEK_SET) ==
                         static_cast<SignedSize>(at) &&
                     ReadBlob(image_, count, single_) == count
                 ? single_
                 : nullptr;
    if (!from_file_)
      return data_ + at;
    if (at >= start_ && at - start_ + count <= filled_)
      return stretch_.get() + (at - start_);
    if (after_short && stretch_ == nullptr)
      stretch_.reset(new (std::nothrow) unsigned char[kStretchBytes]);
    const std::size_t wanted =
        after_short && stretch_ != nullptr ? std::min(kStretchBytes, extent_ - at) : count;
    unsigned char *into = wanted > count ? stretch_.get() : single_;
    if (!PeekBlobBytes(image_, at, wanted, into))
      return nullptr;
    if (into == single_)
      return single_;
    start_ = at;
    filled_ = wanted;
    return into;
  }

  std::size_t Extent() const { return extent_; }

private:
  Image *image_;
  bool stream_;
  const unsigned char *data_;
  std::size_t extent_;
  bool from_file_;
  SignedSize position_;
  // Large enough that a run of short chunks costs a read per 64 KB of them.
  static constexpr std::size_t kStretchBytes = std::size_t{64} << 10;
  std::unique_ptr<unsigned char[]> stretch_;
  std::size_t start_ = 0, filled_ = 0; // the bytes of the file the stretch holds
  unsigned char single_[32];           // bytes read alone
};

// A chunk shorter than this is followed by a stretch of the file, not a
// header alone.
constexpr std::size_t kPNGShortChunk = std::size_t{4} << 10;
} // namespace

// Looks in a datastream held in memory, from the blob's position, for its
// run of IDAT chunks. For a read, also for what the decoder may read itself:
// a header of a kind PNGFastChannels takes and chunks none longer than
// libpng accepts without a warning. Sets up the stand-in chunk and answers
// whether substituting is possible.
bool FindPNGImageData(PNGReadState *state, bool ping)
{
  Image *image = state->image;
  if (image->blob == nullptr)
    return false;
  // A ping walks the chunks of a file stream too; the decoder reads image
  // data held in memory alone.
  const StreamType type = GetBlobStreamType(image);
  if (type != MemoryStream && !(ping && type == FileStream))
    return false;
  const SignedSize offset = TellBlob(image);
  if (offset < 0 || (type == MemoryStream && GetBlobStreamData(image) == nullptr))
    return false;
  PNGChunkHeaders headers(image);
  std::size_t at = static_cast<std::size_t>(offset);
  // IHDR first, as libpng requires.
  const unsigned char *ihdr = headers.Get(at, 8 + 13 + 4, true);
  if (ihdr == nullptr || GetPNGLong(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0)
    return false;
  const unsigned char *header = ihdr + 8;
  const std::uint32_t width = GetPNGLong(header), height = GetPNGLong(header + 4);
  const unsigned int channels =
      PNGFastChannels(width, height, header[8], header[9], header[12], header[10], header[11]);
  if (channels == 0 && !ping)
    return false;
  // libpng warns of an IDAT chunk longer than both its chunk limit and what
  // the rows with their filter bytes and deflate's overhead could need: a
  // run whose chunks are all within that length draws no warning, and any
  // other goes to libpng.
  const std::uint64_t row_factor = std::uint64_t{width} * channels + 1;
  std::uint64_t longest = 0x7fffffffU;
  if (height <= 0xffffffffU / row_factor)
  {
    longest = height * row_factor;
    longest += 6 + 5 * (longest / std::min<std::uint64_t>(row_factor, 32566) + 1);
    longest = std::min<std::uint64_t>(longest, 0x7fffffffU);
  }
  const png_alloc_size_t chunk_limit = png_get_chunk_malloc_max(state->png);
  if (chunk_limit == 0 || chunk_limit >= 0x7fffffffU)
    longest = 0x7fffffffU;
  else
    longest = std::max<std::uint64_t>(longest, chunk_limit);
  // The chunk headers are looked at where they lie; the first byte of the
  // first data is kept aside.
  bool in_run = false, after_short = true;
  int first_byte = -1;
  state->run_bytes = state->run_pieces = state->run_single = 0;
  bool ended = false; // the data ended (or could not come in) at a chunk
  for (;;)
  {
    const unsigned char *head = headers.Get(at, 12, after_short);
    if ((ended = head == nullptr))
      break;
    const std::uint32_t length = GetPNGLong(head);
    const bool idat = GetPNGLong(head + 4) == kPNGChunkTypeIDAT;
    if (length > 0x7fffffffU || length > headers.Extent() - at - 12)
      return false;
    if (in_run && !idat)
      break;
    if (idat)
    {
      if (length > longest && !ping)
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
        if (first_byte == -1)
        {
          const unsigned char *first = headers.Get(at + 8, 1, after_short);
          if (first == nullptr)
            return false;
          first_byte = *first;
        }
        state->run_pieces++;
        state->run_single = at + 8;
        state->run_bytes += length;
      }
    }
    else if (std::memcmp(head + 4, "IEND", 4) == 0)
      return false;
    after_short = length < kPNGShortChunk;
    at += 12 + std::size_t{length};
  }
  state->released = 0;
  // A run that goes on to the end of the data is a run too; data that could
  // not come in ends nothing.
  if (!in_run || (ended && at + 12 <= headers.Extent()))
    return false;
  state->run_end = at;
  if (first_byte != 0x78 && !ping)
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

// The most compressed data gathered into a block of its own for a whole
// inflate: more is read through the window instead (as fast, with ISA-L), so
// that the decode holds the pixels and no more than a few megabytes beside them.
constexpr std::size_t kPNGGatherMost = std::size_t{4} << 20;

// The outcome of inflating the whole image data at once.
enum class WholeInflate
{
  kDone,       // every filtered row is in the output
  kUseWindows, // not tried (room), or the stream is not exactly the rows: inflate
               // a window of rows at a time instead
  kFallBack,   // the chunks are not what libpng takes quietly
};

// Inflates the data of the run of IDAT chunks, each chunk's CRC checked, in
// one call with libdeflate into output, which must then hold exactly
// output_bytes: every filtered row. Its Adler-32 must match (libdeflate checks
// it) and it must take every byte of the run. The data of several chunks is
// gathered first into room when it fits there, or else into a block of its
// own charged to the working memory when it is no larger than
// kPNGGatherMost; a file view's data is gathered into
// room when it fits, so that its pages are given back as the gathering
// passes them.
WholeInflate InflateWholePNGImageData(PNGReadState *state, unsigned char *output,
                                      std::size_t output_bytes, unsigned char *room,
                                      std::size_t room_bytes)
{
  const unsigned char *data = GetBlobStreamData(state->image);
  // FindPNGImageData checked that each chunk lies inside the blob.
  const std::size_t input_bytes = state->run_bytes, pieces = state->run_pieces;
  const unsigned char *single = data + state->run_single;
  const bool fits = room != nullptr && input_bytes <= room_bytes;
  // A file area brings the data in as it is gathered, and gives it back
  // behind.
  const bool from_file = IsBlobFileView(state->image);
  const bool gather = pieces > 1 || from_file;
  WorkingMemoryCharge charge;
  // Pixel memory, which a process that reads many pictures touches once;
  // every byte is written before it is read.
  PixelMemoryBlock own;
  if (gather && !fits)
  {
    if (input_bytes > kPNGGatherMost || !charge.Acquire(input_bytes) ||
        !own.Acquire(input_bytes, false))
      return WholeInflate::kUseWindows;
    room = own.data();
  }
  WholeInflate outcome = WholeInflate::kDone;
  std::size_t filled = 0;
  for (std::size_t at = state->run_start; outcome == WholeInflate::kDone && at < state->run_end;)
  {
    // Empty chunks give back what they pass too.
    if (gather)
      ReleasePNGPagesBefore(state, at);
    if (!HoldPNGBytes(state, at, 8))
    {
      outcome = WholeInflate::kFallBack;
      break;
    }
    // The data in pieces, so that a file area holds a block or so of it at a
    // time.
    const std::size_t length = GetPNGLong(data + at);
    std::uint32_t crc = libdeflate_crc32(0, data + at + 4, 4);
    for (std::size_t done = 0; outcome == WholeInflate::kDone && done < length;)
    {
      const std::size_t piece = std::min(length - done, kPNGGatherPiece);
      const std::size_t from = at + 8 + done;
      if (!HoldPNGBytes(state, from, piece))
      {
        outcome = WholeInflate::kFallBack;
        break;
      }
      crc = libdeflate_crc32(crc, data + from, piece);
      if (gather)
      {
        std::memcpy(room + filled, data + from, piece);
        filled += piece;
        ReleasePNGPagesBefore(state, from + piece);
      }
      done += piece;
    }
    if (outcome == WholeInflate::kDone &&
        (!HoldPNGBytes(state, at + 8 + length, 4) || GetPNGLong(data + at + 8 + length) != crc))
      outcome = WholeInflate::kFallBack;
    at += 12 + length;
  }
  libdeflate_decompressor *inflater =
      outcome == WholeInflate::kDone ? libdeflate_alloc_decompressor() : nullptr;
  if (outcome == WholeInflate::kDone && inflater == nullptr)
    outcome = WholeInflate::kUseWindows;
  if (inflater != nullptr)
  {
    std::size_t used = 0, made = 0;
    const libdeflate_result result = libdeflate_zlib_decompress_ex(
        inflater, gather ? room : single, input_bytes, output, output_bytes, &used, &made);
    libdeflate_free_decompressor(inflater);
    // The window's reading tells a stream that runs on past the rows, ends
    // early or is damaged as libpng would.
    if (result != LIBDEFLATE_SUCCESS || used != input_bytes || made != output_bytes)
      outcome = WholeInflate::kUseWindows;
  }
  own.Release();
  ReleasePNGPagesBefore(state, state->run_end);
  return outcome;
}

// The sizes of the image's rows: filtered (with their filter byte) and
// inflated all together, in pixels, and of the band of every row but the
// last. False when they overflow or a filtered row passes 1 GB.
struct PNGRowSizes
{
  std::size_t row_bytes, stride, output_bytes, pixel_row_bytes, band_bytes;
};

bool MeasurePNGRows(const Image *image, unsigned int channels, PNGRowSizes *sizes)
{
  sizes->row_bytes = static_cast<std::size_t>(image->columns) * channels;
  sizes->stride = sizes->row_bytes + 1;
  const std::size_t rows = image->rows;
  return sizes->stride <= (std::size_t{1} << 30) &&
         CheckedMultiply(rows, sizes->stride, &sizes->output_bytes) &&
         CheckedMultiply(std::size_t{image->columns}, sizeof(PixelPacket),
                         &sizes->pixel_row_bytes) &&
         CheckedMultiply(rows - 1, sizes->pixel_row_bytes, &sizes->band_bytes);
}

// What both roads of the decoder's own reading share: the rows but the last
// go to one band when the writer puts it in the cache's memory; every row is
// written, or the writer clears the rows not written before the caller reads
// the datastream again. The block beside them holds a zero row above the
// first and two rows to unfilter copies in, then what the road keeps there.
class PNGImageRows
{
public:
  PNGImageRows(PNGReadState *state, const PNGRowLayout &layout, unsigned int channels,
               const PNGRowSizes &sizes, ExceptionInfo *exception)
      : state(state), sizes(sizes), channels(channels), columns(state->image->columns),
        rows(state->image->rows), layout_(layout), exception_(exception), writer_(state->image)
  {
  }

  // Begins the band when the writer has the cache's memory; false when the
  // pixels refuse it.
  bool BeginBand()
  {
    if (!writer_.Direct() || rows <= 1)
      return true;
    if ((band = writer_.Begin(0, static_cast<unsigned long>(rows - 1))) == nullptr)
      return false;
    band_indexes_ = writer_.Indexes();
    return true;
  }

  // Allocates the block with extra_bytes after its three rows and sets the
  // row above the first to zeros.
  bool AllocateBlock(std::size_t extra_bytes)
  {
    std::size_t total = 0;
    if (!CheckedMultiply(sizes.stride, std::size_t{2}, &total) ||
        !CheckedAdd(total, sizes.row_bytes, &total) || !CheckedAdd(total, extra_bytes, &total) ||
        (state->block = static_cast<unsigned char *>(AcquireMemory(total))) == nullptr)
      return false;
    previous_ = state->block;
    scratch_[0] = previous_ + sizes.row_bytes;
    scratch_[1] = scratch_[0] + sizes.stride;
    above_ = previous_;
    std::memset(previous_, 0, sizes.row_bytes);
    return true;
  }

  // Where the road's part of the block starts.
  unsigned char *Extra() const { return scratch_[1] + sizes.stride; }

  // Unfilters and stores rows y to y + count - 1, whose filtered form (filter
  // byte first) row_at(j) gives for the jth. reaches(first, end) says whether
  // storing the rows up to (not including) end would reach the filtered data
  // of row first: then it is unfiltered in a copy. Rows with the same filter
  // go in pairs; each row is stored while it is still in the processor's
  // cache. False at an unknown filter or a row the pixels refuse.
  template <class RowAt, class Reaches>
  bool UnfilterRows(std::size_t y, std::size_t count, RowAt row_at, Reaches reaches)
  {
    const std::size_t row_bytes = sizes.row_bytes;
    for (std::size_t j = 0; j < count; j++)
    {
      unsigned char *row = row_at(j);
      if (row[0] > PNGFilterPaeth)
        return false;
      const std::size_t first = y + j;
      unsigned char *next = j + 1 < count ? row_at(j + 1) : nullptr;
      if (next != nullptr && next[0] == row[0] && !reaches(first, first + 2))
      {
        png_unfilter::UnfilterRowPair(row[0], row + 1, above_, next + 1, row_bytes, channels);
        if (!Store(row + 1) || !Store(next + 1))
          return false;
        above_ = next + 1;
        j++;
        continue;
      }
      if (reaches(first, first + 1))
      {
        std::memcpy(scratch_[turn_], row, sizes.stride);
        row = scratch_[turn_];
        turn_ ^= 1U;
      }
      png_unfilter::UnfilterRow(row[0], row + 1, above_, row_bytes, channels);
      if (!Store(row + 1))
        return false;
      above_ = row + 1;
    }
    return true;
  }

  // Keeps the last unfiltered row as the row above the next window's first.
  void KeepRowAbove()
  {
    std::memcpy(previous_, above_, sizes.row_bytes);
    above_ = previous_;
  }

  PNGReadState *const state;
  const PNGRowSizes &sizes;
  const unsigned int channels;
  const std::size_t columns, rows;
  PixelPacket *band = nullptr; // rows 0 to rows - 2 in the cache's memory, or null

private:
  // Stores an unfiltered row as the next image row.
  bool Store(const unsigned char *samples)
  {
    Image *image = state->image;
    if (band != nullptr && stored_ + 1 < rows)
    {
      const std::size_t offset = stored_ * columns;
      StorePNGRow(image, layout_, samples, state->quantum, band + offset,
                  band_indexes_ != nullptr ? band_indexes_ + offset : nullptr, exception_);
      stored_++;
      return stored_ + 1 < rows || writer_.End();
    }
    PixelPacket *q = writer_.Begin(static_cast<unsigned long>(stored_));
    if (q == nullptr)
      return false;
    StorePNGRow(image, layout_, samples, state->quantum, q, writer_.Indexes(), exception_);
    if (!writer_.End())
      return false;
    stored_++;
    return true;
  }

  const PNGRowLayout &layout_;
  ExceptionInfo *const exception_;
  RowWriter writer_;
  IndexPacket *band_indexes_ = nullptr;
  std::size_t stored_ = 0;               // rows in the pixels so far
  unsigned char *previous_ = nullptr;    // the zero row, later the last row of a window
  unsigned char *scratch_[2] = {};       // rows to unfilter copies in
  const unsigned char *above_ = nullptr; // the unfiltered row above the next
  unsigned int turn_ = 0;                // the scratch row the next copy goes to
};

// How a road ended.
enum class RoadEnd
{
  kRead,     // every row is stored
  kFailed,   // the caller reads the datastream again with libpng
  kNotTaken, // nothing stored: the next road reads it
  kShort,    // the image data ended before the last row
};

// The whole road: the image data inflated in one call. When the filtered rows
// fit in the band (up to three samples a pixel), they are inflated into its
// tail, the compressed data gathered in its head, and the rows are
// unfiltered and stored front to back: a row whose data the stored pixels
// would reach is unfiltered in a copy, and the last few rows, which the
// pixels above them reach before they are read, are copied aside first.
// Rows that fit in the window are inflated into the block. Any others, or
// when the room for the gathered data cannot be had, the road is not taken.
RoadEnd ReadWholePNGImageData(PNGImageRows &image_rows)
{
  PNGReadState *state = image_rows.state;
  const PNGRowSizes &sizes = image_rows.sizes;
  const std::size_t rows = image_rows.rows, stride = sizes.stride;
  // In place, the filtered rows end where the band does, and the rows from
  // aside on are copied aside: the pixels of the rows above them reach them.
  const bool in_place = image_rows.band != nullptr && sizes.output_bytes <= sizes.band_bytes &&
                        sizes.pixel_row_bytes > stride;
  if (!in_place && sizes.output_bytes > kPNGWindowBytes)
    return RoadEnd::kNotTaken;
  const std::size_t tail = in_place ? sizes.band_bytes - sizes.output_bytes : 0;
  const std::size_t aside =
      in_place ? std::min(rows, tail / (sizes.pixel_row_bytes - stride) + 1) : rows;
  unsigned char *filtered = nullptr;
  if (in_place)
  {
    auto *memory = reinterpret_cast<unsigned char *>(image_rows.band);
    const WholeInflate whole =
        InflateWholePNGImageData(state, memory + tail, sizes.output_bytes, memory, tail);
    if (whole != WholeInflate::kDone)
      return whole == WholeInflate::kUseWindows ? RoadEnd::kNotTaken : RoadEnd::kFailed;
    if (!image_rows.AllocateBlock((rows - aside) * stride))
      return RoadEnd::kFailed;
    filtered = memory + tail;
    std::memcpy(image_rows.Extra(), filtered + aside * stride, (rows - aside) * stride);
  }
  else
  {
    if (!image_rows.AllocateBlock(sizes.output_bytes))
      return RoadEnd::kFailed;
    filtered = image_rows.Extra();
    const WholeInflate whole =
        InflateWholePNGImageData(state, filtered, sizes.output_bytes, nullptr, 0);
    if (whole == WholeInflate::kUseWindows)
      ReleasePNGBlock(state);
    if (whole != WholeInflate::kDone)
      return whole == WholeInflate::kUseWindows ? RoadEnd::kNotTaken : RoadEnd::kFailed;
  }
  unsigned char *const set_aside = image_rows.Extra();
  const std::size_t tail_rows_start = aside;
  const std::size_t pixel_row_bytes = sizes.pixel_row_bytes;
  const bool ok = image_rows.UnfilterRows(
      0, rows,
      [&](std::size_t j) -> unsigned char *
      {
        return in_place && j >= tail_rows_start ? set_aside + (j - tail_rows_start) * stride
                                                : filtered + j * stride;
      },
      [&](std::size_t first, std::size_t end)
      { return in_place && first < aside && end * pixel_row_bytes > tail + first * stride; });
  ReleasePNGPagesBefore(state, state->run_end);
  return ok ? RoadEnd::kRead : RoadEnd::kFailed;
}

// Whether the bytes at position at of the blob hold a chunk header that
// libpng reads without a word of its own: a type of four letters and a
// length within its chunk limit.
bool IsPlainPNGChunkHeader(PNGReadState *state, std::size_t at)
{
  unsigned char head[8];
  if (!PeekBlobBytes(state->image, at, sizeof(head), head))
    return false;
  for (int i = 4; i < 8; i++)
    if (!((head[i] >= 'A' && head[i] <= 'Z') || (head[i] >= 'a' && head[i] <= 'z')))
      return false;
  const png_alloc_size_t limit = png_get_chunk_malloc_max(state->png);
  const std::uint32_t length = GetPNGLong(head);
  return length <= 0x7fffffffU && (limit == 0 || length <= limit);
}

// After the last row libpng inflates the input it holds once more: the
// stream may end there; when more rows come out it warns that there is too
// much image data (after inflating them all, where this decoder stops), and
// when nothing does it inflates no further. This much input after the rows is
// looked at for the end or more rows.
constexpr std::size_t kPNGLookPastRows = std::size_t{1} << 16;

// ISA-L's routines may return with the upper halves of the vector registers
// in use; until they are cleared, every instruction of the SSE loops that
// follow (the unfiltering) waits on them, and those loops take twice as long.
inline void ClearUpperVectorState()
{
#if defined(__x86_64__)
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx)
    asm volatile("vzeroupper" ::: "memory");
#endif
}

// An empty stored block that begins on a byte: a header byte whose low three
// bits say "stored, not the last", its other bits padding, then a length of
// 0 and its complement.
constexpr unsigned char kEmptyStoredTail[4] = {0x00, 0x00, 0xff, 0xff};

// The empty stored blocks that follow one another from bytes on, up to end.
std::size_t CountEmptyStoredBlocks(const unsigned char *bytes, const unsigned char *end)
{
  // Eight of the zero-padded blocks zlib writes at a flush, compared at once.
  static constexpr unsigned char kEight[40] = {
      0, 0, 0, 0xff, 0xff, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0xff, 0xff,
      0, 0, 0, 0xff, 0xff, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0xff, 0xff};
  const unsigned char *p = bytes;
  for (;;)
  {
    while (end - p >= 40 && std::memcmp(p, kEight, sizeof(kEight)) == 0)
      p += sizeof(kEight);
    if (end - p < 5 || (p[0] & 7) != 0 || std::memcmp(p + 1, kEmptyStoredTail, 4) != 0)
      break;
    p += 5;
  }
  return static_cast<std::size_t>(p - bytes) / 5;
}

// Inflates a zlib stream piece by piece with ISA-L: the two-byte header is
// read here as zlib reads it (method 8, a window of at most 32 KB, the check
// bits right, no preset dictionary), ISA-L inflates the deflate data and
// checks the trailer's Adler-32 against the output.
//
// ISA-L reads the header of every block with some ceremony, which a stream
// of millions of empty stored blocks (a writer that flushes with nothing to
// flush) makes the bulk of the work. So when a piece of input inflated to
// less than half its size, the next piece is searched for long runs of such
// blocks: inflate stops where one starts, and when that is where a block
// begins (ISA-L waits for a header, with no bits held), the run is passed
// over here, as it gives no output. A run that turns out to lie inside a
// block is inflated as it is.
class ZlibStreamInflate
{
public:
  enum class Step
  {
    kMore,  // the input or the output ran out
    kEnd,   // the stream ended, its checksum matching
    kError, // the stream is damaged
  };

  bool Begin()
  {
    stream_.reset(new (std::nothrow) inflate_state);
    if (stream_ == nullptr)
      return false;
    isal_inflate_init(stream_.get());
    stream_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
    return true;
  }

  void SetInput(const unsigned char *bytes, std::size_t count)
  {
    stream_->next_in = const_cast<unsigned char *>(bytes);
    stream_->avail_in = static_cast<std::uint32_t>(count);
    search_ = may_search_ && given_ != 0 && made_ < given_ / 2;
    search_from_ = bytes;
    given_ = count;
    made_ = 0;
  }

  void SetOutput(unsigned char *bytes, std::size_t count)
  {
    stream_->next_out = bytes;
    stream_->avail_out = static_cast<std::uint32_t>(count);
  }

  // The input not yet inflated: at the end of the stream this counts the
  // whole bytes ISA-L read ahead and did not use.
  std::size_t InputLeft() const
  {
    std::size_t left = stream_->avail_in;
    if (ended_)
      left += static_cast<std::size_t>(std::max(stream_->read_in_length, 0)) / 8;
    return left;
  }

  std::size_t OutputLeft() const { return stream_->avail_out; }

  // From now on every block goes to ISA-L, so that what the input after the
  // rows holds is found as it comes.
  void InflateEveryBlock()
  {
    may_search_ = false;
    search_ = false;
  }

  Step Inflate()
  {
    inflate_state &stream = *stream_;
    if (ended_)
      return Step::kEnd;
    while (header_bytes_ < 2)
    {
      if (stream.avail_in == 0)
        return Step::kMore;
      header_[header_bytes_++] = *stream.next_in++;
      stream.avail_in--;
      const unsigned int method = header_[0], flags = header_[1];
      if (header_bytes_ == 2 && ((method & 0x0f) != 8 || (method >> 4) > 7 ||
                                 ((method << 8) | flags) % 31 != 0 || (flags & 0x20) != 0))
        return Step::kError;
    }
    // The input from a run of empty stored blocks on is held back.
    const std::uint32_t held = search_ ? HoldBackRun() : 0;
    stream.avail_in -= held;
    const std::uint32_t in_before = stream.avail_in, out_before = stream.avail_out;
    int status = ISAL_DECOMP_OK;
    if (in_before != 0 || held == 0)
    {
      status = isal_inflate(&stream);
      ClearUpperVectorState();
    }
    const bool at_run = held != 0 && stream.avail_in == 0;
    stream.avail_in += held;
    made_ += out_before - stream.avail_out;
    if (status != ISAL_DECOMP_OK)
      return Step::kError;
    if (stream.block_state == ISAL_BLOCK_FINISH)
    {
      ended_ = true;
      return Step::kEnd;
    }
    if (at_run)
    {
      const std::size_t blocks =
          CountEmptyStoredBlocks(stream.next_in, stream.next_in + stream.avail_in);
      if (AtBlockStart())
      {
        stream.next_in += blocks * 5;
        stream.avail_in -= static_cast<std::uint32_t>(blocks * 5);
        search_from_ = stream.next_in;
      }
      else
        search_from_ = stream.next_in + blocks * 5;
      return Step::kMore;
    }
    // Input and room for output, and nothing done: inflate is stuck.
    if (in_before != 0 && out_before != 0 && stream.avail_in == in_before + held &&
        stream.avail_out == out_before)
      return Step::kError;
    return Step::kMore;
  }

private:
  // A run of fewer blocks than this is left to ISA-L: the stop before it
  // costs about as much as ISA-L takes for the run.
  static constexpr std::size_t kLongRun = 1024;

  // The input from the first long run of empty stored blocks at or after
  // search_from_ on, or 0 when there is none.
  std::uint32_t HoldBackRun() const
  {
    const unsigned char *const start = stream_->next_in;
    const unsigned char *const end = start + stream_->avail_in;
    const unsigned char *from = std::max(search_from_, start);
    while (end - from >= 5)
    {
      // The tail of a block at from + 1 or later.
      const void *found = memmem(from + 1, static_cast<std::size_t>(end - from - 1),
                                 kEmptyStoredTail, sizeof(kEmptyStoredTail));
      if (found == nullptr)
        break;
      const unsigned char *run = static_cast<const unsigned char *>(found) - 1;
      const std::size_t blocks = CountEmptyStoredBlocks(run, end);
      if (blocks >= kLongRun)
        return static_cast<std::uint32_t>(end - run);
      // No block of a short run starts a long one.
      from = run + std::max<std::size_t>(blocks * 5, 1);
    }
    return 0;
  }

  // Whether ISA-L waits for the header of a block with no bits of it read.
  bool AtBlockStart() const
  {
    const inflate_state &stream = *stream_;
    return (stream.block_state == ISAL_BLOCK_NEW_HDR ||
            (stream.block_state == ISAL_BLOCK_HDR && stream.tmp_in_size == 0)) &&
           stream.read_in_length == 0 && stream.tmp_in_size == 0 &&
           stream.write_overflow_len == 0 && stream.copy_overflow_length == 0;
  }

  std::unique_ptr<inflate_state> stream_;
  unsigned char header_[2] = {};
  unsigned int header_bytes_ = 0;
  bool ended_ = false;
  // The input given last and what it has inflated to so far; whether it is
  // searched for runs, and from where.
  std::size_t given_ = 0, made_ = 0;
  bool may_search_ = true, search_ = false;
  const unsigned char *search_from_ = nullptr;
};

// The windowed road: ISA-L inflates a window of rows at a time from up to
// 256 KB of the chunks' data gathered in the block, so that each call
// inflates long stretches, and the rows of each window are unfiltered and
// stored before the next is inflated. After the last row the stream ends at
// the end of a chunk that closes the run, or it runs on: then the rest of
// the run is only checked (with a warning when more rows follow). A stream or
// run that ends before the last row, at a chunk libpng reads quietly, is
// short.
RoadEnd ReadWindowedPNGImageData(PNGImageRows &image_rows)
{
  PNGReadState *state = image_rows.state;
  const unsigned char *data = GetBlobStreamData(state->image);
  const std::size_t rows = image_rows.rows, stride = image_rows.sizes.stride;
  const std::size_t block_rows =
      std::min<std::size_t>(std::max<std::size_t>(kPNGWindowBytes / stride, 1), rows);
  const std::size_t staging_bytes = std::min(kPNGWindowBytes, state->run_end - state->run_start);
  if (!image_rows.AllocateBlock(block_rows * stride + staging_bytes))
    return RoadEnd::kFailed;
  unsigned char *const filtered = image_rows.Extra();
  unsigned char *const staging = filtered + block_rows * stride;
  ZlibStreamInflate zip;
  if (!zip.Begin())
    return RoadEnd::kFailed;
  std::size_t at = state->run_start; // the next chunk
  std::size_t data_at = 0, left = 0; // the current chunk's unread data
  bool in_chunk = false;
  bool damaged = false; // a CRC did not match, or bytes could not come in
  std::uint32_t crc = 0;
  // The current chunk ends: its CRC must match.
  auto close_chunk = [&]() -> bool
  {
    in_chunk = false;
    at = data_at + 4;
    damaged = damaged || !HoldPNGBytes(state, data_at, 4) || GetPNGLong(data + data_at) != crc;
    return !damaged;
  };
  // Gives inflate the next stretch of data, each chunk's CRC checked as it is
  // gathered; false at the end of the run or when damaged.
  auto next_input = [&]() -> bool
  {
    std::size_t staged = 0;
    while (staged < staging_bytes)
    {
      if (left == 0)
      {
        if (in_chunk && !close_chunk())
          return false;
        if (at >= state->run_end)
          break;
        ReleasePNGPagesBefore(state, at);
        if (!HoldPNGBytes(state, at, 8))
        {
          damaged = true;
          return false;
        }
        left = GetPNGLong(data + at);
        crc = libdeflate_crc32(0, data + at + 4, 4);
        data_at = at + 8;
        in_chunk = true;
        continue;
      }
      const std::size_t piece = std::min(left, staging_bytes - staged);
      if (!HoldPNGBytes(state, data_at, piece))
      {
        damaged = true;
        return false;
      }
      crc = libdeflate_crc32(crc, data + data_at, piece);
      std::memcpy(staging + staged, data + data_at, piece);
      staged += piece;
      data_at += piece;
      left -= piece;
    }
    if (staged == 0)
      return false;
    zip.SetInput(staging, staged);
    ReleasePNGPagesBefore(state, data_at);
    return true;
  };
  using Step = ZlibStreamInflate::Step;
  bool ok = true, ended = false, inflate_failed = false, short_data = false;
  for (std::size_t y = 0; ok && y < rows;)
  {
    const std::size_t count = std::min<std::size_t>(block_rows, rows - y);
    zip.SetOutput(filtered, count * stride);
    while (ok && zip.OutputLeft() != 0)
    {
      if (ended || (zip.InputLeft() == 0 && !next_input()))
        ok = false;
      else
      {
        const Step step = zip.Inflate();
        ended = step == Step::kEnd;
        inflate_failed = step == Step::kError;
        ok = !inflate_failed;
      }
    }
    if (ok)
      ok = image_rows.UnfilterRows(
          y, count, [&](std::size_t j) { return filtered + j * stride; },
          [](std::size_t, std::size_t) { return false; });
    else if (!damaged && !inflate_failed)
    {
      // The data ended. The rows inflated whole before the end are stored
      // first: libpng finds a bad filter among them before the end. A stream
      // that ended held its checksum (inflate checked it), as libpng checks it.
      const std::size_t made = count * stride - zip.OutputLeft();
      short_data = image_rows.UnfilterRows(
          y, made / stride, [&](std::size_t j) { return filtered + j * stride; },
          [](std::size_t, std::size_t) { return false; });
    }
    y += count;
    if (ok)
      image_rows.KeepRowAbove();
    ReleasePNGPagesBefore(state, data_at);
  }
  if (!ok)
  {
    // A run that ends before the last row is short only where libpng reads
    // a plain header next, or when the stream itself ended.
    if (short_data && (ended || IsPlainPNGChunkHeader(state, state->run_end)))
      return RoadEnd::kShort;
    return RoadEnd::kFailed;
  }
  // After the last row: the stream ends, or more rows come out, or the input
  // looked at gives nothing.
  unsigned char spare[64];
  zip.InflateEveryBlock();
  bool more_rows = false, quiet = false;
  std::size_t looked = 0;
  while (ok && !ended && !more_rows && !quiet)
  {
    zip.SetOutput(spare, sizeof(spare));
    // A run that ends with the stream still open is libpng's to judge: it
    // fails it or not by where its own reads of the chunks stand.
    if (zip.InputLeft() == 0 && !next_input())
    {
      ok = false;
      break;
    }
    const std::size_t before = zip.InputLeft();
    const Step step = zip.Inflate();
    looked += before - std::min(before, zip.InputLeft());
    ended = step == Step::kEnd;
    ok = step != Step::kError;
    more_rows = ok && zip.OutputLeft() != sizeof(spare);
    quiet = ok && !ended && !more_rows && looked >= kPNGLookPastRows;
  }
  if (ok && ended && !more_rows)
  {
    // Gathering may have closed the last chunk already.
    ok = zip.InputLeft() == 0 && left == 0 && (!in_chunk || close_chunk()) && at == state->run_end;
  }
  else if (ok)
  {
    // The rest of the run is checked, not inflated.
    while (next_input())
    {
    }
    ok = !damaged;
    if (ok && more_rows)
      png_chunk_warning(state->png, "Too much image data");
  }
  return ok ? RoadEnd::kRead : RoadEnd::kFailed;
}

} // namespace

// Beside the pixels the decode takes a few rows. The rows but the last are
// written as one band, straight into the cache's memory when it has some
// (the row writer's direct route). The whole road is tried first (unless the
// setting keeps to windows), and the windowed road reads what it does not
// take.
PNGDataEnd DecodePNGImageData(PNGReadState *state, const PNGRowLayout &layout,
                              unsigned int channels, ExceptionInfo *exception)
{
  PNGRowSizes sizes;
  if (!MeasurePNGRows(state->image, channels, &sizes))
    return PNGDataEnd::kReadAgain;
  PNGDataEnd outcome = PNGDataEnd::kReadAgain;
  PNGImageRows image_rows(state, layout, channels, sizes, exception);
  bool ok = image_rows.BeginBand();
  if (ok)
  {
    RoadEnd whole = RoadEnd::kNotTaken;
    if (GetPNGReadRoute() != PNGReadRoute::RowWindows)
      whole = ReadWholePNGImageData(image_rows);
    RoadEnd end = whole;
    if (whole == RoadEnd::kNotTaken)
    {
      ReleasePNGBlock(state);
      end = ReadWindowedPNGImageData(image_rows);
    }
    if (end == RoadEnd::kRead)
      CountPNGRead(whole == RoadEnd::kRead ? PNGReadRoute::WholeInflate : PNGReadRoute::RowWindows);
    outcome = end == RoadEnd::kRead    ? PNGDataEnd::kRead
              : end == RoadEnd::kShort ? PNGDataEnd::kShort
                                       : PNGDataEnd::kReadAgain;
  }
  ReleasePNGBlock(state);
  return outcome;
}
