// Row kernels of the PNG decoder: each filtered row is turned back into its
// samples, with SSE2 (and SSSE3 for three bytes per pixel) where the
// processor has them. Each comes as X, the fastest form the processor runs (chosen at every call),
// and XPlain, one byte at a time, with the same results.
#ifndef CODERS_PNG_UNFILTER_KERNELS_H
#define CODERS_PNG_UNFILTER_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace png_unfilter
{
// Reverses filter (None 0, Sub 1, Up 2, Average 3, Paeth 4) in place: row
// holds the bytes filtered bytes and gets the samples back. previous is the
// row above, already reversed (zeros above the first row); bpp the bytes of
// a whole pixel, at least 1. Other filter codes leave the row alone.
void UnfilterRow(unsigned int filter, unsigned char *row, const unsigned char *previous,
                 std::size_t bytes, unsigned int bpp);
void UnfilterRowPlain(unsigned int filter, unsigned char *row, const unsigned char *previous,
                      std::size_t bytes, unsigned int bpp);

// Two rows with the same filter, second right below first, both in place;
// faster than one row after the other for the serial filters.
void UnfilterRowPair(unsigned int filter, unsigned char *first, const unsigned char *previous,
                     unsigned char *second, std::size_t bytes, unsigned int bpp);
void UnfilterRowPairPlain(unsigned int filter, unsigned char *first, const unsigned char *previous,
                          unsigned char *second, std::size_t bytes, unsigned int bpp);
} // namespace png_unfilter

#endif
