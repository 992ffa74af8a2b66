// Whole-image services that live with the image record: filling, opacity,
// type changes, colormap upkeep, channels, textures, gradients, plasma,
// bounding boxes, comparison, appending and averaging.
#include "quarle/image_utility.h"

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/composite.h"
#include "quarle/list.h"
#include "quarle/monitor.h"
#include "quarle/quantize.h"
#include "quarle/random.h"
#include "quarle/resource.h"
#include "quarle/rowloop.h"

namespace
{
// Quantizes the image with the default settings, changed to the given
// colour count (0: the default 256), tree depth and colourspace.
bool Quantize(Image *image, unsigned long colors, unsigned int depth, ColorspaceType colorspace)
{
  QuantizeInfo quantize_info;
  // The defaults are loaded first, because GetQuantizeInfo fills the whole record and would wipe
  // out settings made before it. A colour count of 0 then leaves number_colors alone, while the
  // tree depth and the colourspace are always replaced, even by 0.
  GetQuantizeInfo(&quantize_info);
  if (colors != 0)
    quantize_info.number_colors = colors;
  quantize_info.tree_depth = depth;
  quantize_info.colorspace = colorspace;
  return QuantizeImage(&quantize_info, image);
}

// Turns opacity on only when the image has none. The test on matte matters: SetImageOpacity
// multiplies into existing opacity, so calling it with FullyOpaque (0) on a matte image would
// reset every sample to 0 and lose the transparency.
bool AddMatte(Image *image)
{
  return image->matte || SetImageOpacity(image, FullyOpaque);
}

// Changes only the class; the pixels and the colormap are left as they are. The constant true lets
// SetImageType chain it with && among steps that can fail.
bool MakeDirect(Image *image)
{
  image->storage_class = DirectClass;
  return true;
}

// A sample of the plasma: the average a of two samples moved by a random
// amount of up to plasma.
Quantum PlasmaPixel(double a, double plasma)
{
  // The move runs from -plasma/2 to +plasma/2: with a = 100 and plasma = 64 the value lies between
  // 68 and 132 before rounding. The product is formed first, in double, so the division by
  // QuarleRandomMax keeps its fraction.
  return RoundToQuantum(a + plasma * QuarleRandom() / QuarleRandomMax - plasma / 2.0);
}

// Writes the pixel at (x, y) from the mean of the pixels at (x1, y1) and
// (x2, y2); false when it cannot be written.
bool PlasmaMean(Image *image, double x, double y, double x1, double y1, double x2, double y2,
                double plasma)
{
  // Both source pixels are held as copies before SetImagePixels asks for the target. Adding 0.5
  // before the cast rounds the non-negative coordinates to the nearest pixel.
  const PixelPacket u =
      GetOnePixel(image, static_cast<long>(x1 + 0.5), static_cast<long>(y1 + 0.5));
  const PixelPacket v =
      GetOnePixel(image, static_cast<long>(x2 + 0.5), static_cast<long>(y2 + 0.5));
  PixelPacket *q =
      SetImagePixels(image, static_cast<long>(x + 0.5), static_cast<long>(y + 0.5), 1, 1);
  if (q == nullptr)
    return false;
  // Each sample draws its own random move, so the colour drifts in hue as well as brightness.
  // Opacity is not averaged: it comes from the first source pixel alone.
  q->red = PlasmaPixel((u.red + v.red) / 2.0, plasma);
  q->green = PlasmaPixel((u.green + v.green) / 2.0, plasma);
  q->blue = PlasmaPixel((u.blue + v.blue) / 2.0, plasma);
  q->opacity = u.opacity;
  return SyncImagePixels(image);
}

// True when the loop that calls it should end. Progress is reported only on rows that QuantumTick
// selects; on the others the && short-circuits and the loop goes on.
bool Stopped(const char *tag, long row, unsigned long rows, Image *image)
{
  return QuantumTick(row, rows) && !ReportProgress(tag, row, rows, &image->exception);
}
} // namespace

