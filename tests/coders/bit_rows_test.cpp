// The one-bit coders WBMP, OTB and XBM: header layouts, bit order and
// polarity, round trips, netpbm interchange both ways, hostile headers, and
// the X server formats that always refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/scoped_env.h"

namespace bit_rows_test
{
namespace
{
using Bytes = std::string;

// Outcome of one Decode call. The image is owned here, and the reason is a string of its own, so
// both stay usable after Decode has destroyed its exception and image info.
struct Result
{
  ImagePtr image;
  std::string reason;
  ExceptionType severity = UndefinedException;
};

// Decodes bytes as the tag; the caller destroys the image.
Result Decode(const char *tag, const Bytes &bytes, bool ping = false)
{
  // Every call builds its own exception and info, so no error or setting carries over from one
  // decode to the next. Callers have to test the image for null before using it, as a refused file
  // gives only a reason and a severity.
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->format, MaxTextSize, "%s", tag);
  std::snprintf(info->filename, MaxTextSize, "%s:memory", tag);
  info->ping = ping;
  Result result;
  result.image.reset(BlobToImage(info, bytes.data(), bytes.size(), &exception));
  // An untouched exception has a null reason, which must not reach std::string; it becomes "". The
  // copy has to come before DestroyExceptionInfo below.
  result.reason = exception.reason != nullptr ? exception.reason : "";
  result.severity = exception.severity;
  DestroyImageInfo(info);
  DestroyExceptionInfo(&exception);
  return result;
}

// Encodes image as the tag under the file name; empty on failure.
Bytes Encode(const char *tag, Image *image, const char *filename = "picture")
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->format, MaxTextSize, "%s", tag);
  // The caller's image is changed here: its format and filename keep the new values after the
  // call. The pixels are left to the coder.
  std::snprintf(image->format, MaxTextSize, "%s", tag);
  std::snprintf(image->filename, MaxTextSize, "%s", filename);
  std::snprintf(info->filename, MaxTextSize, "%s", filename);
  std::size_t length = 0;
  void *blob = ImageToBlob(info, image, &length, &exception);
  // The blob is copied with its length because encoded data may hold zero bytes. The exception is
  // dropped at the end, so a caller who wants the cause of an empty result has to look in
  // image->exception.
  Bytes bytes = blob != nullptr ? Bytes(static_cast<const char *>(blob), length) : Bytes();
  ReleaseMemory(&blob);
  DestroyImageInfo(info);
  DestroyExceptionInfo(&exception);
  return bytes;
}

// An image from a text of '#' (black) and '.' (white) rows.
Image *FromText(const std::vector<std::string> &rows)
{
  // One gray byte per pixel, row after row: '#' gives 0 and any other character 255. The size is
  // taken from rows[0], so there must be at least one row and all rows must be equally long, or
  // the buffer would not match the stated size.
  std::string gray;
  for (const std::string &row : rows)
    for (const char c : row)
      gray += c == '#' ? '\0' : '\xff';
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // The map "I" with CharPixel means a single intensity byte per pixel. The result is a raw
  // pointer that the caller owns; the tests wrap it in an ImagePtr at once.
  Image *image =
      ConstituteImage(rows[0].size(), rows.size(), "I", CharPixel, gray.data(), &exception);
  DestroyExceptionInfo(&exception);
  return image;
}

// The pixels as '#' (dark) and '.' (light) rows.
std::vector<std::string> ToText(Image *image)
{
  std::vector<std::string> rows;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    // Pixels are fetched one row at a time and turned into text before the next fetch. If a fetch
    // returns null, the row stays an empty string, so the comparison in the test fails instead of
    // the loop reading through null.
    const PixelPacket *p = AcquireImagePixels(image, 0, y, image->columns, 1, &exception);
    std::string row;
    // Red alone is enough for black and white images; values 0 to 127 count as dark.
    for (unsigned long x = 0; p != nullptr && x < image->columns; x++)
      row += p[x].red < 128 ? '#' : '.';
    rows.push_back(row);
  }
  DestroyExceptionInfo(&exception);
  return rows;
}

