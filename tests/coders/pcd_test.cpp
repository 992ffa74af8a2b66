// Photo CD coder: the level a read builds, rotation, the writer's header and
// plane offsets, write-then-read quality at the base levels, residual levels
// made by hand (and broken ones), the overview montage and hostile packs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/blob_fixtures.h"
#include "tests/common/coder_fixtures.h"
#include "tests/coders/pcd_pack.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace pcd_test
{

namespace
{
using coder_fixtures::Bytes;

// A smooth plane sample of the hand-made packs (luma and chroma).
unsigned char PlaneSample(unsigned plane, unsigned x, unsigned y)
{
  if (plane == 0)
    return static_cast<unsigned char>(40 + (x + y) % 160);
  return static_cast<unsigned char>(plane == 1 ? 120 + (x % 16) : 140 - (y % 16));
}

ImageListPtr Read(const char *tag, const Bytes &pack, ScopedException *exception,
                  const std::function<void(ImageInfo *)> &adjust = nullptr)
{
  return coder_fixtures::Decode(tag, pack, exception->get(), adjust);
}

// The luma of a read image: red before the conversion to RGB. Reading the
// pack as PCDS with a gray chroma keeps the luma in every sample.
double PSNR(Image *a, Image *b)
{
  const Bytes x = coder_fixtures::Samples(a), y = coder_fixtures::Samples(b);
  if (x.size() != y.size() || x.empty())
    return 0;
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); i++)
    sum += (x[i] - y[i]) * static_cast<double>(x[i] - y[i]);
  const double mse = sum / static_cast<double>(x.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(PCDTest, LevelFollowsSizeAndSubimage)
{
  const Bytes pack = pcd_pack::ImagePack(PlaneSample);
  struct Case
  {
    const char *size;
    unsigned long subimage;
    unsigned long columns, rows;
  };
  const Case cases[] = {
      {nullptr, 0, 768, 512},   {"1000x700", 0, 1536, 1024}, {"200x100", 0, 384, 256},
      {"192x128", 0, 192, 128}, {nullptr, 1, 192, 128},      {nullptr, 2, 384, 256},
      {nullptr, 9, 6144, 4096},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.size != nullptr ? c.size : "-") + " " + std::to_string(c.subimage));
    ScopedException exception;
    ImageListPtr image = Read("PCD", pack, &exception,
                              [&](ImageInfo *info)
                              {
                                if (c.size != nullptr)
                                  (void)CloneString(&info->size, c.size);
                                if (c.subimage != 0)
                                {
                                  info->subimage = c.subimage;
                                  info->subrange = 1;
                                }
                              });
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->columns, c.columns);
    EXPECT_EQ(image->rows, c.rows);
  }
}

// A read and a ping both give the picture turned upright.
TEST(PCDTest, RotationCodeTurnsThePicture)
{
  struct Case
  {
    unsigned code;
    bool ping;
    unsigned long columns;
  };
  for (const Case c :
       {Case{0, false, 768}, Case{1, false, 512}, Case{3, false, 512}, Case{2, false, 768},
        Case{1, true, 512}, Case{3, true, 512}, Case{2, true, 768}})
  {
    SCOPED_TRACE(std::to_string(c.code) + (c.ping ? " ping" : ""));
    const Bytes pack = pcd_pack::ImagePack(PlaneSample, {}, {}, c.code);
    ScopedException exception;
    ImageListPtr image =
        Read("PCD", pack, &exception, [&](ImageInfo *info) { info->ping = c.ping; });
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->columns, c.columns);
    EXPECT_EQ(image->rows, 1280 - c.columns);
  }
  // Code 1 turns a quarter to the left: the picture's top right corner
  // becomes its top left.
  const Bytes upright = pcd_pack::ImagePack(PlaneSample);
  const Bytes turned = pcd_pack::ImagePack(PlaneSample, {}, {}, 1);
  ScopedException exception;
  ImageListPtr a = Read("PCD", upright, &exception);
  ImageListPtr b = Read("PCD", turned, &exception);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const Bytes sa = coder_fixtures::Samples(a.get()), sb = coder_fixtures::Samples(b.get());
  const std::size_t top_right = 3 * 767;
  EXPECT_EQ(Bytes(sa.begin() + top_right, sa.begin() + top_right + 3),
            Bytes(sb.begin(), sb.begin() + 3));
}

