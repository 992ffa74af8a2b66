// Compositing: the 36 operators, offsets and clipping, the matte rules of each
// operator and the displacement map.
#include "quarle/composite.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "quarle/cache.h"
#include "quarle/color_noise.h"
#include "quarle/composite_kernels.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/resource.h"
#include "quarle/rowloop.h"

namespace
{
// Numeric arguments of Threshold, Modulate and Displace.
struct Arguments
{
  double amount = 0.5;             // Threshold: share of the difference added
  double threshold = 0.05 * 255.0; // Threshold: twice the difference must reach it
  double percent = 50.0;           // Modulate
  double horizontal = 20.0;        // Displace
  double vertical = 20.0;          // Displace
};

Arguments ReadArguments(const Image *composite_image)
{
  Arguments arguments;
  if (composite_image->geometry == nullptr)
    return arguments;
  GeometryInfo info{};
  const unsigned int flags = ParseGeometry(composite_image->geometry, &info);
  if (flags & WidthValue)
  {
    arguments.amount = info.rho;
    arguments.percent = info.rho;
    arguments.horizontal = info.rho;
    arguments.vertical = info.rho;
  }
  if (flags & HeightValue)
  {
    arguments.threshold = info.sigma * 255.0;
    arguments.vertical = info.sigma;
  }
  return arguments;
}

// The integer part of v + 0.5 for values known to lie in 0..255.
inline Quantum Near(double v)
{
  return static_cast<Quantum>(v + 0.5);
}

inline int Intensity(const PixelPacket &p)
{
  return static_cast<int>(PixelIntensityToQuantum(p));
}

// Combines D's and S's components in HSL: mask bit 1 takes S's hue, 2 its
// saturation, 4 its luminosity.
inline void BlendHSL(const PixelPacket &s, PixelPacket &r, int mask)
{
  double sh, ss, sl, dh, ds, dl;
  TransformHSL(s.red, s.green, s.blue, &sh, &ss, &sl);
  TransformHSL(r.red, r.green, r.blue, &dh, &ds, &dl);
  HSLTransform(mask & 1 ? sh : dh, mask & 2 ? ss : ds, mask & 4 ? sl : dl, &r.red, &r.green,
               &r.blue);
}

// What the row loop needs besides the pixels.
struct RowContext
{
  const PixelPacket *p;  // source
  const IndexPacket *pi; // source alpha of a CMYK source with matte, else null
  PixelPacket *q;        // destination
  IndexPacket *qi;       // destination indexes of a CMYK destination, else null
  unsigned long width;
  bool source_matte;
  bool destination_matte;
  bool destination_cmyk;
  const Arguments *arguments;
};

// One pixel: r starts as the destination (colour and opacity Do) and becomes
// the result. s is the source pixel and so its opacity.
template <int Op>
inline void ComposePixel(const Arguments &arguments, const PixelPacket &s, int so,
                         bool source_matte, PixelPacket &r)
{
  const int dop = r.opacity;
  const double sa = 255.0 - so, da = 255.0 - dop;
  const auto take_source = [&]()
  {
    r.red = s.red, r.green = s.green, r.blue = s.blue;
    r.opacity = static_cast<Quantum>(so);
  };
  switch (Op)
  {
  case OverComposite:
  {
    if (so == FullyOpaque)
    {
      take_source();
      return;
    }
    const std::uint32_t isa = 255u - static_cast<std::uint32_t>(so);
    const std::uint32_t weight = (255u - static_cast<std::uint32_t>(dop)) * so;
    r.red = composite::OverSample(s.red, r.red, isa, weight);
    r.green = composite::OverSample(s.green, r.green, isa, weight);
    r.blue = composite::OverSample(s.blue, r.blue, isa, weight);
    r.opacity = composite::OverOpacity(isa, weight);
    return;
  }
  case InComposite:
    if (so == FullyTransparent)
      take_source();
    else if (dop != FullyTransparent)
    {
      r.red = s.red, r.green = s.green, r.blue = s.blue;
      r.opacity = Near(255.0 - sa * da / 255.0);
    }
    return;
  case OutComposite:
    if (so == FullyTransparent)
      take_source();
    else if (dop == FullyOpaque)
      r.opacity = FullyTransparent;
    else
    {
      r.red = s.red, r.green = s.green, r.blue = s.blue;
      r.opacity = Near(255.0 - sa * dop / 255.0);
    }
    return;
  case AtopComposite:
  {
    const auto atop = [&](Quantum sc, Quantum dc) -> Quantum
    { return da == 0.0 ? 0 : RoundToQuantum((sc * sa + dc * so) / 255.0); };
    r.red = atop(s.red, r.red);
    r.green = atop(s.green, r.green);
    r.blue = atop(s.blue, r.blue);
    return;
  }
  case XorComposite:
  {
    const double a = (std::floor(sa * dop / 255.0) + so * da / 255.0) / 255.0;
    const auto exclusive = [&](Quantum sc, Quantum dc) -> Quantum
    {
      const double x = std::floor(dc * sa / 255.0) + sc * da / 255.0;
      if (a == 0.0)
        return x == 0.0 ? 0 : 255;
      return RoundToQuantum(x / a);
    };
    r.red = exclusive(s.red, r.red);
    r.green = exclusive(s.green, r.green);
    r.blue = exclusive(s.blue, r.blue);
    r.opacity = FullyOpaque;
    return;
  }
  case PlusComposite:
    r.red = RoundToQuantum((s.red * sa + r.red * da) / 255.0);
    r.green = RoundToQuantum((s.green * sa + r.green * da) / 255.0);
    r.blue = RoundToQuantum((s.blue * sa + r.blue * da) / 255.0);
    r.opacity = RoundToQuantum(255.0 - (sa + da));
    return;
  case MinusComposite:
    r.red = RoundToQuantum((s.red * sa - r.red * da) / 255.0);
    r.green = RoundToQuantum((s.green * sa - r.green * da) / 255.0);
    r.blue = RoundToQuantum((s.blue * sa - r.blue * da) / 255.0);
    r.opacity = RoundToQuantum(255.0 - (sa - da));
    return;
  case AddComposite:
  {
    const auto add = [](int sc, int dc) -> Quantum
    { return static_cast<Quantum>(sc + dc > 255 ? sc + dc - 255 : sc + dc); };
    r.red = add(s.red, r.red);
    r.green = add(s.green, r.green);
    r.blue = add(s.blue, r.blue);
    r.opacity = FullyOpaque;
    return;
  }
  case SubtractComposite:
  {
    const auto subtract = [](int sc, int dc) -> Quantum
    { return static_cast<Quantum>(sc - dc < 0 ? sc - dc + 255 : sc - dc); };
    r.red = subtract(s.red, r.red);
    r.green = subtract(s.green, r.green);
    r.blue = subtract(s.blue, r.blue);
    r.opacity = FullyOpaque;
    return;
  }
  case DifferenceComposite:
    r.red = static_cast<Quantum>(std::abs(s.red - r.red));
    r.green = static_cast<Quantum>(std::abs(s.green - r.green));
    r.blue = static_cast<Quantum>(std::abs(s.blue - r.blue));
    r.opacity = static_cast<Quantum>(std::abs(so - dop));
    return;
  case MultiplyComposite:
    r.red = static_cast<Quantum>(s.red * r.red / 255);
    r.green = static_cast<Quantum>(s.green * r.green / 255);
    r.blue = static_cast<Quantum>(s.blue * r.blue / 255);
    r.opacity = static_cast<Quantum>(so * dop / 255);
    return;
  case BumpmapComposite:
  {
    const double intensity = Intensity(s);
    r.red = Near(intensity * r.red / 255.0);
    r.green = Near(intensity * r.green / 255.0);
    r.blue = Near(intensity * r.blue / 255.0);
    r.opacity = Near(intensity * dop / 255.0);
    return;
  }
  case CopyComposite:
  case DisplaceComposite:
    take_source();
    return;
  case CopyRedComposite:
  case CopyCyanComposite:
    r.red = s.red;
    return;
  case CopyGreenComposite:
  case CopyMagentaComposite:
    r.green = s.green;
    return;
  case CopyBlueComposite:
  case CopyYellowComposite:
    r.blue = s.blue;
    return;
  case CopyOpacityComposite:
  case CopyBlackComposite:
    r.opacity = static_cast<Quantum>(source_matte ? so : 255 - Intensity(s));
    return;
  case ClearComposite:
    r.opacity = FullyTransparent;
    return;
  case DissolveComposite:
    r.red = Near((s.red * so + r.red * sa) / 255.0);
    r.green = Near((s.green * so + r.green * sa) / 255.0);
    r.blue = Near((s.blue * so + r.blue * sa) / 255.0);
    r.opacity = FullyOpaque;
    return;
  case ModulateComposite:
  {
    const int v = Intensity(s) - 128;
    if (v == 0)
      return;
    double hue, saturation, luminosity;
    TransformHSL(r.red, r.green, r.blue, &hue, &saturation, &luminosity);
    luminosity += v * (arguments.percent / 100.0) / 128.0;
    luminosity = std::clamp(luminosity, 0.0, 1.0);
    HSLTransform(hue, saturation, luminosity, &r.red, &r.green, &r.blue);
    return;
  }
  case ThresholdComposite:
  {
    const auto threshold = [&](int sc, int dc) -> Quantum
    {
      const double d = dc - sc;
      if (std::fabs(2.0 * d) < arguments.threshold)
        return static_cast<Quantum>(dc);
      return RoundToQuantum(dc + arguments.amount * d);
    };
    r.red = threshold(s.red, r.red);
    r.green = threshold(s.green, r.green);
    r.blue = threshold(s.blue, r.blue);
    r.opacity = threshold(so, dop);
    return;
  }
  case DarkenComposite:
  case LightenComposite:
  case HueComposite:
  case SaturateComposite:
  case ColorizeComposite:
  case LuminizeComposite:
    // A transparent source leaves the destination; over a transparent
    // destination the source is taken as it is.
    if (so == FullyTransparent)
      return;
    if (dop == FullyTransparent)
    {
      take_source();
      return;
    }
    if (Op == DarkenComposite)
    {
      r.red = std::min(s.red, r.red);
      r.green = std::min(s.green, r.green);
      r.blue = std::min(s.blue, r.blue);
    }
    else if (Op == LightenComposite)
    {
      r.red = std::max(s.red, r.red);
      r.green = std::max(s.green, r.green);
      r.blue = std::max(s.blue, r.blue);
    }
    else
      BlendHSL(s, r,
               Op == HueComposite        ? 1
               : Op == SaturateComposite ? 2
               : Op == ColorizeComposite ? 3
                                         : 4);
    r.opacity =
        static_cast<Quantum>(Op == LightenComposite ? std::max(so, dop) : std::min(so, dop));
    return;
  default: // Screen, Overlay, Undefined and any other value keep D
    return;
  }
}

template <int Op> void ComposeRow(const RowContext &c)
{
  const Arguments &arguments = *c.arguments;
  for (unsigned long x = 0; x < c.width; x++)
  {
    const PixelPacket &s = c.p[x];
    const int so = !c.source_matte ? 0 : (c.pi != nullptr ? c.pi[x] : s.opacity);
    PixelPacket r = c.q[x];
    if (!c.destination_matte)
      r.opacity = FullyOpaque;
    else if (c.destination_cmyk)
      r.opacity = c.qi != nullptr ? c.qi[x] : 0;
    ComposePixel<Op>(arguments, s, so, c.source_matte, r);
    if (c.destination_cmyk)
    {
      // Black stays in the opacity sample and comes from the source; the
      // result's opacity is the destination's alpha.
      if (c.qi != nullptr)
        c.qi[x] = r.opacity;
      r.opacity = s.opacity;
    }
    c.q[x] = r;
  }
}

using RowFunction = void (*)(const RowContext &);

template <int... Ops> constexpr auto MakeRowTable(std::integer_sequence<int, Ops...>)
{
  return std::array<RowFunction, sizeof...(Ops)>{&ComposeRow<Ops>...};
}

// One row function per operator value 0..35.
constexpr auto kRowTable = MakeRowTable(std::make_integer_sequence<int, 36>{});

// Displace: a copy of the source whose pixels are the destination sampled at
// positions shifted by the source's intensity (horizontally) and its opacity
// (vertically, when it has a matte channel). Null when it cannot be made.
ImagePtr DisplacedSource(Image *image, const Image *composite_image, const Arguments &a,
                         long x_offset, long y_offset)
{
  ImagePtr working(CloneImage(composite_image, 0, 0, true, &image->exception));
  if (working == nullptr)
    return nullptr;
  Image *copy = working.get();
  const bool matte = composite_image->matte != 0;
  for (long y = 0; y < static_cast<long>(copy->rows); y++)
  {
    const long long row = static_cast<long long>(y_offset) + y;
    if (row < 0)
      continue;
    if (row >= static_cast<long long>(image->rows))
      break;
    PixelPacket *q = GetImagePixels(copy, 0, y, copy->columns, 1);
    if (q == nullptr)
      return nullptr;
    for (long x = 0; x < static_cast<long>(copy->columns); x++)
    {
      const long long column = static_cast<long long>(x_offset) + x;
      if (column < 0)
        continue;
      if (column >= static_cast<long long>(image->columns))
        break;
      const int intensity =
          static_cast<int>(0.587 * q[x].green + 0.299 * q[x].red + 0.114 * q[x].blue + 0.5);
      const double dx = (intensity - 128.0) * a.horizontal / 128.0;
      const double dy = matte ? (q[x].opacity - 128.0) * a.vertical / 128.0 : dx;
      q[x] = InterpolateColor(image, static_cast<double>(column) + dx,
                              static_cast<double>(row) + dy, &image->exception);
    }
    if (!SyncImagePixels(copy))
      return nullptr;
  }
  return working;
}
} // namespace

