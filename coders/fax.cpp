// Group 3 fax coder.
#include <cstddef>

#include "coders/coders.h"
#include "coders/format_rows.h"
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

namespace
{
const FormatRow format_rows[] = {
    {.tag = "FAX",
     .description = "Group 3 FAX",
     .note = "See TIFF format.  Note that FAX machines use non-square pixels\n"
             "which are 1.5 times wider than they are tall but computer displays\n"
             "use square pixels, so FAX images may appear to be narrow unless\n"
             "they are explicitly resized using a resize specification of\n"
             "\"150x100%\".",
     .magic = IsFAX},
    {.tag = "G3", .description = "Group 3 FAX", .magic = IsFAX, .adjoin = false},
};
} // namespace

void RegisterFAXImage()
{
  RegisterFormatRows("FAX", format_rows);
}

void UnregisterFAXImage()
{
  UnregisterFormatRows(format_rows);
}