// A ping gives the size a read gives (turned upright), by name and from
// memory, for each level asked for, without decoding the planes.
TEST(PCDTest, PingGivesTheSize)
{
  struct Case
  {
    unsigned rotation;
    const char *size;
    unsigned long columns, rows;
  };
  for (const Case c : {Case{0, nullptr, 768, 512}, Case{1, nullptr, 512, 768},
                       Case{0, "200x100", 384, 256}, Case{3, "200x100", 256, 384},
                       Case{0, "1000x700", 1536, 1024}, Case{0, "5000x3000", 6144, 4096}})
  {
    SCOPED_TRACE(std::to_string(c.rotation) + " " + (c.size != nullptr ? c.size : "-"));
    const Bytes pack = pcd_pack::ImagePack(PlaneSample, {}, {}, c.rotation);
    coder_fixtures::TempDir dir;
    const std::string path = dir.File("pack.pcd");
    coder_fixtures::WriteBytes(path, pack);
    ImageInfoPtr info = coder_fixtures::NewImageInfo();
    CopyFixedText(info->filename, path);
    if (c.size != nullptr)
      (void)CloneString(&info->size, c.size);
    ScopedException exception;
    ImageListPtr named(PingImage(info.get(), exception.get()));
    ASSERT_NE(named, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    EXPECT_EQ(named->columns, c.columns);
    EXPECT_EQ(named->rows, c.rows);
    // Without a size PingBlob asks for 120x120: the smallest level covers it.
    CopyFixedText(info->filename, "PCD:");
    ImageListPtr blob(PingBlob(info.get(), pack.data(), pack.size(), exception.get()));
    ASSERT_NE(blob, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    const bool turned = c.rotation % 2 == 1;
    EXPECT_EQ(blob->columns, c.size != nullptr ? c.columns : turned ? 128 : 192);
    EXPECT_EQ(blob->rows, c.size != nullptr ? c.rows : turned ? 192 : 128);
  }
}

// PCD converts the planes from YCC, PCDS from sRGB.
TEST(PCDTest, TagChoosesTheConversion)
{
  const Bytes pack = pcd_pack::ImagePack(PlaneSample);
  ScopedException exception;
  ImageListPtr ycc = Read("PCD", pack, &exception);
  ImageListPtr srgb = Read("PCDS", pack, &exception);
  ASSERT_NE(ycc, nullptr);
  ASSERT_NE(srgb, nullptr);
  EXPECT_NE(coder_fixtures::PixelDigest(ycc.get()), coder_fixtures::PixelDigest(srgb.get()));
  EXPECT_NEAR(ycc->gamma, 1 / 2.2, 1e-6);
  EXPECT_FLOAT_EQ(static_cast<float>(ycc->chromaticity.white_point.x), 0.3127f);
}

// A 600x800 portrait: turned, code 1 at 3586, and the planes of each level
// at 8192, 47104 and 196608, each followed by a zero sector.
TEST(PCDTest, WriterHeaderAndPlaneOffsets)
{
  coder_fixtures::TempDir folder;
  const std::string path = folder.File("portrait.pcd");
  ImageListPtr source = coder_fixtures::MakeImage(600, 800, coder_fixtures::PhotoPixel);
  ASSERT_TRUE(coder_fixtures::EncodeToFile("PCD", source.get(), path));
  const Bytes file = coder_fixtures::ReadBytes(path);
  ASSERT_EQ(file.size(), 196608u + 768 * 512 * 3 / 2 + 2048);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 32), Bytes(32, 0xFF));
  const std::pair<std::size_t, unsigned char> bytes[] = {
      {32, 0x0E}, {35, 0x0E}, {36, 0},  {44, 1},   {48, 5},   {60, 0x0A},
      {100, 1},   {103, 1},   {104, 0}, {2055, 6}, {3586, 1}, {3587, 0}};
  for (const auto &[offset, value] : bytes)
    EXPECT_EQ(file[offset], value) << offset;
  EXPECT_EQ(std::string(file.begin() + 2048, file.begin() + 2055), "PCD_IPI");
  const std::size_t ends[] = {8192 + 36864, 47104 + 147456, 196608 + 589824};
  for (std::size_t end : ends)
    EXPECT_EQ(Bytes(file.begin() + end, file.begin() + end + 2048), Bytes(2048, 0)) << end;
  // The pack reads back turned upright.
  ScopedException exception;
  ImageListPtr image = Read("PCD", file, &exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 512u);
  EXPECT_EQ(image->rows, 768u);
}

