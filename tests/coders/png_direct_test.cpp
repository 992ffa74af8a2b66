// The PNG decoder reads the image data of plain 8-bit files itself; every
// file, good or damaged, must give the same image, attributes and errors as
// when libpng reads it all. Files come from our writer, Pillow, pnmtopng and
// a small Python encoder that forces each filter and chunk layout.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "coders/png_private.h"
#include "quarle/blob.h"
#include "quarle/quarle.h"
#include "quarle/stream.h"
#include "tests/common/coder_fixtures.h"

using namespace coder_fixtures;

namespace
{
// Python: a PNG encoder with a chosen filter per row and IDAT layout, its
// files and damaged variants of them, and files made by Pillow.
constexpr const char *kFixtureScript = R"PY(
import os, random, struct, sys, zlib
out = sys.argv[1]
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
def paeth(a, b, c):
    p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c
def filtered(rows, bpp, filters):
    data, prev = b'', bytes(len(rows[0]))
    for y, row in enumerate(rows):
        f = filters[y % len(filters)]
        line = bytearray([f])
        for i, x in enumerate(row):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][f]
            line.append((x - pred) & 255)
        data += bytes(line)
        prev = row
    return data
def pixels(w, h, channels, seed):
    r = random.Random(seed)
    return [bytes((x * 7 + y * 3 + c * 50 + r.randrange(8)) & 255 for x in range(w) for c in range(channels)) for y in range(h)]
def png(w, h, ctype, stream, pieces=None, before=b'', after=b'', end=True):
    head = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, ctype, 0, 0, 0)) + before
    pieces = pieces or [stream]
    body = b''.join(chunk(b'IDAT', p) for p in pieces)
    return head + body + after + (chunk(b'IEND', b'') if end else b'')
def save(name, data):
    open(os.path.join(out, name + '.png'), 'wb').write(data)
def split(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]
channels = {0: 1, 4: 2, 2: 3, 6: 4}
for ctype, ch in channels.items():
    rows = pixels(37, 9, ch, ctype)
    for f in range(5):
        save('good-c%d-f%d' % (ctype, f), png(37, 9, ctype, zlib.compress(filtered(rows, ch, [f]))))
# Every filter in turn, many small IDAT chunks with empty ones among them,
# and text chunks after the image data.
rows = pixels(53, 17, 3, 7)
raw = filtered(rows, 3, [4, 3, 1, 2, 0])
stream = zlib.compress(raw, 9)
texts = (chunk(b'tEXt', b'Comment\0after the pixels') + chunk(b'zTXt', b'Title\0\0' + zlib.compress(b'squeezed')) +
         chunk(b'iTXt', b'Author\0\0\0\0\0someone') + chunk(b'tIME', bytes([7, 234, 1, 2, 3, 4, 5])))
pieces = split(stream, 7)
pieces = pieces[:3] + [b''] + pieces[3:8] + [b'', b''] + pieces[8:]
save('good-pieces', png(53, 17, 2, stream, pieces, chunk(b'tEXt', b'Label\0before'), texts))
save('good-empty-first', png(53, 17, 2, stream, [b''] + pieces))
save('good-one-byte', png(53, 17, 2, stream, split(stream, 1)))
save('good-trailing-junk', png(53, 17, 2, stream) + b'junk after the end')
save('good-trns', png(53, 17, 2, stream, before=chunk(b'tRNS', struct.pack('>HHH', 1, 2, 3))))
# Damaged forms of the same image.
def flip_crc(data, which):
    at, n = 8, 0
    while at < len(data):
        length = struct.unpack('>I', data[at:at + 4])[0]
        if data[at + 4:at + 8] == b'IDAT':
            if n == which or (which < 0 and data[at + 16 + length:at + 20 + length] != b'IDAT'):
                crc_at = at + 8 + length
                return data[:crc_at] + bytes([data[crc_at] ^ 0x40]) + data[crc_at + 1:]
            n += 1
        at += 12 + length
good = png(53, 17, 2, stream, split(stream, 100))
save('bad-crc-middle', flip_crc(good, 2))
save('bad-crc-last', flip_crc(good, -1))
save('cut-in-idat', good[:good.find(b'IDAT') + 150])
save('cut-after-idat', png(53, 17, 2, stream, split(stream, 100), end=False))
save('extra-in-last-idat', png(53, 17, 2, stream, split(stream + b'\0\0\0', 100)))
save('extra-byte-in-last-idat', png(53, 17, 2, stream, split(stream + b'\x5a', 100)))
save('extra-2-in-last-idat', png(53, 17, 2, stream, split(stream + b'\x5a\xa5', 100)))
# Headers zlib refuses: a window over 32 KB, a preset dictionary, a wrong
# check, a method other than deflate (the check bits made right for each).
def header(first, flags):
    flags &= 0xe0
    return bytes([first, flags | (31 - (first * 256 + flags) % 31) % 31])
save('window-over-32k', png(53, 17, 2, stream, [header(0x88, stream[1]) + stream[2:]]))
save('preset-dictionary', png(53, 17, 2, stream, [header(stream[0], stream[1] | 0x20) + b'\0\0\0\1' + stream[2:]]))
save('bad-header-check', png(53, 17, 2, stream, [bytes([stream[0], stream[1] ^ 1]) + stream[2:]]))
save('not-deflate', png(53, 17, 2, stream, [header((stream[0] & 0xf0) | 7, stream[1]) + stream[2:]]))
save('extra-idat-after', png(53, 17, 2, stream, split(stream, 100) + [b'more']))
save('empty-idat-after', png(53, 17, 2, stream, split(stream, 100) + [b'']))
save('stream-cut', png(53, 17, 2, stream, split(stream[:-40], 100)))
save('stream-no-checksum', png(53, 17, 2, stream, split(stream[:-4], 100)))
save('bad-checksum', png(53, 17, 2, stream, split(stream[:-1] + bytes([stream[-1] ^ 1]), 100)))
save('rows-short', png(53, 17, 2, stream, [zlib.compress(raw[:-160])]))
save('rows-long', png(53, 17, 2, stream, [zlib.compress(raw + raw[:160])]))
bad_filter = bytearray(raw); bad_filter[160 * 5] = 7
save('bad-filter', png(53, 17, 2, stream, [zlib.compress(bytes(bad_filter))]))
save('text-between-idats', png(53, 17, 2, stream, [stream[:200]], after=chunk(b'tEXt', b'Comment\0between') + chunk(b'IDAT', stream[200:])))
save('critical-after', png(53, 17, 2, stream, after=chunk(b'ABCD', b'x')))
save('bad-text-crc-after', png(53, 17, 2, stream, after=chunk(b'tEXt', b'Comment\0late')[:-1] + b'\0'))
# Stored blocks: 6 + 5 * blocks bytes over the raw rows. libpng takes 18
# blocks of this image (96 bytes over) quietly, and 19 too while its chunk
# limit (8 MB unless the memory limit is lower) is above them.
def stored(data, blocks):
    size = (len(data) + blocks - 1) // blocks
    body = b''.join(bytes([i + size >= len(data)]) + struct.pack('<HH', len(data[i:i + size]), len(data[i:i + size]) ^ 0xffff) + data[i:i + size]
                    for i in range(0, len(data), size))
    return b'\x78\x01' + body + struct.pack('>I', zlib.adler32(data))
