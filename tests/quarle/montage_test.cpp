// Montage: grid, pages, concatenation, frames, scene order, empty cells,
// labels and the page's tile texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "tests/common/scoped_env.h"
#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace
{
using fixture::Rgba;

// Settings with the given geometry and tile texts (null: none).
MontageInfoPtr Settings(const char *geometry, const char *tile)
{
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  MontageInfoPtr info(CloneMontageInfo(image_info.get(), nullptr));
  (void)CloneString(&info->geometry, geometry);
  (void)CloneString(&info->tile, tile);
  // Black, so a pixel with green 0 shows background: the solid tiles keep green at 255 - 10 i,
  // which is still 15 for image 24.
  info->background_color = Rgba(0, 0, 0);
  return info;
}

// A list of solid images; colour i is (10 i, 255 - 10 i, 7), sizes from the
// table (all 10x10 without one).
ImageListPtr SolidList(unsigned count, const std::vector<std::pair<int, int>> &sizes = {})
{
  // The list starts empty and each append may move its head through the pointer, so the handle
  // takes ownership only after the loop.
  Image *list = NewImageList();
  for (unsigned i = 0; i < count; i++)
  {
    Image *image = AllocateImage(nullptr);
    image->columns = sizes.empty() ? 10 : static_cast<unsigned long>(sizes[i].first);
    image->rows = sizes.empty() ? 10 : static_cast<unsigned long>(sizes[i].second);
    // The colour has to be set before SetImage, which fills the pixels from it. Image 24, for
    // instance, becomes (240, 15, 7).
    image->background_color = Rgba(10 * static_cast<int>(i), 255 - 10 * static_cast<int>(i), 7);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(SetImage(image, FullyOpaque));
    // The montage copies these names into the page's directory, so the directory checks depend on
    // this exact pattern.
    FormatString(image->filename, "tile%u.png", i);
    AppendImageToList(&list, image);
  }
  return ImageListPtr(list);
}

PixelPacket At(Image *image, long x, long y)
{
  return AcquireOnePixel(image, x, y, &image->exception);
}

// Must stay in step with the red that SolidList gives image i; it tells which tile was drawn at a
// sampled pixel.
Quantum RedOf(unsigned i)
{
  return static_cast<Quantum>(10 * i);
}

TEST(Montage, DefaultsOfTheSettings)
{
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  CopyFixedText(image_info->filename, "page.qiff");
  // A plain struct without a handle: the strings GetMontageInfo allocates in it have to be
  // released by hand at the end of the test.
  MontageInfo info;
  GetMontageInfo(image_info.get(), &info);
  EXPECT_STREQ(info.geometry, "120x120+4+3>");
  EXPECT_STREQ(info.tile, "6x4");
  EXPECT_EQ(info.title, nullptr);
  EXPECT_EQ(info.gravity, CenterGravity);
  EXPECT_EQ(info.stroke.opacity, FullyTransparent);
  EXPECT_STREQ(info.filename, "page.qiff");
  MontageInfoPtr clone(CloneMontageInfo(image_info.get(), &info));
  EXPECT_STREQ(clone->geometry, "120x120+4+3>");
  // Compares addresses, not text: the clone must own a copy of its own, or its handle and the
  // release below would free the same string twice.
  EXPECT_NE(clone->geometry, info.geometry);
  for (char **text : {&info.geometry, &info.tile})
    ReleaseMemory(text);
}

TEST(Montage, GridOfFiveIsThreeByThree)
{
  ImageListPtr images = SolidList(5);
  // Without a tile text the grid follows from the number of images: three columns for five of
  // them.
  MontageInfoPtr info = Settings("10x10+2+2", nullptr);
  ScopedException exception;
  ImageListPtr page(MontageImageList(images.get(), info.get(), exception.get()));
  ASSERT_NE(page, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(page.get()), 1U);
  // Each cell is 10 + 2 * 2 wide and high; the page holds the two rows in use.
  EXPECT_EQ(page->columns, 42U);
  EXPECT_EQ(page->rows, 28U);
  EXPECT_STREQ(page->montage, "14x14+0+0");
  EXPECT_STREQ(page->directory, "tile0.png\ntile1.png\ntile2.png\ntile3.png\ntile4.png\n");
  for (unsigned i = 0; i < 5; i++)
  {
    // The tile's top left corner, past the spacing of 2: image 4 is in column 1, row 1, so it
    // starts at (16, 16).
    const long x = 2 + 14 * static_cast<long>(i % 3), y = 2 + 14 * static_cast<long>(i / 3);
    EXPECT_EQ(At(page.get(), x, y).red, RedOf(i)) << i;
    // With a 10-pixel tile, +9 is its last column and row, so the two samples pin opposite corners
    // and catch a shift either way.
    EXPECT_EQ(At(page.get(), x + 9, y + 9).red, RedOf(i)) << i;
  }
  // Spacing and the empty cells keep the background.
  EXPECT_EQ(At(page.get(), 1, 1).green, 0);
  // The point (30, 19) lies in column 2 of row 1, the sixth cell, which five images leave empty.
  EXPECT_EQ(At(page.get(), 2 + 28, 2 + 14 + 3).green, 0);

  ImageListPtr one = SolidList(1);
  ImageListPtr single(MontageImageList(one.get(), info.get(), exception.get()));
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->columns, 14U);
  EXPECT_EQ(single->rows, 14U);
}