// Write then read each base level: close to the source resized to it.
TEST(PCDTest, WriteThenReadBaseLevels)
{
  coder_fixtures::TempDir folder;
  const std::string path = folder.File("photo.pcd");
  ImageListPtr source = coder_fixtures::MakeImage(
      768, 512,
      [](unsigned long x, unsigned long y)
      {
        return coder_fixtures::Rgb(static_cast<int>(60 + x / 5), static_cast<int>(40 + y / 4),
                                   static_cast<int>(200 - (x + y) / 10));
      });
  ASSERT_TRUE(coder_fixtures::EncodeToFile("PCD", source.get(), path));
  const Bytes file = coder_fixtures::ReadBytes(path);
  for (unsigned long level = 1; level <= 3; level++)
  {
    SCOPED_TRACE(level);
    ScopedException exception;
    ImageListPtr image = Read("PCD", file, &exception,
                              [&](ImageInfo *info)
                              {
                                info->subimage = level;
                                info->subrange = 1;
                              });
    ASSERT_NE(image, nullptr) << exception.reason();
    ImageListPtr expected(ResizeImage(source.get(), image->columns, image->rows, TriangleFilter,
                                      1.0, exception.get()));
    ASSERT_NE(expected, nullptr);
    // The YCC transforms of the library are not exact inverses (the inverse
    // table bends the tones): the pack holds what the round trip gives.
    ASSERT_TRUE(RGBTransformImage(expected.get(), YCCColorspace));
    ASSERT_TRUE(TransformRGBImage(expected.get(), YCCColorspace));
    EXPECT_GT(PSNR(expected.get(), image.get()), 30.0);
  }
}

// Level 4 from a residual section: +8 on every luma sample of even rows,
// -8 on odd rows, changes the enlarged picture by just that.
TEST(PCDTest, ResidualsRefineTheEnlargedLevel)
{
  const Bytes plain = pcd_pack::ImagePack(PlaneSample);
  const Bytes level4 = pcd_pack::ResidualSection(
      1536, 1024, false, [](unsigned, unsigned row, unsigned) { return row % 2 == 0 ? 8 : -8; });
  const Bytes refined = pcd_pack::ImagePack(PlaneSample, level4);
  const auto read = [](const Bytes &pack)
  {
    ScopedException exception;
    ImageListPtr image = Read("PCDS", pack, &exception,
                              [](ImageInfo *info)
                              {
                                info->subimage = 4;
                                info->subrange = 1;
                              });
    EXPECT_NE(image, nullptr) << exception.reason();
    return image;
  };
  ImageListPtr a = read(plain), b = read(refined);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->columns, 1536u);
  // Through PCDS (sRGB) the change of luma shows in red; compare the raw
  // order of the samples instead of their values after the conversion.
  const Bytes sa = coder_fixtures::Samples(a.get()), sb = coder_fixtures::Samples(b.get());
  std::size_t brighter = 0, darker = 0;
  for (unsigned long y = 0; y < 2; y++)
    for (unsigned long x = 0; x < 1536; x++)
    {
      const std::size_t i = 3 * (y * 1536 + x);
      brighter += y == 0 && sb[i] > sa[i];
      darker += y == 1 && sb[i] < sa[i];
    }
  EXPECT_EQ(brighter, 1536u);
  EXPECT_EQ(darker, 1536u);
}

