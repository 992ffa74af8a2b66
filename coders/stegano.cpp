// Steganographic image reader.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "STEGANO", .description = "Steganographic image"},
};
} // namespace

void RegisterSTEGANOImage()
{
  RegisterFormatRows("STEGANO", format_rows);
}

void UnregisterSTEGANOImage()
{
  UnregisterFormatRows(format_rows);
}
