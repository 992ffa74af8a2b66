// The read dispatch: file-name syntax, format detection, the coder lock,
// decode delegates, temporary copies and frame selection; the reads and writes
// from and into memory and through pixel streams. The write dispatch and the
// invocation of delegates are in write_dispatch.cpp.
#include "quarle/read_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "quarle/base64.h"
#include "quarle/blob.h"
#include "quarle/configure.h"
#include "quarle/convert_blob.h"
#include "quarle/delegate.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/magic.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/path.h"
#include "quarle/read_write_private.h"
#include "quarle/resource.h"
#include "quarle/stream.h"
#include "quarle/token.h"
#include "quarle/utility.h"

namespace
{
// How many leading bytes format detection looks at: enough for the deepest
// signature of the magic table (a Photo CD's "PCD_" at offset 2048) and the
// coders' own tests.
constexpr std::size_t MagicSize = 4106;
// First area of an encoding into memory; the blob layer grows it.
constexpr std::size_t InitialBlobSize = 65535;

SemaphoreInfo *coder_semaphore = nullptr;

bool IsDigit(char c)
{
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsBlank(char c)
{
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Calls visit(first, last) for each item of a scene list: numbers and ranges
// of two numbers joined by "-", separated by commas or blanks. A single number
// is its own last; the order of a range is kept as written.
template <typename Visit> void ForEachSceneItem(const char *text, Visit visit)
{
  const char *p = text;
  for (;;)
  {
    while (IsBlank(*p) || *p == ',')
      p++;
    if (!IsDigit(*p))
      return;
    char *end;
    const unsigned long first = std::strtoul(p, &end, 10);
    p = end;
    while (IsBlank(*p))
      p++;
    unsigned long last = first;
    if (*p == '-')
    {
      p++;
      while (IsBlank(*p))
        p++;
      if (IsDigit(*p))
      {
        last = std::strtoul(p, &end, 10);
        p = end;
      }
    }
    visit(first, last);
  }
}

bool IsCompressionSuffix(const char *extension)
{
  return LocaleCompare(extension, ".gz") == 0 || LocaleCompare(extension, ".Z") == 0 ||
         LocaleCompare(extension, ".bz2") == 0;
}

// The last '.' of name at or after its second character before end, or null.
char *FindDot(char *name, char *end)
{
  for (char *p = end - 1; p > name; p--)
    if (*p == '.')
      return p;
  return nullptr;
}

// The part of the file-name syntax that needs no file: bracketed suffix,
// extension and format prefix. Returns the candidate tag (from the prefix, else
// the extension) that decides adjoin when writing.
std::string ParseFileName(ImageInfo *image_info)
{
  char *filename = image_info->filename;
  std::size_t n = std::strlen(filename);
  if (n > 1 && filename[n - 1] == ']')
  {
    for (char *p = filename + n - 2; p > filename; p--)
    {
      if (*p != '[')
        continue;
      const std::string scenes(p + 1, filename + n - 1);
      *p = '\0';
      if (!IsSubimageSpecification(scenes.c_str(), false))
      {
        CloneString(&image_info->extract, scenes.c_str());
        ReleaseMemory(&image_info->scenes);
        break;
      }
      CloneString(&image_info->scenes, scenes.c_str());
      unsigned long lowest = std::strtoul(scenes.c_str(), nullptr, 10);
      unsigned long highest = lowest;
      ForEachSceneItem(scenes.c_str(),
                       [&](unsigned long first, unsigned long last)
                       {
                         lowest = std::min({lowest, first, last});
                         highest = std::max({highest, first, last});
                       });
      image_info->subimage = lowest;
      // A range of every number wraps to 0; it stays the largest count instead.
      image_info->subrange = highest - lowest == ~0UL ? ~0UL : highest - lowest + 1;
      image_info->scene = image_info->subimage;
      image_info->number_scenes = image_info->subrange;
      break;
    }
  }

  std::string candidate;
  n = std::strlen(filename);
  char *dot = FindDot(filename, filename + n);
  if (dot != nullptr && IsCompressionSuffix(dot))
    dot = FindDot(filename, dot);
  if (dot != nullptr)
  {
    const char *start = dot + 1;
    const char *end = std::strchr(start, '.');
    std::string extension(start, end != nullptr ? end : start + std::strlen(start));
    if (!extension.empty())
    {
      LocaleUpper(extension.data());
      candidate = extension;
      const bool sgi = LocaleNCompare(image_info->format, "SGI", 3) == 0;
      if (extension != "TMP" && !(extension == "RGB" && sgi))
        CopyFixedText(image_info->format, extension.c_str());
    }
  }

  image_info->affirm = 0;
  std::size_t run = 0;
  while (std::isalnum(static_cast<unsigned char>(filename[run])))
    run++;
  if (run > 0 && filename[run] == ':' && !IsAccessible(filename))
  {
    std::string prefix(filename, run);
    if (LocaleCompare(prefix.c_str(), "GRADATION") == 0)
      prefix = "GRADIENT";
    LocaleUpper(prefix.data());
    if (!IsFormatPrefixConflict(prefix.c_str()))
    {
      std::memmove(filename, filename + run + 1, std::strlen(filename + run + 1) + 1);
      candidate = prefix;
      if (prefix != "IMPLICIT")
      {
        CopyFixedText(image_info->format, prefix.c_str());
        if (prefix == "TMP")
          image_info->temporary = 1;
        else
          image_info->affirm = 1;
      }
    }
  }
  return candidate;
}

Image *Decode(const QuarleInfo *quarle_info, const ImageInfo *read_info, ExceptionInfo *exception)
{
  if (quarle_info->thread_support)
    return quarle_info->decoder(read_info, exception);
  SemaphoreLock lock(&coder_semaphore);
  return quarle_info->decoder(read_info, exception);
}

void ThrowNoDecoder(const ImageInfo *read_info, ExceptionInfo *exception)
{
  errno = 0;
  if (IsAccessible(read_info->filename))
    ThrowException(exception, MissingDelegateError, "NoDecodeDelegateForThisImageFormat",
                   FormatAndFileName(read_info->format, read_info->filename).c_str());
  else
    ThrowSystemException(exception, FileOpenError, "UnableToOpenFile", read_info->filename, errno);
}

// The frames of a scene list, cloned in the order the list gives. A frame's
// number is its scene, or the previous frame's number plus one when that is 0.
// Ranges are walked over the numbers that occur, so a range reaching far past
// the last frame costs no more than one that ends there.
Image *SelectFrames(const Image *images, const char *scenes, ExceptionInfo *exception)
{
  std::vector<std::pair<unsigned long, const Image *>> frames;
  unsigned long number = ~0UL;
  for (const Image *p = images; p != nullptr; p = p->next)
  {
    number = p->scene != 0 ? p->scene : number + 1;
    frames.emplace_back(number, p);
  }
  std::vector<unsigned long> numbers;
  for (const auto &frame : frames)
    numbers.push_back(frame.first);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  Image *selection = nullptr;
  const auto take = [&](unsigned long n)
  {
    for (const auto &frame : frames)
    {
      if (frame.first != n)
        continue;
      Image *clone = CloneImage(frame.second, 0, 0, true, exception);
      if (clone != nullptr)
        AppendImageToList(&selection, clone);
    }
  };
  ForEachSceneItem(
      scenes,
      [&](unsigned long first, unsigned long last)
      {
        const auto low = std::lower_bound(numbers.begin(), numbers.end(), std::min(first, last));
        const auto high = std::upper_bound(numbers.begin(), numbers.end(), std::max(first, last));
        if (first <= last)
          std::for_each(low, high, take);
        else
          std::for_each(std::make_reverse_iterator(high), std::make_reverse_iterator(low), take);
      });
  return GetFirstImageInList(selection);
}

// text with every occurrence of copy replaced by name; with no name, a "copy: "
// that begins a message goes with it.
std::string ReplaceCopyName(const std::string &text, const std::string &copy,
                            const std::string &name)
{
  std::string result;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(copy, at)) != std::string::npos;)
  {
    result.append(text, at, found - at).append(name);
    at = found + copy.size();
    if (name.empty() && text.compare(at, 2, ": ") == 0)
      at += 2;
  }
  return result.append(text, at);
}

// Puts name where the record names the temporary copy (no description when
// the description was the copy's name alone and there is no name).
void NameCallersFile(ExceptionInfo *record, const std::string &copy, const std::string &name)
{
  if (record->severity == UndefinedException || copy.empty())
    return;
  if (record->reason != nullptr && std::strstr(record->reason, copy.c_str()) != nullptr)
    (void)CloneString(&record->reason, ReplaceCopyName(record->reason, copy, name).c_str());
  if (record->description != nullptr && std::strstr(record->description, copy.c_str()) != nullptr)
  {
    if (name.empty() && copy == record->description)
      ReleaseMemory(&record->description);
    else
      (void)CloneString(&record->description,
                        ReplaceCopyName(record->description, copy, name).c_str());
  }
}
} // namespace