// Level 5 reads both residual sections (three tables each).
TEST(PCDTest, LevelFiveReadsBothSections)
{
  const auto delta = [](unsigned plane, unsigned row, unsigned x)
  { return plane == 0 && row == 0 && x < 8 ? 8 : 0; };
  const Bytes pack =
      pcd_pack::ImagePack(PlaneSample, pcd_pack::ResidualSection(1536, 1024, true, delta),
                          pcd_pack::ResidualSection(3072, 2048, true, delta));
  const Bytes plain = pcd_pack::ImagePack(PlaneSample);
  ScopedException exception;
  const auto level5 = [](ImageInfo *info)
  {
    info->subimage = 5;
    info->subrange = 1;
  };
  ImageListPtr image = Read("PCDS", pack, &exception, level5);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  ImageListPtr base = Read("PCDS", plain, &exception, level5);
  ASSERT_NE(base, nullptr);
  ASSERT_EQ(image->columns, 3072u);
  const Bytes a = coder_fixtures::Samples(base.get()), b = coder_fixtures::Samples(image.get());
  // Pixel 0 of row 0 gains 8 at level 4 (enlarged) and 8 at level 5.
  EXPECT_GT(b[0], a[0]);
  EXPECT_EQ(Bytes(a.begin() + 3 * 3072 * 100, a.begin() + 3 * 3072 * 101),
            Bytes(b.begin() + 3 * 3072 * 100, b.begin() + 3 * 3072 * 101));
}

// Broken residual sections: the base picture survives each, with the
// reason recorded where the data are corrupt.
TEST(PCDTest, BrokenResidualsKeepTheLowerLevel)
{
  using pcd_pack::BitWriter;
  const auto section = [](const std::function<void(BitWriter *)> &rows, int tables = 1)
  {
    BitWriter writer;
    for (int t = 0; t < tables; t++)
      pcd_pack::PutTable(&writer, pcd_pack::DeltaCodes());
    writer.Put(0, 32);
    rows(&writer);
    pcd_pack::PutRowHeader(&writer, 0, 1024);
    writer.Put(0, 32);
    return writer.Finish();
  };
  struct Case
  {
    const char *name;
    Bytes residuals;
    const char *reason;
  };
  const Case cases[] = {
      {"plane 1",
       section(
           [](BitWriter *w) {
             pcd_pack::PutRow(w, 1, 0, {1, 1});
           }),
       "CorruptPCDImage"},
      {"chroma row, one table",
       section(
           [](BitWriter *w) {
             pcd_pack::PutRow(w, 2, 0, {1, 1});
           }),
       "CorruptPCDImage"},
      {"row past the image",
       section([](BitWriter *w) { pcd_pack::PutRow(w, 0, 5000, std::vector<int>(9, 1)); }),
       "SkipToSyncByte"},
      // 3000 codes for a row of 1536 samples: the writes stop at the row's end.
      {"long row",
       section([](BitWriter *w) { pcd_pack::PutRow(w, 0, 1023, std::vector<int>(3000, 8)); }), ""},
      // 1111111 matches no code: the rest of the row is skipped.
      {"unknown code",
       section(
           [](BitWriter *w)
           {
             pcd_pack::PutRowHeader(w, 0, 3);
             w->Put(0x7F, 7);
             w->Put(0, 16);
           }),
       ""},
      {"code longer than 16 bits", Bytes{0, 20, 0x80, 0, 1}, ""},
      {"no residuals at all", Bytes{}, ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const Bytes pack = pcd_pack::ImagePack(PlaneSample, c.residuals);
    ScopedException exception;
    ImageListPtr image = Read("PCD", pack, &exception,
                              [](ImageInfo *info)
                              {
                                info->subimage = 4;
                                info->subrange = 1;
                              });
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->columns, 1536u);
    EXPECT_EQ(image->rows, 1024u);
    const std::string reason = image->exception.reason != nullptr ? image->exception.reason : "";
    EXPECT_EQ(reason, c.reason);
  }
}

