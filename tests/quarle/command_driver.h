// Test driver of the command front ends: runs one command entry point on a
// vector of words, as a program would hand it its command line, and keeps what
// the command answered, recorded, appended to the metadata and printed.
#ifndef QUARLE_TESTS_COMMAND_DRIVER_H
#define QUARLE_TESTS_COMMAND_DRIVER_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace command_driver
{
// The words of a command line joined by blanks, to name a case in a message.
inline std::string Words(const std::vector<const char *> &words)
{
  std::string text;
  for (const char *word : words)
    text += std::string(text.empty() ? "" : " ") + word;
  return text;
}

struct CommandRun
{
  bool result = false;
  ExceptionType severity = UndefinedException;
  std::string reason;
  std::string description;
  std::string metadata; // what the command appended to the metadata text
  std::string printed;  // what it wrote to standard output
};

struct RunOptions
{
  bool metadata = false;           // pass a metadata text
  ImageInfo *image_info = nullptr; // the caller's options (a fresh record when null)
};

// Runs command with the program name "quarle" and then words.
inline CommandRun RunCommand(CommandHandler command, const std::vector<std::string> &words,
                             RunOptions options = {})
{
  std::vector<const char *> argv{"quarle"};
  for (const std::string &word : words)
    argv.push_back(word.c_str());
  ImageInfoPtr own;
  ImageInfo *image_info = options.image_info;
  if (image_info == nullptr)
  {
    own.reset(CloneImageInfo(nullptr));
    image_info = own.get();
  }
  ScopedException exception;
  char *metadata = nullptr;
  CommandRun run;
  ::testing::internal::CaptureStdout();
  run.result = command(image_info, static_cast<int>(argv.size()), argv.data(),
                       options.metadata ? &metadata : nullptr, exception.get());
  std::fflush(stdout);
  run.printed = ::testing::internal::GetCapturedStdout();
  run.severity = exception.get()->severity;
  run.reason = exception.reason();
  run.description = exception.description();
  if (metadata != nullptr)
    run.metadata = metadata;
  ReleaseMemory(&metadata);
  return run;
}

// A picture whose pixel (x, y) is distinct enough to follow through
// geometry: red across, green down, blue a pattern.
inline ImageListPtr Picture(unsigned long columns, unsigned long rows)
{
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = rows;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      return nullptr;
    for (unsigned long x = 0; x < columns; x++)
      q[x] = PixelPacket{static_cast<Quantum>(((x + y) * 37) & 0xff),
                         static_cast<Quantum>((y * 20 + 5) & 0xff),
                         static_cast<Quantum>((x * 15 + 10) & 0xff), FullyOpaque};
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  return image;
}

// A picture of one colour.
inline ImageListPtr Plain(unsigned long columns, unsigned long rows, PixelPacket color)
{
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = rows;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      return nullptr;
    for (unsigned long x = 0; x < columns; x++)
      q[x] = color;
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  return image;
}

// Writes the image (its frames) to path; the format comes from the name.
inline bool Save(Image *image, const std::string &path)
{
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  ScopedException exception;
  return WriteImages(image_info.get(), image, path.c_str(), exception.get());
}

// Reads path (every frame); null when it cannot be read.
inline ImageListPtr Load(const std::string &path)
{
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  CopyFixedText(image_info->filename, path);
  ScopedException exception;
  return ImageListPtr(ReadImage(image_info.get(), exception.get()));
}

// The pixel at (x, y) of the image.
inline PixelPacket PixelAt(Image *image, long x, long y)
{
  const PixelPacket *p = AcquireImagePixels(image, x, y, 1, 1, &image->exception);
  return p != nullptr ? *p : PixelPacket{};
}

inline bool SamePixel(PixelPacket a, PixelPacket b)
{
  return a.red == b.red && a.green == b.green && a.blue == b.blue && a.opacity == b.opacity;
}
} // namespace command_driver

#endif
