// PSD coder: header modes and planes, PackBits streams, layer records and
// their operators, the writer's byte layout, round trips, hostile files and
// interchange with Pillow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "tests/common/raster_oracle.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

using namespace coder_fixtures;
using namespace raster_oracle;

namespace
{
using byte_words::BE16;
using byte_words::BE32;

// Taking ints lets values above 127 be written plainly, such as 0xFD. Inside this namespace the
// function hides coder_fixtures::Bytes, which is why that type is written with its namespace
// below.
std::string Bytes(std::initializer_list<int> values)
{
  std::string s;
  for (int v : values)
    s += static_cast<char>(v);
  return s;
}

// The result is 26 bytes, and the writer tests rely on the same offsets: channels at 12, rows at
// 14, columns at 18, depth at 22, mode at 24. Rows come before columns, so Header(3, 1, 2, 3) is
// two pixels wide and one high.
std::string Header(unsigned channels, unsigned rows, unsigned columns, unsigned mode,
                   unsigned depth = 8, const char *signature = "8BPS", unsigned version = 1)
{
  return std::string(signature, 4) + BE16(version) + std::string(6, '\0') + BE16(channels) +
         BE32(rows) + BE32(columns) + BE16(depth) + BE16(mode);
}

// A whole file: header, colour mode data, resources, layer section, merged data.
std::string File(const std::string &header, const std::string &merged,
                 const std::string &layers = "", const std::string &colour = "",
                 const std::string &resources = "")
{
  // Each of the three blocks is led by its 32-bit length, and an empty block leaves a zero there.
  // The merged data have no length and run to the end of the file. Since the lengths written are
  // the true ones, tests of false lengths put their files together by hand.
  return header + BE32(static_cast<std::uint32_t>(colour.size())) + colour +
         BE32(static_cast<std::uint32_t>(resources.size())) + resources +
         BE32(static_cast<std::uint32_t>(layers.size())) + layers + merged;
}

struct Layer
{
  // Bottom and right lie just outside the layer: top 1 and bottom 3 are two rows.
  int top, left, bottom, right;
  // Channel types in the order of their planes: 0, 1 and 2 are red, green and blue, and -1 is
  // alpha.
  std::vector<int> types;
  const char *key = "norm";
  int opacity = 255;
  // The bit of value 2 marks a hidden layer, which the reader turns into NoComposite.
  int flags = 0;
  std::string name = "";
};

// One layer record; each channel entry claims the raw plane's size.
std::string LayerRecord(const Layer &layer)
{
  // The area is worked out in 64 bits because the 100000x100000 layer of HostileFilesFail has
  // 10^10 samples, too many for an int. A negative height is let through on purpose.
  const std::int64_t area =
      static_cast<std::int64_t>(layer.bottom - layer.top) * (layer.right - layer.left);
  std::string record = BE32(layer.top) + BE32(layer.left) + BE32(layer.bottom) + BE32(layer.right) +
                       BE16(static_cast<unsigned>(layer.types.size()));
  // Six bytes an entry: the type, then the plane's length including its two-byte compression word,
  // hence area + 2.
  for (const int type : layer.types)
    record += BE16(static_cast<unsigned>(type)) + BE32(static_cast<std::uint32_t>(area + 2));
  // The name is stored as a length byte and its characters, zero padded until both together fill a
  // multiple of four: "Back" takes 5 bytes and becomes 8, an empty name takes 4.
  std::string name = static_cast<char>(layer.name.size()) + layer.name;
  while (name.size() % 4 != 0)
    name += '\0';
  // The extra data length counts the two empty 32-bit blocks before the name as well as the padded
  // name, hence 8 + name.size().
  return record + "8BIM" + std::string(layer.key, 4) + static_cast<char>(layer.opacity) + '\0' +
         static_cast<char>(layer.flags) + '\0' + BE32(static_cast<std::uint32_t>(8 + name.size())) +
         BE32(0) + BE32(0) + name;
}

// The layer section (layer info length, count, records, then raw planes whose
// samples are produced by sample(layer, channel, i)).
std::string LayerSection(const std::vector<Layer> &layers, int count_sign = 1,
                         int (*sample)(int, int, int) = nullptr)
{
  // Records and planes are gathered apart because the format puts the records of all layers before
  // the first plane.
  std::string records, data;
  for (std::size_t l = 0; l < layers.size(); l++)
  {
    const Layer &layer = layers[l];
    // A negative area, as from a layer whose bottom is above its top, makes the sample loop write
    // nothing; only the compression word remains.
    const int area = (layer.bottom - layer.top) * (layer.right - layer.left);
    records += LayerRecord(layer);
    for (std::size_t c = 0; c < layer.types.size(); c++)
    {
      // Compression word 0: the samples follow raw.
      data += BE16(0);
      for (int i = 0; i < area; i++)
        data += static_cast<char>(
            sample != nullptr ? sample(static_cast<int>(l), static_cast<int>(c), i) : 200);
    }
  }
  // With count_sign -1 the count is stored negative in 16 bits, so five layers become FFFB.
  std::string info =
      BE16(static_cast<unsigned>(count_sign * static_cast<int>(layers.size()))) + records + data;
  // The info length does not count itself. The last zero is the length of an empty global mask
  // block.
  return BE32(static_cast<std::uint32_t>(info.size())) + info + BE32(0);
}

// The result is null when the read fails. The exception is the caller's, so one object passed to
// several reads can show at the end whether one of them reported something.
ImageListPtr Read(const std::string &bytes, ScopedException &exception,
                  const std::function<void(ImageInfo *)> &adjust = nullptr)
{
  const coder_fixtures::Bytes data(bytes.begin(), bytes.end());
  return Decode("PSD", data, exception.get(), adjust);
}

// A local exception keeps a failed pixel access out of the one that the test examines.
PixelPacket At(const Image *image, long x, long y)
{
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get());
}

