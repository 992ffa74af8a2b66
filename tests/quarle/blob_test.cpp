// Blob I/O: round trips over every stream type, memory growth and seeks, line
// reading, output names, mapping and failure reporting.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/blob_fixtures.h"
#include "tests/common/child_process.h"
#include "tests/common/scoped_env.h"

namespace
{
using blob_fixtures::Bytes;
using blob_fixtures::ReadFileBytes;
using blob_fixtures::SeededBytes;
using blob_fixtures::TempFolder;
using blob_fixtures::TestImage;
using blob_fixtures::WriteFileBytes;
using blob_fixtures::WriteResult;

// The output of a command (the independent gzip and bzip2 tools).
Bytes CommandOutput(const std::string &command)
{
  Bytes out;
  std::FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  for (int c; (c = std::fgetc(pipe)) != EOF;)
    out.push_back(static_cast<unsigned char>(c));
  pclose(pipe);
  return out;
}

Bytes Block()
{
  Bytes block(1000);
  for (std::size_t i = 0; i < block.size(); i++)
    block[i] = static_cast<unsigned char>(i * 7 % 251);
  return block;
}

// The bytes the writers below must produce, spelled out by hand.
Bytes ExpectedPayload()
{
  Bytes expected = {0xA5, 0x12, 0x34, 0x34, 0x12, 0x89, 0xAB, 0xCD, 0xEF, 0xEF, 0xCD, 0xAB, 0x89};
  const std::string text = "first line\r\nsecond\n";
  expected.insert(expected.end(), text.begin(), text.end());
  const Bytes block = Block();
  expected.insert(expected.end(), block.begin(), block.end());
  return expected;
}

void WritePayload(Image *image)
{
  EXPECT_EQ(WriteBlobByte(image, 0x1A5), 1u);
  EXPECT_EQ(WriteBlobMSBShort(image, 0x1234), 2u);
  EXPECT_EQ(WriteBlobLSBShort(image, 0x1234), 2u);
  EXPECT_EQ(WriteBlobMSBLong(image, 0x89ABCDEF), 4u);
  EXPECT_EQ(WriteBlobLSBLong(image, 0x89ABCDEF), 4u);
  EXPECT_EQ(WriteBlobString(image, "first line\r\nsecond\n"), 19u);
  EXPECT_EQ(WriteBlobString(image, ""), 0u);
  const Bytes block = Block();
  EXPECT_EQ(WriteBlob(image, block.size(), block.data()), block.size());
}

void ReadPayload(Image *image, bool seekable)
{
  char line[MaxTextSize];
  EXPECT_EQ(ReadBlobByte(image), 0xA5);
  EXPECT_EQ(ReadBlobMSBShort(image), 0x1234);
  EXPECT_EQ(ReadBlobLSBShort(image), 0x1234);
  EXPECT_EQ(ReadBlobMSBLong(image), 0x89ABCDEFu);
  EXPECT_EQ(ReadBlobLSBLong(image), 0x89ABCDEFu);
  ASSERT_NE(ReadBlobString(image, line), nullptr);
  EXPECT_STREQ(line, "first line");
  ASSERT_NE(ReadBlobString(image, line), nullptr);
  EXPECT_STREQ(line, "");
  ASSERT_NE(ReadBlobString(image, line), nullptr);
  EXPECT_STREQ(line, "second");
  Bytes block(1000);
  EXPECT_EQ(ReadBlob(image, block.size(), block.data()), block.size());
  EXPECT_EQ(block, Block());

  EXPECT_EQ(ReadBlobByte(image), -1);
  EXPECT_TRUE(EOFBlob(image));
  EXPECT_EQ(ReadBlobMSBLong(image), 0xFFFFFFFFu);
  EXPECT_EQ(ReadBlobLSBShort(image), 0xFFFF);
  EXPECT_EQ(ReadBlob(image, 8, block.data()), 0u);
  EXPECT_EQ(ReadBlobString(image, line), nullptr);

  if (seekable)
  {
    EXPECT_EQ(SeekBlob(image, 5, SEEK_SET), 5);
    EXPECT_EQ(TellBlob(image), 5);
    EXPECT_FALSE(EOFBlob(image));
    EXPECT_EQ(ReadBlobMSBLong(image), 0x89ABCDEFu);
    EXPECT_EQ(SeekBlob(image, -4, SEEK_CUR), 5);
    EXPECT_EQ(ReadBlobLSBShort(image), 0xAB89);
    EXPECT_EQ(TellBlob(image), 7);
  }
  else
  {
    EXPECT_EQ(SeekBlob(image, 5, SEEK_SET), -1);
    EXPECT_EQ(TellBlob(image), -1);
  }
}

enum class Channel
{
  Named,   // written and read by file name
  Memory,  // a caller's area, grown by the writes
  Handler, // writes go to a caller's handler
};

struct StreamCase
{
  const char *label;
  Channel channel;
  const char *write_name; // "{}" stands for the test folder
  const char *read_name;
  StreamType write_type;
  StreamType read_type;
  bool write_tell;     // the writer knows its position
  bool read_seek;      // the reader can seek and tell
  const char *stored;  // where the bytes land ("{}" the test folder), or null
  const char *decoder; // independent tool that gives back the stored payload
};

std::string Expand(const char *pattern, const std::string &folder)
{
  std::string name = pattern;
  for (std::size_t at; (at = name.find("{}")) != std::string::npos;)
    name.replace(at, 2, folder);
  return name;
}

void PrintTo(const StreamCase &c, std::ostream *os)
{
  *os << c.label;
}

class BlobRoundTrip : public ::testing::TestWithParam<StreamCase>
{
};

std::vector<Bytes> handler_output;

std::size_t CollectBytes(const Image *, const void *data, const std::size_t length)
{
  const auto *p = static_cast<const unsigned char *>(data);
  handler_output.back().insert(handler_output.back().end(), p, p + length);
  return length;
}

TEST_P(BlobRoundTrip, EveryReaderGetsBackWhatEveryWriterWrote)
{
  const StreamCase &c = GetParam();
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const Bytes expected = ExpectedPayload();
  Bytes stored;

  TestImage writer;
  ImageInfo write_info{};
  write_info.adjoin = 1;
  void *caller_area = nullptr;
  if (c.channel == Channel::Memory)
  {
    caller_area = AcquireMemory(16);
    write_info.blob = caller_area;
    write_info.length = 0;
    writer->blob->exempt = 1; // the encoder's close must leave the area to us
  }
  if (c.channel == Channel::Handler)
  {
    handler_output.emplace_back();
    write_info.stream = CollectBytes;
  }
  writer.SetName(Expand(c.write_name, folder.path()));
  ASSERT_TRUE(OpenBlob(&write_info, writer.get(), WriteBinaryBlobMode));
  EXPECT_EQ(GetBlobStreamType(writer.get()), c.write_type);
  WritePayload(writer.get());
  if (c.write_tell)
  {
    EXPECT_EQ(TellBlob(writer.get()), static_cast<SignedSize>(expected.size()));
  }
  CloseBlob(writer.get());
  EXPECT_EQ(writer->blob->status, 0u);
  // The size taken at the close is that of the file as stored (compressed).
  if (c.channel == Channel::Named && c.write_name[0] != '|')
  {
    EXPECT_EQ(writer->blob->size, static_cast<SignedSize>(std::filesystem::file_size(
                                      Expand(c.write_name, folder.path()))));
  }

  const std::string read_name = Expand(c.read_name, folder.path());
  switch (c.channel)
  {
  case Channel::Named:
  {
    if (std::strcmp(c.write_name, c.read_name) != 0 && c.read_name[0] != '|')
      std::filesystem::rename(Expand(c.write_name, folder.path()), read_name);
    const std::string path = Expand(c.stored, folder.path());
    stored = c.decoder != nullptr ? CommandOutput(std::string(c.decoder) + " '" + path + "'")
                                  : ReadFileBytes(path);
    break;
  }
  case Channel::Memory:
    ASSERT_EQ(writer->blob->type, MemoryStream);
    stored.assign(writer->blob->data, writer->blob->data + writer->blob->length);
    break;
  case Channel::Handler:
    stored = handler_output.back();
    break;
  }
  EXPECT_EQ(stored, expected);

  TestImage reader;
  ImageInfo read_info{};
  if (c.channel != Channel::Named)
  {
    read_info.blob = stored.data();
    read_info.length = stored.size();
  }
  reader.SetName(read_name);
  ASSERT_TRUE(OpenBlob(&read_info, reader.get(), ReadBinaryBlobMode));
  EXPECT_EQ(GetBlobStreamType(reader.get()), c.read_type);
  ReadPayload(reader.get(), c.read_seek);
  CloseBlob(reader.get());
  EXPECT_EQ(reader->blob->status, 0u);
  EXPECT_EQ(reader->blob->type, UndefinedStream);
  ReleaseMemory(&caller_area);
}

INSTANTIATE_TEST_SUITE_P(
    StreamTypes, BlobRoundTrip,
    ::testing::Values(
        StreamCase{"File", Channel::Named, "{}/plain.dat", "{}/plain.dat", FileStream, FileStream,
                   true, true, "{}/plain.dat", nullptr},
        StreamCase{"Gzip", Channel::Named, "{}/data.gz", "{}/data.gz", GzipStream, GzipStream, true,
                   true, "{}/data.gz", "gzip -dc"},
        StreamCase{"Bzip", Channel::Named, "{}/data.bz2", "{}/data.bz2", BzipStream, BzipStream,
                   false, false, "{}/data.bz2", "bzip2 -dc"},
        StreamCase{"GzipMagicUnderPlainName", Channel::Named, "{}/magic.gz", "{}/magic.dat",
                   GzipStream, GzipStream, true, true, "{}/magic.dat", "gzip -dc"},
        StreamCase{"BzipMagicUnderPlainName", Channel::Named, "{}/magic.bz2", "{}/magic.dat",
                   BzipStream, BzipStream, false, false, "{}/magic.dat", "bzip2 -dc"},
        StreamCase{"Memory", Channel::Memory, "unused", "unused", MemoryStream, MemoryStream, true,
                   true, nullptr, nullptr},
        StreamCase{"Pipe", Channel::Named, "|cat > '{}/piped.dat'", "|cat '{}/piped.dat'",
                   PipeStream, PipeStream, false, false, "{}/piped.dat", nullptr},
        StreamCase{"Handler", Channel::Handler, "unused", "unused", HandlerStream, MemoryStream,
                   false, true, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<StreamCase> &info) { return info.param.label; });

TEST(BlobMemory, TenBytesIntoAnEmptyAreaGrowByTwiceTheQuantum)
{
  unsigned char caller_area[4] = {1, 2, 3, 4};
  TestImage image;
  AttachBlob(image->blob, caller_area, 0);
  const unsigned char ten[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  EXPECT_EQ(WriteBlob(image.get(), 10, ten), 10u);
  BlobInfo *blob = image->blob;
  EXPECT_EQ(blob->extent, 131092u);
  EXPECT_EQ(blob->length, 10u);
  EXPECT_EQ(blob->offset, 10);
  blob->data[131092] = 0; // the spare byte beyond extent
  // The caller's area was neither written nor taken over.
  EXPECT_NE(blob->data, caller_area);
  EXPECT_EQ(caller_area[0], 1);

  // The next growth adds 4 quanta and the write's size.
  Bytes fill(131082, 0x5A);
  EXPECT_EQ(WriteBlob(image.get(), fill.size(), fill.data()), fill.size());
  EXPECT_EQ(blob->extent, 131092u + 131082u + 4 * 65541u);
  EXPECT_EQ(blob->length, 131092u);
  EXPECT_EQ(std::memcmp(blob->data, ten, 10), 0);
  EXPECT_EQ(blob->data[131091], 0x5A);
  CloseBlob(image.get());
  EXPECT_EQ(image->blob->type, UndefinedStream);
}

TEST(BlobMemory, ALargeAreaKeepsItsBytesThroughGrowthsAndSeeks)
{
  // Past a few megabytes an area grows into a new block; the bytes written,
  // the extents and the spare byte are those of any other growth.
  TestImage image;
  AttachBlob(image->blob, nullptr, 0);
  BlobInfo *blob = image->blob;
  auto pattern = [](std::size_t i) { return static_cast<unsigned char>((i * 131) ^ (i >> 13)); };
  constexpr std::size_t Chunk = std::size_t(1) << 20;
  Bytes chunk(Chunk);
  std::size_t expected_extent = 0, quantum = 65541;
  for (std::size_t written = 0; written < 12 * Chunk; written += Chunk)
  {
    for (std::size_t i = 0; i < Chunk; i++)
      chunk[i] = pattern(written + i);
    if (written + Chunk >= expected_extent)
    {
      quantum *= 2;
      expected_extent += Chunk + quantum;
    }
    ASSERT_EQ(WriteBlob(image.get(), Chunk, chunk.data()), Chunk);
    ASSERT_EQ(blob->extent, expected_extent);
    blob->data[blob->extent] = 0; // the spare byte
  }
  // A seek past the end sets the extent to quantum + position.
  for (const SignedSize position : {SignedSize(12 * Chunk + 1), SignedSize(12 * Chunk + 3)})
  {
    ASSERT_EQ(SeekBlob(image.get(), position, SEEK_SET), position);
    EXPECT_EQ(blob->extent, quantum + static_cast<std::size_t>(position));
    blob->data[blob->extent] = 0;
  }
  EXPECT_EQ(WriteBlobByte(image.get(), 0xC3), 1u);
  ASSERT_EQ(blob->length, 12 * Chunk + 4);
  for (std::size_t i = 0; i < 12 * Chunk; i++)
    if (blob->data[i] != pattern(i))
      FAIL() << "byte " << i;
  EXPECT_EQ(blob->data[12 * Chunk], 0);
  EXPECT_EQ(blob->data[12 * Chunk + 3], 0xC3);
  CloseBlob(image.get());
}

TEST(BlobMemory, SeeksOnAHundredBytes)
{
  struct Step
  {
    SignedSize offset;
    int whence;
    SignedSize result;
    SignedSize position;
  };
  const Step steps[] = {{-10, SEEK_END, 90, 90},
                        {-200, SEEK_END, -1, 90},
                        {5, SEEK_CUR, 95, 95},
                        {-96, SEEK_CUR, -1, 95},
                        {7, 9, 7, 7},
                        {100, SEEK_SET, 100, 100},
                        {150, SEEK_SET, 150, 150}};
  Bytes area(100, 0x11);
  TestImage image;
  AttachBlob(image->blob, area.data(), area.size());
  for (const Step &s : steps)
  {
    EXPECT_EQ(SeekBlob(image.get(), s.offset, s.whence), s.result) << s.offset << "," << s.whence;
    EXPECT_EQ(TellBlob(image.get()), s.position);
  }
  EXPECT_EQ(image->blob->extent, 65541u + 150u);
  unsigned char byte;
  EXPECT_EQ(ReadBlob(image.get(), 1, &byte), 0u);
  EXPECT_TRUE(EOFBlob(image.get()));
  // A write there fills the gap with zeros.
  EXPECT_EQ(WriteBlobByte(image.get(), 0x77), 1u);
  EXPECT_EQ(image->blob->length, 151u);
  EXPECT_EQ(image->blob->data[99], 0x11);
  EXPECT_EQ(image->blob->data[120], 0);
  EXPECT_EQ(image->blob->data[150], 0x77);
  EXPECT_EQ(area[0], 0x11);
}

TEST(BlobMemory, SeekPastTheEndOfABlobBeingReadOnlyMovesThePosition)
{
  Bytes area(100, 0x22);
  ImageInfo info{};
  info.blob = area.data();
  info.length = area.size();
  TestImage image;
  ASSERT_TRUE(OpenBlob(&info, image.get(), ReadBinaryBlobMode));
  EXPECT_EQ(SeekBlob(image.get(), 150, SEEK_SET), 150);
  EXPECT_EQ(image->blob->extent, 100u);
  EXPECT_EQ(image->blob->data, area.data());
  EXPECT_EQ(ReadBlobByte(image.get()), -1);
  EXPECT_TRUE(EOFBlob(image.get()));
  EXPECT_EQ(SeekBlob(image.get(), 99, SEEK_SET), 99);
  EXPECT_FALSE(EOFBlob(image.get()));
  EXPECT_EQ(ReadBlobByte(image.get()), 0x22);
  CloseBlob(image.get());
}

TEST(BlobMemory, ShortReadsSetTheEndFlag)
{
  Bytes area = {0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD, 0xEF};
  TestImage image;
  AttachBlob(image->blob, area.data(), area.size());
  EXPECT_EQ(ReadBlobMSBLong(image.get()), 0x12345678u);
  SeekBlob(image.get(), 0, SEEK_SET);
  EXPECT_EQ(ReadBlobLSBLong(image.get()), 0x78563412u);
  EXPECT_FALSE(EOFBlob(image.get()));
  // Three bytes left: the missing one counts as zero.
  EXPECT_EQ(ReadBlobMSBLong(image.get()), 0xABCDEF00u);
  EXPECT_TRUE(EOFBlob(image.get()));
  EXPECT_EQ(ReadBlobMSBLong(image.get()), 0xFFFFFFFFu);
  EXPECT_EQ(ReadBlobMSBShort(image.get()), 0xFFFF);

  SeekBlob(image.get(), 2, SEEK_SET);
  unsigned char eight[8];
  EXPECT_EQ(ReadBlob(image.get(), 8, eight), 5u);
  EXPECT_TRUE(EOFBlob(image.get()));
  EXPECT_EQ(ReadBlobByte(image.get()), -1);
}

TEST(BlobString, LongLinesSplitAtTheBufferSize)
{
  std::string text(3000, 'x');
  TestImage image;
  AttachBlob(image->blob, text.data(), text.size());
  char line[MaxTextSize];
  ASSERT_NE(ReadBlobString(image.get(), line), nullptr);
  EXPECT_EQ(std::strlen(line), 2052u);
  ASSERT_NE(ReadBlobString(image.get(), line), nullptr);
  EXPECT_EQ(std::strlen(line), 948u);
  EXPECT_EQ(ReadBlobString(image.get(), line), nullptr);
}

TEST(BlobString, CarriageReturnAndLineFeedEachEndALine)
{
  const char text[] = "A\r\nB\n\nC\rD";
  TestImage image;
  AttachBlob(image->blob, text, sizeof(text) - 1);
  std::vector<std::string> lines;
  char line[MaxTextSize];
  while (ReadBlobString(image.get(), line) != nullptr)
    lines.emplace_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"A", "", "B", "", "C", "D"}));
}

