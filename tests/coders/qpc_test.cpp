// QPC coder: headers plus a companion pixel file that becomes the disk pixel
// cache of each frame; frame offsets, header checks and short pixel files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "coders/qpc_codec.h"
#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "quarle/rows.h"
#include "tests/common/child_process.h"
#include "tests/common/pixel_fixture.h"
#include "tests/common/scoped_env.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace qpc_test
{

namespace
{
const std::string kTerminator("\x0c\x0a\x3a\x1a", 4);

class QPCFiles : public ::testing::Test
{
protected:
  void SetUp() override { InitializeExceptionInfo(&exception_); }
  void TearDown() override
  {
    for (Image *image : images_)
      DestroyImageList(image);
    DestroyExceptionInfo(&exception_);
  }
  Image *Keep(Image *image)
  {
    if (image != nullptr)
      images_.push_back(image);
    return image;
  }
  // A DirectClass image whose pixels depend on their place.
  Image *Pattern(unsigned long columns, unsigned long rows)
  {
    std::string rgb;
    for (unsigned long y = 0; y < rows; y++)
      for (unsigned long x = 0; x < columns; x++)
        rgb += {static_cast<char>(x * 7), static_cast<char>(y * 3), static_cast<char>(x ^ y)};
    return Keep(ConstituteImage(columns, rows, "RGB", CharPixel, rgb.data(), &exception_));
  }
  Image *Read(const std::string &path)
  {
    ImageInfo *info = CloneImageInfo(nullptr);
    std::snprintf(info->filename, MaxTextSize, "%s", path.c_str());
    Image *image = ReadImage(info, &exception_);
    DestroyImageInfo(info);
    return Keep(image);
  }
  bool Write(Image *image, const std::string &path)
  {
    ImageInfo *info = CloneImageInfo(nullptr);
    std::snprintf(info->filename, MaxTextSize, "%s", path.c_str());
    std::snprintf(image->filename, MaxTextSize, "%s", path.c_str());
    const bool ok = WriteImage(info, image);
    DestroyImageInfo(info);
    return ok;
  }
  std::string Reason() const { return exception_.reason != nullptr ? exception_.reason : ""; }
  static std::string Slurp(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const std::string &path, const std::string &bytes)
  {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  ExceptionInfo exception_;
  ScratchFolder scratch_;
  std::vector<Image *> images_;
};

TEST_F(QPCFiles, TwoFramesRoundTripThroughTheCompanionFile)
{
  // 100x50 pixels of 4 bytes: a cache of 20000 bytes, so the second frame
  // starts at 32768.
  Image *first = Pattern(100, 50);
  Image *second = Pattern(7, 3);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(SetImageType(second, PaletteType));
  second->compression = ZipCompression;
  SetImageAttribute(first, "comment", "kept as written");
  const std::string first_digest = fixture::Signature(first),
                    second_digest = fixture::Signature(second);
  images_.pop_back();
  AppendImageToList(&first, second);

  const std::string path = scratch_.path() + "/picture.qpc";
  ASSERT_TRUE(Write(first, path)) << first->exception.reason;
  const std::string pixels = Slurp(scratch_.path() + "/picture.cache");
  ASSERT_GE(pixels.size(), 32768u + 7 * 3 * sizeof(PixelPacket));
  const PixelPacket *p = AcquireImagePixels(second, 0, 0, 1, 1, &exception_);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(pixels.data() + 32768, p, sizeof(PixelPacket)), 0);
  const std::string header = Slurp(path);
  EXPECT_EQ(header.rfind("id=QuarleCache\nquantum-depth=8\nclass=DirectClass  matte=False\n"
                         "compression=",
                         0),
            0u)
      << header;
  EXPECT_NE(header.find("compression=Zip\n"), std::string::npos);

  Image *back = Read(path);
  ASSERT_NE(back, nullptr) << Reason();
  ASSERT_NE(back->next, nullptr);
  EXPECT_EQ(back->columns, 100u);
  EXPECT_EQ(back->next->columns, 7u);
  EXPECT_EQ(back->next->storage_class, PseudoClass);
  EXPECT_EQ(back->next->colors, second->colors);
  EXPECT_EQ(back->next->compression, ZipCompression);
  EXPECT_STREQ(GetImageAttribute(back, "comment")->value, "kept as written");
  EXPECT_EQ(fixture::Signature(back), first_digest);
  EXPECT_EQ(fixture::Signature(back->next), second_digest);
  EXPECT_EQ(fixture::ReadIndexes(back->next), fixture::ReadIndexes(second));
}

TEST_F(QPCFiles, FrameOffsetsRoundUpToTheNextBlock)
{
  // 64x64 pixels make exactly 16384 bytes: the next frame still moves on by
  // a whole block, to 32768.
  Image *first = Pattern(64, 64);
  Image *second = Pattern(2, 2);
  images_.pop_back();
  AppendImageToList(&first, second);
  const std::string path = scratch_.path() + "/blocks.qpc";
  ASSERT_TRUE(Write(first, path));
  const std::string pixels = Slurp(scratch_.path() + "/blocks.cache");
  ASSERT_GE(pixels.size(), 32768u + 4 * sizeof(PixelPacket));
  const PixelPacket *p = AcquireImagePixels(second, 0, 0, 1, 1, &exception_);
  EXPECT_EQ(std::memcmp(pixels.data() + 32768, p, sizeof(PixelPacket)), 0);
  Image *back = Read(path);
  ASSERT_NE(back, nullptr) << Reason();
  EXPECT_EQ(fixture::Signature(back->next), fixture::Signature(second));
}

TEST_F(QPCFiles, HeaderChecks)
{
  struct Case
  {
    const char *name;
    std::string header;
    const char *reason;
  } cases[] = {
      {"missing pixel file", "id=QuarleCache\nclass=DirectClass columns=2 rows=2\n",
       "UnableToPersistPixelCache"},
      {"other depth", "id=QuarleCache\nquantum-depth=16\nclass=DirectClass columns=2 rows=2\n",
       "InconsistentPersistentCacheDepth"},
      {"other id", "id=SomethingElse\nclass=DirectClass columns=2 rows=2\n", "ImproperImageHeader"},
      {"no rows", "id=QuarleCache\nclass=DirectClass columns=2\n", "ImproperImageHeader"},
      {"unknown compression",
       "id=QuarleCache\nclass=DirectClass compression=Foo columns=2 rows=2\n",
       "ImproperImageHeader"},
  };
  for (const Case &c : cases)
  {
    const std::string path = scratch_.path() + "/hostile.qpc";
    Put(path, c.header + kTerminator);
    DestroyExceptionInfo(&exception_);
    InitializeExceptionInfo(&exception_);
    EXPECT_EQ(Read(path), nullptr) << c.name;
    EXPECT_EQ(Reason(), c.reason) << c.name;
  }
}

TEST_F(QPCFiles, ColourCountZeroGivesAGrayRamp)
{
  // compression=None is accepted, and a 2x2 PseudoClass cache holds four
  // pixels and four indexes.
  const std::string path = scratch_.path() + "/ramp.qpc";
  Put(path, "id=QuarleCache\nclass=PseudoClass colors=0 compression=None columns=2 rows=2\n" +
                kTerminator);
  std::string cache(4 * sizeof(PixelPacket) + 4, '\0');
  cache[4 * sizeof(PixelPacket) + 3] = 200;
  Put(scratch_.path() + "/ramp.cache", cache);
  Image *image = Read(path);
  ASSERT_NE(image, nullptr) << Reason();
  EXPECT_EQ(image->colors, 256u);
  EXPECT_EQ(image->colormap[77].red, 77);
  EXPECT_EQ(image->colormap[77].blue, 77);
  ASSERT_NE(AcquireImagePixels(image, 0, 0, 2, 2, &exception_), nullptr);
  EXPECT_EQ(GetIndexes(image)[3], 200);
}

TEST_F(QPCFiles, ColormapAboveDepth8IsA16BitFieldHoldingTheByte)
{
  Image *image = Pattern(3, 1);
  ASSERT_TRUE(SetImageType(image, PaletteType));
  image->depth = 16;
  const std::string path = scratch_.path() + "/deep.qpc";
  ASSERT_TRUE(Write(image, path));
  const std::string header = Slurp(path);
  const std::size_t end = header.find(kTerminator);
  ASSERT_NE(end, std::string::npos);
  const std::string colormap = header.substr(end + 4);
  ASSERT_EQ(colormap.size(), 6 * image->colors);
  EXPECT_EQ(static_cast<unsigned char>(colormap[0]), 0);
  EXPECT_EQ(static_cast<unsigned char>(colormap[1]), image->colormap[0].red);
  Image *back = Read(path);
  ASSERT_NE(back, nullptr) << Reason();
  EXPECT_EQ(back->colormap[0].red, image->colormap[0].red);
  EXPECT_EQ(fixture::Signature(back), fixture::Signature(image));
}

TEST_F(QPCFiles, ShortOrTruncatedFilesFailCleanly)
{
  Image *image = Pattern(200, 100);
  const std::string path = scratch_.path() + "/short.qpc";
  ASSERT_TRUE(Write(image, path));
  // A pixel file shorter than the frame is refused, never mapped past its end.
  const std::string cache_path = scratch_.path() + "/short.cache";
  Put(cache_path, Slurp(cache_path).substr(0, 1000));
  EXPECT_EQ(Read(path), nullptr);
  EXPECT_EQ(Reason(), "UnableToPersistPixelCache");

  // The data end inside the montage directory: the read stops there.
  Put(path, "id=QuarleCache\nclass=DirectClass montage=10x10+0+0 columns=2 rows=2\n" + kTerminator +
                "a.png\nb.p");
  DestroyExceptionInfo(&exception_);
  InitializeExceptionInfo(&exception_);
  EXPECT_EQ(Read(path), nullptr);
  EXPECT_EQ(Reason(), "UnexpectedEndOfFile");
}

TEST_F(QPCFiles, AnAttachedImageCanBeChangedWithoutTouchingTheFile)
{
  Image *image = Pattern(300, 300);
  const std::string path = scratch_.path() + "/changed.qpc";
  ASSERT_TRUE(Write(image, path));
  const std::string before = Slurp(scratch_.path() + "/changed.cache");
  Image *back = Read(path);
  ASSERT_NE(back, nullptr) << Reason();
  PixelPacket *q = GetImagePixels(back, 0, 0, 1, 1);
  if (q != nullptr)
  {
    q->red = static_cast<Quantum>(q->red + 1);
    (void)SyncImagePixels(back);
  }
  EXPECT_EQ(Slurp(scratch_.path() + "/changed.cache"), before);
}

// A write that replaces a picture and fails leaves the old one whole: its
// pixels are written beside the pixel file too, and replace it only after the
// header replaced the old header (before, the old pixel file was overwritten
// frame by frame, and a failed write left the old header over new pixels).
TEST_F(QPCFiles, AFailedWriteLeavesTheOldPictureWhole)
{
  const std::string path = scratch_ / "kept.qpc";
  Image *old_picture = Pattern(120, 80);
  ASSERT_TRUE(Write(old_picture, path));
  const std::string old_digest = fixture::Signature(old_picture);
  const std::vector<std::string> files = {"kept.cache", "kept.qpc"};
  ASSERT_EQ(scratch_.List(), files);

  // A new picture of two frames, whose write stops between them.
  Image *first = Pattern(90, 60);
  Image *second = Pattern(9, 6);
  images_.pop_back();
  AppendImageToList(&first, second);
  const ProgressMonitor saved = SetProgressMonitor(
      [](const char *text, std::int64_t, std::uint64_t, ExceptionInfo *) -> unsigned int
      { return std::strcmp(text, SaveImagesTag) != 0; });
  const bool written = Write(first, path);
  SetProgressMonitor(saved);
  EXPECT_FALSE(written);
  EXPECT_EQ(scratch_.List(), files);
  Image *back = Read(path);
  ASSERT_NE(back, nullptr) << Reason();
  EXPECT_EQ(back->columns, 120u);
  EXPECT_EQ(fixture::Signature(back), old_digest);

  // The whole write replaces both files; the image read before keeps the
  // pixels it attached.
  ASSERT_TRUE(Write(first, path)) << first->exception.reason;
  EXPECT_EQ(scratch_.List(), files);
  Image *now = Read(path);
  ASSERT_NE(now, nullptr) << Reason();
  ASSERT_NE(now->next, nullptr);
  EXPECT_EQ(fixture::Signature(now), fixture::Signature(first));
  EXPECT_EQ(fixture::Signature(now->next), fixture::Signature(second));
  EXPECT_EQ(fixture::Signature(back), old_digest);
}

// A pair whose files have other names (hard links) is replaced by renames
// alike: the name written reads the new picture, and the other names keep the
// old pair whole (before, a header copied into the file it shared with the
// other name was paired there with the old pixels, a picture of old pixels
// under a new header read as a success).
TEST_F(QPCFiles, OtherNamesOfThePairKeepTheOldPicture)
{
  struct Case
  {
    const char *what;
    bool header_linked, pixels_linked; // else the other name is a copy
  };
  const Case cases[] = {
      {"both linked", true, true}, {"header linked", true, false}, {"pixels linked", false, true}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const std::string path = folder / "o.qpc";
    Image *old_picture = Pattern(12, 8);
    ASSERT_TRUE(Write(old_picture, path)) << old_picture->exception.reason;
    const std::string old_digest = fixture::Signature(old_picture);
    for (const std::string extension : {"qpc", "cache"})
    {
      const std::string from = folder / ("o." + extension), to = folder / ("o2." + extension);
      if (extension == "qpc" ? c.header_linked : c.pixels_linked)
        ASSERT_EQ(link(from.c_str(), to.c_str()), 0);
      else
        std::filesystem::copy_file(from, to);
    }
    Image *new_picture = Pattern(30, 20);
    ASSERT_TRUE(Write(new_picture, path)) << new_picture->exception.reason;
    Image *now = Read(path);
    ASSERT_NE(now, nullptr) << Reason();
    EXPECT_EQ(now->columns, 30u);
    EXPECT_EQ(fixture::Signature(now), fixture::Signature(new_picture));
    Image *other = Read(folder / "o2.qpc");
    ASSERT_NE(other, nullptr) << Reason();
    EXPECT_EQ(other->columns, 12u);
    EXPECT_EQ(fixture::Signature(other), old_digest);
  }
}

// In a shared folder with the sticky bit another user's pixel file may not be
// replaced: a write over the header fails before it writes anything, naming
// the pixel file, and the picture reads as before (before, the new header
// replaced the old one and was left without its pixels). The writer is a
// child that becomes another user.
TEST_F(QPCFiles, APixelFileNoRenameMayReplaceFailsTheWriteFirst)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "a second user is needed: runs as root only";
  ScratchFolder shared;
  ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
  const std::string path = shared / "o.qpc";
  Image *old_picture = Pattern(12, 8);
  ASSERT_TRUE(Write(old_picture, path)) << old_picture->exception.reason;
  const std::string old_digest = fixture::Signature(old_picture);
  // The header is the writer's, the pixel file root's.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0)
  {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(9);
    Image *new_picture = Pattern(30, 20);
    if (new_picture == nullptr)
      _exit(8);
    if (Write(new_picture, path))
      _exit(1);
    const ExceptionInfo &why = new_picture->exception;
    if (why.reason == nullptr || std::strcmp(why.reason, "UnableToWriteFile") != 0 ||
        why.description == nullptr || std::strcmp(why.description, (shared / "o.cache").c_str()))
      _exit(2);
    _exit(why.error_number == EPERM ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 10, 0);
  EXPECT_EQ(shared.List(), (std::vector<std::string>{"o.cache", "o.qpc"}));
  Image *back = Read(path);
  ASSERT_NE(back, nullptr) << Reason();
  EXPECT_EQ(back->columns, 12u);
  EXPECT_EQ(fixture::Signature(back), old_digest);
}

// The pixel file of a picture in use is cut by another process: reading it
// fails with a reason (before, its mapping killed the process with a bus error),
// and the signature fails with it, leaving none (before, it answered true with
// the digest of the rows it had read, and "%#" printed that digest).
TEST_F(QPCFiles, APixelFileCutWhileReadFailsWithAReason)
{
  const std::string path = scratch_ / "cut.qpc";
  ASSERT_TRUE(Write(Pattern(400, 300), path));
  Image *back = Read(path);
  ASSERT_NE(back, nullptr) << Reason();
  ASSERT_TRUE(SignatureImage(back));
  ASSERT_EQ(truncate((scratch_ / "cut.cache").c_str(), 4096), 0);
  EXPECT_FALSE(SignatureImage(back));
  EXPECT_STREQ(back->exception.reason, "UnableToReadPixelCache");
  EXPECT_EQ(GetImageAttribute(back, "signature"), nullptr);
  char *text = TranslateText(nullptr, back, "[%#]");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "[]");
  ReleaseMemory(&text);
}

// The pixel file of a read picture stays open while an image uses it and is
// closed when the last one goes, or when the last one takes a copy of its own
// to write into (before, every read kept one descriptor until the process
// ended).
TEST_F(QPCFiles, ReadsKeepNoDescriptorPastTheirImages)
{
  const auto open_descriptors = []
  {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
      count++;
    return count;
  };
  const std::string path = scratch_ / "many.qpc";
  Image *written = Pattern(40, 30);
  ASSERT_TRUE(Write(written, path));
  const std::string digest = fixture::Signature(written);
  const auto read = [&]
  {
    ImageInfo *info = CloneImageInfo(nullptr);
    std::snprintf(info->filename, MaxTextSize, "%s", path.c_str());
    ImagePtr image(ReadImage(info, &exception_));
    DestroyImageInfo(info);
    return image;
  };
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 50; i++)
  {
    ImagePtr image = read();
    ASSERT_NE(image, nullptr) << Reason();
    // A copy shares the record: the file stays open until both are gone.
    ImagePtr copy(CloneImage(image.get(), 0, 0, true, &exception_));
    ASSERT_NE(copy, nullptr) << Reason();
    image.reset();
    EXPECT_GT(open_descriptors(), before);
    EXPECT_EQ(fixture::Signature(copy.get()), digest);
  }
  EXPECT_EQ(open_descriptors(), before);

  // The image writes into a copy of its own: the file is no longer needed.
  ImagePtr image = read();
  ASSERT_NE(image, nullptr) << Reason();
  EXPECT_GT(open_descriptors(), before);
  PixelPacket *q = GetImagePixels(image.get(), 0, 0, 1, 1);
  ASSERT_NE(q, nullptr) << image->exception.reason;
  q->red = static_cast<Quantum>(q->red ^ 0xFF);
  ASSERT_TRUE(SyncImagePixels(image.get()));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_NE(fixture::Signature(image.get()), digest);
  image.reset();
  Image *back = Read(path);
  ASSERT_NE(back, nullptr) << Reason();
  EXPECT_EQ(fixture::Signature(back), digest);
}

