// XPM reading: a 2000x2000 image of 256 colours (two characters a pixel)
// read by our decoder, beside netpbm's xpmtoppm reading the same file in the
// same run (its processor time, including starting the program and writing
// PPM to /dev/null).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace
{
constexpr unsigned long Side = 2000;

// The file, written once by our own writer from a 256-colour palette image.
const std::string &PixmapFile()
{
  static const std::string path = []
  {
    std::string name = "/tmp/pictorvane_xpm_bench_" + std::to_string(getpid()) + ".xpm";
    ImagePtr image(AllocateImage(nullptr));
    image->columns = Side;
    image->rows = Side;
    if (!AllocateImageColormap(image.get(), 256))
      std::abort();
    for (unsigned i = 0; i < 256; i++)
      image->colormap[i] = PixelPacket{static_cast<Quantum>(i), static_cast<Quantum>(i * 7),
                                       static_cast<Quantum>(255 - i), FullyOpaque};
    for (unsigned long y = 0; y < Side; y++)
    {
      PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), Side, 1);
      IndexPacket *indexes = GetIndexes(image.get());
      if (q == nullptr || indexes == nullptr)
        std::abort();
      for (unsigned long x = 0; x < Side; x++)
      {
        indexes[x] = static_cast<IndexPacket>((x * 31 + y * 17) % 256);
        q[x] = image->colormap[indexes[x]];
      }
      if (!SyncImagePixels(image.get()))
        std::abort();
    }
    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(info->filename, ("xpm:" + name).c_str());
    CopyFixedText(image->filename, info->filename);
    if (!WriteImage(info.get(), image.get()))
      std::abort();
    std::atexit([] { std::remove(PixmapFile().c_str()); });
    return name;
  }();
  return path;
}

void BM_ReadXPM(benchmark::State &state)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, ("xpm:" + PixmapFile()).c_str());
  for (auto _ : state)
  {
    ScopedException exception;
    ImageListPtr image(ReadImage(info.get(), exception.get()));
    if (image == nullptr)
      state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations() * Side * Side);
}
BENCHMARK(BM_ReadXPM)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Processor time of the finished child processes so far, in seconds.
double ChildrenSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_PeerXpmtoppm(benchmark::State &state)
{
  const std::string command = "xpmtoppm " + PixmapFile() + " > /dev/null 2>&1";
  for (auto _ : state)
  {
    const double before = ChildrenSeconds();
    if (std::system(command.c_str()) != 0)
      state.SkipWithError("xpmtoppm failed or is not installed");
    state.SetIterationTime(ChildrenSeconds() - before);
  }
  state.SetItemsProcessed(state.iterations() * Side * Side);
}
// The peer's time is the processor time of its process.
BENCHMARK(BM_PeerXpmtoppm)->Unit(benchmark::kMillisecond)->UseManualTime();
} // namespace

BENCHMARK_MAIN();
