// The settings one object-API image is read, written, quantized and drawn with:
// the core's image-info, quantize and drawing-settings records, owned together.
#include "objectapi/Options.h"

#include <cmath>
#include <cstring>

#include "objectapi/Exception.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/utility.h"

namespace Quarle
{
namespace
{
// Degrees to radians.
constexpr double DegreesToRadians = 0.017453292519943295;

// Building a std::string from a null pointer is undefined, so an unset core text is turned into an
// empty string here.
std::string textOf(const char *text)
{
  return text != nullptr ? std::string(text) : std::string();
}

// An empty text frees the field; any other replaces it with a copy.
void releaseWhenEmpty(char **field, const std::string &text)
{
  if (text.empty())
    ReleaseMemory(field);
  else
    (void)CloneString(field, text.c_str());
}

// Stores the geometry in its text form, the form the core record keeps. An invalid geometry leaves
// the field null, which geometryOf turns back into an invalid geometry, so setter and getter
// agree.
void storeGeometry(char **field, const Geometry &geometry)
{
  if (!geometry.isValid())
  {
    ReleaseMemory(field);
    return;
  }
  // The named string keeps the characters alive while CloneString copies them.
  const std::string text(geometry);
  (void)CloneString(field, text.c_str());
}

// Parses the stored text anew on each call, so the caller gets a value that does not depend on the
// record.
Geometry geometryOf(const char *text)
{
  return text != nullptr ? Geometry(text) : Geometry();
}

// The starting point of the transform methods: each changes only the entries its operation needs,
// and the rest leave coordinates as they are.
AffineMatrix identity()
{
  AffineMatrix a;
  SetIdentityAffine(&a);
  return a;
}

// The angle reduced to one turn (keeping its sign), in radians.
double radians(double degrees)
{
  // For example, 450 becomes 90 and then about 1.5708, while -450 becomes -90 and then about
  // -1.5708.
  return std::fmod(degrees, 360.0) * DegreesToRadians;
}

// Replaces a pattern field with an orphan copy of pattern (none for null). The
// copy is made before the old pattern goes, so a pattern may be given the
// image it already holds.
void storePattern(::Image **field, const ::Image *pattern)
{
  ::Image *copy = nullptr;
  ScopedException exception;
  if (pattern != nullptr)
    copy = CloneImage(pattern, 0, 0, true, exception.get());
  // The old pattern goes even when the copy failed: the field is then null, not left on the former
  // image.
  if (*field != nullptr)
    DestroyImageList(*field);
  *field = copy;
  // Raised last, when the field already owns the copy, so a throw neither leaks the copy nor
  // leaves a pointer to the destroyed pattern.
  throwException(exception.record);
}
} // namespace

// Members are initialized in the order the class declares them, not the order written here.
// _imageInfo must stay declared before _drawInfo, since the drawing settings are cloned with the
// image info just made.
Options::Options()
    : _imageInfo(CloneImageInfo(nullptr)), _quantizeInfo(CloneQuantizeInfo(nullptr)),
      _drawInfo(CloneDrawInfo(_imageInfo, nullptr))
{
}

// The drawing settings are cloned against this object's new image info, not the source's. The tile
// name lies outside the three records and has to be copied by itself.
Options::Options(const Options &options)
    : _imageInfo(CloneImageInfo(options._imageInfo)),
      _quantizeInfo(CloneQuantizeInfo(options._quantizeInfo)),
      _drawInfo(CloneDrawInfo(_imageInfo, options._drawInfo)), _tileName(options._tileName)
{
}

// The drawing settings are cloned against the caller's image info rather than the member. The
// caller keeps its own records, and the tile name starts out empty.
Options::Options(const ImageInfo *imageInfo, const QuantizeInfo *quantizeInfo,
                 const DrawInfo *drawInfo)
    : _imageInfo(CloneImageInfo(imageInfo)), _quantizeInfo(CloneQuantizeInfo(quantizeInfo)),
      _drawInfo(CloneDrawInfo(imageInfo, drawInfo))
{
}

// Frees the records this object cloned for itself. Pointers handed out earlier by the record,
// pattern and dash-array getters are invalid from here on.
Options::~Options()
{
  DestroyImageInfo(_imageInfo);
  _imageInfo = nullptr;
  DestroyQuantizeInfo(_quantizeInfo);
  _quantizeInfo = nullptr;
  DestroyDrawInfo(_drawInfo);
  _drawInfo = nullptr;
}

void Options::adjoin(bool flag)
{
  // The core keeps its switches as numbers. The setters for flags write exactly 1 or 0, and the
  // getters take any nonzero value as true.
  _imageInfo->adjoin = flag ? 1 : 0;
}

bool Options::adjoin() const
{
  return _imageInfo->adjoin != 0;
}

void Options::antiAlias(bool flag)
{
  _drawInfo->text_antialias = flag ? 1 : 0;
}

bool Options::antiAlias() const
{
  return _drawInfo->text_antialias != 0;
}

void Options::backgroundColor(const Color &color)
{
  _imageInfo->background_color = color;
}

Color Options::backgroundColor() const
{
  return Color(_imageInfo->background_color);
}

void Options::backgroundTexture(const std::string &name)
{
  releaseWhenEmpty(&_imageInfo->texture, name);
}

std::string Options::backgroundTexture() const
{
  return textOf(_imageInfo->texture);
}

void Options::borderColor(const Color &color)
{
  _imageInfo->border_color = color;
  _drawInfo->border_color = color;
}

Color Options::borderColor() const
{
  // Only the image info's copy is read, so a border colour changed directly through drawInfo()
  // does not show here.
  return Color(_imageInfo->border_color);
}

void Options::boxColor(const Color &color)
{
  _drawInfo->undercolor = color;
}

Color Options::boxColor() const
{
  return Color(_drawInfo->undercolor);
}

void Options::colorFuzz(double fuzz)
{
  _imageInfo->fuzz = fuzz;
}

double Options::colorFuzz() const
{
  return _imageInfo->fuzz;
}

void Options::compressType(CompressionType compressType)
{
  _imageInfo->compression = compressType;
}

CompressionType Options::compressType() const
{
  return _imageInfo->compression;
}

void Options::debug(bool flag)
{
  (void)SetLogEventMask(flag ? "All" : "None");
}

bool Options::debug() const
{
  // Asks the log itself, as no flag is kept in the object: the answer can be true because another
  // Options object switched logging on.
  return IsEventLogging();
}

void Options::density(const Geometry &geometry)
{
  storeGeometry(&_imageInfo->density, geometry);
}

Geometry Options::density() const
{
  return geometryOf(_imageInfo->density);
}

void Options::depth(unsigned int depth)
{
  _imageInfo->depth = depth;
}

unsigned int Options::depth() const
{
  return static_cast<unsigned int>(_imageInfo->depth);
}

void Options::endian(EndianType endian)
{
  _imageInfo->endian = endian;
}

EndianType Options::endian() const
{
  return _imageInfo->endian;
}

void Options::fileName(const std::string &fileName)
{
  ScopedException exception;
  // CopyFileName reports failure through its result and puts the reason in the exception record,
  // which is then raised as a C++ exception.
  if (!CopyFileName(_imageInfo->filename, fileName, exception.get()))
    throwException(exception.record);
}

std::string Options::fileName() const
{
  return _imageInfo->filename;
}

void Options::fillColor(const Color &color)
{
  _drawInfo->fill = color;
}

Color Options::fillColor() const
{
  return Color(_drawInfo->fill);
}

void Options::fillPattern(const ::Image *fillPattern)
{
  storePattern(&_drawInfo->fill_pattern, fillPattern);
}

const ::Image *Options::fillPattern() const
{
  // The pointer is good only until the next call of the fillPattern setter or the end of this
  // object; a caller that needs the image longer must clone it.
  return _drawInfo->fill_pattern;
}

void Options::fillRule(FillRule fillRule)
{
  _drawInfo->fill_rule = fillRule;
}

FillRule Options::fillRule() const
{
  return _drawInfo->fill_rule;
}

void Options::font(const std::string &font)
{
  // Each record gets its own copy of the name, so each can free or replace its font without
  // touching the other's.
  releaseWhenEmpty(&_imageInfo->font, font);
  releaseWhenEmpty(&_drawInfo->font, font);
}

std::string Options::font() const
{
  return textOf(_imageInfo->font);
}

void Options::fontPointsize(double pointSize)
{
  _imageInfo->pointsize = pointSize;
  _drawInfo->pointsize = pointSize;
}

double Options::fontPointsize() const
{
  // The setter writes the size to both records; this reads the image info's, so a change made
  // through drawInfo() alone is not seen.
  return _imageInfo->pointsize;
}

std::string Options::format() const
{
  // Without a tag there is nothing to look up, so the registry is not asked.
  if (_imageInfo->format[0] == '\0')
    return {};
  ScopedException exception;
  const QuarleInfo *info = GetQuarleInfo(_imageInfo->format, exception.get());
  // Whatever the lookup left in the exception record is dropped: an unknown format, or one with no
  // description, gives an empty text and no throw.
  if (info == nullptr || info->description == nullptr)
    return {};
  return info->description;
}

void Options::interlaceType(InterlaceType interlace)
{
  _imageInfo->interlace = interlace;
}

InterlaceType Options::interlaceType() const
{
  return _imageInfo->interlace;
}

void Options::quarle(const std::string &tag)
{
  // The tag is set by letting the file-name syntax read it as a prefix; the
  // caller's file name is put back afterwards.
  char saved[MaxTextSize];
  // CopyFileName overwrites the name in place, so it is kept aside first.
  CopyFixedText(saved, _imageInfo->filename);
  ScopedException exception;
  // A tag of PNG, for example, is stored as the file name "PNG:", from which SetImageInfo takes
  // the format. If the name could not be stored, SetImageInfo is not called.
  if (CopyFileName(_imageInfo->filename, tag + ":", exception.get()))
    (void)SetImageInfo(_imageInfo, true, exception.get());
  // The name goes back before either throw below, so the caller's file name survives a rejected
  // tag too.
  CopyFixedText(_imageInfo->filename, saved);
  throwException(exception.record);
  // Reached only when the recorded exception did not throw; it catches a tag that left the format
  // empty without an error being raised.
  if (_imageInfo->format[0] == '\0')
    throwExceptionExplicit(OptionWarning, "Unrecognized image format", tag.c_str());
}

std::string Options::quarle() const
{
  return _imageInfo->format;
}

void Options::matteColor(const Color &color)
{
  _imageInfo->matte_color = color;
}

Color Options::matteColor() const
{
  return Color(_imageInfo->matte_color);
}

void Options::monochrome(bool flag)
{
  _imageInfo->monochrome = flag ? 1 : 0;
}

bool Options::monochrome() const
{
  return _imageInfo->monochrome != 0;
}

void Options::page(const Geometry &geometry)
{
  storeGeometry(&_imageInfo->page, geometry);
}

Geometry Options::page() const
{
  return geometryOf(_imageInfo->page);
}

void Options::quality(unsigned int quality)
{
  _imageInfo->quality = quality;
}

unsigned int Options::quality() const
{
  return static_cast<unsigned int>(_imageInfo->quality);
}

void Options::quantizeColors(unsigned int colors)
{
  _quantizeInfo->number_colors = colors;
}

unsigned int Options::quantizeColors() const
{
  return static_cast<unsigned int>(_quantizeInfo->number_colors);
}

void Options::quantizeColorSpace(ColorspaceType colorSpace)
{
  _quantizeInfo->colorspace = colorSpace;
}

ColorspaceType Options::quantizeColorSpace() const
{
  return _quantizeInfo->colorspace;
}

void Options::quantizeDither(bool flag)
{
  // The flag lives in two records, which must be set together to agree; quantizeDither() const
  // looks only at the image info.
  _imageInfo->dither = flag ? 1 : 0;
  _quantizeInfo->dither = flag ? 1 : 0;
}

bool Options::quantizeDither() const
{
  return _imageInfo->dither != 0;
}

void Options::quantizeTreeDepth(unsigned int treeDepth)
{
  _quantizeInfo->tree_depth = treeDepth;
}

unsigned int Options::quantizeTreeDepth() const
{
  return _quantizeInfo->tree_depth;
}

void Options::resolutionUnits(ResolutionType resolutionUnits)
{
  _imageInfo->units = resolutionUnits;
}

ResolutionType Options::resolutionUnits() const
{
  return _imageInfo->units;
}

void Options::size(const Geometry &geometry)
{
  storeGeometry(&_imageInfo->size, geometry);
}

Geometry Options::size() const
{
  return geometryOf(_imageInfo->size);
}

void Options::strokeAntiAlias(bool flag)
{
  _drawInfo->stroke_antialias = flag ? 1 : 0;
}

bool Options::strokeAntiAlias() const
{
  return _drawInfo->stroke_antialias != 0;
}

void Options::strokeColor(const Color &color)
{
  _drawInfo->stroke = color;
}

Color Options::strokeColor() const
{
  return Color(_drawInfo->stroke);
}

void Options::strokeDashArray(const double *strokeDashArray)
{
  // The new pattern is made before the old one goes: the argument may be the
  // pattern held now.
  double *pattern = nullptr;
  if (strokeDashArray != nullptr)
  {
    // The array carries no length, so it must contain a 0.0: the loop reads on until it finds one.
    // The values 5, 3, 0 give a count of 2.
    std::size_t count = 0;
    while (strokeDashArray[count] != 0.0)
      count++;
    std::size_t bytes;
    // One more element is allocated than was counted, for the closing 0.0: a count of 2 takes
    // three doubles. If the size overflows, pattern stays null and is handled below like a failed
    // allocation.
    if (CheckedMultiply(count + 1, sizeof(double), &bytes))
      pattern = static_cast<double *>(AcquireMemory(bytes));
    if (pattern == nullptr)
      QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                       "UnableToAllocateDashPattern");
    std::memcpy(pattern, strokeDashArray, count * sizeof(double));
    // An array that starts with 0.0 still gets a pattern of this one element, so the field is not
    // null as it is for a null argument.
    pattern[count] = 0.0;
  }
  ReleaseMemory(&_drawInfo->dash_pattern);
  _drawInfo->dash_pattern = pattern;
}

