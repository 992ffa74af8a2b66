// PNG coder: every colour type and bit depth against Pillow, the writer's
// choice of colour type, interlacing with its progress, profiles and text
// chunks, and broken files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "quarle/quarle.h"
#include "tests/coders/mng_chunks.h"
#include "tests/common/coder_fixtures.h"

using namespace coder_fixtures;
using mng_chunks::Chunks;
using mng_chunks::FileChunk;
using mng_chunks::Find;

namespace
{
// Writes PNG files of the given colour type and bit depth by hand (Pillow
// cannot make all of them) and Pillow's RGBA reading of each.
constexpr const char *kFixtureScript = R"PY(
import struct, sys, zlib
from PIL import Image
out = sys.argv[1]

def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)

def png(name, width, height, depth, ctype, rows, extra=b'', after=b''):
    raw = b''.join(b'\0' + r for r in rows)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, depth, ctype, 0, 0, 0))
    data += extra + chunk(b'IDAT', zlib.compress(raw)) + after + chunk(b'IEND', b'')
    open(out + '/' + name + '.png', 'wb').write(data)
    im = Image.open(out + '/' + name + '.png')
    if im.mode in ('I', 'I;16', 'I;16B'):
        im = Image.frombytes('L', im.size, bytes((v >> 8) & 255 for v in im.getdata()))
    open(out + '/' + name + '.rgba', 'wb').write(im.convert('RGBA').tobytes())

def packed(values, depth):
    bits = ''.join(format(v, '0%db' % depth) for v in values)
    bits += '0' * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))

W, H = 13, 5
for depth in (1, 2, 4):
    m = (1 << depth) - 1
    png('gray%d' % depth, W, H, depth, 0, [packed([(x + 3 * y) % (m + 1) for x in range(W)], depth) for y in range(H)])
png('gray8', W, H, 8, 0, [bytes((x * 19 + y * 7) & 255 for x in range(W)) for y in range(H)])
png('gray16', W, H, 16, 0, [b''.join(struct.pack('>H', (x * 5000 + y * 777) & 65535) for x in range(W)) for y in range(H)])
png('gray8trns', W, H, 8, 0, [bytes((x * 40) & 255 for x in range(W)) for y in range(H)], chunk(b'tRNS', struct.pack('>H', 80)))
png('gray1trns', W, H, 1, 0, [packed([(x + y) % 2 for x in range(W)], 1) for y in range(H)], chunk(b'tRNS', struct.pack('>H', 0)))
plte = chunk(b'PLTE', bytes([255, 0, 0, 0, 200, 0, 10, 20, 250]))
png('palette2', W, H, 2, 3, [packed([(x + y) % 3 for x in range(W)], 2) for y in range(H)], plte)
plte = chunk(b'PLTE', bytes(v for i in range(6) for v in (i * 40, 255 - i * 30, i * 7)))
png('palette8trns', W, H, 8, 3, [bytes((x + y) % 6 for x in range(W)) for y in range(H)], plte + chunk(b'tRNS', bytes([0, 128, 255])))
png('rgb8', W, H, 8, 2, [bytes(v for x in range(W) for v in (x * 19 & 255, y * 50 & 255, (x * y) & 255)) for y in range(H)])
png('rgb8trns', W, H, 8, 2, [bytes(v for x in range(W) for v in (x % 2 * 255, 0, 0)) for y in range(H)], chunk(b'tRNS', struct.pack('>HHH', 255, 0, 0)))
png('rgba8', W, H, 8, 6, [bytes(v for x in range(W) for v in (x * 19 & 255, y * 50 & 255, 7, x * 20 & 255)) for y in range(H)])
png('graya8', W, H, 8, 4, [bytes(v for x in range(W) for v in (x * 19 & 255, y * 60 & 255)) for y in range(H)])
png('rgb16', W, H, 16, 2, [b''.join(struct.pack('>HHH', x * 4000, y * 9000, 65535 - x * 100) for x in range(W)) for y in range(H)])
png('rgba16', W, H, 16, 6, [b''.join(struct.pack('>HHHH', x * 4000, y * 9000, 300, x * 5000) for x in range(W)) for y in range(H)])
# 16-bit transparent colours: keys that share a high byte with every pixel
# (or with many) but equal the whole sample of one pixel, or of none.
key = lambda *v: chunk(b'tRNS', struct.pack('>%dH' % len(v), *v))
png('gray16key', 16, 16, 16, 0, [b''.join(struct.pack('>H', x + 16 * y) for x in range(16)) for y in range(16)], key(0x00ff))
png('gray16miss', 16, 4, 16, 0, [b''.join(struct.pack('>H', 0x1200 + 3 * (x + 16 * y)) for x in range(16)) for y in range(4)], key(0x1234))
png('rgb16key', 16, 4, 16, 2, [b''.join(struct.pack('>HHH', 0x1200 + x + 16 * y, 0x5678, 0x9abc) for x in range(16)) for y in range(4)], key(0x1234, 0x5678, 0x9abc))
png('rgb16miss', 16, 4, 16, 2, [b''.join(struct.pack('>HHH', 0x1200 + 3 * (x + 16 * y), 0x1234, 0x1234) for x in range(16)) for y in range(4)], key(0x1234, 0x1234, 0x1234))
text = b'Raw profile type icm\0\nicc profile\n       4\n0aB0b0c0d\n'
png('rawprofile', 2, 2, 8, 0, [b'\0\0', b'\0\0'], after=chunk(b'tEXt', text) + chunk(b'tEXt', b'Title\0hello %w world'))
)PY";

