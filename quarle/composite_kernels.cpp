// The over rule's row kernel: one loop, built for AVX2 (which the compiler
// vectorises eight pixels at a time) and for the baseline.
#include "quarle/composite_kernels.h"

#include "quarle/cpu.h"
#include "quarle/rowloop.h"

namespace
{
// Forced inline so that each caller compiles its own copy of the loop for its own instruction set;
// a shared copy would lose the AVX2 build.
[[gnu::always_inline]] inline void OverRowLoop(const PixelPacket *p, PixelPacket *q,
                                               unsigned long width, std::uint32_t source_mask,
                                               std::uint32_t destination_mask)
{
  for (unsigned long x = 0; x < width; x++)
  {
    const std::uint32_t s = detail::PackPixel(p[x]);
    const std::uint32_t d = detail::PackPixel(q[x]);
    // Opacity 0 is opaque and 255 transparent, so a mask of 0 makes the pixel opaque whatever its
    // top byte holds.
    const std::uint32_t so = (s >> 24) & source_mask;
    const std::uint32_t dop = (d >> 24) & destination_mask;
    const std::uint32_t sa = 255u - so;
    const std::uint32_t weight = (255u - dop) * so;
    // With so 128 over an opaque pixel, sa is 127 and weight 32640, so samples 200 over 100 give
    // 150. The sum before doubling stays within 255 cubed, which fits 32 bits.
    const std::uint32_t blue = composite::OverSample(s & 0xff, d & 0xff, sa, weight);
    const std::uint32_t green = composite::OverSample((s >> 8) & 0xff, (d >> 8) & 0xff, sa, weight);
    const std::uint32_t red = composite::OverSample((s >> 16) & 0xff, (d >> 16) & 0xff, sa, weight);
    // Where both pixels are fully transparent, sa and weight are 0, so the colour becomes 0 and
    // the opacity 255.
    detail::UnpackPixel(
        blue | (green << 8) | (red << 16) | (composite::OverOpacity(sa, weight) << 24), &q[x]);
  }
}

#ifdef QUARLE_X86_KERNELS
QUARLE_TARGET_AVX2 void OverRowAvx2(const PixelPacket *p, PixelPacket *q, unsigned long width,
                                    std::uint32_t source_mask, std::uint32_t destination_mask)
{
  OverRowLoop(p, q, width, source_mask, destination_mask);
}
#endif
} // namespace

void composite::OverRow(const PixelPacket *p, PixelPacket *q, unsigned long width,
                        std::uint32_t source_mask, std::uint32_t destination_mask)
{
#ifdef QUARLE_X86_KERNELS
  // Tested before the call, as AVX2 instructions fault on a processor without them.
  if (cpu::CpuFeaturesInUse().avx2)
    return OverRowAvx2(p, q, width, source_mask, destination_mask);
#endif
  OverRowPlain(p, q, width, source_mask, destination_mask);
}

void composite::OverRowPlain(const PixelPacket *p, PixelPacket *q, unsigned long width,
                             std::uint32_t source_mask, std::uint32_t destination_mask)
{
  OverRowLoop(p, q, width, source_mask, destination_mask);
}
