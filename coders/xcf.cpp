// GIMP XCF reader: the image header and properties, the layer list, and for
// each layer a hierarchy whose first level holds 64x64 tiles, raw or
// run-length encoded. The result is a canvas with the bottom layer on it,
// followed by the other layers as images placed by their offsets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/composite.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/quantize.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
constexpr unsigned kTileSide = 64;

// The least data a picture takes: the 4-byte offset of each of its tiles.
constexpr std::uint64_t kTileOffsetBytes = 4;
constexpr std::uint64_t kTilePixels = kTileSide * kTileSide;

// Base types of the image header.
constexpr unsigned kRGBType = 0;
constexpr unsigned kGrayType = 1;
constexpr unsigned kIndexedType = 2;

// Tile compression of the image's compression property.
constexpr unsigned kNoCompression = 0;
constexpr unsigned kRLECompression = 1;
constexpr unsigned kZlibCompression = 2;

// The state of one document while it is read.
struct XCFDocInfo
{
  unsigned long width = 0, height = 0;
  unsigned base_type = 0;
  unsigned bytes_per_pixel = 0;
  unsigned compression = kNoCompression;
};

// The state of one layer while it is read.
struct XCFLayerInfo
{
  unsigned long width = 0, height = 0;
  unsigned type = 0;
  unsigned opacity = 255; // 255 opaque
  bool visible = true;
  long offset_x = 0, offset_y = 0;
  unsigned mode = 0;
  ImagePtr image;
};

bool SkipXCFBytes(Image *image, std::uint64_t count)
{
  if (!BlobHoldsBytes(image, count))
    return false;
  return count == 0 || SeekBlob(image, static_cast<SignedSize>(count), SEEK_CUR) >= 0;
}

// Moves to an offset from the start of the file; false past the data's end.
bool SeekXCF(Image *image, std::uint64_t offset)
{
  const SignedSize size = GetBlobSize(image);
  if (size > 0 && offset >= static_cast<std::uint64_t>(size))
    return false;
  return SeekBlob(image, static_cast<SignedSize>(offset), SEEK_SET) >= 0;
}

// A length-prefixed string; false at the end of the data.
bool ReadXCFString(Image *image, std::string *text)
{
  const std::uint32_t length = ReadBlobMSBLong(image);
  if (EOFBlob(image) || !BlobHoldsBytes(image, length))
    return false;
  text->resize(length);
  if (ReadBlob(image, length, text->data()) != length)
    return false;
  // The stored text ends with a NUL of its own.
  const std::size_t end = text->find('\0');
  if (end != std::string::npos)
    text->resize(end);
  return true;
}

// The compose operator of a GIMP layer mode.
CompositeOperator XCFModeToCompose(unsigned mode)
{
  switch (mode)
  {
  case 1:
    return DissolveComposite;
  case 3:
    return MultiplyComposite;
  case 4:
    return ScreenComposite;
  case 5:
    return OverlayComposite;
  case 6:
    return DifferenceComposite;
  case 7:
    return AddComposite;
  case 8:
    return SubtractComposite;
  case 9:
    return DarkenComposite;
  case 10:
    return LightenComposite;
  case 11:
    return HueComposite;
  case 12:
    return SaturateComposite;
  case 13:
    return ColorizeComposite;
  default:
    return OverComposite;
  }
}

// The pixels of a tile from its planes: the first is gray or red, then
// green and blue; the last of two or four planes is alpha, scaled by the
// layer's opacity.
void XCFPlanesToPixels(const XCFDocInfo &doc, const XCFLayerInfo &layer,
                       std::span<const unsigned char> samples, std::size_t count,
                       std::span<PixelPacket> pixels)
{
  const unsigned bpp = doc.bytes_per_pixel;
  const bool alpha = bpp == 2 || bpp == 4;
  for (std::size_t i = 0; i < count; i++)
  {
    const unsigned char *s = samples.data() + i * bpp;
    PixelPacket &q = pixels[i];
    q.red = s[0];
    q.green = bpp >= 3 ? s[1] : s[0];
    q.blue = bpp >= 3 ? s[2] : s[0];
    const unsigned a = alpha ? s[bpp - 1] : 255U;
    q.opacity = static_cast<Quantum>(255U - a * layer.opacity / 255U);
  }
}

// Raw tile: pixels of bytes_per_pixel samples each, for as many pixels as
// the data cover.
std::size_t LoadXCFRawTile(const XCFDocInfo &doc, std::span<const unsigned char> data,
                           std::size_t count, std::vector<unsigned char> *samples)
{
  const std::size_t pixels = std::min(count, data.size() / doc.bytes_per_pixel);
  std::memcpy(samples->data(), data.data(), pixels * doc.bytes_per_pixel);
  return pixels;
}

