// Kernel filters, neighbourhood and noise filters and thresholds: their
// errors, the behaviours their rules pin, reference models of the fast paths,
// and OpenCV and Pillow as oracles of the Gaussian blurs and the median.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/quarle/filter_fixture.h"
#include "tests/common/pixel_fixture.h"
#include "quarle/pixel_pool.h"
#include "quarle/quarle.h"

namespace
{
using filter_fixture::FilterTest;
using fixture::MakeImage;
using fixture::ReadIndexes;
using fixture::ReadPixels;
using fixture::Rgba;

using Effect = FilterTest;

int Sample(const PixelPacket &p, int c)
{
  return c == 0 ? p.red : c == 1 ? p.green : c == 2 ? p.blue : p.opacity;
}

std::vector<PixelPacket> Grays(const std::vector<int> &values)
{
  std::vector<PixelPacket> pixels;
  for (int v : values)
    pixels.push_back(Rgba(v, v, v));
  return pixels;
}

// The separable blur as written pixel by pixel: the kernel of three samples
// per tap, one line blurred with the edge stretches renormalised.
std::vector<double> ReferenceBlurKernel(long width, double sigma)
{
  std::vector<double> kernel(static_cast<std::size_t>(width), 0.0);
  const long bias = (3 * width) / 2;
  for (long i = -bias; i <= bias; i++)
    kernel[static_cast<std::size_t>((i + bias) / 3)] +=
        std::exp(-(double(i) * i) / (18.0 * sigma * sigma)) / (sigma * 2.5066282746310002);
  double sum = 0.0;
  for (double k : kernel)
    sum += k;
  for (double &k : kernel)
    k /= sum;
  return kernel;
}

std::vector<int> ReferenceBlurLine(const std::vector<double> &kernel, const std::vector<int> &s)
{
  const long width = static_cast<long>(kernel.size()), h = width / 2;
  const long length = static_cast<long>(s.size());
  std::vector<int> d(s.size());
  for (long x = 0; x < length; x++)
  {
    double sum = 0.0, scale = 0.0;
    for (long i = 0; i < length; i++)
      if (i >= x - h && i <= x + h)
      {
        sum += kernel[static_cast<std::size_t>(i - x + h)] * s[static_cast<std::size_t>(i)];
        scale += kernel[static_cast<std::size_t>(i - x + h)];
      }
    const bool whole = width <= length && x >= h && x < length - h;
    d[static_cast<std::size_t>(x)] = static_cast<int>(whole ? sum + 0.5 : (sum + 0.5) / scale);
  }
  return d;
}

std::vector<PixelPacket> ReferenceBlur(const std::vector<PixelPacket> &pixels, long columns,
                                       long rows, long width, double sigma)
{
  const std::vector<double> kernel = ReferenceBlurKernel(width, sigma);
  std::vector<std::vector<int>> planes(4, std::vector<int>(pixels.size()));
  for (int c = 0; c < 4; c++)
  {
    for (std::size_t i = 0; i < pixels.size(); i++)
      planes[c][i] = Sample(pixels[i], c);
    for (long y = 0; y < rows; y++)
    {
      std::vector<int> line(planes[c].begin() + y * columns, planes[c].begin() + (y + 1) * columns);
      line = ReferenceBlurLine(kernel, line);
      std::copy(line.begin(), line.end(), planes[c].begin() + y * columns);
    }
    for (long x = 0; x < columns; x++)
    {
      std::vector<int> line;
      for (long y = 0; y < rows; y++)
        line.push_back(planes[c][static_cast<std::size_t>(y * columns + x)]);
      line = ReferenceBlurLine(kernel, line);
      for (long y = 0; y < rows; y++)
        planes[c][static_cast<std::size_t>(y * columns + x)] = line[static_cast<std::size_t>(y)];
    }
  }
  std::vector<PixelPacket> out(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); i++)
    out[i] = Rgba(planes[0][i], planes[1][i], planes[2][i], planes[3][i]);
  return out;
}

// A huge sigma asks for a square kernel far wider than the image: the search
// for its width stops at the image's size, and the blur and the unsharp mask
// fail at once instead of searching for ever.
TEST_F(Effect, HugeSigmaFailsAtTheImageSize)
{
  auto image = MakeImage(16, 16, filter_fixture::NoisePixels(256, 5));
  for (double sigma : {5000.0, 1.0e9})
  {
    SCOPED_TRACE(sigma);
    ExpectError(GaussianBlurImage(image.get(), 0, sigma, &exception_), OptionError,
                "UnableToBlurImage", "ImageSmallerThanRadius");
    ExpectError(UnsharpMaskImage(image.get(), 0, sigma, 1.0, 0.05, &exception_), OptionError,
                "UnableToBlurImage", "ImageSmallerThanRadius");
  }
}

