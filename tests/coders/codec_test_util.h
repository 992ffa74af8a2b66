// Helpers of the library-backed coder tests: images made in memory, decoding
// and encoding through the format registry, temporary files and the codec
// libraries' own tools as oracles.
#ifndef TESTS_CODERS_CODEC_TEST_UTIL_H
#define TESTS_CODERS_CODEC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "quarle/quarle.h"

namespace codec_test
{
using Bytes = std::vector<unsigned char>;

struct ImageDeleter
{
  void operator()(Image *image) const
  {
    if (image != nullptr)
      DestroyImageList(image);
  }
};
using ImagePtr = std::unique_ptr<Image, ImageDeleter>;

struct ImageInfoDeleter
{
  void operator()(ImageInfo *info) const { DestroyImageInfo(info); }
};
using ImageInfoPtr = std::unique_ptr<ImageInfo, ImageInfoDeleter>;

inline ImageInfoPtr NewImageInfo()
{
  return ImageInfoPtr(CloneImageInfo(nullptr));
}

// A DirectClass RGB image whose pixel (x, y) is pixel(x, y).
inline ImagePtr MakeImage(unsigned long columns, unsigned long rows,
                          const std::function<PixelPacket(unsigned long, unsigned long)> &pixel)
{
  ImagePtr image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = rows;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      return nullptr;
    for (unsigned long x = 0; x < columns; x++)
      q[x] = pixel(x, y);
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  return image;
}

inline PixelPacket Rgb(int r, int g, int b, int opacity = 0)
{
  return PixelPacket{static_cast<Quantum>(b), static_cast<Quantum>(g), static_cast<Quantum>(r),
                     static_cast<Quantum>(opacity)};
}

// A smooth, photo-like test picture with some texture.
inline PixelPacket PhotoPixel(unsigned long x, unsigned long y)
{
  const unsigned long n = (x * 7919 + y * 104729) % 23;
  return Rgb(static_cast<int>((x * 3 + n) & 0xff), static_cast<int>((y * 2 + 40) & 0xff),
             static_cast<int>(((x + y) + 2 * n) & 0xff));
}

// A private temporary folder removed with its files at the end of the test.
class TempDir
{
public:
  TempDir()
  {
    char pattern[] = "/tmp/codec_test_XXXXXX";
    const char *made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir()
  {
    const std::string command = "rm -rf '" + path_ + "'";
    (void)std::system(command.c_str());
  }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

inline Bytes ReadFile(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const Bytes &bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command; true when it exits with status 0.
inline bool RunTool(const std::string &command)
{
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// Decodes bytes with the decoder of tag; the options can be adjusted first.
inline ImagePtr Decode(const char *tag, const Bytes &bytes, ExceptionInfo *exception,
                       const std::function<void(ImageInfo *)> &adjust = nullptr)
{
  ImageInfoPtr info = NewImageInfo();
  std::snprintf(info->format, sizeof(info->format), "%s", tag);
  std::snprintf(info->filename, sizeof(info->filename), "%s:memory", tag);
  info->blob = const_cast<unsigned char *>(bytes.data());
  info->length = bytes.size();
  if (adjust)
    adjust(info.get());
  const QuarleInfo *format = GetQuarleInfo(tag, exception);
  if (format == nullptr || format->decoder == nullptr)
    return nullptr;
  return ImagePtr(format->decoder(info.get(), exception));
}

// Encodes image with the encoder of tag into the file path; the options can
// be adjusted first. Returns the encoder's answer.
inline bool EncodeToFile(const char *tag, Image *image, const std::string &path,
                         const std::function<void(ImageInfo *)> &adjust = nullptr)
{
  ImageInfoPtr info = NewImageInfo();
  std::snprintf(info->format, sizeof(info->format), "%s", tag);
  std::snprintf(info->filename, sizeof(info->filename), "%s", path.c_str());
  std::snprintf(image->filename, sizeof(image->filename), "%s", path.c_str());
  if (adjust)
    adjust(info.get());
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  const QuarleInfo *format = GetQuarleInfo(tag, &exception);
  DestroyExceptionInfo(&exception);
  if (format == nullptr || format->encoder == nullptr)
    return false;
  return format->encoder(info.get(), image);
}

// The pixel samples of an image as R, G, B (and A = 255 - opacity when alpha)
// bytes, row by row.
inline Bytes Samples(Image *image, bool alpha = false)
{
  Bytes out;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    if (p == nullptr)
      break;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      out.push_back(p[x].red);
      out.push_back(p[x].green);
      out.push_back(p[x].blue);
      if (alpha)
        out.push_back(static_cast<unsigned char>(MaxSample - p[x].opacity));
    }
  }
  DestroyExceptionInfo(&exception);
  return out;
}

// The raster of a binary PPM (P6) or PGM (P5) file of maxval 255 made by an
// oracle tool; gray rasters are widened to RGB triples.
inline Bytes PnmRaster(const Bytes &file, unsigned long *columns = nullptr,
                       unsigned long *rows = nullptr)
{
  if (file.size() < 2 || file[0] != 'P' || (file[1] != '5' && file[1] != '6'))
    return {};
  const bool gray = file[1] == '5';
  std::size_t i = 2;
  unsigned long values[3] = {0, 0, 0};
  for (unsigned long &value : values)
  {
    while (i < file.size() && (std::isspace(file[i]) || file[i] == '#'))
    {
      if (file[i] == '#')
        while (i < file.size() && file[i] != '\n')
          i++;
      else
        i++;
    }
    while (i < file.size() && std::isdigit(file[i]))
      value = value * 10 + (file[i++] - '0');
  }
  i++;
  if (columns != nullptr)
    *columns = values[0];
  if (rows != nullptr)
    *rows = values[1];
  Bytes raster;
  for (; i < file.size(); i++)
    for (int k = 0; k < (gray ? 3 : 1); k++)
      raster.push_back(file[i]);
  return raster;
}

// Offsets of the markers with the given code in a JPEG file (before the scan).
inline std::vector<std::size_t> FindJPEGMarkers(const Bytes &file, unsigned char code)
{
  std::vector<std::size_t> found;
  std::size_t i = 2;
  while (i + 4 <= file.size() && file[i] == 0xff)
  {
    const unsigned char marker = file[i + 1];
    if (marker == code)
      found.push_back(i);
    if (marker == 0xda)
      break;
    i += 2 + (static_cast<std::size_t>(file[i + 2]) << 8) + file[i + 3];
  }
  return found;
}

inline std::size_t MarkerLength(const Bytes &file, std::size_t offset)
{
  return ((static_cast<std::size_t>(file[offset + 2]) << 8) | file[offset + 3]) - 2;
}

// Sets a resource limit for one scope and puts the old one back.
class ScopedResourceLimit
{
public:
  ScopedResourceLimit(ResourceType type, unsigned long limit)
      : type_(type), saved_(GetQuarleResourceLimit(type))
  {
    SetQuarleResourceLimit(type, limit);
  }
  ~ScopedResourceLimit() { SetQuarleResourceLimit(type_, saved_); }
  ScopedResourceLimit(const ScopedResourceLimit &) = delete;
  ScopedResourceLimit &operator=(const ScopedResourceLimit &) = delete;

private:
  ResourceType type_;
  unsigned long saved_;
};
} // namespace codec_test

#endif
