// The blends and transposes of the shears: vector forms for AVX-512 and AVX2,
// chosen by the processor's features, and the plain forms with the same
// results.
#include "quarle/shear_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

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
// The same loops built for AVX2.
QUARLE_TARGET_AVX2 std::size_t LeadingRunAvx2(const PixelPacket *p, std::size_t count,
                                              std::uint32_t word)
{
  return LeadingRunLoop(p, count, word);
}

QUARLE_TARGET_AVX2 std::size_t TrailingRunAvx2(const PixelPacket *p, std::size_t count,
                                               std::uint32_t word)
{
  return TrailingRunLoop(p, count, word);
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

// The blends two pixels at a time in single precision. The single-precision
// value of a sample plus a half lies within 2^-13 of the exact one (its
// weights, products, sum and scaling each round once by at most 2^-24 of a
// value below 2^16 or, after the scaling, 2^8), and so does the double one;
// where it is further than 2^-10 from a whole number both truncate alike,
// and a pixel closer to one is blended again in double precision.
QUARLE_TARGET_AVX2 void BlendRunVector(const PixelPacket *source, const PixelPacket *previous,
                                       std::size_t count, double alpha, PixelPacket *out)
{
  const __m256 source_weight = _mm256_set1_ps(static_cast<float>(alpha));
  const __m256 previous_weight = _mm256_set1_ps(static_cast<float>(255.0 - alpha));
  const __m256 scale = _mm256_set1_ps(1.0f / 255.0f), half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f), limit = _mm256_set1_ps(1.0f / 1024.0f);
  // The opacity bytes, taken from the previous pixels.
  const __m128i opacity = _mm_set_epi8(0, 0, 0, 0, 0, 0, 0, 0, -128, 0, 0, 0, -128, 0, 0, 0);
  std::size_t i = 0;
  // Eight pixels a step. The sample plus a half, scaled by 1024 (exactly),
  // is truncated once: its top bits are the sample and its low ten bits tell
  // how near it lies to a whole number. A pixel whose red, green or blue
  // lies within 2^-9 of one (a band that holds the one above) is blended
  // again in double precision.
  const __m256 fixed = _mm256_set1_ps(1024.0f);
  const __m256i two = _mm256_set1_epi32(2), low_bits = _mm256_set1_epi32(1023);
  const __m256i four = _mm256_set1_epi32(4);
  const __m256i colour_lanes = _mm256_setr_epi32(-1, -1, -1, 0, -1, -1, -1, 0);
  const __m256i opacity_bytes = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; i + 8 <= count; i += 8)
  {
    __m256i values[4], near[4];
    for (int j = 0; j < 4; j++)
    {
      const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(source + i + 2 * j));
      const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(previous + i + 2 * j));
      const __m256 v = _mm256_add_ps(
          _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(s)), source_weight),
          _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(p)), previous_weight));
      const __m256 t = _mm256_add_ps(_mm256_mul_ps(v, scale), half);
      const __m256i k = _mm256_cvttps_epi32(_mm256_mul_ps(t, fixed));
      near[j] = _mm256_and_si256(
          _mm256_cmpgt_epi32(four, _mm256_and_si256(_mm256_add_epi32(k, two), low_bits)),
          colour_lanes);
      values[j] = _mm256_srli_epi32(k, 10);
    }
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(_mm256_packus_epi32(values[0], values[1]),
                                                        _mm256_packus_epi32(values[2], values[3])),
                                    order);
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(previous + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                        _mm256_blendv_epi8(bytes, p, opacity_bytes));
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(near[0], near[1]), _mm256_or_si256(near[2], near[3]));
    if (_mm256_testz_si256(any, any))
      continue;
    for (int j = 0; j < 4; j++)
    {
      const int close = _mm256_movemask_ps(_mm256_castsi256_ps(near[j]));
      const std::size_t at = i + 2 * static_cast<std::size_t>(j);
      if ((close & 0x0f) != 0)
        BlendExact(source[at], alpha, previous[at], &out[at]);
      if ((close & 0xf0) != 0)
        BlendExact(source[at + 1], alpha, previous[at + 1], &out[at + 1]);
    }
  }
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

