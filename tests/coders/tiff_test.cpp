// TIFF coder: round trips of every layout the writer chooses, the tags it
// writes (checked with libtiff), pages and pyramids, the reader's colormaps
// and methods on files made with libtiff and tiffcp, interchange with Pillow,
// and broken files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <sys/resource.h>
#include <tiffio.h>

#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/byte_words.h"
#include "tests/common/child_process.h"
#include "tests/common/scoped_env.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace tiff_test
{

using namespace coder_fixtures;
using coder_fixtures::Bytes;
using namespace std::string_literals;

namespace
{
// A black-and-white PseudoClass image: entry 0 black, entry 1 white.
ImageListPtr MakeBilevel(unsigned long columns, unsigned long rows)
{
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = rows;
  if (!AllocateImageColormap(image.get(), 2))
    return nullptr;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1);
    IndexPacket *indexes = GetIndexes(image.get());
    for (unsigned long x = 0; x < columns; x++)
    {
      indexes[x] = ((x / 3 + y) % 2) != 0 ? 1 : 0;
      q[x] = image->colormap[indexes[x]];
    }
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  return image;
}

// Tags of one directory of a file, read with libtiff itself.
struct Directory
{
  uint32_t width = 0, height = 0, rows_per_strip = 0, subfile = 0;
  uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, page = 0, pages = 0;
  uint32_t photoshop_length = 0;
  std::string photoshop;
};

std::vector<Directory> ReadDirectories(const std::string &path)
{
  std::vector<Directory> directories;
  TIFF *tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr)
    return directories;
  do
  {
    Directory d;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &d.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &d.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &d.rows_per_strip);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SUBFILETYPE, &d.subfile);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &d.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &d.photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &d.compression);
    TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &d.page, &d.pages);
    void *data = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_PHOTOSHOP, &d.photoshop_length, &data) == 1)
      d.photoshop.assign(static_cast<const char *>(data), d.photoshop_length);
    directories.push_back(d);
  } while (TIFFReadDirectory(tiff) == 1);
  TIFFClose(tiff);
  return directories;
}

class TIFFCoder : public ::testing::Test
{
protected:
  ImageListPtr Read(const std::string &path,
                    const std::function<void(ImageInfo *)> &adjust = nullptr)
  {
    return Decode("TIFF", ReadBytes(path), exception_.get(), adjust);
  }

  ScopedException exception_;
  TempDir dir_;
};

// Every kind of image comes back pixel-equal from every lossless coding.
TEST_F(TIFFCoder, RoundTripsEveryKindAndLosslessCoding)
{
  const CompressionType codings[] = {NoCompression, LZWCompression, ZipCompression, RLECompression};
  for (Kind kind : {Kind::Pseudo, Kind::PseudoMatte, Kind::Direct, Kind::DirectMatte, Kind::CMYK,
                    Kind::CMYKMatte})
    for (CompressionType coding : codings)
    {
      SCOPED_TRACE(std::string(KindName(kind)) + " " + std::to_string(coding));
      ImageListPtr image = MakeImage(37, 11, kind);
      const std::string path = dir_.File("kind.tif");
      ASSERT_TRUE(EncodeToFile("TIFF", image.get(), path,
                               [&](ImageInfo *info) { info->compression = coding; }));
      ASSERT_TRUE(RunTool("tiffinfo -D " + path + " >/dev/null"));
      ImageListPtr back = Read(path);
      ASSERT_NE(back, nullptr) << exception_.reason();
      EXPECT_EQ(back->matte, image->matte);
      EXPECT_EQ(back->colorspace == CMYKColorspace, kind == Kind::CMYK || kind == Kind::CMYKMatte);
      EXPECT_TRUE(SamePixels(image.get(), back.get()));
    }
}

// The same files read from bytes in memory, by name from a file too small to
// be mapped, from one large enough to be mapped, and through gzip: libtiff
// decodes strips where the bytes already lie in memory and reads them through
// the blob otherwise, with the same pixels.
TEST_F(TIFFCoder, ReadsAlikeFromMemoryFilesAndStreams)
{
  for (const unsigned long columns : {23ul, 240ul})
    for (const CompressionType coding : {NoCompression, LZWCompression})
    {
      SCOPED_TRACE(std::to_string(columns) + " " + std::to_string(coding));
      ImageListPtr image = MakeList(columns, 160, 2, Kind::DirectMatte);
      const std::string path = dir_.File("read" + std::to_string(columns) + ".tif");
      ASSERT_TRUE(EncodeToFile("TIFF", image.get(), path,
                               [&](ImageInfo *info) { info->compression = coding; }));
      if (coding == NoCompression)
      {
        EXPECT_EQ(ReadBytes(path).size() > 65536, columns > 100);
      }
      for (const std::string &name : CompressedCopies(path, {"gzip"}))
      {
        SCOPED_TRACE(name);
        ScopedException exception;
        ImageListPtr named = ReadNamed(name, exception.get());
        ImageListPtr from_memory = Read(path);
        ASSERT_NE(named, nullptr) << exception.reason();
        ASSERT_NE(from_memory, nullptr) << exception_.reason();
        ASSERT_EQ(GetImageListLength(named.get()), 2u);
        ASSERT_EQ(GetImageListLength(from_memory.get()), 2u);
        for (const Image *a = image.get(), *b = named.get(), *c = from_memory.get(); a != nullptr;
             a = a->next, b = b->next, c = c->next)
        {
          EXPECT_TRUE(SamePixels(a, b));
          EXPECT_TRUE(SamePixels(a, c));
        }
      }
    }
}

// A black-and-white image is written MINISWHITE, 1 bit, Group 4, one strip,
// with black as 1 bits; it reads back as a two-entry colormap.
TEST_F(TIFFCoder, BilevelIsMinIsWhiteGroup4InOneStrip)
{
  ImageListPtr image = MakeBilevel(21, 9);
  ASSERT_NE(image, nullptr);
  const std::string path = dir_.File("bw.tif");
  ASSERT_TRUE(EncodeToFile("TIFF", image.get(), path)) << image->exception.reason;
  const std::vector<Directory> d = ReadDirectories(path);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].photometric, PHOTOMETRIC_MINISWHITE);
  EXPECT_EQ(d[0].bits, 1);
  EXPECT_EQ(d[0].compression, COMPRESSION_CCITTFAX4);
  EXPECT_EQ(d[0].rows_per_strip, 9u);
  // tiffcp to an uncompressed copy shows the bits: pixel 0 (black) is a 1.
  ASSERT_TRUE(RunTool("tiffcp -c none " + path + " " + dir_.File("raw.tif")));
  TIFF *tiff = TIFFOpen(dir_.File("raw.tif").c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  unsigned char row[8] = {};
  ASSERT_EQ(TIFFReadScanline(tiff, row, 0, 0), 1);
  TIFFClose(tiff);
  EXPECT_EQ(row[0] & 0xe0, 0xe0); // x 0..2 black
  EXPECT_EQ(row[0] & 0x1c, 0x00); // x 3..5 white
  ImageListPtr back = Read(path);
  ASSERT_NE(back, nullptr) << exception_.reason();
  EXPECT_EQ(back->storage_class, PseudoClass);
  EXPECT_EQ(back->colors, 2u);
  EXPECT_EQ(back->colormap[0].red, 255); // MINISWHITE: entry 0 white
  EXPECT_EQ(back->colormap[1].red, 0);
  EXPECT_EQ(PixelDigest(back.get()), PixelDigest(image.get()));
}

