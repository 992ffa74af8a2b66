// Shape tracers: turn the few numbers of a drawing primitive (a rectangle, an
// ellipse, an arc, a bezier, path data) into the explicit point list that the
// polygon rasteriser fills and strokes.
#ifndef QUARLE_TRACE_H
#define QUARLE_TRACE_H

#include <cstddef>
#include <vector>

#include "quarle/resource.h"
#include "quarle/draw.h"

// The point buffer the tracers write into, charged to the memory limit. It
// grows as they write, up to kMaxPrimitiveEntries entries; every tracer that
// may need more, or more than the limit leaves, answers false.
using PrimitiveList = std::vector<PrimitiveInfo, ChargedAllocator<PrimitiveInfo>>;

// About 160 MB of entries: far beyond any drawing that fits an image, small
// enough that hostile drawing text cannot exhaust memory.
constexpr std::size_t kMaxPrimitiveEntries = std::size_t{1} << 22;

// Makes room for entries [0, size) (new entries zeroed); false when that would
// pass kMaxPrimitiveEntries or memory runs out.
bool ReservePrimitives(PrimitiveList &list, std::size_t size);

// Each tracer writes at list[start] onward and stores the number of entries
// it wrote in list[start].coordinates; the entries take list[start]'s type and
// method. All answer false only when the buffer cannot grow (or the shape
// would need more points than it may hold).
bool TracePoint(PrimitiveList &list, std::size_t start, PointInfo point);
bool TraceLine(PrimitiveList &list, std::size_t start, PointInfo begin, PointInfo end);
bool TraceRectangle(PrimitiveList &list, std::size_t start, PointInfo begin, PointInfo end);
bool TraceRoundRectangle(PrimitiveList &list, std::size_t start, PointInfo begin, PointInfo end,
                         PointInfo arc);
// angles: x the start and y the end, in degrees.
bool TraceEllipse(PrimitiveList &list, std::size_t start, PointInfo centre, PointInfo radii,
                  PointInfo angles);
bool TraceCircle(PrimitiveList &list, std::size_t start, PointInfo centre, PointInfo point);
bool TraceArc(PrimitiveList &list, std::size_t start, PointInfo begin, PointInfo end,
              PointInfo radii, double angle, bool large_arc, bool sweep);
// The number_points control points are list[start .. start + number_points).
bool TraceBezier(PrimitiveList &list, std::size_t start, std::size_t number_points);
// Path data (SVG path syntax); *count receives the entries written, which may
// hold several subpaths, each led by an entry holding its own length.
bool TracePath(PrimitiveList &list, std::size_t start, const char *path, std::size_t *count);

#endif
