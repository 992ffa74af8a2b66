// The unsharp mask's rule (UnsharpMaskImage): the wide and AVX2 forms of the
// scalar rule, the offsets that ConvolveRowFilter::PrepareSharpening runs on each
// blurred row, and their plain forms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "quarle/convolve_kernels.h"
#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace convolve
{
#ifdef QUARLE_X86_KERNELS
namespace
{
// Eight samples as doubles.
QUARLE_TARGET_AVX512F inline __m512d WidenEight(const Quantum *p)
{
  // The load takes exactly eight bytes, so eight samples must remain at p.
  return _mm512_mask_cvtepi32_pd(
      _mm512_setzero_pd(), 0xFF,
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

// The unsharp mask of count samples, eight at a time in double as
// UnsharpMaskImage's scalar rule works: blurred[i] becomes the source sample
// plus amount times its difference d from the blur where |2 d| reaches
// limit, else the source sample, rounded as RoundToQuantum rounds.
QUARLE_TARGET_AVX512F void SharpenSamplesWide(const Quantum *source, Quantum *blurred,
                                              std::size_t count, double amount, double limit)
{
  const __m512d factor = _mm512_set1_pd(amount), reach = _mm512_set1_pd(limit);
  const __m512d zero = _mm512_setzero_pd(), half = _mm512_set1_pd(0.5);
  const __m512d top = _mm512_set1_pd(255.0), two = _mm512_set1_pd(2.0);
  std::size_t i = 0;
  // Each block of blurred is read before it is overwritten, so the row is sharpened in place.
  for (; i + 8 <= count; i += 8)
  {
    const __m512d s = WidenEight(source + i);
    const __m512d d = _mm512_sub_pd(s, WidenEight(blurred + i));
    // 2d is exact for byte samples, and the ordered compare is false for a NaN limit, which keeps
    // the source. With limit 10, d = 5 gives 10 and sharpens, while d = -4 gives 8 and does not.
    const __mmask8 sharpen =
        _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_mul_pd(two, d)), reach, _CMP_GE_OQ);
    __m512d product = _mm512_mul_pd(d, factor);
    // The product rounds on its own, as in the scalar rule: no fused
    // multiply-add may take it into the sum.
    __asm__("" : "+v"(product));
    const __m512d value = _mm512_mask_add_pd(s, sharpen, s, product);
    const __mmask8 positive = _mm512_cmp_pd_mask(value, zero, _CMP_GT_OQ);
    const __mmask8 full = _mm512_cmp_pd_mask(value, top, _CMP_GE_OQ);
    // Lanes at or below zero become 0 and lanes from 255 up become 255. The rest gain a half for
    // the truncation below: 100.5 becomes 101.0, and 254.7 becomes 255.2 and then 255.
    const __m512d rounded =
        _mm512_mask_mov_pd(_mm512_maskz_add_pd(positive, value, half), full, top);
    const __m256i words = _mm512_mask_cvttpd_epi32(_mm256_setzero_si256(), 0xFF, rounded);
    // The values are already within 0..255, so the packs only narrow them. Passing the low half
    // first keeps the sample order, and the store writes just the eight low bytes.
    const __m128i shorts =
        _mm_packus_epi32(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(blurred + i), _mm_packus_epi16(shorts, shorts));
  }
  // The last one to seven samples take the same steps one by one, so a sample's result does not
  // depend on its place in the row.
  for (; i < count; i++)
  {
    const double s = source[i];
    const double d = s - blurred[i];
    double product = d * amount;
    // The empty asm makes the compiler treat product as changed here, so it cannot fuse the
    // multiplication into the addition below.
    __asm__("" : "+v"(product));
    blurred[i] = RoundToQuantum(std::fabs(2.0 * d) >= limit ? s + product : s);
  }
}

// Four samples as doubles.
QUARLE_TARGET_AVX2 inline __m256d WidenFour(const Quantum *p)
{
  std::int32_t four;
  // The copy reads exactly four bytes and asks no alignment of p.
  std::memcpy(&four, p, sizeof(four));
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
}

// Four samples of SharpenSamplesWide's rule, as whole values in the answer's
// lanes: the same steps on four lanes.
QUARLE_TARGET_AVX2 inline __m128i SharpenFour(const Quantum *source, const Quantum *blurred,
                                              __m256d factor, __m256d reach)
{
  const __m256d zero = _mm256_setzero_pd(), half = _mm256_set1_pd(0.5);
  const __m256d top = _mm256_set1_pd(255.0), two = _mm256_set1_pd(2.0);
  // All bits but the sign: and-ing with this gives the absolute value of a double.
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m256d s = WidenFour(source);
  const __m256d d = _mm256_sub_pd(s, WidenFour(blurred));
  const __m256d sharpen =
      _mm256_cmp_pd(_mm256_and_pd(_mm256_mul_pd(two, d), magnitude), reach, _CMP_GE_OQ);
  __m256d product = _mm256_mul_pd(d, factor);
  __asm__("" : "+x"(product));
  // The compare leaves all ones or all zeros in a lane, so a lane below the limit adds 0.0 and
  // stays the source sample.
  const __m256d value = _mm256_add_pd(s, _mm256_and_pd(sharpen, product));
  const __m256d rounded =
      _mm256_and_pd(_mm256_add_pd(value, half), _mm256_cmp_pd(value, zero, _CMP_GT_OQ));
  // The blend comes last so that 255 replaces each value too large for a byte. What remains is not
  // negative, so truncating it after the added half rounds to nearest.
  return _mm256_cvttpd_epi32(_mm256_blendv_pd(rounded, top, _mm256_cmp_pd(value, top, _CMP_GE_OQ)));
}

// SharpenSamplesWide with four lanes of doubles, eight samples at a time.
QUARLE_TARGET_AVX2 void SharpenSamplesAvx2(const Quantum *source, Quantum *blurred,
                                           std::size_t count, double amount, double limit)
{
  const __m256d factor = _mm256_set1_pd(amount), reach = _mm256_set1_pd(limit);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8)
  {
    // The first four answers fill the low words and the next four the high ones, which keeps the
    // samples in order.
    const __m128i words =
        _mm_packus_epi32(SharpenFour(source + i, blurred + i, factor, reach),
                         SharpenFour(source + i + 4, blurred + i + 4, factor, reach));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(blurred + i), _mm_packus_epi16(words, words));
  }
  for (; i < count; i++)
  {
    const double s = source[i];
    const double d = s - blurred[i];
    double product = d * amount;
    __asm__("" : "+x"(product));
    blurred[i] = RoundToQuantum(std::fabs(2.0 * d) >= limit ? s + product : s);
  }
}

