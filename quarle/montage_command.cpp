// The montage command front end: its option table and the montage settings it
// collects, the reading of numbered files, the grouping of option words with
// their inputs, and the montage with the options written after the inputs.
#include "quarle/montage_command.h"

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "quarle/blob.h"
#include "quarle/command.h"
#include "quarle/read_write.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/montage.h"
#include "quarle/option_check.h"
#include "quarle/path.h"
#include "quarle/quantize.h"
#include "quarle/utility.h"

namespace
{
using namespace detail;

// CheckOption passes the effects the base type, and Command casts back to this one to reach the
// added fields. A colourspace, dither flag, font or scene range stored here acts on the inputs
// that follow the option, because ReadScenes takes the values as they stand at each read.
struct MontageCommandState : CommandState
{
  MontageCommandState(ImageInfo *image_info, ExceptionInfo *exception)
      : CommandState{image_info, exception}
  {
  }

  // Null until MontageCommand clones the defaults into it. Montage dereferences it without a test,
  // so no effect that uses it may run before that.
  MontageInfoPtr montage;
  QuantizeInfo quantize;              // only its colourspace and dither flag are used
  // An inclusive range with last_scene. An equal pair, such as the starting 0 and 0, means one
  // read of the input name as written, with no scene number put in.
  unsigned long first_scene = 0;      // -scenes
  unsigned long last_scene = 0;       //
  // Neither this vector nor pointers may be resized once filled: a pointer looks into the string
  // at the same index, and MontageCommand keeps the address of the pointer array during its whole
  // walk.
  std::vector<std::string> words;     // the command's copy of the vector
  std::vector<const char *> pointers; // words as a vector of texts
};

// An unchecked downcast. It holds because MontageCommand gives CheckOption a MontageCommandState;
// with a plain CommandState the behaviour would be undefined.
MontageCommandState &Command(CommandState &state)
{
  return static_cast<MontageCommandState &>(state);
}

MontageInfo &Montage(CommandState &state)
{
  return *Command(state).montage;
}

// Parses a colour into the montage setting and the image info.
void StoreColorPair(CommandState &state, const OptionUse &use, PixelPacket *montage,
                    PixelPacket *info)
{
  // The plus form leaves both colours as they stand. The minus form writes both because the
  // montage record was cloned from image_info before the options were read, so a change to one
  // does not reach the other.
  if (use.plus)
    return;
  (void)QueryColorDatabase(use.argument, montage, state.exception);
  (void)QueryColorDatabase(use.argument, info, state.exception);
}

void StoreBackground(CommandState &state, const OptionUse &use)
{
  StoreColorPair(state, use, &Montage(state).background_color, &state.image_info->background_color);
}

void StoreBorderColor(CommandState &state, const OptionUse &use)
{
  StoreColorPair(state, use, &Montage(state).border_color, &state.image_info->border_color);
}

void StoreMatteColor(CommandState &state, const OptionUse &use)
{
  StoreColorPair(state, use, &Montage(state).matte_color, &state.image_info->matte_color);
}

void StoreBorderWidth(CommandState &state, const OptionUse &use)
{
  const long width = use.plus ? 0 : WordToLong(use.argument);
  // A negative width is clamped before the cast, which would otherwise turn -5 into a huge
  // unsigned value.
  Montage(state).border_width = width < 0 ? 0 : static_cast<unsigned long>(width);
}

void StoreQuantizeColorspace(CommandState &state, const OptionUse &use)
{
  // The value waits here until the next ReadScenes copies it to image_info.
  Command(state).quantize.colorspace =
      use.plus ? RGBColorspace : static_cast<ColorspaceType>(use.value);
}

void StoreDither(CommandState &state, const OptionUse &use)
{
  Command(state).quantize.dither = use.plus ? 0 : 1;
}

void StoreMontageFill(CommandState &state, const OptionUse &use)
{
  (void)QueryColorDatabase("none", &state.image_info->pen, state.exception);
  (void)QueryColorDatabase("none", &Montage(state).fill, state.exception);
  // Both colours are already "none" here, so +fill, for which StoreColorPair does nothing, ends
  // with no fill.
  StoreColorPair(state, use, &Montage(state).fill, &state.image_info->pen);
}

void StoreMontageFont(CommandState &state, const OptionUse &use)
{
  // Both records must change: ReadScenes overwrites the info's font with the montage's at each
  // read, so a font stored in the info alone would be lost.
  StoreInfoText<&ImageInfo::font>(state, use);
  (void)CloneString(&Montage(state).font, use.plus ? nullptr : use.argument);
}

// A text of the montage settings: cleared, then with '-' stored.
void StoreMontageText(const OptionUse &use, char **text)
{
  (void)CloneString(text, nullptr);
  if (!use.plus)
    (void)CloneString(text, use.argument);
}

// -frame and -tile reach the montage only: in the command's copy of the
// vector the word becomes -sans (or +sans), which the per-image walk reads as
// an option that skips its argument.
void RewriteAsSans(CommandState &state, const OptionUse &use)
{
  MontageCommandState &command = Command(state);
  command.words[static_cast<std::size_t>(use.index)] = use.plus ? "+sans" : "-sans";
  // Assigning to the string may move its characters, so the pointer has to be taken again. With
  // "-tile" at index 3 and "2x2" at 4, only word 3 changes, and "2x2" stays behind as the argument
  // that -sans skips.
  command.pointers[static_cast<std::size_t>(use.index)] =
      command.words[static_cast<std::size_t>(use.index)].c_str();
}

void StoreFrame(CommandState &state, const OptionUse &use)
{
  StoreMontageText(use, &Montage(state).frame);
  RewriteAsSans(state, use);
}

void StoreTileLayout(CommandState &state, const OptionUse &use)
{
  StoreMontageText(use, &Montage(state).tile);
  RewriteAsSans(state, use);
}

void StoreMontageGeometry(CommandState &state, const OptionUse &use)
{
  // Unlike -frame and -tile, this word stays in the vector and the per-image walk meets it too.
  // ReadScenes also offers the text to readers as a size when none is set.
  StoreMontageText(use, &Montage(state).geometry);
}

void StoreTexture(CommandState &state, const OptionUse &use)
{
  StoreMontageText(use, &Montage(state).texture);
}

void StoreTitle(CommandState &state, const OptionUse &use)
{
  StoreMontageText(use, &Montage(state).title);
}

void StoreMontageGravity(CommandState &state, const OptionUse &use)
{
  Montage(state).gravity = use.plus ? ForgetGravity : static_cast<GravityType>(use.value);
}

void StoreMonochrome(CommandState &state, const OptionUse &use)
{
  state.image_info->monochrome = use.plus ? 0 : 1;
  // Only the minus form touches the colourspace; +monochrome clears the flag and leaves the
  // colourspace as it is.
  if (!use.plus)
    Command(state).quantize.colorspace = GRAYColorspace;
}

void StoreMontagePointsize(CommandState &state, const OptionUse &use)
{
  const double pointsize = use.plus ? 12.0 : WordToReal(use.argument);
  state.image_info->pointsize = pointsize;
  // Stored in both records, as the montage's copy was made before this option was read.
  Montage(state).pointsize = pointsize;
}

void StoreScenes(CommandState &state, const OptionUse &use)
{
  MontageCommandState &command = Command(state);
  command.first_scene = 0;
  command.last_scene = 0;
  if (use.plus)
    return;
  long first = 0, last = 0;
  const int count = std::sscanf(use.argument, "%ld-%ld", &first, &last);
  // "3-7" gives 3 and 7. "5" matches one number, so both ends become 5 and ReadScenes reads the
  // plain name once.
  if (count < 2)
    last = first;
  // Scene numbers count from 0.
  command.first_scene = first < 0 ? 0 : static_cast<unsigned long>(first);
  // A negative end becomes 0. A last scene below the first is kept, and ReadScenes then reads the
  // first scene alone.
  command.last_scene = last < 0 ? 0 : static_cast<unsigned long>(last);
}

void StoreShadow(CommandState &state, const OptionUse &use)
{
  Montage(state).shadow = use.plus ? 0 : 1;
}

void StoreStroke(CommandState &state, const OptionUse &use)
{
  (void)QueryColorDatabase("none", &Montage(state).stroke, state.exception);
  // The colour was set to "none" just before, so +stroke ends with no stroke.
  if (!use.plus)
    (void)QueryColorDatabase(use.argument, &Montage(state).stroke, state.exception);
}

enum MontageMode
{
  FrameMode = 1,
  UnframeMode,
  ConcatenateMode
};

// A mode is a bundle of other settings, so the order of the words matters: "-borderwidth 5 -mode
// unframe" ends with width 0, while "-mode unframe -borderwidth 5" ends with 5. The plus form
// changes nothing.
void StoreMode(CommandState &state, const OptionUse &use)
{
  if (use.plus)
    return;
  MontageInfo &montage = Montage(state);
  if (use.value == FrameMode)
  {
    (void)CloneString(&montage.frame, "15x15+3+3");
    montage.shadow = 1;
    return;
  }
  (void)CloneString(&montage.frame, nullptr);
  montage.shadow = 0;
  montage.border_width = 0;
  // Concatenation is the unframed mode with the tile geometry replaced as well, so a -geometry
  // written before it is lost.
  if (use.value == ConcatenateMode)
    (void)CloneString(&montage.geometry, "+0+0");
}

constexpr ValueWord kModeWords[] = {
    {"frame", FrameMode}, {"unframe", UnframeMode}, {"concatenate", ConcatenateMode}};
const ValueWords kModeCheck{kModeWords};
constexpr ValueWord kStaticWord[] = {{"Static", StaticGravity}};
const ValueWords kMontageGravity{OptionValueWords("gravity"), kStaticWord};
const ValueWords kMontageCompose{OptionValueWords("compose"), {}, "Clear"};

constexpr CheckedOption kLimitRow{
    .name = "limit", .check = ArgumentCheck::Limit, .effect = StoreLimit};

// A row's effect runs while MontageCommand walks the words. A row without one is only checked at
// that point; its words stay in the vector for ApplyWords, which applies them to a group of inputs
// or to the finished pages.
const CheckedOption kMontageOptions[] = {
    Flag("?"),
    Flag("adjoin", StoreInfoFlag<&ImageInfo::adjoin>),
    Present("authenticate", "MissingPassword", StoreInfoText<&ImageInfo::authenticate>),
    Present("background", "MissingColors", StoreBackground),
    Geometry("blue-primary", "MissingPoint"),
    Geometry("blur", "MissingGeometry"),
    Present("bordercolor", "MissingColors", StoreBorderColor),
    Number("borderwidth", "MissingWidth", StoreBorderWidth),
    Number("cache", "MissingThreshold", StoreCache),
    Number("colors", "MissingColors"),
    Value("colorspace", kColorspaceCheck, "UnrecognizedColorspace", StoreQuantizeColorspace),
    Present("comment", "MissingComment"),
    Value("compress", kCompressCheck, "UnrecognizedImageCompression", StoreCompression),
    Value("compose", kMontageCompose, "UnrecognizedComposeOperator"),
    Geometry("crop", "MissingGeometry"),
    Present("debug", "MissingEventMask", StoreDebug),
    Geometry("density", "MissingGeometry", StoreInfoText<&ImageInfo::density>),
    Number("depth", "MissingImageDepth", StoreDepth),
    Present("display", "MissingServerName", StoreInfoText<&ImageInfo::server_name>),
    Value("dispose", kDisposeCheck, "UnrecognizedDisposeMethod", nullptr, "MissingDisposeMethod"),
    Flag("dither", StoreDither),
    Present("draw", "MissingDrawingPrimitive"),
    Present("encoding", "MissingEncodingType"),
    Value("endian", kEndianCheck, "UnrecognizedEndianType", StoreEndian),
    Present("fill", "MissingFillColor", StoreMontageFill),
    Value("filter", kFilterCheck, "UnrecognizedImageFilter"),
    Flag("flip"),
    Flag("flop"),
    Present("font", "MissingFontName", StoreMontageFont),
    Present("format", "MissingFormatSpecifier", StoreFormat),
    Geometry("frame", "MissingGeometry", StoreFrame),
    Geometry("gamma", "MissingImageGamma", nullptr, Signs::BothRead),
    Geometry("geometry", "MissingGeometry", StoreMontageGeometry),
    Value("gravity", kMontageGravity, nullptr, StoreMontageGravity),
    Geometry("green-primary", "MissingPoint"),
    Flag("help"),
    Value("interlace", kInterlaceCheck, "UnrecognizedInterlaceType", StoreInterlace),
    Present("label", "MissingImageLabel"),
    kLimitRow,
    Present("log", "MissingLogFormat", StoreLog),
    Flag("matte"),
    Present("mattecolor", "MissingColors", StoreMatteColor),
    Value("mode", kModeCheck, "UnrecognizedImageMode", StoreMode),
    Flag("monochrome", StoreMonochrome),
    Flag("negate"),
    Flag("noop"),
    Present("page", "MissingPageGeometry", StorePage),
    Geometry("pointsize", "MissingPointsize", StoreMontagePointsize),
    Geometry("quality", "MissingCompressionQuality", StoreQuality),
    Geometry("red-primary", "MissingPoint"),
    Flag("render"),
    Geometry("resize", "MissingGeometry"),
    Geometry("rotate", "MissingImageRotation", nullptr, Signs::BothRead),
    Geometry("sampling-factor", "MissingGeometry", StoreInfoText<&ImageInfo::sampling_factor>),
    Number("scenes", "MissingImageScene", StoreScenes),
    Flag("shadow", StoreShadow),
    Geometry("sharpen", "MissingGeometry"),
    Geometry("size", "MissingGeometry", StoreInfoText<&ImageInfo::size>),
    Present("stroke", "MissingColors", StoreStroke),
    Number("strokewidth", "MissingPointsize"),
    Present("texture", "MissingFilename", StoreTexture),
    Geometry("thumbnail", "MissingGeometry"),
    Geometry("tile", "MissingGeometry", StoreTileLayout),
    Present("title", "MissingTitle", StoreTitle),
    Flag("transform"),
    Present("transparent", "MissingColors"),
    Number("treedepth", "MissingImageDepth"),
    Flag("trim"),
    Value("type", kTypeCheck, "UnrecognizedImageType", StoreType),
    Flag("verbose", StoreInfoFlag<&ImageInfo::verbose>),
    Value("virtual-pixel", kVirtualPixelCheck, "UnrecognizedVirtualPixelMethod", nullptr,
          "MissingVirtualPixelMethod"),
    Geometry("white-point", "MissingPoint"),
};

// The name of one scene of an input: its one scene conversion ("%d",
// "%03d") replaced by the number, else ".N" appended; every other character
// is taken as it is, and the name is never cut.
std::string SceneName(const char *name, unsigned long scene)
{
  // With scene 7, "page%03d.png" becomes "page007.png", and "scan.tif", which has no conversion,
  // becomes "scan.tif.7".
  std::string formatted = name;
  if (!ApplyScenePattern(&formatted, scene))
  {
    formatted += '.';
    formatted += std::to_string(scene);
  }
  return formatted;
}

// Reads every scene of the input name into the current list. A scene name
// too long for the name fields refuses the input: the state's refused flag
// is set, FileNameTooLong recorded, and no further scene is read.
bool ReadScenes(MontageCommandState &state, const char *name, ImageListPtr &current)
{
  ImageInfo *image_info = state.image_info;
  bool status = true;
  // The end test stands at the bottom of the loop, so at least one read is tried even when
  // last_scene is below first_scene, and the counter is not stepped past the last scene.
  for (unsigned long scene = state.first_scene;; scene++)
  {
    const std::string filename =
        state.first_scene != state.last_scene ? SceneName(name, scene) : std::string(name);
    if (!FitsFileNameField(filename, state.exception))
    {
      // The flag tells the caller to stop the command. A false result without it means a failed
      // read, after which the command goes on.
      state.refused = true;
      return false;
    }
    (void)CloneString(&image_info->font, state.montage->font);
    image_info->colorspace = state.quantize.colorspace;
    image_info->dither = state.quantize.dither;
    // Readers that honour a size can scale early to the tile size.
    if (image_info->size == nullptr)
      (void)CloneString(&image_info->size, state.montage->geometry);
    bool good;
    AppendToList(current, ReadInput(image_info, filename.c_str(), false, state.exception, &good));
    // One failed scene makes the result false, but the remaining scenes are still read.
    status = status && good;
    if (scene >= state.last_scene)
      break;
  }
  return status;
}

// Applies words[first, last) of the command's copy to the list.
bool ApplyWords(MontageCommandState &state, int first, int last, Image **images)
{
  // The walk uses the command's copy and not argv, so that it sees the words RewriteAsSans has
  // changed.
  return ApplyOptionWords(state.image_info, state.pointers.data(), first, last, images,
                          state.exception);
}
} // namespace

