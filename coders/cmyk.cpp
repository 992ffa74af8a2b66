// Raw cyan, magenta, yellow and black sample coder (CMYK, and CMYKA with
// alpha).
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raw_codec.h"
#include "coders/raw_common.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// Two sample layouts share one reader and one writer, and registration lists both tags with the
// same pair of functions. On each call the tag picks the layout, which goes to the raw sample
// routines that do the actual transfer.
constexpr RawChannel kCMYKChannels[] = {{CyanQuantum, "C"},
                                        {MagentaQuantum, "M"},
                                        {YellowQuantum, "Y"},
                                        {BlackQuantum, "K"},
                                        {AlphaQuantum, "A"}};
// The span covers only the first four entries of the shared table, so alpha has to stay last
// there.
constexpr RawSampleFormat kCMYK = {CMYKQuantum, std::span(kCMYKChannels, 4), false, true, false};
constexpr RawSampleFormat kCMYKA = {CMYKAQuantum, std::span(kCMYKChannels, 5), false, true, true};

// The tag the options name decides whether alpha is present.
const RawSampleFormat &CMYKFormat(const ImageInfo *image_info, const Image *image)
{
  // A reader has no image yet and passes null, so only the options count. A writer with an empty
  // options tag falls back on the image's own: "CMYKA" there still selects five channels.
  const char *tag =
      image_info->format[0] != '\0' || image == nullptr ? image_info->format : image->format;
  // Any other tag, even an empty one, means four channels.
  return LocaleCompare(tag, "CMYKA") == 0 ? kCMYKA : kCMYK;
}
} // namespace

Image *ReadCMYKImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return ReadRawSamples(image_info, exception, CMYKFormat(image_info, nullptr));
}

bool WriteCMYKImage(const ImageInfo *image_info, Image *image)
{
  return WriteRawSamples(image_info, image, CMYKFormat(image_info, image));
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "CMYK",
     .description = "Raw cyan, magenta, yellow, and black samples",
     .decoder = ReadCMYKImage,
     .encoder = WriteCMYKImage,
     .raw = true,
     .sequential_read = true},
    {.tag = "CMYKA",
     .description = "Raw cyan, magenta, yellow, black, and opacity samples",
     .decoder = ReadCMYKImage,
     .encoder = WriteCMYKImage,
     .raw = true,
     .sequential_read = true},
};
} // namespace

void RegisterCMYKImage()
{
  RegisterFormatRows("CMYK", format_rows);
}

void UnregisterCMYKImage()
{
  UnregisterFormatRows(format_rows);
}
