// The varnate command: each file processed by the options before it and
// written back in its place, -format writing beside it, its own option checks,
// and writes that fail half way leaving the original file as it was.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "tests/quarle/command_driver.h"
#include "quarle/blob_private.h"
#include "quarle/quarle.h"
#include "quarle/startup.h"
#include "tests/common/child_process.h"
#include "tests/common/scoped_env.h"
#include "tests/quarle/test_coder.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace varnate_command_test
{
using ::ScratchFolder;

namespace
{
using command_driver::Load;
using command_driver::Picture;
using command_driver::PixelAt;
using command_driver::RunCommand;
using command_driver::SamePixel;
using command_driver::Save;

class VarnateCommandTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    picture = Picture(16, 12);
    ASSERT_NE(picture, nullptr);
    a = folder / "a.ppm";
    b = folder / "b.ppm";
    ASSERT_TRUE(Save(picture.get(), a));
    ASSERT_TRUE(Save(picture.get(), b));
  }

  ScratchFolder folder;
  ImageListPtr picture;
  std::string a, b;
};

TEST_F(VarnateCommandTest, RewritesEveryFileWithTheOptionsBeforeIt)
{
  auto run = RunCommand(VarnateCommand, {"-resize", "50%", a, b});
  ASSERT_TRUE(run.result) << run.reason;
  EXPECT_EQ(Load(a)->columns, 8u);
  EXPECT_EQ(Load(b)->columns, 8u);
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"a.ppm", "b.ppm"}));

  ASSERT_TRUE(Save(picture.get(), a));
  ASSERT_TRUE(Save(picture.get(), b));
  run = RunCommand(VarnateCommand, {"-resize", "50%", a, "-flip", b});
  ASSERT_TRUE(run.result) << run.reason;
  ImageListPtr first = Load(a), second = Load(b);
  EXPECT_EQ(first->columns, 8u);
  EXPECT_EQ(second->columns, 16u);
  EXPECT_TRUE(SamePixel(PixelAt(second.get(), 2, 0), PixelAt(picture.get(), 2, 11)));
}

TEST_F(VarnateCommandTest, OptionsAfterTheLastFileApplyToNone)
{
  const std::string before = testcoder::ReadFile(a);
  const auto run = RunCommand(VarnateCommand, {a, "-negate"});
  ASSERT_TRUE(run.result) << run.reason;
  EXPECT_EQ(testcoder::ReadFile(a), before);
}

TEST_F(VarnateCommandTest, FormatWritesBesideTheOriginal)
{
  const std::string original = testcoder::ReadFile(a);
  const auto run = RunCommand(VarnateCommand, {"-format", "qiff", a});
  ASSERT_TRUE(run.result) << run.reason;
  EXPECT_EQ(testcoder::ReadFile(a), original);
  const std::string converted = testcoder::ReadFile(folder / "a.qiff");
  EXPECT_EQ(converted.rfind("id=Pictorvane", 0), 0u);
}

TEST_F(VarnateCommandTest, KeepsTheFilePermissions)
{
  ASSERT_EQ(chmod(a.c_str(), 0640), 0);
  ASSERT_TRUE(RunCommand(VarnateCommand, {"-flip", a}).result);
  struct stat attributes;
  ASSERT_EQ(stat(a.c_str(), &attributes), 0);
  EXPECT_EQ(attributes.st_mode & 0777, 0640u);
}

// A file with a second name is rewritten under both (one file still), and a
// name too long to take the prefix of a file beside it is rewritten too.
TEST_F(VarnateCommandTest, AFileWithOtherNamesOrALongNameIsRewritten)
{
  const std::string other = folder / "other.ppm";
  ASSERT_EQ(link(a.c_str(), other.c_str()), 0);
  const std::string long_name = folder / (std::string(240, 'n') + ".ppm");
  ASSERT_TRUE(Save(picture.get(), long_name));
  for (const std::string &name : {a, long_name})
  {
    SCOPED_TRACE(name.size());
    const auto run = RunCommand(VarnateCommand, {"-flip", name});
    ASSERT_TRUE(run.result) << run.reason;
    ImageListPtr flipped = Load(name);
    ASSERT_NE(flipped, nullptr);
    EXPECT_TRUE(SamePixel(PixelAt(flipped.get(), 2, 0), PixelAt(picture.get(), 2, 11)));
  }
  struct stat first, second;
  ASSERT_EQ(stat(a.c_str(), &first), 0);
  ASSERT_EQ(stat(other.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_nlink, 2u);
  EXPECT_EQ(testcoder::ReadFile(a), testcoder::ReadFile(other));
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"a.ppm", "b.ppm",
                                                     std::string(240, 'n') + ".ppm", "other.ppm"}));
}

