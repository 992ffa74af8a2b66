// Tile pseudo format: an image tiled with a texture.
#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/utility.h"

void RegisterTILEImage()
{
  QuarleInfo *entry = AllocateQuarleInfo("TILE");
  entry->raw = 1;
  entry->description = AcquireString("Tile image with a texture");
  entry->module = AcquireString("TILE");
  RegisterQuarleInfo(entry);
}

void UnregisterTILEImage()
{
  UnregisterQuarleInfo("TILE");
}