// The blend of a sample truncates v / 255 + 0.5 (each step rounded in double
// precision), where v is the weighted sum; that only grows with v, so the
// result is at least m exactly when v reaches the least double that gives m:
// the thresholds for m = 1..255, found once by walking down from
// 255 (m - 0.5), which gives m exactly.
const double *BlendThresholds()
{
  static const std::vector<double> thresholds = []
  {
    auto blend = [](double v) { return static_cast<int>(v / 255.0 + 0.5); };
    std::vector<double> table(257);
    table[0] = -HUGE_VAL;
    table[256] = HUGE_VAL;
    for (int m = 1; m < 256; m++)
    {
      double v = 255.0 * (m - 0.5);
      while (blend(std::nextafter(v, -HUGE_VAL)) >= m)
        v = std::nextafter(v, -HUGE_VAL);
      table[static_cast<std::size_t>(m)] = v;
    }
    return table;
  }();
  return thresholds.data();
}

// GCC's wide conversions pass an undefined operand it then warns about.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The samples of values in the lanes of near settled in double precision: the
// single-precision value lies within 2^-13 of the exact one and within 2^-9 of
// the whole number m the fixed point rounds to, so the blend is m or m - 1,
// and the weighted sum, formed with the products and the sum of Blend, each
// rounded alone, against the threshold of m tells which.
QUARLE_TARGET_AVX512F __m512i SettleNearSamples(__m512i sources, __m512i previouses,
                                                __m512i fixed_points, __mmask16 near, double alpha,
                                                __m512i values)
{
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m512d source_weight = _mm512_set1_pd(alpha);
  const __m512d previous_weight = _mm512_set1_pd(255.0 - alpha);
  const __m512i whole = _mm512_srli_epi32(_mm512_add_epi32(fixed_points, _mm512_set1_epi32(2)), 10);
  const double *thresholds = BlendThresholds();
  __mmask16 below = 0;
  for (int h = 0; h < 2; h++)
  {
    const __mmask8 lanes = static_cast<__mmask8>(near >> (8 * h));
    if (lanes == 0)
      continue;
    const __m256i s =
        h == 0 ? _mm512_castsi512_si256(sources) : _mm512_extracti64x4_epi64(sources, 1);
    const __m256i p =
        h == 0 ? _mm512_castsi512_si256(previouses) : _mm512_extracti64x4_epi64(previouses, 1);
    const __m256i m = h == 0 ? _mm512_castsi512_si256(whole) : _mm512_extracti64x4_epi64(whole, 1);
    const __m512d v = _mm512_add_round_pd(
        _mm512_mul_round_pd(_mm512_cvtepi32_pd(s), source_weight, kRound),
        _mm512_mul_round_pd(_mm512_cvtepi32_pd(p), previous_weight, kRound), kRound);
    const __m512d threshold =
        _mm512_mask_i32gather_pd(_mm512_setzero_pd(), lanes, m, thresholds, 8);
    below |= static_cast<__mmask16>(
        static_cast<unsigned>(_mm512_mask_cmp_pd_mask(lanes, v, threshold, _CMP_LT_OQ)) << (8 * h));
  }
  const __m512i settled = _mm512_mask_mov_epi32(values, near, whole);
  return _mm512_mask_sub_epi32(settled, below, settled, _mm512_set1_epi32(1));
}
#pragma GCC diagnostic pop

