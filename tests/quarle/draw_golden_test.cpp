// Drawings pinned by a checksum of every pixel: the rasteriser's row spans and
// the affine draw's direct row access must give exactly the pixels of the
// plain per-pixel loops they replace (the checksums were taken from those).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/common/draw_fixture.h"
#include "quarle/quarle.h"

namespace
{
using fixture::Canvas;
using fixture::Rgba;

// FNV-1a over the four samples of every pixel.
std::uint64_t Checksum(const Image *image)
{
  std::uint64_t hash = 14695981039346656037ULL;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    if (p == nullptr)
      break;
    for (unsigned long x = 0; x < image->columns; x++)
      for (const Quantum sample : {p[x].red, p[x].green, p[x].blue, p[x].opacity})
        hash = (hash ^ sample) * 1099511628211ULL;
  }
  DestroyExceptionInfo(&exception);
  return hash;
}

// A reproducible star-like polygon text: n vertices around (cx, cy) with a
// radius drawn from a fixed generator, so the shape crosses itself.
std::string Polygon(int n, double cx, double cy, double radius, std::uint32_t seed)
{
  std::string text;
  for (int i = 0; i < n; i++)
  {
    seed = seed * 1664525u + 1013904223u;
    const double angle = 2 * M_PI * ((seed >> 8) % 10000) / 10000.0;
    seed = seed * 1664525u + 1013904223u;
    const double r = radius * (0.2 + 0.8 * ((seed >> 8) % 1000) / 1000.0);
    char point[64];
    std::snprintf(point, sizeof(point), " %.3f,%.3f", cx + r * std::cos(angle),
                  cy + r * std::sin(angle));
    text += point;
  }
  return text;
}

// The benchmark's smooth 7-lobed outline, smaller.
std::string Lobes(int n, double c, double radius)
{
  std::string text;
  for (int i = 0; i < n; i++)
  {
    const double angle = 2 * M_PI * i / n;
    const double r = radius * (1 + 0.5 * std::sin(7 * angle));
    char point[64];
    std::snprintf(point, sizeof(point), " %.3f,%.3f", c + r * std::cos(angle),
                  c + r * std::sin(angle));
    text += point;
  }
  return text;
}

struct Drawing
{
  const char *name;
  std::string qvg;
  std::uint64_t checksum;
};

TEST(DrawGolden, PolygonsStrokesAndClipPaths)
{
  const std::string star = Polygon(40, 100, 90, 85, 7);
  const Drawing drawings[] = {
      {"lobes fill and stroke", "fill red stroke blue stroke-width 3 polygon" + Lobes(300, 100, 55),
       0x1aa3c2853b85dc1bULL},
      {"star nonzero", "fill-rule nonzero fill green polygon" + star, 0x0484c463d05316aaULL},
      {"star evenodd", "fill-rule evenodd fill green stroke black polygon" + star,
       0x864c21488e807af1ULL},
      {"star evenodd half opacity", "fill-rule evenodd fill-opacity 0.5 fill navy polygon" + star,
       0xfe9775d18a9a802aULL},
      {"star thick miter", "fill yellow stroke black stroke-width 7 polygon" + star,
       0x3b2429642c9c2207ULL},
      {"star thick round",
       "fill none stroke purple stroke-width 6 stroke-linejoin round polygon" + star,
       0x983cd3587524cbe1ULL},
      {"polyline bevel square cap",
       "fill none stroke black stroke-width 9 stroke-linejoin bevel stroke-linecap square "
       "polyline" +
           Polygon(12, 100, 90, 70, 3),
       0x29ce7d96f116b1f1ULL},
      {"polyline round cap",
       "fill none stroke teal stroke-width 5 stroke-linecap round polyline" +
           Polygon(9, 100, 90, 70, 11),
       0xcb6ed30fbe12afc3ULL},
      {"dashed", "fill none stroke black stroke-width 4 stroke-dasharray 9,4,2,4 polygon" + star,
       0x11b53ad84850bbd2ULL},
      {"dashed thin offset",
       "fill none stroke red stroke-dasharray 5,3 stroke-dashoffset 2 polyline" +
           Polygon(15, 100, 90, 80, 5),
       0xd39162e4c2f94834ULL},
      {"circles and ellipse",
       "fill orange stroke black stroke-width 2 circle 60,60 60,100 "
       "fill none stroke blue stroke-width 11 circle 140,110 140,160 "
       "fill lime ellipse 100,100 80,20 0,360",
       0xb4b1e80b0e6954c3ULL},
      {"aliased", "stroke-antialias 0 fill red stroke blue stroke-width 4 polygon" + star,
       0x0aa5d0714f34419cULL},
      {"aliased thin", "stroke-antialias 0 fill none stroke black line 3,3 190,170",
       0x027f3e4719e23601ULL},
      {"rectangles",
       "fill red rectangle 10,10 120,80 fill blue stroke green rectangle 20.5,30.5 "
       "180.5,170.5 fill none stroke black stroke-width 1 roundrectangle 5,5 150,150 "
       "20,20",
       0x49640e02bf9aad67ULL},
      {"path with holes",
       "fill-rule evenodd fill maroon stroke black path 'M20,20 L180,20 180,170 20,170 Z M60,60 "
       "L140,60 140,130 60,130 Z M90,0 L110,190 L70,190 Z'",
       0xb3008df5d2f474f7ULL},
      {"clip path",
       "push defs push clip-path round circle 100,90 100,150 pop clip-path pop defs "
       "clip-path round fill red stroke blue stroke-width 3 polygon" +
           star,
       0x3b5bcf07d20c87adULL},
      {"transformed",
       "translate 100,90 rotate 33 scale 1.3,0.7 translate -100,-90 fill red stroke "
       "blue stroke-width 2 polygon" +
           star,
       0xafd527a40a12c58eULL},
      {"far outside",
       "fill red stroke blue polygon -500,-500 -400,-500 -450,-300 "
       "fill blue polygon -50,-50 250,-40 260,250 -40,240",
       0xf57c91ee76d69e25ULL},
  };
  for (const Drawing &drawing : drawings)
  {
    auto image = Canvas(200, 180, Rgba(250, 245, 240));
    EXPECT_TRUE(fixture::Draw(image.get(), drawing.qvg)) << drawing.name;
    const std::uint64_t sum = Checksum(image.get());
    EXPECT_EQ(sum, drawing.checksum) << drawing.name;
  }
}

