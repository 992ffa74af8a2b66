// Byte-stream codings: Ascii85 against Python's decoder, LZW and PackBits
// against Ghostscript's filters, Group 3 rows by bit pattern, round trip and
// against netpbm's fax tools.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/scoped_env.h"

namespace
{
using Bytes = std::vector<unsigned char>;

// A new image whose blob is an empty memory area that grows as it is written.
ImagePtr MemoryImage()
{
  ImagePtr image(AllocateImage(nullptr));
  AttachBlob(image->blob, nullptr, 0);
  return image;
}

Bytes BlobBytes(const Image *image)
{
  return Bytes(image->blob->data, image->blob->data + image->blob->length);
}

std::string BlobText(const Image *image)
{
  return std::string(image->blob->data, image->blob->data + image->blob->length);
}

Bytes ReadFile(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &data)
{
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(data.data()),
             static_cast<std::streamsize>(data.size()));
}

// Runs a shell command; true when it exits with 0.
bool RunCommand(const std::string &command)
{
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Bytes Random(std::size_t length, unsigned seed)
{
  std::mt19937 generator(seed);
  Bytes data(length);
  for (unsigned char &byte : data)
    byte = static_cast<unsigned char>(generator());
  return data;
}

// ------------------------------------------------------------------ Ascii85

std::string Ascii85(const Bytes &data)
{
  ImagePtr image = MemoryImage();
  Ascii85Initialize(image.get());
  for (unsigned char byte : data)
    Ascii85Encode(image.get(), byte);
  Ascii85Flush(image.get());
  return BlobText(image.get());
}

TEST(Ascii85, TupleTexts)
{
  struct Case
  {
    unsigned char bytes[4];
    const char *text;
  };
  const Case cases[] = {{{0, 0, 0, 0}, "z"},
                        {{0, 0, 0, 1}, "!!!!\""},
                        {{0xff, 0xff, 0xff, 0xff}, "s8W-!"},
                        {{'M', 'a', 'n', ' '}, "9jqo^"}};
  for (const Case &c : cases)
    EXPECT_STREQ(Ascii85Tuple(c.bytes), c.text);
}

TEST(Ascii85, FinalGroupsSpellOutZeros)
{
  EXPECT_EQ(Ascii85({}), "~>\n");
  EXPECT_EQ(Ascii85({0}), "!!~>\n");
  EXPECT_EQ(Ascii85({0, 0, 0}), "!!!!~>\n");
  EXPECT_EQ(Ascii85({0, 0, 0, 0, 0}), "z!!~>\n");
  EXPECT_EQ(Ascii85({'M', 'a'}), "9jn~>\n");
}

// Lines: 72 characters, then 73 each; a line never begins with '%'.
TEST(Ascii85, LineBreaks)
{
  // Every group of 0x01 bytes encodes as "!<E3%" ('%' last), so the sixth
  // line would begin with '%' and the fifth takes it instead.
  const std::string text = Ascii85(Bytes(1000, 0x01));
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1)
  {
    end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), 72u);
  for (const std::string &line : lines)
    EXPECT_NE(line.front(), '%');
  const std::string plain = Ascii85(Bytes(1000, 0x41));
  EXPECT_EQ(plain.find('\n'), 72u);
  EXPECT_EQ(plain.find('\n', 73), 72u + 1 + 73);
}

TEST(Ascii85, PythonDecodesTheOutput)
{
  ScratchFolder folder;
  std::vector<Bytes> inputs = {{}, {0}, {1, 2}, {0, 0, 0, 0, 7}, Random(1000, 1), Bytes(333, 0)};
  Bytes mixed = Random(2001, 2);
  for (std::size_t i = 0; i + 4 <= mixed.size(); i += 9)
    std::fill(mixed.begin() + static_cast<long>(i), mixed.begin() + static_cast<long>(i + 4), 0);
  inputs.push_back(mixed);
  std::string names;
  for (std::size_t i = 0; i < inputs.size(); i++)
  {
    folder.Write("in" + std::to_string(i), std::string(inputs[i].begin(), inputs[i].end()));
    folder.Write("a85_" + std::to_string(i), Ascii85(inputs[i]));
    names.append(" ").append(std::to_string(i));
  }
  // The output has no "<~" opening; Python takes that form with adobe=True.
  const std::string script =
      "import base64, sys\n"
      "for n in sys.argv[2:]:\n"
      "  text = open(sys.argv[1] + '/a85_' + n, 'rb').read().rstrip(b'\\n')\n"
      "  data = base64.a85decode(text, adobe=True)\n"
      "  assert data == open(sys.argv[1] + '/in' + n, 'rb').read(), n\n";
  folder.Write("check.py", script);
  EXPECT_TRUE(RunCommand("/usr/bin/python3 " + folder / "check.py" + " " + folder.path() + names));
}

