// VIFF coder: byte orders, scaling of wide and floating samples, bit rows,
// colour maps, sequences, the writer's layouts and round trips, hostile files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

using namespace coder_fixtures;

namespace
{
// Builds VIFF files from a Layout, a set of header values whose defaults describe a big-endian
// image of 2 by 1 pixels with one band of bytes, and checks what the reader makes of them. The
// reader tests change the fields they are about, turn the layout into a header with Header, append
// map and pixel data with operator+ and decode the result from memory. Header and Elements both
// take the byte order from the layout, so machine must be set before either is called. The writer
// test goes the other way: it checks the size and header words of written files, then decodes them
// again.
struct Layout
{
  std::uint32_t columns = 2, rows = 1, bands = 1, storage = 1, map_scheme = 0, map_storage = 0,
                map_rows = 0, map_columns = 0, model = 0, location = 1, images = 1, encoding = 0;
  unsigned char machine = 2; // big-endian
  std::string comment;
};

// Machine values 4 and 8 mean little-endian here; anything else, the default 2 included, is
// treated as big-endian.
bool Little(const Layout &l)
{
  return l.machine == 4 || l.machine == 8;
}

Bytes Header(const Layout &l)
{
  // Starts from zeros, so the rest of the comment field and the padding after the last word need
  // no further code.
  Bytes h(1024, 0);
  h[0] = 0xab;
  h[1] = 1;
  h[2] = 1;
  h[3] = 3;
  h[4] = l.machine;
  // The comment field covers bytes 8 to 519. A longer comment is cut to 512 bytes, and one that
  // fills the field has no terminating zero.
  std::memcpy(h.data() + 8, l.comment.data(), std::min<std::size_t>(l.comment.size(), 512));
  const bool little = Little(l);
  // An entry's place in this array is its place in the file: entry i lies at 520 + 4 x i, so
  // bands, entry 10, is at 560 and model, entry 20, at 600. The zero entries must stay, or every
  // later word would move.
  const std::uint32_t fields[] = {l.columns,
                                  l.rows,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  l.location,
                                  0,
                                  l.images,
                                  l.bands,
                                  l.storage,
                                  l.encoding,
                                  l.map_scheme,
                                  l.map_storage,
                                  l.map_rows,
                                  l.map_columns,
                                  0,
                                  1,
                                  0,
                                  l.model};
  for (std::size_t i = 0; i < std::size(fields); i++)
    byte_words::SetWord(h, 520 + 4 * i, byte_words::Word(fields[i], 4, little));
  return h;
}

// Takes the left side by value, so a chain such as header + map + pixels appends in file order and
// leaves the named operands unchanged.
Bytes operator+(Bytes a, const Bytes &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Elements of 2, 4 or 8 bytes in the layout's byte order.
template <typename T> Bytes Elements(const Layout &l, std::initializer_list<T> values)
{
  Bytes out;
  for (T v : values)
  {
    // Copying the bytes out lets one routine serve integers, floats and doubles, whose bit
    // patterns must reach the file unaltered.
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T)); // host order is little-endian here
    // For a big-endian layout the bytes go out from last to first: the 16-bit value 100 is 64 00
    // in memory and becomes 00 64.
    for (std::size_t i = 0; i < sizeof(T); i++)
      out.push_back(raw[Little(l) ? i : sizeof(T) - 1 - i]);
  }
  return out;
}

// Keeps the first of each three samples, which is enough for gray results, where the three are
// equal.
Bytes Reds(Image *image)
{
  Bytes samples = Samples(image), reds;
  for (std::size_t i = 0; i < samples.size(); i += 3)
    reds.push_back(samples[i]);
  return reds;
}

// Built from the range and not from a C string, so the many zero bytes of a header are kept.
std::string AsText(const Bytes &b)
{
  return std::string(b.begin(), b.end());
}

