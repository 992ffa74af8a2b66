// Shared pieces of the filter and effect tests: an exception record per test,
// seeded pictures, and OpenCV or Pillow run on a picture's pixels.
#ifndef QUARLE_TESTS_FILTER_FIXTURE_H
#define QUARLE_TESTS_FILTER_FIXTURE_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/pixel_fixture.h"
#include "quarle/quarle.h"

namespace filter_fixture
{
class FilterTest : public ::testing::Test
{
protected:
  void SetUp() override { InitializeExceptionInfo(&exception_); }
  void TearDown() override { DestroyExceptionInfo(&exception_); }

  // The result, or a failed expectation naming the recorded reason.
  ImagePtr Expect(Image *image)
  {
    EXPECT_NE(image, nullptr) << exception_.reason << " " << exception_.description;
    return ImagePtr(image);
  }

  void ExpectError(Image *image, ExceptionType severity, const char *reason,
                   const char *description)
  {
    EXPECT_EQ(image, nullptr);
    if (image != nullptr)
      DestroyImage(image);
    EXPECT_EQ(exception_.severity, severity);
    EXPECT_STREQ(exception_.reason, reason);
    EXPECT_STREQ(exception_.description, description);
    DestroyExceptionInfo(&exception_);
    InitializeExceptionInfo(&exception_);
  }

  ExceptionInfo exception_;
};

// Random samples (all four) from a fixed xorshift sequence.
inline std::vector<PixelPacket> NoisePixels(std::size_t count, std::uint32_t seed)
{
  std::vector<PixelPacket> pixels(count);
  std::uint32_t s = seed | 1u;
  for (PixelPacket &p : pixels)
  {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    p = fixture::Rgba(s & 0xff, (s >> 8) & 0xff, (s >> 16) & 0xff, (s >> 24) & 0xff);
  }
  return pixels;
}

// A photo-like opaque picture: smooth shading, a few hard edges and grain.
inline std::vector<PixelPacket> PhotoPixels(unsigned long columns, unsigned long rows)
{
  std::vector<PixelPacket> pixels;
  std::uint32_t s = 2463534242u;
  for (unsigned long y = 0; y < rows; y++)
    for (unsigned long x = 0; x < columns; x++)
    {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      const double u = x / 23.0, v = y / 17.0;
      const int grain = static_cast<int>(s & 15) - 8;
      const int edge = ((x / 37 + y / 29) % 3 == 0) ? 60 : 0;
      auto clamp = [](double value)
      { return static_cast<int>(value < 0 ? 0 : (value > 255 ? 255 : value)); };
      pixels.push_back(fixture::Rgba(clamp(120 + 70 * std::sin(u) * std::cos(v) + edge + grain),
                                     clamp(110 + 60 * std::cos(u * 0.7 + v) + grain / 2),
                                     clamp(100 + 80 * std::sin(u * 0.3 - v * 1.3) - edge)));
    }
  return pixels;
}

inline bool HavePythonModule(const char *module)
{
  const std::string command =
      std::string("/usr/bin/python3 -c 'import ") + module + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs a Python script over the RGB bytes of pixels (columns x rows) and
// returns the RGB bytes it writes; the script reads `pixels` (a numpy array of
// rows x columns x 3) and assigns `result` of the same shape. Empty on failure.
inline std::vector<unsigned char> RunNumpyOracle(const std::vector<PixelPacket> &pixels,
                                                 unsigned long columns, unsigned long rows,
                                                 const std::string &body)
{
  char base[] = "/tmp/quarle-filter-XXXXXX";
  const int fd = mkstemp(base);
  if (fd < 0)
    return {};
  close(fd);
  const std::string in = std::string(base) + ".in", out = std::string(base) + ".out",
                    script = std::string(base) + ".py";
  {
    std::ofstream file(in, std::ios::binary);
    for (const PixelPacket &p : pixels)
    {
      file.put(static_cast<char>(p.red));
      file.put(static_cast<char>(p.green));
      file.put(static_cast<char>(p.blue));
    }
  }
  {
    std::ofstream file(script);
    file << "import numpy as np, sys\n"
         << "pixels = np.fromfile(sys.argv[1], dtype=np.uint8).reshape((" << rows << ", " << columns
         << ", 3))\n"
         << body << "\n"
         << "np.ascontiguousarray(result, dtype=np.uint8).tofile(sys.argv[2])\n";
  }
  const std::string command =
      "/usr/bin/python3 " + script + " " + in + " " + out + " >/dev/null 2>&1";
  std::vector<unsigned char> bytes;
  if (std::system(command.c_str()) == 0)
  {
    std::ifstream file(out, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(script.c_str());
  std::remove(base);
  return bytes;
}

// The largest difference of red, green and blue between an image and oracle
// bytes, over the pixels at least margin away from every side.
inline int LargestInnerDifference(const std::vector<PixelPacket> &ours,
                                  const std::vector<unsigned char> &theirs, unsigned long columns,
                                  unsigned long rows, unsigned long margin)
{
  int largest = 0;
  for (unsigned long y = margin; y + margin < rows; y++)
    for (unsigned long x = margin; x + margin < columns; x++)
    {
      const std::size_t i = y * columns + x;
      const int d[3] = {std::abs(ours[i].red - theirs[3 * i]),
                        std::abs(ours[i].green - theirs[3 * i + 1]),
                        std::abs(ours[i].blue - theirs[3 * i + 2])};
      for (int v : d)
        largest = std::max(largest, v);
    }
  return largest;
}
} // namespace filter_fixture

#endif
