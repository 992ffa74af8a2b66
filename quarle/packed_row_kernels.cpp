// The row kernels of the packed 8-bit layouts: RGB, BGR, RGBA and BGRA
// samples to and from pixels with SSSE3 byte shuffles, and index bytes to
// pixels with AVX-512 byte permutes or AVX2 gathers, each chosen by the
// processor's features at every call, and the plain forms with the same
// results.
#include "quarle/packed_row_kernels.h"

#include <cstring>

#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace
{
// One loop per direction serves the 3-byte (RGB, BGR) and 4-byte (RGBA, BGRA)
// layouts: Stride is the bytes per pixel, RedFirst the sample order. The
// fourth sample of a 4-byte pixel is alpha (255 opaque); with alpha false it
// is passed over and the pixel made opaque. 3-byte pixels are always opaque.
template <unsigned Stride, bool RedFirst>
void ImportRowPlain(const unsigned char *p, std::size_t columns, PixelPacket *q, bool alpha)
{
  for (std::size_t x = 0; x < columns; x++, p += Stride)
  {
    const Quantum opacity = Stride == 4 && alpha ? static_cast<Quantum>(MaxSample - p[3])
                                                 : static_cast<Quantum>(FullyOpaque);
    if constexpr (RedFirst)
      q[x] = PixelPacket{p[2], p[1], p[0], opacity};
    else
      q[x] = PixelPacket{p[0], p[1], p[2], opacity};
  }
}

void ImportRGBRowKeepOpacityPlain(const unsigned char *p, std::size_t columns, PixelPacket *q)
{
  for (std::size_t x = 0; x < columns; x++, p += 3)
  {
    q[x].red = p[0];
    q[x].green = p[1];
    q[x].blue = p[2];
  }
}

// Pixels to red, green, blue (and with Stride 4 alpha = 255 - opacity) samples.
template <unsigned Stride>
void ExportRowPlain(const PixelPacket *p, std::size_t columns, unsigned char *q)
{
  for (std::size_t x = 0; x < columns; x++, q += Stride)
  {
    q[0] = p[x].red;
    q[1] = p[x].green;
    q[2] = p[x].blue;
    if constexpr (Stride == 4)
      q[3] = static_cast<unsigned char>(MaxSample - p[x].opacity);
  }
}

#ifdef QUARLE_X86_KERNELS
// The compiler does not vectorise the 3-to-4 byte moves well; one byte shuffle
// moves four pixels. Each step loads or stores 16 bytes of samples, of which
// 4 x Stride belong to its four pixels: steps run while at least 16 bytes of
// the row remain (six 3-byte or four 4-byte pixels), so they never reach past
// either buffer, and the plain loop ends the row.
static_assert(sizeof(PixelPacket) == 4 && FullyOpaque == 0 && MaxSample == 255,
              "the shuffles assume 4-byte blue, green, red, opacity pixels, opaque at 0");

template <unsigned Stride> constexpr std::size_t kStepPixels = (16 + Stride - 1) / Stride;

// The byte order that turns four packed pixels into four pixels, and back
// (the same swap of red and blue serves both ways for 4-byte pixels). -128
// selects a zero byte: the opaque opacity of 3-byte pixels on import, and the
// four spare bytes at the end of a 3-byte export, which the next step
// overwrites.
template <unsigned Stride, bool RedFirst> QUARLE_TARGET_SSSE3 inline __m128i ImportOrder()
{
  if constexpr (Stride == 3 && RedFirst)
    return _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
  else if constexpr (Stride == 3)
    return _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  else
    return _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
}

template <unsigned Stride> QUARLE_TARGET_SSSE3 inline __m128i ExportOrder()
{
  if constexpr (Stride == 3)
    return _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -128, -128, -128, -128);
  else
    return ImportOrder<4, true>();
}

// 255 - v of the alpha byte is v ^ 0xFF.
QUARLE_TARGET_SSSE3 inline __m128i TopBytes()
{
  return _mm_set1_epi32(static_cast<int>(0xFF000000U));
}

