// Writes fuzz seeds with the library's own encoders: for every tag with both a
// decoder and an encoder, a few small images encoded in that tag, kept when the
// bytes are under 4 KB (a few formats allow more) and decode again; and files
// built by hand, as the coder tests build them, for XCF and Photo CD.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/sized_input.h"
#include "quarle/cache.h"
#include "quarle/read_write.h"
#include "quarle/error.h"
#include "quarle/format.h"
#include "quarle/image.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/startup.h"
#include "tests/coders/pcd_pack.h"
#include "tests/coders/xcf_document.h"

namespace
{
constexpr std::size_t kMaxSeedSize = 4096;

// The formats read through Ghostscript. Every seed starts the interpreter, so
// each gets one; our PostScript prolog alone takes nearly 6 KB.
bool IsGhostscriptTag(const std::string &tag)
{
  for (const char *name : {"EPI", "EPS", "EPSF", "EPSI", "EPT", "PS"})
    if (tag == name)
      return true;
  return false;
}

std::size_t MaxSeedSize(const std::string &tag)
{
  // A DPX header takes 8 KB whatever the picture's size.
  if (tag == "DPX")
    return 12288;
  if (IsGhostscriptTag(tag))
    return 8192;
  return kMaxSeedSize;
}

// The formats that write the image's Photoshop resources or IPTC records.
bool IsResourceTag(const std::string &tag)
{
  for (const char *name : {"8BIM", "8BIMTEXT", "8BIMWTEXT", "IPTC", "IPTCTEXT", "IPTCWTEXT"})
    if (tag == name)
      return true;
  return false;
}

// An IPTC record: the marker, record and dataset numbers, a 16-bit length.
std::string IPTCRecord(int record, int dataset, const std::string &data)
{
  return std::string{'\x1c', static_cast<char>(record), static_cast<char>(dataset),
                     static_cast<char>(data.size() >> 8), static_cast<char>(data.size())} +
         data;
}

// A Photoshop resource with an empty name, padded to an even length.
std::string PhotoshopResource(int id, const std::string &data)
{
  const std::uint32_t size = static_cast<std::uint32_t>(data.size());
  std::string out = "8BIM";
  out += {static_cast<char>(id >> 8), static_cast<char>(id), '\0', '\0'};
  out += {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
          static_cast<char>(size >> 8), static_cast<char>(size)};
  out += data;
  if (out.size() % 2 != 0)
    out += '\0';
  return out;
}

// Gives image a resource block of a plain resource and the IPTC records.
void AttachResources(Image *image)
{
  const std::string records = IPTCRecord(2, 0, std::string("\0\x02", 2)) +
                              IPTCRecord(2, 5, "Sunset") + IPTCRecord(2, 25, "sea") +
                              IPTCRecord(2, 120, "say \"hi\" & bye");
  const std::string block = PhotoshopResource(1000, "abc") + PhotoshopResource(1028, records);
  image->iptc_profile.info = static_cast<unsigned char *>(AcquireMemory(block.size()));
  if (image->iptc_profile.info == nullptr)
    return;
  std::memcpy(image->iptc_profile.info, block.data(), block.size());
  image->iptc_profile.length = block.size();
}

enum class Kind
{
  Color,   // 7x5 DirectClass gradient
  Palette, // 9x3 PseudoClass with four colours
  Matte    // 4x4 DirectClass with varying opacity
};

// The image of a kind; a palette has colors entries (a multiple of 4).
Image *MakeImage(Kind kind, unsigned int colors)
{
  Image *image = AllocateImage(nullptr);
  image->columns = kind == Kind::Color ? 7 : kind == Kind::Palette ? 9 : 4;
  image->rows = kind == Kind::Color ? 5 : kind == Kind::Palette ? 3 : 4;
  if (kind == Kind::Palette && !AllocateImageColormap(image, colors))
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
        const unsigned int index = (x + y) % 4 * (colors / 4);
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
  // MAP's reader takes the colour count from the size's offset, which the
  // harness never gives: without one the map has 256 entries.
  Image *image = MakeImage(kind, std::strcmp(tag, "MAP") == 0 ? 256 : 4);
  if (image == nullptr)
    return std::string();
  if (IsResourceTag(tag))
    AttachResources(image);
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
  if (data != nullptr && length > 0 && length < MaxSeedSize(tag))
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
// True when bytes decode as tag.
bool Decodes(const char *tag, const std::string &bytes)
{
  ImageInfo *info = CloneImageInfo(nullptr);
  std::snprintf(info->filename, sizeof(info->filename), "%s:", tag);
  std::snprintf(info->format, sizeof(info->format), "%s", tag);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  Image *decoded = BlobToImage(info, bytes.data(), bytes.size(), &exception);
  if (decoded != nullptr)
    DestroyImageList(decoded);
  DestroyExceptionInfo(&exception);
  DestroyImageInfo(info);
  return decoded != nullptr;
}

// A seed built by hand for a decoder without a writer of ours.
struct BuiltSeed
{
  const char *tag;
  const char *name;
  std::string bytes;
};

// Documents built as the XCF tests build them: raw and run-length tiles, a
// stack of layers, gray with alpha.
std::vector<BuiltSeed> XCFSeeds()
{
  using namespace xcf_document;
  // Run-length planes of 8 samples: a run of 8, or a literal of two and a run of 6.
  const auto run = [](char value) { return std::string{7, value}; };
  const std::string literal_then_run = "\xfe\x01\x02\x05\x14";
  return {
      {"XCF", "hand-raw-rgba.xcf",
       Document(3, 2, 0, 0, {{.width = 3, .height = 2, .tiles = {RawTile(6, 200, 100, 50)}}})},
      {"XCF", "hand-rle.xcf",
       Document(4, 2, 0, 1,
                {{.width = 4,
                  .height = 2,
                  .tiles = {run(10) + literal_then_run + run(30) + run('\xff')}}})},
      {"XCF", "hand-layer-stack.xcf",
       Document(
           6, 5, 0, 0,
           {{.width = 2, .height = 2, .tiles = {RawTile(4, 1, 2, 3)}, .mode = 4, .x = 3, .y = 1},
            {.width = 3, .height = 1, .tiles = {RawTile(3, 4, 5, 6, 128)}, .opacity = 128}})},
      {"XCF", "hand-gray-alpha.xcf",
       Document(
           2, 1, 1, 0,
           {{.width = 2, .height = 1, .bpp = 2, .tiles = {std::string("\x50\xff\xa0\xff", 4)}}})},
  };
}

// A Photo CD image pack holds its 768x512 level whole (768 KB) and a cut one
// is refused; an overview pack of one 192x128 thumbnail is the smallest file
// (46 KB, mostly planes) that reads.
std::vector<BuiltSeed> PCDSeeds()
{
  std::string overview(10240, '\0');
  std::memcpy(overview.data(), "PCD_OPA", 7);
  overview[11] = 1; // the thumbnail count
  const pcd_pack::Bytes planes =
      pcd_pack::BasePlanes(192, 128,
                           [](unsigned plane, unsigned x, unsigned y)
                           { return static_cast<unsigned char>(plane * 80 + x + 2 * y); });
  overview.append(planes.begin(), planes.end());
  return {{"PCD", "hand-overview.pcd", overview}, {"PCDS", "hand-overview.pcd", overview}};
}

// Writes every built seed of a wanted tag that decodes.
void WriteBuiltSeeds(const std::filesystem::path &corpus,
                     const std::function<bool(const std::string &)> &wanted)
{
  for (const std::vector<BuiltSeed> &seeds : {XCFSeeds(), PCDSeeds()})
    for (const BuiltSeed &seed : seeds)
    {
      if (!wanted(seed.tag))
        continue;
      if (!Decodes(seed.tag, seed.bytes))
      {
        std::fprintf(stderr, "%s/%s does not decode\n", seed.tag, seed.name);
        continue;
      }
      const std::filesystem::path folder = corpus / seed.tag;
      std::filesystem::create_directories(folder);
      std::ofstream(folder / seed.name, std::ios::binary) << seed.bytes;
      std::printf("%s/%s: %zu bytes\n", seed.tag, seed.name, seed.bytes.size());
    }
}
} // namespace

// make_seeds FOLDER [TAG...]: writes FOLDER/TAG/own-KIND for every tag (or each
// tag named) that round-trips, and FOLDER/TAG/hand-NAME for the built seeds;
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
      if (IsGhostscriptTag(tag))
      {
        keep(kind.name, Encode(tag.c_str(), kind.kind, UndefinedCompression));
        break;
      }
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
  WriteBuiltSeeds(argv[1], [&](const std::string &tag)
                  { return argc == 2 || std::find(argv + 2, argv + argc, tag) != argv + argc; });
  DestroyExceptionInfo(&exception);
  DestroyQuarle();
  return 0;
}
