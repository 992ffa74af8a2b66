// The object API's image operations: each calls one core operation on the
// handle's image, either installing the new image the core makes or changing
// the handle's own image in place, and turns what the core recorded into an
// exception.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "objectapi/Drawable.h"
#include "objectapi/Exception.h"
#include "objectapi/Image.h"
#include "objectapi/ImageRef.h"
#include "objectapi/Pixels.h"
#include "quarle/annotate.h"
#include "quarle/composite.h"
#include "quarle/decorate.h"
#include "quarle/deprecate.h"
#include "quarle/drawing_wand.h"
#include "quarle/effect.h"
#include "quarle/enhance.h"
#include "quarle/fx.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/paint.h"
#include "quarle/quantize.h"
#include "quarle/resize.h"
#include "quarle/segment.h"
#include "quarle/shear.h"
#include "quarle/transform.h"

namespace Quarle
{
namespace
{
// Runs a core operation that makes a new image from the handle's and installs
// the result (a failed one keeps the current image), then throws its record.
template <typename Operation> void applyResult(Image &image, Operation operation)
{
  // The record is local to this call, so what gets thrown can only come from this operation and
  // not from an earlier one.
  ScopedException exception;
  ::Image *result = operation(image.constImage(), exception.get());
  // The core read the image through constImage() and wrote its output elsewhere, so no
  // modifyImage() is needed here. Result and record go in together, because installResult has to
  // handle both a missing image and a recorded problem.
  image.installResult(result, exception.record);
}

// Throws what the core left in the image's record, and a plain failure when
// the core answered false without saying why.
void checkInPlace(const Image &image, bool done, const char *reason)
{
  // The core call is an argument of checkInPlace, so it has finished, and its record is complete,
  // before this line runs. The record goes first because it says more than the caller's general
  // reason, which is used only if nothing was thrown here.
  image.throwImageException();
  if (!done)
  {
    // The file name is passed as the description. An image with an empty name passes a null
    // description instead of an empty text.
    const char *name = image.constImage()->filename;
    throwExceptionExplicit(ImageError, reason, *name != '\0' ? name : nullptr);
  }
}

// The width and height that a geometry text gives when applied to the image's
// size (percent, aspect and the > < flags count).
void sizeFromGeometry(const Image &image, const Geometry &geometry, unsigned long *width,
                      unsigned long *height)
{
  // The parser also writes offsets, but a resize has no use for them, so x and y are dropped.
  // Width and height must hold the image's size beforehand, since relative texts work from it: 50%
  // on a 640x480 image gives 320x240.
  long x = 0;
  long y = 0;
  *width = image.constImage()->columns;
  *height = image.constImage()->rows;
  // The named string owns the characters the parser reads.
  const std::string text = geometry;
  (void)ParseMetaGeometryCompat(text.c_str(), &x, &y, width, height);
}

// A colour argument that is not valid throws before the image is touched.
void requireValid(const Color &color, const char *message)
{
  // Callers run this ahead of modifyImage() or applyResult(), so a refused colour leaves the
  // handle as it was.
  if (!color.isValid())
    throwExceptionExplicit(OptionError, message);
}

// A frame of width and height around the image, in the core's 32-bit fields.
FrameInfo frameInfo(const Image &image, unsigned int width, unsigned int height, int innerBevel,
                    int outerBevel)
{
  // The frame lies on both sides, so its thickness counts twice. The sum is done in 64 bits
  // because doubling in 32 would wrap: a width of 3000000000 would become 1705032704 and pass the
  // limit check below.
  const std::int64_t outerWidth =
      static_cast<std::int64_t>(image.constImage()->columns) + 2 * static_cast<std::int64_t>(width);
  const std::int64_t outerHeight =
      static_cast<std::int64_t>(image.constImage()->rows) + 2 * static_cast<std::int64_t>(height);
  // The core keeps every frame measure in a signed 32-bit field.
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  // Passing this check also keeps width and height at no more than half the limit, so the
  // narrowing casts below lose nothing.
  if (outerWidth > limit || outerHeight > limit)
    throwExceptionExplicit(OptionError, "FrameIsLessThanImageSize", "frame too large");
  // Value-initialised, so a field that is not set below is zero.
  FrameInfo info{};
  // The core wants the outer size here and not the border's thickness: 100 columns with a width of
  // 10 give 120.
  info.width = static_cast<std::int32_t>(outerWidth);
  info.height = static_cast<std::int32_t>(outerHeight);
  // The image starts this far inside the frame. As the outer width holds the thickness twice, the
  // same amount is left on the far side.
  info.x = static_cast<std::int32_t>(width);
  info.y = static_cast<std::int32_t>(height);
  info.inner_bevel = innerBevel;
  info.outer_bevel = outerBevel;
  return info;
}

// Puts the draw text and geometry of the options back as they were, however
// the annotation ends: the ones set for it point at the caller's text and a
// local buffer and are never freed.
class DrawTextGuard
{
public:
  // Only the pointers are copied, not the texts behind them. The guard must therefore be made
  // before the caller overwrites text, geometry or affine, or it would save the temporary values.
  explicit DrawTextGuard(DrawInfo *drawInfo)
      : _drawInfo(drawInfo), _text(drawInfo->text), _geometry(drawInfo->geometry),
        _affine(drawInfo->affine)
  {
  }
  // Plain assignment with no freeing: the pointers being replaced belong to the annotate call, and
  // those put back belong to the options again.
  ~DrawTextGuard()
  {
    _drawInfo->text = _text;
    _drawInfo->geometry = _geometry;
    _drawInfo->affine = _affine;
  }
  // A copy would write the saved values back a second time, possibly over later settings.
  DrawTextGuard(const DrawTextGuard &) = delete;
  DrawTextGuard &operator=(const DrawTextGuard &) = delete;