TEST_F(Effect, KernelFilterErrors)
{
  auto image = MakeImage(4, 4, filter_fixture::NoisePixels(16, 3));
  ExpectError(GaussianBlurImage(image.get(), 1, 0, &exception_), OptionError, "UnableToBlurImage",
              "ZeroSigmaNotPermitted");
  ExpectError(GaussianBlurImage(image.get(), 2, 1, &exception_), OptionError, "UnableToBlurImage",
              "ImageSmallerThanRadius");
  ExpectError(BlurImage(image.get(), 1, 0, &exception_), OptionError, "UnableToBlurImage",
              "ZeroSigmaNotPermitted");
  ExpectError(SharpenImage(image.get(), 1, 0, &exception_), OptionError, "UnableToSharpenImage",
              "ZeroSigmaNotPermitted");
  ExpectError(SharpenImage(image.get(), 3, 1, &exception_), OptionError, "UnableToSharpenImage",
              "ImageSmallerThanRadius");
  ExpectError(EdgeImage(image.get(), 2, &exception_), OptionError, "UnableToEdgeImage",
              "ImageSmallerThanRadius");
  ExpectError(EmbossImage(image.get(), 1, 0, &exception_), OptionError, "UnableToEmbossImage",
              "ZeroSigmaNotPermitted");
  ExpectError(UnsharpMaskImage(image.get(), 1, 0, 1, 0, &exception_), OptionError,
              "UnableToSharpenImage", "ZeroSigmaNotPermitted");
  ExpectError(MotionBlurImage(image.get(), 1, 0, 0, &exception_), OptionError, "UnableToBlurImage",
              "ZeroSigmaNotPermitted");
  ExpectError(MedianFilterImage(image.get(), 2, &exception_), OptionError, "UnableToFilterImage",
              "ImageSmallerThanKernelRadius");
  ExpectError(ReduceNoiseImage(image.get(), 2, &exception_), OptionError, "UnableToFilterImage",
              "ImageSmallerThanKernelRadius");
  ExpectError(AdaptiveThresholdImage(image.get(), 5, 1, 0, &exception_), OptionError,
              "UnableToThresholdImage", "ImageSmallerThanRadius");
}

TEST_F(Effect, BlurMatchesThePixelByPixelRule)
{
  // Wide and narrow images (the kernel wider than a row, a column or both),
  // explicit radii and the radius-0 search.
  struct Case
  {
    long columns, rows;
    double radius, sigma;
    long width; // the kernel width the case uses
  };
  // Rows longer than one stretch of the row pass (512 pixels), and tall
  // enough for the column pass to take four rows at a time.
  const Case cases[] = {{40, 30, 2, 1.0, 5},   {7, 25, 4, 2.0, 9},  {25, 6, 4, 2.0, 9},
                        {5, 4, 6, 3.0, 13},    {33, 17, 1, 0.5, 3}, {64, 48, 3, 1.5, 7},
                        {1100, 26, 7, 3.0, 15}};
  for (const Case &c : cases)
  {
    const auto pixels = filter_fixture::NoisePixels(static_cast<std::size_t>(c.columns * c.rows),
                                                    static_cast<std::uint32_t>(c.columns * 7));
    auto image = MakeImage(c.columns, c.rows, pixels);
    auto blurred = Expect(BlurImage(image.get(), c.radius, c.sigma, &exception_));
    ASSERT_NE(blurred, nullptr);
    EXPECT_EQ(ReadPixels(blurred.get()), ReferenceBlur(pixels, c.columns, c.rows, c.width, c.sigma))
        << c.columns << "x" << c.rows << " radius " << c.radius;
    EXPECT_EQ(blurred->storage_class, DirectClass);
  }
  // Radius 0: the widest kernel whose normalised edge weight times 255 still
  // truncates to 1 or more.
  const auto pixels = filter_fixture::NoisePixels(30 * 20, 11);
  auto image = MakeImage(30, 20, pixels);
  long width = 3;
  while (ReferenceBlurKernel(width + 2, 1.0)[0] * 255.0 >= 1.0)
    width += 2;
  ASSERT_GE(width, 5);
  auto blurred = Expect(BlurImage(image.get(), 0, 1.0, &exception_));
  ASSERT_NE(blurred, nullptr);
  EXPECT_EQ(ReadPixels(blurred.get()), ReferenceBlur(pixels, 30, 20, width, 1.0));
}

// The progress reports an operation may still make before it is told to stop.
int reports_left = 0;

unsigned int StopAfterReports(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return reports_left-- > 0 ? 1 : 0;
}

