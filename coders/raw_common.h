// The geometry of headerless raw files and the sample coder that GRAY, RGB
// and CMYK share: the frame size, the region kept, the leading bytes skipped,
// the interlace layouts and the channel files of the Partition layout.
#ifndef CODERS_RAW_COMMON_H
#define CODERS_RAW_COMMON_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "coders/coder_frame.h"
#include "quarle/image.h"
#include "quarle/quantum.h"

// Where a raw frame's pixels lie: the frame of frame_columns x frame_rows
// samples (the size option), the region of columns x rows kept from it at x, y
// (the extract option, else the whole frame), and the bytes before the first
// frame (the size option's x offset).
struct RawGeometry
{
  std::uint64_t frame_columns = 0, frame_rows = 0;
  std::uint64_t x = 0, y = 0;
  std::uint64_t columns = 0, rows = 0;
  std::uint64_t offset = 0;
};

// Takes the geometry AllocateImage set from the options. A region that reaches
// past the frame is cut at the frame's edge. False, with OptionError
// "MustSpecifyImageSize" recorded, when no frame size was given or the region
// lies wholly outside the frame.
bool GetRawGeometry(const Image *image, RawGeometry *geometry, ExceptionInfo *exception);

// Moves count bytes on: a seek where the blob can seek, else reads in large
// blocks. False when the data end first.
bool SkipRawBytes(Image *image, std::uint64_t count);

// The start of a single-frame raw decoder: the image from the options at the
// size option's frame size and depth 8, its blob open and, with skip_offset,
// the offset passed over. Null, after the failure protocol, when there is no
// size, the blob cannot be opened or the data end in the offset.
Image *OpenRawImage(const ImageInfo *image_info, ExceptionInfo *exception, RawGeometry *geometry,
                    bool skip_offset);

// The header gate of a single-frame raw decoder whose size, class and colours
// are set: at least first_bytes must follow (else CorruptImageError
// "UnexpectedEndOfFile"), then CheckImageHeader. False with the reason
// recorded; the caller ends with AbortReader.
bool CheckRawFrame(Image *image, std::uint64_t first_bytes, ExceptionInfo *exception);

// Reads the bytes of a raw file in pieces of a known length, with room for a
// byte read ahead to see whether another frame follows. Memory blobs are read
// in place.
class RawStream
{
public:
  explicit RawStream(Image *image) : image_(image) {}
  // Points at the next length bytes (kept until the next call); buffer holds
  // at least length bytes. Null when the data end first.
  const unsigned char *Read(std::size_t length, unsigned char *buffer);
  // Skips count bytes; false when the data end first.
  bool Skip(std::uint64_t count);
  // True when at least one more byte follows.
  bool More();
  // True when a byte read ahead waits to be read.
  bool HasPending() const { return pending_ >= 0; }
  // Starts over on the image's blob (after another file was opened).
  void Reset() { pending_ = -1; }

private:
  Image *image_;
  int pending_ = -1;
};

// Opens the channel file of the Partition layout for image: name with its
// extension replaced by letter, in mode. The blob open so far is closed first.
// False, with FileOpenError "UnableToOpenFile" recorded in exception, when it
// cannot be opened.
bool OpenRawPartition(const ImageInfo *image_info, Image *image, const char *name,
                      const char *letter, BlobMode mode, ExceptionInfo *exception);

// Counts bytes per sample of a raw file: 1 at depth 8 or less, 2 above.
inline unsigned int GetRawSampleBytes(unsigned long depth)
{
  return depth > 8 ? 2 : 1;
}

// The interlace layout of a raw file; any value but the three others is None.
enum class RawLayout
{
  None,
  Line,
  Plane,
  Partition
};
RawLayout GetRawLayout(InterlaceType interlace);

// One channel of the Line, Plane and Partition layouts.
struct RawChannel
{
  QuantumType quantum;
  const char *letter; // extension of its Partition file
};

// What a raw sample tag holds.
struct RawSampleFormat
{
  QuantumType packet;                   // one pixel without interlace
  std::span<const RawChannel> channels; // channel order of the other layouts
  bool gray;                            // colormapped gray levels, interlace ignored
  bool cmyk;                            // CMYK colourspace
  bool matte;                           // a channel of alpha
};

// Decoder of the raw sample tags: one frame after another until the data end.
Image *ReadRawSamples(const ImageInfo *image_info, ExceptionInfo *exception,
                      const RawSampleFormat &format);

// Encoder of the raw sample tags; true when every frame was written.
bool WriteRawSamples(const ImageInfo *image_info, Image *image, const RawSampleFormat &format);

// Copies an error the image recorded in its own exception record (bad
// colormap indexes met by ImportPixelQuantum) into the caller's record.
void InheritRawException(Image *image, ExceptionInfo *exception);

#endif
