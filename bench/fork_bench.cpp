// What a fork costs a program that uses the library: with threads decoding
// the photograph meanwhile, and with many pictures alive; and what making
// pictures costs from many threads at once. Fork rows give the median and
// slowest fork in milliseconds.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/photo.h"
#include "quarle/quarle.h"

namespace
{
// Times forks whose child ends at once; the fork alone is timed, from the
// call to its return in the parent.
void TimeForks(benchmark::State &state)
{
  std::vector<double> times;
  for (auto _ : state)
  {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0)
      _exit(0);
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    if (child < 0)
    {
      state.SkipWithError("fork failed");
      break;
    }
    state.SetIterationTime(seconds);
    times.push_back(seconds * 1000);
    int status = 0;
    (void)waitpid(child, &status, 0);
  }
  if (times.empty())
    return;
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2];
  state.counters["slowest_ms"] = times.back();
}

// Forks while range(0) threads decode the photograph as a JPEG, through the
// library's reading path (and its coder lock), in a loop.
void BM_ForkWhileDecoding(benchmark::State &state)
{
  static const std::vector<unsigned char> jpeg = bench::EncodePhoto("JPEG", "jpg", 85);
  std::atomic<bool> stop{false};
  std::atomic<int> decoding{0};
  std::vector<std::thread> threads;
  for (long t = 0; t < state.range(0); t++)
    threads.emplace_back(
        [&]
        {
          ImageInfoPtr info(CloneImageInfo(nullptr));
          bool counted = false;
          while (!stop)
          {
            ScopedException exception;
            ImagePtr image(BlobToImage(info.get(), jpeg.data(), jpeg.size(), exception.get()));
            if (!counted)
            {
              counted = true;
              decoding++;
            }
          }
        });
  // Every thread has gone once round, so the forks meet them at work.
  while (decoding < state.range(0))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TimeForks(state);
  stop = true;
  for (std::thread &thread : threads)
    thread.join();
}
BENCHMARK(BM_ForkWhileDecoding)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Forks with range(0) small pictures alive, each with its pixels made.
void BM_ForkWithPicturesAlive(benchmark::State &state)
{
  std::vector<ImagePtr> pictures;
  for (long i = 0; i < state.range(0); i++)
  {
    ImagePtr image(AllocateImage(nullptr));
    image->columns = 4;
    image->rows = 4;
    PixelPacket *q = SetImagePixels(image.get(), 0, 0, 4, 4);
    if (q == nullptr || !SyncImagePixels(image.get()))
    {
      state.SkipWithError("a picture could not be made");
      return;
    }
    pictures.push_back(std::move(image));
  }
  TimeForks(state);
}
BENCHMARK(BM_ForkWithPicturesAlive)
    ->Arg(0)
    ->Arg(100000)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Each thread makes a small picture, writes it, reads it back, samples it
// and drops it: pictures made per second over every thread.
void BM_MakePicturesFromThreads(benchmark::State &state)
{
  for (auto _ : state)
  {
    ScopedException exception;
    ImagePtr image(AllocateImage(nullptr));
    image->columns = 16;
    image->rows = 16;
    PixelPacket *q = SetImagePixels(image.get(), 0, 0, 16, 16);
    if (q == nullptr)
    {
      state.SkipWithError("a picture could not be made");
      break;
    }
    for (int i = 0; i < 256; i++)
      q[i] = PixelPacket{static_cast<Quantum>(i), 0, 0, 0};
    (void)SyncImagePixels(image.get());
    benchmark::DoNotOptimize(AcquireOnePixel(image.get(), 3, 5, exception.get()));
    ImagePtr sample(SampleImage(image.get(), 8, 8, exception.get()));
    benchmark::DoNotOptimize(sample.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakePicturesFromThreads)->Threads(1)->Threads(8)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
