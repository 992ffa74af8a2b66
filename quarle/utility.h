// Text handling: heap strings with slack, bounded formatting, comparison
// through the library's fold table, the bounded copy into fixed text fields,
// and the client name and path. The tokenisers, file names and Base64 have
// their own headers.
#ifndef QUARLE_UTILITY_H
#define QUARLE_UTILITY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quarle/base_types.h"

// Copies text into a fixed field of MaxTextSize bytes: at most 2052
// characters, then a NUL. The text may lie in the field itself.
inline void CopyFixedText(char *destination, std::string_view text)
{
  const std::size_t length = text.size() < MaxTextSize - 1 ? text.size() : MaxTextSize - 1;
  std::memmove(destination, text.data(), length);
  destination[length] = '\0';
}

// Heap strings; each takes the fatal path when memory runs out.
// The fatal path: called with the tag of the string that could not be
// allocated, and must not return. Start-up installs the error module's
// (StringAllocationFailed); the text modules sit below it. Answers the
// previous one.
using StringAllocationFailure = void (*)(const char *tag);
StringAllocationFailure SetStringAllocationFailure(StringAllocationFailure failure);
// A new copy sized exactly; a null text gives an empty string.
char *AcquireString(const char *text);
// A new copy with room for the text plus 2 * MaxTextSize bytes.
char *AllocateString(const char *text);
// Replaces *destination by a copy of text (null frees it); returns true.
bool CloneString(char **destination, const char *text);
// Appends text to *destination (allocating when null); returns true.
bool ConcatenateString(char **destination, const char *text);
// A new copy with a backslash before every backslash and every character; null
// for a null text.
char *EscapeString(const char *text, char character);
// The text with the characters special to XML and HTML replaced by their
// entities: "&", "<", ">" and '"' always, "'" when apostrophe is set (a
// value quoted with '"' may keep it).
std::string EscapeMarkup(std::string_view text, bool apostrophe);
// Replaces every occurrence of search in *text by replace (the inserted text
// is not scanned again); false, with the text unchanged, when search does not
// occur or is empty.
bool SubstituteString(char **text, const char *search, const char *replace);

// vsnprintf into a buffer of MaxTextSize bytes.
void FormatString(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writes a byte count as "%.1f" with the unit kb, mb, gb or tb into buffer
// (MaxTextSize bytes): 1536 gives "1.5kb", 1024 gives "1024.0".
void FormatSize(SignedSize size, char *buffer);
// In place: drops white space around the text and one quote at each end.
void Strip(char *text);
// In place, through the C library's tolower and toupper.
void LocaleLower(char *text);
void LocaleUpper(char *text);
// 0 for null, else 1 plus the number of line ends.
std::size_t MultilineCensus(const char *text);
// The number at the start of text; a '%' after it makes it that percentage of
// interval.
double StringToDoubleInterval(const char *text, double interval);

// Comparison without regard to case through the library's fold table: the
// difference of the first folded bytes that differ, 0 when equal; a null text
// sorts first.
int LocaleCompare(const char *a, const char *b);
int LocaleNCompare(const char *a, const char *b, std::size_t n);
// qsort comparator of two entries of an array of texts (ListFiles' order).
int CompareFileNames(const void *a, const void *b);

// Client name ("Quarle" until set) and client path ("" until set): each call
// stores a non-empty argument (a null or empty one changes nothing) and
// answers the current text.
const char *SetClientName(const char *name);
const char *SetClientPath(const char *path);

#endif
