// The object API's colour value and its RGB, gray, mono, HSL and YUV models.
#ifndef QUARLE_OBJECTAPI_COLOR_H
#define QUARLE_OBJECTAPI_COLOR_H

#include <memory>
#include <string>

#include "quarle/image.h"

namespace Quarle
{
// One pixel, owned or referred to, and whether its opacity is shown. Black
// with opacity 255 is the invalid colour ("none").
class Color
{
public:
  enum PixelType
  {
    RGBPixel = 0,  // the opacity is not shown
    RGBAPixel = 1, // it is
  };

  // The invalid colour.
  Color();
  // Opaque colour from three samples.
  Color(Quantum red, Quantum green, Quantum blue);
  // Colour with an opacity (0 opaque, 255 transparent); RGBAPixel.
  Color(Quantum red, Quantum green, Quantum blue, Quantum opacity);
  // The invalid colour, then the text (see operator=); a null pointer leaves
  // the colour invalid.
  Color(const std::string &color);
  Color(const char *color);
  // A copy of the pixel; RGBAPixel when its opacity is not 0.
  Color(const PixelPacket &color);
  // Refers to an outside pixel without owning it.
  Color(PixelPacket *rep, PixelType pixelType);
  // An owned copy of the other colour's samples and type.
  Color(const Color &color);
  virtual ~Color();

  // Copies the samples into this colour's pixel (an outside pixel is written
  // through) and takes the other's type.
  Color &operator=(const Color &color);
  // Parses a colour name, "#" hexadecimal, "rgb(...)" or "rgba(...)" text ("" is
  // white). The colour is made invalid first; an unknown name throws
  // Quarle::WarningOption and leaves it invalid. A null pointer makes it invalid.
  Color &operator=(const std::string &color);
  Color &operator=(const char *color);
  // Copies the samples; RGBAPixel when the opacity is not 0.
  Color &operator=(const PixelPacket &color);

  // "none" for the invalid colour, else "#RRGGBB", or "#RRGGBBAA" (AA the
  // opacity) for RGBAPixel.
  operator std::string() const;
  operator PixelPacket() const { return *_pixel; }

  // From now on refers to the outside pixel (not owned), with the given type.
  void pixel(PixelPacket *rep, PixelType pixelType);

  // True unless the samples are the invalid colour.
  bool isValid() const;
  // When the validity differs from the flag, the colour becomes the invalid
  // colour on a pixel of its own (an outside pixel is left unchanged).
  void isValid(bool valid);

  Quantum redQuantum() const { return _pixel->red; }
  void redQuantum(Quantum red) { _pixel->red = red; }
  Quantum greenQuantum() const { return _pixel->green; }
  void greenQuantum(Quantum green) { _pixel->green = green; }
  Quantum blueQuantum() const { return _pixel->blue; }
  void blueQuantum(Quantum blue) { _pixel->blue = blue; }
  Quantum opacityQuantum() const { return _pixel->opacity; }
  void opacityQuantum(Quantum opacity) { _pixel->opacity = opacity; }
  PixelType pixelType() const { return _pixelType; }
  void pixelType(PixelType pixelType) { _pixelType = pixelType; }

  // A fraction 0..1 as a sample: fractions outside 0..1 are held at the ends.
  static Quantum scaleDoubleToQuantum(double value);
  // A sample as a fraction 0..1.
  static double scaleQuantumToDouble(Quantum value) { return value * (1.0 / 255.0); }

private:
  void setPixel(const PixelPacket &color);

  std::unique_ptr<PixelPacket> _owned;
  PixelPacket *_pixel;
  PixelType _pixelType = RGBPixel;
};

// == holds when both are valid or both invalid and red, green and blue match
// (the opacity is not compared); < compares intensities
// (77 red + 150 green + 29 blue) >> 8; > is neither < nor ==.
bool operator==(const Color &left, const Color &right);
bool operator!=(const Color &left, const Color &right);
bool operator<(const Color &left, const Color &right);
bool operator>(const Color &left, const Color &right);
bool operator<=(const Color &left, const Color &right);
bool operator>=(const Color &left, const Color &right);

// Red, green and blue as fractions 0..1; opaque.
class ColorRGB : public Color
{
public:
  ColorRGB() = default;
  ColorRGB(double red, double green, double blue);
  ColorRGB(const Color &color) : Color(color) {}
  ~ColorRGB() override;
  ColorRGB &operator=(const Color &color);

  double red() const { return scaleQuantumToDouble(redQuantum()); }
  void red(double red) { redQuantum(scaleDoubleToQuantum(red)); }
  double green() const { return scaleQuantumToDouble(greenQuantum()); }
  void green(double green) { greenQuantum(scaleDoubleToQuantum(green)); }
  double blue() const { return scaleQuantumToDouble(blueQuantum()); }
  void blue(double blue) { blueQuantum(scaleDoubleToQuantum(blue)); }
};

// A gray shade 0..1; opaque.
class ColorGray : public Color
{
public:
  ColorGray() = default;
  explicit ColorGray(double shade);
  ColorGray(const Color &color) : Color(color) {}
  ~ColorGray() override;
  ColorGray &operator=(const Color &color);

  // Sets red, green and blue; the opacity is left.
  void shade(double shade);
  double shade() const;
};

// Black or white; opaque.
class ColorMono : public Color
{
public:
  ColorMono() = default;
  explicit ColorMono(bool mono);
  ColorMono(const Color &color) : Color(color) {}
  ~ColorMono() override;
  ColorMono &operator=(const Color &color);

  // White for true, black for false; the opacity is left.
  void mono(bool mono);
  // True when green is not 0.
  bool mono() const;
};

// Hue (a fraction of a full turn), saturation and luminosity, each 0..1; opaque.
class ColorHSL : public Color
{
public:
  ColorHSL() = default;
  ColorHSL(double hue, double saturation, double luminosity);
  ColorHSL(const Color &color) : Color(color) {}
  ~ColorHSL() override;
  ColorHSL &operator=(const Color &color);

  // Each setter replaces one component and keeps the other two and the opacity.
  void hue(double hue);
  double hue() const;
  void saturation(double saturation);
  double saturation() const;
  void luminosity(double luminosity);
  double luminosity() const;
};

// Luma y (0..1) and chroma u and v; opaque.
class ColorYUV : public Color
{
public:
  ColorYUV() = default;
  ColorYUV(double y, double u, double v);
  ColorYUV(const Color &color) : Color(color) {}
  ~ColorYUV() override;
  ColorYUV &operator=(const Color &color);

  // Each setter replaces one component and keeps the other two and the opacity.
  void y(double y);
  double y() const;
  void u(double u);
  double u() const;
  void v(double v);
  double v() const;

private:
  void convert(double y, double u, double v);
};
} // namespace Quarle

#endif
