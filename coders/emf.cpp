// Windows enhanced and old metafile readers.
#include <cstddef>
#include <cstring>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The " EMF" signature and version 0x00010000 of the enhanced metafile header.
bool IsEMF(const unsigned char *magic, const std::size_t length)
{
  return length >= 48 && std::memcmp(magic + 40, "\040\105\115\106\000\000\001\000", 8) == 0;
}

// The placeable-metafile key, or a metafile header of type 1 and 9 words.
bool IsWMF(const unsigned char *magic, const std::size_t length)
{
  return length >= 4 && (std::memcmp(magic, "\327\315\306\232", 4) == 0 ||
                         std::memcmp(magic, "\001\000\011\000", 4) == 0);
}
} // namespace

void RegisterEMFImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("EMF");
  entry->magic = IsEMF;
  entry->blob_support = 0;
  entry->description = AcquireString("Windows WIN32 API rendered Enhanced Meta File");
  entry->module = AcquireString("WMF");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("WMFWIN32");
  entry->magic = IsWMF;
  entry->blob_support = 0;
  entry->description = AcquireString("Windows WIN32 API rendered Meta File");
  entry->module = AcquireString("WMFWIN32");
  RegisterQuarleInfo(entry);
}

void UnregisterEMFImage()
{
  UnregisterQuarleInfo("EMF");
  UnregisterQuarleInfo("WMFWIN32");
}
