// JBIG bi-level image coder (JBIG-KIT): the interchange format (BIE) decoded
// into a two-colour image, and each frame encoded as its own BIE.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

// jbig.h declares its functions without C linkage for C++.
extern "C"
{
#include <jbig.h>
}

#include "coders/bit_rows.h"
#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/colorspace.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// Bytes fed to the decoder at a time.
constexpr std::size_t kJBIGBlock = 8192;

// JBIG-KIT answers a class in the high nibble and a detail in the low one.
inline int JBIGClass(int result)
{
  return result & ~0x0f;
}

struct JBIGDecoderFree
{
  void operator()(jbg_dec_state *state) const
  {
    jbg_dec_free(state);
    delete state;
  }
};

struct JBIGEncoderFree
{
  void operator()(jbg_enc_state *state) const
  {
    jbg_enc_free(state);
    delete state;
  }
};

// The most bytes the decoded bitmap may take: the memory limit, and never
// more than 1 GiB, because JBIG-KIT ends the process when an allocation
// fails instead of answering an error.
std::uint64_t JBIGMaximumBitmap()
{
  constexpr std::uint64_t kCap = std::uint64_t{1} << 30;
  const unsigned long megabytes = GetQuarleResourceLimit(MemoryResource);
  if (megabytes >= ResourceInfinity)
    return kCap;
  // The bitmap is working memory, whose bound is never below its floor.
  return std::min<std::uint64_t>(
      kCap, std::max<std::uint64_t>(std::uint64_t{megabytes} << 20, WorkingMemoryFloor));
}

inline std::uint32_t ReadBigEndian32(const unsigned char *p)
{
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// JBIG-KIT output callback: the bytes go to the image's blob.
void WriteJBIGOutput(unsigned char *data, std::size_t length, void *image)
{
  (void)WriteBlob(static_cast<Image *>(image), length, data);
}
} // namespace

Image *ReadJBIGImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(kJBIGBlock);
  if (buffer == nullptr)
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // The 20-byte header gives the size, checked before JBIG-KIT allocates
  // its bitmap.
  std::size_t count = ReadBlob(image, kJBIGBlock, buffer.get());
  if (count < 20)
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  const std::uint32_t columns = ReadBigEndian32(buffer.get() + 4);
  const std::uint32_t rows = ReadBigEndian32(buffer.get() + 8);
  const std::uint64_t bitmap = ((std::uint64_t{columns} + 7) / 8) * rows;
  if (columns == 0 || rows == 0 || columns > INT32_MAX || rows > INT32_MAX)
    return FailReader(exception, CorruptImageError, "NegativeOrZeroImageSize", image);
  if (bitmap > JBIGMaximumBitmap() || (image->columns != 0 && columns > image->columns) ||
      (image->rows != 0 && rows > image->rows))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // The declared size passes the header gate before JBIG-KIT decodes: a few
  // bytes of arithmetic-coded data can paint billions of pixels, and the
  // decoding of those would take seconds before the pixel cache refused them.
  // A later length marker can only make the image shorter.
  image->columns = columns;
  image->rows = rows;
  image->depth = 8;
  image->storage_class = PseudoClass;
  image->colors = 2;
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  // JBIG-KIT's bitmap lives beside the pixel cache.
  WorkingMemoryCharge charge;
  if (!charge.Acquire(bitmap))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  std::unique_ptr<jbg_dec_state, JBIGDecoderFree> state(new jbg_dec_state);
  jbg_dec_init(state.get());
  jbg_dec_maxsize(state.get(), columns, rows);
  int status = JBG_EAGAIN;
  while (JBIGClass(status) == JBG_EAGAIN && count != 0)
  {
    std::size_t offset = 0;
    while (offset < count && JBIGClass(status) == JBG_EAGAIN)
    {
      std::size_t used = 0;
      status = jbg_dec_in(state.get(), buffer.get() + offset, count - offset, &used);
      offset += used;
      if (used == 0 && JBIGClass(status) == JBG_EAGAIN)
        break;
    }
    count = ReadBlob(image, kJBIGBlock, buffer.get());
  }
  if (JBIGClass(status) == JBG_EAGAIN)
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  if (JBIGClass(status) != JBG_EOK)
  {
    ThrowException(exception, CorruptImageError, "UnableToReadImageData", jbg_strerror(status));
    return AbortReader(image);
  }
  image->columns = jbg_dec_getwidth(state.get());
  image->rows = jbg_dec_getheight(state.get());
  image->depth = 8;
  image->storage_class = PseudoClass;
  image->colors = 2;
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  if (!AllocateImageColormap(image, 2))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  image->colormap[0] = PixelPacket{0, 0, 0, FullyOpaque};
  image->colormap[1] = PixelPacket{MaxSample, MaxSample, MaxSample, FullyOpaque};
  image->x_resolution = 300;
  image->y_resolution = 300;
  if (image_info->ping)
    return CloseReader(image);
  const unsigned char *plane = jbg_dec_getimage(state.get(), 0);
  if (plane == nullptr)
    return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
  const std::size_t stride = (image->columns + 7) / 8;
  auto fill = [&](unsigned long y, PixelPacket *q, IndexPacket *indexes)
  {
    if (indexes == nullptr)
      return false;
    const unsigned char *p = plane + y * stride;
    // A 1 bit is black, colormap entry 0.
    for (unsigned long x = 0; x < image->columns; x++)
    {
      const IndexPacket index = ((p[x >> 3] >> (7 - (x & 7))) & 1U) != 0 ? 0 : 1;
      indexes[x] = index;
      q[x] = image->colormap[index];
    }
    return true;
  };
  (void)DecodeRows(image, image->rows, exception, fill);
  return CloseReader(image);
}

