// The image operations of the option walk: how each option word reads its
// argument, derives the parameters of its operation, and installs the result.
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/command_private.h"
#include "quarle/decorate.h"
#include "quarle/effect.h"
#include "quarle/enhance.h"
#include "quarle/fx.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/paint.h"
#include "quarle/profile.h"
#include "quarle/render.h"
#include "quarle/resize.h"
#include "quarle/rowloop.h"
#include "quarle/segment.h"
#include "quarle/shear.h"
#include "quarle/token.h"
#include "quarle/transform.h"
#include "quarle/utility.h"

namespace
{
using detail::OptionCall;
using detail::OptionRow;
using detail::ValueWord;
using detail::VarnateState;

// The channel option and OperationValueWords both read this table, so a word added here reaches
// the walk and the front-end checks together. Lookup ignores case, and a word with no row gives
// UndefinedChannel to the channel option.
constexpr ValueWord kChannelWords[] = {
    {"Red", RedChannel},         {"Cyan", CyanChannel},   {"Green", GreenChannel},
    {"Magenta", MagentaChannel}, {"Blue", BlueChannel},   {"Yellow", YellowChannel},
    {"Opacity", OpacityChannel}, {"Black", BlackChannel}, {"Matte", MatteChannel}};

// UniformNoise has no row because it is the fallback of the lookup in '+noise': a word that
// matches nothing here adds uniform noise. The mixed capitals do not matter, since the lookup
// ignores case.
constexpr ValueWord kNoiseWords[] = {{"Gaussian", GaussianNoise},
                                     {"multiplicative", MultiplicativeGaussianNoise},
                                     {"impulse", ImpulseNoise},
                                     {"laplacian", LaplacianNoise},
                                     {"Poisson", PoissonNoise}};

// A word with no row looks up as UndefinedType, and the type option then passes the image's own
// type, as GetImageType finds it, to SetImageType.
constexpr ValueWord kTypeWords[] = {{"Bilevel", BilevelType},
                                    {"Grayscale", GrayscaleType},
                                    {"GrayscaleMatte", GrayscaleMatteType},
                                    {"Palette", PaletteType},
                                    {"PaletteMatte", PaletteMatteType},
                                    {"TrueColor", TrueColorType},
                                    {"TrueColorMatte", TrueColorMatteType},
                                    {"ColorSeparation", ColorSeparationType},
                                    {"ColorSeparationMatte", ColorSeparationMatteType},
                                    {"Optimize", OptimizeType}};

// Reads the caller's pointer anew at each call, because ReplaceImage and TransformCurrent can
// change which image is current. An Image pointer taken before such a change must not be used
// after it, and *state.image must not be null.
Image *Current(VarnateState &state)
{
  return *state.image;
}

// The exception record lives inside the current image, so this pointer lasts only as long as that
// image does.
ExceptionInfo *Exception(VarnateState &state)
{
  return &Current(state)->exception;
}

// Parses a real geometry into the shared scratch and returns its flags.
unsigned int ParseReal(VarnateState &state, const char *text)
{
  // The scratch keeps values from earlier options, so the returned flags are what tells a value
  // this text gave from one that was already there. A caller that needs a default must test them.
  return ParseGeometry(text, &state.geometry);
}

// The "sigma 1.0 when absent" rule: the default is written into the scratch,
// so later options of the call see it too.
void DefaultSigma(VarnateState &state, unsigned int flags, double sigma)
{
  // HeightValue marks the second number of the text. With a default of 1.0, "3" gives sigma 1.0
  // while "3x0.5" keeps 0.5; the shade option uses the same rule with a default of 0.0.
  if ((flags & HeightValue) == 0)
    state.geometry.sigma = sigma;
}

// The operations of one radius: the first value of a real geometry.
using RadiusOperation = Image *(*)(const Image *, double, ExceptionInfo *);
// Drops the flags and applies no default, so the operation receives whatever rho holds after the
// parse. The function pointer lets edge, implode, median, paint, swirl and '-noise' share this one
// path.
void Radius(VarnateState &state, const char *text, RadiusOperation operation)
{
  Image *image = Current(state);
  (void)ParseReal(state, text);
  // A null result from the operation needs no test here, since the replace rule then keeps the
  // current image. After a successful replace the local image pointer is no longer valid, so this
  // has to be its last use.
  detail::ReplaceImage(state, operation(image, state.geometry.rho, &image->exception));
}

// The operations of a radius and a sigma, sigma 1.0 when absent.
using RadiusSigmaOperation = Image *(*)(const Image *, double, double, ExceptionInfo *);
void RadiusSigma(VarnateState &state, const char *text, RadiusSigmaOperation operation)
{
  Image *image = Current(state);
  // The nested call fixes the order: the text is parsed first, its flags decide whether sigma is
  // defaulted, and only then does the operation below read rho and sigma from the scratch.
  DefaultSigma(state, ParseReal(state, text), 1.0);
  detail::ReplaceImage(
      state, operation(image, state.geometry.rho, state.geometry.sigma, &image->exception));
}

// A real value truncated toward zero, held inside the range of long (NaN
// gives 0) so that no text can make the conversion undefined.
long TruncateReal(double value)
{
  // Only NaN differs from itself. It has to be caught first, because both range tests below are
  // false for NaN and it would reach the cast.
  if (!(value == value))
    return 0;
  // The test is >= and not > because LONG_MAX may have no exact double: with a 64-bit long it
  // rounds up to 2^63, which is itself one past the range and must not reach the cast.
  if (value >= static_cast<double>(LONG_MAX))
    return LONG_MAX;
  if (value <= static_cast<double>(LONG_MIN))
    return LONG_MIN;
  // The value is now strictly inside the range, so the cast is defined. It drops the fraction
  // toward zero: 2.7 gives 2 and -2.7 gives -2.
  return static_cast<long>(value);
}

// A count taken from a real value: truncated, and 0 for a negative value
// rather than wrapped to a huge count.
unsigned long TruncateCount(double value)
{
  const long count = TruncateReal(value);
  // So 3.9 gives 3, while -3.0, 0.4 and NaN all give 0. Resample and AdaptiveThreshold pass such a
  // 0 on to their operation without a test of their own.
  return count > 0 ? static_cast<unsigned long>(count) : 0;
}

// The size options run only when the parsed size differs from the image's.
bool SizeDiffers(VarnateState &state, const char *text)
{
  // The parsed size stays in state.rectangle, and the geometry, resize, sample, scale and
  // thumbnail rows take their width and height from there. They must therefore call this first and
  // not parse anything else in between.
  Image *image = Current(state);
  (void)ParseSizeGeometry(image, text, &state.rectangle);
  // One differing side is enough. A 640x480 image whose geometry works out to 640x480 is left
  // untouched, which spares a resampling pass that would not change its size.
  return state.rectangle.width != image->columns || state.rectangle.height != image->rows;
}

// -crop and -trim: TransformImage replaces the frame itself (by a list of
// tiles when the geometry asks for tiles). It works on the frame alone, and
// its result takes the frame's place in any list the frame belongs to.
void TransformCurrent(VarnateState &state, const char *crop)
{
  Image *frame = Current(state);
  // The link to the earlier frames has to be saved now, because TransformImage may replace frame
  // and its links with it.
  Image *before = frame->previous;
  if (before != nullptr)
  {
    // Both directions of the link are cleared, so that neither part of the list still points into
    // the other while the frame is worked on alone.
    before->next = nullptr;
    frame->previous = nullptr;
  }
  Image *after = SplitImageList(frame);
  // frame is passed by address and may come back as a different image or as the first of several,
  // so everything below uses the updated pointer.
  TransformImage(&frame, crop, nullptr);
  // The later frames are joined first and the whole run is then hung behind the earlier ones. For
  // a list A, B, C where B becomes the tiles B1 and B2, this gives B1, B2, C, and the next step
  // gives A, B1, B2, C. The current image ends up as frame, not as the head A.
  AppendImageToList(&frame, after);
  if (before != nullptr)
    AppendImageToList(&before, frame);
  *state.image = frame;
}

// The target colour of -opaque and -transparent: the pixel at 0,0, then the
// argument parsed over it.
PixelPacket TargetColor(VarnateState &state, const char *text)
{
  Image *image = Current(state);
  // The target starts as a real pixel of the current image, so it holds a defined value before the
  // colour text is looked up. The outcome of the lookup is not tested here; its errors go to the
  // image's exception record.
  PixelPacket target = AcquireOnePixel(image, 0, 0, &image->exception);
  QueryColorDatabase(text, &target, &image->exception);
  return target;
}

// -convolve: the values of the text (separated by blanks or commas) fill a
// square kernel. Only a count that is the square of an odd order makes a
// kernel; any other count is refused.
void Convolve(VarnateState &state, const char *text)
{
  Image *image = Current(state);
  std::vector<double> kernel;
  // The token strings and the growing vector can both throw when memory runs out. The exception is
  // turned into a record on the image, so it does not leave the option handler.
  try
  {
    const char *p = text;
    for (;;)
    {
      std::string token = GetToken(p, &p);
      // One comma between values is skipped. The token after it is not tested for a comma again,
      // so a second comma in a row is taken as a value and strtod reads it as 0.
      if (token == ",")
        token = GetToken(p, &p);
      // An empty token means the end of the text. The test comes after the comma step, so a
      // trailing comma ends the list without adding a value.
      if (token.empty())
        break;
      // strtod gives 0 for a token that is not a number, so such a word still counts as a
      // coefficient and takes its place in the kernel.
      kernel.push_back(std::strtod(token.c_str(), nullptr));
    }
  }
  catch (const std::bad_alloc &)
  {
    ThrowException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                   "UnableToAllocateCoefficients");
    return;
  }
  const std::size_t count = kernel.size();
  // Adding 0.5 rounds the root to the nearest whole number, and the multiplication below checks it
  // exactly. Nine values give order 3 and pass; eight give 2.83, which also rounds to 3, but 3 * 3
  // is not 8; sixteen give 4, which is a true root but even.
  const auto order = static_cast<unsigned int>(std::sqrt(static_cast<double>(count)) + 0.5);
  if (count == 0 || static_cast<std::size_t>(order) * order != count || order % 2 == 0)
  {
    ThrowException(&image->exception, OptionError, "UnableToConvolveImage",
                   "KernelWidthMustBeAnOddNumber");
    return;
  }
  // The kernel is read row by row as order * order doubles and belongs to the local vector, so it
  // is released when this function returns.
  detail::ReplaceImage(state, ConvolveImage(image, order, kernel.data(), &image->exception));
}

