// Persistent pixel cache format: QIFF-style headers with the pixels in a
// companion file laid out as the disk pixel cache.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/qpc_codec.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "CACHE", .description = "Quarle Persistent Cache image format", .module = "CACHE"},
    {.tag = "QPC",
     .description = "Quarle Persistent Cache image format",
     .decoder = ReadQPCImage,
     .encoder = WriteQPCImage,
     .magic = IsQPC},
};
} // namespace

void RegisterQPCImage()
{
  RegisterFormatRows("QPC", format_rows);
}

void UnregisterQPCImage()
{
  UnregisterFormatRows(format_rows);
}
