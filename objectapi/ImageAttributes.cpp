// The object API's image handle: the accessors of the image's attributes, its
// colormap and its pixel colours.
#include "objectapi/Image.h"

#include <cstdint>
#include <cstring>

#include "objectapi/Exception.h"
#include "objectapi/Pixels.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/profile.h"
#include "quarle/resource.h"
#include "quarle/translate.h"
#include "quarle/utility.h"

namespace Quarle
{
namespace
{
// The opaque black that stands in for an invalid colour in the image's own
// colour fields.
void storeRgb(PixelPacket &field, const Color &color)
{
  // Red, green and blue are the only members written, so the field keeps whatever opacity it had
  // before the call.
  const PixelPacket pixel = color;
  field.red = color.isValid() ? pixel.red : 0;
  field.green = color.isValid() ? pixel.green : 0;
  field.blue = color.isValid() ? pixel.blue : 0;
}

// A handle holding an orphan copy of a core image, or a blank handle for none.
Image copyOf(const ::Image *image)
{
  // Null is the ordinary case of no clip mask or no pattern set; the blank handle that comes back
  // is not valid, which is how a caller tells the two apart.
  if (image == nullptr)
    return Image();
  ScopedException exception;
  ::Image *copy = CloneImage(image, 0, 0, true, exception.get());
  // The handle takes over the copy before the record is checked, so if throwException throws, the
  // handle's destructor releases the frames and nothing leaks.
  Image handle(copy);
  throwException(exception.record);
  return handle;
}

// An absent profile comes back as an empty blob, the same value storeProfile takes as "none", so
// passing one image's result to another image's setter carries the absence over too.
Blob profileBlob(const ProfileInfo &profile)
{
  if (profile.info == nullptr || profile.length == 0)
    return Blob();
  return Blob(profile.info, profile.length);
}

// Replaces an embedded profile with a copy of the blob's bytes (none when the
// blob is empty).
void storeProfile(ProfileInfo &profile, const Blob &blob)
{
  // The old bytes go before the new ones are allocated. If that allocation fails, the length is
  // already 0, which profileBlob reads as no profile.
  ReleaseMemory(&profile.info);
  profile.length = 0;
  if (blob.data() == nullptr || blob.length() == 0)
    return;
  auto *bytes = static_cast<unsigned char *>(AcquireMemory(blob.length()));
  if (bytes == nullptr)
    throwExceptionExplicit(ResourceLimitError, "MemoryAllocationFailed", "UnableToAddProfile");
  std::memcpy(bytes, blob.data(), blob.length());
  // The pointer and length are stored together after the bytes are in place, so the length never
  // counts bytes that have not been copied.
  profile.info = bytes;
  profile.length = blob.length();
}

// The largest number of colormap entries.
constexpr unsigned int MaxColormapSize = 256;
} // namespace

void Image::adjoin(bool flag)
{
  // modifyImage must come before options() or image() is called: it may move this handle to a new
  // holder, and a pointer taken earlier would still lead into the one other handles share. The
  // other setters keep the same order.
  modifyImage();
  options()->adjoin(flag);
}

bool Image::adjoin() const
{
  // Getters go through constOptions or constImage and never call modifyImage, so asking for a
  // value does not split a shared holder.
  return constOptions()->adjoin();
}

void Image::antiAlias(bool flag)
{
  modifyImage();
  options()->antiAlias(flag);
}

bool Image::antiAlias() const
{
  return constOptions()->antiAlias();
}

void Image::animationDelay(unsigned int delay)
{
  modifyImage();
  // The delay is kept in the image alone, with no copy in the options, so setter and getter both
  // use the image's field. The same holds for iterations, filter, scene and rendering intent.
  image()->delay = delay;
}

unsigned int Image::animationDelay() const
{
  return static_cast<unsigned int>(constImage()->delay);
}

void Image::animationIterations(unsigned int iterations)
{
  modifyImage();
  image()->iterations = iterations;
}

unsigned int Image::animationIterations() const
{
  return static_cast<unsigned int>(constImage()->iterations);
}

void Image::backgroundColor(const Color &color)
{
  modifyImage();
  // The colour is kept twice: as red, green and blue in the image's record and whole in the
  // options. The getter answers from the options, so the black stored here for an invalid colour
  // is not what it reads.
  storeRgb(image()->background_color, color);
  options()->backgroundColor(color);
}

Color Image::backgroundColor() const
{
  return constOptions()->backgroundColor();
}

void Image::backgroundTexture(const std::string &name)
{
  modifyImage();
  options()->backgroundTexture(name);
}

std::string Image::backgroundTexture() const
{
  return constOptions()->backgroundTexture();
}

unsigned int Image::baseColumns() const
{
  // read_columns is a field apart from columns: size(geometry) rewrites columns and rows and
  // leaves this one as it was.
  return static_cast<unsigned int>(constImage()->read_columns);
}

std::string Image::baseFilename() const
{
  return constImage()->read_filename;
}

unsigned int Image::baseRows() const
{
  return static_cast<unsigned int>(constImage()->read_rows);
}

void Image::borderColor(const Color &color)
{
  modifyImage();
  storeRgb(image()->border_color, color);
  options()->borderColor(color);
}

Color Image::borderColor() const
{
  return constOptions()->borderColor();
}

Geometry Image::boundingBox() const
{
  ScopedException exception;
  const RectangleInfo box = GetImageBoundingBox(constImage(), exception.get());
  // The record is checked before the box is used, so a failed search throws instead of returning a
  // meaningless geometry.
  throwException(exception.record);
  return Geometry(box);
}

void Image::boxColor(const Color &color)
{
  modifyImage();
  options()->boxColor(color);
}

Color Image::boxColor() const
{
  return constOptions()->boxColor();
}

void Image::cacheThreshold(unsigned int threshold)
{
  // These limits belong to the library, not to a handle, so they count for all images in the
  // process. A threshold of 64 sets 64 for memory and 128 for maps.
  SetQuarleResourceLimit(MemoryResource, threshold);
  SetQuarleResourceLimit(MapResource, 2UL * threshold);
}

void Image::chromaBluePrimary(double x, double y)
{
  modifyImage();
  image()->chromaticity.blue_primary.x = x;
  image()->chromaticity.blue_primary.y = y;
}

// Both pointers are written without a test, so the caller must pass two valid addresses; the three
// other chromaticity getters need the same.
void Image::chromaBluePrimary(double *x, double *y) const
{
  *x = constImage()->chromaticity.blue_primary.x;
  *y = constImage()->chromaticity.blue_primary.y;
}

void Image::chromaGreenPrimary(double x, double y)
{
  modifyImage();
  image()->chromaticity.green_primary.x = x;
  image()->chromaticity.green_primary.y = y;
}

void Image::chromaGreenPrimary(double *x, double *y) const
{
  *x = constImage()->chromaticity.green_primary.x;
  *y = constImage()->chromaticity.green_primary.y;
}

void Image::chromaRedPrimary(double x, double y)
{
  modifyImage();
  image()->chromaticity.red_primary.x = x;
  image()->chromaticity.red_primary.y = y;
}

void Image::chromaRedPrimary(double *x, double *y) const
{
  *x = constImage()->chromaticity.red_primary.x;
  *y = constImage()->chromaticity.red_primary.y;
}

void Image::chromaWhitePoint(double x, double y)
{
  modifyImage();
  image()->chromaticity.white_point.x = x;
  image()->chromaticity.white_point.y = y;
}

void Image::chromaWhitePoint(double *x, double *y) const
{
  *x = constImage()->chromaticity.white_point.x;
  *y = constImage()->chromaticity.white_point.y;
}

void Image::classType(ClassType classType)
{
  // The class is read before modifyImage, so a call that asks for the class the image already has,
  // or for a change other than the two handled below, returns with the holder still shared.
  const ClassType current = constImage()->storage_class;
  if (current == PseudoClass && classType == DirectClass)
  {
    modifyImage();
    // The pixels take their colormap colours before the colormap goes.
    if (!SyncImage(image()))
    {
      // The core's own record is thrown first because it names the cause; the general error after
      // it is reached when the core failed without recording anything that throws.
      throwImageException();
      throwExceptionExplicit(ImageError, "UnableToSyncImage", constImage()->filename);
    }
    // Once SyncImage has succeeded the pixels no longer need the colormap. The count goes to 0
    // with it, so code that checks an index against colors finds no entries.
    ReleaseMemory(&image()->colormap);
    image()->colors = 0;
  }
  else if (current == DirectClass && classType == PseudoClass)
  {
    modifyImage();
    // This writes the handle's own quantize setting, so quantizeColors() answers 256 after the
    // conversion, whatever it was before.
    quantizeColors(MaxColormapSize);
    const bool quantized = QuantizeImage(constQuantizeInfo(), image());
    throwImageException();
    if (!quantized)
      throwExceptionExplicit(ImageError, "UnableToQuantizeImage", constImage()->filename);
  }
  else
    return;
  // Reached after a successful conversion in either direction; the failures above have thrown and
  // the other cases have returned.
  image()->storage_class = classType;
}

ClassType Image::classType() const
{
  return constImage()->storage_class;
}

void Image::clipMask(const Image &clipMask)
{
  // The mask is copied first: it may be this very handle's image.
  const Image mask = clipMask;
  // With x.clipMask(x) the local mask shares the holder, so modifyImage gives this handle a copy
  // and mask keeps the earlier image alive as the source.
  modifyImage();
  // An image that is not valid is passed as null, which takes the mask away.
  const bool set = SetImageClipMask(image(), mask.isValid() ? mask.constImage() : nullptr);
  // A mask of another size is refused at once rather than left to surface
  // at the next operation.
  if (!set)
    throwImageException();
}

Image Image::clipMask() const
{
  // The caller gets a copy of its own, so changing the returned handle does not alter the mask in
  // this image.
  return copyOf(constImage()->clip_mask);
}

void Image::colorFuzz(double fuzz)
{
  modifyImage();
  image()->fuzz = fuzz;
  options()->colorFuzz(fuzz);
}

double Image::colorFuzz() const
{
  return constOptions()->colorFuzz();
}

void Image::colorMap(unsigned int index, const Color &color)
{
  // All three checks come before modifyImage, so a refused call leaves the holder shared and the
  // colormap as it was. The first also bounds index + 1 below: 255 is the highest index accepted
  // and asks for 256 entries, the largest size colorMapSize allows.
  if (index > MaxColormapSize - 1)
    throwExceptionExplicit(OptionError, "Colormap index must be less than MaxColormapSize");
  if (!color.isValid())
    throwExceptionExplicit(OptionError, "Color argument is invalid");
  if (constImage()->colormap == nullptr)
    throwExceptionExplicit(OptionError, "Image does not contain a colormap");
  modifyImage();
  // Writing past the end grows the colormap. With 16 colours and index 20, colorMapSize(21) fills
  // entries 16 to 20 with opaque black and the line below then replaces entry 20.
  if (constImage()->colors < index + 1)
    colorMapSize(index + 1);
  // The colormap is fetched again through image() because colorMapSize may just have put a new
  // block in place of the old one.
  image()->colormap[index] = color;
}

Color Image::colorMap(unsigned int index) const
{
  if (constImage()->colormap == nullptr)
    throwExceptionExplicit(OptionError, "Image does not contain a colormap");
  // Reading does not grow the colormap as writing does: with 16 colours, 15 is the last index that
  // answers and 16 throws.
  if (index >= constImage()->colors)
    throwExceptionExplicit(OptionError, "Index out of range");
  return Color(constImage()->colormap[index]);
}

void Image::colorMapSize(unsigned int entries)
{
  if (entries > MaxColormapSize)
    throwExceptionExplicit(OptionError, "Colormap entries must not exceed MaxColormapSize");
  modifyImage();
  ::Image *image = this->image();
  // Without a colormap the count is taken as 0 whatever colors says, so nothing is copied from a
  // null block and the fill below starts at entry 0.
  const unsigned int old = image->colormap != nullptr ? image->colors : 0;
  // Shrinking keeps the block and just lowers the count. An image without a colormap gets a block
  // even for 0 entries, with room for one, so it then counts as having a colormap and colorMap(0,
  // color) is accepted.
  if (image->colormap == nullptr || old < entries)
  {
    // A new block, so that a failed allocation leaves the old colormap whole.
    auto *colormap = static_cast<PixelPacket *>(
        AcquireMemory((entries != 0 ? entries : 1) * sizeof(PixelPacket)));
    if (colormap == nullptr)
      throwExceptionExplicit(ResourceLimitError, "MemoryAllocationFailed",
                             "UnableToAllocateColormap");
    if (image->colormap != nullptr)
      std::memcpy(colormap, image->colormap, old * sizeof(PixelPacket));
    ReleaseMemory(&image->colormap);
    image->colormap = colormap;
  }
  // Growing from 4 to 6 fills entries 4 and 5; when the size shrinks or stays the same, old is not
  // below entries and the loop does nothing.
  for (unsigned int i = old; i < entries; i++)
    image->colormap[i] = PixelPacket{0, 0, 0, FullyOpaque};
  image->colors = entries;
}

unsigned int Image::colorMapSize() const
{
  // An image without a colormap throws rather than answering 0, since 0 is also the size of a
  // colormap that exists but has no entries.
  if (constImage()->colormap == nullptr)
    throwExceptionExplicit(OptionError, "Image does not contain a colormap");
  return constImage()->colors;
}

void Image::colorSpace(ColorspaceType colorSpace)
{
  // The space is remembered before anything is changed, because TransformRGBImage must be told
  // which space the pixels are coming from.
  const ColorspaceType current = constImage()->colorspace;
  if (current == colorSpace)
    return;
  modifyImage();
  // RGB, gray and transparent count as one family here. A target inside it needs a single step,
  // and a source inside it can go straight to RGBTransformImage.
  const auto rgbLike = [](ColorspaceType space)
  { return space == RGBColorspace || space == GRAYColorspace || space == TransparentColorspace; };
  bool converted;
  if (rgbLike(colorSpace))
    converted = TransformRGBImage(image(), current);
  else
  {
    converted = true;
    if (!rgbLike(current))
    {
      // Two spaces outside the RGB family are joined by way of RGB: the pixels go from the current
      // space to RGB first, then from RGB to the target.
      converted = TransformRGBImage(image(), current);
      throwImageException();
    }
    // The && keeps the second transform from running on pixels whose first step failed without
    // recording an error.
    converted = converted && RGBTransformImage(image(), colorSpace);
  }
  throwImageException();
  if (!converted)
    throwExceptionExplicit(ImageError, "UnableToTransformColorspace", constImage()->filename);
}

ColorspaceType Image::colorSpace() const
{
  return constImage()->colorspace;
}

void Image::comment(const std::string &comment)
{
  modifyImage();
  (void)SetImageAttribute(image(), "Comment", nullptr);
  // An empty text stops after the null value set above, so no comment is stored. The results of
  // both calls are dropped because failures are picked up from the image's record at the end.
  if (!comment.empty())
    (void)SetImageAttributeExpanded(image(), "Comment", comment.c_str());
  throwImageException();
}

std::string Image::comment() const
{
  const ImageAttribute *attribute = GetImageAttribute(constImage(), "Comment");
  // A missing attribute and one without a value both answer the empty string; building a
  // std::string from a null pointer would be undefined.
  return attribute != nullptr && attribute->value != nullptr ? attribute->value : "";
}

void Image::compressType(CompressionType compressType)
{
  modifyImage();
  // The compression goes into both the image and the options; compressType() answers from the
  // options.
  image()->compression = compressType;
  options()->compressType(compressType);
}

CompressionType Image::compressType() const
{
  return constOptions()->compressType();
}

void Image::debug(bool flag)
{
  modifyImage();
  options()->debug(flag);
}

bool Image::debug() const
{
  return constOptions()->debug();
}

void Image::density(const Geometry &geometry)
{
  modifyImage();
  options()->density(geometry);
  if (geometry.isValid())
  {
    image()->x_resolution = geometry.width();
    // A height of 0 means one number was given for both directions: 300 sets 300 by 300, while
    // 300x150 sets 300 across and 150 down.
    image()->y_resolution = geometry.height() != 0 ? geometry.height() : geometry.width();
  }
  else
  {
    // An invalid geometry clears both resolutions to 0, which density() reports as 72 for a valid
    // image.
    image()->x_resolution = 0.0;
    image()->y_resolution = 0.0;
  }
}

Geometry Image::density() const
{
  // A handle without rows and columns answers with the density held in the options, such as one
  // set before a read.
  if (!isValid())
    return constOptions()->density();
  // Resolutions of 0 stand for the usual 72 dots per inch.
  const auto dots = [](double resolution)
  { return resolution > 0.0 ? static_cast<std::uint32_t>(resolution + 0.5) : 72U; };
  // Adding 0.5 before the cast rounds to the nearest whole number: 118.6 gives 119 and 118.4 gives
  // 118. The directions are handled apart, so resolutions of 300 and 0 answer 300x72.
  return Geometry(dots(constImage()->x_resolution), dots(constImage()->y_resolution));
}

void Image::depth(unsigned int depth)
{
  modifyImage();
  const bool set = SetImageDepth(image(), depth);
  throwImageException();
  if (!set)
    throwExceptionExplicit(ImageError, "UnableToSetImageDepth", constImage()->filename);
  // The options take the depth after the image has accepted it, so a failed change leaves their
  // earlier depth in place.
  options()->depth(depth);
}

unsigned int Image::depth() const
{
  // The answer is worked out from the image by GetImageDepth, not read back from the options, so
  // it need not equal the number last given to depth(depth).
  return static_cast<unsigned int>(GetImageDepth(constImage()));
}

std::string Image::directory() const
{
  if (constImage()->directory == nullptr)
    throwExceptionExplicit(CorruptImageWarning, "Image does not contain a directory");
  return constImage()->directory;
}

void Image::endian(EndianType endian)
{
  modifyImage();
  options()->endian(endian);
  image()->endian = endian;
}

EndianType Image::endian() const
{
  // The setter stores the byte order in both places, but the answer comes from the image, unlike
  // interlaceType() and resolutionUnits(), which read the options.
  return constImage()->endian;
}

void Image::fileName(const std::string &fileName)
{
  modifyImage();
  // The options refuse a name too long for the fields before the image takes it.
  options()->fileName(fileName);
  CopyFixedText(image()->filename, fileName);
}

std::string Image::fileName() const
{
  return constOptions()->fileName();
}

long long Image::fileSize() const
{
  return GetBlobSize(constImage());
}

void Image::fillColor(const Color &fillColor)
{
  modifyImage();
  options()->fillColor(fillColor);
}

Color Image::fillColor() const
{
  return constOptions()->fillColor();
}

void Image::fillPattern(const Image &fillPattern)
{
  // The pattern is held while this handle changes: it may be this handle.
  const Image pattern = fillPattern;
  modifyImage();
  // The pointer handed over belongs to the local pattern, which lives until the method returns. An
  // image that is not valid is passed as null, so no pattern is set.
  options()->fillPattern(pattern.isValid() ? pattern.constImage() : nullptr);
}

Image Image::fillPattern() const
{
  return copyOf(constOptions()->fillPattern());
}

void Image::fillRule(FillRule fillRule)
{
  modifyImage();
  options()->fillRule(fillRule);
}

FillRule Image::fillRule() const
{
  return constOptions()->fillRule();
}

void Image::filterType(FilterType filterType)
{
  modifyImage();
  image()->filter = filterType;
}

FilterType Image::filterType() const
{
  return constImage()->filter;
}

void Image::font(const std::string &font)
{
  // The font changes nothing in the pixels, yet the handle must still become sole owner: the
  // options sit in the same shared holder as the image, and other handles would see the new font.
  modifyImage();
  options()->font(font);
}

std::string Image::font() const
{
  return constOptions()->font();
}

void Image::fontPointsize(double pointSize)
{
  modifyImage();
  options()->fontPointsize(pointSize);
}

double Image::fontPointsize() const
{
  return constOptions()->fontPointsize();
}

void Image::fontTypeMetrics(const std::string &text, TypeMetric *metrics)
{
  // The text goes into a copy of the drawing settings, so options that other
  // handles share are never written.
  DrawInfoPtr drawInfo(CloneDrawInfo(constImageInfo(), constOptions()->drawInfo()));
  (void)CloneString(&drawInfo->text, text.c_str());
  (void)GetTypeMetrics(image(), drawInfo.get(), metrics);
}

std::string Image::format() const
{
  ScopedException exception;
  const QuarleInfo *info = GetQuarleInfo(constImage()->format, exception.get());
  throwException(exception.record);
  // The tests run in this order so that a null entry or description is never followed; an empty
  // description counts as unknown, like a missing one.
  if (info == nullptr || info->description == nullptr || info->description[0] == '\0')
    throwExceptionExplicit(CorruptImageWarning, "Unrecognized image quarle type");
  return info->description;
}

double Image::gamma() const
{
  // This reads the gamma value stored in the image; the gamma methods that take arguments are
  // operations on the pixels.
  return constImage()->gamma;
}

Geometry Image::geometry() const
{
  if (constImage()->geometry == nullptr)
    throwExceptionExplicit(OptionWarning, "Image does not contain a geometry");
  return Geometry(constImage()->geometry);
}

void Image::gifDisposeMethod(unsigned int disposeMethod)
{
  modifyImage();
  image()->dispose = static_cast<DisposeType>(disposeMethod);
}

unsigned int Image::gifDisposeMethod() const
{
  return static_cast<unsigned int>(constImage()->dispose);
}

void Image::iccColorProfile(const Blob &colorProfile)
{
  modifyImage();
  // storeProfile frees the old bytes, which is why modifyImage has to run first: in a shared
  // holder other handles would still point at them. An empty blob leaves the image without this
  // profile.
  storeProfile(image()->color_profile, colorProfile);
}

Blob Image::iccColorProfile() const
{
  return profileBlob(constImage()->color_profile);
}

void Image::interlaceType(InterlaceType interlace)
{
  modifyImage();
  image()->interlace = interlace;
  options()->interlaceType(interlace);
}

InterlaceType Image::interlaceType() const
{
  return constOptions()->interlaceType();
}

void Image::iptcProfile(const Blob &iptcProfile)
{
  modifyImage();
  storeProfile(image()->iptc_profile, iptcProfile);
}

Blob Image::iptcProfile() const
{
  return profileBlob(constImage()->iptc_profile);
}

void Image::label(const std::string &label)
{
  modifyImage();
  (void)SetImageAttribute(image(), "Label", nullptr);
  // Handled as in comment(): an empty label ends with the null value set above and nothing new is
  // stored.
  if (!label.empty())
    (void)SetImageAttributeExpanded(image(), "Label", label.c_str());
  throwImageException();
}

std::string Image::label() const
{
  const ImageAttribute *attribute = GetImageAttribute(constImage(), "Label");
  return attribute != nullptr && attribute->value != nullptr ? attribute->value : "";
}

void Image::quarle(const std::string &tag)
{
  modifyImage();
  CopyFixedText(image()->format, tag);
  options()->quarle(tag);
}

std::string Image::quarle() const
{
  // The image's own tag comes first; the options' tag answers while the image has none, as for a
  // handle whose tag is known before anything is read.
  if (constImage()->format[0] != '\0')
    return constImage()->format;
  return constOptions()->quarle();
}

void Image::matte(bool matteFlag)
{
  modifyImage();
  // This sets the flag alone; the opacity values in the pixels are not touched here.
  image()->matte = matteFlag ? 1 : 0;
}

bool Image::matte() const
{
  return constImage()->matte != 0;
}

void Image::matteColor(const Color &matteColor)
{
  modifyImage();
  // An invalid colour becomes this gray rather than the black used for background and border. It
  // is chosen before either store, so the image and the options agree.
  const Color color = matteColor.isValid() ? matteColor : Color("#BDBDBD");
  storeRgb(image()->matte_color, color);
  options()->matteColor(color);
}

Color Image::matteColor() const
{
  const PixelPacket &matte = constImage()->matte_color;
  // Built from three components, the answer leaves out any opacity the field holds.
  return Color(matte.red, matte.green, matte.blue);
}

double Image::meanErrorPerPixel() const
{
  // The error figures are read as they were last left, for example by compare; nothing is measured
  // here.
  return constImage()->error.mean_error_per_pixel;
}

void Image::monochrome(bool monochromeFlag)
{
  modifyImage();
  // Only the option is recorded; the pixels keep their colours.
  options()->monochrome(monochromeFlag);
}

bool Image::monochrome() const
{
  return constOptions()->monochrome();
}

Geometry Image::montageGeometry() const
{
  if (constImage()->montage == nullptr)
    throwExceptionExplicit(CorruptImageWarning, "Image does not contain a montage");
  return Geometry(constImage()->montage);
}

double Image::normalizedMaxError() const
{
  return constImage()->error.normalized_maximum_error;
}

double Image::normalizedMeanError() const
{
  return constImage()->error.normalized_mean_error;
}

void Image::page(const Geometry &pageSize)
{
  modifyImage();
  options()->page(pageSize);
  image()->page = pageSize;
}

Geometry Image::page() const
{
  const RectangleInfo &page = constImage()->page;
  return Geometry(page);
}

void Image::penColor(const Color &penColor)
{
  // The pen is fill and stroke together, but penColor() answers the fill colour alone, so a later
  // strokeColor call does not show there.
  fillColor(penColor);
  strokeColor(penColor);
}

Color Image::penColor() const
{
  return fillColor();
}

void Image::penTexture(const Image &penTexture)
{
  // Unlike the pen colour, the pen texture reaches the fill only; the stroke pattern stays as it
  // was.
  fillPattern(penTexture);
}

Image Image::penTexture() const
{
  return fillPattern();
}

void Image::pixelColor(long x, long y, const Color &color)
{
  if (!color.isValid())
    throwExceptionExplicit(OptionError, "Color argument is invalid");
  // Negative values are ruled out before the casts, which would turn them into huge unsigned
  // numbers. In an image of 640 columns, x may run from 0 to 639.
  if (x < 0 || y < 0 || static_cast<unsigned long>(x) >= constImage()->columns ||
      static_cast<unsigned long>(y) >= constImage()->rows)
    throwExceptionExplicit(OptionError, "Access outside of image boundary");
  modifyImage();
  // A palette image's pixels take their colours from indexes, so a colour written directly needs
  // the direct class; for an image already in that class the call returns at once.
  classType(DirectClass);
  Pixels view(*this);
  PixelPacket *pixel = view.get(x, y, 1, 1);
  if (pixel == nullptr)
    throwExceptionExplicit(CacheError, "UnableToGetPixels", constImage()->filename);
  *pixel = color;
  // The pixel was changed in the view's region; sync commits it to the image.
  view.sync();
}

Color Image::pixelColor(long x, long y) const
{
  const ClassType storage = constImage()->storage_class;
  if (storage == UndefinedClass)
    return Color();
  // A pixel that cannot be had answers the invalid colour, not an exception.
  ScopedException exception;
  const PixelPacket *pixel = AcquireImagePixels(constImage(), x, y, 1, 1, exception.get());
  if (pixel == nullptr)
    return Color();
  if (storage == DirectClass)
    return Color(*pixel);
  // The indexes belong to the region last acquired, so this must follow AcquireImagePixels with no
  // other pixel access of the image in between.
  const IndexPacket *index = GetIndexes(constImage());
  if (index == nullptr)
    return Color();
  // For a palette image the colour comes from the colormap. colorMap checks the index, so one
  // beyond the last entry, or a missing colormap, still throws from here.
  return colorMap(*index);
}

void Image::profile(const std::string &name, const Blob &colorProfile)
{
  modifyImage();
  // This handle to the blob is held across the call, so the bytes passed below stay available
  // until ProfileImage returns. The cast is there because the core takes a pointer that is not
  // const.
  const Blob bytes = colorProfile;
  const bool profiled = ProfileImage(image(), name.c_str(),
                                     static_cast<unsigned char *>(const_cast<void *>(bytes.data())),
                                     bytes.length(), true);
  if (!profiled)
    throwImageException();
}

Blob Image::profile(const std::string &name) const
{
  const ::Image *image = constImage();
  for (unsigned long i = 0; image->generic_profile != nullptr && i < image->generic_profiles; i++)
  {
    const ProfileInfo &entry = image->generic_profile[i];
    // The name is matched as a glob pattern, so wildcards work and the first entry that fits is
    // the answer. Entries without a name are passed over.
    if (entry.name != nullptr && GlobExpression(entry.name, name.c_str()))
      return profileBlob(entry);
  }
  // The metadata formats give the named profile as their encoding.
  Image copy(*this);
  // Writing goes through a second handle because write is not const; it shares the holder until it
  // changes something, so this handle stays as it is.
  Blob blob;
  // The name serves as the format tag here, so a name that is neither a stored profile nor a
  // format that can be written ends in the exception thrown by write.
  copy.write(&blob, name);
  return blob;
}

void Image::quality(unsigned int quality)
{
  modifyImage();
  options()->quality(quality);
}

unsigned int Image::quality() const
{
  return constOptions()->quality();
}

void Image::quantizeColors(unsigned int colors)
{
  modifyImage();
  // This sets the number of colours for later quantizing and reduces nothing itself; classType
  // relies on it to ask for 256 just before it calls QuantizeImage.
  options()->quantizeColors(colors);
}

unsigned int Image::quantizeColors() const
{
  return constOptions()->quantizeColors();
}

void Image::quantizeColorSpace(ColorspaceType colorSpace)
{
  modifyImage();
  options()->quantizeColorSpace(colorSpace);
}

ColorspaceType Image::quantizeColorSpace() const
{
  return constOptions()->quantizeColorSpace();
}

void Image::quantizeDither(bool ditherFlag)
{
  modifyImage();
  options()->quantizeDither(ditherFlag);
}

bool Image::quantizeDither() const
{
  return constOptions()->quantizeDither();
}

void Image::quantizeTreeDepth(unsigned int treeDepth)
{
  modifyImage();
  options()->quantizeTreeDepth(treeDepth);
}

unsigned int Image::quantizeTreeDepth() const
{
  return constOptions()->quantizeTreeDepth();
}

void Image::renderingIntent(RenderingIntent renderingIntent)
{
  modifyImage();
  image()->rendering_intent = renderingIntent;
}

RenderingIntent Image::renderingIntent() const
{
  return constImage()->rendering_intent;
}

void Image::resolutionUnits(ResolutionType resolutionUnits)
{
  modifyImage();
  image()->units = resolutionUnits;
  options()->resolutionUnits(resolutionUnits);
}

ResolutionType Image::resolutionUnits() const
{
  return constOptions()->resolutionUnits();
}

void Image::scene(unsigned int scene)
{
  modifyImage();
  image()->scene = scene;
}

unsigned int Image::scene() const
{
  return static_cast<unsigned int>(constImage()->scene);
}

void Image::size(const Geometry &geometry)
{
  modifyImage();
  options()->size(geometry);
  // The image's dimensions are overwritten directly and no pixels are scaled or cropped; scale,
  // sample, zoom and crop do that.
  image()->columns = geometry.width();
  image()->rows = geometry.height();
}

Geometry Image::size() const
{
  return Geometry(static_cast<std::uint32_t>(constImage()->columns),
                  static_cast<std::uint32_t>(constImage()->rows));
}

void Image::strokeAntiAlias(bool flag)
{
  modifyImage();
  options()->strokeAntiAlias(flag);
}

bool Image::strokeAntiAlias() const
{
  return constOptions()->strokeAntiAlias();
}

void Image::strokeColor(const Color &strokeColor)
{
  modifyImage();
  options()->strokeColor(strokeColor);
}

Color Image::strokeColor() const
{
  return constOptions()->strokeColor();
}

void Image::strokeDashArray(const double *strokeDashArray)
{
  modifyImage();
  options()->strokeDashArray(strokeDashArray);
}

const double *Image::strokeDashArray() const
{
  return constOptions()->strokeDashArray();
}

void Image::strokeDashOffset(double strokeDashOffset)
{
  modifyImage();
  options()->strokeDashOffset(strokeDashOffset);
}

double Image::strokeDashOffset() const
{
  return constOptions()->strokeDashOffset();
}

void Image::strokeLineCap(LineCap lineCap)
{
  modifyImage();
  options()->strokeLineCap(lineCap);
}

LineCap Image::strokeLineCap() const
{
  return constOptions()->strokeLineCap();
}

void Image::strokeLineJoin(LineJoin lineJoin)
{
  modifyImage();
  options()->strokeLineJoin(lineJoin);
}

LineJoin Image::strokeLineJoin() const
{
  return constOptions()->strokeLineJoin();
}

void Image::strokeMiterLimit(unsigned int miterLimit)
{
  modifyImage();
  options()->strokeMiterLimit(miterLimit);
}

unsigned int Image::strokeMiterLimit() const
{
  return constOptions()->strokeMiterLimit();
}

void Image::strokePattern(const Image &strokePattern)
{
  // As with fillPattern, the source is held first, so x.strokePattern(x) still has the earlier
  // image to take the pattern from after modifyImage has split the holder.
  const Image pattern = strokePattern;
  modifyImage();
  options()->strokePattern(pattern.isValid() ? pattern.constImage() : nullptr);
}

Image Image::strokePattern() const
{
  return copyOf(constOptions()->strokePattern());
}

void Image::strokeWidth(double strokeWidth)
{
  modifyImage();
  options()->strokeWidth(strokeWidth);
}

double Image::strokeWidth() const
{
  return constOptions()->strokeWidth();
}

void Image::subImage(unsigned int subImage)
{
  modifyImage();
  options()->subImage(subImage);
}

unsigned int Image::subImage() const
{
  return constOptions()->subImage();
}

void Image::subRange(unsigned int subRange)
{
  modifyImage();
  options()->subRange(subRange);
}

unsigned int Image::subRange() const
{
  return constOptions()->subRange();
}

void Image::textEncoding(const std::string &encoding)
{
  modifyImage();
  options()->textEncoding(encoding);
}

std::string Image::textEncoding() const
{
  return constOptions()->textEncoding();
}

void Image::tileName(const std::string &tileName)
{
  modifyImage();
  options()->tileName(tileName);
}

std::string Image::tileName() const
{
  return constOptions()->tileName();
}

unsigned long Image::totalColors() const
{
  ScopedException exception;
  // The colours in the image are counted anew on each call; colorMapSize(), by contrast, reports
  // the number of colormap entries, used or not.
  const unsigned long colors = GetNumberColors(constImage(), nullptr, exception.get());
  throwException(exception.record);
  return colors;
}

void Image::transformOrigin(double x, double y)
{
  modifyImage();
  // The transform calls record their values in the options' drawing settings; the pixels already
  // in the image do not move.
  options()->transformOrigin(x, y);
}

void Image::transformReset()
{
  modifyImage();
  options()->transformReset();
}

void Image::transformRotation(double angle)
{
  modifyImage();
  options()->transformRotation(angle);
}

void Image::transformScale(double sx, double sy)
{
  modifyImage();
  options()->transformScale(sx, sy);
}

void Image::transformSkewX(double skewx)
{
  modifyImage();
  options()->transformSkewX(skewx);
}

void Image::transformSkewY(double skewy)
{
  modifyImage();
  options()->transformSkewY(skewy);
}

void Image::type(ImageType type)
{
  modifyImage();
  options()->type(type);
  // The core converts the image itself to the type, so this call can change pixels, while most
  // option setters around it just record a value.
  const bool set = SetImageType(image(), type);
  throwImageException();
  if (!set)
    throwExceptionExplicit(ImageError, "UnableToSetImageType", constImage()->filename);
}

ImageType Image::type() const
{
  const ImageType type = constOptions()->type();
  // A type set in the options is answered as it stands, without looking at the pixels; the image
  // is examined only when the options leave the type undefined.
  if (type != UndefinedType)
    return type;
  ScopedException exception;
  const ImageType found = GetImageType(constImage(), exception.get());
  throwException(exception.record);
  return found;
}

void Image::verbose(bool verboseFlag)
{
  modifyImage();
  options()->verbose(verboseFlag);
}

bool Image::verbose() const
{
  return constOptions()->verbose();
}

void Image::view(const std::string &view)
{
  modifyImage();
  options()->view(view);
}

std::string Image::view() const
{
  return constOptions()->view();
}

void Image::x11Display(const std::string &display)
{
  modifyImage();
  options()->x11Display(display);
}

std::string Image::x11Display() const
{
  return constOptions()->x11Display();
}

double Image::xResolution() const
{
  // The stored number comes back as it is: an unset resolution answers 0 here, where density()
  // would answer 72.
  return constImage()->x_resolution;
}

double Image::yResolution() const
{
  return constImage()->y_resolution;
}
} // namespace Quarle
