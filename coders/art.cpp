// PFS: 1st Publisher clip art coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "ART",
     .description = "PFS: 1st Publisher",
     .note = "Format originally used on the Macintosh (MacPaint?) and later\n"
             "used for PFS: 1st Publisher clip art.  NOT the AOL ART format."},
};
} // namespace

void RegisterARTImage()
{
  RegisterFormatRows("ART", format_rows);
}

void UnregisterARTImage()
{
  UnregisterFormatRows(format_rows);
}