// Each test gets its own exception record and temporary folder. Tests that expect a clean read
// pass exception_ to Decode, while those that provoke a failure use a local record, so one
// expected error cannot colour the checks of another read.
class PNGCoder : public ::testing::Test
{
protected:
  void SetUp() override { InitializeExceptionInfo(&exception_); }
  void TearDown() override { DestroyExceptionInfo(&exception_); }

  // Each call writes the same out.png and returns its bytes, so a test may encode several times
  // and keep the earlier results. A failed write gives an empty vector, which callers must check
  // for. The adjust callback changes the ImageInfo, for example its interlace or compression.
  Bytes Encode(const char *tag, Image *image,
               const std::function<void(ImageInfo *)> &adjust = nullptr)
  {
    const std::string path = dir_.File("out.png");
    if (!EncodeToFile(tag, image, path, adjust))
      return {};
    return ReadBytes(path);
  }

  // Pillow's RGBA reading of a file, or empty when Pillow refuses it.
  Bytes PillowRGBA(const Bytes &file) { return PillowReadRGBA(dir_, file); }

  // Runs the fixture script into the temporary folder.
  bool MakeFixtures()
  {
    // The script raises on the first fixture Pillow cannot open, which ends the run early; callers
    // therefore assert the result before they read a fixture. Each fixture leaves a pair, name.png
    // and name.rgba, in the test's folder.
    const std::string script = kFixtureScript;
    WriteBytes(dir_.File("fixtures.py"), Bytes(script.begin(), script.end()));
    return RunTool("/usr/bin/python3 " + dir_.File("fixtures.py") + " " + dir_.File("."));
  }

  // pngfix's verdict on a file: true when it finds nothing wrong.
  bool PassesPngfix(const Bytes &file)
  {
    WriteBytes(dir_.File("fix.png"), file);
    // The pngfix tool has to be on the search path. Its standard output is thrown away, since only
    // the success of the run matters here.
    return RunTool("pngfix --quiet " + dir_.File("fix.png") + " >/dev/null");
  }

  // One record serves all the reads a test makes with it, so a single severity check at the end of
  // a test covers each of them.
  ExceptionInfo exception_;
  TempDir dir_;
};

// A PseudoClass image with the given colormap; pixel (x, y) takes entry
// index(x, y) and the opacity opacity(x, y).
ImageListPtr
MakePaletteImage(unsigned long columns, unsigned long rows,
                 const std::vector<PixelPacket> &colormap,
                 const std::function<unsigned(unsigned long, unsigned long)> &index,
                 const std::function<int(unsigned long, unsigned long)> &opacity = nullptr)
{
  // A null return means that the colormap or a row could not be had. Callers have to test for it
  // before using the image.
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = rows;
  if (!AllocateImageColormap(image.get(), colormap.size()))
    return nullptr;
  for (std::size_t i = 0; i < colormap.size(); i++)
    image->colormap[i] = colormap[i];
  image->storage_class = PseudoClass;
  // Passing an opacity function is what turns the matte flag on, even if the function returns 0
  // for each pixel.
  image->matte = opacity != nullptr;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1);
    IndexPacket *indexes = GetIndexes(image.get());
    if (q == nullptr || indexes == nullptr)
      return nullptr;
    for (unsigned long x = 0; x < columns; x++)
    {
      // The index is used unchecked on the next line, so index(x, y) must stay below
      // colormap.size(). The index and the colour are both stored so that the two descriptions of
      // the pixel agree.
      indexes[x] = static_cast<IndexPacket>(index(x, y));
      q[x] = colormap[indexes[x]];
      // The function's value replaces the opacity copied from the colormap entry. Here 0 is opaque
      // and 255 fully transparent, the reverse of the alpha in a PNG file.
      if (opacity)
        q[x].opacity = static_cast<Quantum>(opacity(x, y));
    }
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  return image;
}

