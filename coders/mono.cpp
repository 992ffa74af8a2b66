// Raw bi-level bitmap coder.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "MONO",
     .description = "Bi-level bitmap in least-significant-byte first order",
     .adjoin = false},
};
} // namespace

void RegisterMONOImage()
{
  RegisterFormatRows("MONO", format_rows);
}

void UnregisterMONOImage()
{
  UnregisterFormatRows(format_rows);
}
