// GIF coder: LZW round trips of every variant the writer makes, interlace
// order, extensions, the writer's table and extension choices, hostile files
// and interchange with Pillow and netpbm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "coders/gif_codec.h"
#include "tests/common/raster_oracle.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace gif_test
{

using namespace coder_fixtures;
using namespace raster_oracle;
using raster_oracle::RunShell;

namespace
{
// LZW codes packed least significant bit first, with the width the decoder
// uses: it grows when the next entry reaches a power of two.
class LZWPacker
{
public:
  explicit LZWPacker(int data_size)
      : clear_(1 << data_size), width_(data_size + 1), available_(clear_ + 2)
  {
  }
  void Clear()
  {
    Put(clear_);
    width_ = Log2(clear_) + 1;
    available_ = clear_ + 2;
    first_ = true;
  }
  // A literal code; every literal but the first after a clear adds an entry.
  void Literal(int code)
  {
    Put(code);
    if (first_)
    {
      first_ = false;
      return;
    }
    if (available_ < 4096)
      available_++;
    if ((available_ & ((1 << width_) - 1)) == 0 && available_ < 4096)
      width_++;
  }
  void End() { Put(clear_ + 1); }
  // The data as sub-blocks and a terminator.
  std::string Blocks()
  {
    std::string bytes = data_;
    if (bits_ > 0)
      bytes += static_cast<char>(accumulator_ & 0xff);
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 255)
    {
      const std::size_t n = std::min<std::size_t>(255, bytes.size() - i);
      out += static_cast<char>(n);
      out += bytes.substr(i, n);
    }
    out += '\0';
    return out;
  }

private:
  static int Log2(int v)
  {
    int n = 0;
    while ((1 << n) < v)
      n++;
    return n;
  }
  void Put(int code)
  {
    accumulator_ |= static_cast<unsigned long>(code) << bits_;
    bits_ += width_;
    while (bits_ >= 8)
    {
      data_ += static_cast<char>(accumulator_ & 0xff);
      accumulator_ >>= 8;
      bits_ -= 8;
    }
  }
  int clear_, width_, available_;
  bool first_ = true;
  unsigned long accumulator_ = 0;
  int bits_ = 0;
  std::string data_;
};

using byte_words::LE16;

// A GIF89a header with a global table of 2^(size+1) gray entries.
std::string Header(unsigned width, unsigned height, int size = 3)
{
  std::string bytes = "GIF89a" + LE16(width) + LE16(height);
  bytes += static_cast<char>(0x80 | size);
  bytes += std::string(2, '\0');
  for (int i = 0; i < (1 << (size + 1)); i++)
    bytes += std::string(3, static_cast<char>(i * 16));
  return bytes;
}

std::string Descriptor(unsigned width, unsigned height, int flags = 0)
{
  return "," + LE16(0) + LE16(0) + LE16(width) + LE16(height) + static_cast<char>(flags);
}

// Frame data of literal indexes, with a clear code every 8 codes so the width
// never grows.
std::string Literals(int data_size, const std::vector<int> &indexes)
{
  LZWPacker packer(data_size);
  for (std::size_t i = 0; i < indexes.size(); i++)
  {
    if (i % 8 == 0)
      packer.Clear();
    packer.Literal(indexes[i]);
  }
  packer.End();
  return std::string(1, static_cast<char>(data_size)) + packer.Blocks();
}

std::string GraphicControl(int flags, unsigned delay, int transparent)
{
  return std::string("\x21\xF9\x04", 3) + static_cast<char>(flags) + LE16(delay) +
         static_cast<char>(transparent) + '\0';
}

ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("GIF", bytes, exception.get());
}

std::vector<int> Indexes(const Image *image)
{
  std::vector<int> out;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    const IndexPacket *indexes = GetIndexes(image);
    out.insert(out.end(), indexes, indexes + image->columns);
  }
  return out;
}

// Reads a file of two frames: no reason recorded, the frames' indexes, and
// the pixels Pillow reads.
void ExpectTwoFrames(const std::string &bytes, const std::vector<int> &first,
                     const std::vector<int> &second)
{
  ScopedException exception;
  ImageListPtr image = Read(bytes, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  EXPECT_EQ(Indexes(image.get()), first);
  EXPECT_EQ(Indexes(image->next), second);
  if (!HavePillow())
    return;
  TempDir dir;
  WriteBytes(dir.File("frames.gif"), Bytes(bytes));
  EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(dir.File("frames.gif")));
  EXPECT_EQ(OurRGBA(image->next), PillowRGBA(dir.File("frames.gif"), 1));
}