// The script's fixtures are read back and checked twice: the structure of the image (class, matte,
// number of colours) against the table, and the pixels against Pillow's RGBA bytes.
TEST_F(PNGCoder, ReadsEveryColorTypeAndDepthLikePillow)
{
  ASSERT_TRUE(MakeFixtures());
  struct Case
  {
    const char *name;
    ClassType storage_class;
    bool matte;
    unsigned int colors; // colormap entries, 0 for none
  };
  // Gray files get a colormap of 2^depth entries, held at 256 for 16 bits. A tRNS chunk makes the
  // image DirectClass with matte on, yet the colour count stays, as in gray1trns with 2. Gray with
  // an alpha channel remains PseudoClass. The count for palette2 is 3, the entries in its PLTE,
  // not the 4 that two bits could address.
  const Case cases[] = {
      {"gray1", PseudoClass, false, 2},       {"gray2", PseudoClass, false, 4},
      {"gray4", PseudoClass, false, 16},      {"gray8", PseudoClass, false, 256},
      {"gray16", PseudoClass, false, 256},    {"gray8trns", DirectClass, true, 256},
      {"gray1trns", DirectClass, true, 2},    {"palette2", PseudoClass, false, 3},
      {"palette8trns", DirectClass, true, 6}, {"rgb8", DirectClass, false, 0},
      {"rgb8trns", DirectClass, true, 0},     {"rgba8", DirectClass, true, 0},
      {"graya8", PseudoClass, true, 256},     {"rgb16", DirectClass, false, 0},
      {"rgba16", DirectClass, true, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const Bytes file = ReadBytes(dir_.File(std::string(c.name) + ".png"));
    ImageListPtr image = Decode("PNG", file, &exception_);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->columns, 13u);
    EXPECT_EQ(image->rows, 5u);
    EXPECT_EQ(image->storage_class, c.storage_class);
    EXPECT_EQ(image->matte != 0, c.matte);
    EXPECT_EQ(image->colors, c.colors);
    // The 16-bit gray fixture was reduced by the script with v >> 8, so this comparison also pins
    // that the reader keeps the high byte of a gray sample.
    EXPECT_EQ(Samples(image.get(), true), ReadBytes(dir_.File(std::string(c.name) + ".rgba")));
  }
  // Nothing resets the record inside the loop, so a mere warning from one of the fifteen reads
  // would show here.
  EXPECT_EQ(exception_.severity, UndefinedException);
  // The 4-bit gray ramp steps by 17.
  ImageListPtr gray4 = Decode("PNG", ReadBytes(dir_.File("gray4.png")), &exception_);
  ASSERT_NE(gray4, nullptr);
  EXPECT_EQ(gray4->colormap[1].red, 17);
  EXPECT_EQ(gray4->colormap[15].red, 255);
}

// A 16-bit transparent colour is matched on the whole sample, as ffmpeg's
// reader does (and pngtopam, for gray): only the pixels equal to the key
// lose their opacity, read by name, from memory and through a FILE*.
TEST_F(PNGCoder, MatchesSixteenBitTransparentColourOnWholeSamples)
{
  ASSERT_TRUE(MakeFixtures());
  struct Case
  {
    const char *name;
    std::size_t transparent; // pixels the oracle keys out
  };
  // The gray16key samples run from 0 to 255 and share the high byte 0, so comparing high bytes
  // would key out all 256 pixels; only the last one equals 0x00ff. In the miss files the varying
  // sample is 0x1200 plus a multiple of 3, and 0x34 is 52, which 3 does not divide. In rgb16key,
  // 52 = 4 + 16 * 3 puts the one match at x = 4, y = 3.
  const Case cases[] = {{"gray16key", 1}, {"gray16miss", 0}, {"rgb16key", 1}, {"rgb16miss", 0}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(std::string(c.name) + ".png");
    // The -y option lets each round overwrite oracle.rgba, and -nostdin keeps ffmpeg from waiting
    // on the terminal.
    ASSERT_TRUE(RunTool("ffmpeg -nostdin -v error -y -i " + path + " -f rawvideo -pix_fmt rgba " +
                        dir_.File("oracle.rgba")));
    const Bytes oracle = ReadBytes(dir_.File("oracle.rgba"));
    Bytes expected;
    // Alpha is the fourth byte of each RGBA pixel, so the walk starts at 3 and steps by 4.
    for (std::size_t i = 3; i < oracle.size(); i += 4)
      expected.push_back(oracle[i]);
    // This checks the oracle itself: if ffmpeg keyed out another number of pixels, the comparisons
    // below would prove nothing.
    EXPECT_EQ(static_cast<std::size_t>(std::count(expected.begin(), expected.end(), 0)),
              c.transparent);
    // The alpha samples of a reading by name, from memory and through a FILE*.
    auto alpha_of = [](Image *image)
    {
      Bytes alpha;
      // A failed read and an image without matte both give an empty vector, which can never equal
      // the 64 or 256 expected samples. The two miss files must therefore come back with matte on
      // although no pixel matches their key.
      if (image == nullptr || !image->matte)
        return alpha;
      const Bytes rgba = Samples(image, true);
      for (std::size_t i = 3; i < rgba.size(); i += 4)
        alpha.push_back(rgba[i]);
      return alpha;
    };
    EXPECT_EQ(alpha_of(ReadNamed(path, &exception_).get()), expected);
    const Bytes file = ReadBytes(path);
    EXPECT_EQ(alpha_of(Decode("PNG", file, &exception_).get()), expected);
    std::FILE *stream = std::fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    ImageInfoPtr info = NewImageInfo();
    CopyFixedText(info->filename, path);
    // With a stream in info->file the reader takes its data from there; the file name is still
    // filled in.
    info->file = stream;
    ImageListPtr streamed(ReadImage(info.get(), &exception_));
    // The test opened the stream and closes it, so ReadImage must leave it open. A second close of
    // the same FILE* is undefined behaviour.
    std::fclose(stream);
    EXPECT_EQ(alpha_of(streamed.get()), expected);
  }
  EXPECT_EQ(exception_.severity, UndefinedException);
}