save('stored-at-limit', png(53, 17, 2, stream, [stored(raw, 18)]))
save('stored-over-limit', png(53, 17, 2, stream, [stored(raw, 19)]))
# A stream made with a 512-byte window whose header claims 256 bytes.
small = zlib.compressobj(9, zlib.DEFLATED, 9)
narrow = bytearray(small.compress(raw) + small.flush())
narrow[0] = 0x08; narrow[1] = (31 - (0x08 * 256 + (narrow[1] & 0xe0)) % 31) | (narrow[1] & 0xe0)
save('narrow-window', png(53, 17, 2, stream, [bytes(narrow)]))
# Pillow's files of each colour type.
from PIL import Image
for mode, ch in (('L', 1), ('LA', 2), ('RGB', 3), ('RGBA', 4)):
    data = b''.join(pixels(61, 23, ch, 11))
    Image.frombytes(mode, (61, 23), data).save(os.path.join(out, 'pillow-%s.png' % mode))
# Larger ones, whose pixels lie in pooled memory that an earlier image held.
for mode, ch in (('L', 1), ('LA', 2), ('RGB', 3), ('RGBA', 4)):
    data = random.Random(ch).randbytes(600 * 500 * ch)
    Image.frombytes(mode, (600, 500), data).save(os.path.join(out, 'large-%s.png' % mode))
# Pillow's files at each deflate effort, with Pillow's RGBA reading of each.
for mode, ch in (('L', 1), ('RGB', 3), ('RGBA', 4)):
    data = b''.join(pixels(97, 41, ch, 5))
    for level in (0, 1, 6, 9):
        name = 'pillow-%s-z%d' % (mode, level)
        Image.frombytes(mode, (97, 41), data).save(os.path.join(out, name + '.png'), compress_level=level)
        rgba = Image.open(os.path.join(out, name + '.png')).convert('RGBA').tobytes()
        open(os.path.join(out, name + '.rgba'), 'wb').write(rgba)
# Netpbm input for pnmtopng.
open(os.path.join(out, 'in.ppm'), 'wb').write(b'P6 200 100 255\n' + b''.join(pixels(200, 100, 3, 3)))
open(os.path.join(out, 'in.pgm'), 'wb').write(b'P5 200 100 255\n' + b''.join(pixels(200, 100, 1, 4)))
)PY";

// What a decode gives: the error or warning recorded and the image's facts.
struct Outcome
{
  bool decoded = false;
  int severity = 0;
  std::string reason, description;
  int image_severity = 0;
  std::string image_reason;
  unsigned long columns = 0, rows = 0;
  int storage_class = 0, matte = 0;
  unsigned long colors = 0;
  std::map<std::string, std::string> attributes;
  std::string digest;
  double gamma = 0.0, x_resolution = 0.0;
};

Outcome DecodeOutcome(const Bytes &file, bool direct, ImageListPtr *kept = nullptr)
{
  std::optional<PNGReadRouteScope> libpng_only;
  if (!direct)
    libpng_only.emplace(PNGReadRoute::Libpng);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ImageListPtr image = Decode("PNG", file, &exception);
  libpng_only.reset();
  Outcome outcome;
  outcome.severity = exception.severity;
  outcome.reason = exception.reason != nullptr ? exception.reason : "";
  outcome.description = exception.description != nullptr ? exception.description : "";
  DestroyExceptionInfo(&exception);
  if (image == nullptr)
    return outcome;
  outcome.decoded = true;
  outcome.image_severity = image->exception.severity;
  outcome.image_reason = image->exception.reason != nullptr ? image->exception.reason : "";
  outcome.columns = image->columns;
  outcome.rows = image->rows;
  outcome.storage_class = image->storage_class;
  outcome.matte = image->matte;
  outcome.colors = image->colors;
  for (const ImageAttribute *a = image->attributes; a != nullptr; a = a->next)
    outcome.attributes[a->key] = a->value != nullptr ? a->value : "";
  outcome.digest = PixelDigest(image.get());
  outcome.gamma = image->gamma;
  outcome.x_resolution = image->x_resolution;
  if (kept != nullptr)
    *kept = std::move(image);
  return outcome;
}

// How many datastreams the decoder has read the image data of itself.
unsigned long OwnReads()
{
  return GetPNGReadRouteCount(PNGReadRoute::WholeInflate) +
         GetPNGReadRouteCount(PNGReadRoute::RowWindows);
}

