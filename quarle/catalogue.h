// The message catalogue: localised texts for message tags, read from
// "locale.qrl" (or "english.qrl") and chosen by the user's locale.
#ifndef QUARLE_CATALOGUE_H
#define QUARLE_CATALOGUE_H

#include <cstddef>
#include <cstdio>

#include "quarle/error.h"

// The catalogue's text for a tag (the key is the tag followed by '/'), or the
// tag itself when it has none. A null or empty tag is returned unchanged
// without loading anything. The text is owned by the catalogue.
const char *GetLocaleMessage(const char *tag);

// Reads one catalogue file (depth 0: searched by name; above 0: the file at
// path) for the given locale name, creating the catalogue when needed. Returns
// false when the catalogue cannot be created.
bool ReadLocaleConfigureFile(const char *path, const char *locale, unsigned long depth,
                             ExceptionInfo *exception);

// Removes count trailing components of a key in place; the first component is
// never removed.
void TrimLocaleKey(char *key, unsigned long count);

// Prints the catalogue sorted, long entries split at their last '/' by the
// width in "COLUMNS" (80 when unset); standard output for a null file. Returns true.
bool ListLocaleInfo(std::FILE *file, ExceptionInfo *exception);

// The listing's order: LocaleCompare of the two texts.
int CompareLocaleKeys(const char *a, const char *b);

// Frees the catalogue; the next lookup reads the files again.
void DestroyLocaleInfo();

// The catalogue's locale name for a C library locale name ("en_US.UTF-8" is
// "english") into name (MaxTextSize bytes). Returns false, leaving name
// empty, for a name that chooses no language ("C", "POSIX", null or empty).
bool GetCatalogueLocaleName(const char *posix_name, char *name);

#endif