TEST(DrawGolden, RandomPolygons)
{
  // Many crossing polygons with varied rules, widths, opacities and aliasing,
  // each on its own canvas; one checksum over all of them.
  const char *settings[] = {
      "fill-rule evenodd fill red stroke blue stroke-width 1",
      "fill-rule nonzero fill green stroke none",
      "fill-rule evenodd fill-opacity 0.6 fill navy stroke black stroke-width 2.5",
      "stroke-antialias 0 fill-rule nonzero fill red stroke blue stroke-width 1.5",
      "fill none stroke black stroke-width 0.5",
      "fill-rule nonzero fill orange stroke purple stroke-width 0",
  };
  std::uint64_t combined = 0;
  for (std::uint32_t seed = 1; seed <= 24; seed++)
  {
    auto image = Canvas(97, 83, Rgba(10, 20, 30));
    const std::string qvg = std::string(settings[seed % 6]) + " polygon" +
                            Polygon(5 + static_cast<int>(seed * 3 % 40), 48.3, 41.7, 50, seed);
    EXPECT_TRUE(fixture::Draw(image.get(), qvg)) << qvg;
    combined = combined * 31 + Checksum(image.get());
  }
  EXPECT_EQ(combined, 0x3baa0e64add3e72fULL);
}

TEST(DrawGolden, FillsWithAndWithoutStrokes)
{
  // Fills whose inside spans are laid whole and whose edge pixels alone are
  // measured, next to the same shapes stroked: vertices on whole and half
  // pixels, spikes narrower than a pixel, shapes that leave the canvas,
  // crossing outlines whose edges swap places from row to row, patterns,
  // translucent paint and aliasing. One checksum over all of them.
  const char *settings[] = {
      "fill-rule evenodd fill red stroke none",
      "fill-rule nonzero fill #20406080 stroke none",
      "stroke-antialias 0 fill-rule evenodd fill green stroke none",
      "fill-rule nonzero fill navy stroke #00000000 stroke-width 3",
      "push pattern checks 1,2 3,4 fill red point 0,0 fill blue point 1,1 fill #80808080 "
      "point 2,2 pop pattern fill-rule evenodd fill checks stroke none",
      "fill-rule nonzero fill orange stroke black stroke-width 1",
      "fill-rule evenodd fill purple stroke teal stroke-width 4.5 stroke-linejoin round",
  };
  std::uint64_t combined = 0;
  std::uint32_t seed = 11;
  auto next = [&seed](std::uint32_t n)
  {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int k = 0; k < 28; k++)
  {
    auto image = Canvas(90, 70, Rgba(10, 200, 30));
    const int shape = k % 4;
    const int n = shape == 3 ? 150 : 6 + static_cast<int>(next(40));
    const double cx = 10 + next(70), cy = 10 + next(50), radius = 15 + next(50);
    std::string points;
    for (int i = 0; i < n; i++)
    {
      double x, y;
      if (shape == 0)
      {
        // A star with spikes narrower than a pixel near its centre.
        const double angle = 2 * M_PI * i / n, r = i % 2 == 0 ? radius : radius * 0.3;
        x = cx + r * std::cos(angle);
        y = cy + r * std::sin(angle);
      }
      else
      {
        x = cx + (next(2001) / 1000.0 - 1) * radius;
        y = cy + (next(2001) / 1000.0 - 1) * radius;
      }
      if (shape == 1)
      {
        x = std::round(x);
        y = std::round(y);
      }
      else if (shape == 2)
      {
        x = std::round(x) + 0.5;
        y = std::round(y * 2) / 2;
      }
      char point[64];
      std::snprintf(point, sizeof(point), " %.3f,%.3f", x, y);
      points += point;
    }
    const std::string qvg = std::string(settings[k % 7]) + " polygon" + points;
    EXPECT_TRUE(fixture::Draw(image.get(), qvg)) << qvg;
    combined = combined * 31 + Checksum(image.get());
  }
  EXPECT_EQ(combined, 0x7e43bb53467320dcULL);
}