// -------------------------------------------------------- LZW and PackBits

// Decodes a file through one of Ghostscript's decode filters.
Bytes GhostscriptDecode(const ScratchFolder &folder, const Bytes &encoded, const char *filter)
{
  WriteFile(folder / "encoded", encoded);
  folder.Write("decode.ps", std::string("/in (%stdin) (r) file /") + filter +
                                " filter def\n"
                                "/out (%stdout) (w) file def\n"
                                "/buffer 4096 string def\n"
                                "{ in buffer readstring exch out exch writestring not { exit } "
                                "if } loop\n"
                                "out flushfile\n");
  std::remove((folder / "decoded").c_str());
  if (!RunCommand("gs -dSAFER -dBATCH -dNOPAUSE -dNODISPLAY -q " + folder / "decode.ps" + " < " +
                  folder / "encoded" + " > " + folder / "decoded"))
    return Bytes{0xde, 0xad};
  return ReadFile(folder / "decoded");
}

Bytes Lzw(const Bytes &data)
{
  ImagePtr image = MemoryImage();
  EXPECT_TRUE(LZWEncodeImage(image.get(), data.size(), data.data()));
  return BlobBytes(image.get());
}

Bytes Packbits(const Bytes &data)
{
  ImagePtr image = MemoryImage();
  EXPECT_TRUE(PackbitsEncodeImage(image.get(), data.size(), data.data()));
  return BlobBytes(image.get());
}

TEST(LZW, SingleByteIsThreeNineBitCodes)
{
  // 256, 'A' (65), 257 in 9 bits each: 100000000 001000001 100000001, padded.
  EXPECT_EQ(Lzw({'A'}), (Bytes{0x80, 0x10, 0x60, 0x20}));
  // Clear and end of data alone.
  EXPECT_EQ(Lzw({}), (Bytes{0x80, 0x40, 0x40}));
}

TEST(LZW, GhostscriptDecodesTheOutput)
{
  ScratchFolder folder;
  Bytes text;
  const std::string phrase = "to be or not to be, that is the question; ";
  for (int i = 0; i < 300; i++)
    text.insert(text.end(), phrase.begin(), phrase.end());
  Bytes runs;
  for (int i = 0; i < 200; i++)
    runs.insert(runs.end(), static_cast<std::size_t>(i * 7 % 500 + 1),
                static_cast<unsigned char>(i));
  // Random data fills the table within a few thousand bytes: several clears.
  const std::vector<Bytes> inputs = {{'A'}, {7, 7}, text, runs, Random(60000, 3), Bytes(100000, 0)};
  for (const Bytes &input : inputs)
    EXPECT_EQ(GhostscriptDecode(folder, Lzw(input), "LZWDecode"), input)
        << "input of " << input.size() << " bytes";
}

// FNV-1a of the bytes: a short fingerprint of an encoder's output.
std::uint64_t Fingerprint(const Bytes &data)
{
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char byte : data)
    hash = (hash ^ byte) * 1099511628211ULL;
  return hash;
}

