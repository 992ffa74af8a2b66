// The drawing context: a target image, the QVG text written so far and the
// stack of drawing settings kept in step with the graphic contexts of that
// text. Its operations only write text; DrawRender draws it.
#ifndef QUARLE_DRAWING_WAND_H
#define QUARLE_DRAWING_WAND_H

#include <cstdint>

#include "quarle/draw.h"
#include "quarle/image.h"

// Kind of the last path command written; a repeat of the same kind and mode
// leaves its letter out.
enum PathOperation
{
  PathDefaultOperation = 0,
  PathCloseOperation,
  PathCurveToOperation,
  PathCurveToQuadraticBezierOperation,
  PathCurveToQuadraticBezierSmoothOperation,
  PathCurveToSmoothOperation,
  PathEllipticArcOperation,
  PathLineToHorizontalOperation,
  PathLineToOperation,
  PathLineToVerticalOperation,
  PathMoveToOperation
};

enum PathMode
{
  DefaultPathMode = 0,
  AbsolutePathMode = 1,
  RelativePathMode = 2
};

struct DrawingWand
{
  Image *image;           // the target; its exception record receives every failure
  char *text;             // the QVG text, NUL-terminated; null before the first write
  std::uint32_t capacity; // bytes allocated for text
  std::uint32_t length;   // bytes of text used
  std::uint32_t column;   // characters written since the last newline
  char *pattern_id;       // the open pattern definition, null when none is open
  std::uint32_t pattern_width;
  std::uint32_t pattern_height;
  std::int32_t pattern_x;
  std::int32_t pattern_y;
  std::uint32_t pattern_offset; // where the open pattern's body begins in text
  std::int32_t top;             // index of the current settings (0 = base)
  DrawInfo **contexts;          // top + 1 settings records
  unsigned int always_emit;     // setters write even an unchanged value
  std::uint32_t indent;         // nesting depth: one blank per level at line starts
  PathOperation path_operation;
  PathMode path_mode;
  // The settings the wand was made with: the base of every render, since the
  // text itself replays every change made after that.
  DrawInfo *base;
  // The image was made by NewDrawingWand and is freed with the wand.
  unsigned int owns_image;
  unsigned long signature;
};

// A wand on image with a copy of settings (defaults for null); null when the
// settings cannot be copied. The image is not owned.
DrawingWand *AllocateDrawingWand(const DrawInfo *settings, Image *image);
// A wand with default settings on a new empty image that the wand owns.
DrawingWand *NewDrawingWand();
// Frees the wand and its settings; the target image stays unless the wand made it.
void DestroyDrawingWand(DrawingWand *wand);
// Draws the whole text onto the image; true. What the drawing reports lands
// in the image's exception record; the text is kept, so a second render
// draws everything again.
bool DrawRender(DrawingWand *wand);
// The current settings record itself (not a copy) carrying the text so far.
DrawInfo *DrawGetCurrentContext(DrawingWand *wand);

// Primitives.
void DrawAnnotation(DrawingWand *wand, double x, double y, const char *text);
void DrawArc(DrawingWand *wand, double sx, double sy, double ex, double ey, double sd, double ed);
void DrawBezier(DrawingWand *wand, unsigned long count, const PointInfo *points);
void DrawCircle(DrawingWand *wand, double ox, double oy, double px, double py);
void DrawColor(DrawingWand *wand, double x, double y, PaintMethod method);
void DrawComment(DrawingWand *wand, const char *comment);
void DrawComposite(DrawingWand *wand, CompositeOperator compose, double x, double y, double width,
                   double height, const Image *image);
void DrawEllipse(DrawingWand *wand, double ox, double oy, double rx, double ry, double start,
                 double end);
void DrawLine(DrawingWand *wand, double sx, double sy, double ex, double ey);
void DrawMatte(DrawingWand *wand, double x, double y, PaintMethod method);
void DrawPoint(DrawingWand *wand, double x, double y);
void DrawPolygon(DrawingWand *wand, unsigned long count, const PointInfo *points);
void DrawPolyline(DrawingWand *wand, unsigned long count, const PointInfo *points);
void DrawRectangle(DrawingWand *wand, double x1, double y1, double x2, double y2);
void DrawRoundRectangle(DrawingWand *wand, double x1, double y1, double x2, double y2, double rx,
                        double ry);