IndexPacket IndexAt(Image *image, long x, long y)
{
  // The pixel must be fetched first: GetIndexes gives the indexes of the region fetched last, here
  // 1x1, so entry 0 belongs to (x, y).
  ScopedException exception;
  (void)AcquireImagePixels(image, x, y, 1, 1, exception.get());
  return GetIndexes(image)[0];
}

std::string Attribute(const Image *image, const char *key)
{
  // A missing attribute reads as an empty string, so the comparison fails with a message where a
  // null pointer would crash the test.
  const ImageAttribute *attribute = GetImageAttribute(image, key);
  return attribute != nullptr && attribute->value != nullptr ? attribute->value : "";
}

TEST(PSDReader, ModesGiveMatteColourspaceAndColormap)
{
  ScopedException exception;
  // Lower-case signature; 2x1 RGB, raw planes.
  ImageListPtr image = Read(
      File(Header(3, 1, 2, 3, 8, "8bps"), BE16(0) + Bytes({10, 20, 30, 40, 50, 60})), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_FALSE(image->matte);
  // The planes follow one another: red 10 20, green 30 40, blue 50 60. Pixel 1 therefore has red
  // 20 and pixel 0 has blue 50.
  EXPECT_EQ(At(image.get(), 1, 0).red, 20);
  EXPECT_EQ(At(image.get(), 0, 0).blue, 50);
  // RGBA: the fourth plane is alpha.
  image = Read(File(Header(4, 1, 1, 3), BE16(0) + Bytes({1, 2, 3, 64})), exception);
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->matte);
  // Opacity runs against alpha: 255 - 64 = 191.
  EXPECT_EQ(At(image.get(), 0, 0).opacity, 191);
  // CMYK, four planes: no matte, samples stored inverted.
  image = Read(File(Header(4, 1, 1, 4), BE16(0) + Bytes({255, 200, 0, 250})), exception);
  ASSERT_NE(image, nullptr);
  EXPECT_FALSE(image->matte);
  EXPECT_EQ(image->colorspace, CMYKColorspace);
  // Each stored sample v is read as 255 - v: 255, 200, 0, 250 give 0, 55, 255, 5. Black is kept in
  // the opacity field, which is why the image must not count as having matte.
  const PixelPacket cmyk = At(image.get(), 0, 0);
  EXPECT_EQ(cmyk.red, 0);
  EXPECT_EQ(cmyk.green, 55);
  EXPECT_EQ(cmyk.blue, 255);
  EXPECT_EQ(cmyk.opacity, 5);
  // Grayscale: a 256-entry gray colormap, each sample the index.
  image = Read(File(Header(1, 1, 2, 1), BE16(0) + Bytes({7, 250})), exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(image->colors, 256U);
  EXPECT_EQ(IndexAt(image.get(), 1, 0), 250);
  EXPECT_EQ(At(image.get(), 1, 0).green, 250);
  // Indexed: 768 bytes of colour mode data, three planes.
  std::string colour(768, '\0');
  // The table holds 256 reds, then 256 greens, then 256 blues, so entry 5 lies at 5, 261 and 517.
  // The only pixel has index 5.
  colour[5] = 11;
  colour[256 + 5] = 22;
  colour[512 + 5] = 33;
  image = Read(File(Header(1, 1, 1, 2), BE16(0) + Bytes({5}), "", colour), exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->colors, 256U);
  EXPECT_EQ(At(image.get(), 0, 0).red, 11);
  EXPECT_EQ(At(image.get(), 0, 0).blue, 33);
  // Duotone: its colour data are read past, the gray colormap stays.
  image =
      Read(File(Header(1, 1, 1, 8), BE16(0) + Bytes({90}), "", std::string(30, 'x')), exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->colors, 256U);
  EXPECT_EQ(At(image.get(), 0, 0).red, 90);
  // 16-bit samples are divided by 257.
  image = Read(File(Header(3, 1, 1, 3, 16), BE16(0) + BE16(65535) + BE16(257 * 9) + BE16(300)),
               exception);
  ASSERT_NE(image, nullptr);
  // 65535 / 257 is 255 and 2313 / 257 is 9; 300 / 257 is about 1.17 and gives 1.
  EXPECT_EQ(At(image.get(), 0, 0).red, 255);
  EXPECT_EQ(At(image.get(), 0, 0).green, 9);
  EXPECT_EQ(At(image.get(), 0, 0).blue, 1);
  // Bitmap: one bit per pixel, set bits black.
  image = Read(File(Header(1, 1, 3, 0, 1), BE16(0) + Bytes({0xA0})), exception);
  ASSERT_NE(image, nullptr);
  // A0 is 1010 0000: the bits of pixels 0 and 2 are set, so these two are black and pixel 1 is
  // white.
  EXPECT_EQ(At(image.get(), 0, 0).red, 0);
  EXPECT_EQ(At(image.get(), 1, 0).red, 255);
  EXPECT_EQ(At(image.get(), 2, 0).red, 0);
  // The same exception went through each read above, so this last check covers them together.
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
}

TEST(PSDReader, PingKeepsSizeColormapAndResources)
{
  ScopedException exception;
  // One resource entry: signature, identifier, empty name in two bytes, data length 2 and the
  // data, 14 bytes in all.
  const std::string resources = "8BIM" + BE16(1028) + BE16(0) + BE32(2) + "ab";
  ImageListPtr image =
      Read(File(Header(1, 3, 2, 1), BE16(0) + std::string(6, 'x'), "", "", resources), exception,
           [](ImageInfo *info) { info->ping = 1; });
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 2U);
  EXPECT_EQ(image->rows, 3U);
  EXPECT_EQ(image->colors, 256U);
  // The profile keeps the whole resource block, entry headers included. The length is asserted
  // first so that the comparison cannot read past the profile's end.
  ASSERT_EQ(image->iptc_profile.length, resources.size());
  EXPECT_EQ(std::memcmp(image->iptc_profile.info, resources.data(), resources.size()), 0);
}

