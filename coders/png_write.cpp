// PNG encoder (libpng): the choice of colour type and bit depth, the palette
// and transparency, the ancillary chunks, profiles and attributes as text
// chunks, and the deflate settings taken from the quality option. Where the
// memory limit allows, adaptively filtered rows are deflated whole by
// libdeflate at the level the quality asks for (see DeflateWholePNGImageData).
//
// libpng reports errors by a long jump back to WriteOnePNGImage's jump target;
// the frames it can cross hold only plain data, and the working buffers live
// in a plain record that the recovery frees.
#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include "coders/png_private.h"
#include "coders/png_filter.h"
#include "coders/png_filter_kernels.h"
#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/error.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/packed_row.h"
#include "quarle/pixel_pool.h"
#include "quarle/resource.h"
#include "quarle/utility.h"
#include "quarle/colorspace.h"

namespace
{
#define LogPNG(...) LogEvent(CoderEvent, kPNGModule, "unknown", __LINE__, __VA_ARGS__)

std::atomic<bool> png_whole_stream_deflate{true};
std::atomic<unsigned long> png_whole_stream_writes{0};

// The luma of a colour, rounded: the gray sample of a pixel.
inline unsigned int PNGLuma(const PixelPacket &p)
{
  return static_cast<unsigned int>(0.299 * p.red + 0.587 * p.green + 0.114 * p.blue + 0.5);
}

void WritePNGBlobData(png_structp png, png_bytep data, png_size_t length)
{
  auto *image = static_cast<Image *>(png_get_io_ptr(png));
  if (length != 0 && WriteBlob(image, length, data) != length)
    png_error(png, "WriteBlob Failed");
}

void FlushPNGBlob(png_structp png)
{
  (void)SyncBlob(static_cast<Image *>(png_get_io_ptr(png)));
}

// True when every colormap entry (PseudoClass) or every pixel (DirectClass)
// is gray; with monochrome, also only black and white.
bool PNGImageIsGrayOrMonochrome(Image *image, bool monochrome)
{
  auto gray = [monochrome](const PixelPacket &p)
  {
    return p.red == p.green && p.green == p.blue &&
           (!monochrome || p.red == 0 || p.red == MaxSample);
  };
  if (image->storage_class == PseudoClass && image->colormap != nullptr)
  {
    for (unsigned long i = 0; i < image->colors; i++)
      if (!gray(image->colormap[i]))
        return false;
    return true;
  }
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    if (p == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
      if (!gray(p[x]))
        return false;
  }
  return true;
}

} // namespace

bool PNGImageIsGray(Image *image)
{
  return PNGImageIsGrayOrMonochrome(image, false);
}

namespace
{
bool PNGImageIsMonochrome(Image *image)
{
  return PNGImageIsGrayOrMonochrome(image, true);
}

// Compacts the colormap of a PseudoClass image of 2 to 256 colours: unused
// and duplicate entries go, and a fully transparent entry moves to the front
// when entries with partial opacity exist. True on success or when nothing
// needed doing.
bool CompressPNGColormap(Image *image)
{
  if (image->storage_class != PseudoClass || image->colors < 2 || image->colors > 256 ||
      image->colormap == nullptr)
    return false;
  const unsigned long colors = image->colors;
  unsigned char used[256] = {};
  Quantum opacity[256] = {};
  long map[256];
  unsigned long highest = 0;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    const IndexPacket *indexes = GetIndexes(image);
    if (p == nullptr || indexes == nullptr)
      break;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      const IndexPacket i = indexes[x] < colors ? indexes[x] : 0;
      used[i] = 1;
      if (image->matte)
        opacity[i] = p[x].opacity;
      if (i > highest)
        highest = i;
    }
  }
  const PixelPacket *colormap = image->colormap;
  auto same = [&](unsigned long a, unsigned long b)
  {
    return opacity[a] == opacity[b] && colormap[a].red == colormap[b].red &&
           colormap[a].green == colormap[b].green && colormap[a].blue == colormap[b].blue;
  };
  if (image->matte)
    for (unsigned long i = colors - 1; i >= 1; i--)
      if (colormap[i].red == image->background_color.red &&
          colormap[i].green == image->background_color.green &&
          colormap[i].blue == image->background_color.blue)
      {
        used[i] = 1;
        break;
      }
  for (unsigned long i = 0; i < colors; i++)
    if (used[i])
      for (unsigned long k = i + 1; k < colors; k++)
        if (used[k] && same(i, k))
          used[k] = 0;
  unsigned long new_count = 0;
  bool translucent = false;
  for (unsigned long i = 0; i < colors; i++)
    if (used[i])
    {
      new_count++;
      translucent = translucent || opacity[i] != 0;
    }
  if (new_count == colors && (!translucent || (used[0] && opacity[0] == MaxSample)))
    return true;
  auto *compact = static_cast<PixelPacket *>(AcquireMemory(colors * sizeof(PixelPacket)));
  if (compact == nullptr)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToCompressColormap");
    return false;
  }
  for (unsigned long i = 0; i < colors; i++)
    map[i] = -1;
  long next = 0;
  for (unsigned long i = 0; i < colors; i++)
  {
    if (map[i] >= 0)
      continue;
    map[i] = next;
    if (used[i])
    {
      for (unsigned long k = i + 1; k < colors; k++)
        if (map[k] < 0 && same(i, k))
          map[k] = next;
      compact[next++] = colormap[i];
    }
  }
  bool swapped = false;
  if (translucent && !(used[0] && opacity[0] == MaxSample) && new_count > 1)
    for (unsigned long i = 1; i < colors; i++)
      if (used[i] && opacity[i] == MaxSample)
      {
        const long target = map[i];
        std::swap(compact[0], compact[target]);
        for (unsigned long k = 0; k < colors; k++)
          if (map[k] == 0)
            map[k] = target;
          else if (map[k] == target)
            map[k] = 0;
        swapped = true;
        break;
      }
  if (highest >= new_count || swapped || new_count != colors)
  {
    for (unsigned long y = 0; y < image->rows; y++)
    {
      PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
      IndexPacket *indexes = GetIndexes(image);
      if (q == nullptr || indexes == nullptr)
        break;
      for (unsigned long x = 0; x < image->columns; x++)
      {
        const long i = map[indexes[x] < colors ? indexes[x] : 0];
        indexes[x] = static_cast<IndexPacket>(i < 0 ? 0 : i);
      }
      if (!SyncImagePixels(image))
        break;
    }
    std::memcpy(image->colormap, compact, new_count * sizeof(PixelPacket));
  }
  ReleaseMemory(&compact);
  image->colors = static_cast<unsigned int>(new_count);
  return true;
}

// Working state of one encode, kept off the frames a long jump crosses.
struct PNGWriteState
{
  png_structp png;
  png_infop info;
  unsigned char *row;
  unsigned char *previous; // the row above, unfiltered, when rows are filtered here
  unsigned int filters;    // the filters allowed (libpng's PNG_FILTER_* bits)
  unsigned int bpp;        // bytes per pixel
  char *text;              // a raw profile's text while it is handed to libpng
  png_structp tail;        // writes the chunks after image data deflated here
  png_infop tail_info;
  Image *image;   // the tail writer's blob
  bool tail_live; // the tail writer's output goes to the blob (not before its own rows)
};

