// ConvolveImage against a plain loop of double sums in kernel order, on noise
// wide enough for the vector blocks: kernels that are a column times a row
// (symmetric or not, with negative weights, nearly so), kernels that are not,
// sums that land on rounding edges, and every virtual-pixel method.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/quarle/filter_fixture.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/pixel_fixture.h"
#include "quarle/convolve_kernels.h"
#include "quarle/cpu.h"
#include "quarle/quarle.h"

namespace
{
using filter_fixture::FilterTest;

using ConvolveKernels = FilterTest;

Quantum Truncate(double value)
{
  if (!(value > 0.0))
    return 0;
  if (value >= 255.0)
    return 255;
  return static_cast<Quantum>(value);
}

// The convolution as written down: one strip of order rows per output row,
// each sample the double sum over the window in kernel order.
std::vector<PixelPacket> PlainConvolve(const Image *image, unsigned order, const double *kernel)
{
  const std::size_t taps = static_cast<std::size_t>(order) * order;
  double sum = 0.0;
  for (std::size_t i = 0; i < taps; i++)
    sum += kernel[i];
  if (std::fabs(sum) <= 1.0e-12)
    sum = 1.0;
  const double normalize = 1.0 / sum;
  std::vector<double> working(taps);
  for (std::size_t i = 0; i < taps; i++)
    working[i] = normalize * kernel[i];
  const long half = static_cast<long>(order / 2);
  const unsigned long stride = image->columns + order;
  std::vector<PixelPacket> out(image->columns * image->rows);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (long y = 0; y < static_cast<long>(image->rows); y++)
  {
    const PixelPacket *p = AcquireImagePixels(image, -half, y - half, stride, order, &exception);
    EXPECT_NE(p, nullptr);
    if (p == nullptr)
      break;
    const Quantum *samples = reinterpret_cast<const Quantum *>(p);
    Quantum *q = reinterpret_cast<Quantum *>(&out[static_cast<std::size_t>(y) * image->columns]);
    for (std::size_t i = 0; i < 4 * image->columns; i++)
    {
      double total = 0.0;
      for (std::size_t v = 0; v < order; v++)
        for (std::size_t u = 0; u < order; u++)
          total += working[v * order + u] * samples[v * 4 * stride + i + 4 * u];
      q[i] = Truncate(total + 0.5);
    }
  }
  DestroyExceptionInfo(&exception);
  return out;
}

// The filters built on the passes and the unsharp mask's rules, with kernels
// narrow, wide and found by the radius-0 search.
struct FilterCase
{
  const char *name;
  std::function<Image *(const Image *, ExceptionInfo *)> run;
};

std::vector<FilterCase> FilterCases()
{
  return {
      {"blur", [](const Image *i, ExceptionInfo *e) { return BlurImage(i, 0, 3.0, e); }},
      {"blur 2", [](const Image *i, ExceptionInfo *e) { return BlurImage(i, 2, 1.0, e); }},
      {"blur 3", [](const Image *i, ExceptionInfo *e) { return BlurImage(i, 1, 0.8, e); }},
      {"gaussian blur",
       [](const Image *i, ExceptionInfo *e) { return GaussianBlurImage(i, 3, 1.2, e); }},
      {"gaussian blur sigma 3",
       [](const Image *i, ExceptionInfo *e) { return GaussianBlurImage(i, 0, 3.0, e); }},
      {"unsharp mask",
       [](const Image *i, ExceptionInfo *e) { return UnsharpMaskImage(i, 2, 1.0, 1.5, 0.02, e); }},
      {"unsharp mask sigma 2",
       [](const Image *i, ExceptionInfo *e) { return UnsharpMaskImage(i, 0, 2.0, 1.0, 0.05, e); }},
  };
}

// Where ConvolveImage's result on image with kernel (order x order) first
// differs from the plain loop's, or nothing when it does not.
std::string ConvolveMismatch(const Image *image, unsigned order, const std::vector<double> &kernel)
{
  const std::vector<PixelPacket> expected = PlainConvolve(image, order, kernel.data());
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ImagePtr result(ConvolveImage(image, order, kernel.data(), &exception));
  const std::string reason = exception.reason != nullptr ? exception.reason : "";
  DestroyExceptionInfo(&exception);
  if (result == nullptr)
    return "no result: " + reason;
  const std::vector<PixelPacket> actual = fixture::ReadPixels(result.get());
  if (actual.size() != expected.size())
    return "a result of another size";
  std::size_t first = 0;
  while (first < actual.size() && actual[first] == expected[first])
    first++;
  return first == actual.size() ? std::string() : "pixel " + std::to_string(first);
}

// The outer product of column and row.
std::vector<double> Outer(const std::vector<double> &column, const std::vector<double> &row)
{
  std::vector<double> kernel;
  for (double c : column)
    for (double r : row)
      kernel.push_back(c * r);
  return kernel;
}

std::vector<double> Gaussian(long width, double sigma)
{
  std::vector<double> kernel;
  for (long v = -width / 2; v <= width / 2; v++)
    for (long u = -width / 2; u <= width / 2; u++)
      kernel.push_back(std::exp(-(double(u) * u + double(v) * v) / (2.0 * sigma * sigma)) /
                       (6.283185307179586 * sigma * sigma));
  return kernel;
}

struct KernelCase
{
  const char *name;
  std::vector<double> kernel;
};

std::vector<KernelCase> KernelCases()
{
  std::vector<double> nearly = Gaussian(7, 1.5);
  nearly[10] *= 1.0 + 1.0e-9; // a product no longer, but within the bound's reach
  std::vector<double> apart = Gaussian(5, 1.0);
  apart[3] += 0.01; // too far from any product: the two-dimensional path
  return {
      {"identity 1", {2.0}},
      {"binomial 3", Outer({1, 2, 1}, {1, 2, 1})},
      {"box 5", std::vector<double>(25, 1.0)},
      {"gaussian 15", Gaussian(15, 3.0)},
      {"gaussian 9 sigma 0.7", Gaussian(9, 0.7)},
      {"asymmetric 3", Outer({1, 2, 4}, {3, 1, 1})},
      {"asymmetric 9", Outer({1, 2, 3, 5, 8, 5, 3, 2, 2}, {2, 1, 1, 3, 4, 3, 1, 1, 1})},
      {"negative weights 3", Outer({-1, 3, -1}, {1, 2, 1})},
      {"half steps 3", Outer({1, 0, 1}, {1, 0, 1})},
      {"tenths 3", Outer({0.1, 0.8, 0.1}, {0.1, 0.8, 0.1})},
      {"tenths 5", Outer({0.1, 0.2, 0.4, 0.2, 0.1}, {0.3, 0.1, 0.2, 0.1, 0.3})},
      {"sum zero 3", Outer({1, 0, -1}, {1, 2, 1})},
      {"nearly a product 7", nearly},
      {"not a product 5", apart},
      {"laplacian 3", {0, -1, 0, -1, 4, -1, 0, -1, 0}},
  };
}

// Runs check(test, order, eight_lanes) on every kernel at the widest lanes
// and, where the processor has sixteen-lane passes, held to eight as well.
template <typename Check> void ForEachKernelAtEachWidth(const Check &check)
{
  for (const bool eight_lanes : {false, true})
  {
    if (eight_lanes && !convolve::FilterPassWideVectorRuns())
      continue;
    const cpu::KernelWidthLimit lanes(eight_lanes ? cpu::KernelWidth::Avx2
                                                  : cpu::KernelWidth::Widest);
    for (const KernelCase &test : KernelCases())
      check(test, static_cast<unsigned>(std::lround(std::sqrt(test.kernel.size()))), eight_lanes);
  }
}

TEST_F(ConvolveKernels, EveryKernelMatchesThePlainLoop)
{
  struct Size
  {
    unsigned long columns, rows;
  };
  const Size sizes[] = {{45, 17}, {77, 31}, {16, 16}};
  const VirtualPixelMethod methods[] = {UndefinedVirtualPixelMethod, ConstantVirtualPixelMethod,
                                        EdgeVirtualPixelMethod, MirrorVirtualPixelMethod,
                                        TileVirtualPixelMethod};
  ForEachKernelAtEachWidth(
      [&](const KernelCase &test, unsigned order, bool eight_lanes)
      {
        for (const Size &size : sizes)
          for (VirtualPixelMethod method : methods)
          {
            if (size.columns < order || size.rows < order)
              continue;
            ImagePtr image = fixture::MakeImage(
                size.columns, size.rows,
                filter_fixture::NoisePixels(size.columns * size.rows, 31u * size.columns + method),
                true);
            image->background_color = fixture::Rgba(200, 10, 90, 40);
            ASSERT_TRUE(SetImageVirtualPixelMethod(image.get(), method));
            EXPECT_EQ(ConvolveMismatch(image.get(), order, test.kernel), "")
                << test.name << " on " << size.columns << "x" << size.rows << ", method " << method
                << (eight_lanes ? ", eight lanes" : "");
          }
      });
}

// A picture whose fourth samples are one value over a window is convolved on
// its first three alone: opaque, an even matte, and rows of one value beside
// rows of noise and of other values (windows that change between the forms
// as they go down), with edges that add other fourth samples.
TEST_F(ConvolveKernels, EvenFourthSamplesMatchThePlainLoop)
{
  struct Size
  {
    unsigned long columns, rows;
  };
  const Size sizes[] = {{70, 23}, {131, 19}, {9, 12}};
  enum class Fourth
  {
    Opaque,
    EvenMatte,
    Bands
  };
  ForEachKernelAtEachWidth(
      [&](const KernelCase &test, unsigned order, bool eight_lanes)
      {
        for (const Size &size : sizes)
          for (const Fourth fourth : {Fourth::Opaque, Fourth::EvenMatte, Fourth::Bands})
            for (const VirtualPixelMethod method :
                 {EdgeVirtualPixelMethod, ConstantVirtualPixelMethod})
            {
              if (size.columns < order || size.rows < order)
                continue;
              std::vector<PixelPacket> pixels = filter_fixture::NoisePixels(
                  size.columns * size.rows, 11u * size.columns + size.rows);
              for (std::size_t i = 0; i < pixels.size(); i++)
              {
                const std::size_t y = i / size.columns;
                if (fourth == Fourth::Opaque)
                  pixels[i].opacity = 0;
                else if (fourth == Fourth::EvenMatte)
                  pixels[i].opacity = 200;
                else if (y < 5 || y % 7 == 6)
                  pixels[i].opacity = 255;
                else if (y >= 10)
                  pixels[i].opacity = 3;
              }
              ImagePtr image =
                  fixture::MakeImage(size.columns, size.rows, pixels, fourth != Fourth::Opaque);
              image->background_color = fixture::Rgba(200, 10, 90, 40);
              ASSERT_TRUE(SetImageVirtualPixelMethod(image.get(), method));
              EXPECT_EQ(ConvolveMismatch(image.get(), order, test.kernel), "")
                  << test.name << " on " << size.columns << "x" << size.rows << ", fourth "
                  << static_cast<int>(fourth) << ", method " << method
                  << (eight_lanes ? ", eight lanes" : "");
            }
      });
}

// Flat areas and smooth ramps put many sums exactly on a rounding edge, with
// fourth samples that change from row to row and with one for all.
TEST_F(ConvolveKernels, SumsOnRoundingEdgesMatchThePlainLoop)
{
  const unsigned long columns = 70, rows = 9;
  for (const bool even : {false, true})
  {
    std::vector<PixelPacket> pixels;
    for (unsigned long y = 0; y < rows; y++)
      for (unsigned long x = 0; x < columns; x++)
      {
        const int ramp = static_cast<int>((x * 7 + y) % 256), step = x < columns / 2 ? 0 : 255;
        pixels.push_back(fixture::Rgba(ramp, step, (x % 2) * 255, even ? 7 : (y % 2) * 3));
      }
    ImagePtr image = fixture::MakeImage(columns, rows, pixels, true);
    for (const KernelCase &test : KernelCases())
    {
      const unsigned order = static_cast<unsigned>(std::lround(std::sqrt(test.kernel.size())));
      if (order > rows)
        continue;
      ImagePtr result = Expect(ConvolveImage(image.get(), order, test.kernel.data(), &exception_));
      ASSERT_NE(result, nullptr);
      EXPECT_TRUE(fixture::ReadPixels(result.get()) ==
                  PlainConvolve(image.get(), order, test.kernel.data()))
          << test.name << (even ? ", one fourth sample" : "");
    }
  }
}

// The convolution's multiply-add against its plain form, at the widest kernel
// width and the plain one: lengths around the vector widths, each product
// rounded on its own in both.
TEST(MultiplyAdd, MatchesThePlainForm)
{
  for (const bool plain : {false, true})
    for (const std::size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 17u, 100u})
      for (const double k : {0.1, -3.7, 1.0e-300, 0.0})
      {
        const cpu::KernelWidthLimit limit(plain ? cpu::KernelWidth::Plain
                                                : cpu::KernelWidth::Widest);
        std::vector<double> s(n), acc(n + 1, 7.5);
        for (std::size_t x = 0; x < n; x++)
        {
          s[x] = std::sin(static_cast<double>(x) + 0.25) * 255.0;
          acc[x] = std::cos(static_cast<double>(x)) / 3.0;
        }
        std::vector<double> expected = acc;
        convolve::MultiplyAdd(acc.data(), s.data(), k, n);
        convolve::MultiplyAddPlain(expected.data(), s.data(), k, n);
        for (std::size_t x = 0; x <= n; x++)
          ASSERT_EQ(acc[x], expected[x])
              << (plain ? "plain" : "widest") << " n " << n << " k " << k << " at " << x;
      }
}