TEST(Montage, TwentyFiveImagesMakeTwoPages)
{
  ImageListPtr images = SolidList(25);
  // A page of 6x4 holds 24 tiles, so image 24 is left over for a second page. Cells are 10 + 2 * 1
  // = 12 pixels a side.
  MontageInfoPtr info = Settings("10x10+1+1", "6x4");
  ScopedException exception;
  ImageListPtr pages(MontageImageList(images.get(), info.get(), exception.get()));
  ASSERT_NE(pages, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(pages.get()), 2U);
  EXPECT_EQ(pages->columns, 6U * 12);
  EXPECT_EQ(pages->rows, 4U * 12);
  EXPECT_EQ(pages->scene, 1U);
  const Image *second = pages->next;
  // The last page shrinks to the cells in use, here a single one, instead of keeping the full
  // 72x48.
  EXPECT_EQ(second->columns, 12U);
  EXPECT_EQ(second->rows, 12U);
  EXPECT_STREQ(second->directory, "tile24.png\n");
  // The name and its newline are 11 characters, so finding it 11 before the end means that the
  // first directory stops with tile 23.
  EXPECT_EQ(std::string(pages->directory).find("tile23.png\n"),
            std::string(pages->directory).size() - 11);
  EXPECT_EQ(At(pages->next, 1, 1).red, RedOf(24));
}

TEST(Montage, ZeroTileCountIsAnOptionError)
{
  ImageListPtr images = SolidList(3);
  // A zero in either direction is refused, not just in both.
  for (const char *tile : {"0x0", "0x3", "3x0"})
  {
    SCOPED_TRACE(tile);
    MontageInfoPtr info = Settings("10x10+1+1", tile);
    // A new record for each text, so an error left by the previous round cannot satisfy the
    // checks.
    ScopedException exception;
    EXPECT_EQ(MontageImageList(images.get(), info.get(), exception.get()), nullptr);
    EXPECT_EQ(exception.record.severity, OptionError);
    EXPECT_EQ(exception.reason(), "GeometryDimensionsAreZero");
  }
}

