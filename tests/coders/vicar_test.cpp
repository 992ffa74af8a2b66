// VICAR coder: label scanning, case of keywords, the label length, the
// written label and hostile labels.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "coders/fixed_codec.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
// Feeds the VICAR reader hand-made labels followed by raw one-byte samples, and compares the label
// the writer makes with the exact text expected. Label pads its text to a given length, so that
// samples appended to it start where LBLSIZE says they do; several hostile cases break that
// agreement or the sizes. Read decodes from memory, and the writer test passes the bytes of its
// encoded file back through it.
ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("VICAR", bytes, exception.get());
}

// The resize also cuts, so size must be at least the length of the text or the last keywords are
// lost.
std::string Label(const std::string &text, std::size_t size)
{
  std::string label = text;
  label.resize(size, ' ');
  return label;
}

// In the third case NS=9 and LBLSIZE=7 come after both sizes are known and must have no effect:
// the image stays 3 wide and its data starts at 1024.
TEST(VICARReader, LabelsSetSizeAndDataOffset)
{
  struct Case
  {
    const char *name;
    std::string label;
  } cases[] = {
      {"plain", Label("LBLSIZE=1024 FORMAT='BYTE' NL=2 NS=3", 1024)},
      {"lower case, spaces around =", Label("lblsize = 1024  nl=2 ns = 3", 1024)},
      {"scan ends with both sizes", Label("LBLSIZE=1024 NL=2 NS=3 NS=9 LBLSIZE=7", 1024)},
      {"other names", Label("Label_RECORDS=1024 LINES=2 RECORD_BYTES=3", 1024)},
  };
  // Pixel (0, 0) must be 1, which proves the data offset; pixel (2, 1) is sample 1 x 3 + 2 = 5,
  // value 6, which proves the row length.
  const std::string pixels = "\x01\x02\x03\x04\x05\x06";
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image = Read(c.label + pixels, exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(exception.reason(), "");
    EXPECT_EQ(image->columns, 3u);
    EXPECT_EQ(image->rows, 2u);
    EXPECT_EQ(AcquireOnePixel(image.get(), 0, 0, exception.get()).red, 1);
    EXPECT_EQ(AcquireOnePixel(image.get(), 2, 1, exception.get()).red, 6);
  }
}

TEST(VICARReader, HostileLabelsFailCleanly)
{
  const HostileInput cases[] = {
      {"no sizes", Label("LBLSIZE=64 FORMAT='BYTE'", 64) + "abcdef", "NegativeOrZeroImageSize"},
      {"quoted size", Label("LBLSIZE=64 NS='3' NL=2", 64) + "abcdef", "NegativeOrZeroImageSize"},
      {"overflow", Label("LBLSIZE=64 NS=99999999999999999999999 NL=2", 64) + "abcdef",
       "ImproperImageHeader"},
      {"label past the data", Label("LBLSIZE=999999 NS=3 NL=2", 64), "UnexpectedEndOfFile"},
      {"huge, tiny data", Label("LBLSIZE=64 NS=100000 NL=100000", 64) + "ab",
       "InsufficientImageDataInFile"},
  };
  ExpectHostileInputsFail(ReadVICARImage, "VICAR", cases);
  // An empty file gives no image and no error.
  ScopedException exception;
  EXPECT_EQ(Read("", exception), nullptr);
  // The severity is still the one of an exception that nothing was reported to.
  EXPECT_EQ(exception.record.severity, UndefinedException);
}

TEST(VICARWriter, LabelAndRoundTrip)
{
  ImageListPtr image = MakeImage(3, 2, Kind::Direct);
  for (long y = 0; y < 2; y++)
  {
    // Hands out one row for writing; the sync must follow before the next row is asked for. The
    // values are 1, 41, 81, 121, 161 and 201, the bytes 01 to C9 expected in the file.
    PixelPacket *q = GetImagePixels(image.get(), 0, y, 3, 1);
    for (int x = 0; x < 3; x++)
      q[x].red = q[x].green = q[x].blue = static_cast<Quantum>(40 * (y * 3 + x) + 1);
    EXPECT_TRUE(SyncImagePixels(image.get()));
  }
  TempDir path_dir;
  const std::string path = path_dir.File("path.vicar");
  ASSERT_TRUE(EncodeToFile("VICAR", image.get(), path));
  const std::string bytes = ReadBytes(path).text();
  ASSERT_EQ(bytes.size(), 2053u + 6u);
  const std::string text = "LBLSIZE=2053 FORMAT='BYTE' TYPE='IMAGE' BUFSIZE=20000 DIM=2 EOL=0 "
                           "RECSIZE=3 ORG='BSQ' NL=2 NS=3 NB=1 N1=0 N2=0 N3=0 N4=0 NBB=0 NLB=0 "
                           "TASK='Pictorvane'";
  EXPECT_EQ(bytes.substr(0, text.size()), text);
  // The text ends with a zero byte, the label's last byte, 2052, is a space, and the samples start
  // at 2053.
  EXPECT_EQ(bytes[text.size()], '\0');
  EXPECT_EQ(bytes[2052], ' ');
  EXPECT_EQ(bytes.substr(2053), std::string("\x01\x29\x51\x79\xA1\xC9"));
  // Seven bytes suffice for the test, the length of "LBLSIZE".
  EXPECT_TRUE(IsVICAR(reinterpret_cast<const unsigned char *>(bytes.data()), 7));
  ScopedException exception;
  ImageListPtr read = Read(bytes, exception);
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_EQ(exception.reason(), "");
  EXPECT_EQ(read->columns, 3u);
  EXPECT_EQ(AcquireOnePixel(read.get(), 2, 1, exception.get()).red, 0xC9);
}
} // namespace