// Raw profile text becomes a profile; other text is stored literally.
TEST_F(PNGCoder, ReadsRawProfileAndTextChunks)
{
  ASSERT_TRUE(MakeFixtures());
  // The fixture puts both text chunks after IDAT, so the reader has to go on past the pixels to
  // the end of the file to find them.
  ImageListPtr image = Decode("PNG", ReadBytes(dir_.File("rawprofile.png")), &exception_);
  ASSERT_NE(image, nullptr);
  // Uppercase digits are separators: "0aB0b0c0d" reads as 0a 0b 0c 0d.
  ASSERT_EQ(image->color_profile.length, 4u);
  EXPECT_EQ(Bytes(image->color_profile.info, image->color_profile.info + 4),
            (Bytes{0x0a, 0x0b, 0x0c, 0x0d}));
  const ImageAttribute *title = GetImageAttribute(image.get(), "Title");
  ASSERT_NE(title, nullptr);
  // The %w is there to catch a reader that treats the text as a format: an escape that was
  // expanded or swallowed would change the string.
  EXPECT_STREQ(title->value, "hello %w world");
}

// Colour type and bit depth the writer chooses; each file passes pngfix and
// reads back in Pillow to the pixels written.
TEST_F(PNGCoder, WriterChoosesColorTypeAndDepth)
{
  const std::vector<PixelPacket> hues = {Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(0, 0, 255),
                                         Rgb(200, 200, 0), Rgb(0, 90, 90)};
  const std::vector<PixelPacket> grays = {Rgb(0, 0, 0), Rgb(85, 85, 85), Rgb(170, 170, 170),
                                          Rgb(255, 255, 255)};
  // The inner function captures n by value because it outlives the call to cycle. The remainder
  // keeps the index inside a palette of n entries: with n = 5, pixel (3, 1) gives 5 % 5 = 0.
  auto cycle = [](unsigned n)
  {
    return [n](unsigned long x, unsigned long y) { return static_cast<unsigned>((x + 2 * y) % n); };
  };
  struct Case
  {
    const char *name;
    const char *tag;
    std::function<ImageListPtr()> make;
    int color_type, bit_depth;
    std::size_t plte_entries;
    bool trns;
  };
  // In PNG, colour type 0 is gray, 2 is RGB, 3 is palette and 6 is RGBA. Five hues need three
  // bits, and the next depth PNG allows for a palette is 4. Four grays are expected at 8 bits
  // although two would hold them; only the black and white image drops to 1. The tag PNG8 keeps 8
  // bits for the same five hues that PNG stores in 4.
  const Case cases[] = {
      {"black and white", "PNG",
       [&] {
         return MakePaletteImage(21, 7, {Rgb(0, 0, 0), Rgb(255, 255, 255)}, cycle(2));
       },
       0, 1, 0, false},
      {"five hues", "PNG", [&] { return MakePaletteImage(21, 7, hues, cycle(5)); }, 3, 4, 5, false},
      {"four grays", "PNG", [&] { return MakePaletteImage(21, 7, grays, cycle(4)); }, 0, 8, 0,
       false},
      {"rgb", "PNG", [] { return MakeImage(21, 7, PhotoPixel); }, 2, 8, 0, false},
      {"rgba", "PNG",
       []
       {
         // The factors keep each value within 0 to 255 on a 21 by 7 image: the opacity, for
         // instance, ends at 20 * 12 = 240. Such a ramp cannot be expressed by a single
         // transparent colour, so a full alpha channel is expected.
         ImageListPtr image =
             MakeImage(21, 7,
                       [](unsigned long x, unsigned long y) {
                         return Rgb(static_cast<int>(x * 9), static_cast<int>(y * 30), 40,
                                    static_cast<int>(x * 12));
                       });
         image->matte = 1;
         return image;
       },
       6, 8, 0, false},
      {"gray with one transparent level", "PNG",
       [&]
       {
         // The condition repeats the index formula, so exactly the pixels of entry 1, gray 85, are
         // fully transparent. One keyed gray level describes that, and the file can stay gray with
         // a tRNS chunk.
         return MakePaletteImage(21, 7, grays, cycle(4),
                                 [](unsigned long x, unsigned long y)
                                 { return (x + 2 * y) % 4 == 1 ? 255 : 0; });
       },
       0, 8, 0, true},
      {"hues with alpha", "PNG",
       [&]
       {
         // Entry 2 alone gets opacity 128. Because all pixels of an entry share one opacity, the
         // palette's tRNS can carry it, and a half-transparent value is no obstacle as it would be
         // for a colour key.
         return MakePaletteImage(21, 7, hues, cycle(5),
                                 [](unsigned long x, unsigned long y)
                                 { return (x + 2 * y) % 5 == 2 ? 128 : 0; });
       },
       3, 4, 5, true},
      {"png24 drops alpha", "PNG24",
       []
       {
         ImageListPtr image = MakeImage(21, 7, PhotoPixel);
         // The matte flag is set so that PNG24 has an alpha channel to leave out; plain PNG would
         // be free to keep it.
         image->matte = 1;
         return image;
       },
       2, 8, 0, false},
      {"png32 of an opaque image", "PNG32", [] { return MakeImage(21, 7, PhotoPixel); }, 6, 8, 0,
       false},
      {"png8 of a palette image with alpha", "PNG8",
       [&]
       {
         // Here entry 0 is fully transparent, so the alpha sits on the first palette entry.
         return MakePaletteImage(21, 7, hues, cycle(5),
                                 [](unsigned long x, unsigned long y)
                                 { return (x + 2 * y) % 5 == 0 ? 255 : 0; });
       },
       3, 8, 5, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image = c.make();
    ASSERT_NE(image, nullptr);
    // The pixels are sampled before encoding because the writer receives a mutable image and does
    // change it, as the attribute checked below shows.
    const Bytes expected = Samples(image.get(), true);
    const Bytes file = Encode(c.tag, image.get());
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(PassesPngfix(file));
    const auto chunks = Chunks(file);
    const FileChunk *ihdr = Find(chunks, "IHDR");
    ASSERT_NE(ihdr, nullptr);
    // IHDR starts with width and height, four bytes each, so the bit depth is byte 8 and the
    // colour type byte 9.
    EXPECT_EQ(ihdr->data[9], c.color_type);
    EXPECT_EQ(ihdr->data[8], c.bit_depth);
    const FileChunk *plte = Find(chunks, "PLTE");
    // A PLTE entry takes three bytes. A missing chunk counts as 0, which is what the table holds
    // for gray and true-colour files.
    EXPECT_EQ(plte != nullptr ? plte->data.size() / 3 : 0, c.plte_entries);
    EXPECT_EQ(Find(chunks, "tRNS") != nullptr, c.trns);
    const ImageAttribute *depth = GetImageAttribute(image.get(), "[png_bit_depth]");
    ASSERT_NE(depth, nullptr);
    // The writer leaves the depth on the source image as a raw byte, not as a digit: for 8 bits
    // the first character has the value 8, not '8'.
    EXPECT_EQ(depth->value[0], c.bit_depth);
    Bytes pillow = PillowRGBA(file);
    // The PNG24 source has matte on, so its samples are not used as the reference; the file only
    // has to be opaque throughout.
    if (std::string(c.tag) == "PNG24")
    {
      for (std::size_t i = 3; i < pillow.size(); i += 4)
        EXPECT_EQ(pillow[i], 255);
    }
    else
      EXPECT_EQ(pillow, expected);
    ImageListPtr back = Decode("PNG", file, &exception_);
    ASSERT_NE(back, nullptr);
    // Comparing with Pillow's reading rather than with the source lets the same check serve PNG24,
    // whose alpha was dropped.
    EXPECT_EQ(Samples(back.get(), true), pillow);
  }
}

// A progress monitor has no argument for user data, so the log's address lives in a static
// variable. A call with null text sets it, with the address passed as the offset, and 0 turns
// logging off. Other calls append a line such as "Save/Image 0/7". Returning 1 lets the operation
// continue.
unsigned int RecordProgress(const char *text, std::int64_t offset, std::uint64_t span,
                            ExceptionInfo *)
{
  static std::vector<std::string> *log = nullptr;
  if (text == nullptr)
  {
    log = reinterpret_cast<std::vector<std::string> *>(offset);
    return 1;
  }
  if (log != nullptr)
    log->push_back(std::string(text) + " " + std::to_string(offset) + "/" + std::to_string(span));
  return 1;
}

// Adam7 rows come back complete; progress is reported once per pass.
TEST_F(PNGCoder, Adam7InterlaceWithPassProgress)
{
  ImageListPtr image = MakeImage(37, 23, PhotoPixel);
  std::vector<std::string> progress;
  // The log is set before the monitor is installed, so the first report already has somewhere to
  // go.
  RecordProgress(nullptr, reinterpret_cast<std::int64_t>(&progress), 0, nullptr);
  const ProgressMonitor previous = SetProgressMonitor(RecordProgress);
  const Bytes file =
      Encode("PNG", image.get(), [](ImageInfo *info) { info->interlace = LineInterlace; });
  ImageListPtr back = Decode("PNG", file, &exception_);
  // The monitor and the log address are reset before the first ASSERT, which would leave the
  // function at once. Otherwise a failure here would leave later tests writing to a vector that no
  // longer exists.
  SetProgressMonitor(previous);
  RecordProgress(nullptr, 0, 0, nullptr);
  ASSERT_NE(back, nullptr);
  const auto chunks = Chunks(file);
  const FileChunk *ihdr = Find(chunks, "IHDR");
  ASSERT_NE(ihdr, nullptr);
  // Byte 12, the last of IHDR, is the interlace method, and 1 means Adam7.
  EXPECT_EQ(ihdr->data[12], 1);
  EXPECT_TRUE(PassesPngfix(file));
  EXPECT_EQ(Samples(back.get(), true), PillowRGBA(file));
  EXPECT_EQ(Samples(back.get()), Samples(image.get()));
  std::vector<std::string> expected;
  // The seven reports of the write come first, then the seven of the read, numbered 0 to 6.
  // Comparing whole vectors also rules out extra reports, such as one per row.
  for (const char *tag : {"Save/Image", "Load/Image"})
    for (int pass = 0; pass < 7; pass++)
      expected.push_back(std::string(tag) + " " + std::to_string(pass) + "/7");
  EXPECT_EQ(progress, expected);
}

// Profiles travel as "Raw profile type" text chunks in hexadecimal lines.
TEST_F(PNGCoder, ProfilesRoundTripAsRawProfileText)
{
  ImageListPtr image = MakeImage(6, 4, PhotoPixel);
  image->iptc_profile.length = 100;
  // The buffers are handed over to the image, and the test does not free them itself.
  image->iptc_profile.info = static_cast<unsigned char *>(AcquireMemory(100));
  // The product passes 255 from i = 37 on, where 259 is stored as 3, so the profile covers high
  // and low byte values. The expected text below repeats the same formula.
  for (int i = 0; i < 100; i++)
    image->iptc_profile.info[i] = static_cast<unsigned char>(i * 7);
  image->generic_profiles = 1;
  image->generic_profile = static_cast<ProfileInfo *>(AcquireMemory(sizeof(ProfileInfo)));
  image->generic_profile[0] = ProfileInfo{3, AcquireString("exif"), nullptr};
  image->generic_profile[0].info = static_cast<unsigned char *>(AcquireMemory(3));
  std::memcpy(image->generic_profile[0].info, "\1\2\3", 3);
  const Bytes file =
      Encode("PNG", image.get(), [](ImageInfo *info) { info->compression = NoCompression; });
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(PassesPngfix(file));
  const auto chunks = Chunks(file);
  const FileChunk *text = Find(chunks, "tEXt");
  ASSERT_NE(text, nullptr);
  // The NUL that ends the keyword is added as a char because a string literal would be cut off
  // there. The length is padded to eight places and followed by a space: five blanks, then 100.
  std::string expected = std::string("Raw profile type iptc") + '\0' + "\nIPTC profile\n     100 ";
  const char *hex = "0123456789abcdef";
  for (int i = 0; i < 100; i++)
  {
    // A line holds 36 bytes, or 72 digits, and the break comes before bytes 0, 36 and 72. The last
    // line is left with 28 bytes.
    if (i % 36 == 0)
      expected += '\n';
    // Multiplication binds tighter than &, so the product is first cut to a byte and then split
    // into its high and low digit. For i = 37, 259 becomes 3 and gives "03".
    expected += hex[(i * 7 & 0xff) >> 4];
    expected += hex[(i * 7) & 0x0f];
  }
  expected += '\n';
  EXPECT_EQ(std::string(text->data.begin(), text->data.end()), expected);
  ImageListPtr back = Decode("PNG", file, &exception_);
  ASSERT_NE(back, nullptr);
  // The length must be right before memcmp may read 100 bytes from the profile.
  ASSERT_EQ(back->iptc_profile.length, 100u);
  EXPECT_EQ(std::memcmp(back->iptc_profile.info, image->iptc_profile.info, 100), 0);
  ASSERT_EQ(back->generic_profiles, 1u);
  EXPECT_STREQ(back->generic_profile[0].name, "exif");
  EXPECT_EQ(back->generic_profile[0].length, 3u);
}

// Attributes become text chunks after the image data: zTXt from 128
// characters on, tEXt with compression None; "[" keys stay private.
TEST_F(PNGCoder, AttributesBecomeTextChunks)
{
  ImageListPtr image = MakeImage(6, 4, PhotoPixel);
  // At 200 characters the comment lies above the limit for compression, so the first round expects
  // zTXt and only NoCompression brings it back to tEXt.
  const std::string comment(200, 'c');
  ASSERT_TRUE(SetImageAttribute(image.get(), "comment", comment.c_str()));
  ASSERT_TRUE(SetImageAttribute(image.get(), "[private]", "x"));
  for (const CompressionType compression : {UndefinedCompression, NoCompression})
  {
    const Bytes file =
        Encode("PNG", image.get(), [&](ImageInfo *info) { info->compression = compression; });
    const auto chunks = Chunks(file);
    const char *expected = compression == NoCompression ? "tEXt" : "zTXt";
    // Guards the size() - 2 below, which would wrap around on a list with fewer than two chunks.
    ASSERT_GE(chunks.size(), 3u);
    // IEND closes the file, so the chunk before it is the last one with content. Finding the text
    // there shows that it follows the pixels.
    EXPECT_EQ(chunks[chunks.size() - 2].type, expected);
    int texts = 0;
    for (const FileChunk &chunk : chunks)
      texts += chunk.type == "tEXt" || chunk.type == "zTXt";
    // A count of one shows that the "[private]" attribute was not written in either form.
    EXPECT_EQ(texts, 1);
    ImageListPtr back = Decode("PNG", file, &exception_);
    ASSERT_NE(back, nullptr);
    const ImageAttribute *read = GetImageAttribute(back.get(), "comment");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(read->value), comment);
  }
}

