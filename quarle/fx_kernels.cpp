// The swirl's row kernel. Its sine and cosine are polynomials, not the C
// library's, so every pixel it writes is first shown to be the one the
// library's values give.
#include "quarle/fx_kernels.h"

#include <cmath>
#include <cstdint>

#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace fx
{
namespace
{
// The polynomials serve angles up to this size; larger ones go to the caller.
constexpr double kReach = 2.0;
// How far the polynomials' sine and cosine may lie from the library's. The
// Taylor series to the 25th (sine) and 26th (cosine) power leave out less
// than 2^27/27! < 2e-20 for angles up to 2; Horner's rule in doubles adds
// under 30 roundings of sums no larger than cosh(2) < 4 (under 2e-14 all
// told); the library is within one unit in the last place (2.3e-16). 2^-40
// (9e-13) covers that forty times over.
constexpr double kSineError = 0x1p-40;

// (-1)^k / (2k + 1)! and (-1)^k / (2k)!.
struct Series
{
  double sine[13], cosine[14];
};

Series MakeSeries()
{
  Series series{};
  double term = 1.0; // 1 / n!
  for (int n = 0; n <= 27; n++)
  {
    if (n > 0)
      term /= n;
    const double signed_term = (n / 2) % 2 == 0 ? term : -term;
    if (n % 2 == 0)
      series.cosine[n / 2] = signed_term;
    else if (n / 2 < 13)
      series.sine[n / 2] = signed_term;
  }
  return series;
}

const Series kSeries = MakeSeries();

#ifdef QUARLE_X86_KERNELS
// The blend of the swirl's per-pixel rule for a point whose 2 x 2
// neighbourhood (top the upper left pixel) lies inside the image, at
// fractions alpha and beta, when each blended sample plus a half lies further
// than edge from a whole number. False (nothing written) otherwise.
QUARLE_TARGET_AVX2 inline bool BlendProven(const PixelPacket *top, std::size_t columns,
                                           double alpha, double beta, double edge, PixelPacket *out)
{
  const PixelPacket *bottom = top + columns;
  const __m256i upper =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(top)));
  const __m256i lower =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bottom)));
  const __m256d p0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(upper));
  const __m256d p1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(upper, 1));
  const __m256d p2 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(lower));
  const __m256d p3 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(lower, 1));
  const __m256d a = _mm256_set1_pd(alpha), not_a = _mm256_set1_pd(1.0 - alpha);
  const __m256d b = _mm256_set1_pd(beta), not_b = _mm256_set1_pd(1.0 - beta);
  // beta * ((1 - alpha) p2 + alpha p3) + (1 - beta) * ((1 - alpha) p0 + alpha p1) + 0.5
  const __m256d near =
      _mm256_mul_pd(b, _mm256_add_pd(_mm256_mul_pd(not_a, p2), _mm256_mul_pd(a, p3)));
  const __m256d far =
      _mm256_mul_pd(not_b, _mm256_add_pd(_mm256_mul_pd(not_a, p0), _mm256_mul_pd(a, p1)));
  const __m256d value = _mm256_add_pd(_mm256_add_pd(near, far), _mm256_set1_pd(0.5));
  const __m256d fraction = _mm256_sub_pd(value, _mm256_floor_pd(value));
  const __m256d clear =
      _mm256_and_pd(_mm256_cmp_pd(fraction, _mm256_set1_pd(edge), _CMP_GT_OQ),
                    _mm256_cmp_pd(fraction, _mm256_set1_pd(1.0 - edge), _CMP_LT_OQ));
  if (_mm256_movemask_pd(clear) != 0xf)
    return false;
  const __m128i words = _mm256_cvttpd_epi32(value);
  const __m128i halves = _mm_packus_epi32(words, words);
  const __m128i bytes = _mm_packus_epi16(halves, halves);
  const int packed = _mm_cvtsi128_si32(bytes);
  static_assert(sizeof(PixelPacket) == sizeof(packed));
  __builtin_memcpy(out, &packed, sizeof(packed));
  return true;
}

// The delta below: each of u and v moves by at most the sine's and cosine's
// error times |dx| + |dy| (divided by a scale of 1 or more), plus the
// roundings of the two computations: under 5 units of 2^-53 of |dx| + |dy| +
// centre each. Points inside the circle lie within reach of the centre on
// either axis.
inline double SwirlOffsetError(const WarpFrame &frame)
{
  const double reach = frame.radius + 1.0;
  return 2.0 * kSineError * reach + 0x1p-49 * (2.0 * reach + frame.center_x + frame.center_y);
}

