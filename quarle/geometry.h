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

enum GravityType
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

#endif
