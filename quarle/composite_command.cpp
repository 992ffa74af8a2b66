// The composite command front end: its option table and settings record, the
// three image slots filled in order, and the combining of the composite image
// with the base image.
#include "quarle/composite_command.h"

#include <algorithm>
#include <climits>

#include "quarle/cache.h"
#include "quarle/command.h"
#include "quarle/composite.h"
#include "quarle/read_write.h"
#include "quarle/fx.h"
#include "quarle/geometry.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/option_check.h"
#include "quarle/utility.h"

namespace
{
using namespace detail;

struct CompositeCommandState : CommandState
{
  CompositeCommandState(ImageInfo *image_info, ExceptionInfo *exception)
      : CommandState{image_info, exception}
  {
    GetCompositeOptions(&options);
  }
  ~CompositeCommandState() { DestroyCompositeOptions(&options); }
  CompositeCommandState(const CompositeCommandState &) = delete;
  CompositeCommandState &operator=(const CompositeCommandState &) = delete;

  CompositeOptions options;
  ImageListPtr composite, base, mask;
  bool status = true;
};

CompositeCommandState &Command(CommandState &state)
{
  return static_cast<CompositeCommandState &>(state);
}

// The options that carry a geometry text and choose their operator.
void StoreOperatorText(CommandState &state, const OptionUse &use, char **text,
                       CompositeOperator compose)
{
  (void)CloneString(text, nullptr);
  if (use.plus)
    return;
  (void)CloneString(text, use.argument);
  Command(state).options.compose = compose;
}

void StoreCompose(CommandState &state, const OptionUse &use)
{
  Command(state).options.compose =
      use.plus ? CopyComposite : static_cast<CompositeOperator>(use.value);
}

void StoreDisplace(CommandState &state, const OptionUse &use)
{
  StoreOperatorText(state, use, &Command(state).options.displace_geometry, DisplaceComposite);
}

void StoreUnsharp(CommandState &state, const OptionUse &use)
{
  StoreOperatorText(state, use, &Command(state).options.unsharp_geometry, ThresholdComposite);
}

void StoreWatermark(CommandState &state, const OptionUse &use)
{
  StoreOperatorText(state, use, &Command(state).options.watermark_geometry, ModulateComposite);
}

void StoreDissolve(CommandState &state, const OptionUse &use)
{
  CompositeOptions &options = Command(state).options;
  options.dissolve = 0.0;
  if (use.plus)
    return;
  // A percentage: a larger value is held at 100 rather than wrapping the
  // opacity it scales.
  options.dissolve = std::clamp(WordToReal(use.argument), 0.0, 100.0);
  options.compose = DissolveComposite;
}

void StoreGeometry(CommandState &state, const OptionUse &use)
{
  char **geometry = &Command(state).options.geometry;
  (void)CloneString(geometry, nullptr);
  if (!use.plus)
    (void)CloneString(geometry, use.argument);
}

void StoreGravity(CommandState &state, const OptionUse &use)
{
  Command(state).options.gravity = use.plus ? ForgetGravity : static_cast<GravityType>(use.value);
}

void StoreStegano(CommandState &state, const OptionUse &use)
{
  CompositeOptions &options = Command(state).options;
  options.stegano = 0;
  if (use.plus)
    return;
  // The offset plus 1 marks the option as set; a negative offset, which
  // cannot be told from 0 that way, is kept as it is. The steganography
  // takes any offset modulo the pixel count.
  const long offset = WordToLong(use.argument);
  options.stegano = offset < 0 ? offset : offset < LONG_MAX ? offset + 1 : LONG_MAX;
}

void StoreStereo(CommandState &state, const OptionUse &use)
{
  Command(state).options.stereo = use.plus ? 0 : 1;
}

void StoreTile(CommandState &state, const OptionUse &use)
{
  Command(state).options.tile = use.plus ? 0 : 1;
}

// Combines the slots as they are into the base image; false when that failed.
bool CompositeSlots(CompositeCommandState &command)
{
  Image *base = command.base.release();
  const bool composited =
      CompositeImageList(command.image_info, &base, command.composite.get(), command.mask.get(),
                         &command.options, command.exception);
  command.base.reset(base);
  return composited;
}

// -noop: the images read so far are combined now; the next input names fill
// the composite and mask slots again.
void CompositeNow(CommandState &state, const OptionUse &)
{
  CompositeCommandState &command = Command(state);
  if (command.base != nullptr)
  {
    command.status = CompositeSlots(command) && command.status;
    (void)CatchImageException(command.base.get());
  }
  command.composite.reset();
  command.mask.reset();
}

constexpr ValueWord kForgetWord[] = {{"Forget", ForgetGravity}};
const ValueWords kCompositeGravity{OptionValueWords("gravity"), kForgetWord};

constexpr CheckedOption kLimitRow{
    .name = "limit", .check = ArgumentCheck::Limit, .effect = StoreLimit};

const CheckedOption kCompositeOptions[] = {
    Flag("?"),
    Geometry("affine", "MissingAffineMatrix"),
    Present("authenticate", "MissingPassword", StoreInfoText<&ImageInfo::authenticate>),
    Present("background", "MissingBackgroundColor", StoreInfoColor<&ImageInfo::background_color>),
    Geometry("blue-primary", "MissingPoint"),
    Number("cache", "MissingThreshold", StoreCache),
    Number("colors", "MissingColors"),
    Value("colorspace", kColorspaceCheck, "UnrecognizedColorspace", StoreColorspace),
    Present("comment", "MissingComment"),
    Value("compose", kComposeCheck, "UnrecognizedComposeOperator", StoreCompose),
    Value("compress", kCompressCheck, "UnrecognizedImageCompression", StoreCompression),
    Present("debug", "MissingEventMask", StoreDebug),
    Geometry("density", "MissingGeometry", StoreInfoText<&ImageInfo::density>),
    Number("depth", "MissingImageDepth", StoreDepth),
    Geometry("displace", "MissingGeometry", StoreDisplace),
    Present("display", "MissingServerName", StoreInfoText<&ImageInfo::server_name>),
    Value("dispose", kDisposeCheck, "UnrecognizedDisposeMethod", nullptr, "MissingDisposeMethod"),
    Number("dissolve", "MissingDissolveValue", StoreDissolve),
    Flag("dither", StoreInfoFlag<&ImageInfo::dither>),
    Present("encoding", "MissingEncodingType"),
    Value("endian", kEndianCheck, "UnrecognizedEndianType", StoreEndian),
    Geometry("extract", "MissingGeometry", StoreInfoText<&ImageInfo::extract>),
    Value("filter", kFilterCheck, "UnrecognizedImageFilter"),
    Present("font", "MissingFontName", StoreInfoText<&ImageInfo::font>),
    Present("format", "MissingFormatSpecifier", StoreFormat),
    Geometry("geometry", "MissingGeometry", StoreGeometry),
    Value("gravity", kCompositeGravity, "UnrecognizedGravityType", StoreGravity),
    Geometry("green-primary", "MissingPoint"),
    Flag("help"),
    Value("interlace", kInterlaceCheck, "UnrecognizedInterlaceType", StoreInterlace),
    Present("label", "MissingImageLabel"),
    kLimitRow,
    Present("log", "MissingLogFormat", StoreLog),
    Flag("matte"),
    Flag("monochrome"),
    Flag("negate"),
    Flag("noop", CompositeNow),
    Present("page", "MissingPageGeometry", StorePage),
    Present("process", "MissingArgument"),
    Present("profile", "MissingProfile", nullptr, Signs::BothRead),
    Geometry("quality", "MissingCompressionQuality", StoreQuality),
    Geometry("red-primary", "MissingPoint"),
    Flag("render"),
    Geometry("resize", "MissingGeometry"),
    Geometry("rotate", "MissingImageRotation", nullptr, Signs::BothRead),
    Geometry("sampling-factor", "MissingGeometry", StoreInfoText<&ImageInfo::sampling_factor>),
    Number("scene", "MissingImageScene"),
    Geometry("sharpen", "MissingGeometry", nullptr, Signs::BothRead),
    Geometry("size", "MissingGeometry", StoreInfoText<&ImageInfo::size>),
    Number("stegano", "MissingOffset", StoreStegano),
    Flag("stereo", StoreStereo),
    Geometry("thumbnail", "MissingGeometry"),
    Flag("tile", StoreTile),
    Flag("transform"),
    Number("treedepth", "MissingTreeDepth"),
    Value("type", kTypeCheck, "UnrecognizedImageType", StoreType),
    Value("units", kUnitsCheck, nullptr, StoreUnits),
    Geometry("unsharp", "MissingGeometry", StoreUnsharp),
    Flag("verbose", StoreInfoFlag<&ImageInfo::verbose>),
    Value("virtual-pixel", kVirtualPixelCheck, "UnrecognizedVirtualPixelMethod", nullptr,
          "MissingVirtualPixelMethod"),
    Geometry("watermark", "MissingGeometry", StoreWatermark),
    Geometry("white-point", "MissingPoint"),
    Present("write", "MissingFilename", nullptr, Signs::BothRead),
};

// Dissolve: the composite image's opacity becomes its alpha scaled by the
// percentage, the weight the Dissolve operator gives the composite's colour.
bool ScaleOpacity(Image *composite, double dissolve)
{
  if (!composite->matte && !SetImageOpacity(composite, FullyOpaque))
    return false;
  const double scale = std::clamp(dissolve, 0.0, 100.0) * 0.01;
  for (long y = 0; y < static_cast<long>(composite->rows); y++)
  {
    PixelPacket *q = GetImagePixels(composite, 0, y, composite->columns, 1);
    if (q == nullptr)
      return false;
    for (unsigned long x = 0; x < composite->columns; x++)
      q[x].opacity = static_cast<Quantum>((MaxSample - q[x].opacity) * scale + 0.5);
    if (!SyncImagePixels(composite))
      return false;
  }
  return true;
}

// Adds what the image recorded to exception, then reports it; reporting
// clears the image's record.
void Report(Image *image, ExceptionInfo *exception)
{
  AddException(exception, &image->exception);
  (void)CatchImageException(image);
}

// Installs the result of steganography or a stereo pair as the base list.
bool ReplaceBase(Image **images, Image *result)
{
  if (result == nullptr)
    return false;
  DestroyImageList(*images);
  *images = result;
  return true;
}
} // namespace