// Resolution, rendering intent and offsets through pHYs, sRGB and oFFs.
TEST_F(PNGCoder, AncillaryChunks)
{
  ImageListPtr image = MakeImage(6, 4, PhotoPixel);
  image->x_resolution = image->y_resolution = 72;
  image->units = PixelsPerInchResolution;
  image->rendering_intent = SaturationIntent;
  image->page.x = 5;
  image->page.y = 9;
  const Bytes file = Encode("PNG", image.get());
  const auto chunks = Chunks(file);
  const FileChunk *phys = Find(chunks, "pHYs");
  ASSERT_NE(phys, nullptr);
  // 72 pixels per inch are 72 / 0.0254 = 2834.6 per metre, cut to 2834, which is 0x0b12. The final
  // 1 says that the unit is the metre.
  EXPECT_EQ(phys->data, (Bytes{0, 0, 0x0b, 0x12, 0, 0, 0x0b, 0x12, 1}));
  const FileChunk *srgb = Find(chunks, "sRGB");
  ASSERT_NE(srgb, nullptr);
  EXPECT_EQ(srgb->data, Bytes{0});
  ImageListPtr back = Decode("PNG", file, &exception_);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->units, PixelsPerCentimeterResolution);
  // The 2834 pixels per metre come back as 28.34 per centimetre. The fraction lost in writing is
  // why this is not 28.3465.
  EXPECT_NEAR(back->x_resolution, 28.34, 1e-9);
  EXPECT_EQ(back->rendering_intent, SaturationIntent);
  // The test sets no gamma itself. The expected value is 1 / 2.2, the usual file gamma for sRGB.
  EXPECT_NEAR(back->gamma, 0.45455, 1e-6);
  EXPECT_EQ(back->page.x, 5);
  EXPECT_EQ(back->page.y, 9);
}

