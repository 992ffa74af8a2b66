// JPEG-2000 coder: lossless round trips, files of opj_compress read here and
// ours decoded by opj_decompress, the rate at quality 75 and 100, alpha,
// 16-bit samples, refused geometries, PGX, and broken files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/byte_words.h"

using namespace coder_fixtures;

namespace
{
class JP2Coder : public ::testing::Test
{
protected:
  // A PPM (or PGM) of the photo-like picture with maxval 255 or 65535.
  std::string WritePNM(const std::string &name, unsigned long columns, unsigned long rows,
                       bool gray, bool wide)
  {
    const std::string header = std::string(gray ? "P5\n" : "P6\n") + std::to_string(columns) + " " +
                               std::to_string(rows) + (wide ? "\n65535\n" : "\n255\n");
    Bytes pnm(header.begin(), header.end());
    for (unsigned long y = 0; y < rows; y++)
      for (unsigned long x = 0; x < columns; x++)
      {
        const PixelPacket p = PhotoPixel(x, y);
        const int samples[3] = {p.red, p.green, p.blue};
        for (int c = 0; c < (gray ? 1 : 3); c++)
        {
          const unsigned value = samples[c] * 257U + (wide ? (x % 200) : 0);
          if (wide)
            pnm.push_back(static_cast<unsigned char>(value >> 8));
          pnm.push_back(static_cast<unsigned char>(wide ? value & 0xff : samples[c]));
        }
      }
    const std::string path = dir_.File(name);
    WriteBytes(path, pnm);
    return path;
  }