// Paints every pixel with the image's background colour. An opacity other than FullyOpaque
// overrides the background's own; passing FullyOpaque keeps whatever opacity the background colour
// already has, so the result can still be transparent.
bool SetImage(Image *image, Quantum opacity)
{
  // A local copy, so that the override does not change the image's stored background colour.
  PixelPacket background = image->background_color;
  if (opacity != FullyOpaque)
    background.opacity = opacity;
  if (background.opacity != FullyOpaque)
  {
    image->storage_class = DirectClass;
    image->matte = 1;
  }
  // Worked out after the class may have become DirectClass above, since indexes matter only for a
  // colormapped image or for CMYK, where they hold the alpha and 0 means opaque.
  const bool clear_indexes =
      image->storage_class == PseudoClass || image->colorspace == CMYKColorspace;
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    // Tested before each row, so that a long fill can end between rows.
    if (CheckTimeLimit(&image->exception, image->filename))
      return false;
    PixelPacket *q = SetImagePixels(image, 0, y, image->columns, 1);
    if (q == nullptr)
      return false;
    FillPixels(q, image->columns, background);
    IndexPacket *indexes = GetIndexes(image);
    if (clear_indexes && indexes != nullptr)
      std::fill(indexes, indexes + image->columns, IndexPacket{0});
    if (!SyncImagePixels(image))
      return false;
  }
  return true;
}

// Sets one opacity for the whole image, or combines it with the opacity already there. With matte
// off each sample simply becomes opacity; with matte on it becomes opacity * sample / MaxSample,
// so with a maximum of 255, 128 applied to 128 gives 64, and 0 makes every pixel opaque.
bool SetImageOpacity(Image *image, unsigned int opacity)
{
  // Must be read before matte is set on the next line; otherwise an image without opacity would
  // have its unused samples scaled as if they were real.
  const bool had_matte = image->matte != 0;
  image->matte = 1;
  const bool cmyk = image->colorspace == CMYKColorspace;
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, y, image->columns, 1);
    if (q == nullptr)
      return false;
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      // In CMYK the opacity sample holds black, so the alpha lives in the index channel and that
      // is what must change.
      Quantum *sample = cmyk && indexes != nullptr ? &indexes[x] : &q[x].opacity;
      *sample = static_cast<Quantum>(had_matte ? opacity * *sample / MaxSample : opacity);
    }
    if (!SyncImagePixels(image))
      return false;
  }
  return true;
}

// Tests run from the narrowest kind to the widest, and the first match wins: a gray image with a
// colormap is reported as bilevel or grayscale, not as palette. The colourspace test comes first,
// so CMYK pixels never reach the colour tests.
ImageType GetImageType(const Image *image, ExceptionInfo *exception)
{
  if (image->colorspace == CMYKColorspace)
    return image->matte ? ColorSeparationMatteType : ColorSeparationType;
  if (IsGrayImage(image, exception))
  {
    if (IsMonochromeImage(image, exception))
      return BilevelType;
    return image->matte ? GrayscaleMatteType : GrayscaleType;
  }
  if (IsPaletteImage(image, exception))
    return image->matte ? PaletteMatteType : PaletteType;
  // Here IsOpaqueImage decides between the two answers, not the matte flag as in the cases above.
  return IsOpaqueImage(image, exception) ? TrueColorType : TrueColorMatteType;
}

