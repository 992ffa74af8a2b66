// PNG, MNG and JNG coders (libpng): registration, the module's shared record
// and libpng callbacks, and the PNG decoder (the image data it reads itself is
// in png_image_data.cpp). The encoder is in png_write.cpp, MNG in mng.cpp and
// mng_write.cpp, JNG in jng.cpp.
//
// libpng reports errors by a long jump back to the function that set the jump
// target; the frames it can cross hold only plain data, and the decoder keeps
// its working state in a plain record allocated before the target is set.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <png.h>
#include <zlib.h>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/png_private.h"
#include "coders/png_read.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/error.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/packed_row.h"
#include "quarle/pixel_pool.h"
#include "quarle/semaphore.h"
#include "quarle/image_utility.h"
#include "quarle/quantize.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// The reason of a datastream that ends before libpng has read it all.
constexpr char kPNGDataEnded[] = "InsufficientImageDataInFile";

constexpr char png_note[] = "See http://www.libpng.org/pub/png/ for information on PNG;\n"
                            "the PNG 1.2 specification is published there.";

// The PNG datastream signature.
bool IsPNG(const unsigned char *magic, const std::size_t length)
{
  return length >= 8 && std::memcmp(magic, "\211PNG\r\n\032\n", 8) == 0;
}

SemaphoreInfo *png_semaphore = nullptr;

} // namespace

// A file the blob holds in memory as it is read is read once, front to back:
// the blocks the decoder has passed are handed back to the system every half
// megabyte instead of staying beside the pixels until the blob closes. A
// block read again comes back from the file.
void ReleasePNGPagesBefore(PNGReadState *state, std::size_t position)
{
  constexpr std::size_t kStep = std::size_t{1} << 19;
  if (position < state->released + kStep)
    return;
  DiscardBlobBytes(state->image, position);
  state->released = position;
}

bool HoldPNGBytes(PNGReadState *state, std::size_t at, std::size_t count)
{
  Image *image = state->image;
  std::size_t end;
  if (!CheckedAdd(at, count, &end) || !LoadBlobBytes(image, at, end))
    return false;
  return end <= GetBlobExtent(image->blob);
}

namespace
{

void ReleasePNGPagesRead(PNGReadState *state)
{
  const SignedSize offset = TellBlob(state->image);
  if (offset > 0)
    ReleasePNGPagesBefore(state, static_cast<std::size_t>(offset));
}

// Up to length bytes of the datastream as libpng sees it: the blob, with
// the stand-in chunk in place of the run of IDAT chunks when substituting.
std::size_t ReadPNGStream(PNGReadState *state, std::size_t length, unsigned char *data)
{
  Image *image = state->image;
  if (!state->substitute || state->served == sizeof(state->standin))
    return ReadBlob(image, length, data);
  const SignedSize offset = TellBlob(image);
  if (offset >= 0 && static_cast<std::size_t>(offset) < state->run_start)
    return ReadBlob(image, std::min(length, state->run_start - static_cast<std::size_t>(offset)),
                    data);
  const std::size_t count = std::min(length, sizeof(state->standin) - state->served);
  std::memcpy(data, state->standin + state->served, count);
  state->served += count;
  if (state->served == sizeof(state->standin) &&
      SeekBlob(image, static_cast<SignedSize>(state->run_end), SEEK_SET) !=
          static_cast<SignedSize>(state->run_end))
    return 0;
  return count;
}

// libpng read callback over the image's blob; a short read is a libpng error
// whose message is the reason a truncated file gives in every reader.
void ReadPNGBlobData(png_structp png, png_bytep data, png_size_t length)
{
  auto *state = static_cast<PNGReadState *>(png_get_io_ptr(png));
  if (length == 0)
    return;
  std::size_t count = ReadPNGStream(state, length, data);
  while (state->substitute && count < length)
  {
    const std::size_t got = ReadPNGStream(state, length - count, data + count);
    if (got == 0)
      break;
    count += got;
  }
  if (count != length)
  {
    char message[MaxTextSize];
    FormatString(message, "Expected %lu bytes; found %lu bytes", static_cast<unsigned long>(length),
                 static_cast<unsigned long>(count));
    png_warning(png, message);
    png_error(png, kPNGDataEnded);
  }
  ReleasePNGPagesRead(state);
}

} // namespace

void ReleasePNGBlock(PNGReadState *state)
{
  ReleaseMemory(&state->block);
}

namespace
{

void FreePNGReadState(PNGReadState *state)
{
  png_destroy_read_struct(&state->png, &state->info, &state->end_info);
  // The rows not written read as zero.
  delete state->writer;
  state->writer = nullptr;
  ReleaseMemory(&state->pixels);
  ReleaseMemory(&state->quantum);
  ReleasePNGBlock(state);
}

// One sample of a libpng row, of one byte or two (big-endian).
unsigned int PNGSample(const unsigned char *p, std::size_t bytes)
{
  return bytes == 2 ? (static_cast<unsigned int>(p[0]) << 8) | p[1] : p[0];
}

} // namespace