TEST_F(Effect, BlursThatStopPartWayReturnNothing)
{
  // A 40 x 30 picture reports at the first and the last row of each pass;
  // stops falls in the first pass, in the second and at its very end. A
  // partly blurred or convolved picture is never handed back as a result, and
  // the stop is the reason (not a filter that could not run).
  auto image = MakeImage(40, 30, filter_fixture::NoisePixels(40 * 30, 3));
  struct Case
  {
    const char *name;
    std::function<Image *(const Image *, ExceptionInfo *)> filter;
    std::vector<int> reports; // reports allowed before the stop
  };
  const Case cases[] = {
      {"blur", [](const Image *i, ExceptionInfo *e) { return BlurImage(i, 0, 3.0, e); }, {0, 1, 3}},
      {"motion blur",
       [](const Image *i, ExceptionInfo *e) { return MotionBlurImage(i, 3, 1.0, 30, e); },
       {0, 1}},
      {"unsharp mask",
       [](const Image *i, ExceptionInfo *e) { return UnsharpMaskImage(i, 2, 1.0, 1.0, 0.05, e); },
       {0, 1, 3}},
      {"gaussian blur (two passes)",
       [](const Image *i, ExceptionInfo *e) { return GaussianBlurImage(i, 2, 1.0, e); },
       {0, 1}},
      {"edge kernel (one pass)",
       [](const Image *i, ExceptionInfo *e)
       {
         static const double edge[9] = {-1, -1, -1, -1, 8, -1, -1, -1, -1};
         return ConvolveImage(i, 3, edge, e);
       },
       {0, 1}},
  };
  fixture::ScopedProgressMonitor stop(StopAfterReports);
  for (const Case &c : cases)
    for (int allowed : c.reports)
    {
      SCOPED_TRACE(testing::Message() << c.name << " stopped after " << allowed);
      reports_left = allowed;
      ImagePtr result(c.filter(image.get(), &exception_));
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(exception_.severity, MonitorError);
      EXPECT_STREQ(exception_.reason, "OperationCancelled");
      DestroyExceptionInfo(&exception_);
      InitializeExceptionInfo(&exception_);
    }
  // A result that cannot be written (no memory or disk left for its pixels)
  // fails with the reason its cache recorded.
  const unsigned long memory = GetQuarleResourceLimit(MemoryResource);
  const unsigned long disk = GetQuarleResourceLimit(DiskResource);
  SetQuarleResourceLimit(MemoryResource, 0);
  SetQuarleResourceLimit(DiskResource, 0);
  reports_left = 1000;
  for (const Case &c : cases)
  {
    ImagePtr result(c.filter(image.get(), &exception_));
    EXPECT_EQ(result, nullptr) << c.name;
    result.reset();
    EXPECT_GE(exception_.severity, ErrorException) << c.name;
    DestroyExceptionInfo(&exception_);
    InitializeExceptionInfo(&exception_);
  }
  SetQuarleResourceLimit(MemoryResource, memory);
  SetQuarleResourceLimit(DiskResource, disk);
}

// Results large enough for pooled pixel memory take a block that still holds
// an earlier picture without clearing it: every pixel is written over it, and
// a CMYK result's black channel comes out empty, as from fresh memory. Each
// result is made in fresh memory and again in a pooled block holding a marker,
// whole and stopped part way (a stopped blur hands back nothing; a stopped
// swirl, median or threshold still hands back its picture, the rows it did
// not reach empty).
TEST_F(Effect, FiltersOverReusedMemoryMatchFreshMemory)
{
  constexpr long kColumns = 600, kRows = 500;
  const auto pixels = filter_fixture::NoisePixels(kColumns * kRows, 5);
  struct Case
  {
    const char *name;
    std::function<Image *(const Image *, ExceptionInfo *)> filter;
  };
  const Case cases[] = {
      {"blur", [](const Image *i, ExceptionInfo *e) { return BlurImage(i, 3, 1.5, e); }},
      {"gaussian blur",
       [](const Image *i, ExceptionInfo *e) { return GaussianBlurImage(i, 2, 1.0, e); }},
      {"unsharp mask",
       [](const Image *i, ExceptionInfo *e) { return UnsharpMaskImage(i, 2, 1.0, 1.0, 0.05, e); }},
      {"swirl", [](const Image *i, ExceptionInfo *e) { return SwirlImage(i, 90, e); }},
      {"median", [](const Image *i, ExceptionInfo *e) { return MedianFilterImage(i, 2, e); }},
      {"reduce noise", [](const Image *i, ExceptionInfo *e) { return ReduceNoiseImage(i, 1, e); }},
      {"threshold 15x15",
       [](const Image *i, ExceptionInfo *e) { return AdaptiveThresholdImage(i, 15, 15, 2, e); }},
      {"threshold 25x21",
       [](const Image *i, ExceptionInfo *e) { return AdaptiveThresholdImage(i, 25, 21, -3, e); }},
  };
  auto run = [&](const Case &c, const Image *image, int stop_after)
  {
    fixture::ScopedProgressMonitor stop(StopAfterReports);
    reports_left = stop_after;
    ImagePtr result(c.filter(image, &exception_));
    DestroyExceptionInfo(&exception_);
    InitializeExceptionInfo(&exception_);
    return result;
  };
  for (const Case &c : cases)
    for (const bool cmyk : {false, true})
      for (const int stop_after : {1000, 1})
      {
        SCOPED_TRACE(testing::Message()
                     << c.name << (cmyk ? ", cmyk" : "") << ", reports " << stop_after);
        auto image = MakeImage(kColumns, kRows, pixels);
        image->colorspace = cmyk ? CMYKColorspace : RGBColorspace;
        DrainPixelMemoryPool();
        auto fresh = run(c, image.get(), stop_after);
        ASSERT_TRUE(fresh != nullptr || stop_after != 1000);
        DrainPixelMemoryPool();
        fixture::PoolMarkedBlock(kColumns * kRows * (sizeof(PixelPacket) + (cmyk ? 1 : 0)));
        auto reused = run(c, image.get(), stop_after);
        ASSERT_EQ(fresh == nullptr, reused == nullptr);
        if (fresh == nullptr)
          continue;
        EXPECT_EQ(GetPixelMemoryPoolInfo().blocks, 0u); // the marked block was taken
        EXPECT_EQ(ReadPixels(reused.get()), ReadPixels(fresh.get()));
        EXPECT_EQ(ReadIndexes(reused.get()), ReadIndexes(fresh.get()));
        EXPECT_EQ(ReadIndexes(reused.get()).size(), cmyk ? pixels.size() : 0u);
      }
  DrainPixelMemoryPool();
  // The fresh result is the rule's.
  auto image = MakeImage(kColumns, kRows, pixels);
  auto blurred = Expect(BlurImage(image.get(), 3, 1.5, &exception_));
  ASSERT_NE(blurred, nullptr);
  EXPECT_EQ(ReadPixels(blurred.get()), ReferenceBlur(pixels, kColumns, kRows, 7, 1.5));
}