struct NameCase
{
  const char *name;
  unsigned int adjoin;
  unsigned long frames;
  unsigned long frame;
  const char *opened;
};

void PrintTo(const NameCase &c, std::ostream *os)
{
  *os << c.name << " adjoin " << c.adjoin << " frame " << c.frame << "/" << c.frames;
}

class BlobOutputName : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(BlobOutputName, OneConversionAtMostAndTheRestLiteral)
{
  const NameCase &c = GetParam();
  TempFolder folder;
  std::vector<Image> frames(c.frames);
  for (std::size_t i = 0; i < frames.size(); i++)
  {
    frames[i].blob = CloneBlobInfo(nullptr);
    std::snprintf(frames[i].filename, MaxTextSize, "%s", (folder / c.name).c_str());
    std::strcpy(frames[i].format, i == c.frame ? "GIF" : "QIFF");
    frames[i].previous = i > 0 ? &frames[i - 1] : nullptr;
    frames[i].next = i + 1 < frames.size() ? &frames[i + 1] : nullptr;
  }
  ImageInfo info{};
  info.adjoin = c.adjoin;
  Image *image = &frames[c.frame];
  ASSERT_TRUE(OpenBlob(&info, image, WriteBinaryBlobMode));
  EXPECT_EQ(std::string(image->filename), folder / c.opened);
  CloseBlob(image);
  EXPECT_TRUE(std::filesystem::exists(folder / c.opened));
  if (!c.adjoin && c.frame + 1 < c.frames && std::strchr(c.name, '%') == nullptr)
  {
    EXPECT_STREQ(frames[c.frame + 1].format, "GIF");
  }
  for (Image &frame : frames)
  {
    DestroyBlobInfo(&frame);
    DestroyExceptionInfo(&frame.exception);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, BlobOutputName,
                         ::testing::Values(NameCase{"out%02d.gif", 0, 2, 1, "out01.gif"},
                                           NameCase{"frame%03d.png", 1, 3, 2, "frame002.png"},
                                           NameCase{"frame%d.png", 1, 1, 0, "frame0.png"},
                                           NameCase{"out.gif", 0, 2, 1, "out.gif.1"},
                                           NameCase{"out.gif", 0, 3, 0, "out.gif.0"},
                                           NameCase{"out.gif", 0, 1, 0, "out.gif"},
                                           NameCase{"out.gif", 1, 2, 1, "out.gif"},
                                           NameCase{"out%3d.gif", 0, 2, 1, "out%3d.gif.1"},
                                           NameCase{"out%02d%s%n.gif", 1, 2, 1, "out01%s%n.gif"},
                                           NameCase{"%d%d.gif", 1, 3, 2, "2%d.gif"},
                                           NameCase{"a%%d.gif", 1, 2, 1, "a%1.gif"},
                                           NameCase{"wide%099d.gif", 0, 2, 1, "wide%099d.gif.1"}));

struct OpenCase
{
  const char *name;
  BlobMode mode;
  bool opened;
  StreamType type;
};

void PrintTo(const OpenCase &c, std::ostream *os)
{
  *os << c.name << " mode " << c.mode;
}

class BlobOpenByName : public ::testing::TestWithParam<OpenCase>
{
};

TEST_P(BlobOpenByName, SuffixAndFailure)
{
  const OpenCase &c = GetParam();
  TempFolder folder;
  // Relative names: the length rules look at the whole name.
  const auto previous_folder = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  TestImage image;
  image.SetName(c.name);
  ImageInfo info{};
  EXPECT_EQ(OpenBlob(&info, image.get(), c.mode), c.opened);
  EXPECT_EQ(image->blob->type, c.type);
  if (!c.opened)
  {
    EXPECT_EQ(image->exception.severity, FileOpenError);
    EXPECT_STREQ(image->exception.reason, "UnableToOpenFile");
    EXPECT_STREQ(image->exception.description, c.name);
  }
  CloseBlob(image.get());
  EXPECT_EQ(image->blob->status, 0u);
  std::filesystem::current_path(previous_folder);
}

INSTANTIATE_TEST_SUITE_P(
    Names, BlobOpenByName,
    ::testing::Values(OpenCase{"a.GZ", WriteBinaryBlobMode, true, GzipStream},
                      OpenCase{"ab.Z", WriteBinaryBlobMode, true, GzipStream},
                      OpenCase{"c.BZ2", WriteBinaryBlobMode, true, BzipStream},
                      OpenCase{"x.Z", WriteBinaryBlobMode, true, FileStream},
                      OpenCase{".gz", WriteBinaryBlobMode, true, FileStream},
                      OpenCase{"a.bz2", WriteBinaryBlobMode, true, BzipStream},
                      OpenCase{".bz2", WriteBinaryBlobMode, true, FileStream},
                      OpenCase{"text.txt", WriteBlobMode, true, FileStream},
                      OpenCase{"absent.dat", ReadBinaryBlobMode, false, UndefinedStream},
                      OpenCase{"absent.gz", ReadBinaryBlobMode, false, UndefinedStream},
                      OpenCase{"absent.bz2", ReadBinaryBlobMode, false, UndefinedStream},
                      OpenCase{"no/such/folder.dat", WriteBinaryBlobMode, false, UndefinedStream}));

// A reader's handler takes decoded rows, never the place of the file: the
// file is read when it is there, and the open fails when it is not.
TEST(BlobOpen, AHandlerForReadingNeedsTheFile)
{
  TempFolder folder;
  WriteFileBytes(folder / "present.dat", {7, 8, 9});
  ImageInfo info{};
  info.stream = CollectBytes;
  {
    TestImage image;
    image.SetName(folder / "present.dat");
    ASSERT_TRUE(OpenBlob(&info, image.get(), ReadBinaryBlobMode));
    EXPECT_EQ(image->blob->type, FileStream);
    EXPECT_EQ(ReadBlobByte(image.get()), 7);
    CloseBlob(image.get());
  }
  TestImage image;
  image.SetName(folder / "absent.dat");
  EXPECT_FALSE(OpenBlob(&info, image.get(), ReadBinaryBlobMode));
  EXPECT_EQ(image->blob->type, UndefinedStream);
  EXPECT_STREQ(image->exception.reason, "UnableToOpenFile");
  unsigned char bytes[8];
  EXPECT_EQ(ReadBlob(image.get(), 8, bytes), 0u);
  EXPECT_EQ(ReadBlobByte(image.get()), -1);
}

// A file that is not there is "UnableToOpenFile" whatever its format, read or
// pinged (a ping reads through a stream handler, which must not stand in for
// the missing file).
TEST(BlobOpen, MissingFilesCannotBeOpenedInAnyFormat)
{
  TempFolder folder;
  // The raw formats need a size before they look for the file.
  const char *names[] = {"nope.txt",  "nope.qiff", "nope.png", "nope.gif",  "nope.bmp", "nope.jpeg",
                         "nope.tiff", "nope.pnm",  "nope.ppm", "nope.pcx",  "nope.tga", "nope.sgi",
                         "nope.xpm",  "nope.xbm",  "nope.psd", "nope.ico",  "nope.wpg", "nope.dcm",
                         "nope.fits", "nope.pict", "nope.svg", "nope.ps",   "nope.pdf", "nope.yuv",
                         "nope.gray", "nope.uyvy", "nope.rgb", "nope.mono", "nope"};
  for (const char *name : names)
    for (const bool ping : {false, true})
    {
      SCOPED_TRACE(std::string(name) + (ping ? " ping" : " read"));
      ImageInfoPtr info(CloneImageInfo(nullptr));
      std::snprintf(info->filename, MaxTextSize, "%s", (folder / name).c_str());
      CloneString(&info->size, "4x4");
      ScopedException exception;
      ImageListPtr image(ping ? PingImage(info.get(), &exception.record)
                              : ReadImage(info.get(), &exception.record));
      EXPECT_EQ(image, nullptr);
      EXPECT_EQ(exception.record.severity, FileOpenError);
      EXPECT_STREQ(exception.record.reason != nullptr ? exception.record.reason : "",
                   "UnableToOpenFile");
    }
}

// A file that cannot be opened keeps the system's reason on its way to the
// caller, read or pinged, by name or with the format given: a missing file,
// a folder, and a name that passes through a file (which fails even for
// root, unlike a file without permission).
TEST(BlobOpen, AFailedOpenKeepsTheSystemsReason)
{
  TempFolder folder;
  WriteFileBytes(folder / "plain.txt", {'x'});
  struct Case
  {
    std::string name;
    int error_number;
  };
  const Case cases[] = {{folder / "nope.png", ENOENT},
                        {folder.path(), EISDIR},
                        {folder / "plain.txt/inner.png", ENOTDIR}};
  for (const Case &c : cases)
    for (const char *prefix : {"", "PNG:"})
      for (const bool ping : {false, true})
      {
        const std::string name = prefix + c.name;
        SCOPED_TRACE(name + (ping ? " ping" : " read"));
        ImageInfoPtr info(CloneImageInfo(nullptr));
        std::snprintf(info->filename, MaxTextSize, "%s", name.c_str());
        ScopedException exception;
        ImageListPtr image(ping ? PingImage(info.get(), &exception.record)
                                : ReadImage(info.get(), &exception.record));
        EXPECT_EQ(image, nullptr);
        EXPECT_GE(exception.record.severity, ErrorException);
        EXPECT_EQ(exception.record.error_number, c.error_number);
      }
}

TEST(BlobOpen, StandardStreamsStayOpen)
{
  for (BlobMode mode : {WriteBinaryBlobMode, ReadBlobMode})
  {
    TestImage image;
    image.SetName("-");
    ImageInfo info{};
    ASSERT_TRUE(OpenBlob(&info, image.get(), mode));
    EXPECT_EQ(image->blob->type, StandardStream);
    EXPECT_TRUE(IsBlobOnStream(image.get(), mode == ReadBlobMode ? stdin : stdout));
    CloseBlob(image.get());
    EXPECT_EQ(image->blob->type, StandardStream);
    EXPECT_NE(fcntl(fileno(mode == ReadBlobMode ? stdin : stdout), F_GETFD), -1);
    DetachBlob(image->blob);
  }
}

TEST(BlobOpen, ANameFromDataIsNeverACommand)
{
  TempFolder folder;
  const std::string marker = folder / "ran";
  char name[MaxTextSize];
  CopyDataFileName(name, ("|touch '" + marker + "'").c_str());
  EXPECT_EQ(std::string(name), "./|touch '" + marker + "'");
  TestImage image;
  image.SetName(name);
  ImageInfo info{};
  EXPECT_FALSE(OpenBlob(&info, image.get(), ReadBinaryBlobMode));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Every form the dispatch could turn into a command or a list file.
  const struct
  {
    const char *name, *copied;
  } cases[] = {
      {"plain|name", "plain|name"},
      {"@list.txt", "./@list.txt"},
      {"gif:|cmd", "gif:./|cmd"},
      {"gif:@list", "gif:./@list"},
      {"gif:jpeg:|cmd", "gif:jpeg:./|cmd"},
      {"tmp:x|y", "tmp:x|y"},
      {"a-b:|c", "a-b:|c"}, // no prefix: "a-b" is no format tag
      {"", ""},
  };
  for (const auto &c : cases)
  {
    CopyDataFileName(name, c.name);
    EXPECT_STREQ(name, c.copied) << c.name;
  }
}

TEST(BlobOpen, ScenePatternsSubstituteOneConversion)
{
  const struct
  {
    const char *name;
    unsigned long scene;
    const char *result;
    bool replaced;
  } cases[] = {
      {"frame%d.png", 7, "frame7.png", true},
      {"frame%03d.png", 7, "frame007.png", true},
      {"%s%d%n%x", 12, "%s12%n%x", true}, // only the scene conversion is touched
      {"100%.png", 1, "100%.png", false},
      {"w%099d", 1, "w%099d", false}, // wider than any scene number needs
  };
  for (const auto &c : cases)
  {
    char name[MaxTextSize];
    std::snprintf(name, sizeof(name), "%s", c.name);
    EXPECT_EQ(ApplyScenePattern(name, c.scene), c.replaced) << c.name;
    EXPECT_STREQ(name, c.result) << c.name;
  }
}

TEST(BlobOpen, ReadingClearsTheListLinks)
{
  TempFolder folder;
  WriteFileBytes(folder / "one.dat", {1});
  TestImage first, second;
  first->next = second.get();
  second->previous = first.get();
  second.SetName(folder / "one.dat");
  ImageInfo info{};
  ASSERT_TRUE(OpenBlob(&info, second.get(), ReadBinaryBlobMode));
  EXPECT_EQ(second->previous, nullptr);
  EXPECT_EQ(GetBlobSize(second.get()), 1);
  CloseBlob(second.get());
  EXPECT_EQ(second->blob->size, 1);
  EXPECT_EQ(GetBlobSize(second.get()), 1);
}

// The caller's stream takes the bytes and stays open, and the close lets go of
// it (before, the blob kept it, and destroying the image after the caller had
// closed its stream flushed a freed stream).
TEST(BlobOpen, ACallerStreamIsUsedAndLetGoOpen)
{
  TempFolder folder;
  std::FILE *file = std::fopen((folder / "caller.dat").c_str(), "w+b");
  ASSERT_NE(file, nullptr);
  TestImage image;
  image.SetName(folder / "ignored.dat");
  ImageInfo info{};
  info.file = file;
  ASSERT_TRUE(OpenBlob(&info, image.get(), WriteBinaryBlobMode));
  EXPECT_EQ(image->blob->type, FileStream);
  EXPECT_EQ(WriteBlobMSBShort(image.get(), 0xBEEF), 2u);
  CloseBlob(image.get());
  EXPECT_EQ(image->blob->type, UndefinedStream);
  EXPECT_EQ(ReadFileBytes(folder / "caller.dat"), (Bytes{0xBE, 0xEF}));
  EXPECT_EQ(std::fputc(0x01, file), 0x01);
  std::fclose(file);
  EXPECT_EQ(ReadFileBytes(folder / "caller.dat"), (Bytes{0xBE, 0xEF, 0x01}));
  EXPECT_FALSE(std::filesystem::exists(folder / "ignored.dat"));
}

TEST(BlobClose, AFailedFlushSetsTheStatus)
{
  TestImage image;
  image.SetName("/dev/full");
  ImageInfo info{};
  ASSERT_TRUE(OpenBlob(&info, image.get(), WriteBinaryBlobMode));
  const Bytes block = Block();
  WriteBlob(image.get(), block.size(), block.data());
  CloseBlob(image.get());
  EXPECT_EQ(image->blob->status, 1u);
  // The system's error, taken where the bytes met the full device.
  EXPECT_EQ(image->blob->error_number, ENOSPC);
  // A second close keeps the answer of the first.
  CloseBlob(image.get());
  EXPECT_EQ(image->blob->status, 1u);
}

// The errors reported through the error handler, each with the errno it
// was reported with.
std::vector<std::pair<std::string, int>> reported_errors;

void RecordReportedError(ExceptionType, const char *reason, const char *)
{
  reported_errors.emplace_back(reason != nullptr ? reason : "", errno);
}

// A write the system refuses keeps the system's reason in the error recorded
// about it, whichever layer records it: the encoder's own failure (BMP, and
// PNG's "WriteBlob Failed", which stays in the image's record as the writer's
// reason) or the failure found at the end of the write. A noisy picture, so that every format's
// bytes overflow the stream's buffer. Before, each said why without "[No
// space left on device]".
TEST(BlobClose, AFailedWriteKeepsTheSystemsError)
{
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  struct Case
  {
    const char *format;
    ExceptionType severity;
    const char *reason;
    std::vector<std::pair<std::string, int>> reported; // by the encoder itself
  };
  const Case cases[] = {
      {"PNG", CoderError, "WriteBlob Failed", {}},
      {"PPM", CorruptImageError, "AnErrorHasOccurredWritingToFile", {}},
      {"BMP", FileOpenError, "UnableToWriteFile", {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.format);
    ImageInfoPtr info(CloneImageInfo(nullptr));
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    CopyFixedText(info->filename, "plasma:");
    (void)CloneString(&info->size, "300x200");
    ImageListPtr image(ReadImage(info.get(), &exception));
    DestroyExceptionInfo(&exception);
    ASSERT_NE(image, nullptr);
    const std::string name = std::string(c.format) + ":/dev/full";
    CopyFixedText(info->filename, name.c_str());
    CopyFixedText(image->filename, name.c_str());
    reported_errors.clear();
    const ErrorHandler previous = SetErrorHandler(RecordReportedError);
    EXPECT_FALSE(WriteImage(info.get(), image.get()));
    SetErrorHandler(previous);
    EXPECT_EQ(image->exception.severity, c.severity);
    EXPECT_STREQ(image->exception.reason, c.reason);
    EXPECT_EQ(image->exception.error_number, ENOSPC);
    EXPECT_EQ(reported_errors, c.reported);
  }
}

// A write to a regular file replaces the old file only when it succeeded; a
// failed write leaves the old file as it was and nothing else behind.
TEST(BlobClose, AWriteReplacesTheFileOnlyWhenItSucceeded)
{
  TempFolder folder;
  const std::string path = folder / "out.bin";
  const Bytes old = {'o', 'l', 'd'};
  WriteFileBytes(path, old);
  chmod(path.c_str(), 0640);
  const Bytes block = Block();
  struct Case
  {
    const char *name;
    bool fail;
  };
  for (const Case c : {Case{"encoder error", true}, Case{"success", false}})
  {
    SCOPED_TRACE(c.name);
    TestImage image;
    image.SetName(path);
    ImageInfo info{};
    ASSERT_TRUE(OpenBlob(&info, image.get(), WriteBinaryBlobMode));
    ASSERT_EQ(WriteBlob(image.get(), block.size(), block.data()), block.size());
    // While the write runs the old file is still whole.
    EXPECT_EQ(ReadFileBytes(path), old);
    if (c.fail)
      ThrowException(&image->exception, CoderError, "UnableToWriteImageData", path.c_str());
    CloseBlob(image.get());
    EXPECT_EQ(image->blob->status, 0u);
    EXPECT_EQ(ReadFileBytes(path), c.fail ? old : block);
    EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"out.bin"});
  }
  struct stat attributes;
  ASSERT_EQ(stat(path.c_str(), &attributes), 0);
  EXPECT_EQ(attributes.st_mode & 0777, 0640u);
  // An error recorded before the write began does not fail it.
  TestImage image;
  image.SetName(folder / "new.bin");
  ThrowException(&image->exception, CorruptImageError, "InsufficientImageDataInFile", "earlier");
  ImageInfo info{};
  ASSERT_TRUE(OpenBlob(&info, image.get(), WriteBinaryBlobMode));
  ASSERT_EQ(WriteBlob(image.get(), block.size(), block.data()), block.size());
  CloseBlob(image.get());
  EXPECT_EQ(ReadFileBytes(folder / "new.bin"), block);
}

