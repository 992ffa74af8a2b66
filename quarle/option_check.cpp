// The option checker shared by the command front ends, the value words they
// accept, and the effects several commands have while they parse.
#include "quarle/option_check.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarle/catalogue.h"
#include "quarle/command.h"
#include "quarle/read_write.h"
#include "quarle/delegate.h"
#include "quarle/format.h"
#include "quarle/color_noise.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/log.h"
#include "quarle/magic.h"
#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/random.h"
#include "quarle/resource.h"
#include "quarle/translate.h"
#include "quarle/type.h"

namespace detail
{
namespace
{
// Words the commands accept beyond the tables of the option walk.
constexpr ValueWord kColorspaceExtra[] = {{"cmyk", CMYKColorspace}, {"gray", GRAYColorspace}};
constexpr ValueWord kNoiseExtra[] = {{"Uniform", UniformNoise}};

// The numbers are the case labels of PrintList, so a new word needs a value here and a case there;
// 7 is served by the default branch.
constexpr ValueWord kListWords[] = {{"Color", 1}, {"Delegate", 2}, {"Format", 3}, {"Locale", 4},
                                    {"Magic", 5}, {"Resource", 6}, {"Type", 7}};

// The preview words in the order they are tested; the last match counts.
constexpr ValueWord kPreviewWords[] = {{"Rotate", RotatePreview},
                                       {"Shear", ShearPreview},
                                       {"Roll", RollPreview},
                                       {"Hue", HuePreview},
                                       {"Saturation", SaturationPreview},
                                       {"Brightness", BrightnessPreview},
                                       {"Gamma", GammaPreview},
                                       {"Spiff", SpiffPreview},
                                       {"Dull", DullPreview},
                                       {"Grayscale", GrayscalePreview},
                                       {"Quantize", QuantizePreview},
                                       {"Despeckle", DespecklePreview},
                                       {"ReduceNoise", ReduceNoisePreview},
                                       {"AddNoise", AddNoisePreview},
                                       {"Sharpen", SharpenPreview},
                                       {"Blur", BlurPreview},
                                       {"Threshold", ThresholdPreview},
                                       {"EdgeDetect", EdgeDetectPreview},
                                       {"Spread", SpreadPreview},
                                       {"Shade", ShadePreview},
                                       {"Raise", RaisePreview},
                                       {"Segment", SegmentPreview},
                                       {"Solarize", SolarizePreview},
                                       {"Swirl", SwirlPreview},
                                       {"Implode", ImplodePreview},
                                       {"Wave", WavePreview},
                                       {"OilPaint", OilPaintPreview},
                                       {"CharcoalDrawing", CharcoalDrawingPreview},
                                       {"JPEG", JPEGPreview}};

// The resources -limit sets: megabytes for disk, map and memory, seconds for
// the time a delegate may run.
constexpr ValueWord kResourceWords[] = {{"disk", DiskResource},
                                        {"map", MapResource},
                                        {"memory", MemoryResource},
                                        {"time", TimeResource}};

// True when the word begins with a decimal integer, as "%ld" reads one:
// blanks, an optional sign, then at least one digit.
bool BeginsWithNumber(const char *word)
{
  // The casts to unsigned char matter: passing a negative char value to the cctype functions is
  // undefined behaviour.
  while (std::isspace(static_cast<unsigned char>(*word)))
    word++;
  // At most one sign is skipped, so "-5" and " +12x" pass while "+-5" fails.
  if (*word == '+' || *word == '-')
    word++;
  // The terminating null is not a digit, so an empty word or a lone sign gives false without a
  // read past its end. What follows the first digit is not looked at.
  return std::isdigit(static_cast<unsigned char>(*word)) != 0;
}

// Finds the value of a word; false when the row does not accept it.
bool FindValueWord(const ValueWords &words, const char *word, int *value)
{
  // Tested before the tables, because the excluded word may stand in one of them and the search
  // below would then accept it.
  if (words.excluded != nullptr && LocaleCompare(words.excluded, word) == 0)
    return false;
  // The command's extra words are searched after the shared table and the first match returns, so
  // an extra word cannot override one of the same name in the table. When nothing matches, *value
  // is left as it was.
  for (std::span<const ValueWord> table : {words.words, words.extra})
    for (const ValueWord &entry : table)
      if (LocaleCompare(entry.word, word) == 0)
      {
        *value = entry.value;
        return true;
      }
  return false;
}

// Returns the result as well as recording the reason, so that CheckOption can leave with one
// statement.
CheckResult Refuse(CommandState &state, const char *reason, const char *description)
{
  ThrowException(state.exception, OptionError, reason, description);
  return CheckResult::Refused;
}

// Decides whether a row applies to the sign at all; whether that sign also reads an argument is
// left to SignReads.
bool SignServes(Signs signs, bool plus)
{
  return (signs != Signs::MinusOnly || !plus) && (signs != Signs::PlusOnly || plus);
}

bool SignReads(Signs signs, bool plus)
{
  // Asked only about a row FindRow has accepted, so a PlusOnly row is known to have met '+' here.
  // For MinusReads, '+' gives false and the option stands alone.
  return signs == Signs::BothRead || signs == Signs::PlusOnly || !plus;
}

const CheckedOption *FindRow(std::span<const CheckedOption> table, const char *name, bool plus)
{
  // A lone sign leaves an empty name, whose null character fails this test, so "-" and "+" find no
  // row.
  if (!std::islower(static_cast<unsigned char>(name[0])) && name[0] != '?')
    return nullptr;
  // A name may have two rows, one MinusOnly and one PlusOnly: the sign test passes over the wrong
  // one and the search goes on. Comparing the first characters directly spares most calls of
  // LocaleCompare and makes the case of that letter count.
  for (const CheckedOption &row : table)
    if (row.name[0] == name[0] && LocaleCompare(row.name, name) == 0 && SignServes(row.signs, plus))
      return &row;
  return nullptr;
}

// A whole word as a count that cannot wrap: negative words give 0.
unsigned long WordToCount(const char *word)
{
  // Cast directly, -1 would become the largest unsigned long; here it gives 0.
  const long value = WordToLong(word);
  return value < 0 ? 0UL : static_cast<unsigned long>(value);
}

// A resource limit (megabytes, or seconds for time): a negative word means
// no limit.
unsigned long WordToLimit(const char *word)
{
  const long value = WordToLong(word);
  // The sign is tested first, so the cast in the second comparison sees no negative value.
  if (value < 0 || static_cast<unsigned long>(value) >= ResourceInfinity)
    return ResourceInfinity;
  return static_cast<unsigned long>(value);
}
} // namespace

// Value stores the address of one of these objects in its row, so they must outlive the option
// tables, which namespace scope ensures. The extern declaration in the header gives them the
// external linkage a const object would otherwise lack.
const ValueWords kChannelCheck{OptionValueWords("channel")};
const ValueWords kColorspaceCheck{OptionValueWords("colorspace"), kColorspaceExtra};
const ValueWords kComposeCheck{OptionValueWords("compose")};
const ValueWords kCompressCheck{OptionValueWords("compress")};
const ValueWords kDisposeCheck{OptionValueWords("dispose")};
const ValueWords kEndianCheck{OptionValueWords("endian")};
const ValueWords kFilterCheck{OptionValueWords("filter")};
const ValueWords kGravityCheck{OptionValueWords("gravity")};
const ValueWords kIntentCheck{OptionValueWords("intent")};
const ValueWords kInterlaceCheck{OptionValueWords("interlace")};
const ValueWords kListCheck{kListWords};
const ValueWords kNoiseCheck{OptionValueWords("noise"), kNoiseExtra};
const ValueWords kPreviewCheck{kPreviewWords};
const ValueWords kTypeCheck{OptionValueWords("type")};
const ValueWords kUnitsCheck{OptionValueWords("units")};
const ValueWords kVirtualPixelCheck{OptionValueWords("virtual-pixel")};

bool IsInputName(const char *word)
{
  // "-" and "+" alone count as names, and so does an empty word, whose first character is no sign;
  // "-x" does not.
  return (word[0] != '-' && word[0] != '+') || word[1] == '\0';
}

// Finds the row, bounds and checks the arguments, moves the index, then runs the effect. A refusal
// before the effect leaves *index on the option word and the state's settings untouched.
CheckResult CheckOption(std::span<const CheckedOption> table, CommandState &state, int argc,
                        const char *const *argv, int end, int *index)
{
  const int i = *index;
  const char *word = argv[i];
  const bool plus = word[0] == '+';
  // The word must hold at least its sign: for an empty word, word + 1 would lie past the
  // terminating null.
  const CheckedOption *row = FindRow(table, word + 1, plus);
  if (row == nullptr)
    return Refuse(state, "UnrecognizedOption", word);

  // The pointers start null and the value at the row's fallback; an effect sees exactly this when
  // the sign reads nothing.
  OptionUse use{plus, i, word, nullptr, nullptr, row->fallback};
  int read = 0;
  if (row->check != ArgumentCheck::None && SignReads(row->signs, plus))
  {
    // The last word the option reads may lie before limit only.
    int limit = end;
    // With argc 5 and end 4 (the last word is the output), MayBeLast gives limit 5 and the other
    // two give 4. With end 5, NotLast still gives 4.
    if (row->place == Place::MayBeLast)
      limit = argc;
    else if (row->place == Place::NotLast && limit > argc - 1)
      limit = argc - 1;
    const bool two_words =
        row->check == ArgumentCheck::Limit || row->check == ArgumentCheck::TypeOrder;
    // In a two-word option the first word is held against end and the second against limit. With
    // argc and end 5, NotLast and the option at index 3, the word at 4 passes here and the missing
    // second word is what gets reported.
    const int first_limit = two_words ? end : limit;
    // This has to come before argv[i + 1] is read, which may lie outside the vector.
    if (i + 1 >= first_limit)
    {
      const char *reason = row->check == ArgumentCheck::Limit       ? "MissingResourceType"
                           : row->check == ArgumentCheck::TypeOrder ? "MissingType"
                                                                    : row->missing;
      return Refuse(state, reason, word);
    }
    use.argument = argv[i + 1];
    read = 1;
    switch (row->check)
    {
    case ArgumentCheck::Geometry:
      if (!IsGeometry(use.argument))
        return Refuse(state, row->missing, word);
      break;
    case ArgumentCheck::Number:
      if (!BeginsWithNumber(use.argument))
        return Refuse(state, row->missing, word);
      break;
    case ArgumentCheck::Value:
      // A row with the Value check must have its words pointer set, as Value does; it is
      // dereferenced without a test.
      if (!FindValueWord(*row->words, use.argument, &use.value))
      {
        if (row->unrecognized != nullptr)
          return Refuse(state, row->unrecognized, use.argument);
        // The unlisted word passes: the effect gets the fallback as value and can still read the
        // word itself in use.argument.
        use.value = row->fallback;
      }
      break;
    case ArgumentCheck::Limit:
    case ArgumentCheck::TypeOrder:
      // The bound is tested first, so argv[i + 2] is read only when it lies before limit.
      if (i + 2 >= limit || !BeginsWithNumber(argv[i + 2]))
        return Refuse(state,
                      row->check == ArgumentCheck::Limit ? "MissingResourceLimit" : row->missing,
                      word);
      use.second = argv[i + 2];
      read = 2;
      // The resource word is looked up after the number is checked: an unknown resource without a
      // number is reported as a missing limit, not as an unrecognized type.
      if (row->check == ArgumentCheck::Limit &&
          !FindValueWord(ValueWords{kResourceWords}, use.argument, &use.value))
        return Refuse(state, "UnrecognizedResourceType", use.argument);
      break;
    // Present needs no more than the bounds test above.
    default:
      break;
    }
  }
  *index = i + read;
  // The index has already moved when the effect runs, even if the effect then refuses; use.index
  // still holds the option word's own position.
  if (row->effect != nullptr)
    row->effect(state, use);
  // Neither flag is cleared here, so once one is set, later calls with the same state do not
  // answer Accepted. A refusal outranks a printed list.
  if (state.refused)
    return CheckResult::Refused;
  return state.listed ? CheckResult::Listed : CheckResult::Accepted;
}

void StorePage(CommandState &state, const OptionUse &use)
{
  (void)CloneString(&state.image_info->page, nullptr);
  // With '+' the page stays cleared.
  if (use.plus)
    return;
  char *page = GetPageGeometry(use.argument);
  (void)CloneString(&state.image_info->page, page);
  // The text from GetPageGeometry belongs to this function and is released once CloneString has
  // used it.
  ReleaseMemory(&page);
}

void StoreFill(CommandState &state, const OptionUse &use)
{
  (void)QueryColorDatabase("none", &state.image_info->pen, state.exception);
  // '+' stops after the query for "none", so that colour is what remains.
  if (!use.plus)
    (void)QueryColorDatabase(use.argument, &state.image_info->pen, state.exception);
}

void StoreColorspace(CommandState &state, const OptionUse &use)
{
  // The test is on the argument, not the sign: in a row where '+' reads its argument too, the word
  // read is used. Without an argument the result is RGBColorspace.
  state.image_info->colorspace =
      use.argument != nullptr ? static_cast<ColorspaceType>(use.value) : RGBColorspace;
}

void StoreCompression(CommandState &state, const OptionUse &use)
{
  state.image_info->compression =
      use.plus ? NoCompression : static_cast<CompressionType>(use.value);
}

void StoreDepth(CommandState &state, const OptionUse &use)
{
  // '+' leaves 8; a negative argument gives 0 through WordToCount.
  state.image_info->depth = 8;
  if (!use.plus)
    state.image_info->depth = WordToCount(use.argument);
}

void StoreEndian(CommandState &state, const OptionUse &use)
{
  state.image_info->endian = use.plus ? UndefinedEndian : static_cast<EndianType>(use.value);
}

void StoreFuzz(CommandState &state, const OptionUse &use)
{
  state.image_info->fuzz = use.plus ? 0.0 : StringToDoubleInterval(use.argument, MaxSample);
}

void StoreInterlace(CommandState &state, const OptionUse &use)
{
  state.image_info->interlace = use.plus ? NoInterlace : static_cast<InterlaceType>(use.value);
}

void StorePointsize(CommandState &state, const OptionUse &use)
{
  state.image_info->pointsize = use.plus ? 12.0 : WordToReal(use.argument);
}

void StorePreview(CommandState &state, const OptionUse &use)
{
  state.image_info->preview_type =
      use.plus ? UndefinedPreview : static_cast<PreviewType>(use.value);
}

void StoreQuality(CommandState &state, const OptionUse &use)
{
  // '+' gives 75, while an argument of -5 gives 0.
  state.image_info->quality = use.plus ? 75 : WordToCount(use.argument);
}

void StoreType(CommandState &state, const OptionUse &use)
{
  state.image_info->type = use.plus ? UndefinedType : static_cast<ImageType>(use.value);
}

void StoreUnits(CommandState &state, const OptionUse &use)
{
  state.image_info->units = use.plus ? UndefinedResolution : static_cast<ResolutionType>(use.value);
}

void StoreCache(CommandState &state, const OptionUse &use)
{
  (void)state;
  // '+' leaves both limits as they are.
  if (use.plus)
    return;
  // An argument of 64 sets 64 for memory and 128 for map; a negative one sets ResourceInfinity for
  // both.
  const unsigned long limit = WordToLimit(use.argument);
  SetQuarleResourceLimit(MemoryResource, limit);
  // The map limit is twice the memory limit, held at no limit past the range.
  SetQuarleResourceLimit(MapResource, limit >= ResourceInfinity / 2 ? ResourceInfinity : 2 * limit);
}

void StoreLimit(CommandState &state, const OptionUse &use)
{
  (void)state;
  // The resource comes from the first word, already turned into use.value by CheckOption, and the
  // amount from the second. '+' changes nothing, and there use.second is null.
  if (!use.plus)
    SetQuarleResourceLimit(static_cast<ResourceType>(use.value), WordToLimit(use.second));
}

void StoreDebug(CommandState &state, const OptionUse &use)
{
  (void)state;
  (void)SetLogEventMask("None");
  // '+' leaves the mask at "None".
  if (!use.plus)
    (void)SetLogEventMask(use.argument);
}

void StoreLog(CommandState &state, const OptionUse &use)
{
  (void)state;
  if (!use.plus)
    SetLogFormat(use.argument);
}

void StoreSeed(CommandState &state, const OptionUse &use)
{
  (void)state;
  // The conversion keeps the low 32 bits, so -1 becomes 4294967295 and seeds that differ by 2^32
  // are the same.
  const auto seed = static_cast<std::uint32_t>(use.plus ? 0 : WordToLong(use.argument));
  unsigned char bytes[sizeof(seed)];
  // The bytes are taken in the machine's own order, so one seed gives different bytes on
  // little-endian and big-endian processors.
  std::memcpy(bytes, &seed, sizeof(bytes));
  DistillRandomEvent(bytes, sizeof(bytes));
}

void StoreFormat(CommandState &state, const OptionUse &use)
{
  // state.format is a std::string and takes a copy; '+' keeps the format already set.
  if (!use.plus)
    state.format = use.argument;
}

void StorePing(CommandState &state, const OptionUse &use)
{
  // The last use wins: '+' after '-' turns pinging off again.
  state.ping = !use.plus;
}

void PrintList(CommandState &state, const OptionUse &use)
{
  // '+' prints nothing and leaves listed unset, so the command goes on parsing.
  if (use.plus)
    return;
  switch (use.value)
  {
  case 1:
    (void)ListColorInfo(stdout, state.exception);
    break;
  case 2:
    (void)ListDelegateInfo(stdout, state.exception);
    break;
  case 3:
    (void)ListQuarleInfo(stdout, state.exception);
    break;
  case 4:
    (void)ListLocaleInfo(stdout, state.exception);
    break;
  case 5:
    (void)ListMagicInfo(stdout, state.exception);
    break;
  case 6:
    (void)ListQuarleResourceInfo(stdout, state.exception);
    break;
  // Serves 7, the word "Type", and any value without a case above.
  default:
    (void)ListTypeInfo(stdout, state.exception);
    break;
  }
  // Set whatever the listing functions returned; CheckOption then answers Listed.
  state.listed = true;
}

bool TakeOutputName(ImageInfo *image_info, const char *name, ExceptionInfo *exception)
{
  if (!CopyFileName(image_info->filename, name, exception))
    return false;
  if (NamesStandardOutput(name))
    ReserveStandardOutput();
  (void)SetImageInfo(image_info, true, exception);
  // True means that the name fitted the field: the result of SetImageInfo is not looked at.
  return true;
}

bool CheckVector(int argc, const char *const *argv, int least, ExceptionInfo *exception)
{
  // A null argv is reported as a missing file name and must be caught before the loop reads
  // through it.
  if (argc < least || argv == nullptr)
    return MissingImageFilename(exception);
  for (int i = 0; i < argc; i++)
    if (argv[i] == nullptr)
    {
      ThrowException(exception, OptionError, "MissingArgument", nullptr);
      return false;
    }
  return true;
}

bool MissingImageFilename(ExceptionInfo *exception)
{
  // An exception already recorded tells more about why no image came, so it is kept. CheckVector
  // ends here too and then adds nothing to such a record.
  if (exception->severity == UndefinedException)
    ThrowException(exception, OptionError, "MissingAnImageFilename", nullptr);
  return false;
}

bool AppendMetadata(ImageInfo *image_info, Image *image, const std::string &format, char **metadata,
                    ExceptionInfo *exception)
{
  char *text = TranslateText(image_info, image, format.c_str());
  if (text == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToFormatImageMetadata");
    return false;
  }
  (void)ConcatenateString(metadata, text);
  (void)ConcatenateString(metadata, "\n");
  // The text was made for this call, and *metadata has been extended from it by now.
  ReleaseMemory(&text);
  return true;
}

// *good is written on both paths and tells of this read alone, so a caller reading several inputs
// must combine the answers itself. Frames can come back with *good false, and the caller still has
// to dispose of them.
Image *ReadInput(ImageInfo *image_info, const char *name, bool ping, ExceptionInfo *exception,
                 bool *good)
{
  if (!CopyFileName(image_info->filename, name, exception))
  {
    *good = false;
    return nullptr;
  }
  // The readers clear the record they are given: each read reports into one
  // of its own, added to the command's so that earlier errors stay.
  ScopedException read;
  Image *images = ping ? PingImage(image_info, read.get()) : ReadImage(image_info, read.get());
  *good = images != nullptr && read.get()->severity < ErrorException;
  AddException(exception, read.get());
  return images;
}

bool ApplyOptionWords(const ImageInfo *image_info, const char *const *argv, int first, int last,
                      Image **images, ExceptionInfo *exception)
{
  // The count is last - first: first 2 and last 5 pass argv[2] to argv[4]. The list is passed by
  // address, so the loop below starts from *images as the walk left it.
  const bool done = VarnateImages(image_info, last - first, argv + first, images);
  bool warned = false, failed = false;
  // *images need not point at the first frame, so the loop goes back to the head to cover the
  // whole list.
  for (const Image *p = GetFirstImageInList(*images); p != nullptr; p = p->next)
  {
    // An error sets warned as well as failed, which is why the result tests failed on its own.
    warned = warned || p->exception.severity != UndefinedException;
    failed = failed || p->exception.severity >= ErrorException;
    AddException(exception, &p->exception);
  }
  (void)CatchImageException(*images);
  // If the walk answers false and one frame holds a warning, the result is true; if no frame holds
  // anything, it is false.
  return !failed && (done || warned);
}

void AppendToList(ImageListPtr &list, Image *images)
{
  // The owner must let go first: resetting it while it still held the old frames would destroy
  // them, though they are part of the joined list. The head goes through a local because an empty
  // owner gets its first frame here.
  Image *all = list.release();
  AppendImageToList(&all, images);
  list.reset(all);
}
} // namespace detail