  // This is the matrix as it was when the guard was made. It is a separate copy, so it can be read
  // while the drawing's own matrix is being overwritten term by term.
  const AffineMatrix &savedAffine() const { return _affine; }

private:
  // Borrowed: the drawing settings must outlive the guard.
  DrawInfo *_drawInfo;
  char *_text;
  char *_geometry;
  AffineMatrix _affine;
};

// Sets the drawing's fill colour and puts the old one back at scope end.
class FillColorGuard
{
public:
  // The old colour is saved in the initialiser list, before the body overwrites it.
  FillColorGuard(DrawInfo *drawInfo, const Color &fill)
      : _drawInfo(drawInfo), _saved(drawInfo->fill)
  {
    _drawInfo->fill = fill;
  }
  // Also runs when the fill throws, so the options never keep the temporary colour.
  ~FillColorGuard() { _drawInfo->fill = _saved; }
  FillColorGuard(const FillColorGuard &) = delete;
  FillColorGuard &operator=(const FillColorGuard &) = delete;

private:
  DrawInfo *_drawInfo;
  // A copy by value, so later changes to the drawing's fill do not reach it.
  PixelPacket _saved;
};

// Destroys a drawing context at scope end.
struct DrawingWandDestroyer
{
  // unique_ptr does not call this for a null pointer, so a failed allocation needs no special
  // care.
  void operator()(DrawingWand *wand) const { DestroyDrawingWand(wand); }
};
using DrawingWandPtr = std::unique_ptr<DrawingWand, DrawingWandDestroyer>;

// The offsets of a point geometry, signed.
long pointX(const Geometry &point)
{
  // xOff() gives the size of the offset without its sign, which roll() below has to fetch through
  // xNegative(). The rectangle conversion delivers both in one signed value.
  return static_cast<RectangleInfo>(point).x;
}
long pointY(const Geometry &point)
{
  return static_cast<RectangleInfo>(point).y;
}
} // namespace

// ------------------------------------------------------- new-image operations

void Image::adaptiveThreshold(unsigned int width, unsigned int height, unsigned int offset)
{
  // As in the operations that follow, the lambda may capture the arguments by reference because
  // applyResult runs it before returning and does not keep it.
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return AdaptiveThresholdImage(image, width, height, offset, exception); });
}

void Image::addNoise(NoiseType noiseType)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return AddNoiseImage(image, noiseType, exception); });
}

void Image::blur(double radius, double sigma)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return BlurImage(image, radius, sigma, exception); });
}

void Image::border(const Geometry &geometry)
{
  // The core takes a pointer to a rectangle, so the geometry is converted into a local that lives
  // until applyResult has returned. chop, crop, shave and raise do the same.
  const RectangleInfo rectangle = geometry;
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return BorderImage(image, &rectangle, exception); });
}

void Image::charcoal(double radius, double sigma)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return CharcoalImage(image, radius, sigma, exception); });
}

void Image::chop(const Geometry &geometry)
{
  const RectangleInfo rectangle = geometry;
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return ChopImage(image, &rectangle, exception); });
}

