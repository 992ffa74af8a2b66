// Raw CCIR 601 YUV coder: luma and subsampled colour differences, packed
// (U, Y0, V, Y1) or in planes (Y, then U, then V; one file each with the
// Partition layout).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "coders/raw_codec.h"
#include "coders/raw_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/colorspace.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
// How many luma samples share one chroma sample in each direction; 2x2 holds when the caller gives
// no factor.
struct Sampling
{
  unsigned long horizontal = 2, vertical = 2;
};

// The sampling factors "HxV" (V = H when one number is given). False when
// neither is 1 or 2, or either is below 1.
bool GetSampling(const ImageInfo *image_info, Sampling *sampling)
{
  if (image_info->sampling_factor != nullptr)
  {
    GeometryInfo geometry = {};
    const unsigned int flags = ParseGeometry(image_info->sampling_factor, &geometry);
    const double h = geometry.rho;
    // A single number serves both directions, so "2" means 2x2.
    const double v = (flags & HeightValue) != 0 ? geometry.sigma : h;
    // Written as a negated range so that a value that is not a number fails too. The upper bound
    // keeps the conversion to whole numbers in range; fractions are cut, so 2.5 counts as 2.
    if (!(h >= 1.0 && h <= 64.0 && v >= 1.0 && v <= 64.0))
      return false;
    sampling->horizontal = static_cast<unsigned long>(h);
    sampling->vertical = static_cast<unsigned long>(v);
  }
  auto usual = [](unsigned long f) { return f == 1 || f == 2; };
  // One usual factor is enough: 4x1 passes, 4x4 does not.
  return usual(sampling->horizontal) || usual(sampling->vertical);
}

// Packed and Planes are one stream, with the samples interleaved or plane after plane; Partition
// spreads the three planes over three files.
enum class YUVLayout
{
  Packed,
  Planes,
  Partition
};

// The reader and the writer both choose the layout here. Partition wins over the sampling. A
// vertical factor of 2 forces planes, because a packed row carries chroma of its own, so the
// default 2x2 is never packed.
YUVLayout GetYUVLayout(InterlaceType interlace, const Sampling &sampling)
{
  if (interlace == PartitionInterlace)
    return YUVLayout::Partition;
  if (interlace == LineInterlace || interlace == PlaneInterlace || sampling.vertical == 2)
    return YUVLayout::Planes;
  return YUVLayout::Packed;
}

// One 8-bit plane of samples.
struct Plane
{
  std::size_t columns = 0, rows = 0;
  std::vector<unsigned char> samples;
  // Samples lie row after row without padding. The position is not checked, so callers keep it
  // inside the plane.
  unsigned char at(std::size_t x, std::size_t y) const { return samples[y * columns + x]; }
};

// The planes a frame of columns x rows is stored in. Packed rows hold whole
// pairs of pixels. Planes hold the frame's own luma and one chroma sample for
// each whole or partial block of factor pixels, as ffmpeg stores them (37x23
// at 2x2 is stored as 37x23 luma and 19x12 chroma). The writer and the reader
// both size the planes here, so a frame of any size reads back as it was
// written. A chroma sample covers horizontal x vertical luma samples: the
// chroma planes cover an area of whole blocks, cut to the frame.
struct YUVPlaneSizes
{
  std::size_t luma_columns = 0, luma_rows = 0;
  std::size_t chroma_columns = 0, chroma_rows = 0;
  // The luma area of one chroma sample, used to scale chroma up on reading and down on writing.
  std::size_t horizontal = 1, vertical = 1;
};

YUVPlaneSizes GetYUVPlaneSizes(YUVLayout layout, const Sampling &sampling, std::size_t columns,
                               std::size_t rows)
{
  // Rounds up to a multiple of factor: 37 by 2 gives (37 + 1) / 2 * 2 = 38.
  auto whole = [](std::size_t size, std::size_t factor)
  { return (size + factor - 1) / factor * factor; };
  YUVPlaneSizes sizes;
  if (layout == YUVLayout::Packed)
  {
    // A row 37 wide is stored as 38 luma and 19 chroma samples. Packed data fixes the horizontal
    // factor at 2 and leaves the vertical one at 1, whatever sampling was asked for.
    sizes.luma_columns = whole(columns, 2);
    sizes.luma_rows = rows;
    sizes.chroma_columns = sizes.luma_columns / 2;
    sizes.chroma_rows = rows;
    sizes.horizontal = 2;
    return sizes;
  }
  sizes.horizontal = sampling.horizontal;
  sizes.vertical = sampling.vertical;
  sizes.luma_columns = columns;
  sizes.luma_rows = rows;
  // Partial blocks count as whole ones: 5 columns at factor 4 round up to 8 and give 2 chroma
  // columns.
  sizes.chroma_columns = whole(columns, sizes.horizontal) / sizes.horizontal;
  sizes.chroma_rows = whole(rows, sizes.vertical) / sizes.vertical;
  return sizes;
}

