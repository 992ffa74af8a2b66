// The write dispatch: from an image and a file name to the format's encoder
// (through a temporary file when the encoder seeks and the image's stream
// cannot), an encode delegate or the delegate that converts the file it was
// read from; the writes of a list; and the invocation of a delegate, which
// writes the image the delegate reads.
#include "quarle/read_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarle/blob.h"
#include "quarle/convert_blob.h"
#include "quarle/delegate.h"
#include "quarle/describe_line.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/path.h"
#include "quarle/read_write_private.h"
#include "quarle/resource.h"
#include "quarle/translate.h"
#include "quarle/utility.h"

namespace
{
// Whether a caller's stream takes an encoder that seeks as a file of its own
// does: a regular file open for reading and writing (PTIF reads back what it
// wrote), not to append, that holds nothing yet. Its offsets from the start
// are then the picture's own; in a file that holds bytes (the caller's before
// the picture, or old ones an encoder that seeks to the end would count in),
// or one whose writes all go to its end, they are not.
bool IsEmptyFileAtItsStart(std::FILE *file)
{
  struct stat attributes;
  const int descriptor = fileno(file);
  const int flags = descriptor != -1 ? fcntl(descriptor, F_GETFL) : -1;
  return flags != -1 && (flags & O_ACCMODE) == O_RDWR && (flags & O_APPEND) == 0 &&
         fstat(descriptor, &attributes) == 0 && S_ISREG(attributes.st_mode) &&
         attributes.st_size == 0 && std::ftell(file) == 0;
}

// The descriptor of the stream already open that a write goes to, in the
// order OpenBlob takes the roads: standard output for "-", the caller's
// stream (when it has a descriptor) for a name that opens no command and no
// compressed file, else the descriptor a name of an open stream stands for
// (StreamNameDescriptor). -1 for a write that opens what it writes to, and
// for one into memory or a handler.
int WriteStreamDescriptor(const ImageInfo *write_info, const char *name)
{
  if (write_info->blob != nullptr || write_info->stream != nullptr)
    return -1;
  if (LocaleCompare(name, "-") == 0)
    return STDOUT_FILENO;
  if (name[0] == '|' || IsCompressedFileName(name))
    return -1;
  if (write_info->file != nullptr)
    return fileno(write_info->file);
  return StreamNameDescriptor(name);
}

// The start of a write to a stream already open: it fails at once, with the
// system's reason, when the stream's descriptor is not open for writing (a
// daemon's closed standard output). Asked before the write opens anything of
// its own, which would otherwise take the closed number and be written to
// as the stream. True for every other write.
bool CheckWriteStream(const ImageInfo *write_info, Image *image)
{
  const int stream = WriteStreamDescriptor(write_info, image->filename);
  if (stream == -1 || IsWritableDescriptor(stream))
    return true;
  ThrowSystemException(&image->exception, FileOpenError, "UnableToOpenFile", image->filename,
                       errno);
  return false;
}

// Whether the encoder, which seeks in what it writes (its format's record
// says so), writes into a temporary file first, whose bytes then go on to the
// image's stream at its position: a stream already open ("-", "/dev/stdout",
// "/dev/fd/N", ...: its offsets are not the picture's, and standard output
// may be a pipe), a command, a compressed file, the caller's stream unless it
// is an empty regular file open for reading and writing, or a name that leads
// to something other than a regular file (a FIFO, a device, a socket). A memory blob and a handler
// take the encoder's writes as they come; so does a regular file by name, and a name that leads to
// nothing yet (it becomes one).
bool WritesThroughFile(const QuarleInfo *quarle_info, const ImageInfo *write_info,
                       const Image *image)
{
  if (!quarle_info->seekable_stream || write_info->blob != nullptr || write_info->stream != nullptr)
    return false;
  char name[MaxTextSize];
  (void)FormatFrameFileName(image, !write_info->adjoin, name);
  // In the order OpenBlob takes them: these names are opened as they say,
  // even with a caller's stream.
  if (LocaleCompare(name, "-") == 0 || name[0] == '|' || IsCompressedFileName(name))
    return true;
  if (write_info->file != nullptr)
    return !IsEmptyFileAtItsStart(write_info->file);
  if (StreamNameDescriptor(name) != -1)
    return true;
  struct stat attributes;
  return stat(name, &attributes) == 0 && !S_ISREG(attributes.st_mode) &&
         !S_ISDIR(attributes.st_mode);
}

// Runs the encoder on a temporary file in place of the image's stream, which
// it could not seek in, and passes the file's bytes on to that stream when
// the encoder succeeded. The frames keep their names throughout, so the
// bytes are those a seekable file of the same name would get. A failed
// encode leaves its reason and its blob's state for the dispatch to report,
// and the stream untouched.
bool EncodeThroughFile(const QuarleInfo *quarle_info, const ImageInfo *write_info, Image *image)
{
  TemporaryFile temporary;
  const int file = temporary.Create();
  if (file == -1)
  {
    ThrowSystemException(&image->exception, FileOpenError, "UnableToCreateTemporaryFile",
                         image->filename, errno);
    return false;
  }
  const struct Closer
  {
    int file;
    ~Closer() { close(file); }
  } closer{file};
  const std::uint64_t stops = CountProgressStops();
  bool encoded;
  {
    BlobWriteScope scope(image->blob, file);
    encoded = EncodeInPlace(quarle_info, write_info, image);
  }
  // An encoder that returned with its blob open leaves the temporary file's
  // stream for the copy to close.
  if (GetBlobStreamType(image) != UndefinedStream)
    CloseBlob(image);
  BlobInfo *blob = image->blob;
  if (!encoded || blob->status || blob->write_failed || CountProgressStops() != stops)
    return encoded;
  struct stat attributes;
  if (fstat(file, &attributes) != 0 || !ChargeTemporaryFile(temporary.path(), attributes.st_size))
  {
    ThrowException(&image->exception, ResourceLimitError, "CacheResourcesExhausted",
                   image->filename);
    return false;
  }
  // The end of the road: the stream is never the temporary file itself (its
  // descriptor closed meanwhile, and the number taken by the file), and it
  // gets the picture's bytes, no more.
  const int stream = WriteStreamDescriptor(write_info, image->filename);
  struct stat stream_attributes;
  if (stream != -1 &&
      (fstat(stream, &stream_attributes) != 0 || (stream_attributes.st_dev == attributes.st_dev &&
                                                  stream_attributes.st_ino == attributes.st_ino)))
  {
    ThrowSystemException(&image->exception, FileOpenError, "UnableToOpenFile", image->filename,
                         EBADF);
    return false;
  }
  if (!OpenBlob(write_info, image, WriteBinaryBlobMode))
  {
    if (image->exception.severity < ErrorException)
      ThrowException(&image->exception, FileOpenError, "UnableToOpenFile", image->filename);
    return false;
  }
  // A stream that refuses the bytes fails the write as a file that refuses
  // the encoder's would, with the system's reason.
  if (!CopyFileToBlob(file, image, attributes.st_size))
  {
    const int error_number = errno;
    MarkBlobWriteFailed(image);
    CloseBlob(image);
    ThrowSystemException(&image->exception, FileOpenError, "UnableToWriteFile", image->filename,
                         image->blob->error_number != 0 ? image->blob->error_number : error_number);
    return false;
  }
  CloseBlob(image);
  return true;
}

bool Encode(const QuarleInfo *quarle_info, const ImageInfo *write_info, Image *image)
{
  return WritesThroughFile(quarle_info, write_info, image)
             ? EncodeThroughFile(quarle_info, write_info, image)
             : EncodeInPlace(quarle_info, write_info, image);
}
} // namespace