// JPEG strips hold the next multiple of 16 above 8192 / scanline rows.
TEST_F(TIFFCoder, JPEGRowsPerStrip)
{
  struct Case
  {
    unsigned long columns;
    bool gray;
    uint32_t rows_per_strip;
  } cases[] = {{1000, false, 16}, {512, true, 32}};
  for (const Case &c : cases)
  {
    ImageListPtr image =
        c.gray
            ? MakeImage(c.columns, 40, [](unsigned long x, unsigned long) { return Rgb(x, x, x); })
            : MakeImage(c.columns, 40, PhotoPixel);
    const std::string path = dir_.File("jpeg.tif");
    ASSERT_TRUE(EncodeToFile("TIFF", image.get(), path,
                             [](ImageInfo *info) { info->compression = JPEGCompression; }));
    const std::vector<Directory> d = ReadDirectories(path);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].compression, COMPRESSION_JPEG);
    EXPECT_EQ(d[0].rows_per_strip, c.rows_per_strip);
    ImageListPtr back = Read(path);
    ASSERT_NE(back, nullptr) << exception_.reason();
    const Bytes a = Samples(image.get()), b = Samples(back.get());
    ASSERT_EQ(a.size(), b.size());
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); i++)
      worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    EXPECT_LT(worst, 40);
  }
}

// A three-image list: NewSubfileType page everywhere, PageNumber where the
// scene is not 0; the range [1] reads the second page alone.
TEST_F(TIFFCoder, PagesAndSceneRange)
{
  ImageListPtr list = MakeList(8, 5, 3, Kind::Direct);
  const std::string path = dir_.File("pages.tif");
  ASSERT_TRUE(EncodeToFile("TIFF", list.get(), path)) << list->exception.reason;
  const std::vector<Directory> d = ReadDirectories(path);
  ASSERT_EQ(d.size(), 3u);
  for (unsigned i = 0; i < 3; i++)
  {
    EXPECT_EQ(d[i].subfile, static_cast<uint32_t>(FILETYPE_PAGE));
    EXPECT_EQ(d[i].page, i);
    EXPECT_EQ(d[i].pages, i == 0 ? 0 : 3);
  }
  ImageListPtr all = Read(path);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(GetImageListLength(all.get()), 3u);
  ImageListPtr second = Read(path,
                             [](ImageInfo *info)
                             {
                               info->subimage = 1;
                               info->subrange = 1;
                             });
  ASSERT_NE(second, nullptr) << exception_.reason();
  EXPECT_EQ(GetImageListLength(second.get()), 1u);
  EXPECT_EQ(second->scene, 1u);
  EXPECT_TRUE(SamePixels(GetImageFromList(list.get(), 1), second.get()));
  ImageListPtr beyond = Read(path,
                             [](ImageInfo *info)
                             {
                               info->subimage = 5;
                               info->subrange = 1;
                             });
  EXPECT_EQ(beyond, nullptr);
  EXPECT_EQ(exception_.reason(), "UnableToReadSubimage");
}

// A name that asks for compression gets a compressed TIFF, as other formats
// do (before, the write failed with "No such file or directory" and wrote
// nothing): gzip and bzip2 give back a file libtiff reads with every page, and
// the compressed file reads back by its name. The write goes through the
// dispatch, which hands the encoder a file it can seek in.
TEST_F(TIFFCoder, CompressedNamesAreWrittenCompressed)
{
  ImageListPtr list = MakeList(8, 5, 3, Kind::Direct);
  for (const std::string compressor : {"gzip", "bzip2"})
  {
    SCOPED_TRACE(compressor);
    const std::string path = dir_.File(compressor == "gzip" ? "pages.tif.gz" : "pages.tif.bz2");
    ImageInfoPtr info = NewImageInfo();
    ScopedException written;
    ASSERT_TRUE(WriteImages(info.get(), list.get(), path.c_str(), written.get()))
        << written.reason();
    const std::string plain = dir_.File("plain.tif");
    ASSERT_TRUE(RunTool(compressor + " -dc " + path + " > " + plain));
    EXPECT_EQ(ReadDirectories(plain).size(), 3u);
    ScopedException exception;
    ImageListPtr back = ReadNamed(path, exception.get());
    ASSERT_NE(back, nullptr) << exception.reason();
    ASSERT_EQ(GetImageListLength(back.get()), 3u);
    for (const Image *a = list.get(), *b = back.get(); a != nullptr; a = a->next, b = b->next)
      EXPECT_TRUE(SamePixels(a, b));
  }
}

// The pyramid halves until a side is 64 or fewer; levels after the first are
// marked reduced-resolution.
TEST_F(TIFFCoder, PyramidLevels)
{
  struct Case
  {
    unsigned long columns, rows;
    std::vector<std::pair<uint32_t, uint32_t>> levels;
  } cases[] = {{1000, 800, {{1000, 800}, {500, 400}, {250, 200}, {125, 100}, {62, 50}}},
               {100, 100, {{100, 100}, {50, 50}}}};
  for (const Case &c : cases)
  {
    ImageListPtr image = MakeImage(c.columns, c.rows, PhotoPixel);
    const std::string path = dir_.File("pyramid.tif");
    ASSERT_TRUE(EncodeToFile("PTIF", image.get(), path)) << image->exception.reason;
    const std::vector<Directory> d = ReadDirectories(path);
    ASSERT_EQ(d.size(), c.levels.size());
    for (std::size_t i = 0; i < d.size(); i++)
    {
      EXPECT_EQ(d[i].width, c.levels[i].first);
      EXPECT_EQ(d[i].height, c.levels[i].second);
      EXPECT_EQ(d[i].subfile, i == 0 ? 0u : static_cast<uint32_t>(FILETYPE_REDUCEDIMAGE));
    }
    EXPECT_EQ(image->columns, c.columns); // the caller's image is kept
  }
}

// Text attributes and profiles survive; an odd IPTC profile is padded.
TEST_F(TIFFCoder, AttributesAndProfiles)
{
  ImageListPtr image = MakeImage(6, 4, PhotoPixel);
  ASSERT_TRUE(SetImageAttribute(image.get(), "comment", "100% %w @file"));
  ASSERT_TRUE(SetImageAttribute(image.get(), "artist", "Ann"));
  ASSERT_TRUE(SetImageAttribute(image.get(), "kodak-33423", "private"));
  const unsigned char iptc[7] = {'8', 'B', 'I', 'M', 1, 2, 3};
  image->iptc_profile.info = static_cast<unsigned char *>(AcquireMemory(7));
  std::memcpy(image->iptc_profile.info, iptc, 7);
  image->iptc_profile.length = 7;
  image->x_resolution = 300;
  image->y_resolution = 150;
  image->units = PixelsPerInchResolution;
  const std::string path = dir_.File("text.tif");
  ASSERT_TRUE(EncodeToFile("TIFF", image.get(), path)) << image->exception.reason;
  EXPECT_EQ(image->exception.severity, UndefinedException) << image->exception.reason;
  const std::vector<Directory> d = ReadDirectories(path);
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(d[0].photoshop_length, 8u);
  EXPECT_EQ(d[0].photoshop, std::string("8BIM\1\2\3\0", 8));
  ImageListPtr back = Read(path);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(GetImageAttribute(back.get(), "comment")->value, "100% %w @file");
  EXPECT_STREQ(GetImageAttribute(back.get(), "artist")->value, "Ann");
  EXPECT_STREQ(GetImageAttribute(back.get(), "kodak-33423")->value, "private");
  EXPECT_NE(GetImageAttribute(back.get(), "software"), nullptr);
  EXPECT_EQ(back->x_resolution, 300);
  EXPECT_EQ(back->y_resolution, 150);
  EXPECT_EQ(back->units, PixelsPerInchResolution);
  ASSERT_EQ(back->iptc_profile.length, 8u);
}