TEST(Montage, OffsetsAloneConcatenate)
{
  ImageListPtr images = SolidList(3, {{10, 5}, {20, 8}, {6, 6}});
  // Offsets without a size let each image keep its own: the widths add up to 10 + 20 + 6 = 36, and
  // the height is that of the tallest, 8.
  MontageInfoPtr info = Settings("+0+0", "3x1");
  ScopedException exception;
  ImageListPtr page(MontageImageList(images.get(), info.get(), exception.get()));
  ASSERT_NE(page, nullptr) << exception.reason();
  EXPECT_EQ(page->columns, 36U);
  EXPECT_EQ(page->rows, 8U);
  EXPECT_EQ(At(page.get(), 0, 2).red, RedOf(0));
  // The second image fills the row's height and spans columns 10 to 29, so its two extreme corners
  // are sampled.
  EXPECT_EQ(At(page.get(), 10, 0).red, RedOf(1));
  EXPECT_EQ(At(page.get(), 29, 7).red, RedOf(1));
  // The last tile is centred in a cell as high as the row's tallest image.
  EXPECT_EQ(At(page.get(), 33, 0).green, 0);
  // Six rows in a cell of eight leave one above and one below, so the tile covers rows 1 to 6.
  EXPECT_EQ(At(page.get(), 33, 1).red, RedOf(2));
  EXPECT_EQ(At(page.get(), 33, 6).red, RedOf(2));

  // A size as well: every cell has the tile size.
  MontageInfoPtr sized = Settings("20x8+0+0", "3x1");
  ImageListPtr grid(MontageImageList(images.get(), sized.get(), exception.get()));
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->columns, 60U);
}

TEST(Montage, ScenesOrderTilesOnlyWhenAllAreSet)
{
  for (bool all : {true, false})
  {
    SCOPED_TRACE(all);
    ImageListPtr images = SolidList(3);
    // A scene of 0 counts as not set. With 3, 1, 2 the tiles are drawn as images 1, 2, 0; with 3,
    // 0, 2 they keep the list's order.
    const unsigned long scenes[] = {3, all ? 1UL : 0UL, 2};
    unsigned i = 0;
    for (Image *p = images.get(); p != nullptr; p = p->next)
      p->scene = scenes[i++];
    MontageInfoPtr info = Settings("10x10+0+0", "3x1");
    ScopedException exception;
    ImageListPtr page(MontageImageList(images.get(), info.get(), exception.get()));
    ASSERT_NE(page, nullptr);
    const unsigned expected[] = {all ? 1U : 0U, all ? 2U : 1U, all ? 0U : 2U};
    for (unsigned k = 0; k < 3; k++)
      EXPECT_EQ(At(page.get(), 10 * static_cast<long>(k) + 5, 5).red, RedOf(expected[k])) << k;
  }
}

// A frame is the tile bordered out to the cell and framed by FrameImage with
// the bevels the frame text gives.
TEST(Montage, FrameBevels)
{
  struct Case
  {
    // A frame text without offsets, such as "15x15", is expected to give both bevels a width of 4.
    const char *frame;
    int outer, inner;
  } cases[] = {{"15x15+3+3", 3, 3}, {"15x15", 4, 4}, {"6x6+2+1", 2, 1}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.frame);
    ImageListPtr images = SolidList(1);
    MontageInfoPtr info = Settings("10x10+0+0", nullptr);
    (void)CloneString(&info->frame, c.frame);
    ScopedException exception;
    ImageListPtr page(MontageImageList(images.get(), info.get(), exception.get()));
    ASSERT_NE(page, nullptr) << exception.reason();
    unsigned long side = 0;
    const std::string frame = std::string(c.frame) + "!";
    long x = 0, y = 0;
    unsigned long width = 10, height = 10;
    (void)ParseMetaGeometry(frame.c_str(), &x, &y, &width, &height);
    // The frame texts are all square, so the width serves for both directions; "15x15" makes the
    // page 10 + 2 * 15 = 40 wide.
    side = width;
    EXPECT_EQ(page->columns, 10 + 2 * side);

    // The reference frame is built from a clone with FrameImage directly, then compared with the
    // page pixel by pixel.
    ImagePtr bordered(CloneImage(images.get(), 0, 0, true, exception.get()));
    FrameInfo expected{};
    expected.width = static_cast<std::int32_t>(10 + 2 * side);
    expected.height = expected.width;
    expected.x = expected.y = static_cast<std::int32_t>(side);
    expected.outer_bevel = c.outer;
    expected.inner_bevel = c.inner;
    // Both frames need the same matte colour, or the comparison would fail on colour and say
    // nothing about the bevels.
    bordered->matte_color = info->matte_color;
    ImagePtr framed(FrameImage(bordered.get(), &expected, exception.get()));
    ASSERT_NE(framed, nullptr);
    for (long fy = 0; fy < static_cast<long>(framed->rows); fy++)
      for (long fx = 0; fx < static_cast<long>(framed->columns); fx++)
      {
        const PixelPacket want = At(framed.get(), fx, fy);
        const PixelPacket got = At(page.get(), fx, fy);
        ASSERT_EQ(got.red, want.red) << fx << "," << fy;
        ASSERT_EQ(got.green, want.green) << fx << "," << fy;
      }
  }
}