void Image::colorize(unsigned int opacityRed, unsigned int opacityGreen, unsigned int opacityBlue,
                     const Color &penColor)
{
  requireValid(penColor, "Pen color argument is invalid");
  // Large enough for three full values: with a 32-bit unsigned int, digits10 is 9, which makes 35
  // bytes, while the longest text is three times ten digits, two slashes and the terminator, 33 in
  // all.
  char opacity[std::numeric_limits<unsigned int>::digits10 * 3 + 8];
  std::snprintf(opacity, sizeof(opacity), "%u/%u/%u", opacityRed, opacityGreen, opacityBlue);
  // Converted once, outside the lambda, to the pixel form the core takes.
  const PixelPacket target = penColor;
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return ColorizeImage(image, opacity, target, exception); });
}

void Image::colorize(unsigned int opacity, const Color &penColor)
{
  // One value stands for the three channels, so 50 reaches the core as 50/50/50. The colour is
  // checked in the overload called here.
  colorize(opacity, opacity, opacity, penColor);
}

// The kernel is handed on as given. Its length is not known here, so the caller must supply as
// many values as the core reads for this order.
void Image::convolve(unsigned int order, const double *kernel)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return ConvolveImage(image, order, kernel, exception); });
}

void Image::crop(const Geometry &geometry)
{
  const RectangleInfo rectangle = geometry;
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return CropImage(image, &rectangle, exception); });
}

void Image::despeckle()
{
  applyResult(*this, [](const ::Image *image, ExceptionInfo *exception)
              { return DespeckleImage(image, exception); });
}

void Image::edge(double radius)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return EdgeImage(image, radius, exception); });
}

void Image::emboss(double radius, double sigma)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return EmbossImage(image, radius, sigma, exception); });
}

void Image::enhance()
{
  applyResult(*this, [](const ::Image *image, ExceptionInfo *exception)
              { return EnhanceImage(image, exception); });
}

void Image::flip()
{
  applyResult(*this, [](const ::Image *image, ExceptionInfo *exception)
              { return FlipImage(image, exception); });
}

void Image::flop()
{
  applyResult(*this, [](const ::Image *image, ExceptionInfo *exception)
              { return FlopImage(image, exception); });
}

void Image::frame(const Geometry &geometry)
{
  // The geometry's offsets serve as the bevels, with y as the inner and x as the outer one:
  // 10x12+2+3 means a frame 10 wide and 12 high, inner bevel 3, outer bevel 2.
  frame(geometry.width(), geometry.height(), static_cast<int>(geometry.yOff()),
        static_cast<int>(geometry.xOff()));
}

void Image::frame(unsigned int width, unsigned int height, int innerBevel, int outerBevel)
{
  // Computed before the core is called, so a frame that is too large throws while the image is
  // still unchanged.
  const FrameInfo info = frameInfo(*this, width, height, innerBevel, outerBevel);
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return FrameImage(image, &info, exception); });
}

void Image::gaussianBlur(double width, double sigma)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return GaussianBlurImage(image, width, sigma, exception); });
}

void Image::implode(double factor)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return ImplodeImage(image, factor, exception); });
}

void Image::magnify()
{
  applyResult(*this, [](const ::Image *image, ExceptionInfo *exception)
              { return MagnifyImage(image, exception); });
}

void Image::medianFilter(double radius)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return MedianFilterImage(image, radius, exception); });
}

void Image::minify()
{
  applyResult(*this, [](const ::Image *image, ExceptionInfo *exception)
              { return MinifyImage(image, exception); });
}

void Image::oilPaint(double radius)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return OilPaintImage(image, radius, exception); });
}

void Image::reduceNoise(double order)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return ReduceNoiseImage(image, order, exception); });
}

void Image::roll(const Geometry &roll)
{
  // The offsets come without a sign, so they are cast to a signed type first and negated
  // afterwards. A geometry of -5+3 gives xOff() 5 with xNegative() set, and so x = -5, y = 3.
  long x = static_cast<long>(roll.xOff());
  long y = static_cast<long>(roll.yOff());
  if (roll.xNegative())
    x = -x;
  if (roll.yNegative())
    y = -y;
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return RollImage(image, x, y, exception); });
}

// Unsigned arguments can only express shifts in the positive direction; a negative shift needs the
// geometry overload.
void Image::roll(unsigned int columns, unsigned int rows)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return RollImage(image, columns, rows, exception); });
}

