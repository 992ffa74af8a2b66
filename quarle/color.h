// Colour names and colour texts: the colour list, the parser every colour
// option goes through, pixel-to-name mapping, fuzzy comparison, image colour
// tests and the refresh of a palette image's pixels from its colormap.
#ifndef QUARLE_COLOR_H
#define QUARLE_COLOR_H

#include <cstdio>

#include "quarle/error.h"
#include "quarle/image.h"

// The naming standards a colour name belongs to (a bit mask).
enum ComplianceType
{
  UndefinedCompliance = 0x0000,
  NoCompliance = 0x0000,
  SVGCompliance = 0x0001,
  X11Compliance = 0x0002,
  XPMCompliance = 0x0004,
  AllCompliance = 0xffff
};

// One named colour of the colour list; owned by the list.
struct ColorInfo
{
  char *path;
  char *name;
  ComplianceType compliance;
  PixelPacket color;
  unsigned int stealth;
  unsigned long signature;
  ColorInfo *previous;
  ColorInfo *next;
};

// Parses any colour text ("#rgb" forms, "rgb(...)", "rgba(...)", names; empty is
// opaque white) into *color. Returns false, with warning "UnrecognizedColor" and
// *color black and transparent, when the text is not understood.
bool QueryColorDatabase(const char *name, PixelPacket *color, ExceptionInfo *exception);

// The entry of a colour name (blanks ignored, case ignored), moved to the front
// of the list; the list head for null or "*". Null, with warning
// "UnrecognizedColor", when the name is unknown.
const ColorInfo *GetColorInfo(const char *name, ExceptionInfo *exception);

// Writes into name (MaxTextSize bytes) the first list name of the given
// compliance whose colour equals *color and returns true; otherwise writes the
// hexadecimal tuple of the colour and returns false.
bool QueryColorname(const Image *image, const PixelPacket *color, ComplianceType compliance,
                    char *name, ExceptionInfo *exception);

// Writes the colour as "#RRGGBB[AA]" (hex) or "(r,g,b[,a])" at the given depth
// into tuple (MaxTextSize bytes).
void GetColorTuple(const PixelPacket *color, unsigned int depth, unsigned int matte,
                   unsigned int hex, char *tuple);

// True when the red, green and blue samples are the same.
inline bool SameColor(const PixelPacket &a, const PixelPacket &b)
{
  // No branch per sample: scans (flood fills, runs of one colour) ask it of
  // every pixel.
  return ((a.red ^ b.red) | (a.green ^ b.green) | (a.blue ^ b.blue)) == 0;
}
// True when FuzzyColorMatch on the image's pixels is SameColor: no fuzz, and
// a colourspace other than CMYK. A scan over many pixels may ask once.
inline bool ColorMatchIsExact(const Image *image)
{
  return image->fuzz == 0.0 && image->colorspace != CMYKColorspace;
}
namespace detail
{
bool FuzzyColorMatchByDistance(const Image *image, const PixelPacket *p, const PixelPacket *q);
} // namespace detail
// True when two pixels are equal within the image's fuzz.
inline bool FuzzyColorMatch(const Image *image, const PixelPacket *p, const PixelPacket *q)
{
  if (ColorMatchIsExact(image))
    return SameColor(*p, *q);
  return detail::FuzzyColorMatchByDistance(image, p, q);
}

// Prints the colour list (standard output for a null file); returns true.
bool ListColorInfo(std::FILE *file, ExceptionInfo *exception);

// A heap array (the caller frees the names and the array) of copies of the
// names of the listed (non-stealth) entries that match a glob pattern, with
// their count; null when the list cannot be loaded or memory runs out.
char **GetColorList(const char *pattern, unsigned long *number_colors);

// The number of distinct red-green-blue colours of an image (opacity
// ignored); with a file it also prints the histogram. 0 with an error
// recorded when memory runs out or a row cannot be read.
unsigned long GetNumberColors(const Image *image, std::FILE *file, ExceptionInfo *exception);

// Whole-image tests; each answers false as soon as a pixel row cannot be read.
// Gray: red = green = blue everywhere (PseudoClass: in the colormap).
bool IsGrayImage(const Image *image, ExceptionInfo *exception);
// Gray, and every value 0 or 255.
bool IsMonochromeImage(const Image *image, ExceptionInfo *exception);
// No matte channel, or every opacity 0.
bool IsOpaqueImage(const Image *image, ExceptionInfo *exception);
// At most 256 colours (PseudoClass: colormap entries; DirectClass: distinct colours).
bool IsPaletteImage(const Image *image, ExceptionInfo *exception);

// Frees every entry of the colour list; a later lookup loads it again.
void DestroyColorInfo();

// Reads one colour configuration text (depth 0: searched by name; above 0: the
// file at path) and appends its entries; returns true when the list holds one.
bool ReadColorConfigureFile(const char *path, unsigned long depth, ExceptionInfo *exception);

// Refreshes the colours of a PseudoClass image's pixels from its colormap;
// indexes past the colour count become 0 ("InvalidColormapIndex"). False for a
// DirectClass image, one without colormap entries, or a row that fails.
[[nodiscard]] bool SyncImage(Image *image);

namespace detail
{
// A PseudoClass image becomes DirectClass with its pixels refreshed from the
// colormap first; false, with the class unchanged, when that refresh fails.
inline bool MakeDirectClass(Image *image)
{
  if (image->storage_class != PseudoClass)
    return true;
  if (!SyncImage(image))
    return false;
  image->storage_class = DirectClass;
  return true;
}
} // namespace detail

#endif
