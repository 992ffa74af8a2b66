// The function objects whose constructors differ from their method's.
#include "objectapi/FunctionObjects.h"

namespace Quarle
{
namespace
{
// The signed offsets of a point geometry.
RectangleInfo offsets(const Geometry &point)
{
  // The cast runs Geometry's conversion to a RectangleInfo. Callers here read only x and y, so a
  // width or height in the geometry has no effect.
  return static_cast<RectangleInfo>(point);
}
} // namespace

// Delegation leads to the four-argument constructor, which alone fills the members; the missing
// gravity becomes NorthWestGravity and the missing angle 0.0.
ApplyAnnotate::ApplyAnnotate(const std::string &text, const Geometry &geometry)
    : ApplyAnnotate(text, geometry, NorthWestGravity, 0.0)
{
}

ApplyAnnotate::ApplyAnnotate(const std::string &text, const Geometry &geometry, GravityType gravity)
    : ApplyAnnotate(text, geometry, gravity, 0.0)
{
}

ApplyAnnotate::ApplyAnnotate(const std::string &text, const Geometry &geometry, GravityType gravity,
                             double degrees)
    : _text(text), _geometry(geometry), _gravity(gravity), _degrees(degrees)
{
}

// The default-constructed Geometry stands for the absent bounding area and goes on to annotate
// like any other.
ApplyAnnotate::ApplyAnnotate(const std::string &text, GravityType gravity)
    : ApplyAnnotate(text, Geometry(), gravity, 0.0)
{
}

void ApplyAnnotate::operator()(Image &image) const
{
  // One overload serves all four constructors, because each of them has already settled every
  // argument.
  image.annotate(_text, _geometry, _gravity, _degrees);
}

ApplyColorize::ApplyColorize(unsigned int opacityRed, unsigned int opacityGreen,
                             unsigned int opacityBlue, const Color &penColor)
    : _opacityRed(opacityRed), _opacityGreen(opacityGreen), _opacityBlue(opacityBlue),
      _penColor(penColor)
{
}

// The value is repeated for red, green and blue: 40 ends in colorize(40, 40, 40, penColor).
ApplyColorize::ApplyColorize(unsigned int opacity, const Color &penColor)
    : ApplyColorize(opacity, opacity, opacity, penColor)
{
}

void ApplyColorize::operator()(Image &image) const
{
  image.colorize(_opacityRed, _opacityGreen, _opacityBlue, _penColor);
}

ApplyComposite::ApplyComposite(const Image &compositeImage, long xOffset, long yOffset,
                               CompositeOperator compose)
    : _compositeImage(compositeImage), _xOffset(xOffset), _yOffset(yOffset), _compose(compose)
{
}

// Converts the geometry once for each coordinate; offsets of +10 and -5 give an xOffset of 10 and
// a yOffset of -5.
ApplyComposite::ApplyComposite(const Image &compositeImage, const Geometry &offset,
                               CompositeOperator compose)
    : ApplyComposite(compositeImage, offsets(offset).x, offsets(offset).y, compose)
{
}

void ApplyComposite::operator()(Image &image) const
{
  image.composite(_compositeImage, _xOffset, _yOffset, _compose);
}

// The braces make a list with this drawable as its one element, so operator() has a single path
// for one drawable or many.
ApplyDraw::ApplyDraw(const Drawable &drawable) : _drawables{drawable} {}

ApplyDraw::ApplyDraw(const DrawableList &drawables) : _drawables(drawables) {}

void ApplyDraw::operator()(Image &image) const
{
  image.draw(_drawables);
}

// Without arguments the radius is 1.0 and the sigma 0.5.
ApplyEmboss::ApplyEmboss() : ApplyEmboss(1.0, 0.5) {}

ApplyEmboss::ApplyEmboss(double radius, double sigma) : _radius(radius), _sigma(sigma) {}

void ApplyEmboss::operator()(Image &image) const
{
  image.emboss(_radius, _sigma);
}

// _borderColor is left default-constructed here; operator() relies on such a colour being invalid
// to pick the borderless fill.
ApplyFloodFillColor::ApplyFloodFillColor(long x, long y, const Color &fillColor)
    : _x(x), _y(y), _fillColor(fillColor)
{
}

ApplyFloodFillColor::ApplyFloodFillColor(const Geometry &point, const Color &fillColor)
    : ApplyFloodFillColor(offsets(point).x, offsets(point).y, fillColor)
{
}

// An invalid borderColor passed here has the same effect as leaving it out, since operator() looks
// only at isValid().
ApplyFloodFillColor::ApplyFloodFillColor(long x, long y, const Color &fillColor,
                                         const Color &borderColor)
    : _x(x), _y(y), _fillColor(fillColor), _borderColor(borderColor)
{
}

ApplyFloodFillColor::ApplyFloodFillColor(const Geometry &point, const Color &fillColor,
                                         const Color &borderColor)
    : ApplyFloodFillColor(offsets(point).x, offsets(point).y, fillColor, borderColor)
{
}

void ApplyFloodFillColor::operator()(Image &image) const
{
  // The validity of the stored border colour, not the constructor used, chooses the overload.
  if (_borderColor.isValid())
    image.floodFillColor(_x, _y, _fillColor, _borderColor);
  else
    image.floodFillColor(_x, _y, _fillColor);
}

// As in ApplyFloodFillColor, the unset _borderColor is what later marks the fill as borderless.
ApplyFloodFillTexture::ApplyFloodFillTexture(long x, long y, const Image &texture)
    : _x(x), _y(y), _texture(texture)
{
}

ApplyFloodFillTexture::ApplyFloodFillTexture(const Geometry &point, const Image &texture)
    : ApplyFloodFillTexture(offsets(point).x, offsets(point).y, texture)
{
}

ApplyFloodFillTexture::ApplyFloodFillTexture(long x, long y, const Image &texture,
                                             const Color &borderColor)
    : _x(x), _y(y), _texture(texture), _borderColor(borderColor)
{
}

ApplyFloodFillTexture::ApplyFloodFillTexture(const Geometry &point, const Image &texture,
                                             const Color &borderColor)
    : ApplyFloodFillTexture(offsets(point).x, offsets(point).y, texture, borderColor)
{
}

void ApplyFloodFillTexture::operator()(Image &image) const
{
  if (_borderColor.isValid())
    image.floodFillTexture(_x, _y, _texture, _borderColor);
  else
    image.floodFillTexture(_x, _y, _texture);
}

// The offsets change places because the bevels are ordered inner, then outer: width 20, height 30,
// x offset 4 and y offset 6 end in frame(20, 30, 6, 4).
ApplyFrame::ApplyFrame(const Geometry &geometry)
    : ApplyFrame(geometry.width(), geometry.height(), static_cast<int>(geometry.yOff()),
                 static_cast<int>(geometry.xOff()))
{
}

ApplyFrame::ApplyFrame(unsigned int width, unsigned int height, int innerBevel, int outerBevel)
    : _width(width), _height(height), _innerBevel(innerBevel), _outerBevel(outerBevel)
{
}

void ApplyFrame::operator()(Image &image) const
{
  image.frame(_width, _height, _innerBevel, _outerBevel);
}

// One value serves all three channels, so 1.5 ends in gamma(1.5, 1.5, 1.5).
ApplyGamma::ApplyGamma(double gamma) : ApplyGamma(gamma, gamma, gamma) {}

ApplyGamma::ApplyGamma(double gammaRed, double gammaGreen, double gammaBlue)
    : _gammaRed(gammaRed), _gammaGreen(gammaGreen), _gammaBlue(gammaBlue)
{
}

void ApplyGamma::operator()(Image &image) const
{
  image.gamma(_gammaRed, _gammaGreen, _gammaBlue);
}

// The order is 3 when the caller gives none.
ApplyReduceNoise::ApplyReduceNoise() : ApplyReduceNoise(3) {}

ApplyReduceNoise::ApplyReduceNoise(unsigned int order) : _order(order) {}

void ApplyReduceNoise::operator()(Image &image) const
{
  image.reduceNoise(_order);
}

// A geometry of width 10 and height 5 ends in roll(10, 5).
ApplyRoll::ApplyRoll(const Geometry &roll) : ApplyRoll(roll.width(), roll.height()) {}

ApplyRoll::ApplyRoll(unsigned int columns, unsigned int rows) : _columns(columns), _rows(rows) {}

void ApplyRoll::operator()(Image &image) const
{
  image.roll(_columns, _rows);
}

ApplyShade::ApplyShade(double azimuth, double elevation) : _azimuth(azimuth), _elevation(elevation)
{
}

void ApplyShade::operator()(Image &image) const
{
  // The fixed false is what keeps colour out of the shading; the constructor offers no way to
  // change it.
  image.shade(_azimuth, _elevation, false);
}

// Leaves _cropGeometry default-constructed, which operator() must find invalid for the crop to be
// left out.
ApplyTransform::ApplyTransform(const Geometry &imageGeometry) : _imageGeometry(imageGeometry) {}

ApplyTransform::ApplyTransform(const Geometry &imageGeometry, const Geometry &cropGeometry)
    : _imageGeometry(imageGeometry), _cropGeometry(cropGeometry)
{
}

void ApplyTransform::operator()(Image &image) const
{
  // An invalid crop geometry given to the two-argument constructor also ends in the one-argument
  // transform.
  if (_cropGeometry.isValid())
    image.transform(_imageGeometry, _cropGeometry);
  else
    image.transform(_imageGeometry);
}
} // namespace Quarle
