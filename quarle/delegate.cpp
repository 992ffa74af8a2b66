// The delegate registry ("delegates.qrl"), delegate lookup and listing, and
// the running of a delegate's commands within the resource limits.
#include "quarle/delegate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarle/configure.h"
#include "quarle/handles.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/resource.h"
#include "quarle/record_registry.h"
#include "quarle/semaphore.h"
#include "quarle/token.h"
#include "quarle/utility.h"

namespace
{
// The registry's built-in text, used when no "delegates.qrl" is found. The
// Ghostscript records are printf templates that the PostScript reader fills
// with the text and graphics antialias bits, the page geometry, the density,
// page options, the render target and the PostScript file; the MPEG records
// tell a stream's frame size and count and decode every frame into one PPM
// file named by the option record (reading the one input file alone, through
// the demuxer the MPEG reader found from its first bytes, "mpeg:demuxer"),
// and encode the
// numbered planar YUV frames beside the parameter file, with the settings the
// MPEG writer leaves in the first frame's "mpeg:" attributes, into the one
// file the option record names (a failed write, even one at the end of the
// stream, ends the encoder with a failure).
const char *const builtin_delegates =
    "<?xml version=\"1.0\"?>\n"
    "<delegatemap>\n"
    "  <delegate decode=\"gs-color\" stealth=\"True\" command='\"gs\" -q -dBATCH -dNOPAUSE "
    "-dSAFER -dMaxBitmap=50000000 -sDEVICE=ppmraw -dTextAlphaBits=%d -dGraphicsAlphaBits=%d "
    "-g%s -r%s %s \"-sOutputFile=%s\" -f \"%s\"' />\n"
    "  <delegate decode=\"gs-mono\" stealth=\"True\" command='\"gs\" -q -dBATCH -dNOPAUSE "
    "-dSAFER -dMaxBitmap=50000000 -sDEVICE=pbmraw -dTextAlphaBits=%d -dGraphicsAlphaBits=%d "
    "-g%s -r%s %s \"-sOutputFile=%s\" -f \"%s\"' />\n"
    "  <delegate decode=\"mpeg-probe\" stealth=\"True\" command='\"ffprobe\" -v error "
    "-protocol_whitelist file -f %[mpeg:demuxer] -select_streams v:0 -count_packets "
    "-show_entries stream=width,height,nb_read_packets -of csv=p=0 -o \"%o\" \"file:%i\"' />\n"
    "  <delegate decode=\"mpeg-decode\" stealth=\"True\" command='\"ffmpeg\" -nostdin -v error "
    "-y -protocol_whitelist file -f %[mpeg:demuxer] -i \"file:%i\" -fps_mode passthrough "
    "-f image2pipe -c:v ppm -pix_fmt rgb24 \"%o\"' />\n"
    "  <delegate encode=\"mpeg-encode\" stealth=\"True\" command='\"ffmpeg\" -nostdin -v error "
    "-xerror -y -f image2 -c:v rawvideo -start_number 0 -framerate %[mpeg:frame-rate] "
    "-pixel_format %[mpeg:pixel-format] -video_size %[mpeg:size] -i \"%i.%%d.yuv\" -c:v "
    "%[mpeg:codec] -b:v %[mpeg:bit-rate] -g %[mpeg:gop] -bf %[mpeg:b-frames] -protocol_whitelist "
    "file -f %[mpeg:codec] \"file:%o\"' />\n"
    "</delegatemap>\n";

// Tags compare without regard to case; a missing tag never equals anything.
bool TagEquals(const char *a, const char *b)
{
  return a != nullptr && b != nullptr && LocaleCompare(a, b) == 0;
}

DelegateInfo *NewDelegateInfo()
{
  auto *record = static_cast<DelegateInfo *>(AcquireMemory(sizeof(DelegateInfo)));
  if (record == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                     "UnableToAllocateDelegateInfo");
  std::memset(record, 0, sizeof(*record));
  record->mode = 1;
  record->signature = QuarleSignature;
  return record;
}

void FreeDelegateInfo(DelegateInfo *record)
{
  ReleaseMemory(&record->path);
  ReleaseMemory(&record->decode);
  ReleaseMemory(&record->encode);
  ReleaseMemory(&record->commands);
  ReleaseMemory(&record);
}

RecordRegistry<DelegateInfo> delegate_records(FreeDelegateInfo);
[[maybe_unused]] const bool delegate_records_registered =
    RegisterLibraryRecord(delegate_records.Lock());

void AppendDelegateInfo(DelegateInfo *record)
{
  delegate_records.Append(record);
}

// Replaces every "@PSDelegate@" of a command by the Ghostscript program's path.
void SubstituteGhostscriptProgram(std::string &command)
{
  static const std::string_view marker = "@PSDelegate@";
  if (command.find(marker) == std::string::npos)
    return;
  char program[MaxTextSize];
  FindGhostscriptProgram(program, sizeof(program));
  std::size_t at = 0;
  while ((at = command.find(marker, at)) != std::string::npos)
  {
    command.replace(at, marker.size(), program);
    at += std::strlen(program);
  }
}

// Applies one attribute of a <delegate> element to the current record.
void SetDelegateAttribute(DelegateInfo *record, const char *keyword, const char *value)
{
  switch (*keyword)
  {
  case 'C':
  case 'c':
    if (LocaleCompare(keyword, "command") == 0)
    {
      std::string command(value);
      SubstituteGhostscriptProgram(command);
      ReleaseMemory(&record->commands);
      record->commands = AllocateString(command.c_str());
    }
    break;
  case 'D':
  case 'd':
    if (LocaleCompare(keyword, "decode") == 0)
    {
      ReleaseMemory(&record->decode);
      record->decode = AcquireString(value);
      record->mode = 1;
    }
    break;
  case 'E':
  case 'e':
    if (LocaleCompare(keyword, "encode") == 0)
    {
      ReleaseMemory(&record->encode);
      record->encode = AcquireString(value);
      record->mode = -1;
    }
    break;
  case 'M':
  case 'm':
    if (LocaleCompare(keyword, "mode") == 0)
    {
      if (LocaleCompare(value, "bi") == 0)
        record->mode = 0;
      else if (LocaleCompare(value, "encode") == 0)
        record->mode = -1;
      else
        record->mode = 1;
    }
    break;
  case 'S':
  case 's':
    if (LocaleCompare(keyword, "spawn") == 0)
      record->spawn = LocaleCompare(value, "True") == 0;
    else if (LocaleCompare(keyword, "stealth") == 0)
      record->stealth = LocaleCompare(value, "True") == 0;
    break;
  default:
    break;
  }
}

// Makes the record of a delegate element of the file at path, at the list's end.
DelegateInfo *StartDelegateRecord(const char *path)
{
  DelegateInfo *record = NewDelegateInfo();
  record->path = AcquireString(path);
  AppendDelegateInfo(record);
  return record;
}

// Reads the registry once; the caller holds the registry lock.
void LoadDelegates(ExceptionInfo *exception)
{
  delegate_records.LoadOnce([exception]
                            { ReadDelegateConfigureFile("delegates.qrl", 0, exception); });
}

// The lines of a command text as StringToList splits them.
std::vector<std::string> SplitLines(const char *text)
{
  std::vector<std::string> lines;
  char **list = StringToList(text);
  if (list == nullptr)
    return lines;
  for (char **p = list; *p != nullptr; p++)
  {
    lines.emplace_back(*p);
    ReleaseMemory(p);
  }
  ReleaseMemory(&list);
  return lines;
}

// A command line with surrounding white space and quotes removed (Strip).
std::string StripText(const std::string &text)
{
  std::string copy = text;
  Strip(copy.data());
  return copy.c_str();
}
} // namespace