TEST_F(VarnateCommandTest, RefusedWords)
{
  struct Case
  {
    std::vector<std::string> words;
    const char *reason;
    const char *description;
  };
  const Case cases[] = {
      {{"-tile", "x", a}, "UnrecognizedOption", "-tile"},
      {{"-write", "x", a}, "UnrecognizedOption", "-write"},
      {{"-preview", "Hue", a}, "UnrecognizedOption", "-preview"},
      {{"-format", "nosuchformat", a}, "UnrecognizedImageFormat", "nosuchformat"},
      {{a, "-format"}, "MissingImageType", "-format"},
      {{"-colorize", "x", a}, "MissingColorizeValue", "-colorize"},
      {{"-loop", "x", a}, "MissingIterations", "-loop"},
      {{"-red-primary", "x1", a}, "MissingPoint", "-red-primary"},
      {{a, "-resample"}, "MissingGeometry", "-resample"},
      // These may not read the last word even without an output name.
      {{"-resample", a}, "MissingGeometry", "-resample"},
      {{"-limit", "memory", "64"}, "MissingResourceLimit", "-limit"},
      {{}, "MissingAnImageFilename", ""},
      {{"-flip"}, "MissingAnImageFilename", ""},
  };
  for (const Case &c : cases)
  {
    const std::string before = testcoder::ReadFile(a);
    const auto run = RunCommand(VarnateCommand, c.words);
    EXPECT_FALSE(run.result) << c.reason;
    EXPECT_EQ(run.reason, c.reason);
    EXPECT_EQ(run.description, c.description) << c.reason;
    EXPECT_EQ(testcoder::ReadFile(a), before) << c.reason;
  }
  // The word after -resample is its argument whatever it looks like.
  const auto run = RunCommand(VarnateCommand, {"-resample", "72", a});
  EXPECT_TRUE(run.result) << run.reason;
}

// A refused option ends the command; the files before it stay written.
TEST_F(VarnateCommandTest, ARefusedOptionStopsAfterTheFilesBeforeIt)
{
  const std::string before = testcoder::ReadFile(b);
  const auto run = RunCommand(VarnateCommand, {"-resize", "50%", a, "-bogus", b});
  EXPECT_FALSE(run.result);
  EXPECT_EQ(Load(a)->columns, 8u);
  EXPECT_EQ(testcoder::ReadFile(b), before);
}

TEST_F(VarnateCommandTest, AnUnreadableFileIsSkipped)
{
  const auto run = RunCommand(VarnateCommand, {"-flip", folder / "missing.ppm", a});
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.severity, FileOpenError);
  EXPECT_TRUE(SamePixel(PixelAt(Load(a).get(), 2, 0), PixelAt(picture.get(), 2, 11)));
}

// An encoder that writes part of its file and then fails without saying why.
bool WriteHalfThenFail(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return false;
  WriteBlobString(image, "QTST");
  CloseBlob(image);
  return false;
}

class FailingWriteTest : public VarnateCommandTest
{
protected:
  void SetUp() override
  {
    VarnateCommandTest::SetUp();
    testcoder::Register();
    ScopedException exception;
    if (GetQuarleInfo("QTHALF", exception.get()) == nullptr)
    {
      QuarleInfo *info = AllocateQuarleInfo("QTHALF");
      info->decoder = testcoder::DecodeAs<0>;
      info->encoder = WriteHalfThenFail;
      info->description = AcquireString("Test-only format whose writes fail");
      RegisterQuarleInfo(info);
    }
  }
  void TearDown() override { (void)UnregisterQuarleInfo("QTHALF"); }
};

TEST_F(FailingWriteTest, AFailedEncoderLeavesTheOriginal)
{
  const std::string name =
      folder.Write("frames.qthalf", testcoder::Encode({{3, 2, 0, 1}, {3, 2, 0, 5}}));
  const std::string before = testcoder::ReadFile(name);
  const auto run = RunCommand(VarnateCommand, {"-negate", name});
  EXPECT_FALSE(run.result);
  EXPECT_EQ(testcoder::ReadFile(name), before);
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"a.ppm", "b.ppm", "frames.qthalf"}));
  // The same with a second name: both keep the old file.
  const std::string other = folder / "other.qthalf";
  ASSERT_EQ(link(name.c_str(), other.c_str()), 0);
  EXPECT_FALSE(RunCommand(VarnateCommand, {"-negate", name}).result);
  EXPECT_EQ(testcoder::ReadFile(name), before);
  EXPECT_EQ(testcoder::ReadFile(other), before);
  EXPECT_EQ(folder.List(),
            (std::vector<std::string>{"a.ppm", "b.ppm", "frames.qthalf", "other.qthalf"}));
}