// Run-length tile: each plane in turn as runs of literal or repeated bytes.
// False when a run passes the plane's end or the data's end.
bool LoadXCFRLETile(const XCFDocInfo &doc, std::span<const unsigned char> data, std::size_t count,
                    std::vector<unsigned char> *samples)
{
  const unsigned bpp = doc.bytes_per_pixel;
  std::size_t i = 0;
  for (unsigned plane = 0; plane < bpp; plane++)
  {
    std::size_t done = 0;
    while (done < count)
    {
      if (i >= data.size())
        return false;
      unsigned header = data[i++];
      std::size_t length;
      const bool literal = header >= 128;
      if (header == 128 || header == 127)
      {
        if (i + 2 > data.size())
          return false;
        length = static_cast<std::size_t>(data[i] << 8 | data[i + 1]);
        i += 2;
      }
      else
        length = literal ? 256 - header : header + 1;
      if (length > count - done)
        return false;
      if (literal)
      {
        if (length > data.size() - i)
          return false;
        for (std::size_t k = 0; k < length; k++)
          (*samples)[(done + k) * bpp + plane] = data[i + k];
        i += length;
      }
      else
      {
        if (i >= data.size())
          return false;
        const unsigned char value = data[i++];
        for (std::size_t k = 0; k < length; k++)
          (*samples)[(done + k) * bpp + plane] = value;
      }
      done += length;
    }
  }
  return true;
}

// Reads the tiles of a level into the layer image. Records why and answers
// false on failure.
bool ReadXCFLevel(Image *image, const XCFDocInfo &doc, XCFLayerInfo *layer,
                  ExceptionInfo *exception)
{
  const std::uint32_t width = ReadBlobMSBLong(image);
  const std::uint32_t height = ReadBlobMSBLong(image);
  std::uint32_t offset = ReadBlobMSBLong(image);
  if (EOFBlob(image))
  {
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
    return false;
  }
  if (offset == 0)
    return true;
  Image *layer_image = layer->image.get();
  // The tile grid covers the layer.
  if (width != layer_image->columns || height != layer_image->rows)
  {
    ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
    return false;
  }
  const unsigned long tile_columns = (width + kTileSide - 1) / kTileSide;
  const unsigned long tile_rows = (height + kTileSide - 1) / kTileSide;
  const unsigned bpp = doc.bytes_per_pixel;
  // A tile's data are at most its raw size, or for runs a header per byte
  // and a count.
  const std::size_t tile_limit = 2 * static_cast<std::size_t>(kTileSide) * kTileSide * bpp + 16;
  std::vector<unsigned char> data, samples(static_cast<std::size_t>(kTileSide) * kTileSide * bpp);
  std::vector<PixelPacket> pixels(static_cast<std::size_t>(kTileSide) * kTileSide);
  // Tiles are stored one after another: each tile's data start after the
  // previous tile's start, so every tile is read from data of its own and
  // the work stays bounded by the file's size.
  std::uint32_t previous = 0;
  for (unsigned long row = 0; row < tile_rows; row++)
    for (unsigned long column = 0; column < tile_columns; column++)
    {
      if (offset == 0)
      {
        ThrowException(exception, FileOpenError, "NotEnoughTiles", image->filename);
        return false;
      }
      if (offset <= previous)
      {
        ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
        return false;
      }
      previous = offset;
      const std::uint32_t next = ReadBlobMSBLong(image);
      const SignedSize position = TellBlob(image);
      std::size_t length = tile_limit;
      if (next > offset)
        length = std::min<std::size_t>(length, next - offset);
      if (!SeekXCF(image, offset))
      {
        ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
        return false;
      }
      data.resize(length);
      data.resize(ReadBlob(image, length, data.data()));
      const unsigned long tile_width =
          column + 1 < tile_columns ? kTileSide : width - column * kTileSide;
      const unsigned long tile_height = row + 1 < tile_rows ? kTileSide : height - row * kTileSide;
      const std::size_t count = tile_width * tile_height;
      std::fill(samples.begin(), samples.end(), 0);
      std::size_t decoded = count;
      if (doc.compression == kNoCompression)
        decoded = LoadXCFRawTile(doc, data, count, &samples);
      else if (doc.compression == kRLECompression)
      {
        if (!LoadXCFRLETile(doc, data, count, &samples))
        {
          ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
          return false;
        }
      }
      else
      {
        ThrowException(exception, CoderError,
                       doc.compression == kZlibCompression ? "ZipCompressionNotSupported"
                                                           : "FractalCompressionNotSupported",
                       image->filename);
        return false;
      }
      PixelPacket *q = GetImagePixels(layer_image, static_cast<long>(column * kTileSide),
                                      static_cast<long>(row * kTileSide), tile_width, tile_height);
      if (q == nullptr)
      {
        ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
        return false;
      }
      XCFPlanesToPixels(doc, *layer, samples, decoded, std::span<PixelPacket>(q, count));
      if (!SyncImagePixels(layer_image))
      {
        ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
        return false;
      }
      if (position < 0 || SeekBlob(image, position, SEEK_SET) < 0)
      {
        ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
        return false;
      }
      offset = next;
    }
  if (offset != 0)
  {
    ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
    return false;
  }
  return true;
}