// Resamples one direction with the triangle filter (support 1, widened by the
// reduction factor when shrinking): count lines of length source_length, each
// sample stride apart, into length target_length.
void ResampleLines(const unsigned char *source, std::size_t source_length, std::size_t source_step,
                   std::size_t source_stride, unsigned char *target, std::size_t target_length,
                   std::size_t target_step, std::size_t target_stride, std::size_t count)
{
  // Both lengths must be above zero, as the factor divides and is divided by.
  const double factor = static_cast<double>(target_length) / static_cast<double>(source_length);
  const double support = factor < 1.0 ? 1.0 / factor : 1.0;
  for (std::size_t t = 0; t < target_length; t++)
  {
    // Maps the middle of the target sample to the source. When halving, sample 0 has its centre at
    // 0.5 / 0.5 - 0.5 = 0.5 and support 2, so it takes source samples -1 to 2 with weights 0.25,
    // 0.75, 0.75 and 0.25, total 2.
    const double center = (static_cast<double>(t) + 0.5) / factor - 0.5;
    const long first = static_cast<long>(std::floor(center - support)) + 1;
    const long last = static_cast<long>(std::ceil(center + support)) - 1;
    std::vector<std::pair<std::size_t, double>> weights;
    double total = 0.0;
    for (long s = first; s <= last; s++)
    {
      const double weight = 1.0 - std::fabs(static_cast<double>(s) - center) / support;
      if (weight <= 0.0)
        continue;
      // The weight comes from the unclamped position and only the sample read is clamped, so the
      // edge sample stands in for those beyond it.
      const long clamped = std::clamp<long>(s, 0, static_cast<long>(source_length) - 1);
      weights.emplace_back(static_cast<std::size_t>(clamped), weight);
      total += weight;
    }
    // Guards the division by total below: with no weight left, the nearest sample is taken alone.
    if (weights.empty())
    {
      const long nearest =
          std::clamp<long>(std::lround(center), 0, static_cast<long>(source_length) - 1);
      weights.emplace_back(static_cast<std::size_t>(nearest), 1.0);
      total = 1.0;
    }
    // The weights depend only on the target position, so they are worked out once and used for all
    // lines.
    for (std::size_t line = 0; line < count; line++)
    {
      double sum = 0.0;
      for (const auto &[s, weight] : weights)
        sum += weight * source[line * source_stride + s * source_step];
      // Dividing by total makes the weights sum to 1, so a flat area keeps its value. Adding 0.5
      // rounds to nearest, and the clamp holds 255.5 at 255.
      target[line * target_stride + t * target_step] =
          static_cast<unsigned char>(std::clamp(sum / total + 0.5, 0.0, 255.0));
    }
  }
}

// The plane resampled to columns x rows with the triangle filter.
Plane ResizePlane(const Plane &source, std::size_t columns, std::size_t rows)
{
  if (source.columns == columns && source.rows == rows)
    return source;
  // Two passes, first across and then down. The plane between them has the new width and the old
  // height.
  Plane wide{columns, source.rows, std::vector<unsigned char>(columns * source.rows)};
  ResampleLines(source.samples.data(), source.columns, 1, source.columns, wide.samples.data(),
                columns, 1, columns, source.rows);
  Plane result{columns, rows, std::vector<unsigned char>(columns * rows)};
  // For the second pass a line is a column: its samples lie columns apart, neighbouring lines are
  // 1 apart, and there are columns of them.
  ResampleLines(wide.samples.data(), source.rows, columns, 1, result.samples.data(), rows, columns,
                1, columns);
  return result;
}

// The plane's top left columns x rows samples, its last column and row
// repeated where it is smaller.
Plane FitPlane(const Plane &source, std::size_t columns, std::size_t rows)
{
  if (source.columns == columns && source.rows == rows)
    return source;
  // The source must have at least one column and one row; with none, the subtraction below would
  // wrap round.
  Plane result{columns, rows, std::vector<unsigned char>(columns * rows)};
  for (std::size_t y = 0; y < rows; y++)
    for (std::size_t x = 0; x < columns; x++)
      result.samples[y * columns + x] =
          source.at(std::min(x, source.columns - 1), std::min(y, source.rows - 1));
  return result;
}