// A list written without adjoin gives each frame a file of its own and a pixel
// file of its own, named as the reader looks for it (before, every frame's
// pixels went to one file, each over the one before, and no frame read back).
// A numbered name whose own pixel file is missing reads the one named by the
// extension alone, as such files were paired before.
TEST_F(QPCFiles, FramesWrittenApartHaveAPixelFileEach)
{
  Image *frames = Pattern(30, 20);
  AppendImageToList(&frames, Pattern(7, 5));
  AppendImageToList(&frames, Pattern(50, 40));
  images_.resize(1);
  const std::string path = scratch_ / "apart.qpc";
  ImageInfoPtr info(CloneImageInfo(nullptr));
  info->adjoin = 0;
  ASSERT_TRUE(WriteImages(info.get(), frames, path.c_str(), &exception_)) << Reason();
  EXPECT_EQ(scratch_.List(),
            (std::vector<std::string>{"apart.qpc.0", "apart.qpc.0.cache", "apart.qpc.1",
                                      "apart.qpc.1.cache", "apart.qpc.2", "apart.qpc.2.cache"}));
  int index = 0;
  for (Image *frame = frames; frame != nullptr; frame = frame->next, index++)
  {
    SCOPED_TRACE(index);
    Image *back = Read("QPC:" + path + "." + std::to_string(index));
    ASSERT_NE(back, nullptr) << Reason();
    EXPECT_EQ(back->next, nullptr);
    EXPECT_EQ(back->columns, frame->columns);
    EXPECT_EQ(fixture::Signature(back), fixture::Signature(frame));
  }

  const std::string earlier = scratch_ / "earlier.7";
  ASSERT_EQ(std::rename((path + ".2").c_str(), earlier.c_str()), 0);
  ASSERT_EQ(std::rename((path + ".2.cache").c_str(), (scratch_ / "earlier.cache").c_str()), 0);
  Image *back = Read("QPC:" + earlier);
  ASSERT_NE(back, nullptr) << Reason();
  EXPECT_EQ(fixture::Signature(back), fixture::Signature(frames->next->next));
}

