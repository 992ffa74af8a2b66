// The object API's drawing commands: drawables, each of which writes one QVG
// statement (or a small bracket of them) into a drawing context, the path
// elements a path drawable holds, and the handles through which lists own
// them. Image::draw applies a list to a context and renders it.
#ifndef QUARLE_OBJECTAPI_DRAWABLE_H
#define QUARLE_OBJECTAPI_DRAWABLE_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "objectapi/Color.h"
#include "objectapi/Image.h"
#include "quarle/drawing_wand.h"

namespace Quarle
{
// ------------------------------------------------------------------ framework

// One drawing statement; applying it only calls emitters of the context.
class DrawableBase
{
public:
  virtual ~DrawableBase() = default;
  virtual void operator()(DrawingWand *context) const = 0;
  // A new object of the same class with the same values.
  virtual DrawableBase *copy() const = 0;
};

// One piece of a path statement.
class PathElementBase
{
public:
  virtual ~PathElementBase() = default;
  virtual void operator()(DrawingWand *context) const = 0;
  virtual PathElementBase *copy() const = 0;
};

// The owning handle that lists keep: it holds its own copy of an object (or
// nothing) and copies it again when the handle is copied.
template <typename Base> class OwningHandle
{
public:
  OwningHandle() = default;
  OwningHandle(const Base &object) : _object(object.copy()) {}
  OwningHandle(const OwningHandle &other)
      : _object(other._object != nullptr ? other._object->copy() : nullptr)
  {
  }
  OwningHandle &operator=(const OwningHandle &other)
  {
    if (this != &other)
      _object.reset(other._object != nullptr ? other._object->copy() : nullptr);
    return *this;
  }
  ~OwningHandle() = default;
  // Applies the object; an empty handle writes nothing.
  void operator()(DrawingWand *context) const
  {
    if (_object != nullptr)
      (*_object)(context);
  }
  // The object held, null for an empty handle.
  const Base *object() const { return _object.get(); }

private:
  std::unique_ptr<Base> _object;
};

// What drawable lists hold.
class Drawable : public OwningHandle<DrawableBase>
{
public:
  using OwningHandle::OwningHandle;
};

// What path-element lists hold.
class PathElement : public OwningHandle<PathElementBase>
{
public:
  using OwningHandle::OwningHandle;
  PathElement() = default;
  PathElement(const PathElement &) = default;
  PathElement &operator=(const PathElement &) = default;
  virtual ~PathElement() = default;
};

// Handles compare equal whatever they hold: the comparisons exist for the
// standard containers that ask for them.
template <typename Base> bool operator==(const OwningHandle<Base> &, const OwningHandle<Base> &)
{
  return true;
}
template <typename Base> bool operator!=(const OwningHandle<Base> &, const OwningHandle<Base> &)
{
  return false;
}
template <typename Base> bool operator<(const OwningHandle<Base> &, const OwningHandle<Base> &)
{
  return false;
}
template <typename Base> bool operator>(const OwningHandle<Base> &, const OwningHandle<Base> &)
{
  return false;
}
template <typename Base> bool operator<=(const OwningHandle<Base> &, const OwningHandle<Base> &)
{
  return true;
}
template <typename Base> bool operator>=(const OwningHandle<Base> &, const OwningHandle<Base> &)
{
  return true;
}

// A point of a point list.
class Coordinate
{
public:
  Coordinate() = default;
  Coordinate(double x, double y) : _x(x), _y(y) {}
  virtual ~Coordinate() = default;
  Coordinate(const Coordinate &) = default;
  Coordinate &operator=(const Coordinate &) = default;

