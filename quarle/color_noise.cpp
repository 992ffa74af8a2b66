// Small colour and numeric routines shared by the colour and effect code.
#include "quarle/color_noise.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "quarle/cache.h"
#include "quarle/random.h"

namespace
{
// 1/255 and 1/6 as the conversions use them.
constexpr double kScale = 0.00392156862745098;
constexpr double kSixth = 0.16666666666666666;
// The 0.5 and 0.01 of the contrast and modulation steps carry a tiny excess so
// that values landing exactly on a rounding edge move the same way each time.
constexpr double kHalf = 0.500000000001;
constexpr double kPercent = 0.010000000001;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// A fraction in 0..1 to a sample: the integer part of value x 255 + 0.5,
// clamped so that values out of range cannot wrap.
inline Quantum FractionToQuantum(double value)
{
  return RoundToQuantum(value * 255.0);
}

inline double Clamp01(double value)
{
  if (value > 1.0)
    return 1.0;
  if (value < 0.0)
    return 0.0;
  return value;
}

// One draw of the library-wide generator in (0, 1]; a draw of 0 counts as 1.
inline double NoiseDraw()
{
  const double value = QuarleRandom() * 3.051850947599719e-05;
  return value == 0.0 ? 1.0 : value;
}

// A coordinate for the integer pixel address: whole-number part toward zero,
// held within a range where the conversion to long is defined.
inline long CoordinateToLong(double value)
{
  constexpr double kLimit = 1.0e15;
  if (!(value > -kLimit))
    return static_cast<long>(-kLimit);
  if (!(value < kLimit))
    return static_cast<long>(kLimit);
  return static_cast<long>(value);
}

// The 2-D and 1-D kernel searches differ only in the sum of the weights.
template <typename Sum> int SearchKernelWidth(double radius, double sigma, Sum sum)
{
  if (radius > 0.0)
  {
    const double width = 2.0 * std::ceil(radius) + 1.0;
    return width >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(width);
  }
  for (int width = 5;; width += 2)
  {
    const int h = width / 2;
    const double total = sum(h);
    const double edge =
        255.0 * std::exp(-(double(h) * h) / (2.0 * sigma * sigma)) / (kSqrtTwoPi * sigma) / total;
    // The integer part of the edge weight is 0 or less (also for a sigma of 0
    // or not finite, where the weight is not a number).
    if (!(edge >= 1.0) || width >= INT_MAX - 2)
      return width - 2;
  }
}
} // namespace

void TransformHSL(Quantum red, Quantum green, Quantum blue, double *hue, double *saturation,
                  double *luminosity)
{
  const double r = kScale * red;
  const double g = kScale * green;
  const double b = kScale * blue;
  const double max = std::max(r, std::max(g, b));
  const double min = std::min(r, std::min(g, b));
  *hue = 0.0;
  *saturation = 0.0;
  *luminosity = (min + max) / 2.0;
  const double delta = max - min;
  if (delta == 0.0)
    return;
  *saturation = delta / ((*luminosity <= 0.5) ? (min + max) : (2.0 - max - min));
  if (r == max)
    *hue = (g == min ? 5.0 + (max - b) / delta : 1.0 - (max - g) / delta);
  else if (g == max)
    *hue = (b == min ? 1.0 + (max - r) / delta : 3.0 - (max - b) / delta);
  else
    *hue = (r == min ? 3.0 + (max - g) / delta : 5.0 - (max - r) / delta);
  *hue *= kSixth;
}

void HSLTransform(double hue, double saturation, double luminosity, Quantum *red, Quantum *green,
                  Quantum *blue)
{
  if (saturation == 0.0)
  {
    *red = *green = *blue = FractionToQuantum(luminosity);
    return;
  }
  const double v = luminosity <= 0.5 ? luminosity * (1.0 + saturation)
                                     : luminosity + saturation - luminosity * saturation;
  const double y = 2.0 * luminosity - v;
  const double h = 6.0 * hue;
  const double f = h - std::floor(h);
  const double x = y + (v - y) * f;
  const double z = v - (v - y) * f;
  double r, g, b;
  const int sextant = (h >= 0.0 && h < 6.0) ? static_cast<int>(h) : 0;
  switch (sextant)
  {
  case 1:
    r = z, g = v, b = y;
    break;
  case 2:
    r = y, g = v, b = x;
    break;
  case 3:
    r = y, g = z, b = v;
    break;
  case 4:
    r = x, g = y, b = v;
    break;
  case 5:
    r = v, g = y, b = z;
    break;
  default: // 0 and any hue of a full turn or more
    r = v, g = x, b = y;
    break;
  }
  *red = FractionToQuantum(r);
  *green = FractionToQuantum(g);
  *blue = FractionToQuantum(b);
}