// Reads (or pings) the bytes as a shell pipeline gives them: "PCD:-" with
// standard input a pipe that a thread of its own fills.
ImageListPtr ReadFromPipe(const Bytes &bytes, bool ping, ExceptionInfo *exception)
{
  int ends[2];
  if (pipe(ends) != 0)
    return nullptr;
  std::thread writer(
      [&bytes, end = ends[1]]
      {
        // A read that stops early closes the pipe: the writer gets EPIPE.
        blob_fixtures::HoldBackPipeSignal();
        for (std::size_t done = 0; done < bytes.size();)
        {
          const ssize_t n = write(end, bytes.data() + done, bytes.size() - done);
          if (n <= 0)
            break;
          done += static_cast<std::size_t>(n);
        }
        close(end);
      });
  ImageListPtr image;
  {
    blob_fixtures::ScopedStandardInput input(ends[0]);
    close(ends[0]);
    ImageInfoPtr info = coder_fixtures::NewImageInfo();
    CopyFixedText(info->filename, "PCD:-");
    image.reset(ping ? PingImage(info.get(), exception) : ReadImage(info.get(), exception));
  }
  writer.join();
  return image;
}

// An overview pack whose header claims count thumbnails, holding the first
// thumbnails of them and extra bytes of the next.
Bytes OverviewPack(unsigned count, unsigned thumbnails, std::size_t extra)
{
  Bytes pack = pcd_pack::OverviewHeader(count);
  for (unsigned j = 0; j < thumbnails; j++)
  {
    const Bytes planes = pcd_pack::BasePlanes(192, 128,
                                              [&](unsigned plane, unsigned x, unsigned y)
                                              { return PlaneSample(plane, x + 50 * j, y); });
    pack.insert(pack.end(), planes.begin(), planes.end());
  }
  pack.resize(pack.size() + extra, 0x80);
  return pack;
}

// An overview pack of three thumbnails reads as one montage of them, named
// images/img0001.pcd to images/img0003.pcd.
TEST(PCDTest, OverviewIsAMontageOfNamedThumbnails)
{
  const Bytes pack = OverviewPack(3, 3, 0);
  ScopedException exception;
  ImageListPtr montage = Read("PCD", pack, &exception);
  ASSERT_NE(montage, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(montage.get()), 1u);
  ASSERT_NE(montage->directory, nullptr);
  EXPECT_STREQ(montage->directory, "images/img0001.pcd\nimages/img0002.pcd\nimages/img0003.pcd\n");
  // A ping gives the montage's size.
  ImageInfoPtr info = coder_fixtures::NewImageInfo();
  CopyFixedText(info->filename, "PCD:");
  ImageListPtr pinged(PingBlob(info.get(), pack.data(), pack.size(), exception.get()));
  ASSERT_NE(pinged, nullptr) << exception.reason();
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  EXPECT_EQ(GetImageListLength(pinged.get()), 1u);
  EXPECT_EQ(pinged->columns, montage->columns);
  EXPECT_EQ(pinged->rows, montage->rows);
}

