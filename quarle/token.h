// Tokenisers: the configuration and QVG token reader, the configurable
// tokeniser, argument vectors and line lists.
#ifndef QUARLE_TOKEN_H
#define QUARLE_TOKEN_H

#include <cstddef>
#include <string>

// State of one Tokenizer call.
struct TokenizerState
{
  int state;          // 0 white, 1 in token, 2 in quote, 3 after token
  unsigned int flag;  // case: 1 upper, 2 lower, other values none
  char quote;         // the quote character that opened the current quote
  std::size_t offset; // characters stored in the token so far
};

// Reads one token of a configuration or QVG text from start into token, which
// holds token_size bytes: a longer token is cut to fit, but *end (when end is
// not null) always moves past the whole token.
void GetToken(const char *start, const char **end, char *token, std::size_t token_size);
// The same, answering the whole token.
std::string GetToken(const char *start, const char **end);
namespace detail
{
// GetToken's token, and for a number token (digits, with or without a '%'
// after them) *numeric set and its value, read in the "C" locale, in *number:
// the text is read once.
std::string GetNumberToken(const char *start, const char **end, bool *numeric, double *number);
} // namespace detail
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

#endif