// The vector widths a test runs the kernels at: the widest the processor
// has, and AVX2 where that is narrower.
std::vector<cpu::KernelWidth> VectorWidths()
{
  return {cpu::KernelWidth::Widest, cpu::KernelWidth::Avx2};
}

std::string WidthName(cpu::KernelWidth width)
{
  return width == cpu::KernelWidth::Avx2    ? "avx2"
         : width == cpu::KernelWidth::Plain ? "plain"
                                            : "widest";
}

// The unsharp mask's rule as whole offsets, against the rule in double on
// every pair of source and blurred samples, for amounts and thresholds whose
// offsets are found to hold (rows of 65536 samples end in a part block), at
// each vector width.
TEST(SharpenOffsets, EveryPairMatchesTheRule)
{
  std::vector<Quantum> source(65536 + 7), blurred(65536 + 7);
  for (std::size_t i = 0; i < source.size(); i++)
  {
    source[i] = static_cast<Quantum>(i >> 8);
    blurred[i] = static_cast<Quantum>(i);
  }
  for (const cpu::KernelWidth width : VectorWidths())
  {
    const cpu::KernelWidthLimit limit_width(width);
    if (!convolve::SharpenRowVectorRuns())
      continue;
    int held = 0;
    for (double amount : {1.0, 0.5, 2.5, 0.3, -1.0, 1.0e-7, 700.0})
      for (double threshold : {0.0, 0.05, 0.5, 1.0, 2.0})
      {
        const double limit = threshold * 255.0;
        convolve::SharpenOffsets offsets;
        if (!convolve::PrepareSharpenOffsets(amount, limit, &offsets))
          continue;
        held++;
        std::vector<Quantum> out = blurred;
        convolve::SharpenRow(source.data(), out.data(), out.size(), offsets);
        for (std::size_t i = 0; i < out.size(); i++)
        {
          const double s = source[i], d = s - blurred[i];
          double product = d * amount;
          __asm__("" : "+x"(product));
          const Quantum expected = RoundToQuantum(std::fabs(2.0 * d) >= limit ? s + product : s);
          ASSERT_EQ(out[i], expected) << WidthName(width) << ": amount " << amount << " threshold "
                                      << threshold << " at " << i;
        }
      }
    EXPECT_GE(held, 20);
  }
}

