// Drawings checked against an independent rasteriser: Pillow's ImageDraw
// rendered the same shapes (tests/quarle/data/draw/pillow_shapes.py). Pillow
// draws without antialiasing and we draw with it, so pixels may differ along
// the edges: a pixel counts as different when its grey level is off by more
// than 96 (more than 38 % coverage), and at most 4 % of the 64 x 64 pixels may.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/common/draw_fixture.h"
#include "quarle/quarle.h"
#include "tests/test_source_dir.h"

namespace
{
constexpr int kLevelTolerance = 96;
constexpr double kShareTolerance = 0.04;

struct Case
{
  const char *name;
  const char *qvg;
};

const Case kCases[] = {
    {"filled_polygon", "polygon 10,10 50,14 40,50 15,40"},
    {"stroked_polygon", "fill none stroke black stroke-width 3 stroke-linejoin round "
                        "polygon 10,10 50,14 40,50 15,40"},
    {"circle", "circle 32,32 32,52"},
    {"dashed_line", "fill none stroke black stroke-width 3 stroke-dasharray 6,4 "
                    "path 'M5,32 L59,32'"},
    {"clipped_rectangle", "push clip-path round circle 32,32 32,52 pop clip-path "
                          "clip-path round rectangle 0,0 40,63"},
};

TEST(RenderPeer, AgreesWithPillowWithinTheEdgeTolerance)
{
  for (const Case &c : kCases)
  {
    ImageInfo *image_info = CloneImageInfo(nullptr);
    std::snprintf(image_info->filename, MaxTextSize, "%s/tests/quarle/data/draw/%s.pgm",
                  TestSourceDir().c_str(), c.name);
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    ImagePtr reference(ReadImage(image_info, &exception));
    DestroyImageInfo(image_info);
    DestroyExceptionInfo(&exception);
    ASSERT_NE(reference, nullptr) << c.name;
    auto image = fixture::Canvas(64, 64);
    ASSERT_TRUE(fixture::Draw(image.get(), c.qvg)) << c.name;
    const auto ours = fixture::ReadPixels(image.get());
    const auto theirs = fixture::ReadPixels(reference.get());
    ASSERT_EQ(ours.size(), theirs.size());
    std::size_t different = 0, inked = 0;
    for (std::size_t i = 0; i < ours.size(); i++)
    {
      different += std::abs(ours[i].red - theirs[i].red) > kLevelTolerance ? 1 : 0;
      inked += theirs[i].red < 128 ? 1 : 0;
    }
    const double share = static_cast<double>(different) / static_cast<double>(ours.size());
    EXPECT_LE(share, kShareTolerance) << c.name << ": " << different << " pixels differ";
    EXPECT_GT(inked, 50u) << c.name;
    std::printf("%s: %zu of %zu pixels differ (%.2f %%)\n", c.name, different, ours.size(),
                100.0 * share);
  }
}
} // namespace