// Each case first returns true if the image already has the wanted form, then converts through a
// chain of && steps in which the first failure ends the work. Steps already done are not undone,
// so false can leave the image partly converted.
bool SetImageType(Image *image, ImageType type)
{
  ExceptionInfo *exception = &image->exception;
  // These flags describe the image on entry and are not refreshed after a conversion, so they
  // serve only for tests made before the first step.
  const bool rgb = image->colorspace == RGBColorspace;
  const bool cmyk = image->colorspace == CMYKColorspace;
  const bool pseudo = image->storage_class == PseudoClass;
  const bool direct = image->storage_class == DirectClass;
  const bool matte = image->matte != 0;
  switch (type)
  {
  case BilevelType:
    if (rgb && pseudo && IsMonochromeImage(image, exception))
      return true;
    // Two colours chosen in gray with tree depth 8; the palette cases pass 0 for both count and
    // depth, which means the default colour count and a tree depth of 0.
    return SetImageColorspace(image, RGBColorspace) && Quantize(image, 2, 8, GRAYColorspace);
  case GrayscaleType:
    if (rgb && IsGrayImage(image, exception))
      return true;
    return SetImageColorspace(image, GRAYColorspace);
  case GrayscaleMatteType:
    if (rgb && matte && IsGrayImage(image, exception))
      return true;
    return SetImageColorspace(image, GRAYColorspace) && AddMatte(image);
  case PaletteType:
    if (rgb && pseudo)
      return true;
    return SetImageColorspace(image, RGBColorspace) && Quantize(image, 0, 0, RGBColorspace);
  case PaletteMatteType:
    if (rgb && pseudo && matte)
      return true;
    // Opacity has to exist before the quantizer runs, because TransparentColorspace asks it to
    // take opacity into account.
    return SetImageColorspace(image, RGBColorspace) && AddMatte(image) &&
           Quantize(image, 0, 0, TransparentColorspace);
  case TrueColorType:
    if (rgb && direct)
      return true;
    return SetImageColorspace(image, RGBColorspace) && MakeDirect(image);
  case TrueColorMatteType:
    if (rgb && direct && matte)
      return true;
    return SetImageColorspace(image, RGBColorspace) && MakeDirect(image) && AddMatte(image);
  case ColorSeparationType:
    if (cmyk)
      return true;
    return SetImageColorspace(image, CMYKColorspace) && MakeDirect(image);
  case ColorSeparationMatteType:
    if (cmyk && matte)
      return true;
    // An image in neither RGB nor CMYK goes through RGB first. One that is already CMYK but has no
    // matte skips this step and only gains its class and alpha below.
    if (!rgb && !cmyk && !SetImageColorspace(image, RGBColorspace))
      return false;
    return SetImageColorspace(image, CMYKColorspace) && MakeDirect(image) && AddMatte(image);
  // UndefinedType and OptimizeType land here: nothing is changed and the call succeeds.
  default:
    return true;
  }
}

// Shifts every pixel's index by amount, wrapping at the colormap's end; the colormap itself stays
// in place. A DirectClass image is first turned into a palette image, as there is nothing to shift
// without indexes.
bool CycleColormapImage(Image *image, int amount)
{
  if (image->storage_class == DirectClass && !SetImageType(image, PaletteType))
    return false;
  if (image->colormap == nullptr || image->colors == 0)
    return false;
  const long colors = static_cast<long>(image->colors);
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, y, image->columns, 1);
    if (q == nullptr)
      return false;
    IndexPacket *indexes = GetIndexes(image);
    if (indexes == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      // The C++ remainder takes the sign of the dividend, so a negative result is lifted by one
      // full turn. With 4 colours, index 1 and amount -3 give -2, which becomes 2.
      long index = (static_cast<long>(indexes[x]) + amount) % colors;
      if (index < 0)
        index += colors;
      indexes[x] = static_cast<IndexPacket>(index);
      // The pixels carry their colour as well as the index, so both are updated together. Opacity
      // is left as it was.
      q[x].red = image->colormap[index].red;
      q[x].green = image->colormap[index].green;
      q[x].blue = image->colormap[index].blue;
    }
    if (!SyncImagePixels(image))
      return false;
  }
  return true;
}

// Reorders the colormap from brightest to darkest and renumbers the pixels to match, so the
// picture looks the same. Images without a colormap have nothing to sort and count as success.
bool SortColormapByIntensity(Image *image)
{
  if (image->storage_class != PseudoClass || image->colormap == nullptr)
    return true;
  const unsigned int colors = image->colors;
  // order maps a new position to the old entry, and map is its inverse, used to renumber pixels.
  // For intensities 10, 200, 90 order becomes 1, 2, 0 and map becomes 2, 0, 1, so a pixel with
  // index 0 gets index 2.
  std::vector<unsigned short> order(colors);
  std::vector<unsigned short> map(colors);
  for (unsigned int i = 0; i < colors; i++)
    order[i] = static_cast<unsigned short>(i);
  // Stable, so that entries of equal intensity keep their order.
  const PixelPacket *colormap = image->colormap;
  std::stable_sort(
      order.begin(), order.end(),
      [colormap](unsigned short a, unsigned short b)
      { return PixelIntensityToQuantum(colormap[a]) > PixelIntensityToQuantum(colormap[b]); });
  // Sorted into separate storage, since writing straight into the colormap would overwrite entries
  // that are still to be read.
  std::vector<PixelPacket> sorted(colors);
  for (unsigned int i = 0; i < colors; i++)
  {
    sorted[i] = colormap[order[i]];
    map[order[i]] = static_cast<unsigned short>(i);
  }
  std::copy(sorted.begin(), sorted.end(), image->colormap);
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, y, image->columns, 1);
    if (q == nullptr)
      return false;
    IndexPacket *indexes = GetIndexes(image);
    if (indexes == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      // An index beyond the colormap is treated as entry 0, which keeps the lookup in map within
      // its bounds.
      const IndexPacket old = indexes[x] < colors ? indexes[x] : 0;
      const IndexPacket index = static_cast<IndexPacket>(map[old]);
      indexes[x] = index;
      // Opacity belongs to the pixel and not to the colormap entry, so it is saved around the
      // assignment that replaces all four samples.
      const Quantum opacity = q[x].opacity;
      q[x] = image->colormap[index];
      q[x].opacity = opacity;
    }
    if (!SyncImagePixels(image))
      return false;
  }
  return true;
}

