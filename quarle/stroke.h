// Strokes the plain distance band cannot draw: thick strokes with square or
// butt caps and miter or bevel joins traced into outline polygons, round caps
// as dots, and dashed strokes cut into pieces.
#ifndef QUARLE_STROKE_H
#define QUARLE_STROKE_H

#include <cstddef>
#include <vector>

#include "quarle/draw.h"

// Fills the outline of every subpath of the list with the stroke colour (and
// adds round caps); answers the last outline fill's result.
bool DrawStrokePolygon(Image *image, const DrawInfo *draw_info,
                       const PrimitiveInfo *primitive_info);
// A round dot of radius half the stroke width at the entry's point.
bool DrawRoundLinecap(Image *image, const DrawInfo *draw_info, const PrimitiveInfo *entry);
// The outline of one subpath (ended by an UndefinedPrimitive entry); empty
// when memory runs out.
std::vector<PrimitiveInfo> TraceStrokePolygon(const DrawInfo *draw_info,
                                              const PrimitiveInfo *primitive_info);
// Moves both ends of the run outward along their end segments by offset.
void TraceSquareLinecap(PrimitiveInfo *primitive_info, std::size_t number_vertices, double offset);
// Strokes the dashes of the list one by one; answers their or-ed results,
// false when no room for the pieces could be had.
bool DrawDashPolygon(const DrawInfo *draw_info, const PrimitiveInfo *primitive_info, Image *image);

#endif
