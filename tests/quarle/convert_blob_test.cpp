// Tests of the blob conversions: images to and from memory (directly or
// through a temporary file), whole files into memory, bytes into files.
#include "quarle/convert_blob.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/scoped_env.h"
#include "tests/quarle/test_coder.h"

namespace
{
using testcoder::Frame;

// Gives the tests a registered set of test formats, an ImageInfo to fill in, and a temporary
// folder of their own. TMPDIR points at that folder, so a test can prove that a conversion left no
// temporary file by checking that it is empty.
class BlobConversionTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    testcoder::Register();
    env_.Set("TMPDIR", temporary_.path().c_str());
    // A null source yields an ImageInfo with default settings. The fixture owns it and TearDown
    // frees it, so tests change it freely without affecting one another.
    info_ = CloneImageInfo(nullptr);
  }
  void TearDown() override { DestroyImageInfo(info_); }

  // Reads an image by name; the name may carry a format prefix such as "QTGIF:". The name stays in
  // info_ afterwards, so a test that goes on to decode bytes may have to clear it. The caller owns
  // the result, and a failure shows as null because the exception is dropped here.
  Image *ReadFile(const std::string &name)
  {
    std::snprintf(info_->filename, MaxTextSize, "%s", name.c_str());
    ScopedException exception;
    return ReadImage(info_, &exception.record);
  }

  ScratchFolder folder_;
  // Kept apart from folder_, which holds the tests' own files and would make the check for
  // leftovers useless.
  ScratchFolder temporary_;
  ScopedEnv env_;
  ImageInfo *info_ = nullptr;
};

// Two frames of different shape, 3 by 2 and 2 by 3, so that swapped sides or swapped frames show
// up.
const std::vector<Frame> kFrames = {{3, 2, 0, 1}, {2, 3, 1, 50}};

TEST_F(BlobConversionTest, BlobRoundTripEqualsFileRoundTrip)
{
  // QTGIF encodes into memory; QTFILE only into files, so its blob goes
  // through a temporary file.
  for (const char *tag : {"QTGIF", "QTFILE"})
  {
    SCOPED_TRACE(tag);
    const std::string source = folder_.Write("anim", testcoder::Encode(kFrames));
    ImageListPtr images(ReadFile(std::string(tag) + ":" + source));
    ASSERT_NE(images, nullptr);

    const std::string file = folder_ / (std::string("written.") + tag);
    // The output name replaces the source name in the image, since the write takes its target from
    // there.
    std::snprintf(images->filename, MaxTextSize, "%s", file.c_str());
    ASSERT_TRUE(WriteImage(info_, images.get()));
    const std::string written = testcoder::ReadFile(file);
    EXPECT_EQ(written, testcoder::Encode(kFrames));

    // A recognizable name shows what the conversion does to this field: encoding into memory
    // clears it, while the detour through a file puts it back.
    std::snprintf(images->filename, MaxTextSize, "%s", "kept-name");
    ScopedException exception;
    std::size_t length = 0;
    auto *blob =
        static_cast<unsigned char *>(ImageToBlob(info_, images.get(), &length, &exception.record));
    ASSERT_NE(blob, nullptr) << exception.reason();
    EXPECT_EQ(std::string(reinterpret_cast<char *>(blob), length), written);
    if (std::string(tag) == "QTGIF")
    {
      EXPECT_STREQ(images->filename, "");
      EXPECT_EQ(images->blob->type, UndefinedStream);
    }
    else
      EXPECT_STREQ(images->filename, "kept-name");
    images.reset();

    // For QTFILE this sets a format that the bytes contradict. With no prefix in the file name the
    // bytes win, hence the same QTGIF decoder in both rounds.
    std::snprintf(info_->format, MaxTextSize, "%s", tag);
    info_->filename[0] = '\0';
    ImageListPtr decoded(BlobToImage(info_, blob, length, &exception.record));
    ASSERT_NE(decoded, nullptr) << exception.reason();
    EXPECT_EQ(testcoder::last_call.tag, "QTGIF"); // the bytes name their format
    EXPECT_EQ(testcoder::Levels(decoded.get()), testcoder::Levels(kFrames));
    // No frame refers to the caller's bytes afterwards.
    EXPECT_EQ(decoded->blob->data, nullptr);
    EXPECT_EQ(decoded->blob->type, UndefinedStream);
    decoded.reset();
    // The caller's bytes are freed after the decoded frames, which by then no longer refer to
    // them.
    ReleaseMemory(&blob);
    // Must hold after the QTFILE round in particular, which goes through a temporary file.
    EXPECT_TRUE(temporary_.List().empty());
  }
}