// 20 columns are not a multiple of 8, so each row takes 3 bytes with 4 bits of padding in the
// last. The rows differ from one another and are not symmetric, so swapped rows or reversed bits
// change the text.
const std::vector<std::string> kPicture = {
    "#..........#.......#",
    ".#........#.#......#",
    "..########...#######",
};

TEST(WBMP, HeaderBitsAndPolarity)
{
  // An 8x1 image whose data byte 0x80 has a white first pixel.
  Result read = Decode("WBMP", Bytes("\0\0\x08\x01\x80", 5));
  ASSERT_NE(read.image, nullptr) << read.reason;
  EXPECT_EQ(read.image->storage_class, PseudoClass);
  EXPECT_EQ(read.image->colors, 2u);
  // 0x80 is 1000 0000 in binary. The highest bit is the leftmost pixel and a set bit is white,
  // hence one '.' and seven '#'.
  EXPECT_EQ(ToText(read.image.get())[0], ".#######");
  EXPECT_EQ(Encode("WBMP", read.image.get()), Bytes("\0\0\x08\x01\x80", 5));

  // A width of 200 takes two 7-bit groups: 0x81 0x48.
  ImagePtr wide(FromText({std::string(200, '.')}));
  // 200 = 1 * 128 + 72. The first byte is 1 with the continuation bit 0x80 set, the second is 72 =
  // 0x48, and the height 1 follows. The 200 pixels then fill exactly 25 bytes.
  const Bytes bytes = Encode("WBMP", wide.get());
  EXPECT_EQ(bytes.substr(0, 5), Bytes("\0\0\x81\x48\x01", 5));
  EXPECT_EQ(bytes.size(), 5u + 25u);
}

TEST(WBMP, RoundTripKeepsPixelsAndTheCallersImage)
{
  ImagePtr image(FromText(kPicture));
  // Encode works on the caller's own image, so a writer that turned it into a two-color palette
  // image and left it so would show up in the storage class.
  const ClassType before = image->storage_class;
  const Bytes bytes = Encode("WBMP", image.get());
  EXPECT_EQ(image->storage_class, before);
  Result read = Decode("WBMP", bytes);
  ASSERT_NE(read.image, nullptr);
  EXPECT_EQ(ToText(read.image.get()), kPicture);
}

TEST(WBMP, RefusesWhatIsNotLevelZero)
{
  // In "integer past 32 bits" the five groups hold 5 + 4 * 7 = 33 significant bits. The six-byte
  // integer has the small value 1 and is refused for its length. 0x87 0xff 0xff 0x7f is 16777215,
  // used for both width and height against one byte of data. "short rows" needs three bytes for
  // 8x3 and has one.
  struct Case
  {
    const char *name;
    Bytes bytes;
    const char *reason;
  } cases[] = {
      {"type 1", Bytes("\x01\0\x08\x01\x80", 5), "OnlyLevelZerofilesSupported"},
      {"one byte", Bytes("\0", 1), "NotAWBMPImageFile"},
      {"zero width", Bytes("\0\0\0\x01\x80", 5), "NotAWBMPImageFile"},
      {"integer past 32 bits", Bytes("\0\0\x9f\xff\xff\xff\x7f\x01", 8), "CorruptWBMPimage"},
      {"six-byte integer", Bytes("\0\0\x80\x80\x80\x80\x80\x01\x01", 9), "CorruptWBMPimage"},
      {"size the data cannot hold", Bytes("\0\0\x87\xff\xff\x7f\x87\xff\xff\x7f\0", 11),
       "InsufficientImageDataInFile"},
      {"short rows", Bytes("\0\0\x08\x03\x80", 5), "InsufficientImageDataInFile"},
  };
  for (const Case &c : cases)
  {
    Result read = Decode("WBMP", c.bytes);
    EXPECT_EQ(read.image, nullptr) << c.name;
    EXPECT_EQ(read.reason, c.reason) << c.name;
  }
}

