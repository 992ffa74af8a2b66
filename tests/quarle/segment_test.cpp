// Segmentation: clusters of uniform and two- and three-tone images, the
// verbose statistics, the colourspace round, and the thresholds it proposes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/quarle/filter_fixture.h"
#include "tests/common/pixel_fixture.h"
#include "quarle/quarle.h"

namespace
{
using filter_fixture::FilterTest;
using fixture::MakeImage;
using fixture::ReadIndexes;
using fixture::ReadPixels;
using fixture::Rgba;

using Segment = FilterTest;

// Rows of tones: each tone fills rows_each rows of a width-wide image, with a
// grain of up to grain levels either way (as a photo's regions have).
ImagePtr Tones(const std::vector<PixelPacket> &tones, unsigned long width, unsigned long rows_each,
               int grain = 0)
{
  std::vector<PixelPacket> pixels;
  std::uint32_t s = 12345;
  for (const PixelPacket &tone : tones)
    for (unsigned long i = 0; i < width * rows_each; i++)
    {
      int g[3] = {0, 0, 0};
      for (int &v : g)
      {
        s = s * 1103515245u + 12345u;
        v = grain == 0 ? 0 : static_cast<int>((s >> 16) % (2 * grain + 1)) - grain;
      }
      pixels.push_back(Rgba(tone.red + g[0], tone.green + g[1], tone.blue + g[2]));
    }
  return MakeImage(width, rows_each * tones.size(), pixels);
}

int Sample(const PixelPacket &p, int c)
{
  return c == 0 ? p.red : c == 1 ? p.green : p.blue;
}

TEST_F(Segment, UniformImageIsOneCluster)
{
  auto image = Tones({Rgba(100, 150, 200)}, 4, 4);
  ::testing::internal::CaptureStdout();
  const bool status = SegmentImage(image.get(), RGBColorspace, true, 1.0, 1.5);
  const std::string text = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status) << image->exception.reason;
  EXPECT_EQ(image->storage_class, PseudoClass);
  ASSERT_EQ(image->colors, 1u);
  EXPECT_EQ(image->colormap[0], Rgba(100, 150, 200));
  EXPECT_EQ(ReadIndexes(image.get()), std::vector<IndexPacket>(16, 0));
  EXPECT_EQ(ReadPixels(image.get()), std::vector<PixelPacket>(16, Rgba(100, 150, 200)));
  // The three tables, with the one cluster's count, extents and centre.
  const std::string head = "Fuzzy C-means Statistics\n"
                           "===================\n\n"
                           "\tTotal Number of Clusters = 1\n\n"
                           "\n\nNumber of Vectors Per Cluster\n"
                           "=============================\n\n"
                           "Cluster #0 = 16\n"
                           "\n\n\nCluster Extents:        (Vector Size: 3)\n"
                           "================"
                           "\n\nCluster #0\n\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  const std::string tail = "\n\n\nCluster Center Values:        (Vector Size: 3)\n"
                           "====================="
                           "\n\nCluster #0\n\n"
                           "100  150  200\n"
                           "\n";
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The extents line: red, green and blue bounds around the tone.
  long bounds[6];
  ASSERT_EQ(std::sscanf(text.c_str() + head.size(), "%ld-%ld  %ld-%ld  %ld-%ld\n", &bounds[0],
                        &bounds[1], &bounds[2], &bounds[3], &bounds[4], &bounds[5]),
            6);
  const long tone[3] = {100, 150, 200};
  for (int c = 0; c < 3; c++)
  {
    EXPECT_LE(bounds[2 * c] - 3, tone[c]);
    EXPECT_GE(bounds[2 * c + 1] + 3, tone[c]);
  }
}

TEST_F(Segment, TonesBecomeClusters)
{
  const std::vector<PixelPacket> tones = {Rgba(40, 50, 30), Rgba(125, 135, 115),
                                          Rgba(210, 220, 200)};
  // A smoothing threshold of 0 acts as 1.
  std::vector<PixelPacket> first;
  for (double smoothing : {0.0, 1.0})
  {
    auto image = Tones(tones, 64, 21, 3);
    ASSERT_TRUE(SegmentImage(image.get(), RGBColorspace, false, 1.0, smoothing))
        << image->exception.reason;
    EXPECT_EQ(image->matte, 0u);
    ASSERT_EQ(image->colors, 3u) << "smoothing " << smoothing;
    const auto indexes = ReadIndexes(image.get());
    const auto pixels = ReadPixels(image.get());
    // Each band is one colour, the cluster centre of its tone.
    for (std::size_t band = 0; band < 3; band++)
      for (std::size_t i = band * 64 * 21; i < (band + 1) * 64 * 21; i++)
      {
        ASSERT_EQ(indexes[i], band) << i;
        for (int c = 0; c < 3; c++)
          ASSERT_NEAR(Sample(pixels[i], c), Sample(tones[band], c), 1);
      }
    if (first.empty())
      first = pixels;
    else
      EXPECT_EQ(pixels, first);
  }
  // The same analysis in YUV comes back as RGB, each band near its tone.
  const std::vector<PixelPacket> hues = {Rgba(200, 40, 40), Rgba(40, 200, 40), Rgba(40, 40, 200)};
  auto yuv = Tones(hues, 64, 21, 3);
  ASSERT_TRUE(SegmentImage(yuv.get(), YUVColorspace, false, 1.0, 1.0)) << yuv->exception.reason;
  EXPECT_EQ(yuv->colorspace, RGBColorspace);
  const auto pixels = ReadPixels(yuv.get());
  for (int c = 0; c < 3; c++)
  {
    EXPECT_NEAR(Sample(pixels.front(), c), Sample(hues.front(), c), 3);
    EXPECT_NEAR(Sample(pixels.back(), c), Sample(hues.back(), c), 3);
  }
}

TEST_F(Segment, ThresholdsLieBetweenTheTones)
{
  double levels[4] = {-1, -1, -1, -1};
  auto uniform = Tones({Rgba(100, 150, 200)}, 4, 4);
  ASSERT_TRUE(GetSegmentThresholds(uniform.get(), 2.0, 2.0, levels, &exception_));
  EXPECT_EQ(levels[0], 100);
  EXPECT_EQ(levels[1], 150);
  EXPECT_EQ(levels[2], 200);
  EXPECT_EQ(levels[3], 0);
  // Two clusters: both levels come from the second (the rule looks from the
  // second cluster up to the one before the last).
  auto two = Tones({Rgba(40, 50, 30), Rgba(210, 220, 200)}, 64, 32, 3);
  ASSERT_TRUE(GetSegmentThresholds(two.get(), 2.0, 2.0, levels, &exception_));
  EXPECT_NEAR(levels[0], 210, 1);
  EXPECT_NEAR(levels[1], 220, 1);
  EXPECT_NEAR(levels[2], 200, 1);
  // Three clusters: the middle one gives both.
  auto three = Tones({Rgba(40, 50, 30), Rgba(125, 135, 115), Rgba(210, 220, 200)}, 64, 21, 3);
  ASSERT_TRUE(GetSegmentThresholds(three.get(), 2.0, 2.0, levels, &exception_));
  EXPECT_NEAR(levels[0], 125, 1);
  EXPECT_NEAR(levels[1], 135, 1);
  EXPECT_NEAR(levels[2], 115, 1);
  EXPECT_EQ(exception_.severity, UndefinedException);
}
} // namespace