TEST(PSDReader, PackBitsRunsCrossRowsAndPlanes)
{
  ScopedException exception;
  // 3x2 gray: one run of 4 then a literal of 2 (crossing the row end), row
  // byte counts before the stream.
  ImageListPtr image = Read(
      File(Header(1, 2, 3, 1), BE16(1) + BE16(2) + BE16(3) + Bytes({0xFD, 9, 1, 4, 5})), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  // FD is -3 and repeats the next byte 1 + 3 = 4 times; 1 announces two literal bytes. The rows
  // are thus 9 9 9 and 9 4 5, with the run reaching into the second row.
  EXPECT_EQ(IndexAt(image.get(), 0, 1), 9);
  EXPECT_EQ(IndexAt(image.get(), 1, 1), 4);
  EXPECT_EQ(IndexAt(image.get(), 2, 1), 5);
  // RGB 2x1: the planes follow each other in one stream; -128 is a no-op.
  image = Read(File(Header(3, 1, 2, 3),
                    BE16(1) + std::string(6, '\0') + Bytes({0x80, 0xFF, 1, 1, 2, 3, 0xFF, 7})),
               exception);
  ASSERT_NE(image, nullptr);
  // The six zero bytes are the row counts of three planes of one row, and the samples come out
  // right although the counts say nothing. After the no-op 80, FF 1 gives red 1 1, then 1 2 3
  // gives green 2 3, and FF 7 gives blue 7 7.
  EXPECT_EQ(At(image.get(), 1, 0).red, 1);
  EXPECT_EQ(At(image.get(), 0, 0).green, 2);
  EXPECT_EQ(At(image.get(), 1, 0).green, 3);
  EXPECT_EQ(At(image.get(), 0, 0).blue, 7);
  EXPECT_EQ(image->exception.severity, UndefinedException);
  // A run past the end of the last plane is clipped and recorded.
  image = Read(File(Header(1, 1, 2, 1), BE16(1) + BE16(2) + Bytes({0xFC, 3})), exception);
  ASSERT_NE(image, nullptr);
  // FC asks for five copies where only two pixels are left. The image is still returned, with both
  // filled, and the reason is recorded in the image's own exception.
  EXPECT_EQ(IndexAt(image.get(), 1, 0), 3);
  EXPECT_STREQ(image->exception.reason, "TooMuchImageDataInFile");
}

// A PackBits merged picture cut anywhere after its compression word is an
// UnexpectedEndOfFile, the last plane too (before: a cut inside the last
// plane read as a clean picture with its last rows zero); the samples before
// the cut are kept.
TEST(PSDReader, PackBitsCutsAreUnexpectedEndOfFile)
{
  // RGB 4x3, each plane one literal packet of its 12 samples.
  std::string planes;
  for (int channel = 0; channel < 3; channel++)
  {
    // A packet byte n from 0 to 127 announces n + 1 literal bytes, so 11 leads the 12 samples. Red
    // is 1 to 12, green 11 to 22 and blue 21 to 32.
    planes += static_cast<char>(11);
    for (int i = 0; i < 12; i++)
      planes += static_cast<char>(10 * channel + i + 1);
  }
  // With no merged data this ends just before the compression word, at 26 + 3 x 4 = 38 bytes. The
  // cuts start two bytes later, so the compression word is whole in each of them.
  const std::string head = File(Header(3, 3, 4, 3), "");
  // The 18 zeros are nine row counts, three rows for each of three planes.
  const std::string whole = head + BE16(1) + std::string(18, '\0') + planes;
  {
    ScopedException exception;
    ImageListPtr image = Read(whole, exception);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(exception.record.severity, UndefinedException);
    EXPECT_EQ(At(image.get(), 3, 2).blue, 32);
  }
  ExpectCutsEndCleanly(
      whole.size(),
      [&](std::size_t length, ExceptionInfo *exception)
      {
        const coder_fixtures::Bytes data(whole.begin(), whole.begin() + length);
        return Decode("PSD", data, exception);
      },
      [&](std::size_t length, const Image *image, const ExceptionInfo &exception)
      {
        ASSERT_NE(image, nullptr);
        // The reader reports the error and still hands over the picture, so a caller has to look
        // at both.
        EXPECT_STREQ(exception.reason, "UnexpectedEndOfFile");
        // Seven samples of the blue plane came before this cut.
        if (length == whole.size() - 5)
        {
          // Five of the 12 blue samples are missing. The seventh, 27, belongs to pixel (2, 1); the
          // next pixel, (3, 1), was never reached and is zero. Red came whole, up to 12.
          EXPECT_EQ(At(image, 3, 2).red, 12);
          EXPECT_EQ(At(image, 2, 1).blue, 27);
          EXPECT_EQ(At(image, 3, 1).blue, 0);
        }
      },
      {.first = head.size() + 2});
}

int LayerSample(int layer, int channel, int i)
{
  // The value tells layer, channel and position apart. The channel is the place in the layer's
  // list of types, not the type itself: in "Back" alpha is channel 0 and red is channel 1.
  return layer * 50 + channel * 10 + i;
}

TEST(PSDReader, LayersFollowTheMergedImage)
{
  std::vector<Layer> layers = {
      {.top = 1, .left = 2, .bottom = 3, .right = 5, .types = {-1, 0, 1, 2}, .name = "Back"},
      {.top = 0,
       .left = 0,
       .bottom = 1,
       .right = 1,
       .types = {0, 1, 2},
       .key = "scrn",
       .opacity = 128},
      {.top = 0, .left = 0, .bottom = 1, .right = 1, .types = {0, 1, 2}, .key = "hLit"},
      {.top = 0, .left = 0, .bottom = 1, .right = 1, .types = {0, 1, 2}, .key = "mul ", .flags = 2},
      // An empty layer (a group marker) gives no image.
      {.top = 0, .left = 0, .bottom = 0, .right = 0, .types = {0}}};
  // A negative layer count is taken as its magnitude.
  const std::string merged = BE16(0) + std::string(3 * 4 * 3, '\x40');
  ScopedException exception;
  ImageListPtr list =
      Read(File(Header(3, 3, 4, 3), merged, LayerSection(layers, -1, LayerSample)), exception);
  ASSERT_NE(list, nullptr) << exception.reason();
  // The merged picture comes first, then the four layers with an area in the order of their
  // records; the fifth has none and is dropped.
  ASSERT_EQ(GetImageListLength(list.get()), 5U);
  Image *merged_image = list.get();
  EXPECT_EQ(merged_image->columns, 4U);
  EXPECT_EQ(At(merged_image, 3, 2).red, 0x40);
  Image *back = merged_image->next;
  EXPECT_EQ(back->columns, 3U);
  EXPECT_EQ(back->rows, 2U);
  // The layer keeps its place on the canvas as page offset: left goes to x and top to y.
  EXPECT_EQ(back->page.x, 2);
  EXPECT_EQ(back->page.y, 1);
  EXPECT_TRUE(back->matte);
  EXPECT_EQ(back->compose, OverComposite);
  EXPECT_EQ(Attribute(back, "[layer-name]"), "Back");
  EXPECT_EQ(Attribute(back, "[layer-xpos]"), "2");
  EXPECT_EQ(Attribute(back, "[layer-ypos]"), "1");
  // The attribute holds 255 less the stored opacity, so a fully opaque layer shows 0 and one of
  // opacity 128 shows 127.
  EXPECT_EQ(Attribute(back, "[layer-opacity]"), "0");
  // Planes by channel type: alpha first (samples 0..5), then red 10..15.
  EXPECT_EQ(At(back, 1, 1).opacity, 255 - 4);
  // The layer is 3 wide, so (1, 1) is sample 4 and red is 10 + 4. Blue is channel 3, and its
  // sample 2 at (2, 0) is 32.
  EXPECT_EQ(At(back, 1, 1).red, 14);
  EXPECT_EQ(At(back, 2, 0).blue, 32);
  Image *screen = back->next;
  EXPECT_EQ(screen->compose, ScreenComposite);
  EXPECT_EQ(Attribute(screen, "[layer-opacity]"), "127");
  // An opaque pixel of a layer of opacity 128 keeps alpha 128.
  EXPECT_TRUE(screen->matte);
  EXPECT_EQ(At(screen, 0, 0).opacity, 127);
  // The key "hLit" has no operator of its own here and falls back to OverComposite.
  EXPECT_EQ(screen->next->compose, OverComposite);
  // The hidden flag wins over the blend key "mul ".
  EXPECT_EQ(screen->next->next->compose, NoComposite);
}

TEST(PSDReader, LayerSectionOfEightReadsTheNextWord)
{
  std::vector<Layer> layers = {{.top = 0, .left = 0, .bottom = 1, .right = 1, .types = {0, 1, 2}}};
  std::string section = LayerSection(layers);
  // A section length of 8 is followed by a zero word and then by the real length, so the reader
  // must go on past the 8 to find the layer.
  section = BE32(8) + BE32(0) + BE32(static_cast<std::uint32_t>(section.size())) + section;
  // File is not used because it would put a correct length before the section.
  const std::string file =
      Header(3, 1, 1, 3) + BE32(0) + BE32(0) + section + BE16(0) + Bytes({1, 2, 3});
  ScopedException exception;
  ImageListPtr list = Read(file, exception);
  ASSERT_NE(list, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(list.get()), 2U);
  // The merged sample is right only if the reader ended the longer section at the proper byte.
  EXPECT_EQ(At(list.get(), 0, 0).blue, 3);
}

TEST(PSDReader, HostileFilesFail)
{
  const std::string rgb = BE16(0) + std::string(3, '\0');
  Layer wide{.top = 0, .left = 0, .bottom = 1, .right = 1, .types = std::vector<int>(25, 0)};
  // Top 5 and bottom 1 give a height of -4.
  Layer negative{.top = 5, .left = 0, .bottom = 1, .right = 1, .types = {0}};
  // Used with LayerRecord alone, since LayerSection would have to write out the 10^10 samples.
  Layer huge{.top = 0, .left = 0, .bottom = 100000, .right = 100000, .types = {0}};
  // The first channel entry claims more data than the file holds.
  std::string long_channel =
      LayerSection({{.top = 0, .left = 0, .bottom = 2, .right = 2, .types = {0, 1, 2}}});
  // Offset 26 is the length in the first channel entry: 4 bytes of info length, 2 of count, 16 of
  // edges, 2 of channel count and 2 of channel type come before it.
  long_channel.replace(26, 4, BE32(100000));
  std::string zip_layer =
      LayerSection({{.top = 0, .left = 0, .bottom = 1, .right = 1, .types = {0}}});
  // Counted from the end: four bytes of mask length, one sample, then the low byte of the word.
  // The value 2 stands for zip.
  zip_layer[zip_layer.size() - 6] = 2; // the channel's compression word
  // Each input should differ from a readable file in one respect, so that the expected reason
  // points at the check that refused it. Inputs that claim more bytes than they have, such as 1000
  // bytes of resources with 4 present, are joined by hand.
  const HostileInput inputs[] = {
      {"version 2", File(Header(3, 1, 1, 3, 8, "8BPS", 2), rgb), "NotAPSDImageFile"},
      {"signature", File(Header(3, 1, 1, 3, 8, "8BPX"), rgb), "NotAPSDImageFile"},
      {"short header", Header(3, 1, 1, 3).substr(0, 20), "ImproperImageHeader"},
      {"no channels", File(Header(0, 1, 1, 3), rgb), "ImproperImageHeader"},
      {"depth 32", File(Header(3, 1, 1, 3, 32), rgb), "ImageDepthNotSupported"},
      {"zero rows", File(Header(3, 0, 1, 3), rgb), "NegativeOrZeroImageSize"},
      {"huge from little data", File(Header(3, 30000, 30000, 3), rgb),
       "InsufficientImageDataInFile"},
      {"colour data of 769 bytes", File(Header(1, 1, 1, 2), rgb, "", std::string(769, '\0')),
       "NotAPSDImageFile"},
      {"colour data past the end", Header(1, 1, 1, 2) + BE32(768) + std::string(10, '\0'),
       "NotAPSDImageFile"},
      {"resources without 8BIM", File(Header(3, 1, 1, 3), rgb, "", "", "XXXXabcd"),
       "NotAPSDImageFile"},
      {"resources past the end", Header(3, 1, 1, 3) + BE32(0) + BE32(1000) + "8BIM",
       "NotAPSDImageFile"},
      {"25 channels", File(Header(3, 1, 1, 3), rgb, LayerSection({wide})), "NotAPSDImageFile"},
      {"negative height", File(Header(3, 1, 1, 3), rgb, LayerSection({negative})),
       "NotAPSDImageFile"},
      {"huge layer from little data",
       File(Header(3, 1, 1, 3), rgb, BE32(0) + BE16(1) + LayerRecord(huge) + BE16(0)),
       "InsufficientImageDataInFile"},
      {"layer section past the end", Header(3, 1, 1, 3) + BE32(0) + BE32(0) + BE32(5000) + rgb,
       "NotAPSDImageFile"},
      {"channel past the end", File(Header(3, 1, 1, 3), rgb, long_channel), "UnexpectedEndOfFile"},
      {"zip layer channel", File(Header(3, 1, 1, 3), rgb, zip_layer), "ZipCompressionNotSupported"},
  };
  for (const HostileInput &input : inputs)
  {
    SCOPED_TRACE(input.name);
    // A new exception for each input, so a reason cannot be carried over from the one before.
    ScopedException exception;
    EXPECT_EQ(Read(input.bytes.text(), exception), nullptr);
    EXPECT_EQ(exception.reason(), input.reason);
  }
}

// The bytes of a file our writer makes of the list.
std::string Written(Image *image, const std::function<void(ImageInfo *)> &adjust = nullptr)
{
  TempDir path_dir;
  const std::string path = path_dir.File("path.psd");
  // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_TRUE(EncodeToFile("PSD", image, path, adjust)) << image->exception.reason;
  return ReadBytes(path).text();
}

// The bytes go through unsigned char so that values from 80 up are not sign extended. There is no
// range check: four bytes must follow from the offset on.
std::uint32_t LongAt(const std::string &bytes, std::size_t offset)
{
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset]) << 24 |
                                    static_cast<unsigned char>(bytes[offset + 1]) << 16 |
                                    static_cast<unsigned char>(bytes[offset + 2]) << 8 |
                                    static_cast<unsigned char>(bytes[offset + 3]));
}

