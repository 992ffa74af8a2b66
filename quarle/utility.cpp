// Text handling: heap strings, comparison, tokenisers, patterns, Base64 and
// file names.
#include "quarle/utility.h"

#include <algorithm>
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

#include "quarle/error.h"
#include "quarle/handles.h"
#include "quarle/log.h"
#include "quarle/memory.h"
#include "quarle/resource.h"
#include "platform/platform.h"

namespace
{
char client_name[MaxTextSize] = "Quarle";
char client_path[MaxTextSize] = "";

detail::GlobSubimageCheck glob_subimage_check = nullptr;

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

inline bool IsSpace(char c)
{
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

[[noreturn]] void AllocationFailed(const char *tag)
{
  QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", tag);
  // A replacement fatal hook must not return; if one does, stop here rather
  // than write through a null pointer.
  std::abort();
}

char *AllocateOrDie(std::size_t size, const char *tag)
{
  char *text = static_cast<char *>(AcquireMemory(size));
  if (text == nullptr)
    AllocationFailed(tag);
  return text;
}

// A new exactly sized heap copy of a working string.
char *NewString(const std::string &text, const char *tag)
{
  char *copy = AllocateOrDie(text.size() + 1, tag);
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// A new null-terminated array holding copies of the texts.
char **NewStringArray(const std::vector<std::string> &texts, const char *tag)
{
  std::size_t size;
  if (!CheckedMultiply(texts.size() + 1, sizeof(char *), &size))
    AllocationFailed(tag);
  char **array = reinterpret_cast<char **>(AllocateOrDie(size, tag));
  for (std::size_t i = 0; i < texts.size(); i++)
    array[i] = NewString(texts[i], tag);
  array[texts.size()] = nullptr;
  return array;
}

// Numbers are read in the "C" locale whatever the caller's locale is, so a
// decimal point is always '.'.
locale_t NumericLocale()
{
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

double ReadNumber(const char *text, char **end)
{
  return strtod_l(text, end, NumericLocale());
}

// Reads one token from p into token and answers the position after it.
const char *ReadToken(const char *p, std::string &token)
{
  token.clear();
  while (*p != '\0' && IsSpace(*p))
    p++;
  if (*p == '\0')
    return p;
  const char c = *p;
  if (c == '"' || c == '\'' || c == '{')
  {
    const char close = c == '{' ? '}' : c;
    for (p++; *p != '\0' && *p != close; p++)
    {
      if (*p == '\\' && (p[1] == close || p[1] == '\\'))
      {
        token += *++p;
        continue;
      }
      token += *p;
      if (*p == '\\' && p[1] != '\0')
        token += *++p;
    }
    if (*p == close)
      p++;
  }
  else
  {
    char *after = nullptr;
    (void)ReadNumber(p, &after);
    if (after != p)
    {
      token.assign(p, static_cast<const char *>(after));
      p = after;
      if (*p == '%')
        token += *p++;
    }
    else if (std::isalpha(static_cast<unsigned char>(c)) || c == '\\' || c == '#' || c == '<')
    {
      // A name: up to white space or '=' that no backslash protects; a '('
      // carries it through the matching ')' so that rgb(1, 2, 3) stays whole.
      const char *first = p;
      while (*p != '\0')
      {
        if (p != first && (IsSpace(*p) || *p == '=') && p[-1] != '\\')
          break;
        token += *p;
        if (*p++ != '(')
          continue;
        while (*p != '\0' && !(*p == ')' && p[-1] != '\\'))
          token += *p++;
        if (*p == ')')
          token += *p++;
      }
    }
    else
      token += *p++;
  }
  if (LocaleNCompare(token.c_str(), "url(#", 5) == 0)
    token = token.size() > 5 ? token.substr(5, token.size() - 6) : std::string();
  return p;
}

inline bool InSet(const char *set, char c)
{
  return set != nullptr && c != '\0' && std::strchr(set, c) != nullptr;
}

// Matches the part of a pattern from pi up to its next '*' (or its end)
// against text from position t. Answers the text position after the match, or
// -1; *stop receives the pattern position where the part ended.
long MatchSegment(const char *text, std::size_t n, std::size_t t, const char *pattern,
                  std::size_t pi, std::size_t *stop)
{
  while (pattern[pi] != '\0' && pattern[pi] != '*')
  {
    const char c = pattern[pi];
    // Once the text is used up only '{' (and '*') can still match.
    if (t == n && c != '{')
      return -1;
    switch (c)
    {
    case '?':
      t++, pi++;
      break;
    case '[':
    {
      bool matched = false;
      const signed char subject = static_cast<signed char>(text[t]);
      for (pi++; pattern[pi] != '\0' && pattern[pi] != ']';)
      {
        if (pattern[pi] == '\\' && pattern[pi + 1] != '\0')
          pi++;
        const signed char low = static_cast<signed char>(pattern[pi++]);
        signed char high = low;
        if (pattern[pi] == '-' && pattern[pi + 1] != '\0' && pattern[pi + 1] != ']')
        {
          pi++;
          if (pattern[pi] == '\\' && pattern[pi + 1] != '\0')
            pi++;
          high = static_cast<signed char>(pattern[pi++]);
        }
        if (subject >= low && subject <= high)
          matched = true;
      }
      if (pattern[pi] != ']' || !matched)
        return -1;
      pi++, t++;
      break;
    }
    case '{':
    {
      // Alternatives up to the closing '}'; the first one that shows no
      // difference (as far as the text goes) wins, without retrying others.
      std::size_t close = pi + 1;
      while (pattern[close] != '\0' && pattern[close] != '}')
        close += (pattern[close] == '\\' && pattern[close + 1] != '\0') ? 2 : 1;
      if (pattern[close] != '}')
        return -1;
      std::size_t q = pi + 1;
      long matched_to = -1;
      while (matched_to < 0 && q <= close)
      {
        std::size_t k = t;
        bool differs = false;
        for (; q < close && pattern[q] != ','; q++)
        {
          if (pattern[q] == '\\' && q + 1 < close)
            q++;
          if (differs || k == n)
            continue;
          if (text[k] != pattern[q])
            differs = true;
          else
            k++;
        }
        if (!differs)
          matched_to = static_cast<long>(k);
        q++;
      }
      if (matched_to < 0)
        return -1;
      t = static_cast<std::size_t>(matched_to);
      pi = close + 1;
      break;
    }
    case '\\':
      // The backslash and the character after it are passed over.
      pi += pattern[pi + 1] != '\0' ? 2 : 1;
      break;
    default:
      if (text[t] != c)
        return -1;
      t++, pi++;
      break;
    }
  }
  *stop = pi;
  return static_cast<long>(t);
}

// Joins a folder and a name with one '/'.
std::string JoinPath(const std::string &folder, const std::string &name)
{
  if (folder.empty() || folder.back() == '/')
    return folder + name;
  return folder + "/" + name;
}

std::string CurrentFolder()
{
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr)
  {
    if (errno != ERANGE || buffer.size() > (1u << 20))
      return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

int Base64Value(char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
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

char *EscapeString(const char *text, char character)
{
  if (text == nullptr)
    return nullptr;
  std::string escaped;
  for (const char *p = text; *p != '\0'; p++)
  {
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

void FormatSize(QuarleSizeType size, char *buffer)
{
  static const char *const units[] = {"", "kb", "mb", "gb", "tb"};
  double length = static_cast<double>(size);
  int divisions = 0;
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
  if (*first == '"' || *first == '\'')
    first++;
  const char *last = text + length - 1;
  while (last >= first && IsSpace(*last))
    last--;
  if (last >= first && (*last == '"' || *last == '\''))
    last--;
  const std::size_t kept = last >= first ? static_cast<std::size_t>(last - first + 1) : 0;
  std::memmove(text, first, kept);
  text[kept] = '\0';
}

void LocaleLower(char *text)
{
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
  if (std::strchr(rest, '%') != nullptr)
    return value * interval * 0.01;
  return value;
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

int CompareFileNames(const void *a, const void *b)
{
  return LocaleCompare(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void GetToken(const char *start, const char **end, char *token, std::size_t token_size)
{
  std::string text;
  const char *after = start;
  if (start != nullptr)
    after = ReadToken(start, text);
  if (token != nullptr && token_size != 0)
  {
    const std::size_t length = std::min(text.size(), token_size - 1);
    std::memcpy(token, text.data(), length);
    token[length] = '\0';
  }
  if (end != nullptr)
    *end = after;
}

std::string GetToken(const char *start, const char **end)
{
  std::string text;
  const char *after = start;
  if (start != nullptr)
    after = ReadToken(start, text);
  if (end != nullptr)
    *end = after;
  return text;
}

int Tokenizer(TokenizerState *state, unsigned int flag, char *token, std::size_t max_length,
              const char *line, const char *white, const char *breaks, const char *quote,
              char escape, char *breaker, int *next, char *quoted)
{
  enum
  {
    InWhite = 0,
    InToken = 1,
    InQuote = 2,
    AfterToken = 3
  };
  *breaker = '\0';
  *quoted = '\0';
  if (line[*next] == '\0')
    return 1;
  state->state = InWhite;
  state->flag = flag;
  state->quote = '\0';
  state->offset = 0;
  auto store = [&](char c)
  {
    if (state->offset + 1 >= max_length)
      return;
    if (state->state != InQuote)
    {
      if ((state->flag & 3) == 1)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      else if ((state->flag & 3) == 2)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    token[state->offset++] = c;
  };
  for (;;)
  {
    const char c = line[*next];
    if (c == '\0')
      break;
    if (InSet(breaks, c))
    {
      (*next)++;
      if (state->state == InQuote)
      {
        store(c);
        continue;
      }
      *breaker = c;
      break;
    }
    if (InSet(quote, c))
    {
      if (state->state == InWhite)
      {
        state->state = InQuote;
        state->quote = c;
        *quoted = 1;
        (*next)++;
        continue;
      }
      if (state->state == InQuote)
      {
        (*next)++;
        if (c == state->quote)
          state->state = AfterToken;
        else
          store(c);
        continue;
      }
      *breaker = c;
      break;
    }
    if (InSet(white, c))
    {
      (*next)++;
      if (state->state == InToken)
        state->state = AfterToken;
      else if (state->state == InQuote)
        store(c);
      continue;
    }
    if (c == escape)
    {
      if (line[*next + 1] == '\0')
      {
        store(c);
        (*next)++;
        break;
      }
      if (state->state == AfterToken)
        break;
      if (state->state == InWhite)
        state->state = InToken;
      store(line[*next + 1]);
      *next += 2;
      continue;
    }
    if (state->state == AfterToken)
      break;
    if (state->state == InWhite)
      state->state = InToken;
    store(c);
    (*next)++;
  }
  if (max_length != 0)
    token[state->offset] = '\0';
  return 0;
}

char **StringToArgv(const char *text, int *count)
{
  std::vector<std::string> words;
  words.emplace_back("quarle");
  for (const char *p = text != nullptr ? text : ""; *p != '\0';)
  {
    while (*p != '\0' && IsSpace(*p))
      p++;
    if (*p == '\0')
      break;
    const char *q;
    if (*p == '"')
    {
      // Stored without its quotes.
      for (q = p + 1; *q != '\0' && *q != '"'; q++)
        ;
      words.emplace_back(p + 1, q);
    }
    else if (*p == '\'')
    {
      // Stored with both quotes.
      for (q = p + 1; *q != '\0' && *q != '\''; q++)
        ;
      if (*q == '\'')
        q++;
      words.emplace_back(p, q);
    }
    else
    {
      for (q = p; *q != '\0' && !IsSpace(*q); q++)
        ;
      words.emplace_back(p, q);
    }
    // After a quoted word the rest up to the next white space is passed over.
    while (*q != '\0' && !IsSpace(*q))
      q++;
    p = q;
  }
  char **vector = NewStringArray(words, "UnableToConvertStringToARGV");
  // Entry 0 keeps room to grow, as every library string does.
  char *name = AllocateString(vector[0]);
  ReleaseMemory(&vector[0]);
  vector[0] = name;
  *count = static_cast<int>(words.size());
  return vector;
}

char **StringToList(const char *text)
{
  if (text == nullptr)
    return nullptr;
  bool binary = false;
  for (const char *p = text; *p != '\0' && !binary; p++)
  {
    const unsigned char c = static_cast<unsigned char>(*p);
    binary = c < 0x20 && !std::isspace(c);
  }
  std::vector<std::string> lines;
  if (!binary)
  {
    const std::size_t count = MultilineCensus(text);
    const char *p = text;
    for (std::size_t i = 0; i < count; i++)
    {
      const char *q = p;
      while (*q != '\0' && *q != '\r' && *q != '\n')
        q++;
      lines.emplace_back(p, q);
      if (*q == '\r' && q[1] != '\0')
        q++; // the line end of a CRLF pair (or whatever follows the CR)
      p = *q != '\0' ? q + 1 : q;
    }
  }
  else
  {
    const std::size_t length = std::strlen(text);
    for (std::size_t offset = 0; offset <= length; offset += 20)
    {
      const std::size_t have = std::min<std::size_t>(20, length - offset);
      char cell[32];
      std::snprintf(cell, sizeof(cell), "0x%08lx: ", static_cast<unsigned long>(offset));
      std::string line = cell;
      for (std::size_t j = 0; j < 20; j++)
      {
        if (j < have)
        {
          std::snprintf(cell, sizeof(cell), "%02x",
                        static_cast<unsigned int>(static_cast<unsigned char>(text[offset + j])));
          line += cell;
        }
        else
          line += "  ";
        if (j % 4 == 3)
          line += ' ';
      }
      line += ' ';
      for (std::size_t j = 0; j < have; j++)
      {
        const unsigned char c = static_cast<unsigned char>(text[offset + j]);
        line += (std::isalnum(c) || std::ispunct(c) || c == ' ') ? static_cast<char>(c) : '-';
      }
      lines.push_back(line);
    }
  }
  return NewStringArray(lines, "UnableToConvertText");
}

bool GlobExpression(const char *text, const char *pattern)
{
  if (pattern == nullptr || *pattern == '\0' || LocaleCompare(pattern, "*") == 0)
    return true;
  if (text == nullptr)
    text = "";
  if (glob_subimage_check != nullptr && std::strchr(pattern, '[') != nullptr &&
      glob_subimage_check(text, pattern))
    return false;
  // The text positions reachable so far are tracked as a set, one pattern
  // part at a time, so the work stays within (text length + 1) x pattern
  // length however many '*' the pattern holds.
  const std::size_t n = std::strlen(text);
  std::vector<char> reachable(n + 1, 0), following(n + 1, 0);
  reachable[0] = 1;
  std::size_t pi = 0;
  for (;;)
  {
    if (pattern[pi] == '*')
    {
      while (pattern[pi] == '*')
        pi++;
      const auto first = std::find(reachable.begin(), reachable.end(), 1);
      std::fill(first, reachable.end(), 1);
      continue;
    }
    if (pattern[pi] == '\0')
      return reachable[n] != 0;
    std::fill(following.begin(), following.end(), 0);
    bool any = false;
    std::size_t stop = pi;
    for (std::size_t t = 0; t <= n; t++)
    {
      if (!reachable[t])
        continue;
      const long end = MatchSegment(text, n, t, pattern, pi, &stop);
      if (end >= 0)
        following[static_cast<std::size_t>(end)] = 1, any = true;
    }
    if (!any)
      return false;
    reachable.swap(following);
    pi = stop;
  }
}

bool IsGlob(const char *path)
{
  return path != nullptr && std::strpbrk(path, "*?{}[]") != nullptr;
}

void GetPathComponent(const char *path, PathType type, char *component)
{
  if (path == nullptr || *path == '\0')
  {
    component[0] = '\0';
    return;
  }
  std::string rest(path, strnlen(path, MaxTextSize - 1));
  std::string prefix;
  const std::size_t colon = rest.find(':');
  if (colon != std::string::npos && !IsAccessible(path))
  {
    prefix = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }
  const std::size_t separator = rest.rfind('/');
  const std::string tail = separator == std::string::npos ? rest : rest.substr(separator + 1);
  const std::size_t tail_dot = tail.rfind('.');
  std::string result;
  switch (type)
  {
  case PrefixPath:
    result = prefix;
    break;
  case RootPath:
    result = rest.substr(0, rest.rfind('.'));
    break;
  case HeadPath:
    if (separator != std::string::npos && separator != 0)
      result = rest.substr(0, separator);
    break;
  case TailPath:
    result = tail;
    break;
  case BasePath:
    result = (tail_dot == std::string::npos || tail_dot == 0) ? tail : tail.substr(0, tail_dot);
    break;
  case ExtensionPath:
    if (tail_dot != std::string::npos && tail_dot != 0)
      result = tail.substr(tail_dot + 1);
    break;
  }
  CopyFixedText(component, result);
}

void ExpandFilename(char *path)
{
  if (path == nullptr || path[0] != '~' || (path[1] != '\0' && path[1] != '/'))
    return;
  const char *home = std::getenv("HOME");
  std::string expanded = home != nullptr ? home : ".";
  expanded += path + 1;
  CopyFixedText(path, expanded);
}

bool ExpandFilenames(int *count, char ***vector)
{
  const int arguments = *count;
  char **const argv = *vector;
  // An argument this long cannot be a file name or an option the command
  // layer's fixed buffers hold.
  constexpr std::size_t kLongestArgument = 1025;
  for (int i = 1; i < arguments; i++)
    if (argv[i] != nullptr && std::strlen(argv[i]) > kLongestArgument)
    {
      QuarleError(OptionError, "TokenLengthExceedsLimit", argv[i]);
      return false;
    }
  std::vector<std::string> expanded;
  for (int i = 0; i < arguments; i++)
  {
    const char *argument = argv[i] != nullptr ? argv[i] : "";
    if (i != 0 && LocaleCompare(argument, "+profile") == 0)
    {
      expanded.emplace_back(argument);
      if (i + 1 < arguments)
        expanded.emplace_back(argv[++i] != nullptr ? argv[i] : "");
      continue;
    }
    if (i == 0 || *argument == '"' || *argument == '\'' || !IsGlob(argument))
    {
      expanded.emplace_back(argument);
      continue;
    }
    char prefix[MaxTextSize], head[MaxTextSize], tail[MaxTextSize];
    GetPathComponent(argument, PrefixPath, prefix);
    if (LocaleCompare(prefix, "VID") == 0)
    {
      expanded.emplace_back(argument);
      continue;
    }
    GetPathComponent(argument, HeadPath, head);
    ExpandFilename(head);
    GetPathComponent(argument, TailPath, tail);
    std::string folder = head;
    if (folder.empty())
    {
      // A pattern directly under the root has an empty head, yet names "/".
      const char *name = argument + (*prefix != '\0' ? std::strlen(prefix) + 1 : 0);
      folder = *name == '/' ? "/" : CurrentFolder();
    }
    int listed = 0;
    char **files = ListFiles(folder.c_str(), tail, &listed);
    if (files == nullptr)
    {
      expanded.emplace_back(argument);
      continue;
    }
    std::vector<std::string> matches;
    bool any_file = false;
    for (int j = 0; j < listed; j++)
    {
      const std::size_t length = std::strlen(files[j]);
      if (length != 0 && files[j][length - 1] == '/')
        continue;
      any_file = true;
      const std::string path = JoinPath(folder, files[j]);
      if (IsAccessible(path.c_str()))
        matches.push_back(*prefix != '\0' ? std::string(prefix) + ":" + path : path);
    }
    for (int j = 0; j < listed; j++)
      ReleaseMemory(&files[j]);
    ReleaseMemory(&files);
    if (!any_file)
      expanded.emplace_back(argument);
    else
      expanded.insert(expanded.end(), matches.begin(), matches.end());
  }
  char **result = NewStringArray(expanded, "UnableToExpandFilenames");
  *count = static_cast<int>(expanded.size());
  *vector = result;
  return true;
}

char **ListFiles(const char *folder, const char *pattern, int *count)
{
  *count = 0;
  if (folder == nullptr || *folder == '\0')
    return nullptr;
  DirectoryInfo *directory = OpenDirectory(folder);
  if (directory == nullptr)
    return nullptr;
  std::vector<std::string> names;
  for (const char *name = ReadDirectory(directory); name != nullptr;
       name = ReadDirectory(directory))
  {
    if (*name == '.')
      continue;
    if (IsDirectory(JoinPath(folder, name).c_str()) > 0)
      names.push_back(std::string(name) + "/");
    else if (GlobExpression(name, pattern))
      names.emplace_back(name);
  }
  CloseDirectory(directory);
  std::size_t size;
  if (!CheckedMultiply(names.size() + 1, sizeof(char *), &size))
    return nullptr;
  char **list = reinterpret_cast<char **>(AllocateOrDie(size, "UnableToListFiles"));
  for (std::size_t i = 0; i < names.size(); i++)
    list[i] = AllocateString(names[i].c_str());
  list[names.size()] = nullptr;
  std::qsort(list, names.size(), sizeof(char *), CompareFileNames);
  *count = static_cast<int>(names.size());
  return list;
}

bool IsAccessible(const char *path)
{
  if (path == nullptr || *path == '\0')
    return false;
  struct stat attributes;
  const bool accessible = stat(path, &attributes) == 0 && S_ISREG(attributes.st_mode);
  if (IsEventLogged(ConfigureEvent))
    LogEvent(ConfigureEvent, __FILE__, "unknown", __LINE__, "%.1024s [%.1024s]", path,
             GetErrnoText(errno));
  return accessible;
}

int IsDirectory(const char *path)
{
  if (path == nullptr || *path == '\0')
    return 0;
  struct stat attributes;
  if (stat(path, &attributes) != 0)
    return -1;
  return S_ISDIR(attributes.st_mode) ? 1 : 0;
}

void AppendImageFormat(const char *format, char *filename)
{
  if (format == nullptr || *format == '\0' || filename == nullptr || *filename == '\0')
    return;
  if (std::strcmp(filename, "-") == 0)
  {
    std::snprintf(filename, MaxTextSize, "%.1024s:%.1024s", format, "-");
    return;
  }
  char root[MaxTextSize];
  GetPathComponent(filename, RootPath, root);
  CopyFixedText(filename, std::string(root) + "." + format);
}

bool CreateTemporaryFileName(char *path)
{
  const int file = AcquireTemporaryFileDescriptor(path);
  if (file == -1)
    return false;
  close(file);
  return true;
}

bool GetExecutionPath(char *path)
{
  return GetExecutablePath(path);
}

char *Base64Encode(const unsigned char *data, std::size_t length, std::size_t *encoded_length)
{
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  *encoded_length = 0;
  std::size_t size;
  if (!CheckedMultiply(length / 3 + 1, 4, &size) || !CheckedAdd(size, 1, &size))
    return nullptr;
  char *encoded = static_cast<char *>(AcquireMemory(size));
  if (encoded == nullptr)
    return nullptr;
  std::size_t k = 0;
  std::size_t i = 0;
  for (; i + 2 < length; i += 3)
  {
    encoded[k++] = alphabet[data[i] >> 2];
    encoded[k++] = alphabet[((data[i] & 0x03) << 4) | (data[i + 1] >> 4)];
    encoded[k++] = alphabet[((data[i + 1] & 0x0f) << 2) | (data[i + 2] >> 6)];
    encoded[k++] = alphabet[data[i + 2] & 0x3f];
  }
  if (i < length)
  {
    const unsigned int second = i + 1 < length ? data[i + 1] : 0;
    encoded[k++] = alphabet[data[i] >> 2];
    encoded[k++] = alphabet[((data[i] & 0x03) << 4) | (second >> 4)];
    encoded[k++] = i + 1 < length ? alphabet[(second & 0x0f) << 2] : '=';
    encoded[k++] = '=';
  }
  encoded[k] = '\0';
  *encoded_length = k;
  return encoded;
}

unsigned char *Base64Decode(const char *text, std::size_t *decoded_length)
{
  *decoded_length = 0;
  if (text == nullptr)
    return nullptr;
  const std::size_t length = std::strlen(text);
  unsigned char *decoded = static_cast<unsigned char *>(AcquireMemory(length / 4 * 3 + 3));
  if (decoded == nullptr)
    return nullptr;
  std::size_t k = 0;
  int group = 0;          // characters of the current group of four seen so far
  unsigned int carry = 0; // bits of the last character not yet in a byte
  const char *p = text;
  bool padded = false;
  auto fail = [&]() -> unsigned char *
  {
    ReleaseMemory(&decoded);
    return nullptr;
  };
  for (; *p != '\0'; p++)
  {
    if (IsSpace(*p))
      continue;
    if (*p == '=')
    {
      padded = true;
      break;
    }
    const int value = Base64Value(*p);
    if (value < 0)
      return fail();
    switch (group)
    {
    case 0:
      carry = static_cast<unsigned int>(value) << 2;
      break;
    case 1:
      decoded[k++] = static_cast<unsigned char>(carry | (value >> 4));
      carry = (static_cast<unsigned int>(value) & 0x0f) << 4;
      break;
    case 2:
      decoded[k++] = static_cast<unsigned char>(carry | (value >> 2));
      carry = (static_cast<unsigned int>(value) & 0x03) << 6;
      break;
    default:
      decoded[k++] = static_cast<unsigned char>(carry | value);
      carry = 0;
      break;
    }
    group = (group + 1) & 3;
  }
  if (padded)
  {
    if (group < 2)
      return fail();
    p++;
    if (group == 2)
    {
      // A second '=' must follow, white space allowed between.
      while (*p != '\0' && IsSpace(*p))
        p++;
      if (*p != '=')
        return fail();
      p++;
    }
    while (*p != '\0' && IsSpace(*p))
      p++;
    // Only white space after the padding, and no stray bits in the last character.
    if (*p != '\0' || (carry & 0xff) != 0)
      return fail();
  }
  else if (group != 0)
    return fail();
  *decoded_length = k;
  return decoded;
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

void detail::SetGlobSubimageCheck(GlobSubimageCheck check)
{
  glob_subimage_check = check;
}