// Turns one libpng row into pixels. PseudoClass rows give indexes (the
// colormap rule applies) and colours from the colormap; the transparent colour
// or the palette alphas of a tRNS chunk set the opacity.
void StorePNGRow(Image *image, const PNGRowLayout &layout, const unsigned char *p,
                 unsigned char *quantum, PixelPacket *q, IndexPacket *indexes,
                 ExceptionInfo *exception)
{
  const unsigned long columns = image->columns;
  // libpng unpacks palette samples to one byte each.
  const int depth =
      layout.color_type == PNG_COLOR_TYPE_PALETTE && layout.bit_depth < 8 ? 8 : layout.bit_depth;
  if (layout.color_type == PNG_COLOR_TYPE_RGB || layout.color_type == PNG_COLOR_TYPE_RGB_ALPHA)
  {
    const bool alpha = layout.color_type == PNG_COLOR_TYPE_RGB_ALPHA;
    if (depth == 8 && !layout.has_trns)
    {
      if (alpha)
        ImportRGBARow(p, columns, q);
      else
        ImportRGBRow(p, columns, q);
      return;
    }
    // 16-bit samples keep their high byte; the transparent colour is
    // matched on the whole samples first.
    const std::size_t step = depth == 16 ? 2 : 1;
    const std::size_t pixel = (alpha ? 4 : 3) * step;
    for (unsigned long x = 0; x < columns; x++, p += pixel)
    {
      q[x].red = p[0];
      q[x].green = p[step];
      q[x].blue = p[2 * step];
      q[x].opacity = alpha ? static_cast<Quantum>(MaxSample - p[3 * step]) : FullyOpaque;
      if (layout.has_trns && PNGSample(p, step) == layout.trns_red &&
          PNGSample(p + step, step) == layout.trns_green &&
          PNGSample(p + 2 * step, step) == layout.trns_blue)
        q[x].opacity = FullyTransparent;
    }
    return;
  }
  // Gray, gray with alpha and palette: one index (and alpha) per column.
  const bool alpha = layout.color_type == PNG_COLOR_TYPE_GRAY_ALPHA;
  unsigned char *index = quantum;
  unsigned char *alphas = quantum + columns;
  switch (depth)
  {
  case 1:
  case 2:
  case 4:
  {
    // Packed samples, most significant bits first.
    const unsigned int mask = (1U << depth) - 1;
    for (unsigned long x = 0; x < columns; x++)
    {
      const unsigned long bit = x * static_cast<unsigned long>(depth);
      index[x] = static_cast<unsigned char>((p[bit / 8] >> (8 - depth - bit % 8)) & mask);
    }
    break;
  }
  case 8:
    if (layout.color_type == PNG_COLOR_TYPE_PALETTE || !alpha)
      std::memcpy(index, p, columns);
    else
      for (unsigned long x = 0; x < columns; x++)
      {
        index[x] = p[2 * x];
        alphas[x] = p[2 * x + 1];
      }
    break;
  default:
    // 16 bits: the high byte indexes the colormap. Without an alpha sample
    // the alpha bytes mark the pixels whose whole sample is the key.
    for (unsigned long x = 0; x < columns; x++)
    {
      index[x] = p[(alpha ? 4 : 2) * x];
      if (alpha)
        alphas[x] = p[4 * x + 2];
      else
        alphas[x] = PNGSample(p + 2 * x, 2) == layout.trns_gray ? 1 : 0;
    }
    break;
  }
  const PixelPacket *colormap = image->colormap;
  for (unsigned long x = 0; x < columns; x++)
  {
    IndexPacket i = index[x];
    if (i >= image->colors)
    {
      ThrowException(exception, CorruptImageError, "InvalidColormapIndex", image->filename);
      i = 0;
    }
    if (indexes != nullptr)
      indexes[x] = i;
    q[x] = colormap[i];
    if (alpha)
      q[x].opacity = static_cast<Quantum>(MaxSample - alphas[x]);
    else if (layout.has_trns)
    {
      if (layout.color_type == PNG_COLOR_TYPE_PALETTE)
      {
        if (i < layout.trns_count)
          q[x].opacity = static_cast<Quantum>(MaxSample - layout.trns_alpha[i]);
      }
      else if (depth == 16 ? alphas[x] != 0 : index[x] == layout.trns_gray)
        q[x].opacity = FullyTransparent;
    }
  }
}

