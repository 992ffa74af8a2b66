// Adobe Photoshop coder: the merged picture and the layer records of a PSD
// file, read as the merged image followed by one image per layer, and written
// from an image list (a merged picture and raw layer planes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/colorspace.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/profile.h"
#include "quarle/quantum.h"
#include "quarle/utility.h"

namespace
{
constexpr const char *kModule = "PSD";
#define LogPSD(...) LogEvent(CoderEvent, kModule, "unknown", __LINE__, __VA_ARGS__)

// Colour modes of the file header.
constexpr unsigned kBitmapMode = 0;
constexpr unsigned kGrayscaleMode = 1;
constexpr unsigned kIndexedMode = 2;
constexpr unsigned kRGBMode = 3;
constexpr unsigned kCMYKMode = 4;
constexpr unsigned kDuotoneMode = 8;

// A layer record holds at most this many channel entries: every plane of the
// widest mode, its transparency and masks fit with room to spare.
constexpr std::size_t kMaximumLayerChannels = 24;

// Version 1 files hold at most 30000 rows and columns.
constexpr unsigned long kMaximumSide = 30000;

// An indexed file's colour mode data: 256 reds, 256 greens, 256 blues.
constexpr std::uint32_t kColormapBytes = 768;

// PackBits turns two bytes into at most 128 samples.
constexpr std::uint64_t kPackBitsRatio = 64;

// The image resource that holds the ICC profile.
constexpr unsigned kICCResource = 1039;

const char *ModeName(unsigned mode)
{
  static const char *const names[] = {"bitmap",  "grayscale", "indexed",      "RGB",     "CMYK",
                                      "unknown", "unknown",   "multichannel", "duotone", "L*A*B"};
  return mode < std::size(names) ? names[mode] : "unknown";
}

struct LayerChannel
{
  std::int16_t type;
  std::uint32_t size;
};

// One layer record as read; the image is made from it once the record is whole.
struct LayerInfo
{
  RectangleInfo page{};
  std::vector<LayerChannel> channels;
  char blend_key[5] = {};
  Quantum opacity = 0; // transparency: 255 - the file's opacity
  unsigned clipping = 0;
  unsigned flags = 0;
  bool visible = true;
  std::string name;
  ImagePtr image;
};

// The compose operator of a blend key (case ignored); unknown keys give Over.
CompositeOperator PSDKeyToCompose(const char *key)
{
  static const struct
  {
    const char *key;
    CompositeOperator compose;
  } keys[] = {
      {"norm", OverComposite},       {"mul ", MultiplyComposite}, {"diss", DissolveComposite},
      {"diff", DifferenceComposite}, {"dark", DarkenComposite},   {"lite", LightenComposite},
      {"hue ", HueComposite},        {"sat ", SaturateComposite}, {"colr", ColorizeComposite},
      {"lum ", LuminizeComposite},   {"scrn", ScreenComposite},   {"over", OverlayComposite}};
  for (const auto &entry : keys)
    if (LocaleNCompare(key, entry.key, 4) == 0)
      return entry.compose;
  return OverComposite;
}

// The blend key of a compose operator; operators without one give "norm".
const char *ComposeToPSDKey(CompositeOperator compose)
{
  switch (compose)
  {
  case DifferenceComposite:
    return "diff";
  case MultiplyComposite:
    return "mul ";
  case DissolveComposite:
    return "diss";
  case DarkenComposite:
    return "dark";
  case LightenComposite:
    return "lite";
  case HueComposite:
    return "hue ";
  case SaturateComposite:
    return "sat ";
  case ColorizeComposite:
    return "colr";
  case LuminizeComposite:
    return "lum ";
  case ScreenComposite:
    return "scrn";
  case OverlayComposite:
    return "over";
  default:
    return "norm";
  }
}

// Calls visit(id, data, resource) for each resource of an image resources
// block ("8BIM", a 16-bit id, a Pascal name and a 32-bit length, name and data
// each padded to an even size): data is the resource's own bytes, resource the
// whole entry with its padding. False when the block is not made of whole
// resources (the ones before the fault are visited).
template <typename Visit> bool ForEachPSDResource(std::span<const unsigned char> block, Visit visit)
{
  std::size_t at = 0;
  while (at < block.size())
  {
    const std::span<const unsigned char> rest = block.subspan(at);
    // Signature, id and the name's length byte.
    if (rest.size() < 7 ||
        LocaleNCompare(reinterpret_cast<const char *>(rest.data()), "8BIM", 4) != 0)
      return false;
    const unsigned id = static_cast<unsigned>(rest[4] << 8 | rest[5]);
    const std::size_t name = (1 + static_cast<std::size_t>(rest[6]) + 1) / 2 * 2;
    if (rest.size() - 6 < name + 4)
      return false;
    const unsigned char *length_bytes = rest.data() + 6 + name;
    const std::uint64_t length = static_cast<std::uint64_t>(length_bytes[0]) << 24 |
                                 static_cast<std::uint64_t>(length_bytes[1]) << 16 |
                                 static_cast<std::uint64_t>(length_bytes[2]) << 8 | length_bytes[3];
    const std::size_t header = 6 + name + 4;
    if (length > rest.size() - header)
      return false;
    // The padding byte of an odd length may be missing after the last resource.
    const std::size_t whole =
        std::min<std::size_t>(rest.size(), header + (static_cast<std::size_t>(length) + 1) / 2 * 2);
    visit(id, rest.subspan(header, static_cast<std::size_t>(length)), rest.first(whole));
    at += whole;
  }
  return true;
}

// Reads up to length bytes (fewer at the end of the data); the buffer grows
// with the data read, so a length from a header cannot make a large block out
// of a short file.
std::vector<unsigned char> ReadPSDBlock(Image *image, std::uint64_t length)
{
  std::vector<unsigned char> block;
  const SignedSize available = GetBlobAvailable(image);
  if (available >= 0)
    block.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, available)));
  constexpr std::uint64_t kChunk = 1 << 20;
  while (block.size() < length)
  {
    const std::size_t part = static_cast<std::size_t>(std::min(kChunk, length - block.size()));
    const std::size_t old = block.size();
    block.resize(old + part);
    const std::size_t got = ReadBlob(image, part, block.data() + old);
    block.resize(old + got);
    if (got < part)
      break;
  }
  return block;
}