template <unsigned Stride, bool RedFirst>
QUARLE_TARGET_SSSE3 void ImportRowShuffle(const unsigned char *p, std::size_t columns,
                                          PixelPacket *q, bool alpha)
{
  const __m128i order = ImportOrder<Stride, RedFirst>();
  const __m128i top = TopBytes();
  std::size_t x = 0;
  for (; x + kStepPixels<Stride> <= columns; x += 4, p += 4 * Stride)
  {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // Blue, green, red, alpha bytes already stand in the pixel's order.
    if constexpr (Stride == 3 || RedFirst)
      v = _mm_shuffle_epi8(v, order);
    if constexpr (Stride == 4)
      v = alpha ? _mm_xor_si128(v, top) : _mm_andnot_si128(top, v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q + x), v);
  }
  ImportRowPlain<Stride, RedFirst>(p, columns - x, q + x, alpha);
}

QUARLE_TARGET_SSSE3 void ImportRGBRowKeepOpacityShuffle(const unsigned char *p, std::size_t columns,
                                                        PixelPacket *q)
{
  const __m128i order = ImportOrder<3, true>();
  const __m128i opacity = TopBytes();
  std::size_t x = 0;
  for (; x + kStepPixels<3> <= columns; x += 4, p += 12)
  {
    __m128i *target = reinterpret_cast<__m128i *>(q + x);
    const __m128i colours =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), order);
    const __m128i kept = _mm_and_si128(_mm_loadu_si128(target), opacity);
    _mm_storeu_si128(target, _mm_or_si128(colours, kept));
  }
  ImportRGBRowKeepOpacityPlain(p, columns - x, q + x);
}

template <unsigned Stride>
QUARLE_TARGET_SSSE3 void ExportRowShuffle(const PixelPacket *p, std::size_t columns,
                                          unsigned char *q)
{
  const __m128i order = ExportOrder<Stride>();
  std::size_t x = 0;
  for (; x + kStepPixels<Stride> <= columns; x += 4, q += 4 * Stride)
  {
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + x)), order);
    if constexpr (Stride == 4)
      v = _mm_xor_si128(v, TopBytes());
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q), v);
  }
  ExportRowPlain<Stride>(p + x, columns - x, q);
}

// Each kernel in its widest form (SSSE3 byte shuffles) where the processor
// runs it, the plain loop elsewhere.
bool ShufflesRun()
{
  return cpu::CpuFeaturesInUse().ssse3;
}
#endif
} // namespace

void packed_row::ImportRGB(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
#ifdef QUARLE_X86_KERNELS
  if (ShufflesRun())
    return ImportRowShuffle<3, true>(samples, columns, pixels, false);
#endif
  ImportRowPlain<3, true>(samples, columns, pixels, false);
}

void packed_row::ImportRGBPlain(const unsigned char *samples, std::size_t columns,
                                PixelPacket *pixels)
{
  ImportRowPlain<3, true>(samples, columns, pixels, false);
}

void packed_row::ImportRGBKeepOpacity(const unsigned char *samples, std::size_t columns,
                                      PixelPacket *pixels)
{
#ifdef QUARLE_X86_KERNELS
  if (ShufflesRun())
    return ImportRGBRowKeepOpacityShuffle(samples, columns, pixels);
#endif
  ImportRGBRowKeepOpacityPlain(samples, columns, pixels);
}

void packed_row::ImportRGBKeepOpacityPlain(const unsigned char *samples, std::size_t columns,
                                           PixelPacket *pixels)
{
  ImportRGBRowKeepOpacityPlain(samples, columns, pixels);
}

void packed_row::ExportRGB(const PixelPacket *pixels, std::size_t columns, unsigned char *samples)
{
#ifdef QUARLE_X86_KERNELS
  if (ShufflesRun())
    return ExportRowShuffle<3>(pixels, columns, samples);
#endif
  ExportRowPlain<3>(pixels, columns, samples);
}

void packed_row::ExportRGBPlain(const PixelPacket *pixels, std::size_t columns,
                                unsigned char *samples)
{
  ExportRowPlain<3>(pixels, columns, samples);
}

void packed_row::ImportRGBA(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
#ifdef QUARLE_X86_KERNELS
  if (ShufflesRun())
    return ImportRowShuffle<4, true>(samples, columns, pixels, true);
#endif
  ImportRowPlain<4, true>(samples, columns, pixels, true);
}

void packed_row::ImportRGBAPlain(const unsigned char *samples, std::size_t columns,
                                 PixelPacket *pixels)
{
  ImportRowPlain<4, true>(samples, columns, pixels, true);
}

void packed_row::ImportBGR(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
#ifdef QUARLE_X86_KERNELS
  if (ShufflesRun())
    return ImportRowShuffle<3, false>(samples, columns, pixels, false);
#endif
  ImportRowPlain<3, false>(samples, columns, pixels, false);
}

