// The drawables and path elements whose statements need steps of their own:
// brackets of two statements, point lists, the font, the text, the affine
// matrix, the composite image and the dash array.
#include "objectapi/Drawable.h"

#include <cmath>
#include <vector>

#include "quarle/deprecate.h"

namespace Quarle
{
// ---------------------------------------------------------------- coordinates

bool operator==(const Coordinate &left, const Coordinate &right)
{
  return left.x() == right.x() && left.y() == right.y();
}

bool operator!=(const Coordinate &left, const Coordinate &right)
{
  // Derived from == so that the two always disagree, even for a NaN coordinate, where == is false
  // and this is true.
  return !(left == right);
}

bool operator<(const Coordinate &left, const Coordinate &right)
{
  // Squares and order of x and y play no part beyond the length: (3, 4) and (5, 0) both measure 5,
  // so neither is less than the other.
  return std::hypot(left.x(), left.y()) < std::hypot(right.x(), right.y());
}

bool operator>(const Coordinate &left, const Coordinate &right)
{
  // For (3, 4) and (5, 0) both tests fail, so > holds in either direction, and <= below is false
  // in either direction.
  return !(left < right) && !(left == right);
}

bool operator<=(const Coordinate &left, const Coordinate &right)
{
  return left < right || left == right;
}

bool operator>=(const Coordinate &left, const Coordinate &right)
{
  return left > right || left == right;
}

// ------------------------------------------------------------ statement steps

namespace detail
{
// Closes in the reverse order of pushClipPath: the clip path was opened inside the defs block, so
// it has to end before that block does.
void popClipPath(DrawingWand *context)
{
  DrawPopClipPath(context);
  DrawPopDefs(context);
}

void pushClipPath(DrawingWand *context, const char *id)
{
  // The defs block is opened first so that the clip path is nested in it; popClipPath relies on
  // this nesting.
  DrawPushDefs(context);
  DrawPushClipPath(context, id);
}

void text(DrawingWand *context, double x, double y, const char *text, const char *encoding)
{
  // The emitter writes the encoding only when it differs from the current one.
  DrawSetTextEncoding(context, encoding);
  DrawAnnotation(context, x, y, text);
}

// Both strings are dereferenced, so neither may be null; an absent one is passed as "". Each
// DrawableFont constructor leaves one of the two empty, so a drawable built there takes at most
// one branch, and with both empty nothing is written.
void font(DrawingWand *context, const char *font, const char *family, StyleType style,
          unsigned int weight, StretchType stretch)
{
  if (*font != '\0')
    DrawSetFont(context, font);
  // Style, weight and stretch belong to a family and are written only with it.
  if (*family != '\0')
  {
    DrawSetFontFamily(context, family);
    DrawSetFontStyle(context, style);
    DrawSetFontWeight(context, weight);
    DrawSetFontStretch(context, stretch);
  }
}

namespace
{
// The points of the list in order, as the point-list emitters take them.
std::vector<PointInfo> pointArray(const CoordinateList &points)
{
  // The list's nodes are not contiguous, while the emitters take a count and a pointer, hence this
  // flat copy.
  std::vector<PointInfo> array;
  array.reserve(points.size());
  for (const Coordinate &point : points)
    array.push_back(PointInfo{point.x(), point.y()});
  return array;
}
} // namespace

void bezier(DrawingWand *context, const CoordinateList &points)
{
  // Held in a local so that the pointer given to the emitter stays valid for the whole call. An
  // empty list passes a count of 0, and the pointer may then be null.
  const std::vector<PointInfo> array = pointArray(points);
  DrawBezier(context, array.size(), array.data());
}

void polygon(DrawingWand *context, const CoordinateList &points)
{
  const std::vector<PointInfo> array = pointArray(points);
  DrawPolygon(context, array.size(), array.data());
}

void polyline(DrawingWand *context, const CoordinateList &points)
{
  const std::vector<PointInfo> array = pointArray(points);
  DrawPolyline(context, array.size(), array.data());
}

void path(DrawingWand *context, const PathElementList &elements)
{
  // Start and finish enclose the elements, which write in list order. They are called even for an
  // empty list, and an empty handle in the list adds nothing between them.
  DrawPathStart(context);
  for (const PathElement &element : elements)
    element(context);
  DrawPathFinish(context);
}
} // namespace detail

// --------------------------------------------------------------------- affine

DrawableAffine::DrawableAffine(double sx, double sy, double rx, double ry, double tx, double ty)
{
  // Set by field name because the argument order is not the matrix's: (2, 3, 0, 0, 10, 20) gives
  // sx 2, sy 3, rx and ry 0, tx 10 and ty 20.
  _affine.sx = sx;
  _affine.rx = rx;
  _affine.ry = ry;
  _affine.sy = sy;
  _affine.tx = tx;
  _affine.ty = ty;
}

DrawableAffine::DrawableAffine()
{
  // The member has no initialiser in the class, so its values come from this call alone.
  SetIdentityAffineCompat(&_affine);
}

void DrawableAffine::operator()(DrawingWand *context) const
{
  DrawAffine(context, &_affine);
}

DrawableBase *DrawableAffine::copy() const
{
  // The caller owns the new object; OwningHandle puts it straight into its unique_ptr.
  return new DrawableAffine(*this);
}

// ------------------------------------------------------------ composite image

DrawableCompositeImage::DrawableCompositeImage(double x, double y, double width, double height,
                                               const std::string &fileName,
                                               CompositeOperator compose)
    : _composition(compose), _x(x), _y(y), _width(width), _height(height),
      _image(std::make_unique<Image>(fileName))
{
}

// The drawable holds an Image object of its own, so the caller's object need not outlive it.
DrawableCompositeImage::DrawableCompositeImage(double x, double y, double width, double height,
                                               const Image &image, CompositeOperator compose)
    : _composition(compose), _x(x), _y(y), _width(width), _height(height),
      _image(std::make_unique<Image>(image))
{
}

DrawableCompositeImage::DrawableCompositeImage(double x, double y, double width, double height,
                                               const std::string &fileName)
    : DrawableCompositeImage(x, y, width, height, fileName, CopyComposite)
{
}

DrawableCompositeImage::DrawableCompositeImage(double x, double y, double width, double height,
                                               const Image &image)
    : DrawableCompositeImage(x, y, width, height, image, CopyComposite)
{
}

DrawableCompositeImage::DrawableCompositeImage(double x, double y, const std::string &fileName)
    : DrawableCompositeImage(x, y, 0.0, 0.0, fileName, CopyComposite)
{
  // The size is known only once the delegated constructor has read the file, so the zeros passed
  // there are replaced here.
  _width = _image->constImage()->columns;
  _height = _image->constImage()->rows;
}

DrawableCompositeImage::DrawableCompositeImage(double x, double y, const Image &image)
    : DrawableCompositeImage(x, y, image.constImage()->columns, image.constImage()->rows, image,
                             CopyComposite)
{
}

// Written out because a unique_ptr member cannot be copied. A new field has to be added both here
// and in operator=. The original may hold no image, and the copy then holds none either.
DrawableCompositeImage::DrawableCompositeImage(const DrawableCompositeImage &original)
    : DrawableBase(original), _composition(original._composition), _x(original._x), _y(original._y),
      _width(original._width), _height(original._height),
      _image(original._image != nullptr ? std::make_unique<Image>(*original._image) : nullptr)
{
}

DrawableCompositeImage &DrawableCompositeImage::operator=(const DrawableCompositeImage &original)
{
  if (this == &original)
    return *this;
  _composition = original._composition;
  _x = original._x;
  _y = original._y;
  _width = original._width;
  _height = original._height;
  // The new image is complete before the old one is released.
  _image = original._image != nullptr ? std::make_unique<Image>(*original._image) : nullptr;
  return *this;
}

DrawableCompositeImage::~DrawableCompositeImage() = default;

void DrawableCompositeImage::operator()(DrawingWand *context) const
{
  // The image pointer is only lent for the call and stays owned by _image; it is null when no
  // image is held.
  DrawComposite(context, _composition, _x, _y, _width, _height,
                _image != nullptr ? _image->constImage() : nullptr);
}

DrawableBase *DrawableCompositeImage::copy() const
{
  return new DrawableCompositeImage(*this);
}

void DrawableCompositeImage::fileName(const std::string &fileName)
{
  // Holding no image is the state a read that throws leaves.
  _image.reset();
  _image = std::make_unique<Image>(fileName);
}

std::string DrawableCompositeImage::fileName() const
{
  return _image != nullptr ? _image->fileName() : std::string();
}

void DrawableCompositeImage::image(const Image &image)
{
  // Unlike fileName, this builds the copy first, so a copy that throws leaves the previous image
  // in place. Width and height are not adjusted to the new image.
  _image = std::make_unique<Image>(image);
}

Image DrawableCompositeImage::image() const
{
  return _image != nullptr ? *_image : Image();
}

void DrawableCompositeImage::quarle(const std::string &tag)
{
  // The tag needs an image to live on, so a default one is created when none is held.
  if (_image == nullptr)
    _image = std::make_unique<Image>();
  _image->quarle(tag);
}

std::string DrawableCompositeImage::quarle() const
{
  return _image != nullptr ? _image->quarle() : std::string();
}

// ----------------------------------------------------------------------- font

DrawableFont::DrawableFont(const std::string &font)
    : EmittingObject(font, std::string(), AnyStyle, 400U, NormalStretch)
{
}

// The empty font name makes detail::font skip DrawSetFont and write the family with its three
// attributes. The arguments follow the order of detail::font's parameters.
DrawableFont::DrawableFont(const std::string &family, StyleType style, unsigned int weight,
                           StretchType stretch)
    : EmittingObject(std::string(), family, style, weight, stretch)
{
}

// ----------------------------------------------------------------- dash array

namespace
{
// The values before the terminating 0, as doubles, followed by 0.0.
template <typename Value> std::vector<double> dashes(const Value *array, std::size_t *count)
{
  std::vector<double> values;
  *count = 0;
  // The vector stays without even the final 0.0, which is how dashArray() comes to return null.
  if (array == nullptr)
    return values;
  // The 0 is the only end mark, so the array must contain one. {5, 3, 0} gives 5.0, 3.0, 0.0 and a
  // count of 2; {0} gives a lone 0.0 and a count of 0, with a pointer that is not null.
  for (const Value *value = array; *value != 0; ++value)
    values.push_back(static_cast<double>(*value));
  *count = values.size();
  // Not included in the count, but needed so that the stored array can be passed to dashArray
  // again, as operator= does.
  values.push_back(0.0);
  return values;
}
} // namespace

DrawableStrokeDashArray::DrawableStrokeDashArray(const double *dashArray)
{
  // The parameter hides the method of the same name, hence the explicit this.
  this->dashArray(dashArray);
}

DrawableStrokeDashArray::DrawableStrokeDashArray(const unsigned int *dashArray)
{
  this->dashArray(dashArray);
}

DrawableStrokeDashArray::DrawableStrokeDashArray(const DrawableStrokeDashArray &original)
    : DrawableBase(original), _count(original._count), _dashes(original._dashes)
{
}

DrawableStrokeDashArray &DrawableStrokeDashArray::operator=(const DrawableStrokeDashArray &original)
{
  // Goes through the setter, which rescans the other's lengths up to their 0.0 and so arrives at
  // the same count; a null from an object without dashes clears this one.
  if (this != &original)
    dashArray(original.dashArray());
  return *this;
}

void DrawableStrokeDashArray::operator()(DrawingWand *context) const
{
  DrawSetStrokeDashArray(context, _count, dashArray());
}

DrawableBase *DrawableStrokeDashArray::copy() const
{
  return new DrawableStrokeDashArray(*this);
}

void DrawableStrokeDashArray::dashArray(const double *dashArray)
{
  // The helper fills a new vector before _dashes is replaced, so the argument may point into this
  // object's own array. It also sets _count, keeping the two in step.
  _dashes = dashes(dashArray, &_count);
}

void DrawableStrokeDashArray::dashArray(const unsigned int *dashArray)
{
  _dashes = dashes(dashArray, &_count);
}

// ----------------------------------------------------------------------- text

DrawableText::DrawableText(double x, double y, const std::string &text)
    : EmittingObject(x, y, text, std::string())
{
}

// The stored order x, y, text, encoding has to match detail::text's parameters, as the tuple is
// unpacked by position.
DrawableText::DrawableText(double x, double y, const std::string &text, const std::string &encoding)
    : EmittingObject(x, y, text, encoding)
{
}
} // namespace Quarle
