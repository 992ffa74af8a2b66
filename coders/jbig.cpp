// JBIG bi-level image coder (JBIG-KIT).
#include <jbig.h>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterJBIGImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("BIE");
  entry->adjoin = 0;
  entry->description = AcquireString("Joint Bi-level Image experts Group interchange format");
  entry->version = AcquireString(JBG_VERSION);
  entry->module = AcquireString("JBIG");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("JBG");
  entry->description = AcquireString("Joint Bi-level Image experts Group interchange format");
  entry->version = AcquireString(JBG_VERSION);
  entry->module = AcquireString("JBIG");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("JBIG");
  entry->description = AcquireString("Joint Bi-level Image experts Group interchange format");
  entry->version = AcquireString(JBG_VERSION);
  entry->module = AcquireString("JBIG");
  RegisterQuarleInfo(entry);
}

void UnregisterJBIGImage()
{
  UnregisterQuarleInfo("BIE");
  UnregisterQuarleInfo("JBG");
  UnregisterQuarleInfo("JBIG");
}
