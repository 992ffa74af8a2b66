// FITS coder: header cards, BITPIX mappings, planes, hostile headers, the
// written file and its reading by an independent reader (astropy).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "coders/fixed_codec.h"
#include "tests/common/raster_oracle.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace fits_test
{

using namespace coder_fixtures;
using namespace raster_oracle;
using raster_oracle::RunShell;

namespace
{
// Pads a card to the 80 bytes each FITS header card takes. resize also cuts, so a text longer than
// 80 characters loses its tail without notice.
std::string Card(const std::string &text)
{
  std::string card = text;
  card.resize(80, ' ');
  return card;
}

// A header record of the given cards and END, padded to 2880 bytes.
std::string Header(const std::vector<std::string> &cards)
{
  // No card is added besides END, so a case can leave out or falsify whichever card it wants to
  // test, and the order given is the order in the file.
  std::string header;
  for (const std::string &card : cards)
    header += Card(card);
  header += Card("END");
  // Rounds up to whole blocks of 36 cards: four cards and END make 400 bytes, and (400 + 2879) /
  // 2880 * 2880 gives 2880. A header that already fills its block gains nothing. The data must
  // start on this boundary, so callers append their samples directly after the result.
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  return header;
}

using byte_words::BE16;
using byte_words::BE32;

std::string Float(float f)
{
  // FITS stores IEEE floats with the high byte first. memcpy takes the bit pattern as it is, NaN
  // and infinity included, and BE32 puts the bytes in file order.
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return BE32(bits);
}

ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  // The exception belongs to the caller, so a test can print the reason when no image comes back,
  // or check that a good read left none.
  return Decode("FITS", bytes, exception.get());
}

int Gray(const Image *image, long x, long y)
{
  // Returns the red sample alone, which stands for the pixel only where the three channels are
  // equal. The local exception keeps a failed pixel access out of the one the test is checking.
  ScopedException exception;
  return AcquireOnePixel(image, x, y, exception.get()).red;
}

// Checks how stored samples become 0..255 for three BITPIX values. The three parts share one
// exception, so the empty reason expected at the end covers all the reads, not just the last.
TEST(FITSReader, SampleMappings)
{
  ScopedException exception;
  // BITPIX 8, values 10..20, no DATAMIN/DATAMAX: 10 -> 0, 20 -> 10 (no stretch).
  std::string data;
  for (int v = 10; v <= 20; v++)
    data += static_cast<char>(v);
  ImageListPtr image =
      Read(Header({"SIMPLE  =                    T", "BITPIX  =                    8",
                   "NAXIS   =                    1", "NAXIS1  =                   11"}) +
               data,
           exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->columns, 11u);
  EXPECT_EQ(image->rows, 1u);
  EXPECT_EQ(Gray(image.get(), 0, 0), 0);
  EXPECT_EQ(Gray(image.get(), 10, 0), 10);
  image.reset();
  // BITPIX 16, -100 and 1000 stretch to 0 and 255; BZERO moves the range along.
  for (const char *zero : {"BZERO   =                    0", "BZERO   =                 1000"})
  {
    image = Read(Header({"SIMPLE  =                    T", "BITPIX  =                   16",
                         "NAXIS   =                    2", "NAXIS1  =                    3",
                         "NAXIS2  =                    1", zero}) +
                     BE16(-100) + BE16(1000) + BE16(450),
                 exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(Gray(image.get(), 0, 0), 0);
    EXPECT_EQ(Gray(image.get(), 1, 0), 255);
    // The middle value shows the rounding: (450 + 100) / 1100 * 255 is 127.5, which goes up to
    // 128. With BZERO 1000 the samples become 900, 2000 and 1450, which lie in the same
    // proportion, so the same three results hold.
    EXPECT_EQ(Gray(image.get(), 2, 0), 128);
    image.reset();
  }
  // BITPIX -32 is always stretched; NaN and infinity map to the ends.
  image = Read(Header({"SIMPLE  =                    T", "BITPIX  =                  -32",
                       "NAXIS   =                    2", "NAXIS1  =                    4",
                       "NAXIS2  =                    1"}) +
                   Float(1.0f) + Float(2.0f) + Float(NAN) + Float(INFINITY),
               exception);
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(Gray(image.get(), 0, 0), 0);
  EXPECT_EQ(Gray(image.get(), 1, 0), 255);
  // Samples 1.0 and 2.0 still map to 0 and 255 above, so the range comes from the finite values;
  // NaN then lands on the low end and positive infinity on the high end.
  EXPECT_EQ(Gray(image.get(), 2, 0), 0);
  EXPECT_EQ(Gray(image.get(), 3, 0), 255);
  image.reset();
  EXPECT_EQ(exception.reason(), "");
}

// NAXIS3 counts planes, and each becomes one image of the list, in file order. The HISTORY card
// holds the word END inside its text, so a reader that searched for the word instead of testing
// the start of a card would take the header to end differently.
TEST(FITSReader, PlanesAreFramesBottomRowFirst)
{
  std::string data;
  // Four bytes make one 2x2 plane. The two zeros keep the minimum of each plane at 0, so the shift
  // that 8-bit data undergo (10 to 0 in the mapping test) changes nothing and the samples can be
  // compared as written.
  for (int plane = 0; plane < 4; plane++)
    data += std::string{static_cast<char>(plane), 0, 0, static_cast<char>(100 + plane)};
  ScopedException exception;
  ImageListPtr image(
      Read(Header({"SIMPLE  =                    T", "BITPIX  =                    8",
                   "NAXIS   =                    3", "NAXIS1  =                    2",
                   "NAXIS2  =                    2", "NAXIS3  =                    4",
                   "HISTORY an END in a comment ends nothing"}) +
               data,
           exception));
  ASSERT_NE(image, nullptr) << exception.reason();
  ASSERT_EQ(GetImageListLength(image.get()), 4u);
  unsigned long scene = 0;
  for (const Image *p = image.get(); p != nullptr; p = p->next, scene++)
  {
    EXPECT_EQ(p->scene, scene);
    // Data row 0 is the bottom row: the first sample is at (0, 1).
    EXPECT_EQ(Gray(p, 0, 1), static_cast<int>(scene));
    EXPECT_EQ(Gray(p, 1, 0), 100 + static_cast<int>(scene));
  }
}

// Each entry gives a name, the file's bytes and the expected reason. The last two bypass Header,
// since they need a file without END or block padding: one stops after two whole cards, the other
// after 30 of a card's 80 bytes.
TEST(FITSReader, HostileHeadersFailCleanly)
{
  const std::string simple = "SIMPLE  =                    T";
  const HostileInput cases[] = {
      {"not simple",
       Header({"SIMPLE  =                    F", "NAXIS   =                    1",
               "NAXIS1  =                    1"}) +
           "x",
       "ImageTypeNotSupported"},
      {"BITPIX 12",
       Header({simple, "BITPIX  =                   12", "NAXIS   =                    1",
               "NAXIS1  =                    1"}) +
           "xx",
       "ImageTypeNotSupported"},
      {"NAXIS 0", Header({simple, "NAXIS   =                    0"}), "ImageTypeNotSupported"},
      {"NAXIS 5", Header({simple, "NAXIS   =                    5"}), "ImageTypeNotSupported"},
      {"NAXIS3 0",
       Header({simple, "NAXIS   =                    3", "NAXIS1  =                    1",
               "NAXIS3  =                    0"}) +
           "x",
       "ImageTypeNotSupported"},
      {"huge axis, tiny data",
       Header({simple, "BITPIX  =                  -64", "NAXIS   =                    2",
               "NAXIS1  =               100000", "NAXIS2  =               100000"}) +
           "12345678",
       "InsufficientImageDataInFile"},
      {"axis overflows",
       Header({simple, "NAXIS   =                    1", "NAXIS1  =  99999999999999999999999"}) +
           "x",
       "ImageTypeNotSupported"},
      {"no END", Card(simple) + Card("NAXIS   =                    1"), "UnexpectedEndOfFile"},
      {"cut in a card", simple, "UnexpectedEndOfFile"},
  };
  // One bound covers the whole table. It matters most for the huge axes, which declare 100000 x
  // 100000 samples of 8 bytes, 80 GB, over 8 bytes of data: the read has to fail without working
  // through the declared size.
  const auto start = std::chrono::steady_clock::now();
  ExpectHostileInputsFail(ReadFITSImage, "FITS", cases);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // An empty file: no image, no error.
  ScopedException exception;
  EXPECT_EQ(Read("", exception), nullptr);
  EXPECT_EQ(exception.record.severity, UndefinedException);
}

// Writes the same picture at both sample widths, then checks the file's layout, the way back
// through the coder's own reader and, where Python has astropy, the values an independent reader
// finds.
TEST(FITSWriter, HeaderPaddingAndRoundTrips)
{
  for (const unsigned long depth : {8UL, 16UL})
  {
    SCOPED_TRACE(depth);
    ImageListPtr image = MakeImage(37, 5, Kind::Direct);
    for (long y = 0; y < 5; y++)
    {
      PixelPacket *q = GetImagePixels(image.get(), 0, y, 37, 1);
      for (long x = 0; x < 37; x++)
        q[x].red = q[x].green = q[x].blue = static_cast<Quantum>((x * 7 + y * 50) % 256);
      EXPECT_TRUE(SyncImagePixels(image.get()));
    }
    // Black and white present, so the range is the full 0..255.
    PixelPacket *q = GetImagePixels(image.get(), 0, 0, 2, 1);
    q[0] = PixelPacket{0, 0, 0, 0};
    q[1] = PixelPacket{255, 255, 255, 0};
    EXPECT_TRUE(SyncImagePixels(image.get()));
    image->depth = depth;
    TempDir path_dir;
    const std::string path = path_dir.File("path.fits");
    ASSERT_TRUE(EncodeToFile("FITS", image.get(), path));
    const std::string bytes = ReadBytes(path).text();
    EXPECT_EQ(bytes.size() % 2880, 0u);
    // One block of header and one of data at either depth: 37 x 5 samples take 185 or 370 bytes,
    // and both are padded to 2880.
    EXPECT_EQ(bytes.size(), 2880u * 2);
    // END follows 8 cards at depth 8 and 10 at depth 16, at 80 bytes each. A card added to or
    // dropped from the writer moves these offsets.
    const std::size_t end = depth == 8 ? 640 : 800;
    EXPECT_EQ(bytes.substr(end, 4), "END ");
    EXPECT_EQ(bytes.substr(0, 30), "SIMPLE  =                    T");
    ScopedException exception;
    ImageListPtr read = Read(bytes, exception);
    ASSERT_NE(read, nullptr) << exception.reason();
    EXPECT_EQ(exception.reason(), "");
    EXPECT_TRUE(SamePixels(image.get(), read.get()));
    // Without these Python modules only the comparison below is left out; the checks above have
    // already run.
    if (HavePillow() && RunShell("/usr/bin/python3 -c 'import astropy.io.fits' 2>/dev/null"))
    {
      // astropy's values (BZERO applied), bottom row first, scaled to 8 bits.
      TempDir out_dir;
      const std::string out = out_dir.File("out.out");
      // At depth 16 a sample is the 8-bit value times 257, so 200 is stored as 51400 and the
      // integer division gives 200 again. d[::-1] turns the rows top first, the order in which the
      // loop below collects them.
      const std::string script = "import sys\nfrom astropy.io import fits\nd = fits.getdata('" +
                                 path + "')\nopen('" + out + "', 'wb').write(bytes(int(v) // " +
                                 (depth == 8 ? "1" : "257") +
                                 " for row in d[::-1] for v in row))\n";
      TempDir py_dir;
      const std::string py = py_dir.File("py.py");
      WriteBytes(py, script);
      ASSERT_TRUE(RunShell("/usr/bin/python3 -W ignore " + py));
      std::string ours;
      // The expected bytes come from the source image, not from the one read back, so an error
      // that the writer and reader share would still show here.
      for (long y = 0; y < 5; y++)
        for (long x = 0; x < 37; x++)
          ours += static_cast<char>(Gray(image.get(), x, y));
      EXPECT_EQ(ReadBytes(out).text(), ours);
    }
  }
}
} // namespace
} // namespace fits_test
