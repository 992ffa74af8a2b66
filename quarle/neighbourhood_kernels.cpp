// The median filter's row kernels: selection networks over SSE2 and AVX2
// vectors (for 5 x 5 windows, merges of sorted columns shared by pairs of
// pixels), and the plain form that sorts each pixel's window.
#include "quarle/neighbourhood_kernels.h"

#include <algorithm>
#include <cstddef>

#include "quarle/cpu.h"
#include "quarle/effect_frame.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace
{
using detail::SampleOf;
using detail::StoreSample;

// The medians of pixels first .. columns - 1 of the output row, pixel by pixel.
template <int Width>
void MedianPixels(const PixelPacket *strip, std::size_t stride, std::size_t first,
                  std::size_t columns, PixelPacket *q)
{
  for (std::size_t x = first; x < columns; x++)
    for (int c = 0; c < 4; c++)
    {
      int values[Width * Width];
      for (int v = 0; v < Width; v++)
        for (int u = 0; u < Width; u++)
          values[v * Width + u] = SampleOf(strip[static_cast<std::size_t>(v) * stride + x + u], c);
      std::nth_element(values, values + Width * Width / 2, values + Width * Width);
      StoreSample(q[x], c, static_cast<Quantum>(values[Width * Width / 2]));
    }
}

// Selection networks for the median of 9 and of 25 values: a sorting network
// for 16 (or 32) inputs with the padding inputs (as large as any value)
// folded away and every exchange that cannot reach the middle output dropped.
// Each was checked on every input of zeros and ones, which for a network of
// minimum and maximum operations proves it picks the middle value of any
// input. Wire i starts as window sample i (row-major).
enum ExchangeKeep : unsigned char
{
  kBoth, // low wire gets the minimum, high wire the maximum
  kLow,  // only the minimum is used later
  kHigh  // only the maximum is used later
};

struct Exchange
{
  unsigned char low, high;
  ExchangeKeep keep;
};

constexpr Exchange kMedianOf9[] = {
    {0, 1, kBoth}, {2, 3, kBoth}, {4, 5, kBoth}, {6, 7, kBoth}, {0, 2, kBoth}, {1, 3, kBoth},
    {4, 6, kBoth}, {5, 7, kBoth}, {1, 2, kBoth}, {5, 6, kBoth}, {0, 4, kBoth}, {1, 5, kBoth},
    {2, 6, kBoth}, {3, 7, kLow},  {2, 4, kBoth}, {3, 5, kBoth}, {1, 2, kHigh}, {3, 4, kBoth},
    {5, 6, kLow},  {0, 8, kHigh}, {4, 8, kLow},  {2, 4, kHigh}, {3, 5, kLow},  {3, 4, kHigh}};
constexpr int kMedianOf9Wire = 4;
constexpr Exchange kMedianOf25[] = {
    {0, 1, kBoth},   {2, 3, kBoth},   {4, 5, kBoth},   {6, 7, kBoth},   {8, 9, kBoth},
    {10, 11, kBoth}, {12, 13, kBoth}, {14, 15, kBoth}, {16, 17, kBoth}, {18, 19, kBoth},
    {20, 21, kBoth}, {22, 23, kBoth}, {0, 2, kBoth},   {1, 3, kBoth},   {4, 6, kBoth},
    {5, 7, kBoth},   {8, 10, kBoth},  {9, 11, kBoth},  {12, 14, kBoth}, {13, 15, kBoth},
    {16, 18, kBoth}, {17, 19, kBoth}, {20, 22, kBoth}, {21, 23, kBoth}, {1, 2, kBoth},
    {5, 6, kBoth},   {9, 10, kBoth},  {13, 14, kBoth}, {17, 18, kBoth}, {21, 22, kBoth},
    {0, 4, kBoth},   {1, 5, kBoth},   {2, 6, kBoth},   {3, 7, kBoth},   {8, 12, kBoth},
    {9, 13, kBoth},  {10, 14, kBoth}, {11, 15, kBoth}, {16, 20, kBoth}, {17, 21, kBoth},
    {18, 22, kBoth}, {19, 23, kBoth}, {2, 4, kBoth},   {3, 5, kBoth},   {10, 12, kBoth},
    {11, 13, kBoth}, {18, 20, kBoth}, {19, 21, kBoth}, {1, 2, kBoth},   {3, 4, kBoth},
    {5, 6, kBoth},   {9, 10, kBoth},  {11, 12, kBoth}, {13, 14, kBoth}, {17, 18, kBoth},
    {19, 20, kBoth}, {21, 22, kBoth}, {0, 8, kBoth},   {1, 9, kBoth},   {2, 10, kBoth},
    {3, 11, kBoth},  {4, 12, kBoth},  {5, 13, kBoth},  {6, 14, kBoth},  {7, 15, kLow},
    {16, 24, kBoth}, {4, 8, kBoth},   {5, 9, kBoth},   {6, 10, kBoth},  {7, 11, kBoth},
    {20, 24, kBoth}, {2, 4, kBoth},   {3, 5, kBoth},   {6, 8, kBoth},   {7, 9, kBoth},
    {10, 12, kBoth}, {11, 13, kBoth}, {18, 20, kBoth}, {19, 21, kBoth}, {22, 24, kBoth},
    {1, 2, kBoth},   {3, 4, kBoth},   {5, 6, kBoth},   {7, 8, kBoth},   {9, 10, kBoth},
    {11, 12, kBoth}, {13, 14, kLow},  {17, 18, kBoth}, {19, 20, kBoth}, {21, 22, kBoth},
    {23, 24, kBoth}, {0, 16, kHigh},  {1, 17, kHigh},  {2, 18, kHigh},  {3, 19, kHigh},
    {4, 20, kHigh},  {5, 21, kHigh},  {6, 22, kLow},   {7, 23, kLow},   {8, 24, kLow},
    {8, 16, kHigh},  {9, 17, kHigh},  {10, 18, kLow},  {11, 19, kLow},  {12, 20, kLow},
    {13, 21, kLow},  {6, 10, kHigh},  {7, 11, kHigh},  {12, 16, kLow},  {13, 17, kLow},
    {10, 12, kHigh}, {11, 13, kLow},  {11, 12, kHigh}};
constexpr int kMedianOf25Wire = 12;

// The 5 x 5 windows of two neighbouring pixels share four columns. With every
// column of five sorted first (kSortOf5), a merge network gives both medians
// at once: wire 5u + r starts as the value of rank r in column u, where
// columns 1 to 4 are the shared ones, column 0 the left pixel's own and
// column 5 the right one's. It is Batcher's odd-even merge of the shared
// columns into a sorted run of twenty, merged again with each own column,
// padded to powers of two with values as large as any and cut down to the
// exchanges that reach the two middle outputs. Checked on every input of
// zeros and ones with sorted columns (which proves it for any such input).
constexpr Exchange kSortOf5[] = {{0, 1, kBoth}, {3, 4, kBoth}, {2, 4, kBoth},
                                 {2, 3, kBoth}, {0, 3, kBoth}, {0, 2, kBoth},
                                 {1, 4, kBoth}, {1, 3, kBoth}, {1, 2, kBoth}};
constexpr Exchange kMedianPairOf25[] = {
    {5, 10, kBoth},  {9, 14, kBoth},  {9, 10, kBoth},  {7, 12, kBoth},  {7, 9, kBoth},
    {12, 10, kBoth}, {6, 11, kBoth},  {8, 13, kBoth},  {8, 11, kBoth},  {6, 7, kBoth},
    {8, 9, kBoth},   {11, 12, kBoth}, {13, 10, kBoth}, {15, 20, kBoth}, {19, 24, kBoth},
    {19, 20, kBoth}, {17, 22, kBoth}, {17, 19, kBoth}, {22, 20, kBoth}, {16, 21, kBoth},
    {18, 23, kBoth}, {18, 21, kBoth}, {16, 17, kBoth}, {18, 19, kBoth}, {21, 22, kBoth},
    {23, 20, kBoth}, {5, 15, kBoth},  {10, 20, kBoth}, {10, 15, kBoth}, {9, 19, kBoth},
    {9, 10, kBoth},  {19, 15, kBoth}, {7, 17, kBoth},  {12, 22, kBoth}, {12, 17, kBoth},
    {7, 9, kBoth},   {12, 10, kBoth}, {17, 19, kBoth}, {22, 15, kBoth}, {6, 16, kBoth},
    {14, 24, kBoth}, {14, 16, kBoth}, {11, 21, kBoth}, {11, 14, kBoth}, {21, 16, kBoth},
    {8, 18, kBoth},  {13, 23, kBoth}, {13, 18, kBoth}, {8, 11, kBoth},  {13, 14, kBoth},
    {18, 21, kBoth}, {23, 16, kBoth}, {6, 7, kBoth},   {8, 9, kBoth},   {11, 12, kHigh},
    {13, 10, kBoth}, {14, 17, kBoth}, {18, 19, kBoth}, {21, 22, kLow},  {23, 15, kHigh},
    {16, 20, kBoth}, {5, 0, kHigh},   {0, 15, kLow},   {10, 0, kHigh},  {9, 4, kHigh},
    {4, 19, kLow},   {4, 0, kLow},    {7, 2, kHigh},   {2, 20, kLow},   {2, 17, kLow},
    {12, 2, kHigh},  {2, 4, kHigh},   {6, 1, kHigh},   {1, 16, kLow},   {14, 1, kHigh},
    {1, 21, kLow},   {8, 3, kHigh},   {3, 24, kLow},   {3, 18, kLow},   {13, 3, kHigh},
    {3, 1, kLow},    {3, 4, kHigh},   {5, 25, kHigh},  {15, 25, kLow},  {10, 15, kHigh},
    {9, 29, kHigh},  {19, 29, kLow},  {19, 15, kLow},  {7, 27, kHigh},  {20, 27, kLow},
    {17, 20, kLow},  {12, 17, kHigh}, {17, 19, kHigh}, {6, 26, kHigh},  {16, 26, kLow},
    {14, 16, kHigh}, {21, 16, kLow},  {8, 28, kHigh},  {24, 28, kLow},  {18, 24, kLow},
    {13, 18, kHigh}, {18, 21, kLow},  {18, 19, kHigh}};
constexpr int kMedianPairLeftWire = 4, kMedianPairRightWire = 19;

#ifdef QUARLE_X86_KERNELS
static_assert(sizeof(PixelPacket) == 4, "the median network works on four samples per pixel");

// Runs a network over the window's vectors; the compiler unrolls it so the
// wires stay in registers.
template <std::size_t N> inline void RunNetwork(__m128i *wire, const Exchange (&network)[N])
{
#pragma GCC unroll 128
  for (std::size_t i = 0; i < N; i++)
  {
    const Exchange &e = network[i];
    const __m128i low = _mm_min_epu8(wire[e.low], wire[e.high]);
    if (e.keep != kLow)
      wire[e.high] = _mm_max_epu8(wire[e.low], wire[e.high]);
    if (e.keep != kHigh)
      wire[e.low] = low;
  }
}

template <std::size_t N>
QUARLE_TARGET_AVX2 inline void RunNetwork(__m256i *wire, const Exchange (&network)[N])
{
#pragma GCC unroll 128
  for (std::size_t i = 0; i < N; i++)
  {
    const Exchange &e = network[i];
    const __m256i low = _mm256_min_epu8(wire[e.low], wire[e.high]);
    if (e.keep != kLow)
      wire[e.high] = _mm256_max_epu8(wire[e.low], wire[e.high]);
    if (e.keep != kHigh)
      wire[e.low] = low;
  }
}

// The medians of every sample of pixels x .. x + 3 of the output row; strip
// holds the Width rows of stride pixels around it, starting Width / 2 pixels
// to its left. The samples of a pixel lie side by side, so each byte lane
// meets only samples of its own channel.
template <int Width>
inline __m128i MedianOfFour(const PixelPacket *strip, std::size_t stride, std::size_t x)
{
  __m128i wire[Width * Width];
  for (int v = 0; v < Width; v++)
    for (int u = 0; u < Width; u++)
      wire[v * Width + u] =
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(strip + v * stride + x + u));
  if constexpr (Width == 3)
  {
    RunNetwork(wire, kMedianOf9);
    return wire[kMedianOf9Wire];
  }
  else
  {
    RunNetwork(wire, kMedianOf25);
    return wire[kMedianOf25Wire];
  }
}

