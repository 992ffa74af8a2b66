// Preview contact sheet writer: one image operation shown at eight growing
// strengths around the unchanged image, as a 3x3 montage saved as QIFF.
#include "coders/preview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/command.h"
#include "quarle/read_write.h"
#include "quarle/format.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/montage.h"
#include "quarle/path.h"
#include "quarle/resize.h"
#include "quarle/translate.h"
#include "quarle/utility.h"

namespace
{

// Used twice: ParseMetaGeometry fits the image's size to it for the tiles, and the montage takes
// the same string as its geometry, so one change moves both.
constexpr const char *kTileGeometry = "204x204+10+10";
constexpr const char *kTileFrame = "15x15+3+3";
constexpr const char *kTileLayout = "3x3";
constexpr const char *kMiddleMatteColor = "#dfdfdf";
// Set on each tile right after the resize. The middle tile skips the -label option that the other
// tiles get, so this is the text it keeps.
constexpr const char *kDefaultLabel = "%f\n%wx%h\n%b";
constexpr long kTiles = 9;
// Counted from 0 in rows of three: tile 4 is row 1, column 1, the centre of the 3x3 layout. It
// must move if kTiles or kTileLayout changes.
constexpr long kMiddleTile = 4;

// The strongest settings a variant asks for: JPEG qualities end at 100 and
// colour reduction at 256 colours.
constexpr unsigned long kMaxQuality = 100;
constexpr unsigned long kMaxColors = 256;

std::string Text(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string Text(const char *format, ...)
{
  // vsnprintf cuts a result longer than the buffer and still ends it with a null, so building the
  // returned string from text stays within bounds.
  char text[MaxTextSize];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  return text;
}

// The tile's round trip through JPEG at the variant's quality: the tile read
// back replaces it. The size of the compressed tile, or -1 when the round
// trip failed (the tile stays as it was; why is in its exception record).
SignedSize RoundTripJPEG(ImageInfo *image_info, unsigned long quality, Image **tile)
{
  // This writes into the caller's working copy of the options and stays there afterwards. Each
  // JPEG tile sets its own quality before it is written.
  image_info->quality = quality;
  TemporaryFile file;
  const int descriptor = file.Create();
  if (descriptor == -1)
  {
    ThrowException(&(*tile)->exception, FileOpenError, "UnableToCreateTemporaryFile",
                   (*tile)->filename);
    return -1;
  }
  // The descriptor is not used for the data: WriteImage and ReadImage below reach the file by its
  // name.
  close(descriptor);
  // The temporary folder may be long: the name is refused whole, never cut.
  if (!CopyFileName((*tile)->filename, std::string("jpeg:") + file.path(), &(*tile)->exception) ||
      !WriteImage(image_info, *tile))
    return -1;
  // The read uses the bare path, while the write above needed the "jpeg:" prefix to choose the
  // encoder.
  CopyFixedText(image_info->filename, file.path());
  // The read reports into a record of its own. On failure the reason is copied to the tile, which
  // is the image the caller still holds.
  ScopedException exception;
  Image *read = ReadImage(image_info, exception.get());
  if (read == nullptr)
  {
    ThrowException(&(*tile)->exception, exception.get()->severity, exception.reason().c_str(),
                   exception.description().c_str());
    return -1;
  }
  struct stat attributes;
  // A failed stat gives 0 rather than -1, because the round trip itself has succeeded and the tile
  // is still replaced.
  const SignedSize size = stat(file.path(), &attributes) == 0 ? attributes.st_size : 0;
  // The old tile is freed only once its replacement exists, so *tile points to a live image on
  // every return. Other copies of the old pointer are dead from here on.
  DestroyImageList(*tile);
  *tile = read;
  return size;
}

// Passes ownership of tile to the list. The smart pointer lets go of the head first, because
// AppendImageToList takes the head's address and sets it when the list is still empty; the head is
// then stored back.
void AppendTile(ImageListPtr &tiles, Image *tile)
{
  Image *list = tiles.release();
  AppendImageToList(&list, tile);
  tiles.reset(list);
}

// Creates the output (so that a name that cannot be written fails at once);
// the sheet is written later through the generic writer.
bool CreateOutput(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  // Closed at once because WriteImage opens the same name again for the finished sheet.
  CloseBlob(image);
  return true;
}

// The failure of the sheet after the output was created: the reason recorded
// (unless one is already) and the empty output removed.
bool AbandonOutput(Image *image, ExceptionType severity, const char *reason)
{
  ThrowException(&image->exception, severity, reason, image->filename);
  // A stream's name ("-", "/dev/stdout", "/dev/fd/N"), a command, or a name
  // that leads to a device or a FIFO names no output of ours to remove.
  struct stat attributes;
  if (StreamNameDescriptor(image->filename) == -1 && image->filename[0] != '|' &&
      stat(image->filename, &attributes) == 0 && S_ISREG(attributes.st_mode))
    (void)unlink(image->filename);
  // Constant, so that a writer can record the failure, clean up and leave with a single return
  // statement.
  return false;
}

// Each tile is resized from the image, altered by its variant's option words and appended to a
// list, which becomes one montage written under the "qiff:" name. A failed resize or a stop from
// the progress hook ends the loop early, and the sheet is then made from the tiles gathered so
// far. An empty list is what counts as failure after the loop.
bool WritePREVIEWImage(const ImageInfo *image_info, Image *image)
{
  // The sheet is written as "qiff:NAME": a name the prefix makes too long for
  // the fields is refused before the output is made, never cut.
  const std::string sheet_name = std::string("qiff:") + image_info->filename;
  if (!FitsFileNameField(sheet_name, &image->exception) || !CreateOutput(image_info, image))
    return false;
  (void)SetImageColorspace(image, RGBColorspace);
  // RoundTripJPEG changes the quality and filename of the options it is given. Working on a clone
  // keeps the caller's image_info intact for the montage settings and the final write.
  ImageInfoPtr working(CloneImageInfo(image_info));
  RectangleInfo geometry;
  // Supplies the image's own size as the starting value, which ParseMetaGeometry then fits to the
  // tile geometry.
  SetGeometry(image, &geometry);
  (void)ParseMetaGeometry(kTileGeometry, &geometry.x, &geometry.y, &geometry.width,
                          &geometry.height);

  // Declared outside the loop so that strengths grow from tile to tile. The middle tile leaves the
  // loop body before MakePreviewVariant and does not advance it: rotation shows 180 degrees in
  // tile 3 and 225 in tile 5.
  detail::PreviewState state;
  ImageListPtr tiles;
  for (long i = 0; i < kTiles; i++)
  {
    // Every tile starts from the unchanged image, so effects do not pile up from one tile to the
    // next; the growth comes from state alone.
    Image *tile =
        ResizeImage(image, geometry.width, geometry.height, TriangleFilter, 1.0, &image->exception);
    if (tile == nullptr)
      break;
    (void)SetImageAttributeExpanded(tile, "label", kDefaultLabel);
    if (i == kMiddleTile)
    {
      (void)QueryColorDatabase(kMiddleMatteColor, &tile->matte_color, &image->exception);
      AppendTile(tiles, tile);
      continue;
    }
    // Covers the JPEG round trip and the tile's option words, and is resumed before the sheet's
    // own progress is reported below.
    ProgressPause pause;
    detail::PreviewVariant variant = detail::MakePreviewVariant(
        working->preview_type, i, geometry.width, geometry.height, state);
    if (working->preview_type == JPEGPreview)
    {
      // A failed round trip leaves a usable tile and returns -1, which the next line raises to 0.
      // The first tile would then read "quality 25" and "0b", and the sheet goes on.
      const SignedSize size = RoundTripJPEG(working.get(), variant.quality, &tile);
      variant.label = detail::JPEGPreviewLabel(variant.quality, std::max<SignedSize>(size, 0));
    }
    // The client name takes the place a program name has in a command line. The pointers that
    // follow borrow from variant.words and variant.label, so variant must stay unchanged until
    // VarnateImage returns.
    std::vector<const char *> argv{SetClientName(nullptr)};
    for (const std::string &word : variant.words)
      argv.push_back(word.c_str());
    argv.push_back("-label");
    argv.push_back(variant.label.c_str());
    (void)VarnateImage(working.get(), static_cast<int>(argv.size()), argv.data(), &tile);
    pause.Resume();
    AppendTile(tiles, tile);
    if (!ReportProgress("Preview/Image", i, kTiles, &image->exception))
      break;
  }
  working.reset();
  if (tiles == nullptr)
    return AbandonOutput(image, ResourceLimitError, "MemoryAllocationFailed");

  MontageInfoPtr montage_info(CloneMontageInfo(image_info, nullptr));
  CopyFixedText(montage_info->filename, image->filename);
  montage_info->shadow = 1;
  (void)CloneString(&montage_info->tile, kTileLayout);
  (void)CloneString(&montage_info->geometry, kTileGeometry);
  (void)CloneString(&montage_info->frame, kTileFrame);
  // The montage is used after the tiles are freed, so the tile list is needed no longer than this
  // call.
  ImageListPtr montage(MontageImageList(tiles.get(), montage_info.get(), &image->exception));
  montage_info.reset();
  tiles.reset();
  if (montage == nullptr)
    return AbandonOutput(image, ResourceLimitError, "MemoryAllocationFailed");

  // Cleared so that the saved sheet carries neither the montage's geometry string nor its tile
  // directory.
  ReleaseMemory(&montage->montage);
  ReleaseMemory(&montage->directory);
  CopyFixedText(montage->filename, sheet_name);
  // On failure the reason sits in the montage's record, which is destroyed on return. It is
  // therefore copied to image, where the caller looks for it.
  const bool status = WriteImage(image_info, montage.get());
  if (!status)
    ThrowException(&image->exception, montage->exception.severity, montage->exception.reason,
                   montage->exception.description);
  return status;
}

const FormatRow format_rows[] = {
    {.tag = "PREVIEW",
     .description = "Show a preview an image enhancement, effect, or f/x",
     .encoder = WritePREVIEWImage,
     .adjoin = false},
};
} // namespace

namespace detail
{
// Degrees, gamma, colors, noise and threshold move inside the cases that use them, while
// percentage, radius and sigma move after the switch for every type. A case thus sees 12.5, 0 and
// 1 for these three on the first tile, and 100, 3.5 and 2.75 on the eighth.
PreviewVariant MakePreviewVariant(PreviewType type, long tile, unsigned long columns,
                                  unsigned long rows, PreviewState &state)
{
  PreviewVariant variant;
  std::vector<std::string> &words = variant.words;
  // The option with one argument and the label that names it.
  const auto option = [&](const char *word, const std::string &argument, const char *label)
  {
    words = {word, argument};
    variant.label = Text(label, argument.c_str());
  };
  const auto repeated = [&](const char *word, const char *label)
  {
    words.assign(static_cast<std::size_t>(tile), word);
    variant.label = Text(label, tile + 1);
  };
  // Built before the advance at the end, so the first tile gets "0x1" and the second "0.5x1.25".
  const std::string radius_sigma = Text("%gx%g", state.radius, state.sigma);
  switch (type)
  {
  case RotatePreview:
    state.degrees += 45.0;
    option("-rotate", Text("%.1f", state.degrees), "rotate %.1024s");
    break;
  case ShearPreview:
    state.degrees += 10.0;
    option("-shear", Text("%.1fx%.1f", state.degrees, 2.0 * state.degrees), "shear %.1024s");
    break;
  case RollPreview:
    // Depends on the tile number, not on state, so the middle's step is left out. For a 204x102
    // tile, tile 0 gives "+22+11" and tile 8 gives "+204+102", a whole turn. Multiplying before
    // dividing keeps the rounding loss below one pixel.
    option("-roll",
           Text("%+ld%+ld", (tile + 1) * static_cast<long>(columns) / 9,
                (tile + 1) * static_cast<long>(rows) / 9),
           "roll %.1024s");
    break;
  case HuePreview:
    // The argument is brightness/saturation/hue with 100 meaning unchanged, so the fixed parts
    // hold the first two still. Hue runs from 25 to 200 and passes 100 at the fourth variant.
    option("-modulate", Text("100/100/%g", 2.0 * state.percentage), "modulate %.1024s");
    break;
  case SaturationPreview:
    option("-modulate", Text("100/%g", 2.0 * state.percentage), "modulate %.1024s");
    break;
  case BrightnessPreview:
    option("-modulate", Text("%g", 2.0 * state.percentage), "modulate %.1024s");
    break;
  case SpiffPreview:
    repeated("-contrast", "-contrast %ld");
    break;
  case DullPreview:
    repeated("+contrast", "+contrast %ld");
    break;
  case GrayscalePreview:
  {
    const std::string colors = Text("%lu", std::min(state.colors, kMaxColors));
    words = {"-colorspace", "gray", "-colors", colors};
    variant.label = Text("colors %.1024s", colors.c_str());
    // Doubled after use, so the eight tiles run from 2 to 256 colours.
    state.colors *= 2;
    break;
  }
  case QuantizePreview:
    // Doubled before use, so the tiles start at 4 colours. The seventh reaches 256 and the eighth,
    // at 512, is held there by the cap.
    state.colors *= 2;
    option("-colors", Text("%lu", std::min(state.colors, kMaxColors)), "colors %.1024s");
    break;
  case DespecklePreview:
    repeated("-despeckle", "despeckle %ld");
    break;
  case ReduceNoisePreview:
    option("-noise", radius_sigma, "noise %.1024s");
    break;
  case AddNoisePreview:
  {
    static constexpr const char *kNoise[] = {"uniform", "Gaussian",  "multiplicative",
                                             "impulse", "laplacian", "Poisson"};
    // Past the last kind the last one is shown again.
    option("+noise", kNoise[std::min(state.noise, 5)], "+noise %.1024s");
    state.noise++;
    break;
  }
  case SharpenPreview:
    option("-sharpen", radius_sigma, "sharpen %.1024s");
    break;
  case BlurPreview:
    option("-blur", radius_sigma, "-blur %.1024s");
    break;
  case ThresholdPreview:
    // Scales the percentage to a range of 256: 12.5 gives 32, and the eighth tile's 100 gives 256.
    option("-threshold", Text("%lu", static_cast<unsigned long>(state.percentage * 256.0 * 0.01)),
           "threshold %.1024s");
    break;
  case EdgeDetectPreview:
    option("-edge", radius_sigma, "edge %.1024s");
    break;
  case SpreadPreview:
    option("-spread", Text("%ld", tile + 1), "spread %.1024s");
    break;
  case SolarizePreview:
    option("-solarize", Text("%g", state.percentage), "solarize %.1024s");
    break;
  case ShadePreview:
    // This break leaves the switch before degrees is advanced, so tile 1 begins at 10x10.
    if (tile == 0)
    {
      option("+shade", "30.0x30.0", "+shade %.1024s");
      break;
    }
    state.degrees += 10.0;
    option("-shade", Text("%gx%g", state.degrees, state.degrees), "shade %.1024s");
    break;
  case RaisePreview:
    option("-raise", Text("%ldx%ld", 2 * tile + 2, 2 * tile + 2), "raise %.1024s");
    break;
  case SegmentPreview:
    state.threshold += 0.4;
    option("-segment", Text("%.1fx%.1f", state.threshold, state.threshold), "segment %.1024s");
    break;
  case SwirlPreview:
    state.degrees += 45.0;
    option("-swirl", Text("%.1f", state.degrees), "swirl %.1024s");
    break;
  case ImplodePreview:
    // One decimal is kept, and the option and label share the rounded text: 12.5 becomes 0.125 and
    // is applied as "0.1".
    option("-implode", Text("%.1f", state.percentage * 0.01), "implode %.1024s");
    break;
  case WavePreview:
    state.degrees += 5.0;
    option("-wave", Text("%.1fx%.1f", 0.5 * state.degrees, 2.0 * state.degrees), "wave %.1024s");
    break;
  case OilPaintPreview:
    option("-paint", Text("%g", 0.5 * static_cast<double>(tile + 1)), "paint %.1024s");
    break;
  case CharcoalDrawingPreview:
    option("-charcoal", radius_sigma, "charcoal %.1024s");
    break;
  case JPEGPreview:
    // The fraction is dropped: 12.5 + 13 gives 25, and the seventh tile's 100.5 gives 100. The
    // eighth would be 113 and needs the cap. Words and label stay empty for the caller.
    variant.quality = std::min(static_cast<unsigned long>(state.percentage + 13.0), kMaxQuality);
    break;
  case GammaPreview:
  default:
    // Starting from -0.2, the first tile gets 0.2 and the third 1. Types without a case of their
    // own land here too.
    state.gamma += 0.4;
    option("-gamma", Text("%g", state.gamma), "gamma %.1024s");
    break;
  }
  state.percentage += 12.5;
  state.radius += 0.5;
  state.sigma += 0.25;
  return variant;
}

// Units change at exact powers of 1024: 1023 shows "1023b", 1536 shows "1.5kb" and 1048576 shows
// "1mb". The size must not be negative, since the byte branch casts it to unsigned; the caller
// clamps it first.
std::string JPEGPreviewLabel(unsigned long quality, SignedSize size)
{
  const std::string text = Text("%lu", quality);
  if (size < 1024)
    return Text("quality %.1024s\n%lub ", text.c_str(), static_cast<unsigned long>(size));
  if (size < 1024 * 1024)
    return Text("quality %.1024s\n%gkb ", text.c_str(), static_cast<double>(size) / 1024.0);
  return Text("quality %.1024s\n%gmb ", text.c_str(), static_cast<double>(size) / 1048576.0);
}
} // namespace detail

void RegisterPREVIEWImage()
{
  RegisterFormatRows("PREVIEW", format_rows);
}

void UnregisterPREVIEWImage()
{
  UnregisterFormatRows(format_rows);
}