void Frame(VarnateState &state, const char *text)
{
  Image *image = Current(state);
  (void)ParsePageGeometry(image, text, &state.rectangle);
  // The frame record holds 32-bit values: larger sizes are held at the top
  // of that range, where FrameImage and the resource limits refuse them.
  const auto clamp = [](long long value) -> std::int32_t
  {
    // Compares in long long before narrowing, so a sum such as 3000000000 becomes INT32_MAX
    // instead of wrapping to a negative size.
    return value > INT32_MAX   ? INT32_MAX
           : value < INT32_MIN ? INT32_MIN
                               : static_cast<std::int32_t>(value);
  };
  const long long w = static_cast<long long>(state.rectangle.width);
  const long long h = static_cast<long long>(state.rectangle.height);
  FrameInfo frame{};
  // The record takes the outer size, so the border counts twice. A 100x80 image with "6x8+2+3"
  // gives width 112 and height 96, with the image placed at 6,8.
  frame.width = clamp(static_cast<long long>(image->columns) + 2 * w);
  frame.height = clamp(static_cast<long long>(image->rows) + 2 * h);
  frame.x = clamp(w);
  frame.y = clamp(h);
  // The offsets of the geometry are used as bevel widths, not as a position: in "6x8+2+3" the
  // inner bevel is 2 and the outer bevel is 3.
  frame.inner_bevel = clamp(state.rectangle.x);
  frame.outer_bevel = clamp(state.rectangle.y);
  detail::ReplaceImage(state, FrameImage(image, &frame, &image->exception));
}