TEST(LZW, OutputMatchesTheRecordedBytes)
{
  // Fingerprints of the encoder's output recorded before its dictionary was
  // rebuilt for speed: not one byte may change. The inputs fill the table many
  // times (random data clears it every few thousand bytes, long runs every few
  // million) and stop on each side of the code width changes.
  Bytes runs;
  for (int i = 0; i < 3000; i++)
    runs.insert(runs.end(), static_cast<std::size_t>(i * 37 % 700 + 1),
                static_cast<unsigned char>(i * 13));
  Bytes smooth(1 << 20);
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < smooth.size(); i++)
  {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    smooth[i] =
        (x & 3) == 0 ? static_cast<unsigned char>(x >> 8) : static_cast<unsigned char>(i / 64);
  }
  struct Case
  {
    const char *label;
    Bytes input;
    std::size_t size;
    std::uint64_t fingerprint;
  };
  const Case cases[] = {
      {"random", Random(300000, 11), 410734, 195865987694219466ULL},
      {"runs", runs, 105351, 16705806711728102668ULL},
      {"one long run", Bytes(9000000, 0x5a), 7770, 18150442548213279529ULL},
      {"smooth with noise", smooth, 779241, 12552151325460191193ULL},
  };
  for (const Case &c : cases)
  {
    const Bytes output = Lzw(c.input);
    EXPECT_EQ(output.size(), c.size) << c.label;
    EXPECT_EQ(Fingerprint(output), c.fingerprint) << c.label;
  }
  // Every length around the width changes and the first clear.
  const Bytes random = Random(5000, 12);
  std::uint64_t combined = 0;
  for (const std::size_t middle : {0, 256, 512, 1024, 2048, 3838, 4096})
    for (std::size_t length = middle < 8 ? 0 : middle - 8; length <= middle + 8; length++)
      combined = combined * 31 + Fingerprint(Lzw(Bytes(random.begin(), random.begin() + length)));
  EXPECT_EQ(combined, 8129582006986801852ULL);
}

TEST(Packbits, Cases)
{
  struct Case
  {
    const char *label;
    Bytes input;
    Bytes output;
  };
  Bytes ramp(200);
  for (std::size_t i = 0; i < ramp.size(); i++)
    ramp[i] = static_cast<unsigned char>(i);
  Bytes literal_ramp = {126};
  literal_ramp.insert(literal_ramp.end(), ramp.begin(), ramp.begin() + 127);
  literal_ramp.push_back(69);
  literal_ramp.insert(literal_ramp.end(), ramp.begin() + 127, ramp.begin() + 197);
  literal_ramp.insert(literal_ramp.end(), {2, 197, 198, 199, 128});
  const Case cases[] = {
      {"one", {9}, {0, 9, 128}},
      {"two", {9, 8}, {1, 9, 8, 128}},
      {"three equal", {5, 5, 5}, {254, 5, 128}},
      {"three differ", {5, 6, 5}, {2, 5, 6, 5, 128}},
      {"130 equal", Bytes(130, 'b'), {130, 'b', 254, 'b', 128}},
      {"run of four", {4, 4, 4, 4}, {253, 4, 128}},
      {"literal before run", {1, 2, 3, 3, 3, 4}, {1, 1, 2, 254, 3, 0, 4, 128}},
      {"literal keeps three", {1, 2, 3, 4}, {0, 1, 2, 2, 3, 4, 128}},
      {"literals of 127", ramp, literal_ramp},
      {"empty", {}, {128}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Packbits(c.input), c.output) << c.label;
}

TEST(Packbits, GhostscriptDecodesTheOutput)
{
  ScratchFolder folder;
  Bytes mixed = Random(5000, 4);
  for (std::size_t i = 0; i + 300 < mixed.size(); i += 700)
    std::fill(mixed.begin() + static_cast<long>(i), mixed.begin() + static_cast<long>(i + i % 300),
              mixed[i]);
  const std::vector<Bytes> inputs = {mixed, Bytes(1000, 3), {1, 1, 2, 2, 3, 3, 3, 4, 4, 4, 4}};
  for (const Bytes &input : inputs)
    EXPECT_EQ(GhostscriptDecode(folder, Packbits(input), "RunLengthDecode"), input);
}

// ------------------------------------------------------------------ Group 3

// A bilevel page as rows of 0 (white) and 1 (black).
using Page = std::vector<std::vector<unsigned char>>;

// A two-colour palette image (0 black, 1 white) of the page.
ImagePtr PageImage(const Page &page)
{
  ImagePtr image = MemoryImage();
  image->columns = page[0].size();
  image->rows = page.size();
  EXPECT_TRUE(AllocateImageColormap(image.get(), 2));
  for (std::size_t y = 0; y < page.size(); y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), image->columns, 1);
    IndexPacket *indexes = GetIndexes(image.get());
    for (std::size_t x = 0; x < page[y].size(); x++)
    {
      indexes[x] = page[y][x] ? 0 : 1;
      q[x] = image->colormap[indexes[x]];
    }
    EXPECT_TRUE(SyncImagePixels(image.get()));
  }
  return image;
}

