// The words of the files tests write by hand, in either byte order: as text
// to join with +, appended to a byte buffer, or written over bytes already
// there. BE puts the most significant byte first, LE the least significant.
// A buffer is a std::string or a vector of unsigned char (Bytes).
#ifndef TESTS_COMMON_BYTE_WORDS_H
#define TESTS_COMMON_BYTE_WORDS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace byte_words
{
// The low size bytes of value in the byte order.
inline std::string Word(std::uint32_t value, int size, bool little)
{
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (int i = 0; i < size; i++)
    bytes[static_cast<std::size_t>(little ? i : size - 1 - i)] =
        static_cast<char>(value >> (8 * i));
  return bytes;
}

inline std::string BE16(std::uint32_t value)
{
  return Word(value, 2, false);
}
inline std::string BE32(std::uint32_t value)
{
  return Word(value, 4, false);
}
inline std::string LE16(std::uint32_t value)
{
  return Word(value, 2, true);
}
inline std::string LE32(std::uint32_t value)
{
  return Word(value, 4, true);
}

// Appends the word of size bytes to the end of out, in the byte order.
template <typename Buffer> void PutWord(Buffer &out, std::uint32_t value, int size, bool little)
{
  const std::string word = Word(value, size, little);
  out.insert(out.end(), word.begin(), word.end());
}

// Appends the word to the end of out.
template <typename Buffer> void PutBE16(Buffer &out, std::uint32_t value)
{
  PutWord(out, value, 2, false);
}
template <typename Buffer> void PutBE32(Buffer &out, std::uint32_t value)
{
  PutWord(out, value, 4, false);
}
template <typename Buffer> void PutLE16(Buffer &out, std::uint32_t value)
{
  PutWord(out, value, 2, true);
}
template <typename Buffer> void PutLE32(Buffer &out, std::uint32_t value)
{
  PutWord(out, value, 4, true);
}

// Writes the word over the bytes of out from offset at on.
template <typename Buffer> void SetWord(Buffer &out, std::size_t at, const std::string &word)
{
  for (std::size_t i = 0; i < word.size(); i++)
    out[at + i] = static_cast<typename Buffer::value_type>(word[i]);
}
template <typename Buffer> void SetBE16(Buffer &out, std::size_t at, std::uint32_t value)
{
  SetWord(out, at, BE16(value));
}
} // namespace byte_words

#endif
