// Group 3 fax coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// A "DFAX" header.
bool IsFAX(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 3 && LocaleNCompare(text, "DFAX", 4) == 0;
}
} // namespace

void RegisterFAXImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("FAX");
  entry->magic = IsFAX;
  entry->description = AcquireString("Group 3 FAX");
  entry->note = AcquireString("See TIFF format.  Note that FAX machines use non-square pixels\n"
                              "which are 1.5 times wider than they are tall but computer displays\n"
                              "use square pixels, so FAX images may appear to be narrow unless\n"
                              "they are explicitly resized using a resize specification of\n"
                              "\"150x100%\".");
  entry->module = AcquireString("FAX");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("G3");
  entry->magic = IsFAX;
  entry->adjoin = 0;
  entry->description = AcquireString("Group 3 FAX");
  entry->module = AcquireString("FAX");
  RegisterQuarleInfo(entry);
}

void UnregisterFAXImage()
{
  UnregisterQuarleInfo("FAX");
  UnregisterQuarleInfo("G3");
}
