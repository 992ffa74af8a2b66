// Raw file geometry and the sample coder of the GRAY, RGB and CMYK modules.
#include "coders/raw_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "coders/frame_encoder.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/colorspace.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/monitor.h"
#include "quarle/path.h"
#include "quarle/utility.h"

namespace
{
void SetFileName(Image *image, const char *name)
{
  std::snprintf(image->filename, MaxTextSize, "%s", name);
}
} // namespace

bool GetRawGeometry(const Image *image, RawGeometry *geometry, ExceptionInfo *exception)
{
  RawGeometry g;
  g.frame_columns = image->tile_info.width;
  g.frame_rows = image->tile_info.height;
  g.x = image->tile_info.x < 0 ? 0 : static_cast<std::uint64_t>(image->tile_info.x);
  g.y = image->tile_info.y < 0 ? 0 : static_cast<std::uint64_t>(image->tile_info.y);
  g.offset = image->offset < 0 ? 0 : static_cast<std::uint64_t>(image->offset);
  // Without an extract region the size option alone sets the frame, at 0,0.
  if (image->columns == image->tile_info.width && image->rows == image->tile_info.height)
    g.x = g.y = 0;
  if (g.frame_columns == 0 || g.frame_rows == 0 || image->columns == 0 || image->rows == 0 ||
      g.x >= g.frame_columns || g.y >= g.frame_rows)
  {
    ThrowException(exception, OptionError, "MustSpecifyImageSize", image->filename);
    return false;
  }
  // The region never reaches past the frame: its rows are cut from the
  // frame's scanlines.
  g.columns = std::min<std::uint64_t>(image->columns, g.frame_columns - g.x);
  g.rows = std::min<std::uint64_t>(image->rows, g.frame_rows - g.y);
  *geometry = g;
  return true;
}

bool SkipRawBytes(Image *image, std::uint64_t count)
{
  if (count == 0)
    return true;
  const SignedSize available = GetBlobAvailable(image);
  if (available >= 0)
  {
    if (count > static_cast<std::uint64_t>(available))
    {
      // Move to the end so that the end-of-data mark is set as a read would.
      SeekBlob(image, 0, SEEK_END);
      unsigned char byte;
      (void)ReadBlob(image, 1, &byte);
      return false;
    }
    if (SeekBlob(image, static_cast<SignedSize>(count), SEEK_CUR) >= 0)
      return true;
  }
  // Streams that cannot seek are read through in large blocks.
  constexpr std::size_t kBlock = 64 * 1024;
  std::unique_ptr<unsigned char[]> block(new unsigned char[kBlock]);
  while (count > 0)
  {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlock));
    if (ReadBlob(image, length, block.get()) != length)
      return false;
    count -= length;
  }
  return true;
}

Image *OpenRawImage(const ImageInfo *image_info, ExceptionInfo *exception, RawGeometry *geometry,
                    bool skip_offset)
{
  Image *image = AllocateImage(image_info);
  if (!GetRawGeometry(image, geometry, exception))
    return AbortReader(image);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  image->columns = static_cast<unsigned long>(geometry->frame_columns);
  image->rows = static_cast<unsigned long>(geometry->frame_rows);
  image->depth = 8;
  if (skip_offset && !SkipRawBytes(image, geometry->offset))
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  return image;
}

bool CheckRawFrame(Image *image, std::uint64_t first_bytes, ExceptionInfo *exception)
{
  if (!BlobHoldsBytes(image, first_bytes))
  {
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
    return false;
  }
  return CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception);
}

const unsigned char *RawStream::Read(std::size_t length, unsigned char *buffer)
{
  if (length == 0)
    return buffer;
  if (pending_ < 0)
    return ReadBlobRow(image_, length, buffer);
  buffer[0] = static_cast<unsigned char>(pending_);
  pending_ = -1;
  if (length == 1)
    return buffer;
  return ReadBlob(image_, length - 1, buffer + 1) == length - 1 ? buffer : nullptr;
}

bool RawStream::Skip(std::uint64_t count)
{
  if (count == 0)
    return true;
  if (pending_ >= 0)
  {
    pending_ = -1;
    count--;
  }
  return SkipRawBytes(image_, count);
}

bool RawStream::More()
{
  if (pending_ < 0)
    pending_ = ReadBlobByte(image_);
  return pending_ >= 0;
}