// As MedianOfFour for eight pixels, with AVX2.
template <int Width>
QUARLE_TARGET_AVX2 inline void MedianOfEight(const PixelPacket *strip, std::size_t stride,
                                             std::size_t x, PixelPacket *q)
{
  __m256i wire[Width * Width];
  for (int v = 0; v < Width; v++)
    for (int u = 0; u < Width; u++)
      wire[v * Width + u] =
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(strip + v * stride + x + u));
  if constexpr (Width == 3)
  {
    RunNetwork(wire, kMedianOf9);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + x), wire[kMedianOf9Wire]);
  }
  else
  {
    RunNetwork(wire, kMedianOf25);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + x), wire[kMedianOf25Wire]);
  }
}

// Eight pixels at a time from x while eight remain; answers how many were
// done in all.
template <int Width>
QUARLE_TARGET_AVX2 std::size_t MedianRowAvx2(const PixelPacket *strip, std::size_t stride,
                                             std::size_t x, std::size_t columns, PixelPacket *q)
{
  for (; x + 8 <= columns; x += 8)
    MedianOfEight<Width>(strip, stride, x, q);
  return x;
}

// Output pixels a chunk of the paired 5 x 5 median takes: its sorted columns
// (5.3 KB) stay in the first-level cache between the two passes.
constexpr std::size_t kPairChunk = 256;

