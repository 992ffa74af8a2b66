// PNM coder: round trips of every variant, the writer's choice, header and
// comment handling, interchange with netpbm and a table of hostile files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "coders/pnm_codec.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
// Decodes from memory rather than from a file; binary variants pass through here too, since the
// std::string carries its own length and may hold zero bytes.
ImageListPtr ReadText(const std::string &bytes, ScopedException &exception)
{
  return Decode("PNM", bytes, exception.get());
}

// A black-and-white palette image (entry 0 black, entry 1 white).
Image *MakeBilevel(unsigned long columns, unsigned long rows, unsigned seed)
{
  // The caller owns the returned image and has to wrap it in a smart pointer or append it to a
  // list.
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  EXPECT_TRUE(AllocateImageColormap(image, 2));
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < columns; x++)
    {
      // Gives runs of equal pixels that shift with the seed: in row 0 with seed 0, x = 0 to 2
      // yield 0, 0 and 4/2 = even, so index 0, and x = 3 to 5 yield 7, 9 and 11, so index 1.
      indexes[x] = static_cast<IndexPacket>(((x * 7 + y * 3 + seed) / 3) & 1);
      // The pixel repeats the colour of its index, so the two views of the palette image agree
      // when SamePixels compares them later.
      q[x] = image->colormap[indexes[x]];
    }
    EXPECT_TRUE(SyncImagePixels(image));
  }
  return image;
}

// A DirectClass image whose pixels come from make(x, y, seed).
template <typename Make>
Image *MakeDirect(unsigned long columns, unsigned long rows, unsigned seed, Make make)
{
  // The caller owns the result, as with MakeBilevel. No palette is allocated here, so the pixels
  // alone carry the colour.
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  for (unsigned long y = 0; y < rows; y++)
  {
    // The whole row is requested for writing and each of its pixels is assigned below, so nothing
    // of its earlier content matters. SyncImagePixels then stores the row before the next one is
    // requested.
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    for (unsigned long x = 0; x < columns; x++)
      q[x] = make(x, y, seed);
    EXPECT_TRUE(SyncImagePixels(image));
  }
  return image;
}

Image *MakeGray(unsigned long columns, unsigned long rows, unsigned seed)
{
  return MakeDirect(columns, rows, seed,
                    [](unsigned long x, unsigned long y, unsigned s)
                    {
                      // The sum may pass 255 and wrap in the cast, which still gives a gray pixel
                      // because the one value goes into three channels. The step of 50 per seed
                      // makes successive frames differ.
                      const Quantum v = static_cast<Quantum>(x * 9 + y * 31 + s * 50);
                      return PixelPacket{v, v, v, 0};
                    });
}

Image *MakeColour(unsigned long columns, unsigned long rows, unsigned seed)
{
  return MakeDirect(columns, rows, seed,
                    [](unsigned long x, unsigned long y, unsigned s)
                    {
                      // PixelPacket is filled in the order blue, green, red, opacity, so x * 5 + s
                      // is the blue sample and x * y + s * 7 the red one. Green depends on the row
                      // alone; the other two tell the frames apart.
                      return PixelPacket{static_cast<Quantum>(x * 5 + s),
                                         static_cast<Quantum>(y * 11),
                                         static_cast<Quantum>(x * y + s * 7), 0};
                    });
}

// Colours of the 3-3-2 palette only, which the thumbnail keeps exactly.
Image *MakeThumbnailColours(unsigned long columns, unsigned long rows, unsigned seed)
{
  return MakeDirect(columns, rows, seed,
                    [](unsigned long x, unsigned long y, unsigned s)
                    {
                      // Red and green have eight levels and blue four, matching three, three and
                      // two bits. As 3 and 8 share no factor, eight consecutive rows go through
                      // the eight green levels.
                      const unsigned r = (x + s) % 8, g = (y * 3) % 8, b = (x + y) % 4;
                      // Each level is spread over 0 to 255 and rounded: blue 1 of 3 becomes 85,
                      // green 3 of 7 becomes 109 and red 1 of 7 becomes 36. Other values could not
                      // be expected back unchanged from a one-byte pixel.
                      return PixelPacket{static_cast<Quantum>(b * 255.0 / 3 + 0.5),
                                         static_cast<Quantum>(g * 255.0 / 7 + 0.5),
                                         static_cast<Quantum>(r * 255.0 / 7 + 0.5), 0};
                    });
}

