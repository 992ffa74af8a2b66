// The PNG row filters: their codes and the value each predicts. The
// encoder's filtering and its adaptive choice are in png_filter_kernels.h, the
// decoder's unfiltering in png_unfilter_kernels.h.
#ifndef CODERS_PNG_FILTER_H
#define CODERS_PNG_FILTER_H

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

#endif
