// JPEG coder: decoding against djpeg, scaling, markers and profiles, the
// writer's colour spaces and sampling factors, and broken files.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/scoped_env.h"
#include "tests/test_source_dir.h"

using namespace coder_fixtures;

namespace
{
class JPEGCoder : public ::testing::Test
{
protected:
  void SetUp() override { InitializeExceptionInfo(&exception_); }
  void TearDown() override { DestroyExceptionInfo(&exception_); }

  // A PPM of the photo-like picture, for cjpeg.
  std::string WritePhotoPPM(unsigned long columns, unsigned long rows)
  {
    Bytes ppm;
    const std::string header =
        "P6\n" + std::to_string(columns) + " " + std::to_string(rows) + "\n255\n";
    ppm.assign(header.begin(), header.end());
    for (unsigned long y = 0; y < rows; y++)
      for (unsigned long x = 0; x < columns; x++)
      {
        const PixelPacket p = PhotoPixel(x, y);
        ppm.push_back(p.red);
        ppm.push_back(p.green);
        ppm.push_back(p.blue);
      }
    const std::string path = dir_.File("photo.ppm");
    WriteBytes(path, ppm);
    return path;
  }

  // Encodes image as JPEG and returns the file's bytes (empty on failure).
  Bytes Encode(Image *image, const std::function<void(ImageInfo *)> &adjust = nullptr)
  {
    const std::string path = dir_.File("out.jpg");
    if (!EncodeToFile("JPEG", image, path, adjust))
      return {};
    return ReadBytes(path);
  }

  // djpeg's output for a file, as RGB triples.
  Bytes Djpeg(const Bytes &jpeg, const std::string &options = "")
  {
    WriteBytes(dir_.File("in.jpg"), jpeg);
    if (!RunTool("djpeg -pnm " + options + " -outfile " + dir_.File("djpeg.pnm") + " " +
                 dir_.File("in.jpg")))
      return {};
    return PnmRaster(ReadBytes(dir_.File("djpeg.pnm")));
  }

  ExceptionInfo exception_;
  TempDir dir_;
};

// Files made by cjpeg decode to exactly what djpeg makes of them.
TEST_F(JPEGCoder, DecodesLikeDjpeg)
{
  const std::string ppm = WritePhotoPPM(131, 77);
  struct Case
  {
    const char *name;
    const char *options;
    ClassType storage_class;
    InterlaceType interlace;
  };
  const Case cases[] = {
      {"baseline", "-quality 85", DirectClass, NoInterlace},
      {"progressive", "-progressive -quality 60", DirectClass, PlaneInterlace},
      {"grayscale", "-grayscale", PseudoClass, NoInterlace},
      {"full chroma", "-sample 1x1 -optimize", DirectClass, NoInterlace},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string jpg = dir_.File("cjpeg.jpg");
    ASSERT_TRUE(RunTool(std::string("cjpeg ") + c.options + " -outfile " + jpg + " " + ppm));
    const Bytes file = ReadBytes(jpg);
    ImageListPtr image = Decode("JPEG", file, &exception_);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(exception_.severity, UndefinedException);
    EXPECT_EQ(image->columns, 131u);
    EXPECT_EQ(image->rows, 77u);
    EXPECT_EQ(image->storage_class, c.storage_class);
    EXPECT_EQ(image->interlace, c.interlace);
    EXPECT_EQ(image->compression, JPEGCompression);
    EXPECT_EQ(Samples(image.get()), Djpeg(file));
  }
}

// Decoded rows are opaque, and gray ones carry their value as the index too,
// on pictures taller than the decoder's batches of rows and not a multiple of
// them, in each of the layouts libjpeg hands back.
TEST_F(JPEGCoder, DecodedRowsAreOpaqueAndGrayIndexesMatch)
{
  const std::string ppm = WritePhotoPPM(203, 157);
  for (const char *options : {"-quality 85", "-sample 1x1", "-progressive", "-grayscale"})
  {
    SCOPED_TRACE(options);
    const std::string jpg = dir_.File("tall.jpg");
    ASSERT_TRUE(RunTool(std::string("cjpeg ") + options + " -outfile " + jpg + " " + ppm));
    const Bytes file = ReadBytes(jpg);
    ImageListPtr image = Decode("JPEG", file, &exception_);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Samples(image.get()), Djpeg(file));
    bool opaque = true, indexed = true;
    for (unsigned long y = 0; y < image->rows; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(image.get(), 0, static_cast<long>(y), image->columns, 1, &exception_);
      ASSERT_NE(p, nullptr);
      const IndexPacket *indexes = GetIndexes(image.get());
      for (unsigned long x = 0; x < image->columns; x++)
      {
        opaque = opaque && p[x].opacity == FullyOpaque;
        if (image->storage_class == PseudoClass)
          indexed = indexed && indexes != nullptr && indexes[x] == p[x].red;
      }
    }
    EXPECT_TRUE(opaque);
    EXPECT_TRUE(indexed);
  }
}

