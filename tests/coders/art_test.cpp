// ART reader: row bytes and padding, the exact-size rule and bit order.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/coder_fixtures.h"
#include "coders/fixed_codec.h"
#include "quarle/quarle.h"

using namespace coder_fixtures;

namespace
{
std::string Header(unsigned width, unsigned height)
{
  return std::string{0, 0, static_cast<char>(width),  static_cast<char>(width >> 8),
                     0, 0, static_cast<char>(height), static_cast<char>(height >> 8)};
}

ImageListPtr Read(const std::string &bytes, ScopedException &exception)
{
  return Decode("ART", bytes, exception.get());
}

TEST(ARTReader, RowBytesPaddingAndBits)
{
  struct Case
  {
    unsigned width, height;
    std::size_t row_bytes; // with the pad
  } cases[] = {{9, 2, 2}, {17, 2, 4}, {10, 1, 2}, {8, 3, 2}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.width);
    std::string rows;
    for (unsigned y = 0; y < c.height; y++)
    {
      std::string row(c.row_bytes, '\0');
      row[0] = '\x80';                                                          // pixel 0 set
      row[(c.width - 1) / 8] |= static_cast<char>(0x80 >> ((c.width - 1) % 8)); // last pixel set
      rows += row;
    }
    ScopedException exception;
    ImageListPtr image = Read(Header(c.width, c.height) + rows, exception);
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(exception.reason(), "");
    EXPECT_EQ(image->columns, c.width);
    EXPECT_EQ(image->colors, 2u);
    for (unsigned long x = 0; x < c.width; x++)
    {
      const bool set = x == 0 || x == c.width - 1;
      EXPECT_EQ(AcquireOnePixel(image.get(), static_cast<long>(x), 0, exception.get()).red,
                set ? 255 : 0)
          << x;
    }
    image.reset();
    // One byte more or less than the header demands is not an ART file.
    for (const std::string &bytes :
         {Header(c.width, c.height) + rows + "x", Header(c.width, c.height) + rows.substr(1)})
    {
      ScopedException refused;
      EXPECT_EQ(Read(bytes, refused), nullptr);
      EXPECT_EQ(refused.reason(), "NotAnARTImageFile");
    }
  }
  // Zero sizes and a header cut short.
  for (const std::string &bytes : {Header(0, 0), Header(5, 0), Header(1, 1).substr(0, 5)})
  {
    ScopedException exception;
    EXPECT_EQ(Read(bytes, exception), nullptr);
    EXPECT_NE(exception.reason(), "");
  }
}
} // namespace
