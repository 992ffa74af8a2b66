// Rows of packed 8-bit RGB and RGBA samples to and from pixels, with SSSE3 byte
// shuffles where the processor has them and plain loops elsewhere.
#include "quarle/packed_row.h"

#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace
{
void ImportRGBRowPlain(const unsigned char *p, std::size_t columns, PixelPacket *q)
{
  for (std::size_t x = 0; x < columns; x++, p += 3)
    q[x] = PixelPacket{p[2], p[1], p[0], FullyOpaque};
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

void ExportRGBRowPlain(const PixelPacket *p, std::size_t columns, unsigned char *q)
{
  for (std::size_t x = 0; x < columns; x++, q += 3)
  {
    q[0] = p[x].red;
    q[1] = p[x].green;
    q[2] = p[x].blue;
  }
}

void ImportRGBARowPlain(const unsigned char *p, std::size_t columns, PixelPacket *q)
{
  for (std::size_t x = 0; x < columns; x++, p += 4)
    q[x] = PixelPacket{p[2], p[1], p[0], static_cast<Quantum>(MaxSample - p[3])};
}

void ImportBGRRowPlain(const unsigned char *p, std::size_t columns, PixelPacket *q)
{
  for (std::size_t x = 0; x < columns; x++, p += 3)
    q[x] = PixelPacket{p[0], p[1], p[2], FullyOpaque};
}

void ImportBGRARowPlain(const unsigned char *p, std::size_t columns, PixelPacket *q, bool alpha)
{
  for (std::size_t x = 0; x < columns; x++, p += 4)
    q[x] =
        PixelPacket{p[0], p[1], p[2], alpha ? static_cast<Quantum>(MaxSample - p[3]) : FullyOpaque};
}

void ExportRGBARowPlain(const PixelPacket *p, std::size_t columns, unsigned char *q)
{
  for (std::size_t x = 0; x < columns; x++, q += 4)
  {
    q[0] = p[x].red;
    q[1] = p[x].green;
    q[2] = p[x].blue;
    q[3] = static_cast<unsigned char>(MaxSample - p[x].opacity);
  }
}

#ifdef QUARLE_X86_KERNELS
// The compiler does not vectorise the 3-to-4 byte moves well; one byte shuffle
// moves four pixels. An RGB step touches 16 bytes of which 12 are a group of
// four pixels, so RGB steps run while at least six pixels remain (18 bytes) and
// never reach past either buffer; the plain loop ends the row.
static_assert(sizeof(PixelPacket) == 4 && FullyOpaque == 0 && MaxSample == 255,
              "the shuffles assume 4-byte blue, green, red, opacity pixels, opaque at 0");

__attribute__((target("ssse3"))) void ImportRGBRowShuffle(const unsigned char *p,
                                                          std::size_t columns, PixelPacket *q)
{
  // -128 selects a zero byte: the opaque opacity.
  const __m128i order = _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
  std::size_t x = 0;
  for (; x + 6 <= columns; x += 4, p += 12)
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(q + x),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), order));
  ImportRGBRowPlain(p, columns - x, q + x);
}

__attribute__((target("ssse3"))) void ImportBGRRowShuffle(const unsigned char *p,
                                                          std::size_t columns, PixelPacket *q)
{
  const __m128i order = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  std::size_t x = 0;
  for (; x + 6 <= columns; x += 4, p += 12)
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(q + x),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), order));
  ImportBGRRowPlain(p, columns - x, q + x);
}

// Blue, green, red, alpha bytes already stand in the pixel's order: the alpha
// byte is inverted into opacity (255 - v is v ^ 0xFF) or replaced by opaque.
__attribute__((target("ssse3"))) void
ImportBGRARowShuffle(const unsigned char *p, std::size_t columns, PixelPacket *q, bool alpha)
{
  const __m128i top = _mm_set1_epi32(static_cast<int>(0xFF000000U));
  std::size_t x = 0;
  for (; x + 4 <= columns; x += 4, p += 16)
  {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q + x),
                     alpha ? _mm_xor_si128(v, top) : _mm_andnot_si128(top, v));
  }
  ImportBGRARowPlain(p, columns - x, q + x, alpha);
}

