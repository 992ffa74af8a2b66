// Portable Document Format coder.
#include <cstddef>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
// The "%PDF-" header line.
bool IsPDF(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length > 4 && LocaleNCompare(text, "%PDF-", 5) == 0;
}
} // namespace

void RegisterPDFImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("EPDF");
  entry->adjoin = 0;
  entry->seekable_stream = 1;
  entry->blob_support = 0;
  entry->description = AcquireString("Encapsulated Portable Document Format");
  entry->module = AcquireString("PDF");
  RegisterQuarleInfo(entry);

  entry = AllocateQuarleInfo("PDF");
  entry->magic = IsPDF;
  entry->seekable_stream = 1;
  entry->blob_support = 0;
  entry->description = AcquireString("Portable Document Format");
  entry->module = AcquireString("PDF");
  RegisterQuarleInfo(entry);
}

void UnregisterPDFImage()
{
  UnregisterQuarleInfo("EPDF");
  UnregisterQuarleInfo("PDF");
}