// Files made with libtiff: gray ramps, palettes of 8- and 16-bit values,
// 2-bit rows, CIELAB refused.
TEST_F(TIFFCoder, ColormapsFromLibtiff)
{
  const auto write = [&](const std::string &path, uint16_t photometric, uint16_t bits,
                         uint32_t width, const std::vector<unsigned char> &row, uint16_t top)
  {
    TIFF *tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, photometric == PHOTOMETRIC_CIELAB ? 3 : 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
    std::vector<uint16_t> map(1u << bits, 0);
    if (photometric == PHOTOMETRIC_PALETTE)
    {
      map[1] = top;
      TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    std::vector<unsigned char> data(row);
    TIFFWriteScanline(tiff, data.data(), 0, 0);
    TIFFClose(tiff);
  };
  const std::string path = dir_.File("map.tif");
  // 8-bit-valued palette: 255 reads as 254; 16-bit: 65535 as 255.
  for (auto [top, expected] : {std::pair<uint16_t, int>{255, 254}, {65535, 255}})
  {
    write(path, PHOTOMETRIC_PALETTE, 8, 2, {0, 1}, top);
    ImageListPtr image = Read(path);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->storage_class, PseudoClass);
    EXPECT_EQ(image->colormap[1].red, expected);
  }
  // 2-bit gray of width 6: the second byte's top two fields are the last samples.
  write(path, PHOTOMETRIC_MINISBLACK, 2, 6, {0x1b, 0xe0}, 0);
  ImageListPtr gray = Read(path);
  ASSERT_NE(gray, nullptr);
  ASSERT_EQ(gray->colors, 4u);
  const Bytes samples = Samples(gray.get());
  const int expected[6] = {0, 85, 170, 255, 255, 170};
  for (int x = 0; x < 6; x++)
    EXPECT_EQ(samples[3 * x], expected[x]) << x;
  write(path, PHOTOMETRIC_CIELAB, 8, 2, {0, 0, 0, 0, 0, 0}, 0);
  EXPECT_EQ(Read(path), nullptr);
  EXPECT_EQ(exception_.reason(), "UnableToReadCIELABImages");
}

// tiffcp's layouts read pixel-equal: tiles of 64x64 on 100x100, separate
// planes, every lossless coding, one strip of 2^32 - 1 rows.
TEST_F(TIFFCoder, ReadsTiffcpLayouts)
{
  ImageListPtr image = MakeImage(100, 100, Kind::DirectMatte);
  const std::string source = dir_.File("source.tif");
  ASSERT_TRUE(EncodeToFile("TIFF", image.get(), source)) << image->exception.reason;
  const char *options[] = {"-t -w 64 -l 64", "-t -w 64 -l 64 -c lzw", "-p separate", "-c zip",
                           "-c packbits",    "-r 4294967295",         "-c lzw:2"};
  for (const char *option : options)
  {
    SCOPED_TRACE(option);
    const std::string path = dir_.File("copy.tif");
    ASSERT_TRUE(RunTool(std::string("tiffcp ") + option + " " + source + " " + path));
    ImageListPtr back = Read(path);
    ASSERT_NE(back, nullptr) << exception_.reason();
    EXPECT_TRUE(SamePixels(image.get(), back.get()));
  }
}

// A width x height strip file of libtiff's own writing: samples of bits
// each (a pattern that uses every value), one or three per pixel; palettes
// get a map of distinct colours.
void WriteStripTIFF(const std::string &path, uint16_t photometric, uint16_t bits, uint16_t samples,
                    uint32_t width, uint32_t height)
{
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 4);
  const unsigned levels = 1u << bits;
  std::vector<uint16_t> red(levels), green(levels), blue(levels);
  for (unsigned i = 0; i < levels; i++)
  {
    red[i] = static_cast<uint16_t>(i * 65535 / (levels - 1));
    green[i] = static_cast<uint16_t>((levels - 1 - i) * 65535 / (levels - 1));
    blue[i] = static_cast<uint16_t>((i * 7 % levels) * 65535 / (levels - 1));
  }
  if (photometric == PHOTOMETRIC_PALETTE)
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  std::vector<unsigned char> row(TIFFScanlineSize(tiff));
  for (uint32_t y = 0; y < height; y++)
  {
    std::fill(row.begin(), row.end(), 0);
    for (uint32_t i = 0; i < width * samples; i++)
    {
      const unsigned value = (i * 5 + y * 3 + i / samples) % levels;
      const std::size_t bit = static_cast<std::size_t>(i) * bits;
      if (bits == 8)
        row[i] = static_cast<unsigned char>(value);
      else
        row[bit / 8] |= static_cast<unsigned char>(value << (8 - bits - bit % 8));
    }
    ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
  }
  TIFFClose(tiff);
}

// Points the first strip or tile offset of a classic little-endian file
// (tiffcp's on this machine) past its end.
void BreakFirstOffset(Bytes *file)
{
  auto get = [&](std::size_t at, int size)
  {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; i--)
      v = v << 8 | (*file)[at + i];
    return v;
  };
  ASSERT_EQ((*file)[0], 'I');
  const std::uint32_t ifd = get(4, 4);
  for (std::uint32_t e = 0; e < get(ifd, 2); e++)
  {
    const std::size_t entry = ifd + 2 + 12 * e;
    const std::uint32_t tag = get(entry, 2);
    if (tag != TIFFTAG_STRIPOFFSETS && tag != TIFFTAG_TILEOFFSETS)
      continue;
    ASSERT_EQ(get(entry + 2, 2), TIFF_LONG);
    const std::size_t at = get(entry + 4, 4) == 1 ? entry + 8 : get(entry + 8, 4);
    for (int i = 0; i < 4; i++)
      (*file)[at + i] = static_cast<unsigned char>((file->size() + 1000) >> (8 * i));
    return;
  }
  ADD_FAILURE() << "no offsets";
}