void GetCompositeOptions(CompositeOptions *options)
{
  *options = CompositeOptions{};
  options->compose = OverComposite;
  options->gravity = ForgetGravity;
}

void DestroyCompositeOptions(CompositeOptions *options)
{
  ReleaseMemory(&options->displace_geometry);
  ReleaseMemory(&options->geometry);
  ReleaseMemory(&options->unsharp_geometry);
  ReleaseMemory(&options->watermark_geometry);
}

bool CompositeImageList(const ImageInfo *image_info, Image **images, Image *composite_image,
                        Image *mask_image, const CompositeOptions *options,
                        ExceptionInfo *exception)
{
  (void)image_info;
  if (composite_image == nullptr || images == nullptr || *images == nullptr)
    return true;
  bool status = true;
  if (mask_image != nullptr)
  {
    composite_image->storage_class = DirectClass;
    composite_image->matte = 1;
    if (!CompositeImage(composite_image, CopyOpacityComposite, mask_image, 0, 0))
    {
      status = false;
      Report(composite_image, exception);
    }
  }
  const CompositeOperator compose = options->compose;
  if (compose == DissolveComposite && !ScaleOpacity(composite_image, options->dissolve))
  {
    status = false;
    Report(composite_image, exception);
  }
  const char *arguments = compose == DisplaceComposite    ? options->displace_geometry
                          : compose == ModulateComposite  ? options->watermark_geometry
                          : compose == ThresholdComposite ? options->unsharp_geometry
                                                          : nullptr;
  if (arguments != nullptr)
    (void)CloneString(&composite_image->geometry, arguments);

  Image *base = GetFirstImageInList(*images);
  const unsigned int matte = base->matte;
  if (options->stegano != 0)
  {
    base->offset = options->stegano > 0 ? options->stegano - 1 : options->stegano;
    status = ReplaceBase(images, SteganoImage(base, composite_image, exception)) && status;
  }
  else if (options->stereo)
    status = ReplaceBase(images, StereoImage(base, composite_image, exception)) && status;
  else if (options->tile)
  {
    for (unsigned long y = 0; y < base->rows; y += composite_image->rows)
      for (unsigned long x = 0; x < base->columns; x += composite_image->columns)
      {
        status = CompositeImage(base, compose, composite_image, static_cast<long>(x),
                                static_cast<long>(y)) &&
                 status;
        Report(base, exception);
      }
  }
  else
  {
    RectangleInfo geometry;
    SetGeometry(base, &geometry);
    if (options->geometry != nullptr)
      (void)ParseAbsoluteGeometry(options->geometry, &geometry);
    char placement[MaxTextSize];
    FormatString(placement, "%lux%lu%+ld%+ld", composite_image->columns, composite_image->rows,
                 geometry.x, geometry.y);
    base->gravity = options->gravity;
    (void)ParseGravityGeometry(base, placement, &geometry);
    status = CompositeImage(base, compose, composite_image, geometry.x, geometry.y) && status;
    Report(base, exception);
  }
  GetFirstImageInList(*images)->matte = matte;
  return status;
}

