// The row kernels of the conversion to gray: a vector form for AVX2, chosen
// by the processor's features, and the portable form with the same results.
#include "quarle/gray_row_kernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "quarle/cpu.h"
#include "quarle/rowloop.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace
{
// The gray of a pixel is the integer part of 0.114 b + 0.587 g + 0.299 r +
// 0.5, that is of n / 1000 with n = 114 b + 587 g + 299 r + 500 in whole
// numbers. Where n is not a multiple of 1000 the true value lies at least
// 0.001 from a whole number, far beyond the rounding of the sum in doubles, so
// both agree. Where it is a multiple (about one pixel in a thousand), the sum
// in doubles may land just below the whole number, and that sum decides.
inline Quantum GrayOfMultiple(std::uint32_t word)
{
  const int blue = static_cast<int>(word & 0xff), green = static_cast<int>((word >> 8) & 0xff),
            red = static_cast<int>((word >> 16) & 0xff);
  return static_cast<Quantum>(0.114 * blue + 0.587 * green + 0.299 * red + 0.5);
}

inline Quantum GrayOfWord(std::uint32_t word)
{
  const std::uint32_t n =
      114u * (word & 0xff) + 587u * ((word >> 8) & 0xff) + 299u * ((word >> 16) & 0xff) + 500u;
  const std::uint32_t g = n / 1000u;
  return n == g * 1000u ? GrayOfMultiple(word) : static_cast<Quantum>(g);
}

// The pixel with its three colour samples set to g, its opacity kept.
inline std::uint32_t GrayWord(std::uint32_t word, std::uint32_t g)
{
  return (word & 0xff000000u) | g | (g << 8) | (g << 16);
}

// Portable rows: the grays of a stretch of pixels first (a loop the compiler
// vectorises), the rare multiples then from the sum in doubles, and the
// pixels and indexes written while the stretch is still in the first-level
// cache.
constexpr unsigned long kGrayStretch = 256;

QUARLE_VECTOR_CLONES
bool GrayStretch(const PixelPacket *q, Quantum *values, unsigned char *multiples,
                 unsigned long columns)
{
  unsigned int any = 0;
  for (unsigned long x = 0; x < columns; x++)
  {
    const std::uint32_t word = detail::PackPixel(q[x]);
    const std::uint32_t n =
        114u * (word & 0xff) + 587u * ((word >> 8) & 0xff) + 299u * ((word >> 16) & 0xff) + 500u;
    const std::uint32_t g = n / 1000u;
    const unsigned char multiple = n == g * 1000u;
    any |= multiple;
    multiples[x] = multiple;
    values[x] = static_cast<Quantum>(g);
  }
  return any != 0;
}

QUARLE_VECTOR_CLONES
void StoreGrayStretch(PixelPacket *q, IndexPacket *indexes, const Quantum *values,
                      unsigned long columns)
{
  for (unsigned long x = 0; x < columns; x++)
    detail::UnpackPixel(GrayWord(detail::PackPixel(q[x]), values[x]), &q[x]);
  if (indexes != nullptr)
    std::memcpy(indexes, values, columns);
}

} // namespace

void gray_row::GrayRowPlain(PixelPacket *q, IndexPacket *indexes, unsigned long columns)
{
  Quantum values[kGrayStretch];
  unsigned char multiples[kGrayStretch];
  for (unsigned long x = 0; x < columns; x += kGrayStretch)
  {
    const unsigned long count = std::min(kGrayStretch, columns - x);
    if (GrayStretch(q + x, values, multiples, count))
      for (unsigned long i = 0; i < count; i++)
        if (multiples[i])
          values[i] = GrayOfMultiple(detail::PackPixel(q[x + i]));
    StoreGrayStretch(q + x, indexes != nullptr ? indexes + x : nullptr, values, count);
  }
}

namespace
{
#ifdef QUARLE_X86_KERNELS
// Eight pixels at once: n from two multiply-adds of the byte pairs (blue,
// red) and (green, opacity), n / 1000 as (n / 8) / 125 by a 16-bit
// multiply-high (exact for every n up to 255500), and the lanes where n is a
// multiple of 1000 in *multiple.
QUARLE_TARGET_AVX2 inline __m256i GrayLanes(__m256i words, __m256i *multiple)
{
  const __m256i bytes = _mm256_set1_epi32(0x00ff00ff);
  const __m256i blue_red = _mm256_and_si256(words, bytes);
  const __m256i green_opacity = _mm256_and_si256(_mm256_srli_epi32(words, 8), bytes);
  const __m256i n = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(blue_red, _mm256_set1_epi32((299 << 16) | 114)),
                       _mm256_madd_epi16(green_opacity, _mm256_set1_epi32(587))),
      _mm256_set1_epi32(500));
  const __m256i g =
      _mm256_srli_epi32(_mm256_mulhi_epu16(_mm256_srli_epi32(n, 3), _mm256_set1_epi32(33555)), 6);
  *multiple = _mm256_cmpeq_epi32(n, _mm256_madd_epi16(g, _mm256_set1_epi32(1000)));
  return g;
}

// Thirty-two pixels a step: each pixel is read once and written once, and its
// index with it.
QUARLE_TARGET_AVX2 void GrayRowVector(PixelPacket *q, IndexPacket *indexes, unsigned long columns)
{
  // Byte 0 of each lane into bytes 0, 1 and 2; byte 3 cleared (the opacity is
  // put back from the pixel).
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1, 0,
                                          0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1);
  const __m256i opacity = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  unsigned long x = 0;
  for (; x + 32 <= columns; x += 32)
  {
    __m256i *at = reinterpret_cast<__m256i *>(q + x);
    __m256i g[4];
    for (int k = 0; k < 4; k++)
    {
      const __m256i words = _mm256_loadu_si256(at + k);
      __m256i multiple;
      g[k] = GrayLanes(words, &multiple);
      if (!_mm256_testz_si256(multiple, multiple))
      {
        alignas(32) std::uint32_t word[8], gray[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(word), words);
        _mm256_store_si256(reinterpret_cast<__m256i *>(gray), g[k]);
        const unsigned mask =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(multiple)));
        for (int i = 0; i < 8; i++)
          if (mask & (1u << i))
            gray[i] = GrayOfMultiple(word[i]);
        g[k] = _mm256_load_si256(reinterpret_cast<const __m256i *>(gray));
      }
      _mm256_storeu_si256(at + k, _mm256_or_si256(_mm256_and_si256(words, opacity),
                                                  _mm256_shuffle_epi8(g[k], spread)));
    }
    if (indexes != nullptr)
    {
      const __m256i packed =
          _mm256_packus_epi16(_mm256_packus_epi32(g[0], g[1]), _mm256_packus_epi32(g[2], g[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(indexes + x),
                          _mm256_permutevar8x32_epi32(packed, order));
    }
  }
  for (; x < columns; x++)
  {
    const std::uint32_t word = detail::PackPixel(q[x]);
    const Quantum g = GrayOfWord(word);
    detail::UnpackPixel(GrayWord(word, g), &q[x]);
    if (indexes != nullptr)
      indexes[x] = g;
  }
}

#endif

} // namespace

void gray_row::GrayRow(PixelPacket *q, IndexPacket *indexes, unsigned long columns)
{
#ifdef QUARLE_X86_KERNELS
  if (cpu::CpuFeaturesInUse().avx2)
  {
    GrayRowVector(q, indexes, columns);
    return;
  }
#endif
  GrayRowPlain(q, indexes, columns);
}