namespace
{
// Writes the image in its own format into input, for an encode delegate that
// names no format to read: its input ("%i") is then the image as its format
// tag ("%m") says. A format without an encoder (such as the delegate's own
// tag) fails with "NoEncodeDelegateForThisImageFormat".
bool WriteDelegateOwnInput(const ImageInfo *image_info, Image *image, const char *input)
{
  const QuarleInfo *quarle_info =
      image->format[0] != '\0' ? GetQuarleInfo(image->format, &image->exception) : nullptr;
  if (quarle_info == nullptr || quarle_info->encoder == nullptr)
  {
    ThrowException(&image->exception, MissingDelegateError, "NoEncodeDelegateForThisImageFormat",
                   FormatAndFileName(image->format, image->filename).c_str());
    return false;
  }
  ImageInfoPtr input_info(CloneImageInfo(image_info));
  // The temporary folder may be long: the name is refused whole, never cut.
  if (!CopyFileName(input_info->filename, std::string(image->format) + ":" + input,
                    &image->exception))
    return false;
  CopyFixedText(input_info->format, image->format);
  const std::string kept = image->filename;
  CopyFixedText(image->filename, input_info->filename);
  const bool written = WriteImageExactly(input_info.get(), image);
  CopyFixedText(image->filename, kept);
  return written;
}
} // namespace

