// Tests of the working-memory bound on reads: a small memory limit sends pixel
// caches to disk and ordinary files still read, while files that ask for
// millions of profiles or thousands of large shared tags fail early.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

using namespace coder_fixtures;

namespace
{
// The digests of every frame of a list.
std::vector<std::string> FrameDigests(const Image *list)
{
  std::vector<std::string> digests;
  for (const Image *frame = list; frame != nullptr; frame = frame->next)
    digests.push_back(PixelDigest(frame));
  return digests;
}

using byte_words::PutLE16;
using byte_words::PutLE32;

// A little-endian TIFF of pages 1x1 gray pages whose directories all point
// at one ICC profile of profile_bytes and one description of text_bytes.
Bytes SharedTagTIFF(unsigned pages, std::uint32_t profile_bytes, std::uint32_t text_bytes)
{
  Bytes file{'I', 'I', 42, 0, 0, 0, 0, 0};
  const std::uint32_t pixel = 8, profile = pixel + 2, text = profile + profile_bytes;
  std::uint32_t first = text + text_bytes;
  first += first & 1;
  byte_words::SetWord(file, 4, byte_words::LE32(first));
  file.push_back(0x80);
  file.push_back(0);
  file.insert(file.end(), profile_bytes, 0);
  file.insert(file.end(), text_bytes - 1, 'D');
  file.push_back(0);
  file.resize(first, 0);
  struct Entry
  {
    unsigned tag, type;
    std::uint32_t count, value;
  };
  const Entry entries[] = {{256, 3, 1, 1},
                           {257, 3, 1, 1},
                           {258, 3, 1, 8},
                           {259, 3, 1, 1},
                           {262, 3, 1, 1},
                           {270, 2, text_bytes, text},
                           {273, 4, 1, pixel},
                           {277, 3, 1, 1},
                           {278, 3, 1, 1},
                           {279, 4, 1, 1},
                           {34675, 7, profile_bytes, profile}};
  const std::uint32_t directory = 2 + 12 * std::size(entries) + 4;
  for (unsigned page = 0; page < pages; page++)
  {
    PutLE16(file, std::size(entries));
    for (const Entry &entry : entries)
    {
      PutLE16(file, entry.tag);
      PutLE16(file, entry.type);
      PutLE32(file, entry.count);
      if (entry.type == 3)
      {
        PutLE16(file, entry.value);
        PutLE16(file, 0);
      }
      else
        PutLE32(file, entry.value);
    }
    PutLE32(file, page + 1 < pages ? first + (page + 1) * directory : 0);
  }
  return file;
}

// A JPEG of ours with count one-byte APP1 segments after its start marker.
Bytes ManySegmentJPEG(const TempDir &dir, std::size_t count)
{
  ImageListPtr image = MakeImage(8, 8);
  const std::string path = dir.File("small.jpg");
  if (image == nullptr || !EncodeToFile("JPEG", image.get(), path))
    return {};
  const Bytes plain = ReadBytes(path);
  Bytes file(plain.begin(), plain.begin() + 2);
  file.reserve(plain.size() + 5 * count);
  for (std::size_t i = 0; i < count; i++)
    file.insert(file.end(), {0xFF, 0xE1, 0x00, 0x03, 'x'});
  file.insert(file.end(), plain.begin() + 2, plain.end());
  return file;
}
} // namespace

// A memory limit of 0 sends every pixel cache to disk, and 4 megabytes holds
// few of them: the files still read, with the pixels they have at the
// default limits.
TEST(WorkingMemory, SmallMemoryLimitsStillReadOrdinaryFiles)
{
  TempDir dir;
  struct Case
  {
    const char *tag, *name;
    unsigned long columns, rows;
    unsigned frames;
    unsigned long limit; // megabytes
  };
  const Case cases[] = {
      {"PNG", "small.png", 37, 23, 1, 0},
      {"TIFF", "three.tif", 37, 23, 3, 0},
      {"GIF", "many.gif", 8, 8, 400, 4},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr images = MakeList(c.columns, c.rows, c.frames, Kind::Pseudo);
    ASSERT_NE(images, nullptr);
    const std::string path = dir.File(c.name);
    ASSERT_TRUE(EncodeToFile(c.tag, images.get(), path));
    ScopedException plain_exception;
    ImageListPtr plain = ReadNamed(path, plain_exception.get());
    ASSERT_NE(plain, nullptr) << plain_exception.reason();
    ScopedResourceLimit memory(MemoryResource, c.limit);
    ScopedException exception;
    ImageListPtr read = ReadNamed(path, exception.get());
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    EXPECT_EQ(GetImageListLength(read.get()), c.frames);
    EXPECT_EQ(FrameDigests(read.get()), FrameDigests(plain.get()));
  }
}

// Small files that ask for more working memory than the bound allows fail
// with ResourceLimitError "MemoryAllocationFailed", and give back all they took.
TEST(WorkingMemory, HostileCountsFailWithinTheBound)
{
  TempDir dir;
  struct Case
  {
    const char *name, *tag;
    Bytes file;
    SignedSize left; // working memory left to the read, or -1 for the whole bound
  };
  const Case cases[] = {
      // 400 pages sharing a 1 MB profile and a 100 KB description: 440 MB.
      {"pages sharing large tags", "TIFF", SharedTagTIFF(400, 1 << 20, 100000), -1},
      // 1,000,000 profiles of one byte each, some 60 bytes apiece with their
      // names and records, with 32 MB left (millions pass the whole bound).
      {"one-byte APP1 segments", "JPEG", ManySegmentJPEG(dir, 1000000), SignedSize{32} << 20},
  };
  ScopedResourceLimit memory(MemoryResource, 256);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const SignedSize before = GetWorkingMemory();
    std::optional<ScopedWorkingMemoryLeft> left;
    if (c.left >= 0)
      left.emplace(c.left);
    ScopedException exception;
    ImageListPtr read = Decode(c.tag, c.file, exception.get());
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(exception.record.severity, ResourceLimitError);
    EXPECT_EQ(exception.reason(), "MemoryAllocationFailed");
    read.reset();
    left.reset();
    EXPECT_EQ(GetWorkingMemory(), before);
  }
}
