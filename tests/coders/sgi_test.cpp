// SGI coder: bottom-up planes, run-length packets and their tables, 16-bit
// samples, the writer's channel choice, hostile files and interchange with
// Pillow and netpbm.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "tests/common/raster_oracle.h"
#include "coders/sgi_codec.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace sgi_test
{

using namespace coder_fixtures;
using namespace raster_oracle;
using raster_oracle::RunShell;

namespace
{
using byte_words::BE16;
using byte_words::BE32;

// Builds a 512-byte header: 20 bytes of big-endian fields and 492 zeros, so planes or row tables
// start at offset 512. Storage is 0 for verbatim and 1 for run-length data, and bytes is the size
// of one sample. The dimension word at offset 4 is 2 for a single channel and 3 otherwise; the
// channel count stands at offset 10, where the writer tests look for it.
std::string Header(int storage, int bytes, unsigned columns, unsigned rows, unsigned channels)
{
  std::string h = BE16(474) + static_cast<char>(storage) + static_cast<char>(bytes) +
                  BE16(channels == 1 ? 2 : 3) + BE16(columns) + BE16(rows) + BE16(channels);
  return h + BE32(0) + BE32(255) + std::string(492, '\0');
}

ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("SGI", bytes, exception.get());
}

// Here y counts from the top of the picture, while the file stores the bottom row first. The
// lookup has an exception of its own, so it leaves the caller's record of the read alone.
PixelPacket At(const Image *image, long x, long y)
{
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get());
}

// Verbatim and TrueColour are plain functions so that their addresses fit the adjust member of the
// round-trip table; TrueColour is also compared by address there.
void Verbatim(ImageInfo *info)
{
  info->compression = NoCompression;
}
void TrueColour(ImageInfo *info)
{
  info->type = TrueColorType;
}