// The plain form of the offsets' rule gives what each vector form gives, on
// every pair of samples, in rows that end in part blocks of every length.
TEST(SharpenOffsets, PlainFormMatchesTheVectorForms)
{
  std::vector<Quantum> source(65536 + 15), blurred(65536 + 15);
  for (std::size_t i = 0; i < source.size(); i++)
  {
    source[i] = static_cast<Quantum>(i >> 8);
    blurred[i] = static_cast<Quantum>(i);
  }
  for (const cpu::KernelWidth width : VectorWidths())
  {
    const cpu::KernelWidthLimit limit_width(width);
    if (!convolve::SharpenRowVectorRuns())
      continue;
    int held = 0;
    for (double amount : {1.0, 0.5, 2.5, -1.0, 700.0})
      for (double threshold : {0.0, 0.05, 1.0})
      {
        convolve::SharpenOffsets offsets;
        if (!convolve::PrepareSharpenOffsets(amount, threshold * 255.0, &offsets))
          continue;
        held++;
        for (const std::size_t count : {source.size(), std::size_t{65536 + 1}, std::size_t{9}})
        {
          std::vector<Quantum> vector = blurred, plain = blurred;
          convolve::SharpenRow(source.data(), vector.data(), count, offsets);
          convolve::SharpenRowPlain(source.data(), plain.data(), count, offsets);
          EXPECT_TRUE(vector == plain) << WidthName(width) << ": amount " << amount << " threshold "
                                       << threshold << ", " << count;
        }
      }
    EXPECT_GE(held, 8);
  }
}

