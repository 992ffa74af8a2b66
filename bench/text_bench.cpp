// Text and document speed: a 10 KB caption, a 200-character label at 72
// points, and a one-page PDF read at 150 dpi beside the gs program alone
// rendering the same page.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "quarle/quarle.h"

namespace
{
// Naming one font file keeps the figures comparable between machines, provided that file is
// installed.
const char kFont[] = "@/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string TemporaryPath(const char *name)
{
  const char *base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "_" +
         std::to_string(getpid());
}

// One whole read, from making the settings to freeing the image, all of it timed. The name may
// carry a format prefix such as "label:"; a null size or density leaves the default in place.
void ReadOnce(benchmark::State &state, const std::string &name, double pointsize, const char *size,
              const char *density)
{
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->filename, MaxTextSize, "%s", name.c_str());
  CloneString(&info->font, kFont);
  info->pointsize = pointsize;
  if (size != nullptr)
    CloneString(&info->size, size);
  if (density != nullptr)
    CloneString(&info->density, density);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  Image *image = ReadImage(info, &exception);
  // The reason may be null even after a failure, so a fixed text stands in for it.
  if (image == nullptr)
    state.SkipWithError(exception.reason != nullptr ? exception.reason : "no image");
  else
    DestroyImageList(image);
  DestroyExceptionInfo(&exception);
  DestroyImageInfo(info);
}

void BM_Caption10KB(benchmark::State &state)
{
  const std::string path = TemporaryPath("textbench_caption.txt");
  {
    // The inner block closes the stream, so the whole text is in the file before the first read.
    std::ofstream out(path);
    const std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do ";
    // Writes whole copies of the 62-character phrase until 10240 is reached: 166 copies, 10292
    // bytes.
    for (std::size_t written = 0; written < 10240; written += words.size())
      out << words;
  }
  for (auto _ : state)
    ReadOnce(state, "caption:@" + path, 12.0, "600x", nullptr);
  std::remove(path.c_str());
}

void BM_Label200At72(benchmark::State &state)
{
  std::string text;
  // The phrase has 20 characters, so ten copies give exactly 200; substr would trim the excess if
  // the phrase changed.
  while (text.size() < 200)
    text += "The quick brown fox ";
  for (auto _ : state)
    ReadOnce(state, "label:" + text.substr(0, 200), 72.0, nullptr, nullptr);
}

// A one-page PDF made by ps2pdf, once.
const std::string &OnePagePDF()
{
  static const std::string path = []
  {
    const std::string pdf = TemporaryPath("textbench_page.pdf");
    const std::string ps = TemporaryPath("textbench_page.ps");
    // The stream is a temporary that closes at the end of this statement, so ps2pdf finds a
    // complete file.
    std::ofstream(ps) << "%!PS\n/Helvetica findfont 24 scalefont setfont\n"
                         "0 0 1 setrgbcolor 72 72 400 600 rectfill\n"
                         "0 setgray 100 700 moveto (A page of text) show showpage\n";
    const std::string command = "ps2pdf " + ps + " " + pdf;
    // Needs ps2pdf on the path; a nonzero status ends the program, since neither PDF benchmark can
    // run without the page.
    if (std::system(command.c_str()) != 0)
      std::abort(); // the benchmark's input could not be made
    std::remove(ps.c_str());
    return pdf;
  }();
  return path;
}

void BM_PDFRead150(benchmark::State &state)
{
  for (auto _ : state)
    ReadOnce(state, OnePagePDF(), 12.0, nullptr, "150");
}

void BM_PDFGhostscriptAlone150(benchmark::State &state)
{
  // The command is built before the loop, so making the PDF is not part of this figure.
  const std::string out = TemporaryPath("textbench_page.ppm");
  // The 150 must match the density in BM_PDFRead150 for the two to compare: the 400-point
  // rectangle is then about 400 * 150 / 72 = 833 pixels wide in both.
  const std::string command = "gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=ppmraw -r150 "
                              "-dTextAlphaBits=4 -dGraphicsAlphaBits=4 -sOutputFile=" +
                              out + " " + OnePagePDF();
  // Each iteration starts gs anew and writes over the same output file, which is removed once at
  // the end.
  for (auto _ : state)
    if (std::system(command.c_str()) != 0)
      state.SkipWithError("gs failed");
  std::remove(out.c_str());
}
} // namespace

BENCHMARK(BM_Caption10KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Label200At72)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PDFRead150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PDFGhostscriptAlone150)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