const double *Options::strokeDashArray() const
{
  // The array belongs to the drawing settings and is freed by the next strokeDashArray call that
  // sets a pattern, or with this object.
  return _drawInfo->dash_pattern;
}

void Options::strokeDashOffset(double strokeDashOffset)
{
  _drawInfo->dash_offset = strokeDashOffset;
}

double Options::strokeDashOffset() const
{
  return _drawInfo->dash_offset;
}

void Options::strokeLineCap(LineCap lineCap)
{
  _drawInfo->linecap = lineCap;
}

LineCap Options::strokeLineCap() const
{
  return _drawInfo->linecap;
}

void Options::strokeLineJoin(LineJoin lineJoin)
{
  _drawInfo->linejoin = lineJoin;
}

LineJoin Options::strokeLineJoin() const
{
  return _drawInfo->linejoin;
}

void Options::strokeMiterLimit(unsigned int miterLimit)
{
  _drawInfo->miterlimit = miterLimit;
}

unsigned int Options::strokeMiterLimit() const
{
  return static_cast<unsigned int>(_drawInfo->miterlimit);
}

void Options::strokePattern(const ::Image *strokePattern)
{
  storePattern(&_drawInfo->stroke_pattern, strokePattern);
}

const ::Image *Options::strokePattern() const
{
  // As with the fill pattern, the image is replaced by the next setter call, after which this
  // pointer must not be used.
  return _drawInfo->stroke_pattern;
}

