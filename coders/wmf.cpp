// Windows metafile reader (libwmf).
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "WMF", .description = "Windows Meta File", .seekable_stream = true},
};
} // namespace

void RegisterWMFImage()
{
  RegisterFormatRows("WMF", format_rows);
}

void UnregisterWMFImage()
{
  UnregisterFormatRows(format_rows);
}