namespace
{
// Encodes one frame as a BIE. False with the reason in the frame's exception.
bool WriteJBIGFrame(const ImageInfo *image_info, Image *image)
{
  // The bilevel reduction happens on a copy: the caller's frame stays as it was.
  ImagePtr copy(CloneBilevelImage(image));
  if (copy == nullptr)
    return false;
  const std::size_t stride = (copy->columns + 7) / 8;
  std::size_t size = 0;
  if (!CheckedMultiply(stride, static_cast<std::size_t>(copy->rows), &size))
    size = SIZE_MAX;
  CoderBuffer<unsigned char> bitmap = AcquireCoderBuffer<unsigned char>(size);
  if (bitmap == nullptr)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   image->filename);
    return false;
  }
  std::fill(bitmap.get(), bitmap.get() + size, 0);
  // BilevelBits marks the light entry; every other pixel is a black 1 bit.
  const std::array<unsigned char, 256> light = BilevelBits(copy.get());
  for (unsigned long y = 0; y < copy->rows; y++)
  {
    const PixelPacket *p = AcquireImagePixels(copy.get(), 0, static_cast<long>(y), copy->columns, 1,
                                              &image->exception);
    const IndexPacket *indexes = GetIndexes(copy.get());
    if (p == nullptr || indexes == nullptr)
    {
      RecordWriterStop(image, WriterStop::UnreadableRow);
      return false;
    }
    unsigned char *q = bitmap.get() + y * stride;
    for (unsigned long x = 0; x < copy->columns; x++)
      if (light[indexes[x]] == 0)
        q[x >> 3] |= static_cast<unsigned char>(0x80U >> (x & 7));
    if (!ReportRowProgress(image, SaveImageTag, static_cast<long>(y), &image->exception))
    {
      RecordWriterStop(image, WriterStop::Cancelled);
      return false;
    }
  }
  unsigned char *planes[1] = {bitmap.get()};
  std::unique_ptr<jbg_enc_state, JBIGEncoderFree> state(new jbg_enc_state);
  jbg_enc_init(state.get(), copy->columns, copy->rows, 1, planes, WriteJBIGOutput, image);
  if (image_info->subimage != 0)
    jbg_enc_layers(state.get(), static_cast<int>(std::min(image_info->subimage, 30UL)));
  else
  {
    unsigned long width = 640, height = 480;
    if (image_info->size != nullptr)
    {
      long x = 0, y = 0;
      unsigned long w = 0, h = 0;
      const unsigned int flags = GetGeometry(image_info->size, &x, &y, &w, &h);
      if ((flags & WidthValue) != 0 && w != 0)
      {
        width = w;
        height = (flags & HeightValue) != 0 && h != 0 ? h : w;
      }
    }
    (void)jbg_enc_lrlmax(state.get(), width, height);
  }
  (void)jbg_enc_lrange(state.get(), -1, -1);
  // Interleaved, SMID order; typical prediction in both layer kinds and
  // deterministic prediction; the stripe height and AT limits keep their
  // defaults.
  jbg_enc_options(state.get(), JBG_ILEAVE | JBG_SMID, JBG_TPDON | JBG_TPBON | JBG_DPON, 0, -1, -1);
  jbg_enc_out(state.get());
  return true;
}
} // namespace

bool WriteJBIGImage(const ImageInfo *image_info, Image *image)
{
  const bool adjoin = image_info->adjoin != 0;
  return EncodeFrames(image_info, image, {.more = adjoin, .close_first = true},
                      [image_info, adjoin](Image *image)
                      {
                        if (WriteJBIGFrame(image_info, image))
                          return true;
                        CloseBlob(adjoin ? GetFirstImageInList(image) : image);
                        return false;
                      });
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "BIE",
     .description = "Joint Bi-level Image experts Group interchange format",
     .version = JBG_VERSION,
     .decoder = ReadJBIGImage,
     .encoder = WriteJBIGImage,
     .adjoin = false},
    {.tag = "JBG",
     .description = "Joint Bi-level Image experts Group interchange format",
     .version = JBG_VERSION,
     .decoder = ReadJBIGImage,
     .encoder = WriteJBIGImage},
    {.tag = "JBIG",
     .description = "Joint Bi-level Image experts Group interchange format",
     .version = JBG_VERSION,
     .decoder = ReadJBIGImage,
     .encoder = WriteJBIGImage},
};
} // namespace

void RegisterJBIGImage()
{
  RegisterFormatRows("JBIG", format_rows);
}

void UnregisterJBIGImage()
{
  UnregisterFormatRows(format_rows);
}
