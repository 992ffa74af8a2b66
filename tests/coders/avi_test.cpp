// AVI reader: plain and run-length frames with their row strides, palettes,
// unsupported compressions and chunks, and hostile chunk sizes. The files are
// built here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/coders/bitmap_bytes.h"
#include "coders/bmp_codec.h"
#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace avi_test
{

using namespace bitmap_bytes;
using namespace coder_fixtures;
using namespace std::string_literals;

namespace
{
ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("AVI", bytes, exception.get());
}

// "red,green,blue" of one pixel.
std::string Pixel(const Image *image, long x, long y)
{
  const std::string text = PixelText(image, x, y);
  return text.substr(0, text.rfind(','));
}

std::string Chunk(const std::string &id, const std::string &data)
{
  return id + LE32(static_cast<std::uint32_t>(data.size())) + data +
         std::string(data.size() & 1, '\0');
}

struct Stream
{
  int width, height;
  unsigned bits;
  std::string compression; // four characters
  std::string palette;     // 4-byte entries
};

// A RIFF AVI file with one video stream and the given chunks in its movie list.
std::string AVIFile(const Stream &stream, const std::vector<std::string> &movie,
                    const std::string &extra = "")
{
  std::string avih;
  for (int i = 0; i < 14; i++)
    avih += LE32(i == 4   ? static_cast<std::uint32_t>(movie.size())
                 : i == 8 ? static_cast<std::uint32_t>(stream.width)
                 : i == 9 ? static_cast<std::uint32_t>(stream.height)
                          : 0);
  const std::string strh = "vids"
                           "RLE " +
                           std::string(48, '\0');
  const std::string strf =
      LE32(40) + LE32(static_cast<std::uint32_t>(stream.width)) +
      LE32(static_cast<std::uint32_t>(stream.height)) + LE16(1) + LE16(stream.bits) +
      stream.compression + LE32(0) + LE32(3780) + LE32(3780) +
      LE32(static_cast<std::uint32_t>(stream.palette.size() / 4)) + LE32(0) + stream.palette;
  std::string frames;
  for (const std::string &chunk : movie)
    frames += chunk;
  const std::string header =
      Chunk("LIST", "hdrl" + Chunk("avih", avih) +
                        Chunk("LIST", "strl" + Chunk("strh", strh) + Chunk("strf", strf)));
  return Chunk("RIFF", "AVI " + header + extra + Chunk("LIST", "movi" + frames) +
                           Chunk("idx1", std::string(16, '\0')));
}

// 256 entries: entry i is red i, green 255 - i, blue 7.
std::string Palette()
{
  std::string palette;
  for (int i = 0; i < 256; i++)
    palette += Entry(static_cast<unsigned>(i), static_cast<unsigned>(255 - i), 7);
  return palette;
}

const std::string kRGB("\0\0\0\0", 4), kRLE8("\x01\0\0\0", 4);

TEST(AVIReader, FramesAndStrides)
{
  // Three plain 8-bit frames of 4x2, each filled with its own index.
  std::vector<std::string> movie;
  for (char k = 1; k <= 3; k++)
    movie.push_back(Chunk("00db", std::string(8, k)));
  ScopedException exception;
  ImageListPtr image = Read(AVIFile({4, 2, 8, kRGB, Palette()}, movie), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 3u);
  for (Image *frame = image.get(); frame != nullptr; frame = frame->next)
  {
    EXPECT_EQ(frame->columns, 4u);
    EXPECT_EQ(frame->rows, 2u);
    const unsigned k = static_cast<unsigned>(frame->scene + 1);
    EXPECT_EQ(Pixel(frame, 3, 1), std::to_string(k) + "," + std::to_string(255 - k) + ",7");
  }
  EXPECT_DOUBLE_EQ(image->x_resolution, 37.8);
  image.reset();
  struct Case
  {
    const char *name;
    Stream stream;
    std::string chunk;
    long x, y;
    const char *pixel;
  } cases[] = {
      // Width 3 at 8 bits: plain rows 4 bytes apart, the bottom row first.
      {"plain 8 bit",
       {3, 2, 8, kRGB, Palette()},
       Chunk("00db", "\x01\x02\x03\0\x04\x05\x06\0"s),
       0,
       0,
       "4,251,7"},
      // Run-length rows hold 3 indexes each.
      {"run-length 8 bit",
       {3, 2, 8, kRLE8, Palette()},
       Chunk("00dc", "\x03\x09\x00\x00\x00\x03\x0a\x0b\x0c\x00\x00\x01"s),
       2,
       0,
       "12,243,7"},
      // Width 3 at 16 bits: rows of 6 bytes and 2 of padding, 5-5-5 words.
      {"plain 16 bit",
       {3, 2, 16, kRGB, ""},
       Chunk("00db", std::string(8, '\0') + "\x00\x00\x00\x00\x1f\x00\0\0"s),
       2,
       0,
       "0,0,248"},
      {"plain 24 bit, no palette",
       {1, 1, 24, kRGB, ""},
       Chunk("00db", "\x01\x02\x03\0"s),
       0,
       0,
       "3,2,1"},
      {"plain 4 bit, 16 entries",
       {2, 1, 4, kRGB, Palette().substr(0, 64)},
       Chunk("00db", "\x2f\0\0\0"s),
       1,
       0,
       "15,240,7"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException one;
    image = Read(AVIFile(c.stream, {c.chunk}), one);
    ASSERT_NE(image, nullptr) << one.reason();
    EXPECT_EQ(one.record.severity, UndefinedException) << one.reason();
    EXPECT_EQ(Pixel(image.get(), c.x, c.y), c.pixel);
    image.reset();
  }
}

TEST(AVIReader, UnsupportedChunksAndCompressions)
{
  // A chunk the reader does not know is passed over with a warning.
  ScopedException exception;
  ImageListPtr image =
      Read(AVIFile({1, 1, 24, kRGB, ""}, {Chunk("00db", "\x01\x02\x03\0"s)}, Chunk("ISFT", "tool")),
           exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(exception.record.severity, CorruptImageWarning);
  EXPECT_EQ(exception.reason(), "AVI chunk ISFT not yet supported");
  image.reset();
  struct Case
  {
    const char *name;
    std::string bytes;
    const char *reason;
  } cases[] = {
      {"MJPG", AVIFile({2, 2, 24, "MJPG", ""}, {Chunk("00dc", "\xff\xd8"), Chunk("00dc", "x")}),
       "AVI compression MJPG not yet supported"},
      {"no frames", AVIFile({2, 2, 24, kRGB, ""}, {}), "NotAnAVIImageFile"},
      {"not RIFF", "RIFX" + AVIFile({2, 2, 24, kRGB, ""}, {}).substr(4), "NotAnAVIImageFile"},
      {"7 bits", AVIFile({1, 1, 7, kRGB, ""}, {Chunk("00db", "abcd")}), "NotAnAVIImageFile"},
      {"frame shorter than its rows", AVIFile({2, 2, 24, kRGB, ""}, {Chunk("00db", "abcd")}),
       "InsufficientImageDataInFile"},
      {"huge plain frame", AVIFile({100000, 100000, 32, kRGB, ""}, {Chunk("00db", "abcd")}),
       "InsufficientImageDataInFile"},
      {"zero width", AVIFile({0, 0, 8, kRGB, ""}, {Chunk("00db", "abcd")}),
       "NegativeOrZeroImageSize"},
  };
  for (const Case &c : cases)
  {
    ScopedException failed;
    image = Read(c.bytes, failed);
    EXPECT_EQ(image, nullptr) << c.name;
    EXPECT_EQ(failed.reason(), c.reason) << c.name;
    EXPECT_GE(failed.record.severity, CorruptImageError) << c.name;
    image.reset();
  }
  // A last frame cut short keeps the rows it has; a palette claimed longer
  // than its chunk is read as far as the chunk goes.
  std::string cut = AVIFile({3, 2, 8, kRGB, Palette().substr(0, 8)},
                            {Chunk("00db", "\x01\x01\x01\0\x01\x01\x01\0"s)});
  cut.replace(cut.find("strf") + 8 + 32, 4, LE32(200));
  cut.resize(cut.size() - 24 - 3);
  ScopedException partial;
  image = Read(cut, partial);
  ASSERT_NE(image, nullptr) << partial.reason();
  EXPECT_EQ(partial.reason(), "UnexpectedEndOfFile");
  EXPECT_EQ(Pixel(image.get(), 0, 1), "1,254,7");
}

// RIFF files of other forms (WebP pictures, WAVE sounds) share the AVI
// signature: found by their bytes they are a format no decoder knows, named
// as AVI they are not AVI files. A WebP file of Pillow's reads the same way.
TEST(AVIReader, OtherRIFFFormsAreNotAVI)
{
  TempDir dir;
  struct Case
  {
    const char *name;
    std::string bytes;
    const char *form;
  };
  std::vector<Case> cases = {
      {"webp", "RIFF" + LE32(12) + "WEBPVP8L" + LE32(0), "WEBP"},
      {"wave", "RIFF" + LE32(12) + "WAVEfmt " + LE32(0), "WAVE"},
  };
  const std::string pillow = dir.File("pillow.webp");
  if (RunTool("/usr/bin/python3 -c \"from PIL import Image; "
              "Image.new('RGB', (5, 3), (200, 10, 10)).save('" +
              pillow + "', 'WEBP')\""))
    cases.push_back({"pillow", ReadBytes(pillow).text(), "WEBP"});
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".dat");
    WriteBytes(path, Bytes(c.bytes));
    ScopedException detected;
    EXPECT_EQ(ReadNamed(path, detected.get()), nullptr);
    EXPECT_EQ(detected.record.severity, MissingDelegateError);
    EXPECT_EQ(detected.reason(), "NoDecodeDelegateForThisImageFormat");
    EXPECT_STREQ(detected.record.description, (std::string(c.form) + ":" + path).c_str());
    ScopedException named;
    EXPECT_EQ(ReadNamed("avi:" + path, named.get()), nullptr);
    EXPECT_EQ(named.record.severity, CorruptImageError);
    EXPECT_EQ(named.reason(), "NotAnAVIImageFile");
  }
  // An AVI file still reads by its bytes alone.
  const std::string avi = dir.File("frames.dat");
  WriteBytes(avi, Bytes(AVIFile({1, 1, 24, kRGB, ""}, {Chunk("00db", "\x01\x02\x03\0"s)})));
  ScopedException exception;
  ImageListPtr image = ReadNamed(avi, exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_STREQ(image->format, "AVI");
}
} // namespace
} // namespace avi_test