// One kind of PNM file: how to make a suitable picture, how to ask the writer for the variant, and
// which digit must follow the P in the file.
struct VariantCase
{
  const char *name;
  const char *tag;
  // Selects TextOptions over BinaryOptions, and tells the truncation test how much tolerance a cut
  // needs.
  bool text;
  // Copied to each frame before writing; 16 asks for the wide samples.
  unsigned depth;
  // Takes columns, rows and seed, and hands ownership of the image to the caller.
  Image *(*make)(unsigned long, unsigned long, unsigned);
  char digit;
};

// Each maker fits its variant: two colours for bitmaps, equal channels for gray files, 3-3-2
// colours for the thumbnail. A maker with richer colours would make the exact comparisons fail,
// because the format could not hold them.
const VariantCase kVariants[] = {
    {"P1", "PBM", true, 8, MakeBilevel, '1'},
    {"P2", "PGM", true, 8, MakeGray, '2'},
    {"P3", "PPM", true, 8, MakeColour, '3'},
    {"P4", "PBM", false, 8, MakeBilevel, '4'},
    {"P5", "PGM", false, 8, MakeGray, '5'},
    {"P6", "PPM", false, 8, MakeColour, '6'},
    {"P7", "P7", false, 8, MakeThumbnailColours, '7'},
    {"P2 wide", "PGM", true, 16, MakeGray, '2'},
    {"P3 wide", "PPM", true, 16, MakeColour, '3'},
    {"P5 wide", "PGM", false, 16, MakeGray, '5'},
    {"P6 wide", "PPM", false, 16, MakeColour, '6'},
};

// Builds a list that the caller owns, with the frame number as seed so that swapped or repeated
// frames show up as different pixels. The default width of 41 is no multiple of 8, so a packed
// bitmap row ends in a partly used byte: 5 full bytes and 1 bit.
Image *MakeFrames(const VariantCase &c, unsigned count, unsigned long columns = 41,
                  unsigned long rows = 9)
{
  Image *list = NewImageList();
  for (unsigned i = 0; i < count; i++)
  {
    Image *frame = c.make(columns, rows, i);
    frame->depth = c.depth;
    AppendImageToList(&list, frame);
  }
  return list;
}

void TextOptions(ImageInfo *info)
{
  // Requesting no compression is what makes the writer choose the text form; BinaryOptions leaves
  // the field alone.
  info->compression = NoCompression;
  // Pixels are compared exactly, so no dithering may alter them.
  info->dither = 0;
}
void BinaryOptions(ImageInfo *info)
{
  info->dither = 0;
}

// Writes the list to the path and returns the file's bytes. A failed write is recorded without
// stopping the test, so callers that index the result check its size first.
std::string WriteVariant(const VariantCase &c, Image *images, const std::string &path)
{
  EXPECT_TRUE(EncodeToFile(c.tag, images, path, c.text ? TextOptions : BinaryOptions));
  return ReadBytes(path).text();
}

TEST(PNMRoundTrip, EveryVariantKeepsThePixels)
{
  for (const VariantCase &c : kVariants)
    for (unsigned frames : {1u, 3u})
    {
      SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(frames));
      ImageListPtr images(MakeFrames(c, frames));
      TempDir path_dir;
      const std::string path = path_dir.File("path.pnm");
      const std::string bytes = WriteVariant(c, images.get(), path);
      ASSERT_GE(bytes.size(), 2u);
      // Byte 0 is the P and byte 1 the variant digit; the size check above keeps the index in
      // range.
      EXPECT_EQ(bytes[1], c.digit);
      ScopedException exception;
      ImageListPtr read = ReadText(bytes, exception);
      ASSERT_NE(read, nullptr) << exception.reason();
      // A decoded image is not enough: a warning left in the exception also fails the test.
      EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
      ASSERT_EQ(GetImageListLength(read.get()), frames);
      // The two lists advance in step. The length check above guarantees that the written list
      // does not end before the one read.
      const Image *a = images.get();
      for (const Image *b = read.get(); b != nullptr; a = a->next, b = b->next)
        EXPECT_TRUE(SamePixels(a, b));
      read.reset();
    }
}