void FreePNGWriteState(PNGWriteState *state)
{
  png_destroy_write_struct(&state->png, &state->info);
  png_destroy_write_struct(&state->tail, &state->tail_info);
  ReleaseMemory(&state->row);
  ReleaseMemory(&state->previous);
  ReleaseMemory(&state->text);
}

// Adds a profile as a "Raw profile type" text chunk (hexadecimal lines).
void WritePNGRawProfile(const ImageInfo *image_info, PNGWriteState *state, const char *type,
                        const char *description, const unsigned char *data, std::size_t length)
{
  if (image_info->verbose)
    std::printf("writing raw profile: type=%.1024s, length=%lu\n", type,
                static_cast<unsigned long>(length));
  std::size_t size;
  if (!CheckedMultiply(length, std::size_t{2}, &size) ||
      !CheckedAdd(size, std::strlen(description) + length / 32 + 20, &size))
    return;
  state->text = static_cast<char *>(AcquireMemory(size));
  if (state->text == nullptr)
    return;
  static const char hex[] = "0123456789abcdef";
  char *dp = state->text;
  dp += std::snprintf(dp, size, "\n%s\n%8lu ", description, static_cast<unsigned long>(length));
  for (std::size_t i = 0; i < length; i++)
  {
    if (i % 36 == 0)
      *dp++ = '\n';
    *dp++ = hex[data[i] >> 4];
    *dp++ = hex[data[i] & 0x0f];
  }
  *dp++ = '\n';
  *dp = '\0';
  char key[80];
  std::snprintf(key, sizeof(key), "Raw profile type %.61s", type);
  png_text text = {};
  text.key = key;
  text.text = state->text;
  text.text_length = static_cast<std::size_t>(dp - state->text);
  text.compression =
      image_info->compression == NoCompression ||
              (image_info->compression == UndefinedCompression && text.text_length < 128)
          ? PNG_TEXT_COMPRESSION_NONE
          : PNG_TEXT_COMPRESSION_zTXt;
  png_set_text(state->png, state->info, &text, 1);
  ReleaseMemory(&state->text);
}

// The chosen layout of the datastream.
struct PNGLayout
{
  int color_type;
  int bit_depth;
  bool trns;               // a tRNS chunk is written
  png_color_16 trns_color; // for gray and RGB
  png_byte trns_alpha[256];
  int trns_count; // palette entries with an alpha
  bool was_matte; // the image's matte before a single-colour tRNS cleared it
};

// Palette tRNS: the alphas of the palette entries up to the last one that is
// not opaque; and the background index.
void SetPaletteTransparency(Image *image, png_structp png, png_infop info, PNGLayout *layout,
                            bool announced, unsigned long count)
{
  png_byte alpha[256];
  std::memset(alpha, 255, sizeof(alpha));
  for (unsigned long y = 0; y < image->rows && announced; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    const IndexPacket *indexes = GetIndexes(image);
    if (p == nullptr || indexes == nullptr)
      break;
    for (unsigned long x = 0; x < image->columns; x++)
      if (p[x].opacity != FullyOpaque)
        alpha[indexes[x]] = static_cast<png_byte>(MaxSample - p[x].opacity);
  }
  int length = 0;
  for (int i = 0; i < 256; i++)
    if (alpha[i] != 255)
      length = i + 1;
  if (announced && length != 0)
  {
    layout->trns = true;
    layout->trns_count = length;
    std::memcpy(layout->trns_alpha, alpha, sizeof(alpha));
    png_set_tRNS(png, info, layout->trns_alpha, length, nullptr);
  }
  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) != 0)
  {
    const unsigned long limit = count > 2 ? count - 1 : 1;
    png_color_16 color = *background;
    color.index = static_cast<png_byte>(limit);
    for (unsigned long i = 0; i < limit && i < image->colors; i++)
      if (image->colormap[i].red == background->red &&
          image->colormap[i].green == background->green &&
          image->colormap[i].blue == background->blue)
      {
        color.index = static_cast<png_byte>(i);
        break;
      }
    png_set_bKGD(png, info, &color);
  }
}

// Sets PLTE from the first count colormap entries.
void SetPalette(Image *image, png_structp png, png_infop info, unsigned long count, bool logging)
{
  png_color palette[256];
  if (logging)
    LogPNG("  Setting up PLTE chunk");
  for (unsigned long i = 0; i < count; i++)
  {
    palette[i].red = image->colormap[i].red;
    palette[i].green = image->colormap[i].green;
    palette[i].blue = image->colormap[i].blue;
    if (logging)
      LogPNG("    %3ld (%3d,%3d,%3d)", static_cast<long>(i), palette[i].red, palette[i].green,
             palette[i].blue);
  }
  png_set_PLTE(png, info, palette, static_cast<int>(count));
}

// A single fully transparent colour that no opaque pixel has can stand in for
// an alpha channel: true with the tRNS colour set when it does.
bool FindSingleTransparentColor(Image *image, PNGLayout *layout)
{
  bool found = false;
  PixelPacket transparent = {};
  for (unsigned long y = 0; y < image->rows && !found; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    if (p == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
      if (p[x].opacity != FullyOpaque)
      {
        transparent = p[x];
        found = true;
        break;
      }
  }
  if (!found)
  {
    image->matte = 0;
    layout->color_type &= ~PNG_COLOR_MASK_ALPHA;
    return false;
  }
  if (transparent.opacity != FullyTransparent)
    return false;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    if (p == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      const bool same = p[x].red == transparent.red && p[x].green == transparent.green &&
                        p[x].blue == transparent.blue;
      if (p[x].opacity == FullyOpaque ? same : !same || p[x].opacity != FullyTransparent)
        return false;
    }
  }
  const unsigned int mask = layout->bit_depth == 1   ? 1
                            : layout->bit_depth == 2 ? 3
                            : layout->bit_depth == 4 ? 15
                            : layout->bit_depth == 8 ? 255
                                                     : 65535;
  layout->trns_color.red = static_cast<png_uint_16>((transparent.red * 257U) & mask);
  layout->trns_color.green = static_cast<png_uint_16>((transparent.green * 257U) & mask);
  layout->trns_color.blue = static_cast<png_uint_16>((transparent.blue * 257U) & mask);
  layout->trns_color.gray = static_cast<png_uint_16>((PNGLuma(transparent) * 257U) & mask);
  layout->trns_color.index = static_cast<png_byte>(MaxSample - transparent.opacity);
  layout->color_type &= ~PNG_COLOR_MASK_ALPHA;
  layout->trns = true;
  return true;
}

