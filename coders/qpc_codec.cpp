// The persistent cache format (QPC), whose header is QIFF's with a few keys of
// its own and whose pixels stay in a companion file laid out as the disk pixel
// cache.
#include "coders/qpc_codec.h"

#include <algorithm>
#include <string>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/qiff_private.h"
#include "quarle/blob.h"
#include "quarle/cache_persist.h"
#include "quarle/list.h"
#include "quarle/utility.h"

using namespace qiff_detail;

namespace
{
// The name of the pixel file: the header file's name with its extension
// replaced by "cache". Only a file name the caller gave has one: memory,
// standard input or output and a temporary copy of the data have none (an
// empty answer), as a name derived from them would be a file in the current
// or temporary folder that nobody named.
std::string CachePixelFilename(const ImageInfo *image_info, const char *filename)
{
  const std::string name = filename;
  if (name.empty() || name == "-" || image_info->temporary)
    return std::string();
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                               ? name.substr(0, dot)
                               : name;
  return stem + ".cache";
}
} // namespace

bool IsQPC(const unsigned char *magic, const std::size_t length)
{
  return length >= 14 &&
         LocaleNCompare(reinterpret_cast<const char *>(magic), "id=QuarleCache", 14) == 0;
}

Image *ReadQPCImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  const std::string pixel_file = CachePixelFilename(image_info, image->filename);
  int c = ReadBlobByte(image);
  if (c == EOF)
  {
    CloseBlob(image);
    DestroyImage(image);
    return nullptr;
  }
  ReadState state;
  state.dialect = Dialect::QPC;
  SignedSize offset = 0;
  for (;;)
  {
    FrameHeader header;
    state.quantum_depth = 8;
    image->depth = 8;
    image->compression = NoCompression;
    image->colors = 0;
    ReadHeader(image, &c, &header, &state, exception);
    if (!header.terminated)
      return EndWithTruncatedFrame(image, "UnexpectedEndOfFile", exception);
    if (state.id != "QuarleCache" || image->storage_class == UndefinedClass ||
        image->compression == UndefinedCompression || image->columns == 0 || image->rows == 0)
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    if (state.quantum_depth != SampleDepth)
      return FailReader(exception, CacheError, "InconsistentPersistentCacheDepth", image);
    if (image->storage_class == PseudoClass && header.colors > 256)
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    image->depth = static_cast<unsigned int>(std::min<unsigned long>(header.depth, 32));
    if (image->storage_class == PseudoClass)
      image->colors = static_cast<unsigned int>(header.colors);
    bool truncated = false;
    if (const char *reason = ReadFrameExtras(image, header, Dialect::QPC, &truncated))
      return FailFrameExtras(image, reason, truncated, exception);
    // The pixels are in the pixel file, not in this one: only the sizes and
    // the limits are checked here.
    if (!CheckImageHeader(image, 0, 1, "ImproperImageHeader", exception))
      return AbortReader(image);
    // Attributes alone need no pixel file: a ping never attaches one.
    if (image_info->ping)
    {
      if (IsLastFrameInRange(image_info, image))
        break;
    }
    else if (image_info->stream != nullptr)
      // A pixel stream hands rows to its handler and has no cache to attach.
      return FailReader(exception, CacheError, "UnableToPersistPixelCache", image);
    else if (pixel_file.empty())
    {
      ThrowException(exception, CacheError, "UnableToPersistPixelCache", "MissingFilename");
      return AbortReader(image);
    }
    else
    {
      ExceptionInfo attach;
      InitializeExceptionInfo(&attach);
      const bool attached = PersistCache(image, pixel_file.c_str(), true, &offset, &attach);
      // Why the pixel file was refused, when the attach tells it (a pixel
      // file that is no regular file), else the header's name.
      const std::string why = attach.reason != nullptr && attach.reason[0] != '\0'
                                  ? std::string(attach.reason) + ": " + pixel_file
                                  : std::string(image->filename);
      DestroyExceptionInfo(&attach);
      if (!attached)
      {
        ThrowException(exception, CacheError, "UnableToPersistPixelCache", why.c_str());
        return AbortReader(image);
      }
    }
    bool failed = false;
    if (!NextFrame(image_info, &image, &c, &failed, exception))
    {
      if (failed)
        return nullptr;
      break;
    }
  }
  return CloseReader(image);
}

bool WriteQPCImage(const ImageInfo *image_info, Image *image)
{
  const std::string pixel_file = CachePixelFilename(image_info, image->filename);
  if (pixel_file.empty())
  {
    ThrowException(&image->exception, CacheError, "UnableToPersistPixelCache", "MissingFilename");
    return false;
  }
  SignedSize offset = 0;
  return EncodeFrames(
      image_info, image, {.more = image_info->adjoin != 0},
      [&pixel_file, &offset](Image *image)
      {
        if (image->storage_class == PseudoClass &&
            (image->colormap == nullptr || image->colors == 0 || image->colors > 256))
          image->storage_class = DirectClass;
        WriteHeader(image, image->compression, Dialect::QPC);
        WriteFrameExtras(image, Dialect::QPC);
        ExceptionInfo persist;
        InitializeExceptionInfo(&persist);
        const bool persisted = PersistCache(image, pixel_file.c_str(), false, &offset, &persist);
        DestroyExceptionInfo(&persist);
        if (!persisted)
          return FailWriter(image, CacheError, "UnableToPersistPixelCache");
        return true;
      });
}