// A pixel file that cannot be opened says why: the system's reason for a
// missing or unreadable file (before, every case claimed it was no regular
// file), and "NotARegularFile" for a folder or a FIFO.
TEST_F(QPCFiles, AnUnusablePixelFileSaysWhy)
{
  const std::string path = scratch_ / "odd.qpc";
  const std::string pixels = scratch_ / "odd.cache";
  Put(path, "id=QuarleCache\nclass=DirectClass columns=2 rows=2\n" + kTerminator);
  struct Case
  {
    const char *name;
    std::function<bool()> make; // false: the case does not apply here
    const char *reason;
    int error_number;
  } cases[] = {
      {"missing", [] { return true; }, "UnableToOpenCache", ENOENT},
      {"folder", [&] { return mkdir(pixels.c_str(), 0700) == 0; }, "NotARegularFile", 0},
      {"FIFO", [&] { return mkfifo(pixels.c_str(), 0600) == 0; }, "NotARegularFile", 0},
      // Root reads any file.
      {"unreadable",
       [&]
       {
         Put(pixels, std::string(16, '\0'));
         return geteuid() != 0 && chmod(pixels.c_str(), 0) == 0;
       },
       "UnableToOpenCache", EACCES},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    if (c.make())
    {
      DestroyExceptionInfo(&exception_);
      InitializeExceptionInfo(&exception_);
      EXPECT_EQ(Read(path), nullptr);
      EXPECT_EQ(Reason(), "UnableToPersistPixelCache");
      EXPECT_EQ(std::string(exception_.description ? exception_.description : ""),
                std::string(c.reason) + ": " + pixels);
      EXPECT_EQ(exception_.error_number, c.error_number);
    }
    else
      std::printf("[  SKIPPED ] %s: does not apply here\n", c.name);
    (void)rmdir(pixels.c_str());
    (void)unlink(pixels.c_str());
  }
}

