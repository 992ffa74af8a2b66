// The blends and transposes of the shears: vector forms for AVX-512 and AVX2,
// chosen by the processor's features, and the plain forms with the same
// results.
#include "quarle/shear_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "quarle/cpu.h"
#include "quarle/rowloop.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

using shear::Blend;
using shear::BlendRunPlain;
using shear::TransposePlain;

namespace
{
// Pixels compared a step by the scans below: a whole number of vector
// registers, so each step is a few wide compares.
constexpr std::size_t kScanStep = 16;

// True when the kScanStep pixels from p are all the colour word.
inline bool StepIsColour(const PixelPacket *p, std::uint32_t word)
{
  std::uint32_t differ = 0;
  for (std::size_t j = 0; j < kScanStep; j++)
    differ |= detail::PackPixel(p[j]) ^ word;
  return differ == 0;
}
} // namespace

namespace
{
// How many of the count pixels from p, from the first on, are the colour
// word.
[[gnu::always_inline]] inline std::size_t LeadingRunLoop(const PixelPacket *p, std::size_t count,
                                                         std::uint32_t word)
{
  std::size_t i = 0;
  while (i + kScanStep <= count && StepIsColour(p + i, word))
    i += kScanStep;
  while (i < count && detail::PackPixel(p[i]) == word)
    i++;
  return i;
}

// How many of the count pixels from p, from the last back, are the colour
// word.
[[gnu::always_inline]] inline std::size_t TrailingRunLoop(const PixelPacket *p, std::size_t count,
                                                          std::uint32_t word)
{
  std::size_t i = 0;
  while (i + kScanStep <= count && StepIsColour(p + count - i - kScanStep, word))
    i += kScanStep;
  while (i < count && detail::PackPixel(p[count - 1 - i]) == word)
    i++;
  return i;
}

#ifdef QUARLE_X86_KERNELS
// True when the kScanStep pixels from p are all the colour (the word in
// every lane of colour): two compares of eight pixels.
QUARLE_TARGET_AVX2 inline bool StepIsColourAvx2(const PixelPacket *p, __m256i colour)
{
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 8));
  const __m256i differ = _mm256_or_si256(_mm256_xor_si256(a, colour), _mm256_xor_si256(b, colour));
  return _mm256_testz_si256(differ, differ) != 0;
}

// The same scans in AVX2 registers.
QUARLE_TARGET_AVX2 std::size_t LeadingRunAvx2(const PixelPacket *p, std::size_t count,
                                              std::uint32_t word)
{
  static_assert(kScanStep == 16);
  const __m256i colour = _mm256_set1_epi32(static_cast<int>(word));
  std::size_t i = 0;
  while (i + kScanStep <= count && StepIsColourAvx2(p + i, colour))
    i += kScanStep;
  while (i < count && detail::PackPixel(p[i]) == word)
    i++;
  return i;
}

QUARLE_TARGET_AVX2 std::size_t TrailingRunAvx2(const PixelPacket *p, std::size_t count,
                                               std::uint32_t word)
{
  const __m256i colour = _mm256_set1_epi32(static_cast<int>(word));
  std::size_t i = 0;
  while (i + kScanStep <= count && StepIsColourAvx2(p + count - i - kScanStep, colour))
    i += kScanStep;
  while (i < count && detail::PackPixel(p[count - 1 - i]) == word)
    i++;
  return i;
}
#endif
} // namespace

std::size_t shear::LeadingRun(const PixelPacket *p, std::size_t count, std::uint32_t word)
{
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
    return LeadingRunAvx2(p, count, word);
#endif
  return LeadingRunPlain(p, count, word);
}

std::size_t shear::LeadingRunPlain(const PixelPacket *p, std::size_t count, std::uint32_t word)
{
  return LeadingRunLoop(p, count, word);
}

std::size_t shear::TrailingRun(const PixelPacket *p, std::size_t count, std::uint32_t word)
{
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
    return TrailingRunAvx2(p, count, word);
#endif
  return TrailingRunPlain(p, count, word);
}

std::size_t shear::TrailingRunPlain(const PixelPacket *p, std::size_t count, std::uint32_t word)
{
  return TrailingRunLoop(p, count, word);
}

// count blends of source[i] over previous[i] into out[i].
void shear::BlendRunPlain(const PixelPacket *source, const PixelPacket *previous, std::size_t count,
                          double alpha, PixelPacket *out)
{
  for (std::size_t i = 0; i < count; i++)
    out[i] = Blend(source[i], alpha, previous[i]);
}