bool WriteImageExactly(const ImageInfo *image_info, Image *image)
{
  // The frame is cut out of its list for the write: the name is numbered
  // only for a frame of a list written without adjoin, and the encoder of a
  // format that joins frames takes the frames after it too.
  ImageInfoPtr probe(CloneImageInfo(image_info));
  CopyFixedText(probe->filename, image->filename);
  CopyFixedText(probe->format, image->format);
  (void)SetImageInfo(probe.get(), true, &image->exception);
  struct Links
  {
    Image *image, *previous, *next;
    ~Links()
    {
      image->previous = previous;
      image->next = next;
    }
  } links{image, image->previous, image->next};
  image->previous = nullptr;
  if (!probe->adjoin)
    image->next = nullptr;
  return WriteImage(image_info, image);
}

bool WriteImage(const ImageInfo *image_info, Image *image)
{
  if (!CheckFileNameField(image->filename, &image->exception) ||
      !CheckFileNameField(image_info->filename, &image->exception))
    return false;
  const std::uint64_t stops = CountProgressStops();
  ImageInfoPtr write_info(CloneImageInfo(image_info));
  CopyFixedText(write_info->filename, image->filename);
  CopyFixedText(write_info->format, image->format);
  // The picture goes to standard output (not to memory nor to a caller's
  // stream): the log's lines must not, from the parsing of its name on.
  if (write_info->blob == nullptr && write_info->stream == nullptr &&
      NamesStandardOutput(write_info->filename))
    ReserveStandardOutput();
  (void)SetImageInfo(write_info.get(), true, &image->exception);
  CopyFixedText(image->filename, write_info->filename);
  if (!CheckWriteStream(write_info.get(), image))
    return false;

  // A single untouched image whose file a two-way delegate converts into the
  // new format: the file on disk is converted without decoding it again.
  if ((image->next == nullptr || !write_info->adjoin) && image->previous == nullptr &&
      write_info->page == nullptr && !IsTaintImage(image))
  {
    const DelegateInfo *delegate_info =
        GetDelegateInfo(image->format, write_info->format, &image->exception);
    if (delegate_info != nullptr && delegate_info->mode == 0 && IsAccessible(image->read_filename))
    {
      CopyFixedText(image->filename, image->read_filename);
      const std::string decode_tag = image->format;
      return InvokeDelegate(write_info.get(), image, decode_tag.c_str(), write_info->format,
                            &image->exception) == 0;
    }
  }

  bool status;
  // What an earlier write left on a closed blob says nothing about this one.
  if (image->blob != nullptr && image->blob->type == UndefinedStream)
    image->blob->write_failed = image->blob->timed_out = 0;
  const QuarleInfo *quarle_info = GetQuarleInfo(write_info->format, &image->exception);
  if (quarle_info != nullptr && quarle_info->encoder != nullptr)
    status = Encode(quarle_info, write_info.get(), image);
  else
  {
    const DelegateInfo *delegate_info =
        GetDelegateInfo(nullptr, write_info->format, &image->exception);
    if (delegate_info != nullptr)
    {
      // The delegate's output ("%o") is the file the caller named; the image
      // it reads ("%i") is a temporary file of its own, so that a delegate
      // that needs its input in another format never writes that input over
      // the output, and no result is left behind in a temporary file.
      TemporaryFile input;
      const int file = input.Create();
      if (file == -1)
      {
        ThrowSystemException(&image->exception, FileOpenError, "UnableToCreateTemporaryFile",
                             image->filename, errno);
        return false;
      }
      close(file);
      const std::string output = image->filename;
      if (delegate_info->decode == nullptr &&
          !WriteDelegateOwnInput(write_info.get(), image, input.path()))
      {
        CopyFixedText(image->filename, output);
        return false;
      }
      CopyFixedText(image->filename, input.path());
      const bool delegated = InvokeDelegate(write_info.get(), image, nullptr, write_info->format,
                                            &image->exception) == 0;
      input.Relinquish();
      CopyFixedText(image->filename, output);
      return delegated;
    }
    const std::string requested = write_info->format;
    if (quarle_info == nullptr && !write_info->affirm)
    {
      // An extension no format claims: the image keeps its own format, and its
      // encoder is told so.
      quarle_info = GetQuarleInfo(image->format, &image->exception);
      if (quarle_info != nullptr)
        CopyFixedText(write_info->format, image->format);
    }
    if (quarle_info == nullptr || quarle_info->encoder == nullptr)
    {
      ThrowException(&image->exception, MissingDelegateError, "NoEncodeDelegateForThisImageFormat",
                     FormatAndFileName(requested.c_str(), image->filename).c_str());
      return false;
    }
    status = Encode(quarle_info, write_info.get(), image);
  }
  ReleaseCallersStream(image, write_info->file);
  CopyFixedText(image->format, write_info->format);
  // A write the progress hook stopped fails with that reason, not with what
  // an operation the encoder called said when the stop ended it early.
  if (CountProgressStops() != stops)
  {
    NameProgressStop(&image->exception, image->filename);
    return false;
  }
  // A write whose stream had no reader, or took nothing, within the time
  // limit fails with that reason, not with what the encoder said of the
  // bytes the stream refused.
  if (image->blob != nullptr && image->blob->timed_out &&
      image->exception.severity < FatalErrorException)
  {
    SetExceptionInfo(&image->exception, UndefinedException);
    ThrowException(&image->exception, ResourceLimitError, "TimeLimitExceeded", image->filename);
    return false;
  }
  if (image->blob != nullptr && image->blob->status)
  {
    ThrowSystemException(&image->exception, CorruptImageError, "AnErrorHasOccurredWritingToFile",
                         image->filename, image->blob->error_number);
    return false;
  }
  // A write whose file the blob's close kept as it was (the encoder marked
  // it failed, or the progress hook asked for a stop while it ran, which an
  // operation the encoder called may end early at and still answer success)
  // fails, with the reason of a stopped write when the encoder recorded none.
  if (image->blob != nullptr && image->blob->write_failed &&
      (status || image->exception.severity < ErrorException))
  {
    ThrowException(&image->exception, FileOpenError, "UnableToWriteFile", image->filename);
    return false;
  }
  return status;
}