// A pixel file is paired only with a name the caller gave: writing into
// memory, or reading without a name, must neither leave nor take a file in
// the current folder.
TEST_F(QPCFiles, MemoryPairsThePixelFileOnlyWithTheCallersName)
{
  Image *image = Pattern(5, 3);
  ASSERT_NE(image, nullptr);
  const std::string path = scratch_.path() + "/picture.qpc";
  ASSERT_TRUE(Write(image, path)) << image->exception.reason;
  const std::string header = Slurp(path);
  const std::string pixels = Slurp(scratch_.path() + "/picture.cache");

  ScratchFolder current;
  ScopedCurrentFolder in_current(current.path());
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->format, "QPC");
  CopyFixedText(image->format, "QPC");
  std::size_t length = 0;
  void *blob = ImageToBlob(info.get(), image, &length, &exception_);
  EXPECT_EQ(blob, nullptr);
  std::free(blob);
  EXPECT_EQ(Reason(), "UnableToWriteBlob");
  EXPECT_STREQ(image->exception.reason, "UnableToPersistPixelCache");
  EXPECT_STREQ(image->exception.description, "MissingFilename");
  // Standard output has no name to pair with either.
  CopyFixedText(image->filename, "-");
  EXPECT_FALSE(WriteQPCImage(info.get(), image));
  EXPECT_TRUE(current.List().empty());

  // Pixel files under the names an unnamed read would derive: never taken.
  current.Write(".cache", pixels);
  current.Write("cache:-", pixels);
  for (const char *name : {"", "-"})
  {
    SCOPED_TRACE(name);
    ImageInfoPtr read_info(CloneImageInfo(nullptr));
    CopyFixedText(read_info->filename, name);
    CopyFixedText(read_info->format, "QPC");
    read_info->blob = const_cast<char *>(header.data());
    read_info->length = header.size();
    DestroyExceptionInfo(&exception_);
    InitializeExceptionInfo(&exception_);
    EXPECT_EQ(Keep(ReadQPCImage(read_info.get(), &exception_)), nullptr);
    EXPECT_EQ(Reason(), "UnableToPersistPixelCache");
  }
  // The header bytes from memory with the caller's name: its pixel file.
  CopyFixedText(info->filename, "QPC:" + path);
  DestroyExceptionInfo(&exception_);
  InitializeExceptionInfo(&exception_);
  Image *back = Keep(BlobToImage(info.get(), header.data(), header.size(), &exception_));
  ASSERT_NE(back, nullptr) << Reason();
  EXPECT_EQ(fixture::Signature(back), fixture::Signature(image));
  EXPECT_EQ(current.List(), (std::vector<std::string>{".cache", "cache:-"}));
}