TEST(OTB, SizesAreBytesOrWords)
{
  ImagePtr small(FromText({std::string(72, '.')}));
  // Width 72 = 0x48 and height 1 each fit in one byte, after a first byte of 0; the last byte is
  // the depth.
  EXPECT_EQ(Encode("OTB", small.get()).substr(0, 4), Bytes("\0\x48\x01\x01", 4));
  small.reset();
  ImagePtr large(FromText({std::string(300, '#')}));
  const Bytes bytes = Encode("OTB", large.get());
  // 300 = 0x012c does not fit in one byte, so the first byte becomes 0x10 and both sizes take two
  // bytes, high byte first. The height does so too, although it is only 1.
  EXPECT_EQ(bytes.substr(0, 6), Bytes("\x10\x01\x2c\x00\x01\x01", 6));
  Result read = Decode("OTB", bytes);
  ASSERT_NE(read.image, nullptr) << read.reason;
  EXPECT_EQ(read.image->columns, 300u);
  EXPECT_EQ(ToText(read.image.get())[0], std::string(300, '#'));
  large.reset();

  ImagePtr image(FromText(kPicture));
  Result back = Decode("OTB", Encode("OTB", image.get()));
  ASSERT_NE(back.image, nullptr);
  EXPECT_EQ(ToText(back.image.get()), kPicture);
  image.reset();

  // With ping set, the header has to be enough to give an image with its size.
  Result ping = Decode("OTB", Bytes("\0\x08\x01\x01\x80", 5), true);
  ASSERT_NE(ping.image, nullptr);
  EXPECT_EQ(ping.image->columns, 8u);

  // Same file as above except for the depth byte, 2 instead of 1, so the refusal can only come
  // from the depth.
  Result depth = Decode("OTB", Bytes("\0\x08\x01\x02\x80", 5));
  EXPECT_EQ(depth.image, nullptr);
  EXPECT_EQ(depth.reason, "OnlyLevelZerofilesSupported");
  Result empty = Decode("OTB", Bytes("\0\0\x01\x01", 4));
  EXPECT_EQ(empty.reason, "NotAOTBImageFile");
}

TEST(XBM, ReadsX11AndX10Forms)
{
  Result x11 = Decode("XBM", "#define a_width 8\n#define a_height 1\n"
                             "static char a_bits[] = {\n  0x01, };\n");
  ASSERT_NE(x11.image, nullptr) << x11.reason;
  // XBM runs the other way from WBMP: the lowest bit is the leftmost pixel and a set bit is black,
  // so 0x01 darkens pixel 0.
  EXPECT_EQ(ToText(x11.image.get())[0], "#.......");

  // 8 columns in X10: one word per row, its high byte the padding.
  Result padded = Decode("XBM", "#define b_width 8\n#define b_height 2\n"
                                "static short b_bits[] = {\n 0xff01, 0x0080 };\n");
  ASSERT_NE(padded.image, nullptr) << padded.reason;
  // Each word gives its low byte only: 0x01 sets pixel 0 of the first row and 0x80 pixel 7 of the
  // second. If the padding 0xff were taken for data, the second row would come out all dark.
  EXPECT_EQ(ToText(padded.image.get()), (std::vector<std::string>{"#.......", ".......#"}));

  // 12 columns in X10: both bytes of each word, low byte first.
  Result twelve = Decode("XBM", "#define c_width 12\n#define c_height 2\n"
                                "static short c_bits[] = {\n 0x0801, 0x0f00 };\n");
  ASSERT_NE(twelve.image, nullptr) << twelve.reason;
  // 0x0801 gives the bytes 0x01 and 0x08: bit 0 is pixel 0, and bit 3 of the second byte is pixel
  // 8 + 3 = 11. 0x0f00 gives 0x00 and 0x0f, which are pixels 8 to 11.
  EXPECT_EQ(ToText(twelve.image.get()), (std::vector<std::string>{"#..........#", "........####"}));
}