// The rule and the offsets' way of working one pair out (single steps kept
// apart, as the vector steps are).
Quantum SharpenRule(int source, int blurred, double amount, double limit)
{
  // PrepareSharpenOffsets holds the float offsets against this double form for each pair of
  // samples.
  const double s = source, d = s - blurred;
  double product = d * amount;
  __asm__("" : "+x"(product));
  return RoundToQuantum(std::fabs(2.0 * d) >= limit ? s + product : s);
}

// Works in float with a whole-number reach, sixteen samples a step, where SharpenSamplesWide needs
// double. The results match the rule only for offsets that PrepareSharpenOffsets accepted.
QUARLE_TARGET_AVX512BW_VL void SharpenRowWideKernel(const Quantum *source, Quantum *blurred,
                                                    std::size_t count,
                                                    const SharpenOffsets &offsets)
{
  // Masked forms with every lane on, as in the passes above.
  const __mmask16 all = 0xFFFF;
  const __m512 amount = _mm512_set1_ps(offsets.amount), half = _mm512_set1_ps(0.5f);
  const __m512i reach = _mm512_set1_epi32(offsets.reach);
  const __m512i zero = _mm512_setzero_si512(), top = _mm512_set1_epi32(255);
  for (std::size_t i = 0; i < count; i += 16)
  {
    // In the last step count - i may be 1 to 15, and the mask turns on that many low lanes: 5
    // samples left give (1 << 5) - 1 = 0x1F. Lanes switched off are neither read nor written, so
    // nothing past the row is touched.
    const __mmask16 lanes = i + 16 <= count ? all : static_cast<__mmask16>((1u << (count - i)) - 1);
    const __m512i s = _mm512_mask_cvtepu8_epi32(zero, all, _mm_maskz_loadu_epi8(lanes, source + i));
    const __m512i b =
        _mm512_mask_cvtepu8_epi32(zero, all, _mm_maskz_loadu_epi8(lanes, blurred + i));
    const __m512i d = _mm512_sub_epi32(s, b);
    __m512 t = _mm512_mul_ps(_mm512_mask_cvtepi32_ps(_mm512_setzero_ps(), all, d), amount);
    // The product rounds on its own, as PrepareSharpenOffsets works it out.
    __asm__("" : "+v"(t));
    t = _mm512_add_ps(t, half);
    // Floor, not truncation, is needed for negative differences: d = -1 with amount 0.75 gives
    // -0.75 + 0.5 = -0.25, which must become -1, not 0. Since s is whole, s plus this floor equals
    // the floor of s + product + 0.5 in exact arithmetic.
    const __m512 f =
        _mm512_mask_roundscale_ps(t, all, t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512i offset = _mm512_mask_cvttps_epi32(zero, all, f);
    const __mmask16 sharpen = _mm512_cmpge_epi32_mask(_mm512_mask_abs_epi32(zero, all, d), reach);
    // Lanes below the reach keep s. The clamp must come before the store, which keeps only the low
    // byte of each lane: 250 + 20 = 270 would otherwise be stored as 14.
    const __m512i value = _mm512_mask_min_epi32(
        zero, all,
        _mm512_mask_max_epi32(zero, all, _mm512_mask_add_epi32(s, sharpen, s, offset), zero), top);
    _mm512_mask_cvtepi32_storeu_epi8(blurred + i, lanes, value);
  }
}

// Eight samples of SharpenRowWideKernel's offsets, as whole values (not yet
// clamped) in the answer's lanes.
QUARLE_TARGET_AVX2 inline __m256i SharpenEight(__m128i source, __m128i blurred, __m256 amount,
                                               __m256i reach)
{
  const __m256i s = _mm256_cvtepu8_epi32(source);
  const __m256i d = _mm256_sub_epi32(s, _mm256_cvtepu8_epi32(blurred));
  __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(d), amount);
  __asm__("" : "+x"(t));
  t = _mm256_add_ps(t, _mm256_set1_ps(0.5f));
  const __m256i offset = _mm256_cvttps_epi32(_mm256_floor_ps(t));
  // Lanes where |d| stays below the reach keep the source sample.
  const __m256i keep = _mm256_cmpgt_epi32(reach, _mm256_abs_epi32(d));
  // The and-not clears the offset in the kept lanes, so they add zero. A reach of 256 keeps all
  // lanes, as |d| is at most 255.
  return _mm256_add_epi32(s, _mm256_andnot_si256(keep, offset));
}