// Shared with the write dispatch (read_write_private.h).

// Adds what source records to destination (the worse severity wins).
void MergeException(ExceptionInfo *destination, const ExceptionInfo *source)
{
  if (source->severity != UndefinedException)
    ThrowSystemException(destination, source->severity, source->reason, source->description,
                         source->error_number);
}

bool EncodeInPlace(const QuarleInfo *quarle_info, const ImageInfo *write_info, Image *image)
{
  if (quarle_info->thread_support)
    return quarle_info->encoder(write_info, image);
  SemaphoreLock lock(&coder_semaphore);
  return quarle_info->encoder(write_info, image);
}

// Closes every blob of the list still open on the caller's stream (a coder
// that returned without its close leaves one): once a read or write returns,
// nothing of the library touches that stream again, and it holds every byte
// written.
void ReleaseCallersStream(Image *images, std::FILE *file)
{
  if (file == nullptr)
    return;
  for (Image *p = GetFirstImageInList(images); p != nullptr; p = p->next)
    if (p->blob != nullptr && p->blob->type == FileStream && IsBlobOnStream(p, file))
      CloseBlob(p);
}

// The description of a format no coder or delegate handles: the format tag
// and the file name, as the caller would write them ("XYZ:out.xyz"), or the
// file name alone when no tag was settled.
std::string FormatAndFileName(const char *format, const char *filename)
{
  if (format == nullptr || *format == '\0')
    return filename;
  return std::string(format) + ":" + filename;
}