  double x() const { return _x; }
  void x(double x) { _x = x; }
  double y() const { return _y; }
  void y(double y) { _y = y; }

private:
  double _x = 0.0;
  double _y = 0.0;
};

// == compares both values; < compares the distances from the origin; > is
// neither < nor ==, so two different points at one distance are each greater.
bool operator==(const Coordinate &left, const Coordinate &right);
bool operator!=(const Coordinate &left, const Coordinate &right);
bool operator<(const Coordinate &left, const Coordinate &right);
bool operator>(const Coordinate &left, const Coordinate &right);
bool operator<=(const Coordinate &left, const Coordinate &right);
bool operator>=(const Coordinate &left, const Coordinate &right);

using DrawableList = std::list<Drawable>;
using PathElementList = std::list<PathElement>;
using CoordinateList = std::list<Coordinate>;

namespace detail
{
// Stored values become emitter arguments: texts as C strings, colours as a
// pointer to a copy of their pixel (alive until the emitter returns), flags
// as 1 or 0; numbers convert as the emitter's parameters ask.
struct PixelArgument
{
  PixelPacket pixel;
  operator const PixelPacket *() const { return &pixel; }
};
template <typename Value> const Value &emitterArgument(const Value &value)
{
  return value;
}
inline const char *emitterArgument(const std::string &text)
{
  return text.c_str();
}
inline PixelArgument emitterArgument(const Color &color)
{
  return PixelArgument{static_cast<PixelPacket>(color)};
}
inline unsigned int emitterArgument(bool flag)
{
  return flag ? 1U : 0U;
}

// A statement whose values go to one emitter function in the order they are
// stored. Derived is the concrete class, which copy() reproduces.
template <typename Base, typename Derived, auto Emitter, typename... Values>
class EmittingObject : public Base
{
public:
  explicit EmittingObject(const Values &...values) : _values(values...) {}
  void operator()(DrawingWand *context) const override
  {
    std::apply([context](const Values &...values) { Emitter(context, emitterArgument(values)...); },
               _values);
  }
  Base *copy() const override { return new Derived(static_cast<const Derived &>(*this)); }
  // The value stored at the position of the class's table row.
  template <std::size_t Index> const auto &value() const { return std::get<Index>(_values); }
  template <std::size_t Index, typename Value> void value(const Value &value)
  {
    std::get<Index>(_values) = value;
  }

private:
  std::tuple<Values...> _values;
};

// Bracket statements that write two emitters, and statements with steps of
// their own.
void popClipPath(DrawingWand *context);
void pushClipPath(DrawingWand *context, const char *id);
void text(DrawingWand *context, double x, double y, const char *text, const char *encoding);
void font(DrawingWand *context, const char *font, const char *family, StyleType style,
          unsigned int weight, StretchType stretch);
void bezier(DrawingWand *context, const CoordinateList &points);
void polygon(DrawingWand *context, const CoordinateList &points);
void polyline(DrawingWand *context, const CoordinateList &points);
void path(DrawingWand *context, const PathElementList &elements);
} // namespace detail

// ------------------------------------------------------------------ drawables

// Every drawable whose values go straight to one emitter, in the order of its
// constructor's arguments. Row: class, emitter, value types (with their
// meaning in the comment).
#define QUARLE_DRAWABLE_TABLE(X)                                                                   \
  /* startX, startY, endX, endY, startDegrees, endDegrees */                                       \
  X(DrawableArc, DrawArc, double, double, double, double, double, double)                          \
  X(DrawableBezier, detail::bezier, CoordinateList)                                                \
  /* originX, originY, perimX, perimY */                                                           \
  X(DrawableCircle, DrawCircle, double, double, double, double)                                    \
  X(DrawableClipPath, DrawSetClipPath, std::string)                                                \
  /* x, y, paint method */                                                                         \
  X(DrawableColor, DrawColor, double, double, PaintMethod)                                         \
  /* originX, originY, radiusX, radiusY, arcStart, arcEnd */                                       \
  X(DrawableEllipse, DrawEllipse, double, double, double, double, double, double)                  \
  X(DrawableFillColor, DrawSetFillColor, Color)                                                    \
  X(DrawableFillOpacity, DrawSetFillOpacity, double)                                               \
  X(DrawableFillRule, DrawSetFillRule, FillRule)                                                   \
  X(DrawableFontSize, DrawSetFontSize, double)                                                     \
  X(DrawableGravity, DrawSetGravity, GravityType)                                                  \
  /* startX, startY, endX, endY */                                                                 \
  X(DrawableLine, DrawLine, double, double, double, double)                                        \
  /* x, y, paint method */                                                                         \
  X(DrawableMatte, DrawMatte, double, double, PaintMethod)                                         \
  X(DrawablePath, detail::path, PathElementList)                                                   \
  X(DrawablePoint, DrawPoint, double, double)                                                      \
  X(DrawablePolygon, detail::polygon, CoordinateList)                                              \
  X(DrawablePolyline, detail::polyline, CoordinateList)                                            \
  X(DrawablePopClipPath, detail::popClipPath)                                                      \
  X(DrawablePopGraphicContext, DrawPopGraphicContext)                                              \
  X(DrawablePopPattern, DrawPopPattern)                                                            \
  X(DrawablePushClipPath, detail::pushClipPath, std::string)                                       \
  X(DrawablePushGraphicContext, DrawPushGraphicContext)                                            \
  /* pattern id, x, y, width, height */                                                            \
  X(DrawablePushPattern, DrawPushPattern, std::string, std::int32_t, std::int32_t, std::int32_t,   \
    std::int32_t)                                                                                  \
  /* upperLeftX, upperLeftY, lowerRightX, lowerRightY */                                           \
  X(DrawableRectangle, DrawRectangle, double, double, double, double)                              \
  X(DrawableRotate, DrawRotate, double)                                                            \
  /* upperLeftX, upperLeftY, lowerRightX, lowerRightY, cornerWidth, cornerHeight */                \
  X(DrawableRoundRectangle, DrawRoundRectangle, double, double, double, double, double, double)    \
  X(DrawableScale, DrawScale, double, double)                                                      \
  X(DrawableSkewX, DrawSkewX, double)                                                              \
  X(DrawableSkewY, DrawSkewY, double)                                                              \
  X(DrawableStrokeAntialias, DrawSetStrokeAntialias, bool)                                         \
  X(DrawableStrokeColor, DrawSetStrokeColor, Color)                                                \
  X(DrawableStrokeDashOffset, DrawSetStrokeDashOffset, double)                                     \
  X(DrawableStrokeLineCap, DrawSetStrokeLineCap, LineCap)                                          \
  X(DrawableStrokeLineJoin, DrawSetStrokeLineJoin, LineJoin)                                       \
  X(DrawableStrokeMiterLimit, DrawSetStrokeMiterLimit, unsigned int)                               \
  X(DrawableStrokeOpacity, DrawSetStrokeOpacity, double)                                           \
  X(DrawableStrokeWidth, DrawSetStrokeWidth, double)                                               \
  X(DrawableTextAntialias, DrawSetTextAntialias, bool)                                             \
  X(DrawableTextDecoration, DrawSetTextDecoration, DecorationType)                                 \
  X(DrawableTextUnderColor, DrawSetTextUnderColor, Color)                                          \
  X(DrawableTranslate, DrawTranslate, double, double)                                              \
  /* x1, y1, x2, y2 */                                                                             \
  X(DrawableViewbox, DrawSetViewbox, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)

#define QUARLE_DECLARE_DRAWABLE(Name, emitter, ...)                                                \
  class Name final                                                                                 \
      : public detail::EmittingObject<DrawableBase, Name, emitter __VA_OPT__(, ) __VA_ARGS__>      \
  {                                                                                                \
  public:                                                                                          \
    using EmittingObject::EmittingObject;                                                          \
  };
QUARLE_DRAWABLE_TABLE(QUARLE_DECLARE_DRAWABLE)
#undef QUARLE_DECLARE_DRAWABLE

// The affine matrix; note the constructor's order (sx, sy, rx, ry, tx, ty),
// which differs from the matrix's.
class DrawableAffine final : public DrawableBase
{
public:
  DrawableAffine(double sx, double sy, double rx, double ry, double tx, double ty);
  // The identity.
  DrawableAffine();
  void operator()(DrawingWand *context) const override;
  DrawableBase *copy() const override;
  const AffineMatrix &affine() const { return _affine; }

private:
  AffineMatrix _affine;
};

// An image composited at x, y in width x height with the operator.
class DrawableCompositeImage final : public DrawableBase
{
public:
  // The file is read into a new image; read failures throw. Without width
  // and height they are the image's; without an operator it is Copy.
  DrawableCompositeImage(double x, double y, double width, double height,
                         const std::string &fileName, CompositeOperator compose);
  DrawableCompositeImage(double x, double y, double width, double height, const Image &image,
                         CompositeOperator compose);
  DrawableCompositeImage(double x, double y, double width, double height,
                         const std::string &fileName);
  DrawableCompositeImage(double x, double y, double width, double height, const Image &image);
  DrawableCompositeImage(double x, double y, const std::string &fileName);
  DrawableCompositeImage(double x, double y, const Image &image);
  DrawableCompositeImage(const DrawableCompositeImage &original);
  DrawableCompositeImage &operator=(const DrawableCompositeImage &original);
  ~DrawableCompositeImage() override;
  void operator()(DrawingWand *context) const override;
  DrawableBase *copy() const override;