TEST_F(Effect, RadiusZeroSearchesStopAtTheLimit)
{
  // The directional blur's edge weight reaches 0 only some 38 sigma out: a
  // large sigma is refused at once instead of building ever wider kernels.
  auto image = MakeImage(8, 8, filter_fixture::NoisePixels(64, 5));
  const auto start = std::chrono::steady_clock::now();
  ExpectError(MotionBlurImage(image.get(), 0, 5000.0, 30, &exception_), OptionError,
              "UnableToBlurImage", "KernelRadiusIsTooLarge");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The separable blur's search ends by itself (its edge weight is at most
  // 1 / width), also for a large sigma.
  auto blurred = Expect(BlurImage(image.get(), 0, 5000.0, &exception_));
  EXPECT_NE(blurred, nullptr);
}

TEST_F(Effect, MotionBlurSmearsAlongTheAngle)
{
  // One white row in black: angle 0 takes each pixel's value from the
  // pixels below it, so only rows above the line (and the line) brighten;
  // the weights 3 and 4 taps out truncate to nothing.
  std::vector<PixelPacket> pixels(12 * 12, Rgba(0, 0, 0));
  for (int x = 0; x < 12; x++)
    pixels[6 * 12 + x] = Rgba(255, 255, 255);
  auto image = MakeImage(12, 12, pixels);
  auto blurred = Expect(MotionBlurImage(image.get(), 2, 1.0, 0, &exception_));
  ASSERT_NE(blurred, nullptr);
  const auto out = ReadPixels(blurred.get());
  for (int y = 0; y < 12; y++)
  {
    const int red = out[static_cast<std::size_t>(y * 12 + 5)].red;
    if (y >= 4 && y <= 6)
      EXPECT_GT(red, 0) << "row " << y;
    else
      EXPECT_EQ(red, 0) << "row " << y;
  }
  // At 90 degrees the smear runs along the row instead.
  auto across = Expect(MotionBlurImage(image.get(), 2, 1.0, 90, &exception_));
  ASSERT_NE(across, nullptr);
  EXPECT_EQ(ReadPixels(across.get())[5 * 12 + 5].red, 0);
  EXPECT_GT(ReadPixels(across.get())[6 * 12 + 5].red, 200);
}

TEST_F(Effect, UnsharpThresholds)
{
  const auto pixels = filter_fixture::NoisePixels(20 * 20, 9);
  auto image = MakeImage(20, 20, pixels);
  auto blurred = Expect(GaussianBlurImage(image.get(), 1, 1.0, &exception_));
  ASSERT_NE(blurred, nullptr);
  const auto soft = ReadPixels(blurred.get());
  for (double threshold : {0.0, 1.0})
  {
    auto sharp = Expect(UnsharpMaskImage(image.get(), 1, 1.0, 0.5, threshold, &exception_));
    ASSERT_NE(sharp, nullptr);
    const auto out = ReadPixels(sharp.get());
    int changed = 0;
    for (std::size_t i = 0; i < out.size(); i++)
      for (int c = 0; c < 4; c++)
      {
        const double d = Sample(pixels[i], c) - Sample(soft[i], c);
        double value = Sample(pixels[i], c);
        if (std::fabs(2.0 * d) >= threshold * 255.0)
          value += d * 0.5;
        ASSERT_EQ(Sample(out[i], c), RoundToQuantum(value)) << i << " " << c;
        changed += Sample(out[i], c) != Sample(pixels[i], c);
      }
    if (threshold == 0.0)
      EXPECT_GT(changed, 1000);
    else
      EXPECT_LT(changed, 400);
  }
}

