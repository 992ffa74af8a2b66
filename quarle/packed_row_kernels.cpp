// Index bytes to pixels: a form for AVX-512 with byte permutes, chosen by the
// processor's features, and the portable form with the same results.
#include "quarle/packed_row_kernels.h"

#include <cstring>

#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

void detail::ImportIndexBytesPlain(const unsigned char *bytes, std::size_t columns,
                                   const PixelPacket *colormap, PixelPacket *pixels,
                                   IndexPacket *indexes)
{
  static_assert(sizeof(IndexPacket) == 1, "a byte is an index");
  if (indexes != nullptr)
    std::memcpy(indexes, bytes, columns);
  for (std::size_t x = 0; x < columns; x++)
    pixels[x] = colormap[bytes[x]];
}

namespace
{
#ifdef QUARLE_X86_KERNELS
static_assert(sizeof(PixelPacket) == 4, "a pixel is four bytes");

#define QUARLE_INDEX_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// The colormap as four planes, one per byte of a pixel, each plane in four
// registers of 64 entries: plane[k][c] holds byte k of entries 64c to 64c + 63.
// Byte k of 32 pixels is picked from two registers at once (byte 4i + k of
// the pair for i below 32), and the halves of a register come from two pairs.
QUARLE_INDEX_TARGET void SplitColormap(const PixelPacket *colormap, __m512i (&plane)[4][4])
{
  for (int k = 0; k < 4; k++)
  {
    alignas(64) unsigned char pick[64];
    for (int i = 0; i < 64; i++)
      pick[i] = static_cast<unsigned char>(4 * (i % 32) + k);
    const __m512i order = _mm512_load_si512(pick);
    for (int c = 0; c < 4; c++)
    {
      const PixelPacket *entries = colormap + 64 * c;
      const __m512i low = _mm512_permutex2var_epi8(_mm512_loadu_si512(entries), order,
                                                   _mm512_loadu_si512(entries + 16));
      const __m512i high = _mm512_permutex2var_epi8(_mm512_loadu_si512(entries + 32), order,
                                                    _mm512_loadu_si512(entries + 48));
      plane[k][c] = _mm512_mask_blend_epi8(0xFFFFFFFF00000000ULL, low, high);
    }
  }
}

// Sixty-four pixels a step: each plane looks up the 64 indexes in its two
// halves of 128 entries and keeps the half the top bit of each index picks;
// the planes are then interleaved into pixels. The byte and word
// interleaves work within 16-byte lanes, so the indexes are first reordered
// (lane L, group m of four takes indexes 16m + 4L to 16m + 4L + 3) for the
// four stores to come out as pixels 0-15, 16-31, 32-47 and 48-63.
QUARLE_INDEX_TARGET void ImportIndexBytesWide(const unsigned char *bytes, std::size_t columns,
                                              const PixelPacket *colormap, PixelPacket *pixels,
                                              IndexPacket *indexes)
{
  std::size_t x = 0;
  if (columns >= 64)
  {
    __m512i plane[4][4];
    SplitColormap(colormap, plane);
    alignas(64) unsigned char spread[64];
    for (int lane = 0; lane < 4; lane++)
      for (int m = 0; m < 4; m++)
        for (int j = 0; j < 4; j++)
          spread[16 * lane + 4 * m + j] = static_cast<unsigned char>(16 * m + 4 * lane + j);
    const __m512i order = _mm512_load_si512(spread);
    for (; x + 64 <= columns; x += 64)
    {
      const __m512i given = _mm512_loadu_si512(bytes + x);
      if (indexes != nullptr)
        _mm512_storeu_si512(indexes + x, given);
      // (The zero-masking form with every lane on: the plain one starts from
      // an undefined register, which GCC 12 warns of.)
      const __m512i index = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, order, given);
      const __mmask64 upper = _mm512_movepi8_mask(index);
      __m512i sample[4];
      for (int k = 0; k < 4; k++)
        sample[k] =
            _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(plane[k][0], index, plane[k][1]),
                                   _mm512_permutex2var_epi8(plane[k][2], index, plane[k][3]));
      const __m512i pairs_low = _mm512_unpacklo_epi8(sample[0], sample[1]);
      const __m512i pairs_high = _mm512_unpackhi_epi8(sample[0], sample[1]);
      const __m512i rest_low = _mm512_unpacklo_epi8(sample[2], sample[3]);
      const __m512i rest_high = _mm512_unpackhi_epi8(sample[2], sample[3]);
      _mm512_storeu_si512(pixels + x, _mm512_unpacklo_epi16(pairs_low, rest_low));
      _mm512_storeu_si512(pixels + x + 16, _mm512_unpackhi_epi16(pairs_low, rest_low));
      _mm512_storeu_si512(pixels + x + 32, _mm512_unpacklo_epi16(pairs_high, rest_high));
      _mm512_storeu_si512(pixels + x + 48, _mm512_unpackhi_epi16(pairs_high, rest_high));
    }
  }
  detail::ImportIndexBytesPlain(bytes + x, columns - x, colormap, pixels + x,
                                indexes != nullptr ? indexes + x : nullptr);
}

bool WideIndexBytesRun()
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  return features.avx512f && features.avx512bw && features.avx512vbmi;
}
#endif
} // namespace

void detail::ImportIndexBytes(const unsigned char *bytes, std::size_t columns,
                              const PixelPacket *colormap, PixelPacket *pixels,
                              IndexPacket *indexes)
{
#ifdef QUARLE_X86_KERNELS
  if (WideIndexBytesRun())
  {
    ImportIndexBytesWide(bytes, columns, colormap, pixels, indexes);
    return;
  }
#endif
  ImportIndexBytesPlain(bytes, columns, colormap, pixels, indexes);
}