// The write's own failure decides, whatever the image's record held before:
// an encoder that marks its write failed, or a stop the progress hook asked
// for, keeps the old file even when the record already held an error as
// severe as the encoder's (before, such a write was taken for a success and
// its partial file renamed over the old one).
unsigned int RefuseProgress(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 0;
}

TEST(BlobClose, TheWritesOwnFailureKeepsTheOldFile)
{
  TempFolder folder;
  const std::string path = folder / "out.bin";
  const Bytes old = {'o', 'l', 'd'};
  const Bytes block = Block();
  enum class Failure
  {
    Marked,
    Stopped,
    None
  };
  for (const Failure failure : {Failure::Marked, Failure::Stopped, Failure::None})
  {
    SCOPED_TRACE(static_cast<int>(failure));
    WriteFileBytes(path, old);
    TestImage image;
    image.SetName(path);
    ThrowException(&image->exception, FileOpenError, "UnableToOpenFile", "an earlier read");
    ImageInfo info{};
    ASSERT_TRUE(OpenBlob(&info, image.get(), WriteBinaryBlobMode));
    ASSERT_EQ(WriteBlob(image.get(), block.size(), block.data()), block.size());
    if (failure == Failure::Marked)
    {
      ThrowException(&image->exception, CorruptImageError, "UnableToWriteImageData", "");
      MarkBlobWriteFailed(image.get());
    }
    if (failure == Failure::Stopped)
    {
      const ProgressMonitor previous = SetProgressMonitor(RefuseProgress);
      EXPECT_FALSE(ReportProgress("Save/Image", 0, 1, &image->exception));
      SetProgressMonitor(previous);
    }
    CloseBlob(image.get());
    EXPECT_EQ(image->blob->status, 0u);
    EXPECT_EQ(ReadFileBytes(path), failure == Failure::None ? block : old);
    EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"out.bin"});
  }
}