namespace
{

// Decodes a "Raw profile type " text chunk into the image's profiles; true on
// success, false with the reason in the image's record.
bool ReadPNGRawProfile(Image *image, const ImageInfo *image_info, const png_text *text)
{
  const char *sp = text->text + (text->text[0] != '\0' ? 1 : 0);
  const char *end =
      text->text +
      (text->compression >= PNG_ITXT_COMPRESSION_NONE ? text->itxt_length : text->text_length);
  while (sp < end && *sp != '\n')
    sp++;
  while (sp < end && (*sp == '\0' || *sp == ' ' || *sp == '\n'))
    sp++;
  std::uint64_t length = 0;
  while (sp < end && *sp >= '0' && *sp <= '9' && length < (UINT64_C(1) << 40))
    length = length * 10 + static_cast<unsigned>(*sp++ - '0');
  while (sp < end && *sp != ' ' && *sp != '\n')
    sp++;
  // Two digits per byte must still follow: a length beyond that cannot be right.
  if (length == 0 || length > static_cast<std::uint64_t>(end - sp) / 2)
  {
    ThrowException(&image->exception, CoderError, "UnableToCopyProfile",
                   length == 0 ? "invalid profile length" : "ran out of data");
    return false;
  }
  auto *info = static_cast<unsigned char *>(AcquireMemory(static_cast<std::size_t>(length)));
  if (info == nullptr)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "unable to copy profile");
    return false;
  }
  for (std::uint64_t i = 0; i < 2 * length; i++)
  {
    int digit = -1;
    while (sp < end && digit < 0)
    {
      const char c = *sp++;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
    }
    if (digit < 0)
    {
      ThrowException(&image->exception, CoderError, "UnableToCopyProfile", "ran out of data");
      ReleaseMemory(&info);
      return false;
    }
    if ((i & 1) == 0)
      info[i / 2] = static_cast<unsigned char>(digit << 4);
    else
      info[i / 2] |= static_cast<unsigned char>(digit);
  }
  const char *type = text->key + 17;
  ProfileInfo *profile = nullptr;
  if (LocaleCompare(type, "iptc") == 0)
  {
    profile = &image->iptc_profile;
    if (image_info->verbose)
      std::printf(" Found an IPTC profile.\n");
  }
  else if (LocaleCompare(type, "icm") == 0)
  {
    profile = &image->color_profile;
    if (image_info->verbose)
      std::printf(" Found an ICM (ICCP) profile.\n");
  }
  if (profile != nullptr)
  {
    ReleaseMemory(&profile->info);
    if (profile->name == nullptr)
      profile->name = AcquireString(type);
  }
  else
  {
    auto *list = static_cast<ProfileInfo *>(
        AcquireMemory((image->generic_profiles + 1) * sizeof(ProfileInfo)));
    if (list == nullptr)
    {
      ReleaseMemory(&info);
      ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                     "unable to copy profile");
      return false;
    }
    if (image->generic_profiles != 0)
      std::memcpy(static_cast<void *>(list), image->generic_profile,
                  image->generic_profiles * sizeof(ProfileInfo));
    ReleaseMemory(&image->generic_profile);
    image->generic_profile = list;
    profile = &list[image->generic_profiles++];
    *profile = ProfileInfo{};
    profile->name = AcquireString(type);
    if (image_info->verbose)
      std::printf(" Found a generic profile, type %.1024s\n", type);
  }
  profile->info = info;
  profile->length = static_cast<std::size_t>(length);
  return true;
}

// The ancillary chunks of the header: profile, colour facts, resolution,
// offsets, background and the transparent colour.
void ReadPNGAncillaryChunks(NetworkGraphicsInfo *mng_info, Image *image, png_structp png,
                            png_infop info, PNGRowLayout *layout, bool logging)
{
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_length = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_length) != 0)
  {
    ReleaseMemory(&image->color_profile.name);
    ReleaseMemory(&image->color_profile.info);
    image->color_profile.length = 0;
    if (profile_length != 0)
    {
      if (logging)
        LogPNG("    Reading PNG iCCP chunk.");
      image->color_profile.info = static_cast<unsigned char *>(AcquireMemory(profile_length));
      if (image->color_profile.info != nullptr)
      {
        std::memcpy(image->color_profile.info, profile, profile_length);
        image->color_profile.length = profile_length;
        image->color_profile.name = AcquireString("icm");
      }
    }
  }
  if (mng_info->have_global_srgb)
    image->rendering_intent = static_cast<RenderingIntent>(mng_info->global_srgb_intent + 1);
  int intent = 0;
  if (png_get_sRGB(png, info, &intent) != 0)
  {
    image->rendering_intent = static_cast<RenderingIntent>(intent + 1);
    if (logging)
      LogPNG("    Reading PNG sRGB chunk: rendering_intent: %d", intent + 1);
  }
  if (mng_info->have_global_gama)
    image->gamma = mng_info->global_gamma;
  double gamma = 0.0;
  if (png_get_gAMA(png, info, &gamma) != 0)
  {
    image->gamma = gamma;
    if (logging)
      LogPNG("    Reading PNG gAMA chunk: gamma: %f", gamma);
  }
  if (mng_info->have_global_chrm)
    image->chromaticity = mng_info->global_chrm;
  ChromaticityInfo &c = image->chromaticity;
  if (png_get_cHRM(png, info, &c.white_point.x, &c.white_point.y, &c.red_primary.x,
                   &c.red_primary.y, &c.green_primary.x, &c.green_primary.y, &c.blue_primary.x,
                   &c.blue_primary.y) != 0 &&
      logging)
    LogPNG("    Reading PNG cHRM chunk.");
  if (image->rendering_intent != UndefinedIntent)
  {
    image->gamma = static_cast<double>(0.45455f);
    c.red_primary.x = static_cast<double>(0.64f);
    c.red_primary.y = static_cast<double>(0.33f);
    c.green_primary.x = static_cast<double>(0.30f);
    c.green_primary.y = static_cast<double>(0.60f);
    c.blue_primary.x = static_cast<double>(0.15f);
    c.blue_primary.y = static_cast<double>(0.06f);
    c.white_point.x = static_cast<double>(0.3127f);
    c.white_point.y = static_cast<double>(0.329f);
  }
  png_int_32 x_offset = 0, y_offset = 0;
  int unit = 0;
  if (mng_info->mng_type == 0 && png_get_oFFs(png, info, &x_offset, &y_offset, &unit) != 0)
  {
    image->page.x = unit == PNG_OFFSET_PIXEL ? x_offset : 0;
    image->page.y = unit == PNG_OFFSET_PIXEL ? y_offset : 0;
    if (logging && (image->page.x != 0 || image->page.y != 0))
      LogPNG("    Reading PNG oFFs chunk: x: %ld, y: %ld.", image->page.x, image->page.y);
  }
  png_uint_32 x_resolution = 0, y_resolution = 0;
  if (png_get_pHYs(png, info, &x_resolution, &y_resolution, &unit) != 0)
  {
    image->x_resolution = x_resolution;
    image->y_resolution = y_resolution;
    if (unit == PNG_RESOLUTION_METER)
    {
      image->units = PixelsPerCentimeterResolution;
      image->x_resolution = x_resolution * 0.01;
      image->y_resolution = y_resolution * 0.01;
    }
    if (logging)
      LogPNG("    Reading PNG pHYs chunk: xres: %lu, yres: %lu, units: %d.",
             static_cast<unsigned long>(x_resolution), static_cast<unsigned long>(y_resolution),
             unit);
  }
  else if (mng_info->have_global_phys)
  {
    image->x_resolution = static_cast<double>(mng_info->global_x_pixels_per_unit);
    image->y_resolution = static_cast<double>(mng_info->global_y_pixels_per_unit);
    if (mng_info->global_phys_unit_type == PNG_RESOLUTION_METER)
    {
      image->units = PixelsPerCentimeterResolution;
      image->x_resolution *= 0.01;
      image->y_resolution *= 0.01;
    }
    png_set_pHYs(png, info, static_cast<png_uint_32>(mng_info->global_x_pixels_per_unit),
                 static_cast<png_uint_32>(mng_info->global_y_pixels_per_unit),
                 static_cast<int>(mng_info->global_phys_unit_type));
  }
  if (mng_info->have_global_bkgd && png_get_valid(png, info, PNG_INFO_bKGD) == 0)
    image->background_color = mng_info->mng_global_bkgd;
  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) != 0)
  {
    if (logging)
      LogPNG("    Reading PNG bKGD chunk.");
    const unsigned int divisor = layout->bit_depth > 8 ? 257 : 1;
    image->background_color.red = static_cast<Quantum>(background->red / divisor);
    image->background_color.green = static_cast<Quantum>(background->green / divisor);
    image->background_color.blue = static_cast<Quantum>(background->blue / divisor);
  }
  png_bytep trans_alpha = nullptr;
  int trans_count = 0;
  png_color_16p trans_color = nullptr;
  if (png_get_tRNS(png, info, &trans_alpha, &trans_count, &trans_color) != 0)
  {
    if (logging)
      LogPNG("    Reading PNG tRNS chunk.");
    layout->has_trns = true;
    layout->trns_alpha = trans_alpha;
    layout->trns_count = trans_count < 0 ? 0 : static_cast<unsigned int>(trans_count);
    if (trans_color != nullptr)
    {
      // Kept at the file's depth: a 16-bit key is matched on the whole
      // sample, and a key past the depth's range matches no pixel.
      layout->trns_red = trans_color->red;
      layout->trns_green = trans_color->green;
      layout->trns_blue = trans_color->blue;
      layout->trns_gray = trans_color->gray;
    }
  }
}

