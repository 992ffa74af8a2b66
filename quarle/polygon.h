// The polygon rasteriser: a primitive list becomes a path of move and line
// elements, the path monotone edges, and every pixel near or inside them gets
// a fill and a stroke coverage from its distance to the nearest edge.
#ifndef QUARLE_POLYGON_H
#define QUARLE_POLYGON_H

#include <vector>

#include "quarle/draw.h"

enum PathInfoCode
{
  MoveToCode = 0,
  OpenCode,
  GhostlineCode,
  LineToCode,
  EndCode
};

struct PathInfo
{
  PointInfo point;
  PathInfoCode code;
};

// One monotone run of an outline; its points always run in increasing y
// (increasing x on equal y).
struct EdgeInfo
{
  SegmentInfo bounds;
  double scanline;
  std::vector<PointInfo> points;
  unsigned long number_points;
  unsigned int direction;
  unsigned int ghostline;
  unsigned long highwater;
};

struct PolygonInfo
{
  std::vector<EdgeInfo> edges;
  unsigned long number_edges;
};

// Fills and strokes the list; false only when the path or the edges cannot be
// built, true otherwise (also when nothing was drawn).
bool DrawPolygonPrimitive(Image *image, const DrawInfo *draw_info,
                          const PrimitiveInfo *primitive_info);
// The path of the list (ended by an EndCode element); empty for point, color,
// matte, text and image lists.
std::vector<PathInfo> ConvertPrimitiveToPath(const DrawInfo *draw_info,
                                             const PrimitiveInfo *primitive_info);
// The monotone edges of a path, sorted by CompareEdges.
PolygonInfo ConvertPathToPolygon(const DrawInfo *draw_info, const std::vector<PathInfo> &path);
// 1 when edge a sorts after edge b, else -1 (never 0).
int CompareEdges(const EdgeInfo &a, const EdgeInfo &b);
// Removes one edge; answers the number left.
unsigned long DestroyEdge(PolygonInfo *polygon_info, unsigned long edge);
void ReversePoints(PointInfo *points, std::size_t number_points);

// The pattern's pixel for the target pixel (x, y): the pattern tiles the plane
// from its tile offset, also left of and above it. A pattern without matte
// counts as opaque.
PixelPacket GetPatternPixel(const Image *pattern, long x, long y);

// Debug listings (render events).
void LogPrimitiveInfo(const PrimitiveInfo *primitive_info);
void LogPathInfo(const std::vector<PathInfo> &path);
void LogPolygonInfo(const PolygonInfo &polygon_info);

#endif
