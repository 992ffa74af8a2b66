// The convert command front end: its option table, the grouping of option
// words with the inputs they govern, the write of every image to the output
// name, and the byte-for-byte join of -concatenate.
#include "quarle/convert_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "quarle/command.h"
#include "quarle/read_write.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/option_check.h"

namespace
{
using namespace detail;

// Turns a command line into images read, changed and written. ConvertCommand walks the words once:
// inputs are read into one list, and each option is checked against the table below, where it may
// also store a setting at once. The words are then handed to ApplyOptionWords, a group at a time,
// to change the images they govern, and the results gather in a second list that is written at the
// end. ConcatenateImages is a separate path that decodes no image and works on the files' bytes
// alone.
constexpr CheckedOption kLimitRow{
    .name = "limit", .check = ArgumentCheck::Limit, .effect = StoreLimit};
constexpr CheckedOption kOrderedDitherRow{
    .name = "ordered-dither", .check = ArgumentCheck::TypeOrder, .missing = "MissingOrder"};
// The second word of -random-threshold may be the output name; the command
// then ends with "MissingAnImageFilename".
constexpr CheckedOption kRandomThresholdRow{.name = "random-threshold",
                                            .check = ArgumentCheck::TypeOrder,
                                            .missing = "MissingThreshold",
                                            .place = Place::MayBeLast};

// A row that names an effect changes image_info or the command state while the words are being
// checked; a row without one only has its argument checked here. "noise" has two rows told apart
// by sign: the minus form takes a geometry and the plus form a word of kNoiseCheck, so a name
// alone does not pick a row. "concatenate" has no row because ConvertCommand handles it before it
// consults the table.
const CheckedOption kConvertOptions[] = {
    Flag("?"),
    Flag("adjoin", StoreInfoFlag<&ImageInfo::adjoin>),
    Geometry("affine", "MissingMatrix"),
    Flag("antialias", StoreInfoFlag<&ImageInfo::antialias>),
    Flag("append"),
    Present("authenticate", "MissingPassword", StoreInfoText<&ImageInfo::authenticate>),
    Flag("average"),
    Present("background", "MissingBackgroundColor", StoreInfoColor<&ImageInfo::background_color>),
    Number("black-threshold", "MissingThreshold"),
    Geometry("blue-primary", "MissingPoint"),
    Geometry("blur", "MissingGeometry", nullptr, Signs::BothRead),
    Geometry("border", "MissingGeometry"),
    Present("bordercolor", "MissingBorderColor", StoreInfoColor<&ImageInfo::border_color>),
    Present("box", "MissingColors"),
    Number("cache", "MissingThreshold", StoreCache),
    Value("channel", kChannelCheck, "UnrecognizedChannelType"),
    Geometry("charcoal", "MissingPaintRadius"),
    Geometry("chop", "MissingGeometry"),
    Flag("clip"),
    Flag("coalesce"),
    Number("colorize", "MissingImageGamma"),
    Number("colors", "MissingColors"),
    Value("colorspace", kColorspaceCheck, "UnrecognizedColorspace", StoreColorspace, "MissingType",
          Signs::BothRead),
    Present("comment", "MissingComment"),
    Value("compress", kCompressCheck, "UnrecognizedImageCompression", StoreCompression),
    Flag("contrast"),
    Geometry("convolve", "MissingCoefficients"),
    Geometry("crop", "MissingGeometry"),
    Number("cycle", "MissingAmount"),
    Present("debug", "MissingEventMask", StoreDebug, Signs::MinusReads, Place::MayBeLast),
    Flag("deconstruct"),
    Number("delay", "MissingDelay"),
    Geometry("density", "MissingGeometry", StoreInfoText<&ImageInfo::density>),
    Number("depth", "MissingImageDepth", StoreDepth),
    Flag("despeckle"),
    Present("display", "MissingServerName", StoreInfoText<&ImageInfo::server_name>),
    Value("dispose", kDisposeCheck, "UnrecognizedDisposeMethod", nullptr, "MissingDisposeMethod"),
    Flag("dither", StoreInfoFlag<&ImageInfo::dither>),
    Present("draw", "MissingDrawingPrimitive"),
    Geometry("edge", "MissingPaintRadius"),
    Geometry("emboss", "MissingEmbossRadius"),
    Present("encoding", "MissingEncodingType"),
    Value("endian", kEndianCheck, "UnrecognizedEndianType", StoreEndian),
    Flag("enhance"),
    Flag("equalize"),
    Geometry("extract", "MissingGeometry", StoreInfoText<&ImageInfo::extract>),
    Present("fill", "MissingFillColor", StoreFill),
    Value("filter", kFilterCheck, "UnrecognizedImageFilter"),
    Flag("flatten"),
    Flag("flip"),
    Flag("flop"),
    Present("font", "MissingFontName", StoreInfoText<&ImageInfo::font>),
    Present("format", "MissingFormatSpecifier", StoreFormat),
    Geometry("frame", "MissingGeometry"),
    Number("fuzz", "MissingDistance", StoreFuzz),
    Geometry("gamma", "MissingImageGamma", nullptr, Signs::BothRead),
    Geometry("gaussian", "MissingGeometry", nullptr, Signs::BothRead),
    Geometry("geometry", "MissingGeometry"),
    Value("gravity", kGravityCheck, "UnrecognizedGravityType"),
    Geometry("green-primary", "MissingPoint"),
    Flag("help"),
    Geometry("implode", "MissingImplodeAmount"),
    Value("intent", kIntentCheck, "UnrecognizedIntentType"),
    Value("interlace", kInterlaceCheck, "UnrecognizedInterlaceType", StoreInterlace),
    Present("label", "MissingImageLabel"),
    Geometry("lat", "MissingGeometry"),
    Number("level", "MissingImageLevel", nullptr, Signs::BothRead),
    kLimitRow,
    Number("linewidth", "MissingPointsize"),
    {.name = "list",
     .check = ArgumentCheck::Value,
     .missing = "MissingListName",
     .words = &kListCheck,
     .unrecognized = "UnrecognizedListType",
     .effect = PrintList,
     .place = Place::MayBeLast},
    Present("log", "MissingLogFormat", StoreLog, Signs::MinusReads, Place::MayBeLast),
    Number("loop", "MissingImageIterations"),
    Present("map", "MissingFilename"),
    Present("mask", "MissingFilename"),
    Flag("matte"),
    Present("mattecolor", "MissingMatteColor", StoreInfoColor<&ImageInfo::matte_color>),
    Geometry("median", "MissingPaintRadius"),
    Number("modulate", "MissingImageGamma"),
    Flag("monochrome", StoreInfoFlag<&ImageInfo::monochrome>),
    Number("morph", "MissingImageFrames"),
    Flag("mosaic"),
    Flag("negate"),
    Geometry("noise", "MissingImageGamma", nullptr, Signs::MinusOnly),
    Value("noise", kNoiseCheck, "UnrecognizedNoiseType", nullptr, "MissingType", Signs::PlusOnly),
    Flag("noop"),
    Flag("normalize"),
    Present("opaque", "MissingOpaqueColor"),
    kOrderedDitherRow,
    Present("page", "MissingPageGeometry", StorePage),
    Geometry("paint", "MissingPaintRadius"),
    Flag("ping", StorePing),
    Geometry("pointsize", "MissingPointsize", StorePointsize),
    Value("preview", kPreviewCheck, "UnrecognizedInterlaceType", StorePreview),
    Present("process", "MissingArgument"),
    Present("profile", "MissingImageProfile", nullptr, Signs::BothRead),
    Geometry("quality", "MissingCompressionQuality", StoreQuality),
    Geometry("raise", "MissingBevelWidth", nullptr, Signs::BothRead),
    kRandomThresholdRow,
    Geometry("red-primary", "MissingPoint"),
    Geometry("region", "MissingGeometry"),
    Flag("render"),
    Geometry("resample", "MissingGeometry"),
    Geometry("resize", "MissingGeometry"),
    Geometry("roll", "MissingGeometry"),
    Geometry("rotate", "MissingImageRotation", nullptr, Signs::BothRead),
    Geometry("sample", "MissingGeometry"),
    Geometry("sampling-factor", "MissingGeometry", StoreInfoText<&ImageInfo::sampling_factor>),
    Geometry("scale", "MissingGeometry"),
    Number("scene", "MissingImageScene"),
    Number("seed", "MissingSeedValue", StoreSeed),
    Geometry("segment", "MissingThreshold"),
    Geometry("shade", "MissingAzimuth", nullptr, Signs::BothRead),
    Geometry("sharpen", "MissingGeometry", nullptr, Signs::BothRead),
    Geometry("shave", "MissingGeometry"),
    Geometry("shear", "MissingGeometry", nullptr, Signs::BothRead),
    Geometry("size", "MissingGeometry", StoreInfoText<&ImageInfo::size>),
    Number("solarize", "MissingThreshold"),
    Number("spread", "MissingSpreadAmount"),
    Present("stroke", "MissingColors"),
    Number("strokewidth", "MissingPointsize"),
    Geometry("swirl", "MissingImageRotation"),
    Present("texture", "MissingFilename", StoreInfoText<&ImageInfo::texture>),
    Number("threshold", "MissingThreshold"),
    Geometry("thumbnail", "MissingGeometry"),
    Present("tile", "MissingTile", nullptr, Signs::BothRead),
    Flag("transform"),
    Present("transparent", "MissingTransparentColor"),
    Number("treedepth", "MissingTreeDepth"),
    Flag("trim"),
    Value("type", kTypeCheck, "UnrecognizedImageType", StoreType),
    Present("undercolor", "MissingColors"),
    Value("units", kUnitsCheck, nullptr, StoreUnits),
    Geometry("unsharp", "MissingGeometry"),
    Flag("verbose", StoreInfoFlag<&ImageInfo::verbose>),
    Present("view", "MissingViewTransform", StoreInfoText<&ImageInfo::view>),
    Value("virtual-pixel", kVirtualPixelCheck, "UnrecognizedVirtualPixelMethod", nullptr,
          "MissingVirtualPixelMethod"),
    Geometry("wave", "MissingAmplitude", nullptr, Signs::BothRead),
    Geometry("white-point", "MissingPoint"),
    Number("white-threshold", "MissingThreshold"),
    Present("write", "MissingFilename", nullptr, Signs::BothRead),
};

// True when both names are the same existing file.
bool SameFile(const char *a, const char *b)
{
  // stat follows symbolic links, so a link and its target count as one file, and so do two hard
  // links. A name that cannot be examined, such as an output that does not exist yet, matches
  // nothing.
  struct stat first, second;
  // The fields are compared only after both calls succeed, since a failed stat leaves them unset.
  // The device is needed beside the inode because inode numbers are unique only within one file
  // system.
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}
} // namespace