// Reads the hierarchy of a layer: its bytes per pixel and its first level.
bool ReadXCFHierarchy(Image *image, XCFDocInfo *doc, XCFLayerInfo *layer, ExceptionInfo *exception)
{
  (void)ReadBlobMSBLong(image); // width
  (void)ReadBlobMSBLong(image); // height
  doc->bytes_per_pixel = ReadBlobMSBLong(image);
  const std::uint32_t level = ReadBlobMSBLong(image);
  const bool valid = doc->base_type == kGrayType
                         ? doc->bytes_per_pixel == 1 || doc->bytes_per_pixel == 2
                         : doc->bytes_per_pixel == 3 || doc->bytes_per_pixel == 4;
  if (EOFBlob(image) || !valid || !SeekXCF(image, level))
  {
    ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
    return false;
  }
  return ReadXCFLevel(image, *doc, layer, exception);
}

// Reads one layer at the blob's position into layer. Records why and answers
// false on failure.
bool ReadXCFLayer(Image *image, XCFDocInfo *doc, XCFLayerInfo *layer, ExceptionInfo *exception)
{
  layer->width = ReadBlobMSBLong(image);
  layer->height = ReadBlobMSBLong(image);
  layer->type = ReadBlobMSBLong(image);
  std::string name;
  if (EOFBlob(image) || !ReadXCFString(image, &name))
  {
    ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
    return false;
  }
  // The clone has no blob to measure the data left by: the check is made here.
  const std::uint64_t pixels = static_cast<std::uint64_t>(layer->width) * layer->height;
  if (!BlobHoldsBytes(image, pixels * kTileOffsetBytes / kTilePixels))
  {
    ThrowException(exception, CorruptImageError, "InsufficientImageDataInFile", image->filename);
    return false;
  }
  layer->image.reset(CloneImage(image, layer->width, layer->height, true, exception));
  if (layer->image == nullptr)
    return false;
  if (!CheckImageHeader(layer->image.get(), 0, 0, "CorruptXCFImage", exception))
    return false;
  for (;;)
  {
    const std::uint32_t type = ReadBlobMSBLong(image);
    const std::uint32_t size = ReadBlobMSBLong(image);
    if (EOFBlob(image))
    {
      ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
      return false;
    }
    if (type == 0)
      break;
    std::uint64_t skip = size;
    switch (type)
    {
    case 6:  // opacity
    case 7:  // mode
    case 8:  // visible
    case 15: // offsets
    {
      if (size < 4 || (type == 15 && size < 8))
        break;
      const std::uint32_t value = ReadBlobMSBLong(image);
      skip -= 4;
      if (type == 6)
        layer->opacity = std::min<std::uint32_t>(value, 255);
      else if (type == 7)
        layer->mode = value;
      else if (type == 8)
        layer->visible = value != 0;
      else
      {
        layer->offset_x = static_cast<std::int32_t>(value);
        layer->offset_y = static_cast<std::int32_t>(ReadBlobMSBLong(image));
        skip -= 4;
      }
      break;
    }
    default:
      break;
    }
    if (!SkipXCFBytes(image, skip))
    {
      ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
      return false;
    }
  }
  Image *layer_image = layer->image.get();
  if (!SetImage(layer_image, static_cast<Quantum>(255 - layer->opacity)))
  {
    // The fill stops at the time limit as well as when memory runs out.
    if (!CheckTimeLimit(exception, image->filename))
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  layer_image->matte = 1;
  layer_image->compose = layer->visible ? XCFModeToCompose(layer->mode) : NoComposite;
  const std::uint32_t hierarchy = ReadBlobMSBLong(image);
  (void)ReadBlobMSBLong(image); // the mask is not read
  if (EOFBlob(image) || !SeekXCF(image, hierarchy))
  {
    ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
    return false;
  }
  return ReadXCFHierarchy(image, doc, layer, exception);
}
} // namespace