// Replacing a file keeps its owner and group (the tests run as root, who may
// set them), and the other names of a file with hard links see the new bytes;
// a failed write leaves every name as it was.
TEST(BlobClose, AReplacedFileKeepsItsOwnerGroupAndLinks)
{
  TempFolder folder;
  const std::string path = folder / "out.bin", link_path = folder / "other.bin";
  const Bytes old = {'o', 'l', 'd'};
  const Bytes block = Block();
  WriteFileBytes(path, old);
  ASSERT_EQ(link(path.c_str(), link_path.c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const bool root = geteuid() == 0;
  if (root)
  {
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  }
  for (const bool fail : {true, false})
  {
    SCOPED_TRACE(fail ? "failed" : "succeeded");
    TestImage image;
    image.SetName(path);
    ImageInfo info{};
    ASSERT_TRUE(OpenBlob(&info, image.get(), WriteBinaryBlobMode));
    ASSERT_EQ(WriteBlob(image.get(), block.size(), block.data()), block.size());
    if (fail)
      MarkBlobWriteFailed(image.get());
    CloseBlob(image.get());
    EXPECT_EQ(image->blob->status, 0u);
    EXPECT_EQ(ReadFileBytes(path), fail ? old : block);
    EXPECT_EQ(ReadFileBytes(link_path), fail ? old : block);
    EXPECT_EQ(FolderNames(folder.path()), (std::vector<std::string>{"other.bin", "out.bin"}));
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
  }
  if (!root)
    GTEST_SKIP() << "the owner is kept only where the process may set it";
  // A file with one name is replaced by a new file that takes the owner.
  ASSERT_EQ(unlink(link_path.c_str()), 0);
  TestImage image;
  image.SetName(path);
  ImageInfo info{};
  ASSERT_TRUE(OpenBlob(&info, image.get(), WriteBinaryBlobMode));
  ASSERT_EQ(WriteBlob(image.get(), 3, old.data()), 3u);
  CloseBlob(image.get());
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 4321u);
  EXPECT_EQ(after.st_gid, 4322u);
  EXPECT_EQ(ReadFileBytes(path), old);
}

// An existing file that may not be written, in a folder that takes no new
// file, cannot be replaced: the open fails with the system's reason and the
// file is not written over (before, it was opened in place, and a failed
// write left it cut). A new user is not allowed to add to a folder of root's
// nor to write root's file; as root the check runs in a child that gives up
// root. (A file it may write is written through the temporary folder.)
TEST(BlobOpen, AFileThatCannotBeReplacedIsNotWrittenOver)
{
  TempFolder folder;
  const std::string path = folder / "out.bin";
  const Bytes old = {'o', 'l', 'd'};
  WriteFileBytes(path, old);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(folder.path().c_str(), 0555), 0);
  // 0: as expected; otherwise the step that went wrong.
  const auto attempt = [&path]() -> int
  {
    TestImage image;
    image.SetName(path);
    ImageInfo info{};
    if (OpenBlob(&info, image.get(), WriteBinaryBlobMode))
      return 1;
    if (image->exception.severity != FileOpenError ||
        std::strcmp(image->exception.reason, "UnableToOpenFile") != 0)
      return 2;
    if (image->exception.error_number != EACCES)
      return 3;
    return 0;
  };
  int outcome = -1;
  if (geteuid() == 0)
  {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
      _exit(setgid(65534) == 0 && setuid(65534) == 0 ? attempt() : 9);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    outcome = WIFEXITED(status) ? WEXITSTATUS(status) : 10;
  }
  else
    outcome = attempt();
  chmod(folder.path().c_str(), 0755);
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(ReadFileBytes(path), old);
  EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"out.bin"});
}

