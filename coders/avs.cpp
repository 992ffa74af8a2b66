// AVS X image coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "AVS", .description = "AVS X image"},
};
} // namespace

void RegisterAVSImage()
{
  RegisterFormatRows("AVS", format_rows);
}

void UnregisterAVSImage()
{
  UnregisterFormatRows(format_rows);
}