bool OpenRawPartition(const ImageInfo *image_info, Image *image, const char *name,
                      const char *letter, BlobMode mode, ExceptionInfo *exception)
{
  if (image->blob != nullptr && GetBlobStreamType(image) != UndefinedStream)
    CloseBlob(image);
  // A stream already open ("-", "/dev/stdout", "/dev/fd/N") or a device
  // takes one picture, and no file is named after it for a channel.
  if (mode != ReadBlobMode && mode != ReadBinaryBlobMode && IsStreamName(name))
  {
    const std::string why = std::string(name) + " (a stream has no channel files beside it)";
    ThrowException(exception, FileOpenError, "UnableToOpenFile", why.c_str());
    return false;
  }
  SetFileName(image, name);
  if (!AppendImageFormat(letter, image->filename, exception))
    return false;
  // The channel files are plain files named after the image, never the
  // caller's memory area or stream.
  ImageInfo *file_info = CloneImageInfo(image_info);
  file_info->blob = nullptr;
  file_info->length = 0;
  file_info->stream = nullptr;
  file_info->file = nullptr;
  const bool opened = OpenBlob(file_info, image, mode);
  DestroyImageInfo(file_info);
  // The system's reason of the failed open, recorded with the image, goes along.
  if (!opened)
    ThrowSystemException(exception, FileOpenError, "UnableToOpenFile", image->filename,
                         image->exception.error_number);
  return opened;
}

RawLayout GetRawLayout(InterlaceType interlace)
{
  switch (interlace)
  {
  case LineInterlace:
    return RawLayout::Line;
  case PlaneInterlace:
    return RawLayout::Plane;
  case PartitionInterlace:
    return RawLayout::Partition;
  default:
    return RawLayout::None;
  }
}

void InheritRawException(Image *image, ExceptionInfo *exception)
{
  if (image->exception.severity == UndefinedException)
    return;
  ThrowException(exception, image->exception.severity, image->exception.reason,
                 image->exception.description);
  DestroyExceptionInfo(&image->exception);
  InitializeExceptionInfo(&image->exception);
}

