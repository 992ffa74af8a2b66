// SHA-256 (FIPS 180-2) message digests, written out here.
#include "quarle/digest.h"

#include <cstring>

#include "quarle/base_types.h"

namespace
{
// The first 32 bits of the fractional parts of the cube roots of the first 64
// primes.
constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Rotates right. The count n must lie between 1 and 31, since a shift by 32 is undefined for a
// 32-bit value; the calls here use 2 to 25.
inline uint32_t Rotate(uint32_t x, unsigned int n)
{
  return (x >> n) | (x << (32 - n));
}
} // namespace

// Has to run before the first UpdateSignature of each message, because the digest words, the bit
// count and the block offset all carry over from call to call.
void InitializeSignatureInfo(SignatureInfo *signature_info)
{
  // The first 32 bits of the fractional parts of the square roots of the
  // first 8 primes.
  static constexpr uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(signature_info->digest, initial, sizeof(initial));
  signature_info->low_order = 0;
  signature_info->high_order = 0;
  signature_info->offset = 0;
  signature_info->big_endian_words = true;
  std::memset(signature_info->message, 0, sizeof(signature_info->message));
  signature_info->signature = QuarleSignature;
}

// Mixes the 64 bytes in message into the digest words. It does not look at offset or change it, so
// the callers make sure the block is full and reset the offset themselves.
void TransformSignature(SignatureInfo *signature_info)
{
  uint32_t w[64];
  const unsigned char *p = signature_info->message;
  // Words are put together from bytes, high byte first, so the result does not depend on the
  // machine's byte order: 61 62 63 80 becomes 0x61626380.
  for (int i = 0; i < 16; i++, p += 4)
    w[i] = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
  // The 16 message words are stretched to 64, each from four earlier ones. w[16], for instance, is
  // made from w[0], w[1], w[9] and w[14], so the loop must run upwards.
  for (int i = 16; i < 64; i++)
  {
    const uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on copies, as the old digest words are needed again at the end.
  uint32_t a = signature_info->digest[0], b = signature_info->digest[1],
           c = signature_info->digest[2], d = signature_info->digest[3],
           e = signature_info->digest[4], f = signature_info->digest[5],
           g = signature_info->digest[6], h = signature_info->digest[7];
  for (int i = 0; i < 64; i++)
  {
    const uint32_t t1 = h + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) +
                        round_constants[i] + w[i];
    const uint32_t t2 =
        (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The values move down one place, starting from h. In another order a value would be
    // overwritten before it was passed on.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The results are added to the old words instead of replacing them, which links each block to
  // those before it. The sums wrap at 32 bits, as the algorithm requires.
  signature_info->digest[0] += a;
  signature_info->digest[1] += b;
  signature_info->digest[2] += c;
  signature_info->digest[3] += d;
  signature_info->digest[4] += e;
  signature_info->digest[5] += f;
  signature_info->digest[6] += g;
  signature_info->digest[7] += h;
}

void UpdateSignature(SignatureInfo *signature_info, const unsigned char *message,
                     std::size_t length)
{
  // The bit count is kept in two 32-bit words; lengths wrap at 2^64 bits as
  // the algorithm defines.
  const uint64_t bits =
      (static_cast<uint64_t>(signature_info->high_order) << 32 | signature_info->low_order) +
      (static_cast<uint64_t>(length) << 3);
  // A carry moves into the high word: a low word of 0xfffffff8 plus one byte (8 bits) gives low 0
  // and high 1.
  signature_info->low_order = static_cast<uint32_t>(bits);
  signature_info->high_order = static_cast<uint32_t>(bits >> 32);
  // Input may arrive in pieces of any size, and an incomplete block waits in message for the next
  // call. With offset 60 and 10 new bytes, 4 complete the block, it is transformed, and the other
  // 6 start the next one at offset 6.
  while (length != 0)
  {
    std::size_t n = sizeof(signature_info->message) - signature_info->offset;
    if (n > length)
      n = length;
    std::memcpy(signature_info->message + signature_info->offset, message, n);
    signature_info->offset += n;
    message += n;
    length -= n;
    // A full block is transformed at once, so offset is below 64 whenever this method returns.
    // FinalizeSignature relies on that for its first padding byte.
    if (signature_info->offset == sizeof(signature_info->message))
    {
      TransformSignature(signature_info);
      signature_info->offset = 0;
    }
  }
}

// Pads and transforms what is left, after which the digest words hold the result. The padding is
// written straight into the block and not through UpdateSignature, so it does not add to the bit
// count. Another message needs InitializeSignatureInfo first.
void FinalizeSignature(SignatureInfo *signature_info)
{
  const uint32_t low = signature_info->low_order;
  const uint32_t high = signature_info->high_order;
  unsigned char *block = signature_info->message;
  std::size_t offset = signature_info->offset;
  block[offset++] = 0x80;
  // The length needs the last 8 bytes of a block: when they are taken, pad
  // this block out and start another.
  if (offset > 56)
  {
    // With 55 bytes waiting, the marker makes 56 and the length still fits. With 56 it makes 57,
    // so this extra block is needed.
    std::memset(block + offset, 0, 64 - offset);
    TransformSignature(signature_info);
    offset = 0;
  }
  std::memset(block + offset, 0, 56 - offset);
  // The bit count goes in high byte first, high word before low word. A 3-byte message has 24
  // bits, so byte 63 is 0x18 and the seven before it are zero.
  for (int i = 0; i < 4; i++)
  {
    block[56 + i] = static_cast<unsigned char>(high >> (24 - 8 * i));
    block[60 + i] = static_cast<unsigned char>(low >> (24 - 8 * i));
  }
  TransformSignature(signature_info);
  signature_info->offset = 0;
}
