// PFS: 1st Publisher clip art coder.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterARTImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("ART");
  entry->description = AcquireString("PFS: 1st Publisher");
  entry->note = AcquireString("Format originally used on the Macintosh (MacPaint?) and later\n"
                              "used for PFS: 1st Publisher clip art.  NOT the AOL ART format.");
  entry->module = AcquireString("ART");
  RegisterQuarleInfo(entry);
}

void UnregisterARTImage()
{
  UnregisterQuarleInfo("ART");
}