namespace
{
// How reading one frame ended.
enum class FrameEnd
{
  Done,
  EndOfData, // the data ended inside the frame
  Stopped    // the pixel cache or the progress hook ended it
};

// The sizes of one raw frame in bytes; all computed with overflow checks.
struct RawSizes
{
  std::size_t sample = 1;   // bytes per sample
  std::size_t packet = 1;   // bytes per pixel without interlace
  std::size_t scanline = 0; // one frame row without interlace
  std::size_t line = 0;     // one frame row of one channel
  std::size_t region = 0;   // one region row of one channel
};

bool ComputeRawSizes(const RawGeometry &g, std::size_t sample, std::size_t channels,
                     RawSizes *sizes)
{
  sizes->sample = sample;
  sizes->packet = sample * channels;
  return CheckedMultiply(g.frame_columns, sizes->packet, &sizes->scanline) &&
         CheckedMultiply(g.frame_columns, sample, &sizes->line) &&
         CheckedMultiply(g.columns, sample, &sizes->region);
}

// Skips rows x bytes_per_row bytes; false when the data end first.
bool SkipRows(RawStream &stream, std::uint64_t rows, std::size_t bytes_per_row)
{
  const unsigned __int128 total = static_cast<unsigned __int128>(rows) * bytes_per_row;
  if (total > UINT64_MAX)
    return false;
  return stream.Skip(static_cast<std::uint64_t>(total));
}

// Progress of a frame read or written in planes: the row of all channels'
// rows, for the first frame only.
bool ReportPlaneProgress(const Image *image, const char *tag, std::uint64_t row, std::uint64_t span,
                         ExceptionInfo *exception)
{
  if (image->previous != nullptr || !QuantumTick(static_cast<std::int64_t>(row), span))
    return true;
  return ReportProgress(tag, static_cast<std::int64_t>(row), span, exception);
}

FrameEnd ReadPackedFrame(Image *image, RawStream &stream, const RawGeometry &g,
                         const RawSizes &sizes, QuantumType packet, unsigned char *buffer,
                         ExceptionInfo *exception)
{
  if (!SkipRows(stream, g.y, sizes.scanline))
    return FrameEnd::EndOfData;
  const std::size_t start = static_cast<std::size_t>(g.x) * sizes.packet;
  const std::size_t length = static_cast<std::size_t>(g.columns) * sizes.packet;
  bool ended = false;
  const RowsEnd end = DecodeRows(
      image, g.rows, exception,
      [&](unsigned long)
      {
        const unsigned char *scanline = stream.Read(sizes.scanline, buffer);
        ended = scanline == nullptr;
        return scanline;
      },
      [&](unsigned long, const unsigned char *scanline, PixelPacket *, IndexPacket *)
      { return ImportPixelQuantum(image, packet, scanline + start, length); },
      RowRoute::PixelMethods);
  if (ended)
    return FrameEnd::EndOfData;
  if (end != RowsEnd::Done)
    return FrameEnd::Stopped;
  return SkipRows(stream, g.frame_rows - g.y - g.rows, sizes.scanline) ? FrameEnd::Done
                                                                       : FrameEnd::EndOfData;
}

FrameEnd ReadLineFrame(Image *image, RawStream &stream, const RawGeometry &g, const RawSizes &sizes,
                       std::span<const RawChannel> channels, unsigned char *buffer,
                       ExceptionInfo *exception)
{
  const std::size_t lines = channels.size();
  if (!SkipRows(stream, g.y * lines, sizes.line))
    return FrameEnd::EndOfData;
  const std::size_t start = static_cast<std::size_t>(g.x) * sizes.sample;
  bool ended = false;
  auto fill = [&](unsigned long, PixelPacket *, IndexPacket *)
  {
    for (const RawChannel &channel : channels)
    {
      const unsigned char *line = stream.Read(sizes.line, buffer);
      if (line == nullptr)
      {
        // The rows read so far stay, this one's channels too; the end of
        // data is what is reported.
        (void)SyncImagePixels(image);
        ended = true;
        return false;
      }
      if (!ImportPixelQuantum(image, channel.quantum, line + start, sizes.region))
        return false;
    }
    return true;
  };
  const RowsEnd end = DecodeRows(image, g.rows, exception, fill, RowRoute::PixelMethods);
  if (ended)
    return FrameEnd::EndOfData;
  if (end != RowsEnd::Done)
    return FrameEnd::Stopped;
  return SkipRows(stream, (g.frame_rows - g.y - g.rows) * lines, sizes.line) ? FrameEnd::Done
                                                                             : FrameEnd::EndOfData;
}

// One channel's plane, from the stream's position.
FrameEnd ReadPlane(Image *image, RawStream &stream, const RawGeometry &g, const RawSizes &sizes,
                   std::size_t index, std::size_t count, QuantumType quantum, unsigned char *buffer,
                   ExceptionInfo *exception)
{
  if (!SkipRows(stream, g.y, sizes.line))
    return FrameEnd::EndOfData;
  const std::size_t start = static_cast<std::size_t>(g.x) * sizes.sample;
  for (std::uint64_t y = 0; y < g.rows; y++)
  {
    const unsigned char *line = stream.Read(sizes.line, buffer);
    if (line == nullptr)
      return FrameEnd::EndOfData;
    // The first channel makes the row; the others add to it.
    PixelPacket *q = index == 0 ? SetImagePixels(image, 0, static_cast<long>(y), image->columns, 1)
                                : GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr || !ImportPixelQuantum(image, quantum, line + start, sizes.region) ||
        !SyncImagePixels(image))
      return FrameEnd::Stopped;
    if (!ReportPlaneProgress(image, LoadImageTag, index * g.rows + y, count * g.rows, exception))
      return FrameEnd::Stopped;
  }
  return SkipRows(stream, g.frame_rows - g.y - g.rows, sizes.line) ? FrameEnd::Done
                                                                   : FrameEnd::EndOfData;
}

// True unless the blob's size is known and it ends before the frame's first
// region row does.
bool HasFirstRow(Image *image, const RawGeometry &g, const RawSizes &sizes, RawLayout layout,
                 RawStream &stream)
{
  SignedSize available = GetBlobAvailable(image);
  if (available < 0)
    return true;
  if (stream.HasPending())
    available++;
  unsigned __int128 needed = 0;
  if (layout == RawLayout::None)
    needed = static_cast<unsigned __int128>(g.y + 1) * sizes.scanline;
  else
    needed = static_cast<unsigned __int128>(g.y + 1) * sizes.line * (sizes.packet / sizes.sample);
  if (layout == RawLayout::Plane)
    needed = static_cast<unsigned __int128>(g.y + 1) * sizes.line;
  return needed <= static_cast<unsigned __int128>(available);
}