// From a pipe, an overview's thumbnails end where its data end, as by name:
// a count past the data costs no more than the data that came, and a read
// or a ping gives the reason and the thumbnails that the read by name gives.
// The limits hold a few hundred thumbnails, far fewer than claimed, and the
// time limit is many times what the data take.
TEST(PCDTest, OverviewFromAPipeEndsWithItsData)
{
  coder_fixtures::ScopedResourceLimit time(TimeResource, 600);
  coder_fixtures::ScopedResourceLimit memory(MemoryResource, 64);
  coder_fixtures::ScopedResourceLimit disk(DiskResource, 64);
  struct Case
  {
    const char *name;
    unsigned count, thumbnails;
    std::size_t extra;
    const char *reason;
  } cases[] = {
      {"12 KB claiming 65535", 65535, 0, 2048, "InsufficientImageDataInFile"},
      {"12 KB claiming 3", 3, 0, 2048, "InsufficientImageDataInFile"},
      {"2 and a half of 3", 3, 2, 36864 / 2, "InsufficientImageDataInFile"},
      {"3 of 3", 3, 3, 0, ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const Bytes pack = OverviewPack(c.count, c.thumbnails, c.extra);
    coder_fixtures::TempDir dir;
    const std::string path = dir.File("overview.pcd");
    coder_fixtures::WriteBytes(path, pack);
    for (const bool ping : {false, true})
    {
      SCOPED_TRACE(ping ? "ping" : "read");
      ImageInfoPtr info = coder_fixtures::NewImageInfo();
      CopyFixedText(info->filename, "PCD:" + path);
      ScopedException named_exception;
      ImageListPtr named(ping ? PingImage(info.get(), named_exception.get())
                              : ReadImage(info.get(), named_exception.get()));
      EXPECT_EQ(named_exception.reason(), c.reason);
      EXPECT_EQ(named != nullptr, c.thumbnails > 0);
      ScopedException exception;
      ImageListPtr piped = ReadFromPipe(pack, ping, exception.get());
      EXPECT_EQ(exception.reason(), c.reason);
      EXPECT_EQ(exception.record.severity, named_exception.record.severity);
      ASSERT_EQ(piped != nullptr, named != nullptr);
      if (piped == nullptr)
        continue;
      EXPECT_EQ(GetImageListLength(piped.get()), 1u);
      ASSERT_NE(piped->directory, nullptr);
      ASSERT_NE(named->directory, nullptr);
      EXPECT_STREQ(piped->directory, named->directory);
      EXPECT_EQ(piped->columns, named->columns);
      EXPECT_EQ(piped->rows, named->rows);
    }
  }
}

// What a read of an overview that never ends did: the list (null when the
// read failed), its time on the library's clock, and the most pixel memory,
// and map and disk, in use while the thumbnails came.
struct EndlessRead
{
  ImageListPtr image;
  std::int64_t nanoseconds = 0;
  SignedSize memory_peak = 0, spill_peak = 0;
};

// Reads (or pings) "PCD:-", or "PCD:/dev/fd/N", from a pipe that a thread
// fills with an overview header claiming 65535 thumbnails and then valid
// thumbnails without end, until the read goes away.
EndlessRead ReadEndlessOverview(bool standard_input, bool ping, ExceptionInfo *exception)
{
  EndlessRead result;
  int ends[2];
  if (pipe(ends) != 0)
    return result;
  std::thread writer(
      pcd_pack::FeedEndlessOverview, ends[1], PlaneSample,
      [&result]
      {
        result.memory_peak = std::max(result.memory_peak, GetQuarleResource(MemoryResource));
        result.spill_peak = std::max(
            {result.spill_peak, GetQuarleResource(MapResource), GetQuarleResource(DiskResource)});
      });
  {
    std::optional<blob_fixtures::ScopedStandardInput> input;
    std::string name = "PCD:-";
    if (standard_input)
      input.emplace(ends[0]);
    else
      name = "PCD:/dev/fd/" + std::to_string(ends[0]);
    ImageInfoPtr info = coder_fixtures::NewImageInfo();
    CopyFixedText(info->filename, name);
    const std::int64_t start = TimeLimitClock();
    result.image.reset(ping ? PingImage(info.get(), exception) : ReadImage(info.get(), exception));
    result.nanoseconds = TimeLimitClock() - start;
  }
  close(ends[0]);
  writer.join();
  return result;
}

// An overview on a stream that keeps giving thumbnails ends, failing with
// the limit's reason: within the time limit and half of it (a busy machine
// may hold the reader a while past a check, and a montage of what came would
// take about as long again as the read), and with its thumbnails in at most
// half of the memory limit (the montage would take the other half), never
// spilled to map or disk. Under a time limit of 2 s and a
// memory limit of 1 GB, either limit may come first, as the machine reads
// more or fewer thumbnails a second.
TEST(PCDTest, EndlessOverviewEndsAtTheLimits)
{
  struct Case
  {
    const char *name;
    bool standard_input, ping;
    unsigned long time_limit, memory_limit;
    const char *reason; // null: either limit's
  } cases[] = {
      {"time, standard input", true, false, 2, 1024, nullptr},
      {"time, descriptor, ping", false, true, 2, 1024, nullptr},
      {"memory, descriptor", false, false, 600, 256, "CacheResourcesExhausted"},
      {"memory, standard input, ping", true, true, 600, 256, "CacheResourcesExhausted"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    coder_fixtures::ScopedResourceLimit time(TimeResource, c.time_limit);
    coder_fixtures::ScopedResourceLimit memory(MemoryResource, c.memory_limit);
    // A spill past the memory limit ends in a few megabytes.
    coder_fixtures::ScopedResourceLimit map(MapResource, 16);
    coder_fixtures::ScopedResourceLimit disk(DiskResource, 16);
    const SignedSize memory_before = GetQuarleResource(MemoryResource);
    ScopedException exception;
    const EndlessRead read = ReadEndlessOverview(c.standard_input, c.ping, exception.get());
    EXPECT_EQ(read.image, nullptr);
    EXPECT_EQ(exception.record.severity, ResourceLimitError) << exception.reason();
    if (c.reason != nullptr)
    {
      EXPECT_EQ(exception.reason(), c.reason);
    }
    const std::int64_t limit = static_cast<std::int64_t>(c.time_limit) * 1000000000;
    EXPECT_LE(read.nanoseconds, limit + limit / 2);
    EXPECT_LE(read.memory_peak - memory_before, static_cast<SignedSize>(c.memory_limit / 2));
    EXPECT_EQ(read.spill_peak, 0);
  }
}

TEST(PCDTest, HostilePacksFail)
{
  Bytes overview_empty(10240 + 36864, 0);
  std::memcpy(overview_empty.data(), "PCD_OPA", 7);
  Bytes overview_short(10240 + 100, 0);
  std::memcpy(overview_short.data(), "PCD_OPA", 7);
  overview_short[10] = 0xFF;
  Bytes header_only = pcd_pack::PackHeader();
  Bytes level3_short = pcd_pack::ImagePack(PlaneSample);
  level3_short.resize(300000);
  const auto text = [](const Bytes &b) { return std::string(b.begin(), b.end()); };
  const coder_fixtures::HostileInput inputs[] = {
      {"empty", "", "NotAPCDImageFile"},
      {"no mark", std::string(8192, 'x'), "NotAPCDImageFile"},
      {"header only", text(header_only), "UnexpectedEndOfFile"},
      {"level 3 planes cut", text(level3_short), "InsufficientImageDataInFile"},
      {"overview without thumbnails", text(overview_empty), "ImproperImageHeader"},
      {"overview count past the data", text(overview_short), "InsufficientImageDataInFile"},
  };
  coder_fixtures::ExpectHostileInputsFail(
      [](const ImageInfo *info, ExceptionInfo *exception) -> Image *
      { return GetQuarleInfo("PCD", exception)->decoder(info, exception); },
      "PCD", inputs);
}
} // namespace
} // namespace pcd_test