void DrawSetViewbox(DrawingWand *wand, unsigned long x1, unsigned long y1, unsigned long x2,
                    unsigned long y2);

// Transforms: each composes into the current settings and writes its statement.
void DrawAffine(DrawingWand *wand, const AffineMatrix *affine);
void DrawRotate(DrawingWand *wand, double degrees);
void DrawScale(DrawingWand *wand, double x, double y);
void DrawSkewX(DrawingWand *wand, double degrees);
void DrawSkewY(DrawingWand *wand, double degrees);
void DrawTranslate(DrawingWand *wand, double x, double y);

// Settings: a value equal to the current one writes nothing unless a pattern
// definition is open.
void DrawSetClipPath(DrawingWand *wand, const char *name);
void DrawSetClipRule(DrawingWand *wand, FillRule rule);
void DrawSetClipUnits(DrawingWand *wand, ClipPathUnits units);
void DrawSetFillColor(DrawingWand *wand, const PixelPacket *color);
void DrawSetFillColorString(DrawingWand *wand, const char *color);
void DrawSetFillPatternURL(DrawingWand *wand, const char *url);
void DrawSetFillOpacity(DrawingWand *wand, double opacity);
void DrawSetFillRule(DrawingWand *wand, FillRule rule);
void DrawSetFont(DrawingWand *wand, const char *font);
void DrawSetFontFamily(DrawingWand *wand, const char *family);
void DrawSetFontSize(DrawingWand *wand, double pointsize);
void DrawSetFontStretch(DrawingWand *wand, StretchType stretch);
void DrawSetFontStyle(DrawingWand *wand, StyleType style);
void DrawSetFontWeight(DrawingWand *wand, unsigned long weight);
void DrawSetGravity(DrawingWand *wand, GravityType gravity);
void DrawSetStrokeColor(DrawingWand *wand, const PixelPacket *color);
void DrawSetStrokeColorString(DrawingWand *wand, const char *color);
void DrawSetStrokePatternURL(DrawingWand *wand, const char *url);
void DrawSetStrokeAntialias(DrawingWand *wand, unsigned int antialias);
// values holds count dash lengths; exactly count are read.
void DrawSetStrokeDashArray(DrawingWand *wand, unsigned long count, const double *values);
void DrawSetStrokeDashOffset(DrawingWand *wand, double offset);
void DrawSetStrokeLineCap(DrawingWand *wand, LineCap linecap);
void DrawSetStrokeLineJoin(DrawingWand *wand, LineJoin linejoin);
void DrawSetStrokeMiterLimit(DrawingWand *wand, unsigned long miterlimit);
void DrawSetStrokeOpacity(DrawingWand *wand, double opacity);
void DrawSetStrokeWidth(DrawingWand *wand, double width);
void DrawSetTextAntialias(DrawingWand *wand, unsigned int antialias);
void DrawSetTextDecoration(DrawingWand *wand, DecorationType decoration);
void DrawSetTextEncoding(DrawingWand *wand, const char *encoding);
void DrawSetTextUnderColor(DrawingWand *wand, const PixelPacket *color);
void DrawSetTextUnderColorString(DrawingWand *wand, const char *color);

