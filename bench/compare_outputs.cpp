// The outputs of the compared rows, so that two builds (before and after a
// speed change) can be checked for the same results: the encoders' files are
// written into FOLDER, and each operation's pixels are summed into a 64-bit
// FNV-1a checksum. bench/compare.py builds this file against each build's
// library (it is not one of the benchmark programs) and runs
//
//   compare_outputs FOLDER [NAME...]
//
// With names, only those outputs are made (and photo.ppm, the input). Each line printed: "file NAME
// BYTES" or "pixels NAME COLUMNSxROWS CHECKSUM". QUARLE_BENCH_KERNEL_WIDTH holds
// the kernels as in the benchmark programs (kernel_width.h).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/kernel_width.h"
#include "bench/photo.h"
#include "quarle/draw.h"
#include "quarle/handles.h"
#include "quarle/quarle.h"

namespace
{
// Makes a fixed set of encoded files and processed pictures and prints one comparable line for
// each result. main stores the folder and the requested names in these two globals, which the
// later stages read through Wanted and WriteFile. Files encodes pictures to disk, while Operations
// and Drawing hand their results to ReportPixels for a checksum. The inputs are computed by fixed
// formulas or come from bench::MakePhoto. The library has to be initialised, and the kernel width
// held, before any stage runs.
std::string folder;
std::vector<std::string> wanted;

// An empty list selects every output. Otherwise the name must match a requested one exactly, since
// the std::string comparison looks at the whole text and knows no prefixes or patterns.
bool Wanted(const char *name)
{
  if (wanted.empty())
    return true;
  for (const std::string &one : wanted)
    if (one == name)
      return true;
  return false;
}

// Each byte is mixed in by XOR first and multiplication second, the order that makes this FNV-1a.
// The product wraps modulo 2^64, which is well defined for an unsigned type, and the result
// depends on the order of the bytes as well as their values.
std::uint64_t Checksum(const std::vector<unsigned char> &bytes)
{
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : bytes)
  {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Accepts a null image, so callers can pass on an operation's result unchecked and still get a
// "failed" line.
void ReportPixels(const char *name, const Image *image)
{
  if (image == nullptr)
  {
    std::printf("pixels %s failed\n", name);
    return;
  }
  // Four bytes for each pixel, one for each letter of "RGBA": a 1000x750 result needs 3,000,000
  // bytes. The buffer size has to change together with the channel string and the CharPixel type
  // below.
  std::vector<unsigned char> samples(image->columns * image->rows * 4);
  // The temporary ScopedException lives until the end of the full expression, so the pointer from
  // get() stays valid throughout the call.
  if (!ExportImagePixels(image, 0, 0, image->columns, image->rows, "RGBA", CharPixel,
                         samples.data(), ScopedException().get()))
  {
    std::printf("pixels %s failed\n", name);
    return;
  }
  std::printf("pixels %s %lux%lu %016llx\n", name, image->columns, image->rows,
              static_cast<unsigned long long>(Checksum(samples)));
}

// Encodes images (a list for an animation) into FOLDER/name.
void WriteFile(const char *name, const char *tag, Image *images, unsigned long quality,
               CompressionType compression = UndefinedCompression)
{
  if (!Wanted(name) && std::strcmp(name, "photo.ppm") != 0)
    return;
  ImageInfoPtr info(CloneImageInfo(nullptr));
  info->quality = quality;
  info->compression = compression;
  CopyFixedText(info->format, tag);
  // The tag goes into every frame of the list as well as into info, so an animation carries the
  // same format from end to end.
  for (Image *image = images; image != nullptr; image = image->next)
    CopyFixedText(image->format, tag);
  std::size_t length = 0;
  void *blob = ImageToBlob(info.get(), images, &length, ScopedException().get());
  if (blob == nullptr)
  {
    std::printf("file %s failed\n", name);
    return;
  }
  const std::string path = folder + "/" + name;
  if (std::FILE *file = std::fopen(path.c_str(), "wb"))
  {
    std::fwrite(blob, 1, length, file);
    std::fclose(file);
  }
  ReleaseMemory(&blob);
  std::printf("file %s %zu\n", name, length);
}

// bench/gif_bench.cpp's palette picture.
Image *MakeFrame(unsigned long columns, unsigned long rows, unsigned frame)
{
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  if (!AllocateImageColormap(image, 256))
    std::abort(); // the input could not be made
  for (unsigned i = 0; i < 256; i++)
    image->colormap[i] = PixelPacket{static_cast<Quantum>(i), static_cast<Quantum>(255 - i),
                                     static_cast<Quantum>(i * 7), 0};
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < columns; x++)
    {
      // The index mixes column, row and frame and wraps at 256. For x = 30, y = 10, frame = 1 it
      // is 10 + 25 + 3 + 0 = 38. Each further frame adds 3, so successive animation frames differ.
      indexes[x] =
          static_cast<IndexPacket>((x / 3 + (y / 2) * 5 + frame * 3 + ((x * y) >> 10)) & 255);
      // The pixel is copied from the colormap entry just indexed, which keeps the colour and index
      // planes in agreement.
      q[x] = image->colormap[indexes[x]];
    }
    if (!SyncImagePixels(image))
      std::abort(); // the input could not be made
  }
  return image;
}

