// Writes a small picture as PNG, reads it back through the object API and
// prints "consumer: ok" when the pixels came back: the least a program of
// one's own does with the library.
#include <cstdio>
#include <exception>
#include <string>

#include "objectapi/Image.h"
#include "objectapi/Library.h"

int main(int argc, char **argv)
{
  if (argc != 2)
  {
    std::fprintf(stderr, "usage: consumer FOLDER\n");
    return 2;
  }
  Quarle::InitializeLibrary(argv[0]);
  try
  {
    const std::string path = std::string(argv[1]) + "/consumer.png";
    Quarle::Image picture("xc:red");
    picture.write(path);
    Quarle::Image back(path);
    const Quarle::Color pixel = back.pixelColor(0, 0);
    if (back.baseColumns() != picture.baseColumns() ||
        pixel.redQuantum() != picture.pixelColor(0, 0).redQuantum())
    {
      std::fprintf(stderr, "consumer: the picture read back differs\n");
      return 1;
    }
  }
  catch (const std::exception &error)
  {
    std::fprintf(stderr, "consumer: %s\n", error.what());
    return 1;
  }
  std::printf("consumer: ok\n");
  return 0;
}