// Decodes the file both ways and expects the same outcome; answers whether
// the decoder read the image data itself.
bool ExpectSameBothWays(const Bytes &file, const std::string &name)
{
  SCOPED_TRACE(name);
  ImageListPtr slow_image, fast_image;
  const unsigned long before_slow = OwnReads();
  const Outcome slow = DecodeOutcome(file, false, &slow_image);
  EXPECT_EQ(OwnReads(), before_slow) << "libpng did not read it all";
  const unsigned long before = OwnReads();
  const Outcome fast = DecodeOutcome(file, true, &fast_image);
  const bool direct = OwnReads() != before;
  EXPECT_EQ(fast.decoded, slow.decoded);
  EXPECT_EQ(fast.severity, slow.severity);
  EXPECT_EQ(fast.reason, slow.reason);
  EXPECT_EQ(fast.description, slow.description);
  EXPECT_EQ(fast.image_severity, slow.image_severity);
  EXPECT_EQ(fast.image_reason, slow.image_reason);
  EXPECT_EQ(fast.columns, slow.columns);
  EXPECT_EQ(fast.rows, slow.rows);
  EXPECT_EQ(fast.storage_class, slow.storage_class);
  EXPECT_EQ(fast.matte, slow.matte);
  EXPECT_EQ(fast.colors, slow.colors);
  EXPECT_EQ(fast.attributes, slow.attributes);
  EXPECT_EQ(fast.digest, slow.digest);
  EXPECT_EQ(fast.gamma, slow.gamma);
  EXPECT_EQ(fast.x_resolution, slow.x_resolution);
  if (fast_image != nullptr && slow_image != nullptr)
  {
    EXPECT_TRUE(SamePixels(fast_image.get(), slow_image.get()));
  }
  return direct;
}

class PNGDirectRead : public ::testing::Test
{
protected:
  bool MakeFixtures()
  {
    const std::string script = kFixtureScript;
    WriteBytes(dir_.File("fixtures.py"), Bytes(script.begin(), script.end()));
    return RunTool("/usr/bin/python3 " + dir_.File("fixtures.py") + " " + dir_.File("."));
  }
  Bytes Fixture(const std::string &name) { return ReadBytes(dir_.File(name + ".png")); }
  TempDir dir_;
};

TEST_F(PNGDirectRead, EveryFilterAndColourTypeAsLibpngReadsThem)
{
  ASSERT_TRUE(MakeFixtures());
  for (const char *ctype : {"0", "4", "2", "6"})
    for (const char *filter : {"0", "1", "2", "3", "4"})
    {
      const std::string name = std::string("good-c") + ctype + "-f" + filter;
      const Bytes file = Fixture(name);
      ASSERT_FALSE(file.empty()) << name;
      EXPECT_TRUE(ExpectSameBothWays(file, name)) << name << " was not read directly";
    }
  for (const char *name :
       {"good-pieces", "good-empty-first", "good-one-byte", "good-trailing-junk", "good-trns",
        "stored-at-limit", "pillow-L", "pillow-LA", "pillow-RGB", "pillow-RGBA"})
  {
    const Bytes file = Fixture(name);
    ASSERT_FALSE(file.empty()) << name;
    EXPECT_TRUE(ExpectSameBothWays(file, name)) << name << " was not read directly";
  }
  // The text chunks after the image data are still read.
  ImageListPtr image;
  (void)DecodeOutcome(Fixture("good-pieces"), true, &image);
  ASSERT_NE(image, nullptr);
  const ImageAttribute *title = GetImageAttribute(image.get(), "Title");
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(title->value, "squeezed");
  EXPECT_NE(GetImageAttribute(image.get(), "Comment"), nullptr);
  EXPECT_NE(GetImageAttribute(image.get(), "Label"), nullptr);
}

TEST_F(PNGDirectRead, PnmtopngFilters)
{
  ASSERT_TRUE(MakeFixtures());
  for (const char *filter : {"-nofilter", "-sub", "-up", "-avg", "-paeth"})
    for (const char *input : {"in.ppm", "in.pgm"})
    {
      const std::string path = dir_.File("netpbm.png");
      ASSERT_TRUE(
          RunTool(std::string("pnmtopng ") + filter + " " + dir_.File(input) + " > " + path));
      const Bytes file = ReadBytes(path);
      EXPECT_TRUE(ExpectSameBothWays(file, std::string(input) + " " + filter));
    }
  // With an alpha channel from a second file.
  const std::string path = dir_.File("netpbm.png");
  ASSERT_TRUE(RunTool("pnmtopng -paeth -alpha=" + dir_.File("in.pgm") + " " + dir_.File("in.ppm") +
                      " > " + path));
  EXPECT_TRUE(ExpectSameBothWays(ReadBytes(path), "alpha"));
}

// Our writer at each filter, over enough rows that the decoder inflates many
// blocks of rows.
TEST_F(PNGDirectRead, WriterFilesOverManyBlocks)
{
  ImageListPtr rgb = MakeImage(300, 400, PhotoPixel);
  ImageListPtr rgba = MakeImage(300, 400,
                                [](unsigned long x, unsigned long y)
                                {
                                  PixelPacket p = PhotoPixel(x, y);
                                  p.opacity = static_cast<Quantum>((x * 5 + y) & 0xff);
                                  return p;
                                });
  rgba->matte = 1;
  for (Image *image : {rgb.get(), rgba.get()})
    for (unsigned long quality : {70, 71, 72, 73, 74, 75})
    {
      const std::string path = dir_.File("writer.png");
      ASSERT_TRUE(EncodeToFile("PNG", image, path,
                               [quality](ImageInfo *info) { info->quality = quality; }));
      const Bytes file = ReadBytes(path);
      EXPECT_TRUE(ExpectSameBothWays(file, "quality " + std::to_string(quality) +
                                               (image->matte ? " matte" : "")));
    }
}

// Images large enough for pooled pixel memory, which the decoder fills
// without clearing it first: each kind read twice over blocks the others
// left, every pixel and index as libpng gives them.
TEST_F(PNGDirectRead, LargeImagesOverReusedMemory)
{
  ASSERT_TRUE(MakeFixtures());
  for (int round = 0; round < 2; round++)
    for (const char *name : {"large-L", "large-LA", "large-RGB", "large-RGBA"})
    {
      const Bytes file = Fixture(name);
      ASSERT_FALSE(file.empty()) << name;
      EXPECT_TRUE(ExpectSameBothWays(file, name)) << name << " was not read directly";
    }
}

// A streamed read hands every row, in order, to its handler.
std::vector<PixelPacket> streamed_pixels;
std::size_t KeepStreamedRow(const Image *, const void *data, std::size_t columns)
{
  const auto *row = static_cast<const PixelPacket *>(data);
  streamed_pixels.insert(streamed_pixels.end(), row, row + columns);
  return columns;
}