namespace detail
{
// The span views a table with static storage, so it stays valid for the whole run and the caller
// frees nothing.
std::span<const CheckedOption> ConvertOptions()
{
  return kConvertOptions;
}
} // namespace detail

// The inputs are argv[2] to argv[argc - 2]: with argc 5 they are words 2 and 3, and word 4 is the
// output. Any failure after the output is opened leaves the partly written output in place.
bool ConcatenateImages(int argc, const char *const *argv, ExceptionInfo *exception)
{
  // With fewer than three words the last one would be the option word or the program name, not an
  // output.
  if (argc < 3)
    return MissingImageFilename(exception);
  const char *output_name = argv[argc - 1];
  // An input that is the output itself would be emptied before it is read.
  for (int i = 2; i < argc - 1; i++)
    if (SameFile(argv[i], output_name))
    {
      ThrowException(exception, FileOpenError, "UnableToOpenFile", argv[i]);
      return false;
    }
  // Opening with "wb" empties an existing file, so the comparison of every input with the output
  // has to be finished by now.
  std::FILE *output = std::fopen(output_name, "wb");
  if (output == nullptr)
  {
    ThrowException(exception, FileOpenError, "UnableToOpenFile", output_name);
    return false;
  }
  // A failure is noted here instead of ending the loop, so the remaining inputs are still tried,
  // but one failure is enough to keep every input from being deleted.
  bool complete = true;
  std::vector<char> buffer(65536);
  for (int i = 2; i < argc - 1; i++)
  {
    std::FILE *input = std::fopen(argv[i], "rb");
    if (input == nullptr)
    {
      ThrowException(exception, FileOpenError, "UnableToOpenFile", argv[i]);
      complete = false;
      continue;
    }
    std::size_t count;
    // Only the count just read is written, as the last piece is usually short: a file of 100000
    // bytes comes as 65536 and then 34464. A count of 0 means either the end or a read error,
    // which ferror tells apart after the loop.
    while ((count = std::fread(buffer.data(), 1, buffer.size(), input)) > 0)
      if (std::fwrite(buffer.data(), 1, count, output) != count)
      {
        ThrowException(exception, FileOpenError, "UnableToWriteFile", output_name);
        complete = false;
        // This leaves only the loop over one input, so the input is still closed below.
        break;
      }
    if (std::ferror(input))
    {
      ThrowException(exception, FileOpenError, "UnableToReadFile", argv[i]);
      complete = false;
    }
    std::fclose(input);
  }
  // Closing flushes what stdio still buffers, so a full disk may show up only here. It must come
  // before the inputs are removed.
  if (std::fclose(output) != 0)
  {
    ThrowException(exception, FileOpenError, "UnableToWriteFile", output_name);
    complete = false;
  }
  // The inputs go only once the output holds all of them.
  if (!complete)
    return false;
  // A failed removal does not change the answer, since the output is already complete. An input
  // named twice is copied twice, and its second removal simply fails.
  for (int i = 2; i < argc - 1; i++)
    (void)std::remove(argv[i]);
  return true;
}

