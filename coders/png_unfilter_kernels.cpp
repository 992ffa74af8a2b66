// PNG row unfiltering. Sub, Average and Paeth are serial from pixel to pixel;
// the wide forms work one pixel at a time with the channels side by side in
// a register, Up works 16 bytes at a time.
#include "coders/png_unfilter_kernels.h"

#include <cstdint>
#include <cstring>

#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#endif

#include "coders/png_filter.h"

namespace
{
// Bytes [from, bytes) one at a time; the bytes before from are done.
void UnfilterBytes(unsigned int filter, unsigned char *row, const unsigned char *previous,
                   std::size_t from, std::size_t bytes, unsigned int bpp)
{
  for (std::size_t i = from; i < bytes; i++)
  {
    const unsigned int a = i >= bpp ? row[i - bpp] : 0;
    const unsigned int b = previous[i];
    const unsigned int c = i >= bpp ? previous[i - bpp] : 0;
    row[i] = static_cast<unsigned char>(row[i] + PNGPredictor(filter, a, b, c));
  }
}

#ifdef QUARLE_X86_KERNELS
inline __m128i Load4(const unsigned char *p)
{
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

inline __m128i Load3(const unsigned char *p)
{
  std::int32_t v = 0;
  std::memcpy(&v, p, 3);
  return _mm_cvtsi32_si128(v);
}

inline void Store4(unsigned char *p, __m128i v)
{
  const std::int32_t bits = _mm_cvtsi128_si32(v);
  std::memcpy(p, &bits, 4);
}

inline void Store3(unsigned char *p, __m128i v)
{
  const std::int32_t bits = _mm_cvtsi128_si32(v);
  std::memcpy(p, &bits, 3);
}

inline __m128i Absolute16(__m128i v)
{
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// The Paeth predictor of the low eight bytes of a, b and c.
inline __m128i PaethBytes(__m128i a8, __m128i b8, __m128i c8)
{
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_unpacklo_epi8(a8, zero), b = _mm_unpacklo_epi8(b8, zero),
                c = _mm_unpacklo_epi8(c8, zero);
  const __m128i p = _mm_sub_epi16(b, c);
  const __m128i q = _mm_sub_epi16(a, c);
  const __m128i pa = Absolute16(p);
  const __m128i pb = Absolute16(q);
  const __m128i pc = Absolute16(_mm_add_epi16(p, q));
  const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
  const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_c, c), _mm_andnot_si128(take_c, b));
  const __m128i predictor = _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
  return _mm_packus_epi16(predictor, predictor);
}

// One pixel step of each serial filter. The state is the pixel to the left,
// except for Average, which keeps its complement: with ~v = 255 - v the
// floor of (a + b) / 2 is ~avg(~a, ~b), where avg rounds up, so the next
// complement is avg(~a, ~b) - x and the step is two instructions long.
// NextAbove takes the byte above in the form the state has.
struct SubStep
{
  static __m128i Start() { return _mm_setzero_si128(); }
  static __m128i Next(__m128i a, __m128i x, __m128i, __m128i) { return _mm_add_epi8(a, x); }
  static __m128i NextAbove(__m128i a, __m128i x, __m128i, __m128i) { return _mm_add_epi8(a, x); }
  static __m128i Out(__m128i a) { return a; }
};

struct AverageStep
{
  static __m128i Start() { return _mm_set1_epi8(-1); }
  static __m128i Next(__m128i not_a, __m128i x, __m128i b, __m128i)
  {
    return _mm_sub_epi8(_mm_avg_epu8(not_a, _mm_xor_si128(b, _mm_set1_epi8(-1))), x);
  }
  // b as the state holds it: its complement.
  static __m128i NextAbove(__m128i not_a, __m128i x, __m128i not_b, __m128i)
  {
    return _mm_sub_epi8(_mm_avg_epu8(not_a, not_b), x);
  }
  static __m128i Out(__m128i not_a) { return _mm_xor_si128(not_a, _mm_set1_epi8(-1)); }
};

struct PaethStep
{
  static __m128i Start() { return _mm_setzero_si128(); }
  static __m128i Next(__m128i a, __m128i x, __m128i b, __m128i c)
  {
    return _mm_add_epi8(x, PaethBytes(a, b, c));
  }
  static __m128i NextAbove(__m128i a, __m128i x, __m128i b, __m128i c) { return Next(a, x, b, c); }
  static __m128i Out(__m128i a) { return a; }
};

// One row being unfiltered: the state of its last pixel and the byte above
// that pixel.
struct Lane
{
  unsigned char *row;
  const unsigned char *previous;
  __m128i state, c;
};

template <typename Step> Lane StartLane(unsigned char *row, const unsigned char *previous)
{
  return Lane{row, previous, Step::Start(), _mm_setzero_si128()};
}

// Four bytes per pixel: each pixel is loaded and stored whole.
template <typename Step> inline void Pixel4(Lane &lane, std::size_t i)
{
  const __m128i b = Load4(lane.previous + i);
  lane.state = Step::Next(lane.state, Load4(lane.row + i), b, lane.c);
  lane.c = b;
  Store4(lane.row + i, Step::Out(lane.state));
}

template <typename Step>
void UnfilterPixels4(unsigned char *row, const unsigned char *previous, std::size_t bytes)
{
  Lane lane = StartLane<Step>(row, previous);
  for (std::size_t i = 0; i + 4 <= bytes; i += 4)
    Pixel4<Step>(lane, i);
}

// Two rows, the second below the first, a pixel apart: the two serial
// chains overlap in the processor.
template <typename Step>
void UnfilterPairs4(unsigned char *first, const unsigned char *previous, unsigned char *second,
                    std::size_t bytes)
{
  Lane upper = StartLane<Step>(first, previous), lower = StartLane<Step>(second, first);
  if (bytes < 4)
    return;
  Pixel4<Step>(upper, 0);
  for (std::size_t i = 4; i + 4 <= bytes; i += 4)
  {
    Pixel4<Step>(upper, i);
    Pixel4<Step>(lower, i - 4);
  }
  Pixel4<Step>(lower, bytes - 4);
}

// Three bytes per pixel: single pixels through three-byte loads and stores,
// or five pixels gathered into one register by shifting each in from the
// top and stored as 16 bytes that start with the byte before them, which is
// already final. A group needs a byte before it and 16 bytes from its start.
template <typename Step> QUARLE_TARGET_SSSE3 inline void Pixel3(Lane &lane, std::size_t i)
{
  const __m128i b = Load3(lane.previous + i);
  lane.state = Step::Next(lane.state, Load3(lane.row + i), b, lane.c);
  lane.c = b;
  Store3(lane.row + i, Step::Out(lane.state));
}

template <typename Step> QUARLE_TARGET_SSSE3 inline __m128i Group3(Lane &lane, std::size_t i)
{
  __m128i gathered = _mm_slli_si128(lane.state, 13);
#pragma GCC unroll 5
  for (std::size_t k = 0; k < 15; k += 3)
  {
    const __m128i b = Load4(lane.previous + i + k);
    lane.state = Step::Next(lane.state, Load4(lane.row + i + k), b, lane.c);
    lane.c = b;
    gathered = _mm_alignr_epi8(lane.state, gathered, 3);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(lane.row + i - 1), Step::Out(gathered));
  return gathered;
}

// The same for a row right below one that has just finished the group:
// above holds bytes i - 1 to i + 14 of it in the state's form, and they come
// from the register, not from the stores still on their way to memory.
template <typename Step>
QUARLE_TARGET_SSSE3 inline __m128i GroupBelow3(Lane &lane, std::size_t i, __m128i above)
{
  __m128i gathered = _mm_slli_si128(lane.state, 13);
  const __m128i b[5] = {_mm_srli_si128(above, 1), _mm_srli_si128(above, 4),
                        _mm_srli_si128(above, 7), _mm_srli_si128(above, 10),
                        _mm_srli_si128(above, 13)};
#pragma GCC unroll 5
  for (std::size_t k = 0; k < 5; k++)
  {
    lane.state = Step::NextAbove(lane.state, Load4(lane.row + i + 3 * k), b[k], lane.c);
    lane.c = b[k];
    gathered = _mm_alignr_epi8(lane.state, gathered, 3);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(lane.row + i - 1), Step::Out(gathered));
  return gathered;
}

// The rest of a row from byte i: groups while they fit, then single pixels.
template <typename Step>
QUARLE_TARGET_SSSE3 void Finish3(Lane &lane, std::size_t i, std::size_t bytes)
{
  for (; i >= 1 && i + 16 <= bytes; i += 15)
    (void)Group3<Step>(lane, i);
  for (; i + 3 <= bytes; i += 3)
    Pixel3<Step>(lane, i);
}

template <typename Step>
QUARLE_TARGET_SSSE3 void UnfilterPixels3(unsigned char *row, const unsigned char *previous,
                                         std::size_t bytes)
{
  Lane lane = StartLane<Step>(row, previous);
  if (bytes < 3)
    return;
  Pixel3<Step>(lane, 0);
  Finish3<Step>(lane, 3, bytes);
}

// Two rows, the second a group behind the first.
template <typename Step>
QUARLE_TARGET_SSSE3 void UnfilterPairs3(unsigned char *first, const unsigned char *previous,
                                        unsigned char *second, std::size_t bytes)
{
  if (bytes < 3 + 15 + 16)
  {
    UnfilterPixels3<Step>(first, previous, bytes);
    UnfilterPixels3<Step>(second, first, bytes);
    return;
  }
  Lane upper = StartLane<Step>(first, previous), lower = StartLane<Step>(second, first);
  Pixel3<Step>(upper, 0);
  __m128i above = Group3<Step>(upper, 3);
  Pixel3<Step>(lower, 0);
  std::size_t i = 3;
  for (; i + 15 + 16 <= bytes; i += 15)
  {
    const __m128i next = Group3<Step>(upper, i + 15);
    (void)GroupBelow3<Step>(lower, i, above);
    above = next;
  }
  Finish3<Step>(upper, i + 15, bytes);
  Finish3<Step>(lower, i, bytes);
}

template <typename Step>
bool UnfilterPairs(unsigned char *first, const unsigned char *previous, unsigned char *second,
                   std::size_t bytes, unsigned int bpp)
{
  if (bpp == 4)
  {
    UnfilterPairs4<Step>(first, previous, second, bytes);
    return true;
  }
  if (bpp == 3 && cpu::CpuFeaturesInUse().ssse3)
  {
    UnfilterPairs3<Step>(first, previous, second, bytes);
    return true;
  }
  return false;
}

template <typename Step>
bool UnfilterPixels(unsigned char *row, const unsigned char *previous, std::size_t bytes,
                    unsigned int bpp)
{
  if (bpp == 4)
  {
    UnfilterPixels4<Step>(row, previous, bytes);
    return true;
  }
  if (bpp == 3 && cpu::CpuFeaturesInUse().ssse3)
  {
    UnfilterPixels3<Step>(row, previous, bytes);
    return true;
  }
  return false;
}
#endif

} // namespace