void TransformHWB(Quantum red, Quantum green, Quantum blue, double *hue, double *whiteness,
                  double *blackness)
{
  const int w = std::min<int>(red, std::min<int>(green, blue));
  const int v = std::max<int>(red, std::max<int>(green, blue));
  *blackness = static_cast<double>(255 - v) / 255.0;
  if (v == w)
  {
    *hue = 0.0;
    *whiteness = 1.0 - *blackness;
    return;
  }
  int f, i;
  if (red == w)
    f = green - blue, i = 3;
  else if (green == w)
    f = blue - red, i = 5;
  else
    f = red - green, i = 1;
  *hue = i - static_cast<double>(f) / (v - w);
  *whiteness = static_cast<double>(w) / 255.0;
}

void HWBTransform(double hue, double whiteness, double blackness, Quantum *red, Quantum *green,
                  Quantum *blue)
{
  const double v = 1.0 - blackness;
  if (hue == 0.0)
  {
    *red = *green = *blue = FractionToQuantum(v);
    return;
  }
  const double whole = std::floor(hue);
  const int i = (whole >= 0.0 && whole <= 6.0) ? static_cast<int>(whole) : 0;
  double f = hue - whole;
  if (i & 1)
    f = 1.0 - f;
  const double w = whiteness;
  const double n = w + f * (v - w);
  double r, g, b;
  switch (i)
  {
  case 1:
    r = n, g = v, b = w;
    break;
  case 2:
    r = w, g = v, b = n;
    break;
  case 3:
    r = w, g = n, b = v;
    break;
  case 4:
    r = n, g = w, b = v;
    break;
  case 5:
    r = v, g = w, b = n;
    break;
  default:
    r = v, g = n, b = w;
    break;
  }
  *red = FractionToQuantum(r);
  *green = FractionToQuantum(g);
  *blue = FractionToQuantum(b);
}

void ContrastPixel(int sign, Quantum *red, Quantum *green, Quantum *blue)
{
  double hue, saturation, luminosity;
  TransformHSL(*red, *green, *blue, &hue, &saturation, &luminosity);
  luminosity += sign * kHalf *
                (kHalf * (std::sin(3.141592653589793 * (luminosity - kHalf)) + 1.0) - luminosity);
  HSLTransform(hue, saturation, Clamp01(luminosity), red, green, blue);
}

void ModulatePixel(double percent_hue, double percent_saturation, double percent_luminosity,
                   Quantum *red, Quantum *green, Quantum *blue)
{
  double hue, saturation, luminosity;
  TransformHSL(*red, *green, *blue, &hue, &saturation, &luminosity);
  luminosity = Clamp01(luminosity * percent_luminosity * kPercent);
  saturation = Clamp01(saturation * percent_saturation * kPercent);
  hue *= percent_hue * kPercent;
  if (hue < 0.0)
    hue += 1.0;
  else if (hue > 1.0)
    hue -= 1.0;
  HSLTransform(hue, saturation, luminosity, red, green, blue);
}