__attribute__((target("ssse3"))) void
ImportRGBRowKeepOpacityShuffle(const unsigned char *p, std::size_t columns, PixelPacket *q)
{
  const __m128i order = _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
  const __m128i opacity = _mm_set1_epi32(static_cast<int>(0xFF000000U));
  std::size_t x = 0;
  for (; x + 6 <= columns; x += 4, p += 12)
  {
    __m128i *target = reinterpret_cast<__m128i *>(q + x);
    const __m128i colours =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), order);
    const __m128i kept = _mm_and_si128(_mm_loadu_si128(target), opacity);
    _mm_storeu_si128(target, _mm_or_si128(colours, kept));
  }
  ImportRGBRowKeepOpacityPlain(p, columns - x, q + x);
}

__attribute__((target("ssse3"))) void ExportRGBRowShuffle(const PixelPacket *p, std::size_t columns,
                                                          unsigned char *q)
{
  // The last four bytes of each store are overwritten by the next step.
  const __m128i order =
      _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -128, -128, -128, -128);
  std::size_t x = 0;
  for (; x + 6 <= columns; x += 4, q += 12)
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(q),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + x)), order));
  ExportRGBRowPlain(p + x, columns - x, q);
}

// RGBA samples and pixels both take four bytes: the same swap of red and blue
// turns one into the other, and 255 - v of a byte is v ^ 0xFF.
__attribute__((target("ssse3"))) inline __m128i SwapRGBA(__m128i v)
{
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m128i invert = _mm_set1_epi32(static_cast<int>(0xFF000000U));
  return _mm_xor_si128(_mm_shuffle_epi8(v, order), invert);
}

__attribute__((target("ssse3"))) void ImportRGBARowShuffle(const unsigned char *p,
                                                           std::size_t columns, PixelPacket *q)
{
  std::size_t x = 0;
  for (; x + 4 <= columns; x += 4, p += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q + x),
                     SwapRGBA(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))));
  ImportRGBARowPlain(p, columns - x, q + x);
}

__attribute__((target("ssse3"))) void ExportRGBARowShuffle(const PixelPacket *p,
                                                           std::size_t columns, unsigned char *q)
{
  std::size_t x = 0;
  for (; x + 4 <= columns; x += 4, q += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q),
                     SwapRGBA(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + x))));
  ExportRGBARowPlain(p + x, columns - x, q);
}

#define PACKED_ROW_DISPATCH(name, ...)                                                             \
  do                                                                                               \
  {                                                                                                \
    if (detail::CpuFeaturesInUse().ssse3)                                                          \
      name##Shuffle(__VA_ARGS__);                                                                  \
    else                                                                                           \
      name##Plain(__VA_ARGS__);                                                                    \
  } while (0)
#else
#define PACKED_ROW_DISPATCH(name, ...) name##Plain(__VA_ARGS__)
#endif
} // namespace

void ImportRGBRow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  PACKED_ROW_DISPATCH(ImportRGBRow, samples, columns, pixels);
}

void ImportRGBRowKeepOpacity(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  PACKED_ROW_DISPATCH(ImportRGBRowKeepOpacity, samples, columns, pixels);
}

void ExportRGBRow(const PixelPacket *pixels, std::size_t columns, unsigned char *samples)
{
  PACKED_ROW_DISPATCH(ExportRGBRow, pixels, columns, samples);
}

void ImportRGBARow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  PACKED_ROW_DISPATCH(ImportRGBARow, samples, columns, pixels);
}

void ImportBGRRow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels)
{
  PACKED_ROW_DISPATCH(ImportBGRRow, samples, columns, pixels);
}

void ImportBGRARow(const unsigned char *samples, std::size_t columns, PixelPacket *pixels,
                   bool alpha)
{
  PACKED_ROW_DISPATCH(ImportBGRARow, samples, columns, pixels, alpha);
}

void ExportRGBARow(const PixelPacket *pixels, std::size_t columns, unsigned char *samples)
{
  PACKED_ROW_DISPATCH(ExportRGBARow, pixels, columns, samples);
}