// The unsharp mask's rule in double (SharpenPixelRule) at each vector width
// against its plain table, on every pair of samples, in rows whose length
// leaves a part block, for amounts the whole offsets cannot take as well.
TEST(SharpenPixelRule, VectorFormsMatchThePlainTable)
{
  const std::size_t columns = 65536 / 4 + 3;
  std::vector<PixelPacket> source(columns), blurred(columns);
  Quantum *s = reinterpret_cast<Quantum *>(source.data());
  Quantum *b = reinterpret_cast<Quantum *>(blurred.data());
  for (std::size_t i = 0; i < 4 * columns; i++)
  {
    s[i] = static_cast<Quantum>(i >> 8);
    b[i] = static_cast<Quantum>(i * 7);
  }
  for (const cpu::KernelWidth width : VectorWidths())
    for (double amount : {1.0, 0.37, -2.5, 1.0e9, 1.0e300})
      for (double limit : {0.0, 12.75, 255.0, 600.0})
      {
        convolve::SharpenPixelRule plain, vector;
        ASSERT_TRUE(plain.PreparePlain(amount, limit));
        {
          const cpu::KernelWidthLimit limit_width(width);
          ASSERT_TRUE(vector.Prepare(amount, limit));
        }
        std::vector<PixelPacket> expected = blurred, actual = blurred;
        plain.Row(source.data(), expected.data(), columns);
        vector.Row(source.data(), actual.data(), columns);
        EXPECT_TRUE(actual == expected)
            << WidthName(width) << ": amount " << amount << " limit " << limit;
      }
}