// Records that the progress hook stopped a read or a write of filename:
// MonitorError "OperationCancelled" (the reason ReportProgress records at the
// stop) with the file's name, in place of what the work said of the data the
// stop kept from it; a record of higher severity stays.
void NameProgressStop(ExceptionInfo *exception, const char *filename)
{
  if (exception->severity > MonitorError)
    return;
  SetExceptionInfo(exception, UndefinedException);
  ThrowException(exception, MonitorError, "OperationCancelled", filename);
}

bool GlobNamesSubimage(const char *text, const char *pattern)
{
  const char *bracket = std::strchr(pattern, '[');
  if (bracket == nullptr || !IsSubimageSpecification(bracket + 1, false))
    return false;
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  CopyFixedText(image_info->filename, pattern);
  ParseFileName(image_info.get());
  if (LocaleCompare(image_info->format, "VID") == 0)
    return true;
  return image_info->scenes != nullptr && LocaleCompare(text, image_info->filename) == 0;
}

bool IsFormatPrefixConflict(const char *prefix)
{
  return prefix != nullptr && prefix[0] != '\0' && prefix[1] == '\0' &&
         IsWindowsDriveLetter(prefix);
}

namespace
{
// Opens the options' file in scope when OpenBlob would read it as a plain
// regular file (no memory area, stream, command or compressed name) whose
// content is not gzip or bzip2 either, reading its first length bytes (at
// least 3) into head. False, with nothing held, otherwise.
bool OpenPlainFile(FileReadScope *scope, const ImageInfo *image_info, unsigned char *head,
                   std::size_t length)
{
  const char *name = image_info->filename;
  if (scope == nullptr || image_info->blob != nullptr || image_info->file != nullptr ||
      name[0] == '\0' || name[0] == '|' || LocaleCompare(name, "-") == 0)
    return false;
  const char *dot = std::strrchr(name, '.');
  if (dot != nullptr && dot != name && IsCompressionSuffix(dot))
    return false;
  std::memset(head, 0, length);
  if (scope->Open(name, head, length) < 0)
    return false;
  const bool gzip = head[0] == 0x1f && head[1] == 0x8b && head[2] == 0x08;
  const bool bzip = std::memcmp(head, "BZh", 3) == 0;
  if (gzip || bzip)
  {
    scope->Close();
    std::memset(head, 0, length);
    return false;
  }
  return true;
}

// Reads the first bytes of the options' data into magic (MagicSize bytes,
// zero past the end) through a blob; a stream that cannot be rewound is first
// copied to a temporary file that the options then name.
bool ReadMagic(ImageInfo *image_info, ExceptionInfo *exception, unsigned char *magic)
{
  ImagePtr image(AllocateImage(image_info));
  CopyFixedText(image->filename, image_info->filename);
  if (!OpenBlob(image_info, image.get(), ReadBinaryBlobMode))
  {
    MergeException(exception, &image->exception);
    return false;
  }
  const StreamType type = GetBlobStreamType(image.get());
  if (type == StandardStream || type == PipeStream || image->blob->exempt ||
      !IsBlobRewindable(image.get()))
  {
    // Detection reads the first bytes and the decoder reads them again: a
    // stream that cannot be rewound (a pipe or FIFO named as a file too) is
    // copied to a file first.
    char temporary[MaxTextSize] = "";
    const ExceptionType before = exception->severity;
    const bool copied = ImageToFile(image.get(), temporary, exception);
    TemporaryFile copy;
    copy.Adopt(temporary);
    CloseBlob(image.get());
    if (!copied)
    {
      // A short write (a full disk) records nothing by itself; a limit that
      // stopped the copy names the caller's stream, not the copy.
      if (exception->severity == before)
        ThrowException(exception, BlobError, "UnableToWriteBlob", image_info->filename);
      else
        NameCallersFile(exception, temporary, image_info->filename);
      return false;
    }
    image_info->file = nullptr;
    CopyFixedText(image->filename, temporary);
    if (!OpenBlob(image_info, image.get(), ReadBinaryBlobMode))
    {
      MergeException(exception, &image->exception);
      return false;
    }
    // The options own the copy from here: the reader relinquishes it.
    CopyFixedText(image_info->filename, temporary);
    image_info->temporary = 1;
    copy.Release();
  }
  (void)ReadBlob(image.get(), MagicSize, magic);
  CloseBlob(image.get());
  return true;
}

// Names the format of the options' file from its first bytes, as SetImageInfo
// does for a read.
bool DetectFormat(ImageInfo *image_info, ExceptionInfo *exception, FileReadScope *scope)
{
  unsigned char magic[MagicSize] = {};
  if (!OpenPlainFile(scope, image_info, magic, sizeof(magic)) &&
      !ReadMagic(image_info, exception, magic))
    return false;

  const MagicInfo *magic_info = GetMagicInfo(magic, sizeof(magic), exception);
  if (magic_info != nullptr && magic_info->name != nullptr && magic_info->name[0] != '\0')
  {
    CopyFixedText(image_info->format, magic_info->name);
    return true;
  }
  const char *tag = GetImageFormatFromMagic(magic, sizeof(magic));
  if (tag != nullptr)
    CopyFixedText(image_info->format, tag);
  return true;
}

// SetImageInfo; *parsed_name (when given) receives the file name as the
// syntax leaves it, before a stream is replaced by a temporary copy. With a
// scope, a plain file is opened in it and stays open for the decoder.
bool SetImageInfo(ImageInfo *image_info, bool for_writing, ExceptionInfo *exception,
                  std::string *parsed_name, FileReadScope *scope = nullptr)
{
  const std::string candidate = ParseFileName(image_info);
  if (parsed_name != nullptr)
    *parsed_name = image_info->filename;
  if (for_writing)
  {
    std::string formatted = image_info->filename;
    ApplyScenePattern(&formatted, 0);
    if (LocaleCompare(formatted.c_str(), image_info->filename) != 0 &&
        formatted.find('%') == std::string::npos)
      image_info->adjoin = 0;
    // The format that will write decides whether the frames can share a file:
    // the name's prefix or extension, else the format tag already set.
    const char *tag = !candidate.empty() ? candidate.c_str() : image_info->format;
    if (*tag != '\0')
    {
      const QuarleInfo *quarle_info = GetQuarleInfo(tag, exception);
      if (quarle_info != nullptr)
        image_info->adjoin = image_info->adjoin && quarle_info->adjoin;
    }
    return true;
  }
  if (image_info->affirm)
    return true;

  return DetectFormat(image_info, exception, scope);
}
} // namespace

