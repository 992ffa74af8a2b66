// Writes fuzz seeds with the library's own encoders: for every tag with both a
// decoder and an encoder, a few small images encoded in that tag, kept when the
// bytes are under 4 KB and decode again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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
// fails, the bytes are too large or they do not decode again.
std::string Encode(const char *tag, Kind kind, CompressionType compression)
{
  Image *image = MakeImage(kind);
  if (image == nullptr)
    return std::string();
  image->compression = compression;
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(image->format, sizeof(image->format), "%s", tag);
  std::snprintf(info->format, sizeof(info->format), "%s", tag);
  info->compression = compression;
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
      bytes.assign(static_cast<const char *>(data), length);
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

// make_seeds FOLDER: writes FOLDER/TAG/TAG-KIND for every tag that round-trips;
// returns 0, or 2 on bad usage.
int main(int argc, char **argv)
{
  if (argc != 2)
  {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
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
    if (p->decoder != nullptr && p->encoder != nullptr && p->tag != nullptr)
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
  for (const std::string &tag : tags)
  {
    std::set<std::string> written;
    for (const auto &kind : kinds)
      for (const auto &compression : compressions)
      {
        const std::string bytes = Encode(tag.c_str(), kind.kind, compression.compression);
        if (bytes.empty() || !written.insert(bytes).second)
          continue;
        const std::filesystem::path folder = std::filesystem::path(argv[1]) / tag;
        std::filesystem::create_directories(folder);
        const std::string name = std::string("own-") + kind.name + compression.name;
        std::ofstream(folder / name, std::ios::binary) << bytes;
        std::printf("%s/%s: %zu bytes\n", tag.c_str(), name.c_str(), bytes.size());
      }
  }
  DestroyExceptionInfo(&exception);
  DestroyQuarle();
  return 0;
}