// Chooses colour type and bit depth and sets PLTE, tRNS and bKGD.
void ChoosePNGLayout(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, Image *image,
                     png_structp png, png_infop info, PNGLayout *layout, bool logging)
{
  const unsigned int saved_depth = image->depth;
  layout->bit_depth = static_cast<int>(image->depth);
  if (mng_info->write_png8)
  {
    layout->color_type = PNG_COLOR_TYPE_PALETTE;
    layout->bit_depth = 8;
    if (image->storage_class != PseudoClass || image->colors == 0 || image->colors > 256)
    {
      (void)ReducePNGColors(image, image_info->dither);
      if (logging)
        LogPNG("    Colors quantized to %ld", static_cast<long>(image->colors));
    }
    const unsigned int colors = image->colors;
    (void)CompressPNGColormap(image);
    const unsigned long count = image->colors;
    image->colors = colors;
    if (image->colormap == nullptr || count == 0)
      return;
    SetPalette(image, png, info, count, logging);
    SetPaletteTransparency(image, png, info, layout, image->matte != 0, count);
    return;
  }
  if (mng_info->write_png24)
  {
    image->matte = 0;
    layout->color_type = PNG_COLOR_TYPE_RGB;
    return;
  }
  if (mng_info->write_png32)
  {
    image->matte = 1;
    layout->color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    return;
  }
  if (layout->bit_depth < 8)
    layout->bit_depth = 8;
  const bool monochrome = (mng_info->is_palette || image_info->type == BilevelType) &&
                          !image->matte && PNGImageIsMonochrome(image);
  if (monochrome)
    layout->bit_depth = 1;
  layout->color_type = PNG_COLOR_TYPE_RGB;
  if (image_info->type == GrayscaleType)
    layout->color_type = PNG_COLOR_TYPE_GRAY;
  if (image_info->type == GrayscaleMatteType)
    layout->color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
  if (image->matte)
    layout->color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  // A bilevel picture is written as 1-bit gray: 1-bit RGB does not exist.
  if (monochrome && !mng_info->is_palette)
    layout->color_type = PNG_COLOR_TYPE_GRAY;
  if (logging)
  {
    LogPNG("    Tentative PNG color type: %d", layout->color_type);
    LogPNG("    image_info->type: %d", static_cast<int>(image_info->type));
    LogPNG("    image->depth: %lu", static_cast<unsigned long>(image->depth));
    LogPNG("    ping_info->bit_depth: %d", layout->bit_depth);
  }
  layout->was_matte = image->matte != 0;
  if (image->matte && mng_info->is_palette)
  {
    layout->color_type =
        PNGImageIsGray(image) ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_RGB_ALPHA;
    if (FindSingleTransparentColor(image, layout))
    {
      if (image->depth == 8)
      {
        layout->trns_color.red &= 0xff;
        layout->trns_color.green &= 0xff;
        layout->trns_color.blue &= 0xff;
        layout->trns_color.gray &= 0xff;
      }
      image->matte = 0;
    }
  }
  const bool gray = mng_info->is_palette && PNGImageIsGray(image);
  if (gray && !(image->matte && image->depth < 8))
  {
    layout->color_type = image->matte ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
    if (saved_depth == 16 && image->depth == 8)
      layout->trns_color.gray = static_cast<png_uint_16>(layout->trns_color.gray * 257U);
    if (image->depth > 8)
    {
      image->depth = 8;
      layout->bit_depth = 8;
    }
  }
  else if (!mng_info->is_palette)
  {
    if (image->depth < 8)
      image->depth = 8;
  }
  else if (image->depth <= 8)
  {
    layout->color_type = PNG_COLOR_TYPE_PALETTE;
    if (!mng_info->have_write_global_plte || layout->was_matte)
      SetPalette(image, png, info, image->colors, logging);
    else
    {
      if (logging)
        LogPNG("  Setting up empty PLTE chunk");
      png_color empty = {};
      png_set_PLTE(png, info, &empty, 0);
    }
    layout->bit_depth = 1;
    while (layout->bit_depth < 8 && (1UL << layout->bit_depth) < image->colors)
      layout->bit_depth *= 2;
    layout->trns = false;
    SetPaletteTransparency(image, png, info, layout, layout->was_matte, image->colors);
  }
  if (layout->bit_depth < 8 && layout->color_type == PNG_COLOR_TYPE_GRAY)
  {
    const unsigned int max = (1U << layout->bit_depth) - 1;
    png_color_16 background = {};
    background.gray = static_cast<png_uint_16>(max * PNGLuma(image->background_color) / 255);
    if (logging)
      LogPNG("  Setting up bKGD chunk");
    png_set_bKGD(png, info, &background);
    layout->trns_color.gray = static_cast<png_uint_16>(layout->trns_color.gray * max / 255);
  }
}

// How the rows are exported.
enum class PNGRowPath
{
  Monochrome,
  Gray,
  Palette,
  General
};

// Packs one pixel row in the chosen layout at the given sample depth.
void LoadPNGRow(Image *image, PNGRowPath path, int color_type, bool is_palette, unsigned int depth,
                const PixelPacket *p, const IndexPacket *indexes, unsigned char *q)
{
  const unsigned long columns = image->columns;
  const bool wide = depth == 16;
  auto put = [&](unsigned int value)
  {
    *q++ = static_cast<unsigned char>(value);
    if (wide)
      *q++ = static_cast<unsigned char>(value);
  };
  if (path == PNGRowPath::Monochrome)
  {
    for (unsigned long x = 0; x < columns; x++)
      *q++ = (is_palette ? PNGLuma(p[x]) : p[x].red) > 128 ? 255 : 0;
    return;
  }
  const bool gray_from_red = path == PNGRowPath::General && image->storage_class == DirectClass;
  switch (color_type)
  {
  case PNG_COLOR_TYPE_GRAY:
    for (unsigned long x = 0; x < columns; x++)
      put(gray_from_red || (path == PNGRowPath::Gray && !is_palette) ? p[x].red : PNGLuma(p[x]));
    return;
  case PNG_COLOR_TYPE_GRAY_ALPHA:
    for (unsigned long x = 0; x < columns; x++)
    {
      put(PNGLuma(p[x]));
      put(MaxSample - p[x].opacity);
    }
    return;
  case PNG_COLOR_TYPE_PALETTE:
    for (unsigned long x = 0; x < columns; x++)
      *q++ = indexes != nullptr ? indexes[x] : 0;
    return;
  default:
    if (!wide)
    {
      if (color_type == PNG_COLOR_TYPE_RGB_ALPHA)
        ExportRGBARow(p, columns, q);
      else
        ExportRGBRow(p, columns, q);
      return;
    }
    for (unsigned long x = 0; x < columns; x++)
    {
      put(p[x].red);
      put(p[x].green);
      put(p[x].blue);
      if (color_type == PNG_COLOR_TYPE_RGB_ALPHA)
        put(MaxSample - p[x].opacity);
    }
    return;
  }
}