// The size and background colour must be set before SetImage, which fills the canvas from them.
// The caller owns the result.
Image *Canvas(unsigned long columns, unsigned long rows)
{
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  image->background_color = PixelPacket{MaxSample, MaxSample, MaxSample, FullyOpaque};
  if (!SetImage(image, FullyOpaque))
    std::abort(); // the input could not be made
  return image;
}

void Files()
{
  // Made without asking Wanted, because photo.ppm is written on every run.
  ImagePtr photo(bench::MakePhoto());
  WriteFile("photo.ppm", "PPM", photo.get(), 0);
  WriteFile("png_q75.png", "PNG", photo.get(), 75);
  WriteFile("png_q65.png", "PNG", photo.get(), 65);
  WriteFile("jpeg_q90.jpg", "JPEG", photo.get(), 90);
  WriteFile("tiff_lzw.tif", "TIFF", photo.get(), 0, LZWCompression);
  WriteFile("ps2_lzw.ps", "PS2", photo.get(), 0, LZWCompression);
  if (Wanted("gif_image.gif"))
  {
    ImagePtr frame(MakeFrame(4000, 3000, 0));
    WriteFile("gif_image.gif", "GIF", frame.get(), 0);
  }
  if (!Wanted("gif_animation.gif"))
    return;
  Image *list = NewImageList();
  for (unsigned f = 0; f < 100; f++)
  {
    Image *image = MakeFrame(400, 300, f);
    image->delay = 4;
    AppendImageToList(&list, image);
  }
  // The handle takes over the whole list, so the 100 frames are released together when the
  // function returns.
  ImageListPtr animation(list);
  WriteFile("gif_animation.gif", "GIF", animation.get(), 0);
}

void Operations()
{
  ScopedException exception;
  ExceptionInfo *e = exception.get();
  ImagePtr photo(bench::MakePhoto());
  ImagePtr photo7(bench::MakePhoto(false, 7));
  if (Wanted("colorspace_gray"))
  {
    // The conversion works in place, so it gets a picture of its own; photo7 must stay unaltered
    // for the filters further down.
    ImagePtr image(bench::MakePhoto(false, 7));
    if (SetImageColorspace(image.get(), GRAYColorspace))
      ReportPixels("colorspace_gray", image.get());
  }
  if (Wanted("quantize_256"))
  {
    QuantizeInfo info;
    GetQuantizeInfo(&info);
    info.number_colors = 256;
    info.dither = true;
    // QuantizeImage also changes its argument, hence the clone: the resize, rotate, flip and crop
    // entries still need the original photo.
    ImagePtr image(CloneImage(photo.get(), 0, 0, true, e));
    if (QuantizeImage(&info, image.get()))
      ReportPixels("quantize_256", image.get());
  }
  if (Wanted("composite_over"))
  {
    ImagePtr source(bench::MakePhoto(true, 7));
    ImagePtr destination(bench::MakePhoto(true, 11));
    if (CompositeImage(destination.get(), OverComposite, source.get(), 0, 0))
      ReportPixels("composite_over", destination.get());
  }
  // Size first, then offset: 2000x1500 pixels starting at (1000, 750), the middle of the 4000x3000
  // photo.
  const RectangleInfo region{2000, 1500, 1000, 750};
  // Each weight is the product of its row and column factors from 1, 2, 3, 2, 1. The centre is 3 *
  // 3 = 9 and the sum is 9 * 9 = 81.
  static const double kernel[25] = {1, 2, 3, 2, 1, 2, 4, 6, 4, 2, 3, 6, 9,
                                    6, 3, 2, 4, 6, 4, 2, 1, 2, 3, 2, 1};
  // Each entry pairs an output name with a deferred call, so an operation that is not wanted costs
  // nothing. The lambdas capture by reference and must run while the pictures, region and
  // exception above are alive.
  const struct
  {
    const char *name;
    std::function<Image *()> run;
  } operations[] = {
      {"resize_lanczos_1000x750",
       [&] { return ResizeImage(photo.get(), 1000, 750, LanczosFilter, 1.0, e); }},
      {"resize_lanczos_8000x6000",
       [&] { return ResizeImage(photo.get(), 8000, 6000, LanczosFilter, 1.0, e); }},
      {"resize_triangle_1000x750",
       [&] { return ResizeImage(photo.get(), 1000, 750, TriangleFilter, 1.0, e); }},
      {"resize_mitchell_2x",
       [&] { return ResizeImage(photo.get(), 8000, 6000, MitchellFilter, 1.0, e); }},
      {"rotate_30", [&] { return RotateImage(photo.get(), 30, e); }},
      {"flip", [&] { return FlipImage(photo.get(), e); }},
      {"crop", [&] { return CropImage(photo.get(), &region, e); }},
      {"blur_sigma_3", [&] { return BlurImage(photo7.get(), 0, 3.0, e); }},
      {"gaussian_blur_sigma_3", [&] { return GaussianBlurImage(photo7.get(), 0, 3.0, e); }},
      {"convolve_5x5", [&] { return ConvolveImage(photo7.get(), 5, kernel, e); }},
      {"median_radius_2", [&] { return MedianFilterImage(photo7.get(), 2, e); }},
      {"unsharp", [&] { return UnsharpMaskImage(photo7.get(), 2, 1.0, 1.0, 0.05, e); }},
      {"adaptive_threshold_15", [&] { return AdaptiveThresholdImage(photo7.get(), 15, 15, 0, e); }},
      {"swirl_90", [&] { return SwirlImage(photo7.get(), 90, e); }},
  };
  for (const auto &operation : operations)
  {
    if (!Wanted(operation.name))
      continue;
    // The operations return a new image, which this handle releases at the end of each pass, so
    // only one result is held at a time.
    ImagePtr result(operation.run());
    ReportPixels(operation.name, result.get());
  }
}