// An empty PLTE of an MNG datastream takes the global PLTE (and tRNS).
void InstallGlobalPalette(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, Image *image,
                          png_structp png, png_infop info)
{
  if (mng_info->global_plte == nullptr)
  {
    ThrowException(&image->exception, CoderError, "No global PLTE in file", image_info->filename);
    return;
  }
  png_set_PLTE(png, info, mng_info->global_plte, static_cast<int>(mng_info->global_plte_length));
  if (png_get_valid(png, info, PNG_INFO_tRNS) == 0 && mng_info->global_trns_length != 0)
  {
    if (mng_info->global_plte_length < mng_info->global_trns_length)
      ThrowException(&image->exception, CoderError, "global tRNS has more entries than global PLTE",
                     image_info->filename);
    png_set_tRNS(png, info, mng_info->global_trns, static_cast<int>(mng_info->global_trns_length),
                 nullptr);
  }
  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) != 0 && background->index < mng_info->global_plte_length)
  {
    png_color_16 color = *background;
    color.red = mng_info->global_plte[background->index].red;
    color.green = mng_info->global_plte[background->index].green;
    color.blue = mng_info->global_plte[background->index].blue;
    png_set_bKGD(png, info, &color);
  }
}

// The text chunks: attributes, or profiles for "Raw profile type " keys.
void ReadPNGTextChunks(Image *image, const ImageInfo *image_info, png_structp png, png_infop info,
                       bool logging)
{
  png_textp text = nullptr;
  int count = 0;
  (void)png_get_text(png, info, &text, &count);
  for (int i = 0; i < count; i++)
  {
    if (logging)
      LogPNG("    Reading PNG text chunk");
    if (std::strncmp(text[i].key, "Raw profile type ", 17) == 0)
    {
      (void)ReadPNGRawProfile(image, image_info, &text[i]);
      continue;
    }
    const std::size_t length = text[i].compression >= PNG_ITXT_COMPRESSION_NONE
                                   ? text[i].itxt_length
                                   : text[i].text_length;
    auto *value = static_cast<char *>(AcquireMemory(length + 1));
    if (value == nullptr)
    {
      ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                     "UnableToReadTextChunk");
      return;
    }
    std::memcpy(value, text[i].text, length);
    value[length] = '\0';
    (void)SetImageAttribute(image, text[i].key, value);
    ReleaseMemory(&value);
    if (logging)
      LogPNG("      Keyword: %s", text[i].key);
  }
}