// The ancillary chunks before the image data.
void SetPNGAncillaryChunks(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, Image *image,
                           PNGWriteState *state, bool logging)
{
  png_structp png = state->png;
  png_infop info = state->info;
  if (image->x_resolution != 0.0 && image->y_resolution != 0.0 &&
      !(mng_info->write_mng && mng_info->equal_physs))
  {
    double x = image->x_resolution, y = image->y_resolution;
    int unit = PNG_RESOLUTION_METER;
    if (image->units == PixelsPerInchResolution)
    {
      x *= 100.0 / 2.54;
      y *= 100.0 / 2.54;
    }
    else if (image->units == PixelsPerCentimeterResolution)
    {
      x *= 100.0;
      y *= 100.0;
    }
    else
      unit = PNG_RESOLUTION_UNKNOWN;
    png_set_pHYs(png, info, static_cast<png_uint_32>(x), static_cast<png_uint_32>(y), unit);
    if (logging)
      LogPNG("    Setting up pHYs chunk");
  }
  if (!mng_info->write_mng && (image->page.x != 0 || image->page.y != 0))
  {
    png_set_oFFs(png, info, static_cast<png_int_32>(image->page.x),
                 static_cast<png_int_32>(image->page.y), PNG_OFFSET_PIXEL);
    if (logging)
      LogPNG("    Setting up oFFs chunk");
  }
  if (image->matte && !(mng_info->adjoin && mng_info->equal_backgrounds))
  {
    const PixelPacket &b = image->background_color;
    png_color_16 background = {};
    const unsigned int luma = PNGLuma(b);
    if (image->depth < 8)
    {
      const unsigned int max = (1U << image->depth) - 1;
      background.red = static_cast<png_uint_16>(b.red * max / 255);
      background.green = static_cast<png_uint_16>(b.green * max / 255);
      background.blue = static_cast<png_uint_16>(b.blue * max / 255);
      background.gray = static_cast<png_uint_16>(max * luma / 255);
    }
    else
    {
      background.red = b.red;
      background.green = b.green;
      background.blue = b.blue;
      background.gray = static_cast<png_uint_16>(luma);
    }
    background.index = static_cast<png_byte>(background.gray);
    png_set_bKGD(png, info, &background);
    if (logging)
      LogPNG("    Setting up bKGd chunk");
  }
  (void)image_info;
}

// The quality option: deflate level and strategy, and the row filters; the
// filters set, as libpng's PNG_FILTER_* bits.
int SetPNGCompression(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, png_structp png,
                      int color_type, bool logging)
{
  const unsigned long quality = image_info->quality;
  if (logging)
  {
    LogPNG("  Setting up deflate compression");
    LogPNG("    Compression buffer size: 32768");
    LogPNG("    Compression mem level: 9");
  }
  png_set_compression_buffer_size(png, 32768);
  png_set_compression_mem_level(png, 9);
  if (quality < 10)
  {
    png_set_compression_strategy(png, Z_HUFFMAN_ONLY);
    if (logging)
      LogPNG("    Compression strategy: Z_HUFFMAN_ONLY");
  }
  else
  {
    const int level = quality / 10 > 9 ? 9 : static_cast<int>(quality / 10);
    png_set_compression_level(png, level);
    if (logging)
      LogPNG("    Compression level: %d", level);
  }
  if (logging)
    LogPNG("  Setting up filtering");
  const unsigned long q = quality % 10;
  const int method = mng_info->write_mng && q == 7 ? PNG_INTRAPIXEL_DIFFERENCING : 0;
  if (logging)
    LogPNG(method != 0 ? "    Filter_type: PNG_INTRAPIXEL_DIFFERENCING" : "    Filter_type: 0");
  int filters;
  static const int single[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                PNG_FILTER_PAETH};
  if (q <= 4)
    filters = single[q];
  else if (q == 5)
    filters =
        color_type != PNG_COLOR_TYPE_GRAY && color_type != PNG_COLOR_TYPE_PALETTE && quality >= 50
            ? PNG_ALL_FILTERS
            : PNG_FILTER_NONE;
  else
    filters = PNG_ALL_FILTERS;
  if (logging)
    LogPNG(filters == PNG_ALL_FILTERS ? "    Base filter method: ADAPTIVE"
                                      : "    Base filter method: NONE");
  png_set_filter(png, method, filters);
  return filters;
}

// libpng's write transform, which sees each row after libpng copied it and
// before it is compressed: the row is filtered here, with the choice libpng
// would make, and its filter code goes in the byte before it, where libpng
// keeps it (libpng itself is set to filter nothing). The rows kept in the
// state are the unfiltered current and previous rows.
void FilterPNGRowForLibpng(png_structp png, png_row_infop row_info, png_bytep data)
{
  auto *state = static_cast<PNGWriteState *>(png_get_user_transform_ptr(png));
  const std::size_t bytes = row_info->rowbytes;
  const unsigned int filter =
      ChoosePNGFilter(state->row, state->previous, bytes, state->bpp, state->filters);
  png_filter::FilterRow(filter, state->row, state->previous, bytes, state->bpp, data);
  data[-1] = static_cast<png_byte>(filter);
  std::swap(state->row, state->previous);
}

