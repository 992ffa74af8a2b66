// Reading from a file beside reading the same bytes from memory: ReadImage of a
// file (the road every caller takes), BlobToImage of its bytes, and pread of
// the file into a buffer kept from one pass to the next (the least any read
// of the file costs), for files of the photo (bench/photo.h) that our encoders
// write: 24-bit BMP at three sizes, PPM, PNG, JPEG quality 90 and uncompressed
// TIFF. The files are left in /tmp/pictorvane_files, where
// bench/peer_codecs.py reads them with Pillow and OpenCV.
//
// Memory: the loop rows start warm on both roads (the first pass fills the
// pixel pool; every later pass finds its pages there), as a program that
// reads many files runs. The one-shot mode times a single read in a fresh
// process, every page new:
//
//   file_bench --read-once FILE
//   file_bench --ping-once FILE
//
// prints one JSON line: the processor and wall seconds of the read (or
// ping), the growth of the peak resident size over the size before it, the
// bytes read from the system, those the blob layer fetched, and the page
// faults (bench/oneshot.py runs it beside the peers' one-shot reads).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "photo.h"
#include "quarle/quarle.h"

namespace
{
const char *const kFolder = "/tmp/pictorvane_files";

struct BenchFile
{
  const char *name; // file name in kFolder, also the row name
  const char *tag;
  unsigned long columns, rows;
  CompressionType compression;
  int quality;
};

const BenchFile kFiles[] = {
    {"photo.bmp", "BMP", bench::kColumns, bench::kRows, UndefinedCompression, 0},
    {"photo_1mb.bmp", "BMP", 580, 580, UndefinedCompression, 0},
    {"photo_30kb.bmp", "BMP", 100, 100, UndefinedCompression, 0},
    {"photo.ppm", "PPM", bench::kColumns, bench::kRows, UndefinedCompression, 0},
    {"photo.png", "PNG", bench::kColumns, bench::kRows, UndefinedCompression, 75},
    {"photo.jpg", "JPEG", bench::kColumns, bench::kRows, UndefinedCompression, 90},
    {"photo.tif", "TIFF", bench::kColumns, bench::kRows, NoCompression, 0},
};

std::string PathOf(const BenchFile &file)
{
  return std::string(kFolder) + "/" + file.name;
}

std::vector<char> ReadBytes(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the file of the photo with our encoder; false when it cannot.
bool WriteBenchFile(const BenchFile &file)
{
  ImagePtr image(AllocateImage(nullptr));
  image->columns = file.columns;
  image->rows = file.rows;
  bench::PaintPhoto(image.get(), 7);
  ImageInfoPtr info(CloneImageInfo(nullptr));
  const std::string path = PathOf(file);
  CopyFixedText(info->filename, std::string(file.tag) + ":" + path);
  CopyFixedText(image->filename, info->filename);
  if (file.compression != UndefinedCompression)
    info->compression = file.compression;
  if (file.quality != 0)
    info->quality = static_cast<unsigned long>(file.quality);
  return WriteImage(info.get(), image.get());
}

Image *ReadFile(const std::string &path, ExceptionInfo *exception)
{
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, path);
  return ReadImage(info.get(), exception);
}

void BM_FileRoad(benchmark::State &state, const BenchFile *file)
{
  const std::string path = PathOf(*file);
  ScopedException exception;
  for (auto _ : state)
  {
    Image *image = ReadFile(path, exception.get());
    if (image == nullptr)
    {
      state.SkipWithError(exception.reason().c_str());
      break;
    }
    DestroyImageList(image);
  }
  state.SetItemsProcessed(state.iterations() * file->columns * file->rows);
}

void BM_BlobRoad(benchmark::State &state, const BenchFile *file)
{
  const std::vector<char> bytes = ReadBytes(PathOf(*file));
  ImageInfoPtr info(CloneImageInfo(nullptr));
  ScopedException exception;
  for (auto _ : state)
  {
    Image *image = BlobToImage(info.get(), bytes.data(), bytes.size(), exception.get());
    if (image == nullptr)
    {
      state.SkipWithError(exception.reason().c_str());
      break;
    }
    DestroyImageList(image);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.SetItemsProcessed(state.iterations() * file->columns * file->rows);
}

// Open, pread in 8 MB blocks into a buffer kept between passes, close.
void BM_Pread(benchmark::State &state, const BenchFile *file)
{
  const std::string path = PathOf(*file);
  std::vector<char> buffer(ReadBytes(path).size());
  for (auto _ : state)
  {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (done < buffer.size())
    {
      const ssize_t n =
          pread(descriptor, buffer.data() + done,
                std::min<std::size_t>(buffer.size() - done, 8 << 20), static_cast<off_t>(done));
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
    close(descriptor);
    benchmark::DoNotOptimize(buffer.data());
  }
}

double ProcessSeconds()
{
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The resident size now, in bytes.
long ResidentBytes()
{
  long pages = 0, resident = 0;
  if (std::FILE *statm = std::fopen("/proc/self/statm", "r"))
  {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
      resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

double WallSeconds()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The bytes this process has had from read calls (read, pread) so far.
long long ReadCallBytes()
{
  long long bytes = -1;
  if (std::FILE *io = std::fopen("/proc/self/io", "r"))
  {
    char line[128];
    while (std::fgets(line, sizeof(line), io) != nullptr)
      if (std::sscanf(line, "rchar: %lld", &bytes) == 1)
        break;
    std::fclose(io);
  }
  return bytes;
}

// One read (or ping) of path in this fresh process: prints its processor and
// wall seconds, the growth of the peak resident size, the bytes the process
// had from read calls meanwhile (the file and nothing else here), the bytes
// the blob layer fetched, and the page faults.
int ReadOnce(const char *path, bool ping)
{
  InitializeQuarle(nullptr);
  const long before = ResidentBytes();
  ScopedException exception;
  ImageInfoPtr info(CloneImageInfo(nullptr));
  CopyFixedText(info->filename, path);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const long faults_before = usage.ru_minflt + usage.ru_majflt;
  const long long read_before = ReadCallBytes();
  const std::uint64_t fetched_before = GetBlobFileBytesRead();
  const double wall = WallSeconds();
  const double start = ProcessSeconds();
  Image *image =
      ping ? PingImage(info.get(), exception.get()) : ReadImage(info.get(), exception.get());
  const double seconds = ProcessSeconds() - start;
  const double wall_seconds = WallSeconds() - wall;
  const std::uint64_t fetched = GetBlobFileBytesRead() - fetched_before;
  const long long read_bytes = ReadCallBytes() - read_before;
  getrusage(RUSAGE_SELF, &usage);
  if (image == nullptr)
  {
    std::fprintf(stderr, "%s: %s\n", path, exception.reason().c_str());
    return 1;
  }
  std::printf("{\"seconds\": %.6f, \"wall\": %.6f, \"peak_growth\": %ld, \"read_bytes\": %lld, "
              "\"blob_bytes\": %llu, \"faults\": %ld}\n",
              seconds, wall_seconds, usage.ru_maxrss * 1024 - before, read_bytes,
              static_cast<unsigned long long>(fetched),
              usage.ru_minflt + usage.ru_majflt - faults_before);
  DestroyImageList(image);
  return 0;
}
} // namespace

int main(int argc, char **argv)
{
  if (argc == 3 && std::strcmp(argv[1], "--read-once") == 0)
    return ReadOnce(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "--ping-once") == 0)
    return ReadOnce(argv[2], true);
  InitializeQuarle(nullptr);
  ::benchmark::Initialize(&argc, argv);
  std::error_code error;
  std::filesystem::create_directories(kFolder, error);
  for (const BenchFile &file : kFiles)
  {
    if (!WriteBenchFile(file))
    {
      std::fprintf(stderr, "cannot write %s\n", PathOf(file).c_str());
      return 1;
    }
    const std::string row = std::string("/") + file.name;
    benchmark::RegisterBenchmark(("BM_FileRoad" + row).c_str(), BM_FileRoad, &file)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_BlobRoad" + row).c_str(), BM_BlobRoad, &file)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Pread" + row).c_str(), BM_Pread, &file)
        ->Unit(benchmark::kMillisecond);
  }
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
