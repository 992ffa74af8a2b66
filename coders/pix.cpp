// Alias/Wavefront PIX reader: run-length encoded frames of 8-bit gray indexes
// or 24-bit BGR pixels, runs crossing row ends.
#include <cstddef>
#include <cstdint>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/utility.h"

namespace
{
struct PIXHeader
{
  unsigned columns, rows, bits_per_pixel;
};

// Reads a 10-byte frame header; false when the data end first or the depth
// is neither 8 nor 24.
bool ReadPIXHeader(Image *image, PIXHeader *header)
{
  header->columns = ReadBlobMSBShort(image);
  header->rows = ReadBlobMSBShort(image);
  (void)ReadBlobMSBShort(image); // x offset
  (void)ReadBlobMSBShort(image); // y offset
  header->bits_per_pixel = ReadBlobMSBShort(image);
  return !EOFBlob(image) && (header->bits_per_pixel == 8 || header->bits_per_pixel == 24);
}

// The run that feeds pixels, its state reset for every frame.
class PIXRuns
{
public:
  PIXRuns(Image *image, bool bgr) : image_(image), bgr_(bgr) {}
  // The next pixel's value: blue, green and red (index in blue for 8 bits).
  // A count of 0 is never reached again by counting down, so its value
  // lasts to the end of the frame. After the data end every value is 0.
  const unsigned char *Next()
  {
    if (count_ == 0 && !ended_)
    {
      const int count = ReadBlobByte(image_);
      int value[3] = {0, 0, 0};
      for (int k = 0; k < (bgr_ ? 3 : 1); k++)
        value[k] = ReadBlobByte(image_);
      if (count < 0 || value[0] < 0 || value[1] < 0 || value[2] < 0)
      {
        ended_ = true;
        value_[0] = value_[1] = value_[2] = 0;
      }
      else
      {
        count_ = count == 0 ? -1 : count;
        for (int k = 0; k < 3; k++)
          value_[k] = static_cast<unsigned char>(value[k]);
      }
    }
    if (count_ > 0)
      count_--;
    return value_;
  }

private:
  Image *image_;
  bool bgr_;
  bool ended_ = false;
  long count_ = 0;
  unsigned char value_[3] = {0, 0, 0};
};

Image *ReadPIXImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  PIXHeader header;
  if (!ReadPIXHeader(image, &header))
    return FailReader(exception, CorruptImageError, "NotAPIXImageFile", image);
  for (;;)
  {
    const bool bgr = header.bits_per_pixel == 24;
    image->columns = header.columns;
    image->rows = header.rows;
    image->depth = 8;
    image->storage_class = bgr ? DirectClass : PseudoClass;
    // A run of at most 255 pixels takes a count and its value.
    if (!CheckImageHeader(image, bgr ? 4 : 2, 255, "NegativeOrZeroImageSize", exception))
    {
      if (image->previous == nullptr)
        return AbortReader(image);
      DeleteImageFromList(&image);
      break;
    }
    if (!bgr && !AllocateImageColormap(image, 256))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    PIXRuns runs(image, bgr);
    auto fill = [&](unsigned long, PixelPacket *q, IndexPacket *indexes)
    {
      for (unsigned long x = 0; x < image->columns; x++)
      {
        const unsigned char *value = runs.Next();
        if (bgr)
          q[x] = PixelPacket{value[0], value[1], value[2], FullyOpaque};
        else
        {
          indexes[x] = value[0];
          q[x] = image->colormap[value[0]];
        }
      }
      return true;
    };
    const RowsEnd end = DecodeRows(image, image->rows, exception, fill);
    if (end == RowsEnd::Refused)
      return RefuseReader(exception, image);
    const NextFrameStatus next = EndReaderFrame(image_info, &image, exception,
                                                [&] { return ReadPIXHeader(image, &header); });
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}
} // namespace

namespace
{
const FormatRow format_rows[] = {
    {.tag = "PIX", .description = "Alias/Wavefront RLE image format", .decoder = ReadPIXImage},
};
} // namespace

void RegisterPIXImage()
{
  RegisterFormatRows("PIX", format_rows);
}

void UnregisterPIXImage()
{
  UnregisterFormatRows(format_rows);
}