// Reads the plane's rows in place; false when the data end first (the rows
// not read keep their value).
bool ReadPlane(RawStream &stream, Plane *plane)
{
  for (std::size_t y = 0; y < plane->rows; y++)
  {
    unsigned char *q = plane->samples.data() + y * plane->columns;
    const unsigned char *p = stream.Read(plane->columns, q);
    if (p == nullptr)
      return false;
    // The stream may hand back a pointer to storage other than the buffer it was given, so the row
    // is copied only when it is not already in place.
    if (p != q)
      std::copy(p, p + plane->columns, q);
  }
  return true;
}

// Writes the luma in red and the upsampled colour differences in green and
// blue, then turns the frame into RGB.
bool StoreYUVFrame(Image *image, const YUVPlaneSizes &sizes, const Plane &luma, const Plane &u,
                   const Plane &v, ExceptionInfo *exception)
{
  // Packed luma can be one column wider than the frame; the surplus is cut here.
  const Plane frame_luma = FitPlane(luma, image->columns, image->rows);
  const auto upsample = [&](const Plane &chroma)
  {
    // Chroma is enlarged to whole blocks first and cut afterwards, so that it stays in step with
    // the luma: 19x12 at 2x2 becomes 38x24, then 37x23. Scaling straight to 37x23 would shift the
    // colours slightly.
    return FitPlane(
        ResizePlane(chroma, chroma.columns * sizes.horizontal, chroma.rows * sizes.vertical),
        image->columns, image->rows);
  };
  const Plane wide_u = upsample(u);
  const Plane wide_v = upsample(v);
  const RowsEnd end = DecodeRows(
      image, image->rows, exception,
      [&](unsigned long y, PixelPacket *q, IndexPacket *)
      {
        for (unsigned long x = 0; x < image->columns; x++)
          q[x] = PixelPacket{wide_v.at(x, y), wide_u.at(x, y), frame_luma.at(x, y), FullyOpaque};
        return true;
      });
  if (end != RowsEnd::Done)
    return false;
  // The pixels already hold YCbCr samples, so the image is labelled that way first; the conversion
  // to RGB starts from that label.
  image->colorspace = YCbCrColorspace;
  return SetImageColorspace(image, RGBColorspace);
}
} // namespace