bool MontageCommand(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                    ExceptionInfo *exception)
{
  if (!CheckVector(argc, argv, 2, exception))
    return false;
  // A word too long is refused before anything is read or written: input
  // names may be as long as the name fields hold, never cut.
  if (!CheckWordLengths(argc - 2, argv + 1, exception))
    return false;
  MontageCommandState state(image_info, exception);
  state.words.assign(argv, argv + argc);
  for (const std::string &word : state.words)
    state.pointers.push_back(word.c_str());
  const char *const *words = state.pointers.data();
  const int output = argc - 1;
  if (!TakeOutputName(image_info, argv[output], exception))
    return false;
  // This has to come before the option loop, since the effects write into this record.
  state.montage.reset(CloneMontageInfo(image_info, nullptr));
  GetQuantizeInfo(&state.quantize);
  state.quantize.number_colors = 0;

  ImageListPtr current, processed;
  bool status = true;
  // Option words act on the inputs after them. In "montage a.png -rotate 90 b.png -flip out.png",
  // -rotate closes the group of a.png with words 1 to 1 and sets first to 2. Then -flip closes the
  // group of b.png with words 2 to 4, so b.png is rotated, and sets first to 5. Word 5, -flip, is
  // left for the montage.
  int first = 1, last_input = 0;
  int i = 1;
  for (; i < output; i++)
  {
    if (IsInputName(words[i]))
    {
      last_input = i;
      // The call stands before the && so that later inputs are read even after one has failed. The
      // montage is then still made and written, but the command returns false.
      status = ReadScenes(state, words[i], current) && status;
      // An input refused leaves the output as it was.
      if (state.refused)
        return false;
      continue;
    }
    // An option after at least one loaded input ends the group. With no image loaded, first stays
    // put and the option words gather for the inputs to come.
    if (current != nullptr && first != last_input + 1)
    {
      // Ownership is given up before the call because ApplyWords gets the address of the head and
      // may leave another image there; AppendToList then takes the resulting list.
      Image *list = current.release();
      status = ApplyWords(state, first, i, &list) && status;
      AppendToList(processed, list);
      first = last_input + 1;
    }
    // CheckOption gets the address of i so that it can step over an option's argument, which must
    // not be taken for an input name.
    if (CheckOption(kMontageOptions, state, argc, words, argc, &i) != CheckResult::Accepted)
      return false;
  }
  // An option that takes the output name as its argument carries i past output: in "montage a.png
  // -title out.png", output is 3 and i ends at 4.
  if (i != output || (current == nullptr && processed == nullptr))
  {
    if (current == nullptr && processed == nullptr)
      return MissingImageFilename(exception);
    ThrowException(exception, OptionError, "MissingAnImageFilename", nullptr);
    return false;
  }
  if (current != nullptr)
  {
    // Reached when the last word before the output is an input, so no option has closed its group.
    Image *list = current.release();
    status = ApplyWords(state, first, output, &list) && status;
    AppendToList(processed, list);
    // All the words are used up, which leaves an empty range for the montage below.
    first = output;
  }
  CopyFixedText(state.montage->filename, argv[output]);
  ImageListPtr montage(MontageImageList(processed.get(), state.montage.get(), exception));
  if (montage == nullptr)
  {
    ThrowException(exception, OptionError, "MissingAnImageFilename", nullptr);
    return false;
  }
  // The pages are a list of their own, so the inputs can be freed before the remaining options and
  // the write need memory.
  processed.reset();
  // The montage stands as read from the output name: its size as laid out is
  // the size "%w" and "%h" give, as the size read is for the other commands.
  for (Image *page = montage.get(); page != nullptr; page = page->next)
  {
    page->read_columns = page->columns;
    page->read_rows = page->rows;
  }
  Image *pages = montage.release();
  // These are the options after the last group of inputs, such as -flip in the example above. If
  // none are left, first equals output and the range is empty.
  status = ApplyWords(state, first, output, &pages) && status;
  // The pages are owned again from here, so they are freed on both ways out below.
  montage.reset(pages);
  CopyFixedText(image_info->filename, argv[output]);
  CopyFixedText(pages->read_filename, argv[output]);
  // The write goes ahead even when an earlier step failed; status carries that failure to the
  // caller.
  status = WriteImages(image_info, pages, argv[output], exception) && status;
  // A null metadata means the caller wants none. By this point the output has been through
  // WriteImages, so a failure here changes the result but does not undo the write.
  if (metadata != nullptr && !AppendMetadata(image_info, pages, state.format, metadata, exception))
    return false;
  return status;
}