// The filters libpng would choose among for the image (its PNG_FILTER_* bits):
// it drops the filters that need a row above from a one-row image and those
// that need a pixel on the left from a one-column image, and filters nothing
// when none is left.
unsigned int AllowedPNGFilters(const Image *image, int filters)
{
  unsigned int allowed = static_cast<unsigned int>(filters) & PNG_ALL_FILTERS;
  if (image->rows == 1)
    allowed &= ~static_cast<unsigned int>(PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  if (image->columns == 1)
    allowed &= ~static_cast<unsigned int>(PNG_FILTER_SUB | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  return allowed == 0 ? static_cast<unsigned int>(PNG_FILTER_NONE) : allowed;
}

// Moves row filtering from libpng to FilterPNGRowForLibpng where that gives
// the same bytes: rows of whole bytes, not interlaced, base filter method,
// filters other than None alone. False leaves libpng filtering.
bool FilterPNGRowsHere(const ImageInfo *image_info, Image *image, PNGWriteState *state,
                       const PNGLayout *layout, int interlace, int filter_method, int filters,
                       std::size_t row_bytes, unsigned int samples, unsigned int sample_bytes)
{
  const unsigned int allowed = AllowedPNGFilters(image, filters);
  // The filter code's place before the row is how libpng 1.6 lays out its
  // row buffer; any other libpng filters its rows itself.
  if (png_access_version_number() / 100 != 106)
    return false;
  if (layout->bit_depth < 8 || interlace != PNG_INTERLACE_NONE ||
      filter_method != PNG_FILTER_TYPE_BASE || allowed == PNG_FILTER_NONE)
    return false;
  state->previous = static_cast<unsigned char *>(AcquireMemory(row_bytes == 0 ? 1 : row_bytes));
  if (state->previous == nullptr)
    return false;
  std::memset(state->previous, 0, row_bytes);
  state->filters = allowed;
  state->bpp = samples * sample_bytes;
  png_structp png = state->png;
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  // libpng picks the filtered strategy whenever it filters rows itself.
  if (image_info->quality >= 10)
    png_set_compression_strategy(png, Z_FILTERED);
  png_set_write_user_transform_fn(png, FilterPNGRowForLibpng);
  png_set_user_transform_info(png, state, layout->bit_depth, static_cast<int>(samples));
  return true;
}

// Profiles and colour facts.
void SetPNGColorChunks(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, Image *image,
                       PNGWriteState *state, bool logging)
{
  png_structp png = state->png;
  png_infop info = state->info;
  if (image->color_profile.length != 0 && image->color_profile.info != nullptr)
  {
    const char *name = image->color_profile.name != nullptr && *image->color_profile.name != '\0'
                           ? image->color_profile.name
                           : "icm";
    if (logging)
      LogPNG("  Setting up iCCP chunk");
    png_set_iCCP(png, info, name, 0, image->color_profile.info,
                 static_cast<png_uint_32>(image->color_profile.length));
  }
  if (image->iptc_profile.length != 0 && image->iptc_profile.info != nullptr)
  {
    if (logging)
      LogPNG("  Setting up text chunk with iPTC Profile");
    WritePNGRawProfile(image_info, state, "iptc", "IPTC profile", image->iptc_profile.info,
                       image->iptc_profile.length);
  }
  for (unsigned long i = 0; i < image->generic_profiles && image->generic_profile != nullptr; i++)
  {
    const ProfileInfo &profile = image->generic_profile[i];
    if (profile.info == nullptr || profile.length == 0)
      continue;
    const char *type = profile.name != nullptr ? profile.name : "generic";
    if (logging)
      LogPNG("  Setting up text chunk with %s profile", type);
    WritePNGRawProfile(image_info, state, type, "generic profile", profile.info, profile.length);
  }
  if (!mng_info->have_write_global_srgb &&
      (image->rendering_intent != UndefinedIntent || image_info->colorspace == sRGBColorspace))
  {
    // Without a rendering intent the chunk says perceptual (0).
    const int intent = image->rendering_intent != UndefinedIntent
                           ? static_cast<int>(image->rendering_intent) - 1
                           : 0;
    if (logging)
      LogPNG("  Setting up sRGB chunk");
    png_set_sRGB(png, info, intent);
    png_set_gAMA(png, info, 0.45455);
  }
  if (mng_info->write_mng)
    return;
  if (!mng_info->have_write_global_gama && image->gamma != 0.0)
  {
    if (logging)
      LogPNG("  Setting up gAMA chunk");
    png_set_gAMA(png, info, image->gamma);
  }
  const ChromaticityInfo &c = image->chromaticity;
  if (!mng_info->have_write_global_chrm && c.red_primary.x != 0.0)
  {
    if (logging)
      LogPNG("  Setting up cHRM chunk");
    png_set_cHRM(png, info, c.white_point.x, c.white_point.y, c.red_primary.x, c.red_primary.y,
                 c.green_primary.x, c.green_primary.y, c.blue_primary.x, c.blue_primary.y);
  }
}

// The image's attributes (keys not beginning with "[") as text chunks after
// the image data.
void SetPNGTextChunks(const ImageInfo *image_info, Image *image, png_structp png, png_infop info,
                      bool logging)
{
  for (const ImageAttribute *attribute = GetImageAttribute(image, nullptr); attribute != nullptr;
       attribute = attribute->next)
  {
    if (attribute->key == nullptr || attribute->key[0] == '[' || attribute->value == nullptr)
      continue;
    if (logging)
    {
      LogPNG("  Setting up text chunk");
      LogPNG("    keyword: %s", attribute->key);
    }
    png_text text = {};
    text.key = attribute->key;
    text.text = attribute->value;
    text.text_length = std::strlen(attribute->value);
    text.compression =
        image_info->compression == NoCompression ||
                (image_info->compression == UndefinedCompression && text.text_length < 128)
            ? PNG_TEXT_COMPRESSION_NONE
            : PNG_TEXT_COMPRESSION_zTXt;
    png_set_text(png, info, &text, 1);
  }
}

// How the rows of the chosen layout are exported.
PNGRowPath ChoosePNGRowPath(const NetworkGraphicsInfo *mng_info, const ImageInfo *image_info,
                            const Image *image, const PNGLayout *layout)
{
  const bool special = mng_info->write_png8 || mng_info->write_png24 || mng_info->write_png32;
  const bool is_palette = mng_info->is_palette != 0;
  if (!special && layout->bit_depth == 1 && (is_palette || image_info->type == BilevelType) &&
      !image->matte && layout->color_type == PNG_COLOR_TYPE_GRAY)
    return PNGRowPath::Monochrome;
  if (!special && (!image->matte || layout->bit_depth >= 8) && is_palette &&
      (layout->color_type == PNG_COLOR_TYPE_GRAY ||
       layout->color_type == PNG_COLOR_TYPE_GRAY_ALPHA))
    return PNGRowPath::Gray;
  if (image->depth <= 8 && !mng_info->write_png24 && !mng_info->write_png32 &&
      (mng_info->write_png8 || is_palette))
    return PNGRowPath::Palette;
  return PNGRowPath::General;
}

// zlib's level L is libdeflate's level L, in a fraction of zlib's time.
// Which of the two compresses the filtered rows smaller depends on the
// picture: at levels 1 to 3 (where zlib has no filtered strategy) libdeflate
// is smaller on every photograph and picture measured; from level 4 on,
// libdeflate (which has no filtered strategy) takes short matches that
// zlib's filtered strategy leaves as literals, and comes out 1% to 6% larger
// on most photographs (scikit-image's astronaut, coffee, rocket and
// motorcycle, SciPy's staircase, a Hubble picture), 0.5% to 0.7% larger on
// large photographs with fine grain, where few matches are found (a 4000x3000
// enlargement with grain of +-6 or +-12), in a quarter of zlib's time, and 2%
// to 10% smaller on others (SciPy's raccoon, scikit-image's
// immunohistochemistry slide, gradients with noise). So a sample of the rows
// is deflated both ways first (see LibdeflateSampleWins), and zlib deflates
// the rows where libdeflate does not win by 2%, the margin by which a
// sample's ratio met the whole's on small photographs. On large pictures the
// sample's bands are long enough to meet the whole within 0.3% on grain, and
// there, up to level 7, libdeflate deflates unless its sample is more than 1%
// larger: half a percent of size buys seconds. At levels 8 and 9 the
// candidate is libdeflate's level 10 (near-optimal parsing): on pictures
// where it wins it is smaller than its level 9 and about twice as fast as
// zlib at 9.
//
// zlib's settings are libpng's (filtered strategy, memory level 9), which
// are also Pillow's: where zlib deflates, the file is Pillow's size for the
// same filtered rows.
//
// The sample that the choice deflates both ways: a 32nd of
// the filtered rows (about 3% of zlib's time for the whole) in 8 bands
// spread over the picture, at least 64 KB, the whole when that is smaller;
// a band holds at most 1 GB, as zlib counts in 32 bits.
constexpr std::size_t kSampleShare = 32;
constexpr std::size_t kSampleBands = 8;
constexpr std::size_t kSampleLeast = 65536;
constexpr std::size_t kSampleBandMost = std::size_t{1} << 30;

// The filtered rows from which a picture is large: 16 MB (an RGB picture of
// 5.6 million pixels), sample bands of 64 KB.
constexpr std::size_t kLargeStreamLeast = std::size_t{16} << 20;

// How much larger than zlib's sample libdeflate's may be, in thousandths of
// zlib's, for a stream of stream_bytes at a deflate level: 1% for a large
// picture up to level 7, else it must be 2% smaller.
int LibdeflateSampleAllowance(int level, std::size_t stream_bytes)
{
  return level <= 7 && stream_bytes >= kLargeStreamLeast ? 10 : -20;
}

// Deflates the sample bands of the filtered rows with zlib at zlib_level with
// libpng's settings and with deflater, each band on its own, into out (which
// holds out_bytes, at least the bound of the whole stream): true when
// libdeflate's total is within the allowance of zlib's.
bool LibdeflateSampleWins(libdeflate_compressor *deflater, int zlib_level,
                          const unsigned char *stream, std::size_t stream_bytes, unsigned char *out,
                          std::size_t out_bytes)
{
  std::size_t bands = kSampleBands, band = 0;
  const std::size_t sample = std::max(kSampleLeast, stream_bytes / kSampleShare);
  if (sample >= stream_bytes)
  {
    bands = 1;
    band = stream_bytes;
  }
  else
    band = sample / bands;
  band = std::min(band, kSampleBandMost);
  z_stream zip{};
  if (deflateInit2(&zip, zlib_level, Z_DEFLATED, 15, 9, Z_FILTERED) != Z_OK)
    return false;
  // An output that does not fit counts as the whole buffer.
  const auto out_limit = static_cast<uInt>(std::min<std::size_t>(out_bytes, 0xffffffffU));
  std::size_t zlib_total = 0, libdeflate_total = 0;
  for (std::size_t i = 0; i < bands; i++)
  {
    const unsigned char *start =
        stream + (bands == 1 ? 0 : (stream_bytes - band) / (bands - 1) * i);
    (void)deflateReset(&zip);
    zip.next_in = const_cast<unsigned char *>(start);
    zip.avail_in = static_cast<uInt>(band);
    zip.next_out = out;
    zip.avail_out = out_limit;
    zlib_total += deflate(&zip, Z_FINISH) == Z_STREAM_END ? zip.total_out : out_bytes;
    const std::size_t made = libdeflate_zlib_compress(deflater, start, band, out, out_bytes);
    libdeflate_total += made != 0 ? made : out_bytes;
  }
  (void)deflateEnd(&zip);
  const auto allowance =
      static_cast<std::size_t>(1000 + LibdeflateSampleAllowance(zlib_level, stream_bytes));
  return libdeflate_total * 1000 <= zlib_total * allowance;
}

// Below this many bytes of filtered rows zlib takes no noticeable time, and
// libdeflate's output of a few hundred bytes can be a few bytes longer.
constexpr std::size_t kWholeDeflateLeast = 16384;

// The size of the IDAT chunks, libpng's compression buffer as the encoder
// sets it.
constexpr std::size_t kIDATChunkBytes = 32768;

// The outcome of deflating the whole image data at once.
enum class WholeDeflate
{
  kWritten,     // the IDAT chunks are in the blob
  kUseLibpng,   // not tried, or given up before anything was written
  kUnreadable,  // the pixel cache gave no row
  kWriteFailed, // the blob took fewer bytes
};

// Filters every row as libpng would (the same filter choice), gathers the
// filtered rows, deflates them in one libdeflate call at the level the
// quality asks for, where a sample says that is within its allowance of
// zlib's stream (see LibdeflateSampleAllowance), and writes the zlib stream
// as IDAT chunks. Only for adaptive filtering of
// rows of whole bytes, not interlaced, base filter method, no palette, and
// while the memory limit leaves room for the rows and the compressed stream:
// unfiltered rows, single filters and palette indexes compress better with
// zlib at some levels, and Huffman-only coding is zlib's alone. Calls nothing
// that can long-jump.
WholeDeflate DeflateWholePNGImageData(const ImageInfo *image_info, Image *image,
                                      PNGWriteState *state, const PNGLayout *layout,
                                      PNGRowPath path, bool is_palette, int interlace,
                                      int filter_method, unsigned int allowed,
                                      std::size_t row_bytes, unsigned int bpp)
{
  const unsigned long quality = image_info->quality;
  const bool adaptive = (allowed & (allowed - 1)) != 0;
  if (!png_whole_stream_deflate.load() || quality < 10 || !adaptive ||
      interlace != PNG_INTERLACE_NONE || filter_method != PNG_FILTER_TYPE_BASE ||
      layout->bit_depth < 8 || layout->color_type == PNG_COLOR_TYPE_PALETTE)
    return WholeDeflate::kUseLibpng;
  std::size_t stride = 0, stream_bytes = 0;
  if (!CheckedAdd(row_bytes, std::size_t{1}, &stride) ||
      !CheckedMultiply(static_cast<std::size_t>(image->rows), stride, &stream_bytes) ||
      stream_bytes < kWholeDeflateLeast)
    return WholeDeflate::kUseLibpng;
  const int level = quality / 10 > 9 ? 9 : static_cast<int>(quality / 10);
  libdeflate_compressor *deflater = libdeflate_alloc_compressor(level >= 8 ? 10 : level);
  if (deflater == nullptr)
    return WholeDeflate::kUseLibpng;
  // The filtered rows, the compressed stream at its largest and the row
  // above.
  const std::size_t bound = libdeflate_zlib_compress_bound(nullptr, stream_bytes);
  std::size_t charged = 0;
  WorkingMemoryCharge charge;
  if (!CheckedAdd(stream_bytes, bound, &charged) || !CheckedAdd(charged, row_bytes, &charged) ||
      !charge.Acquire(charged))
  {
    libdeflate_free_compressor(deflater);
    return WholeDeflate::kUseLibpng;
  }
  // Pixel memory: the pages of the compressed stream past its end are never
  // touched. Every byte read from either block is written first.
  PixelMemoryBlock stream_block, out_block;
  (void)stream_block.Acquire(stream_bytes, false);
  (void)out_block.Acquire(bound, false);
  unsigned char *const stream = stream_block.data();
  unsigned char *const out = out_block.data();
  state->previous = static_cast<unsigned char *>(AcquireMemory(row_bytes == 0 ? 1 : row_bytes));
  auto release = [&](WholeDeflate outcome)
  {
    if (deflater != nullptr)
      libdeflate_free_compressor(deflater);
    stream_block.Release();
    out_block.Release();
    ReleaseMemory(&state->previous);
    return outcome;
  };
  if (stream == nullptr || out == nullptr || state->previous == nullptr)
    return release(WholeDeflate::kUseLibpng);
  std::memset(state->previous, 0, row_bytes);
  const int depth = layout->bit_depth == 16 ? 16 : 8;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    if (p == nullptr)
      return release(WholeDeflate::kUnreadable);
    LoadPNGRow(image, path, layout->color_type, is_palette, static_cast<unsigned int>(depth), p,
               GetIndexes(image), state->row);
    unsigned char *filtered = stream + y * stride;
    const unsigned int filter =
        ChoosePNGFilter(state->row, state->previous, row_bytes, bpp, allowed);
    filtered[0] = static_cast<unsigned char>(filter);
    png_filter::FilterRow(filter, state->row, state->previous, row_bytes, bpp, filtered + 1);
    std::swap(state->row, state->previous);
  }
  // libpng filters the rows again as it writes them: nothing is written yet.
  if (!LibdeflateSampleWins(deflater, level, stream, stream_bytes, out, bound))
    return release(WholeDeflate::kUseLibpng);
  const std::size_t made = libdeflate_zlib_compress(deflater, stream, stream_bytes, out, bound);
  if (made == 0)
    return release(WholeDeflate::kUseLibpng);
  for (std::size_t at = 0; at < made; at += kIDATChunkBytes)
    if (!WritePNGChunk(image, "IDAT",
                       std::span<const unsigned char>(
                           out + at, made - at < kIDATChunkBytes ? made - at : kIDATChunkBytes)))
      return release(WholeDeflate::kWriteFailed);
  png_whole_stream_writes++;
  return release(WholeDeflate::kWritten);
}

// The tail writer's output: nothing until its own datastream is written, then
// the blob.
void WritePNGTailData(png_structp png, png_bytep data, png_size_t length)
{
  auto *state = static_cast<PNGWriteState *>(png_get_io_ptr(png));
  if (state->tail_live && length != 0 && WriteBlob(state->image, length, data) != length)
    png_error(png, "WriteBlob Failed");
}

void FlushPNGTail(png_structp png)
{
  auto *state = static_cast<PNGWriteState *>(png_get_io_ptr(png));
  if (state->tail_live)
    (void)SyncBlob(state->image);
}

// Writes what follows image data deflated here (the attributes' text chunks
// and IEND) with a second libpng writer, which writes them only after image
// data of its own: it writes a one-pixel datastream that goes nowhere, and
// then the end of the file into the blob, byte for byte as the first writer
// would have. True, or false with the reason in the image's record.
bool WritePNGTail(const ImageInfo *image_info, Image *image, PNGWriteState *state, bool logging)
{
  state->tail =
      png_create_write_struct_2(PNG_LIBPNG_VER_STRING, image, HandlePNGError, HandlePNGWarning,
                                nullptr, AllocatePNGMemory, FreePNGMemory);
  if (state->tail != nullptr)
    state->tail_info = png_create_info_struct(state->tail);
  if (state->tail_info == nullptr)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
    return false;
  }
  png_structp tail = state->tail;
  png_infop info = state->tail_info;
  state->image = image;
  if (setjmp(png_jmpbuf(tail)) != 0)
    return false;
  png_set_benign_errors(tail, 1);
  png_set_write_fn(tail, state, WritePNGTailData, FlushPNGTail);
  png_set_compression_buffer_size(tail, kIDATChunkBytes);
  png_set_IHDR(tail, info, 1, 1, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(tail, info);
  png_byte pixel = 0;
  png_write_row(tail, &pixel);
  SetPNGTextChunks(image_info, image, tail, info, logging);
  if (logging)
    LogPNG("  Writing PNG end info");
  state->tail_live = true;
  png_write_end(tail, info);
  return true;
}

// The libpng part of the encoder: true, or false after a libpng error (the
// jump lands here) or an allocation failure.
bool EncodePNG(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, Image *image,
               PNGWriteState *state, PNGLayout *layout, unsigned int entry_depth)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (setjmp(png_jmpbuf(state->png)) != 0)
  {
    FreePNGWriteState(state);
    image->depth = entry_depth;
    return false;
  }
  png_structp png = state->png;
  png_infop info = state->info;
  // A profile libpng finds malformed is left out with a warning rather than
  // failing the whole write.
  png_set_benign_errors(png, 1);
  png_set_write_fn(png, image, WritePNGBlobData, FlushPNGBlob);
  if (mng_info->write_mng)
    (void)png_permit_mng_features(png, PNG_FLAG_MNG_EMPTY_PLTE | PNG_FLAG_MNG_FILTER_64);
  if (logging)
  {
    LogPNG("    width=%lu", image->columns);
    LogPNG("    height=%lu", image->rows);
    LogPNG("    image->depth=%lu", static_cast<unsigned long>(image->depth));
  }
  if (image->depth > 16)
    image->depth = 16;
  if (image->depth != 16 || mng_info->write_png8 || mng_info->write_png24 || mng_info->write_png32)
    image->depth = 8;
  SetPNGAncillaryChunks(mng_info, image_info, image, state, logging);
  ChoosePNGLayout(mng_info, image_info, image, png, info, layout, logging);
  if (logging)
    LogPNG("    PNG color type: %d", layout->color_type);
  const int filters = SetPNGCompression(mng_info, image_info, png, layout->color_type, logging);
  const int interlace =
      image_info->interlace != NoInterlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  const int filter_method = mng_info->write_mng && image_info->quality % 10 == 7
                                ? PNG_INTRAPIXEL_DIFFERENCING
                                : PNG_FILTER_TYPE_BASE;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->columns),
               static_cast<png_uint_32>(image->rows), layout->bit_depth, layout->color_type,
               interlace, PNG_COMPRESSION_TYPE_BASE, filter_method);
  // libpng checks a profile against the colour type of the header: set
  // before it, every RGB profile was refused as a gray one.
  SetPNGColorChunks(mng_info, image_info, image, state, logging);
  // The transparent colour is checked against the bit depth of the header.
  if (layout->trns && layout->color_type != PNG_COLOR_TYPE_PALETTE)
    png_set_tRNS(png, info, nullptr, 0, &layout->trns_color);
  if (mng_info->write_mng)
    png_set_sig_bytes(png, 8);
  if (logging)
    LogPNG("  Writing PNG header chunks");
  png_write_info(png, info);
  png_set_packing(png);
  const unsigned int samples = layout->color_type == PNG_COLOR_TYPE_RGB_ALPHA    ? 4
                               : layout->color_type == PNG_COLOR_TYPE_RGB        ? 3
                               : layout->color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                                 : 1;
  const unsigned int sample_bytes =
      layout->bit_depth == 16 && layout->color_type != PNG_COLOR_TYPE_PALETTE ? 2 : 1;
  std::size_t row_bytes;
  if (!CheckedMultiply(static_cast<std::size_t>(image->columns),
                       static_cast<std::size_t>(samples * sample_bytes), &row_bytes) ||
      (state->row = static_cast<unsigned char *>(AcquireMemory(row_bytes == 0 ? 1 : row_bytes))) ==
          nullptr)
  {
    FreePNGWriteState(state);
    image->depth = entry_depth;
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
    return false;
  }
  const bool is_palette = mng_info->is_palette != 0;
  const PNGRowPath path = ChoosePNGRowPath(mng_info, image_info, image, layout);
  const WholeDeflate whole = DeflateWholePNGImageData(
      image_info, image, state, layout, path, is_palette, interlace, filter_method,
      AllowedPNGFilters(image, filters), row_bytes, samples * sample_bytes);
  if (whole == WholeDeflate::kUnreadable)
  {
    RecordWriterStop(image, WriterStop::UnreadableRow);
    png_longjmp(png, 1);
  }
  if (whole == WholeDeflate::kWriteFailed)
    png_error(png, "WriteBlob Failed");
  if (whole == WholeDeflate::kUseLibpng)
    (void)FilterPNGRowsHere(image_info, image, state, layout, interlace, filter_method, filters,
                            row_bytes, samples, sample_bytes);
  const int passes = whole == WholeDeflate::kWritten ? 1 : png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; pass++)
  {
    for (unsigned long y = 0; y < image->rows && whole == WholeDeflate::kUseLibpng; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
      if (p == nullptr)
      {
        RecordWriterStop(image, WriterStop::UnreadableRow);
        png_longjmp(png, 1);
      }
      LoadPNGRow(image, path, layout->color_type, is_palette, layout->bit_depth == 16 ? 16 : 8, p,
                 GetIndexes(image), state->row);
      png_write_row(png, state->row);
    }
    if (image->previous == nullptr &&
        !ReportProgress(SaveImageTag, pass, passes, &image->exception))
    {
      RecordWriterStop(image, WriterStop::Cancelled);
      png_longjmp(png, 1);
    }
  }
  if (logging)
  {
    LogPNG("  Writing PNG image data");
    LogPNG("    Width: %lu", image->columns);
    LogPNG("    Height: %lu", image->rows);
    LogPNG("    PNG sample depth: %d", layout->bit_depth);
    LogPNG("    PNG color type: %d", layout->color_type);
    LogPNG("    PNG Interlace method: %d", interlace);
  }
  if (whole == WholeDeflate::kWritten)
  {
    if (!WritePNGTail(image_info, image, state, logging))
    {
      FreePNGWriteState(state);
      image->depth = entry_depth;
      return false;
    }
  }
  else
  {
    SetPNGTextChunks(image_info, image, png, info, logging);
    if (logging)
      LogPNG("  Writing PNG end info");
    png_write_end(png, info);
  }
  image->depth = entry_depth;
  const char depth_text[2] = {static_cast<char>(layout->bit_depth), '\0'};
  (void)SetImageAttribute(image, "[png_bit_depth]", nullptr);
  (void)SetImageAttribute(image, "[png_bit_depth]", depth_text);
  FreePNGWriteState(state);
  return true;
}
} // namespace