// The libpng part of the decoder: the image, columns 0 after a libpng error
// (the jump lands here), or null after an allocation failure.
Image *DecodePNG(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info,
                 ExceptionInfo *exception, PNGReadState *state, PNGRowLayout *layout)
{
  const bool logging = IsEventLogged(CoderEvent);
  Image *image = mng_info->image;
  if (setjmp(png_jmpbuf(state->png)) != 0)
  {
    FreePNGReadState(state);
    UnlockPNGModule();
    if (logging)
      LogPNG("  exit ReadOnePNGImage() with error.");
    image->columns = 0;
    return image;
  }
  png_structp png = state->png;
  png_infop info = state->info;
  mng_info->image_found++;
  png_set_sig_bytes(png, 8);
  if (LocaleCompare(image_info->format, "MNG") == 0)
    (void)png_permit_mng_features(png, PNG_FLAG_MNG_EMPTY_PLTE | PNG_FLAG_MNG_FILTER_64);
  state->image = image;
  png_set_read_fn(png, state, ReadPNGBlobData);
  // A chunk may not claim more than libpng's own chunk limit or what the
  // memory limit leaves; the limit also bounds decompressed zTXt, iTXt and
  // iCCP data.
  const SignedSize memory = GetWorkingMemoryAvailable();
  if (memory >= 0 && static_cast<std::uint64_t>(memory) < PNG_USER_CHUNK_MALLOC_MAX)
    png_set_chunk_malloc_max(png, memory == 0 ? 1 : static_cast<png_alloc_size_t>(memory));
  // The decoder reads the image data of a plain PNG file itself when the
  // memory limit leaves plenty beside libpng's few buffers, whose sizes then
  // differ a little from libpng's own reading, unless the road setting sends
  // it to libpng. A ping passes over the image data of every PNG file.
  constexpr SignedSize kFastReadMemory = SignedSize{64} << 20;
  const bool ping = image_info->ping != 0;
  state->substitute =
      state->fast_allowed &&
      (ping ||
       (GetPNGReadRoute() != PNGReadRoute::Libpng && (memory < 0 || memory >= kFastReadMemory))) &&
      mng_info->mng_type == 0 && LocaleCompare(image_info->format, "MNG") != 0 &&
      LocaleCompare(image_info->format, "JNG") != 0 && FindPNGImageData(state, ping);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int interlace_method = 0, compression_method = 0, filter_method = 0;
  png_get_IHDR(png, info, &width, &height, &layout->bit_depth, &layout->color_type,
               &interlace_method, &compression_method, &filter_method);
  const unsigned int fast_channels =
      PNGFastChannels(width, height, layout->bit_depth, layout->color_type, interlace_method,
                      compression_method, filter_method);
  if (state->substitute && fast_channels == 0 && !ping)
  {
    FreePNGReadState(state);
    UnlockPNGModule();
    state->retry = true;
    return image;
  }
  image->depth = 8;
  if (layout->bit_depth < 8 && layout->color_type == PNG_COLOR_TYPE_PALETTE)
    png_set_packing(png);
  if (logging)
  {
    LogPNG("    PNG width: %lu, height: %lu", static_cast<unsigned long>(width),
           static_cast<unsigned long>(height));
    LogPNG("    PNG color_type: %d, bit_depth: %d", layout->color_type, layout->bit_depth);
    LogPNG("    PNG compression_method: %d", compression_method);
    LogPNG("    PNG interlace_method: %d, filter_method: %d", interlace_method, filter_method);
  }
  png_colorp palette = nullptr;
  int palette_count = 0;
  if (layout->color_type == PNG_COLOR_TYPE_PALETTE &&
      (png_get_PLTE(png, info, &palette, &palette_count) == 0 || palette_count == 0))
    InstallGlobalPalette(mng_info, image_info, image, png, info);
  ReadPNGAncillaryChunks(mng_info, image, png, info, layout, logging);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  mng_info->image_box = MngBox{0, static_cast<long>(width), 0, static_cast<long>(height)};
  if (mng_info->mng_type == 0)
  {
    mng_info->mng_width = width;
    mng_info->mng_height = height;
    mng_info->frame = mng_info->image_box;
    mng_info->clip = mng_info->image_box;
  }
  else
    image->page.y = mng_info->y_off[mng_info->object_id];
  image->compression = ZipCompression;
  image->columns = width;
  image->rows = height;
  const bool pseudo = layout->color_type == PNG_COLOR_TYPE_GRAY ||
                      layout->color_type == PNG_COLOR_TYPE_PALETTE ||
                      layout->color_type == PNG_COLOR_TYPE_GRAY_ALPHA;
  // A tRNS chunk leaves the image DirectClass with matte: its pixels carry
  // the opacity from the start.
  image->storage_class = pseudo && !layout->has_trns ? PseudoClass : DirectClass;
  // Deflate packs at most 1032 bytes into one and a pixel takes at least one
  // bit, so a datastream holds at least one byte per 8256 pixels.
  if (!CheckImageHeader(image, 1, 8256, "ImproperImageHeader", exception))
  {
    FreePNGReadState(state);
    UnlockPNGModule();
    return nullptr;
  }
  if (pseudo)
  {
    unsigned long colors = layout->bit_depth >= 8 ? 256 : 1UL << layout->bit_depth;
    if (layout->color_type == PNG_COLOR_TYPE_PALETTE)
    {
      palette_count = 0;
      palette = nullptr;
      (void)png_get_PLTE(png, info, &palette, &palette_count);
      colors = static_cast<unsigned long>(palette_count);
      if (logging)
        LogPNG("    Reading PNG PLTE chunk: number_colors: %d.", palette_count);
    }
    if (colors == 0 || !AllocateImageColormap(image, colors))
    {
      FreePNGReadState(state);
      UnlockPNGModule();
      // An empty palette leaves every index out of range: no colormap at all.
      ThrowException(exception, colors == 0 ? CorruptImageError : ResourceLimitError,
                     colors == 0 ? "InvalidColormapIndex" : "MemoryAllocationFailed",
                     image->filename);
      return nullptr;
    }
    if (layout->color_type == PNG_COLOR_TYPE_PALETTE)
      for (unsigned long i = 0; i < colors; i++)
      {
        image->colormap[i].red = palette[i].red;
        image->colormap[i].green = palette[i].green;
        image->colormap[i].blue = palette[i].blue;
        image->colormap[i].opacity = FullyOpaque;
      }
    else
    {
      const unsigned long scale =
          layout->bit_depth >= 8 ? 1 : 255UL / ((1UL << layout->bit_depth) - 1);
      for (unsigned long i = 0; i < colors; i++)
      {
        const auto v = static_cast<Quantum>(scale * i);
        image->colormap[i] = PixelPacket{v, v, v, FullyOpaque};
      }
    }
  }
  image->storage_class = pseudo && !layout->has_trns ? PseudoClass : DirectClass;
  image->matte = layout->color_type == PNG_COLOR_TYPE_GRAY_ALPHA ||
                 layout->color_type == PNG_COLOR_TYPE_RGB_ALPHA || layout->has_trns;
  if (image->delay != 0)
    mng_info->scenes_found++;
  if (logging)
    LogPNG("    Reading PNG IDAT chunk(s)");
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  std::size_t buffer_bytes = row_bytes;
  std::size_t quantum_bytes = 0;
  if ((passes > 1 &&
       !CheckedMultiply(row_bytes, static_cast<std::size_t>(height), &buffer_bytes)) ||
      (state->pixels = static_cast<unsigned char *>(AcquireMemory(buffer_bytes))) == nullptr ||
      (pseudo &&
       (!CheckedMultiply(static_cast<std::size_t>(width), std::size_t{2}, &quantum_bytes) ||
        (state->quantum = static_cast<unsigned char *>(AcquireMemory(quantum_bytes))) == nullptr)))
  {
    FreePNGReadState(state);
    UnlockPNGModule();
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return nullptr;
  }
  if (logging)
    LogPNG("    Converting PNG pixels to pixel packets");
  // A ping leaves the image data where it lies: libpng reads the stand-in
  // chunk in its place, and the chunks after it, as it does after the decoder
  // read the data itself.
  if (state->substitute && !image_info->ping)
  {
    const PNGDataEnd end = DecodePNGImageData(state, *layout, fast_channels, exception);
    // Data that ends before the last row fails as libpng fails it, without
    // reading the file again.
    if (end == PNGDataEnd::kShort)
      png_error(png, "Not enough image data");
    if (end != PNGDataEnd::kRead)
    {
      FreePNGReadState(state);
      UnlockPNGModule();
      state->retry = true;
      return image;
    }
    if (image->previous == nullptr)
      (void)ReportProgress("Load/Image", 0, passes, exception);
  }
  // An interlaced image is complete only after the last pass: its rows go
  // to the pixels then, once each, through a writer that a long jump from
  // libpng leaves to FreePNGReadState.
  if (!state->substitute && (state->writer = new (std::nothrow) RowWriter(image)) == nullptr)
  {
    FreePNGReadState(state);
    UnlockPNGModule();
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return nullptr;
  }
  for (int pass = 0; pass < passes && !state->substitute; pass++)
  {
    const bool last = pass == passes - 1;
    for (png_uint_32 y = 0; y < height; y++)
    {
      unsigned char *row = state->pixels + (passes > 1 ? y * row_bytes : 0);
      png_read_row(png, row, nullptr);
      if (!last)
        continue;
      PixelPacket *q = state->writer->Begin(y);
      if (q == nullptr)
        break;
      StorePNGRow(image, *layout, row, state->quantum, q, state->writer->Indexes(), exception);
      if (!state->writer->End())
        break;
    }
    if (image->previous == nullptr && !ReportProgress("Load/Image", pass, passes, exception))
      break;
  }
  png_read_end(png, info);
  if (!state->substitute)
    CountPNGRead(PNGReadRoute::Libpng);
  ReadPNGTextChunks(image, image_info, png, info, logging);
  FreePNGReadState(state);
  UnlockPNGModule();
  if (logging)
    LogPNG("  exit ReadOnePNGImage()");
  return image;
}