unsigned ShortAt(const std::string &bytes, std::size_t offset)
{
  return static_cast<unsigned>(static_cast<unsigned char>(bytes[offset]) << 8 |
                               static_cast<unsigned char>(bytes[offset + 1]));
}

TEST(PSDWriter, SingleRGBImageLayout)
{
  // Only red differs between the two pixels, so the expected 10 11 20 20 30 30 would not match
  // samples interleaved by pixel.
  ImageListPtr image = MakeImage(
      2, 1, [](unsigned long x, unsigned long) { return Rgb(10 + static_cast<int>(x), 20, 30); });
  const std::string file = Written(image.get());
  EXPECT_EQ(file.substr(0, 6), std::string("8BPS") + BE16(1));
  EXPECT_EQ(ShortAt(file, 12), 3U); // channels
  EXPECT_EQ(LongAt(file, 14), 1U);  // rows
  EXPECT_EQ(LongAt(file, 18), 2U);  // columns
  EXPECT_EQ(ShortAt(file, 22), 8U); // depth
  EXPECT_EQ(ShortAt(file, 24), 3U); // mode
  // Colour mode data, resources and layer section all empty, then raw planes.
  EXPECT_EQ(file.substr(26),
            BE32(0) + BE32(0) + BE32(0) + BE16(0) + Bytes({10, 11, 20, 20, 30, 30}));
}