bool ChannelImage(Image *image, ChannelType channel)
{
  // The rewritten colours no longer agree with any colormap, so the image must stop being
  // colormapped.
  image->storage_class = DirectClass;
  const bool cmyk = image->colorspace == CMYKColorspace;
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, y, image->columns, 1);
    if (q == nullptr)
      break;
    const IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      PixelPacket &p = q[x];
      switch (channel)
      {
      case RedChannel:
      case CyanChannel:
        p.green = p.blue = p.red;
        break;
      case GreenChannel:
      case MagentaChannel:
        p.red = p.blue = p.green;
        break;
      case BlueChannel:
      case YellowChannel:
        p.red = p.green = p.blue;
        break;
      case OpacityChannel:
        // The value is copied into the colours before opacity is reset on the next line; the other
        // order would lose it. CMYK takes its alpha from the index channel because its opacity
        // sample holds black.
        p.red = p.green = p.blue = cmyk && indexes != nullptr ? indexes[x] : p.opacity;
        p.opacity = FullyOpaque;
        break;
      case BlackChannel:
      case MatteChannel:
        p.red = p.green = p.blue = p.opacity;
        p.opacity = FullyOpaque;
        break;
      default:
        break;
      }
    }
    if (!SyncImagePixels(image))
      break;
    if (Stopped("Channel/Image", y, image->rows, image))
      break;
  }
  // Only the label changes, with no conversion: the selected sample now stands in red, green and
  // blue alike, which already reads as gray in RGB.
  image->colorspace = RGBColorspace;
  return true;
}

// Covers the image with copies of texture laid edge to edge from the top left corner. A null
// texture is a request for nothing and succeeds.
bool TextureImage(Image *image, const Image *texture)
{
  if (texture == nullptr)
    return true;
  // Both loops below step by the texture's size, so a zero side would keep them from ever
  // advancing.
  if (texture->columns == 0 || texture->rows == 0)
    return false;
  for (unsigned long y = 0; y < image->rows; y += texture->rows)
  {
    for (unsigned long x = 0; x < image->columns; x += texture->columns)
      if (!CompositeImage(image, CopyComposite, texture, static_cast<long>(x),
                          static_cast<long>(y)))
        return false;
    if (Stopped("Texture/Image", static_cast<long>(y), image->rows, image))
      return false;
  }
  return true;
}

// Blends linearly from start to stop in reading order: the position runs on from the end of one
// row to the start of the next, so the change is mostly downwards. Opacity is taken from start
// throughout.
bool GradientImage(Image *image, const PixelPacket *start, const PixelPacket *stop)
{
  const double pixels = static_cast<double>(image->columns) * static_cast<double>(image->rows);
  double k = 0.0;
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, y, image->columns, 1);
    if (q == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++, k += 1.0)
    {
      // The weight c goes from 0 to just below 255, so the first pixel is exactly start while the
      // last falls short of stop. In a 2 x 2 image with red going from 0 to 200, the four pixels
      // get 0, 50, 100 and 150.
      const double c = k * 255.0 / pixels;
      q[x].red = static_cast<Quantum>((c * stop->red + (255.0 - c) * start->red) / 255.0 + 0.5);
      q[x].green =
          static_cast<Quantum>((c * stop->green + (255.0 - c) * start->green) / 255.0 + 0.5);
      q[x].blue = static_cast<Quantum>((c * stop->blue + (255.0 - c) * start->blue) / 255.0 + 0.5);
      q[x].opacity = start->opacity;
    }
    if (!SyncImagePixels(image))
      return false;
    if (Stopped("Load/Image", y, image->rows, image))
      return false;
  }
  return true;
}

