// Pixel cache throughput: row passes and region reads against plain loops over
// the same bytes, in memory and on disk. Figures are pixels per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <latch>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "bench/photo.h"
#include "quarle/quarle.h"

namespace
{
constexpr unsigned long kSide = 4096;

Image *MakeImage()
{
  Image *image = AllocateImage(nullptr);
  image->columns = kSide;
  image->rows = kSide;
  for (unsigned long y = 0; y < kSide; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), kSide, 1);
    for (unsigned long x = 0; x < kSide; x++)
      q[x] = PixelPacket{static_cast<Quantum>(x), static_cast<Quantum>(y), 7, 0};
    if (!SyncImagePixels(image))
      std::abort(); // the benchmark's input could not be made
  }
  return image;
}

std::vector<PixelPacket> MakePlain()
{
  std::vector<PixelPacket> plain(kSide * kSide);
  for (unsigned long y = 0; y < kSide; y++)
    for (unsigned long x = 0; x < kSide; x++)
      plain[y * kSide + x] = PixelPacket{static_cast<Quantum>(x), static_cast<Quantum>(y), 7, 0};
  return plain;
}

inline void Invert(PixelPacket *q, unsigned long count)
{
  for (unsigned long x = 0; x < count; x++)
    q[x].red = static_cast<Quantum>(MaxSample - q[x].red);
}

inline unsigned long Sum(const PixelPacket *p, unsigned long count)
{
  unsigned long sum = 0;
  for (unsigned long x = 0; x < count; x++)
    sum += p[x].red + p[x].green + p[x].blue;
  return sum;
}

void SetPixels(benchmark::State &state, unsigned long rows)
{
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSide * rows));
}

// Read, change and write back every row.
void BM_PlainRowPass(benchmark::State &state)
{
  std::vector<PixelPacket> plain = MakePlain();
  for (auto _ : state)
  {
    for (unsigned long y = 0; y < kSide; y++)
      Invert(plain.data() + y * kSide, kSide);
    benchmark::ClobberMemory();
  }
  SetPixels(state, kSide);
}
BENCHMARK(BM_PlainRowPass)->Unit(benchmark::kMillisecond);

void BM_MemoryCacheRowPass(benchmark::State &state)
{
  Image *image = MakeImage();
  for (auto _ : state)
  {
    for (unsigned long y = 0; y < kSide; y++)
    {
      PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), kSide, 1);
      Invert(q, kSide);
      if (!SyncImagePixels(image))
        std::abort(); // the benchmark's input could not be made
    }
    benchmark::ClobberMemory();
  }
  SetPixels(state, kSide);
  DestroyImage(image);
}
BENCHMARK(BM_MemoryCacheRowPass)->Unit(benchmark::kMillisecond);

// Three-row windows as a 3x3 filter reads them: inside the image, and one
// pixel beyond every edge (virtual pixels).
void BM_PlainWindowPass(benchmark::State &state)
{
  std::vector<PixelPacket> plain = MakePlain();
  for (auto _ : state)
  {
    unsigned long sum = 0;
    for (unsigned long y = 1; y + 1 < kSide; y++)
      sum += Sum(plain.data() + (y - 1) * kSide, 3 * kSide);
    benchmark::DoNotOptimize(sum);
  }
  SetPixels(state, 3 * (kSide - 2));
}
BENCHMARK(BM_PlainWindowPass)->Unit(benchmark::kMillisecond);

void BM_AcquireInBounds(benchmark::State &state)
{
  Image *image = MakeImage();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
  {
    unsigned long sum = 0;
    for (unsigned long y = 1; y + 1 < kSide; y++)
      sum += Sum(AcquireImagePixels(image, 0, static_cast<long>(y) - 1, kSide, 3, &exception),
                 3 * kSide);
    benchmark::DoNotOptimize(sum);
  }
  SetPixels(state, 3 * (kSide - 2));
  DestroyExceptionInfo(&exception);
  DestroyImage(image);
}
BENCHMARK(BM_AcquireInBounds)->Unit(benchmark::kMillisecond);

