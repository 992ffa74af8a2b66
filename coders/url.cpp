// Web address pseudo formats.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterURLImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("HTTP");
  entry->stealth = 1;
  entry->description = AcquireString("Uniform Resource Locator (http://)");
  entry->module = AcquireString("URL");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("FTP");
  entry->stealth = 1;
  entry->description = AcquireString("Uniform Resource Locator (ftp://)");
  entry->module = AcquireString("URL");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("FILE");
  entry->stealth = 1;
  entry->description = AcquireString("Uniform Resource Locator (file://)");
  entry->module = AcquireString("URL");
  RegisterQuarleInfo(entry);
}

void UnregisterURLImage()
{
  UnregisterQuarleInfo("HTTP");
  UnregisterQuarleInfo("FTP");
  UnregisterQuarleInfo("FILE");
}
