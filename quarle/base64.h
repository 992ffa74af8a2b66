// Base64 of RFC 4648.
#ifndef QUARLE_BASE64_H
#define QUARLE_BASE64_H

#include <cstddef>

// Base64 of RFC 4648 (standard alphabet, '=' padding, no line breaks). Encode
// answers a new NUL-terminated text and its length; decode answers new bytes
// and their count, or null on invalid input.
char *Base64Encode(const unsigned char *data, std::size_t length, std::size_t *encoded_length);
unsigned char *Base64Decode(const char *text, std::size_t *decoded_length);

#endif
