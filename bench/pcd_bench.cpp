// Photo CD speed: reading a pack at level 5 (3072x2048: base planes, two
// enlargements with residual sections of three tables, the YCC conversion)
// beside our own PNM reader on a P6 file of the same pixels.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/coders/pcd_pack.h"

namespace
{
constexpr unsigned long kColumns = 3072;
constexpr unsigned long kRows = 2048;

std::string TemporaryPath(const char *name)
{
  const char *base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "_" +
         std::to_string(getpid());
}

// A photo-like plane: smooth ramps with a little texture.
unsigned char PlaneSample(unsigned plane, unsigned x, unsigned y)
{
  const unsigned texture = (x * 7919 + y * 104729) % 7;
  if (plane == 0)
    return static_cast<unsigned char>(30 + (x / 4 + y / 3) % 190 + texture);
  return static_cast<unsigned char>(plane == 1 ? 110 + x / 24 : 150 - y / 16);
}

// Residuals of a photograph: mostly no change, some small steps.
int Residual(unsigned plane, unsigned row, unsigned x)
{
  const unsigned n = (x * 31 + row * 17 + plane * 7) % 16;
  static const int kDeltas[16] = {0, 0, 0, 0, 0, 0, 0, 1, -1, 1, -1, 2, -2, 4, -4, 8};
  return kDeltas[n];
}

// The pack and the same pixels as PNM, written once.
struct Files
{
  std::string pack = TemporaryPath("pcdbench.pcd");
  std::string pnm = TemporaryPath("pcdbench.ppm");
  Files()
  {
    const pcd_pack::Bytes bytes =
        pcd_pack::ImagePack(PlaneSample, pcd_pack::ResidualSection(1536, 1024, true, Residual),
                            pcd_pack::ResidualSection(3072, 2048, true, Residual));
    std::FILE *file = std::fopen(pack.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
      std::abort(); // the benchmark's input could not be made
    std::fclose(file);
    ImageInfoPtr info(CloneImageInfo(nullptr));
    std::snprintf(info->filename, MaxTextSize, "pcd:%s[5]", pack.c_str());
    ScopedException exception;
    ImagePtr image(ReadImage(info.get(), exception.get()));
    if (image == nullptr || image->columns != kColumns)
      std::abort();
    std::snprintf(image->filename, MaxTextSize, "ppm:%s", pnm.c_str());
    if (!WriteImage(info.get(), image.get()))
      std::abort();
  }
  ~Files()
  {
    std::remove(pack.c_str());
    std::remove(pnm.c_str());
  }
};

const Files &GetFiles()
{
  static const Files files;
  return files;
}

void Read(benchmark::State &state, const std::string &name)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  std::snprintf(info->filename, MaxTextSize, "%s", name.c_str());
  for (auto _ : state)
  {
    ScopedException exception;
    ImageListPtr image(ReadImage(info.get(), exception.get()));
    if (image == nullptr || image->columns != kColumns)
      state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(state.iterations() * kColumns * kRows);
}

void BM_PCDReadLevel5(benchmark::State &state)
{
  Read(state, "pcd:" + GetFiles().pack + "[5]");
}
BENCHMARK(BM_PCDReadLevel5)->Unit(benchmark::kMillisecond);

void BM_PNMReadSamePixels(benchmark::State &state)
{
  Read(state, "ppm:" + GetFiles().pnm);
}
BENCHMARK(BM_PNMReadSamePixels)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