TEST_F(PNGDirectRead, StreamedReadsHandEveryRowOn)
{
  ASSERT_TRUE(MakeFixtures());
  const Bytes file = Fixture("large-RGB");
  ImageListPtr whole;
  ASSERT_TRUE(DecodeOutcome(file, true, &whole).decoded);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->format, "PNG");
  const std::string path = dir_.File("large-RGB.png");
  CopyFixedText(info->filename, path.c_str());
  streamed_pixels.clear();
  ScopedException exception;
  ImageListPtr image(ReadStream(info.get(), KeepStreamedRow, exception.get()));
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(streamed_pixels.size(), whole->columns * whole->rows);
  for (unsigned long y = 0; y < whole->rows; y++)
  {
    const PixelPacket *p = AcquireImagePixels(whole.get(), 0, static_cast<long>(y), whole->columns,
                                              1, exception.get());
    ASSERT_EQ(std::memcmp(p, streamed_pixels.data() + y * whole->columns,
                          whole->columns * sizeof(PixelPacket)),
              0)
        << "row " << y;
  }
  streamed_pixels = {};
}

// Damaged files give what libpng gives; those the decoder would have to
// judge differently are handed to libpng whole.
TEST_F(PNGDirectRead, DamagedFilesAsLibpngReadsThem)
{
  ASSERT_TRUE(MakeFixtures());
  for (const char *name : {"bad-crc-middle",
                           "bad-crc-last",
                           "cut-in-idat",
                           "cut-after-idat",
                           "extra-in-last-idat",
                           "extra-idat-after",
                           "empty-idat-after",
                           "stream-cut",
                           "stream-no-checksum",
                           "bad-checksum",
                           "rows-short",
                           "rows-long",
                           "bad-filter",
                           "text-between-idats",
                           "critical-after",
                           "bad-text-crc-after",
                           "stored-over-limit",
                           "narrow-window",
                           "extra-byte-in-last-idat",
                           "extra-2-in-last-idat",
                           "window-over-32k",
                           "preset-dictionary",
                           "bad-header-check",
                           "not-deflate"})
  {
    const Bytes file = Fixture(name);
    ASSERT_FALSE(file.empty()) << name;
    (void)ExpectSameBothWays(file, name);
  }
  // Each of these fails in libpng: the decoder must not make an image of them.
  for (const char *name :
       {"bad-crc-middle", "bad-crc-last", "stream-cut", "rows-short", "bad-filter"})
  {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DecodeOutcome(Fixture(name), true).decoded);
  }
}
// The whole image data is inflated in one call when the memory limit allows:
// good files of one chunk or many are read so, and every damaged stream is
// handed to libpng whole, giving its image and error, as with the zlib path
// that inflates a few rows at a time.
TEST_F(PNGDirectRead, WholeStreamInflateOrLibpngsOutcome)
{
  ASSERT_TRUE(MakeFixtures());
  struct Case
  {
    const char *name;
    bool whole; // read with one inflate call (a row with an unknown filter
                // is found only after inflating, and then handed to libpng)
  } const cases[] = {
      {"good-c6-f4", true},
      {"good-pieces", true},
      {"good-one-byte", true},
      {"good-empty-first", true},
      {"stream-cut", false},
      {"stream-no-checksum", false},
      {"bad-checksum", false},
      {"extra-in-last-idat", false},
      {"rows-long", false},
      {"rows-short", false},
      {"bad-crc-middle", false},
      {"bad-crc-last", false},
      {"extra-idat-after", false},
      {"bad-filter", false},
      {"narrow-window", false},
      {"stored-over-limit", true},
      {"extra-byte-in-last-idat", false},
      {"extra-2-in-last-idat", false},
      {"window-over-32k", false},
      {"preset-dictionary", false},
      {"bad-header-check", false},
      {"not-deflate", false},
  };
  for (const bool whole_enabled : {true, false})
    for (const Case &c : cases)
    {
      SCOPED_TRACE(std::string(c.name) + (whole_enabled ? " whole" : " in blocks"));
      const Bytes file = Fixture(c.name);
      ASSERT_FALSE(file.empty());
      const PNGReadRouteScope road(whole_enabled ? PNGReadRoute::Automatic
                                                 : PNGReadRoute::RowWindows);
      const unsigned long before = GetPNGReadRouteCount(PNGReadRoute::WholeInflate);
      (void)ExpectSameBothWays(file, c.name);
      const unsigned long inflated = GetPNGReadRouteCount(PNGReadRoute::WholeInflate) - before;
      EXPECT_EQ(inflated, whole_enabled && c.whole ? 1UL : 0UL);
    }
}

// Pillow's files at every deflate effort from stored to best read, in one
// inflate call, to the pixels Pillow reads.
TEST_F(PNGDirectRead, PillowFilesAsPillowReadsThem)
{
  ASSERT_TRUE(MakeFixtures());
  for (const char *mode : {"L", "RGB", "RGBA"})
    for (const char *level : {"0", "1", "6", "9"})
    {
      const std::string name = std::string("pillow-") + mode + "-z" + level;
      SCOPED_TRACE(name);
      const Bytes expected = ReadBytes(dir_.File(name + ".rgba"));
      ASSERT_EQ(expected.size(), 97U * 41U * 4U);
      const unsigned long before = GetPNGReadRouteCount(PNGReadRoute::WholeInflate);
      ImageListPtr image;
      ASSERT_TRUE(DecodeOutcome(Fixture(name), true, &image).decoded);
      EXPECT_EQ(GetPNGReadRouteCount(PNGReadRoute::WholeInflate) - before, 1UL);
      EXPECT_TRUE(Samples(image.get(), true) == expected);
    }
}