// Small uncompressed tiled files of tiffcp (palettes, bilevel, 2- and 4-bit
// gray, separate planes: the kinds libtiff's RGBA interface decodes) read as
// their strip sources by name, from a FILE* and from memory; a file whose
// pixels libtiff cannot decode at all fails instead of coming back black.
TEST_F(TIFFCoder, SmallTiledFilesReadAlikeEverywhere)
{
  struct Case
  {
    const char *name;
    uint16_t photometric, bits, samples;
    const char *tiffcp;
  } cases[] = {
      {"palette 8", PHOTOMETRIC_PALETTE, 8, 1, "-t -w 16 -l 16"},
      {"palette 4", PHOTOMETRIC_PALETTE, 4, 1, "-t -w 16 -l 16"},
      {"bilevel", PHOTOMETRIC_MINISBLACK, 1, 1, "-t -w 16 -l 16"},
      {"gray 2", PHOTOMETRIC_MINISBLACK, 2, 1, "-t -w 16 -l 16"},
      {"gray 4 min-is-white", PHOTOMETRIC_MINISWHITE, 4, 1, "-t -w 16 -l 16"},
      {"rgb separate planes", PHOTOMETRIC_RGB, 8, 3, "-p separate -t -w 16 -l 16"},
      {"rgb tiles", PHOTOMETRIC_RGB, 8, 3, "-t -w 16 -l 16"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string strips = dir_.File("strips.tif"), tiles = dir_.File("tiles.tif");
    WriteStripTIFF(strips, c.photometric, c.bits, c.samples, 40, 21);
    ASSERT_TRUE(RunTool(std::string("tiffcp -c none ") + c.tiffcp + " " + strips + " " + tiles));
    ASSERT_LE(ReadBytes(tiles).size(), 65536u);
    ImageListPtr reference = Read(strips);
    ASSERT_NE(reference, nullptr) << exception_.reason();
    {
      ScopedException exception;
      ImageListPtr named = ReadNamed(tiles, exception.get());
      ASSERT_NE(named, nullptr) << exception.reason();
      EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
      EXPECT_TRUE(SamePixels(named.get(), reference.get()));
    }
    {
      std::FILE *file = std::fopen(tiles.c_str(), "rb");
      ASSERT_NE(file, nullptr);
      ImageInfoPtr info = NewImageInfo();
      CopyFixedText(info->filename, tiles);
      info->file = file;
      ScopedException exception;
      ImageListPtr streamed(ReadImage(info.get(), exception.get()));
      std::fclose(file);
      ASSERT_NE(streamed, nullptr) << exception.reason();
      EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
      EXPECT_TRUE(SamePixels(streamed.get(), reference.get()));
    }
    ImageListPtr from_memory = Read(tiles);
    ASSERT_NE(from_memory, nullptr) << exception_.reason();
    EXPECT_TRUE(SamePixels(from_memory.get(), reference.get()));
    // The first tile (or strip) lies past the end of the file.
    for (const std::string *path : {&tiles, &strips})
    {
      Bytes broken = ReadBytes(*path);
      BreakFirstOffset(&broken);
      WriteBytes(dir_.File("broken.tif"), broken);
      ScopedException exception;
      EXPECT_EQ(ReadNamed(dir_.File("broken.tif"), exception.get()), nullptr);
      EXPECT_GE(exception.record.severity, ErrorException);
    }
  }
}

// Pillow's files read to Pillow's pixels, and Pillow reads ours to the same.
TEST_F(TIFFCoder, InterchangeWithPillow)
{
  if (!RunTool("/usr/bin/python3 -c 'import PIL'"))
    GTEST_SKIP() << "Pillow missing";
  const std::string script = dir_.File("peer.py");
  WriteBytes(script, R"(import sys
from PIL import Image
mode, path = sys.argv[1], sys.argv[2]
if mode == 'write':
    out = sys.argv[3]
    w, h = 45, 23
    rgb = Image.new('RGB', (w, h))
    rgb.putdata([((x * 5) % 256, (y * 11) % 256, (x * y) % 256) for y in range(h) for x in range(w)])
    rgba = rgb.copy(); rgba.putalpha(Image.new('L', (w, h), 77))
    gray16 = Image.new('I;16', (w, h)); gray16.putdata([x * 1400 + y for y in range(h) for x in range(w)])
    files = [('rgb_none', rgb, {}), ('rgb_lzw', rgb, {'compression': 'tiff_lzw'}),
             ('rgb_deflate', rgb, {'compression': 'tiff_adobe_deflate'}),
             ('rgb_packbits', rgb, {'compression': 'packbits'}), ('rgba', rgba, {}),
             ('gray', rgb.convert('L'), {}), ('gray16', gray16, {}),
             ('palette', rgb.convert('P'), {}), ('bilevel', rgb.convert('1'), {}),
             ('g3', rgb.convert('1'), {'compression': 'group3'}),
             ('g4', rgb.convert('1'), {'compression': 'group4'}),
             ('jpeg', rgb, {'compression': 'jpeg', 'quality': 95})]
    for name, im, kw in files:
        im.save(out + '/' + name + '.tif', **kw)
    rgb.save(out + '/pages.tif', save_all=True, append_images=[rgb.convert('L'), rgba])
else:
    im = Image.open(path)
    frames = []
    try:
        while True:
            f = im.convert('RGBA') if im.mode != 'I;16' else im.convert('I').point(lambda v: v * (1 / 257)).convert('L').convert('RGBA')
            frames.append(f.tobytes())
            im.seek(im.tell() + 1)
    except EOFError:
        pass
    sys.stdout.buffer.write(b''.join(frames))
)");
  ASSERT_TRUE(RunTool("/usr/bin/python3 " + script + " write - " + dir_.File("")));
  const auto pillow_pixels = [&](const std::string &path)
  {
    const std::string out = dir_.File("pixels.raw");
    EXPECT_TRUE(RunTool("/usr/bin/python3 " + script + " read " + path + " > " + out));
    return ReadBytes(out);
  };
  const auto our_pixels = [&](Image *list)
  {
    Bytes all;
    for (Image *p = list; p != nullptr; p = p->next)
    {
      const Bytes b = Samples(p, true);
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  };
  for (const char *name : {"rgb_none", "rgb_lzw", "rgb_deflate", "rgb_packbits", "rgba", "gray",
                           "gray16", "palette", "bilevel", "g3", "g4", "jpeg", "pages"})
  {
    SCOPED_TRACE(name);
    const std::string path = dir_.File(std::string(name) + ".tif");
    ImageListPtr image = Read(path);
    ASSERT_NE(image, nullptr) << exception_.reason();
    const Bytes ours = our_pixels(image.get());
    const Bytes theirs = pillow_pixels(path);
    ASSERT_EQ(ours.size(), theirs.size());
    const auto worst = [](const Bytes &a, const Bytes &b)
    {
      int most = a.size() == b.size() ? 0 : 256;
      for (std::size_t i = 0; i < a.size() && i < b.size(); i++)
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
      return most;
    };
    const bool jpeg = std::string(name) == "jpeg";
    // Pillow rounds 16-bit samples where we truncate; JPEG decoders differ.
    EXPECT_LE(worst(ours, theirs), jpeg ? 8 : std::string(name) == "gray16" ? 1 : 0);
    // Written back by us, the file reads the same in Pillow (JPEG is coded
    // again, so only nearly).
    const std::string ours_path = dir_.File("ours.tif");
    ASSERT_TRUE(EncodeToFile("TIFF", image.get(), ours_path));
    ASSERT_TRUE(RunTool("tiffinfo -D " + ours_path + " >/dev/null"));
    EXPECT_LE(worst(pillow_pixels(ours_path), ours), jpeg ? 40 : 0);
  }
}

// One file of contiguous samples written with libtiff: photometric, bits and
// samples per pixel, and the extra samples it declares.
struct SampleFile
{
  const char *name;
  uint16_t photometric, bits, samples;
  std::vector<uint16_t> extra;
};

// Sample s of pixel (x, y), at 8 or 16 bits.
unsigned SampleValue(unsigned x, unsigned y, unsigned s, unsigned bits)
{
  return bits == 8 ? (x * 7 + y * 31 + s * 50) & 0xFF : (x * 1777 + y * 313 + s * 9001) & 0xFFFF;
}

void WriteSampleFile(const std::string &path, const SampleFile &file, unsigned columns,
                     unsigned rows)
{
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, columns);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, file.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, file.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, file.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
  if (!file.extra.empty())
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(file.extra.size()),
                 file.extra.data());
  std::vector<unsigned char> row(columns * file.samples * (file.bits / 8));
  for (unsigned y = 0; y < rows; y++)
  {
    for (unsigned x = 0; x < columns; x++)
      for (unsigned s = 0; s < file.samples; s++)
      {
        const unsigned v = SampleValue(x, y, s, file.bits), i = x * file.samples + s;
        if (file.bits == 8)
          row[i] = static_cast<unsigned char>(v);
        else
        {
          const uint16_t wide = static_cast<uint16_t>(v);
          std::memcpy(&row[2 * i], &wide, 2);
        }
      }
    ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
  }
  TIFFClose(tiff);
}