// Moves count bytes forward; false when the data end first.
bool SkipPSDBytes(Image *image, std::uint64_t count)
{
  if (!BlobHoldsBytes(image, count))
    return false;
  if (count == 0)
    return true;
  if (SeekBlob(image, static_cast<SignedSize>(count), SEEK_CUR) >= 0)
    return true;
  return ReadPSDBlock(image, count).size() == count;
}

// Expands PackBits packets of data into plane until the plane is full or the
// data end; returns the bytes of data taken, and the samples stored through
// *stored_samples (when given). A packet that runs past the plane's end is
// clipped and sets *overflow.
std::size_t DecodePSDPackBits(std::span<const unsigned char> data, std::span<unsigned char> plane,
                              bool *overflow, std::size_t *stored_samples = nullptr)
{
  std::size_t i = 0, filled = 0;
  while (filled < plane.size() && i < data.size())
  {
    const int n = static_cast<signed char>(data[i++]);
    if (n == -128)
      continue;
    if (n >= 0)
    {
      const std::size_t count = static_cast<std::size_t>(n) + 1;
      const std::size_t present = std::min(count, data.size() - i);
      const std::size_t stored = std::min(present, plane.size() - filled);
      std::memcpy(plane.data() + filled, data.data() + i, stored);
      if (count > plane.size() - filled)
        *overflow = true;
      i += present;
      filled += stored;
    }
    else
    {
      if (i >= data.size())
        break;
      const std::size_t count = static_cast<std::size_t>(1 - n);
      const std::size_t stored = std::min(count, plane.size() - filled);
      std::memset(plane.data() + filled, data[i++], stored);
      if (count > stored)
        *overflow = true;
      filled += stored;
    }
  }
  if (stored_samples != nullptr)
    *stored_samples = filled;
  return i;
}

// Where a plane of a given channel type goes in an image.
enum class PlaneTarget
{
  None,
  Red,
  Green,
  Blue,
  Transparency, // opacity = 255 - v
  Index,        // colormap index, the pixel takes the entry's colour
  CMYKAlpha,    // the index sample of a CMYK pixel: 255 - v
  Cyan,         // CMYK samples are stored inverted: 255 - v
  Magenta,
  Yellow,
  Black
};

PlaneTarget GetPlaneTarget(const Image *image, int type)
{
  const bool cmyk = image->colorspace == CMYKColorspace;
  const bool mapped = image->storage_class == PseudoClass;
  switch (type)
  {
  case -1:
    return cmyk ? PlaneTarget::CMYKAlpha : PlaneTarget::Transparency;
  case 0:
    return cmyk ? PlaneTarget::Cyan : mapped ? PlaneTarget::Index : PlaneTarget::Red;
  case 1:
    return cmyk ? PlaneTarget::Magenta : mapped ? PlaneTarget::Transparency : PlaneTarget::Green;
  case 2:
    return cmyk ? PlaneTarget::Yellow : mapped ? PlaneTarget::None : PlaneTarget::Blue;
  case 3:
    return cmyk ? PlaneTarget::Black : mapped ? PlaneTarget::None : PlaneTarget::Transparency;
  case 4:
    return cmyk ? PlaneTarget::CMYKAlpha : PlaneTarget::None;
  default:
    return PlaneTarget::None;
  }
}

// Bytes of one plane row at the file's depth (1, 8 or 16 bits).
std::size_t PlaneRowBytes(unsigned long columns, unsigned depth)
{
  return depth == 1 ? (columns + 7) / 8 : columns * (depth / 8);
}

// The 8-bit value of sample x of a plane row: 16-bit samples divided by 257,
// bitmap bits set for black.
inline unsigned PlaneSample(const unsigned char *row, unsigned long x, unsigned depth)
{
  if (depth == 8)
    return row[x];
  if (depth == 16)
    return ScaleShortToQuantum(static_cast<std::uint32_t>(row[2 * x] << 8 | row[2 * x + 1]));
  return ((row[x >> 3] >> (7 - (x & 7))) & 1) != 0 ? 0 : 255;
}

// Stores a decoded plane (rows of PlaneRowBytes bytes) into the image by its
// channel type. False when a row cannot be fetched or committed.
bool StorePSDPlane(Image *image, int type, const unsigned char *plane, unsigned depth,
                   ExceptionInfo *exception)
{
  const PlaneTarget target = GetPlaneTarget(image, type);
  if (target == PlaneTarget::None)
    return true;
  const std::size_t row_bytes = PlaneRowBytes(image->columns, depth);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      return false;
    IndexPacket *indexes = GetIndexes(image);
    const unsigned char *row = plane + y * row_bytes;
    const unsigned long columns = image->columns;
    auto each = [&](auto store)
    {
      for (unsigned long x = 0; x < columns; x++)
        store(x, PlaneSample(row, x, depth));
    };
    switch (target)
    {
    case PlaneTarget::Red:
      each([&](unsigned long x, unsigned v) { q[x].red = static_cast<Quantum>(v); });
      break;
    case PlaneTarget::Green:
      each([&](unsigned long x, unsigned v) { q[x].green = static_cast<Quantum>(v); });
      break;
    case PlaneTarget::Blue:
      each([&](unsigned long x, unsigned v) { q[x].blue = static_cast<Quantum>(v); });
      break;
    case PlaneTarget::Transparency:
      each([&](unsigned long x, unsigned v) { q[x].opacity = static_cast<Quantum>(255 - v); });
      break;
    case PlaneTarget::Cyan:
      each([&](unsigned long x, unsigned v) { q[x].red = static_cast<Quantum>(255 - v); });
      break;
    case PlaneTarget::Magenta:
      each([&](unsigned long x, unsigned v) { q[x].green = static_cast<Quantum>(255 - v); });
      break;
    case PlaneTarget::Yellow:
      each([&](unsigned long x, unsigned v) { q[x].blue = static_cast<Quantum>(255 - v); });
      break;
    case PlaneTarget::Black:
      each([&](unsigned long x, unsigned v) { q[x].opacity = static_cast<Quantum>(255 - v); });
      break;
    case PlaneTarget::CMYKAlpha:
      if (indexes != nullptr)
        each([&](unsigned long x, unsigned v) { indexes[x] = static_cast<IndexPacket>(255 - v); });
      break;
    case PlaneTarget::Index:
      if (indexes != nullptr)
        each(
            [&](unsigned long x, unsigned v)
            {
              const IndexPacket index = ConstrainColormapIndex(image, v, exception);
              indexes[x] = index;
              q[x].red = image->colormap[index].red;
              q[x].green = image->colormap[index].green;
              q[x].blue = image->colormap[index].blue;
            });
      break;
    case PlaneTarget::None:
      break;
    }
    if (!SyncImagePixels(image))
      return false;
  }
  return true;
}

