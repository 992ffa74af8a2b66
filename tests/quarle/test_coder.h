// A small test-only image format registered under several tags with different
// flags, so the dispatch, blob and stream tests can watch what a decoder or
// encoder receives. The format: "QTST", a frame count, then per frame one byte
// each of columns, rows and scene followed by one gray byte per pixel.
#ifndef QUARLE_TESTS_TEST_CODER_H
#define QUARLE_TESTS_TEST_CODER_H

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "quarle/quarle.h"

namespace testcoder
{
// Every field is one byte, so a frame has at most 255 columns and 255 rows. The seed is not
// written to the stream: it only shifts the gray levels, so frames of equal size can be told
// apart.
struct Frame
{
  unsigned char columns, rows, scene, seed;
};

// The gray level of a pixel of a frame.
inline unsigned char Level(const Frame &frame, unsigned x, unsigned y)
{
  // The cast wraps the sum modulo 256: seed 250 at x 2, y 1 gives 268, stored as 12. Rows step by
  // 16, so in a frame wider than 16 pixels the level at x 16, y 0 equals the one at x 0, y 1.
  return static_cast<unsigned char>(frame.seed + 16 * y + x);
}

// Builds the stream in memory without the library, so a test has input that does not depend on the
// encoder. One frame of 2 by 1, scene 0, seed 10 becomes "QTST" and the bytes 1, 2, 1, 0, 10, 11.
inline std::string Encode(const std::vector<Frame> &frames)
{
  std::string bytes = "QTST";
  // The count takes one byte, so a list must hold at most 255 frames; 256 would be written as 0.
  bytes += static_cast<char>(frames.size());
  for (const Frame &f : frames)
  {
    bytes += static_cast<char>(f.columns);
    bytes += static_cast<char>(f.rows);
    bytes += static_cast<char>(f.scene);
    for (unsigned y = 0; y < f.rows; y++)
      for (unsigned x = 0; x < f.columns; x++)
        bytes += static_cast<char>(Level(f, x, y));
  }
  return bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True for a directory too, and false when stat fails for whatever reason, not just a missing
// path.
inline bool Exists(const std::string &path)
{
  struct stat attributes;
  return stat(path.c_str(), &attributes) == 0;
}

// What the last decoder call saw.
struct DecoderCall
{
  std::string tag;
  std::string filename;
  // Empty both when the caller's pointer was null and when it pointed at an empty string; the same
  // holds for extract.
  std::string size;
  std::string extract;
  // Stays UndefinedStream when the blob could not be opened.
  StreamType type = UndefinedStream;
  bool ping = false;
  bool file_existed = false;
};
// One object shared by all translation units that include this header. Each Decode overwrites it,
// so a test must look at it before the next read; Write leaves it alone.
inline DecoderCall last_call;
// Called by the decoder once the first frame's size is known, before any
// pixel is stored (stream-mode checks run there).
inline std::function<void(Image *)> inside_decoder;

// Bits that combine with |. Decode and Write act on the two error bits themselves, while
// RegisterOne turns the others into fields of the format's registry entry.
enum Flags : unsigned
{
  NoFlags = 0,
  Seekable = 1,
  NoBlob = 2,
  NoThreads = 4,
  NoAdjoin = 8,
  ReadError = 16,  // the decoder leaves the blob's error status set
  WriteError = 32, // the encoder leaves the blob's error status set
  WithMagic = 64
};

inline Image *Decode(const char *tag, unsigned flags, const ImageInfo *image_info,
                     ExceptionInfo *exception)
{
  // Cleared first, so a call that returns early cannot leave values of an earlier one behind.
  last_call = DecoderCall{};
  last_call.tag = tag;
  last_call.filename = image_info->filename;
  last_call.size = image_info->size != nullptr ? image_info->size : "";
  last_call.extract = image_info->extract != nullptr ? image_info->extract : "";
  last_call.ping = image_info->ping != 0;
  // Looked up before OpenBlob, so it tells whether the name already stood for something on disk
  // when the decoder was entered.
  last_call.file_existed = Exists(image_info->filename);
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
  {
    // The reason is recorded in the image's own exception, so it must be passed to the caller's
    // before the image is destroyed.
    ThrowException(exception, image->exception.severity, image->exception.reason,
                   image->exception.description);
    DestroyImageList(image);
    return nullptr;
  }
  last_call.type = GetBlobStreamType(image);
  unsigned char header[5];
  // The length is tested first, so a short read never compares unset bytes. The fifth byte is the
  // frame count used below.
  if (ReadBlob(image, 5, header) != 5 || std::memcmp(header, "QTST", 4) != 0)
  {
    ThrowException(exception, CorruptImageError, "ImproperImageHeader", image->filename);
    CloseBlob(image);
    DestroyImageList(image);
    return nullptr;
  }
  for (unsigned f = 0; f < header[4]; f++)
  {
    // The first frame fills the image that opened the blob; later ones are appended to the list.
    if (f > 0)
    {
      AllocateNextImage(image_info, image);
      image = image->next;
    }
    image->columns = static_cast<unsigned long>(ReadBlobByte(image));
    image->rows = static_cast<unsigned long>(ReadBlobByte(image));
    image->scene = static_cast<unsigned long>(ReadBlobByte(image));
    if (f == 0 && inside_decoder)
      inside_decoder(image);
    for (unsigned long y = 0; y < image->rows; y++)
    {
      PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
      if (q == nullptr)
        break;
      for (unsigned long x = 0; x < image->columns; x++)
      {
        const auto level = static_cast<Quantum>(ReadBlobByte(image));
        q[x] = PixelPacket{level, level, level, FullyOpaque};
      }
      if (!SyncImagePixels(image))
        break;
    }
  }
  CloseBlob(image);
  if (flags & ReadError)
    image->blob->status = 1;
  // After the loop image is the last frame, but callers expect the head of the list.
  return GetFirstImageInList(image);
}

inline bool Write(unsigned flags, const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return false;
  unsigned count = 0;
  // Counts from the given image to the end of the list, or stops at one without adjoin: of three
  // images, 3 or 1 are written. The count must be known here because it precedes the frames.
  for (Image *p = image; p != nullptr && (count == 0 || image_info->adjoin); p = p->next)
    count++;
  WriteBlobString(image, "QTST");
  WriteBlobByte(image, count);
  Image *p = image;
  for (unsigned f = 0; f < count; f++, p = p->next)
  {
    // All bytes go to the blob of the first image; p only supplies sizes and pixels.
    WriteBlobByte(image, static_cast<long>(p->columns));
    WriteBlobByte(image, static_cast<long>(p->rows));
    WriteBlobByte(image, static_cast<long>(p->scene));
    for (unsigned long y = 0; y < p->rows; y++)
    {
      const PixelPacket *row =
          AcquireImagePixels(p, 0, static_cast<long>(y), p->columns, 1, &p->exception);
      if (row == nullptr)
        return false;
      for (unsigned long x = 0; x < p->columns; x++)
        WriteBlobByte(image, row[x].red);
    }
  }
  CloseBlob(image);
  // The result is still true, so the failure shows only in the blob's status.
  if (flags & WriteError)
    image->blob->status = 1;
  return true;
}

inline bool IsQtst(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "QTST", 4) == 0;
}

// Left undefined, so using an index without a QUARLE_TEST_TAG line fails to compile.
template <unsigned Index> struct Tag;
#define QUARLE_TEST_TAG(index, name, flag_bits, has_decoder, has_encoder)                          \
  template <> struct Tag<index>                                                                    \
  {                                                                                                \
    static constexpr const char *tag = name;                                                       \
    static constexpr unsigned flags = flag_bits;                                                   \
    static constexpr bool decoder = has_decoder, encoder = has_encoder;                            \
  };
// QTGIF is the one the content names; QTJPG must be asked for by name.
QUARLE_TEST_TAG(0, "QTGIF", WithMagic, true, true)
QUARLE_TEST_TAG(1, "QTJPG", NoFlags, true, true)
QUARLE_TEST_TAG(2, "QTSEEK", Seekable, true, true)
QUARLE_TEST_TAG(3, "QTFILE", NoBlob | NoThreads, true, true)
QUARLE_TEST_TAG(4, "QTNOADJ", NoAdjoin, true, true)
QUARLE_TEST_TAG(5, "QTNONE", NoFlags, false, false)
QUARLE_TEST_TAG(6, "QTBAD", ReadError | WriteError, true, true)
QUARLE_TEST_TAG(7, "QTPASS", NoFlags, true, false)
#undef QUARLE_TEST_TAG

template <unsigned Index> Image *DecodeAs(const ImageInfo *image_info, ExceptionInfo *exception)
{
  // The index carries tag and flags at compile time, which gives each tag a plain function that
  // fits the decoder pointer.
  return Decode(Tag<Index>::tag, Tag<Index>::flags, image_info, exception);
}

template <unsigned Index> bool EncodeAs(const ImageInfo *image_info, Image *image)
{
  return Write(Tag<Index>::flags, image_info, image);
}

template <unsigned Index> void RegisterOne()
{
  QuarleInfo *info = AllocateQuarleInfo(Tag<Index>::tag);
  const unsigned flags = Tag<Index>::flags;
  // QTNONE sets neither pointer and QTPASS only the decoder, so tests can meet formats that lack
  // one or both.
  if (Tag<Index>::decoder)
    info->decoder = DecodeAs<Index>;
  if (Tag<Index>::encoder)
    info->encoder = EncodeAs<Index>;
  if (flags & WithMagic)
    info->magic = IsQtst;
  // The No flags are inverted here: QTFILE gets blob_support and thread_support false, but adjoin
  // true.
  info->seekable_stream = (flags & Seekable) != 0;
  info->blob_support = (flags & NoBlob) == 0;
  info->thread_support = (flags & NoThreads) == 0;
  info->adjoin = (flags & NoAdjoin) == 0;
  info->description = AcquireString("Test-only format");
  RegisterQuarleInfo(info);
}

// Registers the test tags after the library's own formats. A teardown of the
// library (other tests make one) empties the registry: the tags are then
// registered again.
inline void Register()
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  (void)GetQuarleInfo("*", &exception);
  // The first tag stands for all eight, since they are registered together.
  const QuarleInfo *registered = GetQuarleInfo(Tag<0>::tag, &exception);
  DestroyExceptionInfo(&exception);
  if (registered != nullptr)
    return;
  // A new QUARLE_TEST_TAG line needs its own call here.
  RegisterOne<0>();
  RegisterOne<1>();
  RegisterOne<2>();
  RegisterOne<3>();
  RegisterOne<4>();
  RegisterOne<5>();
  RegisterOne<6>();
  RegisterOne<7>();
}