TEST_F(Effect, GaussianBlurAgreesWithOpenCVAndPillow)
{
  constexpr unsigned long kColumns = 160, kRows = 120;
  const auto pixels = filter_fixture::PhotoPixels(kColumns, kRows);
  auto image = MakeImage(kColumns, kRows, pixels);
  struct Oracle
  {
    const char *module, *script;
    int tolerance;
  };
  // OpenCV's kernel is cut at the same 2 ceil(3 sigma) + 1 taps as ours;
  // Pillow approximates the Gaussian by repeated box blurs, so it is looser.
  const Oracle oracles[] = {
      {"cv2",
       "import cv2\nresult = cv2.GaussianBlur(pixels, (7, 7), 1.0, "
       "borderType=cv2.BORDER_REPLICATE)",
       1},
      {"PIL",
       "from PIL import Image, ImageFilter\nresult = np.asarray(Image.fromarray(pixels)"
       ".filter(ImageFilter.GaussianBlur(1.0)))",
       3}};
  auto gaussian = Expect(GaussianBlurImage(image.get(), 3, 1.0, &exception_));
  auto separable = Expect(BlurImage(image.get(), 3, 1.0, &exception_));
  ASSERT_NE(gaussian, nullptr);
  ASSERT_NE(separable, nullptr);
  for (const Oracle &oracle : oracles)
  {
    if (!filter_fixture::HavePythonModule(oracle.module))
    {
      ADD_FAILURE() << oracle.module << " is not installed (build.sh installs it)";
      continue;
    }
    const auto theirs = filter_fixture::RunNumpyOracle(pixels, kColumns, kRows, oracle.script);
    ASSERT_EQ(theirs.size(), pixels.size() * 3) << oracle.module;
    // Ten pixels from every side, out of reach of the edge rules.
    EXPECT_LE(filter_fixture::LargestInnerDifference(ReadPixels(gaussian.get()), theirs, kColumns,
                                                     kRows, 10),
              oracle.tolerance)
        << oracle.module;
    // The separable blur samples each tap three times, a coarser Gaussian.
    EXPECT_LE(filter_fixture::LargestInnerDifference(ReadPixels(separable.get()), theirs, kColumns,
                                                     kRows, 10),
              oracle.tolerance + 2)
        << oracle.module;
  }
}

TEST_F(Effect, MedianIsTheFifthOfNine)
{
  constexpr long kColumns = 37, kRows = 23;
  const auto pixels = filter_fixture::NoisePixels(kColumns * kRows, 21);
  auto image = MakeImage(kColumns, kRows, pixels);
  auto median = Expect(MedianFilterImage(image.get(), 1, &exception_));
  ASSERT_NE(median, nullptr);
  const auto out = ReadPixels(median.get());
  for (long y = 1; y + 1 < kRows; y++)
    for (long x = 1; x + 1 < kColumns; x++)
      for (int c = 0; c < 4; c++)
      {
        std::vector<int> window;
        for (long v = -1; v <= 1; v++)
          for (long u = -1; u <= 1; u++)
            window.push_back(
                Sample(pixels[static_cast<std::size_t>((y + v) * kColumns + x + u)], c));
        std::sort(window.begin(), window.end());
        ASSERT_EQ(Sample(out[static_cast<std::size_t>(y * kColumns + x)], c), window[4])
            << x << "," << y << " sample " << c;
      }
  // Radius 2: rank 12 of the 25 values.
  auto wider = Expect(MedianFilterImage(image.get(), 2, &exception_));
  ASSERT_NE(wider, nullptr);
  const auto five = ReadPixels(wider.get());
  for (long y = 2; y + 2 < kRows; y += 3)
    for (long x = 2; x + 2 < kColumns; x += 2)
    {
      std::vector<int> window;
      for (long v = -2; v <= 2; v++)
        for (long u = -2; u <= 2; u++)
          window.push_back(pixels[static_cast<std::size_t>((y + v) * kColumns + x + u)].green);
      std::nth_element(window.begin(), window.begin() + 12, window.end());
      ASSERT_EQ(five[static_cast<std::size_t>(y * kColumns + x)].green, window[12]);
    }
}

TEST_F(Effect, MedianAgreesWithOpenCV)
{
  if (!filter_fixture::HavePythonModule("cv2"))
    GTEST_FAIL() << "cv2 is not installed (build.sh installs python3-opencv)";
  constexpr unsigned long kColumns = 90, kRows = 70;
  const auto pixels = filter_fixture::PhotoPixels(kColumns, kRows);
  auto image = MakeImage(kColumns, kRows, pixels);
  auto median = Expect(MedianFilterImage(image.get(), 1, &exception_));
  ASSERT_NE(median, nullptr);
  const auto theirs = filter_fixture::RunNumpyOracle(
      pixels, kColumns, kRows, "import cv2\nresult = cv2.medianBlur(pixels, 3)");
  ASSERT_EQ(theirs.size(), pixels.size() * 3);
  EXPECT_EQ(
      filter_fixture::LargestInnerDifference(ReadPixels(median.get()), theirs, kColumns, kRows, 1),
      0);
}

TEST_F(Effect, ReduceNoiseReplacesPeaks)
{
  // The centre of a 3 x 3 image sees the whole image as its window.
  struct Case
  {
    std::vector<int> values;
    int center;
  };
  const Case cases[] = {
      {{90, 90, 90, 90, 90, 90, 90, 90, 90}, 90}, // all equal: the value
      {{10, 10, 10, 10, 50, 50, 50, 50, 50}, 10}, // median the largest: the one below
      {{10, 10, 10, 10, 10, 50, 50, 50, 50}, 50}, // median the smallest: the one above
      {{10, 20, 30, 40, 50, 60, 70, 80, 90}, 50}, // in between: the median
      {{10, 10, 10, 10, 30, 50, 50, 50, 50}, 30}};
  for (const Case &c : cases)
  {
    auto image = MakeImage(3, 3, Grays(c.values));
    auto reduced = Expect(ReduceNoiseImage(image.get(), 1, &exception_));
    ASSERT_NE(reduced, nullptr);
    EXPECT_EQ(ReadPixels(reduced.get())[4].red, c.center);
  }
}