// The size hint picks libjpeg's largest reduction that still covers it.
TEST_F(JPEGCoder, SizeHintScalesByPowersOfTwo)
{
  const std::string ppm = WritePhotoPPM(1600, 1200);
  ASSERT_TRUE(RunTool("cjpeg -outfile " + dir_.File("big.jpg") + " " + ppm));
  const Bytes file = ReadBytes(dir_.File("big.jpg"));
  struct Case
  {
    const char *size;
    unsigned long columns, rows;
  };
  const Case cases[] = {{"100x100", 200, 150}, {"500x500", 800, 600}, {"1600x1200", 1600, 1200}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.size);
    ImageListPtr image = Decode("JPEG", file, &exception_,
                                [&](ImageInfo *info) { (void)CloneString(&info->size, c.size); });
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->columns, c.columns);
    EXPECT_EQ(image->rows, c.rows);
    EXPECT_EQ(image->read_columns, 1600u);
    EXPECT_EQ(image->read_rows, 1200u);
  }
  ImageListPtr scaled = Decode("JPEG", file, &exception_,
                               [](ImageInfo *info) { (void)CloneString(&info->size, "100x100"); });
  EXPECT_EQ(Samples(scaled.get()), Djpeg(file, "-scale 1/8"));
}

// Every JPEG we write decodes with djpeg to what our decoder reads.
TEST_F(JPEGCoder, WrittenFilesDecodeWithDjpeg)
{
  ImageListPtr image = MakeImage(97, 61, PhotoPixel);
  struct Case
  {
    const char *name;
    std::function<void(ImageInfo *)> adjust;
  };
  const Case cases[] = {
      {"default", nullptr},
      {"progressive", [](ImageInfo *info) { info->interlace = LineInterlace; }},
      {"quality 150", [](ImageInfo *info) { info->quality = 150; }},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const Bytes file = Encode(image.get(), c.adjust);
    ASSERT_FALSE(file.empty());
    ImageListPtr back = Decode("JPEG", file, &exception_);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Samples(back.get()), Djpeg(file));
  }
}

TEST_F(JPEGCoder, QualityAndInterlaceReachTheFile)
{
  ImageListPtr image = MakeImage(64, 64, PhotoPixel);
  const Bytes q95 = Encode(image.get(), [](ImageInfo *info) { info->quality = 95; });
  const Bytes q150 = Encode(image.get(), [](ImageInfo *info) { info->quality = 150; });
  image->compression = LosslessJPEGCompression;
  const Bytes lossless = Encode(image.get());
  EXPECT_GT(q150.size(), q95.size());
  // Quality 100 tables hold only ones.
  for (const Bytes *file : {&q150, &lossless})
  {
    const auto dqt = FindJPEGMarkers(*file, 0xdb);
    ASSERT_FALSE(dqt.empty());
    EXPECT_EQ((*file)[dqt[0] + 5], 1);
    EXPECT_EQ((*file)[dqt[0] + 68], 1);
  }
  image->compression = UndefinedCompression;
  const Bytes progressive =
      Encode(image.get(), [](ImageInfo *info) { info->interlace = PlaneInterlace; });
  EXPECT_FALSE(FindJPEGMarkers(progressive, 0xc2).empty());
  EXPECT_TRUE(FindJPEGMarkers(q95, 0xc2).empty());
}

// Sampling factors from the option, or 1x1 at quality 90 and above.
TEST_F(JPEGCoder, SamplingFactors)
{
  ImageListPtr image = MakeImage(48, 32, PhotoPixel);
  struct Case
  {
    const char *factors;
    unsigned long quality;
    int expected[3]; // H << 4 | V of each component
  };
  const Case cases[] = {
      {"2x2,1x1,1x1", 75, {0x22, 0x11, 0x11}},
      {"2x1", 75, {0x21, 0x21, 0x21}},
      {nullptr, 95, {0x11, 0x11, 0x11}},
      {nullptr, 75, {0x22, 0x11, 0x11}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.factors != nullptr ? c.factors : "default");
    const Bytes file = Encode(image.get(),
                              [&](ImageInfo *info)
                              {
                                info->quality = c.quality;
                                if (c.factors != nullptr)
                                  (void)CloneString(&info->sampling_factor, c.factors);
                              });
    const auto sof = FindJPEGMarkers(file, 0xc0);
    ASSERT_EQ(sof.size(), 1u);
    ASSERT_EQ(file[sof[0] + 9], 3);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(file[sof[0] + 11 + 3 * i], c.expected[i]) << "component " << i;
    EXPECT_FALSE(Djpeg(file).empty());
  }
}

// FNV-1a of a file: a short fingerprint of the writer's output.
std::uint64_t Fingerprint(const Bytes &data)
{
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char byte : data)
    hash = (hash ^ byte) * 1099511628211ULL;
  return hash;
}

