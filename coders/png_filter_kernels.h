// The PNG encoder's row kernels. Each comes as X, the fastest form the
// processor runs (chosen at every call), and XPlain, one byte at a time, with
// the same results. Filter codes as in png_filter.h. Above them, the adaptive
// choice of a row's filter.
#ifndef CODERS_PNG_FILTER_KERNELS_H
#define CODERS_PNG_FILTER_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace png_filter
{
// The five sums of one row (indexed by filter code): the magnitude of every
// filtered byte (v below 128 counts v, others 256 - v), added up. bytes is the
// row length, bpp the bytes per pixel (at least 1); previous is the row
// above (zeros for the first row).
void SumFilters(const unsigned char *row, const unsigned char *previous, std::size_t bytes,
                unsigned int bpp, std::uint64_t sums[5]);
void SumFiltersPlain(const unsigned char *row, const unsigned char *previous, std::size_t bytes,
                     unsigned int bpp, std::uint64_t sums[5]);

// Writes the row filtered by filter into out (bytes long, not overlapping).
void FilterRow(unsigned int filter, const unsigned char *row, const unsigned char *previous,
               std::size_t bytes, unsigned int bpp, unsigned char *out);
void FilterRowPlain(unsigned int filter, const unsigned char *row, const unsigned char *previous,
                    std::size_t bytes, unsigned int bpp, unsigned char *out);
} // namespace png_filter

// The filter the adaptive rule picks among allowed, a mask with bit
// (3 + code) set for each allowed filter (libpng's PNG_FILTER_* bits): the
// allowed filter whose filtered bytes, each read as a signed value, have the
// smallest sum of magnitudes; ties go to the first in the order None, Sub, Up,
// Average, Paeth. This is libpng's own rule, so rows filtered here compress to
// the bytes libpng writes when it filters them itself.
unsigned int ChoosePNGFilter(const unsigned char *row, const unsigned char *previous,
                             std::size_t bytes, unsigned int bpp, unsigned int allowed);

#endif