// A name of an open stream ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1",
// "-") or a device ("/dev/null") has no pixel file beside it: with standard
// output a regular file, the write fails before anything is written, saying
// so, and makes no file in /dev (before, "/dev/stdout.cache" and
// "/dev/null.cache" were made and the call succeeded). Each write runs in a
// child over a /dev of its own, which no other program's files show in.
TEST_F(QPCFiles, AStreamNameFailsWithoutAPixelFile)
{
  Image *image = Pattern(5, 3);
  ASSERT_NE(image, nullptr);
  const std::string output = scratch_.path() + "/out";
  for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "-", "/dev/null"})
  {
    SCOPED_TRACE(name);
    int reason[2];
    ASSERT_EQ(pipe(reason), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
      close(reason[0]);
      if (!MountPrivateDevices())
        _exit(ChildSkipped);
      const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (file == -1 || dup2(file, STDOUT_FILENO) != STDOUT_FILENO)
        _exit(2);
      const bool ok = Write(image, std::string("qpc:") + name);
      std::fflush(stdout);
      std::string text = std::string(image->exception.reason ? image->exception.reason : "") +
                         ": " + (image->exception.description ? image->exception.description : "");
      if (FolderNames("/dev").size() != std::size(PrivateDeviceNames))
        text += "; a file was made in /dev";
      (void)!write(reason[1], text.data(), text.size());
      _exit(ok ? 0 : 1);
    }
    close(reason[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(reason[0], buffer, sizeof(buffer))) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    close(reason[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == ChildSkipped)
      GTEST_SKIP() << "no file system can be mounted over /dev here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
    EXPECT_EQ(text, std::string("UnableToPersistPixelCache: ") + name +
                        " (a stream has no pixel file beside it)");
    EXPECT_TRUE(Slurp(output).empty());
    std::filesystem::remove(output);
  }
  EXPECT_TRUE(scratch_.List().empty());
}
} // namespace

namespace
{
TEST(QPCPing, AttributesComeWithoutThePixelFile)
{
  const std::string header = "id=QuarleCache\nclass=DirectClass compression=RLE columns=640 "
                             "rows=480\n" +
                             kTerminator;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ImageInfo *info = CloneImageInfo(nullptr);
  std::strcpy(info->format, "QPC");
  std::strcpy(info->filename, "QPC:nowhere.qpc");
  ImageListPtr image(PingBlob(info, header.data(), header.size(), &exception));
  ASSERT_NE(image, nullptr) << (exception.reason ? exception.reason : "");
  EXPECT_EQ(image->columns, 640u);
  EXPECT_EQ(image->rows, 480u);
  EXPECT_EQ(image->compression, RLECompression);
  image.reset();
  DestroyImageInfo(info);
  DestroyExceptionInfo(&exception);
}
} // namespace
} // namespace qpc_test
