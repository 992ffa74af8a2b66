// The one door of an encoder: the frame loop (opening, the walk over the
// frames, the end of each frame, closing) and the row loop of a frame (rows
// read from the pixel cache, gathered into large writes, progress and its
// stop), with the reasons an encoder records when it stops. An encoder's own
// code writes a frame's header and fills one row.
#ifndef CODERS_FRAME_ENCODER_H
#define CODERS_FRAME_ENCODER_H

#include <cstddef>
#include <optional>
#include <type_traits>

#include "coders/coder_frame.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/image.h"

// Encoder failure protocol: records severity and reason with the file name in
// the image's own exception record, marks the write failed
// (MarkBlobWriteFailed: a file it would replace stays as it was), closes the
// blob and returns false.
bool FailWriter(Image *image, ExceptionType severity, const char *reason);

// Why an encoder ended before its last row or frame.
enum class WriterStop
{
  UnreadableRow, // the pixel cache gave no row
  Cancelled      // the progress hook answered 0
};

// Records in the image's own exception record why an encoder stopped, with the
// file name: CorruptImageError "UnableToWriteImageData" for a row that could
// not be read, MonitorError "OperationCancelled" (as ReportProgress records
// it) for a stop the progress hook asked for; marks the write failed. For encoders that must unwind
// a codec library before the blob closes.
void RecordWriterStop(Image *image, WriterStop stop);

// Encoder end after a stop: the file lacks rows or frames, so the write did
// not succeed. Records why (as RecordWriterStop), closes the blob and returns
// false.
bool ThrowWriterStop(Image *image, WriterStop stop);

// How the end of an encoder's frame went.
enum class WriterFrameEnd
{
  Next,     // *image is the next frame, sharing the blob
  Last,     // no frame follows: the loop ends
  Cancelled // the progress hook asked to stop between frames
};

// The tail of every frame of an encoder: Last when *image is the list's last
// frame or more is false (the options or the format write one frame);
// otherwise moves *image to its next frame and reports "Save/Images" with
// index (the frames written before the last one) and the list's length,
// Cancelled when the hook answers 0.
WriterFrameEnd EndWriterFrame(Image **image, bool more, unsigned long index);

// The end of an encoder after its frame loop ended with end: a cancelled
// loop recorded in the list's first frame as ThrowWriterStop records it (the
// file lacks frames) and false; otherwise the blob closed and true.
bool CloseWriter(Image *image, WriterFrameEnd end);

// An encoder's rows gathered into large writes: a file takes one write of
// many rows far faster than one write per row. The rows reach the blob in
// order, each when the batch is full and the rest at Flush.
class RowBatch
{
public:
  // Room for at least one row of at most row_bytes bytes.
  RowBatch(Image *image, std::size_t row_bytes);
  RowBatch(const RowBatch &) = delete;
  RowBatch &operator=(const RowBatch &) = delete;
  // False when the batch's memory could not be had.
  bool ok() const { return buffer_ != nullptr; }
  // Space for the next row (row_bytes), writing the gathered rows out first
  // when it would not fit; null only when !ok().
  unsigned char *Next();
  // True once a write of the batch took fewer bytes.
  bool failed() const { return failed_; }
  // Counts the first bytes (at most row_bytes) of the space from Next as a row.
  void Commit(std::size_t bytes) { used_ += bytes; }
  // Writes the gathered rows; false when this or an earlier write of the batch
  // took fewer bytes.
  bool Flush();

private:
  Image *image_;
  std::size_t row_bytes_, capacity_ = 0, used_ = 0;
  bool failed_ = false;
  CoderBuffer<unsigned char> buffer_;
};

// For an encoder that must change pixels, class or colormap to write: copies
// of image and, when following is set, of the frames after it, sharing their
// pixels until a write and image's blob, so that the caller's frames stay as
// they were. Null after recording why in image's exception.
Image *CloneWriterFrames(Image *image, bool following);

// Ends the work on the copies: each copy's exception goes to the caller's
// frame at the same place, and the copies are destroyed.
void DestroyWriterFrames(Image *copies, Image *image);

// The frames an encoder writes and how its file ends.
struct EncoderFrames
{
  // Whether frames after the first are written (the options' adjoin, or
  // false for a format of one frame).
  bool more = false;
  // With more, the blob is closed through the list's first frame rather
  // than the last one written.
  bool close_first = false;
};

// The end of EncodeFrames after its last frame ended with end: CloseWriter
// through the frame frames says.
bool CloseEncoderFrames(Image *image, WriterFrameEnd end, const EncoderFrames &frames);

