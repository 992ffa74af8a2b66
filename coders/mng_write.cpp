// MNG encoder: an image list as one MNG datastream, with the global chunks
// that every frame shares, DEFI for frame offsets, FRAM for delays and
// disposal, and one embedded PNG (or JNG for JPEG-compressed frames) each.
#include <cstdint>
#include <cstring>
#include <memory>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/png_private.h"
#include "quarle/blob.h"
#include "quarle/color.h"
#include "quarle/error.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/monitor.h"
#include "quarle/utility.h"

namespace
{
// A macro rather than a function, so that __LINE__ gives the line of the logging call.
#define LogMNG(...) LogEvent(CoderEvent, kPNGModule, "unknown", __LINE__, __VA_ARGS__)

// A gamma as the chunks keep it: times 100000, rounded.
std::uint32_t Scaled(double value)
{
  // Adding 0.5 before the truncating cast rounds to nearest: a gamma of 1/2.2 gives 45454.545 +
  // 0.5 and is stored as 45455. The value must not be negative, since the target type is unsigned.
  return static_cast<std::uint32_t>(value * 100000.0 + 0.5);
}

// Compares x and y exactly, without a tolerance, so frames whose values differ only by rounding do
// not count as sharing a cHRM.
bool SameChromaticity(const ChromaticityInfo &a, const ChromaticityInfo &b)
{
  const PrimaryInfo *pa[] = {&a.white_point, &a.red_primary, &a.green_primary, &a.blue_primary};
  const PrimaryInfo *pb[] = {&b.white_point, &b.red_primary, &b.green_primary, &b.blue_primary};
  for (int i = 0; i < 4; i++)
    if (pa[i]->x != pb[i]->x || pa[i]->y != pb[i]->y)
      return false;
  return true;
}

bool WritePalette(Image *image)
{
  // Room for 256 entries of three bytes. The clamp below keeps a larger colormap from running past
  // the array. Opacity has no place in a PLTE and is not written.
  unsigned char data[768];
  const unsigned long colors = image->colors > 256 ? 256 : image->colors;
  for (unsigned long i = 0; i < colors; i++)
  {
    data[3 * i] = image->colormap[i].red;
    data[3 * i + 1] = image->colormap[i].green;
    data[3 * i + 2] = image->colormap[i].blue;
  }
  return WritePNGChunk(image, "PLTE", std::span<const unsigned char>(data, 3 * colors));
}

// What the analysis of the list decides.
struct MNGPlan
{
  // The two palette flags are read together. With need_local_plte false, WriteMNGHead can write
  // one PLTE for the whole list. With both true, only some frames match the first, and
  // WriteMNGFrameHead writes a PLTE where a run of equal palettes begins.
  bool use_global_plte = false, need_local_plte = true, all_gray = true;
  bool need_defi = false, need_matte = false, has_iterations = false;
  unsigned long initial_delay = 0;
  bool delay_replaced = false;
};

// Looks at every frame: the frame size, which global chunks all frames
// share, and whether FRAM chunks and DEFI are needed.
MNGPlan PlanMNG(NetworkGraphicsInfo *mng_info, Image *image)
{
  MNGPlan plan;
  mng_info->page = image->page;
  // Without a canvas size on the first frame, the size grows in the loop to the furthest right and
  // bottom edge of the frames: 50 columns at x = 10 need a width of 60.
  const bool use_page_size = image->page.width == 0 && image->page.height == 0;
  if (use_page_size)
    mng_info->page.width = mng_info->page.height = 0;
  plan.initial_delay = image->delay;
  // Chromaticity starts as shared only if the first frame has a red primary at all, so unset
  // values never lead to a global cHRM. The other flags start at 1, and the loop can only clear
  // them.
  mng_info->equal_chrms = image->chromaticity.red_primary.x != 0.0;
  mng_info->equal_physs = mng_info->equal_gammas = mng_info->equal_srgbs = 1;
  mng_info->equal_backgrounds = 1;
  plan.need_local_plte = false;
  mng_info->equal_palettes = 0;
  for (Image *p = image; p != nullptr; p = p->next)
  {
    if (use_page_size)
    {
      const long right = p->page.x + static_cast<long>(p->columns);
      const long bottom = p->page.y + static_cast<long>(p->rows);
      // The sign is tested before the cast: a frame wholly left of the canvas has a negative edge,
      // which would turn into a huge unsigned width.
      if (right > 0 && static_cast<unsigned long>(right) > mng_info->page.width)
        mng_info->page.width = static_cast<unsigned long>(right);
      if (bottom > 0 && static_cast<unsigned long>(bottom) > mng_info->page.height)
        mng_info->page.height = static_cast<unsigned long>(bottom);
    }
    if (p->page.x != 0 || p->page.y != 0)
      plan.need_defi = true;
    if (p->matte)
      plan.need_matte = true;
    if (p->iterations != 0)
      plan.has_iterations = true;
    if ((p->dispose == BackgroundDispose || p->dispose == PreviousDispose) &&
        (p->matte || p->page.x != 0 || p->page.y != 0 ||
         (p->columns < mng_info->page.width && p->rows < mng_info->page.height)))
      mng_info->need_fram = 1;
    // A single differing delay is enough, because without FRAM chunks the tick rate in MHDR has to
    // serve for the whole list.
    if (p->delay != plan.initial_delay)
      mng_info->need_fram = 1;
    if (image->matte)
      plan.need_local_plte = true;
    if (!plan.need_local_plte)
    {
      if (!PNGImageIsGray(image))
        plan.all_gray = false;
      // The first pass compares the first frame with itself, so use_global_plte becomes true as
      // soon as that frame has a usable colormap. The first mismatch sets need_local_plte, which
      // stays set and ends these comparisons, leaving equal_palettes at 0.
      mng_info->equal_palettes = PNGPalettesAreEqual(image, p);
      if (!plan.use_global_plte)
        plan.use_global_plte = mng_info->equal_palettes != 0;
      plan.need_local_plte = !mng_info->equal_palettes;
    }
    // From here on neighbours are compared. If each pair is equal the whole list is equal, so one
    // pass is enough, and the last frame has nothing left to compare.
    const Image *next = p->next;
    if (next == nullptr)
      continue;
    const PixelPacket &a = p->background_color, &b = next->background_color;
    if (a.red != b.red || a.green != b.green || a.blue != b.blue)
      mng_info->equal_backgrounds = 0;
    if (p->gamma != next->gamma)
      mng_info->equal_gammas = 0;
    if (p->rendering_intent != next->rendering_intent)
      mng_info->equal_srgbs = 0;
    if (p->units != next->units || p->x_resolution != next->x_resolution ||
        p->y_resolution != next->y_resolution)
      mng_info->equal_physs = 0;
    if (mng_info->equal_chrms && !SameChromaticity(p->chromaticity, next->chromaticity))
      mng_info->equal_chrms = 0;
  }
  // A lone frame has nobody to share with. Clearing the flags keeps WriteMNGHead from writing
  // global colour, resolution and palette chunks, and clearing has_iterations keeps a zero delay
  // from being replaced below.
  if (image->next == nullptr)
  {
    mng_info->equal_backgrounds = mng_info->equal_chrms = mng_info->equal_gammas = 0;
    mng_info->equal_srgbs = mng_info->equal_physs = 0;
    plan.use_global_plte = plan.has_iterations = false;
    plan.need_local_plte = true;
  }
  // Timing: one tick per frame when every frame has the same delay and it
  // is a whole fraction of a second; otherwise FRAM chunks carry each delay
  // in 1/100 s.
  if (!mng_info->need_fram)
  {
    if (plan.initial_delay == 0 && plan.has_iterations)
    {
      ThrowException(&image->exception, CoderError,
                     "input has zero delay between all frames; assuming 10 cs", nullptr);
      plan.initial_delay = 10;
      plan.delay_replaced = true;
    }
    // A delay of 4 divides 100, giving 25 ticks per second with one tick per frame. A delay of 3
    // leaves a remainder and 200 is longer than a second, so both switch to FRAM chunks. Zero
    // gives a tick rate of 0.
    if (plan.initial_delay == 0)
      mng_info->ticks_per_second = 0;
    else if (plan.initial_delay > 100 || 100 % plan.initial_delay != 0)
      mng_info->need_fram = 1;
    else
      mng_info->ticks_per_second = 100 / plan.initial_delay;
    if (plan.need_defi && plan.initial_delay != 0 && 100 % plan.initial_delay != 0)
      mng_info->need_fram = 1;
  }
  // Must come after the tests above, since they can still turn need_fram on. At 100 ticks per
  // second a tick equals the 1/100 s unit of the delays.
  if (mng_info->need_fram)
    mng_info->ticks_per_second = 100;
  return plan;
}

// Signature, MHDR, TERM and the global chunks.
bool WriteMNGHead(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, Image *image,
                  const MNGPlan &plan)
{
  const bool logging = IsEventLogged(CoderEvent);
  bool ok = WriteBlob(image, 8, "\212MNG\r\n\032\n") == 8;
  unsigned char data[32] = {};
  StorePNGLong(data, static_cast<std::uint32_t>(mng_info->page.width));
  StorePNGLong(data + 4, static_cast<std::uint32_t>(mng_info->page.height));
  StorePNGLong(data + 8, static_cast<std::uint32_t>(mng_info->ticks_per_second));
  // The simplicity profile is a set of bits: 1 marks it as valid, 2 stands for simple MNG features
  // and 8 for transparency. A list with both offsets and matte therefore gets 1 + 2 + 8 = 11.
  std::uint32_t profile = 1;
  if (plan.need_defi || mng_info->need_fram || plan.use_global_plte)
    profile += 2;
  if (plan.need_matte)
    profile += 8;
  StorePNGLong(data + 24, profile);
  // Bytes 12 to 23 stay zero from the initialiser: layer count, frame count and play time, for
  // which MNG reads 0 as unspecified.
  ok = ok && WritePNGChunk(image, "MHDR", std::span<const unsigned char>(data, 28));
  // TERM is only of use for a list that repeats, so a single frame or exactly one iteration gets
  // none.
  if (image->previous == nullptr && image->next != nullptr && image->iterations != 1)
  {
    // The buffer still holds the MHDR fields, and byte 1 of TERM is not set below, so it has to be
    // cleared here.
    std::memset(data, 0, sizeof(data));
    data[0] = 3;
    // Converts 1/100 s into ticks: a delay of 4 at 25 ticks per second gives 4 * 25 / 100 = 1. The
    // product is formed in 64 bits before the division.
    const std::uint64_t delay =
        std::uint64_t{plan.initial_delay} * mng_info->ticks_per_second / 100;
    StorePNGLong(data + 2, static_cast<std::uint32_t>(delay));
    // Zero iterations mean endless repetition, which MNG expresses as the largest count,
    // 2147483647.
    StorePNGLong(data + 6, image->iterations == 0 ? 2147483647U
                                                  : static_cast<std::uint32_t>(image->iterations));
    if (logging)
    {
      LogMNG("     TERM delay: %lu", static_cast<unsigned long>(delay));
      LogMNG("     TERM iterations: %lu", image->iterations);
    }
    ok = ok && WritePNGChunk(image, "TERM", std::span<const unsigned char>(data, 10));
  }
  // sRGB already implies a gamma and primaries, so gAMA and cHRM are only considered in the other
  // branch. The have_write_global flags note what was written in the record that the embedded
  // writers receive later.
  if ((image_info->colorspace == sRGBColorspace || image->rendering_intent != UndefinedIntent) &&
      mng_info->equal_srgbs)
  {
    data[0] = static_cast<unsigned char>(
        image->rendering_intent == UndefinedIntent ? 0 : image->rendering_intent - 1);
    ok = ok && WritePNGChunk(image, "sRGB", std::span<const unsigned char>(data, 1));
    mng_info->have_write_global_srgb = 1;
  }
  else
  {
    if (image->gamma != 0.0 && mng_info->equal_gammas)
    {
      StorePNGLong(data, Scaled(image->gamma));
      ok = ok && WritePNGChunk(image, "gAMA", std::span<const unsigned char>(data, 4));
      mng_info->have_write_global_gama = 1;
    }
    if (mng_info->equal_chrms)
    {
      StorePNGChromaticity(image->chromaticity, data);
      ok = ok && WritePNGChunk(image, "cHRM", std::span<const unsigned char>(data, 32));
      mng_info->have_write_global_chrm = 1;
    }
  }
  if (image->x_resolution != 0.0 && image->y_resolution != 0.0 && mng_info->equal_physs)
  {
    StorePNGResolution(image, data);
    ok = ok && WritePNGChunk(image, "pHYs", std::span<const unsigned char>(data, 9));
  }
  // A background can only show if the first frame has matte or leaves part of the canvas
  // uncovered, so BACK is skipped otherwise.
  if (image->matte || image->page.x > 0 || image->page.y > 0 ||
      image->page.x + static_cast<long>(image->columns) < static_cast<long>(mng_info->page.width) ||
      image->page.y + static_cast<long>(image->rows) < static_cast<long>(mng_info->page.height))
  {
    // Multiplying by 257 repeats the byte in both halves of the 16-bit sample, so 255 becomes
    // 65535 and 1 becomes 257.
    StorePNGShort(data, static_cast<std::uint16_t>(image->background_color.red * 257));
    StorePNGShort(data + 2, static_cast<std::uint16_t>(image->background_color.green * 257));
    StorePNGShort(data + 4, static_cast<std::uint16_t>(image->background_color.blue * 257));
    ok = ok && WritePNGChunk(image, "BACK", std::span<const unsigned char>(data, 6));
    if (mng_info->equal_backgrounds)
      ok = ok && WritePNGChunk(image, "bKGD", std::span<const unsigned char>(data, 6));
  }
  if (!plan.need_local_plte && image->storage_class == PseudoClass && !plan.all_gray)
  {
    ok = ok && WritePalette(image);
    mng_info->have_write_global_plte = 1;
  }
  return ok;
}

// The per-frame chunks before an embedded datastream: a shared PLTE and
// DEFI for a changed offset.
bool WriteMNGFrameHead(NetworkGraphicsInfo *mng_info, Image *image, const MNGPlan &plan)
{
  bool ok = true;
  if (plan.need_local_plte && plan.use_global_plte && !plan.all_gray)
  {
    if (!mng_info->is_palette)
      mng_info->have_write_global_plte = 0;
    else
    {
      // On entry equal_palettes tells whether the frame before had this palette, in which case the
      // PLTE already written still applies. It is then renewed for the next frame. With is_palette
      // set and palettes A, A, B, the first frame writes A, the second reuses it, and the third
      // clears have_write_global_plte.
      mng_info->have_write_global_plte = mng_info->equal_palettes;
      mng_info->equal_palettes = image->next != nullptr && PNGPalettesAreEqual(image, image->next);
      if (mng_info->equal_palettes && !mng_info->have_write_global_plte)
      {
        ok = WritePalette(image);
        mng_info->have_write_global_plte = 1;
      }
    }
  }
  if (plan.need_defi)
  {
    // For the first frame the record still holds the canvas page from PlanMNG, not an earlier
    // offset, so 0 is used, the offset that applies without a DEFI.
    const long previous_x = image->previous == nullptr ? 0 : mng_info->page.x;
    const long previous_y = image->previous == nullptr ? 0 : mng_info->page.y;
    // This overwrites the canvas page with the frame's own, so MHDR and BACK have to be written
    // before the first call.
    mng_info->page = image->page;
    if (mng_info->page.x != previous_x || mng_info->page.y != previous_y)
    {
      // The first four bytes, object id 0 and two zero flags, come from the initialiser. A
      // negative offset is stored in two's complement: -5 becomes 4294967291.
      unsigned char data[12] = {};
      StorePNGLong(data + 4, static_cast<std::uint32_t>(mng_info->page.x));
      StorePNGLong(data + 8, static_cast<std::uint32_t>(mng_info->page.y));
      ok = ok && WritePNGChunk(image, "DEFI", std::span<const unsigned char>(data, 12));
    }
  }
  return ok;
}

// The encoder on copies of the caller's frames.
bool WriteMNGFrames(const ImageInfo *image_info, Image *image)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (logging)
    LogMNG("enter WriteMNGImage()");
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  bool have_record = true;
  NetworkGraphicsInfo *mng_info = AllocateNetworkGraphicsInfo(image);
  if (mng_info == nullptr)
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  // The deleter keeps a reference to have_record, so that variable is declared before the
  // unique_ptr and outlives it. The record is then released on each return below.
  auto release = [&have_record](NetworkGraphicsInfo *record)
  { DestroyNetworkGraphicsInfo(record, &have_record); };
  std::unique_ptr<NetworkGraphicsInfo, decltype(release)> record(mng_info, release);
  mng_info->adjoin = image_info->adjoin && image->next != nullptr;
  const bool optimize = image_info->type == OptimizeType || image_info->type == UndefinedType;
  if (logging)
  {
    LogMNG("  Checking input image(s)");
    LogMNG(optimize ? "    Optimize: TRUE" : "    Optimize: FALSE");
  }
  // Runs before PlanMNG, because it can change storage class and colormap, on which the palette
  // decisions rest. Without adjoin only the first frame is prepared.
  for (Image *p = image; p != nullptr; p = mng_info->adjoin ? p->next : nullptr)
  {
    if (p->taint && p->storage_class == PseudoClass && !SyncImage(p))
    {
      CloseBlob(image);
      return false;
    }
    // DirectClass frames of at most 256 colours become palette frames, with the matte variant
    // where needed, but only if the caller left the type undefined or asked for optimising.
    if (optimize && p->storage_class == DirectClass &&
        GetNumberColors(p, nullptr, &p->exception) <= 256)
    {
      p->colors = 0;
      if (!SetImageType(p, p->matte ? PaletteMatteType : PaletteType))
      {
        CloseBlob(image);
        return false;
      }
    }
  }
  mng_info->framing_mode = mng_info->old_framing_mode = 1;
  const MNGPlan plan = PlanMNG(mng_info, image);
  if (!WriteMNGHead(mng_info, image_info, image, plan))
    return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
  // Starting from delay 0 makes the first frame with another delay emit its FRAM, if FRAM chunks
  // are in use.
  mng_info->delay = 0;
  // PlanMNG leaves its result about the list here, while WriteMNGFrameHead reads the field as a
  // match with the preceding frame, which the first frame does not have.
  mng_info->equal_palettes = 0;
  mng_info->write_mng = 1;
  unsigned long index = 0;
  for (Image *p = image;;)
  {
    mng_info->image = p;
    if (mng_info->adjoin && !WriteMNGFrameHead(mng_info, p, plan))
      return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
    bool status;
    if (p->compression == JPEGCompression)
    {
      if (logging)
        LogMNG("  Writing JNG object.");
      p->compression = UndefinedCompression;
      status = WriteOneJNGImage(mng_info, image_info, p);
    }
    else
    {
      if (logging)
        LogMNG("  Writing PNG object.");
      status = WriteOnePNGImage(mng_info, image_info, p);
    }
    if (!status)
    {
      CloseBlob(image);
      return false;
    }
    // The loop has no step of its own: EndWriterFrame gets the address of p to move it on, and its
    // result decides between another round, MEND and a cancelled end without MEND.
    const WriterFrameEnd end = EndWriterFrame(&p, mng_info->adjoin != 0, index++);
    if (end == WriterFrameEnd::Cancelled)
      return CloseWriter(image, end);
    if (end == WriterFrameEnd::Last)
      break;
  }
  if (!WritePNGChunk(image, "MEND", {}))
    return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
  CloseBlob(image);
  if (logging)
    LogMNG("exit WriteMNGImage()");
  return true;
}
} // namespace

