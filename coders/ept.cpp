// Encapsulated PostScript with TIFF preview coder.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The EPT header's signature word 0xC6D3D0C5.
bool IsEPT(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && std::memcmp(magic, "\305\320\323\306", 4) == 0;
}
} // namespace

void RegisterEPTImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("EPT");
  entry->magic = IsEPT;
  entry->adjoin = 0;
  entry->blob_support = 0;
  entry->description = AcquireString("Adobe Encapsulated PostScript with TIFF preview");
  entry->module = AcquireString("EPT");
  RegisterQuarleInfo(entry);
}

void UnregisterEPTImage()
{
  UnregisterQuarleInfo("EPT");
}
