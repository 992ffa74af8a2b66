// The PNG encoder's row filters: sums for the adaptive choice and the
// filtering, 32 bytes at a time with AVX2 where the processor has it, 16 at a
// time with SSE2 (every x86-64 has it), one byte at a time otherwise and for
// the edges of a row. All give the same bytes. Above them, the adaptive
// choice of a row's filter.
#include "coders/png_filter_kernels.h"

#include "coders/png_filter.h"
#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace
{
// Row filtering runs in stages that share one index: the first bpp bytes go one at a time because
// they have no left neighbour, then the vector loops take whole blocks from there, each starting
// where the one before it stopped, and the byte loop finishes what is left. Predictions come from
// the unfiltered rows and not from the output, so blocks can be done independently. The summing
// helpers add to what the sums already hold, so the entry points clear them first. ChoosePNGFilter
// compares the finished sums and returns a filter code.
inline unsigned int Magnitude(unsigned int v)
{
  return v < 128 ? v : 256 - v;
}

// The filtered byte of x with left a, above b and above-left c.
inline unsigned char FilterByte(unsigned int filter, unsigned int x, unsigned int a, unsigned int b,
                                unsigned int c)
{
  return static_cast<unsigned char>(x - PNGPredictor(filter, a, b, c));
}

// Sums (or filters) bytes [from, to) one at a time.
void SumBytes(const unsigned char *row, const unsigned char *previous, std::size_t from,
              std::size_t to, unsigned int bpp, std::uint64_t sums[5])
{
  for (std::size_t i = from; i < to; i++)
  {
    // The unsigned arithmetic may wrap below zero, and FilterByte then keeps the low eight bits: x
    // = 3 with a prediction of 5 gives 254, which Magnitude counts as 2.
    const unsigned int x = row[i], b = previous[i];
    // In the first pixel i - bpp would lie before the row, so the missing left and above-left
    // bytes count as zero.
    const unsigned int a = i >= bpp ? row[i - bpp] : 0;
    const unsigned int c = i >= bpp ? previous[i - bpp] : 0;
    for (unsigned int f = 0; f < 5; f++)
      sums[f] += Magnitude(FilterByte(f, x, a, b, c));
  }
}

// Takes its neighbours from row and previous and never from out, so splitting a row into ranges
// does not change the bytes. Bytes before from must still be readable, since a later range looks
// back bpp bytes into them.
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

#ifdef QUARLE_X86_KERNELS
// The floor of (a + b) / 2 for bytes.
inline __m128i AverageFloor(__m128i a, __m128i b)
{
  // The average instruction rounds up, so one is taken off where the sum is odd, which is where
  // the lowest bits differ: 3 and 4 average to 4, their exclusive or ends in a 1 bit, and the
  // result is 3.
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// All ones where x <= y, bytes read unsigned.
inline __m128i AtMost(__m128i x, __m128i y)
{
  // SSE2 orders bytes only as signed values, so the unsigned test asks whether the minimum of the
  // two is x.
  return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x);
}

// Saturating subtraction gives zero in the direction that would go negative, so the or keeps the
// other one: for 10 and 250 the two results are 0 and 240.
inline __m128i AbsoluteDifference(__m128i x, __m128i y)
{
  return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
}

// Works bit by bit, so each byte of mask must be all ones or all zeros, as the comparisons here
// make it.
inline __m128i Select(__m128i mask, __m128i yes, __m128i no)
{
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// The Paeth predictor of 16 bytes without widening: with p = b - c and
// q = a - c, |p + q| is |p| + |q| when p and q have the same sign (taken up
// to 255, which leaves every comparison as it was, since it is then at
// least |p| and |q|) and the distance between |p| and |q| otherwise.
inline __m128i PaethBytes(__m128i a, __m128i b, __m128i c)
{
  const __m128i pa = AbsoluteDifference(b, c);
  const __m128i pb = AbsoluteDifference(a, c);
  // Set where just one of b and a is at least c, that is, where the two differences have opposite
  // signs. When b or a equals c, one distance is zero and both forms of pc agree.
  const __m128i split = _mm_xor_si128(AtMost(c, b), AtMost(c, a));
  const __m128i pc = Select(split, AbsoluteDifference(pa, pb), _mm_adds_epu8(pa, pb));
  // The order of the tests settles ties as PNG requires: a, then b, then c. With a = 10, b = 20
  // and c = 15, pa and pb are 5 and pc is 0, so neither a nor b is taken and the result is 15.
  const __m128i take_a = _mm_and_si128(AtMost(pa, pb), AtMost(pa, pc));
  return Select(take_a, a, Select(AtMost(pb, pc), b, c));
}

// Two partial sums of the magnitudes of 16 filtered bytes.
inline __m128i SumMagnitudes(__m128i v)
{
  const __m128i zero = _mm_setzero_si128();
  // The unsigned minimum of v and its negation is the magnitude: 254 negates to 2, and 128 stays
  // 128. Summing differences against zero then adds up eight bytes into each 64-bit half.
  return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
}

inline std::uint64_t AddHalves(__m128i v)
{
  // The scalar move reads only the low half, so the high half is first moved down.
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

inline __m128i Load(const unsigned char *p)
{
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The same 32 bytes at a time, for processors with AVX2.
QUARLE_TARGET_AVX2 inline __m256i AverageFloor32(__m256i a, __m256i b)
{
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b),
                         _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

QUARLE_TARGET_AVX2 inline __m256i AtMost32(__m256i x, __m256i y)
{
  return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x);
}

QUARLE_TARGET_AVX2 inline __m256i AbsoluteDifference32(__m256i x, __m256i y)
{
  return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}

// The blend looks only at the top bit of each mask byte, which agrees with Select as long as mask
// bytes are all ones or all zeros. Its operands come in the order no, yes.
QUARLE_TARGET_AVX2 inline __m256i Select32(__m256i mask, __m256i yes, __m256i no)
{
  return _mm256_blendv_epi8(no, yes, mask);
}

// Follows PaethBytes step for step; a change to one must be made in the other, or the filtered
// bytes would depend on the processor.
QUARLE_TARGET_AVX2 inline __m256i PaethBytes32(__m256i a, __m256i b, __m256i c)
{
  const __m256i pa = AbsoluteDifference32(b, c);
  const __m256i pb = AbsoluteDifference32(a, c);
  const __m256i split = _mm256_xor_si256(AtMost32(c, b), AtMost32(c, a));
  const __m256i pc = Select32(split, AbsoluteDifference32(pa, pb), _mm256_adds_epu8(pa, pb));
  const __m256i take_a = _mm256_and_si256(AtMost32(pa, pb), AtMost32(pa, pc));
  return Select32(take_a, a, Select32(AtMost32(pb, pc), b, c));
}

QUARLE_TARGET_AVX2 inline __m256i SumMagnitudes32(__m256i v)
{
  const __m256i zero = _mm256_setzero_si256();
  return _mm256_sad_epu8(_mm256_min_epu8(v, _mm256_sub_epi8(zero, v)), zero);
}

QUARLE_TARGET_AVX2 inline std::uint64_t AddQuarters(__m256i v)
{
  // Folds the upper two partial sums onto the lower two, then adds the remaining pair.
  return AddHalves(_mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

QUARLE_TARGET_AVX2 inline __m256i Load32(const unsigned char *p)
{
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

QUARLE_TARGET_AVX2 inline void Store32(unsigned char *p, __m256i v)
{
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

// Adds the sums of bytes [i, ...) 32 at a time to sums; returns where it
// stopped. i is at least bpp.
QUARLE_TARGET_AVX2 std::size_t SumFilters32(const unsigned char *row, const unsigned char *previous,
                                            std::size_t i, std::size_t bytes, unsigned int bpp,
                                            std::uint64_t sums[5])
{
  __m256i none = _mm256_setzero_si256(), sub = none, up = none, average = none, paeth = none;
  for (; i + 32 <= bytes; i += 32)
  {
    // Because i is at least bpp, the loads of a and c do not start before their rows. With a small
    // bpp, a overlaps x, which is harmless as the row is only read.
    const __m256i x = Load32(row + i), a = Load32(row + i - bpp);
    const __m256i b = Load32(previous + i), c = Load32(previous + i - bpp);
    // Each 64-bit lane grows by at most 8 * 128 = 1024 a block, so overflow is out of reach.
    none = _mm256_add_epi64(none, SumMagnitudes32(x));
    sub = _mm256_add_epi64(sub, SumMagnitudes32(_mm256_sub_epi8(x, a)));
    up = _mm256_add_epi64(up, SumMagnitudes32(_mm256_sub_epi8(x, b)));
    average = _mm256_add_epi64(average, SumMagnitudes32(_mm256_sub_epi8(x, AverageFloor32(a, b))));
    paeth = _mm256_add_epi64(paeth, SumMagnitudes32(_mm256_sub_epi8(x, PaethBytes32(a, b, c))));
  }
  // Added and not assigned, because sums already holds the bytes before the first block.
  sums[PNGFilterNone] += AddQuarters(none);
  sums[PNGFilterSub] += AddQuarters(sub);
  sums[PNGFilterUp] += AddQuarters(up);
  sums[PNGFilterAverage] += AddQuarters(average);
  sums[PNGFilterPaeth] += AddQuarters(paeth);
  return i;
}

// Filters bytes [i, ...) 32 at a time; returns where it stopped. i is at
// least bpp.
QUARLE_TARGET_AVX2 std::size_t FilterRow32(unsigned int filter, const unsigned char *row,
                                           const unsigned char *previous, std::size_t i,
                                           std::size_t bytes, unsigned int bpp, unsigned char *out)
{
  // Chosen once outside the loops, so no block tests the filter again.
  switch (filter)
  {
  case PNGFilterNone:
    for (; i + 32 <= bytes; i += 32)
      Store32(out + i, Load32(row + i));
    break;
  case PNGFilterSub:
    for (; i + 32 <= bytes; i += 32)
      Store32(out + i, _mm256_sub_epi8(Load32(row + i), Load32(row + i - bpp)));
    break;
  case PNGFilterUp:
    for (; i + 32 <= bytes; i += 32)
      Store32(out + i, _mm256_sub_epi8(Load32(row + i), Load32(previous + i)));
    break;
  case PNGFilterAverage:
    for (; i + 32 <= bytes; i += 32)
      Store32(out + i, _mm256_sub_epi8(Load32(row + i), AverageFloor32(Load32(row + i - bpp),
                                                                       Load32(previous + i))));
    break;
  // Any code but the four above is filtered as Paeth.
  default:
    for (; i + 32 <= bytes; i += 32)
      Store32(out + i, _mm256_sub_epi8(Load32(row + i),
                                       PaethBytes32(Load32(row + i - bpp), Load32(previous + i),
                                                    Load32(previous + i - bpp))));
    break;
  }
  return i;
}

#endif
} // namespace

void png_filter::SumFilters(const unsigned char *row, const unsigned char *previous,
                            std::size_t bytes, unsigned int bpp, std::uint64_t sums[5])
{
  for (unsigned int f = 0; f < 5; f++)
    sums[f] = 0;
  // The first pixel, or the whole row when it is shorter than a pixel. With 120 bytes and bpp 4,
  // bytes 0 to 3 go singly, AVX2 runs from 4 to 99, SSE2 takes 100 to 115, and the last four go
  // singly.
  std::size_t i = bpp < bytes ? bpp : bytes;
  SumBytes(row, previous, 0, i, bpp, sums);
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
    i = SumFilters32(row, previous, i, bytes, bpp, sums);
  __m128i none = _mm_setzero_si128(), sub = none, up = none, average = none, paeth = none;
  // After the AVX2 loop fewer than 32 bytes remain, so this runs at most once; without AVX2 it
  // does the bulk of the row.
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
  // At most 15 bytes are left after the vector loops; without them this covers everything past the
  // first pixel.
  SumBytes(row, previous, i, bytes, bpp, sums);
}

void png_filter::FilterRow(unsigned int filter, const unsigned char *row,
                           const unsigned char *previous, std::size_t bytes, unsigned int bpp,
                           unsigned char *out)
{
  // The same split as in SumFilters: the vector loads reach back bpp bytes, so they may not start
  // earlier.
  std::size_t i = bpp < bytes ? bpp : bytes;
  FilterBytes(filter, row, previous, 0, i, bpp, out);
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
    i = FilterRow32(filter, row, previous, i, bytes, bpp, out);
  // An unaligned store, since i starts at bpp and out + i can fall on any address.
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

// Needs no split at the first pixel, because SumBytes itself puts zeros for the missing left
// bytes.
void png_filter::SumFiltersPlain(const unsigned char *row, const unsigned char *previous,
                                 std::size_t bytes, unsigned int bpp, std::uint64_t sums[5])
{
  for (unsigned int f = 0; f < 5; f++)
    sums[f] = 0;
  SumBytes(row, previous, 0, bytes, bpp, sums);
}

void png_filter::FilterRowPlain(unsigned int filter, const unsigned char *row,
                                const unsigned char *previous, std::size_t bytes, unsigned int bpp,
                                unsigned char *out)
{
  FilterBytes(filter, row, previous, 0, bytes, bpp, out);
}

unsigned int ChoosePNGFilter(const unsigned char *row, const unsigned char *previous,
                             std::size_t bytes, unsigned int bpp, unsigned int allowed)
{
  std::uint64_t sums[5];
  png_filter::SumFilters(row, previous, bytes, bpp, sums);
  // Also the answer when allowed has none of the five bits set.
  unsigned int best = PNGFilterNone;
  bool found = false;
  // found lets the first allowed filter in without comparing it to None, which may not be allowed.
  // With only Sub and Up allowed (0x30) and sums of 50 for None and 90 for both others, Sub is
  // taken first, and Up, not being smaller, does not replace it.
  for (unsigned int f = 0; f < 5; f++)
    if ((allowed & (8U << f)) != 0 && (!found || sums[f] < sums[best]))
    {
      best = f;
      found = true;
    }
  return best;
}