Bytes EncodeFax(Image *image, const char *format = "FAX")
{
  ImageInfo info;
  GetImageInfo(&info);
  std::strcpy(info.format, format);
  EXPECT_TRUE(HuffmanEncodeImage(&info, image));
  return BlobBytes(image);
}

// Decodes into an image of the given columns and at most max_rows rows.
Page DecodeFax(const Bytes &data, unsigned long columns, unsigned long max_rows)
{
  ImagePtr image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = max_rows;
  EXPECT_TRUE(AllocateImageColormap(image.get(), 2));
  image->colormap[0] = PixelPacket{255, 255, 255, 0};
  image->colormap[1] = PixelPacket{0, 0, 0, 0};
  AttachBlob(image->blob, data.data(), data.size());
  EXPECT_TRUE(HuffmanDecodeImage(image.get()));
  EXPECT_EQ(image->compression, FaxCompression);
  EXPECT_EQ(image->x_resolution, 204.0);
  Page page(image->rows, std::vector<unsigned char>(columns));
  for (std::size_t y = 0; y < page.size(); y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image.get(), 0, static_cast<long>(y), columns, 1, &image->exception);
    EXPECT_NE(p, nullptr);
    const IndexPacket *indexes = GetIndexes(image.get());
    for (std::size_t x = 0; x < columns; x++)
    {
      page[y][x] = indexes[x];
      EXPECT_EQ(p[x].red, indexes[x] ? 0 : 255);
    }
  }
  return page;
}

// Bits as text ("0" and "1"), for comparing code sequences.
std::string Bits(const Bytes &data)
{
  std::string bits;
  for (unsigned char byte : data)
    for (int i = 7; i >= 0; i--)
      bits += (byte >> i) & 1 ? '1' : '0';
  return bits;
}

constexpr const char *kEndOfLine = "000000000001";
constexpr const char *kWhite0 = "00110101";
constexpr const char *kWhite1728 = "010011011";

// What follows the rows: six end-of-lines, zero bits to the byte.
std::string Finished(std::string bits)
{
  for (int i = 0; i < 6; i++)
    bits += kEndOfLine;
  bits.append((8 - bits.size() % 8) % 8, '0');
  return bits;
}

TEST(HuffmanEncode, BlankPageRowsAreMakeupAndZero)
{
  ImagePtr image = PageImage(Page(3, std::vector<unsigned char>(1728, 0)));
  std::string expected = kEndOfLine;
  for (int i = 0; i < 3; i++)
    expected += std::string(kWhite1728) + kWhite0 + kEndOfLine;
  EXPECT_EQ(Bits(EncodeFax(image.get())), Finished(expected));
}

TEST(HuffmanEncode, NarrowFaxRowsArePaddedWhite)
{
  std::vector<unsigned char> row(100, 0);
  row[99] = 1;
  ImagePtr image = PageImage(Page(1, row));
  // White 99 (make-up 64 + 35), black 1, white 1628 (make-up 1600 + 28).
  const std::string expected =
      std::string(kEndOfLine) + "11011" + "00010100" + "010" + "010011010" + "0011000" + kEndOfLine;
  EXPECT_EQ(Bits(EncodeFax(image.get())), Finished(expected));
}

