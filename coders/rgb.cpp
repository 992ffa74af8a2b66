// Raw red, green and blue sample coder (RGB, and RGBA with alpha).
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raw_codec.h"
#include "coders/raw_common.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// Alpha stands last so that the three-channel format can use the same table by taking only its
// first 3 entries.
constexpr RawChannel kRGBChannels[] = {
    {RedQuantum, "R"}, {GreenQuantum, "G"}, {BlueQuantum, "B"}, {AlphaQuantum, "A"}};
constexpr RawSampleFormat kRGB = {RGBQuantum, std::span(kRGBChannels, 3), false, false, false};
constexpr RawSampleFormat kRGBA = {RGBAQuantum, std::span(kRGBChannels, 4), false, false, true};

// The tag the options name decides whether alpha is present.
const RawSampleFormat &RGBFormat(const ImageInfo *image_info, const Image *image)
{
  // A non-empty tag in the options wins over the image's own; a null image leaves the options'
  // tag, even when empty.
  const char *tag =
      image_info->format[0] != '\0' || image == nullptr ? image_info->format : image->format;
  // Any tag other than RGBA, an empty one included, selects the three-channel layout.
  return LocaleCompare(tag, "RGBA") == 0 ? kRGBA : kRGB;
}
} // namespace

Image *ReadRGBImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  // No image exists yet, so null makes the options alone decide.
  return ReadRawSamples(image_info, exception, RGBFormat(image_info, nullptr));
}

bool WriteRGBImage(const ImageInfo *image_info, Image *image)
{
  // With an empty options tag, the image's own format decides whether alpha is written.
  return WriteRawSamples(image_info, image, RGBFormat(image_info, image));
}

namespace
{
// Both rows share one reader and writer, which tell the tags apart through RGBFormat.
const FormatRow format_rows[] = {
    {.tag = "RGB",
     .description = "Raw red, green, and blue samples",
     .decoder = ReadRGBImage,
     .encoder = WriteRGBImage,
     .raw = true,
     .sequential_read = true},
    {.tag = "RGBA",
     .description = "Raw red, green, blue, and matte samples",
     .decoder = ReadRGBImage,
     .encoder = WriteRGBImage,
     .raw = true,
     .sequential_read = true},
};
} // namespace

void RegisterRGBImage()
{
  RegisterFormatRows("RGB", format_rows);
}

void UnregisterRGBImage()
{
  UnregisterFormatRows(format_rows);
}
