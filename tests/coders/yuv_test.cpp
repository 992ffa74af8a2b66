// YUV and UYVY coders: sampling factors and layouts, plane sizes of the
// writer, the Partition files and round trips within the loss of subsampling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "tests/common/raster_oracle.h"
#include "coders/raw_codec.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
struct YUVOptions
{
  const char *size = nullptr;
  const char *sampling = nullptr;
  InterlaceType interlace = UndefinedInterlace;
};

void Apply(ImageInfo *info, const YUVOptions &options)
{
  if (options.size != nullptr)
    CloneString(&info->size, options.size);
  if (options.sampling != nullptr)
    CloneString(&info->sampling_factor, options.sampling);
  info->interlace = options.interlace;
}

ImageListPtr ReadMemory(Decoder decoder, const std::string &bytes, const YUVOptions &options,
                        ScopedException &exception)
{
  return Decode(
      "YUV", bytes, exception.get(), [&](ImageInfo *info) { Apply(info, options); }, decoder);
}

bool WritePath(Encoder encoder, Image *image, const std::string &path, const YUVOptions &options)
{
  Options o(path, "YUV");
  Apply(o.info, options);
  std::snprintf(image->filename, MaxTextSize, "%s", path.c_str());
  return encoder(o.info, image);
}

// A smooth picture: subsampled colour loses little.
ImageListPtr Smooth(unsigned long columns, unsigned long rows)
{
  ImageListPtr image = MakeImage(columns, rows, Kind::Direct);
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = GetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1);
    for (unsigned long x = 0; x < columns; x++)
      q[x] = PixelPacket{static_cast<Quantum>(60 + 32 * y / rows),
                         static_cast<Quantum>(100 + 48 * x / columns),
                         static_cast<Quantum>(150 + 32 * (x + y) / (columns + rows)), 0};
    EXPECT_TRUE(SyncImagePixels(image.get()));
  }
  return image;
}

int MaximumDifference(const Image *a, const Image *b)
{
  int worst = 0;
  ScopedException exception;
  for (unsigned long y = 0; y < a->rows; y++)
    for (unsigned long x = 0; x < a->columns; x++)
    {
      const PixelPacket p =
          AcquireOnePixel(a, static_cast<long>(x), static_cast<long>(y), exception.get());
      const PixelPacket q =
          AcquireOnePixel(b, static_cast<long>(x), static_cast<long>(y), exception.get());
      worst = std::max(
          {worst, std::abs(p.red - q.red), std::abs(p.green - q.green), std::abs(p.blue - q.blue)});
    }
  return worst;
}

TEST(YUVCoder, PlaneSizesAndRoundTrips)
{
  struct Case
  {
    const char *name;
    YUVOptions write, read;
    unsigned long columns, rows;
    std::size_t bytes;
  } cases[] = {
      // 5x3 at 2x2 keeps a 5x3 luma plane, with 3x2 chroma planes.
      {"planes 2x2", {nullptr, "2x2"}, {"5x3", "2x2"}, 5, 3, 5 * 3 + 2 * 3 * 2},
      {"packed 2x1", {nullptr, "2x1"}, {"8x4", "2x1"}, 8, 4, 2 * 8 * 4},
      {"planes 2x1",
       {nullptr, "2x1", PlaneInterlace},
       {"8x4", "2x1", PlaneInterlace},
       8,
       4,
       8 * 4 + 2 * 4 * 4},
      {"planes 1x1",
       {nullptr, "1x1", PlaneInterlace},
       {"4x4", "1x1", LineInterlace},
       4,
       4,
       4 * 4 * 2 + 4 * 4},
      // Odd sizes read back at the size written: 37x23 is stored as 37x23
      // luma and 19x12 chroma, packed 7x3 as rows of four pairs.
      {"odd planes 2x2", {nullptr, "2x2"}, {"37x23", "2x2"}, 37, 23, 37 * 23 + 2 * 19 * 12},
      {"odd planes 3x2", {nullptr, "3x2"}, {"7x3", "3x2"}, 7, 3, 7 * 3 + 2 * 3 * 2},
      {"odd packed 2x1", {nullptr, "2x1"}, {"7x3", "2x1"}, 7, 3, 2 * 8 * 3},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr image = Smooth(c.columns, c.rows);
    TempDir path_dir;
    const std::string path = path_dir.File("path.yuv");
    ASSERT_TRUE(WritePath(WriteYUVImage, image.get(), path, c.write))
        << (image->exception.reason ? image->exception.reason : "");
    const std::string bytes = ReadBytes(path).text();
    EXPECT_EQ(bytes.size(), c.bytes);
    ScopedException exception;
    ImageListPtr read = ReadMemory(ReadYUVImage, bytes, c.read, exception);
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.reason(), "");
    EXPECT_EQ(GetImageListLength(read.get()), 1u);
    if (read->columns == c.columns && read->rows == c.rows)
    {
      EXPECT_LE(MaximumDifference(image.get(), read.get()), 12);
    }
  }
}

