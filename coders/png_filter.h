// Row filters of the PNG encoder. The adaptive choice takes the allowed
// filter whose filtered bytes, each read as a signed value, have the smallest
// sum of magnitudes; ties go to the first in the order None, Sub, Up, Average,
// Paeth. This is libpng's own rule, so rows filtered here compress to the
// bytes libpng writes when it filters them itself.
#ifndef CODERS_PNG_FILTER_H
#define CODERS_PNG_FILTER_H

#include <cstddef>
#include <cstdint>

// Filter codes as written before each row.
enum PNGRowFilter : unsigned int
{
  PNGFilterNone = 0,
  PNGFilterSub = 1,
  PNGFilterUp = 2,
  PNGFilterAverage = 3,
  PNGFilterPaeth = 4
};

// The value filter predicts for a byte with left a, above b and above-left
// c (0 for None and for an unknown code); the filtered byte is the byte less
// this, the unfiltered one the filtered byte plus it.
inline unsigned int PNGPredictor(unsigned int filter, unsigned int a, unsigned int b,
                                 unsigned int c)
{
  switch (filter)
  {
  case PNGFilterSub:
    return a;
  case PNGFilterUp:
    return b;
  case PNGFilterAverage:
    return (a + b) >> 1;
  case PNGFilterPaeth:
  {
    const int p = static_cast<int>(b) - static_cast<int>(c);
    const int q = static_cast<int>(a) - static_cast<int>(c);
    const int pa = p < 0 ? -p : p, pb = q < 0 ? -q : q, pc = p + q < 0 ? -(p + q) : p + q;
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  }
  default:
    return 0;
  }
}

// The filter the adaptive rule picks among allowed, a mask with bit
// (3 + code) set for each allowed filter (libpng's PNG_FILTER_* bits).
unsigned int ChoosePNGFilter(const unsigned char *row, const unsigned char *previous,
                             std::size_t bytes, unsigned int bpp, unsigned int allowed);

#endif
