// Base64 of RFC 4648: the standard alphabet with '=' padding.
#include "quarle/base64.h"

#include <cstring>

#include "quarle/memory.h"
#include "quarle/base_types.h"
#include "quarle/utility_private.h"

using detail::IsSpace;

namespace
{
// Converts between bytes and base64 text, three bytes to four characters. The encoder packs whole
// triples and then pads the rest. The decoder looks up each character here and carries the
// leftover bits from one to the next, releasing its buffer if the text is invalid. Both give the
// caller a new buffer to release, and set the length to 0 until they succeed.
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

char *Base64Encode(const unsigned char *data, std::size_t length, std::size_t *encoded_length)
{
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  *encoded_length = 0;
  std::size_t size;
  // Four characters for each started triple plus the NUL: 5 bytes need 2 * 4 + 1 = 9.
  if (!CheckedMultiply(length / 3 + 1, 4, &size) || !CheckedAdd(size, 1, &size))
    return nullptr;
  char *encoded = static_cast<char *>(AcquireMemory(size));
  if (encoded == nullptr)
    return nullptr;
  std::size_t k = 0;
  std::size_t i = 0;
  for (; i + 2 < length; i += 3)
  {
    // The 24 bits are cut into four sixes: 1, 2, 3 gives 0, 16, 8, 3, which is "AQID".
    encoded[k++] = alphabet[data[i] >> 2];
    encoded[k++] = alphabet[((data[i] & 0x03) << 4) | (data[i + 1] >> 4)];
    encoded[k++] = alphabet[((data[i + 1] & 0x0f) << 2) | (data[i + 2] >> 6)];
    encoded[k++] = alphabet[data[i + 2] & 0x3f];
  }
  // One byte left gives two characters and "==", two give three and "=": a single 1 becomes
  // "AQ==".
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
  // The extra 3 bytes take an unfinished last group, and give an empty text a buffer of its own.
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
    // The first character of a group only fills carry; each later one completes a byte.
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
  // Without padding the text must end on a full group: "AQ" fails, "AQ==" gives 1.
  if (padded)
  {
    // One character holds only 6 bits, too few for a byte.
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
