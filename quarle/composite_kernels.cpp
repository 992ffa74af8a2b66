// The over rule's row kernel, built once per instruction set.
#include "quarle/composite_kernels.h"

#include "quarle/cpu.h"
#include "quarle/rowloop.h"

namespace composite
{
QUARLE_VECTOR_CLONES
void OverRow(const PixelPacket *p, PixelPacket *q, unsigned long width, std::uint32_t source_mask,
             std::uint32_t destination_mask)
{
  for (unsigned long x = 0; x < width; x++)
  {
    const std::uint32_t s = detail::PackPixel(p[x]);
    const std::uint32_t d = detail::PackPixel(q[x]);
    const std::uint32_t so = (s >> 24) & source_mask;
    const std::uint32_t dop = (d >> 24) & destination_mask;
    const std::uint32_t sa = 255u - so;
    const std::uint32_t weight = (255u - dop) * so;
    const std::uint32_t blue = OverSample(s & 0xff, d & 0xff, sa, weight);
    const std::uint32_t green = OverSample((s >> 8) & 0xff, (d >> 8) & 0xff, sa, weight);
    const std::uint32_t red = OverSample((s >> 16) & 0xff, (d >> 16) & 0xff, sa, weight);
    detail::UnpackPixel(blue | (green << 8) | (red << 16) | (OverOpacity(sa, weight) << 24), &q[x]);
  }
}
} // namespace composite
