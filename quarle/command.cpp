// The option walk over one image: the working state, the letter dispatch, the
// settings options with their value words, the region, and the closing colour
// reduction and mapping.
#include "quarle/command.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarle/attribute.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/command_private.h"
#include "quarle/composite.h"
#include "quarle/read_write.h"
#include "quarle/image_utility.h"
#include "quarle/transform.h"
#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/translate.h"
#include "quarle/utility.h"

namespace detail
{
// Scans the table from the top and returns the value of the first word that matches, so an unknown
// word is no error here: the caller picks what it means through fallback. For example -filter with
// an unknown word gets LanczosFilter, while -compress gets UndefinedCompression.
int LookupValueWord(std::span<const ValueWord> table, const char *word, int fallback)
{
  for (const ValueWord &entry : table)
    if (LocaleCompare(entry.word, word) == 0)
      return entry.value;
  return fallback;
}

// Makes result the current image and destroys the one it replaces, so the caller must not use a
// pointer to the old image afterwards. state.image points at the caller's own slot, which is how
// the caller of VarnateImage sees the new image.
void ReplaceImage(VarnateState &state, Image *result)
{
  // A null result leaves the current image in place, so the walk can go on with what it had before
  // the operation.
  if (result == nullptr)
    return;
  Image *current = *state.image;
  if (current->previous != nullptr || current->next != nullptr)
  {
    // The current image may head a list of tiles that -crop made: the result
    // takes its place there, so the other tiles stay linked.
    ReplaceImageInList(state.image, result);
    return;
  }
  DestroyImage(current);
  *state.image = result;
}

// Adds the error held in from to into. VarnateImage derives its return value from the final
// image's record, so an error left in a temporary record or in a region's area would not count
// unless it is passed on here.
void AddException(ExceptionInfo *into, const ExceptionInfo *from)
{
  // A record without an error has nothing to pass on, and the target keeps what it already holds.
  if (from->severity != UndefinedException)
    ThrowSystemException(into, from->severity, from->reason, from->description, from->error_number);
}

// Reads leading decimal digits and ignores what follows: "12abc" gives 12, and a word without a
// leading number gives 0. There is no error report for either case.
long WordToLong(const char *word)
{
  // strtol clamps to LONG_MIN..LONG_MAX where atol would overflow.
  return std::strtol(word, nullptr, 10);
}

int WordToInt(const char *word)
{
  const long value = WordToLong(word);
  // Where long is wider than int a plain cast could change the value, so it is held at the ends:
  // 3000000000 becomes INT_MAX, 2147483647 for a 32-bit int. Where both types have the same size,
  // neither limit is ever passed.
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

double WordToReal(const char *word)
{
  // As with the whole numbers, text that does not start with a number gives 0 and trailing text is
  // ignored.
  return std::strtod(word, nullptr);
}

// Reads the file called name with the settings collected so far in state.info, whose filename
// field keeps that name afterwards. The caller owns the returned list and must handle null, which
// comes back when the name cannot be copied or the read yields nothing.
Image *ReadOptionFile(VarnateState &state, const char *name)
{
  if (!CopyFileName(state.info->filename, name, &(*state.image)->exception))
    return nullptr;
  // ReadImage clears the record it is given: the read reports into a record
  // of its own, added to the image's so that earlier errors stay.
  ScopedException exception;
  Image *read = ReadImage(state.info.get(), exception.get());
  // Done whether or not an image came back, because a read may report something and still return
  // an image.
  AddException(&(*state.image)->exception, exception.get());
  return read;
}
} // namespace detail

namespace
{
using detail::OptionCall;
using detail::OptionRow;
using detail::ValueWord;
using detail::VarnateState;

// The longest option word, or argument that is no file name, a vector may
// hold; a file name may be as long as the name fields hold (2052 characters).
constexpr std::size_t MaxOptionLength = 1025;

// The words "cmyk" and "gray" are absent because SetColorspace tests for them before it looks
// here: those two convert the pixels, while the words below just choose a setting.
constexpr ValueWord kColorspaceWords[] = {
    {"hsl", HSLColorspace}, {"hwb", HWBColorspace},     {"ohta", OHTAColorspace},
    {"rgb", RGBColorspace}, {"srgb", sRGBColorspace},   {"transparent", TransparentColorspace},
    {"xyz", XYZColorspace}, {"ycbcr", YCbCrColorspace}, {"ycc", YCCColorspace},
    {"yiq", YIQColorspace}, {"ypbpr", YPbPrColorspace}, {"yuv", YUVColorspace}};

// A word not found here selects OverComposite, the fallback that the -compose row passes.
constexpr ValueWord kComposeWords[] = {{"Over", OverComposite},
                                       {"In", InComposite},
                                       {"Out", OutComposite},
                                       {"Atop", AtopComposite},
                                       {"Xor", XorComposite},
                                       {"Plus", PlusComposite},
                                       {"Minus", MinusComposite},
                                       {"Add", AddComposite},
                                       {"Subtract", SubtractComposite},
                                       {"Difference", DifferenceComposite},
                                       {"Multiply", MultiplyComposite},
                                       {"Bumpmap", BumpmapComposite},
                                       {"Copy", CopyComposite},
                                       {"CopyRed", CopyRedComposite},
                                       {"CopyCyan", CopyCyanComposite},
                                       {"CopyGreen", CopyGreenComposite},
                                       {"CopyMagenta", CopyMagentaComposite},
                                       {"CopyBlue", CopyBlueComposite},
                                       {"CopyYellow", CopyYellowComposite},
                                       {"CopyOpacity", CopyOpacityComposite},
                                       {"CopyBlack", CopyBlackComposite},
                                       {"Clear", ClearComposite}};

constexpr ValueWord kCompressWords[] = {
    {"None", NoCompression},       {"BZip", BZipCompression}, {"Fax", FaxCompression},
    {"Group4", Group4Compression}, {"JPEG", JPEGCompression}, {"Lossless", LosslessJPEGCompression},
    {"LZW", LZWCompression},       {"RLE", RLECompression},   {"Zip", ZipCompression}};

// The digits are compared as text, not as numbers, so "2" means the same as "Background", but "02"
// matches nothing and falls back to UndefinedDispose.
constexpr ValueWord kDisposeWords[] = {
    {"0", UndefinedDispose},           {"1", NoneDispose},
    {"2", BackgroundDispose},          {"3", PreviousDispose},
    {"Background", BackgroundDispose}, {"None", NoneDispose},
    {"Previous", PreviousDispose},     {"Undefined", UndefinedDispose}};

constexpr ValueWord kFilterWords[] = {
    {"Point", PointFilter},       {"Box", BoxFilter},           {"Triangle", TriangleFilter},
    {"Hermite", HermiteFilter},   {"Hanning", HanningFilter},   {"Hamming", HammingFilter},
    {"Blackman", BlackmanFilter}, {"Gaussian", GaussianFilter}, {"Quadratic", QuadraticFilter},
    {"Cubic", CubicFilter},       {"Catrom", CatromFilter},     {"Mitchell", MitchellFilter},
    {"Lanczos", LanczosFilter},   {"Bessel", BesselFilter},     {"Sinc", SincFilter}};

// Both an unknown word and '+' lead to ForgetGravity, which has no word of its own in this table.
constexpr ValueWord kGravityWords[] = {
    {"NorthWest", NorthWestGravity}, {"North", NorthGravity},   {"NorthEast", NorthEastGravity},
    {"West", WestGravity},           {"Center", CenterGravity}, {"East", EastGravity},
    {"SouthWest", SouthWestGravity}, {"South", SouthGravity},   {"SouthEast", SouthEastGravity}};

// The fallback and the '+' form differ for this option: an unknown word gives UndefinedEndian, '+'
// gives LSBEndian.
constexpr ValueWord kEndianWords[] = {{"LSB", LSBEndian}, {"MSB", MSBEndian}};
// An unknown word gives UndefinedInterlace, whereas '+' gives NoInterlace, the same value as the
// word "None".
constexpr ValueWord kInterlaceWords[] = {{"None", NoInterlace},
                                         {"Line", LineInterlace},
                                         {"Plane", PlaneInterlace},
                                         {"Partition", PartitionInterlace}};
constexpr ValueWord kIntentWords[] = {{"Saturation", SaturationIntent},
                                      {"Perceptual", PerceptualIntent},
                                      {"Absolute", AbsoluteIntent},
                                      {"Relative", RelativeIntent}};
constexpr ValueWord kUnitsWords[] = {{"PixelsPerInch", PixelsPerInchResolution},
                                     {"PixelsPerCentimeter", PixelsPerCentimeterResolution}};
constexpr ValueWord kVirtualPixelWords[] = {{"Constant", ConstantVirtualPixelMethod},
                                            {"Edge", EdgeVirtualPixelMethod},
                                            {"Mirror", MirrorVirtualPixelMethod},
                                            {"Tile", TileVirtualPixelMethod}};

// Fetch the image again after any step that may swap it. ReplaceImage, SetRegion and EndRegion all
// change what *state.image points to, so a pointer kept across them may refer to a destroyed image
// or to the wrong one.
Image *Current(VarnateState &state)
{
  return *state.image;
}

// Parses a colour option into *color, recording a colour it cannot resolve in
// the image's exception record.
void ParseColor(VarnateState &state, const char *text, PixelPacket *color)
{
  QueryColorDatabase(text, color, &Current(state)->exception);
}

// The point options: '+' clears the point, '-' parses x and y (y = x when the
// text gives one value).
void SetPrimary(VarnateState &state, const OptionCall &call, PrimaryInfo *primary)
{
  // The '+' rows of these options take no argument, so call.argument is null here and this branch
  // has to return before the parse below.
  if (call.plus)
  {
    primary->x = 0.0;
    primary->y = 0.0;
    return;
  }
  // state.geometry is scratch space shared by the point options, -density and -pointsize. Its
  // values count just until the next of these options parses its own text.
  const unsigned int flags = ParseGeometry(call.argument, &state.geometry);
  primary->x = state.geometry.rho;
  // The flag tells whether a second value was present; without this test sigma could be left over
  // from an earlier option. A lone 0.3 gives x = 0.3 and y = 0.3.
  primary->y = (flags & HeightValue) != 0 ? state.geometry.sigma : primary->x;
}

// -comment and -label: the attribute is removed, and with '-' set to the
// argument, whose escapes are expanded.
void SetTextAttribute(VarnateState &state, const OptionCall &call, const char *key)
{
  Image *image = Current(state);
  (void)SetImageAttribute(image, key, nullptr);
  if (!call.plus)
    (void)SetImageAttributeExpanded(image, key, call.argument);
}

// -delay: one number sets the delay, two numbers "min-max" clamp it.
void SetDelay(Image *image, const char *text)
{
  // The number of values that sscanf converts selects the form: "15" gives 1 and sets the delay,
  // "10-20" gives 2 and clamps it. Text that does not start with a number gives 0 and leaves the
  // delay alone.
  double minimum = 0.0, maximum = 0.0;
  const int count = std::sscanf(text, "%lf-%lf", &minimum, &maximum);
  // The delay is an unsigned count of ticks: a value out of its range is
  // held at the nearest end rather than wrapped.
  const auto ticks = [](double value) -> unsigned long
  {
    // Written as a negated test so that a NaN, for which every comparison is false, also ends up
    // as 0 along with zero and negative values.
    if (!(value > 0.0))
      return 0;
    // Converting a double that the target type cannot hold is undefined in C++, so the limit has
    // to be tested before the cast. A fraction below the limit is cut off: 7.9 becomes 7.
    if (value >= static_cast<double>(ULONG_MAX))
      return ULONG_MAX;
    return static_cast<unsigned long>(value);
  };
  if (count == 1)
    image->delay = ticks(minimum);
  else if (count == 2)
  {
    // With "10-20" a delay of 5 rises to 10, one of 30 drops to 20, and one of 15 stays. The upper
    // limit is applied second, so it wins if the two are given in reverse: "20-10" turns 5 into 20
    // and then 10.
    if (static_cast<double>(image->delay) < minimum)
      image->delay = ticks(minimum);
    if (static_cast<double>(image->delay) > maximum)
      image->delay = ticks(maximum);
  }
}

// Two words, cmyk and gray, convert the image at once. The others set the colourspace for the
// closing colour reduction and in state.info, and leave the pixels as they are. An unknown word
// keeps the setting that was in force, since that is the fallback passed to the lookup.
void SetColorspace(VarnateState &state, const OptionCall &call)
{
  Image *image = Current(state);
  const char *word = call.argument;
  bool converted = false;
  if (LocaleCompare(word, "cmyk") == 0)
  {
    (void)SetImageColorspace(image, CMYKColorspace);
    // The colour reduction is set to work in RGB although the image was asked to become CMYK, and
    // state.info receives the same RGB value below.
    state.quantize.colorspace = RGBColorspace;
    converted = true;
  }
  else if (LocaleCompare(word, "gray") == 0)
  {
    (void)SetImageColorspace(image, GRAYColorspace);
    state.quantize.colorspace = GRAYColorspace;
    converted = true;
  }
  else
    state.quantize.colorspace = static_cast<ColorspaceType>(
        detail::LookupValueWord(kColorspaceWords, word, state.quantize.colorspace));
  state.info->colorspace = state.quantize.colorspace;
  // '+' labels the pixels without converting them; after a conversion the
  // image already carries the colourspace its pixels hold.
  if (call.plus && !converted)
    image->colorspace = state.quantize.colorspace;
}

void SetAffine(VarnateState &state, const OptionCall &call)
{
  if (call.plus)
  {
    SetIdentityAffine(&state.draw->affine);
    return;
  }
  double values[6];
  const char *p = call.argument;
  // Takes the six numbers in the order sx, rx, ry, sy, tx, ty, with an optional comma after each.
  // At the end of the text strtod converts nothing and leaves end at p, so missing numbers become
  // 0: "2,0,0,2" scales by 2 with tx and ty of 0.
  for (double &value : values)
  {
    char *end = nullptr;
    value = std::strtod(p, &end);
    p = end;
    if (*p == ',')
      p++;
  }
  // The matrix is written after all six values are read and replaces the previous one; it is not
  // multiplied into it.
  AffineMatrix &affine = state.draw->affine;
  affine.sx = values[0];
  affine.rx = values[1];
  affine.ry = values[2];
  affine.sy = values[3];
  affine.tx = values[4];
  affine.ty = values[5];
}

// Sets the page rectangle of the current image, or clears it with '+'. The argument first goes
// through GetPageGeometry, and GetGeometry then parses the string that comes back.
void SetPage(VarnateState &state, const OptionCall &call)
{
  Image *image = Current(state);
  if (call.plus)
  {
    image->page = RectangleInfo{0, 0, 0, 0};
    return;
  }
  char *geometry = GetPageGeometry(call.argument);
  (void)GetGeometry(geometry, &image->page.x, &image->page.y, &image->page.width,
                    &image->page.height);
  // The string from GetPageGeometry belongs to this function, and nothing keeps a pointer to it
  // once the four page fields are filled.
  ReleaseMemory(&geometry);
}

// Reads the tile file and gives the drawing settings a clone of its first image. The list that was
// read belongs to the local pointer and is freed on every way out, which is why a clone is stored
// and not the read image itself.
void SetTile(VarnateState &state, const OptionCall &call)
{
  ImageListPtr tile(detail::ReadOptionFile(state, call.argument));
  if (tile == nullptr)
    return;
  Image *copy = CloneImage(tile.get(), 0, 0, true, &Current(state)->exception);
  if (copy == nullptr)
    return;
  // The previous tile is destroyed after the new one has been read and cloned, so a failure in
  // either step keeps the earlier tile usable.
  if (state.draw->tile != nullptr)
    DestroyImage(state.draw->tile);
  state.draw->tile = copy;
}

void SetMap(VarnateState &state, const OptionCall &call)
{
  // '+' reads no word, so there is no file name to use here; +map belongs to the options applied
  // to a list as a whole.
  if (call.plus)
    return;
  // A later -map takes the place of an earlier one; an empty read leaves the
  // slot empty.
  state.map.reset(detail::ReadOptionFile(state, call.argument));
}

// Records the wish for two grey levels without touching the pixels; the reduction happens in
// CloseWalk. A later -colors or -colorspace therefore still changes the outcome.
void SetMonochrome(VarnateState &state)
{
  state.info->monochrome = 1;
  state.quantize.number_colors = 2;
  state.quantize.tree_depth = 8;
  state.quantize.colorspace = GRAYColorspace;
}

// Ends a region in force: the processed area goes back into the held full
// image (Over when it has a matte channel, else Copy) and the full image is
// current again. What the operations recorded on the area stays recorded.
void EndRegion(VarnateState &state)
{
  if (state.region_full == nullptr)
    return;
  Image *area = *state.image;
  Image *full = state.region_full;
  // Cleared first so that the state shows no region in force any more. SetRegion and CloseWalk can
  // both call this function freely: without a region it returns at once.
  state.region_full = nullptr;
  const CompositeOperator compose = area->matte ? OverComposite : CopyComposite;
  (void)CompositeImage(full, compose, area, state.region.x, state.region.y);
  // Must come before the area is destroyed, since its record goes with it. Errors raised inside a
  // region reach the final result of VarnateImage through this line.
  detail::AddException(&full->exception, &area->exception);
  // The whole list is destroyed because an operation such as -crop may have turned the area into
  // several tiles. The one composited above is the image that was current.
  DestroyImageList(area);
  *state.image = full;
}

// Cuts the area out as a new image and makes it current, so the options that follow work on the
// area until the region ends. state.region keeps its position, which EndRegion needs to put it
// back.
void SetRegion(VarnateState &state, const OptionCall &call)
{
  // Regions do not nest: the old one is closed first, so the new geometry refers to the full image
  // and region_full is not overwritten while it still holds one. For '+' this is all there is to
  // do.
  EndRegion(state);
  if (call.plus)
    return;
  Image *image = Current(state);
  (void)ParseGravityGeometry(image, call.argument, &state.region);
  // If the crop fails, region_full is still null and the full image stays current, so later
  // options apply to the whole image. The reason is recorded in the full image.
  Image *area = CropImage(image, &state.region, &image->exception);
  if (area == nullptr)
    return;
  // The full image is parked here and not destroyed, so the slot is assigned directly instead of
  // through ReplaceImage, which would free it.
  state.region_full = image;
  *state.image = area;
}

// A row's action, written in place: s is the working state, c the option.
#define SETTING(body)                                                                              \
  []([[maybe_unused]] VarnateState & s, [[maybe_unused]] const OptionCall &c) body

// Each row holds the name, the number of words read after '-', the number read after '+', and the
// action. A row with 1 and 0 gets a null argument for '+', so its action must test c.plus before
// it uses c.argument. A setting that concerns the read settings, the drawing settings and the
// image is written to each of them, as -bordercolor does.
const OptionRow kSettingRows[] = {
    {"affine", 1, 0, SETTING({ SetAffine(s, c); })},
    {"antialias", 0, 0, SETTING({
       const unsigned int on = c.plus ? 0 : 1;
       s.info->antialias = on;
       s.draw->stroke_antialias = on;
       s.draw->text_antialias = on;
     })},
    {"background", 1, 1, SETTING({
       ParseColor(s, c.argument, &s.info->background_color);
       Current(s)->background_color = s.info->background_color;
     })},
    {"blue-primary", 1, 0, SETTING({ SetPrimary(s, c, &Current(s)->chromaticity.blue_primary); })},
    {"bordercolor", 1, 1, SETTING({
       ParseColor(s, c.argument, &s.info->border_color);
       Current(s)->border_color = s.info->border_color;
       s.draw->border_color = s.info->border_color;
     })},
    {"box", 1, 1, SETTING({ ParseColor(s, c.argument, &s.draw->undercolor); })},
    {"colors", 1, 1, SETTING({
       s.quantize.number_colors = static_cast<unsigned long>(detail::WordToLong(c.argument));
     })},
    {"colorspace", 1, 1, SETTING({ SetColorspace(s, c); })},
    {"comment", 1, 0, SETTING({ SetTextAttribute(s, c, "comment"); })},
    {"compose", 1, 1, SETTING({
       Current(s)->compose = static_cast<CompositeOperator>(
           detail::LookupValueWord(kComposeWords, c.argument, OverComposite));
     })},
    {"compress", 1, 0, SETTING({
       Current(s)->compression = c.plus ? UndefinedCompression
                                        : static_cast<CompressionType>(detail::LookupValueWord(
                                              kCompressWords, c.argument, UndefinedCompression));
     })},
    {"delay", 1, 0, SETTING({
       if (c.plus)
         Current(s)->delay = 0;
       else
         SetDelay(Current(s), c.argument);
     })},
    {"density", 1, 1, SETTING({
       (void)CloneString(&s.info->density, c.argument);
       (void)CloneString(&s.draw->density, c.argument);
       const unsigned int flags = ParseGeometry(c.argument, &s.geometry);
       Current(s)->x_resolution = s.geometry.rho;
       Current(s)->y_resolution = (flags & HeightValue) != 0 ? s.geometry.sigma : s.geometry.rho;
     })},
    {"display", 1, 1, SETTING({
       (void)CloneString(&s.info->server_name, c.argument);
       (void)CloneString(&s.draw->server_name, c.argument);
     })},
    {"dispose", 1, 0, SETTING({
       Current(s)->dispose = c.plus ? UndefinedDispose
                                    : static_cast<DisposeType>(detail::LookupValueWord(
                                          kDisposeWords, c.argument, UndefinedDispose));
     })},
    {"dither", 0, 0, SETTING({
       s.info->dither = c.plus ? 0 : 1;
       s.quantize.dither = s.info->dither;
     })},
    {"encoding", 1, 1, SETTING({ (void)CloneString(&s.draw->encoding, c.argument); })},
    {"endian", 1, 0, SETTING({
       s.info->endian = c.plus ? LSBEndian
                               : static_cast<EndianType>(detail::LookupValueWord(
                                     kEndianWords, c.argument, UndefinedEndian));
     })},
    {"fill", 1, 1, SETTING({ ParseColor(s, c.argument, &s.draw->fill); })},
    {"filter", 1, 0, SETTING({
       Current(s)->filter = c.plus ? LanczosFilter
                                   : static_cast<FilterType>(detail::LookupValueWord(
                                         kFilterWords, c.argument, LanczosFilter));
     })},
    {"fuzz", 1, 1, SETTING({ Current(s)->fuzz = StringToDoubleInterval(c.argument, MaxSample); })},
    {"font", 1, 1, SETTING({
       (void)CloneString(&s.info->font, c.argument);
       (void)CloneString(&s.draw->font, c.argument);
     })},
    {"gravity", 1, 0, SETTING({
       const GravityType gravity = c.plus ? ForgetGravity
                                          : static_cast<GravityType>(detail::LookupValueWord(
                                                kGravityWords, c.argument, ForgetGravity));
       s.draw->gravity = gravity;
       Current(s)->gravity = gravity;
     })},
    {"green-primary", 1, 0,
     SETTING({ SetPrimary(s, c, &Current(s)->chromaticity.green_primary); })},
    {"interlace", 1, 0, SETTING({
       s.info->interlace = c.plus ? NoInterlace
                                  : static_cast<InterlaceType>(detail::LookupValueWord(
                                        kInterlaceWords, c.argument, UndefinedInterlace));
     })},
    {"intent", 1, 0, SETTING({
       Current(s)->rendering_intent = c.plus ? UndefinedIntent
                                             : static_cast<RenderingIntent>(detail::LookupValueWord(
                                                   kIntentWords, c.argument, UndefinedIntent));
     })},
    {"label", 1, 0, SETTING({ SetTextAttribute(s, c, "label"); })},
    {"linewidth", 1, 1, SETTING({ s.draw->stroke_width = detail::WordToReal(c.argument); })},
    {"loop", 1, 1, SETTING({
       Current(s)->iterations = static_cast<unsigned long>(detail::WordToLong(c.argument));
     })},
    {"map", 1, 0, SETTING({ SetMap(s, c); })},
    {"matte", 0, 0, SETTING({
       Image *image = Current(s);
       if (!c.plus && !image->matte)
         (void)SetImageOpacity(image, FullyOpaque);
       image->matte = c.plus ? 0 : 1;
     })},
    {"mattecolor", 1, 1, SETTING({
       ParseColor(s, c.argument, &s.info->matte_color);
       Current(s)->matte_color = s.info->matte_color;
     })},
    {"mono", 0, 0, SETTING({ SetMonochrome(s); })},
    {"monochrome", 0, 0, SETTING({ SetMonochrome(s); })},
    {"page", 1, 0, SETTING({ SetPage(s, c); })},
    {"pen", 1, 1, SETTING({ ParseColor(s, c.argument, &s.draw->fill); })},
    {"pointsize", 1, 1, SETTING({
       (void)ParseGeometry(c.argument, &s.geometry);
       s.info->pointsize = s.geometry.rho;
       s.draw->pointsize = s.geometry.rho;
     })},
    {"quality", 1, 1,
     SETTING({ s.info->quality = static_cast<unsigned long>(detail::WordToLong(c.argument)); })},
    {"red-primary", 1, 0, SETTING({ SetPrimary(s, c, &Current(s)->chromaticity.red_primary); })},
    {"region", 1, 0, SETTING({ SetRegion(s, c); })},
    {"render", 0, 0, SETTING({ s.draw->render = c.plus ? 1 : 0; })},
    {"sampling_factor", 1, 1,
     SETTING({ (void)CloneString(&s.info->sampling_factor, c.argument); })},
    {"sans", 1, 0, SETTING({})},
    {"scene", 1, 1,
     SETTING({ Current(s)->scene = static_cast<unsigned long>(detail::WordToLong(c.argument)); })},
    {"stroke", 1, 1, SETTING({ ParseColor(s, c.argument, &s.draw->stroke); })},
    {"strokewidth", 1, 1, SETTING({ s.draw->stroke_width = detail::WordToReal(c.argument); })},
    {"tile", 1, 1, SETTING({ SetTile(s, c); })},
    {"treedepth", 1, 1, SETTING({
       s.quantize.tree_depth = static_cast<unsigned int>(detail::WordToInt(c.argument));
     })},
    {"undercolor", 1, 1, SETTING({ ParseColor(s, c.argument, &s.draw->undercolor); })},
    {"units", 1, 0, SETTING({
       Current(s)->units = c.plus ? UndefinedResolution
                                  : static_cast<ResolutionType>(detail::LookupValueWord(
                                        kUnitsWords, c.argument, UndefinedResolution));
     })},
    {"verbose", 0, 0, SETTING({
       s.info->verbose = c.plus ? 0 : 1;
       s.quantize.measure_error = s.info->verbose;
     })},
    {"virtual-pixel", 1, 0, SETTING({
       const auto method = c.plus
                               ? UndefinedVirtualPixelMethod
                               : static_cast<VirtualPixelMethod>(detail::LookupValueWord(
                                     kVirtualPixelWords, c.argument, UndefinedVirtualPixelMethod));
       (void)SetImageVirtualPixelMethod(Current(s), method);
     })},
    {"white-point", 1, 0, SETTING({ SetPrimary(s, c, &Current(s)->chromaticity.white_point); })},
};

#undef SETTING

// The row of an option name (without its sign), or null. The first letter
// must be a lower-case letter; the rest compares without regard to case.
const OptionRow *FindOption(const char *name)
{
  if (name[0] < 'a' || name[0] > 'w')
    return nullptr;
  // Setting rows are searched before operation rows, so a name present in both would resolve to
  // the setting. CheckWordLengths and VarnateImage both use this lookup and so agree on which
  // words are options.
  for (std::span<const OptionRow> rows : {detail::SettingRows(), detail::OperationRows()})
    for (const OptionRow &row : rows)
      if (row.name[0] == name[0] && LocaleCompare(row.name, name) == 0)
        return &row;
  return nullptr;
}

// The closing steps: the region goes back, then the colour reduction and the
// mapping run once with the settings the options left.
void CloseWalk(VarnateState &state)
{
  // Has to come first: otherwise the reduction and mapping would work on the cut-out area instead
  // of the full image. The image pointer is read afterwards because this call changes it.
  EndRegion(state);
  Image *image = *state.image;
  const unsigned long colors = state.quantize.number_colors;
  // Zero means that no reduction was asked for, which is the value VarnateImage sets before the
  // walk.
  if (colors != 0)
  {
    // With -colors 16, a DirectClass image or a colormap of 200 entries is quantized. A colormap
    // of 10 entries already fits, so it is just compressed.
    if (image->storage_class == DirectClass || image->colors > colors)
      (void)QuantizeImage(&state.quantize, image);
    else
      (void)CompressImageColormap(image);
  }
  // Mapping follows the reduction, so when both are requested the map is applied to the already
  // reduced image.
  if (state.map != nullptr)
  {
    (void)MapImage(image, state.map.get(), state.quantize.dither != 0);
    state.map.reset();
  }
}

// Whether the option's argument names a file the walk reads: -map, -mask and
// -profile read one with '-', -tile with either sign; a font may be named by
// its file.
bool ArgumentNamesFile(const OptionRow &row, bool plus)
{
  if (LocaleCompare(row.name, "tile") == 0 || LocaleCompare(row.name, "font") == 0)
    return true;
  return !plus && (LocaleCompare(row.name, "map") == 0 || LocaleCompare(row.name, "mask") == 0 ||
                   LocaleCompare(row.name, "profile") == 0);
}
} // namespace

namespace detail
{
// Steps through the vector with the same option lookup and argument counts as VarnateImage. Keep
// the two in step: if they disagreed on how many words an option reads, an argument would be
// measured by the wrong limit.
bool CheckWordLengths(int argc, const char *const *argv, ExceptionInfo *exception)
{
  for (int i = 0; i < argc; i++)
  {
    const char *word = argv[i];
    if (word == nullptr)
      continue;
    // A lone "-" or "+" is no option and is measured as a file name.
    const bool option = (word[0] == '-' || word[0] == '+') && word[1] != '\0';
    if (!option)
    {
      // A word no option of the walk reads: an input name of a command, or
      // the name -write writes.
      if (!FitsFileNameField(word, exception))
        return false;
      continue;
    }
    // The length includes the sign, so an option name itself may have 1024 characters.
    if (std::strlen(word) > MaxOptionLength)
    {
      ThrowException(exception, OptionError, "OptionLengthExceedsLimit", word);
      return false;
    }
    const OptionRow *row = FindOption(word + 1);
    // The argument count of an unknown option is not known here, so the words after it are judged
    // on their own in the next rounds.
    if (row == nullptr)
      continue;
    const bool plus = word[0] == '+';
    const int count = plus ? row->plus_arguments : row->minus_arguments;
    // Running out of words is no failure in this check; VarnateImage reports a missing argument
    // when it reaches the option.
    for (int k = 1; k <= count && i + 1 < argc; k++)
    {
      // Advancing i consumes the argument, so a value such as "-5" is not looked up as an option
      // in the next round.
      const char *argument = argv[++i];
      if (argument == nullptr)
        continue;
      if (ArgumentNamesFile(*row, plus))
      {
        if (!FitsFileNameField(argument, exception))
          return false;
      }
      else if (std::strlen(argument) > MaxOptionLength)
      {
        ThrowException(exception, OptionError, "OptionLengthExceedsLimit", argument);
        return false;
      }
    }
  }
  return true;
}

// Gives code outside this file's unnamed namespace a view of the table. The table has static
// storage, so the span stays valid for the life of the program.
std::span<const OptionRow> SettingRows()
{
  return kSettingRows;
}

// Returns the words an option accepts, given its name without the sign. Options that are not
// settings with a word table are passed on to OperationValueWords.
std::span<const ValueWord> OptionValueWords(const char *option)
{
  static constexpr struct
  {
    const char *option;
    std::span<const ValueWord> words;
  } kTables[] = {{"colorspace", kColorspaceWords},
                 {"compose", kComposeWords},
                 {"compress", kCompressWords},
                 {"dispose", kDisposeWords},
                 {"endian", kEndianWords},
                 {"filter", kFilterWords},
                 {"gravity", kGravityWords},
                 {"intent", kIntentWords},
                 {"interlace", kInterlaceWords},
                 {"units", kUnitsWords},
                 {"virtual-pixel", kVirtualPixelWords}};
  for (const auto &table : kTables)
    if (LocaleCompare(table.option, option) == 0)
      return table.words;
  return OperationValueWords(option);
}
} // namespace detail

bool VarnateImage(const ImageInfo *image_info, int argc, const char *const *argv, Image **image)
{
  // Tested before the pointers, so an empty vector succeeds even with a null argv.
  if (argc <= 0)
    return true;
  if (argv == nullptr || image == nullptr || *image == nullptr)
    return false;
  // Every word is checked before anything happens: a vector with an overlong
  // word is refused whole.
  if (!detail::CheckWordLengths(argc, argv, &(*image)->exception))
    return false;

  VarnateState state{};
  state.image = image;
  // The options write to clones, so the caller's image_info is unchanged by the walk. The drawing
  // settings are made from the cloned info, which must therefore exist first.
  state.info.reset(CloneImageInfo(image_info));
  state.draw.reset(CloneDrawInfo(state.info.get(), nullptr));
  SetGeometryInfo(&state.geometry);
  GetQuantizeInfo(&state.quantize);
  // The defaults are overridden so that CloseWalk reduces colours just when -colors, -monochrome
  // or the test below asks for it.
  state.quantize.number_colors = 0;
  state.quantize.tree_depth = 0;
  state.quantize.dither = 1;
  // A monochrome request in the caller's settings acts like -monochrome before the first option,
  // but is skipped when the image is monochrome already. A later -colors can still change the
  // count.
  if (image_info != nullptr && image_info->monochrome &&
      !IsMonochromeImage(*image, &(*image)->exception))
  {
    state.quantize.number_colors = 2;
    state.quantize.tree_depth = 8;
    state.quantize.colorspace = GRAYColorspace;
  }
  SetGeometry(*image, &state.region);

  for (int i = 0; i < argc; i++)
  {
    const char *word = argv[i];
    if (word == nullptr || (word[0] != '-' && word[0] != '+') || word[1] == '\0')
      continue;
    const OptionRow *row = FindOption(word + 1);
    // Unknown options are skipped without an error. The words after them are then examined in
    // turn, and one that starts with a sign can itself be taken as an option.
    if (row == nullptr)
      continue;
    const bool plus = word[0] == '+';
    const int count = plus ? row->plus_arguments : row->minus_arguments;
    // Vectors from coders and programs are not checked by a front end: an
    // option must never read past the end of its vector.
    bool missing = argc - 1 - i < count;
    // A null entry within the vector counts as a missing argument too, so actions can rely on the
    // arguments their row asks for.
    for (int k = 1; !missing && k <= count; k++)
      missing = argv[i + k] == nullptr;
    if (missing)
    {
      ThrowException(&(*image)->exception, OptionError, "MissingArgument", word);
      // Leaves the loop and not the function, so CloseWalk still runs: a region in force is put
      // back and the colour settings gathered so far take effect. For instance, with argc 3 and
      // -page as the last word, 3 - 1 - 2 = 0 words remain where 1 is needed.
      break;
    }
    // Arguments the row does not ask for are passed as null, even if more words follow in the
    // vector.
    const OptionCall call{plus, word + 1, count > 0 ? argv[i + 1] : nullptr,
                          count > 1 ? argv[i + 2] : nullptr};
    i += count;
    row->apply(state, call);
  }
  CloseWalk(state);
  // Reads through *image again because the walk may have replaced the image. An error that was in
  // its record before the call also makes the result false, since the record is not cleared here.
  return (*image)->exception.severity == UndefinedException;
}
