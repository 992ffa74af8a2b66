// QIFF coder: round trips over compressions, classes and frame counts, the
// header syntax, the writer's byte layout, multi-frame behaviour and a table
// of hostile files.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "coders/qiff_codec.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
// The explicit length makes this exactly four bytes: form feed, line feed, colon and 0x1a. It
// separates a frame's text header from its binary data. The tests search for it and add 4 to reach
// the first byte after the header.
const std::string kTerminator("\x0c\x0a\x3a\x1a", 4);

// Builds a header that starts with the id and version line, so a test only has to spell out the
// fields it is about. Nothing is inserted between the fields and the terminator, and callers
// append the frame's binary bytes straight after the result. Cases that need the id or the version
// left out build their string by hand.
std::string Header(const std::string &fields)
{
  return "id=Pictorvane  version=1.0\n" + fields + kTerminator;
}

// Gives the frame every attribute the header carries.
void Decorate(Image *image, unsigned index)
{
  // The space and the line break in the value check that header text holding whitespace comes back
  // whole.
  SetImageAttribute(image, "comment", "two words\nand a line");
  SetImageAttribute(image, "label", ("frame" + std::to_string(index)).c_str());
  // The digest is taken from the pixels as they are now, so the pixels must not change between
  // this call and the write. ExpectSameAttributes later computes the digest of the decoded frame
  // and compares it with this stored text.
  SetImageAttribute(image, "signature", PixelDigest(image).c_str());
  // The two axes differ so that a swap of x and y would show up.
  image->x_resolution = 300;
  image->y_resolution = 150;
  image->units = PixelsPerCentimeterResolution;
  // The negative y offset checks that the sign survives the text form.
  image->page = RectangleInfo{40, 30, 5, -2};
  // The delay depends on the index, so frames that came back in the wrong order would fail the
  // comparison.
  image->delay = 10 + index;
  image->iterations = 3;
  image->dispose = BackgroundDispose;
  image->rendering_intent = PerceptualIntent;
  image->gamma = 0.45;
  image->chromaticity.red_primary = PrimaryInfo{0.64, 0.33, 0};
  image->chromaticity.green_primary = PrimaryInfo{0.3, 0.6, 0};
  image->chromaticity.blue_primary = PrimaryInfo{0.15, 0.06, 0};
  image->chromaticity.white_point = PrimaryInfo{0.3127, 0.329, 0};
  // The montage and the directory are set together because a header with a montage key makes the
  // reader expect a directory after the terminator.
  CloneString(&image->montage, "10x10+0+0");
  CloneString(&image->directory, "a.png\nb.png\n");
  image->color_profile.length = 5;
  image->color_profile.info = static_cast<unsigned char *>(AcquireMemory(5));
  // The five bytes are I, C, C, a zero and x. The zero inside the data makes any handling that
  // treats the profile as a C string lose its last byte.
  std::memcpy(image->color_profile.info, "ICC\0x", 5);
  image->generic_profiles = 1;
  image->generic_profile = static_cast<ProfileInfo *>(AcquireMemory(sizeof(ProfileInfo)));
  // The fields are length, name and data. The data pointer starts as null and is filled on the
  // next lines with exactly the 3 bytes that the length announces, again with a zero in the
  // middle.
  image->generic_profile[0] = ProfileInfo{3, AcquireString("xmp"), nullptr};
  image->generic_profile[0].info = static_cast<unsigned char *>(AcquireMemory(3));
  std::memcpy(image->generic_profile[0].info, "x\0y", 3);
}

// Compares a source frame with its decoded counterpart. It relies on Decorate having run on the
// source: the profiles and the three text attributes of that frame are used without a null check.
// The decoded side is checked before it is dereferenced where a failed read could leave something
// out.
void ExpectSameAttributes(const Image *a, const Image *b)
{
  EXPECT_EQ(a->storage_class, b->storage_class);
  EXPECT_EQ(a->colorspace, b->colorspace);
  EXPECT_EQ(a->matte, b->matte);
  EXPECT_EQ(a->colors, b->colors);
  EXPECT_EQ(a->depth, b->depth);
  // The test on the decoded colormap keeps a frame that came back without one from being
  // dereferenced.
  for (unsigned i = 0; i < a->colors && b->colormap != nullptr; i++)
    EXPECT_EQ(0, std::memcmp(&a->colormap[i], &b->colormap[i], sizeof(PixelPacket))) << i;
  EXPECT_EQ(a->x_resolution, b->x_resolution);
  EXPECT_EQ(a->y_resolution, b->y_resolution);
  EXPECT_EQ(a->units, b->units);
  EXPECT_EQ(a->page.width, b->page.width);
  EXPECT_EQ(a->page.x, b->page.x);
  EXPECT_EQ(a->page.y, b->page.y);
  EXPECT_EQ(a->delay, b->delay);
  EXPECT_EQ(a->iterations, b->iterations);
  EXPECT_EQ(a->dispose, b->dispose);
  EXPECT_EQ(a->rendering_intent, b->rendering_intent);
  EXPECT_DOUBLE_EQ(a->gamma, b->gamma);
  EXPECT_DOUBLE_EQ(a->chromaticity.white_point.y, b->chromaticity.white_point.y);
  EXPECT_DOUBLE_EQ(a->chromaticity.red_primary.x, b->chromaticity.red_primary.x);
  EXPECT_STREQ(a->montage, b->montage);
  EXPECT_STREQ(a->directory, b->directory);
  // This has to be an ASSERT: it leaves the function when the lengths differ, so the memcmp below
  // never runs over a shorter decoded profile.
  ASSERT_EQ(a->color_profile.length, b->color_profile.length);
  EXPECT_EQ(0, std::memcmp(a->color_profile.info, b->color_profile.info, a->color_profile.length));
  // Equal counts guarantee that element 0 exists on the decoded side before it is read.
  ASSERT_EQ(a->generic_profiles, b->generic_profiles);
  EXPECT_STREQ(a->generic_profile[0].name, b->generic_profile[0].name);
  // The 3 is the length Decorate gave this profile.
  EXPECT_EQ(0, std::memcmp(a->generic_profile[0].info, b->generic_profile[0].info, 3));
  for (const char *key : {"comment", "label", "signature"})
  {
    const ImageAttribute *x = GetImageAttribute(a, key), *y = GetImageAttribute(b, key);
    // Leaves the function when the attribute is missing, since the next line dereferences it.
    ASSERT_NE(y, nullptr) << key;
    EXPECT_STREQ(x->value, y->value) << key;
  }
  // The digest of the decoded pixels equals the one stored before writing.
  EXPECT_EQ(PixelDigest(b), GetImageAttribute(b, "signature")->value);
}