TEST_F(Effect, EnhanceNeedsFiveByFive)
{
  auto small = MakeImage(4, 10, filter_fixture::NoisePixels(40, 3));
  EXPECT_EQ(EnhanceImage(small.get(), &exception_), nullptr);
  EXPECT_EQ(exception_.severity, UndefinedException);
  const auto pixels = filter_fixture::NoisePixels(9 * 7, 4);
  auto image = MakeImage(9, 7, pixels);
  auto enhanced = Expect(EnhanceImage(image.get(), &exception_));
  ASSERT_NE(enhanced, nullptr);
  const auto out = ReadPixels(enhanced.get());
  int changed = 0;
  for (std::size_t y = 0; y < 7; y++)
    for (std::size_t x = 0; x < 9; x++)
    {
      if (x < 2 || x > 6)
        EXPECT_EQ(out[y * 9 + x], pixels[y * 9 + x]);
      else
        changed += !(out[y * 9 + x] == pixels[y * 9 + x]);
    }
  // Random colours lie far apart: most centres keep mostly themselves, and a
  // flat image stays flat.
  auto flat = MakeImage(6, 6, std::vector<PixelPacket>(36, Rgba(40, 80, 120, 7)));
  auto same = Expect(EnhanceImage(flat.get(), &exception_));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(ReadPixels(same.get()), std::vector<PixelPacket>(36, Rgba(40, 80, 120, 7)));
}

std::vector<std::pair<std::int64_t, std::uint64_t>> *despeckle_steps = nullptr;

unsigned int RecordDespeckle(const char *text, std::int64_t offset, std::uint64_t span,
                             ExceptionInfo *)
{
  if (despeckle_steps != nullptr && std::string(text) == "Despeckle/Image")
    despeckle_steps->emplace_back(offset, span);
  return 1;
}

TEST_F(Effect, DespeckleProgressAndSpeckles)
{
  std::vector<std::pair<std::int64_t, std::uint64_t>> steps;
  despeckle_steps = &steps;
  // One bright speck on a flat gray field is pulled back toward the field.
  std::vector<PixelPacket> pixels(10 * 10, Rgba(100, 100, 100));
  pixels[55] = Rgba(250, 250, 250);
  auto image = MakeImage(10, 10, pixels);
  Image *result;
  {
    fixture::ScopedProgressMonitor monitor(RecordDespeckle);
    result = DespeckleImage(image.get(), &exception_);
  }
  despeckle_steps = nullptr;
  auto despeckled = Expect(result);
  ASSERT_NE(despeckled, nullptr);
  ASSERT_EQ(steps.size(), 16u);
  for (std::size_t i = 0; i < steps.size(); i++)
  {
    EXPECT_EQ(steps[i].first, static_cast<std::int64_t>(i));
    EXPECT_EQ(steps[i].second, 15u);
  }
  const auto out = ReadPixels(despeckled.get());
  EXPECT_LT(out[55].red, 250);
  EXPECT_EQ(out[55].opacity, 0);
}

TEST_F(Effect, SpreadAndShade)
{
  const auto pixels = filter_fixture::NoisePixels(8 * 8, 12);
  auto image = MakeImage(8, 8, pixels);
  // Amount 0: a window of one pixel, even for the generator's maximum.
  auto same = Expect(SpreadImage(image.get(), 0, &exception_));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(ReadPixels(same.get()), pixels);
  auto tiny = MakeImage(2, 8, filter_fixture::NoisePixels(16, 1));
  EXPECT_EQ(SpreadImage(tiny.get(), 1, &exception_), nullptr);
  EXPECT_EQ(exception_.severity, UndefinedException);
  // Every spread pixel comes from its 3 x 3 neighbourhood (edges repeat).
  SeedQuarleRandom(7);
  auto spread = Expect(SpreadImage(image.get(), 1, &exception_));
  ASSERT_NE(spread, nullptr);
  const auto out = ReadPixels(spread.get());
  for (long y = 1; y < 7; y++)
    for (long x = 1; x < 7; x++)
    {
      bool found = false;
      for (long v = -1; v <= 1; v++)
        for (long u = -1; u <= 1; u++)
          found = found || out[static_cast<std::size_t>(y * 8 + x)] ==
                               pixels[static_cast<std::size_t>((y + v) * 8 + x + u)];
      EXPECT_TRUE(found) << x << "," << y;
    }
  // A flat image is lit by the light's height alone.
  auto flat = MakeImage(5, 5, std::vector<PixelPacket>(25, Rgba(200, 100, 50, 9)));
  auto gray = Expect(ShadeImage(flat.get(), true, 30, 30, &exception_));
  ASSERT_NE(gray, nullptr);
  const int level = static_cast<int>(255.0 * std::sin(30 * 3.14159265358979323846 / 180));
  EXPECT_EQ(ReadPixels(gray.get()), std::vector<PixelPacket>(25, Rgba(level, level, level, 9)));
  auto colour = Expect(ShadeImage(flat.get(), false, 30, 90, &exception_));
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(ReadPixels(colour.get())[12], Rgba(200, 100, 50, 9));
}