Quantum GenerateNoise(Quantum pixel, NoiseType noise_type)
{
  // Noise sizes: a spread of 4 for uniform noise, 4 times the square root of
  // the sample plus 20 for Gaussian noise, 10 for Laplacian noise; impulses
  // hit 5 % of the samples each way; Poisson counts in steps of 20.
  constexpr double kSigmaUniform = 4.0;
  constexpr double kSigmaGaussian = 4.0;
  constexpr double kTauGaussian = 20.0;
  constexpr double kSigmaLaplacian = 10.0;
  constexpr double kSigmaMultiplicative = 0.5;
  constexpr double kSigmaPoisson = 0.05;
  constexpr double kSamplePoisson = 20.0;
  const double sample = pixel;
  double alpha = NoiseDraw();
  double value;
  switch (noise_type)
  {
  case GaussianNoise:
  {
    const double beta = NoiseDraw();
    const double tau = std::sqrt(-2.0 * std::log(alpha));
    value = sample + kSigmaGaussian * std::sqrt(sample) * tau * std::cos(kTwoPi * beta) +
            kTauGaussian * tau * std::sin(kTwoPi * beta);
    break;
  }
  case MultiplicativeGaussianNoise:
  {
    const double tau = alpha <= 1.0e-05 ? 255.0 : std::sqrt(-2.0 * std::log(alpha));
    const double beta = NoiseDraw();
    value = sample * (1.0 + kSigmaMultiplicative * tau * std::cos(kTwoPi * beta));
    break;
  }
  case ImpulseNoise:
    if (alpha < 0.05)
      value = 0.0;
    else if (alpha >= 0.95)
      value = 255.0;
    else
      value = sample;
    break;
  case LaplacianNoise:
    if (alpha <= 0.5)
      value = alpha <= 1.0e-05 ? sample - 255.0 : sample + kSigmaLaplacian * std::log(2.0 * alpha);
    else
    {
      const double beta = 1.0 - alpha;
      value = beta <= 5.0e-06 ? sample + 255.0 : sample - kSigmaLaplacian * std::log(2.0 * beta);
    }
    break;
  case PoissonNoise:
  {
    const double limit = std::exp(-kSigmaPoisson * sample);
    int i = 0;
    for (; alpha > limit; i++)
      alpha *= NoiseDraw();
    value = kSamplePoisson * i;
    break;
  }
  case UniformNoise:
  default:
    value = sample + kSigmaUniform * (alpha - 0.5);
    break;
  }
  return RoundToQuantum(value);
}

int GetOptimalKernelWidth1D(double radius, double sigma)
{
  return SearchKernelWidth(radius, sigma,
                           [sigma](int h)
                           {
                             double total = 0.0;
                             for (int u = -h; u <= h; u++)
                               total += std::exp(-(double(u) * u) / (2.0 * sigma * sigma)) /
                                        (kSqrtTwoPi * sigma);
                             return total;
                           });
}

int GetOptimalKernelWidth2D(double radius, double sigma)
{
  return GetOptimalKernelWidth2D(radius, sigma, INT_MAX);
}

int GetOptimalKernelWidth2D(double radius, double sigma, long limit)
{
  if (radius > 0.0)
    return SearchKernelWidth(radius, sigma, [](int) { return 1.0; });
  // The square's sum is the square of the row's sum, kept up step by step:
  // the edge weight it gives decides every step but those where it lies
  // within a hair of 1, which the exact sum of the square decides as before.
  // Without it each step would cost the whole square, and a huge sigma, whose
  // kernel grows to hundreds of thousands of taps, would take for ever.
  constexpr double kMargin = 1.0e-7;
  auto weight = [sigma](int u) { return std::exp(-(double(u) * u) / (2.0 * sigma * sigma)); };
  double row = 0.0;
  for (int u = -2; u <= 2; u++)
    row += weight(u) / (kSqrtTwoPi * sigma);
  for (int width = 5;; width += 2)
  {
    if (width - 2 > limit)
      return width - 2;
    const int h = width / 2;
    if (h > 2)
      row += 2.0 * weight(h) / (kSqrtTwoPi * sigma);
    const double edge_weight = 255.0 * weight(h) / (kSqrtTwoPi * sigma);
    double edge = edge_weight / (row * row);
    if (!(edge >= 1.0 + kMargin) && !(edge < 1.0 - kMargin))
    {
      double total = 0.0;
      for (int v = -h; v <= h; v++)
        for (int u = -h; u <= h; u++)
          total += std::exp(-(double(u) * u + double(v) * v) / (2.0 * sigma * sigma)) /
                   (kTwoPi * sigma * sigma);
      edge = edge_weight / total;
    }
    // The integer part of the edge weight is 0 or less (also for a sigma of 0
    // or not finite, where the weight is not a number).
    if (!(edge >= 1.0) || width >= INT_MAX - 2)
      return width - 2;
  }
}

int GetOptimalKernelWidth(double radius, double sigma)
{
  return GetOptimalKernelWidth1D(radius, sigma);
}

