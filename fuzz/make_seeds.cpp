// Writes fuzz seeds with the library's own encoders: for every tag with both a
// decoder and an encoder, a few small images encoded in that tag, kept when the
// bytes are under 4 KB and decode again.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fuzz/sized_input.h"
#include "quarle/cache.h"
#include "quarle/convert_blob.h"
#include "quarle/error.h"
#include "quarle/format.h"
#include "quarle/image.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/startup.h"

namespace
{
constexpr std::size_t kMaxSeedSize = 4096;

enum class Kind
{
  Color,   // 7x5 DirectClass gradient
  Palette, // 9x3 PseudoClass with four colours
  Matte    // 4x4 DirectClass with varying opacity
};

Image *MakeImage(Kind kind)
{
  Image *image = AllocateImage(nullptr);
  image->columns = kind == Kind::Color ? 7 : kind == Kind::Palette ? 9 : 4;
  image->rows = kind == Kind::Color ? 5 : kind == Kind::Palette ? 3 : 4;
  if (kind == Kind::Palette && !AllocateImageColormap(image, 4))
  {
    DestroyImage(image);
    return nullptr;
  }
  image->matte = kind == Kind::Matte;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
    {
      DestroyImage(image);
      return nullptr;
    }
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      if (kind == Kind::Palette)
      {
        const unsigned int index = (x + y) % 4;
        if (indexes != nullptr)
          indexes[x] = static_cast<IndexPacket>(index);
        q[x] = image->colormap[index];
        continue;
      }
      q[x].red = static_cast<Quantum>(x * MaxSample / image->columns);
      q[x].green = static_cast<Quantum>(y * MaxSample / image->rows);
      q[x].blue = static_cast<Quantum>((x + y) * MaxSample / (image->columns + image->rows));
      q[x].opacity = kind == Kind::Matte ? static_cast<Quantum>(x * MaxSample / 4) : 0;
    }
    if (!SyncImagePixels(image))
    {
      DestroyImage(image);
      return nullptr;
    }
  }
  return image;
}

// The encoded bytes of one image in tag, or an empty text when the encoder
// fails, the bytes are too large or they do not decode again. With a sample
// layout (a format whose reader needs a size), the image is written in that
// layout and the bytes start with the harness's prefix.
std::string Encode(const char *tag, Kind kind, CompressionType compression,
                   const fuzz::SizedInput *layout = nullptr)
{
  Image *image = MakeImage(kind);
  if (image == nullptr)
    return std::string();
  image->compression = compression;
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(image->format, sizeof(image->format), "%s", tag);
  std::snprintf(info->format, sizeof(info->format), "%s", tag);
  info->compression = compression;
  std::string prefix;
  if (layout != nullptr)
  {
    fuzz::SizedInput sized = *layout;
    sized.columns = image->columns;
    sized.rows = image->rows;
    fuzz::ApplySizedInput(sized, info);
    image->depth = sized.depth;
    image->interlace = sized.interlace;
    image->endian = sized.endian;
    prefix = fuzz::WriteSizedPrefix(sized);
  }
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  std::size_t length = 0;
  void *data = ImageToBlob(info, image, &length, &exception);
  std::string bytes;
  if (data != nullptr && length > 0 && length < kMaxSeedSize)
  {
    std::snprintf(info->filename, sizeof(info->filename), "%s:", tag);
    Image *decoded = BlobToImage(info, data, length, &exception);
    if (decoded != nullptr)
    {
      bytes = prefix + std::string(static_cast<const char *>(data), length);
      DestroyImageList(decoded);
    }
    else if (std::getenv("QUARLE_SEEDS_VERBOSE") != nullptr)
      std::fprintf(stderr, "%s: %zu bytes do not decode: %s %s\n", tag, length,
                   exception.reason != nullptr ? exception.reason : "",
                   exception.description != nullptr ? exception.description : "");
  }
  else if (std::getenv("QUARLE_SEEDS_VERBOSE") != nullptr)
    std::fprintf(stderr, "%s: %zu bytes, %s %s\n", tag, length,
                 exception.reason != nullptr ? exception.reason : "",
                 exception.description != nullptr ? exception.description : "");
  ReleaseMemory(&data);
  DestroyExceptionInfo(&exception);
  DestroyImageInfo(info);
  DestroyImage(image);
  return bytes;
}
} // namespace

// make_seeds FOLDER [TAG...]: writes FOLDER/TAG/own-KIND for every tag (or each
// tag named) that round-trips;
// returns 0, or 2 on bad usage.
int main(int argc, char **argv)
{
  if (argc < 2)
  {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER [TAG...]\n", argv[0]);
    return 2;
  }
  InitializeQuarle(argv[0]);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  const struct
  {
    Kind kind;
    const char *name;
  } kinds[] = {{Kind::Color, "color"}, {Kind::Palette, "palette"}, {Kind::Matte, "matte"}};
  // The tags first: every lookup moves a record to the front of the list.
  std::vector<std::string> tags;
  for (const QuarleInfo *p = GetQuarleInfo("*", &exception); p != nullptr; p = p->next)
    if (p->decoder != nullptr && p->encoder != nullptr && p->tag != nullptr &&
        (argc == 2 || std::find(argv + 2, argv + argc, std::string(p->tag)) != argv + argc))
      tags.emplace_back(p->tag);
  // Each compression an encoder may honour; encoders that ignore it give the
  // same bytes again, which are kept once.
  const struct
  {
    CompressionType compression;
    const char *name;
  } compressions[] = {{UndefinedCompression, ""},
                      {RLECompression, "-rle"},
                      {ZipCompression, "-zip"},
                      {BZipCompression, "-bzip"}};
  // The sample layouts of the formats that need a size: each interlace,
  // both depths and byte orders, both YUV chroma samplings.
  const struct
  {
    fuzz::SizedInput layout;
    const char *name;
  } layouts[] = {
      {{.depth = 8, .interlace = NoInterlace}, "-8"},
      {{.depth = 16, .interlace = LineInterlace, .endian = LSBEndian}, "-16-line-lsb"},
      {{.depth = 8, .interlace = PlaneInterlace, .row_chroma = true}, "-8-plane-2x1"},
  };
  for (const std::string &tag : tags)
  {
    // Bytes already kept for this tag: encoders that ignore a setting give
    // the same bytes again.
    std::set<std::string> written;
    const auto keep = [&](const std::string &name, const std::string &bytes)
    {
      if (bytes.empty() || !written.insert(bytes).second)
        return;
      const std::filesystem::path folder = std::filesystem::path(argv[1]) / tag;
      std::filesystem::create_directories(folder);
      std::ofstream(folder / ("own-" + name), std::ios::binary) << bytes;
      std::printf("%s/own-%s: %zu bytes\n", tag.c_str(), name.c_str(), bytes.size());
    };
    for (const auto &kind : kinds)
    {
      if (fuzz::IsSizedTag(tag))
        for (const auto &layout : layouts)
          keep(std::string(kind.name) + layout.name,
               Encode(tag.c_str(), kind.kind, UndefinedCompression, &layout.layout));
      else
        for (const auto &compression : compressions)
          keep(std::string(kind.name) + compression.name,
               Encode(tag.c_str(), kind.kind, compression.compression));
    }
  }
  DestroyExceptionInfo(&exception);
  DestroyQuarle();
  return 0;
}
