// Writing a photograph over an existing file and to a new name, through
// WriteImage (the road every caller takes): the write goes to a new file
// beside the name and replaces it at the close. The photograph is read from
// the file named by QUARLE_WRITE_BENCH_SOURCE (a photograph saved by Pillow),
// else the bench's own photo-like picture (bench/photo.h) is used. And a
// 200 MB BMP written to a pipe, and to a Unix stream socket, that a reader
// drains, under the default time limit and with none.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/photo.h"
#include "quarle/quarle.h"

namespace
{
Image *Source()
{
  static Image *image = []
  {
    const char *name = std::getenv("QUARLE_WRITE_BENCH_SOURCE");
    if (name == nullptr)
      return bench::MakePhoto();
    ImageInfo *info = CloneImageInfo(nullptr);
    CopyFixedText(info->filename, name);
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    Image *read = ReadImage(info, &exception);
    DestroyExceptionInfo(&exception);
    DestroyImageInfo(info);
    return read;
  }();
  return image;
}

// Writes the source as tag to /tmp; with over set the file is there before
// every write, else it is removed first.
void WriteFile(benchmark::State &state, const char *tag, bool over)
{
  Image *image = Source();
  if (image == nullptr)
  {
    state.SkipWithError("no source image");
    return;
  }
  const std::string path = std::string("/tmp/pictorvane_write_bench.") + tag;
  ImageInfo *info = CloneImageInfo(nullptr);
  for (auto _ : state)
  {
    if (!over)
    {
      state.PauseTiming();
      unlink(path.c_str());
      state.ResumeTiming();
    }
    CopyFixedText(info->filename, path.c_str());
    CopyFixedText(image->filename, path.c_str());
    if (!WriteImage(info, image))
      state.SkipWithError("write failed");
  }
  DestroyImageInfo(info);
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(image->columns) *
                          static_cast<std::int64_t>(image->rows));
}

// A picture whose BMP (24 bits a pixel) holds 200 MB.
Image *Large()
{
  static Image *image = []
  {
    ImageInfo *info = CloneImageInfo(nullptr);
    CopyFixedText(info->filename, "gradient:red-blue");
    CloneString(&info->size, "8192x8192");
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    Image *read = ReadImage(info, &exception);
    DestroyExceptionInfo(&exception);
    DestroyImageInfo(info);
    return read;
  }();
  return image;
}

// Writes the 200 MB BMP to a pipe, or a Unix stream socket (socket set), by
// "/dev/fd/N", a name of its write end, written as "-" is, that a thread
// drains as fast as it can, as "| cat >/dev/null" does, under the default time
// limit (limited) or with none. A write to a pipe or socket under the limit
// takes what the stream has room for, as one without the limit does: the two
// rows of each stay within a few percent.
void WriteStream(benchmark::State &state, bool limited, bool socket)
{
  Image *image = Large();
  if (image == nullptr)
  {
    state.SkipWithError("no source image");
    return;
  }
  const unsigned long kept = GetQuarleResourceLimit(TimeResource);
  SetQuarleResourceLimit(TimeResource, limited ? 60 : ResourceInfinity);
  ImageInfo *info = CloneImageInfo(nullptr);
  std::size_t drained = 0;
  for (auto _ : state)
  {
    int ends[2];
    if ((socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends)) != 0)
    {
      state.SkipWithError("no pipe or socket");
      break;
    }
    std::thread reader(
        [&drained, from = ends[0]]
        {
          static char buffer[1 << 17];
          for (ssize_t n; (n = read(from, buffer, sizeof(buffer))) > 0;)
            drained += static_cast<std::size_t>(n);
        });
    const std::string name = "bmp:/dev/fd/" + std::to_string(ends[1]);
    CopyFixedText(info->filename, name.c_str());
    CopyFixedText(image->filename, name.c_str());
    const bool written = WriteImage(info, image);
    close(ends[1]);
    reader.join();
    close(ends[0]);
    if (!written)
      state.SkipWithError("write failed");
  }
  DestroyImageInfo(info);
  SetQuarleResourceLimit(TimeResource, kept);
  state.SetBytesProcessed(static_cast<std::int64_t>(drained));
}
} // namespace