// Fractal fill by midpoint displacement. With depth above 0 it only splits the segment into
// quadrants and recurses; pixels are written at depth 0, so depth 2 works on up to 16 small
// segments. The midpoints are averaged from pixels already at the segment's corners, so coarse
// levels must be drawn before finer ones.
bool PlasmaImage(Image *image, const SegmentInfo *segment, unsigned long attenuate,
                 unsigned long depth)
{
  const double x1 = segment->x1, y1 = segment->y1, x2 = segment->x2, y2 = segment->y2;
  if (x2 - x1 == 0.0 && y2 - y1 == 0.0)
    return true;
  // The sum is truncated to an integer and halved as an integer, so midpoints fall on whole
  // pixels: 0 and 5 give 2.
  const double x_mid = static_cast<double>(static_cast<long>(x1 + x2 + 0.5) / 2);
  const double y_mid = static_cast<double>(static_cast<long>(y1 + y2 + 0.5) / 2);
  if (depth != 0)
  {
    const SegmentInfo quadrants[4] = {{x1, y1, x_mid, y_mid},
                                      {x1, y_mid, x_mid, y2},
                                      {x_mid, y1, x2, y_mid},
                                      {x_mid, y_mid, x2, y2}};
    bool status = true;
    // Each level raises the attenuation, so smaller segments get smaller random moves and the
    // texture becomes finer, not noisier.
    for (const SegmentInfo &quadrant : quadrants)
      status = PlasmaImage(image, &quadrant, attenuate + 1, depth - 1);
    return status;
  }
  image->storage_class = DirectClass;
  if (x1 == x_mid && x2 == x_mid && y1 == y_mid && y2 == y_mid)
    return false;
  // An attenuation of 0 counts as 1: the spread must stay finite.
  const double plasma = 255.0 / (2.0 * static_cast<double>(std::max(attenuate, 1UL)));
  if (x1 != x_mid || x2 != x_mid)
  {
    if (!PlasmaMean(image, x1, y_mid, x1, y1, x1, y2, plasma))
      return true;
    if (x1 != x2 && !PlasmaMean(image, x2, y_mid, x2, y1, x2, y2, plasma))
      return true;
  }
  if (y1 != y_mid || y2 != y_mid)
  {
    // The first test skips the bottom midpoint when it is the same pixel as the left midpoint
    // already written above, which would otherwise be displaced twice.
    if ((x1 != x_mid || y2 != y_mid) && !PlasmaMean(image, x_mid, y2, x1, y2, x2, y2, plasma))
      return true;
    if (y1 != y2 && !PlasmaMean(image, x_mid, y1, x1, y1, x2, y1, plasma))
      return true;
  }
  if ((x1 != x2 || y1 != y2) && !PlasmaMean(image, x_mid, y_mid, x1, y1, x2, y2, plasma))
    return true;
  // True once both sides are shorter than 3 pixels, when midpoints leave next to nothing to fill;
  // false means that a deeper call can still add detail.
  return x2 - x1 < 3.0 && y2 - y1 < 3.0;
}

// Finds the box around what differs from the border colours. Left and top are measured against the
// top left corner, right against the top right one and bottom against the bottom left one, so the
// border may differ in colour from side to side.
RectangleInfo GetImageBoundingBox(const Image *image, ExceptionInfo *exception)
{
  const long columns = static_cast<long>(image->columns);
  const long rows = static_cast<long>(image->rows);
  RectangleInfo bounds{0, 0, columns, rows};
  const PixelPacket corners[3] = {AcquireOnePixel(image, 0, 0, exception),
                                  AcquireOnePixel(image, columns - 1, 0, exception),
                                  AcquireOnePixel(image, 0, rows - 1, exception)};
  const bool matte = image->matte != 0;
  // Colours match within the image's fuzz, but opacity, compared only when matte is on, must be
  // identical.
  auto differs = [&](const PixelPacket &p, const PixelPacket &corner)
  { return !FuzzyColorMatch(image, &p, &corner) || (matte && p.opacity != corner.opacity); };
  // Each edge starts at the far side, so that the first differing pixel moves it. If right and
  // bottom both stay 0, the whole image is returned. Differences in columns 2 to 5 and rows 3 to 6
  // give a 4 x 4 box at 2,3.
  long left = columns, top = rows, right = 0, bottom = 0;
  for (long y = 0; y < rows; y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, exception);
    if (p == nullptr)
      break;
    for (long x = 0; x < columns; x++)
    {
      if (differs(p[x], corners[0]))
      {
        left = std::min(left, x);
        top = std::min(top, y);
      }
      if (differs(p[x], corners[1]))
        right = std::max(right, x);
      if (differs(p[x], corners[2]))
        bottom = std::max(bottom, y);
    }
  }
  if (right != 0 || bottom != 0)
  {
    // With a fuzz, colour matching is not transitive: the edges found against
    // different corners can cross. A crossed side is empty, never a wrapped size.
    bounds.width = right >= left ? static_cast<unsigned long>(right - left + 1) : 0;
    bounds.height = bottom >= top ? static_cast<unsigned long>(bottom - top + 1) : 0;
    bounds.x = left;
    bounds.y = top;
  }
  return bounds;
}