// How a test write through a blob by name ends: as a success, marked failed
// by its encoder, stopped by the progress hook, or cut by a file-size limit.
enum class WriteEnd
{
  Succeeds,
  Marked,
  Stopped,
  SizeLimit
};

// Writes bytes to path through a blob that ends as end says; while_open runs
// after the bytes are written, before the blob closes.
WriteResult WriteNamed(const std::string &path, const Bytes &bytes,
                       WriteEnd end = WriteEnd::Succeeds,
                       const std::function<void()> &while_open = nullptr)
{
  TestImage image;
  image.SetName(path);
  ImageInfo info{};
  WriteResult result;
  rlimit saved{};
  void (*handler)(int) = SIG_DFL;
  if (end == WriteEnd::SizeLimit)
  {
    // Below the stream's buffer: the flush at the close meets the limit.
    (void)getrlimit(RLIMIT_FSIZE, &saved);
    handler = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {512, saved.rlim_max};
    (void)setrlimit(RLIMIT_FSIZE, &limit);
  }
  result.opened = OpenBlob(&info, image.get(), WriteBinaryBlobMode);
  if (result.opened)
  {
    WriteBlob(image.get(), bytes.size(), bytes.data());
    if (while_open)
      while_open();
    if (end == WriteEnd::Marked)
      MarkBlobWriteFailed(image.get());
    if (end == WriteEnd::Stopped)
    {
      const ProgressMonitor previous = SetProgressMonitor(RefuseProgress);
      (void)ReportProgress("Save/Image", 0, 1, &image->exception);
      SetProgressMonitor(previous);
    }
    CloseBlob(image.get());
    result.status = image->blob->status;
  }
  if (end == WriteEnd::SizeLimit)
  {
    (void)setrlimit(RLIMIT_FSIZE, &saved);
    (void)std::signal(SIGXFSZ, handler);
  }
  result.reason = image->exception.reason != nullptr ? image->exception.reason : "";
  result.description = image->exception.description != nullptr ? image->exception.description : "";
  result.error_number = image->exception.error_number;
  return result;
}