TEST(PSDWriter, MatteImageIsLayerAndMergedPictureWithAlpha)
{
  ImageListPtr image = MakeImage(300, 2, Kind::DirectMatte);
  image->compose = ScreenComposite;
  const std::string file = Written(image.get());
  EXPECT_EQ(ShortAt(file, 12), 4U); // merged channels: red, green, blue, alpha
  // The layer section's length stands after the 26 byte header and the two empty lengths of colour
  // data and resources.
  std::size_t at = 26 + 4 + 4;
  const std::uint32_t section = LongAt(file, at);
  // The section also counts the info length field and the global mask length, four bytes each.
  EXPECT_EQ(LongAt(file, at + 4), section - 8);
  EXPECT_EQ(ShortAt(file, at + 8), 1U); // layer count
  // The first record follows the section length, the info length and the two-byte layer count.
  std::size_t record = at + 10;
  EXPECT_EQ(LongAt(file, record + 8), 2U);    // bottom
  EXPECT_EQ(LongAt(file, record + 12), 300U); // right
  EXPECT_EQ(ShortAt(file, record + 16), 4U);  // channels
  // The first channel type is -1, so alpha is written ahead of the colours in a layer, but last in
  // the merged picture.
  EXPECT_EQ(ShortAt(file, record + 18), 0xFFFFU);
  // 300 x 2 samples and the compression word.
  EXPECT_EQ(LongAt(file, record + 20), 602U);
  // The entries start at 18 and take six bytes each, so the fourth is at 36 and is blue. They end
  // at 42, where the blend signature and key begin.
  EXPECT_EQ(ShortAt(file, record + 36), 2U);
  EXPECT_EQ(file.substr(record + 42, 8), "8BIMscrn");
  EXPECT_EQ(LongAt(file, record + 54), 12U); // extra data length
  // A layer without a name of its own gets one by number. The length byte and "L01" fill four
  // bytes, so no padding is needed.
  EXPECT_EQ(file.substr(record + 66, 4), std::string("\x03L01", 4));
  // After the layer data: global mask length 0, then the raw merged picture
  // of the image itself, its alpha the last plane.
  const std::size_t merged = at + 4 + section;
  // The compression word and four planes of 600 samples end the file, with nothing after them.
  ASSERT_EQ(file.size(), merged + 2 + 4 * 600);
  EXPECT_EQ(ShortAt(file, merged), 0U);
  std::string planes;
  for (const char *plane : {"red", "green", "blue", "alpha"})
    for (unsigned long y = 0; y < 2; y++)
      for (long x = 0; x < 300; x++)
      {
        const PixelPacket p = At(image.get(), x, static_cast<long>(y));
        const std::string name = plane;
        planes += static_cast<char>(name == "red"     ? p.red
                                    : name == "green" ? p.green
                                    : name == "blue"  ? p.blue
                                                      : 255 - p.opacity);
      }
  // Compared inside EXPECT_TRUE so that a failure does not print 2400 binary bytes.
  EXPECT_TRUE(file.substr(merged + 2) == planes);
}

