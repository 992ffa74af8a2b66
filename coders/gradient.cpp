// Gradient pseudo format: a gradual passing between two colours.
#include <string>
#include <string_view>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/color.h"
#include "quarle/format.h"
#include "quarle/image_utility.h"
#include "quarle/utility.h"

namespace
{
// The argument is "first" or "first-second": the first colour fills the top
// row, the second (by default black after a light colour, else white) the
// bottom one.
Image *ReadGRADIENTImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (image->columns == 0 || image->rows == 0)
    return FailReader(exception, OptionError, "MustSpecifyImageSize", image);
  const std::string_view argument = image_info->filename;
  const std::size_t dash = argument.find('-');
  const std::string first(argument.substr(0, dash));
  PixelPacket start, stop;
  if (!QueryColorDatabase(first.c_str(), &start, exception))
  {
    DestroyImage(image);
    return nullptr;
  }
  // Intensity with the rounding of an 8-bit integer conversion.
  const unsigned intensity =
      static_cast<unsigned>(0.299 * start.red + 0.587 * start.green + 0.114 * start.blue + 0.5);
  std::string second = intensity > 127.5 ? "black" : "white";
  if (dash != std::string_view::npos && dash + 1 < argument.size())
  {
    // The second colour is one word: it ends at the first blank.
    const std::string_view rest = argument.substr(dash + 1);
    second = std::string(rest.substr(0, rest.find_first_of(" \t\n\r\f\v")));
  }
  if (!QueryColorDatabase(second.c_str(), &stop, exception))
  {
    DestroyImage(image);
    return nullptr;
  }
  if (!CheckImageHeader(image, 0, 1, "ImproperImageHeader", exception))
    return AbortReader(image);
  if (!GradientImage(image, &start, &stop))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  return image;
}

const FormatRow format_rows[] = {
    {.tag = "GRADIENT",
     .description = "Gradual passing from one shade to another",
     .decoder = ReadGRADIENTImage,
     .adjoin = false,
     .raw = true},
};
} // namespace

void RegisterGRADIENTImage()
{
  RegisterFormatRows("GRADIENT", format_rows);
}

void UnregisterGRADIENTImage()
{
  UnregisterFormatRows(format_rows);
}