// Contiguous 8- and 16-bit samples of every kind the reader converts apart
// (the 8-bit RGB and RGBA shuffles, extra samples that are not alpha, gray
// with and without alpha, CMYK with alpha in the indexes) read to the values
// of their samples, at a width that ends off the shuffles' four-pixel steps.
TEST_F(TIFFCoder, ContiguousSamplesOfEveryKind)
{
  const SampleFile files[] = {
      {"rgb8", PHOTOMETRIC_RGB, 8, 3, {}},
      {"rgba8", PHOTOMETRIC_RGB, 8, 4, {EXTRASAMPLE_UNASSALPHA}},
      {"rgba8 + extra", PHOTOMETRIC_RGB, 8, 5, {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED}},
      {"rgb16", PHOTOMETRIC_RGB, 16, 3, {}},
      {"rgba16", PHOTOMETRIC_RGB, 16, 4, {EXTRASAMPLE_UNASSALPHA}},
      {"white gray8 + 2 extra",
       PHOTOMETRIC_MINISWHITE,
       8,
       3,
       {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED}},
      {"gray16 + alpha + 2 extra",
       PHOTOMETRIC_MINISBLACK,
       16,
       4,
       {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED}},
      {"cmyka8", PHOTOMETRIC_SEPARATED, 8, 5, {EXTRASAMPLE_UNASSALPHA}},
  };
  constexpr unsigned kColumns = 23, kRows = 5;
  for (const SampleFile &file : files)
  {
    SCOPED_TRACE(file.name);
    const std::string path = dir_.File("samples.tif");
    WriteSampleFile(path, file, kColumns, kRows);
    ImageListPtr image = Read(path);
    ASSERT_NE(image, nullptr) << exception_.reason();
    const bool gray =
        file.photometric != PHOTOMETRIC_RGB && file.photometric != PHOTOMETRIC_SEPARATED;
    const bool cmyk = file.photometric == PHOTOMETRIC_SEPARATED;
    const unsigned colors = gray ? 1 : cmyk ? 4 : 3;
    // Four samples and more (five for CMYK) hold alpha.
    const bool matte = file.samples >= (cmyk ? 5U : 4U);
    EXPECT_EQ(image->matte != 0, matte);
    const auto level = [&](unsigned x, unsigned y, unsigned s)
    {
      const unsigned v = SampleValue(x, y, s, file.bits);
      return static_cast<Quantum>(file.bits == 8 ? v : v / 257);
    };
    for (unsigned y = 0; y < kRows; y++)
    {
      const PixelPacket *p = AcquireImagePixels(image.get(), 0, y, kColumns, 1, &image->exception);
      ASSERT_NE(p, nullptr);
      const IndexPacket *indexes = GetIndexes(image.get());
      for (unsigned x = 0; x < kColumns; x++)
      {
        PixelPacket want{level(x, y, 2), level(x, y, 1), level(x, y, 0),
                         cmyk ? level(x, y, 3) : Quantum{FullyOpaque}};
        if (gray)
        {
          Quantum g = level(x, y, 0);
          if (file.photometric == PHOTOMETRIC_MINISWHITE)
            g = static_cast<Quantum>(MaxSample - g);
          want = PixelPacket{g, g, g, FullyOpaque};
        }
        if (matte && !cmyk)
          want.opacity = static_cast<Quantum>(MaxSample - level(x, y, colors));
        ASSERT_EQ(std::memcmp(&p[x], &want, sizeof(want)), 0) << x << "," << y;
        if (cmyk)
        {
          ASSERT_NE(indexes, nullptr);
          ASSERT_EQ(indexes[x], MaxSample - level(x, y, 4)) << x << "," << y;
        }
      }
    }
  }
}

// Straight colour and alpha of one sample of a test picture at bits (8 or
// 16), chosen so that premultiplying is exact: alpha divides the largest
// sample value, and the colour is a whole multiple of that value / alpha.
struct AlphaSample
{
  unsigned colour, alpha;
};

AlphaSample AlphaSampleAt(unsigned x, unsigned y, unsigned s, unsigned bits)
{
  static const unsigned alphas8[] = {255, 85, 51, 17, 15, 5, 3, 1, 0};
  static const unsigned alphas16[] = {65535, 21845, 771, 257, 255, 3, 1, 0};
  const unsigned maximum = bits == 8 ? 255 : 65535;
  const unsigned at = x + 3 * y;
  const unsigned alpha =
      bits == 8 ? alphas8[at % std::size(alphas8)] : alphas16[at % std::size(alphas16)];
  if (alpha == 0)
    return {0, 0};
  const unsigned k = (x * 7 + y * 5 + s * 3) % (alpha + 1);
  return {k * (maximum / alpha), alpha};
}

// A file of gray or RGB samples with one extra sample of alpha, written with
// libtiff in strips of 3 rows or tiles of 16x16, contiguous or in separate
// planes: associated alpha stores the colours premultiplied, unassociated
// alpha straight.
void WriteAlphaFile(const std::string &path, uint16_t photometric, uint16_t bits, uint16_t extra,
                    uint16_t planar, bool tiled, unsigned columns, unsigned rows)
{
  const unsigned colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
  const uint16_t samples = static_cast<uint16_t>(colours + 1);
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, columns);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, planar);
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  constexpr unsigned kTile = 16, kStripRows = 3;
  if (tiled)
  {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTile);
  }
  else
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kStripRows);
  const unsigned maximum = bits == 8 ? 255 : 65535;
  // A piece (strip or tile) holds every sample of its pixels, or one plane's.
  const bool separate = planar == PLANARCONFIG_SEPARATE;
  const unsigned step = separate ? 1 : samples;
  const unsigned width = tiled ? kTile : columns, height = tiled ? kTile : kStripRows;
  std::vector<unsigned char> piece(width * height * step * (bits / 8));
  for (unsigned plane = 0; plane < (separate ? samples : 1U); plane++)
    for (unsigned top = 0; top < rows; top += height)
      for (unsigned left = 0; left < columns; left += width)
      {
        std::fill(piece.begin(), piece.end(), 0);
        for (unsigned y = top; y < std::min(rows, top + height); y++)
          for (unsigned x = left; x < std::min(columns, left + width); x++)
            for (unsigned s = separate ? plane : 0; s < (separate ? plane + 1 : samples); s++)
            {
              const AlphaSample a = AlphaSampleAt(x, y, s, bits);
              unsigned v = s == colours ? a.alpha : a.colour;
              if (s < colours && extra == EXTRASAMPLE_ASSOCALPHA)
                v = a.colour * a.alpha / maximum; // exact by the choice of samples
              const std::size_t i = ((y - top) * width + (x - left)) * step + (separate ? 0 : s);
              if (bits == 8)
                piece[i] = static_cast<unsigned char>(v);
              else
              {
                const uint16_t wide = static_cast<uint16_t>(v);
                std::memcpy(&piece[2 * i], &wide, 2);
              }
            }
        const auto size = static_cast<tmsize_t>(
            tiled ? piece.size() : std::min(height, rows - top) * columns * step * (bits / 8));
        if (tiled)
          ASSERT_GE(TIFFWriteTile(tiff, piece.data(), left, top, 0, static_cast<uint16_t>(plane)),
                    0);
        else
          ASSERT_GE(TIFFWriteEncodedStrip(tiff,
                                          TIFFComputeStrip(tiff, top, static_cast<uint16_t>(plane)),
                                          piece.data(), size),
                    0);
      }
  TIFFClose(tiff);
}