// Sixteen samples of SharpenRowWideKernel, clamped to 0..255 by the packs.
QUARLE_TARGET_AVX2 inline __m128i SharpenSixteen(__m128i source, __m128i blurred, __m256 amount,
                                                 __m256i reach)
{
  const __m256i low = SharpenEight(source, blurred, amount, reach);
  // SharpenEight widens only the low eight bytes, so the upper half is shifted down first.
  const __m256i high =
      SharpenEight(_mm_srli_si128(source, 8), _mm_srli_si128(blurred, 8), amount, reach);
  // The 256-bit pack works within each 128-bit half and leaves the quarters as low, high, low,
  // high; 0xD8 swaps the middle two back into order. Negative sums become 0 here. The second pack
  // reads signed words, and the 1024 bound in PrepareSharpenOffsets keeps sums to 1279 at most, so
  // none looks negative and those above 255 become 255.
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

// SharpenRowWideKernel with eight lanes: the same steps on each sample.
QUARLE_TARGET_AVX2 void SharpenRowAvx2Kernel(const Quantum *source, Quantum *blurred,
                                             std::size_t count, const SharpenOffsets &offsets)
{
  const __m256 amount = _mm256_set1_ps(offsets.amount);
  const __m256i reach = _mm256_set1_epi32(offsets.reach);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(blurred + i),
                     SharpenSixteen(_mm_loadu_si128(reinterpret_cast<const __m128i *>(source + i)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(blurred + i)),
                                    amount, reach));
  if (i < count)
  {
    // The part block through copies.
    alignas(16) Quantum s[16] = {}, b[16] = {};
    // Only count - i samples are copied in and out, so nothing past the row is read or written.
    // The zero padding has no effect on the other lanes.
    std::memcpy(s, source + i, count - i);
    std::memcpy(b, blurred + i, count - i);
    _mm_store_si128(reinterpret_cast<__m128i *>(b),
                    SharpenSixteen(_mm_load_si128(reinterpret_cast<const __m128i *>(s)),
                                   _mm_load_si128(reinterpret_cast<const __m128i *>(b)), amount,
                                   reach));
    std::memcpy(blurred + i, b, count - i);
  }
}
} // namespace