// Medians of three runs each: a shared machine's load moves single runs by
// more than the difference looked for.
BENCHMARK_CAPTURE(WriteStream, pipe_bmp_limit_60, true, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(WriteStream, pipe_bmp_no_limit, false, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(WriteStream, socket_bmp_limit_60, true, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(WriteStream, socket_bmp_no_limit, false, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(WriteFile, ppm_over, "ppm", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteFile, ppm_new, "ppm", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteFile, bmp_over, "bmp", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteFile, png_over, "png", true)->Unit(benchmark::kMillisecond);
// write_bench --outputs FOLDER writes the source in each format by name (over
// a file already there), into memory and through a caller's FILE*, so that
// two builds' files can be compared byte for byte. write_bench --stdout TAG
// writes it once as TAG to standard output ("-"), under the time limit the
// environment sets, for a count of the system calls a write to a pipe makes
// (strace -c); write_bench --name TAG PATH writes it once as TAG to PATH, for
// the system calls of a write by name (strace).
int main(int argc, char **argv)
{
  if ((argc == 3 && std::strcmp(argv[1], "--stdout") == 0) ||
      (argc == 4 && std::strcmp(argv[1], "--name") == 0))
  {
    // The limits of the environment (QUARLE_TIME_LIMIT=-1: none).
    InitializeQuarleResources();
    Image *image = Source();
    if (image == nullptr)
      return 1;
    ImageInfo *info = CloneImageInfo(nullptr);
    const std::string name = std::string(argv[2]) + ":" + (argc == 4 ? argv[3] : "-");
    CopyFixedText(info->filename, name.c_str());
    CopyFixedText(image->filename, name.c_str());
    const bool written = WriteImage(info, image);
    DestroyImageInfo(info);
    return written ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--outputs") == 0)
  {
    Image *image = Source();
    if (image == nullptr)
      return 1;
    for (const char *tag : {"png", "ppm", "bmp", "jpeg", "gif", "tiff", "pcx", "tga", "sgi"})
    {
      const std::string base = std::string(argv[2]) + "/out.";
      ImageInfo *info = CloneImageInfo(nullptr);
      // By name, over an existing file.
      const std::string named = base + tag;
      std::FILE *old = std::fopen(named.c_str(), "wb");
      if (old != nullptr)
      {
        std::fputs("old", old);
        std::fclose(old);
      }
      CopyFixedText(info->filename, named.c_str());
      CopyFixedText(image->filename, named.c_str());
      const bool by_name = WriteImage(info, image);
      // Into memory.
      CopyFixedText(info->format, tag);
      std::size_t length = 0;
      ExceptionInfo exception;
      InitializeExceptionInfo(&exception);
      void *blob = ImageToBlob(info, image, &length, &exception);
      DestroyExceptionInfo(&exception);
      const bool in_memory = blob != nullptr;
      if (blob != nullptr)
      {
        std::FILE *out = std::fopen((base + "blob." + tag).c_str(), "wb");
        if (out != nullptr)
        {
          std::fwrite(blob, 1, length, out);
          std::fclose(out);
        }
        ReleaseMemory(&blob);
      }
      // Through a caller's FILE*.
      std::FILE *file = std::fopen((base + "file." + tag).c_str(), "wb");
      info->file = file;
      const std::string tagged = std::string(tag) + ":" + base + "file." + tag;
      CopyFixedText(info->filename, tagged.c_str());
      CopyFixedText(image->filename, tagged.c_str());
      const bool by_file = file != nullptr && WriteImage(info, image);
      if (file != nullptr)
        std::fclose(file);
      info->file = nullptr;
      std::printf("%s name %d blob %d file %d\n", tag, by_name, in_memory, by_file);
      DestroyImageInfo(info);
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