// -mask: the named image, turned into a gray opacity mask, becomes the clip
// mask of the current image.
void Mask(VarnateState &state, const OptionCall &call)
{
  Image *image = Current(state);
  // The sign must be tested before the argument is touched: the mask row reads no word with '+',
  // so call.argument is null there. A null mask removes the one the image has.
  if (call.plus)
  {
    (void)SetImageClipMask(image, nullptr);
    return;
  }
  // The handle owns the list that was read and releases it on each way out of the function. A null
  // list needs no message here, because ReadOptionFile has already added its errors to the current
  // image.
  ImageListPtr mask(detail::ReadOptionFile(state, call.argument));
  if (mask == nullptr)
    return;
  Image *m = mask.get();
  // The loop below writes colours straight into the pixels, which has no lasting meaning while a
  // colormap still decides them, so the mask is made direct class first.
  if (!detail::MakeDirectClass(m))
  {
    // The failure is recorded in the mask image, which is about to be destroyed with its list, so
    // it is carried over to the image that stays.
    detail::AddException(&image->exception, &m->exception);
    return;
  }
  // Taken before m->matte is set further down, since the row function needs to know whether the
  // file came with an opacity channel of its own.
  const bool matte = m->matte != 0;
  (void)detail::ModifyImageRows(m, nullptr,
                                [matte](PixelPacket *q, IndexPacket *, unsigned long columns)
                                {
                                  for (unsigned long x = 0; x < columns; x++)
                                  {
                                    // With no opacity channel the brightness of the pixel supplies
                                    // one. It has to be computed before the three colours are
                                    // overwritten below. With a channel, the colours of the file
                                    // are ignored and only its opacity counts.
                                    if (!matte)
                                      q[x].opacity =
                                          static_cast<Quantum>(PixelIntensityToQuantum(q[x]));
                                    // All four values of the pixel end up equal, for example 40,
                                    // 40, 40 and 40 for an opacity of 40, so the mask reads the
                                    // same by colour or by opacity.
                                    q[x].red = q[x].opacity;
                                    q[x].green = q[x].opacity;
                                    q[x].blue = q[x].opacity;
                                  }
                                });
  // Set only after the rows are done: from here on the opacity just written is declared part of
  // the image, also for a file that had none.
  m->storage_class = DirectClass;
  m->matte = 1;
  (void)SetImageClipMask(image, m);
}

