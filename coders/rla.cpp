// Alias/Wavefront RLA reader.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "RLA", .description = "Alias/Wavefront image", .adjoin = false},
};
} // namespace

void RegisterRLAImage()
{
  RegisterFormatRows("RLA", format_rows);
}

void UnregisterRLAImage()
{
  UnregisterFormatRows(format_rows);
}