void Drawing()
{
  if (Wanted("polygon"))
  {
    std::string text = "fill red stroke blue stroke-width 3 polygon";
    for (int i = 0; i < 1000; i++)
    {
      const double angle = 2 * M_PI * i / 1000;
      // The radius swings between 300 and 900, so all vertices lie within 100 to 1900 on the
      // 2000x2000 canvas. Vertex 0 has angle 0 and radius 600, giving the text "
      // 1600.000,1000.000".
      const double radius = 600 + 300 * std::sin(7 * angle);
      char point[64];
      std::snprintf(point, sizeof(point), " %.3f,%.3f", 1000 + radius * std::cos(angle),
                    1000 + radius * std::sin(angle));
      text += point;
    }
    ImagePtr canvas(Canvas(2000, 2000));
    DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
    CloneString(&draw_info->primitive, text.c_str());
    if (DrawImage(canvas.get(), draw_info.get()))
      ReportPixels("polygon", canvas.get());
  }
  if (Wanted("flood_fill"))
  {
    ImagePtr canvas(Canvas(4000, 3000));
    DrawInfoPtr frame(CloneDrawInfo(nullptr, nullptr));
    CloneString(&frame->primitive, "fill none stroke black rectangle 10,10 3989,2989");
    DrawInfoPtr draw_info(CloneDrawInfo(nullptr, nullptr));
    draw_info->fill = PixelPacket{0, 0, MaxSample, FullyOpaque};
    const PixelPacket white{MaxSample, MaxSample, MaxSample, FullyOpaque};
    // The && draws the frame before the fill starts; without that black outline the fill from
    // (2000, 1500) would meet no border on the white canvas.
    if (DrawImage(canvas.get(), frame.get()) &&
        ColorFloodfillImage(canvas.get(), draw_info.get(), white, 2000, 1500, FloodfillMethod))
      ReportPixels("flood_fill", canvas.get());
  }
  if (Wanted("draw_affine"))
  {
    ImagePtr photo(bench::MakePhoto());
    RectangleInfo crop{2000, 2000, 0, 0};
    ImagePtr source(CropImage(photo.get(), &crop, ScopedException().get()));
    ImagePtr canvas(Canvas(3000, 3000));
    const double angle = 30 * M_PI / 180;
    // With a 30 degree angle the terms are 0.8 * cos = 0.693 and 0.8 * sin = 0.4, so the source's
    // area shrinks by 0.8 * 0.8 = 0.64. The last two values are the shift.
    const AffineMatrix affine{0.8 * std::cos(angle),
                              0.8 * std::sin(angle),
                              -0.8 * std::sin(angle),
                              0.8 * std::cos(angle),
                              1000,
                              200};
    if (source != nullptr && DrawAffineImage(canvas.get(), source.get(), &affine))
      ReportPixels("draw_affine", canvas.get());
  }
}
} // namespace

int main(int argc, char **argv)
{
  if (argc < 2)
  {
    std::fprintf(stderr, "usage: compare_outputs FOLDER [NAME...]\n");
    return 2;
  }
  folder = argv[1];
  // With only the folder given, the range is empty and so is the list, which Wanted takes as a
  // request for everything.
  wanted.assign(argv + 2, argv + argc);
  InitializeQuarle(argv[0]);
  bench::HoldKernelWidth();
  Files();
  Operations();
  Drawing();
  // The stages hold their images in local handles that are released on return, so none of those is
  // left when the library shuts down.
  DestroyQuarle();
  return 0;
}