void Image::rotate(double degrees)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return RotateImage(image, degrees, exception); });
}

void Image::sample(const Geometry &geometry)
{
  // Left uninitialised because sizeFromGeometry sets both to the image's size before it parses.
  // scale and zoom rely on the same.
  unsigned long width;
  unsigned long height;
  sizeFromGeometry(*this, geometry, &width, &height);
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return SampleImage(image, width, height, exception); });
}

void Image::scale(const Geometry &geometry)
{
  unsigned long width;
  unsigned long height;
  sizeFromGeometry(*this, geometry, &width, &height);
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return ScaleImage(image, width, height, exception); });
}

void Image::shade(double azimuth, double elevation, bool colorShading)
{
  // The core takes the shading flag ahead of the two angles, unlike this method's own parameter
  // order.
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return ShadeImage(image, colorShading, azimuth, elevation, exception); });
}

void Image::sharpen(double radius, double sigma)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return SharpenImage(image, radius, sigma, exception); });
}

void Image::shave(const Geometry &geometry)
{
  const RectangleInfo rectangle = geometry;
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return ShaveImage(image, &rectangle, exception); });
}

void Image::shear(double xShearAngle, double yShearAngle)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return ShearImage(image, xShearAngle, yShearAngle, exception); });
}

void Image::spread(unsigned int amount)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return SpreadImage(image, amount, exception); });
}

// The watermark is only read, and the new image is installed after the core has returned, so
// passing this same handle needs no extra copy, unlike in composite().
void Image::stegano(const Image &watermark)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return SteganoImage(image, watermark.constImage(), exception); });
}

void Image::stereo(const Image &rightImage)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return StereoImage(image, rightImage.constImage(), exception); });
}

void Image::swirl(double degrees)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return SwirlImage(image, degrees, exception); });
}

void Image::unsharpmask(double radius, double sigma, double amount, double threshold)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return UnsharpMaskImage(image, radius, sigma, amount, threshold, exception); });
}

void Image::wave(double amplitude, double wavelength)
{
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return WaveImage(image, amplitude, wavelength, exception); });
}

void Image::zoom(const Geometry &geometry)
{
  unsigned long width;
  unsigned long height;
  sizeFromGeometry(*this, geometry, &width, &height);
  applyResult(*this, [&](const ::Image *image, ExceptionInfo *exception)
              { return ZoomImage(image, width, height, exception); });
}

// Going through crop() gives trim the same handling of results: a failed one keeps the current
// image and is thrown.
void Image::trim()
{
  // An all-zero rectangle asks the core for the bounding box of the pixels
  // that differ from the border colour.
  crop(Geometry(0, 0, 0, 0));
}

// ---------------------------------------------------------- in-place operations

void Image::channel(ChannelType channel)
{
  // modifyImage() has to come before image() is fetched, because the core then writes straight
  // through that pointer. The in-place operations below keep this order.
  modifyImage();
  checkInPlace(*this, ChannelImage(image(), channel), "UnableToExtractChannel");
}

void Image::composite(const Image &compositeImage, long xOffset, long yOffset,
                      CompositeOperator compose)
{
  // The composite may be this very handle: its image is held for the call.
  const Image source(compositeImage);
  // Must follow the copy above. With the two the other way round, source would be taken from the
  // handle after it had been prepared for writing, and no longer hold the earlier image when both
  // are the same handle.
  modifyImage();
  checkInPlace(*this, CompositeImage(image(), compose, source.constImage(), xOffset, yOffset),
               "UnableToCompositeImage");
}

void Image::composite(const Image &compositeImage, const Geometry &offset,
                      CompositeOperator compose)
{
  // The rectangle supplies the signed offsets as starting values; the text is then parsed against
  // this image's size. The parsed width and height are dropped, as the composite is placed and not
  // resized.
  const RectangleInfo rectangle = offset;
  long x = rectangle.x;
  long y = rectangle.y;
  unsigned long width = constImage()->columns;
  unsigned long height = constImage()->rows;
  const std::string text = offset;
  (void)ParseMetaGeometryCompat(text.c_str(), &x, &y, &width, &height);
  composite(compositeImage, x, y, compose);
}