TEST(YUVCoder, PartitionFilesAndSamplingFactors)
{
  ImageListPtr image = Smooth(6, 4);
  TempDir path_dir;
  const std::string path = path_dir.File("path.yuv");
  ASSERT_TRUE(WritePath(WriteYUVImage, image.get(), path, {nullptr, "2x2", PartitionInterlace}));
  EXPECT_STREQ(image->filename, path.c_str());
  const std::string root = path.substr(0, path.size() - 3);
  EXPECT_EQ(ReadBytes(root + "Y").size(), 24u);
  EXPECT_EQ(ReadBytes(root + "U").size(), 6u);
  EXPECT_EQ(ReadBytes(root + "V").size(), 6u);
  Options o(path, "YUV");
  Apply(o.info, {"6x4", "2x2", PartitionInterlace});
  ScopedException exception;
  ImageListPtr read(ReadYUVImage(o.info, exception.get()));
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_STREQ(read->filename, path.c_str());
  EXPECT_LE(MaximumDifference(image.get(), read.get()), 12);
  for (const char *letter : {"Y", "U", "V"})
    std::remove((root + letter).c_str());
  // 3x3 is refused, 3x2 accepted; no size is an option error.
  // One 4x4 frame at 3x2 is stored as the writer stores it: 4x4 luma bytes
  // and two 2x2 chroma planes.
  const std::string bytes(24, '\x80');
  struct Case
  {
    YUVOptions options;
    const char *reason;
  } cases[] = {{{"4x4", "3x3"}, "UnexpectedSamplingFactor"},
               {{"4x4", "0x2"}, "UnexpectedSamplingFactor"},
               {{"4x4", "3x2"}, ""},
               {{nullptr, "2x2"}, "MustSpecifyImageSize"},
               {{"4x4+100", "2x2"}, "UnexpectedEndOfFile"}};
  for (const Case &c : cases)
  {
    ScopedException e;
    ImageListPtr result = ReadMemory(ReadYUVImage, bytes, c.options, e);
    EXPECT_EQ(e.reason(), c.reason) << c.options.sampling;
    EXPECT_EQ(result != nullptr, std::string(c.reason).empty());
  }
}