// A file with a second name on a nearly full disk: the new file fits beside
// it, but there is no room to copy it into the shared file. The write fails
// with the system's reason before an old byte is touched, and both names keep
// the old file (before, the copy cut the file at the room there was and
// removed the complete new file: both pictures were lost). With room the same
// write goes through to both names. Runs in a child, on a file system of
// 4 MB mounted in its own namespace.
TEST(BlobClose, AFileWithOtherNamesIsNotCutOnAFullDisk)
{
  TempFolder folder;
  const std::string path = folder / "old.bmp", second = folder / "other.bmp";
  const int ended = RunInChild(
      [&]() -> int
      {
        if (!MountSmallFileSystem(folder.path(), "size=4m"))
          return ChildSkipped;
        // 1 MB of other data, a 640x480 and an 800x800 BMP's worth of bytes.
        const Bytes old = SeededBytes(921654, 1), fresh = SeededBytes(1920054, 2);
        WriteFileBytes(folder / "filler", Bytes(1 << 20, 'f'));
        WriteFileBytes(path, old);
        if (link(path.c_str(), second.c_str()) != 0)
          return ChildSkipped;
        WriteResult result = WriteNamed(path, fresh);
        if (!result.opened || result.status != 1 || result.reason != "UnableToWriteFile" ||
            result.error_number != ENOSPC)
        {
          std::fprintf(stderr, "status %u, %s [%d]\n", result.status, result.reason.c_str(),
                       result.error_number);
          return 1;
        }
        if (ReadFileBytes(path) != old || ReadFileBytes(second) != old)
          return 2;
        if (FolderNames(folder.path()) !=
            std::vector<std::string>{"filler", "old.bmp", "other.bmp"})
          return 3;
        (void)unlink((folder / "filler").c_str());
        result = WriteNamed(path, fresh);
        if (result.status != 0 || ReadFileBytes(path) != fresh || ReadFileBytes(second) != fresh)
          return 4;
        struct stat attributes;
        if (stat(path.c_str(), &attributes) != 0 || attributes.st_nlink != 2)
          return 5;
        return FolderNames(folder.path()) == std::vector<std::string>{"old.bmp", "other.bmp"} ? 0
                                                                                              : 6;
      });
  if (ended == ChildSkipped)
    GTEST_SKIP() << "a small file system cannot be mounted here";
  EXPECT_EQ(ended, 0);
}

// Writers of one file with two names at once each copy their file whole into
// it: the file ends as one writer's bytes, never a mix of several (before,
// each copy cut the file and wrote over the others' copies). The writers'
// sizes differ too, so a copy cut by another's is seen.
TEST(BlobClose, WritersOfAFileWithOtherNamesEachLeaveAWholeFile)
{
  TempFolder folder;
  const std::string path = folder / "shared.bin", second = folder / "second.bin";
  WriteFileBytes(path, {'o', 'l', 'd'});
  ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
  constexpr unsigned int writers = 8;
  const auto size = [](unsigned int writer) { return (std::size_t(1) << 20) + writer * 4096; };
  for (unsigned int round = 0; round < 3; round++)
  {
    SCOPED_TRACE(round);
    std::atomic<unsigned int> failures{0};
    std::latch start(writers);
    std::vector<std::thread> threads;
    for (unsigned int writer = 0; writer < writers; writer++)
      threads.emplace_back(
          [&, writer]
          {
            const Bytes bytes = SeededBytes(size(writer), writer + round * writers);
            start.arrive_and_wait();
            if (WriteNamed(path, bytes).status != 0)
              failures++;
          });
    for (std::thread &thread : threads)
      thread.join();
    EXPECT_EQ(failures.load(), 0u);
    const Bytes now = ReadFileBytes(path);
    bool whole = false;
    for (unsigned int writer = 0; writer < writers; writer++)
      whole = whole || now == SeededBytes(size(writer), writer + round * writers);
    EXPECT_TRUE(whole) << now.size() << " bytes";
    EXPECT_EQ(ReadFileBytes(second), now);
  }
  EXPECT_EQ(FolderNames(folder.path()), (std::vector<std::string>{"second.bin", "shared.bin"}));
}