TEST(VIFFReader, ByteOrdersAndScaling)
{
  // 16-bit values 100..1100 stretch to 0..255 in either byte order.
  for (const unsigned char machine : {2, 8, 4})
  {
    SCOPED_TRACE(int(machine));
    Layout l;
    l.machine = machine;
    l.columns = 3;
    l.storage = 2;
    ScopedException exception;
    ImageListPtr image =
        Decode("VIFF", Header(l) + Elements<std::uint16_t>(l, {100, 600, 1100}), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->columns, 3u);
    // The smallest value maps to 0 and the largest to 255; 600 lies halfway, (600 - 100) x 255 /
    // 1000 = 127.5, and the fraction is dropped.
    EXPECT_EQ(Reds(image.get()), (Bytes{0, 127, 255}));
  }
  struct Case
  {
    const char *name;
    std::uint32_t storage;
    // A function and not ready bytes, because the elements depend on the byte order of the layout
    // that the loop below sets up.
    Bytes (*data)(const Layout &);
    Bytes reds;
  } cases[] = {
      {"constant float 7",
       5,
       [](const Layout &l) {
         // Equal values leave no range to stretch. A constant other than zero is expected as full
         // white, while constant zero in the next case stays black.
         return Elements<float>(l, {7, 7, 7});
       },
       {255, 255, 255}},
      {"constant zero",
       5,
       [](const Layout &l) {
         return Elements<float>(l, {0, 0, 0});
       },
       {0, 0, 0}},
      {"big-endian doubles",
       9,
       [](const Layout &l) {
         // The range starts below zero, so it is shifted as well as scaled: -1 gives 0, 0 gives
         // 127 and 1 gives 255.
         return Elements<double>(l, {-1, 0, 1});
       },
       {0, 127, 255}},
      {"NaN and infinity left out of the range",
       9,
       [](const Layout &l)
       {
         // Only the 2 is finite, so the range is that single value and it comes out as 255, like
         // the constant 7 above; the NaN and the infinity become 0.
         return Elements<double>(l, {std::numeric_limits<double>::quiet_NaN(), 2,
                                     std::numeric_limits<double>::infinity()});
       },
       {0, 255, 0}},
      {"32-bit",
       4,
       [](const Layout &l) {
         return Elements<std::uint32_t>(l, {10, 20, 30});
       },
       {0, 127, 255}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Layout l;
    l.columns = 3;
    l.storage = c.storage;
    ScopedException exception;
    ImageListPtr image = Decode("VIFF", Header(l) + c.data(l), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(Reds(image.get()), c.reds);
  }
}

TEST(VIFFReader, BitRowsMapsBandsAndSequences)
{
  // Shared by nearly all decodes of this test, so the empty reason checked at the end speaks for
  // them together. The short map, which must leave a reason, has an exception of its own.
  ScopedException exception;
  // Width 10: two bytes per row, pixel 0 in the lowest bit; set bits white.
  Layout bits;
  bits.columns = 10;
  bits.rows = 2;
  bits.storage = 0;
  ImageListPtr image =
      Decode("VIFF", Header(bits) + Bytes{0x01, 0x02, 0xff, 0x00}, exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->storage_class, PseudoClass);
  // In row 0, 0x01 sets pixel 0 and 0x02 sets bit 1 of the second byte, pixel 9. In row 1, 0xff
  // sets pixels 0 to 7 and the zero byte leaves 8 and 9 black.
  EXPECT_EQ(Reds(image.get()), (Bytes{255, 0,   0,   0,   0,   0,   0,   0,   0, 255,
                                      255, 255, 255, 255, 255, 255, 255, 255, 0, 0}));
  // Three bands through a three-row map of 256 entries: each band looks up
  // its own map row.
  Layout mapped;
  mapped.columns = 1;
  mapped.bands = 3;
  mapped.model = 15;
  mapped.map_scheme = 1;
  mapped.map_storage = 1;
  mapped.map_rows = 3;
  mapped.map_columns = 256;
  // The map is stored row after row, 3 x 256 bytes, and each row below gets a different formula so
  // that a mix-up of rows shows in the result.
  Bytes map(768);
  for (int i = 0; i < 256; i++)
  {
    map[i] = static_cast<unsigned char>(255 - i);
    map[256 + i] = static_cast<unsigned char>(i / 2);
    map[512 + i] = static_cast<unsigned char>(i ^ 0x55);
  }
  image = Decode("VIFF", Header(mapped) + map + Bytes{10, 20, 30}, exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  // Band 0 looks up 10 in row 0, 255 - 10 = 245; band 1 looks up 20 in row 1, 20 / 2 = 10; band 2
  // looks up 30 in row 2, 30 ^ 0x55 = 75.
  EXPECT_EQ(Samples(image.get()), (Bytes{245, 10, 30 ^ 0x55}));
  // A one-band map of more entries than a colormap holds: the entries past
  // 256 are read and dropped, and an index past a short map reads entry 0.
  Layout wide = mapped;
  // The copy keeps the map scheme and the one-byte map storage of the three-band layout; only the
  // shape changes.
  wide.bands = 1;
  wide.model = 0;
  wide.map_rows = 1;
  wide.map_columns = 300;
  wide.columns = 2;
  Bytes wide_map(300);
  for (int i = 0; i < 300; i++)
    wide_map[i] = static_cast<unsigned char>(i);
  image = Decode("VIFF", Header(wide) + wide_map + Bytes{255, 7}, exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colors, 256u);
  // The 44 surplus entries must be consumed. If they were left in the stream, the pixels would be
  // taken from entries 256 and 257, which hold 0 and 1, instead of from 255 and 7.
  EXPECT_EQ(Reds(image.get()), (Bytes{255, 7}));
  Layout short_map = wide;
  short_map.map_columns = 4;
  ScopedException index_exception;
  image =
      Decode("VIFF", Header(short_map) + Bytes{9, 9, 9, 9} + Bytes{3, 200}, index_exception.get());
  // A bad index is reported but does not fail the read, so image and reason come back together.
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(index_exception.reason(), "InvalidColormapIndex");
  // All four entries hold 9, so this shows that index 200 still gave a colour of the map, not
  // which entry it was.
  EXPECT_EQ(Reds(image.get()), (Bytes{9, 9}));
  // Four bands: the fourth is alpha. Two images follow one another; the
  // comment of more than four characters is kept.
  Layout rgba;
  rgba.columns = 1;
  rgba.bands = 4;
  rgba.model = 15;
  rgba.comment = "first image";
  Layout gray;
  gray.columns = 2;
  // The second header follows the four pixel bytes directly, with no padding, so the reader must
  // consume exactly columns x rows x bands bytes to find it.
  image = Decode("VIFF", Header(rgba) + Bytes{1, 2, 3, 200} + Header(gray) + Bytes{5, 6},
                 exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  EXPECT_TRUE(image->matte);
  // The second argument asks for the alpha sample too; the file's 200 comes through unchanged.
  EXPECT_EQ(Samples(image.get(), true), (Bytes{1, 2, 3, 200}));
  const ImageAttribute *comment = GetImageAttribute(image.get(), "comment");
  ASSERT_NE(comment, nullptr);
  EXPECT_STREQ(comment->value, "first image");
  EXPECT_EQ(image->next->columns, 2u);
  EXPECT_EQ(Reds(image->next), (Bytes{5, 6}));
  EXPECT_EQ(exception.reason(), "");
}

TEST(VIFFReader, HostileFilesFailCleanly)
{
  // Applies one change to a default layout and adds 16 zero bytes, more than the 2 that the
  // default image needs, so the change itself is what makes the file fail.
  auto with = [](void (*change)(Layout &), const Bytes &tail = Bytes(16, 0))
  {
    Layout l;
    change(l);
    return AsText(Header(l) + tail);
  };
  // 1040 bytes long. The cuts below end inside the columns word at 520, inside the storage word at
  // 564 and in the padding after the last word.
  const std::string good = with([](Layout &) {});
  // Two claims are far beyond the 16 bytes behind the header. The huge image asks for 60000 x
  // 60000 x 4 doubles, about 115 billion bytes, and must be refused for lack of data. The 0x10000
  // square has exactly 2^32 pixels, one more than 32 bits can count.
  const HostileInput cases[] = {
      {"identifier", std::string(1100, 'x'), "NotAVIFFImage"},
      {"empty", "", "NotAVIFFImage"},
      {"header cut at the sizes", good.substr(0, 522), "UnexpectedEndOfFile"},
      {"header cut at the storage type", good.substr(0, 566), "UnexpectedEndOfFile"},
      {"header cut before its padding ends", good.substr(0, 1020), "UnexpectedEndOfFile"},
      {"zero rows", with([](Layout &l) { l.rows = 0; }), "ImageColumnOrRowSizeIsNotSupported"},
      {"pixel count past 32 bits", with([](Layout &l) { l.columns = l.rows = 0x10000; }),
       "MemoryAllocationFailed"},
      {"storage type 3", with([](Layout &l) { l.storage = 3; }), "DataStorageTypeIsNotSupported"},
      {"bit data of three bands", with([](Layout &l) { l.storage = 0, l.bands = 3; }),
       "DataStorageTypeIsNotSupported"},
      {"encoding", with([](Layout &l) { l.encoding = 1; }), "DataEncodingSchemeIsNotSupported"},
      {"map storage type 3", with([](Layout &l) { l.map_storage = 3; }),
       "MapStorageTypeIsNotSupported"},
      {"colour model 2", with([](Layout &l) { l.model = 2; }), "ColorspaceModelIsNotSupported"},
      {"location type", with([](Layout &l) { l.location = 0; }), "LocationTypeIsNotSupported"},
      {"two images in one", with([](Layout &l) { l.images = 2; }), "NumberOfImagesIsNotSupported"},
      {"zero bands", with([](Layout &l) { l.bands = 0; }), "ImproperImageHeader"},
      {"five bands", with([](Layout &l) { l.bands = 5; }), "ImproperImageHeader"},
      {"map scheme 2", with([](Layout &l) { l.map_scheme = 2, l.map_rows = 1, l.map_columns = 2; }),
       "ColormapTypeNotSupported"},
      {"huge map, tiny file",
       with(
           [](Layout &l) {
             // Rows times columns come close to 2^64 entries; the expected answer is the end of
             // the file, not a failed allocation.
             l.map_scheme = 1, l.map_storage = 7, l.map_rows = 0xffffffff,
             l.map_columns = 0xffffffff;
           }),
       "UnexpectedEndOfFile"},
      {"huge image, tiny data",
       with([](Layout &l) { l.columns = 60000, l.rows = 60000, l.storage = 9, l.bands = 4; }),
       "InsufficientImageDataInFile"},
      {"data cut", with([](Layout &l) { l.columns = 8, l.rows = 8; }, Bytes(5, 0)),
       "InsufficientImageDataInFile"},
  };
  ExpectHostileInputsFail(
      [](const ImageInfo *info, ExceptionInfo *exception) -> Image *
      {
        const QuarleInfo *format = GetQuarleInfo("VIFF", exception);
        return format->decoder(info, exception);
      },
      "VIFF", cases);
  // A second image cut short leaves the first.
  Layout one;
  ScopedException exception;
  // Each image needs two bytes and the second has one. The frame already read is returned along
  // with the reason, so a non-null result does not mean that the whole file was good.
  ImageListPtr image =
      Decode("VIFF", Header(one) + Bytes{1, 2} + Header(one) + Bytes{1}, exception.get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(GetImageListLength(image.get()), 1u);
  EXPECT_EQ(exception.reason(), "InsufficientImageDataInFile");
}

// Writes image as VIFF and reads the file back.
Bytes Write(Image *image, TempDir &dir, const char *name = "out.viff")
{
  // The default name is reused, so a later call with the same folder replaces the earlier file;
  // the returned bytes are a copy and stay valid.
  const std::string path = dir.File(name);
  EXPECT_TRUE(EncodeToFile("VIFF", image, path)) << image->exception.reason;
  return ReadBytes(path);
}

// Assembles a big-endian word at an absolute file offset. The cast comes before the shift by 24,
// so a first byte above 127 does not run into the sign bit of an int.
std::uint32_t Field(const Bytes &file, std::size_t offset)
{
  return static_cast<std::uint32_t>(file[offset]) << 24 | file[offset + 1] << 16 |
         file[offset + 2] << 8 | file[offset + 3];
}

TEST(VIFFWriter, LayoutsAndRoundTrips)
{
  TempDir dir;
  struct Case
  {
    const char *name;
    Kind kind;
    int gray_levels; // 0: keep the kind's colours
    std::uint32_t bands, storage, map_scheme, map_columns, model;
    // Bytes expected after the header. The 16-colour palette has a map of 3 x 16 = 48 bytes plus
    // one index per pixel; in black and white, 10 columns take 2 bytes in each of 3 rows.
    std::size_t body;
  } cases[] = {
      {"true colour", Kind::Direct, 0, 3, 1, 0, 0, 15, 3 * 10 * 3},
      {"true colour with alpha", Kind::DirectMatte, 0, 4, 1, 0, 0, 15, 4 * 10 * 3},
      {"16-colour palette", Kind::Pseudo, 0, 1, 1, 1, 16, 0, 48 + 10 * 3},
      {"palette with alpha", Kind::PseudoMatte, 0, 4, 1, 0, 0, 15, 4 * 10 * 3},
      {"black and white", Kind::Pseudo, 2, 1, 0, 0, 0, 0, 2 * 3},
      {"gray levels", Kind::Pseudo, 16, 1, 1, 0, 0, 0, 10 * 3},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image = MakeImage(10, 3, c.kind);
    if (c.gray_levels != 0)
    {
      // Replaces the kind's colours with a gray ramp of this many entries, so the writer meets a
      // palette image that holds only grays and is expected to write no map.
      ASSERT_TRUE(AllocateImageColormap(image.get(), static_cast<unsigned long>(c.gray_levels)));
      for (unsigned long y = 0; y < image->rows; y++)
      {
        PixelPacket *q = GetImagePixels(image.get(), 0, static_cast<long>(y), image->columns, 1);
        IndexPacket *indexes = GetIndexes(image.get());
        for (unsigned long x = 0; x < image->columns; x++)
        {
          // With 2 levels the index is the parity of x + y, a checkerboard whose row 0 has its odd
          // columns white.
          indexes[x] = static_cast<IndexPacket>((x * 3 + y) % c.gray_levels);
          // Index and colour are set together, so the two descriptions of a pixel agree.
          q[x] = image->colormap[indexes[x]];
        }
        ASSERT_TRUE(SyncImagePixels(image.get()));
      }
    }
    const Bytes file = Write(image.get(), dir);
    ASSERT_EQ(file.size(), 1024 + c.body);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 5), (Bytes{0xab, 1, 1, 3, 2}));
    // The offsets follow from the order in Header: 560 bands, 564 storage, 572 map scheme, 584 map
    // columns, 600 model.
    EXPECT_EQ(Field(file, 560), c.bands);
    EXPECT_EQ(Field(file, 564), c.storage);
    EXPECT_EQ(Field(file, 572), c.map_scheme);
    EXPECT_EQ(Field(file, 584), c.map_columns);
    EXPECT_EQ(Field(file, 600), c.model);
    EXPECT_EQ(Field(file, 540), 0x3f800000u);
    if (c.gray_levels == 2)
    {
      // Columns 1, 3, 5 and 7 set bits 1, 3, 5 and 7 of the first byte, 10101010 in binary.
      EXPECT_EQ(file[1024], 0xaa); // odd pixels white, lowest bit first
    }
    ScopedException exception;
    ImageListPtr read = Decode("VIFF", file, exception.get());
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.reason(), "");
    // Four bands are the mark of a written alpha channel; only then is alpha part of the
    // comparison.
    const bool alpha = c.bands == 4;
    EXPECT_EQ(Samples(read.get(), alpha), Samples(image.get(), alpha));
  }
  // The comment is cut to 511 characters and a terminating zero.
  ImageListPtr image = MakeImage(2, 2, Kind::Direct);
  ASSERT_TRUE(SetImageAttribute(image.get(), "comment", std::string(600, 'c').c_str()));
  const Bytes file = Write(image.get(), dir, "comment.viff");
  // Bytes 8 to 519 are the whole 512-byte comment field, so the end of the text and its zero are
  // both checked.
  EXPECT_EQ(AsText(Bytes(file.begin() + 8, file.begin() + 520)), std::string(511, 'c') + '\0');
  // Two frames written in one file read back as two.
  ImageListPtr list = MakeList(5, 4, 2, Kind::Direct);
  ScopedException exception;
  ImageListPtr read = Decode("VIFF", Write(list.get(), dir, "two.viff"), exception.get());
  ASSERT_NE(read, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(read.get()), 2u);
  // The second frame reads back correctly only if the first one's data has just the length its
  // header announces.
  EXPECT_EQ(Samples(read->next), Samples(list->next));
}
} // namespace