void NoCompressionOption(ImageInfo *info)
{
  info->compression = NoCompression;
}
void InterlaceOption(ImageInfo *info)
{
  info->interlace = LineInterlace;
}
void NoAdjoin(ImageInfo *info)
{
  info->adjoin = 0;
}

TEST(GIFReader, InterlacedRowsArriveInPassOrder)
{
  // Stored row k holds index k; the image rows show where each one landed.
  struct Case
  {
    unsigned rows;
    std::vector<int> stored;
  } cases[] = {{10, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}}, {3, {0, 2, 1}}, {1, {0}}};
  for (const Case &c : cases)
  {
    std::vector<int> data;
    for (unsigned k = 0; k < c.rows; k++)
      data.push_back(static_cast<int>(k));
    ScopedException exception;
    ImageListPtr image =
        Read(Header(1, c.rows) + Descriptor(1, c.rows, 0x40) + Literals(4, data) + ";", exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->interlace, PlaneInterlace);
    const std::vector<int> got = Indexes(image.get());
    for (unsigned k = 0; k < c.rows; k++)
      EXPECT_EQ(got[c.stored[k]], static_cast<int>(k)) << "rows " << c.rows << " stored " << k;
  }
}

TEST(GIFReader, ExtensionsSetFrameAttributes)
{
  const std::vector<int> pixels = {1, 2, 3, 4};
  const std::string loop =
      std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01", 16) + LE16(0) + std::string(1, '\0');
  const std::string comment = std::string("\x21\xFE\x05hello\x03 yo", 12) + std::string(1, '\0');
  const std::string bytes = Header(2, 2) + comment + loop + GraphicControl((2 << 2) | 1, 40, 3) +
                            Descriptor(2, 2) + Literals(4, pixels) + Descriptor(2, 2) +
                            Literals(4, pixels) + ";";
  ScopedException exception;
  ImageListPtr image = Read(bytes, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  const Image *second = image->next;
  EXPECT_EQ(image->iterations, 0u);
  EXPECT_EQ(second->iterations, 1u);
  EXPECT_EQ(image->delay, 40u);
  EXPECT_EQ(image->dispose, BackgroundDispose);
  EXPECT_EQ(second->delay, 0u);
  EXPECT_EQ(second->dispose, UndefinedDispose);
  // The transparent index stays in force for the later frame.
  EXPECT_TRUE(image->matte && second->matte);
  const PixelPacket p = AcquireOnePixel(second, 0, 1, exception.get());
  EXPECT_EQ(p.opacity, FullyTransparent);
  EXPECT_EQ(AcquireOnePixel(second, 1, 1, exception.get()).opacity, FullyOpaque);
  const ImageAttribute *text = GetImageAttribute(image.get(), "comment");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text->value, "hello yo");
  EXPECT_EQ(image->compression, LZWCompression);
}

// Comments go to the frame decoded last when they are read: those before the
// second frame join the first frame's, those after the last go to it.
TEST(GIFReader, CommentsGoToTheFrameReadLast)
{
  const std::vector<int> pixels = {1, 2, 3, 4};
  auto comment = [](const std::string &text)
  {
    return "\x21\xFE" + std::string(1, static_cast<char>(text.size())) + text +
           std::string(1, '\0');
  };
  const std::string bytes = Header(2, 2) + comment("one") + Descriptor(2, 2) + Literals(4, pixels) +
                            comment("two") + comment("three") + Descriptor(2, 2) +
                            Literals(4, pixels) + comment("four") + ";";
  ScopedException exception;
  ImageListPtr image = Read(bytes, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 2u);
  ASSERT_NE(GetImageAttribute(image.get(), "comment"), nullptr);
  EXPECT_STREQ(GetImageAttribute(image.get(), "comment")->value, "onetwothree");
  ASSERT_NE(GetImageAttribute(image->next, "comment"), nullptr);
  EXPECT_STREQ(GetImageAttribute(image->next, "comment")->value, "four");
}

