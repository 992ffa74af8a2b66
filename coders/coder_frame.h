// The frame every coder follows (its rows go through the door of
// quarle/rows.h, which also holds the progress tags and cadence): the decoder
// failure protocol, the header gate before allocation, the colormap rule,
// wide-sample scaling and the bilevel polarity of writers. An encoder's frame
// and row loops are coders/frame_encoder.h.
#ifndef CODERS_CODER_FRAME_H
#define CODERS_CODER_FRAME_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/error.h"
#include "quarle/image.h"
#include "quarle/memory.h"
#include "quarle/resource.h"
#include "quarle/rows.h"
// ImportRGBRow and ExportRGBRow: the conversion of every RGB coder at depth 8.
#include "quarle/packed_row.h"

// True when the frame is the last one the options' subimage range asks for:
// a count is set and the frame's scene is at or past start + count - 1.
bool IsLastFrameInRange(const ImageInfo *image_info, const Image *image);

// How a decoder's move to the next frame went.
enum class NextFrameStatus
{
  Continue, // *image is the new, empty frame
  Stop,     // the read ends here: *image is the last decoded frame
  Failed    // no frame could be made: the whole list is destroyed, *image is null
};

// True when the records of one more frame fit in working memory
// (quarle/resource.h); otherwise records ResourceLimitError
// "MemoryAllocationFailed" with filename and answers false. Nothing stays
// charged: the frame is charged when it is made. Every frame a decoder adds
// asks first, so a file of many tiny frames is bounded like one large frame.
bool FrameRecordFits(const char *filename, ExceptionInfo *exception);

// Appends a frame that shares the blob of *image, moves *image to it and
// reports "Load/Images" with the blob's position and size.
NextFrameStatus AppendNextFrame(const ImageInfo *image_info, Image **image,
                                ExceptionInfo *exception);

// The tail of a frame of a decoder whose frames follow one another: at the
// end of the data records CorruptImageError "UnexpectedEndOfFile" and stops;
// at the last frame of the subimage range stops; otherwise more() reads what
// tells whether another frame follows (false to stop) and the next frame is
// appended as AppendNextFrame does (Stop also when the progress hook asks).
template <typename More>
NextFrameStatus EndReaderFrame(const ImageInfo *image_info, Image **image, ExceptionInfo *exception,
                               More &&more)
{
  if (EOFBlob(*image))
  {
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", (*image)->filename);
    return NextFrameStatus::Stop;
  }
  if (IsLastFrameInRange(image_info, *image) || !more())
    return NextFrameStatus::Stop;
  return AppendNextFrame(image_info, image, exception);
}

// Reports why a failed read stopped when a limit stopped it: once the time
// limit has passed (the read's data stopped coming between two blocks of its
// file), "TimeLimitExceeded", else a ResourceLimitError the blob recorded in
// the image's exception (a block the working memory refused). The reason the
// decoder or its library gave for the data that never came ("Not a PNG
// file", "Empty input file") gives way to it in exception; a fatal error
// stays. Answers whether a limit was reported.
bool ReportReadLimit(const Image *image, ExceptionInfo *exception);

// Decoder failure protocol: records severity and reason (the description is
// the image's file name, none without an image), closes the blob when it is
// open and destroys every frame decoded so far. Always returns null. A limit
// that stopped the read (ReportReadLimit) is reported in place of severity
// and reason.
Image *FailReader(ExceptionInfo *exception, ExceptionType severity, const char *reason,
                  Image *image);

// The failure protocol for a failure already recorded: closes the blob when
// it is open and destroys every frame decoded so far. Always returns null.
Image *AbortReader(Image *image);

// Records why the pixel cache refused a frame's rows (a row store or commit
// that failed, a cache that could not be set up): the reason the cache
// recorded in the frame's exception (a cache that could not be opened, a
// limit, a failed write) goes to exception with its error number, not one
// about the file's data; CacheError "UnableToGetPixelsFromCache" when the
// frame holds no error.
void RecordRefusal(ExceptionInfo *exception, const Image *image);

// The failure protocol for a row the pixel cache refused: records the
// cache's reason as RecordRefusal does and ends as AbortReader. Always
// returns null.
Image *RefuseReader(ExceptionInfo *exception, Image *image);

// End of a decoder: closes the shared blob and returns the first frame.
Image *CloseReader(Image *image);

// The bytes left between the blob's position and its end, or -1 when the size
// of the source is not known (pipes, standard input, compressed files).
SignedSize GetBlobAvailable(Image *image);

// The check of a size read from a file before anything is allocated or read
// for it: true when the blob still holds count bytes past its position, or
// when the size of the source is not known (the reads then find the end).
bool BlobHoldsBytes(Image *image, std::uint64_t count);

// The header gate every decoder passes before it allocates anything for a
// frame whose size, class and colourspace are set: columns and rows from 1 to
// 2^31 - 1, the pixel count and the pixel-cache size computed in 64 bits, the
// pixel data the header declares (at least numerator / denominator bytes per
// pixel, rounded up) compared with what the blob holds when its size is known, and the
// pixel cache asked of the memory and disk limits. Returns true to go on;
// otherwise records CorruptImageError size_reason (bad size),
// CorruptImageError "InsufficientImageDataInFile" (data too short) or
// ResourceLimitError "CacheResourcesExhausted" (limits) with the file name and
// returns false.
bool CheckImageHeader(Image *image, std::uint64_t numerator, std::uint64_t denominator,
                      const char *size_reason, ExceptionInfo *exception);