// Gray and RGB with alpha, 8 and 16 bits, associated (premultiplied) and
// unassociated, in strips or tiles, contiguous or in separate planes, as
// libtiff writes them and as tiffcp copies them: each reads to the straight
// colours and the alpha of its samples.
TEST_F(TIFFCoder, AlphaReadsStraightInEveryLayout)
{
  struct AlphaKind
  {
    const char *name;
    uint16_t photometric, bits;
  } kinds[] = {{"rgba8", PHOTOMETRIC_RGB, 8},
               {"rgba16", PHOTOMETRIC_RGB, 16},
               {"graya8", PHOTOMETRIC_MINISBLACK, 8},
               {"graya16", PHOTOMETRIC_MINISBLACK, 16}};
  struct Layout
  {
    uint16_t planar;
    bool tiled;
    const char *tiffcp; // the copy read, or null for libtiff's file
  } layouts[] = {{PLANARCONFIG_CONTIG, false, nullptr},
                 {PLANARCONFIG_CONTIG, true, nullptr},
                 {PLANARCONFIG_SEPARATE, false, nullptr},
                 {PLANARCONFIG_SEPARATE, true, nullptr},
                 {PLANARCONFIG_SEPARATE, false, "-c lzw"},
                 {PLANARCONFIG_SEPARATE, true, "-c zip"},
                 {PLANARCONFIG_CONTIG, false, "-p separate"},
                 {PLANARCONFIG_CONTIG, false, "-p separate -t -w 64 -l 64"}};
  constexpr unsigned kColumns = 37, kRows = 19;
  for (const AlphaKind &kind : kinds)
    for (const uint16_t extra : {EXTRASAMPLE_ASSOCALPHA, EXTRASAMPLE_UNASSALPHA})
      for (const Layout &layout : layouts)
      {
        const bool separate = layout.planar == PLANARCONFIG_SEPARATE;
        // tiffcp makes separate planes, and copies tiles of them, of 8 bits alone.
        if (layout.tiffcp != nullptr && kind.bits != 8 && (layout.tiled || layout.tiffcp[1] == 'p'))
          continue;
        SCOPED_TRACE(std::string(kind.name) +
                     (extra == EXTRASAMPLE_ASSOCALPHA ? " associated" : " unassociated") +
                     (separate ? " planes" : "") + (layout.tiled ? " tiles " : " strips ") +
                     (layout.tiffcp != nullptr ? layout.tiffcp : ""));
        std::string path = dir_.File("alpha.tif");
        WriteAlphaFile(path, kind.photometric, kind.bits, extra, layout.planar, layout.tiled,
                       kColumns, kRows);
        if (layout.tiffcp != nullptr)
        {
          const std::string copy = dir_.File("copy.tif");
          ASSERT_TRUE(RunTool(std::string("tiffcp ") + layout.tiffcp + " " + path + " " + copy));
          path = copy;
        }
        ImageListPtr image = Read(path);
        ASSERT_NE(image, nullptr) << exception_.reason();
        EXPECT_EQ(exception_.record.severity, UndefinedException) << exception_.reason();
        ASSERT_TRUE(image->matte);
        const unsigned colours = kind.photometric == PHOTOMETRIC_RGB ? 3 : 1;
        const auto level = [&](unsigned v)
        { return static_cast<Quantum>(kind.bits == 8 ? v : v / 257); };
        for (unsigned y = 0; y < kRows; y++)
        {
          const PixelPacket *p =
              AcquireImagePixels(image.get(), 0, y, kColumns, 1, &image->exception);
          ASSERT_NE(p, nullptr);
          for (unsigned x = 0; x < kColumns; x++)
          {
            const auto colour = [&](unsigned s)
            { return level(AlphaSampleAt(x, y, s, kind.bits).colour); };
            const auto opacity = static_cast<Quantum>(
                MaxSample - level(AlphaSampleAt(x, y, colours, kind.bits).alpha));
            const PixelPacket want = colours == 3
                                         ? PixelPacket{colour(2), colour(1), colour(0), opacity}
                                         : PixelPacket{colour(0), colour(0), colour(0), opacity};
            ASSERT_EQ(std::memcmp(&p[x], &want, sizeof(want)), 0)
                << x << "," << y << ": " << int(p[x].red) << "," << int(p[x].green) << ","
                << int(p[x].blue) << "," << int(p[x].opacity) << " for " << int(want.red) << ","
                << int(want.green) << "," << int(want.blue) << "," << int(want.opacity);
          }
        }
      }
}

// One page of a multi-page file written with libtiff: 8-bit RGB of a pattern
// of the page's number, or 32-bit floating-point RGB, which the reader does
// not take.
void WritePage(TIFF *tiff, bool floating, unsigned page, unsigned columns, unsigned rows)
{
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, columns);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, floating ? 32 : 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
  std::vector<unsigned char> row(columns * 3 * (floating ? 4 : 1));
  for (unsigned y = 0; y < rows; y++)
  {
    for (unsigned i = 0; i < columns * 3; i++)
      if (floating)
      {
        const float value = static_cast<float>(i % 7) / 7.0F;
        std::memcpy(&row[4 * i], &value, 4);
      }
      else
        row[i] = static_cast<unsigned char>(page * 60 + i * 3 + y * 11);
    ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
  }
  ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
}

// A multi-page file with pages the reader cannot take (32-bit floating-point
// samples) returns every other page, each with its directory's number as
// scene, and the reason of the page left out, as a cut file returns its
// pages with its reason; by name, from memory and from a stream alike. A
// file of such pages alone fails with that reason.
TEST_F(TIFFCoder, PagesThatReadAreKeptBesideOnesThatDoNot)
{
  struct Case
  {
    const char *pages; // per page: 'u' 8-bit, 'f' floating point
    std::vector<unsigned long> scenes;
  } cases[] = {{"ufu", {0, 2}}, {"fuu", {1, 2}}, {"uuf", {0, 1}}, {"fuf", {1}}, {"ff", {}}};
  constexpr unsigned kColumns = 9, kRows = 5;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.pages);
    const std::string path = dir_.File("pages.tif");
    {
      TIFF *tiff = TIFFOpen(path.c_str(), "w");
      ASSERT_NE(tiff, nullptr);
      for (unsigned page = 0; c.pages[page] != '\0'; page++)
        WritePage(tiff, c.pages[page] == 'f', page, kColumns, kRows);
      TIFFClose(tiff);
    }
    for (const char *how : {"name", "memory", "stream"})
    {
      SCOPED_TRACE(how);
      ScopedException exception;
      ImageListPtr list;
      if (std::string(how) == "memory")
        list = Decode("TIFF", ReadBytes(path), exception.get());
      else if (std::string(how) == "name")
        list = ReadNamed(path, exception.get());
      else
      {
        std::FILE *file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        ImageInfoPtr info = NewImageInfo();
        CopyFixedText(info->filename, path);
        info->file = file;
        list.reset(ReadImage(info.get(), exception.get()));
        std::fclose(file);
      }
      EXPECT_EQ(exception.record.severity, CoderError);
      EXPECT_EQ(exception.reason(), "ImageTypeNotSupported");
      std::vector<unsigned long> scenes;
      for (Image *frame = list.get(); frame != nullptr; frame = frame->next)
      {
        scenes.push_back(frame->scene);
        const PixelPacket *p = AcquireImagePixels(frame, 0, 0, kColumns, kRows, &frame->exception);
        ASSERT_NE(p, nullptr);
        for (unsigned y = 0; y < kRows; y++)
          for (unsigned x = 0; x < kColumns; x++)
          {
            const auto sample = [&](unsigned s)
            { return static_cast<Quantum>(frame->scene * 60 + (x * 3 + s) * 3 + y * 11); };
            const PixelPacket want{sample(2), sample(1), sample(0), FullyOpaque};
            ASSERT_EQ(std::memcmp(&p[y * kColumns + x], &want, sizeof(want)), 0) << x << "," << y;
          }
      }
      EXPECT_EQ(scenes, c.scenes);
    }
  }
}

// A limit that a page meets ends the whole read with the limit's reason,
// whether or not a page before it failed to decode (32-bit floating-point
// samples): the page is not left out as one that failed.
TEST_F(TIFFCoder, ALimitEndsTheReadAfterAPageThatFailed)
{
  // 'f' a page the reader cannot take, 'u' a small 8-bit page, 'L' a page
  // whose pixel cache (700x700 pixels, about 2 MB) the limits of 1 MB refuse.
  for (const char *pages : {"fLu", "uLu", "fuLu", "Lu"})
  {
    SCOPED_TRACE(pages);
    const std::string path = dir_.File("pages.tif");
    {
      TIFF *tiff = TIFFOpen(path.c_str(), "w");
      ASSERT_NE(tiff, nullptr);
      for (unsigned page = 0; pages[page] != '\0'; page++)
      {
        const bool large = pages[page] == 'L';
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        WritePage(tiff, pages[page] == 'f', page, large ? 700 : 9, large ? 700 : 5);
      }
      TIFFClose(tiff);
    }
    ScopedResourceLimit memory(MemoryResource, 1), disk(DiskResource, 1);
    for (const char *how : {"name", "memory"})
    {
      SCOPED_TRACE(how);
      ScopedException exception;
      ImageListPtr list = std::string(how) == "name"
                              ? ReadNamed(path, exception.get())
                              : Decode("TIFF", ReadBytes(path), exception.get());
      EXPECT_EQ(list, nullptr);
      EXPECT_EQ(exception.record.severity, ResourceLimitError) << exception.reason();
      EXPECT_EQ(exception.reason(), "CacheResourcesExhausted");
    }
  }
}

