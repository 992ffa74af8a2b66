// Tile pseudo format: an image tiled with a texture.
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/utility.h"

namespace
{
const FormatRow format_rows[] = {
    {.tag = "TILE", .description = "Tile image with a texture", .raw = true},
};
} // namespace

void RegisterTILEImage()
{
  RegisterFormatRows("TILE", format_rows);
}

void UnregisterTILEImage()
{
  UnregisterFormatRows(format_rows);
}