// The tag steers reading as well as writing: PNG24 gives an image without matte from a file that
// was written with it on, and PNG32 gives one with matte from a file without alpha.
TEST_F(PNGCoder, ReadingAsPNG24OrPNG32)
{
  ImageListPtr image = MakeImage(6, 4, PhotoPixel);
  image->matte = 1;
  const Bytes file = Encode("PNG", image.get());
  ImageListPtr png24 = Decode("PNG24", file, &exception_);
  ASSERT_NE(png24, nullptr);
  EXPECT_EQ(png24->matte, 0u);
  ImageListPtr png32 = Decode("PNG32", Encode("PNG24", image.get()), &exception_);
  ASSERT_NE(png32, nullptr);
  EXPECT_EQ(png32->matte, 1u);
}

// Broken files fail with a reason in the caller's record.
TEST_F(PNGCoder, BrokenFiles)
{
  ImageListPtr image = MakeImage(40, 30, PhotoPixel);
  const Bytes good = Encode("PNG", image.get());
  Bytes bad_crc = good;
  // The offset skips the 8-byte signature, the chunk's length and type (4 + 4), and the 13 bytes
  // of IHDR data. Flipping one bit there leaves the header itself readable but its checksum wrong.
  bad_crc[8 + 8 + 13] ^= 1; // the IHDR's CRC
  // A header that declares 1000000 x 1000000 pixels, then a 2-byte IDAT.
  Bytes huge = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Appends a well-formed chunk: the length, the type, the data and a correct CRC, with both
  // numbers in big-endian order.
  auto add_chunk = [&huge](const char *type, const Bytes &data)
  {
    for (int shift = 24; shift >= 0; shift -= 8)
      huge.push_back(static_cast<unsigned char>(data.size() >> shift));
    // The start is noted after the length because a PNG CRC covers the type and the data but not
    // the length.
    const std::size_t start = huge.size();
    huge.insert(huge.end(), type, type + 4);
    huge.insert(huge.end(), data.begin(), data.end());
    const uLong crc = crc32(0, huge.data() + start, static_cast<uInt>(4 + data.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
      huge.push_back(static_cast<unsigned char>(crc >> shift));
  };
  // 0x000f4240 is 1000000. At 8-bit RGB that would be about 3 TB of pixels, so the test also fails
  // if the reader tries to fill such an image before it notices that the data is missing.
  add_chunk("IHDR", {0, 0x0f, 0x42, 0x40, 0, 0x0f, 0x42, 0x40, 8, 2, 0, 0, 0});
  // These two bytes are just a zlib header, so the stream ends before it yields a single row.
  add_chunk("IDAT", {0x78, 0x9c});
  add_chunk("IEND", {});
  struct Case
  {
    const char *name;
    Bytes file;
    ExceptionType severity;
    const char *reason;
  };
  // The cut of 40 bytes takes the 12 bytes of IEND and 28 before it. Half the file and the bare
  // signature stop earlier, yet the same reason is required. The bad CRC is told apart by its
  // severity, CoderError, and its wording is left open with a null reason.
  const Case cases[] = {
      {"huge size, no data", huge, CorruptImageError, "InsufficientImageDataInFile"},
      // A file that ends early is corrupt, as a cut JPEG is.
      {"cut inside a chunk", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
       CorruptImageError, "InsufficientImageDataInFile"},
      {"cut inside the image data", Bytes(good.begin(), good.end() - 40), CorruptImageError,
       "InsufficientImageDataInFile"},
      {"signature alone", Bytes(good.begin(), good.begin() + 8), CorruptImageError,
       "InsufficientImageDataInFile"},
      {"bad CRC", bad_crc, CoderError, nullptr},
      {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}, CorruptImageError,
       "NotAPNGImageFile"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps the severity of one failure from passing for that of the
    // next.
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    ImageListPtr read = Decode("PNG", c.file, &exception);
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(exception.severity, c.severity);
    if (c.reason != nullptr)
    {
      EXPECT_STREQ(exception.reason, c.reason);
    }
    DestroyExceptionInfo(&exception);
  }
}

// A 57-byte file whose ancillary chunk declares almost 2 GB is refused at the
// chunk limit, before libpng allocates and clears the declared length.
TEST_F(PNGCoder, OversizedAncillaryChunksAreRefused)
{
  for (const char *type : {"tEXt", "zTXt", "iTXt", "sPLT", "sCAL", "pCAL", "iCCP"})
  {
    SCOPED_TRACE(type);
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Unlike the helper in BrokenFiles, this one takes the length as an argument, so a chunk can
    // declare far more data than follows it.
    auto add_chunk = [&file](const char *kind, const Bytes &data, std::uint32_t length)
    {
      for (int shift = 24; shift >= 0; shift -= 8)
        file.push_back(static_cast<unsigned char>(length >> shift));
      const std::size_t start = file.size();
      file.insert(file.end(), kind, kind + 4);
      file.insert(file.end(), data.begin(), data.end());
      const uLong crc = crc32(0, file.data() + start, static_cast<uInt>(4 + data.size()));
      for (int shift = 24; shift >= 0; shift -= 8)
        file.push_back(static_cast<unsigned char>(crc >> shift));
    };
    add_chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}, 13);
    // 0x7ffffff0 is 2147483632, just under the 2^31 - 1 that PNG allows, so the length is legal as
    // such and only a limit on chunk size can turn it down. Just 12 bytes really follow.
    add_chunk(type, Bytes(12, 'k'), 0x7ffffff0u);
    // 8 for the signature, 12 + 13 for IHDR and 12 + 12 for the tested chunk make 57.
    ASSERT_EQ(file.size(), 57u);
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    auto read = Decode("PNG", file, &exception);
    EXPECT_EQ(read, nullptr);
    EXPECT_GE(exception.severity, ErrorException);
    ASSERT_NE(exception.reason, nullptr);
    // The wording matters because the file also ends early: without this check, an error about
    // missing data would pass for the refusal by size.
    EXPECT_NE(std::string(exception.reason).find("too large"), std::string::npos)
        << exception.reason;
    DestroyExceptionInfo(&exception);
  }
}

