// The crop's row copy and the bordered copy's row fill: streaming stores for
// AVX2, chosen by the processor's features, and the plain forms through the
// caches with the same results.
#include "quarle/transform_kernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "quarle/cpu.h"

#ifdef QUARLE_X86_KERNELS
#include <immintrin.h>
#endif

namespace
{
#ifdef QUARLE_X86_KERNELS
// A result at least this large no longer stays in the processor's caches
// beside its source: its rows are better written past the caches.
constexpr std::size_t kStreamingBytes = std::size_t{8} << 20;

// CopyPixelRowPlain with streaming stores: each line of q is written whole.
// The source of the next row (next) is asked for as this one is copied.
QUARLE_TARGET_AVX2 void StreamPixels(const PixelPacket *p, const IndexPacket *source_indexes,
                                     PixelPacket *q, IndexPacket *indexes, unsigned long count,
                                     const PixelPacket *next)
{
  constexpr std::size_t kLine = 64;
  const auto *ahead = reinterpret_cast<const unsigned char *>(next);
  const std::size_t bytes = count * sizeof(PixelPacket);
  const auto *from = reinterpret_cast<const unsigned char *>(p);
  auto *to = reinterpret_cast<unsigned char *>(q);
  std::size_t i =
      std::min(bytes, (kLine - (reinterpret_cast<std::uintptr_t>(to) & (kLine - 1))) & (kLine - 1));
  std::memcpy(to, from, i);
  for (; i + kLine <= bytes; i += kLine)
  {
    __builtin_prefetch(ahead + i);
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i *>(to + i), low);
    _mm256_stream_si256(reinterpret_cast<__m256i *>(to + i + 32), high);
  }
  std::memcpy(to + i, from + i, bytes - i);
  if (indexes != nullptr && source_indexes != nullptr)
    std::memcpy(indexes, source_indexes, count);
}

// FillPixelRowPlain with streaming stores: each line of q is written whole,
// the pixels before the first line and after the last as FillPixels writes
// them. q lies on a whole pixel's word.
QUARLE_TARGET_AVX2 void StreamFill(PixelPacket *q, std::size_t count, const PixelPacket &colour)
{
  constexpr std::size_t kLine = 64;
  auto *to = reinterpret_cast<unsigned char *>(q);
  const std::size_t bytes = count * sizeof(PixelPacket);
  std::size_t i =
      std::min(bytes, (kLine - (reinterpret_cast<std::uintptr_t>(to) & (kLine - 1))) & (kLine - 1));
  FillPixels(q, i / sizeof(PixelPacket), colour);
  std::uint32_t word;
  std::memcpy(&word, &colour, sizeof(word));
  const __m256i line_half = _mm256_set1_epi32(static_cast<int>(word));
  for (; i + kLine <= bytes; i += kLine)
  {
    _mm256_stream_si256(reinterpret_cast<__m256i *>(to + i), line_half);
    _mm256_stream_si256(reinterpret_cast<__m256i *>(to + i + 32), line_half);
  }
  FillPixels(reinterpret_cast<PixelPacket *>(to + i), (bytes - i) / sizeof(PixelPacket), colour);
}
#endif
} // namespace

void transform::CopyPixelRow(const PixelPacket *p, const IndexPacket *source_indexes,
                             PixelPacket *q, IndexPacket *indexes, unsigned long count,
                             const PixelPacket *next, std::size_t region_bytes)
{
#ifdef QUARLE_X86_KERNELS
  if (region_bytes >= kStreamingBytes && cpu::CpuFeaturesInUse().avx2)
    return StreamPixels(p, source_indexes, q, indexes, count, next);
#else
  (void)region_bytes;
#endif
  CopyPixelRowPlain(p, source_indexes, q, indexes, count, next);
}

// The processor's own read-ahead starts over at each row of a region, and a
// row of a few thousand pixels would otherwise wait for most of its memory:
// the next row's memory on both sides is asked for while this row is copied.
void transform::CopyPixelRowPlain(const PixelPacket *p, const IndexPacket *source_indexes,
                                  PixelPacket *q, IndexPacket *indexes, unsigned long count,
                                  const PixelPacket *next)
{
  constexpr std::size_t kStep = 256, kLine = 64;
  const std::size_t bytes = count * sizeof(PixelPacket);
  const auto *from = reinterpret_cast<const unsigned char *>(p);
  auto *to = reinterpret_cast<unsigned char *>(q);
  const auto *ahead = reinterpret_cast<const unsigned char *>(next);
  const unsigned char *written_next = to + bytes;
  std::size_t i = 0;
  for (; i + kStep <= bytes; i += kStep)
  {
    for (std::size_t line = 0; line < kStep; line += kLine)
    {
      __builtin_prefetch(ahead + i + line);
      __builtin_prefetch(written_next + i + line, 1);
    }
    std::memcpy(to + i, from + i, kStep);
  }
  std::memcpy(to + i, from + i, bytes - i);
  if (indexes != nullptr && source_indexes != nullptr)
    std::memcpy(indexes, source_indexes, count);
}

void transform::FillPixelRow(PixelPacket *q, std::size_t count, const PixelPacket &colour,
                             std::size_t region_bytes)
{
#ifdef QUARLE_X86_KERNELS
  if (region_bytes >= kStreamingBytes && cpu::CpuFeaturesInUse().avx2 &&
      reinterpret_cast<std::uintptr_t>(q) % sizeof(PixelPacket) == 0)
    return StreamFill(q, count, colour);
#else
  (void)region_bytes;
#endif
  FillPixelRowPlain(q, count, colour);
}

void transform::FillPixelRowPlain(PixelPacket *q, std::size_t count, const PixelPacket &colour)
{
  FillPixels(q, count, colour);
}

void transform::FenceCopiedRows()
{
#ifdef QUARLE_X86_KERNELS
  // Streaming stores are weakly ordered: the fence orders them before every
  // later store, so the rows are seen before the result is handed on.
  _mm_sfence();
#endif
}