bool ReadDelegateConfigureFile(const char *path, unsigned long depth, ExceptionInfo *exception)
{
  const RecordReaderInfo<DelegateInfo> registry = {
      "delegates.qrl",     builtin_delegates,    nullptr, "<delegate",
      StartDelegateRecord, SetDelegateAttribute, nullptr};
  (void)ReadRecordConfigureFile(registry, path, depth, exception);
  return delegate_records.Head() != nullptr;
}

DelegateInfo *GetDelegateInfo(const char *decode, const char *encode, ExceptionInfo *exception)
{
  SemaphoreLock lock(delegate_records.Lock());
  LoadDelegates(exception);
  if (TagEquals(decode, "*") && TagEquals(encode, "*"))
    return delegate_records.Head();
  DelegateInfo *p = delegate_records.Head();
  for (; p != nullptr; p = p->next)
  {
    if (p->mode > 0 && TagEquals(p->decode, decode))
      break;
    if (p->mode < 0 && TagEquals(p->encode, encode))
      break;
    if (p->mode == 0 && ((TagEquals(p->decode, decode) && TagEquals(p->encode, encode)) ||
                         (TagEquals(decode, "*") && TagEquals(p->encode, encode)) ||
                         (TagEquals(p->decode, decode) && TagEquals(encode, "*"))))
      break;
  }
  // The most recently used delegates are found first.
  if (p != nullptr)
    delegate_records.MoveToFront(p);
  return p;
}