TEST_F(BlobConversionTest, FormatWithoutBlobSupportDecodesFromAVanishingFile)
{
  const std::string bytes = testcoder::Encode(kFrames);
  std::snprintf(info_->format, MaxTextSize, "QTFILE");
  // The prefix in the name is what forces the format. With the format field alone, as in the round
  // trip test, the bytes would choose the QTGIF decoder.
  std::snprintf(info_->filename, MaxTextSize, "qtfile:");
  ScopedException exception;
  ImageListPtr images(BlobToImage(info_, bytes.data(), bytes.size(), &exception.record));
  ASSERT_NE(images, nullptr) << exception.reason();
  EXPECT_EQ(testcoder::last_call.tag, "QTFILE");
  EXPECT_EQ(testcoder::last_call.type, FileStream);
  // Recorded while the decoder ran; the next check looks at the same name after the conversion has
  // returned. Together they show that the file lives just as long as it is needed.
  EXPECT_TRUE(testcoder::last_call.file_existed);
  EXPECT_FALSE(testcoder::Exists(testcoder::last_call.filename));
  EXPECT_TRUE(temporary_.List().empty());
  EXPECT_EQ(testcoder::Levels(images.get()), testcoder::Levels(kFrames));
}

TEST_F(BlobConversionTest, LargeEncodingOutgrowsTheFirstArea)
{
  // 255 x 255 gray bytes, several times the first area of 65535 bytes.
  std::vector<Frame> frames(3, Frame{255, 255, 0, 3});
  // Three frames of 255 x 255 = 65025 bytes make 195075 bytes of gray alone, so the area has to
  // grow while earlier frames are already in it, and their bytes must survive that.
  const std::string bytes = testcoder::Encode(frames);
  ScopedException exception;
  ImageListPtr images(BlobToImage(info_, bytes.data(), bytes.size(), &exception.record));
  ASSERT_NE(images, nullptr) << exception.reason();
  std::size_t length = 0;
  void *blob = ImageToBlob(info_, images.get(), &length, &exception.record);
  ASSERT_NE(blob, nullptr) << exception.reason();
  EXPECT_EQ(std::string(static_cast<char *>(blob), length), bytes);
  ReleaseMemory(&blob);
}