// Compares pixel by pixel and leaves the measurements in image->error, which is cleared first and
// so stays zero on any early return. Storage class is not compared, so a palette image can equal a
// direct one. False can also mean that the pixels could not be read; the reason is sought in
// image's exception.
bool IsImagesEqual(Image *image, const Image *reference)
{
  image->error = ImageErrorInfo{};
  const char *differs = nullptr;
  if (image->rows != reference->rows || image->columns != reference->columns)
    differs = "ImageSizeDiffers";
  else if (image->colorspace != reference->colorspace)
    differs = "ImageColorspaceDiffers";
  else if ((image->matte != 0) != (reference->matte != 0))
    differs = "ImageOpacityDiffers";
  if (differs != nullptr)
  {
    ThrowException(&image->exception, ImageError, "UnableToCompareImages", differs);
    return false;
  }
  const double pixels = static_cast<double>(image->columns) * static_cast<double>(image->rows);
  double mean = 0.0, largest = 0.0;
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, &image->exception);
    if (p == nullptr)
      return false;
    // The first row is copied: both reads may share one cache slot.
    const std::vector<PixelPacket> row(p, p + image->columns);
    const PixelPacket *q =
        AcquireImagePixels(reference, 0, y, reference->columns, 1, &image->exception);
    if (q == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      auto square = [](int a, int b) { return static_cast<double>((a - b) * (a - b)); };
      double d = square(row[x].red, q[x].red) + square(row[x].green, q[x].green) +
                 square(row[x].blue, q[x].blue);
      if (image->matte)
        d += square(row[x].opacity, q[x].opacity);
      largest = std::max(largest, d);
      mean += d / pixels;
    }
  }
  // That is 65536 for each compared sample, four with matte and three without. Three colour
  // samples each off by 255 sum to 195075, so the normalized errors stay below 1.
  const double normalize = image->matte ? 262144.0 : 196608.0;
  image->error.mean_error_per_pixel = mean;
  image->error.normalized_mean_error = mean / normalize;
  image->error.normalized_maximum_error = largest / normalize;
  return image->error.normalized_mean_error == 0.0;
}

// Joins the frames top to bottom when stack is set, else left to right. Frames of 100 x 50 and 60
// x 80 give 100 x 130 stacked and 160 x 80 side by side. The caller owns the returned image.
Image *AppendImageList(const Image *images, bool stack, ExceptionInfo *exception)
{
  if (images->next == nullptr)
  {
    ThrowException(exception, ImageError, "ImageSequenceIsRequired", "UnableToAppendImage");
    return nullptr;
  }
  std::size_t width = 0, height = 0, pixels = 0;
  unsigned long frames = 0;
  bool fits = true;
  for (const Image *next = images; next != nullptr; next = next->next, frames++)
    if (stack)
    {
      width = std::max<std::size_t>(width, next->columns);
      fits = fits && CheckedAdd(height, next->rows, &height);
    }
    else
    {
      fits = fits && CheckedAdd(width, next->columns, &width);
      height = std::max<std::size_t>(height, next->rows);
    }
  // The joined size must itself be a pixel count the cache can address.
  if (!fits || !CheckedMultiply(width, height, sizeof(PixelPacket), &pixels) ||
      width > static_cast<std::size_t>(LONG_MAX) || height > static_cast<std::size_t>(LONG_MAX))
  {
    ThrowException(exception, ImageError, "UnableToAppendImage", "WidthOrHeightExceedsLimit");
    return nullptr;
  }
  Image *append = CloneImage(images, width, height, true, exception);
  if (append == nullptr)
    return nullptr;
  // The whole area is painted first, because frames narrower or shorter than the joined image
  // leave part of it uncovered.
  if (!SetImage(append, FullyOpaque))
  {
    // The reason must be passed on before DestroyImage, as it is stored in the image about to be
    // freed.
    ThrowException(exception, append->exception.severity, append->exception.reason,
                   append->exception.description);
    DestroyImage(append);
    return nullptr;
  }
  long x = 0, y = 0;
  unsigned long scene = 0;
  for (const Image *next = images; next != nullptr; next = next->next, scene++)
  {
    if (next->storage_class == DirectClass)
      append->matte = 1;
    if (!CompositeImage(append, CopyComposite, next, x, y))
    {
      ThrowException(exception, append->exception.severity, append->exception.reason,
                     append->exception.description);
      DestroyImage(append);
      return nullptr;
    }
    if (stack)
      y += static_cast<long>(next->rows);
    else
      x += static_cast<long>(next->columns);
    if (!ReportProgress("Append/Image", static_cast<std::int64_t>(scene), frames, exception))
      break;
  }
  return append;
}

