// PNG row unfiltering of the decoder: the wide forms against the byte loop,
// and rows filtered by the writer's filters come back unchanged.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

#include "coders/png_filter.h"
#include "coders/png_filter_kernels.h"
#include "coders/png_unfilter_kernels.h"

namespace
{
TEST(PNGUnfilter, WideFormsMatchTheByteLoopAndUndoTheFilters)
{
  std::mt19937 random(5);
  for (unsigned int bpp : {1U, 2U, 3U, 4U, 6U, 8U})
    for (std::size_t pixels : {0U, 1U, 2U, 5U, 6U, 7U, 11U, 16U, 17U, 33U, 101U})
      for (unsigned int filter = 0; filter <= 4; filter++)
        for (int smooth = 0; smooth < 2; smooth++)
        {
          SCOPED_TRACE(testing::Message() << "bpp " << bpp << ", pixels " << pixels << ", filter "
                                          << filter << (smooth ? ", smooth" : ", noise"));
          const std::size_t bytes = pixels * bpp;
          // Room after the row: the wide forms must not touch it.
          std::vector<unsigned char> original(bytes + 16), previous(bytes + 16);
          for (std::size_t i = 0; i < bytes + 16; i++)
          {
            original[i] = static_cast<unsigned char>(smooth ? (i * 3 + random() % 5) : random());
            previous[i] = static_cast<unsigned char>(smooth ? (i * 3 + random() % 7) : random());
          }
          std::vector<unsigned char> filtered = original;
          png_filter::FilterRow(filter, original.data(), previous.data(), bytes, bpp,
                                filtered.data());
          std::vector<unsigned char> wide = filtered, plain = filtered;
          png_unfilter::UnfilterRow(filter, wide.data(), previous.data(), bytes, bpp);
          png_unfilter::UnfilterRowPlain(filter, plain.data(), previous.data(), bytes, bpp);
          EXPECT_EQ(wide, plain);
          EXPECT_EQ(wide, original);
        }
}

// Two rows at once, the second below the first, give what one after the
// other gives.
TEST(PNGUnfilter, PairsMatchRowAfterRow)
{
  std::mt19937 random(7);
  for (unsigned int bpp : {1U, 2U, 3U, 4U, 6U})
    for (std::size_t pixels : {0U, 1U, 2U, 10U, 11U, 12U, 13U, 16U, 21U, 22U, 100U, 101U})
      for (unsigned int filter = 0; filter <= 4; filter++)
      {
        SCOPED_TRACE(testing::Message()
                     << "bpp " << bpp << ", pixels " << pixels << ", filter " << filter);
        const std::size_t bytes = pixels * bpp;
        // Both rows in one buffer with a byte between them, as the decoder
        // keeps them, and room after the second.
        std::vector<unsigned char> rows(2 * bytes + 17), previous(bytes + 16);
        for (unsigned char &v : rows)
          v = static_cast<unsigned char>(random());
        for (unsigned char &v : previous)
          v = static_cast<unsigned char>(random());
        std::vector<unsigned char> plain = rows;
        png_unfilter::UnfilterRowPlain(filter, plain.data(), previous.data(), bytes, bpp);
        png_unfilter::UnfilterRowPlain(filter, plain.data() + bytes + 1, plain.data(), bytes, bpp);
        png_unfilter::UnfilterRowPair(filter, rows.data(), previous.data(), rows.data() + bytes + 1,
                                      bytes, bpp);
        EXPECT_EQ(rows, plain);
      }
}

// Rows of extreme samples, where rounding and the Paeth ties decide.
TEST(PNGUnfilter, ExtremeSamples)
{
  const unsigned char levels[] = {0, 1, 127, 128, 254, 255};
  std::mt19937 random(9);
  for (unsigned int bpp : {3U, 4U})
    for (unsigned int filter = 1; filter <= 4; filter++)
      for (int round = 0; round < 50; round++)
      {
        const std::size_t bytes = 40 * bpp;
        std::vector<unsigned char> row(bytes), previous(bytes);
        for (std::size_t i = 0; i < bytes; i++)
        {
          row[i] = levels[random() % 6];
          previous[i] = levels[random() % 6];
        }
        std::vector<unsigned char> wide = row, plain = row;
        png_unfilter::UnfilterRow(filter, wide.data(), previous.data(), bytes, bpp);
        png_unfilter::UnfilterRowPlain(filter, plain.data(), previous.data(), bytes, bpp);
        ASSERT_EQ(wide, plain) << "bpp " << bpp << ", filter " << filter;
      }
}
} // namespace
