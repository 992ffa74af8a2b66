// SFW and PWP readers: SFW pictures made from cjpeg's baseline files (marker
// codes remapped, Huffman tables left out) decode to the vertical mirror of
// djpeg's output; PWP packages of such slides; broken files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "tests/coders/sfw_fixture.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace sfw_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;
using sfw_fixture::ToSFW;

namespace
{
class SFWTest : public ::testing::Test
{
protected:
  // A baseline JPEG of a small photo-like picture made by cjpeg, or empty
  // without the tool.
  Bytes Baseline(unsigned long columns, unsigned long rows, unsigned seed)
  {
    std::string ppm = "P6\n" + std::to_string(columns) + " " + std::to_string(rows) + "\n255\n";
    for (unsigned long y = 0; y < rows; y++)
      for (unsigned long x = 0; x < columns; x++)
      {
        const PixelPacket p = PhotoPixel(x + seed * 17, y + seed * 5);
        ppm += static_cast<char>(p.red);
        ppm += static_cast<char>(p.green);
        ppm += static_cast<char>(p.blue);
      }
    WriteBytes(dir_.File("in.ppm"), ppm);
    if (!RunTool("cjpeg -baseline -outfile " + dir_.File("out.jpg") + " " + dir_.File("in.ppm")))
      return {};
    return ReadBytes(dir_.File("out.jpg"));
  }

  // djpeg's decoding of a JPEG file as RGB triples.
  Bytes Djpeg(const Bytes &jpeg)
  {
    WriteBytes(dir_.File("in.jpg"), jpeg);
    if (!RunTool("djpeg -pnm -outfile " + dir_.File("out.pnm") + " " + dir_.File("in.jpg")))
      return {};
    return PnmRaster(ReadBytes(dir_.File("out.pnm")));
  }

