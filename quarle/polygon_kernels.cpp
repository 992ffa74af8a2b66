// The polygon fill's row kernel in its plain and AVX2 forms.
#include "quarle/polygon_kernels.h"

#include <cstdint>
#include <cstring>

#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

void polygon::PaintEdgesPlain(const PixelPacket &colour, std::span<const EdgeCoverage> pixels,
                              PixelPacket *row)
{
  for (const EdgeCoverage &pixel : pixels)
    PaintCoverage(colour, pixel.coverage, row + pixel.offset);
}

namespace
{
#ifdef QUARLE_X86_KERNELS
// The 256-bit arguments of the helpers below never cross a boundary
// compiled without AVX.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// The sample at bit shift of each of four pixel words, as doubles.
QUARLE_TARGET_AVX2 inline __m256d Samples(__m128i words, int shift)
{
  return _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(words, shift), _mm_set1_epi32(0xff)));
}

// (source * keep + under * cover) / MaxSample + 0.5, truncated, in the order
// AlphaCompositePixel takes the steps, placed back at bit shift.
QUARLE_TARGET_AVX2 inline __m128i Blend(__m256d source, __m256d under, __m256d keep, __m256d cover,
                                        int shift)
{
  const __m256d sum = _mm256_add_pd(_mm256_mul_pd(source, keep), _mm256_mul_pd(under, cover));
  const __m128i whole = _mm256_cvttpd_epi32(
      _mm256_add_pd(_mm256_div_pd(sum, _mm256_set1_pd(MaxSample)), _mm256_set1_pd(0.5)));
  return _mm_slli_epi32(_mm_and_si128(whole, _mm_set1_epi32(0xff)), shift);
}

// Four pixels at a time, a lane each: every lane takes the steps of
// PaintCoverage and AlphaCompositePixel in their order, each step rounded as
// the scalar one is (no step is fused), so the results are the same.
QUARLE_TARGET_AVX2 void PaintEdgesVector(const PixelPacket &colour,
                                         std::span<const polygon::EdgeCoverage> pixels,
                                         PixelPacket *row)
{
  static_assert(sizeof(PixelPacket) == sizeof(std::uint32_t));
  const __m256d max = _mm256_set1_pd(MaxSample);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d clear = _mm256_set1_pd(MaxSample - colour.opacity);
  const __m256d red = _mm256_set1_pd(colour.red);
  const __m256d green = _mm256_set1_pd(colour.green);
  const __m256d blue = _mm256_set1_pd(colour.blue);
  const __m128i byte = _mm_set1_epi32(0xff);
  const __m128i transparent = _mm_set1_epi32(FullyTransparent);
  constexpr int kRed = 8 * offsetof(PixelPacket, red);
  constexpr int kGreen = 8 * offsetof(PixelPacket, green);
  constexpr int kBlue = 8 * offsetof(PixelPacket, blue);
  constexpr int kOpacity = 8 * offsetof(PixelPacket, opacity);
  std::size_t i = 0;
  for (; i + 4 <= pixels.size(); i += 4)
  {
    PixelPacket *q[4];
    std::uint32_t words[4];
    for (int k = 0; k < 4; k++)
    {
      q[k] = row + pixels[i + k].offset;
      std::memcpy(&words[k], q[k], sizeof(words[k]));
    }
    const __m128i destination = _mm_loadu_si128(reinterpret_cast<const __m128i *>(words));
    const __m256d coverage = _mm256_set_pd(pixels[i + 3].coverage, pixels[i + 2].coverage,
                                           pixels[i + 1].coverage, pixels[i].coverage);
    const __m256d s = _mm256_sub_pd(max, _mm256_mul_pd(clear, coverage));
    // Lanes whose colour stays fully transparent leave their pixel alone.
    const int unpainted = _mm256_movemask_pd(_mm256_cmp_pd(s, max, _CMP_EQ_OQ));
    const __m128i under_opacity = _mm_and_si128(_mm_srli_epi32(destination, kOpacity), byte);
    const __m256d d = _mm256_cvtepi32_pd(
        _mm_andnot_si128(_mm_cmpeq_epi32(under_opacity, transparent), under_opacity));
    const __m256d cover = _mm256_div_pd(_mm256_mul_pd(_mm256_sub_pd(max, d), s), max);
    const __m256d opacity =
        _mm256_add_pd(_mm256_sub_pd(max, _mm256_add_pd(_mm256_sub_pd(max, s), cover)), half);
    const __m256d keep = _mm256_sub_pd(max, s);
    __m128i result = _mm_slli_epi32(_mm_and_si128(_mm256_cvttpd_epi32(opacity), byte), kOpacity);
    result = _mm_or_si128(result, Blend(red, Samples(destination, kRed), keep, cover, kRed));
    result = _mm_or_si128(result, Blend(green, Samples(destination, kGreen), keep, cover, kGreen));
    result = _mm_or_si128(result, Blend(blue, Samples(destination, kBlue), keep, cover, kBlue));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(words), result);
    for (int k = 0; k < 4; k++)
      if ((unpainted >> k & 1) == 0)
        std::memcpy(q[k], &words[k], sizeof(words[k]));
  }
  // The upper halves of the vector registers are cleared before the
  // baseline code that follows runs, which otherwise pays for them on every
  // instruction.
  _mm256_zeroupper();
  polygon::PaintEdgesPlain(colour, pixels.subspan(i), row);
}
#pragma GCC diagnostic pop
#endif
} // namespace

void polygon::PaintEdges(const PixelPacket &colour, std::span<const EdgeCoverage> pixels,
                         PixelPacket *row)
{
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
    return PaintEdgesVector(colour, pixels, row);
#endif
  PaintEdgesPlain(colour, pixels, row);
}