// Sets up a frame before its pixels: size, depth, class and the header gate.
bool PrepareRawFrame(Image *image, const RawGeometry &g, const RawSampleFormat &format,
                     unsigned long depth, ExceptionInfo *exception)
{
  image->columns = static_cast<unsigned long>(g.columns);
  image->rows = static_cast<unsigned long>(g.rows);
  image->depth = GetRawSampleBytes(depth) * 8;
  image->matte = format.matte;
  if (format.cmyk)
    image->colorspace = CMYKColorspace;
  if (format.gray)
  {
    image->storage_class = PseudoClass;
    image->colors = depth == 0 || depth >= 8 ? 256 : 1U << depth;
  }
  // The data are checked as they are read: a short file is a frame that ends
  // early, not a refusal.
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return false;
  if (format.gray && !AllocateImageColormap(image, image->colors))
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return false;
  }
  return true;
}
} // namespace

Image *ReadRawSamples(const ImageInfo *image_info, ExceptionInfo *exception,
                      const RawSampleFormat &format)
{
  Image *image = AllocateImage(image_info);
  RawGeometry g;
  if (!GetRawGeometry(image, &g, exception))
    return AbortReader(image);
  const unsigned long depth = image->depth;
  const RawLayout layout =
      format.gray || format.channels.size() < 2 ? RawLayout::None : GetRawLayout(image->interlace);
  RawSizes sizes;
  if (!ComputeRawSizes(g, GetRawSampleBytes(depth), format.gray ? 1 : format.channels.size(),
                       &sizes))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  std::uint64_t frame_bytes = 0;
  {
    const unsigned __int128 total = static_cast<unsigned __int128>(sizes.scanline) * g.frame_rows;
    if (total > UINT64_MAX)
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    frame_bytes = static_cast<std::uint64_t>(total);
  }
  const std::string name = image->filename;
  if (layout != RawLayout::Partition)
  {
    if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
      return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
    if (!SkipRawBytes(image, g.offset))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  }
  CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(sizes.scanline);
  if (buffer == nullptr)
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  RawStream stream(image);
  // Frames before the subimage range are passed over whole.
  if (image_info->subrange != 0 && layout != RawLayout::Partition)
    for (; image->scene < image_info->subimage; image->scene++)
      if (!stream.Skip(frame_bytes))
        return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  for (;;)
  {
    // A frame whose first row is not in the data is never made: a file of a
    // few bytes cannot have a large frame allocated for it.
    if (layout != RawLayout::Partition && !HasFirstRow(image, g, sizes, layout, stream))
    {
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
      if (image->previous == nullptr)
        return AbortReader(image);
      DeleteImageFromList(&image);
      break;
    }
    if (!PrepareRawFrame(image, g, format, depth, exception))
    {
      if (layout == RawLayout::Partition)
        SetFileName(image, name.c_str());
      return AbortReader(image);
    }
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    FrameEnd end = FrameEnd::Done;
    switch (layout)
    {
    case RawLayout::None:
      end = ReadPackedFrame(image, stream, g, sizes, format.packet, buffer.get(), exception);
      break;
    case RawLayout::Line:
      end = ReadLineFrame(image, stream, g, sizes, format.channels, buffer.get(), exception);
      break;
    case RawLayout::Plane:
    case RawLayout::Partition:
      for (std::size_t c = 0; c < format.channels.size() && end == FrameEnd::Done; c++)
      {
        if (layout == RawLayout::Partition)
        {
          if (!OpenRawPartition(image_info, image, name.c_str(), format.channels[c].letter,
                                ReadBinaryBlobMode, exception))
          {
            SetFileName(image, name.c_str());
            return AbortReader(image);
          }
          stream.Reset();
        }
        end = ReadPlane(image, stream, g, sizes, c, format.channels.size(),
                        format.channels[c].quantum, buffer.get(), exception);
      }
      break;
    }
    InheritRawException(image, exception);
    if (layout == RawLayout::Partition)
      SetFileName(image, name.c_str());
    if (end == FrameEnd::EndOfData)
    {
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
      break;
    }
    if (end == FrameEnd::Stopped || layout == RawLayout::Partition ||
        IsLastFrameInRange(image_info, image) || !stream.More())
      break;
    const NextFrameStatus status = AppendNextFrame(image_info, &image, exception);
    if (status == NextFrameStatus::Failed)
      return nullptr;
    if (status == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

namespace
{
// Writes the rows of one channel, or of the packed layout, length bytes each.
bool WriteRawRows(Image *image, QuantumType quantum, std::size_t length, bool row_progress)
{
  return EncodeRows(image, {.row_bytes = length, .progress = row_progress},
                    [image, quantum, length](unsigned long, const PixelPacket *,
                                             const IndexPacket *, unsigned char *q)
                    { return ExportPixelQuantum(image, quantum, q, length); });
}

bool WriteRawFrame(const ImageInfo *image_info, Image *image, const RawSampleFormat &format,
                   RawLayout layout, const std::string &name)
{
  const std::size_t sample = GetRawSampleBytes(image->depth);
  std::size_t line = 0, packed = 0;
  if (!CheckedMultiply(image->columns, sample, &line) ||
      !CheckedMultiply(line, format.gray ? 1 : format.channels.size(), &packed))
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  switch (layout)
  {
  case RawLayout::None:
    return WriteRawRows(image, format.packet, packed, true);
  case RawLayout::Line:
    // The channels of a row one after the other.
    return EncodeRows(image, {.row_bytes = packed},
                      [&](unsigned long, const PixelPacket *, const IndexPacket *, unsigned char *q)
                      {
                        for (const RawChannel &channel : format.channels)
                        {
                          if (!ExportPixelQuantum(image, channel.quantum, q, line))
                            return false;
                          q += line;
                        }
                        return true;
                      });
  case RawLayout::Plane:
  case RawLayout::Partition:
    break;
  }
  const std::size_t count = format.channels.size();
  for (std::size_t c = 0; c < count; c++)
  {
    if (layout == RawLayout::Partition)
    {
      ExceptionInfo *exception = &image->exception;
      if (!OpenRawPartition(image_info, image, name.c_str(), format.channels[c].letter,
                            WriteBinaryBlobMode, exception))
        return false;
    }
    if (!WriteRawRows(image, format.channels[c].quantum, line, false))
      return false;
    // Planes report fixed steps out of 400: 100 per plane but the last, then 400.
    const std::int64_t step = c + 1 == count ? 400 : static_cast<std::int64_t>(c + 1) * 100;
    if (!ReportProgress(SaveImageTag, step, 400, &image->exception))
      return ThrowWriterStop(image, WriterStop::Cancelled);
  }
  if (layout == RawLayout::Partition)
    CloseBlob(image);
  return true;
}
} // namespace

bool WriteRawSamples(const ImageInfo *image_info, Image *image, const RawSampleFormat &format)
{
  const RawLayout layout = format.gray || format.channels.size() < 2
                               ? RawLayout::None
                               : GetRawLayout(image_info->interlace);
  const std::string name = image->filename;
  const auto frame = [&](Image *image)
  {
    if (format.cmyk ? !SetImageColorspace(image, CMYKColorspace) : !WriterColorspaceIsRGB(image))
      return FailWriter(image, ImageError, "UnableToTransformColorspace");
    if (format.matte && !image->matte && !SetImageOpacity(image, FullyOpaque))
      return FailWriter(image, ResourceLimitError, "UnableToWriteImageData");
    // Samples are one byte at depth 8 or less and two above; the export
    // follows the image's depth, which is given back afterwards.
    const unsigned int depth = image->depth;
    image->depth = GetRawSampleBytes(depth) * 8;
    const bool written = WriteRawFrame(image_info, image, format, layout, name);
    image->depth = depth;
    if (layout == RawLayout::Partition)
      SetFileName(image, name.c_str());
    return written;
  };
  // Channel files hold one frame each, each file closed with its plane.
  if (layout == RawLayout::Partition)
    return frame(image);
  return EncodeFrames(image_info, image, {.more = image_info->adjoin != 0, .close_first = true},
                      frame);
}