// GCC's wide conversions pass an undefined operand it then warns about.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The blends in 512-bit registers, four pixels (sixteen samples) to one: the
// same single-precision sums as BlendRunVector, with the products and the
// scaling fused (which rounds less, so its bound holds) and the same
// truncation; samples in the same band are settled in double precision.
QUARLE_TARGET_AVX512BW void BlendRunWide(const PixelPacket *source, const PixelPacket *previous,
                                         std::size_t count, double alpha, PixelPacket *out)
{
  const __m512 source_weight = _mm512_set1_ps(static_cast<float>(alpha));
  const __m512 previous_weight = _mm512_set1_ps(static_cast<float>(255.0 - alpha));
  const __m512 scale = _mm512_set1_ps(1.0f / 255.0f), half = _mm512_set1_ps(0.5f);
  const __m512 fixed = _mm512_set1_ps(1024.0f);
  const __m512i two = _mm512_set1_epi32(2), low_bits = _mm512_set1_epi32(1023);
  const __m512i four = _mm512_set1_epi32(4);
  // Red, green and blue lanes; the opacity bytes come from the previous pixels.
  const __mmask16 colour_lanes = 0x7777;
  const __m128i opacity = _mm_set1_epi32(static_cast<int>(0xff000000u));
  std::size_t i = 0;
  // Sixteen pixels a step: four groups of four, packed to bytes together.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i opacity_bytes = _mm512_set1_epi32(static_cast<int>(0xff000000u));
  for (; i + 16 <= count; i += 16)
  {
    __m512i values[4];
    __mmask16 near[4];
    __m512i sources[4], previouses[4], fixed_points[4];
    for (int j = 0; j < 4; j++)
    {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + i + 4 * j));
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(previous + i + 4 * j));
      sources[j] = _mm512_cvtepu8_epi32(s);
      previouses[j] = _mm512_cvtepu8_epi32(p);
      const __m512 v =
          _mm512_fmadd_ps(_mm512_cvtepi32_ps(sources[j]), source_weight,
                          _mm512_mul_ps(_mm512_cvtepi32_ps(previouses[j]), previous_weight));
      const __m512 t = _mm512_fmadd_ps(v, scale, half);
      fixed_points[j] = _mm512_cvttps_epi32(_mm512_mul_ps(t, fixed));
      near[j] = _mm512_mask_cmplt_epi32_mask(
          colour_lanes, _mm512_and_si512(_mm512_add_epi32(fixed_points[j], two), low_bits), four);
      values[j] = _mm512_srli_epi32(fixed_points[j], 10);
    }
    if ((near[0] | near[1] | near[2] | near[3]) != 0)
      for (int j = 0; j < 4; j++)
        if (near[j] != 0)
          values[j] = SettleNearSamples(sources[j], previouses[j], fixed_points[j], near[j], alpha,
                                        values[j]);
    const __m512i bytes = _mm512_permutexvar_epi32(
        order, _mm512_packus_epi16(_mm512_packus_epi32(values[0], values[1]),
                                   _mm512_packus_epi32(values[2], values[3])));
    const __m512i p = _mm512_loadu_si512(previous + i);
    _mm512_storeu_si512(out + i, _mm512_ternarylogic_epi32(opacity_bytes, p, bytes, 0xca));
  }
  for (; i + 4 <= count; i += 4)
  {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + i));
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(previous + i));
    const __m512 v = _mm512_fmadd_ps(
        _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(s)), source_weight,
        _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(p)), previous_weight));
    const __m512 t = _mm512_fmadd_ps(v, scale, half);
    const __m512i k = _mm512_cvttps_epi32(_mm512_mul_ps(t, fixed));
    const __mmask16 near = _mm512_mask_cmplt_epi32_mask(
        colour_lanes, _mm512_and_si512(_mm512_add_epi32(k, two), low_bits), four);
    const __m128i bytes = _mm512_cvtepi32_epi8(_mm512_srli_epi32(k, 10));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_blendv_epi8(bytes, p, opacity));
    if (near == 0)
      continue;
    for (std::size_t j = 0; j < 4; j++)
      if ((near >> (4 * j) & 0x7) != 0)
        BlendExact(source[i + j], alpha, previous[i + j], &out[i + j]);
  }
  BlendRunVector(source + i, previous + i, count - i, alpha, out + i);
}
#pragma GCC diagnostic pop

// The widest blend the processor runs: 2 for AVX-512, 1 for AVX2, else 0.
int BlendKernel()
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  return features.avx512f && features.avx512bw ? 2 : features.avx2 ? 1 : 0;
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
