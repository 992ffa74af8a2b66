// The font registry: the fonts of "type.qrl" and the installed fonts, lookup
// by name and by family, style, stretch and weight, and the font listing.
#ifndef QUARLE_TYPE_H
#define QUARLE_TYPE_H

#include <cstddef>
#include <cstdio>

#include "quarle/error.h"

enum StyleType
{
  NormalStyle = 0,
  ItalicStyle = 1,
  ObliqueStyle = 2,
  AnyStyle = 3 // only in queries
};

enum StretchType
{
  NormalStretch = 0,
  UltraCondensedStretch = 1,
  ExtraCondensedStretch = 2,
  CondensedStretch = 3,
  SemiCondensedStretch = 4,
  SemiExpandedStretch = 5,
  ExpandedStretch = 6,
  ExtraExpandedStretch = 7,
  UltraExpandedStretch = 8,
  AnyStretch = 9 // only in queries
};

struct TypeInfo
{
  char *path;     // configuration file the record came from
  char *name;     // the name callers give, such as "DejaVu-Sans-Bold"
  char *fullname; // descriptive name
  char *family;
  StyleType style;
  StretchType stretch;
  unsigned long weight; // 100-900 (400 normal, 700 bold)
  char *encoding;
  char *foundry;
  char *format; // "truetype", "opentype", "type1", ...
  char *metrics;
  char *glyphs; // path of the font file
  bool stealth;
  unsigned long signature;
  TypeInfo *previous;
  TypeInfo *next;
};

// Loads the registry on first use; name null or "*" gives the first record,
// otherwise the record of that name (case ignored) moved to the front, or null.
const TypeInfo *GetTypeInfo(const char *name, ExceptionInfo *exception);
// The best record for the request (family null: "arial" or "helvetica"), after
// substitution of a family that no record has; null when none fits.
const TypeInfo *GetTypeInfoByFamily(const char *family, StyleType style, StretchType stretch,
                                    unsigned long weight, ExceptionInfo *exception);
// A new array of new copies of the names of the visible records that match the
// glob pattern (no terminating entry), their number in count; null when the
// registry is empty.
char **GetTypeList(const char *pattern, unsigned long *count);
// Prints the registry (file null: standard output); returns true.
bool ListTypeInfo(std::FILE *file, ExceptionInfo *exception);
// "normal", "italic", "oblique", "any", else "unknown".
const char *StyleTypeToString(StyleType style);
// "normal", "ultra-condensed", ... "ultra-expanded", "any", else "unknown".
const char *StretchTypeToString(StretchType stretch);
// Reads a font configuration file at the include depth; true when the registry
// holds a record afterwards.
bool ReadTypeConfigureFile(const char *path, unsigned long depth, ExceptionInfo *exception);
// A new list (first record) of the installed scalable fonts found under the
// folders of "QUARLE_FONT_PATH" (':'-separated) and /usr/share/fonts, sorted
// by name; null when none is found.
TypeInfo *LoadWindowsFonts();
// Frees every record and the registry's lock.
void DestroyTypeInfo();

#endif