// The gate of a reader whose delegate renders every frame into one file
// before any is read: count frames of columns x rows, frame_bytes each in that
// file, must fit the disk limit as the file and then the memory limit (or,
// past it, the disk left beside the file) as pixel caches. Returns true to go
// on; otherwise records ResourceLimitError "DiskLimitExceeded" or
// "CacheResourcesExhausted" with name and returns false.
bool CheckDelegateFrames(std::uint64_t count, std::uint64_t columns, std::uint64_t rows,
                         std::uint64_t frame_bytes, const char *name, ExceptionInfo *exception);

// Reads exactly length bytes into a new block from AcquireMemory (the caller
// releases it); never allocates more than the blob still holds, so a length
// from a header cannot make a large block out of a short file. Null when the
// data end first or memory runs out.
unsigned char *ReadBlobBlock(Image *image, std::uint64_t length);

// The next length bytes of the blob, as ReadBlob would read them: a memory
// blob answers a pointer into its area (valid until the blob is read again)
// and moves past the bytes without copying them (a file area brings them in
// first, or reads a row of 64 KB or more into buffer when there is one);
// any other blob reads them into buffer (length bytes) and answers buffer.
// Null when fewer than length bytes remain, the position and end-of-file mark
// then left as a short ReadBlob leaves them (with a null buffer, the mark set).
const unsigned char *ReadBlobRow(Image *image, std::size_t length, unsigned char *buffer);

// A work buffer of a coder, freed with ReleaseMemory when it goes out of scope.
struct CoderBufferReleaser
{
  void operator()(void *block) const { ReleaseMemory(&block); }
};
template <typename T> using CoderBuffer = std::unique_ptr<T[], CoderBufferReleaser>;

// A buffer of count elements of T (count multiplied with overflow checks);
// null when the size overflows or memory runs out.
template <typename T> CoderBuffer<T> AcquireCoderBuffer(std::size_t count)
{
  std::size_t bytes;
  if (!CheckedMultiply(count, sizeof(T), &bytes))
    return nullptr;
  return CoderBuffer<T>(static_cast<T *>(AcquireMemory(bytes == 0 ? 1 : bytes)));
}

// The colormap rule: an index below the image's colour count is returned as
// it is; any other records CorruptImageError "InvalidColormapIndex" with the
// file name and reads as 0.
inline IndexPacket ConstrainColormapIndex(const Image *image, std::uint64_t index,
                                          ExceptionInfo *exception)
{
  if (index < image->colors) [[likely]]
    return static_cast<IndexPacket>(index);
  ThrowException(exception, CorruptImageError, "InvalidColormapIndex", image->filename);
  return 0;
}

// The colormap entries a colour count read from a file can have: a colormap
// holds at most 256 entries, so a larger count is capped there (indexes past
// it then follow the colormap rule above) and 0 stays 0.
inline unsigned long ConstrainColormapCount(std::uint64_t count)
{
  constexpr std::uint64_t kMaxColormapEntries = 256;
  return static_cast<unsigned long>(count < kMaxColormapEntries ? count : kMaxColormapEntries);
}

// Wide samples: 16-bit values scale by 257, 32-bit values by 16843009
// (integer division when reading).
inline Quantum ScaleShortToQuantum(std::uint32_t value)
{
  return static_cast<Quantum>(value / 257U);
}
inline Quantum ScaleLongToQuantum(std::uint32_t value)
{
  return static_cast<Quantum>(value / 16843009U);
}
inline std::uint16_t ScaleQuantumToShort(Quantum value)
{
  return static_cast<std::uint16_t>(value * 257U);
}
inline std::uint32_t ScaleQuantumToLong(Quantum value)
{
  return value * 16843009U;
}

// Attribute texts a decoder gathers while it reads a header (comments above
// all) and stores on the frame in one pass: appending each piece to the
// image's attribute on its own copies the whole value and scans the whole
// list every time. The stored result is what one SetImageAttribute per piece,
// in the same order, would leave: pieces of one key joined (case ignored in
// keys), each piece cut at an embedded NUL, empty pieces dropped.
class AttributeBatch
{
public:
  // Adds a piece of key's text.
  void Append(std::string_view key, std::string_view text);
  bool empty() const { return entries_.empty(); }
  // Appends the gathered texts to image's attributes (joined to a value the
  // image already holds for a key, new keys at the list's end in the order
  // first seen) and empties the batch. False when memory ran out: the texts
  // stored before that stay.
  bool Store(Image *image);

private:
  struct Entry
  {
    std::string key, text;
  };
  std::vector<Entry> entries_;
};

// The polarity of a bilevel writer: with exactly two colours, true when entry
// 0 is darker than entry 1; otherwise true when entry 0's intensity is below
// 127. False for an image without a colormap.
bool GetBilevelPolarity(const Image *image);

#endif