// Why a pixel written here is the per-pixel rule's: that rule's point (u',
// v'), from the library's sine and cosine, lies within delta of (u, v) on
// each axis. When both fractions of (u, v) lie further than delta from a whole
// number, (u', v') has the same whole parts, so it takes the same branch
// (the image's edges are whole numbers) and the same four pixels, and its
// fractions (exact differences) move by at most delta each. A blend of
// samples 0..255 moves by at most 255 per unit of either fraction, and the
// two computations' roundings add under 2^-39, so a blended sample plus a
// half further than 510 delta + 2^-38 from a whole number truncates alike.
QUARLE_TARGET_AVX2 void SwirlRowAvx2(const WarpFrame &frame, double angle, long y, PixelPacket *q,
                                     unsigned char *exact, double *scratch)
{
  const std::size_t columns = frame.columns;
  const PixelPacket *source = frame.pixels + static_cast<std::size_t>(y) * columns;
  const double dy = frame.scale_y * (y - frame.center_y);
  const double delta = SwirlOffsetError(frame);
  const double edge = 510.0 * delta + 0x1p-38;
  // Division by a scale of 1 leaves a number as it is.
  const bool divide_x = frame.scale_x != 1.0, divide_y = frame.scale_y != 1.0;
  const __m256d scale_x = _mm256_set1_pd(frame.scale_x), scale_y = _mm256_set1_pd(frame.scale_y);
  const __m256d center_x = _mm256_set1_pd(frame.center_x),
                center_y = _mm256_set1_pd(frame.center_y);
  const __m256d dy4 = _mm256_set1_pd(dy), dy_squared = _mm256_set1_pd(dy * dy);
  const __m256d limit = _mm256_set1_pd(frame.radius * frame.radius);
  const __m256d radius = _mm256_set1_pd(frame.radius), turn = _mm256_set1_pd(angle);
  const __m256d one = _mm256_set1_pd(1.0), reach_a = _mm256_set1_pd(kReach);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d zero = _mm256_setzero_pd(), low = _mm256_set1_pd(delta),
                high = _mm256_set1_pd(1.0 - delta);
  const __m256d last_x = _mm256_set1_pd(static_cast<double>(columns) - 1.0);
  const __m256d last_y = _mm256_set1_pd(static_cast<double>(frame.rows) - 1.0);
  alignas(32) double alphas[4], betas[4];
  alignas(16) std::int32_t xs[4], ys[4];
  // Pixels x and columns - x lie at the same distance, with the same angle:
  // the right half is made first and keeps its angles, sines and cosines for
  // the left half.
  const std::size_t half = columns / 2;
  double *kept_a = scratch, *kept_sine = scratch + columns + 8,
         *kept_cosine = scratch + 2 * (columns + 8);
  for (int pass = 0; pass < 2; pass++)
  {
    const std::size_t begin = pass == 0 ? half : 0, end = pass == 0 ? columns : half;
    for (std::size_t x0 = begin; x0 < end; x0 += 4)
    {
      const std::size_t count = end - x0 < 4 ? end - x0 : 4;
      const double first = static_cast<double>(x0);
      const __m256d at = _mm256_set_pd(first + 3.0, first + 2.0, first + 1.0, first);
      const __m256d dx = _mm256_mul_pd(scale_x, _mm256_sub_pd(at, center_x));
      const __m256d d = _mm256_add_pd(_mm256_mul_pd(dx, dx), dy_squared);
      const int inside = _mm256_movemask_pd(_mm256_cmp_pd(d, limit, _CMP_LT_OQ));
      if (inside == 0)
      {
        for (std::size_t i = 0; i < count; i++)
        {
          q[x0 + i] = source[x0 + i];
          exact[x0 + i] = 0;
        }
        continue;
      }
      __m256d a, sine, cosine;
      // Lane i of a left block mirrors column columns - x0 - i, kept by the
      // right half (columns - x0 - i >= half + 1 for the block's lanes).
      if (pass == 1 && x0 > 0 && x0 + 3 <= columns)
      {
        const std::size_t mirror = columns - x0 - 3;
        a = _mm256_permute4x64_pd(_mm256_loadu_pd(kept_a + mirror), 0x1b);
        sine = _mm256_permute4x64_pd(_mm256_loadu_pd(kept_sine + mirror), 0x1b);
        cosine = _mm256_permute4x64_pd(_mm256_loadu_pd(kept_cosine + mirror), 0x1b);
      }
      else
      {
        // f = 1 - sqrt(d) / radius, a = angle f f.
        const __m256d f = _mm256_sub_pd(one, _mm256_div_pd(_mm256_sqrt_pd(d), radius));
        a = _mm256_mul_pd(_mm256_mul_pd(turn, f), f);
        const __m256d a2 = _mm256_mul_pd(a, a);
        sine = _mm256_set1_pd(kSeries.sine[12]);
        for (int k = 11; k >= 0; k--)
          sine = _mm256_add_pd(_mm256_mul_pd(sine, a2), _mm256_set1_pd(kSeries.sine[k]));
        sine = _mm256_mul_pd(sine, a);
        cosine = _mm256_set1_pd(kSeries.cosine[13]);
        for (int k = 12; k >= 0; k--)
          cosine = _mm256_add_pd(_mm256_mul_pd(cosine, a2), _mm256_set1_pd(kSeries.cosine[k]));
        if (pass == 0)
        {
          _mm256_storeu_pd(kept_a + x0, a);
          _mm256_storeu_pd(kept_sine + x0, sine);
          _mm256_storeu_pd(kept_cosine + x0, cosine);
        }
      }
      // u = (cos a dx - sin a dy) / x scale + centre x, v = (sin a dx + cos a dy) / y scale +
      // centre y.
      __m256d u = _mm256_sub_pd(_mm256_mul_pd(cosine, dx), _mm256_mul_pd(sine, dy4));
      __m256d v = _mm256_add_pd(_mm256_mul_pd(sine, dx), _mm256_mul_pd(cosine, dy4));
      if (divide_x)
        u = _mm256_div_pd(u, scale_x);
      if (divide_y)
        v = _mm256_div_pd(v, scale_y);
      u = _mm256_add_pd(u, center_x);
      v = _mm256_add_pd(v, center_y);
      // Points with 0 <= u < last x and 0 <= v < last y, the angle in the
      // polynomials' reach and both fractions clear of whole numbers.
      const __m256d whole_x = _mm256_floor_pd(u), whole_y = _mm256_floor_pd(v);
      const __m256d alpha = _mm256_sub_pd(u, whole_x), beta = _mm256_sub_pd(v, whole_y);
      __m256d proven = _mm256_cmp_pd(_mm256_and_pd(a, magnitude), reach_a, _CMP_LE_OQ);
      proven = _mm256_and_pd(proven, _mm256_cmp_pd(u, zero, _CMP_GE_OQ));
      proven = _mm256_and_pd(proven, _mm256_cmp_pd(u, last_x, _CMP_LT_OQ));
      proven = _mm256_and_pd(proven, _mm256_cmp_pd(v, zero, _CMP_GE_OQ));
      proven = _mm256_and_pd(proven, _mm256_cmp_pd(v, last_y, _CMP_LT_OQ));
      proven = _mm256_and_pd(proven, _mm256_cmp_pd(alpha, low, _CMP_GT_OQ));
      proven = _mm256_and_pd(proven, _mm256_cmp_pd(alpha, high, _CMP_LT_OQ));
      proven = _mm256_and_pd(proven, _mm256_cmp_pd(beta, low, _CMP_GT_OQ));
      proven = _mm256_and_pd(proven, _mm256_cmp_pd(beta, high, _CMP_LT_OQ));
      const int served = _mm256_movemask_pd(proven) & inside;
      _mm256_store_pd(alphas, alpha);
      _mm256_store_pd(betas, beta);
      // Whole parts of points that passed lie in 0..columns - 2 and 0..rows - 2.
      _mm_store_si128(reinterpret_cast<__m128i *>(xs),
                      _mm256_cvttpd_epi32(_mm256_and_pd(whole_x, proven)));
      _mm_store_si128(reinterpret_cast<__m128i *>(ys),
                      _mm256_cvttpd_epi32(_mm256_and_pd(whole_y, proven)));
      for (std::size_t i = 0; i < count; i++)
      {
        const std::size_t x = x0 + i;
        if ((inside & (1 << i)) == 0)
        {
          q[x] = source[x];
          exact[x] = 0;
          continue;
        }
        const bool done = (served & (1 << i)) != 0 &&
                          BlendProven(frame.pixels + static_cast<std::size_t>(ys[i]) * columns +
                                          static_cast<std::size_t>(xs[i]),
                                      columns, alphas[i], betas[i], edge, q + x);
        exact[x] = done ? 0 : 1;
      }
    }
  }
}