// The writer's files, recorded before its rows were batched for speed: not one
// byte may change. The pictures are taller than a batch and not a multiple of
// one; the CMYK file is also read back and its pixels pinned.
TEST_F(JPEGCoder, WrittenBytesMatchTheRecordedFiles)
{
  const auto gray = [](unsigned long x, unsigned long y)
  {
    const int v = static_cast<int>((x * 5 + y * 3 + (x * y) % 7) & 0xff);
    return Rgb(v, v, v);
  };
  const auto cmyk = [](unsigned long x, unsigned long y)
  {
    const PixelPacket p = PhotoPixel(x, y);
    return Rgb(p.red, p.green, p.blue, static_cast<int>((x * 2 + y) & 0xff));
  };
  struct Case
  {
    const char *name;
    std::function<PixelPacket(unsigned long, unsigned long)> pixel;
    bool cmyk;
    std::function<void(ImageInfo *)> adjust;
    std::size_t size;
    std::uint64_t fingerprint;
  };
  const Case cases[] = {
      {"default", PhotoPixel, false, nullptr, 5164, 4028802754873178812ULL},
      {"quality 90", PhotoPixel, false, [](ImageInfo *info) { info->quality = 90; }, 20877,
       3460069947082287279ULL},
      {"progressive", PhotoPixel, false, [](ImageInfo *info) { info->interlace = PlaneInterlace; },
       5318, 974157195242533805ULL},
      {"sampling 2x1", PhotoPixel, false,
       [](ImageInfo *info) { (void)CloneString(&info->sampling_factor, "2x1"); }, 10114,
       10191384819634882821ULL},
      {"YCbCr option", PhotoPixel, false,
       [](ImageInfo *info) { info->colorspace = YCbCrColorspace; }, 5165, 13469175317825042120ULL},
      {"CMYK option", PhotoPixel, false, [](ImageInfo *info) { info->colorspace = CMYKColorspace; },
       28643, 12980541787178155958ULL},
      {"gray", gray, false, nullptr, 6007, 338069798649980590ULL},
      {"gray as true colour", gray, false, [](ImageInfo *info) { info->type = TrueColorType; },
       6199, 5227848632980293505ULL},
      {"CMYK image", cmyk, true, [](ImageInfo *info) { info->quality = 92; }, 35541,
       9324251342641715147ULL},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image = MakeImage(203, 157, c.pixel);
    ASSERT_NE(image, nullptr);
    if (c.cmyk)
      image->colorspace = CMYKColorspace;
    const Bytes file = Encode(image.get(), c.adjust);
    EXPECT_EQ(file.size(), c.size);
    EXPECT_EQ(Fingerprint(file), c.fingerprint);
    if (c.cmyk)
    {
      ImageListPtr back = Decode("JPEG", file, &exception_);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(PixelDigest(back.get()),
                "31863e04e547cb7caf9d922a5c903aa30d7838eb045a785c4f814af06ae525f4");
    }
  }
}

// A write that fails while libjpeg holds the coefficients of the whole image
// (a full device; the file is written after the last row) fails the encode
// with CoderError, and the next encodes give the recorded files again.
TEST_F(JPEGCoder, FailedWriteLeavesLaterFilesAlone)
{
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "no /dev/full";
  struct Case
  {
    const char *name;
    std::function<void(ImageInfo *)> adjust;
    std::size_t size;
    std::uint64_t fingerprint;
  };
  const Case cases[] = {
      {"quality 90", [](ImageInfo *info) { info->quality = 90; }, 20877, 3460069947082287279ULL},
      {"progressive", [](ImageInfo *info) { info->interlace = PlaneInterlace; }, 5318,
       974157195242533805ULL},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr failing = MakeImage(203, 157, PhotoPixel);
    EXPECT_FALSE(EncodeToFile("JPEG", failing.get(), "/dev/full", c.adjust));
    EXPECT_EQ(failing->exception.severity, CoderError);
    ImageListPtr image = MakeImage(203, 157, PhotoPixel);
    const Bytes file = Encode(image.get(), c.adjust);
    EXPECT_EQ(file.size(), c.size);
    EXPECT_EQ(Fingerprint(file), c.fingerprint);
  }
}

// A factor libjpeg refuses fails the write with CoderError instead of ending
// the process.
TEST_F(JPEGCoder, RefusedSamplingFactorFailsTheWrite)
{
  ImageListPtr image = MakeImage(16, 16, PhotoPixel);
  EXPECT_TRUE(Encode(image.get(), [](ImageInfo *info)
                     { (void)CloneString(&info->sampling_factor, "5x5,1x1,1x1"); })
                  .empty());
  EXPECT_EQ(image->exception.severity, CoderError);
}

TEST_F(JPEGCoder, GrayImagesAreWrittenWithOneComponent)
{
  ImageListPtr image = MakeImage(40, 30,
                                 [](unsigned long x, unsigned long y)
                                 {
                                   const int v = static_cast<int>((x * 5 + y * 3) & 0xff);
                                   return Rgb(v, v, v);
                                 });
  for (const bool true_color : {false, true})
  {
    const Bytes file = Encode(image.get(),
                              [&](ImageInfo *info)
                              {
                                if (true_color)
                                  info->type = TrueColorType;
                              });
    const auto sof = FindJPEGMarkers(file, 0xc0);
    ASSERT_EQ(sof.size(), 1u);
    EXPECT_EQ(file[sof[0] + 9], true_color ? 3 : 1);
    ImageListPtr back = Decode("JPEG", file, &exception_);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->storage_class, true_color ? DirectClass : PseudoClass);
    EXPECT_EQ(Samples(back.get()), Djpeg(file));
  }
}

