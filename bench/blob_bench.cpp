// Blob I/O speed: per-byte reads from memory and from a file beside a plain
// getc_unlocked loop over the same bytes, and the growth of a large memory blob.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/quarle.h"

namespace
{
// Times library reads and writes, with stdio loops over the same bytes as the yardstick for reads.
// The benchmarks share one pseudo-random buffer, built on first use, and the file benchmarks share
// one temporary copy of it. Each iteration opens and closes its own blob or stream, so that cost
// is part of the time. The read loops sum the bytes and pass the sum to DoNotOptimize, which keeps
// the compiler from dropping the reads.
constexpr std::size_t ReadSize = 100u << 20;
constexpr std::size_t WriteSize = 200u << 20;

const std::vector<unsigned char> &Bytes()
{
  static const std::vector<unsigned char> bytes = []
  {
    std::vector<unsigned char> b(ReadSize);
    // State of a 32-bit xorshift generator. The fixed start gives the same bytes in every run, and
    // it must not be zero, because zero would stay zero under the shifts.
    std::uint32_t x = 2463534242u;
    for (auto &c : b)
    {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<unsigned char>(x);
    }
    return b;
  }();
  return bytes;
}

// The same bytes in a file of the temporary folder, removed at exit.
struct ByteFile
{
  std::string path;
  ByteFile()
  {
    const char *base = std::getenv("TMPDIR");
    path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/blobbenchXXXXXX";
    // mkstemp replaces the X characters inside path itself, so path then holds the real name that
    // the benchmarks open and the destructor removes.
    const int fd = mkstemp(path.data());
    std::FILE *file = fdopen(fd, "wb");
    std::fwrite(Bytes().data(), 1, Bytes().size(), file);
    std::fclose(file);
  }
  ~ByteFile() { std::remove(path.c_str()); }
};

const ByteFile &File()
{
  static const ByteFile file;
  return file;
}

// A value-initialised image given only a blob, with no pixels set up. A new one in each iteration
// starts reading or writing at the beginning, and the destructor releases the blob and the
// exception one by one.
struct BenchImage
{
  Image image{};
  BenchImage() { image.blob = CloneBlobInfo(nullptr); }
  ~BenchImage()
  {
    DestroyBlobInfo(&image);
    DestroyExceptionInfo(&image.exception);
  }
};

void ReadBlobByteFromMemory(benchmark::State &state)
{
  for (auto _ : state)
  {
    BenchImage b;
    AttachBlob(b.image.blob, Bytes().data(), Bytes().size());
    unsigned long sum = 0;
    // c is an int so that byte 255 stays distinct from the negative value that ends the loop.
    for (int c; (c = ReadBlobByte(&b.image)) >= 0;)
      sum += static_cast<unsigned>(c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ReadSize));
}
BENCHMARK(ReadBlobByteFromMemory)->Unit(benchmark::kMillisecond);

void GetcUnlockedFromMemory(benchmark::State &state)
{
  for (auto _ : state)
  {
    // fmemopen takes a non-const pointer; the cast is sound because mode "rb" never writes to the
    // buffer.
    std::FILE *file = fmemopen(const_cast<unsigned char *>(Bytes().data()), Bytes().size(), "rb");
    unsigned long sum = 0;
    for (int c; (c = getc_unlocked(file)) != EOF;)
      sum += static_cast<unsigned>(c);
    benchmark::DoNotOptimize(sum);
    std::fclose(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ReadSize));
}
BENCHMARK(GetcUnlockedFromMemory)->Unit(benchmark::kMillisecond);

void ReadBlobByteFromFile(benchmark::State &state)
{
  // Fetched before the loop so that making the file is not timed.
  const std::string &path = File().path;
  for (auto _ : state)
  {
    BenchImage b;
    std::snprintf(b.image.filename, MaxTextSize, "%s", path.c_str());
    ImageInfo info{};
    if (!OpenBlob(&info, &b.image, ReadBinaryBlobMode))
      state.SkipWithError("cannot open the byte file");
    unsigned long sum = 0;
    for (int c; (c = ReadBlobByte(&b.image)) >= 0;)
      sum += static_cast<unsigned>(c);
    benchmark::DoNotOptimize(sum);
    CloseBlob(&b.image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ReadSize));
}
BENCHMARK(ReadBlobByteFromFile)->Unit(benchmark::kMillisecond);

void GetcUnlockedFromFile(benchmark::State &state)
{
  const std::string &path = File().path;
  for (auto _ : state)
  {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    unsigned long sum = 0;
    for (int c; (c = getc_unlocked(file)) != EOF;)
      sum += static_cast<unsigned>(c);
    benchmark::DoNotOptimize(sum);
    std::fclose(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ReadSize));
}
BENCHMARK(GetcUnlockedFromFile)->Unit(benchmark::kMillisecond);

// 200 MB into an empty memory blob, in writes of range(0) bytes.
void WriteMemoryBlob(benchmark::State &state)
{
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state)
  {
    BenchImage b;
    AttachBlob(b.image.blob, nullptr, 0);
    // Size 1 measures the single-byte call. Other sizes copy from an offset below ReadSize -
    // chunk, so each write ends inside the buffer; chunk must therefore be smaller than ReadSize.
    if (chunk == 1)
      for (std::size_t i = 0; i < WriteSize; i++)
        WriteBlobByte(&b.image, static_cast<long>(i));
    else
      for (std::size_t i = 0; i < WriteSize; i += chunk)
        WriteBlob(&b.image, chunk, Bytes().data() + i % (ReadSize - chunk));
    // Exact only when chunk divides WriteSize: 209715200 / 4096 is 51200 whole writes. A size that
    // doesn't divide it would overshoot and be reported here.
    if (b.image.blob->length != WriteSize)
      state.SkipWithError("short write");
    CloseBlob(&b.image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * WriteSize));
}
BENCHMARK(WriteMemoryBlob)->Arg(1)->Arg(4096)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
