// PNG row filtering done by the coder instead of libpng: the vector filters
// and the adaptive choice against a plain byte loop, and the image data of
// files the writer makes against the image data libpng itself writes for the
// same rows with the same settings (the rows deflated by zlib byte for byte,
// those deflated whole by libdeflate once inflated).
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

#include "coders/png_filter.h"
#include "coders/png_filter_kernels.h"
#include "coders/png_private.h"
#include "quarle/cpu.h"
#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/coders/mng_chunks.h"

using namespace coder_fixtures;

namespace
{
// libpng's rule, one byte at a time.
unsigned int PlainPredictor(unsigned int filter, int a, int b, int c)
{
  // Filter numbers follow the PNG filter type byte, so 0 and anything unlisted predict zero and
  // leave the row byte unchanged.
  switch (filter)
  {
  case 1:
    return static_cast<unsigned int>(a);
  case 2:
    return static_cast<unsigned int>(b);
  case 3:
    // The sum is taken in int, so it keeps its ninth bit: 255 and 254 average to 254, where a sum
    // wrapped to a byte would give 126.
    return static_cast<unsigned int>((a + b) / 2);
  case 4:
  {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    // The order of the tests settles ties: left wins over above, and above wins over above-left.
    // With a = 10, b = 20, c = 12, p is 18 and the distances are 8, 2 and 6, so b is predicted.
    return static_cast<unsigned int>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
  }
  default:
    return 0;
  }
}

Bytes PlainFilter(unsigned int filter, const Bytes &row, const Bytes &previous, unsigned int bpp)
{
  // The previous row must be at least as long as this one, since it is read at each index of the
  // row.
  Bytes out(row.size());
  for (std::size_t i = 0; i < row.size(); i++)
  {
    // The first bpp bytes have no pixel to their left, so both left and above-left count as zero
    // there. Filters that use them still run on these bytes.
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int c = i >= bpp ? previous[i - bpp] : 0;
    // The cast keeps the difference modulo 256: a byte of 3 predicted as 5 is stored as 254, which
    // a decoder undoes by adding 5 with the same wrap.
    out[i] = static_cast<unsigned char>(row[i] - PlainPredictor(filter, a, previous[i], c));
  }
  return out;
}

unsigned int PlainChoice(const Bytes &row, const Bytes &previous, unsigned int bpp,
                         unsigned int allowed)
{
  // Starting from the largest value lets the first allowed filter win whatever its sum. If the
  // mask allows none, the result stays 0.
  std::uint64_t best_sum = UINT64_MAX;
  unsigned int best = 0;
  for (unsigned int f = 0; f < 5; f++)
  {
    // libpng's mask bits start at 8 for filter 0 and double with each filter number, so Paeth,
    // number 4, is 128.
    if ((allowed & (8U << f)) == 0)
      continue;
    // Each filtered byte counts by its distance from zero as a signed value, so 254 adds 2 and 128
    // adds 128. The filter with the smallest total is chosen.
    std::uint64_t sum = 0;
    for (const unsigned char v : PlainFilter(f, row, previous, bpp))
      sum += v < 128 ? v : 256 - v;
    // The strict comparison keeps the lowest filter number when sums tie, which the flat rows
    // provoke. A vector chooser that broke ties differently would fail here.
    if (sum < best_sum)
    {
      best_sum = sum;
      best = f;
    }
  }
  return best;
}

// Rows of several kinds: noise, smooth ramps with a little noise (where every
// filter wins somewhere), and flat runs where the sums tie.
Bytes MakeRow(std::size_t bytes, unsigned int kind, std::uint32_t *state)
{
  Bytes row(bytes);
  for (std::size_t i = 0; i < bytes; i++)
  {
    *state = *state * 1103515245u + 12345u;
    // The middle bits of the generator are used because the low bits of such a sequence repeat
    // quickly. The state lives with the caller, so successive rows continue the sequence and
    // differ.
    const unsigned int noise = (*state >> 16) & 0xff;
    // Ramps and steps wrap at 256: in the flat kind, byte 49 is 7 * 40 = 280, stored as 24.
    row[i] = static_cast<unsigned char>(kind == 0   ? noise
                                        : kind == 1 ? i * 3 + (noise & 7)
                                                    : (i / 7) * 40);
  }
  return row;
}

// Runs check with the 32-byte loops (where the processor has them) and with
// the 16-byte loops.
template <class Check> void ForEachLoopWidth(Check check)
{
  for (const bool narrow : {false, true})
  {
    SCOPED_TRACE(narrow ? "16-byte loops" : "widest loops");
    // The limit is a named local so that it stays alive until check() has returned; as an unnamed
    // temporary it would end before the check ran.
    const cpu::KernelWidthLimit width(narrow ? cpu::KernelWidth::Plain : cpu::KernelWidth::Widest);
    check();
  }
}

TEST(PNGFilter, VectorRowsMatchThePlainLoop)
{
  // Beside all filters, the masks leave gaps, so the chooser must skip a disallowed filter even
  // when its sum is the smallest.
  const unsigned int masks[] = {PNG_ALL_FILTERS, PNG_FILTER_SUB | PNG_FILTER_PAETH,
                                PNG_FILTER_UP | PNG_FILTER_AVG, PNG_FILTER_NONE | PNG_FILTER_UP};
  ForEachLoopWidth(
      [&]
      {
        // Seeding inside the lambda gives both loop widths the same rows.
        std::uint32_t state = 1;
        for (const unsigned int bpp : {1U, 2U, 3U, 4U, 6U, 8U})
          for (const std::size_t bytes :
               {std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{17}, std::size_t{40},
                std::size_t{63}, std::size_t{1000}})
            for (unsigned int kind = 0; kind < 3; kind++)
            {
              SCOPED_TRACE(std::to_string(bpp) + " bpp, " + std::to_string(bytes) +
                           " bytes, kind " + std::to_string(kind));
              // The row above is of the next kind, so noise lies under a ramp, a ramp under steps
              // and steps under noise. The order of the two calls matters, as both advance the
              // same state.
              const Bytes previous = MakeRow(bytes, (kind + 1) % 3, &state);
              const Bytes row = MakeRow(bytes, kind, &state);
              std::uint64_t sums[5];
              // All five sums come from one call, indexed by filter number, and are checked below
              // against sums over the plainly filtered bytes.
              png_filter::SumFilters(row.data(), previous.data(), bytes, bpp, sums);
              for (unsigned int f = 0; f < 5; f++)
              {
                const Bytes plain = PlainFilter(f, row, previous, bpp);
                Bytes out(bytes);
                png_filter::FilterRow(f, row.data(), previous.data(), bytes, bpp, out.data());
                EXPECT_EQ(out, plain) << "filter " << f;
                std::uint64_t sum = 0;
                for (const unsigned char v : plain)
                  sum += v < 128 ? v : 256 - v;
                EXPECT_EQ(sums[f], sum) << "filter " << f;
              }
              for (const unsigned int mask : masks)
                EXPECT_EQ(ChoosePNGFilter(row.data(), previous.data(), bytes, bpp, mask),
                          PlainChoice(row, previous, bpp, mask))
                    << "mask " << mask;
            }
      });
}

// The vector Paeth predictor works on bytes without widening them: every
// left, above and above-left triple against libpng's rule. With a pixel of
// 65536 bytes, the first pixel of a row holds the left bytes, the first of
// the row above the above-left byte c, its second pixel every above byte.
TEST(PNGFilter, PaethPredictorOfEveryTriple)
{
  // 65536 is 256 * 256, so one pixel has a byte for each pair of left and above values. The byte
  // at 0x1234 pairs left 0x34 with above 0x12.
  constexpr unsigned int kPixel = 65536;
  // The second pixel of the row stays zero, so its filtered bytes are just the negated predictor.
  Bytes row(2 * kPixel, 0), previous(2 * kPixel), out(2 * kPixel);
  for (unsigned int i = 0; i < kPixel; i++)
  {
    row[i] = static_cast<unsigned char>(i);
    previous[kPixel + i] = static_cast<unsigned char>(i >> 8);
  }
  ForEachLoopWidth(
      [&]
      {
        for (unsigned int c = 0; c < 256; c++)
        {
          // Only the first pixel of the row above changes between rounds; its second pixel must
          // keep the above bytes set up earlier.
          std::fill_n(previous.begin(), kPixel, static_cast<unsigned char>(c));
          png_filter::FilterRow(PNGFilterPaeth, row.data(), previous.data(), row.size(), kPixel,
                                out.data());
          // Mismatches are counted, so a broken kernel reports one failure for each above-left
          // value and not up to 65536.
          unsigned int wrong = 0;
          for (unsigned int i = 0; i < kPixel; i++)
          {
            const unsigned int a = i & 255, b = i >> 8;
            // The subtraction is done in unsigned int and must be cut to a byte before comparing:
            // a predictor of 1 gives 255.
            wrong += out[kPixel + i] !=
                     static_cast<unsigned char>(
                         0U - PlainPredictor(PNGFilterPaeth, static_cast<int>(a),
                                             static_cast<int>(b), static_cast<int>(c)));
          }
          EXPECT_EQ(wrong, 0U) << "above-left " << c;
        }
      });
}

// libpng over bytes in memory.
struct MemoryStream
{
  // Borrowed, not owned: the file's bytes must outlive the stream.
  const Bytes *in;
  std::size_t offset;
  Bytes out;
};

void ReadFromMemory(png_structp png, png_bytep data, png_size_t length)
{
  auto *stream = static_cast<MemoryStream *>(png_get_io_ptr(png));
  // png_error does not return. It jumps back to the setjmp of the reading half of
  // RewriteWithLibpng, so the copy below never runs past the end of the input.
  if (stream->offset + length > stream->in->size())
    png_error(png, "short");
  std::memcpy(data, stream->in->data() + stream->offset, length);
  stream->offset += length;
}

void WriteToMemory(png_structp png, png_bytep data, png_size_t length)
{
  auto *stream = static_cast<MemoryStream *>(png_get_io_ptr(png));
  stream->out.insert(stream->out.end(), data, data + length);
}

// Nothing is buffered on the way to the output vector, so there is nothing to flush.
void FlushMemory(png_structp) {}

// The IDAT chunks of a file: lengths, data and CRCs, as they stand.
Bytes ImageData(const Bytes &file)
{
  Bytes data;
  // The 12 bytes added to the data size are the length, type and CRC fields, four each. Keeping
  // them means the comparison also notices image data split into chunks at different places.
  for (const mng_chunks::FileChunk &chunk : mng_chunks::Chunks(file))
    if (chunk.type == "IDAT")
      data.insert(data.end(), file.begin() + static_cast<std::ptrdiff_t>(chunk.offset),
                  file.begin() +
                      static_cast<std::ptrdiff_t>(chunk.offset + 12 + chunk.data.size()));
  return data;
}

// Reads the rows of a file with libpng and writes them again with libpng
// doing the filtering, with the writer's deflate settings: the new file.
Bytes RewriteWithLibpng(const Bytes &file, int level, int filters, int mem_level)
{
  MemoryStream stream{&file, 0, {}};
  png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop read_info = png_create_info_struct(read);
  png_structp write = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop write_info = png_create_info_struct(write);
  std::vector<Bytes> rows;
  // libpng errors while reading land here. Both structs already exist, so both are freed, and the
  // empty result tells the caller of the failure.
  if (setjmp(png_jmpbuf(read)) != 0)
  {
    png_destroy_read_struct(&read, &read_info, nullptr);
    png_destroy_write_struct(&write, &write_info);
    return {};
  }
  png_set_read_fn(read, &stream, ReadFromMemory);
  png_read_info(read, read_info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color_type = 0, interlace = 0, compression = 0, filter_method = 0;
  png_get_IHDR(read, read_info, &width, &height, &depth, &color_type, &interlace, &compression,
               &filter_method);
  // One pass over the rows, so the file must not be interlaced. No transformations are set, so
  // rows keep the file's own layout: 50 columns of 16-bit RGB take 300 bytes.
  for (png_uint_32 y = 0; y < height; y++)
  {
    rows.emplace_back(png_get_rowbytes(read, read_info));
    png_read_row(read, rows.back().data(), nullptr);
  }
  png_destroy_read_struct(&read, &read_info, nullptr);
  // The write struct needs its own jump target; the read struct is already gone and must not be
  // freed again.
  if (setjmp(png_jmpbuf(write)) != 0)
  {
    png_destroy_write_struct(&write, &write_info);
    return {};
  }
  png_set_write_fn(write, &stream, WriteToMemory, FlushMemory);
  // libpng cuts IDAT chunks at this buffer size, so it has to match the writer's for the chunks to
  // compare equal.
  png_set_compression_buffer_size(write, 32768);
  png_set_compression_mem_level(write, mem_level);
  png_set_compression_level(write, level);
  // An explicit mask replaces libpng's default choice, which depends on the colour type and depth.
  // It is set before the first row is written.
  png_set_filter(write, 0, filters);
  png_set_IHDR(write, write_info, width, height, depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(write, write_info);
  for (Bytes &row : rows)
    png_write_row(write, row.data());
  png_write_end(write, write_info);
  png_destroy_write_struct(&write, &write_info);
  return stream.out;
}

struct DifferentialCase
{
  unsigned long quality;
  int level;
  int filters;
};

TEST(PNGFilter, ImageDataIsWhatLibpngWrites)
{
  // The writer's deflate memory level.
  constexpr int kMemLevel = 9;
  // The level and mask must be what the writer derives from the quality. In these cases the tens
  // digit is the level, and the last digit picks the filter: 61 is level 6 with Sub, 94 level 9
  // with Paeth.
  const DifferentialCase settings[] = {{66, 6, PNG_ALL_FILTERS}, {76, 7, PNG_ALL_FILTERS},
                                       {16, 1, PNG_ALL_FILTERS}, {61, 6, PNG_FILTER_SUB},
                                       {63, 6, PNG_FILTER_AVG},  {94, 9, PNG_FILTER_PAETH}};
  struct Shape
  {
    unsigned long columns, rows;
    bool matte;
    unsigned int depth;
    ImageType type;
  };
  // Single columns and rows exercise missing left and above neighbours; the larger shapes exercise
  // long rows, alpha, 16-bit samples and gray.
  const Shape shapes[] = {{1, 1, false, 8, UndefinedType},   {1, 9, false, 8, UndefinedType},
                          {9, 1, true, 8, UndefinedType},    {37, 23, false, 8, UndefinedType},
                          {211, 67, true, 8, UndefinedType}, {50, 40, false, 16, UndefinedType},
                          {45, 31, false, 8, GrayscaleType}, {300, 200, false, 8, UndefinedType}};
  TempDir dir;
  for (const Shape &shape : shapes)
  {
    std::uint32_t state = static_cast<std::uint32_t>(shape.columns * 7 + shape.rows);
    ImageListPtr image = MakeImage(
        shape.columns, shape.rows,
        [&](unsigned long x, unsigned long y)
        {
          state = state * 1103515245u + 12345u;
          const int n = static_cast<int>((state >> 16) & 15);
          if (shape.type == GrayscaleType)
            return Rgb(static_cast<int>((x + y + n) & 255), static_cast<int>((x + y + n) & 255),
                       static_cast<int>((x + y + n) & 255));
          return Rgb(static_cast<int>((x * 3 + n) & 255), static_cast<int>((y * 2) & 255),
                     static_cast<int>(((x + y) / 4 + (n & 3)) & 255),
                     static_cast<int>((x * y) & 255));
        });
    ASSERT_NE(image, nullptr);
    image->matte = shape.matte;
    image->depth = shape.depth;
    for (const DifferentialCase &c : settings)
    {
      SCOPED_TRACE(std::to_string(shape.columns) + "x" + std::to_string(shape.rows) + " quality " +
                   std::to_string(c.quality));
      const std::string path = dir.File("rows.png");
      auto encode = [&]
      {
        return EncodeToFile("PNG", image.get(), path,
                            [&](ImageInfo *info)
                            {
                              info->quality = c.quality;
                              if (shape.type != UndefinedType)
                                info->type = shape.type;
                            });
      };
      // Deflated whole by libdeflate: the same filtered rows.
      ASSERT_TRUE(encode());
      // Each encode overwrites the same path, so these bytes are read before the next one.
      const Bytes whole_stream = ReadBytes(path);
      SetPNGWholeStreamDeflate(false);
      // The result is kept and asserted only after the switch is restored, since a failed ASSERT
      // returns at once and would leave later tests with whole-stream deflate off.
      const bool encoded = encode();
      SetPNGWholeStreamDeflate(true);
      ASSERT_TRUE(encoded);
      const Bytes ours = ReadBytes(path);
      // The reference is made from the rows of our own file, so this compares filtering and
      // deflating, not the conversion of pixels to rows.
      const Bytes libpng = RewriteWithLibpng(ours, c.level, c.filters, kMemLevel);
      ASSERT_FALSE(libpng.empty());
      const Bytes data = ImageData(ours);
      // Without this check, two files lacking image data would compare equal.
      ASSERT_FALSE(data.empty());
      EXPECT_TRUE(data == ImageData(libpng));
      const Bytes rows = mng_chunks::InflatedImageData(libpng);
      ASSERT_FALSE(rows.empty());
      // The two deflaters compress differently, so only the inflated bytes can match. These still
      // hold each row's filter byte, so the filter choices are compared too.
      EXPECT_TRUE(mng_chunks::InflatedImageData(whole_stream) == rows);
    }
  }
}
} // namespace