bool WriteImages(ImageInfo *image_info, Image *images, const char *filename,
                 ExceptionInfo *exception)
{
  images = GetFirstImageInList(images);
  if (filename != nullptr)
  {
    // A name too long for the fields is refused before any frame takes it.
    if (!CopyFileName(image_info->filename, filename, exception))
      return false;
    for (Image *p = images; p != nullptr; p = p->next)
      CopyFixedText(p->filename, filename);
  }
  else if (!CheckFileNameField(image_info->filename, exception))
    return false;
  (void)SetImageInfo(image_info, true, exception);
  if (image_info->adjoin && images != nullptr && images->next != nullptr)
  {
    // The list goes whole to the first frame's encoder only when its format
    // joins frames: a name without prefix or extension is written in the
    // frame's own format, and one that holds a single image writes every
    // frame in a file of its own.
    ImageInfoPtr probe(CloneImageInfo(image_info));
    CopyFixedText(probe->filename, images->filename);
    CopyFixedText(probe->format, images->format);
    (void)SetImageInfo(probe.get(), true, exception);
    image_info->adjoin = probe->adjoin;
  }
  // Frames in files of their own: a frame whose number or scene pattern
  // grows its name past the fields refuses the list before any is written.
  if (!image_info->adjoin && image_info->blob == nullptr && image_info->stream == nullptr)
    for (const Image *p = images; p != nullptr; p = p->next)
    {
      char name[MaxTextSize];
      (void)FormatFrameFileName(p, true, name, exception);
      if (name[0] == '\0' && p->filename[0] != '\0')
        return false;
    }
  bool status = true;
  // A stream that took nothing within the time limit fails the later frames
  // at once.
  StalledStreamScope stalled;
  for (Image *p = images; p != nullptr; p = p->next)
  {
    const std::uint64_t stops = CountProgressStops();
    status = WriteImage(image_info, p) && status;
    MergeException(exception, &p->exception);
    (void)CatchImageException(p);
    // With adjoin the encoder of the first frame writes the whole list; a
    // stop the progress hook asked for ends the list.
    if (image_info->adjoin || CountProgressStops() != stops)
      break;
  }
  if (image_info->verbose && images != nullptr)
    DescribeImageLine(images, stdout);
  return status;
}

