// MATLAB matrix reader.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "MAT", .description = "MATLAB image format", .seekable_stream = true},
};
} // namespace

void RegisterMATImage()
{
  RegisterFormatRows("MAT", format_rows);
}

void UnregisterMATImage()
{
  UnregisterFormatRows(format_rows);
}