bool SetImageInfo(ImageInfo *image_info, bool for_writing, ExceptionInfo *exception)
{
  if (!CheckFileNameField(image_info->filename, exception))
    return false;
  return SetImageInfo(image_info, for_writing, exception, nullptr);
}

bool NamesStandardOutput(const char *name)
{
  // A format prefix is a run of letters and digits before ':' (ParseFileName).
  std::size_t run = 0;
  while (std::isalnum(static_cast<unsigned char>(name[run])))
    run++;
  if (run > 0 && name[run] == ':')
    name += run + 1;
  return StreamNameDescriptor(name) == STDOUT_FILENO;
}

namespace
{
// Whether names read from inside files may name text formats and formats read
// through a delegate; set at start-up from "QUARLE_UNSAFE_REFERENCES".
std::atomic<bool> unsafe_references{false};

// A picture that refers to a picture that refers to ... ends here: real
// drawings nest a few levels, a longer chain is a loop through names that
// differ or a file built to exhaust the stack.
constexpr std::size_t kMaxReferenceDepth = 8;

// The files of the references this thread is reading, outermost first (an
// empty entry for inline data). Not empty means: whatever is read now was
// named by data.
thread_local std::vector<std::string> reference_chain;

bool RestrictingReferences()
{
  return !reference_chain.empty() && !unsafe_references.load(std::memory_order_relaxed);
}

// Keeps one file on this thread's chain while it is read.
class ReferenceScope
{
public:
  explicit ReferenceScope(std::string identity) { reference_chain.push_back(std::move(identity)); }
  ~ReferenceScope() { reference_chain.pop_back(); }
  ReferenceScope(const ReferenceScope &) = delete;
  ReferenceScope &operator=(const ReferenceScope &) = delete;
};

// The file a reference reads, the same for every way of naming it (other
// paths, prefixes, frame lists, links): its device and file number when it
// exists, else the name stripped of its syntax.
std::string ReferenceIdentity(const ImageInfo *image_info, const char *filename)
{
  ImageInfoPtr probe(CloneImageInfo(image_info));
  CopyFixedText(probe->filename, filename);
  (void)ParseFileName(probe.get());
  struct stat status;
  if (stat(probe->filename, &status) == 0)
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  return probe->filename;
}

// False, with the reason, when a reference being read may not use format.
bool CheckReferencedFormat(const char *format, ExceptionInfo *exception)
{
  if (!RestrictingReferences())
    return true;
  // The format's record says whether it draws a file's text or lists a
  // folder.
  const QuarleInfo *info = GetQuarleInfo(format, exception);
  if (info != nullptr && info->draws_text)
  {
    ThrowException(exception, FileOpenError, "ReferenceNamesATextFormat", format);
    return false;
  }
  if (info != nullptr && info->lists_folder)
  {
    ThrowException(exception, FileOpenError, "ReferenceNamesADirectoryListing", format);
    return false;
  }
  return true;
}

// An error a decoder left in a frame's own record (rows the pixel cache could
// not store, a pixel stream that refused them) is the read's: it joins the
// caller's record, so that a picture with rows missing never comes back as a
// clean read. The frames are still returned, as after a cut file. Warnings
// stay with their frame.
void RaiseFrameErrors(const Image *images, ExceptionInfo *exception)
{
  for (const Image *p = GetFirstImageInList(images); p != nullptr; p = p->next)
    if (p->exception.severity >= ErrorException)
      MergeException(exception, &p->exception);
}

// A read decoded a temporary copy (of a stream, a compressed file, a
// delegate's output or bytes in memory) whose path means nothing to the
// caller, and the copy is gone when the read returns: the frames and what the
// read and the frames recorded name the caller's file instead, or none.
void NameCallersFile(Image *images, ExceptionInfo *exception, const std::string &copy,
                     const std::string &name)
{
  if (copy.empty())
    return;
  NameCallersFile(exception, copy, name);
  for (Image *p = GetFirstImageInList(images); p != nullptr; p = p->next)
  {
    CopyFixedText(p->filename, name.c_str());
    NameCallersFile(&p->exception, copy, name);
  }
}

// The temporary copies a read made or decoded (of a stream, a compressed file,
// a delegate's output): on every way out of the read, what it recorded names
// the caller's file where it named one of them.
class CopyNames
{
public:
  CopyNames(ExceptionInfo *exception, const std::string &name) : exception_(exception), name_(name)
  {
  }
  ~CopyNames()
  {
    for (const std::string &copy : copies_)
      NameCallersFile(exception_, copy, name_);
  }
  CopyNames(const CopyNames &) = delete;
  CopyNames &operator=(const CopyNames &) = delete;