DelegateInfo *SetDelegateInfo(const DelegateInfo *delegate_info)
{
  SemaphoreLock lock(delegate_records.Lock());
  auto *copy = static_cast<DelegateInfo *>(AcquireMemory(sizeof(DelegateInfo)));
  if (copy == nullptr)
    return delegate_records.Head();
  std::memset(copy, 0, sizeof(*copy));
  copy->decode = delegate_info->decode ? AcquireString(delegate_info->decode) : nullptr;
  copy->encode = delegate_info->encode ? AcquireString(delegate_info->encode) : nullptr;
  copy->commands = delegate_info->commands ? AllocateString(delegate_info->commands) : nullptr;
  copy->mode = delegate_info->mode;
  copy->signature = QuarleSignature;
  for (DelegateInfo *p = delegate_records.Head(); p != nullptr; p = p->next)
  {
    if (TagEquals(p->decode, copy->decode) && TagEquals(p->encode, copy->encode) &&
        p->mode == copy->mode)
    {
      ReleaseMemory(&p->commands);
      p->commands = copy->commands;
      copy->commands = nullptr;
      FreeDelegateInfo(copy);
      return delegate_records.Head();
    }
  }
  AppendDelegateInfo(copy);
  return delegate_records.Head();
}

void DestroyDelegateInfo()
{
  delegate_records.Destroy();
}

bool ListDelegateInfo(std::FILE *file, ExceptionInfo *exception)
{
  if (file == nullptr)
    file = stdout;
  GetDelegateInfo("*", "*", exception);
  SemaphoreLock lock(delegate_records.Lock());
  const DelegateInfo *previous = nullptr;
  for (const DelegateInfo *p = delegate_records.Head(); p != nullptr; previous = p, p = p->next)
  {
    if (previous == nullptr || previous->path == nullptr || p->path == nullptr ||
        LocaleCompare(previous->path, p->path) != 0)
    {
      if (previous != nullptr)
        std::fprintf(file, "\n");
      if (p->path != nullptr)
        std::fprintf(file, "Path: %.1024s\n\n", p->path);
      std::fprintf(file, "Delegate             Command\n");
      for (int i = 0; i < 79; i++)
        std::fputc('-', file);
      std::fprintf(file, "\n");
    }
    if (p->stealth || p->commands == nullptr)
      continue;
    const std::vector<std::string> lines = SplitLines(p->commands);
    if (lines.empty())
      continue;
    char tag[MaxTextSize];
    std::snprintf(tag, sizeof(tag), "%-8.8s", p->encode != nullptr ? p->encode : "");
    std::fprintf(file, "%8s%c=%c%s  ", p->decode != nullptr ? p->decode : "",
                 p->mode <= 0 ? '<' : ' ', p->mode >= 0 ? '>' : ' ', tag);
    std::fprintf(file, "%.1024s\n", StripText(lines[0]).c_str());
    for (std::size_t i = 1; i < lines.size(); i++)
      std::fprintf(file, "                     %.1024s\n", StripText(lines[i]).c_str());
  }
  std::fflush(file);
  return true;
}