namespace
{
#ifdef QUARLE_X86_KERNELS
// One blend in double precision, all samples at once: the same products,
// sum, quotient and truncation as Blend.
QUARLE_TARGET_AVX2 inline void BlendExact(const PixelPacket &source, double alpha,
                                          const PixelPacket &previous, PixelPacket *out)
{
  std::int32_t s, p;
  std::memcpy(&s, &source, sizeof(s));
  std::memcpy(&p, &previous, sizeof(p));
  const __m256d sd = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(s)));
  const __m256d pd = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(p)));
  const __m256d v = _mm256_add_pd(_mm256_mul_pd(sd, _mm256_set1_pd(alpha)),
                                  _mm256_mul_pd(pd, _mm256_set1_pd(255.0 - alpha)));
  const __m256d t = _mm256_add_pd(_mm256_div_pd(v, _mm256_set1_pd(255.0)), _mm256_set1_pd(0.5));
  const __m128i words = _mm_packus_epi32(_mm256_cvttpd_epi32(t), _mm_setzero_si128());
  std::int32_t q = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
  q = (q & 0x00ffffff) | (p & static_cast<std::int32_t>(0xff000000u));
  std::memcpy(out, &q, sizeof(q));
}

// Four samples (the low four bytes of source and of previous) blended as
// BlendExact blends them, truncated to four words.
QUARLE_TARGET_AVX2 inline __m128i BlendExactFour(__m128i source, __m128i previous,
                                                 __m256d source_weight, __m256d previous_weight)
{
  const __m256d v = _mm256_add_pd(
      _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_cvtepu8_epi32(source)), source_weight),
      _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_cvtepu8_epi32(previous)), previous_weight));
  return _mm256_cvttpd_epi32(
      _mm256_add_pd(_mm256_div_pd(v, _mm256_set1_pd(255.0)), _mm256_set1_pd(0.5)));
}

// The blends of the eight pixels from source over those from previous into
// out, each as BlendExact makes it (the same operations on each red, green
// and blue), without a branch: the colour samples of each four pixels are
// gathered into twelve bytes and blended four at a time, and the opacity
// comes from the previous pixels. Cheaper than BlendExact pixel by pixel
// where most of the eight need the double form.
QUARLE_TARGET_AVX2 inline void BlendExactEight(const PixelPacket *source, double alpha,
                                               const PixelPacket *previous, PixelPacket *out)
{
  const __m256d source_weight = _mm256_set1_pd(alpha);
  const __m256d previous_weight = _mm256_set1_pd(255.0 - alpha);
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0,
                                          1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(previous));
  const __m256i s_colours =
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(source)), gather);
  const __m256i p_colours = _mm256_shuffle_epi8(p, gather);
  __m128i lanes[2];
  for (int h = 0; h < 2; h++)
  {
    const __m128i sh =
        h == 0 ? _mm256_castsi256_si128(s_colours) : _mm256_extracti128_si256(s_colours, 1);
    const __m128i ph =
        h == 0 ? _mm256_castsi256_si128(p_colours) : _mm256_extracti128_si256(p_colours, 1);
    const __m128i first = BlendExactFour(sh, ph, source_weight, previous_weight);
    const __m128i second = BlendExactFour(_mm_srli_si128(sh, 4), _mm_srli_si128(ph, 4),
                                          source_weight, previous_weight);
    const __m128i third = BlendExactFour(_mm_srli_si128(sh, 8), _mm_srli_si128(ph, 8),
                                         source_weight, previous_weight);
    lanes[h] = _mm_packus_epi16(_mm_packus_epi32(first, second),
                                _mm_packus_epi32(third, _mm_setzero_si128()));
  }
  const __m256i colours = _mm256_shuffle_epi8(_mm256_set_m128i(lanes[1], lanes[0]), spread);
  _mm256_storeu_si256(
      reinterpret_cast<__m256i *>(out),
      _mm256_blendv_epi8(colours, p, _mm256_set1_epi32(static_cast<int>(0xff000000u))));
}

// Pixels of a step that the double form redoes one by one; a step with more
// is redone whole by BlendExactEight (as for weights near one half, where
// about every other sample lies near a whole number).
constexpr int kFewNearPixels = 2;

// The weight of the fixed-point blends below, for alpha in 0..255 (usable
// false otherwise).
struct FixedWeight
{
  bool usable, swap;
  short weight;
  // The product's fraction plus a half (its low fifteen bits plus 2^14) plus
  // shift - 2^14 is below near_limit where it lies within band of a whole
  // number: shift is 2^14 + band, near_limit 2 band.
  short shift, near_limit;
};