  void Add(const char *copy)
  {
    if (*copy != '\0')
      copies_.emplace_back(copy);
  }

private:
  ExceptionInfo *exception_;
  const std::string &name_;
  std::vector<std::string> copies_;
};
} // namespace

void InitializeReferencePolicy()
{
  const char *value = std::getenv("QUARLE_UNSAFE_REFERENCES");
  bool allow = false;
  if (value != nullptr)
    for (const char *yes : {"1", "true", "yes", "on"})
      allow = allow || LocaleCompare(value, yes) == 0;
  unsafe_references.store(allow);
}

bool SetUnsafeReferences(bool allow)
{
  return unsafe_references.exchange(allow);
}

bool UnsafeReferencesAllowed()
{
  return unsafe_references.load(std::memory_order_relaxed);
}

bool MayRunDelegate(const char *delegate, ExceptionInfo *exception)
{
  if (!RestrictingReferences())
    return true;
  ThrowException(exception, DelegateError, "ReferenceMayNotRunADelegate", delegate);
  return false;
}

Image *ReadReferencedImage(const ImageInfo *image_info, const char *name, ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  if (reference_chain.size() >= kMaxReferenceDepth)
  {
    ThrowException(exception, FileOpenError, "ReferencesNestedTooDeeply", name);
    return nullptr;
  }
  ImageInfoPtr read_info(CloneImageInfo(image_info));
  if (LocaleNCompare(name, "data:", 5) == 0)
  {
    ReferenceScope scope("");
    return ReadInlineImage(read_info.get(), name, exception);
  }
  // "-" would be standard input: from data it is the file named "-".
  if (CopyDataFileName(read_info->filename, std::strcmp(name, "-") == 0 ? "./-" : name, exception))
  {
    ThrowException(exception, FileOpenError, "ReferenceNamesACommandOrAList", name);
    return nullptr;
  }
  if (read_info->filename[0] == '\0' && name[0] != '\0')
    return nullptr;
  std::string identity = ReferenceIdentity(read_info.get(), read_info->filename);
  for (const std::string &open : reference_chain)
    if (!open.empty() && open == identity)
    {
      ThrowException(exception, FileOpenError, "ReferenceNamesAFileBeingRead", name);
      return nullptr;
    }
  ReferenceScope scope(std::move(identity));
  return ReadImage(read_info.get(), exception);
}

