// SHA-256 message digests and the pixel signature of an image.
#ifndef QUARLE_SIGNATURE_H
#define QUARLE_SIGNATURE_H

#include <cstddef>
#include <cstdint>

struct Image;

// The SHA-256 state: after FinalizeSignature the eight state words are the
// digest, most significant word first.
struct SignatureInfo
{
  uint32_t digest[8];
  uint32_t low_order, high_order; // message length in bits
  std::size_t offset;             // bytes waiting in message
  bool big_endian_words;          // the block is read as big-endian words
  unsigned char message[64];
  unsigned long signature;
};

// The standard initial state of an empty message.
void InitializeSignatureInfo(SignatureInfo *signature_info);
// Appends length bytes to the message.
void UpdateSignature(SignatureInfo *signature_info, const unsigned char *message,
                     std::size_t length);
// Pads the message and appends its length; the state words are then the digest.
void FinalizeSignature(SignatureInfo *signature_info);
// One compression of the full 64-byte block into the state words.
void TransformSignature(SignatureInfo *signature_info);

// Digests the pixels of the image and stores the 64 hexadecimal digits as its
// "signature" attribute. Returns true; false (with the reason in the image's
// exception record) when the row buffer cannot be allocated.
[[nodiscard]] bool SignatureImage(Image *image);

#endif