// Files of ffmpeg (full-range 4:2:0 planes, and U Y V Y pairs) read whole and
// cut short at every stage of a frame: what is present is kept, the end is
// reported, and a file without a whole first row is refused.
TEST(YUVCoder, FfmpegFilesWholeAndCutShort)
{
  if (!raster_oracle::HaveProgram("ffmpeg"))
    GTEST_SKIP() << "no ffmpeg";
  ImageListPtr source = Smooth(16, 8);
  TempDir rgb_dir;
  const std::string rgb = rgb_dir.File("rgb.rgb");
  std::string pixels;
  for (long y = 0; y < 8; y++)
    for (long x = 0; x < 16; x++)
    {
      const PixelPacket p = AcquireOnePixel(source.get(), x, y, &source->exception);
      pixels += {static_cast<char>(p.red), static_cast<char>(p.green), static_cast<char>(p.blue)};
    }
  WriteBytes(rgb, pixels);
  struct Cut
  {
    std::size_t length;
    const char *reason;
    std::size_t frames;
  };
  // A row of 4:2:0 planes is 16 bytes, the luma ends at 128 and the U plane
  // at 160; a row of pairs is 32 bytes. UYVY reads one frame and no more.
  struct Layout
  {
    const char *pixel_format;
    Decoder decoder;
    YUVOptions options;
    std::vector<Cut> cuts;
  } layouts[] = {
      {"yuv420p",
       ReadYUVImage,
       {"16x8", "2x2"},
       {{192, "", 1},
        {10, "UnexpectedEndOfFile", 0},
        {40, "UnexpectedEndOfFile", 1},
        {133, "UnexpectedEndOfFile", 1},
        {165, "UnexpectedEndOfFile", 1},
        {192 + 40, "UnexpectedEndOfFile", 2}}},
      {"uyvy422",
       ReadYUVImage,
       {"16x8", "2x1"},
       {{256, "", 1},
        {10, "UnexpectedEndOfFile", 0},
        {40, "UnexpectedEndOfFile", 1},
        {256 + 40, "UnexpectedEndOfFile", 2}}},
      {"uyvy422",
       ReadUYVYImage,
       {"16x8"},
       {{256, "", 1}, {10, "UnexpectedEndOfFile", 0}, {40, "UnexpectedEndOfFile", 1}}},
  };
  // One run of ffmpeg writes both layouts.
  TempDir planes_dir;
  const std::string planes = planes_dir.File("planes.yuv"), pairs = planes_dir.File("pairs.uyvy");
  std::string command = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgb24 -s 16x8 -i " + rgb;
  for (const std::string *out : {&planes, &pairs})
    command += std::string(" -vf scale=out_range=full -pix_fmt ") +
               (out == &planes ? "yuv420p" : "uyvy422") + " -f rawvideo " + *out;
  ASSERT_TRUE(raster_oracle::RunShell(command));
  for (const Layout &layout : layouts)
  {
    SCOPED_TRACE(layout.pixel_format);
    const std::string &out = std::string(layout.pixel_format) == "yuv420p" ? planes : pairs;
    const std::string frame = ReadBytes(out).text();
    ASSERT_EQ(frame.size(), layout.cuts[0].length);
    const std::string frames = frame + frame;
    for (const Cut &cut : layout.cuts)
    {
      SCOPED_TRACE(cut.length);
      ScopedException exception;
      ImageListPtr image(
          ReadMemory(layout.decoder, frames.substr(0, cut.length), layout.options, exception));
      EXPECT_EQ(exception.reason(), cut.reason);
      EXPECT_EQ(GetImageListLength(image.get()), cut.frames);
      if (image == nullptr)
        continue;
      ASSERT_EQ(image->columns, 16u);
      ASSERT_EQ(image->rows, 8u);
      if (cut.length >= frame.size())
      {
        EXPECT_LE(MaximumDifference(source.get(), image.get()), 8);
      }
      if (cut.length % frame.size() == 40)
      {
        // The short frame holds a row and a half: the first row has the
        // picture's luma (planes cut in the luma have no colour yet), and
        // YUV leaves the rows past the data black.
        auto luma = [](const PixelPacket &p)
        { return 0.299 * p.red + 0.587 * p.green + 0.114 * p.blue; };
        const Image *short_frame = GetLastImageInList(image.get());
        EXPECT_NEAR(luma(AcquireOnePixel(short_frame, 0, 0, exception.get())),
                    luma(AcquireOnePixel(source.get(), 0, 0, exception.get())), 4);
        const PixelPacket last = AcquireOnePixel(short_frame, 15, 7, exception.get());
        if (layout.decoder == ReadYUVImage)
        {
          EXPECT_LE(last.red + last.green + last.blue, 3);
        }
      }
    }
  }
}

// The largest difference of any sample of two RGB rasters of one size.
int MaximumDifference(const Bytes &a, const Bytes &b)
{
  EXPECT_EQ(a.size(), b.size());
  int worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); i++)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Full-range 4:2:0 planes of odd sizes: ffmpeg's files read as ffmpeg reads