Image *ReadImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  if (!CheckFileNameField(image_info->filename, exception))
    return nullptr;
  // The decoder's own work, and that of what it reads or draws in turn, stops
  // at the time limit as its delegates do.
  TimeLimitScope time_limit;
  const std::uint64_t stops = CountProgressStops();
  if (image_info->filename[0] == '@')
    return ReadImageList(image_info, exception);

  ImageInfoPtr read_info(CloneImageInfo(image_info));
  // A failure here matters only when nothing can be decoded: the name may
  // still be one a decoder understands without a file.
  // The name the frames report is the caller's (stripped of its syntax), even
  // when the data was copied to a temporary file.
  ScopedException setup;
  std::string filename;
  // A plain file is opened once: detection reads its first bytes and the
  // decoder's blob takes the same descriptor.
  FileReadScope file_scope(read_info.get());
  (void)SetImageInfo(read_info.get(), false, &setup.record, &filename, &file_scope);
  // The temporary copy the decoder reads, if any: gone on every way out.
  TemporaryFile held;
  CopyNames copy_names(exception, filename);
  if (read_info->temporary)
  {
    held.Adopt(read_info->filename);
    copy_names.Add(read_info->filename);
  }
  if (!CheckReferencedFormat(read_info->format, exception))
    return nullptr;
  // A stream whose copy the limits refused is gone: nothing can be decoded.
  if (setup.record.severity == ResourceLimitError)
  {
    MergeException(exception, &setup.record);
    return nullptr;
  }

  const QuarleInfo *quarle_info = GetQuarleInfo(read_info->format, exception);
  // A decoder that seeks gets a file. So does every decoder of a regular
  // file's gzip or bzip2 content: a decoder measures a header's claims
  // against the size of what it reads, which a compressed stream does not
  // tell, so the decompressed copy (counted against the disk limit as it is
  // written) passes the same header checks as a plain file.
  const bool seekable = quarle_info != nullptr && quarle_info->seekable_stream;
  const bool compressible = quarle_info != nullptr && !seekable && read_info->file == nullptr &&
                            read_info->blob == nullptr &&
                            (file_scope.IsOpen() || IsRegularFile(read_info->filename));
  // A plain regular file (opened here when detection was skipped) needs no
  // look: it is neither compressed nor a stream.
  unsigned char head[3];
  if ((seekable || compressible) && !file_scope.IsOpen())
    (void)OpenPlainFile(&file_scope, read_info.get(), head, sizeof(head));
  if ((seekable || compressible) && !file_scope.IsOpen())
  {
    ImagePtr probe(AllocateImage(read_info.get()));
    CopyFixedText(probe->filename, read_info->filename);
    const bool opened = OpenBlob(read_info.get(), probe.get(), ReadBinaryBlobMode);
    if (!opened && seekable)
    {
      MergeException(exception, &probe->exception);
      return nullptr;
    }
    const StreamType type = opened ? GetBlobStreamType(probe.get()) : UndefinedStream;
    if (seekable ? (type != FileStream && type != MemoryStream) || !IsBlobRewindable(probe.get())
                 : type == GzipStream || type == BzipStream)
    {
      // The decoder gets a file holding the rest of the stream, which
      // replaces an earlier temporary copy.
      read_info->filename[0] = '\0';
      const ExceptionType before = exception->severity;
      const bool copied = ImageToFile(probe.get(), read_info->filename, exception);
      CloseBlob(probe.get());
      held.Adopt(read_info->filename);
      copy_names.Add(read_info->filename);
      if (!copied)
      {
        // A short write (a full disk) records nothing by itself.
        if (exception->severity == before)
          ThrowException(exception, BlobError, "UnableToWriteBlob", read_info->filename);
        return nullptr;
      }
      read_info->file = nullptr;
      read_info->temporary = 1;
    }
    CloseBlob(probe.get());
  }

  Image *image = nullptr;
  if (quarle_info != nullptr && quarle_info->decoder != nullptr)
    image = Decode(quarle_info, read_info.get(), exception);
  else
  {
    const char *tag = read_info->format;
    if (GetDelegateInfo(tag, nullptr, exception) == nullptr)
    {
      MergeException(exception, &setup.record);
      ThrowNoDecoder(read_info.get(), exception);
      return nullptr;
    }
    if (!MayRunDelegate(tag, exception))
      return nullptr;
    const std::string decode_tag = tag;
    bool delegated;
    {
      ImagePtr delegate_image(AllocateImage(read_info.get()));
      CopyFixedText(delegate_image->filename, read_info->filename);
      read_info->filename[0] = '\0';
      const ExceptionType before = exception->severity;
      delegated = InvokeDelegate(read_info.get(), delegate_image.get(), decode_tag.c_str(), nullptr,
                                 exception) == 0;
      if (!delegated && exception->severity == before)
        ThrowException(exception, DelegateError, "DelegateFailed", decode_tag.c_str());
    }
    // The delegate's output replaces a temporary input, which goes now.
    held.Adopt(read_info->filename);
    copy_names.Add(read_info->filename);
    read_info->temporary = 1;
    // What a failed delegate left (output cut short at a limit) is no
    // picture: the read fails with the delegate's reason.
    if (!delegated)
      return nullptr;
    (void)SetImageInfo(read_info.get(), false, exception);
    quarle_info = GetQuarleInfo(read_info->format, exception);
    if (quarle_info == nullptr || quarle_info->decoder == nullptr)
    {
      ThrowNoDecoder(read_info.get(), exception);
      return nullptr;
    }
    image = Decode(quarle_info, read_info.get(), exception);
  }

  ReleaseCallersStream(image, image_info->file);
  RaiseFrameErrors(image, exception);
  if (read_info->temporary)
  {
    NameCallersFile(image, exception, read_info->filename, filename);
    held.Relinquish();
    read_info->temporary = 0;
  }
  // A read the progress hook stopped fails with that reason, not with what
  // its decoder said of the data the stop kept from it; the frames it read
  // come back with it, as after a cut file.
  if (CountProgressStops() != stops)
    NameProgressStop(exception, filename.empty() ? nullptr : filename.c_str());
  if (image == nullptr)
  {
    MergeException(exception, &setup.record);
    // A read the time limit stopped fails with that reason, not with what its
    // decoder said of the data the limit kept from it.
    if (TimeLimitReached() && exception->severity < FatalErrorException &&
        exception->severity != ResourceLimitError)
    {
      SetExceptionInfo(exception, UndefinedException);
      ThrowException(exception, ResourceLimitError, "TimeLimitExceeded", filename.c_str());
    }
    return nullptr;
  }
  image = GetFirstImageInList(image);

  if (image->next != nullptr && read_info->scenes != nullptr &&
      IsSubimageSpecification(read_info->scenes, false))
  {
    Image *selection = SelectFrames(image, read_info->scenes, exception);
    if (selection == nullptr)
      ThrowException(exception, OptionError, "SubimageSpecificationReturnsNoImages",
                     filename.c_str());
    else
    {
      DestroyImageList(image);
      image = selection;
    }
  }

  if (image->blob != nullptr && image->blob->status)
  {
    ThrowException(exception, CorruptImageError, "AnErrorHasOccurredReadingFromFile",
                   filename.c_str());
    DestroyImageList(image);
    return nullptr;
  }
  for (Image *p = image; p != nullptr; p = p->next)
  {
    p->taint = 0;
    CopyFixedText(p->read_filename, filename.c_str());
    if (p->read_columns == 0)
      p->read_columns = p->columns;
    if (p->read_rows == 0)
      p->read_rows = p->rows;
  }
  return image;
}

