// Text handling: heap strings, bounded formatting, comparison through the
// library's fold table, and the client name and path.
#include "quarle/utility.h"
#include "quarle/utility_private.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "quarle/memory.h"
#include "platform/platform.h"

using detail::AllocateOrDie;
using detail::IsSpace;
using detail::NewString;
using detail::ReadNumber;

namespace
{
// SetClientName and SetClientPath hand out pointers to these two buffers, so a later call that
// stores a new text also changes what earlier callers see.
char client_name[MaxTextSize] = "Quarle";
char client_path[MaxTextSize] = "";
// Atomic because one thread may install a handler while another runs out of memory. While it is
// null, AllocationFailed goes straight to abort.
std::atomic<StringAllocationFailure> allocation_failure{nullptr};

// The fold table: the identity except 'A'-'Z', 0xC1-0xC4 and 0xC6-0xDA, which
// fold to lower case.
struct FoldTable
{
  unsigned char map[256];
  constexpr FoldTable() : map()
  {
    for (int i = 0; i < 256; i++)
      map[i] = static_cast<unsigned char>(i);
    for (int i = 'A'; i <= 'Z'; i++)
      map[i] = static_cast<unsigned char>(i + 0x20);
    for (int i = 0xC1; i <= 0xC4; i++)
      map[i] = static_cast<unsigned char>(i + 0x20);
    // 0xC5 lies between the two ranges and keeps its own value: 0xC6 compares equal to 0xE6, but
    // 0xC5 does not compare equal to 0xE5.
    for (int i = 0xC6; i <= 0xDA; i++)
      map[i] = static_cast<unsigned char>(i + 0x20);
  }
};
constexpr FoldTable fold_table;

inline int Fold(char c)
{
  // Plain char may be signed; without the cast, bytes from 0x80 up would index before the table.
  return fold_table.map[static_cast<unsigned char>(c)];
}

[[noreturn]] void AllocationFailed(const char *tag)
{
  // The pointer is loaded once, so the null test and the call see the same handler even if another
  // thread exchanges it in between.
  if (StringAllocationFailure failure = allocation_failure.load(); failure != nullptr)
    failure(tag);
  // The fatal path must not return; if it does, or none is installed, stop
  // here rather than write through a null pointer.
  std::abort();
}

// Numbers are read in the "C" locale whatever the caller's locale is, so a
// decimal point is always '.'.
locale_t NumericLocale()
{
  // Made once, on the first number read, and kept for the life of the process.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}
} // namespace

// Never returns null, which is why the callers here write into the result without testing it.
char *detail::AllocateOrDie(std::size_t size, const char *tag)
{
  char *text = static_cast<char *>(AcquireMemory(size));
  if (text == nullptr)
    AllocationFailed(tag);
  return text;
}

char *detail::NewString(const std::string &text, const char *tag)
{
  char *copy = AllocateOrDie(text.size() + 1, tag);
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

char **detail::NewStringArray(const std::vector<std::string> &texts, const char *tag)
{
  std::size_t size;
  // The extra entry holds the closing null. A byte count that does not fit size_t takes the fatal
  // path, since a wrapped product would give an array too small for the loop below.
  if (!CheckedMultiply(texts.size() + 1, sizeof(char *), &size))
    AllocationFailed(tag);
  char **array = reinterpret_cast<char **>(AllocateOrDie(size, tag));
  for (std::size_t i = 0; i < texts.size(); i++)
    array[i] = NewString(texts[i], tag);
  array[texts.size()] = nullptr;
  return array;
}

double detail::ReadNumber(const char *text, char **end)
{
  return strtod_l(text, end, NumericLocale());
}

char *AcquireString(const char *text)
{
  const std::size_t length = text == nullptr ? 0 : std::strlen(text);
  char *copy = AllocateOrDie(length + 1, "UnableToAcquireString");
  // memcpy must not be given a null source, even for zero bytes.
  if (length != 0)
    std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char *AllocateString(const char *text)
{
  const std::size_t length = text == nullptr ? 0 : std::strlen(text);
  char *copy = AllocateOrDie(length + 2 * MaxTextSize, "UnableToAllocateString");
  if (length != 0)
    std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// A non-null text always ends up in a new block, even when the old one has room, so pointers into
// the old text are stale after the call.
bool CloneString(char **destination, const char *text)
{
  if (text == nullptr)
  {
    ReleaseMemory(destination);
    return true;
  }
  if (*destination == nullptr)
  {
    *destination = AllocateString(text);
    return true;
  }
  const std::size_t length = std::strlen(text);
  // The source may lie inside the destination; copy it first.
  char *copy = AllocateOrDie(length + MaxTextSize, "UnableToAllocateString");
  std::memcpy(copy, text, length + 1);
  ReleaseMemory(destination);
  *destination = copy;
  return true;
}

bool ConcatenateString(char **destination, const char *text)
{
  if (text == nullptr)
    return true;
  if (*destination == nullptr)
  {
    *destination = AllocateString(text);
    return true;
  }
  const std::size_t have = std::strlen(*destination);
  const std::size_t add = std::strlen(text);
  char *joined = AllocateOrDie(have + add + MaxTextSize, "UnableToConcatenateString");
  std::memcpy(joined, *destination, have);
  // The extra byte brings the terminator along: "ab" and "cd" copy 2 bytes, then 3. Both texts are
  // read before the old block is released, so text may point into *destination.
  std::memcpy(joined + have, text, add + 1);
  ReleaseMemory(destination);
  *destination = joined;
  return true;
}

std::string EscapeMarkup(std::string_view text, bool apostrophe)
{
  std::string out;
  // One pass over the source, so the ampersands of inserted entities are not escaped again: "<"
  // gives "&lt;", not "&amp;lt;".
  for (const char c : text)
    switch (c)
    {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += apostrophe ? "&apos;" : "'";
      break;
    default:
      out += c;
    }
  return out;
}

char *EscapeString(const char *text, char character)
{
  if (text == nullptr)
    return nullptr;
  std::string escaped;
  for (const char *p = text; *p != '\0'; p++)
  {
    // A single test covers both cases, so passing a backslash as character still puts only one in
    // front of each.
    if (*p == '\\' || *p == character)
      escaped += '\\';
    escaped += *p;
  }
  return NewString(escaped, "UnableToEscapeString");
}

bool SubstituteString(char **text, const char *search, const char *replace)
{
  if (text == nullptr || *text == nullptr || search == nullptr || *search == '\0')
    return false;
  const std::size_t search_length = std::strlen(search);
  const char *p = std::strstr(*text, search);
  if (p == nullptr)
    return false;
  std::string result;
  const char *rest = *text;
  // Matches are taken left to right without overlap: replacing "aa" by "b" in "aaa" gives "ba". A
  // null replace deletes each match.
  for (; p != nullptr; p = std::strstr(rest, search))
  {
    result.append(rest, p);
    if (replace != nullptr)
      result += replace;
    rest = p + search_length;
  }
  result += rest;
  char *replaced = AllocateOrDie(result.size() + MaxTextSize, "UnableToAllocateString");
  std::memcpy(replaced, result.c_str(), result.size() + 1);
  // Released only after result is complete, because p and rest point into the old text until then.
  ReleaseMemory(text);
  *text = replaced;
  return true;
}

void FormatString(char *buffer, const char *format, ...)
{
  va_list operands;
  va_start(operands, format);
  std::vsnprintf(buffer, MaxTextSize, format, operands);
  va_end(operands);
}

void FormatSize(SignedSize size, char *buffer)
{
  static const char *const units[] = {"", "kb", "mb", "gb", "tb"};
  double length = static_cast<double>(size);
  int divisions = 0;
  // The strict comparison keeps exactly 1024 in the smaller unit, so 1048576 prints as "1024.0kb".
  // Negative sizes are never divided.
  for (; length > 1024.0; divisions++)
    length /= 1024.0;
  std::snprintf(buffer, MaxTextSize, "%.1f%s", length, divisions <= 4 ? units[divisions] : "");
}

void Strip(char *text)
{
  if (text == nullptr)
    return;
  const std::size_t length = std::strlen(text);
  if (length <= 1)
    return;
  const char *first = text;
  while (*first != '\0' && IsSpace(*first))
    first++;
  // Quotes are dropped after the outer white space, so white space inside them stays, and the two
  // ends need not use the same quote character.
  if (*first == '"' || *first == '\'')
    first++;
  const char *last = text + length - 1;
  while (last >= first && IsSpace(*last))
    last--;
  if (last >= first && (*last == '"' || *last == '\''))
    last--;
  // For a text of white space only, first has reached the terminator and last is before it, so
  // nothing is kept.
  const std::size_t kept = last >= first ? static_cast<std::size_t>(last - first + 1) : 0;
  // Source and target overlap in the same buffer, which memcpy does not allow.
  std::memmove(text, first, kept);
  text[kept] = '\0';
}

void LocaleLower(char *text)
{
  // tolower is defined only for unsigned char values and EOF, hence the cast. The result follows
  // the current C locale, unlike Fold.
  for (char *p = text; p != nullptr && *p != '\0'; p++)
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

void LocaleUpper(char *text)
{
  for (char *p = text; p != nullptr && *p != '\0'; p++)
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

std::size_t MultilineCensus(const char *text)
{
  if (text == nullptr)
    return 0;
  std::size_t lines = 1;
  for (const char *p = text; *p != '\0'; p++)
    if (*p == '\n')
      lines++;
  return lines;
}

double StringToDoubleInterval(const char *text, double interval)
{
  if (text == nullptr)
    return 0.0;
  char *rest = nullptr;
  const double value = ReadNumber(text, &rest);
  // The sign may stand anywhere after the number: both "50%" and "50 %" with interval 200 give
  // 100.
  if (std::strchr(rest, '%') != nullptr)
    return value * interval * 0.01;
  return value;
}

int LocaleCompare(const char *a, const char *b)
{
  // Tested before b, so two null texts give -1, not 0.
  if (a == nullptr)
    return -1;
  if (b == nullptr)
    return 1;
  for (;; a++, b++)
  {
    const int difference = Fold(*a) - Fold(*b);
    // With no difference, a NUL in a means b ends here too, as only NUL folds to 0; neither text
    // is read past its end.
    if (difference != 0 || *a == '\0')
      return difference;
  }
}

int LocaleNCompare(const char *a, const char *b, std::size_t n)
{
  if (a == nullptr)
    return -1;
  if (b == nullptr)
    return 1;
  // With n zero the loop is skipped and two non-null texts count as equal.
  for (; n != 0; n--, a++, b++)
  {
    const int difference = Fold(*a) - Fold(*b);
    if (difference != 0 || *a == '\0')
      return difference;
  }
  return 0;
}

int CompareFileNames(const void *a, const void *b)
{
  // qsort passes the addresses of the array entries, so each is dereferenced once to reach its
  // text.
  return LocaleCompare(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

const char *SetClientName(const char *name)
{
  if (name != nullptr && *name != '\0')
    std::snprintf(client_name, MaxTextSize, "%.2052s", name);
  return client_name;
}

const char *SetClientPath(const char *path)
{
  if (path != nullptr && *path != '\0')
    std::snprintf(client_path, MaxTextSize, "%.2052s", path);
  return client_path;
}

StringAllocationFailure SetStringAllocationFailure(StringAllocationFailure failure)
{
  // Swapped in one step; the caller can hand the returned handler back later to restore it.
  return allocation_failure.exchange(failure);
}