// The coder log names the sampling of each component written, and no more:
// a gray picture of an RGB image has one component, and the entries after it
// were never set up by libjpeg.
TEST_F(JPEGCoder, LogNamesTheSamplingOfTheWrittenComponents)
{
  TempDir dir;
  {
    std::FILE *settings = std::fopen(dir.File("log.qrl").c_str(), "w");
    ASSERT_NE(settings, nullptr);
    std::fprintf(settings, "<quarlelog>\n<log events=\"Coder\" filename=\"%s\" />\n</quarlelog>\n",
                 dir.File("coder-%d.log").c_str());
    std::fclose(settings);
    ScopedEnv home("QUARLE_HOME", dir.File("").c_str());
    ASSERT_TRUE(ReadLogConfigureFile("log.qrl", 0, &exception_));
  }
  ImageListPtr image = MakeImage(16, 16,
                                 [](unsigned long x, unsigned long)
                                 {
                                   const int v = static_cast<int>(x * 16);
                                   return Rgb(v, v, v);
                                 });
  const Bytes file = Encode(image.get(), [](ImageInfo *) {});
  DestroyLogInfo();
  ASSERT_EQ(FindJPEGMarkers(file, 0xc0).size(), 1u);
  std::ifstream log(dir.File("coder-0.log"));
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  const std::size_t at = text.find("Sampling factors: ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string factors = text.substr(at + 18, text.find_first_of("<\n", at) - at - 18);
  EXPECT_EQ(factors, "(1,1)");
}

// CMYK is stored inverted and comes back as written; flat 8x8 blocks at
// quality 100 survive the DCT exactly.
TEST_F(JPEGCoder, CMYKRoundTrip)
{
  ImageListPtr image =
      MakeImage(32, 16,
                [](unsigned long x, unsigned long y)
                {
                  const int block = static_cast<int>(x / 8 + 4 * (y / 8));
                  return Rgb(block * 30, 255 - block * 20, block * 11, 200 - block * 25);
                });
  image->colorspace = CMYKColorspace;
  const Bytes file = Encode(image.get(), [](ImageInfo *info) { info->quality = 100; });
  ASSERT_FALSE(file.empty());
  const auto sof = FindJPEGMarkers(file, 0xc0);
  ASSERT_EQ(sof.size(), 1u);
  EXPECT_EQ(file[sof[0] + 9], 4);
  ImageListPtr back = Decode("JPEG", file, &exception_);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->colorspace, CMYKColorspace);
  for (unsigned long y = 0; y < 16; y++)
    for (unsigned long x = 0; x < 32; x++)
    {
      const PixelPacket a = AcquireOnePixel(image.get(), x, y, &exception_);
      const PixelPacket b = AcquireOnePixel(back.get(), x, y, &exception_);
      ASSERT_EQ(std::vector<int>({a.red, a.green, a.blue, a.opacity}),
                std::vector<int>({b.red, b.green, b.blue, b.opacity}))
          << x << "," << y;
    }
  WriteBytes(dir_.File("cmyk.jpg"), file);
  EXPECT_TRUE(RunTool("djpeg -outfile /dev/null " + dir_.File("cmyk.jpg")));
  // The colourspace option converts an RGB image on the way.
  ImageListPtr rgb = MakeImage(16, 16, PhotoPixel);
  const Bytes converted =
      Encode(rgb.get(), [](ImageInfo *info) { info->colorspace = CMYKColorspace; });
  const auto converted_sof = FindJPEGMarkers(converted, 0xc0);
  ASSERT_EQ(converted_sof.size(), 1u);
  EXPECT_EQ(converted[converted_sof[0] + 9], 4);
  EXPECT_EQ(rgb->colorspace, CMYKColorspace);
}