// Returns true only if the float offsets and the whole-number reach give SharpenRule's answer for
// all 65,536 pairs of samples. On false, *offsets may already be filled but must not be used for
// SharpenRow.
bool PrepareSharpenOffsets(double amount, double limit, SharpenOffsets *offsets)
{
  offsets->amount = static_cast<float>(amount);
  // No difference reaches 256, so this start value means that nothing is sharpened, as for a limit
  // above 510.
  offsets->reach = 256;
  // 2d grows with d, so the first d that meets the limit decides for all larger ones: limit 9.5
  // fails at 4 (8) and gives reach 5 (10).
  for (int d = 0; d < 256; d++)
    if (std::fabs(2.0 * d) >= limit)
    {
      offsets->reach = d;
      break;
    }
  // One entry for each difference from -255 to 255, stored at d + 255.
  int offset[511];
  for (int d = -255; d <= 255; d++)
  {
    float t = static_cast<float>(d) * offsets->amount;
    __asm__("" : "+x"(t));
    t = t + 0.5f;
    const float f = std::floor(t);
    // Written as a negation so that NaN fails too. It guards the conversion to int and bounds the
    // sums for the packs; an amount of 5 is refused, as 255 * 5 = 1275.
    if (!(std::fabs(f) <= 1024.0f))
      return false;
    offset[d + 255] = std::abs(d) >= offsets->reach ? static_cast<int>(f) : 0;
  }
  for (int s = 0; s < 256; s++)
    for (int b = 0; b < 256; b++)
    {
      // s - b + 255 runs from 0 to 510, within the table.
      const int value = std::clamp(s + offset[s - b + 255], 0, 255);
      if (value != SharpenRule(s, b, amount, limit))
        return false;
    }
  return true;
}
#else
bool PrepareSharpenOffsets(double, double, SharpenOffsets *)
{
  return false;
}
#endif

// Takes the vector kernels' steps one sample at a time, and needs offsets that
// PrepareSharpenOffsets accepted, since their bound keeps the conversion to int in range.
void SharpenRowPlain(const Quantum *source, Quantum *blurred, std::size_t count,
                     const SharpenOffsets &offsets)
{
  for (std::size_t i = 0; i < count; i++)
  {
    const int s = source[i], d = s - blurred[i];
    // The product rounds on its own before the half is added.
    const float product = static_cast<float>(d) * offsets.amount;
    const float t = product + 0.5f;
    const int offset = std::abs(d) >= offsets.reach ? static_cast<int>(std::floor(t)) : 0;
    blurred[i] = static_cast<Quantum>(std::clamp(s + offset, 0, 255));
  }
}

