// Text handling: heap strings with slack, bounded formatting, comparison
// through the library's fold table, tokenisers, patterns, Base64 and file names.
#ifndef QUARLE_UTILITY_H
#define QUARLE_UTILITY_H

#include <cstddef>

#include "quarle/studio.h"

// Heap strings (fatal on allocation failure).
char *AcquireString(const char *text);
char *AllocateString(const char *text);
bool CloneString(char **destination, const char *text);
bool ConcatenateString(char **destination, const char *text);

// vsnprintf into a buffer of MaxTextSize bytes.
void FormatString(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Comparison without regard to case through the library's fold table.
int LocaleCompare(const char *a, const char *b);
int LocaleNCompare(const char *a, const char *b, std::size_t n);

// Client name ("Quarle" until set) and client path ("" until set).
const char *GetClientName();
const char *SetClientName(const char *name);
const char *GetClientPath();
const char *SetClientPath(const char *path);

#endif