// A CMYK picture keeps indexes that its JPEG file has no samples for: they
// read as zero, as a fresh cache holds them, not as what an earlier image left
// in the pooled memory the cache reuses (before, they were that image's
// indexes, and a QPC file of the picture carried them).
TEST_F(JPEGCoder, CMYKIndexesAreNoEarlierImages)
{
  // Large enough for a pooled mapping of its own.
  constexpr unsigned long kSide = 600;
  ImageListPtr cmyk = MakeImage(kSide, kSide, PhotoPixel);
  cmyk->colorspace = CMYKColorspace;
  const Bytes file = Encode(cmyk.get());
  ASSERT_FALSE(file.empty());
  cmyk.reset();
  for (int round = 0; round < 2; round++)
  {
    SCOPED_TRACE(round);
    {
      ImageListPtr earlier = MakeImage(kSide, kSide, Kind::Pseudo);
      ASSERT_NE(earlier, nullptr);
      for (unsigned long y = 0; y < kSide; y++)
      {
        ASSERT_NE(GetImagePixels(earlier.get(), 0, static_cast<long>(y), kSide, 1), nullptr);
        std::memset(GetIndexes(earlier.get()), 0xAB, kSide);
        ASSERT_TRUE(SyncImagePixels(earlier.get()));
      }
    }
    ImageListPtr back = Decode("JPEG", file, &exception_);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->colorspace, CMYKColorspace);
    std::size_t dirty = 0;
    for (unsigned long y = 0; y < kSide; y++)
    {
      ASSERT_NE(AcquireImagePixels(back.get(), 0, static_cast<long>(y), kSide, 1, &exception_),
                nullptr);
      const IndexPacket *indexes = GetIndexes(back.get());
      ASSERT_NE(indexes, nullptr);
      for (unsigned long x = 0; x < kSide; x++)
        dirty += indexes[x] != 0;
    }
    EXPECT_EQ(dirty, 0u);
  }
}

// An ICC profile is split into 65519-byte APP2 chunks and joined back.
TEST_F(JPEGCoder, ICCProfileChunks)
{
  ImageListPtr image = MakeImage(8, 8, PhotoPixel);
  for (const std::size_t length :
       {std::size_t{65519}, std::size_t{65520}, std::size_t{2 * 65519 + 5}})
  {
    SCOPED_TRACE(length);
    ReleaseMemory(&image->color_profile.info);
    image->color_profile.info = static_cast<unsigned char *>(AcquireMemory(length));
    for (std::size_t i = 0; i < length; i++)
      image->color_profile.info[i] = static_cast<unsigned char>(i * 31 + i / 256);
    image->color_profile.length = length;
    const Bytes file = Encode(image.get());
    const auto app2 = FindJPEGMarkers(file, 0xe2);
    const std::size_t chunks = (length + 65518) / 65519;
    ASSERT_EQ(app2.size(), chunks);
    for (std::size_t i = 0; i < chunks; i++)
    {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(&file[app2[i] + 4])), "ICC_PROFILE");
      EXPECT_EQ(file[app2[i] + 16], i + 1);
      EXPECT_EQ(file[app2[i] + 17], chunks);
    }
    ImageListPtr back = Decode("JPEG", file, &exception_);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->color_profile.length, length);
    EXPECT_EQ(std::memcmp(back->color_profile.info, image->color_profile.info, length), 0);
  }
}

// Comments are split into 65533-byte COM markers and joined back.
TEST_F(JPEGCoder, LongCommentRoundTrip)
{
  ImageListPtr image = MakeImage(8, 8, PhotoPixel);
  std::string comment(70000, 'x');
  for (std::size_t i = 0; i < comment.size(); i++)
    comment[i] = static_cast<char>('a' + i % 26);
  // Stored literally: no escape is expanded.
  comment.replace(0, 6, "%w@etc");
  ASSERT_TRUE(SetImageAttribute(image.get(), "comment", comment.c_str()));
  const Bytes file = Encode(image.get());
  const auto com = FindJPEGMarkers(file, 0xfe);
  ASSERT_EQ(com.size(), 2u);
  EXPECT_EQ(MarkerLength(file, com[0]), 65533u);
  EXPECT_EQ(MarkerLength(file, com[1]), 4467u);
  ImageListPtr back = Decode("JPEG", file, &exception_);
  ASSERT_NE(back, nullptr);
  const ImageAttribute *read = GetImageAttribute(back.get(), "comment");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::string(read->value), comment);
}

// Many COM segments, before the frame and after the scan, join into one
// comment in file order; each is cut at an embedded NUL and empty ones add
// nothing. A ping keeps the comments of the header.
TEST_F(JPEGCoder, ManyCommentSegmentsJoinInOrder)
{
  ImageListPtr image = MakeImage(8, 8, PhotoPixel);
  Bytes file = Encode(image.get());
  ASSERT_GE(file.size(), 4u);
  auto segment = [](const std::string &text)
  {
    const std::size_t length = text.size() + 2;
    Bytes bytes(length + 2);
    bytes[0] = 0xff;
    bytes[1] = 0xfe;
    bytes[2] = static_cast<unsigned char>(length >> 8);
    bytes[3] = static_cast<unsigned char>(length);
    std::copy(text.begin(), text.end(), bytes.begin() + 4);
    return bytes;
  };
  Bytes header;
  std::string expected;
  for (const std::string &text :
       {std::string("ab"), std::string("c\0hidden", 8), std::string(), std::string("\0x", 2)})
  {
    const Bytes bytes = segment(text);
    header.insert(header.end(), bytes.begin(), bytes.end());
    expected += text.substr(0, text.find('\0'));
  }
  for (int i = 0; i < 3000; i++)
  {
    const std::string text = std::to_string(i) + ";";
    const Bytes bytes = segment(text);
    header.insert(header.end(), bytes.begin(), bytes.end());
    expected += text;
  }
  file.insert(file.begin() + 2, header.begin(), header.end());
  // A last comment between the scan and the end-of-image marker.
  const Bytes trailer = segment("end");
  file.insert(file.end() - 2, trailer.begin(), trailer.end());

  ImageListPtr back = Decode("JPEG", file, &exception_);
  ASSERT_NE(back, nullptr);
  const ImageAttribute *read = GetImageAttribute(back.get(), "comment");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::string(read->value), expected + "end");

  ImageListPtr pinged = Decode("JPEG", file, &exception_, [](ImageInfo *info) { info->ping = 1; });
  ASSERT_NE(pinged, nullptr);
  read = GetImageAttribute(pinged.get(), "comment");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::string(read->value), expected);
}