// A fake profile: the writer carries the bytes, whatever they hold; an odd
// length shows the padding.
std::string FakeProfile(char seed)
{
  std::string icc(201, seed);
  // Steps of 7 wrap round at 256 without repeating within 201 bytes, so a shifted or shortened
  // copy cannot match.
  for (std::size_t i = 0; i < icc.size(); i++)
    icc[i] = static_cast<char>(seed + i * 7);
  return icc;
}

std::string Resource(unsigned id, const std::string &data)
{
  // The length counts the data alone, not the padding. With 201 bytes of data the entry is 213
  // long and gets one zero more.
  std::string entry = "8BIM" + BE16(id) + std::string(2, '\0') +
                      BE32(static_cast<std::uint32_t>(data.size())) + data;
  if (entry.size() % 2 != 0)
    entry += '\0';
  return entry;
}

void SetProfile(ProfileInfo *profile, const std::string &bytes)
{
  // The image owns its profile, so the old block is released before the pointer is replaced, and
  // the new one comes from the library's own allocator.
  ReleaseMemory(&profile->info);
  profile->info = static_cast<unsigned char *>(AcquireMemory(bytes.size()));
  std::memcpy(profile->info, bytes.data(), bytes.size());
  profile->length = bytes.size();
}

std::string ProfileText(const ProfileInfo &profile)
{
  // Built from pointer and length, since a profile may contain zero bytes.
  return profile.info != nullptr
             ? std::string(reinterpret_cast<char *>(profile.info), profile.length)
             : "";
}

