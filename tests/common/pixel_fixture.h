// Small images made in memory for the tests: made from a pattern, a function
// or a list of pixels, read back as a list, freed by a smart pointer.
#ifndef TESTS_COMMON_PIXEL_FIXTURE_H
#define TESTS_COMMON_PIXEL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarle/handles.h"
#include "quarle/pixel_pool.h"
#include "quarle/quarle.h"

namespace fixture
{
// The classes and alpha channels of the patterned test images.
enum class Kind
{
  Pseudo,
  PseudoMatte,
  Direct,
  DirectMatte,
  CMYK,
  CMYKMatte
};

inline const char *KindName(Kind kind)
{
  static const char *names[] = {"Pseudo",      "PseudoMatte", "Direct",
                                "DirectMatte", "CMYK",        "CMYKMatte"};
  return names[static_cast<int>(kind)];
}

using PixelFunction = std::function<PixelPacket(unsigned long x, unsigned long y)>;

// What fills a test image: the pattern of a kind and a seed (samples that
// vary with x, y and seed, with runs, so that run-length coding has something
// to do), a function that gives pixel (x, y), or a list of the pixels row by
// row. A function or a list makes a DirectClass RGB image.
struct TestPattern
{
  Kind kind = Kind::Direct;
  unsigned seed = 0;
  PixelFunction pixel;
  std::vector<PixelPacket> pixels;

  TestPattern(Kind kind = Kind::Direct, unsigned seed = 0) : kind(kind), seed(seed) {}
  template <typename Function>
  requires std::is_invocable_r_v<PixelPacket, Function &, unsigned long, unsigned long>
  TestPattern(Function function) : pixel(std::move(function))
  {
  }
  TestPattern(std::vector<PixelPacket> pixels) : pixels(std::move(pixels)) {}
  TestPattern(std::initializer_list<PixelPacket> pixels) : pixels(pixels) {}
};

// An image of columns x rows filled by the pattern, with an alpha channel when
// the pattern's kind or matte asks for one; null (with a failure recorded)
// when its pixels cannot be set. The owner frees it as a frame or, held as a
// list, as a list of one.
class MadeImage : public ImagePtr
{
public:
  using ImagePtr::ImagePtr;
  operator ImageListPtr() && { return ImageListPtr(release()); }
};

inline MadeImage MakeImage(unsigned long columns, unsigned long rows,
                           const TestPattern &pattern = {}, bool matte = false)
{
  MadeImage image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = rows;
  const Kind kind = pattern.kind;
  const unsigned seed = pattern.seed;
  const bool pseudo = kind == Kind::Pseudo || kind == Kind::PseudoMatte;
  const bool cmyk = kind == Kind::CMYK || kind == Kind::CMYKMatte;
  const bool listed = !pattern.pixels.empty();
  image->matte =
      matte || kind == Kind::PseudoMatte || kind == Kind::DirectMatte || kind == Kind::CMYKMatte;
  if (cmyk)
    image->colorspace = CMYKColorspace;
  if (pseudo)
  {
    EXPECT_TRUE(pattern.pixel == nullptr && !listed) << "pixels given make DirectClass images";
    EXPECT_TRUE(AllocateImageColormap(image.get(), 16));
    for (unsigned i = 0; i < 16; i++)
      image->colormap[i] =
          PixelPacket{static_cast<Quantum>(i * 16 + seed), static_cast<Quantum>(255 - i * 15),
                      static_cast<Quantum>((i * 37 + seed) & 0xff), 0};
  }
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
    {
      ADD_FAILURE() << "no pixels for row " << y << " of " << columns << "x" << rows;
      return nullptr;
    }
    IndexPacket *indexes = GetIndexes(image.get());
    for (unsigned long x = 0; x < columns; x++)
    {
      if (listed)
      {
        q[x] = pattern.pixels[y * columns + x];
        continue;
      }
      if (pattern.pixel)
      {
        q[x] = pattern.pixel(x, y);
        continue;
      }
      // Runs of four equal pixels along each row; row 1 is one long run.
      const unsigned v = static_cast<unsigned>((y == 1 ? 0 : (x / 4) * 7) + y * 13 + seed * 29);
      if (pseudo)
      {
        const IndexPacket index = static_cast<IndexPacket>(v % 16);
        indexes[x] = index;
        q[x] = image->colormap[index];
        if (image->matte)
          q[x].opacity = static_cast<Quantum>((v * 11) & 0xff);
      }
      else
      {
        q[x] = PixelPacket{static_cast<Quantum>(v & 0xff), static_cast<Quantum>((v * 3) & 0xff),
                           static_cast<Quantum>((v * 5) & 0xff), 0};
        if (image->matte || cmyk)
          q[x].opacity = static_cast<Quantum>((v * 11) & 0xff);
        if (cmyk && indexes != nullptr)
          indexes[x] = image->matte ? static_cast<IndexPacket>((v * 17) & 0xff) : 0;
      }
    }
    if (!SyncImagePixels(image.get()))
    {
      ADD_FAILURE() << "row " << y << " not stored";
      return nullptr;
    }
  }
  return image;
}