inline FixedWeight MakeFixedWeight(double alpha)
{
  if (!(alpha >= 0.0 && alpha <= 255.0))
    return {false, false, 0, 0, 0};
  // 255 - alpha is exact for alpha above 127.5.
  const bool swap = alpha > 127.5;
  const double scaled = (swap ? 255.0 - alpha : alpha) / 255.0 * 32768.0;
  const double rounded = std::nearbyint(scaled);
  const int band = static_cast<int>(std::ceil(255.0 * std::fabs(rounded - scaled))) + 2;
  return {true, swap, static_cast<short>(rounded), static_cast<short>(0x4000 + band),
          static_cast<short>(2 * band)};
}

// The blends eight pixels at a time in sixteen-bit fixed point; answers how
// many were done. Blend's value is, but for its roundings, base + (other -
// base) * weight + 1/2, with base the previous pixel and weight alpha / 255
// or, where that is above one half, base the source pixel and weight (255 -
// alpha) / 255. The weight is taken as w / 2^15 (w at most 2^14), which moves
// the product by |other - base| * e / 2^15 at most, e being how far w lies
// from 2^15 weight; the double sums of Blend move it by far less than
// 2^-15. So the product plus a half, rounded down (as the multiply-high with
// rounding gives it), is the blend's whole part but where it lies within
// band = 255 e + 2 units of 2^-15 of a whole number, which the product's low
// bits tell: a pixel whose red, green or blue lies so near one is blended
// again in double precision. The opacity comes from the previous pixels.
QUARLE_TARGET_AVX2 std::size_t BlendRunFixed(const PixelPacket *source, const PixelPacket *previous,
                                             std::size_t count, double alpha, PixelPacket *out)
{
  const FixedWeight fixed = MakeFixedWeight(alpha);
  if (!fixed.usable)
    return 0;
  const PixelPacket *base = fixed.swap ? source : previous;
  const PixelPacket *other = fixed.swap ? previous : source;
  const __m256i weight = _mm256_set1_epi16(fixed.weight);
  const __m256i shift = _mm256_set1_epi16(fixed.shift);
  const __m256i fraction_bits = _mm256_set1_epi16(0x7fff);
  const __m256i near_limit = _mm256_set1_epi16(fixed.near_limit);
  // Red, green and blue of each pixel's four sixteen-bit lanes.
  const __m256i colour_lanes = _mm256_set1_epi64x(0x0000ffffffffffff);
  const __m256i opacity_bytes = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8)
  {
    __m256i results[2], near[2];
    for (int h = 0; h < 2; h++)
    {
      const __m256i b = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + i + 4 * h)));
      const __m256i o = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(other + i + 4 * h)));
      const __m256i difference = _mm256_sub_epi16(o, b);
      const __m256i low = _mm256_mullo_epi16(difference, weight);
      near[h] = _mm256_cmpgt_epi16(near_limit,
                                   _mm256_and_si256(_mm256_add_epi16(low, shift), fraction_bits));
      results[h] = _mm256_add_epi16(b, _mm256_mulhrs_epi16(difference, weight));
    }
    // The pack interleaves the halves of the two vectors; the permute puts
    // pixels 0-7 back in order.
    const __m256i bytes =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(results[0], results[1]), 0xd8);
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(previous + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                        _mm256_blendv_epi8(bytes, p, opacity_bytes));
    const __m256i any = _mm256_and_si256(_mm256_or_si256(near[0], near[1]), colour_lanes);
    if (_mm256_testz_si256(any, any))
      continue;
    // One bit for each pixel with no sample near a whole number.
    unsigned clear_pixels = 0;
    for (int h = 0; h < 2; h++)
      clear_pixels |=
          static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(
              _mm256_cmpeq_epi64(_mm256_and_si256(near[h], colour_lanes), _mm256_setzero_si256()))))
          << (4 * h);
    if (__builtin_popcount(~clear_pixels & 0xffu) > kFewNearPixels)
    {
      BlendExactEight(source + i, alpha, previous + i, out + i);
      continue;
    }
    for (int h = 0; h < 2; h++)
    {
      const unsigned close =
          static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(near[h], colour_lanes)));
      for (std::size_t k = 0; k < 4; k++)
        if ((close >> (8 * k) & 0xff) != 0)
        {
          const std::size_t at = i + 4 * static_cast<std::size_t>(h) + k;
          BlendExact(source[at], alpha, previous[at], &out[at]);
        }
    }
  }
  return i;
}

