// Definitions every module of the library shares: text sizes, the record
// signature, size types and overflow-checked arithmetic for sizes from input.
#ifndef QUARLE_BASE_TYPES_H
#define QUARLE_BASE_TYPES_H

#include <cstddef>
#include <cstdint>

// Every fixed text buffer of the library holds 2052 characters and a NUL.
constexpr std::size_t MaxTextSize = 2053;

// Every record of the library carries this word once it is initialised.
constexpr unsigned long QuarleSignature = 0xabacadabUL;

// Sizes of memory, files and pixel counts.
using SignedSize = std::int64_t;

// Sample type of this build (8 bits per sample).
using Quantum = unsigned char;
constexpr unsigned int SampleDepth = 8;
constexpr Quantum MaxSample = 255;

// Overflow-checked arithmetic on sizes: each answers false when the true result
// does not fit, and leaves *result unspecified then.
inline bool CheckedMultiply(std::size_t a, std::size_t b, std::size_t *result)
{
  return !__builtin_mul_overflow(a, b, result);
}
inline bool CheckedMultiply(std::size_t a, std::size_t b, std::size_t c, std::size_t *result)
{
  std::size_t ab;
  return CheckedMultiply(a, b, &ab) && CheckedMultiply(ab, c, result);
}
inline bool CheckedAdd(std::size_t a, std::size_t b, std::size_t *result)
{
  return !__builtin_add_overflow(a, b, result);
}

// Rounds a real value to an 8-bit sample: 0 below 0, 255 above 255, else the
// integer part of value + 0.5.
inline Quantum RoundToQuantum(double value)
{
  if (!(value > 0.0))
    return 0;
  if (value >= 255.0)
    return 255;
  return static_cast<Quantum>(value + 0.5);
}

// The intensity of a pixel: the integer part of 0.299 r + 0.587 g + 0.114 b + 0.5.
template <typename Pixel> inline unsigned int PixelIntensityToQuantum(const Pixel &p)
{
  return static_cast<unsigned int>(0.299 * p.red + 0.587 * p.green + 0.114 * p.blue + 0.5);
}

#endif