// The tag's type on reading: PNG24 drops the alpha, PNG32 keeps one, PNG8
// makes a palette image. False, with the reason in the image's record, when
// the conversion fails.
bool ApplyPNGFormatType(const ImageInfo *image_info, Image *image)
{
  if (LocaleCompare(image_info->format, "PNG24") == 0)
  {
    if (!SetImageType(image, TrueColorType))
      return false;
    image->matte = 0;
    return true;
  }
  if (LocaleCompare(image_info->format, "PNG32") == 0)
    return SetImageType(image, TrueColorMatteType);
  if (LocaleCompare(image_info->format, "PNG8") == 0)
  {
    // A palette needs colour reduction unless the image already has one.
    if ((image->storage_class != PseudoClass || image->matte) &&
        !ReducePNGColors(image, image_info->dither))
      return false;
    return SetImageType(image, PaletteType);
  }
  return true;
}
// Reads one PNG datastream: the image, or null with the reason in exception.
Image *ReadPNGImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (logging)
    LogPNG("enter ReadPNGImage()");
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  unsigned char signature[8];
  if (ReadBlob(image, 8, signature) != 8 || std::memcmp(signature, "\211PNG\r\n\032\n", 8) != 0)
  {
    if (!ReportReadLimit(image, exception))
      ThrowException(exception, CorruptImageError, "NotAPNGImageFile", image->filename);
    CloseBlob(image);
    DestroyImageList(image);
    return nullptr;
  }
  bool have_record = true;
  NetworkGraphicsInfo *mng_info = AllocateNetworkGraphicsInfo(image);
  if (mng_info == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    CloseBlob(image);
    DestroyImageList(image);
    return nullptr;
  }
  image = ReadOnePNGImage(mng_info, image_info, exception);
  DestroyNetworkGraphicsInfo(mng_info, &have_record);
  if (image == nullptr)
  {
    if (logging)
      LogPNG("exit ReadPNGImage() with error");
    return nullptr;
  }
  CloseBlob(image);
  if (image->columns == 0 || image->rows == 0)
  {
    // The libpng error recorded in the image tells the caller why, unless a
    // limit stopped the data.
    if (image->exception.severity != UndefinedException)
      ThrowException(exception, image->exception.severity, image->exception.reason,
                     image->exception.description);
    (void)ReportReadLimit(image, exception);
    DestroyImageList(image);
    if (logging)
      LogPNG("exit ReadPNGImage() with error.");
    return nullptr;
  }
  if (!ApplyPNGFormatType(image_info, image))
  {
    if (image->exception.severity != UndefinedException)
      ThrowException(exception, image->exception.severity, image->exception.reason,
                     image->exception.description);
    DestroyImageList(image);
    if (logging)
      LogPNG("exit ReadPNGImage() with error.");
    return nullptr;
  }
  if (logging)
    LogPNG("exit ReadPNGImage()");
  return image;
}
} // namespace