// IPTC and APPn profiles: written as markers, named on reading.
TEST_F(JPEGCoder, NamedProfiles)
{
  ImageListPtr image = MakeImage(8, 8, PhotoPixel);
  image->iptc_profile.length = 101;
  image->iptc_profile.info = static_cast<unsigned char *>(AcquireMemory(101));
  std::memset(image->iptc_profile.info, 0x1c, 101);
  const char *payloads[] = {"Exif\0\0MM", "http://ns.adobe.com/xap/1.0/", "plain data"};
  const char *names[] = {"APP1", "app1", "APP5"};
  const char *extra = "EXIF"; // not an APPn name: never written
  image->generic_profiles = 4;
  image->generic_profile = static_cast<ProfileInfo *>(AcquireMemory(4 * sizeof(ProfileInfo)));
  for (int i = 0; i < 4; i++)
  {
    const char *data = i < 3 ? payloads[i] : "skipped";
    const std::size_t length = i == 0 ? 8 : std::strlen(data);
    image->generic_profile[i].name = AcquireString(i < 3 ? names[i] : extra);
    image->generic_profile[i].info = static_cast<unsigned char *>(AcquireMemory(length));
    std::memcpy(image->generic_profile[i].info, data, length);
    image->generic_profile[i].length = length;
  }
  const Bytes file = Encode(image.get());
  const auto app13 = FindJPEGMarkers(file, 0xed);
  ASSERT_EQ(app13.size(), 1u);
  EXPECT_EQ(MarkerLength(file, app13[0]), 14u + 101 + 1);
  EXPECT_EQ(FindJPEGMarkers(file, 0xe1).size(), 2u);
  EXPECT_EQ(FindJPEGMarkers(file, 0xe5).size(), 1u);
  ImageListPtr back = Decode("JPEG", file, &exception_);
  ASSERT_NE(back, nullptr);
  ASSERT_GE(back->iptc_profile.length, 101u);
  EXPECT_EQ(back->iptc_profile.info[100], 0x1c);
  ASSERT_EQ(back->generic_profiles, 3u);
  EXPECT_STREQ(back->generic_profile[0].name, "EXIF");
  EXPECT_STREQ(back->generic_profile[1].name, "XMP");
  EXPECT_STREQ(back->generic_profile[2].name, "APP5");
  EXPECT_EQ(back->generic_profile[2].length, 10u);
}

// The Exif keys of photos whose Exif block Pillow wrote (in both byte orders,
// tests/coders/data/jpeg/make_exif.py): the reader names the block EXIF and
// the keys find it there, in texts too. A file written again keeps no Exif
// block, since a profile named EXIF is not written.
TEST_F(JPEGCoder, ExifKeysOfPillowFiles)
{
  for (const char *name : {"exif_mm.jpg", "exif_ii.jpg"})
  {
    SCOPED_TRACE(name);
    ImageListPtr image =
        ReadNamed(TestSourceDir() + "/tests/coders/data/jpeg/" + name, &exception_);
    ASSERT_NE(image, nullptr) << exception_.reason;
    ASSERT_EQ(image->generic_profiles, 1u);
    EXPECT_STREQ(image->generic_profile[0].name, "EXIF");
    const struct
    {
      const char *key, *value;
    } keys[] = {
        {"EXIF:Make", "Pictorvane Test Camera"},
        {"EXIF:Model", "PV-1"},
        {"EXIF:Orientation", "6"},
        {"EXIF:Software", "Pillow"},
        {"EXIF:*", "Make=Pictorvane Test Camera\nModel=PV-1\nOrientation=6\nSoftware=Pillow"},
        {"EXIF:Artist", "unknown"},
    };
    for (const auto &key : keys)
    {
      const ImageAttribute *attribute = GetImageAttribute(image.get(), key.key);
      ASSERT_NE(attribute, nullptr) << key.key;
      EXPECT_STREQ(attribute->value, key.value) << key.key;
    }
    char *text = TranslateText(nullptr, image.get(), "%[EXIF:Make] %[EXIF:Orientation]");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Pictorvane Test Camera 6");
    ReleaseMemory(&text);

    const Bytes file = Encode(image.get());
    EXPECT_TRUE(FindJPEGMarkers(file, 0xe1).empty());
    ImageListPtr back = Decode("JPEG", file, &exception_);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->generic_profiles, 0u);
    EXPECT_EQ(GetImageAttribute(back.get(), "EXIF:Make"), nullptr);
  }
}

