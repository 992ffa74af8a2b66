// The MPEG coder: the encoder's parameter file, and a stream written and read
// back through the ffmpeg delegates; the DPS stub.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/pixel_fixture.h"
#include "tests/common/scoped_env.h"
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

bool HaveFFmpeg()
{
  return RunTool("ffmpeg -version >/dev/null") && RunTool("ffprobe -version >/dev/null");
}

// The first program of the name along PATH, or empty.
std::string FindProgram(const std::string &name)
{
  const char *path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  for (std::size_t at = 0; at <= folders.size();)
  {
    std::size_t end = folders.find(':', at);
    if (end == std::string::npos)
      end = folders.size();
    const std::string candidate = folders.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    at = end + 1;
  }
  return "";
}

bool StartsAnMPEGStream(const Bytes &bytes)
{
  return bytes.size() > 4 && Bytes(bytes.begin(), bytes.begin() + 4) == Bytes{0, 0, 1, 0xB3};
}

// What the process wrote to its standard output while run ran.
std::string CaptureStandardOutput(const std::function<void()> &run)
{
  ScratchFolder folder;
  const std::string path = folder / "stdout";
  std::fflush(stdout);
  const int saved = dup(1);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_NE(file, -1);
  (void)dup2(file, 1);
  close(file);
  run();
  std::fflush(stdout);
  (void)dup2(saved, 1);
  close(saved);
  return ReadBytes(path).text();
}

unsigned int StopAtOnce(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 0;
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

// A write that fails, stops or leaves a short stream answers false and leaves
// the file it would replace as it was, with nothing beside it. The encoder is
// replaced by a script in front of ffmpeg: one that fails, ffmpeg stopped by
// the file-size limit (a cut stream), ffmpeg meeting a write error it would
// exit 0 over (a full disk: the limit with its signal ignored), and one that
// exits 0 without writing; the last row stops the write from the progress
// hook instead.
TEST(MPEGWriter, AFailedWriteLeavesTheOldFile)
{
  if (!HaveFFmpeg())
    GTEST_SKIP() << "no ffmpeg";
  const std::string ffmpeg = FindProgram("ffmpeg");
  struct Case
  {
    const char *what;
    std::string script; // empty: the progress hook stops the write
  };
  const Case cases[] = {
      {"fails", "exit 1"},
      {"stopped by the file-size limit", "ulimit -f 1; exec '" + ffmpeg + "' \"$@\""},
      {"write error, exit 0", "trap '' XFSZ; ulimit -f 1; exec '" + ffmpeg + "' \"$@\""},
      {"no output, exit 0", "exit 0"},
      {"progress hook stops", ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    ScratchFolder bin;
    ScratchFolder folder;
    const std::string target = folder.Write("out.mpg", "old");
    std::optional<ScopedEnv> path;
    std::optional<fixture::ScopedProgressMonitor> monitor;
    if (c.script.empty())
      monitor.emplace(StopAtOnce);
    else
    {
      const std::string fake = bin.Write("ffmpeg", "#!/bin/sh\n" + c.script + "\n");
      std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
      path.emplace("PATH", (bin.path() + ":" + std::getenv("PATH")).c_str());
    }
    ImageListPtr list = MakeList(90, 60, 2, Kind::Direct);
    EXPECT_FALSE(EncodeToFile("MPEG", list.get(), target));
    EXPECT_NE(list->exception.severity, UndefinedException);
    EXPECT_EQ(ReadBytes(target).text(), "old");
    EXPECT_EQ(folder.List(), std::vector<std::string>{"out.mpg"});
  }
  // The same stream written whole is larger than the limit the scripts set.
  ScratchFolder folder;
  ImageListPtr list = MakeList(90, 60, 2, Kind::Direct);
  ASSERT_TRUE(EncodeToFile("MPEG", list.get(), folder / "out.mpg"));
  EXPECT_GT(ReadBytes(folder / "out.mpg").size(), 1024U);
}

// The stream goes to the file the library opened under the caller's name, and
// never to what the name would mean to ffmpeg: a protocol, a numbered
// pattern or an option.
TEST(MPEGWriter, OutputNamesAreFilesOfTheirOwn)
{
  if (!HaveFFmpeg())
    GTEST_SKIP() << "no ffmpeg";
  struct Case
  {
    const char *name;
    const char *file;
  };
  const Case cases[] = {
      {"mpg:pipe:1", "pipe:1"},
      {"pct%d.mpg", "pct0.mpg"},
      {"-report.mpg", "-report.mpg"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    ScopedCurrentFolder here(folder.path());
    ImageListPtr image = MakeList(90, 60, 1, Kind::Direct);
    ImageInfoPtr info = NewImageInfo();
    CopyFixedText(info->filename, c.name);
    CopyFixedText(image->filename, c.name);
    bool written = false;
    const std::string out =
        CaptureStandardOutput([&] { written = WriteImage(info.get(), image.get()); });
    EXPECT_TRUE(written) << (image->exception.reason != nullptr ? image->exception.reason : "");
    EXPECT_EQ(out.size(), 0U);
    EXPECT_EQ(folder.List(), std::vector<std::string>{c.file});
    EXPECT_TRUE(StartsAnMPEGStream(ReadBytes(folder / c.file)));
  }
}

// Targets that are no plain file get the stream through the blob: a caller's
// stream, and a compressed name, which reads back as the stream; a device
// that takes no byte (a full disk) fails the write.
TEST(MPEGWriter, StreamsDevicesAndCompressedNamesGetTheStreamThroughTheBlob)
{
  if (!HaveFFmpeg())
    GTEST_SKIP() << "no ffmpeg";
  ScratchFolder folder;
  ImageListPtr image = MakeList(90, 60, 2, Kind::Direct);
  ImageInfoPtr info = NewImageInfo();
  const std::string streamed = folder / "streamed.mpg";
  CopyFixedText(info->filename, streamed);
  CopyFixedText(image->filename, streamed);
  info->file = std::fopen(streamed.c_str(), "wb");
  ASSERT_NE(info->file, nullptr);
  EXPECT_TRUE(WriteImage(info.get(), image.get()));
  std::fclose(info->file);
  info->file = nullptr;
  EXPECT_TRUE(StartsAnMPEGStream(ReadBytes(streamed)));

  const std::string compressed = folder / "out.mpg.gz";
  CopyFixedText(info->filename, compressed);
  CopyFixedText(image->filename, compressed);
  EXPECT_TRUE(WriteImage(info.get(), image.get()));
  const Bytes bytes = ReadBytes(compressed);
  ASSERT_GE(bytes.size(), 2U);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 2), (Bytes{0x1f, 0x8b}));
  ScopedException exception;
  ImageListPtr frames = ReadNamed(compressed, exception.get());
  ASSERT_NE(frames, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(frames.get()), 2UL);
  EXPECT_EQ(frames->columns, 90UL);
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"out.mpg.gz", "streamed.mpg"}));

  ScopedEnv temporary("TMPDIR", folder.path().c_str());
  EXPECT_FALSE(EncodeToFile("MPEG", image.get(), "/dev/full"));
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"out.mpg.gz", "streamed.mpg"}));
}

