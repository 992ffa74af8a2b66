// The one door into a fresh image's pixel cache: the row writer and the row
// progress of coders.
#include "quarle/rows.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "quarle/blob.h"
#include "quarle/cache.h"

bool ReportRowProgress(const Image *image, const char *tag, long row, ExceptionInfo *exception)
{
  if (image->previous != nullptr || !QuantumTick(row, image->rows))
    return true;
  return ReportProgress(tag, row, image->rows, exception);
}

RowWriter::RowWriter(Image *image, RowRoute route) : image_(image)
{
  if (route == RowRoute::PixelMethods || (image->blob != nullptr && image->blob->stream != nullptr))
    return;
  pixels_ = OpenCacheForOverwrite(image);
  if (pixels_ == nullptr)
    return;
  all_indexes_ = image->cache->indexes;
  // The fresh cache may hold an earlier image's indexes. Those of a
  // colormapped image are its pixels, which every row stored gives; those of
  // a CMYK image are its alpha samples, which a picture without alpha never
  // writes: they start cleared, as a fresh cache holds them.
  if (all_indexes_ != nullptr &&
      (route == RowRoute::DirectPixels || image->colorspace == CMYKColorspace))
    std::memset(all_indexes_, 0,
                static_cast<std::size_t>(image->columns) * image->rows * sizeof(IndexPacket));
}

RowWriter::~RowWriter()
{
  if (pixels_ == nullptr || written_ >= image_->rows)
    return;
  // The rows outside the run written read as zero.
  const std::size_t columns = image_->columns;
  auto clear = [&](unsigned long first, unsigned long end)
  {
    if (first >= end)
      return;
    const std::size_t offset = first * columns, count = (end - first) * columns;
    std::memset(static_cast<void *>(pixels_ + offset), 0, count * sizeof(PixelPacket));
    if (all_indexes_ != nullptr)
      std::memset(all_indexes_ + offset, 0, count * sizeof(IndexPacket));
  };
  if (written_ == 0)
    clear(0, image_->rows);
  else
  {
    clear(0, low_);
    clear(high_ + 1, image_->rows);
  }
}

PixelPacket *RowWriter::Begin(unsigned long y, unsigned long count)
{
  row_ = y;
  count_ = count;
  // A region outside the image goes to the pixel methods too, which refuse it.
  through_methods_ =
      !Straight(count) || count == 0 || y >= image_->rows || count > image_->rows - y;
  if (through_methods_)
  {
    PixelPacket *q = SetImagePixels(image_, 0, static_cast<long>(y), image_->columns, count);
    indexes_ = q != nullptr ? GetIndexes(image_) : nullptr;
    return q;
  }
  const std::size_t offset = static_cast<std::size_t>(y) * image_->columns;
  indexes_ = all_indexes_ != nullptr ? all_indexes_ + offset : nullptr;
  return pixels_ + offset;
}

bool RowWriter::End()
{
  if (through_methods_ && !SyncImagePixels(image_))
    return false;
  if (count_ == 0)
    return true;
  const unsigned long last = row_ + count_ - 1;
  if (written_ == 0)
  {
    low_ = row_;
    high_ = last;
  }
  low_ = std::min(low_, row_);
  high_ = std::max(high_, last);
  written_ += count_;
  return true;
}