  CompositeOperator composition() const { return _composition; }
  void composition(CompositeOperator composition) { _composition = composition; }
  double x() const { return _x; }
  double y() const { return _y; }
  double width() const { return _width; }
  double height() const { return _height; }
  // Reads the file into a new image (the old one is let go first, so a read
  // that throws leaves none); width and height stay.
  void fileName(const std::string &fileName);
  std::string fileName() const;
  void image(const Image &image);
  Image image() const;
  // The format tag of the held image.
  void quarle(const std::string &tag);
  std::string quarle() const;

private:
  CompositeOperator _composition = CopyComposite;
  double _x = 0.0;
  double _y = 0.0;
  double _width = 0.0;
  double _height = 0.0;
  std::unique_ptr<Image> _image;
};

// The font by name, or by family with style, weight and stretch.
class DrawableFont final
    : public detail::EmittingObject<DrawableBase, DrawableFont, detail::font, std::string,
                                    std::string, StyleType, unsigned int, StretchType>
{
public:
  explicit DrawableFont(const std::string &font);
  DrawableFont(const std::string &family, StyleType style, unsigned int weight,
               StretchType stretch);
};

// Dash lengths: an array ending with 0, kept as doubles.
class DrawableStrokeDashArray final : public DrawableBase
{
public:
  explicit DrawableStrokeDashArray(const double *dashArray);
  explicit DrawableStrokeDashArray(const unsigned int *dashArray);
  DrawableStrokeDashArray(const DrawableStrokeDashArray &original);
  DrawableStrokeDashArray &operator=(const DrawableStrokeDashArray &original);
  ~DrawableStrokeDashArray() override = default;
  void operator()(DrawingWand *context) const override;
  DrawableBase *copy() const override;