char *GetDelegateCommand(const ImageInfo *image_info, Image *image, const char *decode,
                         const char *encode, ExceptionInfo *exception)
{
  const char *tag = decode != nullptr ? decode : encode;
  const DelegateInfo *delegate_info = GetDelegateInfo(decode, encode, exception);
  if (delegate_info == nullptr)
  {
    ThrowException(exception, DelegateError, "NoTagFound", tag);
    return nullptr;
  }
  const std::vector<std::string> lines = delegate_info->commands != nullptr
                                             ? SplitLines(delegate_info->commands)
                                             : std::vector<std::string>();
  if (lines.empty())
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", tag);
    return nullptr;
  }
  char *command = TranslateTextWithOptions(image_info, image, lines[0].c_str(),
                                           TranslateQuoteForShell | TranslateNoFileExpansion);
  if (command == nullptr)
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", lines[0].c_str());
  return command;
}

unsigned int RunDelegateCommands(ImageInfo *image_info, Image *image,
                                 const DelegateInfo *delegate_info, const char *tag,
                                 std::int64_t deadline, ExceptionInfo *exception)
{
  const std::vector<std::string> lines = delegate_info->commands != nullptr
                                             ? SplitLines(delegate_info->commands)
                                             : std::vector<std::string>();
  if (lines.empty())
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", tag);
    return 1;
  }
  unsigned int failures = 0;
  bool ran = false;
  for (const std::string &line : lines)
  {
    if (line.find_first_not_of(" \t") == std::string::npos)
      continue; // a blank line (such as after a final line end) is no command
    if (!CreateTemporaryFileName(image_info->unique))
    {
      ThrowException(exception, FileOpenError, "UnableToCreateTemporaryFile", image_info->unique);
      return 1;
    }
    if (!CreateTemporaryFileName(image_info->zero))
    {
      RelinquishTemporaryFile(image_info->unique);
      ThrowException(exception, FileOpenError, "UnableToCreateTemporaryFile", image_info->zero);
      return 1;
    }
    // Commands come from the configuration: a leading '@' is no file name,
    // and every inserted value is quoted so that it stays one word.
    char *command = TranslateTextWithOptions(image_info, image, line.c_str(),
                                             TranslateQuoteForShell | TranslateNoFileExpansion);
    if (command == nullptr)
    {
      RelinquishTemporaryFile(image_info->unique);
      RelinquishTemporaryFile(image_info->zero);
      break;
    }
    std::string text(command);
    ReleaseMemory(&command);
    int status;
    DelegateEnd end = DelegateEnd::Exited;
    if (delegate_info->spawn)
    {
      // A delegate that runs on its own after we return cannot be bounded.
      text += " &";
      status = SystemCommand(image_info->verbose != 0, text.c_str());
    }
    else
    {
      const DelegateRun run = RunBoundedCommand(text.c_str(), CurrentDelegateLimits(deadline));
      end = run.end;
      status = run.succeeded() ? 0 : 1;
      if (image_info->verbose != 0)
        QuarleError(DelegateError, text.c_str(), status == 0 ? std::strerror(0) : nullptr);
    }
    ran = true;
    RelinquishTemporaryFile(image_info->unique);
    RelinquishTemporaryFile(image_info->zero);
    if (end == DelegateEnd::TimeLimit)
      ThrowException(exception, ResourceLimitError, "TimeLimitExceeded", line.c_str());
    else if (end == DelegateEnd::OutputLimit)
      ThrowException(exception, ResourceLimitError, "DiskLimitExceeded", line.c_str());
    else if (status != 0)
      ThrowException(exception, DelegateError, "DelegateFailed", line.c_str());
    if (status != 0)
    {
      failures++;
      // Past the deadline the next command would be stopped at once.
      if (end == DelegateEnd::TimeLimit)
        break;
    }
  }
  // A failure of any command is a failure of the whole delegate.
  return !ran ? 1 : (failures != 0 ? 1 : 0);
}