// Pixel of red, green, blue and opacity (the struct keeps them in memory order).
inline PixelPacket Rgba(int red, int green, int blue, int opacity = 0)
{
  PixelPacket p;
  p.red = static_cast<Quantum>(red);
  p.green = static_cast<Quantum>(green);
  p.blue = static_cast<Quantum>(blue);
  p.opacity = static_cast<Quantum>(opacity);
  return p;
}

inline std::vector<PixelPacket> ReadPixels(const Image *image)
{
  std::vector<PixelPacket> pixels;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    if (p == nullptr)
      break;
    pixels.insert(pixels.end(), p, p + image->columns);
  }
  DestroyExceptionInfo(&exception);
  return pixels;
}

inline std::vector<IndexPacket> ReadIndexes(const Image *image)
{
  std::vector<IndexPacket> indexes;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    if (AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception) ==
        nullptr)
      break;
    const IndexPacket *i = GetIndexes(image);
    if (i == nullptr)
      break;
    indexes.insert(indexes.end(), i, i + image->columns);
  }
  DestroyExceptionInfo(&exception);
  return indexes;
}

// 256 distinct colours on a 16 x 16 image, spread over the cube.
inline std::vector<PixelPacket> TestColors()
{
  std::vector<PixelPacket> pixels;
  for (int i = 0; i < 256; i++)
    pixels.push_back(Rgba(i, (i * 97 + 31) & 0xff, (i * 53 + 200) & 0xff));
  return pixels;
}

// The image's pixel digest as SignatureImage stores it in the "signature"
// attribute; a failure is recorded when it cannot be computed.
inline std::string Signature(Image *image)
{
  EXPECT_TRUE(SignatureImage(image));
  const ImageAttribute *attribute = GetImageAttribute(image, "signature");
  return attribute != nullptr && attribute->value != nullptr ? attribute->value : "";
}

// Progress hook that asks every operation to stop.
inline unsigned int StopProgress(const char *, std::int64_t, std::uint64_t, ExceptionInfo *)
{
  return 0;
}

// Gives the pixel memory pool a block of bytes filled with 0xAB, for the next
// pixel memory of a fitting size to take.
inline void PoolMarkedBlock(std::size_t bytes)
{
  std::size_t mapped = 0;
  void *block = AcquirePixelMemory(bytes, &mapped);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, mapped);
  RelinquishPixelMemory(block, mapped);
}

struct ScopedProgressMonitor
{
  ProgressMonitor previous;
  explicit ScopedProgressMonitor(ProgressMonitor monitor) : previous(SetProgressMonitor(monitor)) {}
  ~ScopedProgressMonitor() { SetProgressMonitor(previous); }
};
} // namespace fixture

inline bool operator==(const PixelPacket &a, const PixelPacket &b)
{
  return a.red == b.red && a.green == b.green && a.blue == b.blue && a.opacity == b.opacity;
}

inline std::ostream &operator<<(std::ostream &out, const PixelPacket &p)
{
  return out << "(" << int(p.red) << "," << int(p.green) << "," << int(p.blue) << ","
             << int(p.opacity) << ")";
}

#endif