// Each road the setting names reads the file, is the one counted, and gives
// the pixels Pillow reads; left to itself the decoder inflates the file whole.
TEST_F(PNGDirectRead, EachRoadSettingReadsByItsRoad)
{
  ASSERT_TRUE(MakeFixtures());
  const struct
  {
    PNGReadRoute setting, road;
  } cases[] = {{PNGReadRoute::Libpng, PNGReadRoute::Libpng},
               {PNGReadRoute::WholeInflate, PNGReadRoute::WholeInflate},
               {PNGReadRoute::RowWindows, PNGReadRoute::RowWindows},
               {PNGReadRoute::Automatic, PNGReadRoute::WholeInflate}};
  const PNGReadRoute roads[] = {PNGReadRoute::Libpng, PNGReadRoute::WholeInflate,
                                PNGReadRoute::RowWindows};
  for (const char *mode : {"L", "RGBA"})
    for (const auto &c : cases)
    {
      const std::string name = std::string("pillow-") + mode + "-z6";
      SCOPED_TRACE(name + " setting " + std::to_string(static_cast<int>(c.setting)));
      unsigned long before[3];
      for (int i = 0; i < 3; i++)
        before[i] = GetPNGReadRouteCount(roads[i]);
      ImageListPtr image;
      {
        const PNGReadRouteScope road(c.setting);
        ScopedException exception;
        image = Decode("PNG", Fixture(name), exception.get());
      }
      ASSERT_NE(image, nullptr);
      for (int i = 0; i < 3; i++)
        EXPECT_EQ(GetPNGReadRouteCount(roads[i]) - before[i], roads[i] == c.road ? 1UL : 0UL);
      EXPECT_TRUE(Samples(image.get(), true) == ReadBytes(dir_.File(name + ".rgba")));
    }
  EXPECT_EQ(GetPNGReadRouteCount(PNGReadRoute::Automatic), 0UL);
}

// Damage where the rows of one zlib window end and the next begin, and in
// the last rows, which the in-place reading unfilters in copies: RGB (read in
// place, or in windows with the whole inflate off) and RGBA (read in
// windows), each as libpng reads it; and tiny pictures of every kind.
constexpr const char *kWindowScript = R"PY(
import os, struct, sys, zlib
out = sys.argv[1]
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
def png(w, h, ctype, stream, size=8192):
    head = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, ctype, 0, 0, 0))
    body = b''.join(chunk(b'IDAT', stream[i:i + size]) for i in range(0, len(stream), size))
    return head + body + chunk(b'IEND', b'')
def save(name, data):
    open(os.path.join(out, name + '.png'), 'wb').write(data)
w, h = 600, 500
for ctype, ch in ((2, 3), (6, 4)):
    stride = w * ch + 1
    window = (1 << 18) // stride  # rows of one zlib window
    raw = bytearray()
    for y in range(h):
        raw.append(y % 5)
        raw += bytes((x * 7 + y * 3 + c * 50 + (x * y) % 13) & 255 for x in range(w) for c in range(ch))
    raw = bytes(raw)
    tag = 'c%d-' % ctype
    save(tag + 'good', png(w, h, ctype, zlib.compress(raw)))
    save(tag + 'good-one-chunk', png(w, h, ctype, zlib.compress(raw), 1 << 24))
    save(tag + 'short-at-window', png(w, h, ctype, zlib.compress(raw[:window * stride])))
    save(tag + 'short-past-window', png(w, h, ctype, zlib.compress(raw[:window * stride + 1])))
    save(tag + 'short-last-row', png(w, h, ctype, zlib.compress(raw[:-1])))
    save(tag + 'long-by-a-row', png(w, h, ctype, zlib.compress(raw + raw[-stride:])))
    for name, row in (('filter-end-of-window', window - 1), ('filter-next-window', window), ('filter-last-row', h - 1)):
        bad = bytearray(raw); bad[row * stride] = 9
        save(tag + name, png(w, h, ctype, zlib.compress(bytes(bad))))
    stream = zlib.compress(raw)
    save(tag + 'cut-stream', png(w, h, ctype, stream[:len(stream) // 2]))
    file = png(w, h, ctype, stream)
    crc_at = file.find(b'IDAT', 8 + 25 + 8192) + 4 + 8192
    save(tag + 'bad-crc', file[:crc_at] + bytes([file[crc_at] ^ 1]) + file[crc_at + 1:])
# Tiny pictures, each row with its own filter: the in-place reading's
# arithmetic at its smallest.
for ctype, ch in ((0, 1), (4, 2), (2, 3), (6, 4)):
    for w in (1, 2, 3, 5):
        for h in (1, 2, 3, 7):
            raw = b''.join(bytes([(y * 3 + w) % 5]) + bytes((x * 91 + y * 37 + c * 11) & 255 for x in range(w) for c in range(ch)) for y in range(h))
            save('tiny-c%d-%dx%d' % (ctype, w, h), png(w, h, ctype, zlib.compress(raw), 3))
)PY";

TEST_F(PNGDirectRead, DamageAtWindowBoundariesAsLibpngReadsIt)
{
  const std::string script = kWindowScript;
  WriteBytes(dir_.File("window.py"), Bytes(script.begin(), script.end()));
  ASSERT_TRUE(RunTool("/usr/bin/python3 " + dir_.File("window.py") + " " + dir_.File(".")));
  for (const bool whole_enabled : {true, false})
    for (const char *ctype : {"c2-", "c6-"})
    {
      for (const char *name : {"good", "good-one-chunk"})
      {
        SCOPED_TRACE(std::string(ctype) + name + (whole_enabled ? " whole" : " in windows"));
        const PNGReadRouteScope road(whole_enabled ? PNGReadRoute::Automatic
                                                   : PNGReadRoute::RowWindows);
        EXPECT_TRUE(ExpectSameBothWays(Fixture(std::string(ctype) + name), name));
      }
      for (const char *name : {"short-at-window", "short-past-window", "short-last-row",
                               "long-by-a-row", "filter-end-of-window", "filter-next-window",
                               "filter-last-row", "cut-stream", "bad-crc"})
      {
        SCOPED_TRACE(std::string(ctype) + name + (whole_enabled ? " whole" : " in windows"));
        const Bytes file = Fixture(std::string(ctype) + name);
        ASSERT_FALSE(file.empty());
        const PNGReadRouteScope road(whole_enabled ? PNGReadRoute::Automatic
                                                   : PNGReadRoute::RowWindows);
        (void)ExpectSameBothWays(file, name);
      }
    }
  for (const char *ctype : {"0", "4", "2", "6"})
    for (const char *size : {"1x1", "1x2", "1x7", "2x1", "2x2", "2x7", "3x3", "3x7", "5x2", "5x7"})
    {
      const std::string name = std::string("tiny-c") + ctype + "-" + size;
      const Bytes file = Fixture(name);
      ASSERT_FALSE(file.empty()) << name;
      EXPECT_TRUE(ExpectSameBothWays(file, name)) << name << " was not read directly";
    }
}

// A large RGB picture read from a file needs no working memory for its rows:
// with less left than they take, the image data (small enough to lie beside
// the rows) is still inflated whole, in the pixels' own memory, and gives the
// picture written.
TEST_F(PNGDirectRead, LargeImageInflatesWholeInThePixels)
{
  constexpr unsigned long kColumns = 5600, kRows = 4800; // rows of 80 MB with their filter bytes
  // Smooth, so that the file stays small.
  ImageListPtr picture =
      MakeImage(kColumns, kRows,
                [](unsigned long x, unsigned long y)
                {
                  return Rgb(static_cast<int>(x & 0xff), static_cast<int>(y & 0xff),
                             static_cast<int>((x / 64 + y / 64) & 0xff));
                });
  const std::string path = dir_.File("large.png");
  ASSERT_TRUE(
      EncodeToFile("PNG", picture.get(), path, [](ImageInfo *info) { info->quality = 75; }));
  ImageListPtr image;
  const unsigned long direct = OwnReads();
  const unsigned long whole = GetPNGReadRouteCount(PNGReadRoute::WholeInflate);
  {
    ScopedWorkingMemoryLeft left(SignedSize{72} << 20);
    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(info->filename, path.c_str());
    ScopedException exception;
    image.reset(ReadImage(info.get(), exception.get()));
  }
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(OwnReads() - direct, 1UL);
  EXPECT_EQ(GetPNGReadRouteCount(PNGReadRoute::WholeInflate) - whole, 1UL);
  EXPECT_TRUE(SamePixels(image.get(), picture.get()));
}
} // namespace

namespace
{
// Files whose image data runs on past the rows, ends before them or lies in
// a great many chunks, and files of every kind with damaged image data and a
// text chunk after it, for pings.
constexpr const char *kEndScript = R"PY(
import os, random, struct, sys, zlib
out = sys.argv[1]
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
def head(w, h, depth, ctype, interlace=0):
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, ctype, 0, 0, interlace))
def save(name, data):
    open(os.path.join(out, name + '.png'), 'wb').write(data)
