// MNG decoder: walks the chunks of a Multiple-image Network Graphics
// datastream, keeps the MNG-level state (frame, timing, framing, clipping,
// objects, loops, global chunks) and hands every embedded PNG or JNG
// datastream to its reader; background layers and coalescing make the
// frames.
//
// Every field comes from the file: each chunk is read only as far as it
// holds data, ids index the 256 objects only after clamping, and LOOP
// replays are bounded by a jump budget, by the memory the frames would take,
// by the work their datastreams cost to decode and by the time limit.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>

#include <zlib.h>

#include "coders/coder_frame.h"
#include "coders/png_private.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/error.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/resource.h"
#include "quarle/transform.h"

namespace
{
#define LogMNG(...) LogEvent(CoderEvent, kPNGModule, "unknown", __LINE__, __VA_ARGS__)

constexpr char mng_note[] = "See http://www.libpng.org/pub/mng/ for information on MNG;\n"
                            "the MNG 1.0 specification is published there.";

// The MNG datastream signature.
bool IsMNG(const unsigned char *magic, const std::size_t length)
{
  return length >= 8 && std::memcmp(magic, "\212MNG\r\n\032\n", 8) == 0;
}

// A LOOP may ask for 2^31 iterations in five bytes: the ENDL jumps of one
// call are capped, so that a short file cannot keep the reader busy.
constexpr unsigned long kMaxLoopJumps = 8192;
// The decoding work that the datastreams decoded inside loops may cost in
// all, in bytes inflated or decoded, when no memory limit sets it: a pass of
// a few bytes may inflate megabytes of text, and each replay does it again.
constexpr std::uint64_t kDefaultReplayWork = std::uint64_t{1} << 30;
// An object box that clips nothing.
constexpr MngBox kOpenBox{0, 2147483647L, 0, 2147483647L};

std::uint16_t GetPNGShort(const unsigned char *bytes)
{
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// An object id from the file, clamped to the 256 objects.
int ClampObjectId(unsigned int id)
{
  return id > 255 ? 255 : static_cast<int>(id);
}

bool HasPixels(const Image *image)
{
  return image->columns != 0 && image->rows != 0;
}

// The bytes a zlib stream inflates to, counted without keeping them; stops
// counting once the count passes cap (or at the first error).
std::uint64_t InflatedSize(std::span<const unsigned char> stream, std::uint64_t cap)
{
  z_stream z{};
  if (inflateInit(&z) != Z_OK)
    return 0;
  z.next_in = const_cast<Bytef *>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  unsigned char sink[65536];
  std::uint64_t total = 0;
  int status = Z_OK;
  while (status == Z_OK && total <= cap)
  {
    z.next_out = sink;
    z.avail_out = sizeof(sink);
    status = inflate(&z, Z_NO_FLUSH);
    total += sizeof(sink) - z.avail_out;
    if (status == Z_BUF_ERROR || (status == Z_OK && z.avail_out != 0 && z.avail_in == 0))
      break;
  }
  (void)inflateEnd(&z);
  return total;
}

// Where the compressed part of a text or profile chunk starts: after the
// keyword, its NUL and the method byte (zTXt, iCCP); iTXt has a flag, the
// method, a language tag and a translated keyword too, and is compressed
// only when its flag says so. data.size() when the chunk holds no
// compressed data.
std::size_t CompressedTextStart(const char *type, std::span<const unsigned char> data)
{
  auto after_nul = [&data](std::size_t from)
  {
    while (from < data.size() && data[from] != 0)
      from++;
    return from + 1;
  };
  std::size_t at = after_nul(0);
  if (std::memcmp(type, "iTXt", 4) != 0)
    return std::min(at + 1, data.size());
  if (at + 2 > data.size() || data[at] == 0)
    return data.size();
  at = after_nul(at + 2);
  at = after_nul(at);
  return std::min(at, data.size());
}

// Decoding work of an embedded PNG or JNG header: the pixel cache of the
// frame, and for PNG the filtered rows its image data inflates to.
std::uint64_t HeaderWork(const char *type, std::span<const unsigned char> data)
{
  if (data.size() < 10)
    return 0;
  const std::uint64_t width = GetPNGLong(data.data());
  const std::uint64_t height = GetPNGLong(data.data() + 4);
  const std::uint64_t cache = width * height * sizeof(PixelPacket);
  if (std::memcmp(type, "IHDR", 4) != 0)
    return cache;
  static constexpr unsigned kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const unsigned channels = data[9] < 7 ? kChannels[data[9]] : 0;
  const std::uint64_t row = (width * channels * data[8] + 7) / 8 + 1;
  return cache + height * row;
}

// Chunk data owned by the reader.
struct ChunkData
{
  unsigned char *bytes = nullptr;
  std::size_t length = 0;
  ~ChunkData() { ReleaseMemory(&bytes); }
  std::span<const unsigned char> span() const { return {bytes, length}; }
};

enum class Step
{
  Next, // go on with the next chunk
  End,  // the chunk loop ends normally
  Fail  // none is returned: the reason is in exception, the list is gone
};

// The state of one call of ReadMNGImage.
class MNGReader
{
public:
  MNGReader(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, ExceptionInfo *exception)
      : mng_info_(mng_info), image_info_(image_info), exception_(exception),
        logging_(IsEventLogged(CoderEvent))
  {
    mng_background_color_ = mng_info->image->background_color;
    const SignedSize memory = GetQuarleResourceAvailable(MemoryResource);
    memory_budget_ = memory < 0 ? -1 : memory;
    if (memory >= 0)
      replay_budget_ = static_cast<std::uint64_t>(memory);
  }

  Step ReadChunks();
  Image *Finish();

private:
  Image *image() const { return mng_info_->image; }
  Step Fail(ExceptionType severity, const char *reason);
  void Once(unsigned int *flag, const char *reason);
  bool FrameFits(unsigned long frames) const;
  Step AppendFrame();
  Step InsertLayer(const MngBox &box, Quantum opacity);
  void ReadMHDR(std::span<const unsigned char> data, Step *step);
  void ReadTERM(std::span<const unsigned char> data);
  void ReadDEFI(std::span<const unsigned char> data);
  Step ReadFRAM(std::span<const unsigned char> data);
  void ReadGlobal(const char *type, std::span<const unsigned char> data);
  void ReadLOOP(std::span<const unsigned char> data);
  void ReadENDL(std::span<const unsigned char> data);
  bool InLoop() const;
  std::uint64_t DatastreamWork(SignedSize start);
  Step ReadObject(const char *type, std::span<const unsigned char> data);

  NetworkGraphicsInfo *mng_info_;
  const ImageInfo *image_info_;
  ExceptionInfo *exception_;
  bool logging_;
  bool insert_layers_ = false;
  bool first_mng_object_ = true;
  bool skipping_to_iend_ = false;
  long skipping_loop_ = -1;
  unsigned long default_frame_delay_ = 0, frame_delay_ = 0;
  unsigned long mng_iterations_ = 1;
  std::uint64_t final_delay_ = 1;
  bool term_chunk_found_ = false;
  PixelPacket mng_background_color_{};
  MngBox default_subframe_box_{}, previous_subframe_box_{};
  unsigned long subframe_width_ = 0, subframe_height_ = 0;
  unsigned long simplicity_ = 0;
  unsigned long loop_jumps_ = 0;
  unsigned long frames_ = 1;
  unsigned int loop_warning_ = 0;
  SignedSize memory_budget_;
  // The decoding work of the datastreams read while a loop is active, against
  // the budget that ends a loop; each datastream's work is measured once, by
  // the offset of its header chunk.
  std::uint64_t replay_work_ = 0, replay_budget_ = kDefaultReplayWork;
  std::map<SignedSize, std::uint64_t> datastream_work_;
  // Where the next report of the frames' messages starts: the frame before
  // the one current at the last report. Frames before it were reported and
  // cleared, and none of them changes again while the chunks are read.
  Image *unreported_ = nullptr;
};

Step MNGReader::Fail(ExceptionType severity, const char *reason)
{
  (void)FailReader(exception_, severity, reason, image());
  mng_info_->image = nullptr;
  return Step::Fail;
}

// Records reason in the current image once per call (flag).
void MNGReader::Once(unsigned int *flag, const char *reason)
{
  if (*flag)
    return;
  ThrowException(&image()->exception, CoderError, reason, image()->filename);
  *flag = 1;
}

// True when frames frames of the MNG frame size fit the memory that was
// available when the call started.
bool MNGReader::FrameFits(unsigned long frames) const
{
  if (memory_budget_ < 0)
    return true;
  const unsigned __int128 pixels =
      static_cast<unsigned __int128>(mng_info_->mng_width == 0 ? 1 : mng_info_->mng_width) *
      (mng_info_->mng_height == 0 ? 1 : mng_info_->mng_height);
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(frames) *
      (pixels * sizeof(PixelPacket) + static_cast<unsigned __int128>(GetImageRecordBytes()));
  return bytes <= static_cast<unsigned __int128>(memory_budget_);
}

// Appends a frame after the current one when that has pixels.
Step MNGReader::AppendFrame()
{
  if (!HasPixels(image()))
    return Step::Next;
  if (!FrameFits(frames_ + 1))
    return Fail(ResourceLimitError, "CacheResourcesExhausted");
  AllocateNextImage(image_info_, image());
  if (image()->next == nullptr)
    return Fail(ResourceLimitError, "MemoryAllocationFailed");
  mng_info_->image = SyncNextImageInList(image());
  frames_++;
  return Step::Next;
}

// A background layer of the box filled with the MNG background colour at
// opacity.
Step MNGReader::InsertLayer(const MngBox &box, Quantum opacity)
{
  if (AppendFrame() == Step::Fail)
    return Step::Fail;
  Image *layer = image();
  layer->start_loop = term_chunk_found_ ? 1 : 0;
  if (term_chunk_found_)
  {
    layer->iterations = mng_iterations_;
    term_chunk_found_ = false;
  }
  const std::int64_t width = std::int64_t{box.right} - box.left;
  const std::int64_t height = std::int64_t{box.bottom} - box.top;
  layer->columns = width > 0 && width <= INT32_MAX ? static_cast<unsigned long>(width) : 0;
  layer->rows = height > 0 && height <= INT32_MAX ? static_cast<unsigned long>(height) : 0;
  layer->page = RectangleInfo{layer->columns, layer->rows, box.left, box.top};
  layer->background_color = mng_background_color_;
  layer->matte = 0;
  layer->delay = 0;
  layer->storage_class = DirectClass;
  if (!CheckImageHeader(layer, 0, 1, "WidthOrHeightExceedsLimit", exception_))
  {
    (void)AbortReader(layer);
    mng_info_->image = nullptr;
    return Step::Fail;
  }
  // A fill of many rows stops once the time limit has passed.
  if (!SetImage(layer, opacity))
    return Fail(ResourceLimitError,
                TimeLimitReached() ? "TimeLimitExceeded" : "MemoryAllocationFailed");
  if (logging_)
    LogMNG("  Inserted background layer, L=%ld, R=%ld, T=%ld, B=%ld", box.left, box.right, box.top,
           box.bottom);
  return Step::Next;
}

void MNGReader::ReadMHDR(std::span<const unsigned char> data, Step *step)
{
  // Frame width, height and ticks per second are the least an MHDR holds.
  if (data.size() < 12)
  {
    *step = Fail(CorruptImageError, "CorruptMNGImage");
    return;
  }
  mng_info_->mng_width = GetPNGLong(data.data());
  mng_info_->mng_height = GetPNGLong(data.data() + 4);
  if (logging_)
  {
    LogMNG("  MNG width: %lu", mng_info_->mng_width);
    LogMNG("  MNG height: %lu", mng_info_->mng_height);
  }
  mng_info_->ticks_per_second = GetPNGLong(data.data() + 8);
  default_frame_delay_ = frame_delay_ =
      mng_info_->ticks_per_second == 0 ? 0 : 100 / mng_info_->ticks_per_second;
  simplicity_ = data.size() >= 28 ? GetPNGLong(data.data() + 24) : 0;
  mng_info_->mng_type = 1;
  if (simplicity_ != 0 && (simplicity_ & ~0xbUL) == 0)
    mng_info_->mng_type = (simplicity_ & ~0x9UL) == 0 ? 3 : 2;
  insert_layers_ = mng_info_->mng_type != 3 && !image_info_->ping;
  if (AppendFrame() == Step::Fail)
  {
    *step = Step::Fail;
    return;
  }
  if (mng_info_->mng_width > 65535 || mng_info_->mng_height > 65535)
    ThrowException(&image()->exception, ImageError, "WidthOrHeightExceedsLimit", image()->filename);
  const MngBox frame{0, static_cast<long>(mng_info_->mng_width), 0,
                     static_cast<long>(mng_info_->mng_height)};
  mng_info_->frame = mng_info_->clip = frame;
  default_subframe_box_ = previous_subframe_box_ = frame;
  for (MngBox &box : mng_info_->object_clip)
    box = frame;
}

void MNGReader::ReadTERM(std::span<const unsigned char> data)
{
  // Action 3 carries the delay and the iteration count: ten bytes.
  if (data.size() < 10 || data[0] != 3)
    return;
  final_delay_ = GetPNGLong(data.data() + 2);
  const std::uint32_t iterations = GetPNGLong(data.data() + 6);
  mng_iterations_ = iterations == 2147483647UL ? 0 : iterations;
  image()->iterations = mng_iterations_;
  term_chunk_found_ = true;
  if (logging_)
  {
    LogMNG("    repeat=%d", data[0]);
    LogMNG("    final_delay=%ld", static_cast<long>(final_delay_));
    LogMNG("    image->iterations=%ld", static_cast<long>(image()->iterations));
  }
}

void MNGReader::ReadDEFI(std::span<const unsigned char> data)
{
  if (mng_info_->mng_type == 3)
    ThrowException(&image()->exception, CoderError, "DEFI chunk found in MNG-VLC datastream",
                   nullptr);
  if (data.size() < 2)
    return;
  unsigned int id = GetPNGShort(data.data());
  if (mng_info_->mng_type == 2 && id != 0)
    ThrowException(&image()->exception, CoderError, "Nonzero object_id in MNG-LC datastream",
                   nullptr);
  if (id > 255)
  {
    ThrowException(&image()->exception, CoderError, "object id too large", nullptr);
    id = 255;
  }
  mng_info_->object_id = id;
  if (mng_info_->exists[id] && mng_info_->frozen[id])
  {
    ThrowException(&image()->exception, CoderError, "DEFI cannot redefine a frozen MNG object",
                   nullptr);
    return;
  }
  mng_info_->exists[id] = 1;
  if (data.size() > 2)
    mng_info_->invisible[id] = data[2] != 0;
  if (data.size() > 11)
  {
    ReadMNGPair(&mng_info_->x_off[id], &mng_info_->y_off[id], false, data.data() + 4);
    if (logging_)
    {
      LogMNG("  x_off[%d]: %lu", id, static_cast<unsigned long>(mng_info_->x_off[id]));
      LogMNG("  y_off[%d]: %lu", id, static_cast<unsigned long>(mng_info_->y_off[id]));
    }
  }
  if (data.size() > 27)
    mng_info_->object_clip[id] = ReadMNGBox(kOpenBox, false, data.data() + 12);
}

Step MNGReader::ReadFRAM(std::span<const unsigned char> data)
{
  if (mng_info_->mng_type == 3)
    ThrowException(&image()->exception, CoderError, "FRAM chunk found in MNG-VLC datastream",
                   nullptr);
  if (mng_info_->framing_mode == 2 || mng_info_->framing_mode == 4)
    image()->delay = frame_delay_;
  frame_delay_ = default_frame_delay_;
  MngBox subframe = default_subframe_box_;
  if (!data.empty() && data[0] != 0)
  {
    mng_info_->framing_mode = data[0];
    if (logging_)
      LogMNG("    Framing_mode=%d", static_cast<int>(mng_info_->framing_mode));
  }
  if (data.size() > 6)
  {
    // The subframe name runs to its NUL separator.
    std::size_t i = 1;
    while (i < data.size() && data[i] != 0)
      i++;
    i++;
    if (i + 4 <= data.size())
    {
      const unsigned char change_delay = data[i], change_timeout = data[i + 1],
                          change_clipping = data[i + 2];
      i += 4;
      if (change_delay != 0 && i + 4 <= data.size())
      {
        // Without ticks per second a delay in ticks has no length: it is
        // left as it was.
        if (mng_info_->ticks_per_second != 0)
        {
          frame_delay_ = static_cast<unsigned long>(std::uint64_t{GetPNGLong(data.data() + i)} *
                                                    100 / mng_info_->ticks_per_second);
          if (change_delay == 2)
            default_frame_delay_ = frame_delay_;
          if (logging_)
            LogMNG("    Framing_delay=%ld", static_cast<long>(frame_delay_));
        }
        i += 4;
      }
      if (change_timeout != 0 && i + 4 <= data.size())
      {
        if (logging_ && mng_info_->ticks_per_second != 0)
          LogMNG("    Framing_timeout=%ld",
                 static_cast<long>(std::uint64_t{GetPNGLong(data.data() + i)} * 100 /
                                   mng_info_->ticks_per_second));
        i += 4;
      }
      if (change_clipping != 0 && i + 17 <= data.size())
      {
        subframe = ReadMNGBox(previous_subframe_box_, data[i] != 0, data.data() + i + 1);
        previous_subframe_box_ = subframe;
        if (change_clipping == 2)
          default_subframe_box_ = subframe;
        if (logging_)
          LogMNG("    Frame_clipping: L=%ld R=%ld T=%ld B=%ld", subframe.left, subframe.right,
                 subframe.top, subframe.bottom);
      }
    }
  }
  mng_info_->clip = IntersectMNGBox(subframe, mng_info_->frame);
  const long width = mng_info_->clip.right - mng_info_->clip.left;
  const long height = mng_info_->clip.bottom - mng_info_->clip.top;
  subframe_width_ = width > 0 ? static_cast<unsigned long>(width) : 0;
  subframe_height_ = height > 0 ? static_cast<unsigned long>(height) : 0;
  if (logging_)
    LogMNG("   subframe_width=%lu, subframe_height=%lu", subframe_width_, subframe_height_);
  if (insert_layers_ && mng_info_->framing_mode == 4 && subframe_width_ != 0 &&
      subframe_height_ != 0)
    return InsertLayer(mng_info_->clip, FullyOpaque);
  return Step::Next;
}

// The global chunks an embedded PNG may rely on: bKGD, BACK, PLTE, tRNS,
// gAMA, cHRM, sRGB, sBIT, pHYs.
void MNGReader::ReadGlobal(const char *type, std::span<const unsigned char> data)
{
  const std::size_t length = data.size();
  const unsigned char *p = data.data();
  auto sample = [p](std::size_t offset)
  { return static_cast<Quantum>(GetPNGShort(p + offset) / 257); };
  if (std::memcmp(type, "bKGD", 4) == 0)
  {
    mng_info_->have_global_bkgd = length > 5;
    if (length > 5)
    {
      mng_info_->mng_global_bkgd.red = sample(0);
      mng_info_->mng_global_bkgd.green = sample(2);
      mng_info_->mng_global_bkgd.blue = sample(4);
    }
  }
  else if (std::memcmp(type, "BACK", 4) == 0)
  {
    if (length > 6 && p[6] != 0)
    {
      mng_background_color_.red = sample(0);
      mng_background_color_.green = sample(2);
      mng_background_color_.blue = sample(4);
      mng_background_color_.opacity = FullyOpaque;
    }
  }
  else if (std::memcmp(type, "PLTE", 4) == 0)
  {
    mng_info_->global_plte_length = 0;
    if (length >= 3 && length <= 768)
    {
      if (mng_info_->global_plte == nullptr)
        mng_info_->global_plte = static_cast<png_colorp>(AcquireMemory(256 * sizeof(png_color)));
      if (mng_info_->global_plte == nullptr)
        return;
      for (std::size_t i = 0; i < length / 3; i++)
        mng_info_->global_plte[i] = png_color{p[3 * i], p[3 * i + 1], p[3 * i + 2]};
      mng_info_->global_plte_length = length / 3;
    }
  }
  else if (std::memcmp(type, "tRNS", 4) == 0)
  {
    // One entry per palette entry: more than 256 are cut to 256.
    const std::size_t count = length > 256 ? 256 : length;
    if (count != 0)
      std::memcpy(mng_info_->global_trns, p, count);
    mng_info_->global_trns_length = count;
  }
  else if (std::memcmp(type, "gAMA", 4) == 0)
  {
    mng_info_->have_global_gama = length == 4;
    if (length == 4)
      mng_info_->global_gamma = static_cast<float>(GetPNGLong(p) * 0.00001);
  }
  else if (std::memcmp(type, "cHRM", 4) == 0)
  {
    mng_info_->have_global_chrm = length == 32;
    if (length == 32)
    {
      ChromaticityInfo &c = mng_info_->global_chrm;
      PrimaryInfo *points[] = {&c.white_point, &c.red_primary, &c.green_primary, &c.blue_primary};
      for (int i = 0; i < 4; i++)
      {
        points[i]->x = GetPNGLong(p + 8 * i) * 0.00001;
        points[i]->y = GetPNGLong(p + 8 * i + 4) * 0.00001;
      }
    }
  }
  else if (std::memcmp(type, "sRGB", 4) == 0)
  {
    mng_info_->have_global_srgb = length >= 1;
    if (length >= 1)
      mng_info_->global_srgb_intent = p[0];
  }
  else if (std::memcmp(type, "sBIT", 4) == 0)
  {
    mng_info_->have_global_sbit = length > 3;
    if (length > 3)
    {
      mng_info_->global_sbit[0] = mng_info_->global_sbit[3] = p[0];
      mng_info_->global_sbit[1] = p[1];
      mng_info_->global_sbit[2] = p[2];
      mng_info_->global_sbit[4] = p[3];
    }
  }
  else if (std::memcmp(type, "pHYs", 4) == 0)
  {
    mng_info_->have_global_phys = length >= 9;
    if (length >= 9)
    {
      mng_info_->global_x_pixels_per_unit = GetPNGLong(p);
      mng_info_->global_y_pixels_per_unit = GetPNGLong(p + 4);
      mng_info_->global_phys_unit_type = p[8];
    }
  }
}

void MNGReader::ReadLOOP(std::span<const unsigned char> data)
{
  // Level and iteration count: five bytes.
  if (data.size() < 5)
    return;
  const int level = data[0];
  mng_info_->loop_active[level] = 1;
  const std::uint32_t iterations = GetPNGLong(data.data() + 1);
  if (iterations != 0)
  {
    mng_info_->loop_jump[level] = TellBlob(image());
    mng_info_->loop_count[level] = static_cast<long>(iterations);
  }
  else
    skipping_loop_ = level;
  mng_info_->loop_iteration[level] = 0;
}

void MNGReader::ReadENDL(std::span<const unsigned char> data)
{
  if (data.empty())
    return;
  const int level = data[0];
  if (skipping_loop_ != -1)
  {
    if (skipping_loop_ == level)
    {
      skipping_loop_ = -1;
      mng_info_->loop_active[level] = 0;
    }
    return;
  }
  if (!mng_info_->loop_active[level])
    return;
  mng_info_->loop_count[level]--;
  mng_info_->loop_iteration[level]++;
  if (mng_info_->loop_count[level] <= 0)
  {
    mng_info_->loop_active[level] = 0;
    return;
  }
  // Another pass must fit the jump budget, the memory its frames take and
  // the decoding work the passes so far have cost; otherwise the loop ends
  // here.
  if (loop_jumps_ >= kMaxLoopJumps || !FrameFits(frames_ + 1) || replay_work_ > replay_budget_)
  {
    if (!loop_warning_)
      ThrowException(&image()->exception, CoderWarning,
                     "LOOP iterations exceed the resource limits", image()->filename);
    loop_warning_ = 1;
    mng_info_->loop_active[level] = 0;
    return;
  }
  loop_jumps_++;
  (void)SeekBlob(image(), mng_info_->loop_jump[level], SEEK_SET);
}

bool MNGReader::InLoop() const
{
  for (const unsigned int active : mng_info_->loop_active)
    if (active)
      return true;
  return false;
}

// The work of decoding the datastream whose header chunk starts at start:
// its pixel cache, its inflated image data, its text and profile chunks
// inflated (counted up to the replay budget), and the bytes of its other
// chunks. The blob is left where it was.
std::uint64_t MNGReader::DatastreamWork(SignedSize start)
{
  if (const auto found = datastream_work_.find(start); found != datastream_work_.end())
    return found->second;
  Image *current = image();
  const SignedSize here = TellBlob(current);
  std::uint64_t work = 0;
  if (SeekBlob(current, start, SEEK_SET) == start)
    while (work <= replay_budget_)
    {
      const std::uint32_t length = ReadBlobMSBLong(current);
      char type[4];
      if (ReadBlob(current, 4, type) != 4 || length > 2147483647UL)
        break;
      if (!BlobHoldsBytes(current, std::uint64_t{length} + 4))
        break;
      work += std::uint64_t{length} + 12;
      auto is = [&type](const char *name) { return std::memcmp(type, name, 4) == 0; };
      if (is("IHDR") || is("JHDR") || is("zTXt") || is("iTXt") || is("iCCP"))
      {
        ChunkData chunk;
        chunk.bytes = length != 0 ? ReadBlobBlock(current, length) : nullptr;
        if (length != 0 && chunk.bytes == nullptr)
          break;
        chunk.length = length;
        const std::span<const unsigned char> data = chunk.span();
        if (is("IHDR") || is("JHDR"))
          work += HeaderWork(type, data);
        else
          work += InflatedSize(data.subspan(CompressedTextStart(type, data)),
                               replay_budget_ - std::min(work, replay_budget_));
      }
      else if (SeekBlob(current, length, SEEK_CUR) < 0)
        break;
      (void)ReadBlobMSBLong(current); // the CRC
      if (is("IEND") || EOFBlob(current))
        break;
    }
  (void)SeekBlob(current, here, SEEK_SET);
  datastream_work_[start] = work;
  return work;
}

// An embedded PNG (IHDR) or JNG (JHDR) datastream.
Step MNGReader::ReadObject(const char *type, std::span<const unsigned char> data)
{
  if (logging_)
    LogMNG("  Processing %c%c%c%c chunk", type[0], type[1], type[2], type[3]);
  const long id = mng_info_->object_id;
  mng_info_->exists[id] = 1;
  mng_info_->viewable[id] = 1;
  if (mng_info_->invisible[id])
  {
    if (logging_)
      LogMNG("  Skipping invisible object");
    skipping_to_iend_ = true;
    return Step::Next;
  }
  if (data.size() < 8)
    return Fail(CorruptImageError, "CorruptMNGImage");
  const unsigned long width = GetPNGLong(data.data());
  const unsigned long height = GetPNGLong(data.data() + 4);
  if (insert_layers_)
  {
    const MngBox &clip = mng_info_->clip;
    if (mng_info_->mng_type != 0 && first_mng_object_ && mng_info_->mng_width != 0 &&
        mng_info_->mng_height != 0 &&
        !(clip.left <= 0 && clip.top <= 0 && width >= mng_info_->mng_width &&
          clip.right >= static_cast<long>(mng_info_->mng_width) &&
          height >= mng_info_->mng_height &&
          clip.bottom >= static_cast<long>(mng_info_->mng_height)))
    {
      const MngBox whole{0, static_cast<long>(mng_info_->mng_width), 0,
                         static_cast<long>(mng_info_->mng_height)};
      if (InsertLayer(whole, FullyTransparent) == Step::Fail)
        return Step::Fail;
      if (logging_)
        LogMNG("  Inserted transparent background layer, W=%lud, H=%lud", mng_info_->mng_width,
               mng_info_->mng_height);
    }
    if (mng_info_->framing_mode == 3 && subframe_width_ != 0 && subframe_height_ != 0 &&
        (simplicity_ == 0 || (simplicity_ & 0x08) != 0) &&
        InsertLayer(mng_info_->clip, FullyOpaque) == Step::Fail)
      return Step::Fail;
  }
  first_mng_object_ = false;
  if (AppendFrame() == Step::Fail)
    return Step::Fail;
  if (!ReportProgress("Load/Images", TellBlob(image()),
                      static_cast<std::uint64_t>(GetBlobSize(image())), exception_))
    return Step::End;
  Image *frame = image();
  frame->start_loop = term_chunk_found_ ? 1 : 0;
  term_chunk_found_ = false;
  if (mng_info_->framing_mode == 1 || mng_info_->framing_mode == 3)
  {
    frame->delay = frame_delay_;
    frame_delay_ = default_frame_delay_;
  }
  else
    frame->delay = 0;
  frame->page = RectangleInfo{mng_info_->mng_width, mng_info_->mng_height, mng_info_->x_off[id],
                              mng_info_->y_off[id]};
  frame->iterations = mng_iterations_;
  if (logging_)
    LogMNG("  Seeking back to beginning of %c%c%c%c chunk", type[0], type[1], type[2], type[3]);
  (void)SeekBlob(frame, -static_cast<SignedSize>(data.size() + 12), SEEK_CUR);
  if (InLoop())
    replay_work_ += DatastreamWork(TellBlob(frame));
  Image *decoded = std::memcmp(type, "IHDR", 4) == 0
                       ? ReadOnePNGImage(mng_info_, image_info_, exception_)
                       : ReadOneJNGImage(mng_info_, image_info_, exception_);
  if (decoded == nullptr)
  {
    // The embedded reader destroyed the list after recording why.
    mng_info_->image = nullptr;
    return Step::Fail;
  }
  if (!HasPixels(decoded) && !(image_info_->ping && decoded->columns != 0))
  {
    if (decoded->exception.severity != UndefinedException)
      ThrowException(exception_, decoded->exception.severity, decoded->exception.reason,
                     decoded->exception.description);
    else
      ThrowException(exception_, CorruptImageError, "CorruptMNGImage", decoded->filename);
    (void)AbortReader(decoded);
    mng_info_->image = nullptr;
    return Step::Fail;
  }
  mng_info_->image = decoded;
  // A pinged object has no pixels to magnify or clip: it keeps its own size.
  if (mng_info_->mng_type != 0 && !image_info_->ping &&
      !MagnifyAndClipMNGObject(mng_info_, exception_))
  {
    mng_info_->image = nullptr;
    return Step::Fail;
  }
  // The messages of the chunks before may sit in earlier frames (layers
  // inserted since): every frame's record since the last report is reported
  // and cleared. Starting from the first frame each time made a file of many
  // looped frames quadratic.
  Image *unreported = unreported_ != nullptr ? unreported_ : GetFirstImageInList(image());
  // Rows the pixel cache could not store (or memory that could not be had)
  // leave a cache or resource error in the frame's record: it is the read's
  // own and goes to the caller's record, so that the read does not pass for
  // whole. The chunks' messages go to the handlers as before.
  for (Image *p = unreported; p != nullptr; p = p->next)
    if (p->exception.severity == CacheError || p->exception.severity == ResourceLimitError)
    {
      ThrowSystemException(exception_, p->exception.severity, p->exception.reason,
                           p->exception.description, p->exception.error_number);
      p->exception.severity = UndefinedException;
    }
  (void)CatchImageException(unreported);
  unreported_ = image()->previous;
  if (image_info_->subrange != 0 && static_cast<unsigned long>(mng_info_->scenes_found) >
                                        image_info_->subimage + image_info_->subrange)
    return Step::End;
  if (logging_)
    LogMNG("  Finished reading image datastream.");
  return Step::Next;
}

Step MNGReader::ReadChunks()
{
  for (;;)
  {
    Image *current = image();
    if (GetBlobAvailable(current) == 0)
      return Step::End;
    if (CheckTimeLimit(exception_, current->filename))
    {
      (void)AbortReader(current);
      mng_info_->image = nullptr;
      return Step::Fail;
    }
    const std::uint32_t length = ReadBlobMSBLong(current);
    char type[4];
    if (ReadBlob(current, 4, type) != 4 || length > 2147483647UL)
      return Fail(CorruptImageError, "CorruptMNGImage");
    if (logging_)
      LogMNG("  Reading MNG chunk type %c%c%c%c, length: %lu", type[0], type[1], type[2], type[3],
             static_cast<unsigned long>(length));
    ChunkData chunk;
    if (length != 0)
    {
      if (!BlobHoldsBytes(current, length))
        return Fail(CorruptImageError, "CorruptMNGImage");
      chunk.bytes = ReadBlobBlock(current, length);
      if (chunk.bytes == nullptr)
        return Fail(ResourceLimitError, "MemoryAllocationFailed");
      chunk.length = length;
    }
    (void)ReadBlobMSBLong(current); // the CRC, not checked
    const std::span<const unsigned char> data = chunk.span();
    auto is = [&type](const char *name) { return std::memcmp(type, name, 4) == 0; };
    if (is("DHDR"))
    {
      skipping_to_iend_ = true;
      Once(&mng_info_->dhdr_warning, "DeltaPNGNotSupported");
    }
    if (is("MEND"))
      return Step::End;
    if (skipping_to_iend_)
    {
      if (is("IEND"))
        skipping_to_iend_ = false;
      else if (logging_)
        LogMNG("  Skip to IEND.");
      continue;
    }
    Step step = Step::Next;
    if (is("MHDR"))
      ReadMHDR(data, &step);
    else if (is("TERM"))
      ReadTERM(data);
    else if (is("DEFI"))
      ReadDEFI(data);
    else if (is("bKGD") || is("BACK") || is("PLTE") || is("tRNS") || is("gAMA") || is("cHRM") ||
             is("sRGB") || is("sBIT") || is("pHYs"))
      ReadGlobal(type, data);
    else if (is("FRAM"))
      step = ReadFRAM(data);
    else if (is("CLIP") || is("MOVE"))
    {
      // First and last id, a delta flag, then a box (CLIP) or a pair (MOVE).
      const std::size_t need = is("CLIP") ? 21 : 13;
      if (data.size() >= need)
      {
        const int first = ClampObjectId(GetPNGShort(data.data()));
        const int last = ClampObjectId(GetPNGShort(data.data() + 2));
        for (int id = first; id <= last; id++)
        {
          if (!mng_info_->exists[id] || mng_info_->frozen[id])
            continue;
          if (is("CLIP"))
            mng_info_->object_clip[id] =
                ReadMNGBox(mng_info_->object_clip[id], data[4] != 0, data.data() + 5);
          else
            ReadMNGPair(&mng_info_->x_off[id], &mng_info_->y_off[id], data[4] != 0,
                        data.data() + 5);
        }
      }
    }
    else if (is("SAVE"))
    {
      for (int id = 1; id < 256; id++)
        if (mng_info_->exists[id])
          mng_info_->frozen[id] = 1;
    }
    else if (is("DISC"))
    {
      if (data.empty())
        for (int id = 1; id < 256; id++)
          DiscardNetworkGraphicsObject(mng_info_, id);
      else
        for (std::size_t i = 0; i + 2 <= data.size(); i += 2)
          DiscardNetworkGraphicsObject(mng_info_, ClampObjectId(GetPNGShort(data.data() + i)));
    }
    else if (is("SEEK"))
    {
      for (int id = 1; id < 256; id++)
        DiscardNetworkGraphicsObject(mng_info_, id);
    }
    else if (is("LOOP"))
      ReadLOOP(data);
    else if (is("ENDL"))
      ReadENDL(data);
    else if (is("CLON"))
      Once(&mng_info_->clon_warning, "CLON is not implemented yet");
    else if (is("MAGN"))
      ReadMNGMagnification(mng_info_, data);
    else if (is("PAST"))
      Once(&mng_info_->past_warning, "PAST is not implemented yet");
    else if (is("SHOW"))
      Once(&mng_info_->show_warning, "SHOW is not implemented yet");
    else if (is("pHYg"))
      Once(&mng_info_->phyg_warning, "pHYg is not implemented.");
    else if (is("BASI"))
    {
      skipping_to_iend_ = true;
      Once(&mng_info_->basi_warning, "BASI is not implemented yet");
    }
    else if (is("IHDR") || is("JHDR"))
      step = ReadObject(type, data);
    if (step != Step::Next)
      return step;
  }
}

Image *MNGReader::Finish()
{
  CloseBlob(image());
  if (logging_)
    LogMNG("  Finished reading all image datastreams.");
  if (insert_layers_ && mng_info_->image_found == 0 && mng_info_->mng_width != 0 &&
      mng_info_->mng_height != 0)
  {
    if (logging_)
      LogMNG("  No images found.  Inserting a background layer.");
    const MngBox whole{0, static_cast<long>(mng_info_->mng_width), 0,
                       static_cast<long>(mng_info_->mng_height)};
    if (InsertLayer(whole, FullyOpaque) == Step::Fail)
    {
      if (logging_)
        LogMNG("  Allocation failed, returning NULL.");
      return nullptr;
    }
    mng_info_->image_found = 1;
  }
  // A frame appended for a datastream that never came holds nothing.
  Image *last = image();
  while (!HasPixels(last) && last->previous != nullptr && !image_info_->ping)
  {
    Image *previous = last->previous;
    previous->next = nullptr;
    last->previous = nullptr;
    DestroyImage(last);
    last = previous;
  }
  mng_info_->image = last;
  last->iterations = mng_iterations_;
  if (mng_iterations_ == 1)
    last->start_loop = 1;
  Image *first = GetFirstImageInList(last);
  (void)CatchImageException(first);
  if (mng_info_->image_found == 0 || (!HasPixels(last) && !image_info_->ping))
  {
    if (logging_)
      LogMNG("  No visible images found.");
    ThrowException(exception_, CoderError, "No visible images in file", image_info_->filename);
    DestroyImageList(first);
    mng_info_->image = nullptr;
    return nullptr;
  }
  if (mng_info_->ticks_per_second != 0)
    final_delay_ = final_delay_ * 100 / mng_info_->ticks_per_second;
  else
    first->start_loop = 1;
  // The last frame keeps its own delay unless the final delay is longer; a
  // last frame without one takes the delay of the frame before.
  unsigned long last_delay = 0;
  for (Image *p = first; p != nullptr; p = p->next)
    if (p->delay != 0)
      last_delay = p->delay;
  const std::uint64_t delay = final_delay_ > last_delay ? final_delay_ : last_delay;
  last->delay = static_cast<unsigned long>(delay > ULONG_MAX ? ULONG_MAX : delay);
  if (logging_)
    LogMNG("  image->delay=%lu, final_delay=%lu", last->delay,
           static_cast<unsigned long>(final_delay_));
  if (insert_layers_ && first->next != nullptr)
  {
    if (logging_)
      LogMNG("  Coalesce Images");
    Image *coalesced = CoalesceImageList(first, exception_);
    DestroyImageList(first);
    mng_info_->image = nullptr;
    if (coalesced == nullptr)
    {
      if (exception_->severity == UndefinedException)
        ThrowException(exception_, ResourceLimitError, "MemoryAllocationFailed",
                       image_info_->filename);
      return nullptr;
    }
    first = coalesced;
    unsigned long scene = first->scene;
    for (Image *p = first; p != nullptr;)
    {
      p->page = RectangleInfo{mng_info_->mng_width, mng_info_->mng_height, 0, 0};
      p->scene = scene++;
      Image *next = p->next;
      if (p->delay == 0 && next != nullptr)
      {
        Image *gone = p;
        DeleteImageFromList(&gone);
        if (p == first)
          first = next;
      }
      p = next;
    }
    first = GetFirstImageInList(first);
    last = GetLastImageInList(first);
  }
  last->dispose = BackgroundDispose;
  mng_info_->image = nullptr;
  return first;
}

// Reads an MNG datastream: the frames, or null with the reason in exception.
Image *ReadMNGImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (logging)
    LogMNG("enter ReadMNGImage()");
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  unsigned char signature[8];
  if (ReadBlob(image, 8, signature) != 8 || !IsMNG(signature, 8))
    return FailReader(exception, CorruptImageError, "NotAMNGImageFile", image);
  bool have_record = true;
  NetworkGraphicsInfo *mng_info = AllocateNetworkGraphicsInfo(image);
  if (mng_info == nullptr)
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  auto release = [&have_record](NetworkGraphicsInfo *record)
  { DestroyNetworkGraphicsInfo(record, &have_record); };
  std::unique_ptr<NetworkGraphicsInfo, decltype(release)> record(mng_info, release);
  for (MngBox &box : mng_info->object_clip)
    box = kOpenBox;
  mng_info->exists[0] = 1;
  mng_info->framing_mode = 1;
  MNGReader reader(mng_info, image_info, exception);
  if (reader.ReadChunks() == Step::Fail)
  {
    if (logging)
      LogMNG("exit ReadMNGImage() with error");
    return nullptr;
  }
  Image *images = reader.Finish();
  if (logging)
    LogMNG(images != nullptr ? "exit ReadMNGImage()" : "exit ReadMNGImage() with error");
  return images;
}
} // namespace

FormatRow MNGFormatRow(const char *version)
{
  return {.tag = "MNG",
          .description = "Multiple-image Network Graphics",
          .version = version,
          .note = mng_note,
          .decoder = ReadMNGImage,
          .encoder = WriteMNGImage,
          .magic = IsMNG,
          .seekable_stream = true};
}