void png_unfilter::UnfilterRowPair(unsigned int filter, unsigned char *first,
                                   const unsigned char *previous, unsigned char *second,
                                   std::size_t bytes, unsigned int bpp)
{
#ifdef QUARLE_X86_KERNELS
  if (bpp != 0 && bytes % bpp == 0)
  {
    if (filter == PNGFilterAverage &&
        UnfilterPairs<AverageStep>(first, previous, second, bytes, bpp))
      return;
    if (filter == PNGFilterPaeth && UnfilterPairs<PaethStep>(first, previous, second, bytes, bpp))
      return;
  }
#endif
  UnfilterRow(filter, first, previous, bytes, bpp);
  UnfilterRow(filter, second, first, bytes, bpp);
}

void png_unfilter::UnfilterRowPlain(unsigned int filter, unsigned char *row,
                                    const unsigned char *previous, std::size_t bytes,
                                    unsigned int bpp)
{
  UnfilterBytes(filter, row, previous, 0, bytes, bpp);
}

void png_unfilter::UnfilterRow(unsigned int filter, unsigned char *row,
                               const unsigned char *previous, std::size_t bytes, unsigned int bpp)
{
#ifdef QUARLE_X86_KERNELS
  // Whole pixels only: a row of 8-bit samples is always a whole number of
  // them; anything else goes byte by byte.
  const bool whole = bpp != 0 && bytes % bpp == 0;
  switch (filter)
  {
  case PNGFilterUp:
  {
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16)
    {
      const __m128i sum =
          _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(previous + i)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(row + i), sum);
    }
    UnfilterBytes(filter, row, previous, i, bytes, bpp);
    return;
  }
  case PNGFilterSub:
    if (whole && UnfilterPixels<SubStep>(row, previous, bytes, bpp))
      return;
    break;
  case PNGFilterAverage:
    if (whole && UnfilterPixels<AverageStep>(row, previous, bytes, bpp))
      return;
    break;
  case PNGFilterPaeth:
    if (whole && UnfilterPixels<PaethStep>(row, previous, bytes, bpp))
      return;
    break;
  default:
    break;
  }
#endif
  UnfilterBytes(filter, row, previous, 0, bytes, bpp);
}

void png_unfilter::UnfilterRowPairPlain(unsigned int filter, unsigned char *first,
                                        const unsigned char *previous, unsigned char *second,
                                        std::size_t bytes, unsigned int bpp)
{
  UnfilterBytes(filter, first, previous, 0, bytes, bpp);
  UnfilterBytes(filter, second, first, 0, bytes, bpp);
}