// Large binary frames: rows span several writes of the writer (an odd width,
// so no write ends on a row boundary by chance), and the file is read back
// mapped as well as from memory.
TEST(PNMRoundTrip, LargeBinaryFrames)
{
  for (const VariantCase &c : kVariants)
  {
    // Text variants are left to the small round trips.
    if (c.text)
      continue;
    SCOPED_TRACE(c.name);
    // At 701 columns a P6 row takes 2103 bytes and a frame 420600; the 16-bit form doubles both.
    ImageListPtr images(MakeFrames(c, 2, 701, 200));
    TempDir path_dir;
    const std::string path = path_dir.File("path.pnm");
    const std::string bytes = WriteVariant(c, images.get(), path);
    for (bool from_file : {true, false})
    {
      ScopedException exception;
      // The image is declared after the directory, so it is released first, while the file it was
      // decoded from is still there.
      ImageListPtr read(from_file ? Decode("PNM", InFile(path), exception.get())
                                  : ReadText(bytes, exception));
      ASSERT_NE(read, nullptr) << exception.reason();
      EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
      ASSERT_EQ(GetImageListLength(read.get()), 2u);
      EXPECT_TRUE(SamePixels(images.get(), read.get()));
      EXPECT_TRUE(SamePixels(images->next, read->next));
    }
  }
}

TEST(PNMWriter, VariantFollowsTagImageAndCompression)
{
  // The expected digit depends on three things. PNM follows the picture, so gray gives 5, or 2 as
  // text; PPM forces colour, so gray gives 6; P7 stays 7 even when text is requested.
  struct Case
  {
    const char *tag;
    Image *(*make)(unsigned long, unsigned long, unsigned);
    bool text;
    char digit;
  } cases[] = {
      {"PNM", MakeGray, false, '5'},   {"PNM", MakeBilevel, false, '4'},
      {"PNM", MakeColour, false, '6'}, {"PNM", MakeGray, true, '2'},
      {"PNM", MakeBilevel, true, '1'}, {"PPM", MakeGray, false, '6'},
      {"P7", MakeColour, true, '7'},
  };
  for (const Case &c : cases)
  {
    ImagePtr image(c.make(4, 4, 0));
    TempDir path_dir;
    const std::string path = path_dir.File("path.pnm");
    ASSERT_TRUE(EncodeToFile(c.tag, image.get(), path, c.text ? TextOptions : BinaryOptions));
    EXPECT_EQ(ReadBytes(path).text()[1], c.digit) << c.tag;
  }
}

TEST(PNMWriter, CommentsAndThumbnailBytes)
{
  // One white and one red pixel, so that the packed bytes show which bits belong to which channel.
  ImagePtr image(
      MakeDirect(2, 1, 0,
                 [](unsigned long x, unsigned long, unsigned) {
                   return x == 0 ? PixelPacket{255, 255, 255, 0} : PixelPacket{0, 0, 255, 0};
                 }));
  // There is no line feed at the end; the writer still has to give each of the two lines its own #
  // mark.
  SetImageAttribute(image.get(), "comment", "first\nsecond");
  TempDir path_dir;
  const std::string path = path_dir.File("path.p7");
  ASSERT_TRUE(EncodeToFile("P7", image.get(), path, BinaryOptions));
  // The last two bytes are the pixels, red in the top three bits, green in the next three, blue in
  // the low two. White is 111 111 11, or ff, and pure red is 111 000 00, or e0.
  const char expected[] = "P7 332\n#first\n#second\n#END_OF_COMMENTS\n2 1 255\n\xff\xe0";
  // The explicit length leaves out the literal's terminating zero, which is not part of the file.
  EXPECT_EQ(ReadBytes(path).text(), std::string(expected, sizeof(expected) - 1));
  // The comment comes back, the END_OF_COMMENTS marker does not.
  ScopedException exception;
  ImageListPtr read = ReadText(ReadBytes(path).text(), exception);
  ASSERT_NE(read, nullptr);
  // The text returns with a line feed after each line, so it ends with one that the original
  // attribute lacked.
  EXPECT_STREQ(GetImageAttribute(read.get(), "comment")->value, "first\nsecond\n");
}