TEST(SGIReader, PlanesRowsAndSamples)
{
  // 2x2 RGB verbatim: red plane rows (bottom first) 1 2 / 3 4.
  std::string planes =
      std::string("\x01\x02\x03\x04", 4) + std::string(4, '\x10') + std::string(4, '\x20');
  ScopedException exception;
  ImageListPtr image = Read(Header(0, 1, 2, 2, 3) + planes, exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  // The first row in the file is the last of the picture: byte 1 lands at y = 1, and byte 4, the
  // end of the second stored row, at x = 1, y = 0.
  EXPECT_EQ(At(image.get(), 0, 1).red, 1);
  EXPECT_EQ(At(image.get(), 1, 0).red, 4);
  EXPECT_EQ(At(image.get(), 0, 0).green, 0x10);
  // 16-bit gray: samples scaled by 1/257 into the index.
  image = Read(Header(0, 2, 2, 1, 1) + BE16(0xFFFF) + BE16(257 * 9 + 200), exception);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(At(image.get(), 0, 0).red, 255);
  // 257 * 9 + 200 is 2513, and 2513 / 257 is about 9.8. The expected 9 shows that the scaling cuts
  // the fraction off; rounding would give 10.
  EXPECT_EQ(At(image.get(), 1, 0).red, 9);
  image.reset();
  // Run-length with offsets that do not grow: row 1 stored before row 0.
  const std::string row0 = "\x83\x05\x06\x07", row1 = std::string("\x03\x09\x00", 3);
  // The tables take 16 bytes after the header: two rows of one channel, each with a 4-byte offset
  // and a 4-byte length.
  const std::uint32_t base = 512 + 16;
  // All offsets come first, then all lengths. Row 0 starts three bytes in, behind row1, and its
  // length of 5 counts the closing zero.
  std::string tables = BE32(base + 3) + BE32(base) + BE32(5) + BE32(3);
  image = Read(Header(1, 1, 3, 2, 1) + tables + row1 + row0 + std::string(1, '\0'), exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  // Row 0 is the bottom row, so its last literal, 7, appears at y = 1 and the nines of row 1 at y
  // = 0.
  EXPECT_EQ(At(image.get(), 2, 1).red, 7);
  EXPECT_EQ(At(image.get(), 1, 0).red, 9);
  image.reset();
  // One exception serves all three reads, so this also shows that none of them left a warning.
  EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
}

TEST(SGIReader, HostileFilesFailCleanly)
{
  // The 600 bytes of "x" are longer than a header, so that case fails on the mark and not on the
  // length. In the huge case the row tables alone would need 65535 * 4 * 8 = 2097120 bytes, and
  // only 40 follow the header.
  const HostileInput cases[] = {
      {"magic", std::string(600, 'x'), "NotASGIImageFile"},
      {"header cut", Header(0, 1, 2, 2, 3).substr(0, 100), "ImproperImageHeader"},
      {"3 bytes per sample", Header(0, 3, 2, 2, 3) + std::string(40, '\0'), "ImproperImageHeader"},
      {"5 channels", Header(0, 1, 2, 2, 5) + std::string(40, '\0'), "ImproperImageHeader"},
      {"zero rows", Header(0, 1, 2, 0, 3) + std::string(40, '\0'), "NegativeOrZeroImageSize"},
      {"huge, tiny data", Header(1, 2, 65535, 65535, 4) + std::string(40, '\0'),
       "InsufficientImageDataInFile"},
  };
  ExpectHostileInputsFail(ReadSGIImage, "SGI", cases);
  // Packets longer than the row, lengths past the data and offsets past the
  // end are cut off.
  const std::uint32_t base = 512 + 16;
  // Row 0 has a usable offset and length. Row 1 has both near the 32-bit limit, where their sum
  // would wrap to 0xFFFFFFEF in 32-bit arithmetic.
  std::string tables = BE32(base) + BE32(0xFFFFFFF0) + BE32(9) + BE32(0xFFFFFFFF);
  ScopedException exception;
  ImageListPtr image = Read(Header(1, 1, 2, 2, 1) + tables +
                                "\x7F\x05\x85\x01\x02\x03\x04\x05\x00" + std::string(20, '\0'),
                            exception);
  // Damaged rows do not fail the read: an image still comes back.
  ASSERT_NE(image, nullptr) << exception.reason();
  // The first packet is a run of 127 fives for a row of two pixels, so the right pixel of the
  // bottom row is 5. Nothing is asserted about the other row.
  EXPECT_EQ(At(image.get(), 1, 1).red, 5);
}

TEST(SGIWriter, PacketsOfTheEncoder)
{
  // A 10x1 gray row of equal samples and a 4x1 row 1 2 3 4.
  for (const bool ramp : {false, true})
  {
    const unsigned long columns = ramp ? 4 : 10;
    ImageListPtr image = MakeImage(columns, 1, Kind::Direct);
    PixelPacket *q = GetImagePixels(image.get(), 0, 0, columns, 1);
    for (unsigned long x = 0; x < columns; x++)
    {
      // Equal red, green and blue make the picture gray, which lets the writer choose a single
      // channel.
      const Quantum v = static_cast<Quantum>(ramp ? x + 1 : 7);
      q[x] = PixelPacket{v, v, v, 0};
    }
    EXPECT_TRUE(SyncImagePixels(image.get()));
    TempDir path_dir;
    const std::string path = path_dir.File("path.sgi");
    ASSERT_TRUE(EncodeToFile("SGI", image.get(), path));
    const std::string bytes = ReadBytes(path).text();
    EXPECT_EQ(bytes.substr(4, 2), BE16(2));
    EXPECT_EQ(bytes.substr(10, 2), BE16(1));
    // With one row and one channel the tables take 8 bytes, so the packets begin at 512 + 8 = 520.
    EXPECT_EQ(bytes.substr(512, 4), BE32(520));
    // Comparing up to the end of the file also rules out trailing bytes. Ten equal samples become
    // one run, 0A 07. The ramp becomes a literal of two, 82 01 02, and then a run of one for each
    // of the last two samples. The explicit lengths keep the closing zero in the strings.
    EXPECT_EQ(bytes.substr(520), ramp ? std::string("\x82\x01\x02\x01\x03\x01\x04\x00", 8)
                                      : std::string("\x0A\x07\x00", 3));
  }
}

TEST(SGIWriter, RoundTripsOfEveryVariant)
{
  // A null adjust keeps the writer's defaults, and channels is the count expected in the file.
  struct Case
  {
    const char *name;
    Kind kind;
    void (*adjust)(ImageInfo *);
    unsigned channels;
  } cases[] = {
      {"rgb", Kind::Direct, nullptr, 3},
      {"rgba", Kind::DirectMatte, nullptr, 4},
      {"rgb verbatim", Kind::Direct, Verbatim, 3},
      {"rgba verbatim", Kind::DirectMatte, Verbatim, 4},
      {"gray", Kind::Direct, nullptr, 1},
      {"gray kept true colour", Kind::Direct, TrueColour, 3},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // 131 columns is more than 127, the largest count that seven bits hold, so a row cannot fit in
    // one packet.
    ImageListPtr images = MakeList(131, 7, 2, c.kind);
    // Picks the last two table rows. Both get gray pixels; they differ in whether the writer may
    // reduce them to one channel.
    const bool gray = c.adjust == TrueColour || c.channels == 1;
    if (gray)
      for (Image *p = images.get(); p != nullptr; p = p->next)
        for (unsigned long y = 0; y < p->rows; y++)
        {
          PixelPacket *q = GetImagePixels(p, 0, static_cast<long>(y), p->columns, 1);
          for (unsigned long x = 0; x < p->columns; x++)
            q[x].green = q[x].blue = q[x].red;
          // Each changed row is synced before the next one is fetched.
          EXPECT_TRUE(SyncImagePixels(p));
        }
    TempDir path_dir;
    const std::string path = path_dir.File("path.sgi");
    ASSERT_TRUE(EncodeToFile("SGI", images.get(), path, c.adjust));
    const std::string bytes = ReadBytes(path).text();
    EXPECT_EQ(bytes.substr(10, 2), BE16(c.channels));
    ScopedException exception;
    ImageListPtr read = Read(bytes, exception);
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.record.severity, UndefinedException) << exception.reason();
    ASSERT_EQ(GetImageListLength(read.get()), 2u);
    // Comparing as RGBA lets a gray picture match even where the reader returns it as indexes into
    // a colormap.
    EXPECT_EQ(OurRGBA(images.get()), OurRGBA(read.get()));
    EXPECT_EQ(OurRGBA(images->next), OurRGBA(read->next));
    if (HavePillow())
    {
      // Pillow gets a file with the first picture alone, written with the same settings as the
      // list.
      ImagePtr single(CloneImage(images.get(), 0, 0, true, exception.get()));
      TempDir one_dir;
      const std::string one = one_dir.File("one.sgi");
      ASSERT_TRUE(EncodeToFile("SGI", single.get(), one, c.adjust));
      EXPECT_EQ(PillowRGBA(one), OurRGBA(single.get()));
    }
  }
  // The header stores sizes in 16 bits, so 65536 is the first width that does not fit.
  ImageListPtr wide = MakeImage(65536, 1, Kind::Direct);
  TempDir path_dir;
  const std::string path = path_dir.File("path.sgi");
  EXPECT_FALSE(EncodeToFile("SGI", wide.get(), path));
  // The writer reports its failure in the exception of the image itself.
  EXPECT_STREQ(wide->exception.reason, "WidthOrHeightExceedsLimit");
}

TEST(SGIInterchange, FilesOfPillowAndNetpbmReadPixelEqual)
{
  if (!HavePillow())
    GTEST_SKIP() << "Pillow is not installed";
  for (const char *mode : {"L", "RGB", "RGBA"})
  {
    SCOPED_TRACE(mode);
    TempDir path_dir;
    const std::string path = path_dir.File("path.sgi");
    ASSERT_TRUE(RunPython("(" + PillowPicture(mode, 53, 11) + ").save('" + path + "', 'SGI')"));
    ScopedException exception;
    ImageListPtr image = Decode("SGI", InFile(path), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    // Both readers decode the same file, so the test needs no stored copy of the expected pixels.
    EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(path));
  }
  // The Pillow part has already run here, so a plain return keeps its result where a skip would
  // hide it.
  if (!HaveProgram("pnmtosgi") || !HaveProgram("ppmpat"))
    return;
  for (const char *options : {"-rle", "-verbatim"})
    for (const char *source : {"ppmpat -madras 33 9", "ppmpat -madras 33 9 | ppmtopgm"})
    {
      SCOPED_TRACE(std::string(options) + " " + source);
      TempDir path_dir;
      const std::string path = path_dir.File("path.sgi");
      // The command needs a shell for its pipes and the redirection.
      ASSERT_TRUE(RunShell(std::string(source) + " | pnmtosgi " + options + " > " + path));
      ScopedException exception;
      ImageListPtr image = Decode("SGI", InFile(path), exception.get());
      ASSERT_NE(image, nullptr) << exception.reason();
      EXPECT_EQ(OurRGBA(image.get()), PillowRGBA(path));
    }
}
} // namespace
} // namespace sgi_test