// The BigTIFFs of tiffcp -8, little- and big-endian, are known by their
// bytes: they read from memory, from a FILE* and under a name without a
// TIFF extension as under a .tif name.
TEST_F(TIFFCoder, BigTIFFIsKnownByItsBytes)
{
  ImageListPtr image = MakeImage(23, 11, Kind::Direct);
  const std::string source = dir_.File("source.tif");
  ASSERT_TRUE(EncodeToFile("TIFF", image.get(), source)) << image->exception.reason;
  for (const char *order : {"-L", "-B"})
  {
    SCOPED_TRACE(order);
    const std::string big = dir_.File("big.tif"), plain = dir_.File("big");
    ASSERT_TRUE(RunTool(std::string("tiffcp -8 ") + order + " " + source + " " + big));
    const Bytes bytes = ReadBytes(big);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4),
              std::string(order) == "-L" ? "II+\0"s : "MM\0+"s);
    WriteBytes(plain, bytes);
    for (const char *how : {"tif name", "memory", "FILE*", "plain name"})
    {
      SCOPED_TRACE(how);
      ScopedException exception;
      ImageListPtr read;
      const std::string way = how;
      if (way == "tif name" || way == "plain name")
        read = ReadNamed(way == "tif name" ? big : plain, exception.get());
      else if (way == "memory")
      {
        ImageInfoPtr info = NewImageInfo();
        read.reset(BlobToImage(info.get(), bytes.data(), bytes.size(), exception.get()));
      }
      else
      {
        std::FILE *file = std::fopen(plain.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        ImageInfoPtr info = NewImageInfo();
        info->file = file;
        read.reset(ReadImage(info.get(), exception.get()));
        std::fclose(file);
      }
      ASSERT_NE(read, nullptr) << exception.reason();
      EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
      EXPECT_TRUE(SamePixels(image.get(), read.get()));
    }
  }
}

// A classic little-endian file of one strip of width x 1 pixels, written by
// hand (libtiff would not write it): bits and samples per pixel, the
// photometric interpretation, compression and planes, and data bytes of
// strip data (each plane's strip pointing at them), padded to 262 bytes.
Bytes WideRowTIFF(std::uint32_t width, unsigned bits, unsigned samples, unsigned photometric,
                  unsigned compression, unsigned planar, std::uint32_t data)
{
  Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0};
  constexpr unsigned kEntries = 10;
  const std::uint32_t after = 8 + 2 + kEntries * 12 + 4;
  const unsigned strips = planar == PLANARCONFIG_SEPARATE ? samples : 1;
  // Arrays of more than one value follow the directory: offsets, then counts.
  const std::uint32_t offsets = after, counts = offsets + 4 * strips,
                      start = strips > 1 ? counts + 4 * strips : after;
  auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value)
  {
    byte_words::PutLE16(b, tag);
    byte_words::PutLE16(b, type);
    byte_words::PutLE32(b, count);
    byte_words::PutLE32(b, value);
  };
  byte_words::PutLE16(b, kEntries);
  entry(256, 4, 1, width);
  entry(257, 4, 1, 1);
  entry(258, 3, 1, bits); // one value stands for every sample
  entry(259, 3, 1, compression);
  entry(262, 3, 1, photometric);
  entry(273, 4, strips, strips > 1 ? offsets : start);
  entry(277, 3, 1, samples);
  entry(278, 4, 1, 1);
  entry(279, 4, strips, strips > 1 ? counts : data);
  entry(284, 3, 1, planar);
  byte_words::PutLE32(b, 0);
  if (strips > 1)
  {
    for (unsigned i = 0; i < strips; i++)
      byte_words::PutLE32(b, start);
    for (unsigned i = 0; i < strips; i++)
      byte_words::PutLE32(b, data);
  }
  b.resize(std::max<std::size_t>(start + data, 262), 0x80);
  return b;
}

// A file of a few hundred bytes whose one row is gigabytes long is refused
// before anything of that size is allocated or touched, whatever method its
// layout takes (the colormapped one, the scanline one, strips of planes), by
// name and from memory. The peak memory of a child process that reads it
// is held to a quarter of the working-memory floor, which a row of this size
// is far above (the memory limit is set low, so the working floor is the
// bound of everything a read may hold besides pixel caches).
TEST_F(TIFFCoder, AHugeRowInATinyFileIsRefusedBeforeItIsAllocated)
{
  struct Case
  {
    const char *name;
    Bytes file;
  } cases[] = {
      {"gray16", WideRowTIFF(0x7FFFFFFF, 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE,
                             PLANARCONFIG_CONTIG, 100)},
      {"rgb16",
       WideRowTIFF(715827882, 16, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, PLANARCONFIG_CONTIG, 100)},
      {"rgba8 lzw",
       WideRowTIFF(1073741823, 8, 4, PHOTOMETRIC_RGB, COMPRESSION_LZW, PLANARCONFIG_CONTIG, 100)},
      {"rgb8 packbits", WideRowTIFF(1431655765, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS,
                                    PLANARCONFIG_CONTIG, 100)},
      {"gray+alpha16 planes", WideRowTIFF(0x7FFFFFFF, 16, 2, PHOTOMETRIC_MINISBLACK,
                                          COMPRESSION_NONE, PLANARCONFIG_SEPARATE, 40)},
      {"rgb16 planes deflate", WideRowTIFF(0x7FFFFFFF, 16, 3, PHOTOMETRIC_RGB,
                                           COMPRESSION_ADOBE_DEFLATE, PLANARCONFIG_SEPARATE, 40)},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.file.size(), 262u);
    const std::string path = dir_.File("wide.tif");
    WriteBytes(path, c.file);
    const int status = RunInChild(
        [&]
        {
          ScopedResourceLimit memory(MemoryResource, 16);
          rusage before{}, after{};
          getrusage(RUSAGE_SELF, &before);
          for (const bool named : {true, false})
          {
            ScopedException exception;
            ImageListPtr image =
                named ? ReadNamed(path, exception.get()) : Decode("TIFF", c.file, exception.get());
            if (image != nullptr || exception.record.severity < ErrorException)
              return 1;
          }
          getrusage(RUSAGE_SELF, &after);
          const long grown_kb = after.ru_maxrss - before.ru_maxrss;
          return grown_kb * 1024 <= WorkingMemoryFloor / 4 ? 0 : 2;
        });
    EXPECT_EQ(status, 0) << (status == 1 ? "read or failed without a reason" : "memory grew");
  }
}

// Broken files fail cleanly with a reason.
TEST_F(TIFFCoder, BrokenFilesFail)
{
  ImageListPtr image = MakeImage(40, 30, Kind::Direct);
  const std::string path = dir_.File("good.tif");
  ASSERT_TRUE(EncodeToFile("TIFF", image.get(), path,
                           [](ImageInfo *info) { info->compression = LZWCompression; }));
  const Bytes good = ReadBytes(path);
  std::vector<Bytes> inputs;
  inputs.push_back(Bytes(good.begin(), good.begin() + 4));
  inputs.push_back(Bytes{'I', 'I', 42, 0, 0xff, 0xff, 0xff, 0x7f});
  Bytes header_only(good);
  header_only.resize(good.size() / 3);
  inputs.push_back(header_only);
  for (std::size_t i = 0; i < inputs.size(); i++)
  {
    SCOPED_TRACE(i);
    ScopedException exception;
    ImageListPtr decoded = Decode("TIFF", inputs[i], exception.get());
    if (decoded == nullptr)
    {
      EXPECT_GE(exception.record.severity, ErrorException);
    }
    else
    {
      EXPECT_NE(exception.record.severity, UndefinedException);
    }
  }
}