// Many small APPn segments each become one profile, in file order.
TEST_F(JPEGCoder, ManyGenericProfilesKeepTheirOrder)
{
  ImageListPtr image = MakeImage(8, 8, PhotoPixel);
  Bytes file = Encode(image.get());
  ASSERT_GE(file.size(), 2u);
  constexpr int kSegments = 1000;
  Bytes segments;
  for (int i = 0; i < kSegments; i++)
  {
    // APP3 to APP12 in turn, 5 data bytes holding the segment's number.
    const unsigned char data[] = {0xff,
                                  static_cast<unsigned char>(0xe3 + i % 10),
                                  0,
                                  7,
                                  static_cast<unsigned char>(i >> 8),
                                  static_cast<unsigned char>(i),
                                  'a',
                                  'b',
                                  'c'};
    segments.insert(segments.end(), data, data + sizeof(data));
  }
  file.insert(file.begin() + 2, segments.begin(), segments.end());
  ImageListPtr back = Decode("JPEG", file, &exception_);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->generic_profiles, static_cast<unsigned long>(kSegments));
  for (int i = 0; i < kSegments; i++)
  {
    const ProfileInfo &profile = back->generic_profile[i];
    ASSERT_EQ(std::string(profile.name), "APP" + std::to_string(3 + i % 10)) << i;
    ASSERT_EQ(profile.length, 5u);
    EXPECT_EQ(profile.info[0] << 8 | profile.info[1], i);
    EXPECT_EQ(profile.info[4], 'c');
  }
}

// Resolution travels in the JFIF marker; 1:1 is an aspect ratio only.
TEST_F(JPEGCoder, Resolution)
{
  ImageListPtr image = MakeImage(8, 8, PhotoPixel);
  image->x_resolution = 300;
  image->y_resolution = 150;
  image->units = PixelsPerCentimeterResolution;
  ImageListPtr back = Decode("JPEG", Encode(image.get()), &exception_);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->x_resolution, 300);
  EXPECT_EQ(back->y_resolution, 150);
  EXPECT_EQ(back->units, PixelsPerCentimeterResolution);
  image->x_resolution = image->y_resolution = 0;
  back = Decode("JPEG", Encode(image.get()), &exception_,
                [](ImageInfo *info) { (void)CloneString(&info->density, "33"); });
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->x_resolution, 33);
}

// A file cut in the scan is read at full size with a warning.
TEST_F(JPEGCoder, TruncatedScanIsReadWithAWarning)
{
  ImageListPtr image = MakeImage(200, 120, PhotoPixel);
  Bytes file = Encode(image.get());
  file.resize(file.size() / 2);
  ImageListPtr back = Decode("JPEG", file, &exception_);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->columns, 200u);
  EXPECT_EQ(back->rows, 120u);
  EXPECT_EQ(exception_.severity, CorruptImageWarning);
}

// A small file whose frame header declares 30000x30000 is refused before
// libjpeg allocates for that size, in a read and a ping alike.
TEST_F(JPEGCoder, HeaderFarBeyondTheDataIsRefused)
{
  auto image = MakeImage(16, 16, PhotoPixel);
  struct Case
  {
    const char *name;
    unsigned char sof;
    InterlaceType interlace;
  };
  const Case cases[] = {{"baseline", 0xc0, NoInterlace}, {"progressive", 0xc2, PlaneInterlace}};
  for (const Case &c : cases)
  {
    Bytes file = Encode(image.get(), [&](ImageInfo *info) { info->interlace = c.interlace; });
    const std::vector<std::size_t> sof = FindJPEGMarkers(file, c.sof);
    ASSERT_EQ(sof.size(), 1u) << c.name;
    for (const std::size_t at : {sof[0] + 5, sof[0] + 7})
    {
      file[at] = 30000 >> 8;
      file[at + 1] = 30000 & 0xff;
    }
    for (const bool ping : {false, true})
    {
      SCOPED_TRACE(std::string(c.name) + (ping ? " ping" : " read"));
      ExceptionInfo exception;
      InitializeExceptionInfo(&exception);
      auto back = Decode("JPEG", file, &exception, [&](ImageInfo *info) { info->ping = ping; });
      EXPECT_EQ(back, nullptr);
      EXPECT_EQ(exception.severity, CorruptImageError);
      EXPECT_STREQ(exception.reason, "InsufficientImageDataInFile");
      DestroyExceptionInfo(&exception);
    }
  }
}