// Getters: read the current settings. Texts are new copies the caller frees
// (null when unset).
char *DrawGetClipPath(const DrawingWand *wand);
FillRule DrawGetClipRule(const DrawingWand *wand);
ClipPathUnits DrawGetClipUnits(const DrawingWand *wand);
PixelPacket DrawGetFillColor(const DrawingWand *wand);
double DrawGetFillOpacity(const DrawingWand *wand);
FillRule DrawGetFillRule(const DrawingWand *wand);
char *DrawGetFont(const DrawingWand *wand);
char *DrawGetFontFamily(const DrawingWand *wand);
double DrawGetFontSize(const DrawingWand *wand);
StretchType DrawGetFontStretch(const DrawingWand *wand);
StyleType DrawGetFontStyle(const DrawingWand *wand);
unsigned long DrawGetFontWeight(const DrawingWand *wand);
GravityType DrawGetGravity(const DrawingWand *wand);
PixelPacket DrawGetStrokeColor(const DrawingWand *wand);
unsigned int DrawGetStrokeAntialias(const DrawingWand *wand);
// A new array of the dash lengths and their count; null and 0 when none.
double *DrawGetStrokeDashArray(const DrawingWand *wand, unsigned long *count);
double DrawGetStrokeDashOffset(const DrawingWand *wand);
LineCap DrawGetStrokeLineCap(const DrawingWand *wand);
LineJoin DrawGetStrokeLineJoin(const DrawingWand *wand);
unsigned long DrawGetStrokeMiterLimit(const DrawingWand *wand);
double DrawGetStrokeOpacity(const DrawingWand *wand);
double DrawGetStrokeWidth(const DrawingWand *wand);
unsigned int DrawGetTextAntialias(const DrawingWand *wand);
DecorationType DrawGetTextDecoration(const DrawingWand *wand);
char *DrawGetTextEncoding(const DrawingWand *wand);
PixelPacket DrawGetTextUnderColor(const DrawingWand *wand);

// Structure.
void DrawPushGraphicContext(DrawingWand *wand);
void DrawPopGraphicContext(DrawingWand *wand);
void DrawPushDefs(DrawingWand *wand);
void DrawPopDefs(DrawingWand *wand);
void DrawPushClipPath(DrawingWand *wand, const char *id);
void DrawPopClipPath(DrawingWand *wand);
void DrawPushPattern(DrawingWand *wand, const char *id, double x, double y, double width,
                     double height);
void DrawPopPattern(DrawingWand *wand);

// Paths: a path text between DrawPathStart and DrawPathFinish.
void DrawPathStart(DrawingWand *wand);
void DrawPathFinish(DrawingWand *wand);
void DrawPathClose(DrawingWand *wand);
void DrawPathCurveToAbsolute(DrawingWand *wand, double x1, double y1, double x2, double y2,
                             double x, double y);
void DrawPathCurveToRelative(DrawingWand *wand, double x1, double y1, double x2, double y2,
                             double x, double y);
void DrawPathCurveToQuadraticBezierAbsolute(DrawingWand *wand, double x1, double y1, double x,
                                            double y);
void DrawPathCurveToQuadraticBezierRelative(DrawingWand *wand, double x1, double y1, double x,
                                            double y);
void DrawPathCurveToQuadraticBezierSmoothAbsolute(DrawingWand *wand, double x, double y);
void DrawPathCurveToQuadraticBezierSmoothRelative(DrawingWand *wand, double x, double y);
void DrawPathCurveToSmoothAbsolute(DrawingWand *wand, double x2, double y2, double x, double y);
void DrawPathCurveToSmoothRelative(DrawingWand *wand, double x2, double y2, double x, double y);
void DrawPathEllipticArcAbsolute(DrawingWand *wand, double rx, double ry, double rotation,
                                 unsigned int large_arc, unsigned int sweep, double x, double y);
void DrawPathEllipticArcRelative(DrawingWand *wand, double rx, double ry, double rotation,
                                 unsigned int large_arc, unsigned int sweep, double x, double y);
void DrawPathLineToAbsolute(DrawingWand *wand, double x, double y);
void DrawPathLineToRelative(DrawingWand *wand, double x, double y);
void DrawPathLineToHorizontalAbsolute(DrawingWand *wand, double x);
void DrawPathLineToHorizontalRelative(DrawingWand *wand, double x);
void DrawPathLineToVerticalAbsolute(DrawingWand *wand, double y);
void DrawPathLineToVerticalRelative(DrawingWand *wand, double y);
void DrawPathMoveToAbsolute(DrawingWand *wand, double x, double y);
void DrawPathMoveToRelative(DrawingWand *wand, double x, double y);

#endif