// The blends: eight pixels at a time in fixed point, then two at a time in
// single precision. The single-precision value of a sample plus a half lies
// within 2^-13 of the exact one (its weights, products, sum and scaling each
// round once by at most 2^-24 of a value below 2^16 or, after the scaling,
// 2^8), and so does the double one; where it is further than 2^-10 from a
// whole number both truncate alike, and a pixel closer to one is blended
// again in double precision.
QUARLE_TARGET_AVX2 void BlendRunVector(const PixelPacket *source, const PixelPacket *previous,
                                       std::size_t count, double alpha, PixelPacket *out)
{
  const __m256 source_weight = _mm256_set1_ps(static_cast<float>(alpha));
  const __m256 previous_weight = _mm256_set1_ps(static_cast<float>(255.0 - alpha));
  const __m256 scale = _mm256_set1_ps(1.0f / 255.0f), half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f), limit = _mm256_set1_ps(1.0f / 1024.0f);
  // The opacity bytes, taken from the previous pixels.
  const __m128i opacity = _mm_set_epi8(0, 0, 0, 0, 0, 0, 0, 0, -128, 0, 0, 0, -128, 0, 0, 0);
  std::size_t i = BlendRunFixed(source, previous, count, alpha, out);
  for (; i + 2 <= count; i += 2)
  {
    const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(source + i));
    const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(previous + i));
    const __m256 v =
        _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(s)), source_weight),
                      _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(p)), previous_weight));
    const __m256 t = _mm256_add_ps(_mm256_mul_ps(v, scale), half);
    const __m256 f = _mm256_floor_ps(t);
    const __m256 d = _mm256_min_ps(_mm256_sub_ps(t, f), _mm256_sub_ps(_mm256_add_ps(f, one), t));
    const int close = _mm256_movemask_ps(_mm256_cmp_ps(d, limit, _CMP_LE_OQ));
    const __m256i values = _mm256_cvttps_epi32(f);
    const __m128i words =
        _mm_packus_epi32(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1));
    const __m128i bytes = _mm_blendv_epi8(_mm_packus_epi16(words, words), p, opacity);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), bytes);
    if ((close & 0x07) != 0)
      BlendExact(source[i], alpha, previous[i], &out[i]);
    if ((close & 0x70) != 0)
      BlendExact(source[i + 1], alpha, previous[i + 1], &out[i + 1]);
  }
  BlendRunPlain(source + i, previous + i, count - i, alpha, out + i);
}

// GCC's wide conversions pass an undefined operand it then warns about.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The blends of BlendRunFixed in 512-bit registers, sixteen pixels a step;
// the rest as BlendRunVector makes them.
QUARLE_TARGET_AVX512BW void BlendRunWide(const PixelPacket *source, const PixelPacket *previous,
                                         std::size_t count, double alpha, PixelPacket *out)
{
  std::size_t i = 0;
  const FixedWeight fixed = MakeFixedWeight(alpha);
  if (fixed.usable)
  {
    const PixelPacket *base = fixed.swap ? source : previous;
    const PixelPacket *other = fixed.swap ? previous : source;
    const __m512i weight = _mm512_set1_epi16(fixed.weight);
    const __m512i shift = _mm512_set1_epi16(fixed.shift);
    const __m512i fraction_bits = _mm512_set1_epi16(0x7fff);
    const __m512i near_limit = _mm512_set1_epi16(fixed.near_limit);
    // Red, green and blue of each pixel's four sixteen-bit lanes, and the
    // opacity bytes of each pixel.
    constexpr __mmask32 kColourLanes = 0x77777777u;
    constexpr __mmask64 kOpacityBytes = 0x8888888888888888ull;
    // The pack interleaves the vectors' 128-bit lanes, two pixels each; the
    // permute puts pixels 0-15 back in order.
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    for (; i + 16 <= count; i += 16)
    {
      __m512i results[2];
      __mmask32 near[2];
      for (int h = 0; h < 2; h++)
      {
        const __m512i b = _mm512_cvtepu8_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + i + 8 * h)));
        const __m512i o = _mm512_cvtepu8_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(other + i + 8 * h)));
        const __m512i difference = _mm512_sub_epi16(o, b);
        const __m512i low = _mm512_mullo_epi16(difference, weight);
        near[h] = _mm512_mask_cmplt_epi16_mask(
            kColourLanes, _mm512_and_si512(_mm512_add_epi16(low, shift), fraction_bits),
            near_limit);
        results[h] = _mm512_add_epi16(b, _mm512_mulhrs_epi16(difference, weight));
      }
      const __m512i bytes =
          _mm512_permutexvar_epi64(order, _mm512_packus_epi16(results[0], results[1]));
      const __m512i p = _mm512_loadu_si512(previous + i);
      _mm512_storeu_si512(out + i, _mm512_mask_blend_epi8(kOpacityBytes, bytes, p));
      if ((near[0] | near[1]) == 0)
        continue;
      for (int h = 0; h < 2; h++)
      {
        // One bit (the lowest of four) for each pixel with a sample near a
        // whole number.
        const std::uint32_t pixels = (near[h] | near[h] >> 1 | near[h] >> 2) & 0x11111111u;
        const std::size_t at = i + 8 * static_cast<std::size_t>(h);
        if (__builtin_popcount(pixels) > kFewNearPixels)
        {
          BlendExactEight(source + at, alpha, previous + at, out + at);
          continue;
        }
        for (std::size_t k = 0; k < 8; k++)
          if ((near[h] >> (4 * k) & 0xf) != 0)
            BlendExact(source[at + k], alpha, previous[at + k], &out[at + k]);
      }
    }
  }
  BlendRunVector(source + i, previous + i, count - i, alpha, out + i);
}
#pragma GCC diagnostic pop