// The filters built on the passes and the unsharp mask's rules give at each
// vector width what they give with the plain forms alone: rows of odd widths
// around the blocks, pictures narrower and shorter than the kernel (where the
// unsharp mask blurs and sharpens in two steps), with and without matte.
TEST_F(ConvolveKernels, FiltersMatchThePlainFormsAtEveryWidth)
{
  const std::vector<FilterCase> filters = FilterCases();
  struct Size
  {
    unsigned long columns, rows;
  };
  const Size sizes[] = {{5, 40}, {40, 6}, {16, 9}, {17, 12}, {67, 23}, {129, 15}};
  for (const FilterCase &filter : filters)
    for (const Size &size : sizes)
      for (const int kind : {0, 1, 2}) // no matte, matte, opaque
      {
        const bool matte = kind == 1;
        SCOPED_TRACE(std::string(filter.name) + " on " + std::to_string(size.columns) + "x" +
                     std::to_string(size.rows) + (matte ? ", matte" : "") +
                     (kind == 2 ? ", opaque" : ""));
        std::vector<PixelPacket> pixels =
            filter_fixture::NoisePixels(size.columns * size.rows, 7u * size.columns + size.rows);
        if (kind == 2)
          for (PixelPacket &pixel : pixels)
            pixel.opacity = 0;
        ImagePtr image = fixture::MakeImage(size.columns, size.rows, pixels, matte);
        auto run = [&](cpu::KernelWidth width)
        {
          const cpu::KernelWidthLimit limit(width);
          ExceptionInfo exception;
          InitializeExceptionInfo(&exception);
          ImagePtr result(filter.run(image.get(), &exception));
          DestroyExceptionInfo(&exception);
          return result == nullptr ? std::vector<PixelPacket>() : fixture::ReadPixels(result.get());
        };
        const std::vector<PixelPacket> plain = run(cpu::KernelWidth::Plain);
        for (const cpu::KernelWidth width : VectorWidths())
          EXPECT_TRUE(run(width) == plain) << WidthName(width);
      }
}
} // namespace

