// Raw gray sample coder: one sample per pixel, also under the single-letter
// channel tags, which read and write gray samples as well.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raw_codec.h"
#include "coders/raw_common.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// GRAY and the single-letter tags share this one channel table and the format built from it, so a
// change to either one reaches every tag registered below.
constexpr RawChannel kGrayChannels[] = {{GrayQuantum, "GRAY"}};
constexpr RawSampleFormat kGray = {GrayQuantum, kGrayChannels, true, false, false};

} // namespace

// Defined outside the unnamed namespace, so other source files can link to it, unlike the tables.
// It hands over the same kGray as WriteGRAYImage, which keeps the layout read and the layout
// written in step.
Image *ReadGRAYImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return ReadRawSamples(image_info, exception, kGray);
}

bool WriteGRAYImage(const ImageInfo *image_info, Image *image)
{
  return WriteRawSamples(image_info, image, kGray);
}

namespace
{
// Every row names the same two functions, and neither looks at the tag before passing kGray on. A
// tag that had to select its own channel would need its own format and functions. Only GRAY sets
// sequential_read, and the single-letter rows are the ones marked stealth.
const FormatRow format_rows[] = {
    {.tag = "GRAY",
     .description = "Raw gray samples",
     .decoder = ReadGRAYImage,
     .encoder = WriteGRAYImage,
     .raw = true,
     .sequential_read = true},
    {.tag = "R",
     .description = "Raw red samples",
     .decoder = ReadGRAYImage,
     .encoder = WriteGRAYImage,
     .raw = true,
     .stealth = true},
    {.tag = "C",
     .description = "Raw cyan samples",
     .decoder = ReadGRAYImage,
     .encoder = WriteGRAYImage,
     .raw = true,
     .stealth = true},
    {.tag = "G",
     .description = "Raw green samples",
     .decoder = ReadGRAYImage,
     .encoder = WriteGRAYImage,
     .raw = true,
     .stealth = true},
    {.tag = "M",
     .description = "Raw magenta samples",
     .decoder = ReadGRAYImage,
     .encoder = WriteGRAYImage,
     .raw = true,
     .stealth = true},
    {.tag = "B",
     .description = "Raw blue samples",
     .decoder = ReadGRAYImage,
     .encoder = WriteGRAYImage,
     .raw = true,
     .stealth = true},
    {.tag = "Y",
     .description = "Raw yellow samples",
     .decoder = ReadGRAYImage,
     .encoder = WriteGRAYImage,
     .raw = true,
     .stealth = true},
    {.tag = "O",
     .description = "Raw opacity samples",
     .decoder = ReadGRAYImage,
     .encoder = WriteGRAYImage,
     .raw = true,
     .stealth = true},
    {.tag = "K",
     .description = "Raw black samples",
     .decoder = ReadGRAYImage,
     .encoder = WriteGRAYImage,
     .raw = true,
     .stealth = true},
};
} // namespace

void RegisterGRAYImage()
{
  RegisterFormatRows("GRAY", format_rows);
}

void UnregisterGRAYImage()
{
  // Takes the same array as the registration, so a row added to the table is covered on both
  // sides.
  UnregisterFormatRows(format_rows);
}