// A write through a symbolic link, or a chain of them (each taken from its own
// folder), replaces the file the last one names beside that file: the links
// stay links, and a failed write keeps the old file (before, a link was
// written in place, and a failure left the file it names cut).
TEST(BlobClose, AWriteThroughALinkReplacesTheFileItNames)
{
  TempFolder folder;
  const std::string real = folder / "real.bin";
  ASSERT_EQ(mkdir((folder / "sub").c_str(), 0755), 0);
  const std::pair<std::string, std::string> links[] = {
      {"link.bin", "real.bin"},
      {"sub/hop.bin", "../real.bin"},
      {"chain.bin", "sub/hop.bin"},
      {"absolute.bin", real},
  };
  for (const auto &[name, text] : links)
    ASSERT_EQ(symlink(text.c_str(), (folder / name).c_str()), 0);
  const std::vector<std::string> names = {"absolute.bin", "chain.bin", "link.bin", "real.bin",
                                          "sub"};
  const Bytes old = {'o', 'l', 'd'}, fresh = SeededBytes(20000, 3);
  for (const char *name : {"link.bin", "chain.bin", "absolute.bin"})
    for (const WriteEnd end :
         {WriteEnd::Marked, WriteEnd::Stopped, WriteEnd::SizeLimit, WriteEnd::Succeeds})
    {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(static_cast<int>(end)));
      WriteFileBytes(real, old);
      const WriteResult result = WriteNamed(folder / name, fresh, end);
      EXPECT_TRUE(result.opened);
      EXPECT_EQ(result.status, end == WriteEnd::SizeLimit ? 1u : 0u);
      EXPECT_EQ(ReadFileBytes(real), end == WriteEnd::Succeeds ? fresh : old);
      EXPECT_EQ(FolderNames(folder.path()), names);
      EXPECT_EQ(FolderNames(folder / "sub"), std::vector<std::string>{"hop.bin"});
      for (const auto &[link_name, text] : links)
      {
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink(folder / link_name, error), text) << link_name;
      }
    }
}

// A link to a file that does not exist yet makes that file, through the link,
// only when the write succeeds; a link to a device is written in place; a loop
// of links fails to open with the system's reason and makes nothing.
TEST(BlobOpen, ALinkToNothingMakesItsFileAndALoopFails)
{
  TempFolder folder;
  ASSERT_EQ(symlink("made.bin", (folder / "dangling.bin").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (folder / "null.bin").c_str()), 0);
  ASSERT_EQ(symlink("loop2.bin", (folder / "loop.bin").c_str()), 0);
  ASSERT_EQ(symlink("loop.bin", (folder / "loop2.bin").c_str()), 0);
  const std::vector<std::string> links = {"dangling.bin", "loop.bin", "loop2.bin", "null.bin"};
  const Bytes fresh = SeededBytes(20000, 4);
  EXPECT_EQ(WriteNamed(folder / "dangling.bin", fresh, WriteEnd::Marked).status, 0u);
  EXPECT_EQ(FolderNames(folder.path()), links);
  EXPECT_EQ(WriteNamed(folder / "null.bin", fresh).status, 0u);
  EXPECT_EQ(FolderNames(folder.path()), links);
  const WriteResult loop = WriteNamed(folder / "loop.bin", fresh);
  EXPECT_FALSE(loop.opened);
  EXPECT_EQ(loop.reason, "UnableToOpenFile");
  EXPECT_EQ(loop.error_number, ELOOP);
  EXPECT_EQ(FolderNames(folder.path()), links);
  EXPECT_EQ(WriteNamed(folder / "dangling.bin", fresh).status, 0u);
  EXPECT_EQ(ReadFileBytes(folder / "made.bin"), fresh);
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "dangling.bin"));
}

// An existing file whose name is near the file system's limit is written
// over: the hidden name beside it is made of a shorter stem when the full one
// does not fit, cut where a character begins (before, the write failed with
// "File name too long" on names of 248 bytes and more).
TEST(BlobClose, AFileWithALongNameIsReplaced)
{
  TempFolder folder;
  const long limit = pathconf(folder.path().c_str(), _PC_NAME_MAX);
  if (limit < 255)
    GTEST_SKIP() << "names of 255 bytes do not fit here";
  std::string accents; // 127 two-byte characters: 254 bytes
  for (int i = 0; i < 127; i++)
    accents += "\xc3\xa9";
  const Bytes old = {'o', 'l', 'd'}, fresh = SeededBytes(5000, 5);
  for (const std::string &name :
       {std::string(248, 'n'), std::string(255, 'n'), accents, "a" + accents})
  {
    const std::string path = folder / name;
    for (const WriteEnd end : {WriteEnd::Marked, WriteEnd::Succeeds})
    {
      SCOPED_TRACE(std::to_string(name.size()) + " bytes");
      WriteFileBytes(path, old);
      std::vector<std::string> during;
      const WriteResult result =
          WriteNamed(path, fresh, end, [&] { during = FolderNames(folder.path()); });
      EXPECT_EQ(result.status, 0u);
      EXPECT_EQ(result.reason, "");
      EXPECT_EQ(ReadFileBytes(path), end == WriteEnd::Succeeds ? fresh : old);
      EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{name});
      // The hidden name: "." and the name's first whole characters, "." and
      // six more.
      ASSERT_EQ(during.size(), 2u);
      const std::string hidden = during[0] == name ? during[1] : during[0];
      ASSERT_GE(hidden.size(), 9u);
      const std::string stem = hidden.substr(1, hidden.size() - 8);
      EXPECT_LE(hidden.size(), static_cast<std::size_t>(limit));
      EXPECT_LT(stem.size(), name.size());
      EXPECT_EQ(name.compare(0, stem.size(), stem), 0);
      EXPECT_NE(name[stem.size()] & 0xC0, 0x80);
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

// Standard output whose reader has gone fails the write instead of ending
// the process with SIGPIPE, as a command's pipe does.
TEST(BlobClose, StandardOutputWithoutReaderFailsTheWrite)
{
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_NE(saved, -1);
  ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
  close(ends[1]);
  bool failed = false;
  {
    TestImage image;
    image.SetName("-");
    ImageInfo info{};
    if (OpenBlob(&info, image.get(), WriteBinaryBlobMode))
    {
      const Bytes block(1 << 16, 'x');
      for (int i = 0; i < 4; i++)
        WriteBlob(image.get(), block.size(), block.data());
      CloseBlob(image.get());
      failed = image->blob->status == 1;
      DetachBlob(image->blob);
    }
  }
  std::clearerr(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_TRUE(failed);
  // SIGPIPE is not left held back.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

// A command that exits before it has read everything fails the write with a
// reason; the process is not killed by SIGPIPE.
TEST(BlobClose, ACommandThatExitsEarlyFailsTheWrite)
{
  struct Case
  {
    const char *command;
    bool complete;
  };
  const Case cases[] = {{"|true", false}, {"|exit 3", false}, {"|cat >/dev/null", true}};
  const Bytes block(1 << 20, 'x');
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.command);
    TestImage image;
    image.SetName(c.command);
    ImageInfo info{};
    ASSERT_TRUE(OpenBlob(&info, image.get(), WriteBinaryBlobMode));
    // Give a command that ends at once the time to end.
    if (!c.complete)
      usleep(100000);
    for (int i = 0; i < 4; i++)
      WriteBlob(image.get(), block.size(), block.data());
    CloseBlob(image.get());
    EXPECT_EQ(image->blob->status, c.complete ? 0u : 1u);
    if (!c.complete)
    {
      EXPECT_EQ(image->exception.severity, BlobError);
    }
  }
}

// Test-only format records: one that reads from memory and one that does not.
class BlobMapping : public ::testing::Test
{
protected:
  void SetUp() override
  {
    RegisterQuarleInfo(AllocateQuarleInfo("BLOBMAPTEST"));
    QuarleInfo *streamed = AllocateQuarleInfo("BLOBSTREAMTEST");
    streamed->blob_support = 0;
    RegisterQuarleInfo(streamed);
  }
  void TearDown() override
  {
    UnregisterQuarleInfo("BLOBMAPTEST");
    UnregisterQuarleInfo("BLOBSTREAMTEST");
  }
};

TEST_F(BlobMapping, LargeFilesAreMappedAndRefuseWrites)
{
  TempFolder folder;
  struct MapCase
  {
    const char *format;
    std::size_t size;
    bool mapped;
  };
  const MapCase cases[] = {{"BLOBMAPTEST", 65536, false},
                           {"BLOBMAPTEST", 65537, true},
                           {"BLOBMAPTEST", 200000, true},
                           {"BLOBSTREAMTEST", 200000, false},
                           {"", 200000, false}};
  for (const MapCase &c : cases)
  {
    const std::size_t size = c.size;
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; i++)
      bytes[i] = static_cast<unsigned char>(i % 253);
    WriteFileBytes(folder / "large.dat", bytes);
    TestImage image;
    image.SetName(folder / "large.dat");
    ImageInfo info{};
    std::strcpy(info.format, c.format);
    ASSERT_TRUE(OpenBlob(&info, image.get(), ReadBinaryBlobMode));
    const bool mapped = c.mapped;
    EXPECT_EQ(image->blob->type, mapped ? MemoryStream : FileStream) << c.format << " " << size;
    EXPECT_EQ(image->blob->file_area != nullptr, mapped);
    EXPECT_EQ(image->blob->mapped, 0u);
    EXPECT_EQ(GetBlobSize(image.get()), static_cast<SignedSize>(size));
    if (mapped)
    {
      EXPECT_EQ(WriteBlobByte(image.get(), 1), 0u);
      EXPECT_EQ(WriteBlob(image.get(), 8, bytes.data()), 0u);
      EXPECT_EQ(WriteBlobMSBLong(image.get(), 1), 0u);
      EXPECT_EQ(SeekBlob(image.get(), static_cast<SignedSize>(size) + 1, SEEK_SET), -1);
      EXPECT_EQ(SeekBlob(image.get(), 1000, SEEK_SET), 1000);
    }
    else
      EXPECT_EQ(SeekBlob(image.get(), 1000, SEEK_SET), 1000);
    Bytes tail(size - 1000);
    EXPECT_EQ(ReadBlob(image.get(), tail.size(), tail.data()), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.begin() + 1000));
    CloseBlob(image.get());
    EXPECT_EQ(image->blob->type, UndefinedStream);
    EXPECT_EQ(image->blob->file_area, nullptr);
  }
}