TEST(HuffmanEncode, SingleBlackEntryIsOneBlackRun)
{
  ImagePtr image = MemoryImage();
  image->columns = 10;
  image->rows = 2;
  ASSERT_TRUE(AllocateImageColormap(image.get(), 1));
  for (long y = 0; y < 2; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, y, 10, 1);
    ASSERT_NE(q, nullptr);
    std::memset(GetIndexes(image.get()), 0, 10);
    for (int x = 0; x < 10; x++)
      q[x] = image->colormap[0];
    ASSERT_TRUE(SyncImagePixels(image.get()));
  }
  // Not FAX: no leading end-of-line and no padding, the bits through Ascii85.
  const std::string row = std::string(kWhite0) + "0000100" + kEndOfLine;
  const std::string expected = Finished(row + row);
  const std::string encoded = [&]
  {
    EncodeFax(image.get(), "PS");
    return BlobText(image.get());
  }();
  ASSERT_GE(encoded.size(), 3u);
  EXPECT_EQ(encoded.substr(encoded.size() - 3), "~>\n");
  ScratchFolder folder;
  folder.Write("a85", encoded);
  EXPECT_TRUE(
      RunCommand("/usr/bin/python3 -c \"import base64,sys; sys.stdout.buffer.write("
                 "base64.a85decode(open(sys.argv[1],'rb').read().rstrip(b'\\n'), adobe=True))\" " +
                 folder / "a85" + " > " + folder / "raw"));
  EXPECT_EQ(Bits(ReadFile(folder / "raw")), expected);
}

// A page whose rows exercise every code: each make-up multiple as a white and
// as a black run, every terminating length in both colours, long runs (5000
// pixels need more than one make-up code), alternating pixels and random runs.
Page TestPage(std::size_t columns)
{
  std::mt19937 generator(5);
  Page page;
  page.emplace_back(columns, 1);
  page.emplace_back(columns, 0);
  std::vector<unsigned char> row(columns, 0);
  for (std::size_t x = 0; x < columns; x++)
    row[x] = x % 2;
  page.push_back(row);
  for (std::size_t multiple = 1; multiple <= 40; multiple++)
    for (unsigned char colour : {0, 1})
    {
      const std::size_t run = std::min(columns, multiple * 64 + multiple % 64);
      std::fill(row.begin(), row.end(), colour ^ 1);
      std::fill(row.begin(), row.begin() + static_cast<long>(run), colour);
      page.push_back(row);
    }
  // Runs of 1 to 63 in turn, carried on from row to row.
  std::size_t length = 1;
  unsigned char colour = 0;
  for (std::size_t x = 0, left = length; page.size() < 90; x = 0)
  {
    for (; x < columns; x++)
    {
      if (left == 0)
      {
        length = length % 63 + 1;
        left = length;
        colour ^= 1;
      }
      row[x] = colour;
      left--;
    }
    page.push_back(row);
  }
  for (int r = 0; r < 40; r++)
  {
    unsigned char colour = generator() % 2;
    for (std::size_t x = 0; x < columns;)
    {
      const std::size_t limit = r % 3 == 0 ? 3000 : 70;
      std::size_t run = generator() % limit + 1;
      for (; run > 0 && x < columns; run--, x++)
        row[x] = colour;
      colour ^= 1;
    }
    page.push_back(row);
  }
  return page;
}

TEST(HuffmanRoundTrip, PagesDecodePixelEqual)
{
  for (std::size_t columns : {1728u, 5000u, 2624u})
  {
    const Page page = TestPage(columns);
    ImagePtr image = PageImage(page);
    const Bytes encoded = EncodeFax(image.get());
    // The decoder is given more rows than the page has: the return to control
    // ends the page.
    EXPECT_EQ(DecodeFax(encoded, columns, page.size() + 20), page) << columns << " columns";
  }
}

TEST(HuffmanRoundTrip, TruncatedDataKeepsEveryRowSeen)
{
  const Page page = TestPage(1728);
  ImagePtr image = PageImage(page);
  Bytes encoded = EncodeFax(image.get());
  // Without the return to control (9 bytes) every row is still there.
  ASSERT_GT(encoded.size(), 9u);
  encoded.erase(encoded.end() - 9, encoded.end());
  EXPECT_EQ(DecodeFax(encoded, 1728, page.size() + 20), page);

  // Rows of 100 black and 1628 white take 58 bits: 12 + 2 x 58 + 30 bits
  // reach into row 2 past its black run, which is kept.
  std::vector<unsigned char> row(1728, 0);
  std::fill(row.begin(), row.begin() + 100, 1);
  ImagePtr rows = PageImage(Page(4, row));
  const Bytes full = EncodeFax(rows.get());
  EXPECT_EQ(DecodeFax(Bytes(full.begin(), full.begin() + 20), 1728, 100), Page(3, row));
  // Cut inside row 2's black make-up code: no run of it was decoded.
  EXPECT_EQ(DecodeFax(Bytes(full.begin(), full.begin() + 17), 1728, 100), Page(2, row));

  // No end-of-line at all: one white row.
  EXPECT_EQ(DecodeFax(Bytes(50, 0xff), 8, 100), Page(1, std::vector<unsigned char>(8, 0)));
}

