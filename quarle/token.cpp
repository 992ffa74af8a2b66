// Tokenisers: the configuration and QVG token reader, the configurable
// tokeniser, argument vectors and line lists.
#include "quarle/token.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/memory.h"
#include "quarle/utility.h"
#include "quarle/utility_private.h"

using detail::IsSpace;
using detail::NewStringArray;
using detail::ReadNumber;

namespace
{
// Reads one token from p into token and answers the position after it; a
// token read as a number (with or without a following '%') sets *numeric and
// leaves its value in *number, when they are not null.
const char *ReadToken(const char *p, std::string &token, bool *numeric = nullptr,
                      double *number = nullptr)
{
  token.clear();
  while (*p != '\0' && IsSpace(*p))
    p++;
  if (*p == '\0')
    return p;
  const char c = *p;
  if (c == '"' || c == '\'' || c == '{')
  {
    // Braces are not counted for depth: the first '}' without a backslash ends the token, so {a{b}
    // reads as a{b.
    const char close = c == '{' ? '}' : c;
    for (p++; *p != '\0' && *p != close; p++)
    {
      // Only a backslash before the closing character or another backslash is dropped. Other pairs
      // are copied whole below, so \n inside quotes stays as two characters for the caller.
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
    const double value = ReadNumber(p, &after);
    if (after != p)
    {
      if (numeric != nullptr && number != nullptr)
      {
        *numeric = true;
        *number = value;
      }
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
        // The test against first also keeps p[-1] inside the token on the first pass.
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
  // A url(#abc) token is 9 characters long; substr(5, 3) drops the "url(#" and the last character
  // and leaves abc. The size test keeps a bare "url(#" from wrapping the unsigned subtraction 5 -
  // 6.
  if (LocaleNCompare(token.c_str(), "url(#", 5) == 0)
    token = token.size() > 5 ? token.substr(5, token.size() - 6) : std::string();
  return p;
}

// strchr also finds the terminating null, so a null character must be ruled out first. A null set
// counts as empty.
inline bool InSet(const char *set, char c)
{
  return set != nullptr && c != '\0' && std::strchr(set, c) != nullptr;
}

} // namespace

void GetToken(const char *start, const char **end, char *token, std::size_t token_size)
{
  std::string text;
  const char *after = start;
  if (start != nullptr)
    after = ReadToken(start, text);
  if (token != nullptr && token_size != 0)
  {
    // One byte is kept for the terminator, which is why a token_size of zero has to be turned away
    // above.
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

std::string detail::GetNumberToken(const char *start, const char **end, bool *numeric,
                                   double *number)
{
  std::string text;
  const char *after = start;
  *numeric = false;
  if (start != nullptr)
    after = ReadToken(start, text, numeric, number);
  if (end != nullptr)
    *end = after;
  return text;
}

// Runs a small state machine over line from *next. The tests go in a fixed order (breaks, quote,
// white, escape), so a character in two sets takes the role tested first. *next and *breaker carry
// the result: a break character is consumed, while a character that belongs to the next token is
// left in place for the next call.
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
  // On this return token and state are left as they were, so a caller must check the answer before
  // using them.
  if (line[*next] == '\0')
    return 1;
  state->state = InWhite;
  state->flag = flag;
  state->quote = '\0';
  state->offset = 0;
  auto store = [&](char c)
  {
    // Characters that do not fit are dropped while the scan goes on, so *next still ends up past
    // the whole token. Written as offset + 1, the test also holds for a max_length of zero.
    if (state->offset + 1 >= max_length)
      return;
    if (state->state != InQuote)
    {
      // Only the low two bits choose the case, and quoted text keeps its own.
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
      // Inside quotes a break character is plain text.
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
        // Only the character that opened the quote closes it, so "it's" in double quotes yields
        // it's even when both kinds are in the set.
        if (c == state->quote)
          state->state = AfterToken;
        else
          store(c);
        continue;
      }
      *breaker = c;
      // A quote character that touches or follows a token ends it without being consumed, so the
      // next call opens the quote.
      break;
    }
    if (InSet(white, c))
    {
      (*next)++;
      // White space after a token is consumed before stopping, so that a break behind it belongs
      // to this token. With ',' as a break, "a , b" gives a, breaker ',' and *next at 3.
      if (state->state == InToken)
        state->state = AfterToken;
      else if (state->state == InQuote)
        store(c);
      continue;
    }
    if (c == escape)
    {
      // An escape with nothing after it stands for itself; reading a pair here would move *next
      // past the terminator.
      if (line[*next + 1] == '\0')
      {
        store(c);
        (*next)++;
        break;
      }
      // The escape begins the next token, so it is left unread.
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
  // The store lambda stops at max_length - 1 characters, so the terminator has room.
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
  // One control byte below 0x20 that is not white space turns the whole text into a dump. Bytes of
  // 0x80 and above do not, so accented text still lists as lines.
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
      // At the end of the text p stays on the terminator, so a further counted line comes out
      // empty instead of reading on.
      p = *q != '\0' ? q + 1 : q;
    }
  }
  else
  {
    const std::size_t length = std::strlen(text);
    for (std::size_t offset = 0; offset <= length; offset += 20)
    {
      // A text of 25 bytes gives rows at offsets 0 and 20; the second has 5 bytes, and blanks fill
      // the other 15 hex places so that the character column lines up.
      const std::size_t have = std::min<std::size_t>(20, length - offset);
      char cell[32];
      std::snprintf(cell, sizeof(cell), "0x%08lx: ", static_cast<unsigned long>(offset));
      std::string line = cell;
      for (std::size_t j = 0; j < 20; j++)
      {
        if (j < have)
        {
          // Without the unsigned char cast a byte of 0xff could be sign-extended and print as
          // ffffffff instead of ff.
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