// -profile: '+' removes the named profile; '-' reads a file and adds its
// IPTC, colour and generic profiles, in that order.
void Profile(VarnateState &state, const OptionCall &call)
{
  Image *image = Current(state);
  // Null data with length 0 is the form of the call that removes a profile. The '-' branch below
  // must therefore not make a call with an empty profile.
  if (call.plus)
  {
    (void)ProfileImage(image, call.argument, nullptr, 0, true);
    return;
  }
  // A reader that embeds IPTC data (APP1JPEG) merges with the image's own
  // IPTC profile, lent to it through the options for the read only.
  const ProfileInfo lent = state.info->profile;
  // The local named lent holds the options' own profile, set aside. The options now refer to the
  // image's IPTC data, so nothing may leave this function before the old value is put back.
  state.info->profile = image->iptc_profile;
  ImageListPtr source(detail::ReadOptionFile(state, call.argument));
  // Restored ahead of the null test, so a failed read also leaves the options as they were.
  state.info->profile = lent;
  if (source == nullptr)
    return;
  // Only the first image of the list that was read supplies profiles; any further images are
  // released with it.
  const Image *s = source.get();
  // Length 0 means the file has no such profile. Skipping it keeps the image's own profile, which
  // an empty call could remove. The same test guards the colour and generic profiles.
  if (s->iptc_profile.length != 0)
    (void)ProfileImage(image, "IPTC", s->iptc_profile.info, s->iptc_profile.length, true);
  if (s->color_profile.length != 0)
    (void)ProfileImage(image, "ICM", s->color_profile.info, s->color_profile.length, true);
  for (unsigned long k = 0; k < s->generic_profiles; k++)
  {
    const ProfileInfo &profile = s->generic_profile[k];
    if (profile.length != 0)
      (void)ProfileImage(image, profile.name, profile.info, profile.length, true);
  }
}