namespace
{
// Writes the image (the whole list when the format joins frames, else the
// frame alone) as "decode-tag:name" in the format the delegate reads, for a
// delegate that needs its input in a particular format; false with
// "DelegateFailed" recorded when the tag or a write fails.
bool WriteDelegateInput(ImageInfo *image_info, Image *image, const DelegateInfo *delegate_info,
                        bool decoding, const std::string &kept_filename, const char *tag,
                        ExceptionInfo *exception)
{
  if (!CreateTemporaryFileName(image_info->unique))
  {
    ThrowSystemException(exception, FileOpenError, "UnableToCreateTemporaryFile",
                         image_info->unique, errno);
    return false;
  }
  if (!CreateTemporaryFileName(image_info->zero))
  {
    ThrowSystemException(exception, FileOpenError, "UnableToCreateTemporaryFile", image_info->zero,
                         errno);
    RelinquishTemporaryFile(image_info->unique);
    return false;
  }
  struct Temporaries
  {
    ImageInfo *info;
    ~Temporaries()
    {
      RelinquishTemporaryFile(info->unique);
      RelinquishTemporaryFile(info->zero);
    }
  } temporaries{image_info};

  // The tag comes from the configuration: no "@file" expansion.
  const char *format_tag = decoding ? delegate_info->encode : delegate_info->decode;
  char *magic = TranslateTextWithOptions(image_info, image, format_tag, TranslateNoFileExpansion);
  if (magic == nullptr)
  {
    ThrowException(exception, DelegateError, "DelegateFailed", tag);
    return false;
  }
  LocaleUpper(magic);
  ImageInfoPtr write_info(CloneImageInfo(image_info));
  CopyFixedText(write_info->format, magic);
  CopyFixedText(image->format, magic);
  ReleaseMemory(&magic);
  const char *decode_tag = delegate_info->decode != nullptr ? delegate_info->decode : "";
  std::snprintf(write_info->filename, MaxTextSize, "%s:", decode_tag);
  (void)SetImageInfo(write_info.get(), true, exception);
  CopyFixedText(write_info->filename, image_info->filename);
  // The delegate reads one file: the whole list when the format joins
  // frames, else the first frame, never files numbered beside it. The image
  // gets its own name back afterwards.
  struct NameRestorer
  {
    Image *image;
    std::string name;
    ~NameRestorer() { CopyFixedText(image->filename, name); }
  } restorer{image, image->filename};
  // The kept name is the caller's: a tag that makes it too long for the field
  // is refused, never cut to name another file.
  if (!CopyFileName(image->filename, std::string(decode_tag) + ":" + kept_filename, exception) ||
      !WriteImageExactly(write_info.get(), image))
  {
    ThrowException(exception, DelegateError, "DelegateFailed", tag);
    return false;
  }
  return true;
}
} // namespace

unsigned int InvokeDelegate(ImageInfo *image_info, Image *image, const char *decode,
                            const char *encode, ExceptionInfo *exception)
{
  return InvokeDelegateUntil(image_info, image, decode, encode, DelegateDeadline(), exception);
}

unsigned int InvokeDelegateUntil(ImageInfo *image_info, Image *image, const char *decode,
                                 const char *encode, std::int64_t deadline,
                                 ExceptionInfo *exception)
{
  const char *tag = decode != nullptr ? decode : encode;
  if (!MayRunDelegate(tag, exception))
    return 1;
  char image_temporary[MaxTextSize] = "";
  if (*image->filename == '\0')
  {
    if (!CreateTemporaryFileName(image->filename))
    {
      ThrowSystemException(exception, FileOpenError, "UnableToCreateTemporaryFile", image->filename,
                           errno);
      return 1;
    }
    std::strcpy(image_temporary, image->filename);
  }
  // Deletes the temporary image file (when one was made) on every way out.
  struct ImageTemporary
  {
    char *name;
    ~ImageTemporary()
    {
      if (*name != '\0')
        RelinquishTemporaryFile(name);
    }
  } image_temporary_guard{image_temporary};

  const std::string kept_filename(image->filename);
  const DelegateInfo *delegate_info = GetDelegateInfo(decode, encode, exception);
  if (delegate_info == nullptr)
  {
    ThrowException(exception, DelegateError, "NoTagFound", tag);
    return 1;
  }
  if (*image_info->filename == '\0')
  {
    if (!CreateTemporaryFileName(image_info->filename))
    {
      ThrowSystemException(exception, FileOpenError, "UnableToCreateTemporaryFile",
                           image_info->filename, errno);
      return 1;
    }
    image_info->temporary = true;
  }
  if (delegate_info->mode != 0 && ((decode != nullptr && delegate_info->encode != nullptr) ||
                                   (encode != nullptr && delegate_info->decode != nullptr)))
  {
    if (!WriteDelegateInput(image_info, image, delegate_info, decode != nullptr, kept_filename, tag,
                            exception))
      return 1;
  }
  std::strcpy(image->filename, kept_filename.c_str());
  return RunDelegateCommands(image_info, image, delegate_info, tag, deadline, exception);
}