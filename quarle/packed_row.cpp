// Rows of packed 8-bit RGB and RGBA samples to and from pixels, with SSSE3 byte
// shuffles where the processor has them and plain loops elsewhere; and rows of
// colormap index bytes.
#include "quarle/packed_row.h"

#include "quarle/cpu.h"
#include "quarle/packed_row_kernels.h"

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
template <unsigned Stride, bool RedFirst>
__attribute__((target("ssse3"))) inline __m128i ImportOrder()
{
  if constexpr (Stride == 3 && RedFirst)
    return _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
  else if constexpr (Stride == 3)
    return _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  else
    return _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
}

template <unsigned Stride> __attribute__((target("ssse3"))) inline __m128i ExportOrder()
{
  if constexpr (Stride == 3)
    return _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -128, -128, -128, -128);
  else
    return ImportOrder<4, true>();
}

// 255 - v of the alpha byte is v ^ 0xFF.
__attribute__((target("ssse3"))) inline __m128i TopBytes()
{
  return _mm_set1_epi32(static_cast<int>(0xFF000000U));
}

template <unsigned Stride, bool RedFirst>
__attribute__((target("ssse3"))) void ImportRowShuffle(const unsigned char *p, std::size_t columns,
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

__attribute__((target("ssse3"))) void
ImportRGBRowKeepOpacityShuffle(const unsigned char *p, std::size_t columns, PixelPacket *q)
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
__attribute__((target("ssse3"))) void ExportRowShuffle(const PixelPacket *p, std::size_t columns,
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

#define PACKED_ROW_DISPATCH(name, ...)                                                             \
  do                                                                                               \
  {                                                                                                \
    if (cpu::CpuFeaturesInUse().ssse3)                                                             \
      name##Shuffle __VA_ARGS__;                                                                   \
    else                                                                                           \
      name##Plain __VA_ARGS__;                                                                     \
  } while (0)
#else
#define PACKED_ROW_DISPATCH(name, ...) name##Plain __VA_ARGS__
#endif
} // namespace

void ImportRGBRow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  PACKED_ROW_DISPATCH(ImportRow, <3, true>(samples, columns, pixels, false));
}

void ImportRGBRowKeepOpacity(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  PACKED_ROW_DISPATCH(ImportRGBRowKeepOpacity, (samples, columns, pixels));
}

void ExportRGBRow(const PixelPacket *pixels, std::size_t columns, unsigned char *samples)
{
  PACKED_ROW_DISPATCH(ExportRow, <3>(pixels, columns, samples));
}

void ImportRGBARow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  PACKED_ROW_DISPATCH(ImportRow, <4, true>(samples, columns, pixels, true));
}

void ImportBGRRow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  PACKED_ROW_DISPATCH(ImportRow, <3, false>(samples, columns, pixels, false));
}

void ImportBGRARow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels,
                   bool alpha)
{
  PACKED_ROW_DISPATCH(ImportRow, <4, false>(samples, columns, pixels, alpha));
}

void ExportRGBARow(const PixelPacket *pixels, std::size_t columns, unsigned char *samples)
{
  PACKED_ROW_DISPATCH(ExportRow, <4>(pixels, columns, samples));
}

void ImportIndexByteRow(const unsigned char *bytes, std::size_t columns,
                        const PixelPacket *colormap, PixelPacket *pixels, IndexPacket *indexes)
{
  detail::ImportIndexBytes(bytes, columns, colormap, pixels, indexes);
}
