// The QIFF codec's shared pieces (row packing at each depth, the header keys)
// and the persistent cache format (QPC), whose header is QIFF's with a few
// keys of its own and whose pixels stay in a companion file.
#include "coders/qiff_codec.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/qiff_private.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/cache_persist.h"
#include "quarle/color.h"
#include "quarle/geometry.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

using namespace qiff_detail;

namespace
{
template <int W> inline std::uint32_t GetValue(const unsigned char *p)
{
  std::uint32_t value = 0;
  for (int i = 0; i < W; i++)
    value = (value << 8) | p[i];
  return value;
}

template <int W> inline Quantum GetSample(const unsigned char *p)
{
  if constexpr (W == 1)
    return p[0];
  else if constexpr (W == 2)
    return ScaleShortToQuantum(GetValue<2>(p));
  else
    return ScaleLongToQuantum(GetValue<4>(p));
}

// Packs one row of pixels (and indexes) in the layout; returns the bytes.
template <int W>
std::size_t PackRow(Layout layout, const PixelPacket *p, const IndexPacket *indexes,
                    std::size_t columns, unsigned char *pixels)
{
  unsigned char *q = pixels;
  switch (layout)
  {
  case Layout::Index:
    for (std::size_t x = 0; x < columns; x++)
      q = PutIndex<W>(q, indexes[x]);
    break;
  case Layout::IndexAlpha:
    for (std::size_t x = 0; x < columns; x++)
    {
      q = PutIndex<W>(q, indexes[x]);
      q = PutSample<W>(q, MaxSample - p[x].opacity);
    }
    break;
  case Layout::RGB:
    if constexpr (W == 1)
    {
      ExportRGBRow(p, columns, q);
      q += 3 * columns;
    }
    else
      for (std::size_t x = 0; x < columns; x++)
      {
        q = PutSample<W>(q, p[x].red);
        q = PutSample<W>(q, p[x].green);
        q = PutSample<W>(q, p[x].blue);
      }
    break;
  case Layout::RGBA:
  case Layout::CMYK:
  case Layout::CMYKA:
    for (std::size_t x = 0; x < columns; x++)
    {
      q = PutSample<W>(q, p[x].red);
      q = PutSample<W>(q, p[x].green);
      q = PutSample<W>(q, p[x].blue);
      // RGBA: alpha; CMYK keeps black in the opacity sample and its own
      // alpha in the index.
      q = PutSample<W>(q, layout == Layout::RGBA ? MaxSample - p[x].opacity : p[x].opacity);
      if (layout == Layout::CMYKA)
        q = PutSample<W>(q, MaxSample - indexes[x]);
    }
    break;
  }
  return static_cast<std::size_t>(q - pixels);
}

// Stores one packed row into the pixels (and indexes).
template <int W>
void UnpackRow(Layout layout, const unsigned char *p, std::size_t columns, const Image *image,
               PixelPacket *q, IndexPacket *indexes, ExceptionInfo *exception)
{
  switch (layout)
  {
  case Layout::Index:
  case Layout::IndexAlpha:
    for (std::size_t x = 0; x < columns; x++)
    {
      const IndexPacket index = ConstrainColormapIndex(image, GetValue<W>(p), exception);
      p += W;
      indexes[x] = index;
      q[x] = image->colormap[index];
      if (layout == Layout::IndexAlpha)
      {
        q[x].opacity = MaxSample - GetSample<W>(p);
        p += W;
      }
    }
    break;
  case Layout::RGB:
    if constexpr (W == 1)
      ImportRGBRow(p, columns, q);
    else
      for (std::size_t x = 0; x < columns; x++, p += 3 * W)
        q[x] =
            PixelPacket{GetSample<W>(p + 2 * W), GetSample<W>(p + W), GetSample<W>(p), FullyOpaque};
    break;
  case Layout::RGBA:
    for (std::size_t x = 0; x < columns; x++, p += 4 * W)
      q[x] = PixelPacket{GetSample<W>(p + 2 * W), GetSample<W>(p + W), GetSample<W>(p),
                         static_cast<Quantum>(MaxSample - GetSample<W>(p + 3 * W))};
    break;
  case Layout::CMYK:
  case Layout::CMYKA:
    for (std::size_t x = 0; x < columns; x++)
    {
      q[x] = PixelPacket{GetSample<W>(p + 2 * W), GetSample<W>(p + W), GetSample<W>(p),
                         GetSample<W>(p + 3 * W)};
      p += 4 * W;
      if (layout == Layout::CMYKA)
      {
        indexes[x] = MaxSample - GetSample<W>(p);
        p += W;
      }
    }
    break;
  }
}

// Keys the reader takes as image fields rather than attributes.
constexpr const char *kReservedKeys[] = {"background-color",
                                         "blue-primary",
                                         "border-color",
                                         "class",
                                         "colors",
                                         "colorspace",
                                         "columns",
                                         "compression",
                                         "delay",
                                         "depth",
                                         "dispose",
                                         "gamma",
                                         "green-primary",
                                         "id",
                                         "iterations",
                                         "matte",
                                         "matte-color",
                                         "montage",
                                         "opaque",
                                         "page",
                                         "red-primary",
                                         "rendering-intent",
                                         "resolution",
                                         "rows",
                                         "scene",
                                         "units",
                                         "version",
                                         "white-point"};

// Keys only the QPC header gives a meaning.
constexpr const char *kCacheKeys[] = {"error", "maximum-error", "mean-error", "quantum-depth"};

bool IsReservedKey(const char *key, Dialect dialect)
{
  if (dialect == Dialect::QPC)
    for (const char *reserved : kCacheKeys)
      if (LocaleCompare(key, reserved) == 0)
        return true;
  if (LocaleNCompare(key, "profile-", 8) == 0)
    return true;
  for (const char *reserved : kReservedKeys)
    if (LocaleCompare(key, reserved) == 0)
      return true;
  return false;
}
} // namespace