// them (luma rows of the frame's width, chroma of half of it rounded up), and
// ffmpeg reads ours, of the same size, as we do. Gray pictures (whose chroma
// is flat) match to rounding; in colour the two upsample chroma a little
// differently.
TEST(YUVCoder, OddSizesInterchangeWithFfmpeg)
{
  if (!raster_oracle::HaveProgram("ffmpeg"))
    GTEST_SKIP() << "no ffmpeg";
  struct Case
  {
    unsigned long columns, rows;
    bool gray;
    int tolerance;
  } cases[] = {{37, 22, true, 2}, {5, 3, true, 2}, {37, 23, false, 12}, {16, 9, false, 12}};
  for (const Case &size : cases)
  {
    const std::string geometry = std::to_string(size.columns) + "x" + std::to_string(size.rows);
    SCOPED_TRACE(geometry + (size.gray ? " gray" : " colour"));
    ImageListPtr source = size.gray ? MakeImage(size.columns, size.rows,
                                                [](unsigned long x, unsigned long y)
                                                {
                                                  const int level =
                                                      static_cast<int>((x * 37 + y * 11) % 256);
                                                  return Rgb(level, level, level);
                                                })
                                    : Smooth(size.columns, size.rows);
    TempDir dir;
    const std::string rgb = dir.File("source.rgb"), theirs = dir.File("theirs.yuv"),
                      ours = dir.File("ours.yuv"), back = dir.File("back.rgb");
    WriteBytes(rgb, Samples(source.get()));
    const std::size_t chroma = ((size.columns + 1) / 2) * ((size.rows + 1) / 2);
    const std::size_t frame = size.columns * size.rows + 2 * chroma;
    const std::string raw = "ffmpeg -loglevel error -y -f rawvideo -s " + geometry;
    // What ffmpeg makes of a file of planes, as RGB samples.
    const auto ffmpeg_read = [&](const std::string &planes)
    {
      EXPECT_TRUE(raster_oracle::RunShell(raw + " -pix_fmt yuv420p -i " + planes +
                                          " -vf scale=in_range=full -pix_fmt rgb24 -f rawvideo " +
                                          back));
      return coder_fixtures::ReadBytes(back);
    };
    const auto our_read = [&](const std::string &planes)
    {
      ScopedException exception;
      ImageListPtr read(
          ReadMemory(ReadYUVImage, ReadBytes(planes).text(), {geometry.c_str(), "2x2"}, exception));
      EXPECT_EQ(exception.reason(), "");
      if (read == nullptr)
        return Bytes{};
      EXPECT_EQ(GetImageListLength(read.get()), 1u);
      return Samples(read.get());
    };
    ASSERT_TRUE(raster_oracle::RunShell(raw + " -pix_fmt rgb24 -i " + rgb +
                                        " -vf scale=out_range=full -pix_fmt yuv420p -f rawvideo " +
                                        theirs));
    ASSERT_EQ(ReadBytes(theirs).size(), frame);
    EXPECT_LE(MaximumDifference(our_read(theirs), ffmpeg_read(theirs)), size.tolerance);
    ASSERT_TRUE(WritePath(WriteYUVImage, source.get(), ours, {nullptr, "2x2"}));
    ASSERT_EQ(ReadBytes(ours).size(), frame);
    const Bytes ours_back = our_read(ours);
    EXPECT_LE(MaximumDifference(ours_back, Samples(source.get())), size.tolerance);
    EXPECT_LE(MaximumDifference(ffmpeg_read(ours), ours_back), size.tolerance);
  }
}

TEST(UYVYCoder, PairsShareColour)
{
  // 4x2 from 16 bytes: mid-gray chroma keeps Y as the gray level.
  const std::string bytes = "\x80\x10\x80\x20\x80\x30\x80\x40"
                            "\x80\x50\x80\x60\x80\x70\x80\x80";
  ScopedException exception;
  Options o("memory", "UYVY");
  o.info->blob = const_cast<char *>(bytes.data());
  o.info->length = bytes.size();
  CloneString(&o.info->size, "4x2");
  ImagePtr image(ReadUYVYImage(o.info, exception.get()));
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.reason(), "");
  EXPECT_EQ(image->colorspace, RGBColorspace);
  // The colourspace transform rounds each way within one level.
  EXPECT_NEAR(AcquireOnePixel(image.get(), 1, 0, exception.get()).red, 0x20, 1);
  EXPECT_NEAR(AcquireOnePixel(image.get(), 3, 1, exception.get()).green, 0x80, 1);
  // Round trip of a smooth picture, and the pair that spans two rows of an
  // odd width.
  for (const unsigned long columns : {8UL, 5UL})
  {
    ImageListPtr source = Smooth(columns, 3);
    TempDir path_dir;
    const std::string path = path_dir.File("path.uyvy");
    ASSERT_TRUE(WritePath(WriteUYVYImage, source.get(), path, {}));
    const std::string written = ReadBytes(path).text();
    EXPECT_EQ(written.size(), columns * 3 / 2 * 4);
    if (columns == 8)
    {
      Options r(path, "UYVY");
      CloneString(&r.info->size, "8x3");
      ImagePtr read(ReadUYVYImage(r.info, exception.get()));
      ASSERT_NE(read, nullptr) << exception.reason();
      EXPECT_LE(MaximumDifference(source.get(), read.get()), 8);
    }
  }
}
} // namespace