TEST(PSDWriter, ColourProfileIsTheICCResource)
{
  const std::string icc = FakeProfile(3);
  const std::string resolution = Resource(1005, std::string(16, '\x11'));
  struct Case
  {
    const char *name;
    std::string kept;     // resources read from a PSD file
    std::string expected; // the resources written
  } cases[] = {
      {"profile alone", "", Resource(1039, icc)},
      {"other resources kept", resolution, resolution + Resource(1039, icc)},
      {"old profile replaced", Resource(1039, "old") + resolution,
       resolution + Resource(1039, icc)},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image = MakeImage(5, 3, Kind::DirectMatte);
    SetProfile(&image->color_profile, icc);
    if (!c.kept.empty())
      SetProfile(&image->iptc_profile, c.kept);
    const std::string file = Written(image.get());
    // The resource length follows the 26 byte header and the empty colour data length; the entries
    // start at 34.
    ASSERT_EQ(LongAt(file, 30), c.expected.size());
    EXPECT_TRUE(file.substr(34, c.expected.size()) == c.expected);
    ScopedException exception;
    ImageListPtr back = Read(file, exception);
    ASSERT_NE(back, nullptr) << exception.reason();
    EXPECT_TRUE(ProfileText(back->color_profile) == icc);
    // The resources are read back as one block, so the profile is found there as well as in
    // color_profile.
    EXPECT_TRUE(ProfileText(back->iptc_profile) == c.expected);
    EXPECT_TRUE(SamePixels(image.get(), back.get()));
  }
  // Pillow finds the profile in the same place.
  if (!HavePillow())
    GTEST_SKIP() << "python3-pil is not installed";
  ImageListPtr image = MakeImage(5, 3, Kind::Direct);
  SetProfile(&image->color_profile, icc);
  TempDir path_dir;
  const std::string path = path_dir.File("path.psd"), out = path_dir.File("out.icc");
  ASSERT_TRUE(EncodeToFile("PSD", image.get(), path));
  ASSERT_TRUE(RunPython("open('" + out + "', 'wb').write(Image.open('" + path +
                        "').info['icc_profile'])\n"));
  EXPECT_TRUE(ReadBytes(out).text() == icc);
}

TEST(PSDWriter, NamesKeysAndColourModes)
{
  // Two images without matte: the first is the merged picture, the second the layer.
  ImageListPtr list = MakeList(3, 2, 2, Kind::Direct);
  // Without matte the first image is only the merged picture, so the name goes on the second, the
  // one written as a layer.
  ASSERT_TRUE(SetImageAttribute(list->next, "[layer-name]", "TenLetters"));
  std::string file = Written(list.get());
  // The same offset as in the matte test: 34 for the section, then two lengths and the count.
  const std::size_t record = 26 + 4 + 4 + 10;
  EXPECT_EQ(ShortAt(file, record + 16), 3U);
  // Edges take 16 bytes, the channel count 2 and three entries 18; the key follows the four bytes
  // of "8BIM".
  EXPECT_EQ(file.substr(record + 16 + 2 + 18 + 4, 4), "norm");
  // Eight bytes for the two empty blocks and 12 for the name: a length byte, ten letters and one
  // zero of padding.
  EXPECT_EQ(LongAt(file, record + 16 + 2 + 18 + 12), 20U);
  EXPECT_EQ(file.substr(record + 16 + 2 + 18 + 24, 12), std::string("\x0ATenLetters\0", 12));
  // A CMYK request converts and writes mode 4 with four planes.
  ImageListPtr rgb = MakeImage(1, 1, [](unsigned long, unsigned long) { return Rgb(255, 0, 0); });
  // Red is 0, 255, 255, 0 in CMYK. With a single pixel each plane is one byte, so the file's last
  // four bytes are the whole picture.
  file = Written(rgb.get(), [](ImageInfo *info) { info->colorspace = CMYKColorspace; });
  EXPECT_EQ(ShortAt(file, 12), 4U);
  EXPECT_EQ(ShortAt(file, 24), 4U);
  // Stored inverted: no cyan, full magenta and yellow, no black.
  EXPECT_EQ(file.substr(file.size() - 4), Bytes({255, 0, 0, 255}));
  // A colormapped image alone: mode 2 with 768 bytes, zero padded.
  ImageListPtr mapped = MakeImage(4, 2, Kind::Pseudo);
  file = Written(mapped.get());
  EXPECT_EQ(ShortAt(file, 12), 1U);
  EXPECT_EQ(ShortAt(file, 24), 2U);
  EXPECT_EQ(LongAt(file, 26), 768U);
  // The colour table starts at 30, after the header and its length. The palette has 16 colours, so
  // red entry 15 is the last real one and entry 16 is padding; the greens start 256 bytes on.
  EXPECT_EQ(file[30 + 15], static_cast<char>(mapped->colormap[15].red));
  EXPECT_EQ(file[30 + 16], '\0');
  EXPECT_EQ(file[30 + 256 + 1], static_cast<char>(mapped->colormap[1].green));
}