bool WriteOnePNGImage(NetworkGraphicsInfo *mng_info, const ImageInfo *image_info, Image *image)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (logging)
    LogPNG("  enter WriteOnePNGImage()");
  // The pixels are written as RGB; a failed conversion is the write's failure,
  // with the reason already in the image's record.
  if (!SetImageColorspace(image, RGBColorspace))
  {
    if (logging)
      LogPNG("  exit WriteOnePNGImage() with error");
    return false;
  }
  if (mng_info->write_mng && !WriteMNGFramingBefore(mng_info, image))
  {
    ThrowException(&image->exception, CorruptImageError, "UnableToWriteImageData", image->filename);
    return false;
  }
  LockPNGModule();
  mng_info->is_palette = image->storage_class == PseudoClass && image->colors <= 256;
  auto *state = static_cast<PNGWriteState *>(AcquireMemory(sizeof(PNGWriteState)));
  auto *layout = static_cast<PNGLayout *>(AcquireMemory(sizeof(PNGLayout)));
  bool status = false;
  if (state != nullptr && layout != nullptr)
  {
    std::memset(static_cast<void *>(state), 0, sizeof(*state));
    std::memset(static_cast<void *>(layout), 0, sizeof(*layout));
    state->png =
        png_create_write_struct_2(PNG_LIBPNG_VER_STRING, image, HandlePNGError, HandlePNGWarning,
                                  nullptr, AllocatePNGMemory, FreePNGMemory);
    if (state->png != nullptr)
      state->info = png_create_info_struct(state->png);
    if (state->info != nullptr)
      status = EncodePNG(mng_info, image_info, image, state, layout, image->depth);
    else
    {
      FreePNGWriteState(state);
      ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                     image->filename);
    }
  }
  else
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
  ReleaseMemory(&state);
  ReleaseMemory(&layout);
  UnlockPNGModule();
  if (status && mng_info->write_mng && !WriteMNGFramingAfter(mng_info, image))
  {
    ThrowException(&image->exception, CorruptImageError, "UnableToWriteImageData", image->filename);
    status = false;
  }
  if (logging)
    LogPNG(status ? "  exit WriteOnePNGImage()" : "  exit WriteOnePNGImage() with error");
  return status;
}