// A refused option ends the command at once, while a failed read, option group or write only
// clears status and lets the rest go on. False can therefore come back although an output was
// written.
bool ConvertCommand(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                    ExceptionInfo *exception)
{
  if (!CheckVector(argc, argv, 2, exception))
    return false;
  // A word too long is refused before anything is read or written: input
  // names may be as long as the name fields hold, never cut.
  const int output = argc - 1;
  // Covers argv[1] to argv[output - 1]; the output name is left to TakeOutputName.
  if (!CheckWordLengths(output - 1, argv + 1, exception))
    return false;
  // Carries what options leave for later steps besides image_info: ping is used by each read and
  // format by the metadata text.
  CommandState state{image_info, exception};
  if (!TakeOutputName(image_info, argv[output], exception))
    return false;
  // With argc 2 the word at argv[1] is the output name, so it is not compared.
  if (argc > 2 && LocaleCompare(argv[1], "-concatenate") == 0)
    return ConcatenateImages(argc, argv, exception);

  // current holds the images read since the last group was applied, processed those whose group is
  // done. As owning handles they release their lists on the early returns below.
  ImageListPtr current, processed;
  bool status = true;
  // first is the first word not yet applied. For "a.png -blur 1 b.png -flip out.png", words 1 to
  // 6, "-blur" applies word 1 to a.png and sets first to 2; "-flip" applies words 2 to 4 to b.png
  // and sets first to 5. After the loop word 5 goes to both images, so the blur reaches b.png
  // alone.
  int first = 1, last_input = 0;
  int i = 1;
  for (; i < output; i++)
  {
    const char *word = argv[i];
    if (IsInputName(word))
    {
      last_input = i;
      bool good;
      // The read sees image_info and ping as the options before this word left them; a setting
      // that comes later does not reach this input's read.
      Image *images = ReadInput(image_info, word, state.ping, exception, &good);
      status = status && good;
      AppendToList(current, images);
      continue;
    }
    // After a group is applied current is empty, so a run of several options splits off only one
    // group, at its first option.
    if (current != nullptr && first != last_input + 1)
    {
      // The words so far, with the inputs among them, govern the images read
      // since the last group: they are applied before the next option.
      Image *list = current.release();
      // The call stands before status on purpose: the other way round, an earlier failure would
      // short-circuit it and leave these images unprocessed.
      status = ApplyOptionWords(image_info, argv, first, i, &list, exception) && status;
      AppendToList(processed, list);
      first = last_input + 1;
    }
    // i is passed by address so that the check can step over the option's arguments; the loop's
    // own increment then lands on the next word.
    const CheckResult result = CheckOption(kConvertOptions, state, argc, argv, output, &i);
    if (result == CheckResult::Refused)
      return false;
    // The table asked for is already printed, so the command succeeds without an input or an
    // output being needed.
    if (result == CheckResult::Listed)
      return true;
  }
  // This also catches inputs that were named but gave no image. It comes before the next test, so
  // a command without images gets this message first.
  if (current == nullptr && processed == nullptr)
    return MissingImageFilename(exception);
  // An option read the output name as its argument.
  if (i > output)
  {
    // The loop normally stops with i equal to output. If an option's last argument was the output
    // word, i stood on output and the increment took it one past.
    ThrowException(exception, OptionError, "MissingAnImageFilename", nullptr);
    return false;
  }
  // The words after the last group of inputs: to the images of that group, or
  // when they came after an option, to every image.
  if (current != nullptr)
  {
    Image *list = current.release();
    status = ApplyOptionWords(image_info, argv, first, output, &list, exception) && status;
    AppendToList(processed, list);
  }
  else
  {
    // The handle gives up the list during the call because the options may replace its head; reset
    // then takes whatever head comes back.
    Image *all = processed.release();
    status = ApplyOptionWords(image_info, argv, first, output, &all, exception) && status;
    processed.reset(all);
  }
  status = WriteImages(image_info, processed.get(), argv[output], exception) && status;
  // The text is appended after the write, as it reports the format written, and it is attempted
  // even when status is already false. A null metadata skips it.
  if (metadata != nullptr &&
      !AppendMetadata(image_info, processed.get(), state.format, metadata, exception))
    return false;
  return status;
}
