// Photo CD speed: reading a pack at level 5 (3072x2048: base planes, two
// enlargements with residual sections of three tables, the YCC conversion)
// beside our own PNM reader on a P6 file of the same pixels; and how long an
// overview on a pipe that never ends takes to fail, and what it holds.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

// An overview on a pipe whose header claims 65535 thumbnails, then valid
// thumbnails without end, read as "pcd:/dev/fd/N" under a time limit of
// state.range(0) seconds and the default memory limit: the seconds the read
// took, the most pixel memory it held (MB, from the library's counts) and the
// process's peak resident size (MB) after it.
void BM_PCDOverviewEndlessPipe(benchmark::State &state)
{
  const unsigned long saved = GetQuarleResourceLimit(TimeResource);
  SetQuarleResourceLimit(TimeResource, static_cast<unsigned long>(state.range(0)));
  double seconds = 0;
  SignedSize memory_peak = 0;
  for (auto _ : state)
  {
    int ends[2];
    if (pipe(ends) != 0)
    {
      state.SkipWithError("no pipe");
      break;
    }
    std::thread writer(pcd_pack::FeedEndlessOverview, ends[1], PlaneSample,
                       [&memory_peak]
                       { memory_peak = std::max(memory_peak, GetQuarleResource(MemoryResource)); });
    ImageInfoPtr info(CloneImageInfo(nullptr));
    std::snprintf(info->filename, MaxTextSize, "pcd:/dev/fd/%d", ends[0]);
    ScopedException exception;
    const std::int64_t start = TimeLimitClock();
    ImageListPtr image(ReadImage(info.get(), exception.get()));
    seconds = static_cast<double>(TimeLimitClock() - start) / 1e9;
    close(ends[0]);
    writer.join();
    if (image != nullptr)
      state.SkipWithError("an endless overview was read");
  }
  SetQuarleResourceLimit(TimeResource, saved);
  rusage usage{};
  (void)getrusage(RUSAGE_SELF, &usage);
  state.counters["seconds"] = seconds;
  state.counters["pixel_MB"] = static_cast<double>(memory_peak);
  state.counters["maxrss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_PCDOverviewEndlessPipe)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace

BENCHMARK_MAIN();