// GCC 12 takes the placeholder operands of the unmasked AVX-512 intrinsics for
// values read before they are set.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The pixel at each of the eight offsets and its right neighbour, as eight
// bytes a lane.
QUARLE_TARGET_AVX512DQ inline __m512i LoadPairs(const PixelPacket *pixels, const long long *at)
{
  const auto pair = [pixels, at](int i)
  {
    long long bytes;
    __builtin_memcpy(&bytes, pixels + at[i], sizeof(bytes));
    return bytes;
  };
  const __m256i low = _mm256_set_epi64x(pair(3), pair(2), pair(1), pair(0));
  const __m256i high = _mm256_set_epi64x(pair(7), pair(6), pair(5), pair(4));
  return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// How far the blend in singles may lie from the same blend in doubles (at the
// same fractions): the fractions and their complements rounded to singles
// (2^-24 each, times samples up to 255, for each axis: under 4.6e-5), and
// seven roundings of values below 256 (2^-17 each: under 5.4e-5). 2^-12
// covers that more than twice over; the doubles' own roundings are far
// smaller.
constexpr double kSingleBlendError = 0x1p-12;

// The first byte of every four-byte lane.
constexpr __mmask64 kLowBytes = 0x1111111111111111ull;

// Byte indices for the blend in singles. The pairs are eight bytes a pixel:
// the left pixel's four samples, then the right one's. left[pair] puts
// sample 2 pair of the left pixels in the low byte of lanes 0-7 and sample
// 2 pair + 1 in lanes 8-15, right[pair] the same of the right pixels; pack
// gathers each pixel's four rounded samples from the two results.
struct SampleIndex
{
  alignas(64) unsigned char left[2][64];
  alignas(64) unsigned char right[2][64];
  alignas(64) unsigned char pack[64];
};

SampleIndex MakeSampleIndex()
{
  SampleIndex index{};
  for (int pair = 0; pair < 2; pair++)
    for (int lane = 0; lane < 16; lane++)
    {
      const int pixel = lane % 8, sample = 2 * pair + lane / 8;
      index.left[pair][4 * lane] = static_cast<unsigned char>(8 * pixel + sample);
      index.right[pair][4 * lane] = static_cast<unsigned char>(8 * pixel + 4 + sample);
    }
  for (int pixel = 0; pixel < 8; pixel++)
    for (int sample = 0; sample < 4; sample++)
      index.pack[4 * pixel + sample] =
          static_cast<unsigned char>(64 * (sample / 2) + 4 * (pixel + 8 * (sample % 2)));
  return index;
}

const SampleIndex kSamples = MakeSampleIndex();

// The sine and cosine of the angle at squared distance d from the centre:
// f = 1 - sqrt(d) / radius and a = turn f f as the per-pixel rule has them,
// then the series to the 19th and 20th powers. Where beyond, lanes whose
// angle lies outside the series' reach get a sine that is not a number.
QUARLE_TARGET_AVX512DQ_FMA inline void SineCosine(__m512d d, __m512d radius, __m512d turn,
                                                  bool beyond, __m512d *sine, __m512d *cosine)
{
  const __m512d f = _mm512_sub_pd(_mm512_set1_pd(1.0), _mm512_div_pd(_mm512_sqrt_pd(d), radius));
  const __m512d a = _mm512_mul_pd(_mm512_mul_pd(turn, f), f);
  const __m512d a2 = _mm512_mul_pd(a, a);
  __m512d s = _mm512_set1_pd(kSeries.sine[9]);
  for (int k = 8; k >= 0; k--)
    s = _mm512_fmadd_pd(s, a2, _mm512_set1_pd(kSeries.sine[k]));
  s = _mm512_mul_pd(s, a);
  __m512d c = _mm512_set1_pd(kSeries.cosine[10]);
  for (int k = 9; k >= 0; k--)
    c = _mm512_fmadd_pd(c, a2, _mm512_set1_pd(kSeries.cosine[k]));
  if (beyond)
  {
    const __mmask8 far = _mm512_cmp_pd_mask(_mm512_abs_pd(a), _mm512_set1_pd(kReach), _CMP_NLE_UQ);
    s = _mm512_mask_blend_pd(far, s, _mm512_set1_pd(std::nan("")));
  }
  *sine = s;
  *cosine = c;
}

// The eight-lane form of SwirlRowAvx2, with the same proof for every pixel it
// writes; one lane is one pixel throughout. The differences, each inside the
// error that proof allows: the sine and cosine stop at the 19th and 20th
// powers (for angles up to 2 the rest is under 5e-14) and are summed with
// fused multiply-adds; the turned offsets are multiplied by the scales'
// reciprocals (two more roundings of 2^-53 each, within the 2^-49 allowed);
// the blend is made in singles, so its edge grows by kSingleBlendError. A
// lane whose angle lies beyond the polynomials' reach gets a sine that is not
// a number, so that no test passes it.
QUARLE_TARGET_AVX512BW_DQ_VL_VBMI_FMA void SwirlRowAvx512(const WarpFrame &frame, double angle,
                                                          long y, PixelPacket *q,
                                                          unsigned char *exact, double *scratch)
{
  const std::size_t columns = frame.columns;
  const PixelPacket *source = frame.pixels + static_cast<std::size_t>(y) * columns;
  const double dy = frame.scale_y * (y - frame.center_y);
  const double delta = SwirlOffsetError(frame);
  const float edge = static_cast<float>(510.0 * delta + kSingleBlendError);
  const bool divide_x = frame.scale_x != 1.0, divide_y = frame.scale_y != 1.0;
  // Inside the circle 0 <= f <= 1, so no angle is larger than the turn.
  const bool beyond = !(std::fabs(angle) <= kReach);
  const __m512d scale_x = _mm512_set1_pd(frame.scale_x);
  const __m512d inverse_x = _mm512_set1_pd(1.0 / frame.scale_x),
                inverse_y = _mm512_set1_pd(1.0 / frame.scale_y);
  const __m512d center_x = _mm512_set1_pd(frame.center_x),
                center_y = _mm512_set1_pd(frame.center_y);
  const __m512d dy8 = _mm512_set1_pd(dy), dy_squared = _mm512_set1_pd(dy * dy);
  const __m512d limit = _mm512_set1_pd(frame.radius * frame.radius);
  const __m512d radius = _mm512_set1_pd(frame.radius), turn = _mm512_set1_pd(angle);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d zero = _mm512_setzero_pd(), low = _mm512_set1_pd(delta),
                high = _mm512_set1_pd(1.0 - delta);
  const __m512 low_edge = _mm512_set1_ps(edge), high_edge = _mm512_set1_ps(1.0f - edge);
  const __m512 one_single = _mm512_set1_ps(1.0f), half_single = _mm512_set1_ps(0.5f);
  const __m512d last_x = _mm512_set1_pd(static_cast<double>(columns) - 1.0);
  const __m512d last_y = _mm512_set1_pd(static_cast<double>(frame.rows) - 1.0);
  const __m512d before_last_x = _mm512_sub_pd(last_x, one),
                before_last_y = _mm512_sub_pd(last_y, one);
  const __m512d row_length = _mm512_set1_pd(static_cast<double>(columns));
  const __m512d lanes = _mm512_set_pd(7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0, 0.0);
  const __m512i reverse = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  double *kept_sine = scratch + columns + 8, *kept_cosine = scratch + 2 * (columns + 8);
  const std::size_t half = columns / 2;
  // The sines and cosines of the right half first, apart from the rest, so
  // that their long chains of multiply-adds overlap freely.
  for (std::size_t x0 = half; x0 < columns; x0 += 8)
  {
    const __m512d at = _mm512_add_pd(_mm512_set1_pd(static_cast<double>(x0)), lanes);
    const __m512d dx = _mm512_mul_pd(scale_x, _mm512_sub_pd(at, center_x));
    const __m512d d = _mm512_add_pd(_mm512_mul_pd(dx, dx), dy_squared);
    if (_mm512_cmp_pd_mask(d, limit, _CMP_LT_OQ) == 0)
      continue;
    __m512d sine, cosine;
    SineCosine(d, radius, turn, beyond, &sine, &cosine);
    _mm512_storeu_pd(kept_sine + x0, sine);
    _mm512_storeu_pd(kept_cosine + x0, cosine);
  }
  for (int pass = 0; pass < 2; pass++)
  {
    const std::size_t begin = pass == 0 ? half : 0, end = pass == 0 ? columns : half;
    for (std::size_t x0 = begin; x0 < end; x0 += 8)
    {
      const std::size_t count = end - x0 < 8 ? end - x0 : 8;
      const __mmask8 valid = static_cast<__mmask8>((1u << count) - 1);
      const __m256i original = _mm256_maskz_loadu_epi32(valid, source + x0);
      const __m512d at = _mm512_add_pd(_mm512_set1_pd(static_cast<double>(x0)), lanes);
      const __m512d dx = _mm512_mul_pd(scale_x, _mm512_sub_pd(at, center_x));
      const __m512d d = _mm512_add_pd(_mm512_mul_pd(dx, dx), dy_squared);
      const __mmask8 inside = _mm512_mask_cmp_pd_mask(valid, d, limit, _CMP_LT_OQ);
      if (inside == 0)
      {
        _mm256_mask_storeu_epi32(q + x0, valid, original);
        _mm_mask_storeu_epi8(exact + x0, valid, _mm_setzero_si128());
        continue;
      }
      __m512d sine, cosine;
      // Lane i of a left block mirrors column columns - x0 - i (> half for
      // the block's lanes); the first block's lane 0 has no mirror.
      if (pass == 0)
      {
        sine = _mm512_loadu_pd(kept_sine + x0);
        cosine = _mm512_loadu_pd(kept_cosine + x0);
      }
      else if (x0 > 0)
      {
        const std::size_t mirror = columns - x0 - 7;
        sine = _mm512_permutexvar_pd(reverse, _mm512_loadu_pd(kept_sine + mirror));
        cosine = _mm512_permutexvar_pd(reverse, _mm512_loadu_pd(kept_cosine + mirror));
      }
      else
        SineCosine(d, radius, turn, beyond, &sine, &cosine);
      __m512d u = _mm512_fmsub_pd(cosine, dx, _mm512_mul_pd(sine, dy8));
      __m512d v = _mm512_fmadd_pd(sine, dx, _mm512_mul_pd(cosine, dy8));
      if (divide_x)
        u = _mm512_mul_pd(u, inverse_x);
      if (divide_y)
        v = _mm512_mul_pd(v, inverse_y);
      u = _mm512_add_pd(u, center_x);
      v = _mm512_add_pd(v, center_y);
      const __m512d whole_x = _mm512_roundscale_pd(u, _MM_FROUND_TO_NEG_INF),
                    whole_y = _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF);
      const __m512d alpha = _mm512_sub_pd(u, whole_x), beta = _mm512_sub_pd(v, whole_y);
      // The tests are independent, so that they overlap.
      const __mmask8 across =
          _mm512_cmp_pd_mask(u, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(u, last_x, _CMP_LT_OQ) &
          _mm512_cmp_pd_mask(alpha, low, _CMP_GT_OQ) & _mm512_cmp_pd_mask(alpha, high, _CMP_LT_OQ);
      const __mmask8 down =
          _mm512_cmp_pd_mask(v, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(v, last_y, _CMP_LT_OQ) &
          _mm512_cmp_pd_mask(beta, low, _CMP_GT_OQ) & _mm512_cmp_pd_mask(beta, high, _CMP_LT_OQ);
      __mmask8 proven = inside & across & down;
      __m256i packed = _mm256_setzero_si256();
      if (proven != 0)
      {
        // Each lane's upper left pixel and its right neighbour, then the two
        // below them, as eight bytes. Lanes that failed a test read inside
        // the image too: their whole parts are held in 0..columns - 2 and
        // 0..rows - 2 (a proven lane means there are two of each), which
        // keeps the reads from waiting on the tests. Not a number becomes 0.
        const __m512d held_x = _mm512_min_pd(_mm512_max_pd(whole_x, zero), before_last_x);
        const __m512d held_y = _mm512_min_pd(_mm512_max_pd(whole_y, zero), before_last_y);
        alignas(64) long long at_pixel[8];
        _mm512_store_si512(at_pixel,
                           _mm512_cvttpd_epi64(_mm512_fmadd_pd(held_y, row_length, held_x)));
        const __m512i top = LoadPairs(frame.pixels, at_pixel);
        const __m512i bottom = LoadPairs(frame.pixels + columns, at_pixel);
        // The blend in singles, two samples at a time: lanes 0-7 hold one
        // sample of the eight pixels, lanes 8-15 the next.
        const __m256 alpha_single = _mm512_cvtpd_ps(alpha), beta_single = _mm512_cvtpd_ps(beta);
        const __m512 a = _mm512_insertf32x8(_mm512_castps256_ps512(alpha_single), alpha_single, 1);
        const __m512 b = _mm512_insertf32x8(_mm512_castps256_ps512(beta_single), beta_single, 1);
        const __m512 not_a = _mm512_sub_ps(one_single, a), not_b = _mm512_sub_ps(one_single, b);
        __mmask16 clear = 0xffff;
        __m512i words[2];
        for (int pair = 0; pair < 2; pair++)
        {
          const __m512 p0 = _mm512_cvtepi32_ps(_mm512_maskz_permutexvar_epi8(
              kLowBytes, _mm512_load_si512(kSamples.left[pair]), top));
          const __m512 p1 = _mm512_cvtepi32_ps(_mm512_maskz_permutexvar_epi8(
              kLowBytes, _mm512_load_si512(kSamples.right[pair]), top));
          const __m512 p2 = _mm512_cvtepi32_ps(_mm512_maskz_permutexvar_epi8(
              kLowBytes, _mm512_load_si512(kSamples.left[pair]), bottom));
          const __m512 p3 = _mm512_cvtepi32_ps(_mm512_maskz_permutexvar_epi8(
              kLowBytes, _mm512_load_si512(kSamples.right[pair]), bottom));
          const __m512 near = _mm512_fmadd_ps(a, p3, _mm512_mul_ps(not_a, p2));
          const __m512 far = _mm512_fmadd_ps(a, p1, _mm512_mul_ps(not_a, p0));
          const __m512 value =
              _mm512_add_ps(_mm512_fmadd_ps(b, near, _mm512_mul_ps(not_b, far)), half_single);
          // The value's distance above its whole part.
          const __m512 fraction = _mm512_reduce_ps(value, _MM_FROUND_TO_NEG_INF);
          clear &= _mm512_cmp_ps_mask(fraction, low_edge, _CMP_GT_OQ) &
                   _mm512_cmp_ps_mask(fraction, high_edge, _CMP_LT_OQ);
          words[pair] = _mm512_cvttps_epi32(value);
        }
        packed = _mm512_castsi512_si256(
            _mm512_permutex2var_epi8(words[0], _mm512_load_si512(kSamples.pack), words[1]));
        proven &= static_cast<__mmask8>(clear & (clear >> 8));
      }
      _mm256_mask_storeu_epi32(q + x0, valid, _mm256_mask_blend_epi32(proven, original, packed));
      _mm_mask_storeu_epi8(exact + x0, valid,
                           _mm_maskz_set1_epi8(static_cast<__mmask16>(inside & ~proven), 1));
    }
  }
}
#pragma GCC diagnostic pop
#endif
} // namespace

namespace
{
bool EightLanesRun()
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  return features.avx512f && features.avx512dq && features.avx512vl && features.avx512bw &&
         features.avx512vbmi && features.fma;
}
} // namespace

bool SwirlRowVectorRuns()
{
#ifdef QUARLE_X86_KERNELS
  return cpu::CpuFeaturesInUse().avx2;
#else
  return false;
#endif
}

bool SwirlRowPlain(const WarpFrame &, double, long, PixelPacket *, unsigned char *, double *)
{
  return false;
}

bool SwirlRow(const WarpFrame &frame, double angle, long y, PixelPacket *q, unsigned char *exact,
              double *scratch)
{
#ifdef QUARLE_X86_KERNELS
  // The kernel keeps pixel positions in 32 bits.
  if (SwirlRowVectorRuns() && frame.columns < (std::size_t{1} << 31) &&
      frame.rows < (std::size_t{1} << 31))
  {
    if (EightLanesRun())
      SwirlRowAvx512(frame, angle, y, q, exact, scratch);
    else
      SwirlRowAvx2(frame, angle, y, q, exact, scratch);
    return true;
  }
#endif
  return SwirlRowPlain(frame, angle, y, q, exact, scratch);
}
} // namespace fx