TEST_F(Effect, AddNoiseFollowsTheGenerator)
{
  const auto pixels = filter_fixture::NoisePixels(6 * 6, 2);
  auto image = MakeImage(6, 6, pixels);
  SeedQuarleRandom(42);
  auto first = Expect(AddNoiseImage(image.get(), GaussianNoise, &exception_));
  SeedQuarleRandom(42);
  auto second = Expect(AddNoiseImage(image.get(), GaussianNoise, &exception_));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const auto a = ReadPixels(first.get());
  EXPECT_EQ(a, ReadPixels(second.get()));
  EXPECT_NE(a, pixels);
  for (std::size_t i = 0; i < a.size(); i++)
    EXPECT_EQ(a[i].opacity, pixels[i].opacity);
}

TEST_F(Effect, BlackAndWhiteThresholds)
{
  struct Case
  {
    const char *text;
    bool black;
    PixelPacket in, out;
  };
  const Case cases[] = {
      // "50%": 127.5 for red, green and blue (the intensity rule), opacity 0.
      {"50%", true, Rgba(128, 128, 128, 5), Rgba(128, 128, 128, 5)},
      {"50%", true, Rgba(120, 130, 130, 5), Rgba(0, 0, 0, 5)}, // intensity 127
      // Separate levels, the opacity level 0.
      {"10,20,30", true, Rgba(9, 19, 30, 0), Rgba(0, 0, 30, 0)},
      {"10,20,30,40", true, Rgba(10, 20, 29, 39), Rgba(10, 20, 0, 0)},
      {"200", false, Rgba(210, 210, 200, 3), Rgba(255, 255, 255, 3)},
      {"200,200,210", false, Rgba(201, 200, 211, 3), Rgba(255, 200, 255, 255)},
  };
  for (const Case &c : cases)
  {
    auto image = MakeImage(1, 1, {c.in});
    ASSERT_TRUE(c.black ? BlackThresholdImage(image.get(), c.text)
                        : WhiteThresholdImage(image.get(), c.text));
    EXPECT_EQ(ReadPixels(image.get())[0], c.out) << c.text;
  }
  auto image = MakeImage(1, 1, {Rgba(1, 2, 3)});
  EXPECT_TRUE(BlackThresholdImage(image.get(), nullptr));
  EXPECT_TRUE(WhiteThresholdImage(image.get(), nullptr));
  EXPECT_EQ(ReadPixels(image.get())[0], Rgba(1, 2, 3));
}

TEST_F(Effect, ThresholdMakesTwoColours)
{
  const auto pixels = Grays({0, 100, 101, 255});
  auto image = MakeImage(4, 1, pixels);
  ASSERT_TRUE(ThresholdImage(image.get(), 100));
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(image->colors, 2u);
  EXPECT_EQ(ReadIndexes(image.get()), (std::vector<IndexPacket>{0, 0, 1, 1}));
  EXPECT_EQ(ReadPixels(image.get()), Grays({0, 0, 255, 255}));
}

TEST_F(Effect, ChannelThreshold)
{
  // One level: a two-colour palette image by intensity.
  auto image = MakeImage(3, 1, Grays({10, 128, 200}));
  ASSERT_TRUE(ChannelThresholdImage(image.get(), "128"));
  EXPECT_EQ(image->storage_class, PseudoClass);
  EXPECT_EQ(ReadIndexes(image.get()), (std::vector<IndexPacket>{0, 0, 1}));
  EXPECT_EQ(ReadPixels(image.get()), Grays({0, 0, 255}));
  // Equal levels given as two numbers take the same intensity rule: the
  // colormap is there before the indexes are written.
  auto equal = MakeImage(3, 1, Grays({10, 50, 51}));
  ASSERT_TRUE(ChannelThresholdImage(equal.get(), "50,50"));
  EXPECT_EQ(equal->storage_class, PseudoClass);
  ASSERT_EQ(equal->colors, 2u);
  EXPECT_EQ(ReadIndexes(equal.get()), (std::vector<IndexPacket>{0, 0, 1}));
  EXPECT_EQ(ReadPixels(equal.get()), Grays({0, 0, 255}));
  // Different levels threshold each sample, opacity included.
  auto direct = MakeImage(1, 1, {Rgba(11, 20, 31, 41)});
  ASSERT_TRUE(ChannelThresholdImage(direct.get(), "10,20,30,40"));
  EXPECT_EQ(direct->storage_class, DirectClass);
  EXPECT_EQ(ReadPixels(direct.get())[0], Rgba(255, 0, 255, 255));
  // 0 chooses the levels from the segmentation: a two-tone image splits
  // between its tones.
  std::vector<PixelPacket> tones(20 * 20, Rgba(40, 40, 40));
  for (std::size_t i = 200; i < tones.size(); i++)
    tones[i] = Rgba(200, 200, 200);
  auto automatic = MakeImage(20, 20, tones);
  ASSERT_TRUE(ChannelThresholdImage(automatic.get(), "0"));
  const auto out = ReadPixels(automatic.get());
  EXPECT_EQ(out.front(), Rgba(0, 0, 0));
  EXPECT_EQ(out.back().red, 255);
  EXPECT_TRUE(ChannelThresholdImage(automatic.get(), nullptr));
}