TEST(PNMReader, HeaderCasesFromTheFormat)
{
  struct Case
  {
    const char *name;
    // Binary cases pass an explicit length, because a zero sample would otherwise end the string
    // early: the 16-bit case is 13 header bytes plus 4 sample bytes, 17 in all.
    std::string data;
    unsigned long frames;
    std::vector<int> reds; // red samples of the first frame, row by row
    // Palette size of the first frame: the maximum plus one for gray, so 15 gives 16, held to 256
    // when the maximum is 65535; 2 for bitmaps and 0 for colour files.
    unsigned colors;
    // A null pointer means that the comment is not checked.
    const char *comment;
  } cases[] = {
      {"P1 white then black", "P1\n2 1\n0 1", 1, {255, 0}, 2, nullptr},
      {"P2 comment before width", "P2\n# hello\n1 1\n15\n15\n", 1, {255}, 16, " hello\n"},
      {"P2 comments in the header and the samples",
       "P2\n# a\n2 1 # b\n15\n15 # c\n0\n",
       1,
       {255, 0},
       16,
       " a\n b\n c\n"},
      {"each frame keeps its comments",
       "P2 1 1 15 # one\n7\nP2 # two\n1 1 15 9\n",
       2,
       {119},
       16,
       " one\n"},
      {"P3 maximum 1023", "P3 2 1 1023 1023 0 0 512 512 512\n", 1, {255, 127}, 0, nullptr},
      {"P5 sixteen bits",
       std::string("P5 2 1 65535\n\xff\xff\x80\x00", 17),
       1,
       {255, 127},
       256,
       nullptr},
      {"two P6 images",
       std::string("P6 1 1 255\n\x01\x02\x03P6 1 1 255\n\x04\x05\x06", 28),
       2,
       {1},
       0,
       nullptr},
      {"two P1 images ending in a line feed",
       "P1\n2 1\n0 1\nP1\n2 1\n1 0\n",
       2,
       {255, 0},
       2,
       nullptr},
      {"two P2 images ending mid-line", "P2 1 1 255 7 \nP2 1 1 255 9\n", 2, {7}, 256, nullptr},
      {"P3 sample above the maximum", "P3 1 1 15 99 0 15\n", 1, {255}, 0, nullptr},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image = ReadText(c.data, exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    EXPECT_EQ(GetImageListLength(image.get()), c.frames);
    EXPECT_EQ(image->colors, c.colors);
    // Samples are scaled to 255 and truncated: 512 of 1023 gives 127.6, hence 127, and 7 of 15
    // gives 119. In a P3 file 99 of 15 is held to 255. The loop walks along row 0, so a case may
    // list no more reds than its width.
    for (std::size_t x = 0; x < c.reds.size(); x++)
      EXPECT_EQ(AcquireOnePixel(image.get(), static_cast<long>(x), 0, exception.get()).red,
                c.reds[x]);
    if (c.comment != nullptr)
    {
      EXPECT_STREQ(GetImageAttribute(image.get(), "comment")->value, c.comment);
    }
  }
}

TEST(PNMReader, SampleBeyondTheGrayMaximum)
{
  ScopedException exception;
  // Width 2, height 1, maximum 3, then samples 2 and 9. Unlike the P3 case, a gray sample is a
  // palette index, and 9 lies outside the four entries.
  ImageListPtr image = ReadText("P2 2 1 3 2 9", exception);
  // The error does not discard the picture: the image comes back together with the exception.
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(exception.record.severity, CorruptImageError);
  EXPECT_EQ(exception.reason(), "InvalidColormapIndex");
  // The good sample keeps its value, 2 * 255 / 3 = 170, and the bad one becomes entry 0, which is
  // black.
  EXPECT_EQ(AcquireOnePixel(image.get(), 0, 0, exception.get()).red, 170);
  EXPECT_EQ(AcquireOnePixel(image.get(), 1, 0, exception.get()).red, 0);
}

TEST(PNMHostile, BadHeadersFailCleanly)
{
  // Each row gives a name, the file's bytes and the expected reason. The huge areas have valid
  // sides, so they must be refused for lack of data: 100000 by 100000 in P6 would need 30 GB where
  // the file offers three bytes.
  const HostileInput cases[] = {
      {"not P", "X6 1 1 255\n", "NotAPNMImageFile"},
      {"variant 9", "P9 1 1 255\n", "NotAPNMImageFile"},
      {"maximum 0", "P5 1 1 0\nA", "ImproperImageHeader"},
      {"maximum past 16 bits", "P5 1 1 70000\nAA", "ImproperImageHeader"},
      {"zero width", "P5 0 1 255\nA", "NegativeOrZeroImageSize"},
      {"no size", "P6", "NegativeOrZeroImageSize"},
      {"side past 2^31", "P5 4294967295 1 255\nA", "NegativeOrZeroImageSize"},
      {"saturated digits", "P5 99999999999999999999 1 255\nA", "NegativeOrZeroImageSize"},
      {"huge area", "P6 100000 100000 255\nabc", "InsufficientImageDataInFile"},
      {"huge text area", "P3 100000 100000 255\n1 2 3", "InsufficientImageDataInFile"},
      {"huge bitmap", "P4 1000000 1000000\nabc", "InsufficientImageDataInFile"},
  };
  ExpectHostileInputsFail(ReadPNMImage, "PNM", cases, CorruptImageError);
}

TEST(PNMHostile, TruncationAtEveryByte)
{
  for (const VariantCase &c : kVariants)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr images(MakeFrames(c, 2, 9, 3));
    TempDir path_dir;
    const std::string path = path_dir.File("path.pnm"), single = path_dir.File("single.pnm");
    // The two-frame file has to be written before the list is split below.
    const std::string bytes = WriteVariant(c, images.get(), path);
    // Takes the second frame off the list and owns it from here on, leaving the first frame alone
    // in images.
    ImageListPtr rest(SplitImageList(images.get()));
    // The size of the first frame's own file is also the offset where the second image starts in
    // the two-frame file.
    const std::size_t second = WriteVariant(c, images.get(), single).size();
    // A cut at the end of the first image leaves a whole one-image file; in a
    // text file so does a cut inside the last number of an image.
    ExpectCutsEndCleanly(
        bytes.size(),
        [&](std::size_t length, ExceptionInfo *exception)
        { return Decode("PNM", bytes.substr(0, length), exception); },
        [&](std::size_t length, const Image *image, const ExceptionInfo &exception)
        {
          // Six bytes cover the longest last number and its line feed, as in 65535. If the first
          // image ends at 100, text cuts from 94 to 100 count as whole, as do those in the last
          // six bytes of the file. The 6 is added to the length rather than subtracted from a
          // size, so the unsigned values cannot wrap.
          const bool whole =
              length == second || (c.text && ((length <= second && length + 6 >= second) ||
                                              length + 6 >= bytes.size()));
          // Within that window a cut may leave a shorter but valid number or remove it entirely,
          // so success and a corrupt-image error are both accepted. Elsewhere the error is
          // required.
          if (whole)
            EXPECT_TRUE(exception.severity == UndefinedException ||
                        exception.severity == CorruptImageError);
          else
            EXPECT_EQ(exception.severity, CorruptImageError);
          EXPECT_LE(GetImageListLength(image), 2u);
        },
        TruncationCuts{1});
  }
}