// The frame loop of an encoder: opens the blob for binary writing
// (FileOpenError "UnableToOpenFile" when it cannot), calls frame(image) for
// each frame to write (false: the frame failed, its reason recorded and the
// blob closed, as FailWriter and ThrowWriterStop leave it), ends each frame as
// EndWriterFrame does and closes the file as CloseWriter does. While a frame
// runs its write counts as failed (MarkBlobWriteFailed): a frame closes the
// blob only when it fails, so a file it would replace stays as it was
// whatever the frame recorded; the mark goes when the frame answers true.
template <typename Frame>
bool EncodeFrames(const ImageInfo *image_info, Image *image, const EncoderFrames &frames,
                  Frame &&frame)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  for (unsigned long scene = 0;; scene++)
  {
    MarkBlobWriteFailed(image);
    if (!frame(image))
      return false;
    image->blob->write_failed = 0;
    const WriterFrameEnd end = EndWriterFrame(&image, frames.more, scene);
    if (end != WriterFrameEnd::Next)
      return CloseEncoderFrames(image, end, frames);
  }
}

// How a frame's rows are read and where they go.
struct EncoderRows
{
  // The most bytes a row takes: each row is filled in a RowBatch's space,
  // and the batch written at the end (CorruptImageError
  // "UnableToWriteImageData" when a write fell short). 0: no batch, the fill
  // puts its rows where it wants them and is given no space.
  std::size_t row_bytes = 0;
  // The image the rows are read from, all of its rows and columns: a copy
  // the encoder made to write (a bilevel, converted or shrunk copy); null for
  // the frame itself. Progress (against the frame's rows) and the reasons
  // recorded stay with the frame.
  Image *source = nullptr;
  // Rows from the last to the first (progress still counts the rows done).
  bool bottom_up = false;
  // A row the cache gives without indexes is an unreadable row.
  bool indexes = false;
  // "Save/Image" progress after each row, as ReportRowProgress reports it;
  // a stop the hook asks for ends the frame as ThrowWriterStop does.
  bool progress = true;
  // The rows gathered are written at a stop the hook asked for too, and a
  // write that fell short is left to the blob's close to find.
  bool flush_always = false;
};

// The row loop of one frame: for each row, the pixels (and indexes, null when
// the image keeps none) from the pixel cache (of rows.source when set), then fill(y, pixels,
// indexes, space) fills the row; a fill that answers a count commits that many bytes of the space,
// one that answers nothing commits rows.row_bytes, and one that answers true or false does so or
// ends the frame as a row the cache did not give (a row it could not export). Answers false after
// ThrowWriterStop (a row the cache did not give, a stop the progress hook asked for) or FailWriter
// (no memory for the batch, a write that fell short).
template <typename Fill> bool EncodeRows(Image *image, const EncoderRows &rows, Fill &&fill)
{
  std::optional<RowBatch> batch;
  if (rows.row_bytes != 0)
  {
    batch.emplace(image, rows.row_bytes);
    if (!batch->ok())
      return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
  }
  Image *const source = rows.source != nullptr ? rows.source : image;
  for (unsigned long done = 0; done < source->rows; done++)
  {
    const unsigned long y = rows.bottom_up ? source->rows - 1 - done : done;
    const PixelPacket *pixels =
        AcquireImagePixels(source, 0, static_cast<long>(y), source->columns, 1, &image->exception);
    const IndexPacket *indexes = pixels != nullptr ? GetIndexes(source) : nullptr;
    if (pixels == nullptr || (rows.indexes && indexes == nullptr))
      return ThrowWriterStop(image, WriterStop::UnreadableRow);
    unsigned char *space = batch ? batch->Next() : nullptr;
    using Answer = decltype(fill(y, pixels, indexes, space));
    if constexpr (std::is_void_v<Answer>)
    {
      fill(y, pixels, indexes, space);
      if (batch)
        batch->Commit(rows.row_bytes);
    }
    else if constexpr (std::is_same_v<Answer, bool>)
    {
      if (!fill(y, pixels, indexes, space))
        return ThrowWriterStop(image, WriterStop::UnreadableRow);
      if (batch)
        batch->Commit(rows.row_bytes);
    }
    else
    {
      const auto bytes = static_cast<std::size_t>(fill(y, pixels, indexes, space));
      if (batch)
        batch->Commit(bytes);
    }
    if (rows.progress &&
        !ReportRowProgress(image, SaveImageTag, static_cast<long>(done), &image->exception))
    {
      if (batch && rows.flush_always)
        (void)batch->Flush();
      return ThrowWriterStop(image, WriterStop::Cancelled);
    }
  }
  if (batch && !batch->Flush() && !rows.flush_always)
    return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
  return true;
}

#endif