// Data that end within the first eighth of the rows are an error; a file cut
// later keeps the truncated-scan warning (TruncatedScanIsReadWithAWarning).
TEST_F(JPEGCoder, ScanEndingInTheFirstEighthIsAnError)
{
  auto image = MakeImage(64, 1024, PhotoPixel);
  Bytes file = Encode(image.get());
  // The scan starts after the last marker before it; 1/32 of its data stay.
  const std::vector<std::size_t> scan = FindJPEGMarkers(file, 0xda);
  ASSERT_EQ(scan.size(), 1u);
  file.resize(scan[0] + (file.size() - scan[0]) / 32);
  auto back = Decode("JPEG", file, &exception_);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(exception_.severity, CorruptImageError);
  EXPECT_STREQ(exception_.reason, "InsufficientImageDataInFile");
}

// The coefficient buffers of a progressive file count as working memory; a
// ping needs none of them.
TEST_F(JPEGCoder, CoefficientBuffersCountAsWorkingMemory)
{
  auto image = MakeImage(1024, 1024,
                         [](unsigned long x, unsigned long)
                         { return Rgb(static_cast<int>(x & 0xff), 40, 90); });
  const Bytes file = Encode(image.get(), [](ImageInfo *info) { info->interlace = PlaneInterlace; });
  ASSERT_FALSE(file.empty());
  const SignedSize before = GetWorkingMemory();
  {
    // 16384 luma and 8192 chroma blocks of 128 bytes are 3 MB.
    ScopedWorkingMemoryLeft left(2 << 20);
    auto back = Decode("JPEG", file, &exception_);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(exception_.severity, ResourceLimitError);
    auto pinged = Decode("JPEG", file, &exception_, [](ImageInfo *info) { info->ping = 1; });
    ASSERT_NE(pinged, nullptr);
    EXPECT_EQ(pinged->columns, 1024u);
  }
  EXPECT_EQ(GetWorkingMemory(), before);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  auto back = Decode("JPEG", file, &exception);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(exception.severity, UndefinedException);
  DestroyExceptionInfo(&exception);
}

TEST_F(JPEGCoder, BrokenFilesFailCleanly)
{
  struct Case
  {
    const char *name;
    Bytes file;
  };
  const Case cases[] = {
      {"only the start marker", {0xff, 0xd8, 0xff}},
      {"marker length past the end", {0xff, 0xd8, 0xff, 0xfe, 0xff, 0xff, 'a'}},
      {"not a JPEG", {'h', 'e', 'l', 'l', 'o'}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    ImageListPtr image = Decode("JPEG", c.file, &exception);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(exception.severity, CoderError);
    DestroyExceptionInfo(&exception);
  }
  // An empty file reaches libjpeg, which finds no data at all.
  WriteBytes(dir_.File("empty.jpg"), {});
  ImageListPtr image = Decode("JPEG", Bytes(), &exception_,
                              [&](ImageInfo *info)
                              {
                                info->blob = nullptr;
                                info->length = 0;
                                std::snprintf(info->filename, sizeof(info->filename), "%s",
                                              dir_.File("empty.jpg").c_str());
                              });
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception_.severity, CoderError);
}

// A progress hook that stops the rows leaves a partial image and the stop's
// error (not libjpeg's too-few-scanlines, which the stop caused); the rows
// after the first read as zero, also when the pixel memory comes back from a
// complete decode of the same file (a picture of more than a megabyte of
// pixels, whose memory is pooled).
unsigned int StopAtFirstRow(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 0;
}

TEST_F(JPEGCoder, StoppedProgressReturnsThePartialImage)
{
  constexpr unsigned long kColumns = 512, kRows = 600;
  ImageListPtr image = MakeImage(kColumns, kRows, PhotoPixel);
  const Bytes file = Encode(image.get());
  ASSERT_NE(Decode("JPEG", file, &exception_), nullptr);
  const ProgressMonitor previous = SetProgressMonitor(StopAtFirstRow);
  ImageListPtr back = Decode("JPEG", file, &exception_);
  SetProgressMonitor(previous);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->rows, kRows);
  EXPECT_EQ(exception_.severity, MonitorError);
  EXPECT_STREQ(exception_.reason, "OperationCancelled");
  const PixelPacket *p = AcquireImagePixels(back.get(), 0, 0, kColumns, kRows, &exception_);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::any_of(p, p + kColumns, [](const PixelPacket &q) { return q.red != 0; }));
  EXPECT_TRUE(std::all_of(p + kColumns, p + kColumns * kRows,
                          [](const PixelPacket &q)
                          { return q.red == 0 && q.green == 0 && q.blue == 0 && q.opacity == 0; }));
}

TEST_F(JPEGCoder, PingReadsTheHeaderOnly)
{
  ImageListPtr image = MakeImage(90, 45, PhotoPixel);
  ImageListPtr back =
      Decode("JPEG", Encode(image.get()), &exception_, [](ImageInfo *info) { info->ping = 1; });
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->columns, 90u);
  EXPECT_EQ(back->rows, 45u);
}

TEST_F(JPEGCoder, UnwritableFileIsAFileOpenError)
{
  ImageListPtr image = MakeImage(4, 4, PhotoPixel);
  EXPECT_FALSE(EncodeToFile("JPEG", image.get(), dir_.File("missing/x.jpg")));
  EXPECT_EQ(image->exception.severity, FileOpenError);
}
} // namespace
