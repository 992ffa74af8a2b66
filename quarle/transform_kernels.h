// The row copy of the crop: one row of a region copied into rows that follow
// each other in memory, the next row's memory asked for while this one is
// copied; and the row fill of a bordered copy. Each comes as the fastest form
// the processor runs and the plain form, with the same results.
#ifndef QUARLE_TRANSFORM_KERNELS_H
#define QUARLE_TRANSFORM_KERNELS_H

#include <cstddef>

#include "quarle/image.h"

namespace transform
{
// Copies count pixels from p to q, and their indexes when both sides keep
// them (source_indexes and indexes not null); next is the source of the row
// that follows, and region_bytes the size of the whole result the row belongs
// to. The fastest form: with AVX2, for a result too large to stay in the
// caches beside its source, each line of q is written whole with streaming
// stores, past the caches and without first being read in, which saves a
// third of the memory traffic of a copy that misses the caches; smaller
// results take the plain form. FenceCopiedRows must follow the last of these
// rows before anybody else may read q.
void CopyPixelRow(const PixelPacket *p, const IndexPacket *source_indexes, PixelPacket *q,
                  IndexPacket *indexes, unsigned long count, const PixelPacket *next,
                  std::size_t region_bytes);
// The portable form, with the same results, written through the caches.
void CopyPixelRowPlain(const PixelPacket *p, const IndexPacket *source_indexes, PixelPacket *q,
                       IndexPacket *indexes, unsigned long count, const PixelPacket *next);
// Sets count pixels from q to colour; region_bytes is the size of the whole
// result the row belongs to. The fastest form: with AVX2, for a result too
// large to stay in the caches, each whole line of q is written with
// streaming stores, as CopyPixelRow writes them, and FenceCopiedRows must
// follow alike.
void FillPixelRow(PixelPacket *q, std::size_t count, const PixelPacket &colour,
                  std::size_t region_bytes);
// The portable form, with the same results, written through the caches.
void FillPixelRowPlain(PixelPacket *q, std::size_t count, const PixelPacket &colour);
// Makes the rows CopyPixelRow and FillPixelRow wrote visible to every later
// read.
void FenceCopiedRows();
} // namespace transform

#endif
