// Text handling: heap strings with slack, bounded formatting, comparison
// through the library's fold table, tokenisers, patterns, Base64 and file names.
#ifndef QUARLE_UTILITY_H
#define QUARLE_UTILITY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarle/studio.h"

// What GetPathComponent returns.
enum PathType
{
  PrefixPath = 0,   // the format prefix before the first ':'
  RootPath = 1,     // the path without its extension
  HeadPath = 2,     // the folder
  TailPath = 3,     // the last component
  BasePath = 4,     // the last component without its extension
  ExtensionPath = 5 // the extension
};

// State of one Tokenizer call.
struct TokenizerState
{
  int state;          // 0 white, 1 in token, 2 in quote, 3 after token
  unsigned int flag;  // case: 1 upper, 2 lower, other values none
  char quote;         // the quote character that opened the current quote
  std::size_t offset; // characters stored in the token so far
};

// Heap strings; each takes the fatal path when memory runs out.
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
// Replaces every occurrence of search in *text by replace (the inserted text
// is not scanned again); false, with the text unchanged, when search does not
// occur or is empty.
bool SubstituteString(char **text, const char *search, const char *replace);

// vsnprintf into a buffer of MaxTextSize bytes.
void FormatString(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writes a byte count as "%.1f" with the unit kb, mb, gb or tb into buffer
// (MaxTextSize bytes): 1536 gives "1.5kb", 1024 gives "1024.0".
void FormatSize(QuarleSizeType size, char *buffer);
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

// Reads one token of a configuration or QVG text from start into token, which
// holds token_size bytes: a longer token is cut to fit, but *end (when end is
// not null) always moves past the whole token.
void GetToken(const char *start, const char **end, char *token, std::size_t token_size);
// The same, answering the whole token.
std::string GetToken(const char *start, const char **end);
// The configurable tokeniser: reads the next token of line from line[*next]
// into token (at most max_length - 1 characters); white, breaks and quote are
// character sets, escape one character. Answers 1 when the line has no
// character left at *next, else 0.
int Tokenizer(TokenizerState *state, unsigned int flag, char *token, std::size_t max_length,
              const char *line, const char *white, const char *breaks, const char *quote,
              char escape, char *breaker, int *next, char *quoted);
// An argument vector: "quarle", then the words of text, then a null entry;
// *count receives the number of entries before the null one.
char **StringToArgv(const char *text, int *count);
// A null-terminated array of new strings: the lines of a text, or a hex dump
// when the text holds control bytes; null for a null text.
char **StringToList(const char *text);

// True when text matches the shell-style pattern (*, ?, [...], {a,b}).
bool GlobExpression(const char *text, const char *pattern);
// True when the path holds one of the characters * ? { } [ ].
bool IsGlob(const char *path);
// Writes the part of path that type names into component (MaxTextSize bytes).
void GetPathComponent(const char *path, PathType type, char *component);
// In place: a leading "~" alone or before '/' becomes $HOME ("." when unset).
void ExpandFilename(char *path);
// Replaces an argument vector by one with its glob patterns expanded to the
// matching files. Answers false, leaving the vector alone, when an argument is
// longer than 1025 characters (reported through the error hook as OptionError
// "TokenLengthExceedsLimit"); true otherwise.
bool ExpandFilenames(int *count, char ***vector);
// A sorted array of the names in folder that match pattern, plus its
// subfolders (written with a trailing '/'); names beginning with '.' are left
// out. Null when the folder cannot be listed. The process's current folder is
// never changed.
char **ListFiles(const char *folder, const char *pattern, int *count);
// True when path is non-empty and names an existing regular file.
bool IsAccessible(const char *path);
// 1 for a folder, 0 for anything else and for a null or empty path, -1 when
// the file cannot be examined.
int IsDirectory(const char *path);
// In place: filename (MaxTextSize bytes) takes the extension format; "-"
// becomes "format:-".
void AppendImageFormat(const char *format, char *filename);
// Creates a new unique temporary file, writes its name into path and closes
// it; false when none could be created.
bool CreateTemporaryFileName(char *path);
// Writes the running program's full path into path; false when unknown.
bool GetExecutionPath(char *path);

// Base64 of RFC 4648 (standard alphabet, '=' padding, no line breaks). Encode
// answers a new NUL-terminated text and its length; decode answers new bytes
// and their count, or null on invalid input.
char *Base64Encode(const unsigned char *data, std::size_t length, std::size_t *encoded_length);
unsigned char *Base64Decode(const char *text, std::size_t *decoded_length);

// Client name ("Quarle" until set) and client path ("" until set); the setters
// ignore a null or empty argument and answer the buffer.
const char *GetClientName();
const char *SetClientName(const char *name);
const char *GetClientPath();
const char *SetClientPath(const char *path);

namespace detail
{
// The read dispatcher installs this check of glob patterns that name a
// subimage range: it answers true when pattern, read as a file name, is a
// visual directory or names text itself with a frame range, so that the
// pattern must not match text. GlobExpression skips the check while none is set.
using GlobSubimageCheck = bool (*)(const char *text, const char *pattern);
void SetGlobSubimageCheck(GlobSubimageCheck check);
} // namespace detail

#endif