void Image::composite(const Image &compositeImage, GravityType gravity, CompositeOperator compose)
{
  // Signed, because the composite may be larger than this image: 100 columns under a composite of
  // 640 give a centred x of -270, where unsigned subtraction would wrap to a huge number.
  const long width = static_cast<long>(constImage()->columns);
  const long height = static_cast<long>(constImage()->rows);
  const long compositeWidth = static_cast<long>(compositeImage.constImage()->columns);
  const long compositeHeight = static_cast<long>(compositeImage.constImage()->rows);
  // Start from the centre; the cases below override only the axis that their gravity moves. For a
  // 100x50 composite on 640x480 this gives 270,215, while SouthEastGravity ends at 540,430.
  long x = (width - compositeWidth) / 2;
  long y = (height - compositeHeight) / 2;
  switch (gravity)
  {
  case NorthWestGravity:
    x = 0;
    y = 0;
    break;
  case NorthGravity:
    y = 0;
    break;
  case NorthEastGravity:
    x = width - compositeWidth;
    y = 0;
    break;
  case WestGravity:
    x = 0;
    break;
  case EastGravity:
    x = width - compositeWidth;
    break;
  case SouthWestGravity:
    x = 0;
    y = height - compositeHeight;
    break;
  case SouthGravity:
    y = height - compositeHeight;
    break;
  case SouthEastGravity:
    x = width - compositeWidth;
    y = height - compositeHeight;
    break;
  // Centre, and a gravity not listed above, keep the centred position on both axes.
  default:
    break;
  }
  composite(compositeImage, x, y, compose);
}

void Image::contrast(unsigned int sharpen)
{
  modifyImage();
  // The core takes a flag here, so the amount does not matter: 1 and 5 have the same effect.
  checkInPlace(*this, ContrastImage(image(), sharpen != 0), "UnableToContrastImage");
}

void Image::cycleColormap(int amount)
{
  modifyImage();
  checkInPlace(*this, CycleColormapImage(image(), amount), "UnableToCycleColormap");
}

void Image::equalize()
{
  modifyImage();
  checkInPlace(*this, EqualizeImage(image()), "UnableToEqualizeImage");
}

void Image::erase()
{
  modifyImage();
  checkInPlace(*this, SetImage(image(), FullyOpaque), "UnableToEraseImage");
}

void Image::map(const Image &mapImage, bool dither)
{
  // Holds the map image for the call, as in composite(), in case it is this very handle.
  const Image source(mapImage);
  modifyImage();
  checkInPlace(*this, MapImage(image(), source.constImage(), dither), "UnableToMapImage");
}

void Image::matteFloodfill(const Color &target, unsigned int opacity, long x, long y,
                           PaintMethod method)
{
  modifyImage();
  // A start outside the image, or one that already has the opacity, leaves
  // nothing to fill: only what the core recorded is thrown.
  (void)MatteFloodfillImage(image(), target, opacity, x, y, method);
  // The core's answer is not passed to checkInPlace, since a false one may just mean there was
  // nothing to fill.
  throwImageException();
}

void Image::floodFillOpacity(long x, long y, unsigned int opacity, PaintMethod method)
{
  // The colour is read before matteFloodfill() prepares the image for writing, and the temporary
  // holding it lives until that call ends. So the fill replaces the region that has the starting
  // pixel's own colour.
  matteFloodfill(pixelColor(x, y), opacity, x, y, method);
}

void Image::modulate(double brightness, double saturation, double hue)
{
  char levels[128];
  // The core takes the three levels as one text in the order brightness, saturation, hue: 100, 50
  // and 100 become 100.000000/50.000000/100.000000.
  std::snprintf(levels, sizeof(levels), "%3.6f/%3.6f/%3.6f", brightness, saturation, hue);
  modifyImage();
  checkInPlace(*this, ModulateImage(image(), levels), "UnableToModulateImage");
}

void Image::negate(bool grayscale)
{
  modifyImage();
  checkInPlace(*this, NegateImage(image(), grayscale), "UnableToNegateImage");
}

void Image::normalize()
{
  modifyImage();
  checkInPlace(*this, NormalizeImage(image()), "UnableToNormalizeImage");
}

void Image::opaque(const Color &opaqueColor, const Color &penColor)
{
  // Both colours are checked before modifyImage(), so an invalid second one does not leave a
  // half-done change either.
  requireValid(opaqueColor, "Opaque color argument is invalid");
  requireValid(penColor, "Pen color argument is invalid");
  modifyImage();
  checkInPlace(*this, OpaqueImage(image(), opaqueColor, penColor), "UnableToOpaqueImage");
}