NetworkGraphicsInfo *AllocateNetworkGraphicsInfo(Image *image)
{
  auto *mng_info = static_cast<NetworkGraphicsInfo *>(AcquireMemory(sizeof(NetworkGraphicsInfo)));
  if (mng_info == nullptr)
    return nullptr;
  std::memset(static_cast<void *>(mng_info), 0, sizeof(*mng_info));
  mng_info->image = image;
  return mng_info;
}

void DiscardNetworkGraphicsObject(NetworkGraphicsInfo *mng_info, int id)
{
  if (id < 1 || id > 255 || !mng_info->exists[id] || mng_info->frozen[id])
    return;
  mng_info->exists[id] = 0;
  mng_info->invisible[id] = 0;
  mng_info->viewable[id] = 0;
  mng_info->frozen[id] = 0;
  mng_info->x_off[id] = 0;
  mng_info->y_off[id] = 0;
  mng_info->object_clip[id] = MngBox{0, 2147483647L, 0, 2147483647L};
}

void DestroyNetworkGraphicsInfo(NetworkGraphicsInfo *mng_info, bool *have_record)
{
  if (!*have_record || mng_info == nullptr)
    return;
  for (int id = 1; id < 256; id++)
    DiscardNetworkGraphicsObject(mng_info, id);
  ReleaseMemory(&mng_info->global_plte);
  ReleaseMemory(&mng_info);
  *have_record = false;
}

void HandlePNGError(png_structp png, png_const_charp message)
{
  auto *image = static_cast<Image *>(png_get_error_ptr(png));
  if (IsEventLogged(CoderEvent))
    LogPNG("  libpng-%.1024s error: %.1024s", PNG_LIBPNG_VER_STRING, message);
  // The data ended: a corrupt file, as for the other formats, not a fault of
  // the coder.
  const ExceptionType severity =
      std::strcmp(message, kPNGDataEnded) == 0 ? CorruptImageError : CoderError;
  ThrowException(&image->exception, severity, message, image->filename);
  png_longjmp(png, 1);
}

void HandlePNGWarning(png_structp png, png_const_charp message)
{
  auto *image = static_cast<Image *>(png_get_error_ptr(png));
  if (IsEventLogged(CoderEvent))
    LogPNG("  libpng-%.1024s warning: %.1024s", PNG_LIBPNG_VER_STRING, message);
  // libpng reads a chunk longer than its chunk limit after this benign
  // error, allocating and clearing the declared length first: an ancillary
  // chunk past the limit ends the read instead. IDAT data stream through a
  // small buffer and keep the warning.
  constexpr std::string_view kTooLarge = "chunk data is too large";
  constexpr png_uint_32 kIDATChunk = 0x49444154; // "IDAT" as libpng keeps chunk types
  const std::string_view text = message;
  if (text.size() >= kTooLarge.size() && text.substr(text.size() - kTooLarge.size()) == kTooLarge &&
      png_get_io_chunk_type(png) != kIDATChunk)
    png_error(png, message);
  ThrowException(&image->exception, CoderWarning, message, image->filename);
}

namespace
{
// Each libpng block starts with its size, so that the release gives back to
// working memory what the allocation took; the header keeps the alignment
// of the allocator.
constexpr std::size_t kPNGBlockHeader = alignof(std::max_align_t);
} // namespace

png_voidp AllocatePNGMemory(png_structp, png_alloc_size_t size)
{
  std::size_t total;
  WorkingMemoryCharge charge;
  if (!CheckedAdd(static_cast<std::size_t>(size), kPNGBlockHeader, &total) ||
      !charge.Acquire(total))
    return nullptr;
  auto *block = static_cast<unsigned char *>(AcquireMemory(total));
  if (block == nullptr)
    return nullptr;
  // The block's header keeps the count; FreePNGMemory gives it back.
  std::memcpy(block, &total, sizeof(total));
  (void)charge.Detach();
  return block + kPNGBlockHeader;
}

