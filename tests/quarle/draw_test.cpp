// Drawing settings: defaults, copies (patterns, dash pattern, QVG text) and
// the composition of transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/common/draw_fixture.h"
#include "quarle/quarle.h"

namespace
{
using fixture::Rgba;

TEST(DrawInfo, DefaultsFromNoImageInfo)
{
  DrawInfo draw_info;
  GetDrawInfo(nullptr, &draw_info);
  EXPECT_EQ(draw_info.affine.sx, 1.0);
  EXPECT_EQ(draw_info.affine.sy, 1.0);
  EXPECT_EQ(draw_info.affine.tx, 0.0);
  EXPECT_EQ(draw_info.gravity, NorthWestGravity);
  EXPECT_EQ(draw_info.fill, Rgba(0, 0, 0, 0));
  EXPECT_EQ(draw_info.stroke, Rgba(0, 0, 0, 255));
  EXPECT_EQ(draw_info.stroke_width, 1.0);
  EXPECT_EQ(draw_info.stroke_antialias, 1u);
  EXPECT_EQ(draw_info.fill_rule, EvenOddRule);
  EXPECT_EQ(draw_info.linecap, ButtCap);
  EXPECT_EQ(draw_info.linejoin, MiterJoin);
  EXPECT_EQ(draw_info.miterlimit, 10ul);
  EXPECT_EQ(draw_info.compose, CopyComposite);
  EXPECT_EQ(draw_info.pointsize, 12.0);
  EXPECT_EQ(draw_info.border_color, Rgba(0xdf, 0xdf, 0xdf, 0));
  EXPECT_EQ(draw_info.render, 1u);
  EXPECT_EQ(draw_info.signature, QuarleSignature);
  EXPECT_EQ(draw_info.font, nullptr);
  EXPECT_EQ(draw_info.primitive, nullptr);
}

TEST(DrawInfo, CloneOfNothingEqualsDefaults)
{
  DrawInfo defaults;
  GetDrawInfo(nullptr, &defaults);
  DrawInfoPtr clone(CloneDrawInfo(nullptr, nullptr));
  EXPECT_EQ(std::memcmp(&defaults, clone.get(), sizeof(DrawInfo)), 0);
}

TEST(DrawInfo, CloneCopiesSettingsButNeverTheText)
{
  DrawInfoPtr source = fixture::Settings("circle 5,5 5,8");
  CloneString(&source->font, "Helvetica");
  CloneString(&source->clip_path, "mask");
  source->stroke_width = 4.5;
  source->dash_pattern = static_cast<double *>(AcquireMemory(3 * sizeof(double)));
  source->dash_pattern[0] = 5.0;
  source->dash_pattern[1] = 3.0;
  source->dash_pattern[2] = 0.0;
  DrawInfoPtr clone(CloneDrawInfo(nullptr, source.get()));
  EXPECT_EQ(clone->primitive, nullptr);
  EXPECT_STREQ(clone->font, "Helvetica");
  EXPECT_NE(clone->font, source->font);
  EXPECT_STREQ(clone->clip_path, "mask");
  EXPECT_EQ(clone->stroke_width, 4.5);
  ASSERT_NE(clone->dash_pattern, nullptr);
  EXPECT_EQ(clone->dash_pattern[0], 5.0);
  EXPECT_EQ(clone->dash_pattern[1], 3.0);
  EXPECT_EQ(clone->dash_pattern[2], 0.0);

  source->dash_pattern[0] = 0.0;
  DrawInfoPtr empty_dash(CloneDrawInfo(nullptr, source.get()));
  ASSERT_NE(empty_dash->dash_pattern, nullptr);
  EXPECT_EQ(empty_dash->dash_pattern[0], 0.0);
}

TEST(DrawInfo, TileBecomesTheCloneFillPattern)
{
  DrawInfoPtr source(CloneDrawInfo(nullptr, nullptr));
  source->tile = fixture::Canvas(3, 2, Rgba(1, 2, 3)).release();
  DrawInfoPtr clone(CloneDrawInfo(nullptr, source.get()));
  EXPECT_EQ(clone->tile, nullptr);
  ASSERT_NE(clone->fill_pattern, nullptr);
  EXPECT_EQ(clone->fill_pattern->columns, 3ul);
  EXPECT_EQ(fixture::PixelAt(clone->fill_pattern, 1, 1), Rgba(1, 2, 3));

  source->fill_pattern = fixture::Canvas(4, 4, Rgba(9, 9, 9)).release();
  DrawInfoPtr both(CloneDrawInfo(nullptr, source.get()));
  ASSERT_NE(both->fill_pattern, nullptr);
  EXPECT_EQ(both->fill_pattern->columns, 4ul);
  EXPECT_EQ(both->tile, nullptr);
}

TEST(DrawInfo, DestroyOfABareRecord)
{
  auto *draw_info = static_cast<DrawInfo *>(AcquireMemory(sizeof(DrawInfo)));
  std::memset(draw_info, 0, sizeof(DrawInfo));
  DestroyDrawInfo(draw_info);
}

TEST(DrawInfo, ComposeAppliesTheInnerTransformFirst)
{
  AffineMatrix translate, rotate;
  SetIdentityAffine(&translate);
  SetIdentityAffine(&rotate);
  translate.tx = 10.0;
  translate.ty = 20.0;
  rotate.sx = 0.0;
  rotate.rx = 1.0;
  rotate.ry = -1.0;
  rotate.sy = 0.0;
  const AffineMatrix c = ComposeAffine(translate, rotate);
  // (1, 0) rotates to (0, 1), then moves to (10, 21).
  EXPECT_DOUBLE_EQ(c.sx * 1.0 + c.ry * 0.0 + c.tx, 10.0);
  EXPECT_DOUBLE_EQ(c.rx * 1.0 + c.sy * 0.0 + c.ty, 21.0);
}
} // namespace