Image *ReadImageList(const ImageInfo *image_info, ExceptionInfo *exception)
{
  std::size_t length;
  char *text = static_cast<char *>(FileToBlob(image_info->filename + 1, &length, exception));
  if (text == nullptr)
    return nullptr;
  Strip(text);
  int count = 0;
  char **words = StringToArgv(text, &count);
  ReleaseMemory(&text);
  Image *images = nullptr;
  for (int i = 0; i < count; i++)
  {
    // Slot 0 is a program name, not a file.
    if (i > 0)
    {
      ImageInfoPtr read_info(CloneImageInfo(image_info));
      // Each read clears the severity of its record: the errors of all the
      // words are gathered here.
      ScopedException read_exception;
      CopyDataFileName(read_info->filename, words[i], read_exception.get());
      Image *image = read_exception.record.severity == UndefinedException
                         ? ReadImage(read_info.get(), &read_exception.record)
                         : nullptr;
      MergeException(exception, &read_exception.record);
      if (image != nullptr)
        AppendImageToList(&images, image);
    }
    ReleaseMemory(&words[i]);
  }
  ReleaseMemory(&words);
  return GetFirstImageInList(images);
}

Image *ReadInlineImage(const ImageInfo *image_info, const char *content, ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  const char *comma = content != nullptr ? std::strchr(content, ',') : nullptr;
  std::size_t length = 0;
  unsigned char *data = comma != nullptr ? Base64Decode(comma + 1, &length) : nullptr;
  if (data == nullptr || length == 0)
  {
    ReleaseMemory(&data);
    ThrowException(exception, CorruptImageWarning, "CorruptInlineImage", nullptr);
    return nullptr;
  }
  ProgressPause pause;
  Image *image = BlobToImage(image_info, data, length, exception);
  pause.Resume();
  ReleaseMemory(&data);
  return image;
}

Image *PingImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  if (!CheckFileNameField(image_info->filename, exception))
    return nullptr;
  ImageInfoPtr ping_info(CloneImageInfo(image_info));
  ping_info->ping = 1;
  return ReadStream(ping_info.get(), PingBlobStream, exception);
}

Image *ReadStream(const ImageInfo *image_info, StreamHandler handler, ExceptionInfo *exception)
{
  if (!CheckFileNameField(image_info->filename, exception))
    return nullptr;
  ImageInfo *read_info = CloneImageInfo(image_info);
  AttachPixelStream(read_info, handler);
  Image *image = ReadImage(read_info, exception);
  DestroyImageInfo(read_info);
  return image;
}

bool WriteStream(const ImageInfo *image_info, Image *image, StreamHandler handler)
{
  ImageInfo *write_info = CloneImageInfo(image_info);
  write_info->stream = handler;
  const bool status = WriteImage(write_info, image);
  DestroyImageInfo(write_info);
  return status;
}

std::size_t PingBlobStream(const Image *, const void *, const std::size_t)
{
  return 1;
}

Image *BlobToImage(const ImageInfo *image_info, const void *data, std::size_t length,
                   ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  if (data == nullptr || length == 0)
  {
    ThrowException(exception, BlobError, "ZeroLengthBlobNotPermitted", image_info->format);
    return nullptr;
  }
  ImageInfoPtr blob_info(CloneImageInfo(image_info));
  blob_info->blob = const_cast<void *>(data);
  blob_info->length = length;
  (void)SetImageInfo(blob_info.get(), false, exception);
  // The caller's name as the syntax leaves it, which the frames carry.
  const std::string name = blob_info->filename;
  const QuarleInfo *quarle_info = GetQuarleInfo(blob_info->format, exception);
  if (quarle_info == nullptr)
  {
    ThrowException(exception, MissingDelegateError, "NoDecodeDelegateForThisImageFormat",
                   blob_info->format);
    return nullptr;
  }
  if (quarle_info->blob_support)
  {
    // The read below settles the format again from the same name and bytes.
    CopyFixedText(blob_info->filename, image_info->filename);
    CopyFixedText(blob_info->format, image_info->format);
    Image *images = ReadImage(blob_info.get(), exception);
    // The frames share one blob record: it must not keep the caller's bytes.
    if (images != nullptr && images->blob != nullptr)
      DetachBlob(images->blob);
    return images;
  }
  // The coder reads files only: it gets the bytes in a temporary file, which
  // is gone when the call returns.
  blob_info->blob = nullptr;
  blob_info->length = 0;
  char temporary[MaxTextSize] = "";
  const bool written = BlobToFile(temporary, data, length, exception);
  TemporaryFile held;
  held.Adopt(temporary);
  if (!written)
    return nullptr;
  // A format the caller named explicitly stays named for the file too.
  // The temporary folder may be long: the name is refused whole, never cut.
  if (!CopyFileName(blob_info->filename,
                    blob_info->affirm ? std::string(blob_info->format) + ":" + held.path()
                                      : std::string(held.path()),
                    exception))
    return nullptr;
  Image *images = ReadImage(blob_info.get(), exception);
  NameCallersFile(images, exception, held.path(), name);
  for (Image *p = images; p != nullptr; p = p->next)
    CopyFixedText(p->read_filename, name.c_str());
  return images;
}

