// Raw colormap and index coder: the colormap (red, green, blue bytes per
// entry) and then one index byte per pixel; the size option's offset gives
// the colour count.
#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "coders/raw_codec.h"
#include "coders/raw_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/quantize.h"
#include "quarle/quantum.h"
#include "quarle/utility.h"

namespace
{
// Indexes are one byte: no map holds more entries than a byte can name.
constexpr std::uint64_t kMaximumColors = 256;
} // namespace

Image *ReadMAPImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  // The offset of the size option is the colour count, not bytes to skip.
  RawGeometry g;
  Image *image = OpenRawImage(image_info, exception, &g, false);
  if (image == nullptr)
    return nullptr;
  const std::uint64_t colors = g.offset == 0 ? kMaximumColors : g.offset;
  if (colors > kMaximumColors)
    return FailReader(exception, OptionError, "ColormapTooLarge", image);
  image->storage_class = PseudoClass;
  image->colors = static_cast<unsigned long>(colors);
  if (!CheckRawFrame(image, 3 * colors + (image_info->ping ? 0 : image->columns), exception))
    return AbortReader(image);
  if (!AllocateImageColormap(image, image->colors))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  unsigned char map[3 * kMaximumColors];
  if (ReadBlob(image, 3 * image->colors, map) != 3 * image->colors)
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  for (unsigned long i = 0; i < image->colors; i++)
    image->colormap[i] = PixelPacket{map[3 * i + 2], map[3 * i + 1], map[3 * i], FullyOpaque};
  if (image_info->ping)
    return CloseReader(image);
  CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(image->columns);
  if (buffer == nullptr)
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  {
    // The indexes go through the image's current region.
    RowWriter target(image, RowRoute::PixelMethods);
    for (unsigned long y = 0; y < image->rows; y++)
    {
      const unsigned char *p = ReadBlobRow(image, image->columns, buffer.get());
      if (p == nullptr)
      {
        ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
        break;
      }
      if (target.Begin(y) == nullptr ||
          !ImportPixelQuantum(image, IndexQuantum, p, image->columns) || !target.End())
        break;
    }
  }
  InheritRawException(image, exception);
  return CloseReader(image);
}

bool WriteMAPImage(const ImageInfo *image_info, Image *image)
{
  return EncodeFrames(
      image_info, image, {},
      [](Image *image)
      {
        if (!WriterColorspaceIsRGB(image))
          return FailWriter(image, ImageError, "UnableToTransformColorspace");
        // An image without a colormap is written from a palette copy, so the
        // caller's image stays as it was: a DirectClass image of 256 colours or
        // fewer is a palette image too, but has no colormap to write until the
        // copy is quantized without dithering, which keeps every one of its
        // colours. More colours are reduced to 256 as any palette image is made.
        ImagePtr palette;
        const bool few_colors = IsPaletteImage(image, &image->exception);
        if (image->storage_class != PseudoClass || !few_colors)
        {
          palette.reset(CloneImage(image, 0, 0, true, &image->exception));
          const auto make_palette = [&](Image *copy)
          {
            if (!few_colors)
              return SetImageType(copy, PaletteType);
            QuantizeInfo quantize_info;
            GetQuantizeInfo(&quantize_info);
            quantize_info.number_colors = kMaximumColors;
            quantize_info.dither = 0;
            return SetImageColorspace(copy, RGBColorspace) && QuantizeImage(&quantize_info, copy);
          };
          if (palette == nullptr || !make_palette(palette.get()))
          {
            if (palette != nullptr && palette->exception.severity != UndefinedException)
              ThrowException(&image->exception, palette->exception.severity,
                             palette->exception.reason, palette->exception.description);
            CloseBlob(image);
            return false;
          }
        }
        Image *source = palette != nullptr ? palette.get() : image;
        if (source->storage_class != PseudoClass || source->colors == 0 ||
            source->colors > kMaximumColors)
          return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
        unsigned char map[3 * kMaximumColors];
        for (unsigned long i = 0; i < source->colors; i++)
        {
          map[3 * i] = source->colormap[i].red;
          map[3 * i + 1] = source->colormap[i].green;
          map[3 * i + 2] = source->colormap[i].blue;
        }
        WriteBlob(image, 3 * source->colors, map);
        // Indexes are single bytes whatever the image's depth says; the rows
        // report no progress.
        const unsigned int depth = source->depth;
        source->depth = 8;
        const bool rows = EncodeRows(
            image, {.row_bytes = source->columns, .source = source, .progress = false},
            [source](unsigned long, const PixelPacket *, const IndexPacket *, unsigned char *q)
            { return ExportPixelQuantum(source, IndexQuantum, q, source->columns); });
        source->depth = depth;
        return rows;
      });
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "MAP",
     .description = "Colormap intensities and indices",
     .decoder = ReadMAPImage,
     .encoder = WriteMAPImage,
     .adjoin = false,
     .raw = true},
};
} // namespace

void RegisterMAPImage()
{
  RegisterFormatRows("MAP", format_rows);
}

void UnregisterMAPImage()
{
  UnregisterFormatRows(format_rows);
}
