// The varnate command front end: its option table (the convert command's with
// the differences of an edit in place), the options applied to each file, and
// the write that replaces a file only once its new contents are complete.
#include "quarle/varnate_command.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/blob.h"
#include "quarle/command.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/option_check.h"
#include "quarle/path.h"
#include "quarle/quantize.h"
#include "quarle/random.h"
#include "quarle/resource.h"

namespace
{
using namespace detail;

struct VarnateCommandState : CommandState
{
  VarnateCommandState(ImageInfo *image_info, ExceptionInfo *exception)
      : CommandState{image_info, exception}
  {
  }

  std::string format;           // -format: the format the files are written in
  bool shared_colormap = false; // +map: one colormap for the frames of each file
};

// -format: the word names a format, a registered tag of letters and digits;
// it is never a file name, so nothing is opened or run for it, and a word
// that names no format is refused. The files are then written under names
// with its extension.
void StoreWriteFormat(CommandState &state, const OptionUse &use)
{
  auto &varnate = static_cast<VarnateCommandState &>(state);
  varnate.format.clear();
  if (use.plus)
    return;
  std::string tag = use.argument;
  const bool word =
      !tag.empty() && tag.size() < MaxTextSize &&
      std::all_of(tag.begin(), tag.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  LocaleUpper(tag.data());
  ScopedException lookup;
  if (!word || GetQuarleInfo(tag.c_str(), lookup.get()) == nullptr)
  {
    ThrowException(state.exception, OptionError, "UnrecognizedImageFormat", use.argument);
    state.refused = true;
    return;
  }
  varnate.format = use.argument;
  ImageInfo *image_info = state.image_info;
  image_info->filename[0] = '\0';
  CopyFixedText(image_info->format, tag);
}

void StoreSharedColormap(CommandState &state, const OptionUse &use)
{
  static_cast<VarnateCommandState &>(state).shared_colormap = use.plus;
}

// The convert command's rows with the differences of this command.
std::vector<CheckedOption> MakeVarnateOptions()
{
  static constexpr const char *kRefused[] = {
      "adjoin", "append", "average", "clip",    "coalesce", "deconstruct", "flatten",   "intent",
      "morph",  "mosaic", "ping",    "preview", "process",  "tile",        "transform", "write"};
  static constexpr struct
  {
    const char *name;
    const char *missing;
  } kMessages[] = {{"colorize", "MissingColorizeValue"}, {"cycle", "MissingCycleAmount"},
                   {"loop", "MissingIterations"},        {"profile", "MissingProfile"},
                   {"spread", "MissingAmount"},          {"seed", "MissingImageGamma"}};
  // Words that may not be the last of the vector, although no output name
  // follows them here.
  static constexpr const char *kNotLast[] = {"convolve", "resample", "limit", "ordered-dither",
                                             "random-threshold"};
  const auto listed = [](const auto &names, const char *name)
  {
    for (const char *entry : names)
      if (std::strcmp(entry, name) == 0)
        return true;
    return false;
  };

  std::vector<CheckedOption> options;
  for (CheckedOption row : ConvertOptions())
  {
    if (listed(kRefused, row.name))
      continue;
    row.place = listed(kNotLast, row.name) ? Place::NotLast : Place::Command;
    for (const auto &message : kMessages)
      if (std::strcmp(message.name, row.name) == 0)
        row.missing = message.missing;
    const std::string name = row.name;
    if (name == "green-primary" || name == "red-primary")
      row.check = ArgumentCheck::Number;
    else if (name == "colorspace")
      row.signs = Signs::MinusReads;
    else if (name == "format")
      row = Present("format", "MissingImageType", StoreWriteFormat);
    else if (name == "map")
      row.effect = StoreSharedColormap;
    options.push_back(row);
  }
  return options;
}

const std::vector<CheckedOption> &VarnateOptions()
{
  static const std::vector<CheckedOption> options = MakeVarnateOptions();
  return options;
}

// The start of the name of a file beside another: "varnate-", six random
// characters and "-".
constexpr std::size_t BesidePrefixLength = 15;

// As much of the end of base as fits the name limit of folder's file system
// after the prefix of a name beside it, cut where a UTF-8 character begins.
std::string FittingEnd(const std::string &folder, const std::string &base)
{
  long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (limit <= 0)
    limit = NAME_MAX;
  const std::size_t room = static_cast<std::size_t>(limit);
  if (room <= BesidePrefixLength || base.size() <= room - BesidePrefixLength)
    return base;
  std::size_t start = base.size() - (room - BesidePrefixLength);
  while (start < base.size() && (static_cast<unsigned char>(base[start]) & 0xC0) == 0x80)
    start++;
  return base.substr(start);
}

// Creates an empty file with a fresh name in the folder of path that keeps
// path's file name at its end (so its extension and compression suffix tell
// the writer the same as path's; of a name too long for that, its end), with
// the permissions path has (those a new file gets when path does not exist).
// The descriptor, or -1.
int CreateBeside(const std::string &path, std::string *created)
{
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  const std::string base =
      FittingEnd(folder, slash == std::string::npos ? path : path.substr(slash + 1));
  struct stat attributes;
  const bool exists = stat(path.c_str(), &attributes) == 0;
  for (int attempt = 0; attempt < 64; attempt++)
  {
    unsigned char key[6];
    GetRandomKey(key, sizeof(key));
    // No dot in the inserted part: the writer reads the extension from the
    // last dot of the name.
    std::string name = folder + "varnate-";
    for (const unsigned char byte : key)
      name += "0123456789abcdefghijklmnopqrstuv"[byte & 0x1f];
    name += "-" + base;
    if (name.size() >= MaxTextSize)
      return -1;
    // Created as fopen would create it, so the umask applies.
    const int file = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file == -1 && errno == EEXIST)
      continue;
    if (file != -1 && exists)
      (void)fchmod(file, attributes.st_mode & 07777);
    *created = name;
    return file;
  }
  return -1;
}

// Writes the images under target. A regular file target (existing or not) is
// first written beside it and renamed over it only when the whole write
// succeeded, so that a failed encoder or a full disk leaves it as it was.
// Standard output, commands, scene patterns and frames written to separate
// files are written directly.
bool WriteInPlace(ImageInfo *image_info, Image *images, const std::string &target,
                  ExceptionInfo *exception)
{
  ImageInfoPtr probe(CloneImageInfo(image_info));
  CopyFixedText(probe->filename, target);
  CopyFixedText(probe->format, images->format);
  ScopedException ignored;
  (void)SetImageInfo(probe.get(), true, ignored.get());
  const std::string path = probe->filename;
  char pattern[MaxTextSize];
  CopyFixedText(pattern, path);
  struct stat attributes;
  const bool direct =
      path.empty() || path == "-" || path[0] == '|' || ApplyScenePattern(pattern, 0) ||
      (!probe->adjoin && GetImageListLength(images) > 1) || target.size() < path.size() ||
      target.compare(target.size() - path.size(), std::string::npos, path) != 0 ||
      (lstat(path.c_str(), &attributes) == 0 && !S_ISREG(attributes.st_mode));
  if (direct)
    return WriteImages(image_info, images, target.c_str(), exception);

  // A file with other names takes the new bytes into itself, so that every
  // name shows them, through the descriptor opened here: the name is not
  // opened again after the write. Any other is replaced by a rename.
  int linked = -1;
  if (lstat(path.c_str(), &attributes) == 0 && attributes.st_nlink > 1)
  {
    struct stat opened;
    linked = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (linked != -1 && (fstat(linked, &opened) != 0 || opened.st_dev != attributes.st_dev ||
                         opened.st_ino != attributes.st_ino))
    {
      close(linked);
      linked = -1;
      errno = ESTALE;
    }
    if (linked == -1)
    {
      ThrowSystemException(exception, FileOpenError, "UnableToOpenFile", target.c_str(), errno);
      return false;
    }
  }
  std::string beside;
  const int file = CreateBeside(path, &beside);
  if (file == -1)
  {
    if (linked != -1)
      close(linked);
    ThrowException(exception, FileOpenError, "UnableToCreateTemporaryFile", target.c_str());
    return false;
  }
  close(file);
  // A termination signal during the write removes the new file.
  RemoveFileOnSignal(beside.c_str());
  // Any format prefix of the target stays in front of the new name.
  const std::string name = target.substr(0, target.size() - path.size()) + beside;
  bool written = WriteImages(image_info, images, name.c_str(), exception);
  CopyOutcome copied = CopyOutcome::TargetKept;
  bool settled = false;
  // A name that leads to another file now (or to none) would not show the
  // picture copied into the file it named: the write fails, and the new
  // picture is kept beside it.
  struct stat now;
  int swapped = 0;
  if (written && linked != -1)
    swapped = lstat(path.c_str(), &now) != 0                                       ? errno
              : now.st_dev != attributes.st_dev || now.st_ino != attributes.st_ino ? ESTALE
                                                                                   : 0;
  if (swapped != 0)
  {
    const std::string description =
        path + " (replaced by another file during the write); the new picture is kept as " + beside;
    ThrowSystemException(exception, FileOpenError, "UnableToWriteFile", description.c_str(),
                         swapped);
    written = false;
    settled = true;
  }
  else if (written && linked != -1)
  {
    // The copy removes the new file (or keeps it, when the target is cut)
    // before a termination signal held meanwhile ends the process.
    CopySource entry = {AT_FDCWD, beside.c_str(), nullptr, FileRecordOnSignal(beside.c_str()),
                        false};
    const int source = open(beside.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    settled = source != -1;
    copied = source == -1 ? CopyOutcome::TargetKept : CopyIntoFile(source, linked, &entry);
    const int error_number = errno;
    if (source != -1)
      close(source);
    errno = error_number;
  }
  if (written && (linked != -1 ? copied != CopyOutcome::Copied
                               : std::rename(beside.c_str(), path.c_str()) != 0))
  {
    const int error_number = errno;
    // A copy cut part way keeps the whole new file beside the target.
    const std::string description =
        copied == CopyOutcome::TargetCut
            ? path + "; the new file is kept as " + beside +
                  ", and the file and its other names hold a damaged picture"
            : path;
    ThrowSystemException(exception, FileOpenError, "UnableToWriteFile", description.c_str(),
                         error_number);
    written = false;
  }
  if (linked != -1)
    close(linked);
  if ((!written || linked != -1) && copied != CopyOutcome::TargetCut && !settled)
    (void)unlink(beside.c_str());
  ForgetFileOnSignal(beside.c_str());
  for (Image *frame = images; frame != nullptr; frame = frame->next)
    CopyFixedText(frame->filename, target);
  CopyFixedText(image_info->filename, target);
  return written;
}
} // namespace

bool VarnateCommand(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                    ExceptionInfo *exception)
{
  (void)metadata;
  if (!CheckVector(argc, argv, 0, exception) ||
      (argc > 1 && !CheckWordLengths(argc - 1, argv + 1, exception)))
    return false;
  VarnateCommandState state(image_info, exception);
  const std::vector<CheckedOption> &options = VarnateOptions();
  bool status = true, last_read = false;
  int first = 1, last_input = 0;
  for (int i = 1; i < argc; i++)
  {
    const char *word = argv[i];
    if (!IsInputName(word))
    {
      first = last_input + 1;
      const CheckResult result = CheckOption(options, state, argc, argv, argc, &i);
      if (result == CheckResult::Refused)
        return false;
      if (result == CheckResult::Listed)
        return true;
      continue;
    }
    last_input = i;
    bool good;
    Image *read = ReadInput(image_info, word, false, exception, &good);
    status = status && good;
    last_read = read != nullptr;
    if (read == nullptr)
      continue;
    if (!state.format.empty() &&
        !AppendImageFormat(state.format.c_str(), read->filename, exception))
    {
      DestroyImageList(read);
      status = false;
      continue;
    }
    const std::string target = read->filename;
    Image *images = read;
    status = ApplyOptionWords(image_info, argv, first, i + 1, &images, exception) && status;
    ImageListPtr owned(images);
    if (state.shared_colormap && !MapImages(owned.get(), nullptr, image_info->dither != 0))
    {
      GetImageException(owned.get(), exception);
      status = false;
    }
    status = WriteInPlace(image_info, owned.get(), target, exception) && status;
  }
  if (!last_read)
    return MissingImageFilename(exception);
  return status;
}