TEST(DrawGolden, AffineImages)
{
  // A picture with a different colour in every pixel, half of it partly transparent
  // in the matte case.
  auto picture = [](bool matte)
  {
    std::vector<PixelPacket> pixels;
    for (int y = 0; y < 37; y++)
      for (int x = 0; x < 53; x++)
        pixels.push_back(Rgba(static_cast<Quantum>(x * 4), static_cast<Quantum>(y * 6),
                              static_cast<Quantum>((x * y) & 255),
                              matte && x > 26 ? static_cast<Quantum>(x * 3) : 0));
    ImagePtr image = fixture::MakeImage(53, 37, pixels);
    image->matte = matte;
    return image;
  };
  struct Case
  {
    double degrees, sx, sy, tx, ty;
    bool matte;
    std::uint64_t checksum;
  } cases[] = {
      {0, 1, 1, 10, 12, false, 0x8ca830fe88ebd2f8ULL},
      {0, 1, 1, 10.5, 12.5, false, 0xe86ddd158ad7aaa1ULL},
      {90, 1, 1, 70, 5, false, 0xe28e2df78b873ca0ULL},
      {180, 1, 1, 80, 60, false, 0x2d38683d63988a88ULL},
      {270, 1, 1, 20, 70, false, 0x82cf592d7f02ae98ULL},
      {30, 0.8, 0.8, 40, 2, false, 0x30314fc144d0c736ULL},
      {-17, 1.7, 1.2, 15, 30, false, 0xbd1af7c0b1848d5eULL},
      {45, 2.5, 2.5, 60, -20, false, 0x6dbf439ac0f7a7efULL},
      {12, -1, 1, 70, 10, false, 0xa62039ef585b51c6ULL},
      {0, 3, 0.5, -30, 20, false, 0xeedcfd67cc3691c3ULL},
      {30, 0.8, 0.8, 40, 2, true, 0x0241990d787bbb5eULL},
      {200, 1.1, 0.9, 90, 90, true, 0x28d8d2ac4757f782ULL},
  };
  for (const Case &c : cases)
  {
    auto image = Canvas(100, 80, Rgba(250, 245, 240));
    auto source = picture(c.matte);
    const double a = c.degrees * M_PI / 180;
    const AffineMatrix affine{c.sx * std::cos(a),
                              c.sy * std::sin(a),
                              -c.sx * std::sin(a),
                              c.sy * std::cos(a),
                              c.tx,
                              c.ty};
    EXPECT_TRUE(DrawAffineImage(image.get(), source.get(), &affine));
    const std::uint64_t sum = Checksum(image.get());
    EXPECT_EQ(sum, c.checksum) << c.degrees << " " << c.sx << " " << c.matte;
  }
}
} // namespace
