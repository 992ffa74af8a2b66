// What the C-text pixmap writers (XPM, PICON, UIL) share: the key alphabet,
// the characters-per-pixel rule, C identifiers made of file names, and the
// palette copy they write from.
#ifndef CODERS_PIXMAP_KEYS_H
#define CODERS_PIXMAP_KEYS_H

#include <string>

#include "quarle/handles.h"
#include "quarle/image.h"

// The 92 characters keys are made of, starting with a blank.
inline constexpr char PixmapKeyAlphabet[] =
    " .XoO+@#$%&*=-;:>,<1234567890qwertyuipasdfghjklzxcvbnmMNBVCZASDFGHJKLPIUYTREWQ!~^/()_`'][{}|";
inline constexpr unsigned long PixmapKeyCount = sizeof(PixmapKeyAlphabet) - 1;

// Characters per pixel for a number of colours: 1, plus 1 for each further
// power of 92 needed.
unsigned int PixmapCharactersPerPixel(unsigned long colors);

// The key of colour n: alphabet[n mod 92], then alphabet[n div 92] and so on
// for each further character.
std::string PixmapKey(unsigned long n, unsigned int characters_per_pixel);

// A C identifier made of a file's base name: characters other than letters,
// digits and '_' become '_', a leading digit gains a '_' before it, and an
// empty name is "image".
std::string CIdentifierOf(const char *filename);

// The palette copy a pixmap writer encodes, so the caller's image stays as it
// was: RGB, PseudoClass, with every fully transparent pixel of a matte image
// on one added last colormap entry (then *transparent is set). A palette image
// keeps its colormap (compacted when compact is set) and counts its matte only
// when palette_matte is set; a true-colour image is reduced to 256 colours, or
// 255 when one entry is needed for transparency. Null with the reason in the
// image's exception.
ImagePtr MakePixmapPalette(Image *image, bool compact, bool palette_matte, bool *transparent);

#endif
