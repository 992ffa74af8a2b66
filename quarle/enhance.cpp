// Enhancement: contrast, equalisation, gamma, levels, modulation, negation and
// normalisation, on colormaps or row by row on pixels.
#include "quarle/enhance.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/color_noise.h"
#include "quarle/geometry.h"
#include "quarle/rowloop.h"

namespace
{
using Map = std::array<Quantum, 256>;

// Per-channel histogram counts (red, green, blue, opacity).
struct Histogram
{
  std::array<std::uint64_t, 256> red{}, green{}, blue{}, opacity{};
};

// Counts every pixel's samples; false when a row cannot be read.
bool CountHistogram(Image *image, Histogram &histogram)
{
  return detail::ReadImageRows(
      image, &image->exception,
      [&histogram](const PixelPacket *p, const IndexPacket *, unsigned long columns)
      {
        for (unsigned long x = 0; x < columns; x++)
        {
          histogram.red[p[x].red]++;
          histogram.green[p[x].green]++;
          histogram.blue[p[x].blue]++;
          histogram.opacity[p[x].opacity]++;
        }
      });
}

// A real map value to a sample: its integer part, held in 0..255 (gammas of
// 0 or below can make the value infinite or not a number).
inline Quantum MapValue(double value)
{
  if (!(value > 0.0))
    return 0;
  if (value >= 255.0)
    return 255;
  return static_cast<Quantum>(value);
}

// The integer part of a level point, modulo 256.
inline int CutToByte(double value)
{
  if (!(std::fabs(value) < 1.0e15))
    return 0;
  return static_cast<int>(static_cast<long long>(value) & 0xff);
}

// Runs colour on every colormap entry (then refreshes the pixels), or pixel
// on every pixel row by row, by the image's class.
template <typename Color, typename Pixel>
bool ApplyToImage(Image *image, const char *tag, Color color, Pixel pixel)
{
  if (image->storage_class == PseudoClass)
  {
    for (unsigned int i = 0; i < image->colors; i++)
      color(image->colormap[i]);
    return SyncImage(image);
  }
  return detail::ModifyImageRows(image, tag,
                                 [&pixel](PixelPacket *q, IndexPacket *, unsigned long columns)
                                 {
                                   for (unsigned long x = 0; x < columns; x++)
                                     pixel(q[x]);
                                 });
}

// Both classes treat red, green and blue alike.
template <typename Color> bool ApplyToColors(Image *image, const char *tag, Color color)
{
  return ApplyToImage(image, tag, color, color);
}

// The level map of black and white points (already whole numbers) and a gamma.
Map LevelMap(int black, int white, double gamma)
{
  Map map;
  for (int i = 0; i < 256; i++)
  {
    double value;
    if (i < black)
      value = 0.0;
    else if (i < white)
    {
      value = gamma == 1.0
                  ? 255.0 * (i - black) / (white - black)
                  : 255.0 * std::pow(static_cast<double>(i - black) / (white - black), 1.0 / gamma);
    }
    else
      value = 255.0;
    map[i] = MapValue(value);
  }
  return map;
}

// Bounds of one channel: counts are added from low upward and from high
// downward until their sum passes threshold.
struct Bounds
{
  int low, high;
};

Bounds SearchBounds(const std::array<std::uint64_t, 256> &counts, std::uint64_t threshold,
                    Bounds within)
{
  Bounds bounds = within;
  std::uint64_t sum = 0;
  for (bounds.low = within.low; bounds.low < within.high; bounds.low++)
  {
    sum += counts[bounds.low];
    if (sum > threshold)
      break;
  }
  sum = 0;
  for (bounds.high = within.high; bounds.high > within.low; bounds.high--)
  {
    sum += counts[bounds.high];
    if (sum > threshold)
      break;
  }
  return bounds;
}

Map StretchMap(Bounds bounds)
{
  Map map;
  for (int i = 0; i < 256; i++)
  {
    if (i < bounds.low)
      map[i] = 0;
    else if (i > bounds.high)
      map[i] = 255;
    else if (bounds.high != bounds.low)
      map[i] = static_cast<Quantum>(255.0 * (i - bounds.low) / (bounds.high - bounds.low));
    else
      map[i] = 0;
  }
  return map;
}

Map IdentityMap()
{
  Map map;
  for (int i = 0; i < 256; i++)
    map[i] = static_cast<Quantum>(i);
  return map;
}

// Maps red, green, blue (and, for pixels, opacity) through per-channel maps.
bool ApplyMaps(Image *image, const char *tag, const Map &red, const Map &green, const Map &blue,
               const Map &opacity)
{
  return ApplyToImage(
      image, tag,
      [&](PixelPacket &c)
      {
        c.red = red[c.red];
        c.green = green[c.green];
        c.blue = blue[c.blue];
      },
      [&](PixelPacket &p)
      {
        p.red = red[p.red];
        p.green = green[p.green];
        p.blue = blue[p.blue];
        p.opacity = opacity[p.opacity];
      });
}

// Parses an option text; false (with an option error for a text without a
// first value) when there is nothing to apply.
bool ParseOption(Image *image, const char *text, const char *reason, GeometryInfo *info,
                 unsigned int *flags)
{
  if (text == nullptr)
    return false;
  *info = GeometryInfo{};
  *flags = ParseGeometry(text, info);
  if ((*flags & WidthValue) == 0)
    ThrowBinaryException(&image->exception, OptionError, reason, text);
  return true;
}
} // namespace