TEST(PSDWriter, RoundTrips)
{
  struct Case
  {
    const char *name;
    Kind kind;
    unsigned count;
  } cases[] = {{"rgb", Kind::Direct, 1},
               {"palette", Kind::Pseudo, 1},
               {"cmyk", Kind::CMYK, 1},
               {"merged and layer", Kind::Direct, 2},
               {"layered matte", Kind::DirectMatte, 3},
               {"cmyk layers", Kind::CMYKMatte, 2}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr list = MakeList(37, 5, c.count, c.kind);
    TempDir path_dir;
    const std::string path = path_dir.File("path.psd");
    ASSERT_TRUE(EncodeToFile("PSD", list.get(), path));
    ScopedException exception;
    ImageListPtr back = Decode("PSD", ReadBytes(path), exception.get());
    ASSERT_NE(back, nullptr) << exception.reason();
    const bool matte = list->matte != 0;
    // A matte first frame is the merged picture, with its alpha, and the
    // first layer.
    ASSERT_EQ(GetImageListLength(back.get()), c.count + (matte ? 1 : 0));
    Image *frame = back.get();
    if (matte)
    {
      EXPECT_TRUE(back->matte);
      EXPECT_TRUE(SamePixels(list.get(), frame));
      // Past the merged picture the layers stand in step with the source frames. Without matte the
      // merged picture itself is the first frame, so the walk starts there.
      frame = frame->next;
    }
    for (Image *p = list.get(); p != nullptr; p = p->next, frame = frame->next)
      EXPECT_TRUE(SamePixels(p, frame));
    if (c.count > 1)
    {
      // Layers are numbered from one, whether the first of them is frame one, with matte, or frame
      // two, without.
      EXPECT_EQ(Attribute(back->next, "[layer-name]"), "L01");
    }
  }
}

TEST(PSDWriter, ReadsInPillowToTheSameMergedPixelsAndLayers)
{
  if (!HavePillow())
    GTEST_SKIP() << "python3-pil is not installed";
  struct Case
  {
    const char *name;
    Kind kind;
    unsigned count;
  } cases[] = {{"rgb", Kind::Direct, 1},
               {"palette", Kind::Pseudo, 1},
               {"cmyk", Kind::CMYK, 1},
               {"merged and layers", Kind::Direct, 3},
               {"layered matte", Kind::DirectMatte, 2}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr list = MakeList(131, 3, c.count, c.kind);
    TempDir path_dir;
    const std::string path = path_dir.File("path.psd"), pixels = path_dir.File("pixels.raw"),
                      layers = path_dir.File("layers.txt");
    ASSERT_TRUE(EncodeToFile("PSD", list.get(), path));
    // CMYK and RGBA pictures keep their four samples; other modes, the palette among them, become
    // RGB so that the bytes can be compared with ours.
    ASSERT_TRUE(RunPython("im = Image.open('" + path + "')\n" + "open('" + layers +
                          "', 'w').write(str(len(im.layers)))\n" +
                          "im = im.convert(im.mode if im.mode in ('CMYK', 'RGBA') else 'RGB')\n" +
                          "open('" + pixels + "', 'wb').write(im.tobytes())\n"));
    ScopedException exception;
    ImageListPtr back = Decode("PSD", ReadBytes(path), exception.get());
    ASSERT_NE(back, nullptr) << exception.reason();
    // Pillow counts the layers alone, while our list starts with the merged picture.
    EXPECT_EQ(ReadBytes(layers).text(), std::to_string(GetImageListLength(back.get()) - 1));
    std::string ours;
    for (const unsigned char byte :
         Samples(back.get(), back->colorspace == CMYKColorspace || back->matte))
      ours += static_cast<char>(byte);
    // For CMYK the fourth sample runs the other way in Pillow's bytes, so it is turned round
    // before the comparison; the first three are compared as they are.
    if (back->colorspace == CMYKColorspace)
      for (std::size_t i = 3; i < ours.size(); i += 4)
        ours[i] = static_cast<char>(255 - static_cast<unsigned char>(ours[i]));
    EXPECT_EQ(ReadBytes(pixels).text(), ours);
  }
}
} // namespace