namespace qiff_detail
{
std::size_t SamplesOf(Layout layout)
{
  switch (layout)
  {
  case Layout::Index:
    return 1;
  case Layout::IndexAlpha:
    return 2;
  case Layout::RGB:
    return 3;
  case Layout::RGBA:
  case Layout::CMYK:
    return 4;
  case Layout::CMYKA:
    return 5;
  }
  return 3;
}

Layout LayoutOf(const Image *image)
{
  if (image->storage_class == PseudoClass)
    return image->matte ? Layout::IndexAlpha : Layout::Index;
  if (image->colorspace == CMYKColorspace)
    return image->matte ? Layout::CMYKA : Layout::CMYK;
  return image->matte ? Layout::RGBA : Layout::RGB;
}

std::size_t PackRowAtDepth(unsigned int depth, Layout layout, const PixelPacket *p,
                           const IndexPacket *indexes, std::size_t columns, unsigned char *q)
{
  if (depth == 16)
    return PackRow<2>(layout, p, indexes, columns, q);
  if (depth == 32)
    return PackRow<4>(layout, p, indexes, columns, q);
  return PackRow<1>(layout, p, indexes, columns, q);
}

void UnpackRowAtDepth(unsigned int depth, Layout layout, const unsigned char *p,
                      std::size_t columns, const Image *image, PixelPacket *q, IndexPacket *indexes,
                      ExceptionInfo *exception)
{
  if (depth == 16)
    UnpackRow<2>(layout, p, columns, image, q, indexes, exception);
  else if (depth == 32)
    UnpackRow<4>(layout, p, columns, image, q, indexes, exception);
  else
    UnpackRow<1>(layout, p, columns, image, q, indexes, exception);
}

bool IsSupportedDepth(unsigned long depth)
{
  return depth == 8 || depth == 16 || depth == 32;
}

// The size of the compressed-data buffer of a frame: one row of packets plus
// 1% and a margin for the compressor's framing. False when it overflows.
bool CompressedBufferSize(std::size_t row_bytes, std::size_t margin, std::size_t *size)
{
  std::size_t extra;
  return CheckedAdd(row_bytes / 100 + 1, margin, &extra) && CheckedAdd(row_bytes, extra, size);
}

// True when the reader gets the key back as written: a letter or digit, then
// letters, digits and '-', and not one of the keys the header itself uses.
bool IsWritableKey(const char *key, Dialect dialect)
{
  if (key == nullptr || !std::isalnum(static_cast<unsigned char>(key[0])))
    return false;
  for (const char *p = key; *p != '\0'; p++)
    if (!IsKeyCharacter(static_cast<unsigned char>(*p)))
      return false;
  return !IsReservedKey(key, dialect);
}
} // namespace qiff_detail

// ---------------------------------------------------------------------------
// The persistent cache format.

namespace
{
// The name of the pixel file: the header file's name with its extension
// replaced by "cache". Only a file name the caller gave has one: memory,
// standard input or output and a temporary copy of the data have none (an
// empty answer), as a name derived from them would be a file in the current
// or temporary folder that nobody named.
std::string CachePixelFilename(const ImageInfo *image_info, const char *filename)
{
  const std::string name = filename;
  if (name.empty() || name == "-" || image_info->temporary)
    return std::string();
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                               ? name.substr(0, dot)
                               : name;
  return stem + ".cache";
}
} // namespace