// A full disk, as a file-size limit the write runs into.
TEST_F(FailingWriteTest, AWriteCutShortLeavesTheOriginal)
{
  const std::string before = testcoder::ReadFile(a);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto run = RunCommand(VarnateCommand, {"-resize", "400%", a});
  (void)setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(run.result);
  EXPECT_EQ(testcoder::ReadFile(a), before);
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"a.ppm", "b.ppm"}));
}

// Runs while an encoder of QTHOOK writes.
std::function<void()> inside_encoder;

bool WriteThroughHook(const ImageInfo *image_info, Image *image)
{
  if (inside_encoder)
    inside_encoder();
  return testcoder::Write(0, image_info, image);
}

// A name of a file with two names swapped for another file while the new
// picture is written fails the write: the other name keeps the old picture,
// the swapped-in file stays, and the new picture is kept under the name the
// reason gives (before, success was reported while the picture went to the
// other name alone).
TEST_F(FailingWriteTest, ANameSwappedDuringTheWriteFailsIt)
{
  QuarleInfo *info = AllocateQuarleInfo("QTHOOK");
  info->decoder = testcoder::DecodeAs<0>;
  info->encoder = WriteThroughHook;
  info->description = AcquireString("Test-only format that calls a hook as it writes");
  RegisterQuarleInfo(info);
  const std::string name = folder.Write("x.qthook", testcoder::Encode({{3, 2, 0, 1}}));
  const std::string other = folder / "other.qthook", swapped = folder / "swapped";
  ASSERT_EQ(link(name.c_str(), other.c_str()), 0);
  const std::string before = testcoder::ReadFile(name);
  inside_encoder = [&]
  {
    folder.Write("swapped", "swapped");
    (void)rename(swapped.c_str(), name.c_str());
  };
  const auto run = RunCommand(VarnateCommand, {"-negate", name});
  inside_encoder = nullptr;
  (void)UnregisterQuarleInfo("QTHOOK");
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.reason, "UnableToWriteFile");
  EXPECT_EQ(testcoder::ReadFile(name), "swapped");
  EXPECT_EQ(testcoder::ReadFile(other), before);
  const std::vector<std::string> names = folder.List();
  ASSERT_EQ(names.size(), 5u);
  const std::string kept = names[3]; // sorted before x.qthook
  EXPECT_EQ(kept.rfind("varnate-", 0), 0u) << kept;
  EXPECT_NE(run.description.find("(replaced by another file during the write)"), std::string::npos)
      << run.description;
  EXPECT_NE(run.description.find("kept as " + (folder / kept)), std::string::npos)
      << run.description;
  // The negated picture: each level is 255 less the old one.
  std::string negated = before;
  for (std::size_t i = 8; i < negated.size(); i++)
    negated[i] = static_cast<char>(255 - static_cast<unsigned char>(negated[i]));
  EXPECT_EQ(testcoder::ReadFile(folder / kept), negated);
}

// Copies through pwrite up to 10 bytes, then fails; a signal that
// cut_signal names is sent on the first write.
std::atomic<int> cut_signal{0};

ssize_t CutWrite(int file, const void *data, std::size_t n, off_t offset)
{
  if (const int signal = cut_signal.exchange(0); signal != 0)
    kill(getpid(), signal);
  if (offset >= 10)
  {
    errno = EIO;
    return -1;
  }
  return pwrite(file, data, std::min<std::size_t>(n, static_cast<std::size_t>(10 - offset)),
                offset);
}

// A copy into a file with two names that fails part way keeps the new
// picture beside it, and a SIGINT that came during the copy, under the
// library's handler, ends the process without removing it (before, the
// handler removed it: no whole picture was left anywhere).
TEST_F(FailingWriteTest, ASignalDuringACopyThatFailsKeepsTheNewPicture)
{
  const std::string other = folder / "other.ppm";
  ASSERT_EQ(link(a.c_str(), other.c_str()), 0);
  const int ended = RunInChild(
      [&]() -> int
      {
        alarm(120);
        struct sigaction action = {};
        action.sa_handler = QuarleSignalHandler;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGINT, &action, nullptr) != 0)
          return ChildSkipped;
        const FileCopyCalls library = SetFileCopyCalls({nullptr, nullptr});
        SetFileCopyCalls({library.reserve, CutWrite});
        cut_signal = SIGINT;
        (void)RunCommand(VarnateCommand, {"-flip", a});
        return 1;
      });
  EXPECT_EQ(ended, 128 + SIGINT);
  const std::vector<std::string> names = folder.List();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[3].rfind("varnate-", 0), 0u) << names[3];
  ImageListPtr kept = Load(folder / names[3]);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(SamePixel(PixelAt(kept.get(), 2, 0), PixelAt(picture.get(), 2, 11)));
}

} // namespace
} // namespace varnate_command_test