// The widest blend the processor runs: 2 for AVX-512 (which finishes a run
// with the AVX2 form), 1 for AVX2, else 0.
int BlendKernel()
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  if (!features.avx2)
    return 0;
  return features.avx512f && features.avx512bw ? 2 : 1;
}
#endif
} // namespace

void shear::BlendRun(const PixelPacket *source, const PixelPacket *previous, std::size_t count,
                     double alpha, PixelPacket *out)
{
#ifdef QUARLE_X86_KERNELS
  switch (BlendKernel())
  {
  case 2:
    return BlendRunWide(source, previous, count, alpha, out);
  case 1:
    return BlendRunVector(source, previous, count, alpha, out);
  default:
    break;
  }
#endif
  BlendRunPlain(source, previous, count, alpha, out);
}

// to[c * to_stride + r] = from[r * from_stride + c] for rows r and columns c.
void shear::TransposePlain(const PixelPacket *from, std::size_t from_stride, PixelPacket *to,
                           std::size_t to_stride, std::size_t rows, std::size_t columns)
{
  for (std::size_t r = 0; r < rows; r++)
    for (std::size_t c = 0; c < columns; c++)
      to[c * to_stride + r] = from[r * from_stride + c];
}

namespace
{
#ifdef QUARLE_X86_KERNELS
// The same in tiles of 8 x 8 pixels, each turned in registers; the edges
// pixel by pixel.
QUARLE_TARGET_AVX2 void TransposeTiles(const PixelPacket *from, std::size_t from_stride,
                                       PixelPacket *to, std::size_t to_stride, std::size_t rows,
                                       std::size_t columns)
{
  const std::size_t whole_rows = rows / 8 * 8, whole_columns = columns / 8 * 8;
  for (std::size_t r = 0; r < whole_rows; r += 8)
    for (std::size_t c = 0; c < whole_columns; c += 8)
    {
      __m256i v[8], t[8], u[8];
      for (int i = 0; i < 8; i++)
        v[i] =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + (r + i) * from_stride + c));
      for (int i = 0; i < 8; i += 2)
      {
        t[i] = _mm256_unpacklo_epi32(v[i], v[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(v[i], v[i + 1]);
      }
      for (int i = 0; i < 8; i += 4)
      {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
      }
      for (int i = 0; i < 4; i++)
      {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + (c + i) * to_stride + r),
                            _mm256_permute2x128_si256(u[i], u[i + 4], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + (c + 4 + i) * to_stride + r),
                            _mm256_permute2x128_si256(u[i], u[i + 4], 0x31));
      }
    }
  TransposePlain(from + whole_columns, from_stride, to + whole_columns * to_stride, to_stride,
                 whole_rows, columns - whole_columns);
  TransposePlain(from + whole_rows * from_stride, from_stride, to + whole_rows, to_stride,
                 rows - whole_rows, columns);
}
#endif
} // namespace

void shear::Transpose(const PixelPacket *from, std::size_t from_stride, PixelPacket *to,
                      std::size_t to_stride, std::size_t rows, std::size_t columns)
{
#ifdef QUARLE_X86_KERNELS
  if (BlendKernel() >= 1)
    return TransposeTiles(from, from_stride, to, to_stride, rows, columns);
#endif
  TransposePlain(from, from_stride, to, to_stride, rows, columns);
}
