// The adaptive choice of the PNG encoder's row filter, from the sums of the
// row kernels.
#include "coders/png_filter.h"

#include "coders/png_filter_kernels.h"

unsigned int ChoosePNGFilter(const unsigned char *row, const unsigned char *previous,
                             std::size_t bytes, unsigned int bpp, unsigned int allowed)
{
  std::uint64_t sums[5];
  png_filter::SumFilters(row, previous, bytes, bpp, sums);
  unsigned int best = PNGFilterNone;
  bool found = false;
  for (unsigned int f = 0; f < 5; f++)
    if ((allowed & (8U << f)) != 0 && (!found || sums[f] < sums[best]))
    {
      best = f;
      found = true;
    }
  return best;
}
