// The encoders' door: the reasons an encoder records when it stops, the end
// of each frame and of the file, and the batches of rows.
#include "coders/frame_encoder.h"

#include <algorithm>

#include "quarle/list.h"
#include "quarle/monitor.h"
#include "quarle/utility.h"

bool FailWriter(Image *image, ExceptionType severity, const char *reason)
{
  ThrowException(&image->exception, severity, reason, image->filename);
  if (image->blob != nullptr && image->blob->type != UndefinedStream)
  {
    MarkBlobWriteFailed(image);
    CloseBlob(image);
  }
  return false;
}

void RecordWriterStop(Image *image, WriterStop stop)
{
  MarkBlobWriteFailed(image);
  if (stop == WriterStop::UnreadableRow)
    ThrowException(&image->exception, CorruptImageError, "UnableToWriteImageData", image->filename);
  else
    ThrowException(&image->exception, MonitorError, "OperationCancelled", image->filename);
}

bool ThrowWriterStop(Image *image, WriterStop stop)
{
  RecordWriterStop(image, stop);
  if (image->blob != nullptr && image->blob->type != UndefinedStream)
    CloseBlob(image);
  return false;
}

WriterFrameEnd EndWriterFrame(Image **image, bool more, unsigned long index)
{
  if (!more || (*image)->next == nullptr)
    return WriterFrameEnd::Last;
  Image *next = SyncNextImageInList(*image);
  *image = next;
  return ReportProgress(SaveImagesTag, static_cast<std::int64_t>(index), GetImageListLength(next),
                        &next->exception)
             ? WriterFrameEnd::Next
             : WriterFrameEnd::Cancelled;
}

bool CloseWriter(Image *image, WriterFrameEnd end)
{
  if (end == WriterFrameEnd::Cancelled)
    return ThrowWriterStop(GetFirstImageInList(image), WriterStop::Cancelled);
  CloseBlob(image);
  return true;
}

bool CloseEncoderFrames(Image *image, WriterFrameEnd end, const EncoderFrames &frames)
{
  return CloseWriter(frames.close_first && frames.more ? GetFirstImageInList(image) : image, end);
}

// About this many bytes per write: past it, larger writes gain little while
// the batch stays in the processor's cache.
constexpr std::size_t kRowBatchBytes = 256 * 1024;

RowBatch::RowBatch(Image *image, std::size_t row_bytes) : image_(image), row_bytes_(row_bytes)
{
  // Whole rows, at least one.
  const std::size_t rows =
      row_bytes == 0 ? 1 : std::max<std::size_t>(kRowBatchBytes / row_bytes, 1);
  if (CheckedMultiply(rows, row_bytes == 0 ? 1 : row_bytes, &capacity_))
    buffer_ = AcquireCoderBuffer<unsigned char>(capacity_);
}

unsigned char *RowBatch::Next()
{
  if (buffer_ == nullptr)
    return nullptr;
  if (capacity_ - used_ < row_bytes_)
    Flush();
  return buffer_.get() + used_;
}

bool RowBatch::Flush()
{
  if (used_ != 0 && WriteBlob(image_, used_, buffer_.get()) != used_)
    failed_ = true;
  used_ = 0;
  return !failed_;
}

Image *CloneWriterFrames(Image *image, bool following)
{
  Image *copies = NewImageList();
  for (Image *p = image; p != nullptr; p = following ? p->next : nullptr)
  {
    Image *copy = CloneImage(p, 0, 0, true, &image->exception);
    if (copy == nullptr)
    {
      DestroyImageList(copies);
      return nullptr;
    }
    DestroyBlobInfo(copy);
    copy->blob = ReferenceBlob(image->blob);
    AppendImageToList(&copies, copy);
  }
  // A copy of one frame of a list has lost its place in the list, from which
  // its blob would take the frame's own file name: it gets that name now. Only
  // formats that write each frame in a file of its own, or a list written
  // without adjoin, copy a single frame; a blob already open (or a memory
  // blob, which has no name) keeps what it has.
  // A name that grows too long for the field is refused, never cut.
  if (!following && (image->previous != nullptr || image->next != nullptr) &&
      image->filename[0] != '\0' && GetBlobStreamType(image) == UndefinedStream)
  {
    (void)FormatFrameFileName(image, true, copies->filename, &image->exception);
    if (copies->filename[0] == '\0')
    {
      DestroyImageList(copies);
      return nullptr;
    }
  }
  return copies;
}

void DestroyWriterFrames(Image *copies, Image *image)
{
  Image *frame = image;
  for (Image *copy = GetFirstImageInList(copies); copy != nullptr && frame != nullptr;
       copy = copy->next, frame = frame->next)
    if (copy->exception.severity != UndefinedException)
      ThrowSystemException(&frame->exception, copy->exception.severity, copy->exception.reason,
                           copy->exception.description, copy->exception.error_number);
  DestroyImageList(copies);
}
