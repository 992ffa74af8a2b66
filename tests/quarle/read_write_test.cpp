// Tests of the read and write dispatch: file-name syntax, format detection,
// frame selection, temporary copies, delegates, list files and the error table.
#include "quarle/read_write.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarle/base64.h"
#include "quarle/handles.h"
#include "quarle/path.h"
#include "quarle/quarle.h"
#include "tests/common/blob_fixtures.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/long_names.h"
#include "tests/common/scoped_env.h"
#include "tests/quarle/test_coder.h"

namespace
{
using testcoder::Frame;

// An ImageInfo freed at scope end.
struct Info
{
  ImageInfo *info = CloneImageInfo(nullptr);
  explicit Info(const std::string &filename = "")
  {
    std::snprintf(info->filename, MaxTextSize, "%s", filename.c_str());
  }
  ~Info() { DestroyImageInfo(info); }
  ImageInfo *operator->() const { return info; }
};

class DispatchTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    testcoder::Register();
    testcoder::last_call = {};
    // Every temporary file made during a test lands in a folder of its own.
    temporary_env_.Set("TMPDIR", temporary_.path().c_str());
  }
  void TearDown() override { testcoder::inside_decoder = nullptr; }

  Image *Read(const std::string &name, ScopedException &exception)
  {
    Info info(name);
    return ReadImage(info.info, &exception.record);
  }

  ScratchFolder folder_;
  ScratchFolder temporary_;
  ScopedEnv temporary_env_;
};

const std::vector<Frame> kAnimation = {{1, 1, 0, 10}, {2, 1, 1, 20}, {3, 1, 2, 30}, {4, 1, 3, 40}};

std::vector<unsigned long> Widths(const Image *images)
{
  std::vector<unsigned long> widths;
  for (const Image *p = images; p != nullptr; p = p->next)
    widths.push_back(p->columns);
  return widths;
}