// The sorted columns of the strip's positions from a chunk's first: rank r
// of position first + 2i + parity at rank[r][parity][i].
struct SortedColumns
{
  alignas(32) PixelPacket rank[5][2][kPairChunk / 2 + 8];
};

// Sorts the five-pixel columns of positions first .. first + 15 and keeps
// them by parity at index i, i + 7.
QUARLE_TARGET_AVX2 inline void SortColumns(const PixelPacket *strip, std::size_t stride,
                                           std::size_t first, std::size_t i, SortedColumns *sorted)
{
  __m256i low[5], high[5];
  for (std::size_t v = 0; v < 5; v++)
  {
    const PixelPacket *p = strip + v * stride + first;
    low[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    high[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 8));
  }
  RunNetwork(low, kSortOf5);
  RunNetwork(high, kSortOf5);
  // Each vector's even pixels to its lower half, the odd ones to its upper.
  const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  for (int r = 0; r < 5; r++)
  {
    const __m256i a = _mm256_permutevar8x32_epi32(low[r], split);
    const __m256i b = _mm256_permutevar8x32_epi32(high[r], split);
    _mm256_store_si256(reinterpret_cast<__m256i *>(sorted->rank[r][0] + i),
                       _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_store_si256(reinterpret_cast<__m256i *>(sorted->rank[r][1] + i),
                       _mm256_permute2x128_si256(a, b, 0x31));
  }
}

// The medians of the sixteen pixels from a chunk's first + 2i into q: lane k
// pairs the even pixel 2(i + k) with the odd one after it.
QUARLE_TARGET_AVX2 inline void MedianOfPairs(const SortedColumns &sorted, std::size_t i,
                                             PixelPacket *q)
{
  __m256i wire[30];
  for (std::size_t u = 0; u < 6; u++)
    for (std::size_t r = 0; r < 5; r++)
      wire[5 * u + r] =
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sorted.rank[r][u % 2] + i + u / 2));
  RunNetwork(wire, kMedianPairOf25);
  const __m256i left = wire[kMedianPairLeftWire], right = wire[kMedianPairRightWire];
  const __m256i low = _mm256_unpacklo_epi32(left, right), high = _mm256_unpackhi_epi32(left, right);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(q), _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + 8),
                      _mm256_permute2x128_si256(low, high, 0x31));
}