// Scales the alpha of every pixel of a layer by the layer's opacity (the
// index sample of a CMYK layer holds its transparency).
bool ApplyLayerOpacity(Image *image, Quantum transparency)
{
  const unsigned opacity = 255U - transparency;
  const bool cmyk = image->colorspace == CMYKColorspace;
  auto scale = [opacity](unsigned value)
  { return static_cast<unsigned char>(255U - (255U - value) * opacity / 255U); };
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      return false;
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      if (cmyk)
      {
        if (indexes != nullptr)
          indexes[x] = scale(indexes[x]);
      }
      else
        q[x].opacity = scale(q[x].opacity);
    }
    if (!SyncImagePixels(image))
      return false;
  }
  return true;
}

// A plane of decoded samples for one image, from the blob.
CoderBuffer<unsigned char> AcquirePlane(const Image *image, unsigned depth, std::size_t *size)
{
  if (!CheckedMultiply(PlaneRowBytes(image->columns, depth), image->rows, size))
    return nullptr;
  CoderBuffer<unsigned char> plane = AcquireCoderBuffer<unsigned char>(*size);
  if (plane != nullptr)
    std::memset(plane.get(), 0, *size);
  return plane;
}

// Reads one channel of a layer: its compression word and its data, exactly
// the channel entry's size, and stores the plane. Records why and answers
// false when the layer cannot be read.
bool ReadPSDLayerChannel(Image *image, Image *layer, const LayerChannel &channel, unsigned depth,
                         ExceptionInfo *exception)
{
  const std::vector<unsigned char> block = ReadPSDBlock(image, channel.size);
  if (block.size() < channel.size || block.size() < 2)
  {
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
    return false;
  }
  const unsigned compression = static_cast<unsigned>(block[0] << 8 | block[1]);
  std::size_t size;
  CoderBuffer<unsigned char> plane = AcquirePlane(layer, depth, &size);
  if (plane == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  std::span<const unsigned char> data(block);
  data = data.subspan(2);
  if (compression == 1)
  {
    LogPSD("      layer data is RLE compressed");
    // The row byte counts: the packets are decoded as one stream.
    const std::size_t counts = 2 * static_cast<std::size_t>(layer->rows);
    data = data.subspan(std::min(counts, data.size()));
    bool overflow = false;
    (void)DecodePSDPackBits(data, std::span<unsigned char>(plane.get(), size), &overflow);
    if (overflow)
      ThrowException(&image->exception, CorruptImageError, "TooMuchImageDataInFile",
                     image->filename);
  }
  else if (compression == 0)
  {
    LogPSD("      layer data is uncompressed");
    std::memcpy(plane.get(), data.data(), std::min(size, data.size()));
  }
  else
  {
    ThrowException(exception, CoderError,
                   compression <= 3 ? "ZipCompressionNotSupported" : "UnrecognizedImageCompression",
                   image->filename);
    return false;
  }
  return StorePSDPlane(layer, channel.type, plane.get(), depth, exception);
}

// Reads one layer record; records why and answers false on a corrupt record.
bool ReadPSDLayerRecord(Image *image, long index, LayerInfo *layer, ExceptionInfo *exception)
{
  LogPSD("  reading layer #%ld", index + 1);
  const auto top = static_cast<std::int32_t>(ReadBlobMSBLong(image));
  const auto left = static_cast<std::int32_t>(ReadBlobMSBLong(image));
  const auto bottom = static_cast<std::int32_t>(ReadBlobMSBLong(image));
  const auto right = static_cast<std::int32_t>(ReadBlobMSBLong(image));
  const std::int64_t height = static_cast<std::int64_t>(bottom) - top;
  const std::int64_t width = static_cast<std::int64_t>(right) - left;
  const unsigned count = ReadBlobMSBShort(image);
  if (EOFBlob(image) || height < 0 || width < 0 || count > kMaximumLayerChannels ||
      !BlobHoldsBytes(image, 6ULL * count + 16))
  {
    ThrowException(exception, CorruptImageError, "NotAPSDImageFile", image->filename);
    return false;
  }
  layer->page.x = left;
  layer->page.y = top;
  layer->page.width = static_cast<unsigned long>(width);
  layer->page.height = static_cast<unsigned long>(height);
  LogPSD("    offset(%ld,%ld), size(%ld,%ld), channels=%u", static_cast<long>(left),
         static_cast<long>(top), static_cast<long>(width), static_cast<long>(height), count);
  for (unsigned i = 0; i < count; i++)
  {
    LayerChannel channel;
    channel.type = static_cast<std::int16_t>(ReadBlobMSBShort(image));
    channel.size = ReadBlobMSBLong(image);
    LogPSD("    channel[%u]: type=%d, size=%lu", i, channel.type,
           static_cast<unsigned long>(channel.size));
    layer->channels.push_back(channel);
  }
  char signature[4];
  if (ReadBlob(image, 4, signature) != 4 || LocaleNCompare(signature, "8BIM", 4) != 0)
  {
    LogPSD("  layer type was %.4s instead of 8BIM", signature);
    ThrowException(exception, CorruptImageError, "NotAPSDImageFile", image->filename);
    return false;
  }
  (void)ReadBlob(image, 4, layer->blend_key);
  layer->opacity = static_cast<Quantum>(255 - (ReadBlobByte(image) & 0xff));
  layer->clipping = static_cast<unsigned>(ReadBlobByte(image) & 0xff);
  layer->flags = static_cast<unsigned>(ReadBlobByte(image) & 0xff);
  layer->visible = (layer->flags & 2) == 0;
  (void)ReadBlobByte(image); // filler
  LogPSD("    blend=%.4s, opacity=%d, clipping=%s, flags=%u, visible=%s", layer->blend_key,
         255 - layer->opacity, layer->clipping != 0 ? "true" : "false", layer->flags,
         layer->visible ? "true" : "false");
  const std::uint32_t extra = ReadBlobMSBLong(image);
  if (EOFBlob(image) || !BlobHoldsBytes(image, extra))
  {
    ThrowException(exception, CorruptImageError, "NotAPSDImageFile", image->filename);
    return false;
  }
  // The mask, blending ranges and name lie inside the extra data; whatever
  // follows them is skipped up to its end.
  std::uint64_t left_over = extra;
  auto take = [&](std::uint64_t bytes)
  {
    if (bytes > left_over)
      return false;
    left_over -= bytes;
    return true;
  };
  auto read_extra = [&]
  {
    if (extra == 0)
      return true;
    LogPSD("    layer contains additional info");
    if (!take(4))
      return false;
    const std::uint32_t mask = ReadBlobMSBLong(image);
    if (!take(mask) || !SkipPSDBytes(image, mask) || !take(4))
      return false;
    const std::uint32_t ranges = ReadBlobMSBLong(image);
    LogPSD("      layer blending ranges: length=%lu", static_cast<unsigned long>(ranges));
    if (!take(ranges) || !SkipPSDBytes(image, ranges) || !take(1))
      return false;
    const unsigned length = static_cast<unsigned>(ReadBlobByte(image) & 0xff);
    if (!take(length))
      return false;
    char name[256];
    const std::size_t got = ReadBlob(image, length, name);
    layer->name.assign(name, got);
    LogPSD("      layer name: %s", layer->name.c_str());
    if (left_over > 0)
      LogPSD("      unsupported data: length=%lu", static_cast<unsigned long>(left_over));
    return SkipPSDBytes(image, left_over);
  };
  if (!read_extra())
  {
    ThrowException(exception, CorruptImageError, "NotAPSDImageFile", image->filename);
    return false;
  }
  return true;
}

// Makes the image of a layer record with its placement, operator and
// attributes; records why and answers false when it cannot be made.
bool MakePSDLayerImage(Image *image, LayerInfo *layer, ExceptionInfo *exception)
{
  LogPSD("    setting up new layer image");
  // The layer's planes follow the records: at least PackBits data for its
  // pixels. The clone has no blob to measure, so the check is made here.
  const std::uint64_t pixels = static_cast<std::uint64_t>(layer->page.width) * layer->page.height;
  if (!BlobHoldsBytes(image, pixels / (2 * kPackBitsRatio)))
  {
    ThrowException(exception, CorruptImageError, "InsufficientImageDataInFile", image->filename);
    return false;
  }
  layer->image.reset(CloneImage(image, layer->page.width, layer->page.height, true, exception));
  if (layer->image == nullptr)
    return false;
  Image *layer_image = layer->image.get();
  const bool alpha = std::any_of(layer->channels.begin(), layer->channels.end(),
                                 [](const LayerChannel &c) { return c.type == -1; });
  layer_image->matte = alpha || layer->opacity != 0;
  if (!CheckImageHeader(layer_image, 0, 0, "NegativeOrZeroImageSize", exception))
    return false;
  if (!SetImage(layer_image, FullyOpaque))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  layer_image->matte = alpha || layer->opacity != 0;
  layer_image->compose = layer->visible ? PSDKeyToCompose(layer->blend_key) : NoComposite;
  layer_image->page = layer->page;
  char text[MaxTextSize];
  FormatString(text, "%ld", layer->page.x);
  bool ok = SetImageAttribute(layer_image, "[layer-xpos]", text);
  FormatString(text, "%ld", layer->page.y);
  ok = SetImageAttribute(layer_image, "[layer-ypos]", text) && ok;
  FormatString(text, "%d", static_cast<int>(layer->opacity));
  ok = SetImageAttribute(layer_image, "[layer-opacity]", text) && ok;
  if (!layer->name.empty())
    ok = SetImageAttribute(layer_image, "[layer-name]", layer->name.c_str()) && ok;
  if (!ok)
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
  return ok;
}

// Reads the layer records and their channel data. Layers without area are
// read past and give no image. Records why and answers false on failure.
bool ReadPSDLayers(Image *image, unsigned depth, std::vector<LayerInfo> *layers,
                   ExceptionInfo *exception)
{
  (void)ReadBlobMSBLong(image); // layer info length
  int count = static_cast<std::int16_t>(ReadBlobMSBShort(image));
  if (count < 0)
  {
    LogPSD("  negative layer count corrected for");
    count = -count;
  }
  LogPSD("  image contains %d layers", count);
  // A record takes at least 34 bytes.
  if (EOFBlob(image) || !BlobHoldsBytes(image, 34ULL * count))
  {
    ThrowException(exception, CorruptImageError, "NotAPSDImageFile", image->filename);
    return false;
  }
  layers->resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; i++)
    if (!ReadPSDLayerRecord(image, i, &(*layers)[i], exception))
      return false;
  for (LayerInfo &layer : *layers)
    if (layer.page.width > 0 && layer.page.height > 0 &&
        !MakePSDLayerImage(image, &layer, exception))
    {
      LogPSD("  allocation of image for layer failed");
      return false;
    }
  LogPSD("  reading image data for layers");
  for (int i = 0; i < count; i++)
  {
    LayerInfo &layer = (*layers)[i];
    LogPSD("  reading data for layer %d", i);
    for (const LayerChannel &channel : layer.channels)
    {
      if (layer.image == nullptr)
      {
        if (!SkipPSDBytes(image, channel.size))
        {
          ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
          return false;
        }
        continue;
      }
      if (!ReadPSDLayerChannel(image, layer.image.get(), channel, depth, exception))
        return false;
    }
    if (layer.image != nullptr && layer.opacity != 0 &&
        !ApplyLayerOpacity(layer.image.get(), layer.opacity))
    {
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
      return false;
    }
  }
  return true;
}

