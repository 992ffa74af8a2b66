// The object API's colour value and its RGB, gray, mono, HSL and YUV models.
#include "objectapi/Color.h"

#include "objectapi/Exception.h"
#include "quarle/color.h"
#include "quarle/error.h"
#include "quarle/color_noise.h"

namespace Quarle
{
namespace
{
// Holds a colour as one pixel reached through _pixel, which either lies in _owned or belongs to
// the caller, so the same setters can edit a private value or a pixel inside someone else's data.
// Text, pixels and model values all end up as samples of 0 to 255 there. The gray, mono, HSL and
// YUV getters compute their results from those samples, and the setters turn model values back
// into samples, so fractions are lost on the way. Black with opacity 255 is reserved to mean "no
// colour set".
constexpr PixelPacket invalid_pixel = {0, 0, 0, 255}; // blue, green, red, opacity

// All four samples must match: red with opacity 255 still counts as a colour, and so does black
// with opacity 0.
bool isInvalidPixel(const PixelPacket &p)
{
  return p.red == 0 && p.green == 0 && p.blue == 0 && p.opacity == 255;
}

Color::PixelType typeOf(const PixelPacket &p)
{
  return p.opacity != 0 ? Color::RGBAPixel : Color::RGBPixel;
}

// Real samples 0..255 are truncated; values beyond the ends are held there
// rather than wrapped.
Quantum truncateToQuantum(double value)
{
  // Written as a negated test so that NaN, which fails every comparison, also gives 0 and never
  // reaches the cast.
  if (!(value > 0.0))
    return 0;
  if (value >= 255.0)
    return 255;
  return static_cast<Quantum>(value);
}

double clampFraction(double value)
{
  if (!(value > 0.0))
    return 0.0;
  return value > 1.0 ? 1.0 : value;
}

struct Hsl
{
  double hue, saturation, luminosity;
};

Hsl rgbToHsl(const PixelPacket &p)
{
  Hsl hsl;
  TransformHSL(p.red, p.green, p.blue, &hsl.hue, &hsl.saturation, &hsl.luminosity);
  return hsl;
}

// Releases a core exception record's texts when it goes out of scope.
struct ExceptionRecord
{
  // Tying the release to scope matters because throwException may leave the function that owns the
  // record.
  ExceptionRecord() { InitializeExceptionInfo(&info); }
  ~ExceptionRecord() { DestroyExceptionInfo(&info); }
  // A copy would release the same texts a second time.
  ExceptionRecord(const ExceptionRecord &) = delete;
  ExceptionRecord &operator=(const ExceptionRecord &) = delete;
  ExceptionInfo info;
};
} // namespace

Quantum Color::scaleDoubleToQuantum(double value)
{
  // 0.5 gives 127.5 and so 127; 1.0 gives 255.
  return truncateToQuantum(value * 255.0);
}

Color::Color() : _owned(new PixelPacket(invalid_pixel)), _pixel(_owned.get()) {}

// PixelPacket lists blue first, hence the reversed order; opacity 0 is opaque. _owned must be
// declared before _pixel in the class, since members are initialised in declaration order.
Color::Color(Quantum red, Quantum green, Quantum blue)
    : _owned(new PixelPacket{blue, green, red, 0}), _pixel(_owned.get())
{
}

// The type is RGBA even for opacity 0, unlike typeOf, which would call that pixel RGB.
Color::Color(Quantum red, Quantum green, Quantum blue, Quantum opacity)
    : _owned(new PixelPacket{blue, green, red, opacity}), _pixel(_owned.get()),
      _pixelType(RGBAPixel)
{
}

Color::Color(const std::string &color) : Color()
{
  *this = color;
}

Color::Color(const char *color) : Color()
{
  *this = color;
}

Color::Color(const PixelPacket &color)
    : _owned(new PixelPacket(color)), _pixel(_owned.get()), _pixelType(typeOf(color))
{
}

// Leaves _owned empty and works directly on rep, which must outlive this use; every later change
// is written into it.
Color::Color(PixelPacket *rep, PixelType pixelType) : _pixel(rep), _pixelType(pixelType) {}

// The copy gets a pixel of its own even when the source refers to a caller's, so editing it leaves
// that pixel alone.
Color::Color(const Color &color)
    : _owned(new PixelPacket(*color._pixel)), _pixel(_owned.get()), _pixelType(color._pixelType)
{
}

Color::~Color()
{
  // A caller's pixel is not freed here; one held by _owned goes with that member.
  _pixel = nullptr;
}

Color &Color::operator=(const Color &color)
{
  // Writes through _pixel, so assigning to a colour that refers to a caller's pixel changes that
  // pixel.
  if (this != &color)
  {
    *_pixel = *color._pixel;
    _pixelType = color._pixelType;
  }
  return *this;
}

Color &Color::operator=(const std::string &color)
{
  return *this = color.c_str();
}

// The colour is reset before the lookup, so null or an unknown name leaves it unset rather than at
// its old value.
Color &Color::operator=(const char *color)
{
  *_pixel = invalid_pixel;
  _pixelType = RGBPixel;
  if (color == nullptr)
    return *this;
  ExceptionRecord exception;
  PixelPacket parsed = invalid_pixel;
  if (QueryColorDatabase(color, &parsed, &exception.info))
    setPixel(parsed);
  else
    throwException(exception.info);
  return *this;
}

Color &Color::operator=(const PixelPacket &color)
{
  setPixel(color);
  return *this;
}

void Color::setPixel(const PixelPacket &color)
{
  *_pixel = color;
  _pixelType = typeOf(color);
}

Color::operator std::string() const
{
  if (!isValid())
    return "none";
  char tuple[MaxTextSize];
  GetColorTuple(_pixel, SampleDepth, _pixelType == RGBAPixel, 1, tuple);
  return tuple;
}

void Color::pixel(PixelPacket *rep, PixelType pixelType)
{
  _owned.reset();
  _pixel = rep;
  _pixelType = pixelType;
}

bool Color::isValid() const
{
  return !isInvalidPixel(*_pixel);
}

void Color::isValid(bool valid)
{
  if (isValid() == valid)
    return;
  // A caller's pixel must not be overwritten by this, so the colour first moves to one of its own.
  if (!_owned)
  {
    _owned.reset(new PixelPacket);
    _pixel = _owned.get();
  }
  *_pixel = invalid_pixel;
}

bool operator==(const Color &left, const Color &right)
{
  // Opacity counts only through validity: red at opacity 0 equals red at opacity 128, but opaque
  // black differs from an unset colour.
  return left.isValid() == right.isValid() && left.redQuantum() == right.redQuantum() &&
         left.greenQuantum() == right.greenQuantum() && left.blueQuantum() == right.blueQuantum();
}

bool operator!=(const Color &left, const Color &right)
{
  return !(left == right);
}

namespace
{
unsigned int intensity(const Color &color)
{
  // The weights add up to 256, so the shift by 8 brings white back to exactly 255; pure green
  // gives 38250 >> 8 = 149.
  return (77u * color.redQuantum() + 150u * color.greenQuantum() + 29u * color.blueQuantum()) >> 8;
}
} // namespace

bool operator<(const Color &left, const Color &right)
{
  // Compares brightness alone, so different colours can tie: (1,0,0) and (0,0,1) both have
  // intensity 0 and neither is less.
  return intensity(left) < intensity(right);
}

bool operator>(const Color &left, const Color &right)
{
  return !(left < right) && !(left == right);
}

bool operator<=(const Color &left, const Color &right)
{
  return left < right || left == right;
}

bool operator>=(const Color &left, const Color &right)
{
  return left > right || left == right;
}

ColorRGB::ColorRGB(double red, double green, double blue)
    : Color(scaleDoubleToQuantum(red), scaleDoubleToQuantum(green), scaleDoubleToQuantum(blue))
{
}

ColorRGB::~ColorRGB() = default;

ColorRGB &ColorRGB::operator=(const Color &color)
{
  Color::operator=(color);
  return *this;
}

ColorGray::ColorGray(double shade)
    : Color(scaleDoubleToQuantum(shade), scaleDoubleToQuantum(shade), scaleDoubleToQuantum(shade))
{
}

ColorGray::~ColorGray() = default;

ColorGray &ColorGray::operator=(const Color &color)
{
  // The samples are taken as they are, not turned to gray; shade() then reports the green one.
  Color::operator=(color);
  return *this;
}

void ColorGray::shade(double shade)
{
  const Quantum v = scaleDoubleToQuantum(shade);
  redQuantum(v);
  greenQuantum(v);
  blueQuantum(v);
}

double ColorGray::shade() const
{
  return scaleQuantumToDouble(greenQuantum());
}

ColorMono::ColorMono(bool mono) : Color(mono ? 255 : 0, mono ? 255 : 0, mono ? 255 : 0) {}

ColorMono::~ColorMono() = default;

ColorMono &ColorMono::operator=(const Color &color)
{
  Color::operator=(color);
  return *this;
}

void ColorMono::mono(bool mono)
{
  const Quantum v = mono ? 255 : 0;
  redQuantum(v);
  greenQuantum(v);
  blueQuantum(v);
}

bool ColorMono::mono() const
{
  // Any green sample above 0 counts as white, which matters after assigning a colour that is
  // neither black nor white.
  return greenQuantum() != 0;
}

ColorHSL::~ColorHSL() = default;

ColorHSL &ColorHSL::operator=(const Color &color)
{
  Color::operator=(color);
  return *this;
}

namespace
{
// Recomputes the samples from HSL values; the opacity is kept.
void setHsl(Color &color, const Hsl &hsl)
{
  // Values beyond 0..1 are held at the ends, so that no sample wraps.
  PixelPacket p = color;
  // A hue of 1.2 becomes 1.0; it does not go round to 0.2.
  HSLTransform(clampFraction(hsl.hue), clampFraction(hsl.saturation), clampFraction(hsl.luminosity),
               &p.red, &p.green, &p.blue);
  color.redQuantum(p.red);
  color.greenQuantum(p.green);
  color.blueQuantum(p.blue);
}
} // namespace

// Opaque like the other models, so that black is a colour and not "none".
ColorHSL::ColorHSL(double hue, double saturation, double luminosity) : Color(0, 0, 0)
{
  setHsl(*this, {hue, saturation, luminosity});
}

void ColorHSL::hue(double hue)
{
  // Hue is derived from the samples, not stored, so on a gray, whose saturation is 0, a new hue
  // has no effect and is not remembered.
  Hsl hsl = rgbToHsl(*this);
  hsl.hue = hue;
  setHsl(*this, hsl);
}

double ColorHSL::hue() const
{
  return rgbToHsl(*this).hue;
}

void ColorHSL::saturation(double saturation)
{
  Hsl hsl = rgbToHsl(*this);
  hsl.saturation = saturation;
  setHsl(*this, hsl);
}

double ColorHSL::saturation() const
{
  return rgbToHsl(*this).saturation;
}

void ColorHSL::luminosity(double luminosity)
{
  Hsl hsl = rgbToHsl(*this);
  hsl.luminosity = luminosity;
  setHsl(*this, hsl);
}

double ColorHSL::luminosity() const
{
  return rgbToHsl(*this).luminosity;
}

namespace
{
double yOf(const Color &c)
{
  // The weights add up to 1, so white gives 1.0.
  return (0.299 * c.redQuantum() + 0.587 * c.greenQuantum() + 0.114 * c.blueQuantum()) *
         (1.0 / 255.0);
}

double uOf(const Color &c)
{
  // These weights add up to 0, as do those in vOf, so any gray has u and v of 0.
  return (-0.1474 * c.redQuantum() - 0.2895 * c.greenQuantum() + 0.4369 * c.blueQuantum()) *
         (1.0 / 255.0);
}

double vOf(const Color &c)
{
  return (0.615 * c.redQuantum() - 0.515 * c.greenQuantum() - 0.1 * c.blueQuantum()) *
         (1.0 / 255.0);
}
} // namespace

ColorYUV::ColorYUV(double y, double u, double v) : Color(0, 0, 0)
{
  convert(y, u, v);
}

ColorYUV::~ColorYUV() = default;

ColorYUV &ColorYUV::operator=(const Color &color)
{
  Color::operator=(color);
  return *this;
}

void ColorYUV::convert(double y, double u, double v)
{
  // Inverts yOf, uOf and vOf with the factor 255 multiplied in. Saturated values can fall outside
  // 0..255 and are held at the ends. Truncation can cost a step: pure red has y 0.299 and v 0.615,
  // giving 76.245 + 178.749 = 254.994, stored as 254.
  redQuantum(truncateToQuantum(255.0 * y + 290.649 * v));
  greenQuantum(truncateToQuantum(255.0 * (y - 0.3938 * u - 0.5805 * v)));
  blueQuantum(truncateToQuantum(255.0 * y + 517.1144999999999 * u));
}

void ColorYUV::y(double y)
{
  // Both other components are read before convert changes any sample, so they describe the old
  // colour.
  convert(y, uOf(*this), vOf(*this));
}

double ColorYUV::y() const
{
  return yOf(*this);
}

void ColorYUV::u(double u)
{
  convert(yOf(*this), u, vOf(*this));
}

double ColorYUV::u() const
{
  return uOf(*this);
}

void ColorYUV::v(double v)
{
  convert(yOf(*this), uOf(*this), v);
}

double ColorYUV::v() const
{
  return vOf(*this);
}
} // namespace Quarle