Image *PingBlob(const ImageInfo *image_info, const void *data, std::size_t length,
                ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  if (data == nullptr || length == 0)
  {
    ThrowException(exception, BlobError, "UnrecognizedImageFormat", image_info->format);
    return nullptr;
  }
  ImageInfoPtr ping_info(CloneImageInfo(image_info));
  ping_info->blob = const_cast<void *>(data);
  ping_info->length = length;
  ping_info->ping = 1;
  if (ping_info->size == nullptr)
    CloneString(&ping_info->size, "120x120+4+3>");
  Image *images = ReadStream(ping_info.get(), PingBlobStream, exception);
  if (images != nullptr && images->blob != nullptr)
    DetachBlob(images->blob);
  return images;
}

void *ImageToBlob(const ImageInfo *image_info, Image *image, std::size_t *length,
                  ExceptionInfo *exception)
{
  SetExceptionInfo(exception, UndefinedException);
  *length = 0;
  ImageInfoPtr blob_info(CloneImageInfo(image_info));
  CopyFixedText(blob_info->format, image->format);
  const QuarleInfo *quarle_info = GetQuarleInfo(blob_info->format, exception);
  if (quarle_info == nullptr)
  {
    ThrowException(exception, MissingDelegateError, "NoEncodeDelegateForThisImageFormat",
                   blob_info->format);
    return nullptr;
  }
  if (quarle_info->blob_support)
  {
    auto *area = static_cast<unsigned char *>(AcquireMemory(InitialBlobSize));
    if (area == nullptr)
    {
      ThrowException(exception, BlobError, "MemoryAllocationFailed", "UnableToCreateBlob");
      return nullptr;
    }
    blob_info->blob = area;
    blob_info->length = 0;
    // The encoder's close must leave the area to us.
    image->blob->exempt = 1;
    image->filename[0] = '\0';
    const bool written = WriteImage(blob_info.get(), image);
    BlobInfo *blob = image->blob;
    // A write that outgrew the first area moved the bytes into one the blob
    // layer allocated; that one is handed over and the first area freed.
    unsigned char *data = blob->type == MemoryStream ? blob->data : nullptr;
    const std::size_t size = data != nullptr ? blob->length : 0;
    if (data != area)
    {
      if (data != nullptr && !blob->owned)
        data = nullptr; // an area that is not ours to hand over
      ReleaseMemory(&area);
    }
    blob->owned = 0;
    DetachBlob(blob);
    image->filename[0] = '\0';
    if (!written || data == nullptr)
    {
      ReleaseMemory(&data);
      ThrowException(exception, BlobError, "UnableToWriteBlob", blob_info->format);
      return nullptr;
    }
    ResizeMemory(&data, size + 1);
    if (data == nullptr)
    {
      ThrowException(exception, BlobError, "MemoryAllocationFailed", "UnableToCreateBlob");
      return nullptr;
    }
    *length = size;
    return data;
  }

  // The coder writes files only: encode into a temporary file and read it back.
  TemporaryFile temporary;
  const int file = temporary.Create();
  if (file == -1)
  {
    ThrowException(exception, BlobError, "UnableToWriteBlob", image->filename);
    return nullptr;
  }
  close(file);
  const std::string kept(image->filename);
  // The temporary folder may be long: the name is refused whole, never cut.
  if (!CopyFileName(image->filename, std::string(image->format) + ":" + temporary.path(),
                    exception))
  {
    CopyFixedText(image->filename, kept);
    return nullptr;
  }
  const bool written = WriteImageExactly(blob_info.get(), image);
  blob_info.reset();
  if (!written)
  {
    temporary.Relinquish();
    CopyFixedText(image->filename, kept);
    ThrowException(exception, BlobError, "UnableToWriteBlob", image->filename);
    return nullptr;
  }
  void *data = FileToBlob(image->filename, length, ScopedException().get());
  temporary.Relinquish();
  CopyFixedText(image->filename, kept);
  if (data == nullptr)
  {
    *length = 0;
    ThrowException(exception, BlobError, "UnableToReadFile", image->filename);
    return nullptr;
  }
  return data;
}

void DestroyConstitute()
{
  DestroySemaphoreInfo(&coder_semaphore);
}