// One combination for RunRoundTrip. Initialisers that stop after the depth get frames of 300 by 5.
// That width is above the 256 pixels one run-length packet can cover, so a uniform row cannot fit
// into a single packet.
struct RoundTripCase
{
  CompressionType compression;
  Kind kind;
  unsigned frames;
  unsigned depth;
  unsigned long columns = 300, rows = 5;
};

// Builds decorated frames, writes them to a temporary file, decodes that file and compares the two
// lists frame by frame. A failing ASSERT returns from this function only, so the loops that call
// it go on to their next combination.
void RunRoundTrip(const RoundTripCase &c)
{
  ImageListPtr images = MakeList(c.columns, c.rows, c.frames, c.kind);
  unsigned index = 0;
  for (Image *p = images.get(); p != nullptr; p = p->next)
  {
    // Depth and compression are set on each frame, not once for the list, because each frame has a
    // header of its own. They come before Decorate so that its digest is taken from the frame in
    // its final state.
    p->depth = c.depth;
    p->compression = c.compression;
    Decorate(p, index++);
  }
  TempDir path_dir;
  const std::string path = path_dir.File("path.qiff");
  ASSERT_TRUE(EncodeToFile("QIFF", images.get(), path));
  ScopedException exception;
  ImageListPtr read = Decode("QIFF", InFile(path), exception.get());
  ASSERT_NE(read, nullptr) << exception.reason();
  // A list alone is not enough: UndefinedException means that no warning or error was recorded
  // during the read.
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  // Equal lengths are what allow the loop below to advance both lists while testing only the
  // decoded one for its end.
  ASSERT_EQ(GetImageListLength(read.get()), c.frames);
  const Image *a = images.get();
  for (const Image *b = read.get(); b != nullptr; a = a->next, b = b->next)
  {
    // A frame whose compression was left undefined is expected back as uncompressed; any other
    // setting must return unchanged.
    EXPECT_EQ(b->compression,
              c.compression == UndefinedCompression ? NoCompression : c.compression);
    EXPECT_TRUE(SamePixels(a, b));
    ExpectSameAttributes(a, b);
  }
}

class QIFFRoundTrip : public ::testing::TestWithParam<std::tuple<CompressionType, Kind, unsigned>>
{
};

TEST_P(QIFFRoundTrip, KeepsPixelsAttributesAndSignature)
{
  const auto [compression, kind, frames] = GetParam();
  // Passes four values, so the frame size stays at the defaults of RoundTripCase.
  RunRoundTrip({compression, kind, frames, 8});
}

// Gives each instance a readable suffix, for example "Zip", then the kind's name, then "3".
// GoogleTest needs these names to be unique, so all three parameters take part.
std::string
RoundTripName(const ::testing::TestParamInfo<std::tuple<CompressionType, Kind, unsigned>> &info)
{
  const CompressionType compression = std::get<0>(info.param);
  // The last branch covers whatever is not matched before it. That fits the four compressions
  // listed in the instantiation; a fifth would also be called "BZip" and collide.
  const char *name = compression == NoCompression    ? "None"
                     : compression == RLECompression ? "RLE"
                     : compression == ZipCompression ? "Zip"
                                                     : "BZip";
  return std::string(name) + KindName(std::get<1>(info.param)) +
         std::to_string(std::get<2>(info.param));
}

// Combine takes the full product: 4 compressions times 6 kinds times 2 frame counts gives 48
// tests.
INSTANTIATE_TEST_SUITE_P(AllKinds, QIFFRoundTrip,
                         ::testing::Combine(::testing::Values(NoCompression, RLECompression,
                                                              ZipCompression, BZipCompression),
                                            ::testing::Values(Kind::Pseudo, Kind::PseudoMatte,
                                                              Kind::Direct, Kind::DirectMatte,
                                                              Kind::CMYK, Kind::CMYKMatte),
                                            ::testing::Values(1u, 3u)),
                         RoundTripName);