namespace convolve_kernels_test
{
// A picture of alternating samples: under a kernel of about 1/4, 1/2 and 1/4,
// the sums of neighbours of odd sum lie at or next to rounding edges.
std::vector<PixelPacket> AlternatingPixels(std::size_t count)
{
  std::vector<PixelPacket> pixels(count);
  for (std::size_t i = 0; i < count; i++)
  {
    const int high = 190 + static_cast<int>(i % 7), low = 20 + static_cast<int>(i % 4);
    pixels[i] = i % 2 != 0 ? fixture::Rgba(high, low, high, low) : fixture::Rgba(low, high, low, 0);
  }
  return pixels;
}
} // namespace convolve_kernels_test

// BlurImage's single-precision row and column passes, at every width the
// processor allows, give what its plain loops give: rows longer than one
// stretch of the row pass, pictures narrower and shorter than the kernel,
// noise and sums on rounding edges, kernels narrow, wide and found by the
// radius-0 search.
TEST_F(ConvolveKernels, BlurPassesMatchThePlainLoopsAtEveryWidth)
{
  {
    const cpu::KernelWidthLimit avx2(cpu::KernelWidth::Avx2);
    if (!convolve::BlurPassVectorRuns({0.25, 0.5, 0.25}))
      GTEST_SKIP() << "the processor has no AVX2 and fused multiply-add";
  }
  struct Blur
  {
    double radius, sigma;
  };
  // This sigma makes the kernel of radius 1 the weights 1/4 - 1e-9, 1/2 +
  // 2e-9 and 1/4 - 1e-9: as singles they are 1/4, 1/2 and 1/4, so single sums
  // of alternating samples fall on the rounding edge that the double sums
  // just miss.
  // Radii up to 12 take passes unrolled for their width, wider ones the
  // loops for any width.
  const Blur blurs[] = {
      {1, 0.8013908400058765}, {1, 0.8}, {0, 3.0}, {7, 3.0}, {12, 4.0}, {13, 4.0}};
  struct Size
  {
    unsigned long columns, rows;
  };
  // Tall pictures take the column pass in batches of rows: one pixel wide,
  // odd widths around its blocks, and row counts that leave a part batch. A
  // picture 70,000 pixels wide takes batches of fourteen rows.
  const Size sizes[] = {{600, 9},  {5, 31}, {23, 4},   {67, 17},   {1, 40},
                        {131, 45}, {9, 70}, {67, 200}, {70000, 20}};
  const cpu::KernelWidth widths[] = {cpu::KernelWidth::Widest, cpu::KernelWidth::Avx2};
  // The fourth samples: as the pixels have them, one value for all (the
  // batches on three planes), or rows of one value, of noise and of another
  // value (batches that change between the forms as they go down, on a
  // picture tall enough for several).
  enum class Fourth
  {
    AsMade,
    Even,
    Bands
  };
  for (const Blur &blur : blurs)
    for (const Size &size : sizes)
      for (const bool edges : {false, true})
        for (const Fourth fourth : {Fourth::AsMade, Fourth::Even, Fourth::Bands})
        {
          // The wide picture once: its batches are what it is here for.
          if (size.columns > 10000 && (blur.sigma != 0.8 || edges || fourth != Fourth::AsMade))
            continue;
          // The widest kernels on noise only.
          if (blur.radius >= 12 && edges)
            continue;
          SCOPED_TRACE("radius " + std::to_string(blur.radius) + " sigma " +
                       std::to_string(blur.sigma) + " on " + std::to_string(size.columns) + "x" +
                       std::to_string(size.rows) + (edges ? ", edges" : ", noise") + ", fourth " +
                       std::to_string(static_cast<int>(fourth)));
          const std::size_t count = size.columns * size.rows;
          std::vector<PixelPacket> pixels =
              edges ? convolve_kernels_test::AlternatingPixels(count)
                    : filter_fixture::NoisePixels(count, 5u * size.columns + size.rows);
          for (std::size_t i = 0; fourth != Fourth::AsMade && i < count; i++)
          {
            const std::size_t y = i / size.columns;
            if (fourth == Fourth::Even || y < 80)
              pixels[i].opacity = 77;
            else if (y >= 100)
              pixels[i].opacity = 9;
          }
          ImagePtr image = fixture::MakeImage(size.columns, size.rows, pixels, true);
          auto run = [&](cpu::KernelWidth width)
          {
            const cpu::KernelWidthLimit limit(width);
            ImagePtr result(Expect(BlurImage(image.get(), blur.radius, blur.sigma, &exception_)));
            return result == nullptr ? std::vector<PixelPacket>()
                                     : fixture::ReadPixels(result.get());
          };
          const std::vector<PixelPacket> plain = run(cpu::KernelWidth::Plain);
          ASSERT_EQ(plain.size(), count);
          for (const cpu::KernelWidth width : widths)
            EXPECT_TRUE(run(width) == plain) << static_cast<int>(width);
        }
}