// libpng's own allocations count as working memory and are given back.
TEST_F(PNGCoder, LibpngMemoryCountsAsWorkingMemory)
{
  auto image = MakeImage(300, 200, PhotoPixel);
  const Bytes file = Encode("PNG", image.get());
  ASSERT_FALSE(file.empty());
  // The image and the file bytes exist both here and at the later comparison, so what they use
  // cancels out and a difference can only come from the failed read.
  const SignedSize before = GetWorkingMemory();
  {
    // No working memory left: the read struct itself is refused.
    ScopedWorkingMemoryLeft left(0);
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    auto read = Decode("PNG", file, &exception);
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(exception.severity, ResourceLimitError);
    DestroyExceptionInfo(&exception);
  }
  // The limit object has left its scope by now. An unchanged total shows that the refused read
  // kept nothing.
  EXPECT_EQ(GetWorkingMemory(), before);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // The same bytes are read again with memory available, which shows that the limit, and not the
  // file, caused the failure above.
  auto read = Decode("PNG", file, &exception);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(exception.severity, UndefinedException);
  DestroyExceptionInfo(&exception);
}

// PNG8 reduces a true-colour image to a palette; the tRNS stops at the last
// entry that is not opaque.
TEST_F(PNGCoder, PNG8QuantizesToAPalette)
{
  // Red and green depend on x and y alone and stay below 256, so the 1000 pixels have 1000
  // different colours and cannot fit a palette unreduced. The nine pixels in the corner are
  // transparent, which calls for a tRNS.
  ImageListPtr image =
      MakeImage(40, 25,
                [](unsigned long x, unsigned long y)
                {
                  return Rgb(static_cast<int>(x * 6), static_cast<int>(y * 10),
                             static_cast<int>((x * y) & 0xff), x < 3 && y < 3 ? 255 : 0);
                });
  image->matte = 1;
  const Bytes file = Encode("PNG8", image.get());
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(PassesPngfix(file));
  const auto chunks = Chunks(file);
  const FileChunk *ihdr = Find(chunks, "IHDR");
  ASSERT_NE(ihdr, nullptr);
  EXPECT_EQ(ihdr->data[9], 3);
  const FileChunk *plte = Find(chunks, "PLTE");
  ASSERT_NE(plte, nullptr);
  // 768 bytes are 256 entries of three bytes, the most a PNG palette can hold.
  EXPECT_LE(plte->data.size(), 768u);
  const FileChunk *trns = Find(chunks, "tRNS");
  ASSERT_NE(trns, nullptr);
  // In tRNS 255 means opaque, and entries beyond the chunk's end count as opaque, so a final 255
  // would be wasted.
  EXPECT_NE(trns->data.back(), 255);
  ImageListPtr back = Decode("PNG", file, &exception_);
  ASSERT_NE(back, nullptr);
  // The reference is Pillow's reading of the file, since the reduction to a palette may have
  // changed the source colours.
  EXPECT_EQ(Samples(back.get(), true), PillowRGBA(file));
}

// The folder "missing" is never created, so the file cannot be opened. EncodeToFile is called
// directly because the error is looked for in the image's own exception record, not in the
// fixture's.
TEST_F(PNGCoder, UnwritableFileIsAFileOpenError)
{
  ImageListPtr image = MakeImage(4, 4, PhotoPixel);
  EXPECT_FALSE(EncodeToFile("PNG", image.get(), dir_.File("missing/x.png")));
  EXPECT_EQ(image->exception.severity, FileOpenError);
}
} // namespace