void FreePNGMemory(png_structp, png_voidp pointer)
{
  if (pointer == nullptr)
    return;
  void *block = static_cast<unsigned char *>(pointer) - kPNGBlockHeader;
  std::size_t total;
  std::memcpy(&total, block, sizeof(total));
  ReleaseMemory(&block);
  WorkingMemoryCharge::Adopt(total).Release();
}

bool ReducePNGColors(Image *image, bool dither)
{
  QuantizeInfo quantize_info;
  GetQuantizeInfo(&quantize_info);
  quantize_info.number_colors = 256;
  quantize_info.dither = dither ? 1 : 0;
  return QuantizeImage(&quantize_info, image) && SyncImage(image);
}

void LockPNGModule()
{
  AcquireSemaphoreInfo(&png_semaphore);
}

void UnlockPNGModule()
{
  ReleaseSemaphoreInfo(&png_semaphore);
}

Image *ReadOnePNGImage(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info,
                       ExceptionInfo *exception)
{
  if (IsEventLogged(CoderEvent))
    LogPNG("  enter ReadOnePNGImage()");
  Image *image = mng_info->image;
  auto *state = static_cast<PNGReadState *>(AcquireMemory(sizeof(PNGReadState)));
  auto *layout = static_cast<PNGRowLayout *>(AcquireMemory(sizeof(PNGRowLayout)));
  Image *result = nullptr;
  if (state != nullptr && layout != nullptr)
  {
    // A first attempt may read the image data itself; when it gives up, the
    // second reads the datastream again from its start with libpng alone.
    const SignedSize stream_start = TellBlob(image);
    const long image_found = mng_info->image_found;
    const long scenes_found = mng_info->scenes_found;
    for (int attempt = 0; attempt < 2; attempt++)
    {
      std::memset(static_cast<void *>(state), 0, sizeof(*state));
      std::memset(static_cast<void *>(layout), 0, sizeof(*layout));
      state->fast_allowed = attempt == 0 && stream_start >= 0;
      LockPNGModule();
      state->png =
          png_create_read_struct_2(PNG_LIBPNG_VER_STRING, image, HandlePNGError, HandlePNGWarning,
                                   nullptr, AllocatePNGMemory, FreePNGMemory);
      if (state->png != nullptr)
      {
        state->info = png_create_info_struct(state->png);
        state->end_info = png_create_info_struct(state->png);
      }
      if (state->png == nullptr || state->info == nullptr || state->end_info == nullptr)
      {
        FreePNGReadState(state);
        UnlockPNGModule();
        ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
        break;
      }
      result = DecodePNG(mng_info, image_info, exception, state, layout);
      if (!state->retry)
        break;
      result = nullptr;
      mng_info->image_found = image_found;
      mng_info->scenes_found = scenes_found;
      if (SeekBlob(image, stream_start, SEEK_SET) != stream_start)
      {
        ThrowException(exception, CorruptImageError, "UnableToReadImageData", image->filename);
        break;
      }
    }
  }
  else
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
  ReleaseMemory(&state);
  ReleaseMemory(&layout);
  if (result == nullptr)
  {
    CloseBlob(image);
    DestroyImageList(image);
    mng_info->image = nullptr;
  }
  return result;
}

namespace
{
// The records of the module; libpng and zlib are the library version texts.
std::array<FormatRow, 6> FormatRows(const char *libpng, const char *zlib)
{
  return {{MNGFormatRow(libpng),
           {.tag = "PNG",
            .description = "Portable Network Graphics",
            .version = libpng,
            .note = png_note,
            .decoder = ReadPNGImage,
            .encoder = WritePNGImage,
            .magic = IsPNG,
            .adjoin = false,
            .sequential_read = true},
           {.tag = "PNG8",
            .description = "8-bit indexed PNG, binary transparency only",
            .decoder = ReadPNGImage,
            .encoder = WritePNGImage,
            .magic = IsPNG,
            .adjoin = false,
            .sequential_read = true},
           {.tag = "PNG24",
            .description = "24-bit RGB PNG, opaque only",
            .version = zlib,
            .decoder = ReadPNGImage,
            .encoder = WritePNGImage,
            .magic = IsPNG,
            .adjoin = false,
            .sequential_read = true},
           {.tag = "PNG32",
            .description = "32-bit RGBA PNG, semitransparency OK",
            .decoder = ReadPNGImage,
            .encoder = WritePNGImage,
            .magic = IsPNG,
            .adjoin = false,
            .sequential_read = true},
           JNGFormatRow()}};
}
} // namespace

void RegisterPNGImage()
{
  // "libpng" and the version compiled against, with the run-time version after
  // a comma when the two differ; the same for zlib.
  std::string libpng_text = "libpng " PNG_LIBPNG_VER_STRING;
  if (LocaleCompare(PNG_LIBPNG_VER_STRING, png_get_libpng_ver(nullptr)) != 0)
    libpng_text += std::string(",") + png_get_libpng_ver(nullptr);
  std::string zlib_text = "zlib " ZLIB_VERSION;
  if (LocaleCompare(ZLIB_VERSION, zlibVersion()) != 0)
    zlib_text += std::string(",") + zlibVersion();
  RegisterFormatRows("PNG", FormatRows(libpng_text.c_str(), zlib_text.c_str()));
}

void UnregisterPNGImage()
{
  UnregisterFormatRows(FormatRows(nullptr, nullptr));
}