// Reads the merged picture: a compression word, then every channel's plane
// in order, raw or as one PackBits stream after the row byte counts.
bool ReadPSDMergedImage(Image *image, unsigned channels, unsigned depth, ExceptionInfo *exception)
{
  LogPSD("  reading the precombined layer");
  const unsigned compression = ReadBlobMSBShort(image);
  if (EOFBlob(image))
  {
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
    return true;
  }
  if (compression > 1)
  {
    ThrowException(exception, CoderError,
                   compression <= 3 ? "ZipCompressionNotSupported" : "UnrecognizedImageCompression",
                   image->filename);
    return false;
  }
  std::size_t size;
  CoderBuffer<unsigned char> plane = AcquirePlane(image, depth, &size);
  if (plane == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  bool short_data = false;
  if (compression == 0)
  {
    for (unsigned i = 0; i < channels; i++)
    {
      const std::size_t got = ReadBlob(image, size, plane.get());
      if (got < size)
      {
        short_data = true;
        std::memset(plane.get() + got, 0, size - got);
      }
      if (!StorePSDPlane(image, static_cast<int>(i), plane.get(), depth, exception))
        return false;
      if (short_data)
        break;
    }
  }
  else
  {
    // The row byte counts are not needed: the packets are one stream that
    // may cross rows and planes.
    if (!SkipPSDBytes(image, 2ULL * channels * image->rows))
      short_data = true;
    const std::vector<unsigned char> packets =
        short_data ? std::vector<unsigned char>() : ReadPSDBlock(image, UINT64_MAX);
    std::span<const unsigned char> data(packets);
    bool overflow = false;
    for (unsigned i = 0; i < channels && !short_data; i++)
    {
      std::memset(plane.get(), 0, size);
      std::size_t stored = 0;
      const std::size_t used =
          DecodePSDPackBits(data, std::span<unsigned char>(plane.get(), size), &overflow, &stored);
      data = data.subspan(used);
      if (!StorePSDPlane(image, static_cast<int>(i), plane.get(), depth, exception))
        return false;
      // The data ended inside this plane (the last one too) or before the next.
      if (stored < size || (data.empty() && i + 1 < channels))
        short_data = true;
    }
    if (overflow)
      ThrowException(&image->exception, CorruptImageError, "TooMuchImageDataInFile",
                     image->filename);
  }
  if (short_data)
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  return true;
}
} // namespace