TEST(GIFReader, ColourCountTablesAndIndexes)
{
  // A 4-entry local table and transparent index 10: 11 colours.
  std::string local = std::string("\x0A\x14\x1E", 3) + std::string("\x28\x32\x3C", 3) +
                      std::string("\x46\x50\x5A", 3) + std::string("\x64\x6E\x78", 3);
  ScopedException exception;
  ImageListPtr image = Read(Header(2, 1) + GraphicControl(1, 0, 10) + Descriptor(2, 1, 0x81) +
                                local + Literals(2, {3, 1}) + ";",
                            exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->colors, 11u);
  const PixelPacket p = AcquireOnePixel(image.get(), 0, 0, exception.get());
  EXPECT_EQ(p.red, 0x64);
  EXPECT_EQ(p.blue, 0x78);
  image.reset();

  // Without any colour table the frame is black.
  std::string bare = "GIF89a" + LE16(1) + LE16(1) + std::string(3, '\0');
  image = Read(bare + Descriptor(1, 1) + Literals(2, {1}) + ";", exception);
  ASSERT_NE(image, nullptr);
  const PixelPacket black = AcquireOnePixel(image.get(), 0, 0, exception.get());
  EXPECT_EQ(black.red + black.green + black.blue, 0);
  image.reset();

  // An index past a 2-entry table reads entry 0 and is recorded.
  ScopedException bad;
  image = Read(Header(2, 1, 0) + Descriptor(2, 1) + Literals(2, {1, 3}) + ";", bad);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(bad.record.severity, CorruptImageError);
  EXPECT_EQ(bad.reason(), "InvalidColormapIndex");
  EXPECT_EQ(Indexes(image.get()), (std::vector<int>{1, 0}));
}

// An encoder may go on sending codes once the table is full, without a
// clear code (a deferred clear): they name the entries the table holds, and
// add none. Every frame of such a file reads, as Pillow reads it.
TEST(GIFReader, CodesAfterAFullTableAddNoEntries)
{
  // 4160 literals of 2 bits: the table is full after the first 4091.
  std::vector<int> indexes(64 * 65);
  for (std::size_t i = 0; i < indexes.size(); i++)
    indexes[i] = static_cast<int>((i * 7 + i / 64) % 4);
  LZWPacker packer(2);
  packer.Clear();
  for (const int index : indexes)
    packer.Literal(index);
  packer.End();
  const std::string frame = Descriptor(64, 65) + "\x02" + packer.Blocks();
  ExpectTwoFrames(Header(64, 65, 1) + frame + frame + ";", indexes, indexes);
}

// Sub-blocks after a frame's end code are still the frame's data, whatever
// bytes they hold: both frames read as from the file without them, by a read
// and by a ping, as Pillow reads them.
TEST(GIFReader, SubBlocksAfterTheEndCodeArePassedOver)
{
  const std::vector<int> first = {1, 2, 3, 4, 5, 6}, second = {7, 0, 7, 0, 7, 0};
  // A frame whose data hold the sub-blocks extra after the end code.
  const auto frame = [](const std::vector<int> &pixels, const std::string &extra)
  {
    const std::string data = Literals(4, pixels);
    return Descriptor(3, 2) + data.substr(0, data.size() - 1) + extra + '\0';
  };
  const auto file = [&](const std::string &extra)
  { return Header(3, 2) + frame(first, extra) + frame(second, extra) + ";"; };
  // The same picture without the extra bytes.
  ExpectTwoFrames(file(""), first, second);
  struct Case
  {
    const char *name;
    std::string extra;
  } cases[] = {
      {"trailer", std::string("\x01;", 2)},
      {"image separator", std::string("\x01,", 2)},
      {"extension introducer", std::string("\x02!\xF9", 3)},
      {"a whole frame and trailer",
       std::string("\x0C", 1) + Descriptor(1, 1) + std::string("\x02;", 2)},
      {"two sub-blocks", std::string("\x01;\x01,", 4)},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string bytes = file(c.extra);
    ExpectTwoFrames(bytes, first, second);
    ScopedException exception;
    ImageListPtr pinged(
        Decode("GIF", bytes, exception.get(), [](ImageInfo *info) { info->ping = 1; }));
    ASSERT_NE(pinged, nullptr) << exception.reason();
    EXPECT_EQ(GetImageListLength(pinged.get()), 2u);
  }
  // A frame whose codes run out before its rows (no end code) has read its
  // terminator: a ping goes on with the block after it.
  LZWPacker cut(4);
  cut.Clear();
  cut.Literal(1);
  cut.Literal(2);
  const std::string short_first = Descriptor(3, 2) + "\x04" + cut.Blocks();
  ScopedException exception;
  ImageListPtr pinged(Decode("GIF", Header(3, 2) + short_first + frame(second, "") + ";",
                             exception.get(), [](ImageInfo *info) { info->ping = 1; }));
  ASSERT_NE(pinged, nullptr) << exception.reason();
  EXPECT_EQ(GetImageListLength(pinged.get()), 2u);
}