void packed_row::ImportBGRPlain(const unsigned char *samples, std::size_t columns,
                                PixelPacket *pixels)
{
  ImportRowPlain<3, false>(samples, columns, pixels, false);
}

void packed_row::ImportBGRA(const unsigned char *samples, std::size_t columns, PixelPacket *pixels,
                            bool alpha)
{
#ifdef QUARLE_X86_KERNELS
  if (ShufflesRun())
    return ImportRowShuffle<4, false>(samples, columns, pixels, alpha);
#endif
  ImportRowPlain<4, false>(samples, columns, pixels, alpha);
}

void packed_row::ImportBGRAPlain(const unsigned char *samples, std::size_t columns,
                                 PixelPacket *pixels, bool alpha)
{
  ImportRowPlain<4, false>(samples, columns, pixels, alpha);
}

void packed_row::ExportRGBA(const PixelPacket *pixels, std::size_t columns, unsigned char *samples)
{
#ifdef QUARLE_X86_KERNELS
  if (ShufflesRun())
    return ExportRowShuffle<4>(pixels, columns, samples);
#endif
  ExportRowPlain<4>(pixels, columns, samples);
}

void packed_row::ExportRGBAPlain(const PixelPacket *pixels, std::size_t columns,
                                 unsigned char *samples)
{
  ExportRowPlain<4>(pixels, columns, samples);
}

void packed_row::ImportIndexBytesPlain(const unsigned char *bytes, std::size_t columns,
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

// The colormap as four planes, one per byte of a pixel, each plane in four
// registers of 64 entries: plane[k][c] holds byte k of entries 64c to 64c + 63.
// Byte k of 32 pixels is picked from two registers at once (byte 4i + k of
// the pair for i below 32), and the halves of a register come from two pairs.
QUARLE_TARGET_AVX512BW_VBMI void SplitColormap(const PixelPacket *colormap, __m512i (&plane)[4][4])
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
QUARLE_TARGET_AVX512BW_VBMI void ImportIndexBytesWide(const unsigned char *bytes,
                                                      std::size_t columns,
                                                      const PixelPacket *colormap,
                                                      PixelPacket *pixels, IndexPacket *indexes)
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
  packed_row::ImportIndexBytesPlain(bytes + x, columns - x, colormap, pixels + x,
                                    indexes != nullptr ? indexes + x : nullptr);
}

// Thirty-two pixels a step, each eight of them gathered from the colormap at
// once.
QUARLE_TARGET_AVX2 void ImportIndexBytesAvx2(const unsigned char *bytes, std::size_t columns,
                                             const PixelPacket *colormap, PixelPacket *pixels,
                                             IndexPacket *indexes)
{
  const int *entries = reinterpret_cast<const int *>(colormap);
  std::size_t x = 0;
  for (; x + 32 <= columns; x += 32)
  {
    const __m256i given = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + x));
    if (indexes != nullptr)
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(indexes + x), given);
    for (int k = 0; k < 4; k++)
    {
      const __m256i index = _mm256_cvtepu8_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes + x + 8 * k)));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(pixels + x + 8 * k),
                          _mm256_i32gather_epi32(entries, index, 4));
    }
  }
  packed_row::ImportIndexBytesPlain(bytes + x, columns - x, colormap, pixels + x,
                                    indexes != nullptr ? indexes + x : nullptr);
}

// The widest form the processor runs: 2 for AVX-512 (with VBMI), 1 for AVX2,
// else 0.
int IndexBytesKernel()
{
  const cpu::CpuFeatures &features = cpu::CpuFeaturesInUse();
  return features.avx512f && features.avx512bw && features.avx512vbmi ? 2 : features.avx2 ? 1 : 0;
}
#endif
} // namespace

void packed_row::ImportIndexBytes(const unsigned char *bytes, std::size_t columns,
                                  const PixelPacket *colormap, PixelPacket *pixels,
                                  IndexPacket *indexes)
{
#ifdef QUARLE_X86_KERNELS
  switch (IndexBytesKernel())
  {
  case 2:
    return ImportIndexBytesWide(bytes, columns, colormap, pixels, indexes);
  case 1:
    return ImportIndexBytesAvx2(bytes, columns, colormap, pixels, indexes);
  default:
    break;
  }
#endif
  ImportIndexBytesPlain(bytes, columns, colormap, pixels, indexes);
}
