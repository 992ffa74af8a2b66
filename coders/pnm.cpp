// Portable anymap coder (PBM, PGM, PPM, P7): registration of its tags; the
// codec is in pnm_codec.cpp.
#include "coders/coders.h"
#include "coders/pnm_codec.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterPNMImage()
{
  struct Tag
  {
    const char *tag;
    const char *description;
  };
  static const Tag tags[] = {{"P7", "Xv thumbnail format"},
                             {"PBM", "Portable bitmap format (black and white)"},
                             {"PGM", "Portable graymap format (gray scale)"},
                             {"PNM", "Portable anymap"},
                             {"PPM", "Portable pixmap format (color)"}};
  for (const Tag &tag : tags)
  {
    QuarleInfo *entry = AllocateQuarleInfo(tag.tag);
    entry->decoder = ReadPNMImage;
    entry->encoder = WritePNMImage;
    // Only PNM names the family by its leading bytes.
    if (LocaleCompare(tag.tag, "PNM") == 0)
      entry->magic = IsPNM;
    entry->description = AcquireString(tag.description);
    entry->module = AcquireString("PNM");
    RegisterQuarleInfo(entry);
  }
}

void UnregisterPNMImage()
{
  for (const char *tag : {"P7", "PBM", "PGM", "PNM", "PPM"})
    UnregisterQuarleInfo(tag);
}