// ---------------------------------------------------------------------------
// Interchange with netpbm.

bool HaveNetpbm()
{
  // The shell returns 0 only if the three programs are found; the tests that need them are skipped
  // otherwise.
  return std::system("command -v pnmtoplainpnm >/dev/null 2>&1 && command -v pamfile >/dev/null "
                     "2>&1 && command -v pnmtopng >/dev/null 2>&1") == 0;
}

// Runs a shell command; its exit status, with standard error in *errors.
int RunShell(const std::string &command, std::string *errors = nullptr)
{
  TempDir error_path_dir;
  const std::string error_path = error_path_dir.File("error_path.err");
  // The redirection is appended to the end, so in a pipeline it catches the errors of the last
  // program only, and the status is that program's too. Callers rely on nothing but whether the
  // status is 0.
  const int status = std::system((command + " 2>" + error_path).c_str());
  if (errors != nullptr)
    *errors = ReadBytes(error_path).text();
  return status;
}

// The samples of a plain (text) netpbm file as numbers, comments skipped:
// format, width, height, maximum (1 for bitmaps), then the samples.
std::vector<unsigned long> ParsePlain(const std::string &text)
{
  std::vector<unsigned long> numbers;
  std::istringstream in(text);
  std::string line;
  bool bitmap = false;
  bool first = true;
  while (std::getline(in, line))
  {
    // Cuts the comment off before the words are read, so digits inside it cannot pass for samples.
    if (const std::size_t hash = line.find('#'); hash != std::string::npos)
      line.resize(hash);
    if (first && line.size() >= 2 && line[0] == 'P')
    {
      bitmap = line[1] == '1';
      numbers.push_back(static_cast<unsigned long>(line[1] - '0'));
      // The rest of the line is still parsed, since the size may follow the format on the same
      // line.
      line = line.substr(2);
      first = false;
    }
    std::istringstream words(line);
    std::string word;
    while (words >> word)
    {
      // Bitmap digits may stand without spaces, so once format, width and height are known, a word
      // such as 0110 is split into four samples.
      if (bitmap && numbers.size() >= 3)
        for (char digit : word)
          numbers.push_back(static_cast<unsigned long>(digit - '0'));
      else
        numbers.push_back(std::stoul(word));
      // Bitmaps store no maximum. Adding 1 right after the height puts their first sample at index
      // 4, as in the other formats.
      if (bitmap && numbers.size() == 3)
        numbers.push_back(1);
    }
  }
  return numbers;
}

