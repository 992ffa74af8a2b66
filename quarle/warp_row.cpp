// The swirl's row kernel. Its sine and cosine are polynomials, not the C
// library's, so every pixel it writes is first shown to be the one the
// library's values give.
#include "quarle/warp_row.h"

#include <cmath>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUARLE_WARP_AVX2 1
#endif

namespace detail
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

#ifdef QUARLE_WARP_AVX2
// The blend of the swirl's per-pixel rule for a point whose 2 x 2
// neighbourhood (top the upper left pixel) lies inside the image, at
// fractions alpha and beta, when each blended sample plus a half lies further
// than edge from a whole number. False (nothing written) otherwise.
__attribute__((target("avx2"))) inline bool BlendProven(const PixelPacket *top, std::size_t columns,
                                                        double alpha, double beta, double edge,
                                                        PixelPacket *out)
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

// Why a pixel written here is the per-pixel rule's: that rule's point (u',
// v'), from the library's sine and cosine, lies within delta of (u, v) on
// each axis. When both fractions of (u, v) lie further than delta from a whole
// number, (u', v') has the same whole parts, so it takes the same branch
// (the image's edges are whole numbers) and the same four pixels, and its
// fractions (exact differences) move by at most delta each. A blend of
// samples 0..255 moves by at most 255 per unit of either fraction, and the
// two computations' roundings add under 2^-39, so a blended sample plus a
// half further than 510 delta + 2^-38 from a whole number truncates alike.
__attribute__((target("avx2"))) void SwirlRowAvx2(const WarpFrame &frame, double angle, long y,
                                                  PixelPacket *q, unsigned char *exact,
                                                  double *scratch)
{
  const std::size_t columns = frame.columns;
  const PixelPacket *source = frame.pixels + static_cast<std::size_t>(y) * columns;
  const double dy = frame.scale_y * (y - frame.center_y);
  // Points inside the circle lie within reach of the centre on either axis.
  const double reach = frame.radius + 1.0;
  // Each of u and v moves by at most the sine's and cosine's error times
  // |dx| + |dy| (divided by a scale of 1 or more), plus the roundings of the
  // two computations: under 5 units of 2^-53 of |dx| + |dy| + centre each.
  const double delta =
      2.0 * kSineError * reach + 0x1p-49 * (2.0 * reach + frame.center_x + frame.center_y);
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
  double *kept_a = scratch, *kept_sine = scratch + columns + 4,
         *kept_cosine = scratch + 2 * (columns + 4);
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
#endif
} // namespace

bool HaveSwirlRow()
{
#ifdef QUARLE_WARP_AVX2
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}

void SwirlRow(const WarpFrame &frame, double angle, long y, PixelPacket *q, unsigned char *exact,
              double *scratch)
{
#ifdef QUARLE_WARP_AVX2
  // The kernel keeps pixel positions in 32 bits.
  if (HaveSwirlRow() && frame.columns < (std::size_t{1} << 31) &&
      frame.rows < (std::size_t{1} << 31))
  {
    SwirlRowAvx2(frame, angle, y, q, exact, scratch);
    return;
  }
#endif
  (void)angle;
  (void)y;
  (void)q;
  (void)scratch;
  for (std::size_t x = 0; x < frame.columns; x++)
    exact[x] = 1;
}
} // namespace detail