// libtiff's reasons name the file whatever way it reaches libtiff: a small file
// read by name (mapped for libtiff), a large one, and the same bytes from memory.
TEST_F(TIFFCoder, LibtiffReasonsNameTheFile)
{
  ImageListPtr image = MakeImage(40, 30, Kind::Direct);
  const std::string path = dir_.File("good.tif");
  ASSERT_TRUE(EncodeToFile("TIFF", image.get(), path));
  Bytes small = ReadBytes(path);
  // The first directory lies past the end of the file.
  small[4] = 0xf0;
  small[5] = 0xff;
  Bytes large = small;
  large.resize(200000, 0);
  large[4] = 0xf0;
  large[5] = 0xff;
  large[6] = 0x0f;
  for (const Bytes *bytes : {&small, &large})
  {
    const std::string name = dir_.File(bytes == &small ? "small_t40.tif" : "large_t40.tif");
    SCOPED_TRACE(name);
    WriteBytes(name, *bytes);
    ScopedException exception;
    EXPECT_EQ(ReadNamed(name, exception.get()), nullptr);
    EXPECT_EQ(exception.record.severity, CoderError);
    const std::string reason = exception.reason();
    EXPECT_EQ(reason.rfind(name + ": ", 0), 0u) << reason;
    EXPECT_EQ(reason.find(name, name.size()), std::string::npos) << reason;
    EXPECT_EQ(reason.back(), '.');
  }
}

// A file read through a temporary copy (a compressed file, a caller's
// stream) is named in libtiff's reasons as the caller named it, or not at all:
// never as the copy, which is gone when the read returns.
TEST_F(TIFFCoder, LibtiffReasonsOfACopyNameTheCallersFile)
{
  TempDir temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.File("").c_str());
  ImageListPtr image = MakeImage(40, 30, Kind::Direct);
  const std::string path = dir_.File("broken.tif");
  ASSERT_TRUE(EncodeToFile("TIFF", image.get(), path));
  Bytes bytes = ReadBytes(path);
  // The first directory lies past the end of the file.
  bytes[4] = 0xf0;
  bytes[5] = 0xff;
  WriteBytes(path, bytes);
  const std::string compressed = CompressedCopies(path, {"gzip"}).back();
  ASSERT_NE(compressed, path);
  struct Case
  {
    std::string name; // given to the read
    bool stream;      // the file comes as the caller's stream
    std::string expected;
  };
  const Case cases[] = {
      {compressed, false, compressed},
      {path, true, path},
      {"", true, ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name + (c.stream ? " as a stream" : ""));
    ImageInfoPtr info = NewImageInfo();
    CopyFixedText(info->filename, c.name);
    std::FILE *stream = c.stream ? std::fopen(path.c_str(), "rb") : nullptr;
    info->file = stream;
    ScopedException exception;
    EXPECT_EQ(ReadImage(info.get(), exception.get()), nullptr);
    if (stream != nullptr)
      std::fclose(stream);
    EXPECT_EQ(exception.record.severity, CoderError);
    const std::string reason = exception.reason();
    EXPECT_EQ(reason.find(temporary.File("")), std::string::npos) << reason;
    EXPECT_EQ(reason.find("magic"), std::string::npos) << reason;
    if (!c.expected.empty())
    {
      EXPECT_EQ(reason.rfind(c.expected + ": ", 0), 0u) << reason;
    }
  }
}

// A file whose link to a next directory is cut (the directory moved to the
// end of the file, which then loses its last byte, as a cut ffmpeg TIFF does)
// holds all its pixels: read by name, through a caller's stream with and
// without a name, and compressed, it reads whole with nothing recorded, no
// text of libtiff's left behind a cleared severity.
TEST_F(TIFFCoder, ACutLinkToANextDirectoryLeavesNoReason)
{
  TempDir temporary;
  ScopedEnv temporary_env("TMPDIR", temporary.File("").c_str());
  // Large enough to be read through the file road (64 KB and more).
  ImageListPtr image = MakeImage(160, 150, Kind::Direct);
  const std::string whole = dir_.File("whole.tif");
  ASSERT_TRUE(EncodeToFile("TIFF", image.get(), whole,
                           [](ImageInfo *info) { info->compression = NoCompression; }));
  Bytes bytes = ReadBytes(whole);
  ASSERT_GT(bytes.size(), std::size_t(65536));
  const std::uint32_t at =
      bytes[4] | bytes[5] << 8 | bytes[6] << 16 | std::uint32_t(bytes[7]) << 24;
  const std::size_t length = 2 + 12 * std::size_t(bytes[at] | bytes[at + 1] << 8) + 4;
  const Bytes directory(bytes.begin() + at, bytes.begin() + at + length);
  if (bytes.size() % 2 != 0)
    bytes.push_back(0);
  const auto end = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; i++)
    bytes[4 + i] = static_cast<unsigned char>(end >> (8 * i));
  bytes.insert(bytes.end(), directory.begin(), directory.end());
  bytes.pop_back();
  const std::string path = dir_.File("cut_link.tif");
  WriteBytes(path, bytes);
  const std::string compressed = CompressedCopies(path, {"gzip"}).back();
  ASSERT_NE(compressed, path);
  struct Case
  {
    std::string name; // given to the read
    bool stream;      // the file comes as the caller's stream
  };
  const Case cases[] = {{path, false}, {compressed, false}, {path, true}, {"", true}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name + (c.stream ? " as a stream" : ""));
    ImageInfoPtr info = NewImageInfo();
    CopyFixedText(info->filename, c.name);
    std::FILE *stream = c.stream ? std::fopen(path.c_str(), "rb") : nullptr;
    info->file = stream;
    ScopedException exception;
    ImageListPtr read(ReadImage(info.get(), exception.get()));
    if (stream != nullptr)
      std::fclose(stream);
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(PixelDigest(read.get()), PixelDigest(image.get()));
    EXPECT_EQ(exception.record.severity, UndefinedException);
    EXPECT_EQ(exception.record.reason, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.description, nullptr) << exception.description();
    EXPECT_EQ(read->exception.reason, nullptr) << read->exception.reason;
  }
}

// A 1x1 RGB file of 8-bit samples in one tile of 65536x16384, contiguous or
// in separate planes, each tile holding one byte of LZW data (a row of the
// tile is then not more than the file could decode to): written by hand,
// since libtiff would not make such a tile.
Bytes HugeTileTIFF(bool separate)
{
  Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&](unsigned v) { byte_words::PutLE16(b, v); };
  auto put32 = [&](std::uint32_t v) { byte_words::PutLE32(b, v); };
  constexpr unsigned kEntries = 11;
  const std::uint32_t bits = 8 + 2 + kEntries * 12 + 4, offsets = bits + 6, counts = offsets + 12,
                      data = counts + 12;
  const unsigned tiles = separate ? 3 : 1;
  auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value)
  {
    put16(tag);
    put16(type);
    put32(count);
    put32(value);
  };
  put16(kEntries);
  entry(256, 4, 1, 1);
  entry(257, 4, 1, 1);
  entry(258, 3, 3, bits);
  entry(259, 3, 1, 5);
  entry(262, 3, 1, 2);
  entry(277, 3, 1, 3);
  entry(284, 3, 1, separate ? 2 : 1);
  entry(322, 4, 1, 65536);
  entry(323, 4, 1, 16384);
  entry(324, 4, tiles, separate ? offsets : data);
  entry(325, 4, tiles, separate ? counts : 1);
  put32(0);
  for (int i = 0; i < 3; i++)
    put16(8);
  for (std::uint32_t i = 0; i < 3; i++)
    put32(data + i);
  for (int i = 0; i < 3; i++)
    put32(1);
  b.insert(b.end(), {0x80, 0x80, 0x80});
  return b;
}

// A tile buffer of gigabytes for a 1x1 image counts against the memory limit
// before it is allocated, on the sample path and on libtiff's RGBA path.
TEST_F(TIFFCoder, HugeTileBuffersMeetTheMemoryLimit)
{
  ScopedResourceLimit memory(MemoryResource, 256);
  for (const bool separate : {false, true})
  {
    SCOPED_TRACE(separate ? "separate planes" : "contiguous");
    ScopedException exception;
    EXPECT_EQ(Decode("TIFF", HugeTileTIFF(separate), exception.get()), nullptr);
    EXPECT_EQ(exception.reason(), "MemoryAllocationFailed");
    EXPECT_EQ(exception.record.severity, ResourceLimitError);
  }
}
} // namespace
} // namespace tiff_test
