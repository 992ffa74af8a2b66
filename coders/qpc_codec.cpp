// The persistent cache format (QPC), whose header is QIFF's with a few keys of
// its own and whose pixels stay in a companion file laid out as the disk pixel
// cache.
#include "coders/qpc_codec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/qiff_private.h"
#include "quarle/blob.h"
#include "quarle/cache_persist.h"
#include "quarle/list.h"
#include "quarle/path.h"
#include "quarle/utility.h"

using namespace qiff_detail;

namespace
{
// The name of the pixel file: the header file's name with its extension
// replaced by "cache". A name whose extension is a number (the frame number
// that a list written without adjoin gives each frame's file, "o.qpc.2") takes
// ".cache" after it, so that every frame file has a pixel file of its own.
// Only a file name the caller gave has one: memory, standard input or output
// and a temporary copy of the data have none (an empty answer), as a name
// derived from them would be a file in the current or temporary folder that
// nobody named. With replaced_only, the name by the extension alone (files
// written before numbered names had their own), or empty where it is the same.
std::string CachePixelFilename(const ImageInfo *image_info, const char *filename,
                               bool replaced_only = false)
{
  const std::string name = filename;
  if (name.empty() || name == "-" || image_info->temporary)
    return std::string();
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = extension ? name.substr(0, dot) : name;
  const bool numbered = extension && dot + 1 < name.size() &&
                        name.find_first_not_of("0123456789", dot + 1) == std::string::npos;
  if (replaced_only)
    return numbered ? stem + ".cache" : std::string();
  return (numbered ? name : stem) + ".cache";
}

// Attaches the frame's pixels from the pixel file at *offset; false with the
// reason recorded. The first frame of a numbered file whose own pixel file is
// missing takes the one named by the extension alone, as files written before
// numbered names had their own.
bool AttachPixels(const ImageInfo *image_info, Image *image, std::string *pixel_file,
                  SignedSize *offset, ExceptionInfo *exception)
{
  // The cache record keeps the pixel file's name in a field: one too long
  // for it is refused, never cut.
  if (!FitsFileNameField(*pixel_file, exception))
    return false;
  ExceptionInfo attach;
  InitializeExceptionInfo(&attach);
  bool attached = PersistCache(image, pixel_file->c_str(), true, offset, &attach);
  const std::string earlier = CachePixelFilename(image_info, image->filename, true);
  if (!attached && *offset == 0 && attach.error_number == ENOENT && !earlier.empty())
  {
    DestroyExceptionInfo(&attach);
    InitializeExceptionInfo(&attach);
    *pixel_file = earlier;
    attached = PersistCache(image, pixel_file->c_str(), true, offset, &attach);
  }
  if (!attached)
  {
    // Why the pixel file was refused (a missing file, one that is no regular
    // file), when the attach tells it, else the header's name.
    const std::string why = attach.reason != nullptr && attach.reason[0] != '\0'
                                ? std::string(attach.reason) + ": " + *pixel_file
                                : std::string(image->filename);
    ThrowSystemException(exception, CacheError, "UnableToPersistPixelCache", why.c_str(),
                         attach.error_number);
  }
  DestroyExceptionInfo(&attach);
  return attached;
}

// Whether a rename may put a new file over the file of that name: in a folder
// with the sticky bit only the owner of the file or of the folder (or a
// privileged process) may; false with errno EPERM otherwise. A name that is
// not there, or names no regular file, takes no rename and answers true.
bool MayRenameOver(const std::string &filename)
{
  struct stat file, folder;
  if (lstat(filename.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
    return true;
  const std::size_t slash = filename.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : filename.substr(0, slash + 1);
  if (stat(parent.c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0)
    return true;
  const uid_t user = geteuid();
  if (user == 0 || file.st_uid == user || folder.st_uid == user)
    return true;
  errno = EPERM;
  return false;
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
  std::string pixel_file = CachePixelFilename(image_info, image->filename);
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
    else if (!AttachPixels(image_info, image, &pixel_file, &offset, exception))
      return AbortReader(image);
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
  // A stream already open ("-", "/dev/stdout", "/dev/fd/N") or a device
  // takes the header, but no file can be named after it for the pixels: the
  // write fails before anything is written.
  if (IsStreamName(image->filename))
  {
    const std::string why =
        std::string(image->filename) + " (a stream has no pixel file beside it)";
    ThrowException(&image->exception, CacheError, "UnableToPersistPixelCache", why.c_str());
    return false;
  }
  if (CachePixelFilename(image_info, image->filename).empty())
  {
    ThrowException(&image->exception, CacheError, "UnableToPersistPixelCache", "MissingFilename");
    return false;
  }
  // The pixels go to a new file beside the pixel file, which replaces it
  // once the header has replaced the old header: a write that fails before
  // leaves the old picture whole (the blob writes the header beside its name
  // too, and renames it when it closes). The pixel file is named after the
  // file the blob opened, which a list written without adjoin numbers. A
  // pixel file that no rename may replace (another user's, in a folder with
  // the sticky bit) fails the write before anything is written: the header
  // would replace the old one and leave it without its pixels.
  char header_file[MaxTextSize];
  (void)FormatFrameFileName(image, !image_info->adjoin, header_file);
  const std::string planned = CachePixelFilename(image_info, header_file);
  // The cache record keeps the pixel file's name in a field: one too long
  // for it is refused before anything is written, never cut.
  if (!FitsFileNameField(planned, &image->exception))
    return false;
  if (!planned.empty() && !MayRenameOver(planned))
  {
    ThrowSystemException(&image->exception, FileOpenError, "UnableToWriteFile", planned.c_str(),
                         errno);
    return false;
  }
  std::string pixel_file;
  PixelFileReplacement replacement;
  SignedSize offset = 0;
  const bool encoded = EncodeFrames(
      image_info, image, {.more = image_info->adjoin != 0},
      [&](Image *image)
      {
        if (pixel_file.empty())
        {
          pixel_file = CachePixelFilename(image_info, image->filename);
          if (pixel_file.empty())
            return FailWriter(image, CacheError, "UnableToPersistPixelCache");
          (void)replacement.Begin(pixel_file.c_str());
          // The pair is replaced by renames alike: a header copied into a
          // file with other names (hard links) would pair those names with
          // pixels they never had. Other names keep the old pair whole.
          image->blob->copy_back = 0;
        }
        if (image->storage_class == PseudoClass &&
            (image->colormap == nullptr || image->colors == 0 || image->colors > 256))
          image->storage_class = DirectClass;
        WriteHeader(image, image->compression, Dialect::QPC);
        WriteFrameExtras(image, Dialect::QPC);
        const std::string &path = replacement.path().empty() ? pixel_file : replacement.path();
        ExceptionInfo persist;
        InitializeExceptionInfo(&persist);
        const bool persisted = PersistCache(image, path.c_str(), false, &offset, &persist);
        DestroyExceptionInfo(&persist);
        if (!persisted)
          return FailWriter(image, CacheError, "UnableToPersistPixelCache");
        return true;
      });
  // The header did not replace the old one: neither do the pixels.
  if (!encoded || (image->blob != nullptr && image->blob->status != 0) ||
      replacement.path().empty())
    return encoded;
  // The window left: a failure of this rename, or an end of the process just
  // before it, leaves the new header over the old pixels.
  if (!replacement.Replace())
  {
    ThrowSystemException(&image->exception, FileOpenError, "UnableToWriteFile", pixel_file.c_str(),
                         errno);
    return false;
  }
  return true;
}
