// The drawing-settings record shared by every drawing and text operation, the
// small records and enumerations of the drawing core, and the 2-D transform.
#ifndef QUARLE_DRAW_H
#define QUARLE_DRAW_H

#include <memory>
#include "quarle/geometry.h"
#include "quarle/image.h"
#include "quarle/type.h"

enum PrimitiveType
{
  UndefinedPrimitive = 0,
  PointPrimitive,
  LinePrimitive,
  RectanglePrimitive,
  RoundRectanglePrimitive,
  ArcPrimitive,
  EllipsePrimitive,
  CirclePrimitive,
  PolylinePrimitive,
  PolygonPrimitive,
  BezierPrimitive,
  ColorPrimitive,
  MattePrimitive,
  TextPrimitive,
  ImagePrimitive,
  PathPrimitive
};

enum PaintMethod
{
  PointMethod = 0,
  ReplaceMethod,
  FloodfillMethod,
  FillToBorderMethod,
  ResetMethod
};

enum FillRule
{
  UndefinedRule = 0,
  EvenOddRule,
  NonZeroRule
};

enum LineCap
{
  UndefinedCap = 0,
  ButtCap,
  RoundCap,
  SquareCap
};

enum LineJoin
{
  UndefinedJoin = 0,
  MiterJoin,
  RoundJoin,
  BevelJoin
};

enum ClipPathUnits
{
  UserSpace = 0,
  UserSpaceOnUse,
  ObjectBoundingBox
};

enum DecorationType
{
  NoDecoration = 0,
  UnderlineDecoration,
  OverlineDecoration,
  LineThroughDecoration
};

enum AlignType
{
  UndefinedAlign = 0,
  LeftAlign,
  CenterAlign,
  RightAlign
};

// One entry of a primitive list. The first entry of a primitive holds in
// coordinates the number of its entries; an UndefinedPrimitive entry ends a list.
struct PrimitiveInfo
{
  PointInfo point;
  unsigned long coordinates;
  PrimitiveType primitive;
  PaintMethod method;
  char *text;
};

struct DrawInfo
{
  char *primitive;
  char *geometry;
  AffineMatrix affine;
  GravityType gravity;
  PixelPacket fill;
  PixelPacket stroke;
  double stroke_width;
  Image *fill_pattern;
  Image *tile;
  Image *stroke_pattern;
  unsigned int stroke_antialias;
  unsigned int text_antialias;
  FillRule fill_rule;
  LineCap linecap;
  LineJoin linejoin;
  unsigned long miterlimit;
  double dash_offset;
  DecorationType decorate;
  CompositeOperator compose;
  char *text;
  char *font;
  char *family;
  StyleType style;
  StretchType stretch;
  unsigned long weight;
  char *encoding;
  double pointsize;
  char *density;
  AlignType align;
  PixelPacket undercolor;
  PixelPacket border_color;
  char *server_name;
  double *dash_pattern;
  char *clip_path;
  SegmentInfo bounds;
  ClipPathUnits clip_units;
  Quantum opacity;
  unsigned int render;
  unsigned long signature;
};

// Sets the six values to the identity.
void SetIdentityAffine(AffineMatrix *affine);
// The transform that applies inner first, then outer.
AffineMatrix ComposeAffine(const AffineMatrix &outer, const AffineMatrix &inner);

// Fills caller storage with the defaults, taken from image_info (null: the
// image-info defaults).
void GetDrawInfo(const ImageInfo *image_info, DrawInfo *draw_info);
// A new record with the defaults of image_info and, when draw_info is given, a
// copy of its settings (never its QVG text). Fatal when memory runs out.
DrawInfo *CloneDrawInfo(const ImageInfo *image_info, const DrawInfo *draw_info);
// Frees the record and everything it owns.
void DestroyDrawInfo(DrawInfo *draw_info);

// A drawing-settings record destroyed at scope end unless released.
struct DrawInfoDestroyer
{
  void operator()(DrawInfo *draw_info) const { DestroyDrawInfo(draw_info); }
};
using DrawInfoPtr = std::unique_ptr<DrawInfo, DrawInfoDestroyer>;

#endif