TEST(GIFReader, HostileFilesFailCleanly)
{
  // A code past the next entry to be made names no string.
  LZWPacker packer(2);
  packer.Clear();
  packer.Literal(1);
  packer.Literal(7);
  const std::string past = Header(4, 1) + Descriptor(4, 1) + "\x02" + packer.Blocks() + ";";
  const HostileInput cases[] = {
      {"not a GIF", "GIF90a" + std::string(20, '\0'), "NotAGIFImageFile"},
      {"header and trailer only", Header(4, 4) + ";", "NegativeOrZeroImageSize"},
      {"header alone", Header(4, 4), "UnexpectedEndOfFile"},
      {"header and an extension, then the end", Header(4, 4) + "!\xfe\x01x\x00",
       "UnexpectedEndOfFile"},
      {"zero-sized frame", Header(4, 4) + Descriptor(0, 4) + Literals(2, {1}) + ";",
       "NegativeOrZeroImageSize"},
      {"code size 9", Header(2, 1) + Descriptor(2, 1) + "\x09\x01\x00\x00;", "CorruptGIFImage"},
      {"short data", Header(8, 8) + Descriptor(8, 8) + Literals(4, {1, 2, 3}) + ";",
       "CorruptGIFImage"},
      {"huge frame, tiny data", Header(65535, 65535) + Descriptor(65535, 65535) + Literals(4, {1}),
       "InsufficientImageDataInFile"},
      {"code past the next entry", past, "CorruptGIFImage"},
      {"extension label missing", Header(2, 2) + "!", "UnableToReadExtensionBlock"},
  };
  ExpectHostileInputsFail(ReadGIFImage, "GIF", cases);
}

// Every frame's records count as working memory whatever its size: a file of
// thousands of one-pixel frames is bounded like one large frame.
TEST(GIFReader, ManyTinyFramesCountAsWorkingMemory)
{
  const std::string frame = Descriptor(1, 1) + Literals(2, {1});
  std::string bytes = Header(1, 1, 1);
  for (int i = 0; i < 3000; i++)
    bytes += frame;
  bytes += ";";
  ImageListPtr image;
  ScopedException exception;
  {
    ScopedWorkingMemoryLeft left(8 << 20);
    image = Read(bytes, exception);
  }
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(exception.record.severity, ResourceLimitError);
  image.reset();
  // Within the limit the same file reads in full.
  ScopedException fine;
  image = Read(bytes, fine);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(GetImageListLength(image.get()), 3000u);
}

TEST(GIFReader, EveryTruncationEndsCleanly)
{
  ImageListPtr images = MakeList(13, 7, 2, Kind::Pseudo);
  TempDir path_dir;
  const std::string path = path_dir.File("path.gif");
  ASSERT_TRUE(EncodeToFile("GIF", images.get(), path));
  const std::string bytes = ReadBytes(path).text();
  ExpectCutsEndCleanly(bytes.size(), [&](std::size_t length, ExceptionInfo *exception)
                       { return ImageListPtr(Decode("GIF", bytes.substr(0, length), exception)); });
}

struct WriteCase
{
  const char *name;
  Kind kind;
  unsigned frames;
  void (*adjust)(ImageInfo *);
  const char *tag;
};