def pieces(stream, size):
    return b''.join(chunk(b'IDAT', stream[i:i + size]) for i in range(0, len(stream), size))
after = chunk(b'tEXt', b'Comment\0after the pixels') + chunk(b'IEND', b'')
r = random.Random(3)
w, h = 400, 300
raw = b''.join(bytes([y % 5]) + r.randbytes(3 * w) for y in range(h))
stream = zlib.compress(raw)
save('plain', head(w, h, 8, 2) + pieces(stream, 1 << 20) + after)
# The stream goes on with 64 MB of zeros, in chunks of 1 MB.
z = zlib.compressobj(6)
runon = z.compress(raw) + b''.join(z.compress(bytes(1 << 20)) for _ in range(64)) + z.flush()
save('run-on', head(w, h, 8, 2) + pieces(runon, 1 << 20) + after)
# The rows complete, or only half of them, and then 8 MB of empty stored
# blocks that never end the stream.
empty = b'\0\0\0\xff\xff' * ((1 << 20) // 5)
for name, part in (('stored-after-rows', raw), ('stored-before-end', raw[:len(raw) // 2])):
    z = zlib.compressobj(6)
    s = z.compress(part) + z.flush(zlib.Z_SYNC_FLUSH)
    save(name, head(w, h, 8, 2) + chunk(b'IDAT', s) + b''.join(chunk(b'IDAT', empty) for _ in range(8)) + after)
# Rows between long runs of empty stored blocks (some with their padding
# bits set, one too short to pass over), in 64 KB
# chunks; and rows of bytes that look like such a run, held in stored blocks
# after a run of real ones. Each beside a PPM of its pixels.
def ppm(name, w, h, data):
    open(os.path.join(out, name + '.ppm'), 'wb').write(b'P6 %d %d 255\n' % (w, h) + data)
plain_rows = b''.join(b'\0' + random.Random(y).randbytes(3 * w) for y in range(h))
z = zlib.compressobj(6)
s = b''
stride = 3 * w + 1
for y in range(0, h, 30):
    s += z.compress(plain_rows[y * stride:(y + 30) * stride]) + z.flush(zlib.Z_SYNC_FLUSH)
    first = (0, 0xf8, 0x28)[y // 30 % 3]
    s += (bytes([first]) + b'\0\0\xff\xff') * (300 if y == 120 else 60000)
s += z.flush()
assert zlib.decompress(s) == plain_rows
save('empty-runs', head(w, h, 8, 2) + pieces(s, 1 << 16) + after)
ppm('empty-runs', w, h, b''.join(plain_rows[y * stride + 1:(y + 1) * stride] for y in range(h)))
look_w, look_h = 3333, 12
look = b'\0\0\0\xff\xff' * (look_h * (3 * look_w + 1) // 5)
s = b'\x78\x01' + b'\0\0\0\xff\xff' * 200000
for i in range(0, len(look), 65535):
    part = look[i:i + 65535]
    s += bytes([i + 65535 >= len(look)]) + struct.pack('<HH', len(part), len(part) ^ 0xffff) + part
s += struct.pack('>I', zlib.adler32(look))
assert zlib.decompress(s) == look
save('empty-lookalike', head(look_w, look_h, 8, 2) + pieces(s, 1 << 16) + after)
ppm('empty-lookalike', look_w, look_h, b''.join(look[y * 10000 + 1:(y + 1) * 10000] for y in range(look_h)))
# 1x1 behind 100000 empty IDAT chunks; the 400x300 picture in 97-byte chunks.
save('empty-chunks', head(1, 1, 8, 2) + chunk(b'IDAT', b'') * 100000 + chunk(b'IDAT', zlib.compress(b'\0\x10\x20\x30')) + after)
save('small-chunks', head(w, h, 8, 2) + pieces(stream, 97) + after)
# For pings: each kind with a bad IDAT CRC, a stream that runs on, or one cut short.
def rows(w, h, depth, ctype):
    ch = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    return b''.join(b'\0' + r.randbytes((w * ch * depth + 7) // 8) for _ in range(h))
plte = chunk(b'PLTE', bytes(range(48)))
for name, depth, ctype, interlace in (('palette4', 4, 3, 0), ('gray16', 16, 0, 0), ('rgb8', 8, 2, 0),
                                      ('rgba8-adam7', 8, 6, 1)):
    data = rows(33, 21, depth, ctype) if not interlace else rows(33, 21 * 2, depth, ctype)
    s = zlib.compress(data)
    top = head(33, 21, depth, ctype, interlace) + (plte if ctype == 3 else b'')
    body = chunk(b'IDAT', s)
    save('ping-%s-crc' % name, top + body[:-1] + bytes([body[-1] ^ 1]) + after)
    save('ping-%s-cut' % name, top + chunk(b'IDAT', s[:len(s) // 2]) + after)
    z = zlib.compressobj(6)
    save('ping-%s-run-on' % name, top + chunk(b'IDAT', z.compress(data) + z.compress(bytes(1 << 22)) + z.flush()) + after)
)PY";

class PNGImageDataEnd : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    dir_ = new TempDir;
    const std::string script = kEndScript;
    WriteBytes(dir_->File("end.py"), Bytes(script.begin(), script.end()));
    made_ = RunTool("/usr/bin/python3 " + dir_->File("end.py") + " " + dir_->File("."));
  }
  static void TearDownTestSuite()
  {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made_); }
  static std::string Path(const std::string &name) { return dir_->File(name + ".png"); }

  static TempDir *dir_;
  static bool made_;
};
TempDir *PNGImageDataEnd::dir_ = nullptr;
bool PNGImageDataEnd::made_ = false;

// The read calls the process has made since it began (pread included).
std::uint64_t ReadCalls()
{
  std::FILE *io = std::fopen("/proc/self/io", "r");
  if (io == nullptr)
    return 0;
  char line[128];
  std::uint64_t calls = 0;
  while (std::fgets(line, sizeof(line), io) != nullptr)
    if (std::sscanf(line, "syscr: %" SCNu64, &calls) == 1)
      break;
  std::fclose(io);
  return calls;
}

// Reads the file by name: the outcome, the file's bytes fetched and the read
// calls made.
struct NamedRead
{
  ImageListPtr image;
  std::string reason;
  int severity = 0;
  std::uint64_t fetched = 0, calls = 0;
};

NamedRead ReadByName(const std::string &path, bool ping = false)
{
  NamedRead read;
  ScopedException exception;
  const std::uint64_t bytes = GetBlobFileBytesRead(), calls = ReadCalls();
  read.image = Decode("PNG", InFile(path), exception.get(),
                      [ping](ImageInfo *info) { info->ping = ping ? 1 : 0; });
  read.fetched = GetBlobFileBytesRead() - bytes;
  read.calls = ReadCalls() - calls;
  read.reason = exception.reason();
  read.severity = exception.get()->severity;
  return read;
}

// Once the rows are complete nothing more is inflated: a stream that runs
// on is read by the decoder itself with libpng's warning, and data that ends
// before the rows, or that never ends the stream, are fetched once, with
// libpng's outcome.
TEST_F(PNGImageDataEnd, RowsCompleteEndTheInflating)
{
  const Bytes plain_file = ReadBytes(Path("plain"));
  ImageListPtr plain;
  ASSERT_TRUE(DecodeOutcome(plain_file, true, &plain).decoded);

  const unsigned long own = OwnReads();
  const NamedRead run_on = ReadByName(Path("run-on"));
  ASSERT_NE(run_on.image, nullptr) << run_on.reason;
  EXPECT_EQ(OwnReads() - own, 1UL) << "handed to libpng, which inflates all 64 MB";
  EXPECT_TRUE(SamePixels(run_on.image.get(), plain.get()));
  EXPECT_EQ(run_on.image->exception.severity, CoderWarning);
  EXPECT_STREQ(run_on.image->exception.reason, "IDAT: Too much image data");
  EXPECT_NE(GetImageAttribute(run_on.image.get(), "Comment"), nullptr);

  const struct
  {
    const char *name;
    bool decoded;
  } cases[] = {{"stored-after-rows", true}, {"stored-before-end", false}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = ReadBytes(Path(c.name)).size();
    const NamedRead read = ReadByName(Path(c.name));
    EXPECT_EQ(read.image != nullptr, c.decoded) << read.reason;
    // Each byte once, beside the block the header lies in.
    EXPECT_LE(read.fetched, size + (std::uint64_t{1} << 20));
    if (c.decoded)
    {
      EXPECT_TRUE(SamePixels(read.image.get(), plain.get()));
      EXPECT_EQ(read.image->exception.severity, UndefinedException);
    }
    else
    {
      EXPECT_EQ(read.severity, CoderError);
      EXPECT_EQ(read.reason, "Not enough image data");
    }
    (void)ExpectSameBothWays(ReadBytes(Path(c.name)), c.name);
  }
}

// Long runs of empty stored blocks, which the window passes over where a
// block begins, and stored bytes that only look like such a run: every road
// gives the pixels written, without a word.
TEST_F(PNGImageDataEnd, RunsOfEmptyStoredBlocksGiveThePixelsWritten)
{
  const struct
  {
    const char *name;
    PNGReadRoute road;
  } cases[] = {
      {"empty-runs", PNGReadRoute::Automatic},       {"empty-runs", PNGReadRoute::RowWindows},
      {"empty-runs", PNGReadRoute::Libpng},          {"empty-lookalike", PNGReadRoute::Automatic},
      {"empty-lookalike", PNGReadRoute::RowWindows}, {"empty-lookalike", PNGReadRoute::Libpng}};
  for (const auto &c : cases)
  {
    SCOPED_TRACE(std::string(c.name) + " road " + std::to_string(static_cast<int>(c.road)));
    ScopedException written_exception;
    ImageListPtr written =
        Decode("PPM", InFile(dir_->File(std::string(c.name) + ".ppm")), written_exception.get());
    ASSERT_NE(written, nullptr) << written_exception.reason();
    const unsigned long own = OwnReads();
    NamedRead read;
    {
      PNGReadRouteScope road(c.road);
      read = ReadByName(Path(c.name));
    }
    ASSERT_NE(read.image, nullptr) << read.reason;
    EXPECT_EQ(OwnReads() - own, c.road == PNGReadRoute::Libpng ? 0UL : 1UL);
    EXPECT_EQ(read.image->exception.severity, UndefinedException) << read.image->exception.reason;
    EXPECT_TRUE(SamePixels(read.image.get(), written.get()));
    EXPECT_NE(GetImageAttribute(read.image.get(), "Comment"), nullptr);
  }
}

// The chunk headers come in with the stretch of the file they lie in: a
// read's calls follow the size of the file, not its count of chunks.
TEST_F(PNGImageDataEnd, ReadCallsFollowTheFileNotItsChunks)
{
  if (ReadCalls() == 0)
    GTEST_SKIP() << "no /proc/self/io";
  const Bytes plain_file = ReadBytes(Path("plain"));
  ImageListPtr plain;
  ASSERT_TRUE(DecodeOutcome(plain_file, true, &plain).decoded);
  for (const char *name : {"empty-chunks", "small-chunks"})
    for (const bool ping : {false, true})
    {
      SCOPED_TRACE(std::string(name) + (ping ? " ping" : " read"));
      const std::uint64_t size = ReadBytes(Path(name)).size();
      const unsigned long own = OwnReads();
      const NamedRead read = ReadByName(Path(name), ping);
      ASSERT_NE(read.image, nullptr) << read.reason;
      // 100000 chunks of 12 or 109 bytes: a read call per 16 KB at most.
      EXPECT_LE(read.calls, size / (16 << 10) + 16);
      EXPECT_EQ(read.image->exception.severity, UndefinedException);
      EXPECT_NE(GetImageAttribute(read.image.get(), "Comment"), nullptr);
      if (!ping)
      {
        EXPECT_EQ(OwnReads() - own, 1UL);
        if (std::string(name) == "small-chunks")
        {
          EXPECT_TRUE(SamePixels(read.image.get(), plain.get()));
        }
      }
    }
}

// A ping reads the headers and the chunks after the image data, never the
// image data itself, whatever its kind: damaged, cut short or running on, it
// answers the picture's size and text without a word about the pixels.
TEST_F(PNGImageDataEnd, APingPassesOverTheImageDataOfEveryKind)
{
  for (const char *kind : {"palette4", "gray16", "rgb8", "rgba8-adam7"})
    for (const char *damage : {"crc", "cut", "run-on"})
    {
      const std::string name = std::string("ping-") + kind + "-" + damage;
      SCOPED_TRACE(name);
      const Bytes file = ReadBytes(Path(name));
      for (const bool by_name : {false, true})
      {
        ScopedException exception;
        ImageListPtr image =
            by_name ? ReadByName(Path(name), true).image
                    : Decode("PNG", file, exception.get(), [](ImageInfo *info) { info->ping = 1; });
        ASSERT_NE(image, nullptr) << exception.reason() << " " << exception.description();
        EXPECT_EQ(image->columns, 33UL);
        EXPECT_EQ(image->rows, 21UL);
        EXPECT_EQ(image->exception.severity, UndefinedException) << image->exception.reason;
        const ImageAttribute *comment = GetImageAttribute(image.get(), "Comment");
        ASSERT_NE(comment, nullptr);
        EXPECT_STREQ(comment->value, "after the pixels");
      }
    }
}
} // namespace

namespace
{
// The process's peak resident size in bytes (VmHWM), or 0 when unknown.
std::uint64_t PeakResident()
{
  std::FILE *status = std::fopen("/proc/self/status", "r");
  if (status == nullptr)
    return 0;
  char line[128];
  std::uint64_t kilobytes = 0;
  while (std::fgets(line, sizeof(line), status) != nullptr)
    if (std::sscanf(line, "VmHWM: %" SCNu64, &kilobytes) == 1)
      break;
  std::fclose(status);
  return kilobytes << 10;
}

// Starts the peak resident size over from the size now; false when the
// system does not allow it.
bool ResetPeakResident()
{
  std::FILE *refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr)
    return false;
  const bool done = std::fputs("5", refs) >= 0;
  return std::fclose(refs) == 0 && done;
}

// A read of a PNG file through the window of rows (the road taken when the
// working memory has no room for the image data beside the rows) holds the
// pixels and a few megabytes: the image data is never gathered whole.
// Image data too large to lie beside the rows in the pixels' memory is
// inflated a window of rows at a time, not gathered in a block of its own.
TEST(PNGFileRead, DataThatDoesNotFitBesideTheRowsHoldsThePixelsAndAWindow)
{
  TempDir dir;
  // 2000x1500 RGB of noise: 12 MB of pixels, about 9 MB of image data in
  // 64 KB chunks, as Pillow writes them.
  const std::string path = dir.File("noise.png");
  ASSERT_TRUE(RunTool("/usr/bin/python3 -c \"import random; from PIL import Image; "
                      "Image.frombytes('RGB', (2000, 1500), random.Random(5).randbytes(9000000))"
                      ".save('" +
                      path + "', compress_level=1)\""));
  ASSERT_GT(ReadBytes(path).size(), std::size_t{8} << 20);
  if (!ResetPeakResident() || PeakResident() == 0)
    GTEST_SKIP() << "no peak resident size to reset";
  const std::uint64_t before = PeakResident();
  const unsigned long windows = GetPNGReadRouteCount(PNGReadRoute::RowWindows);
  ScopedException exception;
  ImageListPtr image = Decode("PNG", InFile(path), exception.get());
  const std::uint64_t growth = PeakResident() - before;
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(GetPNGReadRouteCount(PNGReadRoute::RowWindows), windows + 1);
  const std::uint64_t pixels = std::uint64_t{2000} * 1500 * sizeof(PixelPacket);
  EXPECT_LT(growth, pixels + (std::uint64_t{8} << 20)) << "pixels " << pixels;
}
} // namespace
