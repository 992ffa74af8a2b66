// The identify command front end: its option table, the choice between
// pinging and reading each input, the numbering of frames across files, the
// description or metadata line of every frame; and the window-system commands.
#include "quarle/identify_command.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "quarle/composite_command.h"
#include "quarle/convert_command.h"
#include "quarle/describe.h"
#include "quarle/handles.h"
#include "quarle/montage_command.h"
#include "quarle/option_check.h"
#include "quarle/varnate_command.h"

namespace
{
using namespace detail;

constexpr CheckedOption kLimitRow{
    .name = "limit", .check = ArgumentCheck::Limit, .effect = StoreLimit};

// Rows without an effect are checked and then have no further action: "ping" changes nothing,
// since pinging is already the default, and "virtual-pixel" only has its argument validated.
const CheckedOption kIdentifyOptions[] = {
    Flag("?"),
    Number("cache", "MissingThreshold", StoreCache),
    Present("debug", "MissingEventMask", StoreDebug),
    Geometry("density", "MissingGeometry", StoreInfoText<&ImageInfo::density>),
    Number("depth", "MissingImageDepth", StoreDepth),
    // The format text is the one the pre-scan took.
    Present("format", "MissingFormatSpecifier"),
    Flag("help"),
    Value("interlace", kInterlaceCheck, "UnrecognizedInterlaceType", StoreInterlace),
    kLimitRow,
    Value("list", kListCheck, "UnrecognizedListType", PrintList, "MissingListName"),
    Present("log", "MissingLogFormat", StoreLog),
    Flag("ping"),
    Geometry("sampling-factor", "MissingGeometry", StoreInfoText<&ImageInfo::sampling_factor>),
    Geometry("size", "MissingGeometry", StoreInfoText<&ImageInfo::size>),
    Flag("verbose", StoreInfoFlag<&ImageInfo::verbose>),
    Value("virtual-pixel", kVirtualPixelCheck, "UnrecognizedVirtualPixelMethod", nullptr,
          "MissingVirtualPixelMethod"),
};

// True when the format text has an escape that needs the pixels: the
// signature ("%#"), the colour count ("%k") or the depth ("%z").
bool NeedsPixels(const std::string &format)
{
  for (std::size_t p = format.find('%'); p != std::string::npos; p = format.find('%', p + 1))
    if (p + 1 < format.size() && std::strchr("#kz", format[p + 1]) != nullptr)
      return true;
  return false;
}

bool NoWindowSystem(ExceptionInfo *exception)
{
  ThrowException(exception, MissingDelegateError, "XWindowLibraryIsNotAvailable", nullptr);
  return false;
}

// Callers pick commands by position, so the order is part of the interface: identify, for example,
// is entry 4.
constexpr CommandHandler kCommandTable[] = {
    XWindowCommandStub1, CompositeCommand,    ConvertCommand, XWindowCommandStub2,
    IdentifyCommand,     XWindowCommandStub3, MontageCommand, VarnateCommand};
} // namespace

bool IdentifyCommand(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                     ExceptionInfo *exception)
{
  if (!CheckVector(argc, argv, 0, exception))
    return false;
  bool formatted = false;
  std::string format;
  // The format is looked up before any input is read, because it may follow the file names: in "a
  // b -format %k" both files already need a full read. The first -format wins.
  for (int i = 1; i < argc; i++)
    if (LocaleCompare(argv[i], "-format") == 0)
    {
      if (i == argc - 1)
      {
        ThrowException(exception, OptionError, "MissingFormatSpecifier", argv[i]);
        return false;
      }
      formatted = true;
      format = argv[i + 1];
      break;
    }

  CommandState state{image_info, exception};
  bool status = true;
  bool ping = !(formatted && NeedsPixels(format));
  unsigned long scene = 0, inputs = 0;
  for (int j = 1; j < argc; j++)
  {
    const char *word = argv[j];
    if (!IsInputName(word))
    {
      // The index goes in by address, so the check can move the loop past an option's argument.
      const CheckResult result = CheckOption(kIdentifyOptions, state, argc, argv, argc, &j);
      if (result == CheckResult::Refused)
        return false;
      if (result == CheckResult::Listed)
        return true;
      continue;
    }
    bool good;
    // The verbose setting is read again for each input, so -verbose affects the names that come
    // after it.
    ImageListPtr images(
        ReadInput(image_info, word, ping && !image_info->verbose, exception, &good));
    // A failed read does not end the command: the remaining names are still described, and the
    // failure shows in the final result.
    if (images == nullptr)
      status = false;
    for (Image *frame = images.get(); frame != nullptr; frame = frame->next)
    {
      // Two files whose frames are numbered 0 and 1 come out as 0, 1 and 1, 1: a frame with a
      // number of its own keeps it and does not advance the counter.
      if (frame->scene == 0)
        frame->scene = scene++;
      if (!formatted)
        DescribeImage(frame, stdout, image_info->verbose != 0);
      else if (metadata != nullptr &&
               !AppendMetadata(image_info, frame, format, metadata, exception))
        return false;
    }
    // Counts names, not successful reads, so the missing-filename error is raised only when no
    // input was named at all.
    inputs++;
  }
  if (inputs == 0)
    return MissingImageFilename(exception);
  return status;
}

bool XWindowCommandStub1(ImageInfo *, int, const char *const *, char **, ExceptionInfo *exception)
{
  return NoWindowSystem(exception);
}

bool XWindowCommandStub2(ImageInfo *, int, const char *const *, char **, ExceptionInfo *exception)
{
  return NoWindowSystem(exception);
}

bool XWindowCommandStub3(ImageInfo *, int, const char *const *, char **, ExceptionInfo *exception)
{
  return NoWindowSystem(exception);
}

std::span<const CommandHandler> GetCommandTable()
{
  // The table has static storage, so the span stays valid for the whole run of the program.
  return kCommandTable;
}