// Compares a decoded frame with the samples of a plain netpbm file.
void ExpectMatchesPlain(const Image *image, const std::vector<unsigned long> &plain)
{
  ASSERT_GE(plain.size(), 4u);
  const unsigned long format = plain[0], max = plain[3];
  ASSERT_EQ(plain[1], image->columns);
  ASSERT_EQ(plain[2], image->rows);
  const std::size_t per_pixel = format == 3 ? 3 : 1;
  // With the exact count checked here, k cannot run past the end in the loops below.
  ASSERT_EQ(plain.size(), 4 + per_pixel * image->columns * image->rows);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  std::size_t k = 4;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      // Truncates as the reader does: 500 of 1000 gives 127.5, hence 127. Rounding here would make
      // the comparison fail by one.
      auto level = [&](unsigned long v) { return static_cast<int>(255 * v / max); };
      // In a bitmap 1 means black, so a set sample must read as 0.
      if (format == 1)
        ASSERT_EQ(p[x].red, plain[k++] ? 0 : 255) << x << "," << y;
      else if (format == 2)
        ASSERT_EQ(p[x].red, level(plain[k++])) << x << "," << y;
      else
      {
        ASSERT_EQ(p[x].red, level(plain[k])) << x << "," << y;
        ASSERT_EQ(p[x].green, level(plain[k + 1])) << x << "," << y;
        ASSERT_EQ(p[x].blue, level(plain[k + 2])) << x << "," << y;
        k += 3;
      }
    }
  }
}