Image *ReadXCFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  char magic[14];
  if (ReadBlob(image, sizeof(magic), magic) != sizeof(magic) ||
      LocaleNCompare(magic, "gimp xcf", 8) != 0)
    return FailReader(exception, CorruptImageError, "NotAXCFImageFile", image);
  // "file" and "v001" to "v003" keep the layout read here; later versions
  // add a precision field and wider offsets.
  if (magic[13] != '\0' ||
      (std::memcmp(magic + 9, "file", 4) != 0 && std::memcmp(magic + 9, "v001", 4) != 0 &&
       std::memcmp(magic + 9, "v002", 4) != 0 && std::memcmp(magic + 9, "v003", 4) != 0))
    return FailReader(exception, CoderError, "UnsupportedXCFVersion", image);
  XCFDocInfo doc;
  doc.width = ReadBlobMSBLong(image);
  doc.height = ReadBlobMSBLong(image);
  doc.base_type = ReadBlobMSBLong(image);
  if (EOFBlob(image))
    return FailReader(exception, CorruptImageError, "NotAXCFImageFile", image);
  if (doc.base_type == kIndexedType)
    return FailReader(exception, CoderError, "ColormapTypeNotSupported", image);
  if (doc.base_type != kRGBType && doc.base_type != kGrayType)
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  image->columns = doc.width;
  image->rows = doc.height;
  image->depth = 8;
  image->storage_class = DirectClass;
  image->colorspace = doc.base_type == kGrayType ? GRAYColorspace : RGBColorspace;
  if (!CheckImageHeader(image, kTileOffsetBytes, kTilePixels, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  // Image properties up to the end marker.
  for (;;)
  {
    const std::uint32_t type = ReadBlobMSBLong(image);
    const std::uint32_t size = ReadBlobMSBLong(image);
    if (EOFBlob(image))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    if (type == 0)
      break;
    std::uint64_t skip = size;
    if (type == 17 && size >= 1)
    {
      doc.compression = static_cast<unsigned>(ReadBlobByte(image) & 0xff);
      skip--;
      if (doc.compression > 3)
        return FailReader(exception, CorruptImageError, "CompressionNotValid", image);
    }
    if (!SkipXCFBytes(image, skip))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  }
  if (image_info->ping)
    return CloseReader(image);
  if (!SetImage(image, FullyOpaque))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  image->matte = 1;
  // The layer offsets, top layer first, up to a 0.
  std::vector<std::uint32_t> offsets;
  for (;;)
  {
    const std::uint32_t offset = ReadBlobMSBLong(image);
    if (EOFBlob(image))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
    if (offset == 0)
      break;
    offsets.push_back(offset);
  }
  // Each layer becomes a frame: its records are asked of the working memory
  // before it is made, and the layers share the read's time limit, so offsets
  // that name one tiny layer many times stop at the bound like large layers.
  std::vector<XCFLayerInfo> layers;
  for (const std::uint32_t offset : offsets)
  {
    if (!FrameRecordFits(image->filename, exception) || CheckTimeLimit(exception, image->filename))
      return AbortReader(image);
    layers.emplace_back();
    if (!SeekXCF(image, offset) || !ReadXCFLayer(image, &doc, &layers.back(), exception))
    {
      if (exception->severity == UndefinedException)
        ThrowException(exception, CorruptImageError, "CorruptXCFImage", image->filename);
      return AbortReader(image);
    }
  }
  if (!layers.empty())
  {
    // The last layer is the bottom one: it goes onto the canvas, over the
    // background when it is the only layer.
    XCFLayerInfo &bottom = layers.back();
    if (!CompositeImage(image, layers.size() == 1 ? OverComposite : CopyComposite,
                        bottom.image.get(), bottom.offset_x, bottom.offset_y))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    layers.pop_back();
    // Appended after the last one, so that linking many layers stays linear.
    Image *last = image;
    unsigned long scene = 1;
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer)
    {
      Image *layer_image = layer->image.release();
      layer_image->page.width = layer_image->columns;
      layer_image->page.height = layer_image->rows;
      layer_image->page.x = layer->offset_x;
      layer_image->page.y = layer->offset_y;
      layer_image->scene = scene++;
      AppendImageToList(&last, layer_image);
      last = layer_image;
    }
  }
  if (doc.base_type == kGrayType)
  {
    QuantizeInfo quantize_info;
    GetQuantizeInfo(&quantize_info);
    quantize_info.colorspace = GRAYColorspace;
    for (Image *p = image; p != nullptr; p = p->next)
      if (!QuantizeImage(&quantize_info, p))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  return CloseReader(image);
}

namespace
{
// The "gimp xcf" file type.
bool IsXCF(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 7 && LocaleNCompare(text, "gimp xcf", 8) == 0;
}

const FormatRow format_rows[] = {
    {.tag = "XCF",
     .description = "GIMP image",
     .decoder = ReadXCFImage,
     .magic = IsXCF,
     .seekable_stream = true},
};
} // namespace

void RegisterXCFImage()
{
  RegisterFormatRows("XCF", format_rows);
}

void UnregisterXCFImage()
{
  UnregisterFormatRows(format_rows);
}
