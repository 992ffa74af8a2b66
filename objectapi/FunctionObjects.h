// Function objects that apply one image operation or attribute setter to a
// handle, so that a standard algorithm can apply it to every handle of a
// container: std::for_each(frames.begin(), frames.end(), ApplyFlip()).
#ifndef QUARLE_OBJECTAPI_FUNCTIONOBJECTS_H
#define QUARLE_OBJECTAPI_FUNCTIONOBJECTS_H

#include <list>
#include <string>
#include <tuple>
#include <type_traits>

#include "objectapi/Drawable.h"
#include "objectapi/Image.h"

namespace Quarle
{
namespace detail
{
// Holds copies of the arguments and calls the method with them; the method's
// exceptions pass through.
template <auto Method, typename... Params> class ImageMethodCall
{
public:
  // Takes one argument for each entry in Params, in the same order. The parameter types come from
  // the class and are not deduced from the call, so ordinary conversions apply: a string literal
  // can be given where the row says const std::string &. With an empty Params this is the default
  // constructor. Being explicit, it does not let a lone value turn silently into a function
  // object.
  explicit ImageMethodCall(const std::decay_t<Params> &...arguments) : _arguments(arguments...) {}
  // Const, and without any change to the stored arguments, so one object can be applied to a whole
  // series of images with the same effect on each call. Only the image passed in is modified.
  void operator()(Image &image) const
  {
    // std::apply unpacks the tuple into the lambda's parameters in their stored order, and the
    // lambda calls the method through the member pointer on the captured image. The arguments
    // arrive as const references, so a method taking const Image & reads the stored copy directly,
    // while one taking a double gets its own copy. A method with a non-const reference parameter
    // would not compile here.
    std::apply([&image](const std::decay_t<Params> &...arguments)
               { (image.*Method)(arguments...); },
               _arguments);
  }

private:
  // The decayed types drop references and const, so the tuple owns its values: const Image & and
  // bool are held as tuple<Image, bool>. Keeping the reference types instead would leave a
  // dangling reference when the object is built from a temporary and called later.
  std::tuple<std::decay_t<Params>...> _arguments;
};
} // namespace detail

// Every function object whose constructor takes the method's own arguments.
// Row: class, method, the method's parameter types.
#define QUARLE_FUNCTION_OBJECT_TABLE(X)                                                            \
  X(ApplyAdaptiveThreshold, adaptiveThreshold, unsigned int, unsigned int, unsigned int)           \
  X(ApplyAddNoise, addNoise, NoiseType)                                                            \
  X(ApplyBlur, blur, double, double)                                                               \
  X(ApplyBorder, border, const Geometry &)                                                         \
  X(ApplyCharcoal, charcoal, double, double)                                                       \
  X(ApplyChop, chop, const Geometry &)                                                             \
  X(SetColorSpace, colorSpace, ColorspaceType)                                                     \
  X(SetComment, comment, const std::string &)                                                      \
  X(ApplyContrast, contrast, unsigned int)                                                         \
  X(ApplyCrop, crop, const Geometry &)                                                             \
  X(ApplyCycleColormap, cycleColormap, int)                                                        \
  X(ApplyDespeckle, despeckle)                                                                     \
  X(ApplyEdge, edge, double)                                                                       \
  X(ApplyEnhance, enhance)                                                                         \
  X(ApplyEqualize, equalize)                                                                       \
  X(SetFillColor, fillColor, const Color &)                                                        \
  X(ApplyFlip, flip)                                                                               \
  X(ApplyFlop, flop)                                                                               \
  X(ApplyGaussianBlur, gaussianBlur, double, double)                                               \
  X(ApplyImplode, implode, double)                                                                 \
  X(SetIsValid, isValid, bool)                                                                     \
  X(SetLabel, label, const std::string &)                                                          \
  X(ApplyChannel, channel, ChannelType)                                                            \
  X(ApplyMagnify, magnify)                                                                         \
  X(ApplyMap, map, const Image &, bool)                                                            \
  X(ApplyMatteFloodfill, matteFloodfill, const Color &, unsigned int, long, long, PaintMethod)     \
  X(ApplyMedianFilter, medianFilter, double)                                                       \
  X(ApplyMinify, minify)                                                                           \
  X(ApplyModulate, modulate, double, double, double)                                               \
  X(ApplyNegate, negate, bool)                                                                     \
  X(ApplyNormalize, normalize)                                                                     \
  X(ApplyOilPaint, oilPaint, double)                                                               \
  X(ApplyOpacity, opacity, unsigned int)                                                           \
  X(ApplyOpaque, opaque, const Color &, const Color &)                                             \
  X(ApplyQuantize, quantize, bool)                                                                 \
  X(ApplyRaise, raise, const Geometry &, bool)                                                     \
  X(ApplyRotate, rotate, double)                                                                   \
  X(ApplySample, sample, const Geometry &)                                                         \
  X(ApplyScale, scale, const Geometry &)                                                           \
  X(ApplySegment, segment, double, double)                                                         \
  X(ApplySharpen, sharpen, double, double)                                                         \
  X(ApplyShave, shave, const Geometry &)                                                           \
  X(ApplyShear, shear, double, double)                                                             \
  X(ApplySolarize, solarize, double)                                                               \
  X(ApplySpread, spread, unsigned int)                                                             \
  X(ApplyStegano, stegano, const Image &)                                                          \
  X(ApplyStereo, stereo, const Image &)                                                            \
  X(SetStrokeColor, strokeColor, const Color &)                                                    \
  X(ApplySwirl, swirl, double)                                                                     \
  X(ApplyTexture, texture, const Image &)                                                          \
  X(ApplyThreshold, threshold, double)                                                             \
  X(ApplyTransparent, transparent, const Color &)                                                  \
  X(ApplyTrim, trim)                                                                               \
  X(ApplyWave, wave, double, double)                                                               \
  X(ApplyZoom, zoom, const Geometry &)                                                             \
  X(SetAntiAlias, antiAlias, bool)                                                                 \
  X(SetAdjoin, adjoin, bool)                                                                       \
  X(SetAnimationDelay, animationDelay, unsigned int)                                               \
  X(SetAnimationIterations, animationIterations, unsigned int)                                     \
  X(SetBackgroundColor, backgroundColor, const Color &)                                            \
  X(SetBackgroundTexture, backgroundTexture, const std::string &)                                  \
  X(SetBorderColor, borderColor, const Color &)                                                    \
  X(SetBoxColor, boxColor, const Color &)                                                          \
  X(SetChromaBluePrimary, chromaBluePrimary, double, double)                                       \
  X(SetChromaGreenPrimary, chromaGreenPrimary, double, double)                                     \
  X(SetChromaRedPrimary, chromaRedPrimary, double, double)                                         \
  X(SetChromaWhitePoint, chromaWhitePoint, double, double)                                         \
  X(SetColorFuzz, colorFuzz, double)                                                               \
  X(SetColorMap, colorMap, unsigned int, const Color &)                                            \
  X(SetCompressType, compressType, CompressionType)                                                \
  X(SetDensity, density, const Geometry &)                                                         \
  X(SetDepth, depth, unsigned int)                                                                 \
  X(SetEndian, endian, EndianType)                                                                 \
  X(SetFileName, fileName, const std::string &)                                                    \
  X(SetFilterType, filterType, FilterType)                                                         \
  X(SetFont, font, const std::string &)                                                            \
  X(SetFontPointsize, fontPointsize, double)                                                       \
  X(SetGifDisposeMethod, gifDisposeMethod, unsigned int)                                           \
  X(SetInterlaceType, interlaceType, InterlaceType)                                                \
  X(SetStrokeWidth, strokeWidth, double)                                                           \
  X(SetQuarle, quarle, const std::string &)                                                        \
  X(SetMatte, matte, bool)                                                                         \
  X(SetMatteColor, matteColor, const Color &)                                                      \
  X(SetMonochrome, monochrome, bool)                                                               \
  X(SetPenColor, penColor, const Color &)                                                          \
  X(SetPenTexture, penTexture, const Image &)                                                      \
  X(SetPixelColor, pixelColor, long, long, const Color &)                                          \
  X(SetPage, page, const Geometry &)                                                               \
  X(SetQuality, quality, unsigned int)                                                             \
  X(SetQuantizeColors, quantizeColors, unsigned int)                                               \
  X(SetQuantizeColorSpace, quantizeColorSpace, ColorspaceType)                                     \
  X(SetQuantizeDither, quantizeDither, bool)                                                       \
  X(SetQuantizeTreeDepth, quantizeTreeDepth, unsigned int)                                         \
  X(SetRenderingIntent, renderingIntent, RenderingIntent)                                          \
  X(SetResolutionUnits, resolutionUnits, ResolutionType)                                           \
  X(SetScene, scene, unsigned int)                                                                 \
  X(SetSize, size, const Geometry &)                                                               \
  X(SetSubImage, subImage, unsigned int)                                                           \
  X(SetSubRange, subRange, unsigned int)                                                           \
  X(SetTileName, tileName, const std::string &)                                                    \
  X(SetType, type, ImageType)                                                                      \
  X(SetVerbose, verbose, bool)                                                                     \
  X(SetView, view, const std::string &)                                                            \
  X(SetX11Display, x11Display, const std::string &)

// Turns one table row into a class. The static_cast picks, among overloads of the same name, the
// non-const one that returns void and takes exactly the listed types; a row that matches no such
// method fails to compile. Default arguments are not part of a method's type, so a row lists every
// parameter and the caller must supply each one. __VA_OPT__ drops the comma when a row has no
// parameters: ApplyFlip derives from ImageMethodCall<pointer to flip>, ApplyBlur from
// ImageMethodCall<pointer to blur, double, double>. The using line inherits the constructor that
// takes the arguments; ApplyFlip() uses the implicit default one.
#define QUARLE_DECLARE_FUNCTION_OBJECT(Name, method, ...)                                          \
  class Name final : public detail::ImageMethodCall<static_cast<void (Image::*)(__VA_ARGS__)>(     \
                         &Image::method) __VA_OPT__(, ) __VA_ARGS__>                               \
  {                                                                                                \
  public:                                                                                          \
    using ImageMethodCall::ImageMethodCall;                                                        \
  };
// Expands to one class definition for each row, so a new operation of this kind needs only a new
// row. An operation that needs a second constructor, a default value or a choice between overloads
// at call time is written out by hand below instead.
QUARLE_FUNCTION_OBJECT_TABLE(QUARLE_DECLARE_FUNCTION_OBJECT)
#undef QUARLE_DECLARE_FUNCTION_OBJECT

// The function objects whose constructors differ from their method's.

// Text in the bounding area, placed by the gravity and turned by degrees.
class ApplyAnnotate final
{
public:
  // Uses NorthWestGravity and no rotation.
  ApplyAnnotate(const std::string &text, const Geometry &geometry);
  // Uses the given gravity and no rotation.
  ApplyAnnotate(const std::string &text, const Geometry &geometry, GravityType gravity);
  // The constructor that the other three delegate to; a new member has to be initialised here to
  // be set for all of them.
  ApplyAnnotate(const std::string &text, const Geometry &geometry, GravityType gravity,
                double degrees);
  // No bounding area: the gravity places the text on the whole image.
  ApplyAnnotate(const std::string &text, GravityType gravity);
  // Passes all four stored values to annotate, including those the caller left to the
  // constructors.
  void operator()(Image &image) const;

private:
  // An own copy of the text, so the caller's string may change or go away before the call.
  std::string _text;
  // A default-constructed Geometry when the caller gave only text and gravity.
  Geometry _geometry;
  GravityType _gravity = NorthWestGravity;
  double _degrees = 0.0;
};

// Colorizes with the pen colour, using a separate opacity for each of the red, green and blue
// channels. The opacities are stored as given, with no range check here.
class ApplyColorize final
{
public:
  // The opacities come in the order red, green, blue, and the same order is kept in the call to
  // colorize.
  ApplyColorize(unsigned int opacityRed, unsigned int opacityGreen, unsigned int opacityBlue,
                const Color &penColor);
  // The one opacity for all three channels.
  ApplyColorize(unsigned int opacity, const Color &penColor);
  // Both constructors fill the same three opacities, so the call does not depend on which one was
  // used.
  void operator()(Image &image) const;

private:
  // Equal to the other two opacities when the object was built from a single value.
  unsigned int _opacityRed;
  unsigned int _opacityGreen;
  unsigned int _opacityBlue;
  // Applies to all three channels; only the opacities differ between them.
  Color _penColor;
};

// Composites one stored image onto each image it is called with, at the same offsets and with the
// same operator each time.
class ApplyComposite final
{
public:
  // The offsets are signed, x before y, and are stored without a check against the size of either
  // image.
  ApplyComposite(const Image &compositeImage, long xOffset, long yOffset,
                 CompositeOperator compose);
  // At the geometry's offsets.
  ApplyComposite(const Image &compositeImage, const Geometry &offset, CompositeOperator compose);
  // The argument is the image that is changed; the stored one is passed to composite as the
  // source.
  void operator()(Image &image) const;

private:
  // An Image member rather than a reference, so the object does not depend on the lifetime of the
  // caller's variable.
  Image _compositeImage;
  // Taken from the geometry's x when the object was built from a Geometry; its width and height
  // are not kept.
  long _xOffset;
  long _yOffset;
  CompositeOperator _compose;
};

// Draws a stored list of drawables, in a single draw call for each image.
class ApplyDraw final
{
public:
  // Wraps the drawable in a list of one. Explicit, so a Drawable does not convert silently into a
  // function object.
  explicit ApplyDraw(const Drawable &drawable);
  // Copies the list, so later changes to the caller's list do not reach this object.
  explicit ApplyDraw(const DrawableList &drawables);
  void operator()(Image &image) const;

private:
  // Holds one element after the Drawable constructor, and otherwise whatever the given list held,
  // which may be nothing.
  DrawableList _drawables;
};

// Stands outside the table because its default constructor supplies values, which a table row
// cannot do.
class ApplyEmboss final
{
public:
  // Same as ApplyEmboss(1.0, 0.5).
  ApplyEmboss();
  ApplyEmboss(double radius, double sigma);
  void operator()(Image &image) const;

private:
  // Passed to emboss ahead of the sigma; both are doubles, so swapping them would still compile.
  double _radius;
  double _sigma;
};

// Without a border colour the region of the start pixel's colour is filled;
// with one, everything up to the border.
class ApplyFloodFillColor final
{
public:
  // Borderless form: no border colour is stored, and operator() takes that as its signal.
  ApplyFloodFillColor(long x, long y, const Color &fillColor);
  // Reads the start pixel from the geometry's offsets, not from its width and height.
  ApplyFloodFillColor(const Geometry &point, const Color &fillColor);
  // Takes the fill colour first and the border colour second; both have the same type, so the
  // compiler does not notice a swap.
  ApplyFloodFillColor(long x, long y, const Color &fillColor, const Color &borderColor);
  ApplyFloodFillColor(const Geometry &point, const Color &fillColor, const Color &borderColor);
  // Calls the overload with a border only when the stored border colour is valid.
  void operator()(Image &image) const;

private:
  // Start pixel, signed and not checked here against the image's size.
  long _x;
  long _y;
  Color _fillColor;
  // Doubles as the flag for the kind of fill: while it is invalid, the fill has no border. Giving
  // it a valid default would change what the constructors without a border do.
  Color _borderColor;
};

// The counterpart of ApplyFloodFillColor that fills from an image instead of a colour, with the
// same start point and the same optional border.
class ApplyFloodFillTexture final
{
public:
  // Leaves the border colour unset, which selects the fill without a border.
  ApplyFloodFillTexture(long x, long y, const Image &texture);
  ApplyFloodFillTexture(const Geometry &point, const Image &texture);
  ApplyFloodFillTexture(long x, long y, const Image &texture, const Color &borderColor);
  // The point's offsets give the start pixel, as in the form without a border.
  ApplyFloodFillTexture(const Geometry &point, const Image &texture, const Color &borderColor);
  // Makes the same validity test as ApplyFloodFillColor, so the two classes should be changed
  // together.
  void operator()(Image &image) const;

private:
  long _x;
  long _y;
  // Kept by value, so a texture built as a temporary can be passed to the constructor.
  Image _texture;
  // Invalid means that no border was given.
  Color _borderColor;
};

// Adds a frame whose size and bevels are fixed at construction and are the same for each image.
class ApplyFrame final
{
public:
  // Width and height of the geometry; its y offset is the inner bevel, its x
  // offset the outer one.
  explicit ApplyFrame(const Geometry &geometry);
  // The inner bevel comes before the outer one, the reverse of the x, y order in which the
  // Geometry form reads them.
  ApplyFrame(unsigned int width, unsigned int height, int innerBevel, int outerBevel);
  void operator()(Image &image) const;

private:
  // The size of the frame as given, not the size of the framed image.
  unsigned int _width;
  unsigned int _height;
  // Comes from the y offset in the Geometry form; an x offset of 4 and a y offset of 6 give 6 here
  // and 4 in _outerBevel.
  int _innerBevel;
  int _outerBevel;
};

// Applies gamma correction with one value for each channel; a single value is spread over all
// three when the object is built.
class ApplyGamma final
{
public:
  // Explicit, so a plain number does not convert silently into a gamma correction.
  explicit ApplyGamma(double gamma);
  ApplyGamma(double gammaRed, double gammaGreen, double gammaBlue);
  void operator()(Image &image) const;

private:
  // The three values go to gamma in the order red, green, blue, even when they are equal.
  double _gammaRed;
  double _gammaGreen;
  double _gammaBlue;
};

// Written by hand because the order may be left out, in which case it is 3.
class ApplyReduceNoise final
{
public:
  ApplyReduceNoise();
  // Any order is accepted and stored as it is; this class makes no check on it.
  explicit ApplyReduceNoise(unsigned int order);
  void operator()(Image &image) const;

private:
  unsigned int _order;
};

// Rolls each image by the same number of columns and rows.
class ApplyRoll final
{
public:
  // By the geometry's width and height (not its offsets).
  explicit ApplyRoll(const Geometry &roll);
  // Both amounts are unsigned, so a negative one cannot be expressed: -1 would wrap to the largest
  // unsigned value.
  ApplyRoll(unsigned int columns, unsigned int rows);
  void operator()(Image &image) const;

private:
  // The geometry's width in the Geometry form, with its height going to _rows.
  unsigned int _columns;
  unsigned int _rows;
};

// Shading without colour.
class ApplyShade final
{
public:
  // Azimuth first, then elevation, both stored unchanged.
  ApplyShade(double azimuth, double elevation);
  // Supplies a third argument to shade that the caller cannot set, which is why this class is not
  // a table row.
  void operator()(Image &image) const;

private:
  double _azimuth;
  double _elevation;
};

// Transforms each image to a stored image geometry, with an optional crop geometry.
class ApplyTransform final
{
public:
  // Without a crop; explicit, so a Geometry does not convert silently into a transform.
  explicit ApplyTransform(const Geometry &imageGeometry);
  // The image geometry comes first and the crop second; both have the same type, so a swap would
  // compile.
  ApplyTransform(const Geometry &imageGeometry, const Geometry &cropGeometry);
  // Decides on each call, from the validity of the crop geometry, whether transform gets one
  // geometry or two.
  void operator()(Image &image) const;

private:
  Geometry _imageGeometry;
  // Invalid means no crop, so the one-argument constructor must leave it default-constructed.
  Geometry _cropGeometry;
};
} // namespace Quarle

#endif
