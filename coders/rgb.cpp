// Raw red, green and blue sample coder (RGB, and RGBA with alpha).
#include "coders/coders.h"
#include "coders/raw_codec.h"
#include "coders/raw_common.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
constexpr RawChannel kRGBChannels[] = {
    {RedQuantum, "R"}, {GreenQuantum, "G"}, {BlueQuantum, "B"}, {AlphaQuantum, "A"}};
constexpr RawSampleFormat kRGB = {RGBQuantum, std::span(kRGBChannels, 3), false, false, false};
constexpr RawSampleFormat kRGBA = {RGBAQuantum, std::span(kRGBChannels, 4), false, false, true};

// The tag the options name decides whether alpha is present.
const RawSampleFormat &RGBFormat(const ImageInfo *image_info, const Image *image)
{
  const char *tag =
      image_info->format[0] != '\0' || image == nullptr ? image_info->format : image->format;
  return LocaleCompare(tag, "RGBA") == 0 ? kRGBA : kRGB;
}
} // namespace

Image *ReadRGBImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return ReadRawSamples(image_info, exception, RGBFormat(image_info, nullptr));
}

bool WriteRGBImage(const ImageInfo *image_info, Image *image)
{
  return WriteRawSamples(image_info, image, RGBFormat(image_info, image));
}

void RegisterRGBImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("RGB");
  entry->decoder = ReadRGBImage;
  entry->encoder = WriteRGBImage;
  entry->raw = 1;
  entry->description = AcquireString("Raw red, green, and blue samples");
  entry->module = AcquireString("RGB");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("RGBA");
  entry->decoder = ReadRGBImage;
  entry->encoder = WriteRGBImage;
  entry->raw = 1;
  entry->description = AcquireString("Raw red, green, blue, and matte samples");
  entry->module = AcquireString("RGB");
  RegisterQuarleInfo(entry);
}

void UnregisterRGBImage()
{
  UnregisterQuarleInfo("RGB");
  UnregisterQuarleInfo("RGBA");
}