void BM_AcquireOutOfBounds(benchmark::State &state)
{
  Image *image = MakeImage();
  SetImageVirtualPixelMethod(image, static_cast<VirtualPixelMethod>(state.range(0)));
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
  {
    unsigned long sum = 0;
    for (unsigned long y = 1; y + 1 < kSide; y++)
      sum += Sum(AcquireImagePixels(image, -1, static_cast<long>(y) - 1, kSide + 2, 3, &exception),
                 3 * (kSide + 2));
    benchmark::DoNotOptimize(sum);
  }
  SetPixels(state, 3 * (kSide - 2));
  DestroyExceptionInfo(&exception);
  DestroyImage(image);
}
BENCHMARK(BM_AcquireOutOfBounds)
    ->Arg(EdgeVirtualPixelMethod)
    ->Arg(MirrorVirtualPixelMethod)
    ->Arg(ConstantVirtualPixelMethod)
    ->Unit(benchmark::kMillisecond);

// Disk: plain reads and writes of every row on one descriptor, against a disk
// cache (memory and map refused by the limits).
void BM_PlainFileRowPass(benchmark::State &state)
{
  char path[] = "/tmp/cachebenchXXXXXX";
  const int file = mkstemp(path);
  std::vector<PixelPacket> plain = MakePlain();
  const std::size_t row = kSide * sizeof(PixelPacket);
  if (pwrite(file, plain.data(), row * kSide, 0) != static_cast<ssize_t>(row * kSide))
    state.SkipWithError("write failed");
  std::vector<PixelPacket> buffer(kSide);
  for (auto _ : state)
  {
    for (unsigned long y = 0; y < kSide; y++)
    {
      if (pread(file, buffer.data(), row, static_cast<off_t>(y * row)) != static_cast<ssize_t>(row))
        state.SkipWithError("read failed");
      Invert(buffer.data(), kSide);
      if (pwrite(file, buffer.data(), row, static_cast<off_t>(y * row)) !=
          static_cast<ssize_t>(row))
        state.SkipWithError("write failed");
    }
  }
  SetPixels(state, kSide);
  close(file);
  unlink(path);
}
BENCHMARK(BM_PlainFileRowPass)->Unit(benchmark::kMillisecond);

void BM_DiskCacheRowPass(benchmark::State &state)
{
  SetQuarleResourceLimit(MemoryResource, 0);
  SetQuarleResourceLimit(MapResource, 0);
  Image *image = MakeImage();
  if (image->cache->type != DiskCache)
    state.SkipWithError("not a disk cache");
  for (auto _ : state)
  {
    for (unsigned long y = 0; y < kSide; y++)
    {
      PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), kSide, 1);
      Invert(q, kSide);
      if (!SyncImagePixels(image))
        std::abort(); // the benchmark's input could not be made
    }
  }
  SetPixels(state, kSide);
  DestroyImage(image);
  SetQuarleResourceLimit(MemoryResource, 1024);
  SetQuarleResourceLimit(MapResource, 4096);
}
BENCHMARK(BM_DiskCacheRowPass)->Unit(benchmark::kMillisecond);

// Threads that read the picture and end, in waves of kWave alive at once,
// each on a stack of its own that no later thread gets (as a caller that
// keeps its threads' stacks gives them): one pixel and one row each.
constexpr int kWave = 500;