TEST(PNMNetpbm, FilesWrittenByNetpbmReadPixelEqual)
{
  if (!HaveNetpbm())
    GTEST_SKIP() << "netpbm is not installed";
  const char *commands[] = {
      "pbmmake -g 13 7",
      "pgmramp -lr 40 9",
      "pgmramp -diagonal -maxval 65535 17 5",
      "pgmramp -ellipse -maxval 1000 12 12",
      "ppmpat -g2 -color red,blue 30 20",
      "ppmmake rgb:10/80/f0 5 3",
      "pgmramp -lr 40 9 | pnmtoplainpnm",
      "ppmpat -g2 -color green,orange 11 7 | pnmtoplainpnm",
  };
  for (const char *command : commands)
  {
    SCOPED_TRACE(command);
    TempDir file_dir;
    const std::string file = file_dir.File("file.pnm"), plain = file_dir.File("plain.plain");
    ASSERT_EQ(RunShell(std::string(command) + " > " + file), 0);
    // The reference samples come from netpbm's own conversion of the same file, so they do not
    // depend on the reader under test.
    ASSERT_EQ(RunShell("pnmtoplainpnm " + file + " > " + plain), 0);
    ScopedException exception;
    ImageListPtr image = Decode("PNM", InFile(file), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    ExpectMatchesPlain(image.get(), ParsePlain(ReadBytes(plain).text()));
  }
  // Several images in one file.
  TempDir two_dir;
  const std::string two = two_dir.File("two.ppm");
  // The parentheses send both pictures into one file, one directly after the other.
  ASSERT_EQ(RunShell("(ppmmake red 3 2; ppmmake blue 3 2) > " + two), 0);
  ScopedException exception;
  ImageListPtr image = Decode("PNM", InFile(two), exception.get());
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  // Column 2, row 1 is the last pixel of the second picture, so a reader that started that picture
  // at the wrong byte would be likely to miss the blue.
  EXPECT_EQ(AcquireOnePixel(image->next, 2, 1, exception.get()).blue, 255);
}

TEST(PNMNetpbm, NetpbmReadsEveryFileWeWrite)
{
  if (!HaveNetpbm())
    GTEST_SKIP() << "netpbm is not installed";
  for (const VariantCase &c : kVariants)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image(MakeFrames(c, 1, 23, 6));
    // Two lines, so netpbm has to skip more than one comment line in the header.
    SetImageAttribute(image.get(), "comment", "made here\nfor netpbm");
    TempDir path_dir;
    const std::string path = path_dir.File("path.pnm"), plain = path_dir.File("plain.plain");
    WriteVariant(c, image.get(), path);
    std::string errors;
    // The thumbnail is checked only for a silent, successful conversion; its pixels are not
    // compared here.
    if (c.digit == '7')
    {
      // netpbm reads the thumbnail variant with its own converter.
      EXPECT_EQ(RunShell("xvminitoppm " + path + " > " + plain, &errors), 0) << errors;
      EXPECT_EQ(errors, "");
    }
    else
    {
      EXPECT_EQ(RunShell("pamfile " + path + " > /dev/null", &errors), 0) << errors;
      // Exit status 0 may still come with warnings, so standard error has to be empty as well.
      EXPECT_EQ(errors, "");
      // Converting to PNG makes netpbm read the samples, not just the header.
      EXPECT_EQ(RunShell("pnmtopng " + path + " > /dev/null", &errors), 0) << errors;
      EXPECT_EQ(errors, "");
      ASSERT_EQ(RunShell("pnmtoplainpnm " + path + " > " + plain), 0);
      // Closes the loop: what netpbm reads from our file is compared with the image that was
      // written, without using our reader.
      ExpectMatchesPlain(image.get(), ParsePlain(ReadBytes(plain).text()));
    }
  }
}
} // namespace
