// Translation of texts: the %-escapes of image and option properties, the
// backslash escapes, "@file" texts, and shell quoting of inserted values.
#ifndef QUARLE_TRANSLATE_H
#define QUARLE_TRANSLATE_H

#include "quarle/image.h"

// Options of TranslateTextWithOptions.
enum TranslateOptions : unsigned int
{
  TranslateDefault = 0,
  // Every inserted value is quoted for /bin/sh according to the quoting in
  // effect at its place in the text (bare, inside "..." or inside '...').
  TranslateQuoteForShell = 0x1,
  // A leading '@' is literal text, never the name of a file to read.
  TranslateNoFileExpansion = 0x2
};

// Expands the %-escapes of image and option properties and the \n and \r
// escapes; a text that begins with '@' naming a readable file is that file's
// content. A new text owned by the caller, or null for a null or empty text or
// an unreadable file. For texts the caller supplies, never for data from files.
char *TranslateText(const ImageInfo *image_info, Image *image, const char *text);
// TranslateText with the options above.
char *TranslateTextWithOptions(const ImageInfo *image_info, Image *image, const char *text,
                               unsigned int options);

// As SetImageAttribute, for a text the caller supplies (an option, or a label
// or comment given as an argument): unless the key begins with "EXIF", "IPTC",
// "8BIM" or "[Locale", the value's %-escapes and a leading "@file" are first
// expanded by TranslateText. False also when the expansion yields nothing.
bool SetImageAttributeExpanded(Image *image, const char *key, const char *value);

#endif