// A tile smaller than its cell by an odd number of pixels is framed like the
// others (rounding its border up made it a pixel larger than the frame).
TEST(Montage, FramedTilesOfOddSizeDifferenceFit)
{
  // In a 10x10 cell the second tile is 3 columns short and the third 1 column and 7 rows, which
  // cannot be split evenly between two sides.
  ImageListPtr images = SolidList(3, {{10, 10}, {7, 6}, {9, 3}});
  MontageInfoPtr info = Settings("10x10+0+0", nullptr);
  (void)CloneString(&info->frame, "6x6+3+3");
  ScopedException exception;
  ImageListPtr page(MontageImageList(images.get(), info.get(), exception.get()));
  ASSERT_NE(page, nullptr) << exception.reason();
  // A returned page is not enough; the record must also show that framing raised no error.
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  // Three tiles make a 2x2 grid of 22-pixel framed cells.
  EXPECT_EQ(page->columns, 2u * (10 + 2 * 6));
  EXPECT_EQ(page->rows, 2u * (10 + 2 * 6));
}

TEST(Montage, NullTilesStayEmptyAndShadowAddsRows)
{
  ImageListPtr images = SolidList(2);
  // The format "NULL" marks an image that takes up a cell but is not drawn.
  CopyFixedText(images->next->format, "NULL");
  MontageInfoPtr info = Settings("10x10+2+2", "2x1");
  info->shadow = 1;
  ScopedException exception;
  ImageListPtr page(MontageImageList(images.get(), info.get(), exception.get()));
  ASSERT_NE(page, nullptr);
  // One row of 10 + 2 * 2 = 14 pixels, and 4 more for the shadow.
  EXPECT_EQ(page->rows, 14U + 4);
  EXPECT_EQ(At(page.get(), 5, 5).red, RedOf(0));
  EXPECT_EQ(At(page.get(), 14 + 5, 5).green, 0); // the NULL cell
}

TEST(Montage, DirectoryKeepsEveryName)
{
  ImageListPtr images = SolidList(30);
  unsigned i = 0;
  for (Image *p = images.get(); p != nullptr; p = p->next)
    FormatString(p->filename, "%0200u.png", i++);
  // A grid of 6x5 holds all 30 images, so one page's directory has to carry every name.
  MontageInfoPtr info = Settings("2x2+0+0", "6x5");
  ScopedException exception;
  ImageListPtr page(MontageImageList(images.get(), info.get(), exception.get()));
  ASSERT_NE(page, nullptr);
  const std::string directory = page->directory;
  // Each entry is 200 digits, ".png" and a newline, 205 characters, which makes 6150 in total.
  EXPECT_EQ(directory.size(), 30U * 205);
  EXPECT_NE(directory.find(std::string(198, '0') + "29.png\n"), std::string::npos);
}