bool ReadByThreads(const Image *image, int count)
{
  constexpr std::size_t kStack = 256 * 1024;
  const std::size_t bytes = static_cast<std::size_t>(count) * kStack;
  if (count == 0)
    return true;
  void *area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED)
    return false;
  unsigned char *stacks = static_cast<unsigned char *>(area);
  struct Reader
  {
    const Image *image;
    long y;
    std::latch *wave;
  };
  bool ok = true;
  for (int first = 0; ok && first < count; first += kWave)
  {
    const int n = count - first < kWave ? count - first : kWave;
    std::latch wave(n);
    std::vector<Reader> readers(static_cast<std::size_t>(n));
    std::vector<pthread_t> threads;
    for (int t = 0; t < n; t++)
    {
      readers[static_cast<std::size_t>(t)] =
          Reader{image, (first + t) % static_cast<long>(kSide), &wave};
      pthread_attr_t attributes;
      pthread_attr_init(&attributes);
      pthread_attr_setstack(&attributes, stacks + static_cast<std::size_t>(first + t) * kStack,
                            kStack);
      pthread_t thread;
      const bool started =
          pthread_create(
              &thread, &attributes,
              [](void *argument) -> void *
              {
                const Reader *reader = static_cast<const Reader *>(argument);
                ExceptionInfo exception;
                InitializeExceptionInfo(&exception);
                benchmark::DoNotOptimize(AcquireOnePixel(reader->image, 1, reader->y, &exception));
                benchmark::DoNotOptimize(
                    AcquireImagePixels(reader->image, 0, reader->y, kSide, 1, &exception));
                DestroyExceptionInfo(&exception);
                // The whole wave is alive at once.
                reader->wave->arrive_and_wait();
                return nullptr;
              },
              &readers[static_cast<std::size_t>(t)]) == 0;
      pthread_attr_destroy(&attributes);
      if (!started)
      {
        wave.count_down(n - t);
        ok = false;
        break;
      }
      threads.push_back(thread);
    }
    for (pthread_t thread : threads)
      pthread_join(thread, nullptr);
    madvise(stacks + static_cast<std::size_t>(first) * kStack, static_cast<std::size_t>(n) * kStack,
            MADV_DONTNEED);
  }
  munmap(area, bytes);
  return ok;
}

// The picture read first by this thread, then by range(0) threads, in a
// memory cache (range(1) 0) or a disk cache (1).
Image *MakeReadImage(benchmark::State &state)
{
  if (state.range(1) != 0)
  {
    SetQuarleResourceLimit(MemoryResource, 0);
    SetQuarleResourceLimit(MapResource, 0);
  }
  Image *image = MakeImage();
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  benchmark::DoNotOptimize(AcquireOnePixel(image, 0, 0, &exception));
  DestroyExceptionInfo(&exception);
  if (image->cache->type != (state.range(1) != 0 ? DiskCache : MemoryCache))
    state.SkipWithError("not the cache asked for");
  if (!ReadByThreads(image, static_cast<int>(state.range(0))))
    state.SkipWithError("a thread could not be started");
  return image;
}

void DestroyReadImage(benchmark::State &state, Image *image)
{
  DestroyImage(image);
  if (state.range(1) != 0)
  {
    SetQuarleResourceLimit(MemoryResource, 1024);
    SetQuarleResourceLimit(MapResource, 4096);
  }
}