bool ContrastImage(Image *image, bool sharpen)
{
  const int sign = sharpen ? 1 : -1;
  return ApplyToColors(image, sharpen ? "SharpenContrast/Image" : "DullContrast/Image",
                       [sign](PixelPacket &c) { ContrastPixel(sign, &c.red, &c.green, &c.blue); });
}

bool EqualizeImage(Image *image)
{
  Histogram histogram;
  if (!CountHistogram(image, histogram))
    return false;
  // A channel whose counts all sit in one value is left as it is.
  const auto equalize = [](const std::array<std::uint64_t, 256> &counts)
  {
    std::array<std::uint64_t, 256> sums;
    std::uint64_t sum = 0;
    for (int i = 0; i < 256; i++)
      sums[i] = sum += counts[i];
    const std::uint64_t low = sums[0], high = sums[255];
    if (high == low)
      return IdentityMap();
    Map map;
    for (int i = 0; i < 256; i++)
      map[i] = static_cast<Quantum>(static_cast<double>(sums[i] - low) * 255.0 /
                                    static_cast<double>(high - low));
    return map;
  };
  return ApplyMaps(image, "Equalize/Image", equalize(histogram.red), equalize(histogram.green),
                   equalize(histogram.blue), equalize(histogram.opacity));
}

bool GammaCorrectImage(Image *image, const char *level)
{
  GeometryInfo info;
  unsigned int flags;
  if (!ParseOption(image, level, "MissingImageGamma", &info, &flags))
    return false;
  const double red = info.rho;
  const double green = (flags & HeightValue) ? info.sigma : red;
  const double blue = (flags & YValue) ? info.xi : red;
  if (red == 1.0 && green == 1.0 && blue == 1.0)
    return true;
  const auto gamma_map = [](double gamma)
  {
    Map map{};
    if (gamma != 0.0)
      for (int i = 0; i < 256; i++)
        map[i] = MapValue(255.0 * std::pow(i / 255.0, 1.0 / gamma));
    return map;
  };
  const Map red_map = gamma_map(red), green_map = gamma_map(green), blue_map = gamma_map(blue);
  const bool ok = ApplyToColors(image, "GammaCorrect/Image",
                                [&](PixelPacket &c)
                                {
                                  c.red = red_map[c.red];
                                  c.green = green_map[c.green];
                                  c.blue = blue_map[c.blue];
                                });
  if (image->gamma != 0.0)
    image->gamma *= (red + green + blue) * 0.3333333333333333;
  return ok;
}