Image *ReadPSDImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
  {
    LogPSD("  OpenBlob failed");
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  }
  char signature[4] = {};
  const std::size_t got = ReadBlob(image, 4, signature);
  const unsigned version = ReadBlobMSBShort(image);
  if (got != 4 || LocaleNCompare(signature, "8BPS", 4) != 0 || version != 1)
  {
    LogPSD("  File signature was %.4s instead of '8BPS'", signature);
    return FailReader(exception, CorruptImageError, "NotAPSDImageFile", image);
  }
  unsigned char reserved[6];
  (void)ReadBlob(image, sizeof(reserved), reserved);
  const unsigned channels = ReadBlobMSBShort(image);
  const std::uint32_t rows = ReadBlobMSBLong(image);
  const std::uint32_t columns = ReadBlobMSBLong(image);
  const unsigned depth = ReadBlobMSBShort(image);
  const unsigned mode = ReadBlobMSBShort(image);
  if (EOFBlob(image) || channels == 0 || channels > 56)
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  LogPSD("  Image is %lu x %lu with channels=%u, depth=%u, mode=%s",
         static_cast<unsigned long>(columns), static_cast<unsigned long>(rows), channels, depth,
         ModeName(mode));
  // Samples are 8 or 16 bits, bitmap files 1 bit; 16-bit samples are scaled
  // to 8 bits.
  if ((mode == kBitmapMode) != (depth == 1) || (depth != 1 && depth != 8 && depth != 16))
    return FailReader(exception, CorruptImageError, "ImageDepthNotSupported", image);
  image->columns = columns;
  image->rows = rows;
  image->depth = 8;
  image->matte = channels >= 4;
  const bool gray = mode == kBitmapMode || mode == kGrayscaleMode || mode == kDuotoneMode;
  if (mode == kCMYKMode)
  {
    image->colorspace = CMYKColorspace;
    image->matte = channels >= 5;
  }
  if (gray || mode == kIndexedMode)
  {
    image->storage_class = PseudoClass;
    image->colors = 256;
    image->matte = channels >= 2;
  }
  // The smallest data a plane takes is PackBits at its best ratio.
  if (!CheckImageHeader(image, channels, kPackBitsRatio * (depth == 1 ? 8 : 1),
                        "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  if (gray && !AllocateImageColormap(image, 256))
  {
    LogPSD("  allocation of ImageColorMap failed");
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  image->matte = image->storage_class == PseudoClass ? channels >= 2 : image->matte;
  LogPSD(image->matte ? "  image has matte" : "  image has no matte");
  // Colour mode data: the colormap of an indexed file; other modes' data
  // (Duotone settings) are read past.
  const std::uint32_t colormap_length = ReadBlobMSBLong(image);
  if (EOFBlob(image) || !BlobHoldsBytes(image, colormap_length))
    return FailReader(exception, CorruptImageError, "NotAPSDImageFile", image);
  if (mode == kIndexedMode)
  {
    // Three planes of at most 256 entries each.
    if (colormap_length < 3 || colormap_length > kColormapBytes)
      return FailReader(exception, CorruptImageError, "NotAPSDImageFile", image);
    LogPSD("  reading colormap");
    const std::vector<unsigned char> data = ReadPSDBlock(image, colormap_length);
    const std::size_t entries = colormap_length / 3;
    if (data.size() != colormap_length)
      return FailReader(exception, CorruptImageError, "NotAPSDImageFile", image);
    if (!AllocateImageColormap(image, entries))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    for (std::size_t i = 0; i < entries; i++)
    {
      image->colormap[i].red = data[i];
      image->colormap[i].green = data[i + entries];
      image->colormap[i].blue = data[i + 2 * entries];
      image->colormap[i].opacity = FullyOpaque;
    }
  }
  else if (!SkipPSDBytes(image, colormap_length))
    return FailReader(exception, CorruptImageError, "NotAPSDImageFile", image);
  // Image resources, kept whole as the IPTC profile.
  const std::uint32_t resources_length = ReadBlobMSBLong(image);
  if (EOFBlob(image) || !BlobHoldsBytes(image, resources_length))
  {
    LogPSD("  image resources invalid");
    return FailReader(exception, CorruptImageError, "NotAPSDImageFile", image);
  }
  if (resources_length != 0)
  {
    LogPSD("  reading image resources (IPTC) - %lu bytes",
           static_cast<unsigned long>(resources_length));
    const std::vector<unsigned char> data = ReadPSDBlock(image, resources_length);
    if (data.size() != resources_length || data.size() < 4 ||
        LocaleNCompare(reinterpret_cast<const char *>(data.data()), "8BIM", 4) != 0)
    {
      LogPSD("  image resources invalid");
      return FailReader(exception, CorruptImageError, "NotAPSDImageFile", image);
    }
    auto *info = static_cast<unsigned char *>(AcquireMemory(data.size()));
    if (info == nullptr)
    {
      LogPSD("  allocation of resources/IPTC failed");
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    }
    std::memcpy(info, data.data(), data.size());
    ReleaseMemory(&image->iptc_profile.info);
    image->iptc_profile.info = info;
    image->iptc_profile.length = data.size();
    // The ICC profile among them is also the image's colour profile.
    std::span<const unsigned char> icc;
    (void)ForEachPSDResource(data,
                             [&](unsigned id, std::span<const unsigned char> bytes, auto)
                             {
                               if (id == kICCResource && icc.empty())
                                 icc = bytes;
                             });
    if (!icc.empty() &&
        !ProfileImage(image, "icc", const_cast<unsigned char *>(icc.data()), icc.size(), true))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  if (image_info->ping)
  {
    LogPSD("  pinging of image complete");
    return CloseReader(image);
  }
  if (!SetImage(image, FullyOpaque))
    return RefuseReader(exception, image);
  // Layer and mask information.
  std::uint64_t section_length = ReadBlobMSBLong(image);
  if (section_length == 8)
  {
    (void)ReadBlobMSBLong(image);
    section_length = ReadBlobMSBLong(image);
  }
  const SignedSize section_start = TellBlob(image);
  if (EOFBlob(image) || section_start < 0 || !BlobHoldsBytes(image, section_length))
    return FailReader(exception, CorruptImageError, "NotAPSDImageFile", image);
  std::vector<LayerInfo> layers;
  if (section_length != 0)
  {
    if (!ReadPSDLayers(image, depth, &layers, exception))
      return AbortReader(image);
    if (SeekBlob(image, section_start + static_cast<SignedSize>(section_length), SEEK_SET) < 0)
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  }
  else
    LogPSD("  image has no layers");
  if (!ReadPSDMergedImage(image, channels, depth, exception))
    return AbortReader(image);
  // The merged picture comes first, the layers follow in file order (bottom
  // layer first).
  if (!layers.empty())
    LogPSD("  putting layers into image list");
  Image *list = image;
  unsigned long scene = 1;
  for (LayerInfo &layer : layers)
    if (layer.image != nullptr)
    {
      layer.image->scene = scene++;
      AppendImageToList(&list, layer.image.release());
    }
  LogPSD("return");
  return CloseReader(image);
}

namespace
{
// The channels of a plane in the file's order: the channel type and the row
// layout that exports it.
struct PSDPlane
{
  int type;
  QuantumType quantum;
};

// The planes an image writes in a file of the given mode: alpha first, then
// the colour planes (channel types -1, 0, 1, 2, 3).
std::vector<PSDPlane> GetPSDPlanes(unsigned mode, bool alpha)
{
  std::vector<PSDPlane> planes;
  if (alpha)
    planes.push_back({-1, AlphaQuantum});
  if (mode == kIndexedMode)
    planes.push_back({0, IndexQuantum});
  else if (mode == kCMYKMode)
  {
    planes.push_back({0, CyanQuantum});
    planes.push_back({1, MagentaQuantum});
    planes.push_back({2, YellowQuantum});
    planes.push_back({3, BlackQuantum});
  }
  else
  {
    planes.push_back({0, RedQuantum});
    planes.push_back({1, GreenQuantum});
    planes.push_back({2, BlueQuantum});
  }
  return planes;
}

// Writes one plane of an image, row by row; CMYK samples are stored inverted
// as the format keeps them. False when a row cannot be read.
bool WritePSDPlane(Image *file_image, Image *image, std::span<unsigned char> row,
                   const PSDPlane &plane, bool cmyk)
{
  const std::size_t columns = image->columns;
  const bool invert = cmyk && plane.type >= 0;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    if (AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception) ==
        nullptr)
      return false;
    if (!ExportPixelQuantum(image, plane.quantum, row.data(), row.size()))
      return false;
    if (invert)
      for (std::size_t x = 0; x < columns; x++)
        row[x] = static_cast<unsigned char>(255 - row[x]);
    if (WriteBlob(file_image, columns, row.data()) != columns)
      return false;
  }
  return true;
}

// Writes every plane of an image in the order of GetPSDPlanes.
bool WritePSDChannels(Image *file_image, Image *image, std::span<unsigned char> row,
                      const std::vector<PSDPlane> &planes, bool cmyk, bool with_compression)
{
  for (const PSDPlane &plane : planes)
  {
    if (with_compression)
      WriteBlobMSBShort(file_image, 0);
    if (!WritePSDPlane(file_image, image, row, plane, cmyk))
      return false;
  }
  return true;
}

// The image resources a file is written with: those read from a PSD file
// (kept whole as the IPTC profile), with the colour profile as the ICC
// resource in place of the one they held.
std::vector<unsigned char> GetPSDResources(const Image *image)
{
  std::vector<unsigned char> resources;
  const ProfileInfo &kept = image->iptc_profile;
  const ProfileInfo &icc = image->color_profile;
  const bool with_icc = icc.length != 0 && icc.info != nullptr && icc.length <= UINT32_MAX - 16;
  if (kept.length >= 4 && kept.info != nullptr &&
      LocaleNCompare(reinterpret_cast<const char *>(kept.info), "8BIM", 4) == 0)
  {
    const std::span<const unsigned char> block(kept.info, kept.length);
    std::vector<unsigned char> others;
    const bool whole =
        ForEachPSDResource(block,
                           [&](unsigned id, auto, std::span<const unsigned char> resource)
                           {
                             if (!(with_icc && id == kICCResource))
                               others.insert(others.end(), resource.begin(), resource.end());
                           });
    // A block that is not made of whole resources is kept as it is.
    if (whole)
      resources = std::move(others);
    else
      resources.assign(block.begin(), block.end());
    // Each resource starts at an even offset.
    if (resources.size() % 2 != 0)
      resources.push_back(0);
  }
  if (with_icc)
  {
    const auto length = static_cast<std::uint32_t>(icc.length);
    // "8BIM", the id, an empty name padded to two bytes, the length.
    const unsigned char header[] = {'8', 'B', 'I', 'M', kICCResource >> 8, kICCResource & 0xFF,
                                    0,   0};
    resources.insert(resources.end(), std::begin(header), std::end(header));
    for (const int shift : {24, 16, 8, 0})
      resources.push_back(static_cast<unsigned char>(length >> shift));
    resources.insert(resources.end(), icc.info, icc.info + icc.length);
    if (icc.length % 2 != 0)
      resources.push_back(0);
  }
  return resources;
}

// The name field of a layer record: a length byte and the text (at most 255
// bytes), zero padded to a multiple of 4; returns its size.
std::size_t PSDLayerNameSize(const std::string &name)
{
  const std::size_t length = std::min<std::size_t>(name.size(), 255);
  return (length + 1 + 3) / 4 * 4;
}

void WritePSDLayerName(Image *image, const std::string &name)
{
  const std::size_t length = std::min<std::size_t>(name.size(), 255);
  WriteBlobByte(image, static_cast<long>(length));
  WriteBlob(image, length, name.data());
  for (std::size_t i = length + 1; i < PSDLayerNameSize(name); i++)
    WriteBlobByte(image, 0);
}

// The name a layer is written with: its "[layer-name]" attribute, else "L01",
// "L02" ... counting the unnamed layers.
std::string GetPSDLayerName(const Image *image, unsigned *unnamed)
{
  const ImageAttribute *attribute = GetImageAttribute(image, "[layer-name]");
  if (attribute != nullptr && attribute->value != nullptr)
    return attribute->value;
  char text[MaxTextSize];
  FormatString(text, "L%02u", ++*unnamed);
  return text;
}
} // namespace

bool WritePSDImage(const ImageInfo *image_info, Image *image)
{
  for (const Image *p = image; p != nullptr; p = p->next)
    if (p->columns > kMaximumSide || p->rows > kMaximumSide)
    {
      ThrowException(&image->exception, ImageError, "WidthOrHeightExceedsLimit", image->filename);
      return false;
    }
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  // The frames are converted to the file's colour mode and depth on copies.
  Image *copies = CloneWriterFrames(image, true);
  if (copies == nullptr)
  {
    CloseBlob(image);
    return false;
  }
  bool ok = true;
  auto fail = [&](ExceptionType severity, const char *reason)
  {
    ThrowException(&copies->exception, severity, reason, image->filename);
    ok = false;
  };
  const bool cmyk =
      image_info->colorspace == CMYKColorspace ||
      (image_info->colorspace == UndefinedColorspace && image->colorspace == CMYKColorspace);
  Image *first = copies;
  Image *layers = first->matte ? first : first->next;
  for (Image *p = copies; p != nullptr && ok; p = p->next)
  {
    p->depth = 8;
    if (!SetImageColorspace(p, cmyk ? CMYKColorspace : RGBColorspace))
      fail(ImageError, "UnableToTransformColorspace");
  }
  // A colormapped image alone is written indexed; layers are always written
  // in direct colour, so that every record of the file has the same planes.
  const bool indexed = ok && !cmyk && layers == nullptr && first->storage_class == PseudoClass &&
                       first->colors <= 256 && first->colormap != nullptr;
  const unsigned mode = cmyk ? kCMYKMode : indexed ? kIndexedMode : kRGBMode;
  // The merged picture is the first image: its colour planes, then its
  // transparency as an extra channel.
  std::vector<PSDPlane> merged_planes = GetPSDPlanes(mode, false);
  if (first->matte)
    merged_planes.push_back(GetPSDPlanes(mode, true).front());
  const auto channels = static_cast<unsigned>(merged_planes.size());
  std::vector<unsigned char> row(static_cast<std::size_t>(image->columns) + 1);
  // The layer section: records, then each layer's raw planes.
  std::uint64_t layer_length = 2;
  unsigned layer_count = 0;
  for (Image *p = layers; p != nullptr && ok; p = p->next)
  {
    const std::vector<PSDPlane> planes = GetPSDPlanes(mode, p->matte != 0);
    unsigned unnamed = 0;
    const std::string name = GetPSDLayerName(p, &unnamed);
    const std::uint64_t plane = static_cast<std::uint64_t>(p->columns) * p->rows;
    layer_length += 16 + 2 + 6 * planes.size() + 4 + 4 + 4 + 4 + 8 + PSDLayerNameSize(name) +
                    planes.size() * (2 + plane);
    layer_count++;
    row.resize(std::max<std::size_t>(row.size(), p->columns + 1));
  }
  const std::vector<unsigned char> resources = GetPSDResources(first);
  if (layer_length + 12 > UINT32_MAX || layer_count > 32767 || resources.size() > UINT32_MAX)
    fail(ImageError, "WidthOrHeightExceedsLimit");
  if (!ok)
  {
    DestroyWriterFrames(copies, image);
    CloseBlob(image);
    return false;
  }
  WriteBlob(image, 4, "8BPS");
  WriteBlobMSBShort(image, 1);
  const unsigned char reserved[6] = {};
  WriteBlob(image, sizeof(reserved), reserved);
  WriteBlobMSBShort(image, channels);
  WriteBlobMSBLong(image, first->rows);
  WriteBlobMSBLong(image, first->columns);
  WriteBlobMSBShort(image, 8);
  WriteBlobMSBShort(image, mode);
  if (indexed)
  {
    unsigned char colormap[kColormapBytes] = {};
    for (unsigned i = 0; i < first->colors; i++)
    {
      colormap[i] = first->colormap[i].red;
      colormap[i + 256] = first->colormap[i].green;
      colormap[i + 512] = first->colormap[i].blue;
    }
    WriteBlobMSBLong(image, kColormapBytes);
    WriteBlob(image, sizeof(colormap), colormap);
  }
  else
    WriteBlobMSBLong(image, 0);
  WriteBlobMSBLong(image, static_cast<std::uint32_t>(resources.size()));
  WriteBlob(image, resources.size(), resources.data());
  if (layer_count == 0)
    WriteBlobMSBLong(image, 0);
  else
  {
    const std::uint64_t padded = (layer_length + 1) / 2 * 2;
    WriteBlobMSBLong(image, static_cast<unsigned long>(padded + 8));
    WriteBlobMSBLong(image, static_cast<unsigned long>(padded));
    WriteBlobMSBShort(image, layer_count);
    unsigned unnamed = 0;
    for (Image *p = layers; p != nullptr; p = p->next)
    {
      const std::vector<PSDPlane> planes = GetPSDPlanes(mode, p->matte != 0);
      const std::string name = GetPSDLayerName(p, &unnamed);
      WriteBlobMSBLong(image, static_cast<std::uint32_t>(p->page.y));
      WriteBlobMSBLong(image, static_cast<std::uint32_t>(p->page.x));
      WriteBlobMSBLong(image, static_cast<std::uint32_t>(p->page.y + static_cast<long>(p->rows)));
      WriteBlobMSBLong(image,
                       static_cast<std::uint32_t>(p->page.x + static_cast<long>(p->columns)));
      WriteBlobMSBShort(image, planes.size());
      for (const PSDPlane &plane : planes)
      {
        WriteBlobMSBShort(image, static_cast<std::uint16_t>(plane.type));
        WriteBlobMSBLong(image, static_cast<unsigned long>(p->columns * p->rows + 2));
      }
      WriteBlob(image, 4, "8BIM");
      WriteBlob(image, 4, ComposeToPSDKey(p->compose));
      WriteBlobByte(image, 255); // opacity: the pixels carry the alpha
      WriteBlobByte(image, 0);   // clipping
      // Flags: transparency protected, and hidden for a layer that is not composed.
      WriteBlobByte(image, p->compose == NoComposite ? 3 : 1);
      WriteBlobByte(image, 0);
      WriteBlobMSBLong(image, 8 + PSDLayerNameSize(name));
      WriteBlobMSBLong(image, 0); // mask
      WriteBlobMSBLong(image, 0); // blending ranges
      WritePSDLayerName(image, name);
    }
    for (Image *p = layers; p != nullptr && ok; p = p->next)
      if (!WritePSDChannels(image, p, row, GetPSDPlanes(mode, p->matte != 0), cmyk, true))
        fail(CorruptImageError, "UnableToWriteImageData");
    if (ok && layer_length % 2 != 0)
      WriteBlobByte(image, 0);
    WriteBlobMSBLong(image, 0); // global layer mask
  }
  if (ok)
  {
    WriteBlobMSBShort(image, 0);
    if (!WritePSDChannels(image, first, row, merged_planes, cmyk, false))
      fail(CorruptImageError, "UnableToWriteImageData");
  }
  DestroyWriterFrames(copies, image);
  CloseBlob(image);
  return ok;
}

namespace
{
// The "8BPS" signature.
bool IsPSD(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 4 && LocaleNCompare(text, "8BPS", 4) == 0;
}

const FormatRow format_rows[] = {
    {.tag = "PSD",
     .description = "Adobe Photoshop bitmap",
     .decoder = ReadPSDImage,
     .encoder = WritePSDImage,
     .magic = IsPSD,
     .seekable_stream = true},
};
} // namespace

void RegisterPSDImage()
{
  RegisterFormatRows("PSD", format_rows);
}

void UnregisterPSDImage()
{
  UnregisterFormatRows(format_rows);
}
