// The MPEG coder: the encoder's parameter file, and a stream written and read
// back through the ffmpeg delegates; the DPS stub.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/coders/document_fixture.h"

bool WriteMPEGParameterFile(const ImageInfo *image_info, Image *image, const char *base);

using namespace coder_fixtures;
using namespace document_fixture;

namespace
{
std::vector<std::string> Lines(const std::string &text)
{
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}
} // namespace

TEST(MPEGWriter, ParameterFileLines)
{
  TempDir dir;
  ImageListPtr list = MakeList(101, 51, 3, Kind::Direct);
  unsigned long delays[] = {0, 3, 9};
  int i = 0;
  for (Image *p = list.get(); p != nullptr; p = p->next)
    p->delay = delays[i++];
  const std::string base = dir.File("params");
  CopyFixedText(list->filename, base);
  ImageInfoPtr info = NewImageInfo();
  CopyFixedText(info->format, "M2V");
  ASSERT_TRUE(WriteMPEGParameterFile(info.get(), list.get(), base.c_str()));
  std::vector<std::string> lines = Lines(ReadText(base));
  ASSERT_EQ(lines.size(), 55U);
  EXPECT_EQ(lines[0], "MPEG");
  EXPECT_EQ(lines[1], base + ".%d");
  EXPECT_EQ(lines[3], "-");
  EXPECT_EQ(lines[4], "-");
  EXPECT_EQ(lines[7], "5"); // 1 + 1 + 3 frames
  EXPECT_EQ(lines[10], "15");
  EXPECT_EQ(lines[14], "102");
  EXPECT_EQ(lines[15], "52");
  EXPECT_EQ(lines[18], "5000000.0");
  EXPECT_EQ(lines[50], "2 2 11 11");

  // Quality 100: every matrix value 1, one frame from one I frame to the next.
  info->quality = 100;
  ASSERT_TRUE(WriteMPEGParameterFile(info.get(), list.get(), base.c_str()));
  lines = Lines(ReadText(base));
  EXPECT_EQ(lines[3], base + ".iqm");
  EXPECT_EQ(lines[10], "1");
  EXPECT_EQ(ReadText(base + ".iqm").substr(0, 17), " 1 1 1 1 1 1 1 1\n");
  EXPECT_EQ(ReadText(base + ".niq").substr(0, 17), " 1 1 1 1 1 1 1 1\n");

  // Sampling factors: 2x1 only for MPEG-2, 1x1 never.
  info->quality = 75;
  (void)CloneString(&info->sampling_factor, "2x1");
  EXPECT_TRUE(WriteMPEGParameterFile(info.get(), list.get(), base.c_str()));
  CopyFixedText(info->format, "MPEG");
  EXPECT_FALSE(WriteMPEGParameterFile(info.get(), list.get(), base.c_str()));
  (void)CloneString(&info->sampling_factor, "1x1");
  EXPECT_FALSE(WriteMPEGParameterFile(info.get(), list.get(), base.c_str()));
}

TEST(MPEGWriter, DelegateRoundTrip)
{
  if (!RunTool("ffmpeg -version >/dev/null"))
    GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  ImageListPtr list = MakeList(33, 17, 2, Kind::Direct);
  list->next->delay = 9; // three repetitions
  const std::string path = dir.File("out.mpg");
  ASSERT_TRUE(EncodeToFile("MPEG", list.get(), path));
  const Bytes bytes = ReadBytes(path);
  ASSERT_GE(bytes.size(), 4U);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0, 0, 1, 0xB3}));
  ScopedException exception;
  ImageInfoPtr info = NewImageInfo();
  CopyFixedText(info->filename, path);
  ImageListPtr frames(ReadImage(info.get(), exception.get()));
  ASSERT_NE(frames, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(frames.get()), 4UL);
  EXPECT_EQ(frames->columns, 34UL);
  EXPECT_EQ(frames->rows, 18UL);
}

// A stream whose frames would pass the disk limit is refused before ffmpeg
// decodes any: 10 frames of 320x240 take 2.3 MB as PPM, from a file of a few
// kilobytes. The same stream reads within looser limits.
TEST(MPEGReader, FrameCountTimesSizeIsCheckedFirst)
{
  if (!RunTool("ffmpeg -version >/dev/null") || !RunTool("ffprobe -version >/dev/null"))
    GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  const std::string path = dir.File("red.mpg");
  ASSERT_TRUE(RunTool("ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=320x240:r=25 "
                      "-frames:v 10 -c:v mpeg1video -f mpeg1video '" +
                      path + "'"));
  ImageInfoPtr info = NewImageInfo();
  CopyFixedText(info->filename, path);
  {
    ScopedResourceLimit disk(DiskResource, 1);
    ScopedException exception;
    ImageListPtr frames(ReadImage(info.get(), exception.get()));
    EXPECT_EQ(frames, nullptr);
    EXPECT_EQ(exception.get()->severity, ResourceLimitError);
    EXPECT_EQ(exception.reason(), "DiskLimitExceeded");
  }
  ScopedResourceLimit disk(DiskResource, 64);
  ScopedException exception;
  ImageListPtr frames(ReadImage(info.get(), exception.get()));
  ASSERT_NE(frames, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(frames.get()), 10UL);
  EXPECT_EQ(frames->columns, 320UL);
  EXPECT_EQ(frames->next->scene, 1UL);
  EXPECT_STREQ(frames->next->format, "MPEG");
}

TEST(DPSReader, AlwaysMissing)
{
  ScopedException exception;
  ImageInfoPtr info = NewImageInfo();
  CopyFixedText(info->filename, "anything");
  const QuarleInfo *format = GetQuarleInfo("DPS", exception.get());
  ASSERT_NE(format, nullptr);
  ASSERT_NE(format->decoder, nullptr);
  EXPECT_EQ(format->decoder(info.get(), exception.get()), nullptr);
  EXPECT_EQ(exception.reason(), "DPSLibraryIsNotAvailable");
}