TEST(XBM, WriterLayout)
{
  // The array names come from the file's base name, made a C identifier.
  ScratchFolder scratch;
  // The base name "9 lives-x" must become "_9_lives_x": an underscore goes before the leading
  // digit, and the space and the hyphen are replaced.
  const std::string path = scratch.path() + "/9 lives-x.xbm";
  ImagePtr image(FromText({std::string(20, '#')}));
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->filename, MaxTextSize, "%s", path.c_str());
  std::snprintf(image->filename, MaxTextSize, "%s", path.c_str());
  ASSERT_TRUE(WriteImage(info, image.get())) << image->exception.reason;
  DestroyImageInfo(info);
  std::ifstream in(path, std::ios::binary);
  const Bytes text((std::istreambuf_iterator<char>(in)), {});
  // Twenty black pixels are two full bytes and the low four bits of a third, 0x0F; the padding
  // bits stay clear.
  EXPECT_EQ(text, "#define _9_lives_x_width 20\n#define _9_lives_x_height 1\n"
                  "static char _9_lives_x_bits[] = {\n  0xFF, 0xFF, 0x0F, };\n");
  image.reset();

  // A line break after every twelfth value.
  ImagePtr tall(FromText(std::vector<std::string>(13, "#")));
  // Thirteen rows of one pixel give thirteen values of 0x01, so exactly one lands on the second
  // line.
  const Bytes lines = Encode("XBM", tall.get());
  EXPECT_NE(lines.find("0x01, 0x01, \n  0x01, };\n"), Bytes::npos) << lines;
  tall.reset();

  ImagePtr picture(FromText(kPicture));
  Result back = Decode("XBM", Encode("XBM", picture.get()));
  ASSERT_NE(back.image, nullptr) << back.reason;
  EXPECT_EQ(ToText(back.image.get()), kPicture);
}

TEST(XBM, RefusesBrokenText)
{
  // The third case has nothing before "_width" to serve as a name. A 16x2 image needs four values,
  // and the last case ends after three without a closing brace.
  struct Case
  {
    const char *name;
    Bytes text;
    const char *reason;
  } cases[] = {
      {"no height", "#define a_width 8\nstatic char a_bits[] = {\n 0x01 };\n", "NotAXBMImageFile"},
      {"no array", "#define a_width 8\n#define a_height 1\n", "NotAXBMImageFile"},
      {"short name", "#define _width 8\n#define a_height 1\nstatic char a_bits[] = {\n 0x01 };\n",
       "NotAXBMImageFile"},
      {"size past the data",
       "#define a_width 90000\n#define a_height 90000\n"
       "static char a_bits[] = {\n 0x01 };\n",
       "InsufficientImageDataInFile"},
      {"values missing at the end",
       "#define a_width 16\n#define a_height 2\n"
       "static char a_bits[] = {\n 0x01, 0x02, 0x03, \n",
       "UnexpectedEndOfFile"},
  };
  for (const Case &c : cases)
  {
    Result read = Decode("XBM", c.text);
    EXPECT_EQ(read.image, nullptr) << c.name;
    EXPECT_EQ(read.reason, c.reason) << c.name;
  }
  // Every cut of a good file fails or reads, never past the data.
  ImagePtr picture(FromText(kPicture));
  const Bytes good = Encode("XBM", picture.get());
  picture.reset();
  // The result is not checked, since a cut behind the last value may still read while an earlier
  // one may not. What counts is that each decode returns.
  for (std::size_t cut = 1; cut < good.size(); cut++)
  {
    Result read = Decode("XBM", good.substr(0, cut));
  }
}

// Runs a command in a scratch folder; its exit status.
int RunShell(const std::string &command)
{
  // The working directory is not changed, so callers write the scratch path into the command. The
  // value is what std::system returns, not a plain exit code on POSIX; compare it with 0 only.
  return std::system(command.c_str());
}

