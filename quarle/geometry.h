// Geometry texts: sizes, offsets, flags, page-size names and gravity placement.
#ifndef QUARLE_GEOMETRY_H
#define QUARLE_GEOMETRY_H

enum GeometryFlags
{
  NoValue = 0x0000,
  XValue = 0x0001,
  YValue = 0x0002,
  WidthValue = 0x0004,
  HeightValue = 0x0008,
  AllValues = 0x000f,
  XNegative = 0x0010,
  YNegative = 0x0020,
  PercentValue = 0x1000,
  AspectValue = 0x2000,
  LessValue = 0x4000,
  GreaterValue = 0x8000,
  AreaValue = 0x10000
};

enum GravityType : int
{
  ForgetGravity = 0,
  NorthWestGravity = 1,
  NorthGravity = 2,
  NorthEastGravity = 3,
  WestGravity = 4,
  CenterGravity = 5,
  EastGravity = 6,
  SouthWestGravity = 7,
  SouthGravity = 8,
  SouthEastGravity = 9,
  StaticGravity = 10
};

struct RectangleInfo
{
  unsigned long width, height;
  long x, y;
};

struct GeometryInfo
{
  double rho, sigma, xi, psi;
};

struct PointInfo
{
  double x, y;
};

struct SegmentInfo
{
  double x1, y1, x2, y2;
};

struct AffineMatrix
{
  double sx, rx, ry, sy, tx, ty;
};

// The integer parser: a width, "x", a height and two signed offsets, with the
// modifier characters "%", "!", "<", ">" and "@". Returns the GeometryFlags
// found (NoValue for a null or empty text or a text without geometry); values
// outside the 32-bit fields are clamped. Outputs may be null.
unsigned int GetGeometry(const char *geometry, long *x, long *y, unsigned long *width,
                         unsigned long *height);
// The real parser: up to four values rho, sigma, xi, psi. Returns the
// GeometryFlags found; the third value sets YValue and the fourth XValue.
unsigned int ParseGeometry(const char *geometry, GeometryInfo *geometry_info);
// GetGeometry on the fields of region; returns its flags.
unsigned int ParseAbsoluteGeometry(const char *geometry, RectangleInfo *region);
// A new heap text (the caller frees it with ReleaseMemory): a leading page-size
// name such as "A4" or "letter" replaced by its size in points with ">"
// appended, or a copy of the text when it names no page size.
char *GetPageGeometry(const char *page_geometry);
// Applies a geometry to the current size held in *width and *height (percent,
// area, aspect, shrink-only and grow-only rules). Returns the flags; NoValue
// (and nothing changed) for a null or empty text or an area that is not
// positive.
unsigned int ParseMetaGeometry(const char *geometry, long *x, long *y, unsigned long *width,
                               unsigned long *height);
// The page and gravity forms on a canvas of columns x rows (image.h has the
// forms that take the size and gravity of an image): region starts as the
// canvas at 0,0; the page form uses the size exactly as written, the gravity
// form then places the offsets by gravity. Each returns the flags.
unsigned int ParsePageRegion(unsigned long columns, unsigned long rows, const char *geometry,
                             RectangleInfo *region);
unsigned int ParseGravityRegion(unsigned long columns, unsigned long rows, GravityType gravity,
                                const char *geometry, RectangleInfo *region);
// All four values become 0.
void SetGeometryInfo(GeometryInfo *geometry_info);
// True when the text is not null and ParseGeometry finds a value or flag in it.
bool IsGeometry(const char *geometry);
// True when the text is not null, holds neither "x" nor "X" and, when pedantic
// is set, no ",".
bool IsSubimageSpecification(const char *geometry, bool pedantic);

#endif