TEST(Montage, StoppedProgressReturnsNothing)
{
  ImageListPtr images = SolidList(2);
  MontageInfoPtr info = Settings("10x10+0+0", nullptr);
  // Has to be in place before the montage starts, since it is what makes the progress reports ask
  // for a stop.
  fixture::ScopedProgressMonitor stop(fixture::StopProgress);
  ScopedException exception;
  EXPECT_EQ(MontageImageList(images.get(), info.get(), exception.get()), nullptr);
}

// Finds out by drawing a letter on a small image. Tests that need text skip themselves when this
// returns false.
bool HaveTextRenderer()
{
  ImagePtr probe(AllocateImage(nullptr));
  probe->columns = probe->rows = 8;
  if (!SetImage(probe.get(), FullyOpaque))
    return false;
  DrawInfo *draw = CloneDrawInfo(nullptr, nullptr);
  (void)CloneString(&draw->text, "x");
  // The result is kept in a variable so that the draw settings, which have no handle, are
  // destroyed before returning.
  const bool drawn = AnnotateImage(probe.get(), draw);
  DestroyDrawInfo(draw);
  return drawn;
}

TEST(Montage, LabelsAddRowsUnderEachTile)
{
  if (!HaveTextRenderer())
    GTEST_SKIP() << "no text renderer";
  ImageListPtr images = SolidList(2);
  (void)SetImageAttribute(images.get(), "label", "first\nline");
  MontageInfoPtr info = Settings("10x10+2+2", "2x1");
  ScopedException exception;
  ImageListPtr page(MontageImageList(images.get(), info.get(), exception.get()));
  ASSERT_NE(page, nullptr);
  // Only a lower bound, as the exact height of the two label lines depends on the font. Just the
  // first image has a label, yet the page grows.
  EXPECT_GT(page->rows, 14U + 8);
}
// A label read from a file (a PNG text chunk, a TIFF page name) is drawn as
// it stands, and so is what the title's expansion takes from one: a leading
// "@" names no local file. The page is the same whether the file exists.
TEST(Montage, TextFromFilesNamesNoLocalFile)
{
  if (!HaveTextRenderer())
    GTEST_SKIP() << "no text renderer";
  ScratchFolder folder;
  const std::string secret = folder / "secret.txt";
  struct Case
  {
    const char *what;
    // Null leaves the page without a title, so only the label is tested; "%l" expands to the
    // label, which brings the same text in through the title.
    const char *title;
  } cases[] = {{"label", nullptr}, {"title expanded to the label", "%l"}};
  for (const Case &c : cases)
  {
    // Renders the page from identical inputs, so the file's presence is the only difference
    // between two calls.
    auto page = [&](bool file_exists)
    {
      if (file_exists)
        (void)folder.Write("secret.txt", "WWWWWWWWWWWWWWWWWWWWWWWW\n");
      else
        std::remove(secret.c_str());
      ImageListPtr images = SolidList(2);
      (void)SetImageAttribute(images.get(), "label", ("@" + secret).c_str());
      MontageInfoPtr info = Settings("40x10+2+2", "2x1");
      info->fill = Rgba(255, 255, 255); // text that shows on the black page
      (void)CloneString(&info->title, c.title);
      ScopedException exception;
      ImageListPtr drawn(MontageImageList(images.get(), info.get(), exception.get()));
      // The lambda returns a value, so a fatal assertion cannot be used here; a failed montage
      // yields an empty vector, which the caller checks.
      EXPECT_NE(drawn, nullptr) << c.what;
      return drawn != nullptr ? fixture::ReadPixels(drawn.get()) : std::vector<PixelPacket>{};
    };
    const auto with_file = page(true);
    // Two empty results would compare equal below, so the first one must have pixels, and some of
    // them white, for the comparison to mean anything.
    ASSERT_FALSE(with_file.empty()) << c.what;
    // The text is drawn: some pixels have its white.
    EXPECT_NE(std::count(with_file.begin(), with_file.end(), Rgba(255, 255, 255)), 0) << c.what;
    EXPECT_EQ(with_file, page(false)) << c.what;
  }
}
} // namespace