// A ping of the bytes of a stream (the library's own, of each tag) tells what
// a ping of the file tells; the bytes' temporary copy is gone afterwards.
TEST(MPEGReader, PingOfABlob)
{
  if (!HaveFFmpeg())
    GTEST_SKIP() << "no ffmpeg";
  for (const char *tag : {"MPEG", "MPG", "M2V"})
  {
    SCOPED_TRACE(tag);
    ScratchFolder folder;
    ImageListPtr image = MakeList(90, 60, 1, Kind::Direct);
    ASSERT_TRUE(EncodeToFile(tag, image.get(), folder / "in.mpg"));
    const Bytes bytes = ReadBytes(folder / "in.mpg");
    ScratchFolder temporary;
    ScopedEnv tmpdir("TMPDIR", temporary.path().c_str());
    for (const std::string &prefix : {std::string(tag) + ":", std::string()})
    {
      ScopedException exception;
      ImageInfoPtr info = NewImageInfo();
      CopyFixedText(info->filename, prefix);
      ImageListPtr pinged(PingBlob(info.get(), bytes.data(), bytes.size(), exception.get()));
      ASSERT_NE(pinged, nullptr) << prefix << exception.reason() << exception.description();
      EXPECT_EQ(pinged->columns, 90UL);
      EXPECT_EQ(pinged->rows, 60UL);
      EXPECT_EQ(GetImageListLength(pinged.get()), 1UL);
    }
    EXPECT_TRUE(temporary.List().empty());
  }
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