bool CompositeCommand(ImageInfo *image_info, int argc, const char *const *argv, char **metadata,
                      ExceptionInfo *exception)
{
  if (!CheckVector(argc, argv, 2, exception) || !CheckWordLengths(argc - 2, argv + 1, exception))
    return false;
  CompositeCommandState state(image_info, exception);
  const int output = argc - 1;
  if (!TakeOutputName(image_info, argv[output], exception))
    return false;

  int first = 1;
  int i = 1;
  for (; i < output; i++)
  {
    const char *word = argv[i];
    if (!IsInputName(word))
    {
      if (CheckOption(kCompositeOptions, state, argc, argv, argc, &i) != CheckResult::Accepted)
        return false;
      continue;
    }
    ImageListPtr *slot = state.composite == nullptr ? &state.composite
                         : state.base == nullptr    ? &state.base
                         : state.mask == nullptr    ? &state.mask
                                                    : nullptr;
    if (slot == nullptr)
    {
      ThrowException(exception, OptionError, "InputImagesAlreadySpecified", word);
      return false;
    }
    // A read that failed (for the mask also one that returned nothing) makes
    // the answer false; one that only warned does not.
    bool good;
    Image *images = ReadInput(image_info, word, false, exception, &good);
    state.status = good && state.status;
    if (images != nullptr)
      state.status =
          ApplyOptionWords(image_info, argv, first, i + 1, &images, exception) && state.status;
    slot->reset(images);
    first = i + 1;
  }
  if (state.base == nullptr || i != output)
    return MissingImageFilename(exception);

  Image *base = state.base.release();
  bool status = ApplyOptionWords(image_info, argv, first, output, &base, exception);
  state.base.reset(base);
  status = CompositeSlots(state) && status;
  base = state.base.get();
  status = WriteImages(image_info, base, argv[output], exception) && status && state.status;
  if (metadata != nullptr && !AppendMetadata(image_info, base, state.format, metadata, exception))
    return false;
  return status;
}