TEST_F(DispatchTest, FileNameSyntax)
{
  struct Case
  {
    const char *name;
    bool writing;
    const char *preset_format;
    const char *filename, *format;
    unsigned affirm, temporary;
    const char *scenes, *extract;
    unsigned long subimage, subrange;
  };
  const Case cases[] = {
      {"qtgif:picture.dat", false, "", "picture.dat", "QTGIF", 1, 0, nullptr, nullptr, 0, 0},
      {"image.tif.gz", true, "", "image.tif.gz", "TIF", 0, 0, nullptr, nullptr, 0, 0},
      {"image.tmp", true, "QIFF", "image.tmp", "QIFF", 0, 0, nullptr, nullptr, 0, 0},
      {"scan.rgb", true, "SGI", "scan.rgb", "SGI", 0, 0, nullptr, nullptr, 0, 0},
      {"scan.rgb", true, "", "scan.rgb", "RGB", 0, 0, nullptr, nullptr, 0, 0},
      {"gradation:", true, "", "", "GRADIENT", 1, 0, nullptr, nullptr, 0, 0},
      {"photo.jpg[64x64]", true, "", "photo.jpg", "JPG", 0, 0, nullptr, "64x64", 0, 0},
      {"anim.gif[2]", true, "", "anim.gif", "GIF", 0, 0, "2", nullptr, 2, 1},
      {"anim.gif[3-1]", true, "", "anim.gif", "GIF", 0, 0, "3-1", nullptr, 1, 3},
      {"anim.gif[4, 1,2-6]", true, "", "anim.gif", "GIF", 0, 0, "4, 1,2-6", nullptr, 1, 6},
      {"[2]", true, "", "[2]", "", 0, 0, nullptr, nullptr, 0, 0},
      {"x:rest", true, "", "rest", "X", 1, 0, nullptr, nullptr, 0, 0},
      {"implicit:photo.png", true, "", "photo.png", "PNG", 0, 0, nullptr, nullptr, 0, 0},
      {"tmp:scratch", true, "QIFF", "scratch", "TMP", 0, 1, nullptr, nullptr, 0, 0},
      {"qtgif:frame.png[1]", true, "", "frame.png", "QTGIF", 1, 0, "1", nullptr, 1, 1},
      {"archive.tar.bz2", true, "", "archive.tar.bz2", "TAR", 0, 0, nullptr, nullptr, 0, 0},
      {".hidden", true, "", ".hidden", "", 0, 0, nullptr, nullptr, 0, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Info info(c.name);
    std::snprintf(info->format, MaxTextSize, "%s", c.preset_format);
    ScopedException exception;
    EXPECT_TRUE(SetImageInfo(info.info, c.writing, &exception.record));
    EXPECT_STREQ(info->filename, c.filename);
    EXPECT_STREQ(info->format, c.format);
    EXPECT_EQ(info->affirm, c.affirm);
    EXPECT_EQ(info->temporary, c.temporary);
    EXPECT_STREQ(info->scenes, c.scenes);
    EXPECT_STREQ(info->extract, c.extract);
    if (c.scenes != nullptr)
    {
      EXPECT_EQ(info->subimage, c.subimage);
      EXPECT_EQ(info->subrange, c.subrange);
      EXPECT_EQ(info->scene, c.subimage);
      EXPECT_EQ(info->number_scenes, c.subrange);
    }
  }
}

TEST_F(DispatchTest, WritingSettlesAdjoin)
{
  struct Case
  {
    const char *name;
    unsigned adjoin;
  } cases[] = {
      {"out.qtgif", 1},                          // the format joins frames
      {"out.qtnoadj", 0},                        // the format writes one frame per file
      {"frame%02d.qtgif", 0},                    // a scene pattern: one file per frame
      {"frame%d.qtgif", 0},   {"100%.qtgif", 1}, // no conversion: an ordinary name
      {"frame%s.qtgif", 1},                      // only %d is a scene pattern
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    Info info(c.name);
    ScopedException exception;
    EXPECT_TRUE(SetImageInfo(info.info, true, &exception.record));
    EXPECT_EQ(info->adjoin, c.adjoin);
  }
}

TEST_F(DispatchTest, ReadingDetectsTheFormatUnlessAPrefixNamesIt)
{
  const std::string qtst = testcoder::Encode({{2, 2, 0, 1}});
  const std::string picture = folder_.Write("picture.dat", qtst);
  const std::string photo = folder_.Write("photo.qtjpg", qtst);
  const std::string noise = folder_.Write("noise.qtjpg", "not an image");
  struct Case
  {
    std::string name, decoder;
    bool decoded;
  } cases[] = {
      {picture, "QTGIF", true},            // content
      {"qtjpg:" + picture, "QTJPG", true}, // prefix: bytes not looked at
      {photo, "QTGIF", true},              // content wins over the extension
      {"qtjpg:" + photo, "QTJPG", true},
      {noise, "QTJPG", false}, // nothing detected: the extension stays
      {"qtgif:" + noise, "QTGIF", false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image(Read(c.name, exception));
    EXPECT_EQ(testcoder::last_call.tag, c.decoder);
    EXPECT_EQ(image != nullptr, c.decoded) << exception.reason();
    if (image != nullptr)
    {
      EXPECT_EQ(exception.record.severity, UndefinedException);
      const std::string stripped = c.name.substr(c.name.find('/'));
      EXPECT_STREQ(image->read_filename, stripped.c_str());
      EXPECT_EQ(image->read_columns, 2u);
      EXPECT_EQ(image->taint, 0u);
    }
    else
      EXPECT_EQ(exception.reason(), "ImproperImageHeader");
  }
}

TEST_F(DispatchTest, SignaturesNameRealFormatsWhateverTheExtension)
{
  struct Case
  {
    const char *file;
    std::string bytes;
    const char *format;
  } cases[] = {
      {"photo.jpg", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "PNG"},
      {"picture.dat", "GIF89a", "GIF"},
      {"scan.bmp", std::string(128, '\0') + "DICM", "DCM"},
      {"unknown.jpg", "nothing known", "JPG"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.file);
    Info info(folder_.Write(c.file, c.bytes));
    ScopedException exception;
    EXPECT_TRUE(SetImageInfo(info.info, false, &exception.record));
    EXPECT_STREQ(info->format, c.format);
  }
  Info missing(folder_ / "absent.png");
  ScopedException exception;
  EXPECT_FALSE(SetImageInfo(missing.info, false, &exception.record));
  EXPECT_EQ(exception.record.severity, FileOpenError);
}

TEST_F(DispatchTest, SceneListsSelectFrames)
{
  const std::string anim = folder_.Write("anim.qtgif", testcoder::Encode(kAnimation));
  // Scene fields of 0 count on from the previous frame: 10, 11, 12.
  const std::string counted = folder_.Write(
      "counted.qtgif", testcoder::Encode({{1, 1, 10, 0}, {2, 1, 0, 0}, {3, 1, 0, 0}}));
  struct Case
  {
    std::string name;
    std::vector<unsigned long> widths;
    ExceptionType severity;
  } cases[] = {
      {anim + "[2]", {3}, UndefinedException},
      {anim + "[3-1]", {4, 3, 2}, UndefinedException},
      {anim + "[1,3]", {2, 4}, UndefinedException},
      {anim + "[2 0-1]", {3, 1, 2}, UndefinedException},
      {anim + "[7]", {1, 2, 3, 4}, OptionError},
      // A range far past the last frame takes only the frames that exist.
      {anim + "[0-4000000000]", {1, 2, 3, 4}, UndefinedException},
      {anim + "[4000000000-2]", {4, 3}, UndefinedException},
      {counted + "[11]", {2}, UndefinedException},
      {counted + "[12-10]", {3, 2, 1}, UndefinedException},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr images(Read(c.name, exception));
    EXPECT_EQ(Widths(images.get()), c.widths);
    EXPECT_EQ(exception.record.severity, c.severity);
    if (c.severity == OptionError)
    {
      EXPECT_EQ(exception.reason(), "SubimageSpecificationReturnsNoImages");
    }
  }
}

TEST_F(DispatchTest, ExtractGeometryReachesTheDecoderAndSelectsNoFrames)
{
  const std::string anim = folder_.Write("anim.qtgif", testcoder::Encode(kAnimation));
  ScopedException exception;
  Info info(anim + "[2x1]");
  ImageListPtr images(ReadImage(info.info, &exception.record));
  EXPECT_EQ(Widths(images.get()).size(), 4u);
  EXPECT_EQ(testcoder::last_call.filename, anim);
  EXPECT_EQ(testcoder::last_call.extract, "2x1");
}

// Standard input replaced by a pipe that holds the data, for one test.
class StandardInput
{
public:
  explicit StandardInput(const std::string &data)
  {
    int ends[2];
    if (pipe(ends) != 0)
      return;
    EXPECT_EQ(write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(ends[1]);
    input_.emplace(ends[0]);
    close(ends[0]);
  }

private:
  std::optional<blob_fixtures::ScopedStandardInput> input_;
};

TEST_F(DispatchTest, StandardInputIsReadThroughATemporaryFileThatIsGoneAfterwards)
{
  const std::string qtst = testcoder::Encode({{3, 2, 0, 5}});
  struct Case
  {
    const char *name, *decoder;
  } cases[] = {
      {"-", "QTGIF"},         // detection needs the first bytes twice
      {"qtseek:-", "QTSEEK"}, // the decoder seeks
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    StandardInput input(qtst);
    ScopedException exception;
    ImageListPtr image(Read(c.name, exception));
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(testcoder::last_call.tag, c.decoder);
    EXPECT_EQ(testcoder::last_call.type, FileStream);
    EXPECT_TRUE(testcoder::last_call.file_existed);
    EXPECT_EQ(testcoder::last_call.filename.rfind(temporary_.path(), 0), 0u);
    EXPECT_FALSE(testcoder::Exists(testcoder::last_call.filename));
    EXPECT_TRUE(temporary_.List().empty());
    EXPECT_STREQ(image->filename, "-");
    EXPECT_STREQ(image->read_filename, "-");
    EXPECT_EQ(testcoder::Levels(image.get()), testcoder::Levels({{3, 2, 0, 5}}));
  }
}

// The copy of standard input or of a command's output counts against the
// disk limit while it exists: a stream past the limit is refused, naming the
// stream rather than the copy, and the charge goes with the file.
TEST_F(DispatchTest, StreamCopiesCountAgainstTheDiskLimit)
{
  const std::string big = folder_.Write("big.qtst", std::string(3 << 20, 'x'));
  const std::string small = folder_.Write("small.qtst", testcoder::Encode({{3, 2, 0, 5}}));
  const unsigned long saved = GetQuarleResourceLimit(DiskResource);
  SetQuarleResourceLimit(DiskResource, 2);
  for (const std::string &name : {"|cat " + big, "qtseek:|cat " + big})
  {
    SCOPED_TRACE(name);
    ScopedException exception;
    ImageListPtr image(Read(name, exception));
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(exception.record.severity, ResourceLimitError);
    EXPECT_EQ(exception.reason(), "CacheResourcesExhausted");
    EXPECT_EQ(exception.description(), "|cat " + big);
    EXPECT_TRUE(temporary_.List().empty());
    image.reset();
  }
  EXPECT_EQ(GetQuarleResource(DiskResource), 0);
  ScopedException exception;
  ImageListPtr image(Read("|cat " + small, exception));
  SetQuarleResourceLimit(DiskResource, saved);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(testcoder::Levels(image.get()), testcoder::Levels({{3, 2, 0, 5}}));
  image.reset();
  EXPECT_EQ(GetQuarleResource(DiskResource), 0);
}

// Every decoder of a compressed file reads a decompressed copy: the seeking
// one needs a file, and the others measure a header's claims against the
// size of what they read, which a compressed stream does not tell. The copy
// counts against the disk limit while it is written.
TEST_F(DispatchTest, DecodersGetAFileForACompressedFile)
{
  const std::string plain = folder_.Write("pic", testcoder::Encode({{2, 2, 0, 7}}));
  ASSERT_EQ(std::system(("gzip -c " + plain + " > " + plain + ".gz").c_str()), 0);
  ASSERT_EQ(std::system(("bzip2 -c " + plain + " > " + plain + ".bz2").c_str()), 0);
  for (const std::string &name :
       {"qtseek:" + plain + ".gz", "qtgif:" + plain + ".gz", "qtgif:" + plain + ".bz2"})
  {
    SCOPED_TRACE(name);
    ScopedException exception;
    ImageListPtr image(Read(name, exception));
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(testcoder::last_call.type, FileStream);
    EXPECT_EQ(testcoder::Levels(image.get()), testcoder::Levels({{2, 2, 0, 7}}));
    EXPECT_TRUE(temporary_.List().empty());
  }
  // 3 MB of decompressed content under a disk limit of 2 MB.
  const std::string big = folder_.Write("big", std::string(3 << 20, 'x'));
  ASSERT_EQ(std::system(("gzip -c " + big + " > " + big + ".gz").c_str()), 0);
  const unsigned long saved = GetQuarleResourceLimit(DiskResource);
  SetQuarleResourceLimit(DiskResource, 2);
  ScopedException exception;
  ImageListPtr image(Read("qtgif:" + big + ".gz", exception));
  SetQuarleResourceLimit(DiskResource, saved);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.reason(), "CacheResourcesExhausted");
  EXPECT_TRUE(temporary_.List().empty());
  EXPECT_EQ(GetQuarleResource(DiskResource), 0);
  image.reset();
}

TEST_F(DispatchTest, ErrorTable)
{
  const std::string qtst = testcoder::Encode({{2, 2, 0, 1}});
  const std::string none = folder_.Write("present.qtnone", "no signature here");
  const std::string bad = folder_.Write("broken.qtbad", qtst);
  struct Case
  {
    std::string name;
    ExceptionType severity;
    const char *reason;
  } cases[] = {
      {none, MissingDelegateError, "NoDecodeDelegateForThisImageFormat"},
      {folder_ / "absent.qtnone", FileOpenError, "UnableToOpenFile"},
      {folder_ / "absent.unknownformat", FileOpenError, "UnableToOpenFile"},
      {"qtbad:" + bad, CorruptImageError, "AnErrorHasOccurredReadingFromFile"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    EXPECT_EQ(Read(c.name, exception), nullptr);
    EXPECT_EQ(exception.record.severity, c.severity);
    EXPECT_EQ(exception.reason(), c.reason);
  }

  ScopedException exception;
  ImageListPtr image(Read("qtgif:" + bad, exception));
  ASSERT_NE(image, nullptr);
  struct WriteCase
  {
    std::string name;
    ExceptionType severity;
    const char *reason;
  } write_cases[] = {
      {folder_ / "out.qtnone", MissingDelegateError, "NoEncodeDelegateForThisImageFormat"},
      {"qtnone:" + folder_ / "out", MissingDelegateError, "NoEncodeDelegateForThisImageFormat"},
      {folder_ / "out.qtbad", CorruptImageError, "AnErrorHasOccurredWritingToFile"},
  };
  for (const WriteCase &c : write_cases)
  {
    SCOPED_TRACE(c.name);
    std::snprintf(image->filename, MaxTextSize, "%s", c.name.c_str());
    std::snprintf(image->format, MaxTextSize, "QTGIF");
    Info info;
    EXPECT_FALSE(WriteImage(info.info, image.get()));
    EXPECT_EQ(image->exception.severity, c.severity);
    EXPECT_STREQ(image->exception.reason, c.reason);
    SetExceptionInfo(&image->exception, UndefinedException);
  }
}

// A format nothing handles is named with the file; the system's error number
// is kept only where a system call failed (the file is missing), never taken
// from errno left over by an earlier call.
TEST_F(DispatchTest, UnknownFormatsAreNamedAndStaleErrnoIsLeftOut)
{
  const std::string none = folder_.Write("present.qtnone", "no signature here");
  struct ReadCase
  {
    std::string name;
    const char *reason;
    std::string description;
    int error_number;
  } read_cases[] = {
      {none, "NoDecodeDelegateForThisImageFormat", "QTNONE:" + none, 0},
      {folder_ / "absent.qtnone", "UnableToOpenFile", folder_ / "absent.qtnone", ENOENT},
  };
  for (const ReadCase &c : read_cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    errno = EACCES;
    EXPECT_EQ(Read(c.name, exception), nullptr);
    EXPECT_EQ(exception.reason(), c.reason);
    EXPECT_STREQ(exception.record.description, c.description.c_str());
    EXPECT_EQ(exception.record.error_number, c.error_number);
  }

  const std::string qtst = testcoder::Encode({{2, 2, 0, 1}});
  ScopedException exception;
  ImageListPtr image(Read("qtgif:" + folder_.Write("in.qtgif", qtst), exception));
  ASSERT_NE(image, nullptr);
  struct WriteCase
  {
    std::string name;
    std::string description;
  } write_cases[] = {
      {"qtnone:" + folder_ / "out.png", "QTNONE:" + folder_ / "out.png"},
      {folder_ / "out.qtnone", "QTNONE:" + folder_ / "out.qtnone"},
  };
  for (const WriteCase &c : write_cases)
  {
    SCOPED_TRACE(c.name);
    std::snprintf(image->filename, MaxTextSize, "%s", c.name.c_str());
    std::snprintf(image->format, MaxTextSize, "QTGIF");
    Info info;
    errno = ENOENT;
    EXPECT_FALSE(WriteImage(info.info, image.get()));
    EXPECT_STREQ(image->exception.reason, "NoEncodeDelegateForThisImageFormat");
    EXPECT_STREQ(image->exception.description, c.description.c_str());
    EXPECT_EQ(image->exception.error_number, 0);
    SetExceptionInfo(&image->exception, UndefinedException);
  }
}

TEST_F(DispatchTest, UnclaimedExtensionKeepsTheImagesFormat)
{
  const std::string source = folder_.Write("in.qtgif", testcoder::Encode({{2, 1, 0, 3}}));
  ScopedException exception;
  ImageListPtr image(Read(source, exception));
  ASSERT_NE(image, nullptr);
  const std::string out = folder_ / "out.unclaimed";
  std::snprintf(image->filename, MaxTextSize, "%s", out.c_str());
  Info info;
  ASSERT_TRUE(WriteImage(info.info, image.get())) << image->exception.reason;
  EXPECT_STREQ(image->format, "QTGIF");
  EXPECT_EQ(testcoder::ReadFile(out), testcoder::ReadFile(source));
}

TEST_F(DispatchTest, WriteRoundTripsWithAndWithoutAdjoin)
{
  const std::string source = folder_.Write("anim.qtgif", testcoder::Encode(kAnimation));
  ScopedException exception;
  ImageListPtr images(Read(source, exception));
  ASSERT_NE(images, nullptr);

  // Joined: one file holding every frame, byte for byte the input.
  Info joined;
  const std::string all = folder_ / "all.qtgif";
  ASSERT_TRUE(WriteImages(joined.info, images.get(), all.c_str(), &exception.record));
  EXPECT_EQ(testcoder::ReadFile(all), testcoder::ReadFile(source));

  // A scene pattern writes one file per frame although the format joins.
  Info split;
  const std::string pattern = folder_ / "frame%02d.qtgif";
  ASSERT_TRUE(WriteImages(split.info, images.get(), pattern.c_str(), &exception.record));
  for (int i = 0; i < 4; i++)
  {
    char name[64];
    std::snprintf(name, sizeof(name), "frame%02d.qtgif", i);
    ImageListPtr frame(Read(folder_ / name, exception));
    ASSERT_NE(frame, nullptr) << name;
    EXPECT_EQ(Widths(frame.get()), std::vector<unsigned long>{kAnimation[i].columns});
  }
  // A format without adjoin does the same without a pattern.
  Info single;
  ASSERT_TRUE(
      WriteImages(single.info, images.get(), (folder_ / "one.qtnoadj").c_str(), &exception.record));
  EXPECT_TRUE(testcoder::Exists(folder_ / "one.qtnoadj.3"));
}

// A write or read through the caller's stream lets go of it when it returns:
// the caller closes its stream before the images are destroyed (under ASan a
// blob that kept the stream flushed or looked at it after the close), and
// the stream holds the bytes a write by name gives.
TEST_F(DispatchTest, TheCallersStreamIsLetGoWhenTheCallReturns)
{
  const std::string source = folder_.Write("anim.qtgif", testcoder::Encode(kAnimation));
  ScopedException exception;
  ImageListPtr images(Read(source, exception));
  ASSERT_NE(images, nullptr) << exception.reason();
  const auto let_go = [](const Image *list)
  {
    for (const Image *p = list; p != nullptr; p = p->next)
      if (GetBlobStreamType(p) != UndefinedStream)
        return false;
    return true;
  };
  struct Case
  {
    const char *format;
    bool list; // every frame, joined in one file
  };
  const Case cases[] = {{"PPM", false}, {"TXT", false}, {"GIF", true}, {"QTGIF", true}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.format);
    ImageListPtr copy(c.list ? CloneImageList(images.get(), &exception.record)
                             : CloneImage(images.get(), 0, 0, true, &exception.record));
    ASSERT_NE(copy, nullptr);
    const std::string by_name = folder_ / (std::string("named.") + c.format);
    Info named;
    ASSERT_TRUE(WriteImages(named.info, copy.get(), (std::string(c.format) + ":" + by_name).c_str(),
                            &exception.record))
        << exception.reason();
    const std::string path = folder_ / (std::string("streamed.") + c.format);
    std::FILE *stream = std::fopen(path.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    Info info;
    info->file = stream;
    const bool written = WriteImages(
        info.info, copy.get(), (std::string(c.format) + ":" + path).c_str(), &exception.record);
    const bool released = let_go(copy.get());
    std::fclose(stream);
    copy.reset();
    EXPECT_TRUE(written) << exception.reason();
    EXPECT_TRUE(released);
    EXPECT_EQ(testcoder::ReadFile(path), testcoder::ReadFile(by_name));
  }
  // A read straight from the stream (the prefix names the format, so nothing
  // copies the stream first).
  const std::string ppm = folder_ / "named.PPM";
  std::FILE *stream = std::fopen(ppm.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  Info info("PPM:" + ppm);
  info->file = stream;
  ImageListPtr read(ReadImage(info.info, &exception.record));
  std::fclose(stream);
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_TRUE(let_go(read.get()));
  EXPECT_EQ(read->columns, kAnimation[0].columns);
  read.reset();
}

TEST_F(DispatchTest, ListFileWordsArePlainFileNames)
{
  const std::string first = folder_.Write("first.qtgif", testcoder::Encode({{1, 1, 0, 0}}));
  const std::string second = folder_.Write("second frame.qtgif", testcoder::Encode({{2, 1, 0, 0}}));
  const std::string marker = folder_ / "ran";
  const std::string nested = folder_.Write("nested.txt", first);
  const std::string list = folder_.Write(
      "list.txt", first + "\n\"" + second + "\"\n\"|touch " + marker + "\"\n\"qtgif:|touch " +
                      marker + "\"\n@" + nested + "\n" + folder_ / "absent.qtgif" + "\n");
  ScopedException exception;
  ImageListPtr images(Read("@" + list, exception));
  EXPECT_EQ(Widths(images.get()), (std::vector<unsigned long>{1, 2}));
  EXPECT_FALSE(testcoder::Exists(marker));
  // The failed words are reported, the good ones read.
  EXPECT_EQ(exception.record.severity, FileOpenError);
  images.reset();

  // The caller's own names keep the whole syntax, commands included.
  ImageListPtr piped(Read("|cat " + first, exception));
  EXPECT_EQ(Widths(piped.get()), std::vector<unsigned long>{1});
  piped.reset();
  EXPECT_EQ(Read("@" + folder_ / "absent-list", exception), nullptr);
  EXPECT_EQ(exception.reason(), "UnableToOpenFile");
}

TEST_F(DispatchTest, TemporaryPrefixDeletesOnlyLibraryFiles)
{
  const std::string mine = folder_.Write("keep.qtgif", testcoder::Encode({{1, 1, 0, 0}}));
  ScopedException exception;
  ImageListPtr image(Read("tmp:" + mine, exception));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_TRUE(testcoder::Exists(mine));
}

TEST_F(DispatchTest, DecodeDelegateOutputIsDetectedAndRemoved)
{
  // The delegate turns the unknown signature into the test format's.
  const std::string qtst = testcoder::Encode({{2, 2, 0, 9}});
  const std::string source = folder_.Write("picture.qtdelegated", "QTZZ" + qtst.substr(4));
  DelegateInfo delegate{};
  delegate.decode = const_cast<char *>("QTDELEGATED");
  delegate.commands = const_cast<char *>("{ printf QTST; tail -c +5 \"%i\"; } > \"%o\"");
  delegate.mode = 1;
  SetDelegateInfo(&delegate);
  ScopedException exception;
  ImageListPtr image(Read(source, exception));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(testcoder::last_call.tag, "QTGIF");
  EXPECT_NE(testcoder::last_call.filename, source);
  EXPECT_TRUE(temporary_.List().empty());
  EXPECT_STREQ(image->filename, source.c_str());
  EXPECT_EQ(testcoder::Levels(image.get()), testcoder::Levels({{2, 2, 0, 9}}));
}

TEST_F(DispatchTest, TwoWayDelegateConvertsAnUntouchedFileOnDisk)
{
  // QTPASS has no encoder: only the delegate can write it.
  DelegateInfo delegate{};
  delegate.decode = const_cast<char *>("QTGIF");
  delegate.encode = const_cast<char *>("QTPASS");
  delegate.commands = const_cast<char *>("cp \"%i\" \"%o\"");
  delegate.mode = 0;
  SetDelegateInfo(&delegate);
  const std::string source = folder_.Write("in.qtgif", testcoder::Encode({{2, 1, 0, 3}}));
  ScopedException exception;
  ImageListPtr image(Read(source, exception));
  ASSERT_NE(image, nullptr);
  const std::string out = folder_ / "out.qtpass";
  std::snprintf(image->filename, MaxTextSize, "%s", out.c_str());
  Info info;
  EXPECT_TRUE(WriteImage(info.info, image.get())) << image->exception.reason;
  EXPECT_EQ(testcoder::ReadFile(out), testcoder::ReadFile(source));

  // Once the pixels changed, the file on disk no longer stands for the image.
  image->taint = 1;
  std::snprintf(image->filename, MaxTextSize, "%s", (folder_ / "again.qtpass").c_str());
  EXPECT_FALSE(WriteImage(info.info, image.get()));
  EXPECT_STREQ(image->exception.reason, "NoEncodeDelegateForThisImageFormat");
}

TEST_F(DispatchTest, EncodeDelegateReadsItsInputFormatAndWritesTheOutput)
{
  // QTPIPE has no encoder: its delegate reads the test format and writes the
  // file the caller named.
  DelegateInfo delegate{};
  delegate.decode = const_cast<char *>("qtgif");
  delegate.encode = const_cast<char *>("QTPIPE");
  delegate.commands = const_cast<char *>("{ printf PIPE; cat \"%i\"; } > \"%o\"");
  delegate.mode = -1;
  SetDelegateInfo(&delegate);
  const std::string source = folder_.Write("in.qtgif", testcoder::Encode(kAnimation));
  ScopedException exception;
  ImageListPtr images(Read(source, exception));
  ASSERT_NE(images, nullptr) << exception.reason();
  images->taint = 1; // no shortcut through the file on disk
  const std::string out = folder_ / "out.qtpipe";
  Info info;
  EXPECT_TRUE(WriteImages(info.info, images.get(), out.c_str(), &exception.record))
      << exception.reason();
  // The whole list in the delegate's input format, behind the delegate's mark.
  EXPECT_EQ(testcoder::ReadFile(out), "PIPE" + testcoder::Encode(kAnimation));
  for (Image *p = images.get(); p != nullptr; p = p->next)
    EXPECT_STREQ(p->filename, out.c_str());
  EXPECT_TRUE(temporary_.List().empty());

  // An input format that holds one image gets the first frame, in the one file
  // the delegate reads.
  delegate.decode = const_cast<char *>("qtnoadj");
  delegate.encode = const_cast<char *>("QTPIPEONE");
  SetDelegateInfo(&delegate);
  const std::string single = folder_ / "out.qtpipeone";
  EXPECT_TRUE(WriteImages(info.info, images.get(), single.c_str(), &exception.record))
      << exception.reason();
  EXPECT_EQ(testcoder::ReadFile(single), "PIPE" + testcoder::Encode({kAnimation[0]}));
  EXPECT_TRUE(temporary_.List().empty());

  // An input format that cannot be written fails the delegate and writes nothing.
  delegate.decode = const_cast<char *>("qtnone");
  delegate.encode = const_cast<char *>("QTPIPENONE");
  SetDelegateInfo(&delegate);
  const std::string refused = folder_ / "out.qtpipenone";
  ScopedException failure;
  EXPECT_FALSE(WriteImages(info.info, images.get(), refused.c_str(), &failure.record));
  // The intermediate write's own reason outranks the delegate's "DelegateFailed".
  EXPECT_EQ(failure.reason(), "NoEncodeDelegateForThisImageFormat");
  EXPECT_FALSE(testcoder::Exists(refused));
  EXPECT_TRUE(temporary_.List().empty());
}

// A delegate that names no input format reads the image in its own format
// ("%m"); an image whose format cannot be written fails, and writes nothing.
TEST_F(DispatchTest, EncodeOnlyDelegateReadsTheImageInItsOwnFormat)
{
  DelegateInfo delegate{};
  delegate.encode = const_cast<char *>("QTMARK");
  delegate.commands = const_cast<char *>("{ printf %m; cat \"%i\"; } > \"%o\"");
  delegate.mode = -1;
  SetDelegateInfo(&delegate);
  const std::string source = folder_.Write("in.qtgif", testcoder::Encode(kAnimation));
  struct Case
  {
    const char *format; // the images' own format
    bool written;
    const char *reason;
  } cases[] = {
      {"QTGIF", true, nullptr},
      {"QTNONE", false, "NoEncodeDelegateForThisImageFormat"},
      {"QTMARK", false, "NoEncodeDelegateForThisImageFormat"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.format);
    ScopedException exception;
    ImageListPtr images(Read(source, exception));
    ASSERT_NE(images, nullptr) << exception.reason();
    for (Image *p = images.get(); p != nullptr; p = p->next)
      std::snprintf(p->format, MaxTextSize, "%s", c.format);
    const std::string out = folder_ / (std::string(c.format) + ".qtmark");
    std::snprintf(images->filename, MaxTextSize, "%s", out.c_str());
    Info info;
    EXPECT_EQ(WriteImage(info.info, images.get()), c.written) << images->exception.reason;
    if (c.written)
      EXPECT_EQ(testcoder::ReadFile(out), c.format + testcoder::Encode(kAnimation));
    else
    {
      EXPECT_STREQ(images->exception.reason, c.reason);
      EXPECT_FALSE(testcoder::Exists(out));
    }
    EXPECT_TRUE(temporary_.List().empty());
  }
}

// A decode delegate stopped at the time limit fails the read with that reason,
// and its partial output is gone.
TEST_F(DispatchTest, DecodeDelegateStoppedAtTheTimeLimitSaysSo)
{
  DelegateInfo delegate{};
  delegate.decode = const_cast<char *>("QTSLOW");
  delegate.commands = const_cast<char *>("{ printf QTZZ; sleep 5; } > \"%o\"");
  delegate.mode = 1;
  SetDelegateInfo(&delegate);
  const std::string source = folder_.Write("picture.qtslow", "slow");
  const unsigned long saved = GetQuarleResourceLimit(TimeResource);
  SetQuarleResourceLimit(TimeResource, 1);
  ScopedException exception;
  ImageListPtr image(Read(source, exception));
  SetQuarleResourceLimit(TimeResource, saved);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.record.severity, ResourceLimitError);
  EXPECT_EQ(exception.reason(), "TimeLimitExceeded");
  EXPECT_TRUE(temporary_.List().empty());
}

TEST_F(DispatchTest, VerboseWriteSummarisesTheFirstFrame)
{
  const std::string source = folder_.Write("in.qtgif", testcoder::Encode(kAnimation));
  ScopedException exception;
  ImageListPtr images(Read(source, exception));
  ASSERT_NE(images, nullptr) << exception.reason();
  const std::string out = folder_ / "out.qtgif";
  Info info;
  info->verbose = 1;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(WriteImages(info.info, images.get(), out.c_str(), &exception.record));
  const std::string printed = testing::internal::GetCapturedStdout();
  // One line, about the first frame under its new name.
  EXPECT_EQ(printed.rfind(source + "=>" + out + "[0] QTGIF 1x1", 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);

  info->verbose = 0;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(WriteImages(info.info, images.get(), out.c_str(), &exception.record));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DispatchTest, InlineImages)
{
  const std::string qtst = testcoder::Encode({{2, 2, 0, 4}});
  std::size_t length = 0;
  char *base64 =
      Base64Encode(reinterpret_cast<const unsigned char *>(qtst.data()), qtst.size(), &length);
  Info info;
  ScopedException exception;
  ImageListPtr image(ReadInlineImage(
      info.info, (std::string("data:image/x;base64,") + base64).c_str(), &exception.record));
  ReleaseMemory(&base64);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(testcoder::Levels(image.get()), testcoder::Levels({{2, 2, 0, 4}}));
  EXPECT_EQ(image->blob->type, UndefinedStream);
  image.reset();

  for (const char *content : {"data:image/x;base64,", "no comma at all", "data:,!!!"})
  {
    SCOPED_TRACE(content);
    EXPECT_EQ(ReadInlineImage(info.info, content, &exception.record), nullptr);
    EXPECT_EQ(exception.record.severity, CorruptImageWarning);
    EXPECT_EQ(exception.reason(), "CorruptInlineImage");
  }
}

TEST_F(DispatchTest, PingReadsAttributesWithoutPixels)
{
  const std::string anim = folder_.Write("anim.qtgif", testcoder::Encode(kAnimation));
  Info info(anim);
  ScopedException exception;
  ImageListPtr images(PingImage(info.info, &exception.record));
  ASSERT_NE(images, nullptr) << exception.reason();
  EXPECT_TRUE(testcoder::last_call.ping);
  EXPECT_EQ(Widths(images.get()), (std::vector<unsigned long>{1, 2, 3, 4}));
  // No frame kept its pixels.
  EXPECT_EQ(AcquireImagePixels(images.get(), 0, 0, 1, 1, &exception.record), nullptr);
}

// An error a decoder left in a frame's own record reaches the caller of every
// read, with the frames decoded; a warning stays with its frame.
TEST_F(DispatchTest, ErrorsInAFramesRecordReachTheCaller)
{
  const std::string bytes = testcoder::Encode(kAnimation);
  const std::string anim = folder_.Write("anim.qtgif", bytes);
  struct Road
  {
    const char *name;
    std::function<Image *(ExceptionInfo *)> read;
  };
  const Road roads[] = {
      {"by name", [&](ExceptionInfo *e) { return ReadImage(Info(anim).info, e); }},
      {"ping", [&](ExceptionInfo *e) { return PingImage(Info(anim).info, e); }},
      {"from memory",
       [&](ExceptionInfo *e) { return BlobToImage(Info().info, bytes.data(), bytes.size(), e); }},
      {"from memory through a file", [&](ExceptionInfo *e)
       { return BlobToImage(Info("qtfile:").info, bytes.data(), bytes.size(), e); }},
  };
  for (const ExceptionType severity : {CacheError, CacheWarning})
    for (const Road &road : roads)
    {
      SCOPED_TRACE(std::string(road.name) + " " + std::to_string(severity));
      testcoder::inside_decoder = [severity](Image *image)
      { ThrowException(&image->exception, severity, "UnableToSyncCache", image->filename); };
      ScopedException exception;
      ImageListPtr images(road.read(exception.get()));
      ASSERT_NE(images, nullptr) << exception.reason();
      EXPECT_EQ(Widths(images.get()), (std::vector<unsigned long>{1, 2, 3, 4}));
      EXPECT_EQ(images->exception.severity, severity);
      if (severity >= ErrorException)
      {
        EXPECT_EQ(exception.get()->severity, severity);
        EXPECT_EQ(exception.reason(), "UnableToSyncCache");
      }
      else
        EXPECT_EQ(exception.get()->severity, UndefinedException) << exception.reason();
    }
}

// A read through a temporary copy (of a caller's stream, a compressed file,
// bytes for a coder of files) names the caller's file, or none, where the
// decoder named the copy: in what the read and the frames recorded, and in
// the frames' names.
TEST_F(DispatchTest, ReadsOfATemporaryCopyNameTheCallersFile)
{
  const std::string bytes = testcoder::Encode(kAnimation);
  const std::string anim = folder_.Write("anim.qtgif", bytes);
  std::string gzip;
  for (const std::string &copy : coder_fixtures::CompressedCopies(anim, {"gzip"}))
    gzip = copy;
  ASSERT_FALSE(gzip.empty());
  // The decoder names its file in the reason too, as libtiff's messages do.
  testcoder::inside_decoder = [](Image *image)
  {
    ThrowException(&image->exception, CoderError,
                   (std::string(image->filename) + ": Read error on strip 0").c_str(),
                   image->filename);
  };
  struct Case
  {
    const char *road;
    std::string name; // given to the read
    bool stream;      // the file comes as the caller's stream
    std::string expected;
  };
  const Case cases[] = {
      {"stream with a name", anim, true, anim},
      {"stream without a name", "", true, ""},
      {"stream for a decoder that seeks", "qtseek:" + anim, true, anim},
      {"compressed file", gzip, false, gzip},
      {"memory for a coder of files", "qtfile:picture", false, "picture"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.road);
    Info info(c.name);
    std::FILE *stream = c.stream ? std::fopen(anim.c_str(), "rb") : nullptr;
    info->file = stream;
    ScopedException exception;
    ImageListPtr images(c.expected == "picture"
                            ? BlobToImage(info.info, bytes.data(), bytes.size(), exception.get())
                            : ReadImage(info.info, exception.get()));
    if (stream != nullptr)
      std::fclose(stream);
    ASSERT_NE(images, nullptr) << exception.reason();
    const std::string reason =
        c.expected.empty() ? "Read error on strip 0" : c.expected + ": Read error on strip 0";
    EXPECT_EQ(exception.reason(), reason);
    EXPECT_EQ(images->exception.reason, reason);
    if (c.expected.empty())
      EXPECT_EQ(exception.get()->description, nullptr);
    else
      EXPECT_STREQ(exception.get()->description, c.expected.c_str());
    for (const Image *p = images.get(); p != nullptr; p = p->next)
    {
      EXPECT_EQ(p->filename, c.expected);
      EXPECT_EQ(p->read_filename, c.expected);
    }
    EXPECT_TRUE(temporary_.List().empty());
  }
  // A copy of a stream that nothing decodes fails naming no file.
  const std::string text = folder_.Write("text", "no picture at all");
  std::FILE *stream = std::fopen(text.c_str(), "rb");
  Info info;
  info->file = stream;
  ScopedException exception;
  EXPECT_EQ(ReadImage(info.info, exception.get()), nullptr);
  std::fclose(stream);
  EXPECT_EQ(exception.reason(), "NoDecodeDelegateForThisImageFormat");
  EXPECT_EQ(exception.get()->description, nullptr);
}

TEST_F(DispatchTest, GlobPatternsNamingFramesDoNotMatchTheirFile)
{
  EXPECT_FALSE(GlobExpression("anim.gif", "anim.gif[2]"));
  EXPECT_TRUE(GlobExpression("anim.gif2", "anim.gif[2]"));
  EXPECT_FALSE(GlobExpression("frames", "vid:*[1]"));
  EXPECT_TRUE(GlobExpression("main.c", "*.[ch]"));
}

TEST_F(DispatchTest, CoderWithoutThreadSupportRunsUnderTheCoderLock)
{
  // Two threads read through a coder without thread support; the lock keeps
  // them from overlapping, which the decoder itself checks.
  const std::string source = folder_.Write("x.qtfile", testcoder::Encode({{4, 4, 0, 1}}));
  static std::atomic<int> inside{0};
  static std::atomic<bool> overlapped{false};
  testcoder::inside_decoder = [](Image *)
  {
    if (inside.fetch_add(1) != 0)
      overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inside.fetch_sub(1);
  };
  auto reader = [&]
  {
    for (int i = 0; i < 20; i++)
    {
      ScopedException exception;
      DestroyImageList(Read("qtfile:" + source, exception));
    }
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);
}
} // namespace

#include <csignal>
#include <sys/resource.h>

namespace
{
[[noreturn]] void ReadThroughShortCopy(const std::string &source)
{
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit = {4096, 4096};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::FILE *stream = std::fopen(source.c_str(), "rb");
  ImageInfo *info = CloneImageInfo(nullptr);
  info->file = stream;
  // A caller's stream is read through a copy (it cannot be rewound).
  std::snprintf(info->filename, MaxTextSize, "%s", source.c_str());
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  Image *image = ReadImage(info, &exception);
  const bool recorded = image == nullptr && exception.severity == BlobError &&
                        exception.reason != nullptr &&
                        std::string(exception.reason) == "UnableToWriteBlob";
  std::_Exit(recorded ? 0 : 1);
}

// A stream that cannot be rewound is copied to a temporary file first; when
// that copy is cut short (here by a file-size limit, as by a full disk) the
// read fails with a reason instead of an empty record.
TEST(ReadImageStreamCopy, ShortCopyRecordsWhy)
{
  ScratchFolder scratch;
  const std::string source = scratch.path() + "/stream.bin";
  {
    std::FILE *file = std::fopen(source.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string bytes(20000, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  EXPECT_EXIT(ReadThroughShortCopy(source), ::testing::ExitedWithCode(0), "");
}

// Eight threads each write and read back images of their own format at once
// (./build.sh tsan runs this under ThreadSanitizer).
TEST(DispatchThreads, EightThreadsReadAndWriteDifferentImages)
{
  ScratchFolder folder;
  const char *formats[] = {"PNG", "JPEG", "GIF", "TGA", "PCX", "SUN", "SGI", "PPM"};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&, t]
        {
          const unsigned long columns = 24 + static_cast<unsigned long>(t);
          for (int round = 0; round < 3; round++)
          {
            ImagePtr image(AllocateImage(nullptr));
            image->columns = columns;
            image->rows = 16;
            for (long y = 0; y < 16; y++)
            {
              PixelPacket *q = SetImagePixels(image.get(), 0, y, columns, 1);
              if (q == nullptr)
                break;
              for (unsigned long x = 0; x < columns; x++)
                q[x] = PixelPacket{static_cast<Quantum>(x * 9), static_cast<Quantum>(y * 15),
                                   static_cast<Quantum>(t * 30 + round), FullyOpaque};
              (void)SyncImagePixels(image.get());
            }
            Info info(std::string(formats[t]) + ":" + folder / ("image" + std::to_string(t)));
            std::snprintf(image->filename, MaxTextSize, "%s", info->filename);
            if (!WriteImage(info.info, image.get()))
              failures++;
            image.reset();
            ScopedException exception;
            ImageListPtr back(ReadImage(info.info, &exception.record));
            if (back == nullptr || back->columns != columns || back->rows != 16)
              failures++;
            back.reset();
          }
        });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
}
} // namespace

namespace
{
// Lowers the file-size limit of the process for one scope, as a full disk
// would cut writes short (the signal it raises is ignored meanwhile).
class ScopedFileSizeLimit
{
public:
  explicit ScopedFileSizeLimit(rlim_t bytes)
  {
    (void)getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {bytes, saved_.rlim_max};
    (void)setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit()
  {
    (void)setrlimit(RLIMIT_FSIZE, &saved_);
    (void)std::signal(SIGXFSZ, handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit &) = delete;
  ScopedFileSizeLimit &operator=(const ScopedFileSizeLimit &) = delete;

private:
  rlimit saved_{};
  void (*handler_)(int) = SIG_DFL;
};

// Rows a decoder could not store (the pixel cache had no room for them, or
// there was no cache at all) leave an error in the frame's own record; the
// read reports it to its caller, by name and from memory, instead of a clean
// read of a picture with rows missing.
TEST(UnstoredRows, ReachTheCallerOfEveryRead)
{
  ScratchFolder folder, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  // 256 KiB of pixels: far more than the file-size limit below.
  ImagePtr picture(coder_fixtures::MakeImage(256, 256).release());
  ASSERT_NE(picture, nullptr);
  enum class Cache
  {
    NoFiles, // no temporary file may be made (as in a folder that cannot be written)
    FullDisk // the cache file cannot grow
  };
  // The formats whose readers kept the cache's error from their caller (MNG,
  // which read as a success) or gave another reason (JPEG and JNG "too few
  // scanlines", PSD and PICT "MemoryAllocationFailed", PCD
  // "UnableToReadImageData").
  const struct
  {
    const char *format;
    bool lossless;
  } formats[] = {{"PNG", true},  {"BMP", true},   {"TIFF", true}, {"TGA", true},  {"MNG", false},
                 {"JNG", false}, {"JPEG", false}, {"PSD", true},  {"PICT", true}, {"PCD", false}};
  for (const auto &[format, lossless] : formats)
  {
    const std::string path = folder.path() + "/picture." + format;
    ASSERT_TRUE(coder_fixtures::EncodeToFile(format, picture.get(), path)) << format;
    const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(path);
    {
      // With room the picture reads back whole and clean.
      ScopedException exception;
      ImageListPtr image = coder_fixtures::ReadNamed(path, exception.get());
      ASSERT_NE(image, nullptr) << format;
      EXPECT_EQ(exception.get()->severity, UndefinedException) << format;
      if (lossless)
      {
        EXPECT_TRUE(coder_fixtures::SamePixels(image.get(), picture.get())) << format;
      }
    }
    for (const Cache cache : {Cache::NoFiles, Cache::FullDisk})
      for (const bool from_memory : {false, true})
      {
        SCOPED_TRACE(std::string(format) + (cache == Cache::NoFiles ? " no files" : " full disk") +
                     (from_memory ? " from memory" : " by name"));
        // The pixel cache can live only in a file.
        coder_fixtures::ScopedResourceLimit memory(MemoryResource, 0), map(MapResource, 0);
        std::optional<coder_fixtures::ScopedResourceLimit> files;
        std::optional<ScopedFileSizeLimit> disk;
        if (cache == Cache::NoFiles)
          files.emplace(FileResource, 0);
        else
          disk.emplace(64 * 1024);
        ScopedException exception;
        ImageInfoPtr info(CloneImageInfo(nullptr));
        CopyFixedText(info->filename, path);
        ImageListPtr image(
            from_memory ? BlobToImage(info.get(), bytes.data(), bytes.size(), exception.get())
                        : ReadImage(info.get(), exception.get()));
        // The frames that were decoded may come back, as after a cut file,
        // but never as a clean read.
        EXPECT_EQ(exception.get()->severity, CacheError) << exception.reason();
      }
  }
}

unsigned int StopEveryRead(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 0;
}

// A read the progress hook stops is no clean read, by name or from memory: it
// fails with the stop's own reason, naming the file, and not with what its
// decoder said of the rows the stop kept from it ("CorruptGIFImage", "too few
// scanlines", "No visible images in file"). The frames read may come back
// with it, as after a cut file.
TEST(StoppedReads, FailWithTheStopsReason)
{
  ScratchFolder folder, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImagePtr picture(coder_fixtures::MakeImage(64, 48).release());
  ASSERT_NE(picture, nullptr);
  struct Case
  {
    const char *name, *format;
    CompressionType compression;
  };
  const Case cases[] = {
      {"ppm", "PPM", UndefinedCompression},  {"bmp", "BMP", UndefinedCompression},
      {"tif", "TIFF", NoCompression},        {"lzw.tif", "TIFF", LZWCompression},
      {"tga", "TGA", UndefinedCompression},  {"pcx", "PCX", UndefinedCompression},
      {"sgi", "SGI", UndefinedCompression},  {"jp2", "JP2", UndefinedCompression},
      {"gif", "GIF", UndefinedCompression},  {"mng", "MNG", UndefinedCompression},
      {"jpg", "JPEG", UndefinedCompression}, {"png", "PNG", UndefinedCompression},
  };
  for (const Case &c : cases)
  {
    const std::string path = folder.path() + "/picture." + c.name;
    ASSERT_TRUE(coder_fixtures::EncodeToFile(c.format, picture.get(), path,
                                             [&c](ImageInfo *info)
                                             { info->compression = c.compression; }))
        << c.name;
    const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(path);
    for (const bool from_memory : {false, true})
    {
      SCOPED_TRACE(std::string(c.name) + (from_memory ? " from memory" : " by name"));
      ImageInfoPtr info(CloneImageInfo(nullptr));
      CopyFixedText(info->filename, path);
      auto read = [&](ExceptionInfo *exception)
      {
        return ImageListPtr(from_memory
                                ? BlobToImage(info.get(), bytes.data(), bytes.size(), exception)
                                : ReadImage(info.get(), exception));
      };
      {
        // Unstopped, the same read is clean.
        ScopedException exception;
        ImageListPtr image = read(exception.get());
        EXPECT_NE(image, nullptr);
        EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
      }
      ScopedException exception;
      {
        fixture::ScopedProgressMonitor stop(StopEveryRead);
        ImageListPtr image = read(exception.get());
      }
      EXPECT_EQ(exception.record.severity, MonitorError) << exception.reason();
      EXPECT_EQ(exception.reason(), "OperationCancelled");
      EXPECT_EQ(exception.description(), path);
    }
  }
}
} // namespace

// A slow pipe (standard input fed by a slow program) is read only until the
// time limit: the read fails with TimeLimitExceeded, never with what a decoder
// says of the data the limit kept from it ("NotAPNGImageFile"), whether the
// format is found from the bytes or named, and whatever the decoder reads at
// once (a PPM's rows come in one batch). The reason names standard input,
// not the copy that detection reads.
TEST(ReadTimeLimit, ASlowStreamFailsWithTheTimeLimit)
{
  ScratchFolder folder;
  ImagePtr image(coder_fixtures::MakeImage(600, 400).release());
  ASSERT_NE(image, nullptr);
  struct Case
  {
    const char *name, *tag, *file;
  } cases[] = {
      {"png:-", "PNG", "picture.png"},
      {"ppm:-", "PPM", "picture.ppm"},
      {"-", "PNG", "picture.png"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = folder.path() + "/" + c.file;
    // Under a megabyte (the PNG stored without compression): many of the
    // copy's and the file road's blocks.
    ASSERT_TRUE(coder_fixtures::EncodeToFile(c.tag, image.get(), path,
                                             [](ImageInfo *info) { info->quality = 0; }));
    const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(path);
    ASSERT_GT(bytes.size(), std::size_t(600000));
    ASSERT_LT(bytes.size(), std::size_t(1) << 20);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::atomic<bool> done{false};
    std::thread writer(
        [&]()
        {
          // The read end closes once the read stops: a write after that
          // answers EPIPE in this thread instead of ending the process.
          blob_fixtures::HoldBackPipeSignal();
          // 16 KB every 50 ms: the whole picture would take about 2.2 s.
          for (std::size_t at = 0; at < bytes.size() && !done; at += 16384)
          {
            (void)!write(ends[1], bytes.data() + at,
                         std::min<std::size_t>(16384, bytes.size() - at));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          close(ends[1]);
        });
    // The pipe stands in for standard input while the read lasts; what the
    // stream buffered of the case before goes.
    std::fflush(stdin);
    const int saved_input = dup(STDIN_FILENO);
    ASSERT_NE(saved_input, -1);
    ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    close(ends[0]);
    ImageListPtr read;
    ScopedException exception;
    double seconds = 0;
    {
      coder_fixtures::ScopedResourceLimit limit(TimeResource, 1);
      ImageInfoPtr info(CloneImageInfo(nullptr));
      CopyFixedText(info->filename, c.name);
      const auto start = std::chrono::steady_clock::now();
      read.reset(ReadImage(info.get(), exception.get()));
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    done = true;
    std::fflush(stdin);
    (void)dup2(saved_input, STDIN_FILENO);
    close(saved_input);
    clearerr(stdin);
    writer.join();
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(exception.reason(), "TimeLimitExceeded");
    EXPECT_EQ(exception.description(), "-");
    EXPECT_LT(seconds, 2.0);
  }
}

// A pipe named as the file is read as standard input is: detection reads a
// copy of the stream, which the decoder then reads, and a decoder that seeks
// gets the copy too. Tried with a process substitution (a child's output as
// /dev/fd/N), /dev/stdin on a pipe and a FIFO, each by the name alone and with
// the format named; the pixels are those of the same file read by name, the
// frames carry the name the caller gave, and no copy is left behind.
// A coder that writes files only is given "TAG:" and a temporary file's name
// whole: in a temporary folder of 1100 characters the picture comes back
// (before, the name was cut to its first 1024 characters, and a file of that
// name was written beside the folder).
TEST(ImageToBlob, ALongTemporaryFolderNamesItsFilesWhole)
{
  long_names::LongNameFolder names(1100, "/tmp");
  ASSERT_EQ(mkdir(names.victim().c_str(), 0700), 0);
  ScopedEnv temporary_env("TMPDIR", names.victim().c_str());
  ImagePtr picture(coder_fixtures::MakeImage(8, 6).release());
  ASSERT_NE(picture, nullptr);
  std::strcpy(picture->format, "PDF");
  const ImageInfoPtr options(CloneImageInfo(nullptr));
  ScopedException exception;
  std::size_t length = 0;
  void *data = ImageToBlob(options.get(), picture.get(), &length, exception.get());
  EXPECT_NE(data, nullptr) << exception.reason() << " " << exception.description();
  EXPECT_GT(length, 0u);
  ReleaseMemory(&data);
  EXPECT_FALSE(long_names::LongNameFolder::Exists(names.victim().substr(0, 1024)));
}

TEST(PipeNamedAsTheFile, ReadsAsStandardInputDoes)
{
  ScratchFolder folder, temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  ImagePtr image(coder_fixtures::MakeImage(48, 32).release());
  ASSERT_NE(image, nullptr);
  const std::string fifo = folder.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  enum class Road
  {
    Substitution,
    StandardInput,
    FIFO
  };
  for (const char *tag : {"PNG", "BMP", "PPM", "JPEG", "GIF", "TIFF"})
    for (const Road road : {Road::Substitution, Road::StandardInput, Road::FIFO})
      for (const bool named : {false, true})
      {
        const std::string path = folder.path() + "/picture." + tag;
        ASSERT_TRUE(coder_fixtures::EncodeToFile(tag, image.get(), path));
        ScopedException expected_exception;
        ImageListPtr expected(coder_fixtures::ReadNamed(path, expected_exception.get()));
        ASSERT_NE(expected, nullptr) << expected_exception.reason();
        const coder_fixtures::Bytes bytes = coder_fixtures::ReadBytes(path);

        std::FILE *child = nullptr;
        std::optional<StandardInput> input;
        std::thread writer;
        std::string name;
        switch (road)
        {
        case Road::Substitution:
          child = popen(("cat " + path).c_str(), "r");
          ASSERT_NE(child, nullptr);
          name = "/dev/fd/" + std::to_string(fileno(child));
          break;
        case Road::StandardInput:
          input.emplace(std::string(bytes.begin(), bytes.end()));
          name = "/dev/stdin";
          break;
        case Road::FIFO:
          name = fifo;
          writer = std::thread(
              [&]()
              {
                // Waits (at most 5 s) for the reader to open the FIFO, and
                // gets EPIPE rather than the signal when it is gone.
                blob_fixtures::HoldBackPipeSignal();
                int file = -1;
                for (int i = 0; i < 500 && file == -1; i++)
                  if ((file = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) == -1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (file == -1)
                  return;
                (void)fcntl(file, F_SETFL, 0);
                (void)!write(file, bytes.data(), bytes.size());
                close(file);
              });
          break;
        }
        const std::string given = named ? std::string(tag) + ":" + name : name;
        SCOPED_TRACE(given);
        ScopedException exception;
        ImageInfoPtr info(CloneImageInfo(nullptr));
        CopyFixedText(info->filename, given);
        ImageListPtr read(ReadImage(info.get(), exception.get()));
        if (child != nullptr)
          pclose(child);
        if (writer.joinable())
          writer.join();
        input.reset();
        ASSERT_NE(read, nullptr) << exception.reason();
        EXPECT_EQ(exception.get()->severity, UndefinedException) << exception.reason();
        EXPECT_EQ(coder_fixtures::PixelDigest(read.get()),
                  coder_fixtures::PixelDigest(expected.get()));
        EXPECT_EQ(read->filename, name);
        EXPECT_TRUE(temporary.List().empty());
      }
}

// A FIFO that no program writes to keeps the read waiting only until the time
// limit, and the read says so.
TEST(PipeNamedAsTheFile, AFIFOWithoutAWriterEndsAtTheTimeLimit)
{
  ScratchFolder folder;
  const std::string fifo = folder.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &name : {fifo, "png:" + fifo})
  {
    SCOPED_TRACE(name);
    coder_fixtures::ScopedResourceLimit limit(TimeResource, 1);
    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(info->filename, name);
    ScopedException exception;
    const auto start = std::chrono::steady_clock::now();
    ImageListPtr read(ReadImage(info.get(), exception.get()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(exception.reason(), "TimeLimitExceeded");
    EXPECT_EQ(exception.description(), fifo);
    EXPECT_LT(seconds, 2.0);
  }
}