// A file opened once for a read: detection's bytes, then the decoder's blob
// on the same descriptor, which only the same options and name may take.
TEST(BlobReadScope, TheDecodersOpenTakesTheFileDetectionOpened)
{
  TempFolder folder;
  const std::string name = folder / "picture.dat";
  WriteFileBytes(name, Bytes{'Q', 'T', 'S', 'T', 1, 2, 3});
  ImageInfo info{}, other{};
  int held = -1;
  {
    FileReadScope scope(&info);
    unsigned char head[4] = {};
    ASSERT_EQ(scope.Open(name.c_str(), head, sizeof(head)), 4);
    EXPECT_EQ(std::memcmp(head, "QTST", 4), 0);
    ASSERT_TRUE(scope.IsOpen());
    // Gone from its folder, the file is still the one read.
    ASSERT_EQ(unlink(name.c_str()), 0);
    EXPECT_EQ(FileReadScope::Take(&other, name.c_str()), -1);
    EXPECT_EQ(FileReadScope::Take(&info, (name + "x").c_str()), -1);
    {
      // An inner read's scope hides the outer one.
      FileReadScope inner(&other);
      EXPECT_EQ(FileReadScope::Take(&info, name.c_str()), -1);
    }
    TestImage image;
    image.SetName(name);
    ASSERT_TRUE(OpenBlob(&info, image.get(), ReadBinaryBlobMode));
    EXPECT_FALSE(scope.IsOpen());
    EXPECT_EQ(image->blob->type, FileStream);
    unsigned char bytes[8] = {};
    EXPECT_EQ(ReadBlob(image.get(), sizeof(bytes), bytes), 7u);
    EXPECT_EQ(bytes[6], 3);
    CloseBlob(image.get());
    // Nothing left to take: a second open goes by the name.
    EXPECT_EQ(FileReadScope::Take(&info, name.c_str()), -1);
    WriteFileBytes(name, Bytes{'A', 'B'});
    // The lowest free descriptor number, which the open below takes.
    held = dup(0);
    ASSERT_NE(held, -1);
    close(held);
    unsigned char head2[4] = {};
    EXPECT_EQ(scope.Open(name.c_str(), head2, sizeof(head2)), 2);
  }
  // The descriptor no blob took is closed with the scope: the lowest free
  // number is the one it held.
  const int next = dup(0);
  EXPECT_EQ(next, held);
  close(next);
  // Only regular files are held: a folder or a missing name is not.
  FileReadScope scope(&info);
  unsigned char head[4];
  EXPECT_EQ(scope.Open(folder.path().c_str(), head, sizeof(head)), -1);
  EXPECT_EQ(scope.Open((folder / "missing").c_str(), head, sizeof(head)), -1);
  EXPECT_FALSE(scope.IsOpen());
}

TEST(BlobRecord, SharedRecordsCloseAtTheLastReference)
{
  TempFolder folder;
  TestImage first;
  Image second{};
  second.blob = ReferenceBlob(first->blob);
  EXPECT_EQ(first->blob->reference_count, 2);
  first.SetName(folder / "shared.dat");
  ImageInfo info{};
  ASSERT_TRUE(OpenBlob(&info, first.get(), WriteBinaryBlobMode));
  WriteBlobLSBShort(&second, 0x0102);
  DestroyBlobInfo(&second);
  EXPECT_EQ(second.blob, first->blob);
  EXPECT_EQ(first->blob->reference_count, 1);
  EXPECT_EQ(first->blob->type, FileStream);
  DestroyBlobInfo(first.get()); // closes the file: the bytes are out
  EXPECT_EQ(first->blob, nullptr);
  EXPECT_EQ(ReadFileBytes(folder / "shared.dat"), (Bytes{0x02, 0x01}));
}

TEST(BlobRecord, CloneAndDetachKeepWhatTheyShould)
{
  BlobInfo blob;
  GetBlobInfo(&blob);
  EXPECT_EQ(blob.quantum, 65541u);
  EXPECT_EQ(blob.signature, QuarleSignature);
  unsigned char area[4] = {};
  AttachBlob(&blob, area, sizeof(area));
  blob.size = 4;
  blob.status = 1;
  blob.eof = 1;
  BlobInfo *clone = CloneBlobInfo(&blob);
  EXPECT_EQ(clone->data, area);
  EXPECT_EQ(clone->type, MemoryStream);
  EXPECT_EQ(clone->reference_count, 1);
  EXPECT_EQ(clone->semaphore, nullptr);
  Image holder{};
  holder.blob = clone;
  DestroyBlobInfo(&holder);
  EXPECT_EQ(holder.blob, nullptr);
  DetachBlob(&blob);
  EXPECT_EQ(blob.type, UndefinedStream);
  EXPECT_EQ(blob.data, nullptr);
  EXPECT_EQ(blob.length, 0u);
  EXPECT_EQ(blob.eof, 0u);
  EXPECT_EQ(blob.extent, 4u);
  EXPECT_EQ(blob.size, 4);
  EXPECT_EQ(blob.status, 1u);
}

TEST(BlobSwap, WordsAreReversedAndTailsKept)
{
  unsigned char longs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  SwapLongBytes(longs, sizeof(longs));
  EXPECT_EQ(Bytes(longs, longs + 10), (Bytes{4, 3, 2, 1, 8, 7, 6, 5, 9, 10}));
  unsigned char shorts[] = {1, 2, 3, 4, 5};
  SwapShortBytes(shorts, sizeof(shorts));
  EXPECT_EQ(Bytes(shorts, shorts + 5), (Bytes{2, 1, 4, 3, 5}));
}
} // namespace
