// Keys, identifiers and the palette copy of the C-text pixmap writers.
#include "coders/pixmap_keys.h"

#include <cctype>
#include <vector>

#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/error.h"
#include "quarle/image_utility.h"
#include "quarle/memory.h"
#include "quarle/path.h"
#include "quarle/quantize.h"

// Builds the colour keys, identifiers and palette copy that pixmap text is written from. The key
// width comes from the colour count and must be known before keys are made. The palette path works
// on a clone: it converts to RGB, moves full transparency out of the pixels into a mask, compacts
// or quantizes the colours, then puts the masked pixels on an extra entry. The mask holds one flag
// per pixel in row order, so both passes over it must walk the same dimensions.
unsigned int PixmapCharactersPerPixel(unsigned long colors)
{
  unsigned int characters = 1;
  for (unsigned long long reach = PixmapKeyCount; reach < colors; reach *= PixmapKeyCount)
    characters++;
  return characters;
}

// The lowest base-92 digit comes first: colour 100 at width 2 gives 100 % 92 = 8, then 1, so "$.".
// Digits beyond the width are dropped, so too small a width would give two colours the same key.
std::string PixmapKey(unsigned long n, unsigned int characters_per_pixel)
{
  std::string key;
  for (unsigned int i = 0; i < characters_per_pixel; i++)
  {
    key.push_back(PixmapKeyAlphabet[n % PixmapKeyCount]);
    n /= PixmapKeyCount;
  }
  return key;
}

std::string CIdentifierOf(const char *filename)
{
  char base[MaxTextSize];
  GetPathComponent(filename, BasePath, base);
  std::string name;
  // The cast matters because isalnum is undefined for negative char values, which bytes above 127
  // can be.
  for (const char *p = base; *p != '\0'; p++)
    name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  if (name.empty())
    name = "image";
  if (std::isdigit(static_cast<unsigned char>(name[0])))
    name.insert(name.begin(), '_');
  return name;
}

namespace
{
// Marks the fully transparent pixels and makes every pixel opaque; false when
// a row cannot be read or written.
bool TakeTransparentPixels(Image *image, std::vector<bool> &mask, bool *any)
{
  mask.assign(static_cast<std::size_t>(image->columns) * image->rows, false);
  *any = false;
  std::size_t i = 0;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++, i++)
    {
      // Only full transparency is marked; partly transparent pixels simply become opaque.
      if (q[x].opacity == FullyTransparent)
        mask[i] = *any = true;
      q[x].opacity = FullyOpaque;
    }
    if (!SyncImagePixels(image))
      return false;
  }
  return true;
}

// Adds one colormap entry and puts every marked pixel on it.
bool AddTransparentEntry(Image *image, const std::vector<bool> &mask)
{
  // The old count is the index of the new entry, at most 255 since the caller leaves room for it.
  const unsigned int last = image->colors;
  ResizeMemory(&image->colormap, (static_cast<std::size_t>(last) + 1) * sizeof(PixelPacket));
  if (image->colormap == nullptr)
  {
    // The count must not promise entries that no longer exist.
    image->colors = 0;
    return false;
  }
  image->colormap[last] = PixelPacket{};
  image->colormap[last].opacity = FullyOpaque;
  image->colors = last + 1;
  std::size_t i = 0;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    IndexPacket *indexes = GetIndexes(image);
    if (q == nullptr || indexes == nullptr)
      return false;
    for (unsigned long x = 0; x < image->columns; x++, i++)
      if (mask[i])
      {
        indexes[x] = static_cast<IndexPacket>(last);
        q[x] = image->colormap[last];
        // Set after the colour copy, which would otherwise overwrite it with the entry's opaque
        // value.
        q[x].opacity = FullyTransparent;
      }
    if (!SyncImagePixels(image))
      return false;
  }
  return true;
}

// Hands the clone's own error to the caller's image, as the clone is gone once the caller returns;
// without one, the given reason is reported.
ImagePtr Fail(Image *image, Image *copy, const char *reason)
{
  if (copy != nullptr && copy->exception.severity != UndefinedException)
    ThrowException(&image->exception, copy->exception.severity, copy->exception.reason,
                   copy->exception.description);
  else
    ThrowException(&image->exception, ResourceLimitError, reason, image->filename);
  return nullptr;
}
} // namespace

ImagePtr MakePixmapPalette(Image *image, bool compact, bool palette_matte, bool *transparent)
{
  *transparent = false;
  ImagePtr copy(CloneImage(image, 0, 0, true, &image->exception));
  if (copy == nullptr)
    return nullptr;
  if (!SetImageColorspace(copy.get(), RGBColorspace))
    return Fail(image, copy.get(), "UnableToTransformColorspace");
  std::vector<bool> mask;
  const bool pseudo = copy->storage_class == PseudoClass && copy->colormap != nullptr;
  if (copy->matte && (!pseudo || palette_matte))
  {
    if (!TakeTransparentPixels(copy.get(), mask, transparent))
      return Fail(image, copy.get(), "MemoryAllocationFailed");
    copy->matte = 0;
  }
  if (pseudo && compact && !CompressImageColormap(copy.get()))
    return Fail(image, copy.get(), "MemoryAllocationFailed");
  // A transparent image keeps one of the 256 entries for its transparency.
  const unsigned long most = *transparent ? 255 : 256;
  // With transparency, a 256-colour palette is therefore quantized to 255, and the added entry
  // becomes index 255.
  if (copy->storage_class != PseudoClass || copy->colormap == nullptr || copy->colors > most)
  {
    QuantizeInfo quantize_info;
    GetQuantizeInfo(&quantize_info);
    quantize_info.number_colors = most;
    // Few enough colours are kept exactly: no dither error is spread.
    if (IsPaletteImage(copy.get(), &image->exception) && copy->colors <= most)
      quantize_info.dither = 0;
    if (!QuantizeImage(&quantize_info, copy.get()))
      return Fail(image, copy.get(), "MemoryAllocationFailed");
  }
  // Comes last so that neither compacting nor quantizing can merge or move the transparent entry.
  if (*transparent && !AddTransparentEntry(copy.get(), mask))
    return Fail(image, copy.get(), "MemoryAllocationFailed");
  return copy;
}