// Gray levels of every frame, row by row, for comparisons.
inline std::vector<std::vector<int>> Levels(const Image *images)
{
  std::vector<std::vector<int>> levels;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  for (const Image *p = images; p != nullptr; p = p->next)
  {
    std::vector<int> frame;
    // When the pixels cannot be had, the frame stays an empty row of levels, so a comparison with
    // real ones fails instead of reading null.
    const PixelPacket *q = AcquireImagePixels(p, 0, 0, p->columns, p->rows, &exception);
    for (unsigned long i = 0; q != nullptr && i < p->columns * p->rows; i++)
      frame.push_back(q[i].red);
    levels.push_back(frame);
  }
  DestroyExceptionInfo(&exception);
  return levels;
}

// The expected side of a comparison, computed from the frames alone: 2 by 2 with seed 5 gives 5,
// 6, 21, 22.
inline std::vector<std::vector<int>> Levels(const std::vector<Frame> &frames)
{
  std::vector<std::vector<int>> levels;
  for (const Frame &f : frames)
  {
    std::vector<int> frame;
    for (unsigned y = 0; y < f.rows; y++)
      for (unsigned x = 0; x < f.columns; x++)
        frame.push_back(Level(f, x, y));
    levels.push_back(frame);
  }
  return levels;
}
} // namespace testcoder

#endif