void Resample(VarnateState &state, const char *text)
{
  Image *image = Current(state);
  const unsigned int flags = ParseReal(state, text);
  // One number sets both directions: "150" asks for 150 by 150, while "150x75" keeps its own
  // vertical value. The copy stays in the scratch for later options.
  if ((flags & HeightValue) == 0)
    state.geometry.sigma = state.geometry.rho;
  // An image that states no resolution is taken as 72, which also keeps the division below away
  // from zero.
  const double x_resolution = image->x_resolution == 0.0 ? 72.0 : image->x_resolution;
  const double y_resolution = image->y_resolution == 0.0 ? 72.0 : image->y_resolution;
  // Scales by new over old resolution and rounds to the nearest count, with halves going down. 300
  // columns going from 72 to 150 give 625; 101 columns going from 72 to 36 give 50.5, which
  // becomes 50. A negative resolution ends as 0 through TruncateCount.
  const unsigned long width =
      TruncateCount(std::ceil(image->columns * state.geometry.rho / x_resolution - 0.5));
  const unsigned long height =
      TruncateCount(std::ceil(image->rows * state.geometry.sigma / y_resolution - 0.5));
  Image *resample =
      ResizeImage(image, width, height, image->filter, image->blur, &image->exception);
  // ReplaceImage would accept a null result, but the two assignments below would not, so a failed
  // resize has to leave here.
  if (resample == nullptr)
    return;
  // The new resolution is stored with the new size so that the two stay in step. Asking for 144
  // twice takes 300 columns at 72 to 600, and the second time 600 * 144 / 144 leaves 600.
  resample->x_resolution = state.geometry.rho;
  resample->y_resolution = state.geometry.sigma;
  detail::ReplaceImage(state, resample);
}

void Rotate(VarnateState &state, const char *text)
{
  Image *image = Current(state);
  // '>' asks for the turn only when the image is wider than it is high: "90>" turns 640x480 and
  // leaves 480x640. '<' below is the reverse, and a square image is turned by neither. A skipped
  // turn returns before the parse, so the shared scratch keeps its values.
  if (std::strchr(text, '>') != nullptr && image->columns <= image->rows)
    return;
  if (std::strchr(text, '<') != nullptr && image->columns >= image->rows)
    return;
  (void)ParseReal(state, text);
  detail::ReplaceImage(state, RotateImage(image, state.geometry.rho, &image->exception));
}

void Unsharp(VarnateState &state, const char *text)
{
  Image *image = Current(state);
  const unsigned int flags = ParseReal(state, text);
  // Has to run after the parse and before g is read below; "2" alone therefore sharpens with
  // radius 2 and sigma 1.0.
  DefaultSigma(state, flags, 1.0);
  if ((flags & YValue) == 0)
    state.geometry.xi = 1.0;
  if ((flags & XValue) == 0)
    state.geometry.psi = 0.05;
  const GeometryInfo &g = state.geometry;
  detail::ReplaceImage(state,
                       UnsharpMaskImage(image, g.rho, g.sigma, g.xi, g.psi, &image->exception));
}

void AdaptiveThreshold(VarnateState &state, const char *text)
{
  Image *image = Current(state);
  const unsigned int flags = ParseReal(state, text);
  // A percent sign anywhere in the text scales the offset alone; the window width and height stay
  // as given. "10x10+5%" gives an offset of 12.75, which is cut to 12 in the call below.
  if ((flags & PercentValue) != 0)
    state.geometry.xi *= 2.55;
  const GeometryInfo &g = state.geometry;
  // The window sides go through TruncateCount, so a negative side becomes 0, but the offset goes
  // through TruncateReal because it may be negative.
  detail::ReplaceImage(state,
                       AdaptiveThresholdImage(image, TruncateCount(g.rho), TruncateCount(g.sigma),
                                              TruncateReal(g.xi), &image->exception));
}

