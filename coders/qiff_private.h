// What the QIFF reader, writer and the persistent cache format (QPC) share:
// the sample layouts, the row packing, the header keys and the header steps.
#ifndef CODERS_QIFF_PRIVATE_H
#define CODERS_QIFF_PRIVATE_H

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarle/attribute.h"
#include "quarle/image.h"

namespace qiff_detail
{
// The two files that share the header syntax: QIFF holds the pixel rows
// itself; QPC keeps them in a companion pixel file laid out as the disk pixel
// cache, and differs in a few keys.
enum class Dialect
{
  QIFF,
  QPC
};

// The sample layouts of a pixel packet.
enum class Layout
{
  Index,
  IndexAlpha,
  RGB,
  RGBA,
  CMYK,
  CMYKA
};

// Samples of a packet in the layout.
std::size_t SamplesOf(Layout layout);
// The layout of the image's packets: its class, colourspace and matte.
Layout LayoutOf(const Image *image);

// One sample of W bytes, big-endian, scaled from 8 bits (the byte repeated).
template <int W> inline unsigned char *PutSample(unsigned char *q, Quantum value)
{
  for (int i = 0; i < W; i++)
    *q++ = value;
  return q;
}

// An index of W bytes, big-endian and not scaled.
template <int W> inline unsigned char *PutIndex(unsigned char *q, IndexPacket index)
{
  for (int i = 1; i < W; i++)
    *q++ = 0;
  *q++ = index;
  return q;
}

// Packs one row of pixels (and indexes) at the sample depth (8, 16 or 32);
// returns the bytes.
std::size_t PackRowAtDepth(unsigned int depth, Layout layout, const PixelPacket *p,
                           const IndexPacket *indexes, std::size_t columns, unsigned char *q);
// Unpacks one row of packets at the sample depth into pixels (and indexes).
void UnpackRowAtDepth(unsigned int depth, Layout layout, const unsigned char *p,
                      std::size_t columns, const Image *image, PixelPacket *q, IndexPacket *indexes,
                      ExceptionInfo *exception);
// The sample depths the file holds: 8, 16 and 32.
bool IsSupportedDepth(unsigned long depth);
// The size of the compressed-data buffer of a frame: one row of packets plus
// 1% and a margin for the compressor's framing. False when it overflows.
bool CompressedBufferSize(std::size_t row_bytes, std::size_t margin, std::size_t *size);

// A character of a header key after its first: a letter, a digit or '-'.
inline bool IsKeyCharacter(int c)
{
  return std::isalnum(c) || c == '-';
}

// True when the reader gets the key back as written: a letter or digit, then
// letters, digits and '-', and not one of the keys the header itself uses.
bool IsWritableKey(const char *key, Dialect dialect);

// A profile length and name read from the header.
struct PendingProfile
{
  std::string name;
  std::uint64_t length;
};

// What one frame's header holds besides the image fields.
struct FrameHeader
{
  std::uint64_t colors = 0;
  std::uint64_t icc_length = 0;
  std::uint64_t iptc_length = 0;
  std::vector<PendingProfile> generic;
  unsigned long depth = 8;
  bool terminated = false;
  // Comments and keys the reader has no field for, stored on the frame as
  // attributes once the header is read.
  AttributeBatch attributes;
};

// Per-read state that lasts across frames.
struct ReadState
{
  Dialect dialect = Dialect::QIFF;
  std::string id;
  double version = 0.0;
  unsigned long quantum_depth = 8;
};

// Parses a header from *c (the first character, already read) on; leaves in
// *c the character after the terminator.
void ReadHeader(Image *image, int *c, FrameHeader *header, ReadState *state,
                ExceptionInfo *exception);
// Reads the montage directory, the profiles and the colormap of a frame. The
// failure reason or null; *truncated tells a short file from a failure.
const char *ReadFrameExtras(Image *image, const FrameHeader &header, Dialect dialect,
                            bool *truncated);
// Ends the read at a frame whose data are missing: the reason (when given)
// is recorded, and the frames before this one are kept and returned as at
// the end of any frame; without them the read fails.
Image *EndWithTruncatedFrame(Image *image, const char *reason, ExceptionInfo *exception);
// Ends the read at a frame whose extras (ReadFrameExtras) failed with reason:
// a short file as EndWithTruncatedFrame does, any other failure as a failed
// read (ResourceLimitError when memory ran out, else CorruptImageError).
Image *FailFrameExtras(Image *image, const char *reason, bool truncated, ExceptionInfo *exception);

// The tail of a frame: past the range asked for, or at the end of the data,
// the read ends (false, with *image its last frame); otherwise *c becomes the
// first visible character of the next header and a frame is appended for it
// (true). *failed is set when appending failed and the list is gone.
bool NextFrame(const ImageInfo *image_info, Image **image, int *c, bool *failed,
               ExceptionInfo *exception);

// Writes the header of a frame, up to and with its terminator.
void WriteHeader(Image *image, CompressionType compression, Dialect dialect);
// Writes the montage directory, the profiles and the colormap.
bool WriteFrameExtras(Image *image, Dialect dialect);
} // namespace qiff_detail

#endif