// The one exception record is used for all the failures in turn, so each check of a reason also
// shows that the new error took the place of the one before.
TEST_F(BlobConversionTest, ConversionErrors)
{
  ScopedException exception;
  std::snprintf(info_->format, MaxTextSize, "QTGIF");
  // A null pointer is refused even with a length of 10, and the reason is the one for empty input.
  EXPECT_EQ(BlobToImage(info_, nullptr, 10, &exception.record), nullptr);
  EXPECT_EQ(exception.record.severity, BlobError);
  EXPECT_EQ(exception.reason(), "ZeroLengthBlobNotPermitted");
  EXPECT_EQ(exception.description(), "QTGIF");
  // Here the pointer is good and the length is zero; pinging reports this differently from
  // decoding.
  EXPECT_EQ(PingBlob(info_, "x", 0, &exception.record), nullptr);
  EXPECT_EQ(exception.reason(), "UnrecognizedImageFormat");

  // An encoder that fails: the area is freed and the reason names the tag.
  ImageListPtr image(ReadFile("qtgif:" + folder_.Write("one", testcoder::Encode({{1, 1, 0, 0}}))));
  ASSERT_NE(image, nullptr);
  std::snprintf(image->format, MaxTextSize, "QTNONE");
  // A value that cannot be right, to show that the failing call resets the length to 0.
  std::size_t length = 99;
  EXPECT_EQ(ImageToBlob(info_, image.get(), &length, &exception.record), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(exception.reason(), "UnableToWriteBlob");
  EXPECT_EQ(exception.description(), "QTNONE");
}

// Pinging yields the frames with their sizes but without pixels: asking for a single pixel gives
// null, although the columns and rows are known.
TEST_F(BlobConversionTest, PingBlobKeepsAttributesOnly)
{
  const std::string bytes = testcoder::Encode(kFrames);
  ScopedException exception;
  ImageListPtr images(PingBlob(info_, bytes.data(), bytes.size(), &exception.record));
  ASSERT_NE(images, nullptr) << exception.reason();
  EXPECT_TRUE(testcoder::last_call.ping);
  EXPECT_EQ(testcoder::last_call.size, "120x120+4+3>");
  EXPECT_EQ(images->columns, 3u);
  EXPECT_EQ(images->next->rows, 3u);
  EXPECT_EQ(AcquireImagePixels(images.get(), 0, 0, 1, 1, &exception.record), nullptr);
  EXPECT_EQ(images->blob->data, nullptr);
}

TEST_F(BlobConversionTest, FileToBlob)
{
  ScopedException exception;
  std::size_t length = 99;
  char *empty = static_cast<char *>(
      FileToBlob(folder_.Write("empty", "").c_str(), &length, &exception.record));
  // An empty file is no error here: the caller gets an area holding just the end mark and must
  // release it like any other.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(empty[0], '\0');
  ReleaseMemory(&empty);

  // Read through a mapping; the text can be used as a string at once.
  const std::string text(200000, 'q');
  char *data = static_cast<char *>(
      FileToBlob(folder_.Write("text", text).c_str(), &length, &exception.record));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(length, text.size());
  // Building the string without a length relies on the zero that follows the last byte of the
  // file.
  EXPECT_EQ(std::string(data), text);
  ReleaseMemory(&data);

  EXPECT_EQ(FileToBlob((folder_ / "absent").c_str(), &length, &exception.record), nullptr);
  EXPECT_EQ(exception.record.severity, BlobError);
  EXPECT_EQ(exception.reason(), "UnableToOpenFile");
}

TEST_F(BlobConversionTest, BlobToFileCreatesNewFilesOnly)
{
  ScopedException exception;
  const std::string existing = folder_.Write("existing", "old");
  // A writable array and not a constant, because an empty name is replaced in place by the name of
  // the temporary file.
  char name[MaxTextSize];
  std::snprintf(name, sizeof(name), "%s", existing.c_str());
  EXPECT_FALSE(BlobToFile(name, "new", 3, &exception.record));
  EXPECT_EQ(exception.reason(), "UnableToWriteBlob");
  // The refusal comes before anything is written, so the old bytes are intact.
  EXPECT_EQ(testcoder::ReadFile(existing), "old");

  const std::string fresh = folder_ / "fresh";
  std::snprintf(name, sizeof(name), "%s", fresh.c_str());
  ASSERT_TRUE(BlobToFile(name, "abc", 3, &exception.record));
  EXPECT_EQ(testcoder::ReadFile(fresh), "abc");
  struct stat attributes;
  ASSERT_EQ(stat(fresh.c_str(), &attributes), 0);
  // The mask strips the file type bits; what remains is read and write for the owner and nothing
  // for others.
  EXPECT_EQ(attributes.st_mode & 0777, 0600u);

  // An empty name asks for a temporary file, which the caller then owns.
  name[0] = '\0';
  ASSERT_TRUE(BlobToFile(name, "xyz", 3, &exception.record));
  // Finding the folder at position 0 means that the name starts with it, that is, the file was
  // made in TMPDIR.
  EXPECT_EQ(std::string(name).rfind(temporary_.path(), 0), 0u);
  EXPECT_EQ(testcoder::ReadFile(name), "xyz");
  RelinquishTemporaryFile(name);
  EXPECT_FALSE(testcoder::Exists(name));
}

TEST_F(BlobConversionTest, ImageToFileCopiesTheRestOfTheBlob)
{
  // More than one copy block, from an offset inside the blob.
  std::string data(200000, '\0');
  // The values run through all 256 bytes before they repeat, since 7 is odd. A copy shifted by
  // fewer than 256 bytes therefore differs: the first byte copied, at offset 10, is 70.
  for (std::size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<char>(i * 7);
  // The info borrows the string's memory, so data must stay unchanged and alive until the blob is
  // closed.
  info_->blob = data.data();
  info_->length = data.size();
  ImagePtr image(AllocateImage(info_));
  ASSERT_TRUE(OpenBlob(info_, image.get(), ReadBinaryBlobMode));
  char skipped[10];
  // Moves the position in the blob to 10, which is where ImageToFile must begin.
  ASSERT_EQ(ReadBlob(image.get(), sizeof(skipped), skipped), sizeof(skipped));
  const std::string copy = folder_ / "copy";
  char name[MaxTextSize];
  std::snprintf(name, sizeof(name), "%s", copy.c_str());
  ScopedException exception;
  EXPECT_TRUE(ImageToFile(image.get(), name, &exception.record));
  EXPECT_EQ(testcoder::ReadFile(copy), data.substr(10));
  // The file must be new.
  EXPECT_FALSE(ImageToFile(image.get(), name, &exception.record));
  EXPECT_EQ(exception.reason(), "UnableToWriteBlob");
  CloseBlob(image.get());
  // The pointer is cleared before data goes away, so that TearDown gets an info that no longer
  // refers to it.
  info_->blob = nullptr;
  info_->length = 0;
}
} // namespace