bool CompositeImage(Image *image, CompositeOperator compose, const Image *composite_image,
                    long x_offset, long y_offset)
{
  if (compose == NoComposite)
    return true;
  image->storage_class = DirectClass;
  const Arguments arguments = ReadArguments(composite_image);
  ImagePtr working;
  const Image *source = composite_image;
  if (compose == DisplaceComposite)
  {
    working = DisplacedSource(image, composite_image, arguments, x_offset, y_offset);
    if (working == nullptr)
      return false;
    source = working.get();
    compose = CopyComposite;
  }
  else if (composite_image->cache == image->cache)
  {
    // The same pixels on both sides: read from a copy that keeps them while
    // the destination is written.
    working.reset(CloneImage(composite_image, 0, 0, true, &image->exception));
    if (working == nullptr)
      return false;
    source = working.get();
  }
  // The overlap, in the destination's coordinates.
  const long long x_start = std::max<long long>(0, x_offset);
  const long long y_start = std::max<long long>(0, y_offset);
  const long long x_end = std::min<long long>(
      image->columns, static_cast<long long>(x_offset) + static_cast<long long>(source->columns));
  const long long y_end = std::min<long long>(
      image->rows, static_cast<long long>(y_offset) + static_cast<long long>(source->rows));
  if (x_start >= x_end || y_start >= y_end)
    return true;
  const unsigned long width = static_cast<unsigned long>(x_end - x_start);
  const RowFunction row_function =
      static_cast<unsigned int>(compose) < kRowTable.size() ? kRowTable[compose] : kRowTable[0];
  RowContext context{};
  context.width = width;
  context.source_matte = source->matte != 0;
  context.destination_matte = image->matte != 0;
  context.destination_cmyk = image->colorspace == CMYKColorspace;
  context.arguments = &arguments;
  const bool source_cmyk_matte = source->colorspace == CMYKColorspace && source->matte != 0;
  // Over between plain images runs on whole pixel words.
  const bool over_words =
      compose == OverComposite && !context.destination_cmyk && !source_cmyk_matte;
  for (long long y = y_start; y < y_end; y++)
  {
    if (CheckTimeLimit(&image->exception, image->filename))
      return false;
    context.p = AcquireImagePixels(source, static_cast<long>(x_start - x_offset),
                                   static_cast<long>(y - y_offset), width, 1, &image->exception);
    if (context.p == nullptr)
      return false;
    context.pi = source_cmyk_matte ? GetIndexes(source) : nullptr;
    context.q = GetImagePixels(image, static_cast<long>(x_start), static_cast<long>(y), width, 1);
    if (context.q == nullptr)
      return false;
    context.qi = context.destination_cmyk ? GetIndexes(image) : nullptr;
    if (over_words)
      composite::OverRow(context.p, context.q, width, context.source_matte ? 0xffu : 0u,
                         context.destination_matte ? 0xffu : 0u);
    else
      row_function(context);
    if (!SyncImagePixels(image))
      return false;
  }
  return true;
}
