// JBIG bi-level image coder (JBIG-KIT).
#include <jbig.h>

#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "BIE",
     .description = "Joint Bi-level Image experts Group interchange format",
     .version = JBG_VERSION,
     .adjoin = false},
    {.tag = "JBG",
     .description = "Joint Bi-level Image experts Group interchange format",
     .version = JBG_VERSION},
    {.tag = "JBIG",
     .description = "Joint Bi-level Image experts Group interchange format",
     .version = JBG_VERSION},
};
} // namespace

void RegisterJBIGImage()
{
  RegisterFormatRows("JBIG", format_rows);
}

void UnregisterJBIGImage()
{
  UnregisterFormatRows(format_rows);
}