  ScopedException exception_;
  TempDir dir_;
};

// opj_compress's lossless files read pixel-equal: gray as a 256-entry
// PseudoClass image, 16-bit RGB divided by 257.
TEST_F(JP2Coder, ReadsOpjCompressFiles)
{
  if (!RunTool("which opj_compress opj_decompress >/dev/null"))
    GTEST_SKIP() << "libopenjp2-tools missing";
  struct Case
  {
    const char *name;
    bool gray, wide;
    const char *suffix;
  } cases[] = {
      {"rgb", false, false, ".jp2"}, {"gray", true, false, ".j2k"}, {"wide", false, true, ".jp2"}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string pnm =
        WritePNM(std::string(c.name) + (c.gray ? ".pgm" : ".ppm"), 70, 45, c.gray, c.wide);
    const std::string jp2 = dir_.File(std::string(c.name) + c.suffix);
    ASSERT_TRUE(RunTool("opj_compress -i " + pnm + " -o " + jp2 + " >/dev/null"));
    ImageListPtr image = Decode("JP2", ReadBytes(jp2), exception_.get());
    ASSERT_NE(image, nullptr) << exception_.reason();
    EXPECT_EQ(image->storage_class, c.gray ? PseudoClass : DirectClass);
    if (c.gray)
    {
      EXPECT_EQ(image->colors, 256u);
    }
    ImageListPtr expected =
        MakeImage(70, 45,
                  [&](unsigned long x, unsigned long y)
                  {
                    const PixelPacket p = PhotoPixel(x, y);
                    if (c.gray)
                      return Rgb(p.red, p.red, p.red);
                    const int add = c.wide ? static_cast<int>(x % 200) : 0;
                    return Rgb((p.red * 257 + add) / 257, (p.green * 257 + add) / 257,
                               (p.blue * 257 + add) / 257);
                  });
    EXPECT_EQ(Samples(image.get()), Samples(expected.get()));
  }
}

// Our lossless files (quality 100) decode with opj_decompress to our pixels,
// as JP2 and as a bare code stream; alpha travels in its own component.
TEST_F(JP2Coder, OpjDecompressReadsOurFiles)
{
  if (!RunTool("which opj_decompress >/dev/null"))
    GTEST_SKIP() << "libopenjp2-tools missing";
  for (const char *tag : {"JP2", "JPC"})
  {
    SCOPED_TRACE(tag);
    ImageListPtr image = MakeImage(61, 47, PhotoPixel);
    const std::string path = dir_.File(std::string("ours.") + (tag[1] == 'P' ? "jp2" : "j2k"));
    ASSERT_TRUE(EncodeToFile(tag, image.get(), path, [](ImageInfo *info) { info->quality = 100; }));
    ASSERT_TRUE(
        RunTool("opj_decompress -i " + path + " -o " + dir_.File("out.ppm") + " >/dev/null"));
    EXPECT_EQ(PnmRaster(ReadBytes(dir_.File("out.ppm"))), Samples(image.get()));
    ImageListPtr back = Decode(tag, ReadBytes(path), exception_.get());
    ASSERT_NE(back, nullptr) << exception_.reason();
    EXPECT_TRUE(SamePixels(image.get(), back.get()));
  }
  ImageListPtr matte = MakeImage(40, 30, Kind::DirectMatte);
  const std::string path = dir_.File("matte.jp2");
  ASSERT_TRUE(EncodeToFile("JP2", matte.get(), path, [](ImageInfo *info) { info->quality = 100; }));
  ImageListPtr back = Decode("JP2", ReadBytes(path), exception_.get());
  ASSERT_NE(back, nullptr) << exception_.reason();
  EXPECT_TRUE(back->matte);
  EXPECT_EQ(Samples(back.get(), true), Samples(matte.get(), true));
}

// The box of a JP2 file (or of its header box) with the type given; empty
// when there is none.
std::string FindBox(const std::string &data, const std::string &type)
{
  for (std::size_t at = 0; at + 8 <= data.size();)
  {
    const std::uint32_t size = static_cast<std::uint32_t>(
        static_cast<unsigned char>(data[at]) << 24 |
        static_cast<unsigned char>(data[at + 1]) << 16 |
        static_cast<unsigned char>(data[at + 2]) << 8 | static_cast<unsigned char>(data[at + 3]));
    if (size < 8 || size > data.size() - at)
      break;
    if (data.compare(at + 4, 4, type) == 0)
      return data.substr(at + 8, size - 8);
    at += size;
  }
  return "";
}

// A JP2 file carries the colour profile in its colour box, "colr"
// (method 2); a bare code stream has no place for it.
TEST_F(JP2Coder, ColourProfileIsWrittenToJP2Files)
{
  std::string icc(301, '\0');
  for (std::size_t i = 0; i < icc.size(); i++)
    icc[i] = static_cast<char>(i * 13 + 5);
  ImageListPtr image = MakeImage(9, 7, PhotoPixel);
  image->color_profile.info = static_cast<unsigned char *>(AcquireMemory(icc.size()));
  std::memcpy(image->color_profile.info, icc.data(), icc.size());
  image->color_profile.length = icc.size();
  const std::string path = dir_.File("profile.jp2");
  ASSERT_TRUE(EncodeToFile("JP2", image.get(), path));
  const std::string colr = FindBox(FindBox(ReadBytes(path).text(), "jp2h"), "colr");
  ASSERT_EQ(colr.size(), 3 + icc.size());
  EXPECT_EQ(colr[0], 2); // method: a restricted ICC profile
  EXPECT_TRUE(colr.substr(3) == icc);
  // The caller's profile is still there, and the file still decodes.
  EXPECT_EQ(image->color_profile.length, icc.size());
  ImageListPtr back = Decode("JP2", ReadBytes(path), exception_.get());
  ASSERT_NE(back, nullptr) << exception_.reason();
  EXPECT_TRUE(SamePixels(image.get(), back.get()));
  // opj_decompress reads the file too (it leaves the pixels alone, the
  // profile being no colour space it knows).
  if (RunTool("which opj_decompress >/dev/null"))
  {
    ASSERT_TRUE(
        RunTool("opj_decompress -i " + path + " -o " + dir_.File("out.ppm") + " >/dev/null"));
    EXPECT_EQ(PnmRaster(ReadBytes(dir_.File("out.ppm"))), Samples(image.get()));
  }
  // With alpha the header also says which channel holds it.
  ImageListPtr matte = MakeImage(6, 5, Kind::DirectMatte);
  matte->color_profile.info = static_cast<unsigned char *>(AcquireMemory(icc.size()));
  std::memcpy(matte->color_profile.info, icc.data(), icc.size());
  matte->color_profile.length = icc.size();
  ASSERT_TRUE(EncodeToFile("JP2", matte.get(), path));
  // Four channels: red, green and blue are colours 1 to 3, the last the
  // opacity of the whole image.
  const std::string cdef("\0\4"
                         "\0\0\0\0\0\1"
                         "\0\1\0\0\0\2"
                         "\0\2\0\0\0\3"
                         "\0\3\0\1\0\0",
                         26);
  EXPECT_EQ(FindBox(FindBox(ReadBytes(path).text(), "jp2h"), "cdef"), cdef);
  back = Decode("JP2", ReadBytes(path), exception_.get());
  ASSERT_NE(back, nullptr) << exception_.reason();
  EXPECT_TRUE(back->matte);
  EXPECT_EQ(Samples(back.get(), true), Samples(matte.get(), true));
  const std::string stream = dir_.File("profile.j2k");
  ASSERT_TRUE(EncodeToFile("JPC", image.get(), stream));
  EXPECT_EQ(ReadBytes(stream).text().find(icc.substr(0, 16)), std::string::npos);
}

// Quality 75 on 100x100 RGB targets a rate of about 0.09 of the raw size;
// quality 100, or 50x50 pixels, is lossless.
TEST_F(JP2Coder, RateFollowsQuality)
{
  ImageListPtr image = MakeImage(100, 100, PhotoPixel);
  const std::string path = dir_.File("rate.jp2");
  ASSERT_TRUE(EncodeToFile("JP2", image.get(), path, [](ImageInfo *info) { info->quality = 75; }));
  const std::size_t lossy = ReadBytes(path).size();
  EXPECT_LT(lossy, 30000 * 0.0903 * 1.2);
  EXPECT_GT(lossy, 30000 * 0.0903 * 0.5);
  ASSERT_TRUE(EncodeToFile("JP2", image.get(), path, [](ImageInfo *info) { info->quality = 100; }));
  ImageListPtr back = Decode("JP2", ReadBytes(path), exception_.get());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(SamePixels(image.get(), back.get()));
  ImageListPtr small = MakeImage(50, 50, PhotoPixel);
  ASSERT_TRUE(EncodeToFile("JP2", small.get(), path, [](ImageInfo *info) { info->quality = 75; }));
  back = Decode("JP2", ReadBytes(path), exception_.get());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(SamePixels(small.get(), back.get()));
}

// A gray image is written with one component, unless the type asks for true
// colour; PGX round trips.
TEST_F(JP2Coder, GrayTrueColourAndPGX)
{
  ImageListPtr gray =
      MakeImage(33, 20,
                [](unsigned long x, unsigned long y)
                { return Rgb((x * 7 + y) & 0xff, (x * 7 + y) & 0xff, (x * 7 + y) & 0xff); });
  const std::string path = dir_.File("gray.jp2");
  ASSERT_TRUE(EncodeToFile("JP2", gray.get(), path));
  ImageListPtr back = Decode("JP2", ReadBytes(path), exception_.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->storage_class, PseudoClass);
  ASSERT_TRUE(
      EncodeToFile("JP2", gray.get(), path, [](ImageInfo *info) { info->type = TrueColorType; }));
  back = Decode("JP2", ReadBytes(path), exception_.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->storage_class, DirectClass);
  EXPECT_EQ(Samples(back.get()), Samples(gray.get()));
  const std::string pgx = dir_.File("gray.pgx");
  ASSERT_TRUE(EncodeToFile("PGX", gray.get(), pgx));
  const Bytes bytes = ReadBytes(pgx);
  ASSERT_GT(bytes.size(), 3u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "PG ");
  back = Decode("PGX", bytes, exception_.get());
  ASSERT_NE(back, nullptr) << exception_.reason();
  EXPECT_EQ(Samples(back.get()), Samples(gray.get()));
}

// Subsampled components, broken and hostile files fail with a reason.
TEST_F(JP2Coder, RefusedAndBrokenFiles)
{
  ImageListPtr image = MakeImage(64, 64, PhotoPixel);
  const std::string path = dir_.File("good.jp2");
  ASSERT_TRUE(EncodeToFile("JP2", image.get(), path, [](ImageInfo *info) { info->quality = 100; }));
  const Bytes good = ReadBytes(path);
  if (RunTool("which opj_compress >/dev/null"))
  {
    const std::string ppm = WritePNM("sub.ppm", 64, 64, false, false);
    ASSERT_TRUE(
        RunTool("opj_compress -s 2,2 -i " + ppm + " -o " + dir_.File("sub.j2k") + " >/dev/null"));
    ScopedException exception;
    EXPECT_EQ(Decode("JPC", ReadBytes(dir_.File("sub.j2k")), exception.get()), nullptr);
    EXPECT_EQ(exception.reason(), "IrregularChannelGeometryNotSupported");
  }
  {
    // The size is refused before anything is decoded.
    ImageListPtr big =
        MakeImage(1200, 1000, [](unsigned long, unsigned long) { return Rgb(1, 2, 3); });
    const std::string big_path = dir_.File("big.j2k");
    ASSERT_TRUE(EncodeToFile("JPC", big.get(), big_path));
    ScopedResourceLimit limit(MemoryResource, 1);
    ScopedResourceLimit disk(DiskResource, 1);
    ScopedException exception;
    EXPECT_EQ(Decode("JPC", ReadBytes(big_path), exception.get()), nullptr);
    EXPECT_EQ(exception.record.severity, ResourceLimitError);
  }
  Bytes truncated(good.begin(), good.begin() + good.size() / 2);
  Bytes garbage(good.begin(), good.begin() + 40);
  garbage.resize(400, 0x5a);
  for (const Bytes &bytes : {truncated, garbage, Bytes{0xff, 0x4f}})
  {
    ScopedException exception;
    ImageListPtr decoded = Decode("JP2", bytes, exception.get());
    if (decoded == nullptr)
    {
      EXPECT_GE(exception.record.severity, ErrorException);
    }
  }
}

// A code stream written by hand: columns x rows of 8-bit components in tiles
// of the given size, one resolution and one layer, no coefficient coded (the
// picture is mid-gray), and the first present_tiles tiles present (each an
// SOT segment, SOD and an empty packet per component).
Bytes HandCodeStream(std::uint32_t columns, std::uint32_t rows, std::uint32_t tile_columns,
                     std::uint32_t tile_rows, unsigned components, unsigned present_tiles)
{
  Bytes b{0xff, 0x4f};
  auto put16 = [&](unsigned v) { byte_words::PutBE16(b, v); };
  auto put32 = [&](std::uint32_t v) { byte_words::PutBE32(b, v); };
  put16(0xff51);
  put16(38 + 3 * components);
  put16(0);
  for (std::uint32_t v : {columns, rows, 0u, 0u, tile_columns, tile_rows, 0u, 0u})
    put32(v);
  put16(components);
  for (unsigned c = 0; c < components; c++)
    b.insert(b.end(), {7, 1, 1});
  // COD: LRCP, one layer, no transform of components, no decomposition,
  // 64x64 code blocks, the reversible 5-3 filter. QCD: no quantization.
  b.insert(b.end(), {0xff, 0x52, 0, 12, 0, 0, 0, 1, 0, 0, 4, 4, 0, 1});
  b.insert(b.end(), {0xff, 0x5c, 0, 4, 0x40, 0x40});
  for (unsigned t = 0; t < present_tiles; t++)
  {
    put16(0xff90);
    put16(10);
    put16(t);
    put32(14 + components);
    b.insert(b.end(), {0, 1, 0xff, 0x93});
    b.insert(b.end(), components, 0);
  }
  b.insert(b.end(), {0xff, 0xd9});
  return b;
}

// Hand-made code streams: complete ones decode; a header declaring more tiles
// than the stream can hold is refused before OpenJPEG makes a record for each,
// and the planes OpenJPEG decodes into count against the memory limit.
TEST_F(JP2Coder, TileGridAndPlanesMeetTheDataAndLimits)
{
  for (const auto &[tile, tiles] : {std::pair{64u, 1u}, std::pair{32u, 4u}})
  {
    SCOPED_TRACE(tiles);
    ScopedException exception;
    ImageListPtr image =
        Decode("JPC", HandCodeStream(64, 64, tile, tile, 3, tiles), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->columns, 64u);
    EXPECT_EQ(Samples(image.get()), Bytes(64 * 64 * 3, 128));
  }
  {
    // 65025 tiles of one pixel in 94 bytes.
    ScopedException exception;
    EXPECT_EQ(Decode("JPC", HandCodeStream(255, 255, 1, 1, 4, 1), exception.get()), nullptr);
    EXPECT_EQ(exception.reason(), "InsufficientImageDataInFile");
  }
  {
    // 2000x2000 RGBA in 94 bytes: a pixel cache of 16 MB fits, OpenJPEG's
    // planes of 64 MB do not fit the 16 MB of working memory left.
    ScopedResourceLimit memory(MemoryResource, 16);
    ScopedResourceLimit disk(DiskResource, 64);
    ScopedWorkingMemoryLeft left(16 << 20);
    ScopedException exception;
    EXPECT_EQ(Decode("JPC", HandCodeStream(2000, 2000, 2000, 2000, 4, 1), exception.get()),
              nullptr);
    EXPECT_EQ(exception.reason(), "MemoryAllocationFailed");
    EXPECT_EQ(exception.record.severity, ResourceLimitError);
  }
}
} // namespace