TEST(GIFWriter, RoundTripsOfEveryVariant)
{
  const WriteCase cases[] = {
      {"palette", Kind::Pseudo, 1, nullptr, "GIF"},
      {"palette uncompressed", Kind::Pseudo, 1, NoCompressionOption, "GIF"},
      {"palette interlaced", Kind::Pseudo, 1, InterlaceOption, "GIF"},
      {"GIF87", Kind::Pseudo, 1, NoAdjoin, "GIF87"},
      {"animation", Kind::Pseudo, 3, nullptr, "GIF"},
  };
  for (const WriteCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageListPtr images = MakeList(203, 37, c.frames, c.kind);
    TempDir path_dir;
    const std::string path = path_dir.File("path.gif");
    ASSERT_TRUE(EncodeToFile(c.tag, images.get(), path, c.adjust));
    ScopedException exception;
    ImageListPtr read = Decode("GIF", InFile(path), exception.get());
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    ASSERT_EQ(GetImageListLength(read.get()), c.frames);
    const Image *a = images.get();
    for (const Image *b = read.get(); b != nullptr; a = a->next, b = b->next)
      EXPECT_TRUE(SamePixels(a, b));
    if (HavePillow())
    {
      EXPECT_EQ(PillowRGBA(path), OurRGBA(read.get()));
    }
  }
}

TEST(GIFWriter, LargeImageFillsTheCodeTable)
{
  // Enough distinct strings to fill the table and clear it several times.
  ImageListPtr image = MakeImage(640, 480, {Kind::Pseudo, 3});
  for (unsigned long y = 0; y < image->rows; y += 3)
  {
    PixelPacket *q = GetImagePixels(image.get(), 0, static_cast<long>(y), image->columns, 1);
    IndexPacket *indexes = GetIndexes(image.get());
    for (unsigned long x = 0; x < image->columns; x++)
    {
      indexes[x] = static_cast<IndexPacket>((x * x + y * 7) % 16);
      q[x] = image->colormap[indexes[x]];
    }
    EXPECT_TRUE(SyncImagePixels(image.get()));
  }
  TempDir path_dir;
  const std::string path = path_dir.File("path.gif");
  ASSERT_TRUE(EncodeToFile("GIF", image.get(), path));
  ScopedException exception;
  ImageListPtr read = Decode("GIF", InFile(path), exception.get());
  ASSERT_NE(read, nullptr) << exception.reason();
  EXPECT_TRUE(SamePixels(image.get(), read.get()));
  if (HaveProgram("giftopnm"))
  {
    EXPECT_TRUE(RunShell("giftopnm " + path + " >/dev/null"));
  }
}

TEST(GIFWriter, TablesAndExtensions)
{
  // Two colours: minimum code size 2, a 2-entry global table, flags 0xF0.
  ImageListPtr image = MakeImage(4, 2, Kind::Pseudo);
  image->colors = 2;
  Image *single = image.get();
  for (unsigned long y = 0; y < 2; y++)
  {
    PixelPacket *q = GetImagePixels(single, 0, static_cast<long>(y), 4, 1);
    IndexPacket *indexes = GetIndexes(single);
    for (int x = 0; x < 4; x++)
    {
      indexes[x] = static_cast<IndexPacket>((x + y) & 1);
      q[x] = single->colormap[indexes[x]];
    }
    EXPECT_TRUE(SyncImagePixels(single));
  }
  TempDir path_dir;
  const std::string path = path_dir.File("path.gif");
  ASSERT_TRUE(EncodeToFile("GIF", image.get(), path));
  std::string bytes = ReadBytes(path).text();
  EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
  EXPECT_EQ(static_cast<unsigned char>(bytes[10]), 0xF0);
  // Header 13, table 6, control 8, descriptor 10: then the code size.
  EXPECT_EQ(bytes[13 + 6], '\x21');
  EXPECT_EQ(bytes[13 + 6 + 8], ',');
  EXPECT_EQ(bytes[13 + 6 + 8 + 10], 2);

  // Loop extension only when more frames follow and iterations is not 1;
  // local tables only for frames whose table differs.
  for (unsigned long iterations : {0UL, 1UL})
  {
    ImageListPtr images = MakeList(5, 5, 3, Kind::Pseudo);
    images->iterations = iterations;
    images->next->colormap[3].red ^= 0xff;
    ASSERT_TRUE(EncodeToFile("GIF", images.get(), path));
    bytes = ReadBytes(path).text();
    EXPECT_EQ(bytes.find("NETSCAPE2.0") != std::string::npos, iterations != 1);
    ScopedException exception;
    ImageListPtr read = Decode("GIF", InFile(path), exception.get());
    ASSERT_EQ(GetImageListLength(read.get()), 3u);
    EXPECT_EQ(read->iterations, iterations);
    const Image *a = images.get();
    for (const Image *b = read.get(); b != nullptr; a = a->next, b = b->next)
      EXPECT_TRUE(SamePixels(a, b));
    // The first descriptor's flags byte holds no local table; the second's does.
    std::size_t first = bytes.find(std::string("\x00\x2C", 2), 13 + 48);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(bytes[first + 10]) & 0x80, 0);
  }
}