// Each pass of the loop reads one frame into three planes and stores it through StoreYUVFrame. All
// frames of a file share the sizes worked out before the loop.
Image *ReadYUVImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  RawGeometry g;
  if (!GetRawGeometry(image, &g, exception))
    return AbortReader(image);
  Sampling sampling;
  if (!GetSampling(image_info, &sampling))
    return FailReader(exception, CorruptImageError, "UnexpectedSamplingFactor", image);
  const YUVLayout layout = GetYUVLayout(image->interlace, sampling);
  const std::size_t columns = static_cast<std::size_t>(g.frame_columns);
  const std::size_t rows = static_cast<std::size_t>(g.frame_rows);
  const YUVPlaneSizes sizes = GetYUVPlaneSizes(layout, sampling, columns, rows);
  std::size_t luma_bytes = 0, chroma_bytes = 0;
  // Checked before the planes are allocated, since a product that wrapped round would make buffers
  // smaller than the loops expect.
  if (!CheckedMultiply(sizes.luma_columns, sizes.luma_rows, &luma_bytes) ||
      !CheckedMultiply(sizes.chroma_columns, sizes.chroma_rows, &chroma_bytes))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // Kept because filename is set back to it after the partition files have been opened.
  const std::string name = image->filename;
  // With Partition there is no single file to open; the plane loop opens each one in turn, and the
  // offset is not applied to them.
  if (layout != YUVLayout::Partition)
  {
    if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
      return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
    if (!SkipRawBytes(image, g.offset))
      return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  }
  RawStream stream(image);
  for (;;)
  {
    image->columns = static_cast<unsigned long>(columns);
    image->rows = static_cast<unsigned long>(rows);
    image->depth = 8;
    // A packed row has two bytes for each luma column, 76 for a width of 38; a luma row in planes
    // has one.
    const std::uint64_t first_row =
        layout == YUVLayout::Packed ? 2 * sizes.luma_columns : sizes.luma_columns;
    // Asks for one row before the planes are allocated. A pending byte has already been taken from
    // the blob, so one fewer must still be there.
    if (layout != YUVLayout::Partition &&
        !BlobHoldsBytes(image, stream.HasPending() ? first_row - 1 : first_row))
    {
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
      // With no earlier frame the read fails altogether. Otherwise only the new, still empty frame
      // is dropped and the ones before it are returned.
      if (image->previous == nullptr)
        return AbortReader(image);
      DeleteImageFromList(&image);
      break;
    }
    if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
      return AbortReader(image);
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    // Whole planes from the start: a frame cut short keeps the samples read,
    // black luma and colourless chroma past them.
    Plane luma{sizes.luma_columns, sizes.luma_rows, std::vector<unsigned char>(luma_bytes, 0)};
    // 128 is the middle of the range and stands for no colour difference.
    Plane u{sizes.chroma_columns, sizes.chroma_rows, std::vector<unsigned char>(chroma_bytes, 128)};
    Plane v = u;
    bool complete = true;
    if (layout == YUVLayout::Packed)
    {
      std::vector<unsigned char> buffer(2 * sizes.luma_columns);
      for (std::size_t y = 0; y < sizes.luma_rows; y++)
      {
        const unsigned char *p = stream.Read(buffer.size(), buffer.data());
        if (p == nullptr)
        {
          complete = false;
          break;
        }
        // Four bytes give two pixels: U, Y0, V, Y1. The stored width is even, so x + 1 stays
        // inside the row.
        for (std::size_t x = 0; x < sizes.luma_columns; x += 2, p += 4)
        {
          u.samples[y * sizes.chroma_columns + x / 2] = p[0];
          luma.samples[y * sizes.luma_columns + x] = p[1];
          v.samples[y * sizes.chroma_columns + x / 2] = p[2];
          luma.samples[y * sizes.luma_columns + x + 1] = p[3];
        }
      }
    }
    else
    {
      const char *letters[] = {"Y", "U", "V"};
      Plane *planes[] = {&luma, &u, &v};
      // Stops at the first plane that ends early. The later planes keep their starting values, and
      // with Partition their files are not opened.
      for (int c = 0; c < 3 && complete; c++)
      {
        if (layout == YUVLayout::Partition)
        {
          if (!OpenRawPartition(image_info, image, name.c_str(), letters[c], ReadBinaryBlobMode,
                                exception))
          {
            std::snprintf(image->filename, MaxTextSize, "%s", name.c_str());
            return AbortReader(image);
          }
          // Each partition is a file of its own, so nothing may be carried over from the one
          // before.
          stream.Reset();
        }
        complete = ReadPlane(stream, planes[c]);
      }
      if (layout == YUVLayout::Partition)
        std::snprintf(image->filename, MaxTextSize, "%s", name.c_str());
    }
    if (!StoreYUVFrame(image, sizes, luma, u, v, exception))
      break;
    // Tested only after the frame is stored, so a frame cut short is returned with what was read,
    // along with the error.
    if (!complete)
    {
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
      break;
    }
    // Partition files hold a single frame. More is asked last, once another frame is really
    // wanted, because looking for more data can take a byte from the blob.
    if (layout == YUVLayout::Partition || IsLastFrameInRange(image_info, image) || !stream.More())
      break;
    const NextFrameStatus status = AppendNextFrame(image_info, &image, exception);
    if (status == NextFrameStatus::Failed)
      return nullptr;
    if (status == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

// Works on a YCbCr copy of the frame: splits it into full-size planes, fits these to the stored
// sizes and writes them in the chosen layout. One call writes one frame.
bool WriteYUVImage(const ImageInfo *image_info, Image *image)
{
  Sampling sampling;
  if (!GetSampling(image_info, &sampling))
    return FailWriter(image, CorruptImageError, "UnexpectedSamplingFactor");
  const YUVLayout layout = GetYUVLayout(image_info->interlace, sampling);
  const std::string name = image->filename;
  if (layout == YUVLayout::Partition)
  {
    // Only the Y file is opened here; the U and V files follow once the plane before each has been
    // written.
    if (!OpenRawPartition(image_info, image, name.c_str(), "Y", WriteBinaryBlobMode,
                          &image->exception))
    {
      std::snprintf(image->filename, MaxTextSize, "%s", name.c_str());
      return false;
    }
  }
  else if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  // Samples in YCbCr, as planes of the frame's own size.
  Image *clone = CloneImage(image, 0, 0, true, &image->exception);
  if (clone == nullptr)
    return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  // The conversion changes pixels, so it is done on the clone and the caller's image keeps its
  // own. The clone must be destroyed on each way out from here.
  if (!WriterColorspaceIsRGB(clone) || !SetImageColorspace(clone, YCbCrColorspace))
  {
    DestroyImage(clone);
    return FailWriter(image, ImageError, "UnableToTransformColorspace");
  }
  Plane y_plane{clone->columns, clone->rows,
                std::vector<unsigned char>(clone->columns * clone->rows)};
  // Copied only to get the same size; the loop below overwrites all samples.
  Plane u_plane = y_plane, v_plane = y_plane;
  for (unsigned long y = 0; y < clone->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(clone, 0, static_cast<long>(y), clone->columns, 1, &image->exception);
    if (p == nullptr)
    {
      DestroyImage(clone);
      return ThrowWriterStop(image, WriterStop::UnreadableRow);
    }
    for (unsigned long x = 0; x < clone->columns; x++)
    {
      // The converted pixel has Y in red, U in green and V in blue, the same places StoreYUVFrame
      // fills on reading.
      y_plane.samples[y * clone->columns + x] = p[x].red;
      u_plane.samples[y * clone->columns + x] = p[x].green;
      v_plane.samples[y * clone->columns + x] = p[x].blue;
    }
  }
  DestroyImage(clone);
  // Called with the same layout rules as the reader, so both agree on where each plane ends.
  const YUVPlaneSizes sizes = GetYUVPlaneSizes(layout, sampling, image->columns, image->rows);
  // Chroma averages whole blocks of the frame, its edge repeated to fill the
  // blocks that reach past it.
  const Plane luma = FitPlane(y_plane, sizes.luma_columns, sizes.luma_rows);
  // The reverse of the reader's upsampling: 37x23 at 2x2 is first extended to 38x24 and then
  // reduced to 19x12.
  const auto subsample = [&](const Plane &plane)
  {
    return ResizePlane(FitPlane(plane, sizes.chroma_columns * sizes.horizontal,
                                sizes.chroma_rows * sizes.vertical),
                       sizes.chroma_columns, sizes.chroma_rows);
  };
  const Plane u = subsample(u_plane);
  const Plane v = subsample(v_plane);
  const std::size_t columns = sizes.luma_columns, rows = sizes.luma_rows;
  bool ok = true;
  if (layout == YUVLayout::Packed)
  {
    std::vector<unsigned char> row(2 * columns);
    for (std::size_t y = 0; y < rows && ok; y++)
    {
      std::size_t used = 0;
      // Two pixels share one U and one V. The packed width is even, so the pairs cover the whole
      // row.
      for (std::size_t x = 0; x + 1 < columns; x += 2)
      {
        row[used++] = u.at(x / 2, y);
        row[used++] = luma.at(x, y);
        row[used++] = v.at(x / 2, y);
        row[used++] = luma.at(x + 1, y);
      }
      // A short write ends the loop, and the error is raised at the end of the function.
      ok = WriteBlob(image, used, row.data()) == used;
      if (!ReportRowProgress(image, SaveImageTag, static_cast<long>(y), &image->exception))
        return ThrowWriterStop(image, WriterStop::Cancelled);
    }
  }
  else
  {
    // In one stream the luma comes first and the chroma planes follow it directly; with Partition
    // this fills the Y file opened at the start.
    ok = WriteBlob(image, luma.samples.size(), luma.samples.data()) == luma.samples.size();
    const char *letters[] = {"U", "V"};
    const Plane *chroma[] = {&u, &v};
    for (int c = 0; c < 2 && ok; c++)
    {
      if (layout == YUVLayout::Partition &&
          !OpenRawPartition(image_info, image, name.c_str(), letters[c], WriteBinaryBlobMode,
                            &image->exception))
      {
        std::snprintf(image->filename, MaxTextSize, "%s", name.c_str());
        return false;
      }
      ok = WriteBlob(image, chroma[c]->samples.size(), chroma[c]->samples.data()) ==
           chroma[c]->samples.size();
    }
  }
  // The last partition is closed and the plain name put back before a failure is reported, so the
  // error names the file the caller asked for.
  if (layout == YUVLayout::Partition)
  {
    CloseBlob(image);
    std::snprintf(image->filename, MaxTextSize, "%s", name.c_str());
    if (!ok)
      return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
    return true;
  }
  if (!ok)
    return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
  CloseBlob(image);
  return true;
}

namespace
{
// Raw samples have no signature to recognise, so the row has no content test and the format must
// be named by the caller.
const FormatRow format_rows[] = {
    {.tag = "YUV",
     .description = "CCIR 601 4:1:1 or 4:2:2",
     .decoder = ReadYUVImage,
     .encoder = WriteYUVImage,
     .adjoin = false,
     .raw = true},
};
} // namespace

void RegisterYUVImage()
{
  RegisterFormatRows("YUV", format_rows);
}

void UnregisterYUVImage()
{
  UnregisterFormatRows(format_rows);
}
