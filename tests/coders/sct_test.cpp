// Scitex CT reader: picture types, CMYK planes, odd widths, sizes and the
// magic test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
// Builds a 2048-byte, zero-filled header with the mark "CT" at offset 0, the picture type at 80
// and the sizes as decimal text at 1056 and 1070. Only two bytes of type are copied, so it needs
// at least two characters. The zeros left after each number end its text, and a rows text over 14
// characters would run into the columns field.
std::string Header(const char *type, const char *rows, const char *columns)
{
  std::string h(2048, '\0');
  std::memcpy(h.data(), "CT", 2);
  std::memcpy(h.data() + 80, type, 2);
  std::memcpy(h.data() + 1056, rows, std::strlen(rows));
  std::memcpy(h.data() + 1070, columns, std::strlen(columns));
  return h;
}

TEST(SCTReader, PlanesOfContinuousTone)
{
  // 3x1, odd: each plane is followed by a pad byte.
  const std::string planes = std::string("\x00\x10\xff", 3) + "p" + "\x01\x02\x03" + "p" +
                             "\x04\x05\x06" + "p" + std::string("\x07\x08\x09", 3) + "p";
  // The type is accepted in either case, while the mark at offset 0 stays "CT" in both passes.
  for (const char *type : {"CT", "ct"})
  {
    SCOPED_TRACE(type);
    ScopedException exception;
    ImageListPtr image = Decode("SCT", Header(type, "1", "3") + planes, exception.get(), nullptr,
                                [](const ImageInfo *info, ExceptionInfo *e) -> Image *
                                { return GetQuarleInfo("SCT", e)->decoder(info, e); });
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->colorspace, CMYKColorspace);
    EXPECT_EQ(image->columns, 3u);
    const PixelPacket *p = AcquireImagePixels(image.get(), 0, 0, 3, 1, exception.get());
    ASSERT_NE(p, nullptr);
    // The planes hold ink amounts in the order cyan, magenta, yellow, black, so a colour is 255
    // minus its byte: 0x10 of cyan gives red 239.
    EXPECT_EQ(p[0].red, 255); // cyan byte 0
    EXPECT_EQ(p[1].red, 255 - 0x10);
    EXPECT_EQ(p[2].red, 0);
    // The second magenta byte is 2, giving 253. If the pad byte after the cyan plane were not
    // skipped, the 1 would land here and give 254.
    EXPECT_EQ(p[1].green, 255 - 2);
    EXPECT_EQ(p[2].blue, 255 - 6);
    // With CMYKColorspace the opacity member carries the black plane, inverted like the others:
    // 255 - 7 = 248.
    EXPECT_EQ(p[0].opacity, 255 - 7); // black
    EXPECT_EQ(exception.reason(), "");
  }
  // The magic test looks at the first two bytes only.
  const QuarleInfo *format = GetQuarleInfo("SCT", ScopedException().get());
  ASSERT_NE(format, nullptr);
  EXPECT_TRUE(format->magic(reinterpret_cast<const unsigned char *>("ct"), 2));
  // The second argument is the number of bytes at hand, and one byte is too few for the mark.
  EXPECT_FALSE(format->magic(reinterpret_cast<const unsigned char *>("C"), 1));
  EXPECT_FALSE(format->magic(reinterpret_cast<const unsigned char *>("LW"), 2));
}

TEST(SCTReader, HostileFilesFailCleanly)
{
  // Each row gives a label, the file's bytes and the reason expected. The cut at 81 leaves one of
  // the two type bytes, the cut at 1060 only four bytes from the start of the rows field.
  const HostileInput cases[] = {
      {"line work", Header("lw", "1", "1") + std::string(8, 0),
       "OnlyContinuousTonePictureSupported"},
      {"unknown type", Header("XY", "1", "1") + std::string(8, 0), "NotASCTImageFile"},
      {"cut at the type", Header("CT", "1", "1").substr(0, 81), "NotASCTImageFile"},
      {"cut at the sizes", Header("CT", "1", "1").substr(0, 1060), "NotASCTImageFile"},
      {"zero rows", Header("CT", "0", "4") + std::string(16, 0), "NegativeOrZeroImageSize"},
      {"negative columns", Header("CT", "2", "-4") + std::string(32, 0), "NegativeOrZeroImageSize"},
      {"no number", Header("CT", "x", "4") + std::string(32, 0), "NegativeOrZeroImageSize"},
      {"huge, tiny data", Header("CT", "99999999", "99999999") + std::string(32, 0),
       "InsufficientImageDataInFile"},
  };
  ExpectHostileInputsFail([](const ImageInfo *info, ExceptionInfo *exception) -> Image *
                          { return GetQuarleInfo("SCT", exception)->decoder(info, exception); },
                          "SCT", cases);
}
} // namespace
