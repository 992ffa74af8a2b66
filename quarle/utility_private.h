// Helpers shared by the text modules (utility, token, path, base64); not part
// of the library's interface.
#ifndef QUARLE_UTILITY_PRIVATE_H
#define QUARLE_UTILITY_PRIVATE_H

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace detail
{
inline bool IsSpace(char c)
{
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// size bytes of heap memory; running out takes the fatal path with tag.
char *AllocateOrDie(std::size_t size, const char *tag);
// A new exactly sized heap copy of a working string.
char *NewString(const std::string &text, const char *tag);
// A new null-terminated array holding copies of the texts.
char **NewStringArray(const std::vector<std::string> &texts, const char *tag);
// strtod in the "C" locale, whatever the caller's locale is.
double ReadNumber(const char *text, char **end);
} // namespace detail

#endif
