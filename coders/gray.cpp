// Raw gray sample coder: one sample per pixel, also under the single-letter
// channel tags, which read and write gray samples as well.
#include "coders/coders.h"
#include "coders/raw_codec.h"
#include "coders/raw_common.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
constexpr RawChannel kGrayChannels[] = {{GrayQuantum, "GRAY"}};
constexpr RawSampleFormat kGray = {GrayQuantum, kGrayChannels, true, false, false};

struct Tag
{
  const char *tag;
  const char *description;
};
constexpr Tag kTags[] = {
    {"GRAY", "Raw gray samples"}, {"R", "Raw red samples"},     {"C", "Raw cyan samples"},
    {"G", "Raw green samples"},   {"M", "Raw magenta samples"}, {"B", "Raw blue samples"},
    {"Y", "Raw yellow samples"},  {"O", "Raw opacity samples"}, {"K", "Raw black samples"},
};
} // namespace

Image *ReadGRAYImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  return ReadRawSamples(image_info, exception, kGray);
}

bool WriteGRAYImage(const ImageInfo *image_info, Image *image)
{
  return WriteRawSamples(image_info, image, kGray);
}

void RegisterGRAYImage()
{
  for (const Tag &tag : kTags)
  {
    QuarleInfo *entry = AllocateQuarleInfo(tag.tag);
    entry->decoder = ReadGRAYImage;
    entry->encoder = WriteGRAYImage;
    entry->raw = 1;
    // Only GRAY itself is listed; the channel letters are shorthands.
    entry->stealth = LocaleCompare(tag.tag, "GRAY") == 0 ? 0 : 1;
    entry->description = AcquireString(tag.description);
    entry->module = AcquireString("GRAY");
    RegisterQuarleInfo(entry);
  }
}

void UnregisterGRAYImage()
{
  for (const Tag &tag : kTags)
    UnregisterQuarleInfo(tag.tag);
}