bool LevelImage(Image *image, const char *levels)
{
  GeometryInfo info;
  unsigned int flags;
  if (!ParseOption(image, levels, "MissingGeometry", &info, &flags))
    return false;
  double black = info.rho;
  double white = (flags & HeightValue) ? info.sigma : 255.0;
  double gamma = (flags & YValue) ? info.xi : 1.0;
  // "black,gamma,white": a small second value and a large third one.
  if (white <= 10.0 && gamma > 10.0)
    std::swap(white, gamma);
  if (std::strchr(levels, '%') != nullptr)
  {
    black *= 2.55;
    white *= 2.55;
  }
  if ((flags & HeightValue) == 0)
    white = 255.0 - black;
  const Map map = LevelMap(CutToByte(black), CutToByte(white), gamma);
  return ApplyMaps(image, "Level/Image", map, map, map, map);
}

bool LevelImageChannel(Image *image, ChannelType channel, double black_point, double white_point,
                       double gamma)
{
  const Map map = LevelMap(CutToByte(black_point), CutToByte(white_point), gamma);
  const Map identity = IdentityMap();
  const Map *red = &identity, *green = &identity, *blue = &identity, *opacity = &identity;
  switch (channel)
  {
  case RedChannel:
  case CyanChannel:
    red = &map;
    break;
  case GreenChannel:
  case MagentaChannel:
    green = &map;
    break;
  case BlueChannel:
  case YellowChannel:
    blue = &map;
    break;
  case OpacityChannel:
  case BlackChannel:
    // Only pixels carry the fourth sample; a colormap is left unchanged.
    if (image->storage_class == PseudoClass)
      return true;
    opacity = &map;
    break;
  default:
    return true;
  }
  return ApplyMaps(image, "GammaCorrect/Image", *red, *green, *blue, *opacity);
}

bool ModulateImage(Image *image, const char *modulate)
{
  GeometryInfo info;
  unsigned int flags;
  if (!ParseOption(image, modulate, "MissingGeometry", &info, &flags))
    return false;
  const double brightness = info.rho;
  const double saturation = (flags & HeightValue) ? info.sigma : 100.0;
  const double hue = (flags & YValue) ? info.xi : 100.0;
  return ApplyToColors(image, "Modulate/Image",
                       [=](PixelPacket &c)
                       { ModulatePixel(hue, saturation, brightness, &c.red, &c.green, &c.blue); });
}

bool NegateImage(Image *image, bool grayscale)
{
  const auto skip = [grayscale](const PixelPacket &c)
  { return grayscale && (c.green != c.red || c.green != c.blue); };
  const bool cmyk = image->colorspace == CMYKColorspace;
  return ApplyToImage(
      image, "Negate/Image",
      [&](PixelPacket &c)
      {
        if (skip(c))
          return;
        c.red = static_cast<Quantum>(255 - c.red);
        c.green = static_cast<Quantum>(255 - c.green);
        c.blue = static_cast<Quantum>(255 - c.blue);
      },
      [&](PixelPacket &p)
      {
        if (skip(p))
          return;
        p.red = static_cast<Quantum>(255 - p.red);
        p.green = static_cast<Quantum>(255 - p.green);
        p.blue = static_cast<Quantum>(255 - p.blue);
        if (cmyk)
          p.opacity = static_cast<Quantum>(255 - p.opacity);
      });
}

bool NormalizeImage(Image *image)
{
  Histogram histogram;
  if (!CountHistogram(image, histogram))
    return false;
  // Each end gives up at most 0.1 % of the pixels.
  const std::uint64_t threshold =
      static_cast<std::uint64_t>(image->columns) * static_cast<std::uint64_t>(image->rows) / 1000;
  const Bounds red = SearchBounds(histogram.red, threshold, {0, 255});
  const Bounds green = SearchBounds(histogram.green, threshold, red);
  const Bounds blue = SearchBounds(histogram.blue, threshold, green);
  const Bounds opacity = SearchBounds(histogram.opacity, threshold, {0, 255});
  const auto stretch = [](Bounds bounds)
  { return bounds.low == bounds.high ? IdentityMap() : StretchMap(bounds); };
  return ApplyMaps(image, "Normalize/Image", stretch(red), stretch(green), stretch(blue),
                   stretch(opacity));
}