TEST(BitmapInterchange, NetpbmReadsOursAndWeReadNetpbms)
{
  ScratchFolder scratch;
  const std::string dir = scratch.path();
  ImagePtr image(FromText(kPicture));
  // Ours through netpbm's readers, back to a plain PBM compared as text.
  for (const auto &[tag, tool] : {std::pair{"XBM", "xbmtopbm"}, std::pair{"WBMP", "wbmptopbm"}})
  {
    const Bytes bytes = Encode(tag, image.get(), (dir + "/ours").c_str());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool opens it.
    std::ofstream(dir + "/ours", std::ios::binary) << bytes;
    // The shell reports the status of the last command in the pipe only. Trouble in the first tool
    // may therefore show up only in the pixel comparison below.
    ASSERT_EQ(RunShell(std::string(tool) + " " + dir + "/ours | pnmtoplainpnm > " + dir +
                       "/ours.pbm 2>/dev/null"),
              0)
        << tag;
    std::ifstream in(dir + "/ours.pbm");
    std::string magic, size, rows;
    std::getline(in, magic);
    std::getline(in, size);
    // A plain PBM may break its lines anywhere, so the digits are joined and the spaces removed
    // before comparing. In PBM 1 is black, which is why '#' maps to '1'.
    for (std::string line; std::getline(in, line);)
      rows += line;
    std::string expected;
    for (const std::string &row : kPicture)
      for (const char c : row)
        expected += c == '#' ? '1' : '0';
    rows.erase(std::remove(rows.begin(), rows.end(), ' '), rows.end());
    EXPECT_EQ(rows, expected) << tag;
  }
  // netpbm's writers, read here.
  std::ofstream(dir + "/in.pbm") << "P1\n20 3\n"
                                    "1 0 0 0 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0 1\n"
                                    "0 1 0 0 0 0 0 0 0 0 1 0 1 0 0 0 0 0 0 1\n"
                                    "0 0 1 1 1 1 1 1 1 1 0 0 0 1 1 1 1 1 1 1\n";
  // pbmtox10bm writes the X10 form with words, so both array forms of XBM are read from a foreign
  // writer.
  for (const auto &[tag, tool] : {std::pair{"XBM", "pbmtoxbm"}, std::pair{"XBM", "pbmtox10bm"},
                                  std::pair{"WBMP", "pbmtowbmp"}})
  {
    ASSERT_EQ(RunShell(std::string(tool) + " " + dir + "/in.pbm > " + dir + "/theirs 2>/dev/null"),
              0);
    std::ifstream in(dir + "/theirs", std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    Result read = Decode(tag, bytes);
    ASSERT_NE(read.image, nullptr) << tool << ": " << read.reason;
    EXPECT_EQ(ToText(read.image.get()), kPicture) << tool;
  }
}

TEST(XServerFormats, AlwaysRefuse)
{
  // Little- and big-endian window dumps are detected as XWD.
  const Bytes little("\x64\0\0\0\x07\0\0\0", 8), big("\0\0\0\x64\0\0\0\x07", 8);
  for (const Bytes &header : {little, big})
  {
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    ImageInfo *info = CloneImageInfo(nullptr);
    // No format is set and the name has neither prefix nor extension, so only the bytes can lead
    // to the XWD coder.
    std::snprintf(info->filename, MaxTextSize, "dump");
    Image *image = BlobToImage(info, header.data(), header.size(), &exception);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(exception.severity, MissingDelegateError);
    EXPECT_STREQ(exception.reason, "XWindowLibraryIsNotAvailable");
    DestroyImageInfo(info);
    DestroyExceptionInfo(&exception);
  }
  Result x = Decode("X", "anything");
  EXPECT_EQ(x.image, nullptr);
  EXPECT_EQ(x.severity, MissingDelegateError);
  ImagePtr image(FromText(kPicture));
  EXPECT_TRUE(Encode("XWD", image.get()).empty());
  // Encode has thrown away its own exception by now, so the reason is read from the image, which
  // must still be alive.
  EXPECT_STREQ(image->exception.reason, "XWindowLibraryIsNotAvailable");
}
} // namespace
} // namespace bit_rows_test