void Options::strokeWidth(double strokeWidth)
{
  _drawInfo->stroke_width = strokeWidth;
}

double Options::strokeWidth() const
{
  return _drawInfo->stroke_width;
}

void Options::subImage(unsigned int subImage)
{
  _imageInfo->subimage = subImage;
}

unsigned int Options::subImage() const
{
  return static_cast<unsigned int>(_imageInfo->subimage);
}

void Options::subRange(unsigned int subRange)
{
  _imageInfo->subrange = subRange;
}

unsigned int Options::subRange() const
{
  return static_cast<unsigned int>(_imageInfo->subrange);
}

void Options::textEncoding(const std::string &encoding)
{
  (void)CloneString(&_drawInfo->encoding, encoding.c_str());
}

std::string Options::textEncoding() const
{
  return textOf(_drawInfo->encoding);
}

void Options::tileName(const std::string &tileName)
{
  _tileName = tileName;
}

std::string Options::tileName() const
{
  return _tileName;
}

void Options::type(ImageType type)
{
  _imageInfo->type = type;
}

ImageType Options::type() const
{
  return _imageInfo->type;
}

void Options::verbose(bool flag)
{
  _imageInfo->verbose = flag ? 1 : 0;
}

bool Options::verbose() const
{
  return _imageInfo->verbose != 0;
}