// The 5 x 5 medians of whole chunks of sixteen pixels, in pairs: a chunk's
// columns are sorted first, each once, and read back for both pixels of each
// pair. The sorts read sixteen positions a step, up to twelve past the
// chunk's last pixel (columns + 3 at most, which the strip holds). Answers
// how many pixels were done.
QUARLE_TARGET_AVX2 std::size_t MedianRowPairs(const PixelPacket *strip, std::size_t stride,
                                              std::size_t columns, PixelPacket *q)
{
  SortedColumns sorted;
  std::size_t x = 0;
  while (x + 28 <= columns)
  {
    const std::size_t n = std::min(kPairChunk, (columns - 12 - x) / 16 * 16);
    for (std::size_t i = 0; i <= n / 2; i += 8)
      SortColumns(strip, stride, x + 2 * i, i, &sorted);
    for (std::size_t i = 0; i < n / 2; i += 8)
      MedianOfPairs(sorted, i, q + x + 2 * i);
    x += n;
  }
  return x;
}

// One output row of the median of a Width x Width window (3 or 5): the
// networks take whole vectors of pixels, the last few pixels are sorted one
// by one.
template <int Width>
void MedianRowNetwork(const PixelPacket *strip, std::size_t stride, std::size_t columns,
                      PixelPacket *q)
{
  std::size_t x = 0;
  if (cpu::CpuFeaturesInUse().avx2)
  {
    if constexpr (Width == 5)
      x = MedianRowPairs(strip, stride, columns, q);
    x = MedianRowAvx2<Width>(strip, stride, x, columns, q);
  }
  for (; x + 4 <= columns; x += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q + x), MedianOfFour<Width>(strip, stride, x));
  MedianPixels<Width>(strip, stride, x, columns, q);
}
#endif
} // namespace

void neighbourhood::MedianRow(const PixelPacket *strip, std::size_t stride, std::size_t columns,
                              int width, PixelPacket *q)
{
#ifdef QUARLE_X86_KERNELS
  if (width == 3)
    return MedianRowNetwork<3>(strip, stride, columns, q);
  return MedianRowNetwork<5>(strip, stride, columns, q);
#else
  MedianRowPlain(strip, stride, columns, width, q);
#endif
}

void neighbourhood::MedianRowPlain(const PixelPacket *strip, std::size_t stride,
                                   std::size_t columns, int width, PixelPacket *q)
{
  if (width == 3)
    return MedianPixels<3>(strip, stride, 0, columns, q);
  MedianPixels<5>(strip, stride, 0, columns, q);
}
