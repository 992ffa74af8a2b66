// Pillow and netpbm as independent oracles of the raster coder tests: files
// they make, and the pixels they read from files we make.
#ifndef TESTS_COMMON_RASTER_ORACLE_H
#define TESTS_COMMON_RASTER_ORACLE_H

#include <cstdlib>
#include <string>

#include "tests/common/coder_fixtures.h"

namespace raster_oracle
{
inline bool HavePillow()
{
  static const int status = std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1");
  return status == 0;
}

inline bool HaveProgram(const char *name)
{
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs a Python script with Pillow; true when it exits 0.
inline bool RunPython(const std::string &script)
{
  coder_fixtures::TempDir folder;
  const std::string path = folder.File("script.py");
  coder_fixtures::WriteBytes(path, "from PIL import Image\n" + script);
  const std::string command = "/usr/bin/python3 " + path + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The RGBA bytes Pillow reads from frame `frame` of the file; empty on failure.
inline std::string PillowRGBA(const std::string &file, int frame = 0)
{
  coder_fixtures::TempDir folder;
  const std::string out = folder.File("out.rgba");
  const std::string script = "im = Image.open('" + file + "')\nim.seek(" + std::to_string(frame) +
                             ")\nopen('" + out + "', 'wb').write(im.convert('RGBA').tobytes())\n";
  if (!RunPython(script))
    return "";
  return coder_fixtures::ReadBytes(out).text();
}

// The same bytes of one of our frames (alpha = 255 - opacity).
inline std::string OurRGBA(const Image *image)
{
  std::string bytes;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      bytes += static_cast<char>(p[x].red);
      bytes += static_cast<char>(p[x].green);
      bytes += static_cast<char>(p[x].blue);
      bytes += static_cast<char>(image->matte ? 255 - p[x].opacity : 255);
    }
  }
  DestroyExceptionInfo(&exception);
  return bytes;
}

// A Python expression that builds a test picture of the given mode and size
// with varied colours and runs.
inline std::string PillowPicture(const char *mode, int width, int height)
{
  return "Image.frombytes('RGBA', (" + std::to_string(width) + ", " + std::to_string(height) +
         "), bytes(((x // 3 * 37 + y * 11 + c * 85) if c < 3 else (255 if (x + y) % 5 else 0)) % "
         "256 for y in range(" +
         std::to_string(height) + ") for x in range(" + std::to_string(width) +
         ") for c in range(4))).convert('" + mode + "')";
}

// Runs a shell command; true when it exits 0.
inline bool RunShell(const std::string &command)
{
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}
} // namespace raster_oracle

#endif