// A source held in a disk file (no memory or map for pixel caches) comes to
// the filters through the cache's staging, its rows inside the picture read
// in place and their ends made apart: every filter gives at every width what
// it gives on the same picture in memory.
TEST_F(ConvolveKernels, ASourceOnADiskCacheGivesWhatOneInMemoryGives)
{
  constexpr unsigned long kColumns = 70, kRows = 23;
  const std::vector<PixelPacket> pixels = filter_fixture::NoisePixels(kColumns * kRows, 19);
  ImagePtr memory = fixture::MakeImage(kColumns, kRows, pixels);
  struct Limits
  {
    unsigned long memory = GetQuarleResourceLimit(MemoryResource);
    unsigned long map = GetQuarleResourceLimit(MapResource);
    ~Limits()
    {
      SetQuarleResourceLimit(MemoryResource, memory);
      SetQuarleResourceLimit(MapResource, map);
    }
  } limits;
  SetQuarleResourceLimit(MemoryResource, 0);
  SetQuarleResourceLimit(MapResource, 0);
  ImagePtr disk = fixture::MakeImage(kColumns, kRows, pixels);
  ASSERT_EQ(disk->cache->type, DiskCache);
  for (const FilterCase &filter : FilterCases())
    for (const cpu::KernelWidth width :
         {cpu::KernelWidth::Plain, cpu::KernelWidth::Avx2, cpu::KernelWidth::Widest})
    {
      SCOPED_TRACE(std::string(filter.name) + ", " + WidthName(width));
      const cpu::KernelWidthLimit limit(width);
      ImagePtr from_memory(Expect(filter.run(memory.get(), &exception_)));
      ImagePtr from_disk(Expect(filter.run(disk.get(), &exception_)));
      ASSERT_NE(from_memory, nullptr);
      ASSERT_NE(from_disk, nullptr);
      EXPECT_TRUE(fixture::ReadPixels(from_disk.get()) == fixture::ReadPixels(from_memory.get()));
    }
}

// On a photograph (scikit-image's coffee cup, 600x400, read by our PNG
// reader), the blur, the Gaussian blur and the unsharp mask give at each
// vector width what the plain forms give: the passes' blocks, the column
// pass's batches of rows and the rounding edges of real picture data.
TEST_F(ConvolveKernels, FiltersMatchThePlainFormsOnAPhotograph)
{
  const std::string path = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
  if (!std::ifstream(path).good())
    GTEST_SKIP() << path << " is missing (python3-skimage)";
  ImageInfoPtr info = coder_fixtures::NewImageInfo();
  CopyFixedText(info->filename, path);
  ImagePtr photo(Expect(ReadImage(info.get(), &exception_)));
  ASSERT_NE(photo, nullptr);
  for (const FilterCase &filter : FilterCases())
  {
    SCOPED_TRACE(filter.name);
    auto run = [&](cpu::KernelWidth width)
    {
      const cpu::KernelWidthLimit limit(width);
      ImagePtr result(Expect(filter.run(photo.get(), &exception_)));
      return result == nullptr ? std::vector<PixelPacket>() : fixture::ReadPixels(result.get());
    };
    const std::vector<PixelPacket> plain = run(cpu::KernelWidth::Plain);
    ASSERT_EQ(plain.size(), photo->columns * photo->rows);
    for (const cpu::KernelWidth width : VectorWidths())
      EXPECT_TRUE(run(width) == plain) << WidthName(width);
  }
}