// The first thread's one-pixel reads after range(0) threads read the
// picture: a row's worth (kSide) for each iteration.
void BM_OnePixelAfterThreads(benchmark::State &state)
{
  Image *image = MakeReadImage(state);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  long y = 0;
  for (auto _ : state)
  {
    unsigned long sum = 0;
    for (unsigned long x = 0; x < kSide; x++)
      sum += AcquireOnePixel(image, static_cast<long>(x), y, &exception).red;
    y = (y + 1) % static_cast<long>(kSide);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSide));
  DestroyExceptionInfo(&exception);
  DestroyReadImage(state, image);
}
// Fixed iterations: the threads run once a row, not at each of the library's
// rounds of measuring.
BENCHMARK(BM_OnePixelAfterThreads)
    ->ArgsProduct({{0, kWave, 20000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(16);

// The first thread's read-only row pass after range(0) threads read the
// picture.
void BM_RowPassAfterThreads(benchmark::State &state)
{
  Image *image = MakeReadImage(state);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
  {
    unsigned long sum = 0;
    for (unsigned long y = 0; y < kSide; y++)
      sum += Sum(AcquireImagePixels(image, 0, static_cast<long>(y), kSide, 1, &exception), 1);
    benchmark::DoNotOptimize(sum);
  }
  SetPixels(state, kSide);
  DestroyExceptionInfo(&exception);
  DestroyReadImage(state, image);
}
BENCHMARK(BM_RowPassAfterThreads)
    ->ArgsProduct({{0, kWave, 20000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

// Threads that read one pixel at a time from pictures they share, in turn:
// range(1) pictures made one after another, or (0) two pictures made 16
// records apart, whose serial numbers agree modulo 16 (and modulo any smaller
// power of two).
// Each of range(0) threads makes kTurnReads reads an iteration.
constexpr long kTurnReads = 1000000;
constexpr unsigned long kTurnSide = 64;

void BM_ThreadsReadPicturesInTurn(benchmark::State &state)
{
  const int threads = static_cast<int>(state.range(0));
  std::vector<Image *> pictures;
  const auto make = []
  {
    Image *image = AllocateImage(nullptr);
    image->columns = kTurnSide;
    image->rows = kTurnSide;
    for (unsigned long y = 0; y < kTurnSide; y++)
    {
      PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), kTurnSide, 1);
      for (unsigned long x = 0; x < kTurnSide; x++)
        q[x] = PixelPacket{static_cast<Quantum>(x), static_cast<Quantum>(y), 7, 0};
      if (!SyncImagePixels(image))
        std::abort(); // the benchmark's input could not be made
    }
    return image;
  };
  if (state.range(1) == 0)
  {
    pictures.push_back(make());
    for (int i = 0; i < 15; i++)
      DestroyImage(make());
    pictures.push_back(make());
  }
  else
    for (long i = 0; i < state.range(1); i++)
      pictures.push_back(make());
  const std::size_t count = pictures.size();
  for (auto _ : state)
  {
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; t++)
      readers.emplace_back(
          [&, t]
          {
            ExceptionInfo exception;
            InitializeExceptionInfo(&exception);
            unsigned long sum = 0;
            for (long i = 0; i < kTurnReads; i++)
            {
              const Image *image = pictures[static_cast<std::size_t>(i + t) % count];
              sum +=
                  AcquireOnePixel(image, i % static_cast<long>(kTurnSide),
                                  (i / static_cast<long>(kTurnSide)) % static_cast<long>(kTurnSide),
                                  &exception)
                      .red;
            }
            benchmark::DoNotOptimize(sum);
            DestroyExceptionInfo(&exception);
          });
    for (std::thread &reader : readers)
      reader.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * threads * kTurnReads));
  for (Image *image : pictures)
    DestroyImage(image);
}
BENCHMARK(BM_ThreadsReadPicturesInTurn)
    ->ArgsProduct({{1, 8}, {0, 8, 16, 32, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The same 4000x3000 P6 file read five times in one process, each image
// destroyed before the next read: the later reads can reuse the memory of the
// earlier ones.
void BM_ReadPNMFiveTimes(benchmark::State &state)
{
  const std::vector<unsigned char> bytes = bench::EncodePhoto("PPM", "ppm", 0);
  const std::string path = "/tmp/cachebench_" + std::to_string(getpid()) + ".ppm";
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
    state.SkipWithError("write failed");
  if (file != nullptr)
    std::fclose(file);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, path.c_str());
  for (auto _ : state)
    for (int i = 0; i < 5; i++)
    {
      ImagePtr image(ReadImage(info.get(), ScopedException().get()));
      if (image.get() == nullptr)
        state.SkipWithError("read failed");
    }
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * 5 * bench::kColumns * bench::kRows));
  std::remove(path.c_str());
}
BENCHMARK(BM_ReadPNMFiveTimes)->Unit(benchmark::kMillisecond)->Iterations(4);
// A disk cache made and filled (memory refused, mapping allowed): its file is
// made, its blocks reserved, mapped and written row by row.
void BM_MappedCacheMake(benchmark::State &state)
{
  SetQuarleResourceLimit(MemoryResource, 0);
  for (auto _ : state)
  {
    Image *image = MakeImage();
    if (image->cache->type != MapCache)
      state.SkipWithError("not a mapped cache");
    DestroyImage(image);
  }
  SetPixels(state, kSide);
  SetQuarleResourceLimit(MemoryResource, 1024);
}
BENCHMARK(BM_MappedCacheMake)->Unit(benchmark::kMillisecond);

// The 4000x3000 picture as a QPC file (header and pixel file), removed at the end.
class QPCFile
{
public:
  QPCFile() : path_("/tmp/cachebench_" + std::to_string(getpid()) + ".qpc")
  {
    ImagePtr photo(bench::MakePhoto());
    ok_ = Write(photo.get());
  }
  ~QPCFile() { Remove(); }
  void Remove() const
  {
    std::remove(path_.c_str());
    std::remove((path_.substr(0, path_.size() - 4) + ".cache").c_str());
  }
  bool ok() const { return ok_; }
  bool Write(Image *image) const
  {
    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(info->filename, path_.c_str());
    CopyFixedText(image->filename, path_.c_str());
    return WriteImage(info.get(), image);
  }
  Image *Read() const
  {
    ImageInfoPtr info(CloneImageInfo(nullptr));
    CopyFixedText(info->filename, path_.c_str());
    return ReadImage(info.get(), ScopedException().get());
  }

private:
  std::string path_;
  bool ok_ = false;
};

// A QPC picture read, and every row of it read once.
void BM_ReadQPCRowPass(benchmark::State &state)
{
  const QPCFile file;
  if (!file.ok())
    state.SkipWithError("write failed");
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (auto _ : state)
  {
    ImagePtr image(file.Read());
    if (image.get() == nullptr)
    {
      state.SkipWithError("read failed");
      break;
    }
    unsigned long sum = 0;
    for (unsigned long y = 0; y < bench::kRows; y++)
    {
      const PixelPacket *p =
          AcquireImagePixels(image.get(), 0, static_cast<long>(y), bench::kColumns, 1, &exception);
      if (p == nullptr)
        std::abort(); // the benchmark's input could not be read
      sum += Sum(p, bench::kColumns);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * bench::kColumns * bench::kRows));
  DestroyExceptionInfo(&exception);
}
BENCHMARK(BM_ReadQPCRowPass)->Unit(benchmark::kMillisecond);

// A QPC picture read and resized to half its size: a filter's windows of rows.
void BM_ReadQPCResize(benchmark::State &state)
{
  const QPCFile file;
  if (!file.ok())
    state.SkipWithError("write failed");
  for (auto _ : state)
  {
    ImagePtr image(file.Read());
    if (image.get() == nullptr)
    {
      state.SkipWithError("read failed");
      break;
    }
    ImagePtr half(ResizeImage(image.get(), bench::kColumns / 2, bench::kRows / 2, TriangleFilter,
                              1.0, ScopedException().get()));
    if (half.get() == nullptr)
      std::abort(); // the benchmark's input could not be read
  }
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * bench::kColumns * bench::kRows));
}
BENCHMARK(BM_ReadQPCResize)->Unit(benchmark::kMillisecond);

// The picture (a memory cache) written as a QPC file over the one before.
void BM_WriteQPC(benchmark::State &state)
{
  const QPCFile file;
  ImagePtr photo(bench::MakePhoto());
  for (auto _ : state)
    if (!file.Write(photo.get()))
      state.SkipWithError("write failed");
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * bench::kColumns * bench::kRows));
}
BENCHMARK(BM_WriteQPC)->Unit(benchmark::kMillisecond);

// The same written as a new file: no file of the name is there.
void BM_WriteNewQPC(benchmark::State &state)
{
  const QPCFile file;
  ImagePtr photo(bench::MakePhoto());
  for (auto _ : state)
  {
    state.PauseTiming();
    file.Remove();
    state.ResumeTiming();
    if (!file.Write(photo.get()))
      state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations() * bench::kColumns * bench::kRows));
}
BENCHMARK(BM_WriteNewQPC)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