void SharpenRow(const Quantum *source, Quantum *blurred, std::size_t count,
                const SharpenOffsets &offsets)
{
#ifdef QUARLE_X86_KERNELS
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  // The byte loads and stores under a mask need BW and VL, so a processor with F alone goes on to
  // the AVX2 form.
  if (features.avx512f && features.avx512bw && features.avx512vl)
  {
    SharpenRowWideKernel(source, blurred, count, offsets);
    return;
  }
  if (features.avx2)
  {
    SharpenRowAvx2Kernel(source, blurred, count, offsets);
    return;
  }
#endif
  SharpenRowPlain(source, blurred, count, offsets);
}

bool SharpenRowVectorRuns()
{
#ifdef QUARLE_X86_KERNELS
  // Testing AVX2 covers the wide form as well, since processors with these AVX-512 extensions also
  // have AVX2.
  return cpu::CpuFeaturesInUse().avx2;
#else
  return false;
#endif
}

// Sets the table form whatever the processor has. On false the table could not be allocated, and
// Row must not be called.
bool SharpenPixelRule::PreparePlain(double amount, double limit)
{
  amount_ = amount;
  limit_ = limit;
  form_ = Form::Table;
  auto sharpen = [amount, limit](Quantum source, Quantum blurred) -> Quantum
  {
    const double d = static_cast<double>(source) - blurred;
    const double value = std::fabs(2.0 * d) >= limit ? source + d * amount : source;
    return RoundToQuantum(value);
  };
  // Every pair of source and blurred samples, worked out once.
  try
  {
    pairs_.resize(256 * 256);
  }
  catch (const std::bad_alloc &)
  {
    return false;
  }
  // Source 200 and blurred 190 land at 200 * 256 + 190 = 51390; with amount 0.5 and limit 10 the
  // entry is 200 + 5 = 205.
  for (int source = 0; source < 256; source++)
    for (int blurred = 0; blurred < 256; blurred++)
      pairs_[static_cast<std::size_t>(source * 256 + blurred)] =
          sharpen(static_cast<Quantum>(source), static_cast<Quantum>(blurred));
  return true;
}

// The form is fixed here and not in Row, so a KernelWidthLimit set afterwards does not change it.
// The vector forms need no table and so cannot fail; AVX-512F alone is enough for the wide one.
bool SharpenPixelRule::Prepare(double amount, double limit)
{
#ifdef QUARLE_X86_KERNELS
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  if (features.avx512f || features.avx2)
  {
    amount_ = amount;
    limit_ = limit;
    form_ = features.avx512f ? Form::Wide : Form::Avx2;
    return true;
  }
#endif
  return PreparePlain(amount, limit);
}

// On entry q holds the blurred pixels and p the source; q is overwritten with the result.
void SharpenPixelRule::Row(const PixelPacket *p, PixelPacket *q, std::size_t columns) const
{
#ifdef QUARLE_X86_KERNELS
  if (form_ == Form::Wide)
  {
    // The pixels are taken as a flat run of four one-byte samples each. Channel order does not
    // matter, because opacity follows the same rule as the colours.
    SharpenSamplesWide(reinterpret_cast<const Quantum *>(p), reinterpret_cast<Quantum *>(q),
                       4 * columns, amount_, limit_);
    return;
  }
  if (form_ == Form::Avx2)
  {
    SharpenSamplesAvx2(reinterpret_cast<const Quantum *>(p), reinterpret_cast<Quantum *>(q),
                       4 * columns, amount_, limit_);
    return;
  }
#endif
  auto pair = [this](Quantum source, Quantum blurred)
  { return pairs_[static_cast<std::size_t>(source) * 256 + blurred]; };
  for (std::size_t x = 0; x < columns; x++)
  {
    q[x].red = pair(p[x].red, q[x].red);
    q[x].green = pair(p[x].green, q[x].green);
    q[x].blue = pair(p[x].blue, q[x].blue);
    q[x].opacity = pair(p[x].opacity, q[x].opacity);
  }
}
} // namespace convolve
