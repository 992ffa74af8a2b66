// PostScript coder: language level 1 writer, reader through Ghostscript.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// "%!", the same after a Ctrl-D, or the EPT signature.
bool IsPS(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && (std::memcmp(magic, "%!", 2) == 0 || std::memcmp(magic, "\004%!", 3) == 0 ||
                         std::memcmp(magic, "\305\320\323\306", 4) == 0);
}
} // namespace

void RegisterPSImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("EPI");
  entry->magic = IsPS;
  entry->adjoin = 0;
  entry->description = AcquireString("Adobe Encapsulated PostScript Interchange format");
  entry->module = AcquireString("PS");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("EPS");
  entry->magic = IsPS;
  entry->adjoin = 0;
  entry->description = AcquireString("Adobe Encapsulated PostScript");
  entry->module = AcquireString("PS");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("EPSF");
  entry->magic = IsPS;
  entry->adjoin = 0;
  entry->description = AcquireString("Adobe Encapsulated PostScript");
  entry->module = AcquireString("PS");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("EPSI");
  entry->magic = IsPS;
  entry->adjoin = 0;
  entry->description = AcquireString("Adobe Encapsulated PostScript Interchange format");
  entry->module = AcquireString("PS");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PS");
  entry->magic = IsPS;
  entry->description = AcquireString("Adobe PostScript");
  entry->module = AcquireString("PS");
  RegisterQuarleInfo(entry);
}

void UnregisterPSImage()
{
  UnregisterQuarleInfo("EPI");
  UnregisterQuarleInfo("EPS");
  UnregisterQuarleInfo("EPSF");
  UnregisterQuarleInfo("EPSI");
  UnregisterQuarleInfo("PS");
}