// Entries are compared by position, as pixels refer to them by index, so the same colours in
// another order are not equal. A null frame, a missing colormap or a DirectClass frame gives
// false.
bool PNGPalettesAreEqual(const Image *a, const Image *b)
{
  if (a == nullptr || b == nullptr || a->storage_class != PseudoClass ||
      b->storage_class != PseudoClass || a->colormap == nullptr || b->colormap == nullptr ||
      a->colors != b->colors)
    return false;
  for (unsigned long i = 0; i < a->colors; i++)
  {
    const PixelPacket &p = a->colormap[i], &q = b->colormap[i];
    if (p.red != q.red || p.green != q.green || p.blue != q.blue || p.opacity != q.opacity)
      return false;
  }
  return true;
}

// Works on state carried from frame to frame: a FRAM goes out only if the delay or the framing
// mode differs from what was last recorded.
bool WriteMNGFramingBefore(NetworkGraphicsInfo *mng_info, Image *image)
{
  if (image->dispose == PreviousDispose)
    mng_info->framing_mode = 3;
  if (!mng_info->need_fram)
  {
    if (image->dispose == PreviousDispose)
      ThrowException(&image->exception, CoderError,
                     "Cannot convert GIF with disposal method 3 to MNG-LC", nullptr);
    return true;
  }
  if (!mng_info->adjoin ||
      (image->delay == mng_info->delay && mng_info->framing_mode == mng_info->old_framing_mode))
    return true;
  // After the mode come an empty subframe name's separator, a 2 that makes the new delay the
  // default for later frames too, and three zeros for timeout, clipping and sync. If only the mode
  // changed, length stays 1 and just the first byte is written.
  unsigned char data[10] = {static_cast<unsigned char>(mng_info->framing_mode), 0, 2, 0, 0, 0};
  std::size_t length = 1;
  if (image->delay != mng_info->delay)
  {
    const std::uint64_t ticks = std::uint64_t{mng_info->ticks_per_second} * image->delay / 100;
    StorePNGLong(data + 6, static_cast<std::uint32_t>(ticks > UINT32_MAX ? UINT32_MAX : ticks));
    length = 10;
    mng_info->delay = image->delay;
  }
  mng_info->old_framing_mode = mng_info->framing_mode;
  return WritePNGChunk(image, "FRAM", std::span<const unsigned char>(data, length));
}