void Image::raise(const Geometry &geometry, bool raisedFlag)
{
  const RectangleInfo rectangle = geometry;
  modifyImage();
  checkInPlace(*this, RaiseImage(image(), &rectangle, raisedFlag), "UnableToRaiseImage");
}

void Image::solarize(double factor)
{
  modifyImage();
  checkInPlace(*this, SolarizeImage(image(), factor), "UnableToSolarizeImage");
}

void Image::texture(const Image &texture)
{
  // Same holding copy as in composite(), taken before the handle is made ready for writing.
  const Image source(texture);
  modifyImage();
  checkInPlace(*this, TextureImage(image(), source.constImage()), "UnableToTextureImage");
}

void Image::threshold(double threshold)
{
  modifyImage();
  checkInPlace(*this, ThresholdImage(image(), threshold), "UnableToThresholdImage");
}

void Image::transparent(const Color &color)
{
  requireValid(color, "Color argument is invalid");
  modifyImage();
  checkInPlace(*this, TransparentImage(image(), color, FullyTransparent),
               "UnableToTransparentImage");
}

void Image::gamma(double gammaRed, double gammaGreen, double gammaBlue)
{
  char levels[128];
  // One value for each channel, with a slash after the last as well: 1, 2.2 and 1.8 give
  // 1.000000/2.200000/1.800000/. The single-value overload below sends just one number without a
  // slash.
  std::snprintf(levels, sizeof(levels), "%3.6f/%3.6f/%3.6f/", gammaRed, gammaGreen, gammaBlue);
  modifyImage();
  checkInPlace(*this, GammaCorrectImage(image(), levels), "UnableToGammaCorrectImage");
}

void Image::gamma(double gamma)
{
  char level[64];
  std::snprintf(level, sizeof(level), "%3.6f", gamma);
  modifyImage();
  // The finding is thrown here, not left for the next unrelated call.
  checkInPlace(*this, GammaCorrectImage(image(), level), "UnableToGammaCorrectImage");
}

void Image::opacity(unsigned int opacity)
{
  modifyImage();
  checkInPlace(*this, SetImageOpacity(image(), opacity), "UnableToSetImageOpacity");
}

// --------------------------------------------------- operations of their own

void Image::annotate(const std::string &text, const Geometry &location)
{
  annotate(text, location, NorthWestGravity, 0.0);
}

void Image::annotate(const std::string &text, const Geometry &boundingArea, GravityType gravity)
{
  annotate(text, boundingArea, gravity, 0.0);
}

void Image::annotate(const std::string &text, const Geometry &boundingArea, GravityType gravity,
                     double degrees)
{
  modifyImage();
  DrawInfo *drawInfo = options()->drawInfo();
  bool annotated;
  {
    // Must come before the assignments below. The inner block ends its life ahead of
    // throwImageException(), so the options are restored before the record is thrown.
    const DrawTextGuard guard(drawInfo);
    // The field is a plain char pointer, hence the cast. It points into the caller's string, which
    // outlives the block, and the guard takes the pointer out again.
    drawInfo->text = const_cast<char *>(text.c_str());
    // Cleared first, so that an invalid bounding area annotates without a geometry instead of with
    // one left in the options.
    drawInfo->geometry = nullptr;
    // Declared outside the if below, because the drawing settings point into its buffer until
    // AnnotateImage has returned.
    std::string geometry;
    if (boundingArea.isValid())
    {
      // A size counts only when both sides are non-zero. Otherwise just the offsets are sent, so
      // 0x0+10+20 becomes +10+20 and no empty area reaches the core.
      if (boundingArea.width() != 0 && boundingArea.height() != 0)
        geometry = std::string(boundingArea);
      else
      {
        char offsets[32];
        std::snprintf(offsets, sizeof(offsets), "+%u+%u", boundingArea.xOff(), boundingArea.yOff());
        geometry = offsets;
      }
      // Taken after the last assignment to the string, since assigning may move its buffer.
      drawInfo->geometry = geometry.data();
    }
    drawInfo->gravity = gravity;
    // At zero degrees the options' own matrix is used untouched.
    if (degrees != 0.0)
    {
      // Every term comes from the saved matrix, none from one already turned.
      constexpr double radiansPerDegree = 0.017453292519943295;
      // fmod keeps the sign and drops full turns, so 450 is treated as 90 and 360 as 0, which
      // keeps the arguments of cos and sin small.
      const double radians = radiansPerDegree * std::fmod(degrees, 360.0);
      const double c = std::cos(radians);
      const double s = std::sin(radians);
      const AffineMatrix &saved = guard.savedAffine();
      // The rotation is combined with the saved matrix, so scaling set in the options still
      // counts. From an identity matrix, 90 degrees gives sx 0, rx 1, ry -1 and sy 0, apart from
      // rounding.
      drawInfo->affine.sx = saved.sx * c + saved.ry * s;
      drawInfo->affine.rx = saved.rx * c + saved.sy * s;
      drawInfo->affine.ry = saved.ry * c - saved.sx * s;
      drawInfo->affine.sy = saved.sy * c - saved.rx * s;
    }
    annotated = AnnotateImage(image(), drawInfo);
  }
  // An empty text draws nothing, which is no failure.
  (void)annotated;
  // Runs after the guard has restored the settings, and throws only what the core recorded.
  throwImageException();
}