bool IsQPC(const unsigned char *magic, const std::size_t length)
{
  return length >= 14 &&
         LocaleNCompare(reinterpret_cast<const char *>(magic), "id=QuarleCache", 14) == 0;
}

Image *ReadQPCImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  const std::string pixel_file = CachePixelFilename(image_info, image->filename);
  int c = ReadBlobByte(image);
  if (c == EOF)
  {
    CloseBlob(image);
    DestroyImage(image);
    return nullptr;
  }
  ReadState state;
  state.dialect = Dialect::QPC;
  SignedSize offset = 0;
  for (;;)
  {
    FrameHeader header;
    state.quantum_depth = 8;
    image->depth = 8;
    image->compression = NoCompression;
    image->colors = 0;
    ReadHeader(image, &c, &header, &state, exception);
    if (!header.terminated)
      return EndWithTruncatedFrame(image, "UnexpectedEndOfFile", exception);
    if (state.id != "QuarleCache" || image->storage_class == UndefinedClass ||
        image->compression == UndefinedCompression || image->columns == 0 || image->rows == 0)
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    if (state.quantum_depth != SampleDepth)
      return FailReader(exception, CacheError, "InconsistentPersistentCacheDepth", image);
    if (image->storage_class == PseudoClass && header.colors > 256)
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    image->depth = static_cast<unsigned int>(std::min<unsigned long>(header.depth, 32));
    if (image->storage_class == PseudoClass)
      image->colors = static_cast<unsigned int>(header.colors);
    bool truncated = false;
    if (const char *reason = ReadFrameExtras(image, header, Dialect::QPC, &truncated))
    {
      if (truncated)
        return EndWithTruncatedFrame(image, reason, exception);
      return FailReader(exception,
                        std::strcmp(reason, "MemoryAllocationFailed") == 0 ? ResourceLimitError
                                                                           : CorruptImageError,
                        reason, image);
    }
    // The pixels are in the pixel file, not in this one: only the sizes and
    // the limits are checked here.
    if (!CheckImageHeader(image, 0, 1, "ImproperImageHeader", exception))
      return AbortReader(image);
    // Attributes alone need no pixel file: a ping never attaches one.
    if (image_info->ping)
    {
      if (IsLastFrameInRange(image_info, image))
        break;
    }
    else if (image_info->stream != nullptr)
      // A pixel stream hands rows to its handler and has no cache to attach.
      return FailReader(exception, CacheError, "UnableToPersistPixelCache", image);
    else if (pixel_file.empty())
    {
      ThrowException(exception, CacheError, "UnableToPersistPixelCache", "MissingFilename");
      return AbortReader(image);
    }
    else
    {
      ExceptionInfo attach;
      InitializeExceptionInfo(&attach);
      const bool attached = PersistCache(image, pixel_file.c_str(), true, &offset, &attach);
      DestroyExceptionInfo(&attach);
      if (!attached)
        return FailReader(exception, CacheError, "UnableToPersistPixelCache", image);
    }
    bool failed = false;
    if (!NextFrame(image_info, &image, &c, &failed, exception))
    {
      if (failed)
        return nullptr;
      break;
    }
  }
  return CloseReader(image);
}

bool WriteQPCImage(const ImageInfo *image_info, Image *image)
{
  const std::string pixel_file = CachePixelFilename(image_info, image->filename);
  if (pixel_file.empty())
  {
    ThrowException(&image->exception, CacheError, "UnableToPersistPixelCache", "MissingFilename");
    return false;
  }
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  SignedSize offset = 0;
  unsigned long scene = 0;
  for (;;)
  {
    if (image->storage_class == PseudoClass &&
        (image->colormap == nullptr || image->colors == 0 || image->colors > 256))
      image->storage_class = DirectClass;
    WriteHeader(image, image->compression, Dialect::QPC);
    WriteFrameExtras(image, Dialect::QPC);
    ExceptionInfo persist;
    InitializeExceptionInfo(&persist);
    const bool persisted = PersistCache(image, pixel_file.c_str(), false, &offset, &persist);
    DestroyExceptionInfo(&persist);
    if (!persisted)
      return FailWriter(image, CacheError, "UnableToPersistPixelCache");
    if (!image_info->adjoin || image->next == nullptr)
      break;
    if (EndWriterFrame(&image, true, scene++) == WriterFrameEnd::Cancelled)
      return ThrowWriterStop(GetFirstImageInList(image), WriterStop::Cancelled);
  }
  CloseBlob(image);
  return true;
}