// A colour image is made bilevel first: dark colours turn black, light ones
// white, and the image itself is left as it was.
TEST(HuffmanRoundTrip, DirectClassImagesBecomeBilevel)
{
  ImagePtr image = MemoryImage();
  image->columns = 1728;
  image->rows = 2;
  Page expected(2, std::vector<unsigned char>(1728, 0));
  const PixelPacket navy{120, 20, 10, 0}, yellow{40, 230, 240, 0};
  for (long y = 0; y < 2; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, y, 1728, 1);
    ASSERT_NE(q, nullptr);
    for (int x = 0; x < 1728; x++)
    {
      const bool dark = (x / (7 + 5 * y)) % 2 == 0;
      q[x] = dark ? navy : yellow;
      expected[y][x] = dark;
    }
    ASSERT_TRUE(SyncImagePixels(image.get()));
  }
  EXPECT_EQ(DecodeFax(EncodeFax(image.get()), 1728, 10), expected);
  EXPECT_EQ(image->storage_class, DirectClass);
  EXPECT_EQ(GetOnePixel(image.get(), 0, 0).blue, 120);
}

// Pages as PBM text for netpbm.
std::string Pbm(const Page &page)
{
  std::string text = "P1\n" + std::to_string(page[0].size()) + " " + std::to_string(page.size());
  for (const auto &row : page)
  {
    text += "\n";
    for (unsigned char pixel : row)
      text += pixel ? '1' : '0';
  }
  return text + "\n";
}

TEST(HuffmanDecode, NetpbmAgreesBothWays)
{
  ScratchFolder folder;
  const Page page = TestPage(2624);
  ImagePtr image = PageImage(page);
  WriteFile(folder / "ours.g3", EncodeFax(image.get()));
  ASSERT_TRUE(RunCommand("g3topbm -quiet " + folder / "ours.g3" + " | pnmtoplainpnm > " +
                         folder / "theirs.pbm"));
  folder.Write("ours.pbm", Pbm(page));
  ASSERT_TRUE(RunCommand("pnmtoplainpnm " + folder / "ours.pbm" + " > " + folder / "plain.pbm"));
  EXPECT_EQ(ReadFile(folder / "theirs.pbm"), ReadFile(folder / "plain.pbm"));

  // pbmtog3 writes fax pages of 1728 columns.
  const Page fax = TestPage(1728);
  folder.Write("fax.pbm", Pbm(fax));
  ASSERT_TRUE(RunCommand("pbmtog3 " + folder / "fax.pbm" + " > " + folder / "theirs.g3"));
  EXPECT_EQ(DecodeFax(ReadFile(folder / "theirs.g3"), 1728, fax.size() + 20), fax);
}

// Stops every encoding at its first progress report.
unsigned int StopAtOnce(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 0;
}

TEST(HuffmanEncode, ProgressStopAnswersFalse)
{
  ImagePtr image = PageImage(Page(2, std::vector<unsigned char>(16, 0)));
  ImageInfo info;
  GetImageInfo(&info);
  std::strcpy(info.format, "FAX");
  const ProgressMonitor previous = SetProgressMonitor(StopAtOnce);
  EXPECT_FALSE(HuffmanEncodeImage(&info, image.get()));
  SetProgressMonitor(previous);
  // The full bytes of the leading end-of-line and one row; no return to control.
  const std::string row = std::string(kEndOfLine) + kWhite1728 + kWhite0 + kEndOfLine;
  EXPECT_EQ(Bits(BlobBytes(image.get())), row.substr(0, row.size() / 8 * 8));
}
} // namespace
