// SHA-256 digests compared with the system's sha256sum on generated inputs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/handles.h"
#include "quarle/attribute.h"
#include "quarle/cache.h"
#include "quarle/image.h"
#include "quarle/signature.h"
#include "tests/common/pixel_fixture.h"

namespace
{
// Checks the digest code at two levels: raw bytes, then whole images. Byte tests push generated
// data through initialize, update and finalize in pieces of several sizes, and compare the hex
// text with what the sha256sum program prints for a temporary file of the same bytes. Image tests
// build one-row images and compare their signature with the digest of a hand-written byte
// sequence, so they rest on the byte tests being right. The last test asks for a row too wide to
// process and expects an error and no stored signature.
std::string HexDigest(const SignatureInfo &info)
{
  // Room for 64 hex digits and a terminator. Each word prints 8 digits and a null that the next
  // word overwrites; the last null lands at index 64.
  char text[65];
  for (int i = 0; i < 8; i++)
    std::snprintf(text + 8 * i, 9, "%08x", static_cast<unsigned int>(info.digest[i]));
  return text;
}

// Digests data fed in pieces of the given size (0: all at once).
std::string Digest(const std::vector<unsigned char> &data, std::size_t piece)
{
  SignatureInfo info;
  InitializeSignatureInfo(&info);
  // A piece of 0 needs its own branch, since the loop would never advance. Otherwise the last
  // piece is cut short: 65 bytes by 7 gives nine full pieces and one of 2.
  if (piece == 0)
    UpdateSignature(&info, data.data(), data.size());
  else
    for (std::size_t i = 0; i < data.size(); i += piece)
      UpdateSignature(&info, data.data() + i, std::min(piece, data.size() - i));
  FinalizeSignature(&info);
  return HexDigest(info);
}

std::string SystemDigest(const std::vector<unsigned char> &data)
{
  // mkstemp writes the chosen name into this array, so it must be modifiable.
  char path[] = "/tmp/signature-test-XXXXXX";
  const int file = mkstemp(path);
  if (file < 0)
    return "mkstemp failed";
  // Empty data skips the write and leaves an empty file to digest; a short write counts as
  // failure.
  const bool written =
      data.empty() || write(file, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(file);
  // Failures come back as text in place of a digest, so the comparison fails and shows the reason.
  std::string answer = written ? "" : "write failed";
  if (written)
  {
    const std::string command = std::string("sha256sum ") + path;
    if (FILE *pipe = popen(command.c_str(), "r"))
    {
      char line[256] = "";
      if (std::fgets(line, sizeof(line), pipe) != nullptr)
        answer.assign(line, 64);
      pclose(pipe);
    }
  }
  unlink(path);
  return answer;
}

std::vector<unsigned char> Generated(std::size_t length, unsigned int seed)
{
  std::vector<unsigned char> data(length);
  uint32_t state = seed;
  for (unsigned char &byte : data)
  {
    // Unsigned arithmetic wraps, so the same seed repeats the same bytes. Seed 1 gives state
    // 1015568748, whose top byte is 60.
    state = state * 1664525U + 1013904223U;
    byte = static_cast<unsigned char>(state >> 24);
  }
  return data;
}

TEST(Signature, MatchesSha256sum)
{
  // Lengths around the padding boundaries (55, 56, 64 bytes) and one over 1 MB.
  const std::size_t lengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 1000, 1536 * 1024 + 7};
  for (std::size_t length : lengths)
  {
    SCOPED_TRACE(length);
    const std::vector<unsigned char> data = Generated(length, static_cast<unsigned int>(length));
    const std::string expected = SystemDigest(data);
    EXPECT_EQ(Digest(data, 0), expected);
    // Pieces of 7 straddle the 64-byte blocks, so leftover bytes must carry over between updates;
    // pieces of 64 fill a block exactly.
    EXPECT_EQ(Digest(data, 7), expected);
    EXPECT_EQ(Digest(data, 64), expected);
  }
}

TEST(Signature, KnownDigests)
{
  const std::string abc = "abc";
  EXPECT_EQ(Digest({abc.begin(), abc.end()}, 0),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The pixel bytes of one opaque red pixel.
  std::vector<unsigned char> red(16, 0);
  for (int i = 0; i < 4; i++)
    red[i] = 0xff;
  EXPECT_EQ(Digest(red, 0), "231f5cecc61699ca90f5e9acdbc4c47552f66daeb7ef55327cb7574cda9f29e5");
}
// A one-row image of the given pixels (and indexes, for CMYK).
Image *RowImage(const std::vector<PixelPacket> &pixels, ColorspaceType colorspace, bool matte,
                const std::vector<IndexPacket> &indexes = {})
{
  Image *image = AllocateImage(nullptr);
  image->columns = pixels.size();
  image->rows = 1;
  image->colorspace = colorspace;
  image->matte = matte;
  // The size must be set before this call, which asks for the whole row.
  PixelPacket *q = SetImagePixels(image, 0, 0, image->columns, 1);
  EXPECT_NE(q, nullptr);
  for (std::size_t i = 0; i < pixels.size(); i++)
    q[i] = pixels[i];
  if (IndexPacket *index = GetIndexes(image))
    for (std::size_t i = 0; i < indexes.size(); i++)
      index[i] = indexes[i];
  EXPECT_TRUE(SyncImagePixels(image));
  return image;
}

// Each sample as four equal bytes.
std::vector<unsigned char> Groups(std::initializer_list<unsigned char> samples)
{
  std::vector<unsigned char> bytes;
  for (unsigned char s : samples)
    bytes.insert(bytes.end(), 4, s);
  return bytes;
}

TEST(SignatureImage, DigestsPixelGroups)
{
  // PixelPacket holds blue, green, red, opacity.
  const PixelPacket red = {0, 0, 255, 0};
  ImagePtr image(RowImage({red}, RGBColorspace, false));
  EXPECT_EQ(fixture::Signature(image.get()),
            "231f5cecc61699ca90f5e9acdbc4c47552f66daeb7ef55327cb7574cda9f29e5");
  // A second signature replaces the first rather than adding to it.
  EXPECT_EQ(fixture::Signature(image.get()).size(), 64U);
  image.reset();

  // With a matte channel the opacity joins; CMYK adds black and its alpha.
  const PixelPacket pixel = {3, 2, 1, 4};
  ImagePtr matte(RowImage({pixel, pixel}, RGBColorspace, true));
  // Stored as blue 3, green 2, red 1, the samples are digested red first, then opacity, pixel
  // after pixel.
  std::vector<unsigned char> bytes = Groups({1, 2, 3, 4, 1, 2, 3, 4});
  EXPECT_EQ(fixture::Signature(matte.get()), Digest(bytes, 0));
  matte.reset();
  ImagePtr cmyk(RowImage({pixel}, CMYKColorspace, true, {9}));
  EXPECT_EQ(fixture::Signature(cmyk.get()), Digest(Groups({1, 2, 3, 4, 9}), 0));
  cmyk.reset();
  // Same pixel and index as before, but without matte the fifth group is zero instead of 9.
  ImagePtr cmyk_opaque(RowImage({pixel}, CMYKColorspace, false, {9}));
  EXPECT_EQ(fixture::Signature(cmyk_opaque.get()), Digest(Groups({1, 2, 3, 4, 0}), 0));
}

TEST(SignatureImage, EqualPixelsEqualSignatures)
{
  const std::vector<PixelPacket> pixels = {{10, 20, 30, 40}, {50, 60, 70, 80}};
  ImagePtr a(RowImage(pixels, RGBColorspace, false));
  ImagePtr b(RowImage(pixels, RGBColorspace, false));
  std::strcpy(a->filename, "one.png");
  std::strcpy(b->filename, "two.gif");
  EXPECT_EQ(fixture::Signature(a.get()), fixture::Signature(b.get()));
  // Only the matte flag differs from the first image, which brings in the opacities 40 and 80.
  ImagePtr c(RowImage(pixels, RGBColorspace, true));
  EXPECT_NE(fixture::Signature(a.get()), fixture::Signature(c.get()));
  a.reset();
  b.reset();
}

TEST(SignatureImage, RowBufferTooLargeIsRefused)
{
  ImagePtr image(AllocateImage(nullptr));
  // At 16 digested bytes a pixel, this width times 16 exceeds what an unsigned long holds.
  image->columns = ~0UL / 10;
  image->rows = 1;
  EXPECT_FALSE(SignatureImage(image.get()));
  EXPECT_EQ(image->exception.severity, ResourceLimitError);
  EXPECT_STREQ(image->exception.description, "UnableToComputeImageSignature");
  EXPECT_EQ(GetImageAttribute(image.get(), "signature"), nullptr);
}
} // namespace