  TempDir dir_;
};

// Rows of RGB triples in reverse order.
Bytes FlipRows(const Bytes &raster, unsigned long columns)
{
  const std::size_t row = 3 * columns;
  Bytes out;
  for (std::size_t y = raster.size() / row; y-- > 0;)
    out.insert(out.end(), raster.begin() + static_cast<long>(y * row),
               raster.begin() + static_cast<long>((y + 1) * row));
  return out;
}

TEST(SFWMagic, HeadersWithoutRegardToCase)
{
  const QuarleInfo *sfw = GetQuarleInfo("SFW", ScopedException().get());
  const QuarleInfo *pwp = GetQuarleInfo("PWP", ScopedException().get());
  ASSERT_NE(sfw, nullptr);
  ASSERT_NE(pwp, nullptr);
  const auto text = [](const char *s) { return reinterpret_cast<const unsigned char *>(s); };
  EXPECT_TRUE(sfw->magic(text("sfw94"), 5));
  EXPECT_FALSE(sfw->magic(text("SFW94"), 4));
  EXPECT_FALSE(sfw->magic(text("SFW95"), 5));
  EXPECT_TRUE(pwp->magic(text("Sfw95"), 5));
  EXPECT_FALSE(pwp->magic(text("SFW95"), 4));
}

TEST_F(SFWTest, DecodesToTheVerticalMirrorOfTheJPEG)
{
  const Bytes jpeg = Baseline(24, 16, 0);
  if (jpeg.empty())
    GTEST_SKIP() << "cjpeg is not installed";
  ASSERT_FALSE(FindJPEGMarkers(jpeg, 0xC4).empty());
  const Bytes sfw = ToSFW(jpeg);
  ScopedException exception;
  ImageListPtr image = Decode("SFW", sfw, exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 24u);
  EXPECT_EQ(image->rows, 16u);
  EXPECT_EQ(Samples(image.get()), FlipRows(Djpeg(jpeg), 24));
}

TEST_F(SFWTest, BrokenFilesFail)
{
  const Bytes jpeg = Baseline(8, 8, 1);
  if (jpeg.empty())
    GTEST_SKIP() << "cjpeg is not installed";
  const Bytes sfw = ToSFW(jpeg);
  const std::string whole(sfw.begin(), sfw.end());
  std::string overlong = whole;
  // The application segment's length runs past the end.
  overlong[16 + 4] = '\x7F';
  const HostileInput inputs[] = {
      {"not SFW", "XYZ" + whole.substr(3), "NotASFWImageFile"},
      {"empty", "", "NotASFWImageFile"},
      {"no start pattern", "SFW94A" + std::string(40, '\0'), "NotASFWImageFile"},
      {"no end marker", whole.substr(0, whole.size() - 2), "NotASFWImageFile"},
      {"segment past the end", overlong, "NotASFWImageFile"},
      {"start pattern at the very end", "SFW94A\xFF\xC8\xFF\xD0", "NotASFWImageFile"},
  };
  std::vector<HostileInput> table(std::begin(inputs), std::end(inputs));
  ExpectHostileInputsFail(GetQuarleInfo("SFW", ScopedException().get())->decoder, "SFW", table);
}

// A PWP package of the SFW slides: each slide's length stands 12 to 10 bytes
// before its "SFW94A" mark, lowest byte first.
Bytes ToPWP(const std::vector<Bytes> &slides)
{
  const std::string head = "SFW95";
  Bytes out(head.begin(), head.end());
  out.resize(out.size() + 7, 0);
  for (const Bytes &slide : slides)
  {
    const std::size_t length = slide.size() - 6;
    out.push_back(static_cast<unsigned char>(length));
    out.push_back(static_cast<unsigned char>(length >> 8));
    out.push_back(static_cast<unsigned char>(length >> 16));
    out.resize(out.size() + 9, 0);
    out.insert(out.end(), slide.begin(), slide.end());
  }
  return out;
}

TEST_F(SFWTest, PWPSlidesBecomeNumberedFrames)
{
  std::vector<Bytes> slides, expected;
  for (unsigned seed = 0; seed < 3; seed++)
  {
    const Bytes jpeg = Baseline(16, 8, seed);
    if (jpeg.empty())
      GTEST_SKIP() << "cjpeg is not installed";
    slides.push_back(ToSFW(jpeg));
    expected.push_back(FlipRows(Djpeg(jpeg), 16));
  }
  const Bytes pwp = ToPWP(slides);
  ScopedException exception;
  ImageListPtr images = Decode("PWP", pwp, exception.get());
  ASSERT_NE(images, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(images.get()), 3u);
  unsigned long scene = 0;
  for (Image *p = images.get(); p != nullptr; p = p->next, scene++)
  {
    EXPECT_EQ(p->scene, scene);
    EXPECT_EQ(std::string(p->filename), "slide_0" + std::to_string(scene) + ".sfw");
    EXPECT_EQ(Samples(p), expected[scene]);
  }
  // A subimage range of one slide stops after the first.
  ImageListPtr first = Decode("PWP", pwp, exception.get(),
                              [](ImageInfo *info)
                              {
                                info->subimage = 0;
                                info->subrange = 1;
                              });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetImageListLength(first.get()), 1u);
  // A slide cut short ends the list with the slides before it.
  Bytes cut = pwp;
  cut.resize(pwp.size() - slides[2].size() / 2);
  ImageListPtr two = Decode("PWP", cut, exception.get());
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(GetImageListLength(two.get()), 2u);
}

TEST(PWPReader, FilesWithoutSlidesFail)
{
  const HostileInput inputs[] = {
      {"not PWP", "SFW94A and more", "NotAPWPImageFile"},
      {"no slide", "SFW95" + std::string(100, 'x'), "NotAPWPImageFile"},
  };
  std::vector<HostileInput> table(std::begin(inputs), std::end(inputs));
  ExpectHostileInputsFail(GetQuarleInfo("PWP", ScopedException().get())->decoder, "PWP", table);
}
} // namespace
} // namespace sfw_test
