// PNG row filters: sums for the adaptive choice and the filtering, 16 bytes
// at a time with SSE2 where the processor has it (every x86-64 does), one
// byte at a time otherwise and for the edges of a row. Both give the same
// bytes.
#include "coders/png_filter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
inline unsigned int Magnitude(unsigned int v)
{
  return v < 128 ? v : 256 - v;
}

inline int Absolute(int v)
{
  return v < 0 ? -v : v;
}

inline unsigned int Paeth(unsigned int a, unsigned int b, unsigned int c)
{
  const int p = static_cast<int>(b) - static_cast<int>(c);
  const int q = static_cast<int>(a) - static_cast<int>(c);
  const int pa = Absolute(p), pb = Absolute(q), pc = Absolute(p + q);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The filtered byte of x with left a, above b and above-left c.
inline unsigned char FilterByte(unsigned int filter, unsigned int x, unsigned int a, unsigned int b,
                                unsigned int c)
{
  unsigned int predictor = 0;
  switch (filter)
  {
  case PNGFilterSub:
    predictor = a;
    break;
  case PNGFilterUp:
    predictor = b;
    break;
  case PNGFilterAverage:
    predictor = (a + b) >> 1;
    break;
  case PNGFilterPaeth:
    predictor = Paeth(a, b, c);
    break;
  default:
    break;
  }
  return static_cast<unsigned char>(x - predictor);
}

// Sums (or filters) bytes [from, to) one at a time.
void SumBytes(const unsigned char *row, const unsigned char *previous, std::size_t from,
              std::size_t to, unsigned int bpp, std::uint64_t sums[5])
{
  for (std::size_t i = from; i < to; i++)
  {
    const unsigned int x = row[i], b = previous[i];
    const unsigned int a = i >= bpp ? row[i - bpp] : 0;
    const unsigned int c = i >= bpp ? previous[i - bpp] : 0;
    for (unsigned int f = 0; f < 5; f++)
      sums[f] += Magnitude(FilterByte(f, x, a, b, c));
  }
}

void FilterBytes(unsigned int filter, const unsigned char *row, const unsigned char *previous,
                 std::size_t from, std::size_t to, unsigned int bpp, unsigned char *out)
{
  for (std::size_t i = from; i < to; i++)
  {
    const unsigned int a = i >= bpp ? row[i - bpp] : 0;
    const unsigned int c = i >= bpp ? previous[i - bpp] : 0;
    out[i] = FilterByte(filter, row[i], a, previous[i], c);
  }
}

#if defined(__SSE2__)
// The floor of (a + b) / 2 for bytes.
inline __m128i AverageFloor(__m128i a, __m128i b)
{
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i Absolute16(__m128i v)
{
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// The Paeth predictor of eight pixels' bytes widened to 16 bits.
inline __m128i Paeth16(__m128i a, __m128i b, __m128i c)
{
  const __m128i p = _mm_sub_epi16(b, c);
  const __m128i q = _mm_sub_epi16(a, c);
  const __m128i pa = Absolute16(p);
  const __m128i pb = Absolute16(q);
  const __m128i pc = Absolute16(_mm_add_epi16(p, q));
  const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
  const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
  return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}

inline __m128i PaethBytes(__m128i a, __m128i b, __m128i c)
{
  const __m128i zero = _mm_setzero_si128();
  const __m128i low =
      Paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
  const __m128i high =
      Paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
  return _mm_packus_epi16(low, high);
}

// Two partial sums of the magnitudes of 16 filtered bytes.
inline __m128i SumMagnitudes(__m128i v)
{
  const __m128i zero = _mm_setzero_si128();
  return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
}

inline std::uint64_t AddHalves(__m128i v)
{
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

inline __m128i Load(const unsigned char *p)
{
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
#endif
} // namespace

void SumPNGFilters(const unsigned char *row, const unsigned char *previous, std::size_t bytes,
                   unsigned int bpp, std::uint64_t sums[5])
{
  for (unsigned int f = 0; f < 5; f++)
    sums[f] = 0;
  std::size_t i = bpp < bytes ? bpp : bytes;
  SumBytes(row, previous, 0, i, bpp, sums);
#if defined(__SSE2__)
  __m128i none = _mm_setzero_si128(), sub = none, up = none, average = none, paeth = none;
  for (; i + 16 <= bytes; i += 16)
  {
    const __m128i x = Load(row + i), a = Load(row + i - bpp);
    const __m128i b = Load(previous + i), c = Load(previous + i - bpp);
    none = _mm_add_epi64(none, SumMagnitudes(x));
    sub = _mm_add_epi64(sub, SumMagnitudes(_mm_sub_epi8(x, a)));
    up = _mm_add_epi64(up, SumMagnitudes(_mm_sub_epi8(x, b)));
    average = _mm_add_epi64(average, SumMagnitudes(_mm_sub_epi8(x, AverageFloor(a, b))));
    paeth = _mm_add_epi64(paeth, SumMagnitudes(_mm_sub_epi8(x, PaethBytes(a, b, c))));
  }
  sums[PNGFilterNone] += AddHalves(none);
  sums[PNGFilterSub] += AddHalves(sub);
  sums[PNGFilterUp] += AddHalves(up);
  sums[PNGFilterAverage] += AddHalves(average);
  sums[PNGFilterPaeth] += AddHalves(paeth);
#endif
  SumBytes(row, previous, i, bytes, bpp, sums);
}

unsigned int ChoosePNGFilter(const unsigned char *row, const unsigned char *previous,
                             std::size_t bytes, unsigned int bpp, unsigned int allowed)
{
  std::uint64_t sums[5];
  SumPNGFilters(row, previous, bytes, bpp, sums);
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

void FilterPNGRow(unsigned int filter, const unsigned char *row, const unsigned char *previous,
                  std::size_t bytes, unsigned int bpp, unsigned char *out)
{
  std::size_t i = bpp < bytes ? bpp : bytes;
  FilterBytes(filter, row, previous, 0, i, bpp, out);
#if defined(__SSE2__)
  auto store = [out](std::size_t at, __m128i v)
  { _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at), v); };
  switch (filter)
  {
  case PNGFilterNone:
    for (; i + 16 <= bytes; i += 16)
      store(i, Load(row + i));
    break;
  case PNGFilterSub:
    for (; i + 16 <= bytes; i += 16)
      store(i, _mm_sub_epi8(Load(row + i), Load(row + i - bpp)));
    break;
  case PNGFilterUp:
    for (; i + 16 <= bytes; i += 16)
      store(i, _mm_sub_epi8(Load(row + i), Load(previous + i)));
    break;
  case PNGFilterAverage:
    for (; i + 16 <= bytes; i += 16)
      store(i, _mm_sub_epi8(Load(row + i), AverageFloor(Load(row + i - bpp), Load(previous + i))));
    break;
  default:
    for (; i + 16 <= bytes; i += 16)
      store(i, _mm_sub_epi8(Load(row + i), PaethBytes(Load(row + i - bpp), Load(previous + i),
                                                      Load(previous + i - bpp))));
    break;
  }
#endif
  FilterBytes(filter, row, previous, i, bytes, bpp, out);
}