void DespeckleHull(long x_offset, long y_offset, unsigned long columns, unsigned long rows,
                   Quantum *f, Quantum *g, int polarity)
{
  if (f == nullptr || g == nullptr || columns == 0 || rows == 0)
    return;
  const long stride = static_cast<long>(columns) + 2;
  const long step = y_offset * stride + x_offset;
  for (unsigned long y = 0; y < rows; y++)
  {
    const long row = (static_cast<long>(y) + 1) * stride + 1;
    for (unsigned long x = 0; x < columns; x++)
    {
      const long at = row + static_cast<long>(x);
      int v = f[at];
      const int neighbour = f[at + step];
      if (polarity > 0)
      {
        if (neighbour >= v + 2)
          v++;
      }
      else if (neighbour <= v - 2)
        v--;
      g[at] = static_cast<Quantum>(v);
    }
  }
  for (unsigned long y = 0; y < rows; y++)
  {
    const long row = (static_cast<long>(y) + 1) * stride + 1;
    for (unsigned long x = 0; x < columns; x++)
    {
      const long at = row + static_cast<long>(x);
      int v = g[at];
      const int behind = g[at - step];
      const int ahead = g[at + step];
      if (polarity > 0)
      {
        if (behind >= v + 2 && ahead > v)
          v++;
      }
      else if (behind <= v - 2 && ahead < v)
        v--;
      f[at] = static_cast<Quantum>(v);
    }
  }
}

PixelPacket InterpolateColor(const Image *image, double x_offset, double y_offset,
                             ExceptionInfo *exception)
{
  const long x = CoordinateToLong(x_offset);
  const long y = CoordinateToLong(y_offset);
  PixelPacket p[4];
  const PixelPacket *region = AcquireImagePixels(image, x, y, 2, 2, exception);
  if (region != nullptr)
    std::memcpy(p, region, sizeof(p));
  else
    p[0] = p[1] = p[2] = p[3] = AcquireOnePixel(image, x, y, exception);
  const double alpha = std::isfinite(x_offset) ? x_offset - std::floor(x_offset) : 0.0;
  const double beta = std::isfinite(y_offset) ? y_offset - std::floor(y_offset) : 0.0;
  const auto blend = [alpha, beta](double p0, double p1, double p2, double p3)
  {
    return static_cast<Quantum>(beta * ((1.0 - alpha) * p2 + alpha * p3) +
                                (1.0 - beta) * ((1.0 - alpha) * p0 + alpha * p1) + 0.5);
  };
  PixelPacket color;
  color.red = blend(p[0].red, p[1].red, p[2].red, p[3].red);
  color.green = blend(p[0].green, p[1].green, p[2].green, p[3].green);
  color.blue = blend(p[0].blue, p[1].blue, p[2].blue, p[3].blue);
  color.opacity = blend(p[0].opacity, p[1].opacity, p[2].opacity, p[3].opacity);
  return color;
}

void Upsample(unsigned long width, unsigned long height, unsigned long scaled_width,
              unsigned char *pixels)
{
  if (pixels == nullptr || width == 0 || height == 0 || scaled_width < 2 * width)
    return;
  const unsigned long last = 2 * width - 1;
  std::vector<unsigned char> source(width);
  // Spread each row to twice its width, the lowest row first so that no row
  // is overwritten before it is read.
  for (unsigned long y = height; y-- > 0;)
  {
    std::memcpy(source.data(), pixels + y * scaled_width, width);
    unsigned char *q = pixels + 2 * y * scaled_width;
    for (unsigned long x = 0; x + 1 < width; x++)
    {
      q[2 * x] = source[x];
      q[2 * x + 1] = static_cast<unsigned char>((source[x] + source[x + 1] + 1) / 2);
    }
    q[last - 1] = source[width - 1];
    q[last] = source[width - 1];
  }
  // Odd rows from the rows above and below.
  for (unsigned long y = 0; y + 1 < height; y++)
  {
    const unsigned char *p = pixels + 2 * y * scaled_width;
    unsigned char *q = pixels + (2 * y + 1) * scaled_width;
    const unsigned char *r = pixels + (2 * y + 2) * scaled_width;
    for (unsigned long x = 0; x + 1 < width; x++)
    {
      q[2 * x] = static_cast<unsigned char>((p[2 * x] + r[2 * x] + 1) / 2);
      q[2 * x + 1] =
          static_cast<unsigned char>((p[2 * x] + p[2 * x + 2] + r[2 * x] + r[2 * x + 2] + 2) / 4);
    }
    q[last - 1] = static_cast<unsigned char>((p[last - 1] + r[last - 1] + 1) / 2);
    q[last] = static_cast<unsigned char>((p[last] + r[last] + 1) / 2);
  }
  std::memcpy(pixels + (2 * height - 1) * scaled_width, pixels + (2 * height - 2) * scaled_width,
              2 * width);
}

double ExpandAffine(const AffineMatrix *affine)
{
  return std::sqrt(std::fabs(affine->sx * affine->sy - affine->rx * affine->ry));
}