  // A null array leaves none and a count of 0.
  void dashArray(const double *dashArray);
  void dashArray(const unsigned int *dashArray);
  // The lengths followed by 0.0; null when there are none.
  const double *dashArray() const { return _dashes.empty() ? nullptr : _dashes.data(); }
  std::size_t count() const { return _count; }

private:
  std::size_t _count = 0;
  std::vector<double> _dashes;
};

// Text at x, y, after its encoding (an empty one when none is given).
class DrawableText final : public detail::EmittingObject<DrawableBase, DrawableText, detail::text,
                                                         double, double, std::string, std::string>
{
public:
  DrawableText(double x, double y, const std::string &text);
  DrawableText(double x, double y, const std::string &text, const std::string &encoding);
};

// -------------------------------------------------------------- path elements

struct PathArcArgs
{
  PathArcArgs() = default;
  PathArcArgs(double radiusX, double radiusY, double xAxisRotation, bool largeArcFlag,
              bool sweepFlag, double x, double y)
      : radiusX(radiusX), radiusY(radiusY), xAxisRotation(xAxisRotation),
        largeArcFlag(largeArcFlag), sweepFlag(sweepFlag), x(x), y(y)
  {
  }
  double radiusX = 0.0;
  double radiusY = 0.0;
  double xAxisRotation = 0.0; // degrees
  bool largeArcFlag = false;
  bool sweepFlag = false;
  double x = 0.0; // end point
  double y = 0.0;
};

struct PathCurvetoArgs
{
  PathCurvetoArgs() = default;
  PathCurvetoArgs(double x1, double y1, double x2, double y2, double x, double y)
      : x1(x1), y1(y1), x2(x2), y2(y2), x(x), y(y)
  {
  }
  double x1 = 0.0; // first control point
  double y1 = 0.0;
  double x2 = 0.0; // second control point
  double y2 = 0.0;
  double x = 0.0; // end point
  double y = 0.0;
};

struct PathQuadraticCurvetoArgs
{
  PathQuadraticCurvetoArgs() = default;
  PathQuadraticCurvetoArgs(double x1, double y1, double x, double y) : x1(x1), y1(y1), x(x), y(y) {}
  double x1 = 0.0; // control point
  double y1 = 0.0;
  double x = 0.0; // end point
  double y = 0.0;
};

// The argument records compare equal whatever they hold, as the handles do.
#define QUARLE_DECLARE_RECORD_COMPARISONS(Record)                                                  \
  inline bool operator==(const Record &, const Record &)                                           \
  {                                                                                                \
    return true;                                                                                   \
  }                                                                                                \
  inline bool operator!=(const Record &, const Record &)                                           \
  {                                                                                                \
    return false;                                                                                  \
  }                                                                                                \
  inline bool operator<(const Record &, const Record &)                                            \
  {                                                                                                \
    return false;                                                                                  \
  }                                                                                                \
  inline bool operator>(const Record &, const Record &)                                            \
  {                                                                                                \
    return false;                                                                                  \
  }                                                                                                \
  inline bool operator<=(const Record &, const Record &)                                           \
  {                                                                                                \
    return true;                                                                                   \
  }                                                                                                \
  inline bool operator>=(const Record &, const Record &)                                           \
  {                                                                                                \
    return true;                                                                                   \
  }
QUARLE_DECLARE_RECORD_COMPARISONS(PathArcArgs)
QUARLE_DECLARE_RECORD_COMPARISONS(PathCurvetoArgs)
QUARLE_DECLARE_RECORD_COMPARISONS(PathQuadraticCurvetoArgs)
#undef QUARLE_DECLARE_RECORD_COMPARISONS

namespace detail
{
// One emitter call per segment of the list, in list order.
template <typename Derived, auto Segment, typename Arg> class SegmentList : public PathElementBase
{
public:
  explicit SegmentList(const Arg &segment) : _segments{segment} {}
  explicit SegmentList(const std::list<Arg> &segments) : _segments(segments) {}
  void operator()(DrawingWand *context) const override
  {
    for (const Arg &segment : _segments)
      Segment(context, segment);
  }
  PathElementBase *copy() const override
  {
    return new Derived(static_cast<const Derived &>(*this));
  }
  const std::list<Arg> &segments() const { return _segments; }
  void segments(const std::list<Arg> &segments) { _segments = segments; }

private:
  std::list<Arg> _segments;
};

// The smooth curves take their coordinates in pairs (control point, end
// point); a last coordinate without a partner writes nothing.
template <typename Derived, auto Emitter> class CoordinatePairs : public PathElementBase
{
public:
  explicit CoordinatePairs(const Coordinate &coordinate) : _coordinates{coordinate} {}
  explicit CoordinatePairs(const CoordinateList &coordinates) : _coordinates(coordinates) {}
  void operator()(DrawingWand *context) const override
  {
    auto point = _coordinates.begin();
    while (point != _coordinates.end())
    {
      const Coordinate &control = *point++;
      if (point == _coordinates.end())
        break;
      const Coordinate &end = *point++;
      Emitter(context, control.x(), control.y(), end.x(), end.y());
    }
  }
  PathElementBase *copy() const override
  {
    return new Derived(static_cast<const Derived &>(*this));
  }
  const CoordinateList &coordinates() const { return _coordinates; }

private:
  CoordinateList _coordinates;
};

// Segment writers: the record's fields in the emitter's order.
template <auto Emitter> void arcSegment(DrawingWand *context, const PathArcArgs &arc)
{
  Emitter(context, arc.radiusX, arc.radiusY, arc.xAxisRotation, arc.largeArcFlag ? 1U : 0U,
          arc.sweepFlag ? 1U : 0U, arc.x, arc.y);
}
template <auto Emitter> void curveSegment(DrawingWand *context, const PathCurvetoArgs &curve)
{
  Emitter(context, curve.x1, curve.y1, curve.x2, curve.y2, curve.x, curve.y);
}
template <auto Emitter>
void quadraticSegment(DrawingWand *context, const PathQuadraticCurvetoArgs &curve)
{
  Emitter(context, curve.x1, curve.y1, curve.x, curve.y);
}
template <auto Emitter> void pointSegment(DrawingWand *context, const Coordinate &point)
{
  Emitter(context, point.x(), point.y());
}
} // namespace detail

// Path elements that hold a list: one emitter call per element. Row: class,
// segment writer, element type.
#define QUARLE_PATH_LIST_TABLE(X)                                                                  \
  X(PathArcAbs, detail::arcSegment<DrawPathEllipticArcAbsolute>, PathArcArgs)                      \
  X(PathArcRel, detail::arcSegment<DrawPathEllipticArcRelative>, PathArcArgs)                      \
  X(PathCurvetoAbs, detail::curveSegment<DrawPathCurveToAbsolute>, PathCurvetoArgs)                \
  X(PathCurvetoRel, detail::curveSegment<DrawPathCurveToRelative>, PathCurvetoArgs)                \
  X(PathQuadraticCurvetoAbs, detail::quadraticSegment<DrawPathCurveToQuadraticBezierAbsolute>,     \
    PathQuadraticCurvetoArgs)                                                                      \
  X(PathQuadraticCurvetoRel, detail::quadraticSegment<DrawPathCurveToQuadraticBezierRelative>,     \
    PathQuadraticCurvetoArgs)                                                                      \
  X(PathSmoothQuadraticCurvetoAbs,                                                                 \
    detail::pointSegment<DrawPathCurveToQuadraticBezierSmoothAbsolute>, Coordinate)                \
  X(PathSmoothQuadraticCurvetoRel,                                                                 \
    detail::pointSegment<DrawPathCurveToQuadraticBezierSmoothRelative>, Coordinate)                \
  X(PathLinetoAbs, detail::pointSegment<DrawPathLineToAbsolute>, Coordinate)                       \
  X(PathLinetoRel, detail::pointSegment<DrawPathLineToRelative>, Coordinate)                       \
  X(PathMovetoAbs, detail::pointSegment<DrawPathMoveToAbsolute>, Coordinate)                       \
  X(PathMovetoRel, detail::pointSegment<DrawPathMoveToRelative>, Coordinate)

#define QUARLE_DECLARE_PATH_LIST(Name, segment, Arg)                                               \
  class Name final : public detail::SegmentList<Name, segment, Arg>                                \
  {                                                                                                \
  public:                                                                                          \
    using SegmentList::SegmentList;                                                                \
  };
QUARLE_PATH_LIST_TABLE(QUARLE_DECLARE_PATH_LIST)
#undef QUARLE_DECLARE_PATH_LIST

// The smooth curves, whose coordinates pair up.
#define QUARLE_PATH_PAIR_TABLE(X)                                                                  \
  X(PathSmoothCurvetoAbs, DrawPathCurveToSmoothAbsolute)                                           \
  X(PathSmoothCurvetoRel, DrawPathCurveToSmoothRelative)

#define QUARLE_DECLARE_PATH_PAIRS(Name, emitter)                                                   \
  class Name final : public detail::CoordinatePairs<Name, emitter>                                 \
  {                                                                                                \
  public:                                                                                          \
    using CoordinatePairs::CoordinatePairs;                                                        \
  };
QUARLE_PATH_PAIR_TABLE(QUARLE_DECLARE_PATH_PAIRS)
#undef QUARLE_DECLARE_PATH_PAIRS

// Path elements written once with their stored values.
#define QUARLE_PATH_VALUE_TABLE(X)                                                                 \
  X(PathClosePath, DrawPathClose)                                                                  \
  X(PathLinetoHorizontalAbs, DrawPathLineToHorizontalAbsolute, double)                             \
  X(PathLinetoHorizontalRel, DrawPathLineToHorizontalRelative, double)                             \
  X(PathLinetoVerticalAbs, DrawPathLineToVerticalAbsolute, double)                                 \
  X(PathLinetoVerticalRel, DrawPathLineToVerticalRelative, double)

#define QUARLE_DECLARE_PATH_VALUE(Name, emitter, ...)                                              \
  class Name final                                                                                 \
      : public detail::EmittingObject<PathElementBase, Name, emitter __VA_OPT__(, ) __VA_ARGS__>   \
  {                                                                                                \
  public:                                                                                          \
    using EmittingObject::EmittingObject;                                                          \
  };
QUARLE_PATH_VALUE_TABLE(QUARLE_DECLARE_PATH_VALUE)
#undef QUARLE_DECLARE_PATH_VALUE
} // namespace Quarle

#endif