void Image::annotate(const std::string &text, GravityType gravity)
{
  modifyImage();
  DrawInfo *drawInfo = options()->drawInfo();
  bool annotated;
  {
    const DrawTextGuard guard(drawInfo);
    // Only the text is replaced in this overload; a geometry already in the options stays in
    // force.
    drawInfo->text = const_cast<char *>(text.c_str());
    drawInfo->gravity = gravity;
    annotated = AnnotateImage(image(), drawInfo);
    drawInfo->gravity = NorthWestGravity;
  }
  // An empty text draws nothing, which is no failure.
  (void)annotated;
  throwImageException();
}

void Image::draw(const Drawable &drawable)
{
  // A list of one, so single drawables share the stopping and rendering rules of the overload
  // below.
  draw(std::list<Drawable>{drawable});
}

void Image::draw(const std::list<Drawable> &drawables)
{
  modifyImage();
  // The context works on this image, so problems with a drawable show up in the image's own
  // record, which the loop below watches. If it could not be allocated, nothing is drawn and only
  // the record is thrown.
  DrawingWandPtr wand(AllocateDrawingWand(options()->drawInfo(), image()));
  if (wand != nullptr)
  {
    for (const Drawable &drawable : drawables)
    {
      drawable(wand.get());
      // Stops at the first recorded problem. The remaining drawables are skipped, and the test
      // after the loop then skips rendering too, so a partly built drawing is not rendered.
      if (constImage()->exception.severity != UndefinedException)
        break;
    }
    if (constImage()->exception.severity == UndefinedException)
      (void)DrawRender(wand.get());
  }
  // Destroyed here, before the throw below. The smart pointer covers the other way out, a drawable
  // that throws inside the loop.
  wand.reset();
  throwImageException();
}

void Image::floodFillTexture(long x, long y, const Image &texture)
{
  modifyImage();
  options()->fillPattern(texture.constImage());
  Color target;
  {
    // The view is confined to this block, so it is gone before the core starts writing to the same
    // image.
    Pixels view(*this);
    const PixelPacket *pixel = view.getConst(x, y, 1, 1);
    // There is no pixel to take a target colour from, so the fill is abandoned: either the
    // recorded reason is thrown, or the call returns with nothing filled.
    if (pixel == nullptr)
    {
      throwImageException();
      return;
    }
    // Copied out, because the pixel pointer is not to be used once the view has ended.
    target = *pixel;
  }
  // A region that already has the fill colour, or a start outside the
  // image, leaves nothing to fill: only what the core recorded is thrown.
  (void)ColorFloodfillImage(image(), options()->drawInfo(), target, x, y, FloodfillMethod);
  throwImageException();
}

void Image::floodFillTexture(const Geometry &point, const Image &texture)
{
  floodFillTexture(pointX(point), pointY(point), texture);
}

// No starting pixel is read here, unlike the overload without a border: the border colour itself
// is the target, and FillToBorderMethod makes the fill run until it meets that colour.
void Image::floodFillTexture(long x, long y, const Image &texture, const Color &borderColor)
{
  modifyImage();
  options()->fillPattern(texture.constImage());
  (void)ColorFloodfillImage(image(), options()->drawInfo(), borderColor, x, y, FillToBorderMethod);
  throwImageException();
}

void Image::floodFillTexture(const Geometry &point, const Image &texture, const Color &borderColor)
{
  floodFillTexture(pointX(point), pointY(point), texture, borderColor);
}