TEST_F(Effect, AdaptiveThreshold)
{
  // A 1 x 1 window compares each sample with itself: offset 0 gives 0.
  const auto pixels = filter_fixture::NoisePixels(9 * 6, 8);
  auto image = MakeImage(9, 6, pixels);
  auto flat = Expect(AdaptiveThresholdImage(image.get(), 1, 1, 0, &exception_));
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(ReadPixels(flat.get()), std::vector<PixelPacket>(54, Rgba(0, 0, 0, 0)));
  auto below = Expect(AdaptiveThresholdImage(image.get(), 1, 1, -1, &exception_));
  ASSERT_NE(below, nullptr);
  for (const PixelPacket &p : ReadPixels(below.get()))
    EXPECT_EQ(p, Rgba(255, 255, 255, 255));
  // A 5 x 3 window against its mean, computed here pixel by pixel (rows and
  // columns outside repeat the edge).
  constexpr long kColumns = 23, kRows = 17;
  const auto noise = filter_fixture::NoisePixels(kColumns * kRows, 31);
  auto wide = MakeImage(kColumns, kRows, noise);
  auto thresholded = Expect(AdaptiveThresholdImage(wide.get(), 5, 3, 4, &exception_));
  ASSERT_NE(thresholded, nullptr);
  const auto out = ReadPixels(thresholded.get());
  auto at = [&](long x, long y)
  {
    x = std::clamp(x, 0L, kColumns - 1);
    y = std::clamp(y, 0L, kRows - 1);
    return noise[static_cast<std::size_t>(y * kColumns + x)];
  };
  for (long y = 0; y < kRows; y++)
    for (long x = 0; x < kColumns; x++)
      for (int c = 0; c < 4; c++)
      {
        double sum = 0.0;
        for (long v = -1; v <= 1; v++)
          for (long u = -2; u <= 2; u++)
            sum += Sample(at(x + u, y + v), c);
        const int expected = Sample(at(x, y), c) > sum / 15.0 + 4 ? 255 : 0;
        ASSERT_EQ(Sample(out[static_cast<std::size_t>(y * kColumns + x)], c), expected)
            << x << "," << y << " " << c;
      }
}

TEST_F(Effect, RandomChannelThreshold)
{
  // "30": intensities below 30 go black, above 225 white, between at random.
  auto image = MakeImage(4, 1, Grays({0, 29, 226, 255}));
  ASSERT_TRUE(RandomChannelThresholdImage(image.get(), "intensity", "30", &exception_));
  EXPECT_EQ(ReadPixels(image.get()), Grays({0, 0, 255, 255}));
  EXPECT_EQ(image->storage_class, PseudoClass);
  // "10x90" reads only the 10: the upper level is 245.
  auto upper = MakeImage(3, 1, Grays({5, 246, 250}));
  ASSERT_TRUE(RandomChannelThresholdImage(upper.get(), "all", "10x90", &exception_));
  EXPECT_EQ(ReadPixels(upper.get()), Grays({0, 255, 255}));
  // The ordered 2 x 2 matrix, indexed by row and by columns - x.
  auto ordered = MakeImage(2, 2, Grays({110, 110, 110, 110}));
  ASSERT_TRUE(RandomChannelThresholdImage(ordered.get(), "intensity", "2x2", &exception_));
  // Row 0: k = 2, 1 -> 0.2, 0.6 (51, 153); row 1: 0.8, 0.4 (204, 102).
  EXPECT_EQ(ReadPixels(ordered.get()), Grays({255, 0, 0, 255}));
  // The opacity of a matte image, the 4 x 4 matrix at 150 times its entries.
  auto matte = MakeImage(2, 1, {Rgba(9, 9, 9, 110), Rgba(9, 9, 9, 100)}, true);
  ASSERT_TRUE(RandomChannelThresholdImage(matte.get(), "opacity", "4x4", &exception_));
  // Pixel 0 has k = 2 (150 * 1.1 = 165), pixel 1 has k = 1 (105).
  EXPECT_EQ(ReadPixels(matte.get()),
            (std::vector<PixelPacket>{Rgba(9, 9, 9, 0), Rgba(9, 9, 9, 0)}));
  auto high = MakeImage(2, 1, {Rgba(9, 9, 9, 170), Rgba(9, 9, 9, 106)}, true);
  ASSERT_TRUE(RandomChannelThresholdImage(high.get(), "matte", "4x4", &exception_));
  EXPECT_EQ(ReadPixels(high.get()),
            (std::vector<PixelPacket>{Rgba(9, 9, 9, 255), Rgba(9, 9, 9, 255)}));
  EXPECT_EQ(high->storage_class, DirectClass);
  // An unknown channel word changes nothing.
  auto kept = MakeImage(1, 1, {Rgba(1, 2, 3, 4)});
  EXPECT_FALSE(RandomChannelThresholdImage(kept.get(), "red", "30", &exception_));
  EXPECT_EQ(kept->exception.severity, OptionError);
  EXPECT_STREQ(kept->exception.reason, "UnableToThresholdimage");
  EXPECT_STREQ(kept->exception.description, "UnrecognizedChannelType");
  EXPECT_EQ(ReadPixels(kept.get())[0], Rgba(1, 2, 3, 4));
  EXPECT_EQ(kept->storage_class, DirectClass);
}
} // namespace