// Adds up every frame in one array of doubles, four per pixel, then divides by the frame count.
// All frames must match the first in size, because the array is walked in the same order for each
// of them.
Image *AverageImages(const Image *images, ExceptionInfo *exception)
{
  if (images->next == nullptr)
  {
    ThrowException(exception, ImageError, "ImageSequenceIsRequired",
                   "UnableToAverageImageSequence");
    return nullptr;
  }
  for (const Image *next = images; next != nullptr; next = next->next)
    if (next->columns != images->columns || next->rows != images->rows)
    {
      ThrowException(exception, OptionError, "UnableToAverageImageSequence",
                     "ImageWidthsOrHeightsDiffer");
      return nullptr;
    }
  std::size_t count = 0, bytes = 0;
  // bytes is needed only for its overflow check: it proves that 4 * count doubles can be expressed
  // as a size before the allocation below.
  if (!CheckedMultiply(images->columns, images->rows, &count) || count > 0xffffffffUL ||
      !CheckedMultiply(count, 4 * sizeof(double), &bytes))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToAverageImageSequence");
    return nullptr;
  }
  std::vector<double> sums;
  try
  {
    sums.assign(4 * count, 0.0);
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToAverageImageSequence");
    return nullptr;
  }
  // Cloned only after the sums are allocated, so the earlier failures have no image to free.
  // Giving the size explicitly yields an empty cache instead of one shared with the first frame.
  Image *average = CloneImage(images, images->columns, images->rows, true, exception);
  if (average == nullptr)
    return nullptr;
  average->storage_class = DirectClass;
  double frames = 0.0;
  for (const Image *next = images; next != nullptr; next = next->next, frames += 1.0)
  {
    // Back to the first pixel for each frame, so that equal positions add into the same four sums.
    double *sum = sums.data();
    for (long y = 0; y < static_cast<long>(next->rows); y++)
    {
      const PixelPacket *p = AcquireImagePixels(next, 0, y, next->columns, 1, exception);
      if (p == nullptr)
        break;
      for (unsigned long x = 0; x < next->columns; x++, sum += 4)
      {
        sum[0] += p[x].red;
        sum[1] += p[x].green;
        sum[2] += p[x].blue;
        sum[3] += p[x].opacity;
      }
    }
  }
  const double *sum = sums.data();
  for (long y = 0; y < static_cast<long>(average->rows); y++)
  {
    PixelPacket *q = SetImagePixels(average, 0, y, average->columns, 1);
    if (q == nullptr)
      break;
    // PixelPacket starts with blue while the sums start with red, hence the order 2, 1, 0, 3.
    // Adding 0.5 rounds to nearest: samples 10 and 13 average 11.5 and are stored as 12.
    for (unsigned long x = 0; x < average->columns; x++, sum += 4)
      q[x] = PixelPacket{
          static_cast<Quantum>(sum[2] / frames + 0.5), static_cast<Quantum>(sum[1] / frames + 0.5),
          static_cast<Quantum>(sum[0] / frames + 0.5), static_cast<Quantum>(sum[3] / frames + 0.5)};
    if (!SyncImagePixels(average))
      break;
    if (Stopped("Average/Image", y, average->rows, average))
      break;
  }
  return average;
}