// The core marks the filled pixels with the drawing's fill colour and stops
// at pixels of that colour when filling to a border; with the options' fill
// colour (black by default) a fill up to a black border would do nothing. A
// colour fill therefore fills with its own colour for the length of the call.
void Image::floodFillColor(long x, long y, const Color &fillColor)
{
  modifyImage();
  // Set before the nested call and undone after it, also when that call throws.
  const FillColorGuard guard(options()->drawInfo(), fillColor);
  // A 1x1 image of the fill colour serves as the texture, so a colour fill uses the same path as a
  // texture fill. The temporary lives until the whole call has ended.
  floodFillTexture(x, y, Image(Geometry(1, 1), fillColor));
}

void Image::floodFillColor(const Geometry &point, const Color &fillColor)
{
  floodFillColor(pointX(point), pointY(point), fillColor);
}

void Image::floodFillColor(long x, long y, const Color &fillColor, const Color &borderColor)
{
  modifyImage();
  const FillColorGuard guard(options()->drawInfo(), fillColor);
  // Same one-pixel texture as above, passed on to the overload that stops at the border colour.
  floodFillTexture(x, y, Image(Geometry(1, 1), fillColor), borderColor);
}

void Image::floodFillColor(const Geometry &point, const Color &fillColor, const Color &borderColor)
{
  floodFillColor(pointX(point), pointY(point), fillColor, borderColor);
}

void Image::quantize(bool measureError)
{
  modifyImage();
  // The steps form a chain: each runs only if the one before succeeded, and the final value of
  // done decides whether checkInPlace has a failure to report.
  bool done = QuantizeImage(constQuantizeInfo(), image());
  // Measuring is optional; without it the chain goes straight on to SyncImage.
  if (done && measureError)
    done = GetImageQuantizeError(image());
  if (done)
    done = SyncImage(image());
  checkInPlace(*this, done, "UnableToQuantizeImage");
}

void Image::segment(double clusterThreshold, double smoothingThreshold)
{
  modifyImage();
  const bool segmented =
      SegmentImage(image(), quantizeColorSpace(), verbose(), clusterThreshold, smoothingThreshold);
  // Checked separately, so that a failed segmentation throws here and SyncImage is not run on its
  // result.
  checkInPlace(*this, segmented, "UnableToSegmentImage");
  checkInPlace(*this, SyncImage(image()), "UnableToSegmentImage");
}

void Image::transform(const Geometry &imageGeometry)
{
  modifyImage();
  // Kept in a named string because the core reads it through c_str(). The null argument below
  // means that no crop is asked for.
  const std::string size = imageGeometry;
  // The core replaces the image in the holder itself.
  TransformImage(&_imgRef->_image, nullptr, size.c_str());
  throwImageException();
}

void Image::transform(const Geometry &imageGeometry, const Geometry &cropGeometry)
{
  modifyImage();
  const std::string size = imageGeometry;
  const std::string crop = cropGeometry;
  // The core takes the crop ahead of the size, the reverse of this method's parameters. It is
  // given the address of the holder's pointer, since it may put a different image there.
  TransformImage(&_imgRef->_image, crop.c_str(), size.c_str());
  throwImageException();
}

bool Image::compare(const Image &reference)
{
  ScopedException exception;
  // The comparison works on a copy, so the reference handle is not touched, even when it is this
  // same handle.
  ImagePtr copy(CloneImage(reference.constImage(), 0, 0, true, exception.get()));
  // A recorded reason for a failed clone is thrown first; the test below covers a null copy
  // without one.
  throwException(exception.record);
  if (copy == nullptr)
    throwExceptionExplicit(ResourceLimitError, "MemoryAllocationFailed", "UnableToCloneImage");
  // Needed although this only compares, because the core is given the writable image and its
  // record is read from there afterwards.
  modifyImage();
  const bool equal = IsImagesEqual(image(), copy.get());
  // A mismatch is thrown here, not left for the next unrelated call.
  throwImageException();
  // Reached only if nothing was thrown, so a caller has to expect both a false result and an
  // exception for images that differ.
  return equal;
}

void Image::display()
{
  modifyImage();
  // The core takes the writable image here, which is why modifyImage() comes first even for
  // showing it.
  const bool shown = DisplayImages(constImageInfo(), image());
  checkInPlace(*this, shown, "UnableToDisplayImage");
}
} // namespace Quarle