TEST(QIFFRoundTripDepth, WideSamplesScaleBackExactly)
{
  // At these depths a sample takes 2 or 4 bytes in the file, and SamePixels still demands the
  // original values after the way back.
  for (unsigned depth : {16u, 32u})
    for (CompressionType compression : {NoCompression, RLECompression, ZipCompression})
      for (Kind kind : {Kind::Pseudo, Kind::DirectMatte, Kind::CMYKMatte})
      {
        // The trace names the combination in every failure below it, since the assertions sit in a
        // shared function and would not tell which pass of the loops they belong to.
        SCOPED_TRACE(std::to_string(depth) + " " + KindName(kind) + " " +
                     std::to_string(compression));
        RunRoundTrip({compression, kind, 2, depth});
      }
}

// ---------------------------------------------------------------------------
// Header syntax.

ImageListPtr ReadText(const std::string &bytes, ScopedException &exception)
{
  // Decodes from memory, so a test can hand over bytes that the writer would not produce. The
  // caller owns the exception and can inspect it after the call.
  return Decode("QIFF", bytes, exception.get());
}

// Large frames: rows span several writes of the writer (an odd width, so no
// write ends on a row boundary by chance) and the file is read back mapped.
TEST(QIFFRoundTripLarge, RowsSpanSeveralWrites)
{
  for (CompressionType compression : {NoCompression, RLECompression})
    for (Kind kind : {Kind::Pseudo, Kind::Direct, Kind::DirectMatte})
      for (unsigned depth : {8u, 16u})
      {
        SCOPED_TRACE(std::to_string(depth) + " " + KindName(kind) + " " +
                     std::to_string(compression));
        // The last two values replace the default size with 701 by 200. An 8-bit direct row
        // without matte is then 701 * 3 = 2103 bytes and the frame 420600; with matte at 16 bits
        // the frame grows to 701 * 8 * 200 = 1121600 bytes.
        RunRoundTrip({compression, kind, 2, depth, 701, 200});
      }
}

TEST(QIFFHeader, KeysAndValues)
{
  // Three bytes are one pixel of red, green and blue, enough for the 1 by 1 frames below.
  const std::string pixels(3, '\x80');
  // The cases pin down that "opaque" means the same as "matte", that "true" is matched without
  // regard to case, and that another word such as "yes" leaves matte off. A point given as a
  // single number uses it for both coordinates: red-primary=0.64 yields 0.64 and 0.64.
  struct Case
  {
    const char *fields;
    unsigned matte;
    double white_x, white_y, red_x, red_y;
  } cases[] = {
      {"class=DirectClass matte=true columns=1 rows=1", 1, 0, 0, 0, 0},
      {"class=DirectClass opaque=TRUE columns=1 rows=1", 1, 0, 0, 0, 0},
      {"class=DirectClass matte=yes columns=1 rows=1", 0, 0, 0, 0, 0},
      {"class=DirectClass columns=1 rows=1 white-point=0.3127,0.329 red-primary=0.64", 0, 0.3127,
       0.329, 0.64, 0.64},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.fields);
    ScopedException exception;
    // A frame with matte stores a fourth byte per pixel, so the data must grow by one or the read
    // would run out.
    const std::string data = Header(c.fields) + pixels + (c.matte ? "\xff" : "");
    ImageListPtr image = ReadText(data, exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->matte, c.matte);
    EXPECT_DOUBLE_EQ(image->chromaticity.white_point.x, c.white_x);
    EXPECT_DOUBLE_EQ(image->chromaticity.white_point.y, c.white_y);
    EXPECT_DOUBLE_EQ(image->chromaticity.red_primary.x, c.red_x);
    EXPECT_DOUBLE_EQ(image->chromaticity.red_primary.y, c.red_y);
    // None of the headers names a compression, which stands for uncompressed data.
    EXPECT_EQ(image->compression, NoCompression);
  }
}