namespace
{
bool WritePNGFrame(const ImageInfo *image_info, Image *image)
{
  const bool logging = IsEventLogged(CoderEvent);
  if (logging)
    LogPNG("enter WritePNGImage()");
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
  {
    ThrowException(&image->exception, FileOpenError, "UnableToOpenFile", image->filename);
    return false;
  }
  bool have_record = true;
  NetworkGraphicsInfo *mng_info = AllocateNetworkGraphicsInfo(image);
  if (mng_info == nullptr)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
    CloseBlob(image);
    return false;
  }
  mng_info->write_png8 = LocaleCompare(image_info->format, "PNG8") == 0;
  mng_info->write_png24 = LocaleCompare(image_info->format, "PNG24") == 0;
  mng_info->write_png32 = LocaleCompare(image_info->format, "PNG32") == 0;
  const bool status = WriteOnePNGImage(mng_info, image_info, image);
  CloseBlob(image);
  // libpng's warnings go to the handlers as the write runs; an error (the
  // encoder's, or the close's when the file could not take the picture) stays
  // in the record, so that the caller learns why the write failed.
  if (image->exception.severity < ErrorException)
    (void)CatchImageException(image);
  DestroyNetworkGraphicsInfo(mng_info, &have_record);
  if (logging)
    LogPNG("exit WritePNGImage()");
  return status;
}
} // namespace

bool WritePNGImage(const ImageInfo *image_info, Image *image)
{
  // The layout choice may quantize the image, drop or add its matte and
  // change its colourspace: the encoder works on a copy, and the caller's
  // image gains only the bit depth written.
  Image *copy = CloneWriterFrames(image, false);
  if (copy == nullptr)
    return false;
  const bool status = WritePNGFrame(image_info, copy);
  const ImageAttribute *depth = GetImageAttribute(copy, "[png_bit_depth]");
  if (depth != nullptr && depth->value != nullptr)
  {
    (void)SetImageAttribute(image, "[png_bit_depth]", nullptr);
    (void)SetImageAttribute(image, "[png_bit_depth]", depth->value);
  }
  DestroyWriterFrames(copy, image);
  return status;
}

void SetPNGWholeStreamDeflate(bool enabled)
{
  png_whole_stream_deflate = enabled;
}

unsigned long GetPNGWholeStreamDeflates()
{
  return png_whole_stream_writes.load();
}
