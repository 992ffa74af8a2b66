// Text handling: heap strings, comparison, tokenisers, patterns, file names.
#include "quarle/utility.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "quarle/error.h"
#include "quarle/memory.h"

namespace
{
char client_name[MaxTextSize] = "Quarle";
char client_path[MaxTextSize] = "";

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
    for (int i = 0xC6; i <= 0xDA; i++)
      map[i] = static_cast<unsigned char>(i + 0x20);
  }
};
constexpr FoldTable fold_table;

inline int Fold(char c)
{
  return fold_table.map[static_cast<unsigned char>(c)];
}

char *AllocateOrDie(std::size_t size, const char *tag)
{
  char *text = static_cast<char *>(AcquireMemory(size));
  if (text == nullptr)
    QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", tag);
  return text;
}
} // namespace

char *AcquireString(const char *text)
{
  const std::size_t length = text == nullptr ? 0 : std::strlen(text);
  char *copy = AllocateOrDie(length + 1, "UnableToAcquireString");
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
  std::memcpy(joined + have, text, add + 1);
  ReleaseMemory(destination);
  *destination = joined;
  return true;
}

void FormatString(char *buffer, const char *format, ...)
{
  va_list operands;
  va_start(operands, format);
  std::vsnprintf(buffer, MaxTextSize, format, operands);
  va_end(operands);
}

int LocaleCompare(const char *a, const char *b)
{
  if (a == nullptr)
    return -1;
  if (b == nullptr)
    return 1;
  for (;; a++, b++)
  {
    const int difference = Fold(*a) - Fold(*b);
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
  for (; n != 0; n--, a++, b++)
  {
    const int difference = Fold(*a) - Fold(*b);
    if (difference != 0 || *a == '\0')
      return difference;
  }
  return 0;
}

const char *GetClientName()
{
  return client_name;
}

const char *SetClientName(const char *name)
{
  if (name != nullptr && *name != '\0')
    std::snprintf(client_name, MaxTextSize, "%.2052s", name);
  return client_name;
}

const char *GetClientPath()
{
  return client_path;
}

const char *SetClientPath(const char *path)
{
  if (path != nullptr && *path != '\0')
    std::snprintf(client_path, MaxTextSize, "%.2052s", path);
  return client_path;
}