// A row's action, written in place: s is the working state, c the option, i
// the current image and e its exception record.
#define OPERATION(body)                                                                            \
  []([[maybe_unused]] VarnateState &s, [[maybe_unused]] const OptionCall &c)                       \
  {                                                                                                \
    [[maybe_unused]] Image *i = Current(s);                                                        \
    [[maybe_unused]] ExceptionInfo *e = Exception(s);                                              \
    body                                                                                           \
  }

// Operations that return a new image under the replace rule.
#define REPLACE(expression) OPERATION({ detail::ReplaceImage(s, (expression)); })

// Each row gives a name, how many words it reads after '-' and after '+', and its action. An
// action either changes the current image in place or hands a new one to ReplaceImage. The macro
// fetches i and e before the body runs, so a replace must be the last step that uses them. A
// handler may read c.argument only for a sign with a count of at least 1, and c.second only with a
// count of 2.
const OptionRow kOperationRows[] = {
    {"black-threshold", 1, 1, OPERATION({ (void)BlackThresholdImage(i, c.argument); })},
    {"blur", 1, 1, OPERATION({ RadiusSigma(s, c.argument, BlurImage); })},
    {"border", 1, 1, OPERATION({
       const unsigned int flags = ParsePageGeometry(i, c.argument, &s.rectangle);
       if ((flags & HeightValue) == 0)
         s.rectangle.height = s.rectangle.width;
       detail::ReplaceImage(s, BorderImage(i, &s.rectangle, e));
     })},
    {"channel", 1, 1, OPERATION({
       const auto channel = static_cast<ChannelType>(
           detail::LookupValueWord(kChannelWords, c.argument, UndefinedChannel));
       // An undefined colourspace in the options leaves the image's alone.
       const ColorspaceType colorspace = s.info->colorspace;
       if (colorspace != UndefinedColorspace && i->colorspace != colorspace)
         (void)SetImageColorspace(i, colorspace);
       (void)ChannelImage(i, channel);
     })},
    {"charcoal", 1, 1, OPERATION({ RadiusSigma(s, c.argument, CharcoalImage); })},
    {"chop", 1, 1, OPERATION({
       (void)ParseGravityGeometry(i, c.argument, &s.rectangle);
       detail::ReplaceImage(s, ChopImage(i, &s.rectangle, e));
     })},
    {"clip", 0, 0, OPERATION({
       if (c.plus)
         (void)SetImageClipMask(i, nullptr);
       else
         (void)ClipImage(i);
     })},
    {"colorize", 1, 1, REPLACE(ColorizeImage(i, c.argument, s.draw->fill, e))},
    {"contrast", 0, 0, OPERATION({ (void)ContrastImage(i, !c.plus); })},
    {"convolve", 1, 1, OPERATION({ Convolve(s, c.argument); })},
    {"crop", 1, 1, OPERATION({ TransformCurrent(s, c.argument); })},
    {"cycle", 1, 1, OPERATION({ (void)CycleColormapImage(i, detail::WordToInt(c.argument)); })},
    {"depth", 1, 1, OPERATION({
       (void)SetImageDepth(i, static_cast<unsigned long>(detail::WordToLong(c.argument)));
     })},
    {"despeckle", 0, 0, REPLACE(DespeckleImage(i, e))},
    {"draw", 1, 1, OPERATION({
       (void)CloneString(&s.draw->primitive, c.argument);
       (void)DrawImage(i, s.draw.get());
     })},
    {"edge", 1, 1, OPERATION({ Radius(s, c.argument, EdgeImage); })},
    {"emboss", 1, 1, OPERATION({ RadiusSigma(s, c.argument, EmbossImage); })},
    {"enhance", 0, 0, REPLACE(EnhanceImage(i, e))},
    {"equalize", 0, 0, OPERATION({ (void)EqualizeImage(i); })},
    {"flip", 0, 0, REPLACE(FlipImage(i, e))},
    {"flop", 0, 0, REPLACE(FlopImage(i, e))},
    {"frame", 1, 1, OPERATION({ Frame(s, c.argument); })},
    {"gamma", 1, 1, OPERATION({
       if (c.plus)
         i->gamma = detail::WordToReal(c.argument);
       else
         (void)GammaCorrectImage(i, c.argument);
     })},
    {"gaussian", 1, 1, OPERATION({ RadiusSigma(s, c.argument, GaussianBlurImage); })},
    {"geometry", 1, 1, OPERATION({
       if (SizeDiffers(s, c.argument))
         detail::ReplaceImage(s, ZoomImage(i, s.rectangle.width, s.rectangle.height, e));
     })},
    {"implode", 1, 1, OPERATION({ Radius(s, c.argument, ImplodeImage); })},
    {"lat", 1, 1, OPERATION({ AdaptiveThreshold(s, c.argument); })},
    {"level", 1, 1, OPERATION({ (void)LevelImage(i, c.argument); })},
    {"mask", 1, 0, OPERATION({ Mask(s, c); })},
    {"median", 1, 1, OPERATION({ Radius(s, c.argument, MedianFilterImage); })},
    {"modulate", 1, 1, OPERATION({ (void)ModulateImage(i, c.argument); })},
    {"negate", 0, 0, OPERATION({ (void)NegateImage(i, c.plus); })},
    {"noise", 1, 1, OPERATION({
       if (c.plus)
       {
         // With '+' the word names a kind of noise to add; with '-' the same word is a radius for
         // reducing noise.
         const auto noise =
             static_cast<NoiseType>(detail::LookupValueWord(kNoiseWords, c.argument, UniformNoise));
         detail::ReplaceImage(s, AddNoiseImage(i, noise, e));
         // Leaves the whole action. Without it the noise word would go on to Radius and be parsed
         // as a number, and a second operation would run on the result.
         return;
       }
       Radius(s, c.argument, ReduceNoiseImage);
     })},
    {"normalize", 0, 0, OPERATION({ (void)NormalizeImage(i); })},
    {"opaque", 1, 1,
     OPERATION({ (void)OpaqueImage(i, TargetColor(s, c.argument), s.draw->fill); })},
    {"ordered-dither", 2, 2,
     OPERATION({ (void)RandomChannelThresholdImage(i, c.argument, c.second, e); })},
    {"paint", 1, 1, OPERATION({ Radius(s, c.argument, OilPaintImage); })},
    {"profile", 1, 1, OPERATION({ Profile(s, c); })},
    {"raise", 1, 1, OPERATION({
       (void)ParsePageGeometry(i, c.argument, &s.rectangle);
       (void)RaiseImage(i, &s.rectangle, !c.plus);
     })},
    {"random-threshold", 2, 2,
     OPERATION({ (void)RandomChannelThresholdImage(i, c.argument, c.second, e); })},
    {"resample", 1, 1, OPERATION({ Resample(s, c.argument); })},
    {"resize", 1, 1, OPERATION({
       if (SizeDiffers(s, c.argument))
         detail::ReplaceImage(
             s, ResizeImage(i, s.rectangle.width, s.rectangle.height, i->filter, i->blur, e));
     })},
    {"roll", 1, 1, OPERATION({
       (void)ParsePageGeometry(i, c.argument, &s.rectangle);
       detail::ReplaceImage(s, RollImage(i, s.rectangle.x, s.rectangle.y, e));
     })},
    {"rotate", 1, 1, OPERATION({ Rotate(s, c.argument); })},
    {"sample", 1, 1, OPERATION({
       if (SizeDiffers(s, c.argument))
         detail::ReplaceImage(s, SampleImage(i, s.rectangle.width, s.rectangle.height, e));
     })},
    {"scale", 1, 1, OPERATION({
       if (SizeDiffers(s, c.argument))
         detail::ReplaceImage(s, ScaleImage(i, s.rectangle.width, s.rectangle.height, e));
     })},
    {"segment", 1, 1, OPERATION({
       DefaultSigma(s, ParseReal(s, c.argument), 1.0);
       (void)SegmentImage(i, s.quantize.colorspace, s.info->verbose != 0, s.geometry.rho,
                          s.geometry.sigma);
     })},
    {"shade", 1, 1, OPERATION({
       DefaultSigma(s, ParseReal(s, c.argument), 0.0);
       detail::ReplaceImage(s, ShadeImage(i, !c.plus, s.geometry.rho, s.geometry.sigma, e));
     })},
    {"sharpen", 1, 1, OPERATION({ RadiusSigma(s, c.argument, SharpenImage); })},
    {"shave", 1, 1, OPERATION({
       (void)ParsePageGeometry(i, c.argument, &s.rectangle);
       detail::ReplaceImage(s, ShaveImage(i, &s.rectangle, e));
     })},
    {"shear", 1, 1, OPERATION({
       const unsigned int flags = ParseReal(s, c.argument);
       if ((flags & HeightValue) == 0)
         s.geometry.sigma = s.geometry.rho;
       detail::ReplaceImage(s, ShearImage(i, s.geometry.rho, s.geometry.sigma, e));
     })},
    {"solarize", 1, 1,
     OPERATION({ (void)SolarizeImage(i, StringToDoubleInterval(c.argument, MaxSample)); })},
    {"spread", 1, 1, OPERATION({
       (void)ParseReal(s, c.argument);
       const unsigned long amount = TruncateCount(s.geometry.rho);
       detail::ReplaceImage(
           s, SpreadImage(i, amount > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(amount), e));
     })},
    {"swirl", 1, 1, OPERATION({ Radius(s, c.argument, SwirlImage); })},
    {"threshold", 1, 1, OPERATION({ (void)ChannelThresholdImage(i, c.argument); })},
    {"thumbnail", 1, 1, OPERATION({
       if (SizeDiffers(s, c.argument))
         detail::ReplaceImage(s, ThumbnailImage(i, s.rectangle.width, s.rectangle.height, e));
     })},
    {"transform", 0, 0, REPLACE(AffineTransformImage(i, &s.draw->affine, e))},
    {"transparent", 1, 1,
     OPERATION({ (void)TransparentImage(i, TargetColor(s, c.argument), FullyTransparent); })},
    {"trim", 0, 0, OPERATION({ TransformCurrent(s, "0x0"); })},
    {"type", 1, 1, OPERATION({
       int type = detail::LookupValueWord(kTypeWords, c.argument, UndefinedType);
       if (type == UndefinedType)
         type = GetImageType(i, e);
       (void)SetImageType(i, static_cast<ImageType>(type));
     })},
    {"unsharp", 1, 1, OPERATION({ Unsharp(s, c.argument); })},
    {"wave", 1, 1, OPERATION({ RadiusSigma(s, c.argument, WaveImage); })},
    {"white-threshold", 1, 1, OPERATION({ (void)WhiteThresholdImage(i, c.argument); })},
};

#undef REPLACE
#undef OPERATION
} // namespace

namespace detail
{
// The span is a view of a constant table that lasts as long as the program, so a caller may keep
// it and the row names in it.
std::span<const OptionRow> OperationRows()
{
  return kOperationRows;
}

// Returns the same tables that the rows above search, so a check made in advance and the walk
// itself agree on the words. The option name is given without its sign.
std::span<const ValueWord> OperationValueWords(const char *option)
{
  if (LocaleCompare(option, "channel") == 0)
    return kChannelWords;
  if (LocaleCompare(option, "noise") == 0)
    return kNoiseWords;
  if (LocaleCompare(option, "type") == 0)
    return kTypeWords;
  // An empty span means the option has no fixed words in this table set, not that its argument is
  // wrong.
  return {};
}
} // namespace detail