TEST(QIFFHeader, CommentsAttributesAndNames)
{
  ScopedException exception;
  // The header starts with a comment before the id, puts several fields on one line and writes one
  // key with a capital letter. Braces after an equals sign quote a value with spaces, while braces
  // on their own hold a comment. The binary part is a black and a white colormap entry followed by
  // the indexes 1 and 0; the explicit length of 8 is needed because it contains zero bytes.
  const std::string data =
      "{a comment} id=Pictorvane class=PseudoClass colors=2 columns=2 rows=1 "
      "Resolution=72,36 units=pixels-per-inch page=A4 dispose=Previous title={a b c}"
      "\n{second}" +
      kTerminator + std::string("\x00\x00\x00\xff\xff\xff\x01\x00", 8);
  ImageListPtr image = ReadText(data, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  // The two comments are joined without a separator.
  EXPECT_STREQ(GetImageAttribute(image.get(), "comment")->value, "a commentsecond");
  EXPECT_STREQ(GetImageAttribute(image.get(), "title")->value, "a b c");
  EXPECT_EQ(image->x_resolution, 72);
  EXPECT_EQ(image->y_resolution, 36);
  EXPECT_EQ(image->units, PixelsPerInchResolution);
  // A page name is turned into its size in points: A4 is 595 by 842.
  EXPECT_EQ(image->page.width, 595u);
  EXPECT_EQ(image->page.height, 842u);
  EXPECT_EQ(image->dispose, PreviousDispose);
  // The first index is 1, the white entry, and the second is 0, the black one.
  EXPECT_EQ(GetOnePixel(image.get(), 0, 0).red, 255);
  EXPECT_EQ(GetOnePixel(image.get(), 1, 0).red, 0);
}

// Every key the reader has no field for becomes an attribute, in header order;
// a repeated key (case ignored) joins its values, as comments join.
TEST(QIFFHeader, EveryUnknownKeyIsKept)
{
  ScopedException exception;
  constexpr int kKeys = 3000;
  // The comment comes before the keys, which is why it is expected as the first attribute further
  // down.
  std::string fields = "{one}";
  for (int i = 0; i < kKeys; i++)
    fields += " key" + std::to_string(i) + "=v" + std::to_string(i) + (i == 10 ? " {two}" : "");
  // The key differs from "key5" only in case, and its braces preserve the leading space, so the
  // joined value is "v5" plus " again". The third comment extends the one that "{one}" started.
  fields += " KEY5={ again} {three}";
  const std::string data = "id=Pictorvane class=PseudoClass colors=2 columns=2 rows=1 " + fields +
                           kTerminator + std::string("\x00\x00\x00\xff\xff\xff\x01\x00", 8);
  ImageListPtr image = ReadText(data, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  std::vector<std::string> keys;
  for (const ImageAttribute *p = image->attributes; p != nullptr; p = p->next)
    keys.emplace_back(p->key);
  // 3000 keys and one comment give 3001 entries. The repeated key and the later comments add none,
  // and neither do the keys the reader has fields for, such as columns.
  ASSERT_EQ(keys.size(), kKeys + 1u);
  EXPECT_EQ(keys[0], "comment");
  for (int i = 0; i < kKeys; i++)
    ASSERT_EQ(keys[i + 1], "key" + std::to_string(i));
  EXPECT_STREQ(GetImageAttribute(image.get(), "comment")->value, "onetwothree");
  EXPECT_STREQ(GetImageAttribute(image.get(), "key5")->value, "v5 again");
  EXPECT_STREQ(GetImageAttribute(image.get(), "key2999")->value, "v2999");
}

// ---------------------------------------------------------------------------
// The writer's bytes.

std::string WriteToBytes(Image *image, void (*adjust)(ImageInfo *) = nullptr)
{
  // The directory object has to live until the file has been read back. With no adjust function,
  // the write uses the settings EncodeToFile starts from.
  TempDir path_dir;
  const std::string path = path_dir.File("path.qiff");
  // EXPECT is used because the function returns a value, and ASSERT only compiles in functions
  // that return void.
  EXPECT_TRUE(EncodeToFile("QIFF", image, path, adjust));
  return ReadBytes(path).text();
}

// Returns everything after the first header, which for a list includes the later frames with their
// headers. An absent terminator gives an empty string, so the caller's comparison fails instead of
// substr throwing.
std::string AfterTerminator(const std::string &bytes)
{
  const std::size_t at = bytes.find(kTerminator);
  return at == std::string::npos ? "" : bytes.substr(at + 4);
}

TEST(QIFFWriter, RunLengthPacketsOfALongRow)
{
  ImagePtr image(AllocateImage(nullptr));
  image->columns = 300;
  image->rows = 1;
  image->compression = RLECompression;
  PixelPacket *q = SetImagePixels(image.get(), 0, 0, 300, 1);
  for (int x = 0; x < 300; x++)
    q[x] = PixelPacket{3, 2, 1, 0};
  // Pixels written through the pointer from SetImagePixels belong to the image only after this
  // call.
  ASSERT_TRUE(SyncImagePixels(image.get()));
  const std::string data = AfterTerminator(WriteToBytes(image.get()));
  // Each packet is red, green, blue and the run length minus one. 0xff stands for 256 pixels, 0x2a
  // for 43 and 0x00 for 1, which adds up to 300. The row's last pixel thus gets a packet of its
  // own, even though it matches the run before it.
  EXPECT_EQ(data, std::string("\x01\x02\x03\xff\x01\x02\x03\x2a\x01\x02\x03\x00", 12));
}

TEST(QIFFWriter, ColormapBytesFollowTheDepth)
{
  for (unsigned depth : {8u, 16u, 32u})
  {
    ImageListPtr image = MakeImage(4, 2, Kind::Pseudo);
    image->depth = depth;
    const std::string bytes = WriteToBytes(image.get());
    // The text is matched exactly, including the double spaces, the capital in "False" and the
    // line end.
    EXPECT_NE(bytes.find("class=PseudoClass  colors=16  matte=False\n"), std::string::npos);
    // Colormap then one index per pixel, each depth/8 bytes.
    EXPECT_EQ(AfterTerminator(bytes).size(), 16 * 3 * depth / 8 + 8 * depth / 8) << depth;
  }
}

TEST(QIFFWriter, ZipChunksCarryLengths)
{
  ImageListPtr image = MakeImage(64, 16, Kind::Direct);
  image->compression = ZipCompression;
  const std::string data = AfterTerminator(WriteToBytes(image.get()));
  // Walk the chunks: each length is followed by that many bytes, to the end.
  std::string stream;
  std::size_t at = 0;
  // The loop needs four bytes for a length. One to three stray bytes at the end would stop it
  // early and be caught by the comparison of the position with the size.
  while (at + 4 <= data.size())
  {
    const auto *p = reinterpret_cast<const unsigned char *>(data.data() + at);
    // The length is big-endian. The first byte is widened before the shift, because shifting it by
    // 24 as an int could reach the sign bit.
    const std::size_t length = (std::size_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    // Leaves the test if a length points past the data, before the position is moved by it.
    ASSERT_LE(at + 4 + length, data.size());
    stream += data.substr(at + 4, length);
    at += 4 + length;
  }
  EXPECT_EQ(at, data.size());
  // The rows hold 64 * 16 * 3 = 3072 bytes for the whole frame.
  std::vector<unsigned char> rows(64 * 16 * 3);
  uLongf size = rows.size();
  // The joined chunks must decompress in one call, which shows that they are pieces of a single
  // zlib stream and not one stream each.
  EXPECT_EQ(
      uncompress(rows.data(), &size, reinterpret_cast<const Bytef *>(stream.data()), stream.size()),
      Z_OK);
  EXPECT_EQ(size, rows.size());
}

TEST(QIFFWriter, AttributesThatCannotBeReadBackStayOut)
{
  ImageListPtr image = MakeImage(2, 2, Kind::Direct);
  // If this were written, the reader would take it for the frame's real width. The others would
  // upset the syntax in their own way: a closing brace inside a value, for instance, would end a
  // quoted value early.
  SetImageAttribute(image.get(), "columns", "9999");
  SetImageAttribute(image.get(), "exif:Make", "camera");
  SetImageAttribute(image.get(), "brace", "a}b");
  SetImageAttribute(image.get(), "[private]", "x");
  SetImageAttribute(image.get(), "kept", "yes");
  const std::string bytes = WriteToBytes(image.get());
  ScopedException exception;
  ImageListPtr read = ReadText(bytes, exception);
  ASSERT_NE(read, nullptr) << exception.reason();
  // The width is still the real one, so the attribute of the same name did not reach the header.
  EXPECT_EQ(read->columns, 2u);
  EXPECT_TRUE(SamePixels(image.get(), read.get()));
  EXPECT_EQ(GetImageAttribute(read.get(), "exif:Make"), nullptr);
  EXPECT_EQ(GetImageAttribute(read.get(), "brace"), nullptr);
  EXPECT_STREQ(GetImageAttribute(read.get(), "kept")->value, "yes");
}

// ---------------------------------------------------------------------------
// Frames, ranges and progress.

TEST(QIFFFrames, VersionZeroZipGivesBackUnusedInput)
{
  // Two frames without chunk lengths: the reader requests fixed amounts and
  // must return what it read past the first frame's stream.
  std::string file;
  // Keeps the uncompressed bytes of both frames for the comparison after decoding.
  std::vector<std::string> rows;
  for (int frame = 0; frame < 2; frame++)
  {
    std::string raw;
    // 4 columns, 3 rows and 3 samples make 36 bytes. The offset of 50 per frame makes the two
    // frames differ, so decoding the first one twice would be noticed.
    for (int i = 0; i < 4 * 3 * 3; i++)
      raw.push_back(static_cast<char>(i * 7 + frame * 50));
    rows.push_back(raw);
    // compressBound gives the largest size compress can need; the actual size comes back through
    // its third argument, and only that many bytes are added to the file.
    std::vector<unsigned char> packed(compressBound(raw.size()));
    uLongf size = packed.size();
    ASSERT_EQ(
        compress(packed.data(), &size, reinterpret_cast<const Bytef *>(raw.data()), raw.size()),
        Z_OK);
    // Neither header has a version field, which is what selects streams without chunk lengths.
    // Only the first one carries the id. The second starts at "class=", so the reader has to
    // resume at exactly the right byte to find it.
    file += (frame == 0 ? "id=Pictorvane " : "") +
            std::string("class=DirectClass compression=Zip columns=4 rows=3") + kTerminator +
            std::string(reinterpret_cast<char *>(packed.data()), size) + "\n";
  }
  ScopedException exception;
  ImageListPtr image = ReadText(file, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  const Image *frame = image.get();
  for (int f = 0; f < 2; f++, frame = frame->next)
  {
    // Column 3 of row 2 is the last pixel. Its samples start at (2 * 4 + 3) * 3 = 33, so red is
    // byte 33 and blue is byte 35. Checking the last pixel shows that the stream was decoded to
    // its end.
    const PixelPacket p = AcquireOnePixel(frame, 3, 2, exception.get());
    const std::string &raw = rows[f];
    // The cast undoes the sign of char. In frame 0 byte 33 is 33 * 7 = 231, and in frame 1 the sum
    // 281 wraps to 25.
    EXPECT_EQ(p.red, static_cast<Quantum>(raw[33]));
    EXPECT_EQ(p.blue, static_cast<Quantum>(raw[35]));
  }
}

TEST(QIFFFrames, TruncatedSecondFrame)
{
  struct Case
  {
    CompressionType compression;
    unsigned long frames;
    const char *reason;
  } cases[] = {
      // Run-length data can be shorter than the pixels: the partial frame is kept.
      {RLECompression, 2, "UnexpectedEndOfFile"},
      // Raw data that the file cannot hold: the frame is refused, earlier ones kept.
      {NoCompression, 1, "InsufficientImageDataInFile"},
  };
  for (const Case &c : cases)
  {
    ImageListPtr images = MakeList(40, 30, 3, Kind::Direct);
    for (Image *p = images.get(); p != nullptr; p = p->next)
      p->compression = c.compression;
    std::string bytes = WriteToBytes(images.get());
    // Cut inside the second frame's rows.
    const std::size_t second = bytes.find(kTerminator, bytes.find(kTerminator) + 4);
    // Keeps 20 bytes after the second terminator, while the uncompressed rows of a 40 by 30 frame
    // take 3600. The third frame is cut off completely.
    bytes.resize(second + 4 + 20);
    ScopedException exception;
    ImageListPtr read = ReadText(bytes, exception);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(GetImageListLength(read.get()), c.frames);
    EXPECT_EQ(exception.record.severity, CorruptImageError);
    EXPECT_EQ(exception.reason(), c.reason);
    // Compares the first frames only, which lie before the cut and must be untouched in both
    // cases.
    EXPECT_TRUE(SamePixels(images.get(), read.get()));
  }
}

TEST(QIFFFrames, SubimageRangeStopsAfterItsLastFrame)
{
  ImageListPtr images = MakeList(8, 8, 3, Kind::Pseudo);
  const std::string bytes = WriteToBytes(images.get());
  // Runs once as a normal read and once with ping set; the range must end the read after one frame
  // either way.
  for (unsigned ping : {0u, 1u})
  {
    ScopedException exception;
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
    // types, and the conditional operator needs a common one.
    ImageListPtr read = Decode("QIFF", bytes, exception.get(), ping ? +[](ImageInfo *info)
                                       {
      info->subimage = 0;
      info->subrange = 1;
      info->ping = 1;
                                       }
                                   : +[](ImageInfo *info)
                                       {
      info->subimage = 0;
      info->subrange = 1;
                                       });
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(GetImageListLength(read.get()), 1u);
    // The size comes from the header, so it is filled in for a ping as well.
    EXPECT_EQ(read->columns, 8u);
  }
}

struct ProgressCall
{
  std::string text;
  std::int64_t offset;
  std::uint64_t span;
};
// The monitor is a plain function without an argument for the caller's own data, so what it
// records and when it stops have to be shared at namespace level. QIFFProgress resets both before
// each of its tests.
std::vector<ProgressCall> progress_calls;
std::string progress_stop_at;

unsigned int RecordProgress(const char *text, std::int64_t offset, std::uint64_t span,
                            ExceptionInfo *)
{
  // The text is copied into a std::string, so the record does not depend on the pointer after the
  // call.
  progress_calls.push_back({text, offset, span});
  // A zero return asks the running operation to stop. The whole text has to match: "Save/Images"
  // does not stop at the row calls, which say "Save/Image".
  return progress_stop_at != text;
}

class QIFFProgress : public ::testing::Test
{
protected:
  void SetUp() override
  {
    progress_calls.clear();
    progress_stop_at.clear();
    // Installed after the state has been cleared. The previous monitor is kept so that TearDown
    // can restore it and later tests do not run with this one.
    previous_ = SetProgressMonitor(RecordProgress);
  }
  void TearDown() override { SetProgressMonitor(previous_); }
  ProgressMonitor previous_ = nullptr;
};

TEST_F(QIFFProgress, WriterCadenceAndFrames)
{
  ImageListPtr images = MakeList(3, 300, 3, Kind::Direct);
  const std::string bytes = WriteToBytes(images.get());
  std::vector<std::string> seen;
  for (const ProgressCall &call : progress_calls)
    seen.push_back(call.text + " " + std::to_string(call.offset) + "/" + std::to_string(call.span));
  // Of the 300 rows, 0, 256 and the last one, 299, are reported, and that for the first frame
  // only. The calls between frames come after frames 0 and 1; the third has nothing following it,
  // so there is no "2/3".
  EXPECT_EQ(seen,
            (std::vector<std::string>{"Save/Image 0/300", "Save/Image 256/300",
                                      "Save/Image 299/300", "Save/Images 0/3", "Save/Images 1/3"}));
  // The reader reports no rows, and "Load/Images" with the blob's position and size.
  progress_calls.clear();
  ScopedException exception;
  ImageListPtr read = ReadText(bytes, exception);
  ASSERT_EQ(GetImageListLength(read.get()), 3u);
  // Three frames have two gaps between them. The position must grow from one call to the next
  // while the span stays at the full size.
  ASSERT_EQ(progress_calls.size(), 2u);
  EXPECT_EQ(progress_calls[0].text, "Load/Images");
  EXPECT_EQ(progress_calls[0].span, bytes.size());
  EXPECT_GT(progress_calls[0].offset, 0);
  EXPECT_LT(progress_calls[0].offset, progress_calls[1].offset);
}

TEST_F(QIFFProgress, StopsBetweenFrames)
{
  ImageListPtr images = MakeList(4, 4, 3, Kind::Direct);
  // The write is asked to stop at the first call between frames, after one frame is done.
  progress_stop_at = "Save/Images";
  TempDir path_dir;
  const std::string path = path_dir.File("path.qiff");
  EXPECT_FALSE(EncodeToFile("QIFF", images.get(), path));
  // Cleared so that the write further down can run to its end.
  progress_stop_at.clear();
  // A write that stopped leaves no file behind.
  ScopedException exception;
  ImageListPtr read = Decode("QIFF", InFile(path), exception.get());
  EXPECT_EQ(read, nullptr);

  // A reader stopped between frames returns the frames it decoded, and no
  // empty frame after them.
  ASSERT_TRUE(EncodeToFile("QIFF", images.get(), path));
  // Set only once the file is complete, so that it affects the read and not the write before it.
  progress_stop_at = "Load/Images";
  read = Decode("QIFF", InFile(path), exception.get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(GetImageListLength(read.get()), 1u);
  EXPECT_TRUE(SamePixels(images.get(), read.get()));
}

TEST(QIFFFrames, AdjoinClearWritesTheFirstFrameOnly)
{
  // Without adjoin a frame of a list goes to a file of its own, "name.0".
  ImageListPtr images = MakeList(4, 4, 3, Kind::Direct);
  TempDir path_dir;
  const std::string path = path_dir.File("path.qiff");
  EXPECT_TRUE(EncodeToFile("QIFF", images.get(), path, [](ImageInfo *info) { info->adjoin = 0; }));
  ScopedException exception;
  ImageListPtr read = Decode("QIFF", InFile(path + ".0"), exception.get());
  EXPECT_EQ(GetImageListLength(read.get()), 1u);
  // The length check above does not leave the test, so a null list is caught here before
  // SamePixels would use it.
  EXPECT_TRUE(read == nullptr || SamePixels(images.get(), read.get()));
  std::remove((path + ".0").c_str());
}

TEST(QIFFReader, EmptyAndMissingFiles)
{
  ScopedException exception;
  EXPECT_EQ(ReadText("", exception), nullptr);
  // An empty input gives no image and no error either. This is checked before the next call, which
  // uses the same exception and records its own failure in it.
  EXPECT_EQ(exception.record.severity, UndefinedException);
  EXPECT_EQ(Decode("QIFF", InFile("/nonexistent/folder/x.qiff"), exception.get()), nullptr);
  EXPECT_EQ(exception.record.severity, FileOpenError);
  EXPECT_EQ(exception.reason(), "UnableToOpenFile");
}

TEST(QIFFReader, ColormapIndexPastTheCount)
{
  ScopedException exception;
  // The colormap is 10 20 30 and 40 50 60, followed by the indexes 1, 2 and 0. Index 2 is one past
  // the last entry: it is replaced by 0 and an error is recorded, but the image is still returned.
  // The red values are therefore 0x40, 0x10 and 0x10.
  const std::string data = Header("class=PseudoClass colors=2 columns=3 rows=1") +
                           std::string("\x10\x20\x30\x40\x50\x60\x01\x02\x00", 9);
  ImageListPtr image = ReadText(data, exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(exception.record.severity, CorruptImageError);
  EXPECT_EQ(exception.reason(), "InvalidColormapIndex");
  const PixelPacket *p = AcquireImagePixels(image.get(), 0, 0, 3, 1, exception.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0].red, 0x40);
  EXPECT_EQ(p[1].red, 0x10);
  EXPECT_EQ(p[2].red, 0x10);
  // The indexes are read after AcquireImagePixels has selected the row, and the replaced index is
  // stored as 0, in step with the pixel's colour.
  EXPECT_EQ(GetIndexes(image.get())[0], 1);
  EXPECT_EQ(GetIndexes(image.get())[1], 0);
}

TEST(QIFFReader, MagicTest)
{
  // The magic is 13 characters long and is matched without regard to case. The second call passes
  // one character too few, the third has the full length but another name.
  EXPECT_TRUE(IsQIFF(reinterpret_cast<const unsigned char *>("ID=pictorvane"), 13));
  EXPECT_FALSE(IsQIFF(reinterpret_cast<const unsigned char *>("id=Pictorvan"), 12));
  EXPECT_FALSE(IsQIFF(reinterpret_cast<const unsigned char *>("id=Quarle...."), 13));
}

// ---------------------------------------------------------------------------
// Hostile files: each fails cleanly with its reason and returns nothing.

TEST(QIFFHostile, HeaderValuesAreCheckedBeforeUse)
{
  // A chunk that announces 0x7fffffff bytes and holds two.
  const std::string zip_chunk = std::string("\x7f\xff\xff\xff", 4) + "xx";
  // In most entries "abc" is the complete data of a 1 by 1 frame, so the header field named is
  // what makes the read fail. Likewise 1000 colours come with their full 3000 bytes. Sides of
  // 4000000000 are rejected as a header error, while 2000000000, below the signed 32-bit limit of
  // 2147483647, gets as far as the comparison with the file's size. Uncompressed data is expressed
  // by omitting the key, so naming "None" is refused.
  const HostileInput cases[] = {
      {"compression None", Header("class=DirectClass compression=None columns=1 rows=1") + "abc",
       "ImproperImageHeader"},
      {"no id", "class=DirectClass columns=1 rows=1" + kTerminator + "abc", "ImproperImageHeader"},
      {"bad class", Header("class=Other columns=1 rows=1") + "abc", "ImproperImageHeader"},
      {"zero columns", Header("class=DirectClass columns=0 rows=1") + "abc", "ImproperImageHeader"},
      {"negative rows", Header("class=DirectClass columns=1 rows=-4") + "abc",
       "ImproperImageHeader"},
      {"huge sides", Header("class=DirectClass columns=4000000000 rows=4000000000") + "abc",
       "ImproperImageHeader"},
      {"huge area", Header("class=DirectClass columns=2000000000 rows=2000000000") + "abc",
       "InsufficientImageDataInFile"},
      {"huge area zip",
       Header("class=DirectClass compression=Zip columns=200000 rows=200000") + zip_chunk,
       "InsufficientImageDataInFile"},
      {"colour count 1000",
       Header("class=PseudoClass colors=1000 columns=1 rows=1") + std::string(3000, 'a'),
       "ImproperImageHeader"},
      {"depth 12", Header("class=DirectClass depth=12 columns=1 rows=1") + "abcdef",
       "ImageDepthNotSupported"},
      {"depth 0", Header("class=DirectClass depth=0 columns=1 rows=1") + "abc",
       "ImageDepthNotSupported"},
      {"profile past the end",
       Header("class=DirectClass profile-icc=4000000000 columns=1 rows=1") + "abc",
       "UnexpectedEndOfFile"},
      {"generic profile past the end",
       Header("class=DirectClass profile-exif=900 columns=1 rows=1") + "abc",
       "UnexpectedEndOfFile"},
      {"directory without end", Header("class=DirectClass montage=1x1 columns=1 rows=1") + "abc",
       "UnexpectedEndOfFile"},
      {"colormap past the end", Header("class=PseudoClass colors=200 columns=1 rows=1") + "abc",
       "UnexpectedEndOfFile"},
      {"unterminated header", "id=Pictorvane class=DirectClass columns=1 rows=1",
       "UnexpectedEndOfFile"},
  };
  ExpectHostileInputsFail(ReadQIFFImage, "QIFF", cases, CorruptImageError);
}

TEST(QIFFHostile, BadCompressedData)
{
  // The first chunk announces 0x100000 = 1048576 bytes, the second 64 with only two present. The
  // two "garbage!" chunks have the correct length of 8, so it is the decompressor that must report
  // them. The run-length data is shorter than a single four-byte packet.
  struct Case
  {
    const char *name;
    std::string data;
  } cases[] = {
      // A chunk longer than the reader's buffer is never read.
      {"chunk too long", Header("class=DirectClass compression=Zip columns=2 rows=2") +
                             std::string("\x00\x10\x00\x00", 4) + std::string(70000, 'x')},
      {"chunk past the end", Header("class=DirectClass compression=Zip columns=2 rows=2") +
                                 std::string("\x00\x00\x00\x40", 4) + "xx"},
      {"not deflate", Header("class=DirectClass compression=Zip columns=2 rows=2") +
                          std::string("\x00\x00\x00\x08", 4) + "garbage!"},
      {"not bzip2", Header("class=DirectClass compression=BZip columns=2 rows=2") +
                        std::string("\x00\x00\x00\x08", 4) + "garbage!"},
      {"run-length short", Header("class=DirectClass compression=RLE columns=4 rows=4") + "ab"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image = ReadText(c.data, exception);
    // The frame is returned as far as it was decoded, with the reason recorded.
    EXPECT_EQ(exception.record.severity, CorruptImageError);
    // Either reason is accepted, as the cases fail at different stages: some run out of bytes,
    // others have bytes that cannot be decoded.
    EXPECT_TRUE(exception.reason() == "UnableToReadImageData" ||
                exception.reason() == "UnexpectedEndOfFile")
        << exception.reason();
  }
}

TEST(QIFFHostile, TruncationAtEveryByte)
{
  for (CompressionType compression :
       {NoCompression, RLECompression, ZipCompression, BZipCompression})
  {
    ImageListPtr images = MakeList(5, 3, 2, Kind::PseudoMatte);
    for (Image *p = images.get(); p != nullptr; p = p->next)
    {
      p->compression = compression;
      // The attributes, profiles and montage directory put every section in front of the pixels to
      // use, so the cuts fall inside those as well as inside the text and the rows.
      Decorate(p, 0);
    }
    const std::string bytes = WriteToBytes(images.get());
    // Cut there, the file is a whole one-frame file.
    const std::size_t first_end = bytes.find("id=Pictorvane", 1);
    // Every cut is reported; what comes back is at most the frames begun.
    ExpectCutsEndCleanly(
        bytes.size(),
        [&](std::size_t length, ExceptionInfo *exception)
        { return ImageListPtr(Decode("QIFF", bytes.substr(0, length), exception)); },
        [&](std::size_t length, const Image *image, const ExceptionInfo &exception)
        {
          // A cut exactly at the start of the second id leaves one complete frame, so it is the
          // one length at which no error may be recorded.
          EXPECT_EQ(exception.severity,
                    length == first_end ? UndefinedException : CorruptImageError);
          EXPECT_LE(GetImageListLength(image), 2u);
        },
        TruncationCuts{1});
  }
}
} // namespace