bool WriteMNGFramingAfter(NetworkGraphicsInfo *mng_info, Image *image)
{
  if (!mng_info->need_fram || image->dispose != BackgroundDispose)
    return true;
  if (image->page.x == 0 && image->page.y == 0 && image->columns == mng_info->page.width &&
      image->rows == mng_info->page.height)
  {
    // No chunk is needed yet: mode 3 puts the background ahead of each layer, and the next
    // WriteMNGFramingBefore sees the changed mode and writes it.
    mng_info->framing_mode = 3;
    return true;
  }
  // Mode 4 with the delay and clipping changes limited to the next subframe (both 1), so that only
  // this frame's rectangle is set back to the background. Edges follow as left, right, top,
  // bottom: x = 10 with 50 columns gives 10 and 60.
  unsigned char data[27] = {4, 0, 1, 0, 1, 0};
  // Delay 0 (bytes 6 to 9) and boundary type 0, absolute (byte 10).
  StorePNGLong(data + 11, static_cast<std::uint32_t>(image->page.x));
  StorePNGLong(data + 15,
               static_cast<std::uint32_t>(image->page.x + static_cast<long>(image->columns)));
  StorePNGLong(data + 19, static_cast<std::uint32_t>(image->page.y));
  StorePNGLong(data + 23,
               static_cast<std::uint32_t>(image->page.y + static_cast<long>(image->rows)));
  // The two modes are made to differ on purpose, so that the next WriteMNGFramingBefore writes a
  // FRAM that leaves mode 4.
  mng_info->old_framing_mode = 4;
  mng_info->framing_mode = 1;
  return WritePNGChunk(image, "FRAM", std::span<const unsigned char>(data, sizeof(data)));
}

bool WriteMNGImage(const ImageInfo *image_info, Image *image)
{
  // The optimisation and the embedded writers change class, colormap and
  // matte: the encoder works on copies, the caller's frames stay as they are.
  Image *copies = CloneWriterFrames(image, true);
  if (copies == nullptr)
    return false;
  // The result is kept first, so that the copies are released after success and failure alike.
  const bool status = WriteMNGFrames(image_info, copies);
  DestroyWriterFrames(copies, image);
  return status;
}
