// SHA-256 message digests.
#ifndef QUARLE_DIGEST_H
#define QUARLE_DIGEST_H

#include <cstddef>
#include <cstdint>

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

#endif