TEST(GIFWriter, TrueColourWithMatteGetsATransparentEntry)
{
  ImageListPtr image = MakeImage(30, 20, Kind::DirectMatte);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = GetImagePixels(image.get(), 0, static_cast<long>(y), image->columns, 1);
    for (unsigned long x = 0; x < image->columns; x++)
      q[x].opacity = (x + y) % 3 == 0 ? FullyTransparent : FullyOpaque;
    EXPECT_TRUE(SyncImagePixels(image.get()));
  }
  TempDir path_dir;
  const std::string path = path_dir.File("path.gif");
  ASSERT_TRUE(EncodeToFile("GIF", image.get(), path));
  const std::string bytes = ReadBytes(path).text();
  const std::size_t control = bytes.find(std::string("\x21\xF9\x04", 3));
  ASSERT_NE(control, std::string::npos);
  EXPECT_EQ(bytes[control + 3] & 1, 1);
  ScopedException exception;
  ImageListPtr read = Decode("GIF", InFile(path), exception.get());
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->matte);
  // The transparent entry follows the quantized colours; the quantizing
  // happened on a copy, so the caller's image is still true colour.
  EXPECT_EQ(static_cast<unsigned char>(bytes[control + 6]), Indexes(read.get())[0]);
  EXPECT_EQ(image->storage_class, DirectClass);
  for (unsigned long y = 0; y < read->rows; y++)
    for (unsigned long x = 0; x < read->columns; x++)
      EXPECT_EQ(AcquireOnePixel(read.get(), x, y, exception.get()).opacity,
                (x + y) % 3 == 0 ? FullyTransparent : FullyOpaque);
}

TEST(GIFWriter, ImageWithoutColormapIsAnError)
{
  ImageListPtr image = MakeImage(3, 3, Kind::Pseudo);
  ReleaseMemory(&image->colormap);
  image->colors = 0;
  TempDir path_dir;
  const std::string path = path_dir.File("path.gif");
  EXPECT_FALSE(EncodeToFile("GIF", image.get(), path));
  EXPECT_EQ(image->exception.severity, ImageError);
}

TEST(GIFInterchange, FilesOfPillowAndNetpbmReadPixelEqual)
{
  if (!HavePillow())
    GTEST_SKIP() << "Pillow is not installed";
  struct Case
  {
    const char *name;
    std::string script;
  } cases[] = {
      {"palette", PillowPicture("P", 61, 43) + ".save('%s')"},
      {"gray", PillowPicture("L", 17, 30) + ".save('%s')"},
      {"bilevel", PillowPicture("1", 33, 9) + ".save('%s')"},
      {"interlaced", PillowPicture("P", 40, 40) + ".save('%s', interlace=1)"},
      {"transparent", PillowPicture("P", 20, 20) + ".save('%s', transparency=3)"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    TempDir path_dir;
    const std::string path = path_dir.File("path.gif");
    std::string script = c.script;
    script.replace(script.find("%s"), 2, path);
    ASSERT_TRUE(RunPython("(" + script.substr(0, script.rfind(".save")) + ")" +
                          script.substr(script.rfind(".save"))));
    ScopedException exception;
    ImageListPtr image = Decode("GIF", InFile(path), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    std::string ours = OurRGBA(image.get()), theirs = PillowRGBA(path);
    if (image->matte)
      for (std::size_t i = 0; i < ours.size(); i += 4)
        if (ours[i + 3] == 0)
          ours.replace(i, 3, theirs.substr(i, 3)); // colour of a transparent pixel is free
    EXPECT_EQ(ours, theirs);
  }
  if (!HaveProgram("ppmtogif") || !HaveProgram("ppmpat"))
    return;
  TempDir path_dir;
  const std::string path = path_dir.File("path.gif");
  ASSERT_TRUE(RunShell("ppmpat -g2 -color red,blue 31 10 | ppmtogif -interlace > " + path));
  ScopedException exception;
  ImageListPtr image = Decode("GIF", InFile(path), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(path));
}
} // namespace
} // namespace gif_test