void Options::view(const std::string &view)
{
  releaseWhenEmpty(&_imageInfo->view, view);
}

std::string Options::view() const
{
  return textOf(_imageInfo->view);
}

void Options::x11Display(const std::string &display)
{
  releaseWhenEmpty(&_imageInfo->server_name, display);
}

std::string Options::x11Display() const
{
  return textOf(_imageInfo->server_name);
}

void Options::transformOrigin(double tx, double ty)
{
  AffineMatrix a = identity();
  a.tx = tx;
  a.ty = ty;
  // The current matrix is always the first argument and the new operation the second. Matrix
  // products depend on order, so swapping them, or calling the transform methods in another order,
  // gives a different drawing.
  _drawInfo->affine = ComposeAffine(_drawInfo->affine, a);
}

void Options::transformReset()
{
  // Replaces the matrix instead of combining with it, so all earlier origin, rotation, scale and
  // skew calls are dropped.
  SetIdentityAffine(&_drawInfo->affine);
}

void Options::transformRotation(double angle)
{
  // The angle is reduced first, so 360 degrees gives exactly the identity's sine of 0 and cosine
  // of 1.
  const double theta = radians(angle);
  AffineMatrix a = identity();
  // At 90 degrees sx and sy are 0, rx is -1 and ry is 1, apart from rounding. The two sines must
  // keep opposite signs, or the matrix would no longer be a rotation.
  a.sx = std::cos(theta);
  a.rx = -std::sin(theta);
  a.ry = std::sin(theta);
  a.sy = std::cos(theta);
  _drawInfo->affine = ComposeAffine(_drawInfo->affine, a);
}

void Options::transformScale(double sx, double sy)
{
  AffineMatrix a = identity();
  // A factor of 1 leaves its axis alone and a negative one mirrors it. A factor of 0 is stored too
  // and flattens the axis, after which the matrix has no inverse.
  a.sx = sx;
  a.sy = sy;
  _drawInfo->affine = ComposeAffine(_drawInfo->affine, a);
}

void Options::transformSkewX(double skewx)
{
  AffineMatrix a = identity();
  // An angle of 45 degrees gives a factor of 1 and 0 gives none. Close to 90 the tangent grows
  // without bound, and the huge factor is stored as it is.
  a.ry = std::tan(radians(skewx));
  _drawInfo->affine = ComposeAffine(_drawInfo->affine, a);
}

void Options::transformSkewY(double skewy)
{
  AffineMatrix a = identity();
  // The counterpart of transformSkewX: the same tangent goes into rx instead of ry, so the other
  // axis is slanted.
  a.rx = std::tan(radians(skewy));
  _drawInfo->affine = ComposeAffine(_drawInfo->affine, a);
}
} // namespace Quarle
