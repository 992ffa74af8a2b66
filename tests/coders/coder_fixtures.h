// Shared fixtures of the coder tests: generated images, pixel comparison,
// pixel digests, temporary files and calls of a decoder on bytes or files.
#ifndef TESTS_CODERS_CODER_FIXTURES_H
#define TESTS_CODERS_CODER_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "quarle/quarle.h"

namespace coder_fixtures
{
using Decoder = Image *(*)(const ImageInfo *, ExceptionInfo *);
using Encoder = bool (*)(const ImageInfo *, Image *);

// KindName uses these values as positions in its table, so the order here and there must stay the
// same.
enum class Kind
{
  Pseudo,
  PseudoMatte,
  Direct,
  DirectMatte,
  CMYK,
  CMYKMatte
};

inline const char *KindName(Kind kind)
{
  static const char *names[] = {"Pseudo",      "PseudoMatte", "Direct",
                                "DirectMatte", "CMYK",        "CMYKMatte"};
  return names[static_cast<int>(kind)];
}

// An image of the kind whose samples vary with x, y and seed (runs included,
// so that run-length coding has something to do).
inline Image *MakeImage(Kind kind, unsigned long columns, unsigned long rows, unsigned seed = 0)
{
  Image *image = AllocateImage(nullptr);
  image->columns = columns;
  image->rows = rows;
  const bool pseudo = kind == Kind::Pseudo || kind == Kind::PseudoMatte;
  const bool cmyk = kind == Kind::CMYK || kind == Kind::CMYKMatte;
  image->matte = kind == Kind::PseudoMatte || kind == Kind::DirectMatte || kind == Kind::CMYKMatte;
  if (cmyk)
    image->colorspace = CMYKColorspace;
  if (pseudo)
  {
    // EXPECT and not ASSERT, here and below, because the ASSERT macros return without a value and
    // this function has to return an image.
    EXPECT_TRUE(AllocateImageColormap(image, 16));
    // Entry 3 with seed 0 holds 48, 210 and 111. Opacity is 0 in every entry, so matte values are
    // set per pixel below.
    for (unsigned i = 0; i < 16; i++)
      image->colormap[i] =
          PixelPacket{static_cast<Quantum>(i * 16 + seed), static_cast<Quantum>(255 - i * 15),
                      static_cast<Quantum>((i * 37 + seed) & 0xff), 0};
  }
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), columns, 1);
    EXPECT_NE(q, nullptr);
    if (q == nullptr)
      break;
    // Asked for after SetImagePixels, since the indexes belong to the row which that call
    // selected.
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < columns; x++)
    {
      // Runs of four equal pixels along each row; row 1 is one long run.
      const unsigned v = static_cast<unsigned>((y == 1 ? 0 : (x / 4) * 7) + y * 13 + seed * 29);
      if (pseudo)
      {
        // For x 9, y 2 and seed 1, v is 14 + 26 + 29 = 69, so the index is 5; with matte the
        // opacity is 759 & 0xff = 247.
        const IndexPacket index = static_cast<IndexPacket>(v % 16);
        indexes[x] = index;
        q[x] = image->colormap[index];
        if (image->matte)
          q[x].opacity = static_cast<Quantum>((v * 11) & 0xff);
      }
      else
      {
        q[x] = PixelPacket{static_cast<Quantum>(v & 0xff), static_cast<Quantum>((v * 3) & 0xff),
                           static_cast<Quantum>((v * 5) & 0xff), 0};
        // A CMYK pixel has a fourth colour sample, kept in opacity, so this is filled even without
        // matte.
        if (image->matte || cmyk)
          q[x].opacity = static_cast<Quantum>((v * 11) & 0xff);
        // With opacity taken by the colour sample, the matte values go into the indexes; a v of 69
        // gives 1173 & 0xff = 149. Without matte they are zeroed.
        if (cmyk && indexes != nullptr)
          indexes[x] = image->matte ? static_cast<IndexPacket>((v * 17) & 0xff) : 0;
      }
    }
    // Stores the row; this has to come before the next SetImagePixels selects another one.
    EXPECT_TRUE(SyncImagePixels(image));
  }
  return image;
}

// A list of count frames of the kind, each with its own samples.
inline Image *MakeList(Kind kind, unsigned long columns, unsigned long rows, unsigned count)
{
  Image *list = NewImageList();
  for (unsigned i = 0; i < count; i++)
  {
    // The frame number as seed adds 29 to v per frame, so a coder that swaps or repeats
    // neighbouring frames shows up in the pixels.
    Image *frame = MakeImage(kind, columns, rows, i);
    frame->scene = i;
    AppendImageToList(&list, frame);
  }
  return list;
}

// Every pixel (and index, where the image keeps them) of two frames is equal.
inline ::testing::AssertionResult SamePixels(const Image *a, const Image *b)
{
  if (a->columns != b->columns || a->rows != b->rows)
    return ::testing::AssertionFailure()
           << "size " << a->columns << "x" << a->rows << " vs " << b->columns << "x" << b->rows;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Only a decides whether indexes count. The storage class of b is not compared, but when a has
  // indexes and b has none, that is reported as a difference.
  const bool indexes =
      a->storage_class == PseudoClass || (a->colorspace == CMYKColorspace && a->matte);
  for (unsigned long y = 0; y < a->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(a, 0, static_cast<long>(y), a->columns, 1, &exception);
    // The row of a is copied before b is asked for its own, so the comparison does not rest on a's
    // pointers staying valid.
    std::vector<PixelPacket> row(p, p + a->columns);
    std::vector<IndexPacket> row_indexes;
    if (indexes && GetIndexes(a) != nullptr)
      row_indexes.assign(GetIndexes(a), GetIndexes(a) + a->columns);
    const PixelPacket *q =
        AcquireImagePixels(b, 0, static_cast<long>(y), b->columns, 1, &exception);
    const IndexPacket *q_indexes = GetIndexes(b);
    for (unsigned long x = 0; x < a->columns; x++)
    {
      // Compares the four members at once, so opacity counts even in images without matte.
      if (std::memcmp(&row[x], &q[x], sizeof(PixelPacket)) != 0)
        return ::testing::AssertionFailure()
               << "pixel " << x << "," << y << ": (" << int(row[x].red) << "," << int(row[x].green)
               << "," << int(row[x].blue) << "," << int(row[x].opacity) << ") vs (" << int(q[x].red)
               << "," << int(q[x].green) << "," << int(q[x].blue) << "," << int(q[x].opacity)
               << ")";
      if (!row_indexes.empty() && (q_indexes == nullptr || row_indexes[x] != q_indexes[x]))
        return ::testing::AssertionFailure() << "index " << x << "," << y;
    }
  }
  return ::testing::AssertionSuccess();
}

// SHA-256 of every pixel row (red, green, blue, opacity per pixel) as 64 hex digits.
inline std::string PixelDigest(const Image *image)
{
  SignatureInfo signature;
  InitializeSignatureInfo(&signature);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Neither the size nor the indexes enter the digest: an 8x2 and a 4x4 image with the same
  // sequence of pixels give the same text.
  std::vector<unsigned char> row(4 * image->columns);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &exception);
    for (unsigned long x = 0; x < image->columns; x++)
    {
      row[4 * x] = p[x].red;
      row[4 * x + 1] = p[x].green;
      row[4 * x + 2] = p[x].blue;
      row[4 * x + 3] = p[x].opacity;
    }
    UpdateSignature(&signature, row.data(), row.size());
  }
  FinalizeSignature(&signature);
  // Room for eight words of eight digits and the closing null. Each snprintf writes nine bytes,
  // and its null is overwritten by the next word.
  char text[65];
  for (int i = 0; i < 8; i++)
    std::snprintf(text + 8 * i, 9, "%08x", signature.digest[i]);
  return text;
}

// A unique path under the test temporary folder, removed with the object.
class TempPath
{
public:
  // The process id keeps test programs running at the same time apart, and the counter keeps the
  // objects of one process apart. The file itself is not created here.
  explicit TempPath(const std::string &suffix = "")
  {
    static int counter = 0;
    path_ = ::testing::TempDir() + "coder_" + std::to_string(getpid()) + "_" +
            std::to_string(counter++) + suffix;
  }
  ~TempPath() { std::remove(path_.c_str()); }
  const char *c_str() const { return path_.c_str(); }
  const std::string &str() const { return path_; }

private:
  std::string path_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadFile(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::string &bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Options that name a file, with the given format tag.
struct Options
{
  // Owned by the object: cloned in the constructor and freed in the destructor, so the pointer
  // must not be kept beyond it.
  ImageInfo *info;
  Options(const std::string &path, const char *format)
  {
    info = CloneImageInfo(nullptr);
    std::snprintf(info->filename, MaxTextSize, "%s", path.c_str());
    std::snprintf(info->format, MaxTextSize, "%s", format);
  }
  ~Options() { DestroyImageInfo(info); }
};

// Writes a list with an encoder to a file; the answer of the encoder.
inline bool EncodeToFile(Encoder encoder, Image *images, const std::string &path,
                         const char *format, void (*adjust)(ImageInfo *) = nullptr)
{
  Options options(path, format);
  // Runs after the name and tag are set, so it can override them. As a plain function pointer it
  // accepts a lambda only without captures.
  if (adjust != nullptr)
    adjust(options.info);
  for (Image *p = images; p != nullptr; p = p->next)
  {
    std::snprintf(p->filename, MaxTextSize, "%s", path.c_str());
    std::snprintf(p->format, MaxTextSize, "%s", format);
  }
  return encoder(options.info, images);
}

// Decodes bytes held in memory; the exception record receives the reasons.
inline Image *DecodeBytes(Decoder decoder, const std::string &bytes, const char *format,
                          ExceptionInfo *exception, void (*adjust)(ImageInfo *) = nullptr)
{
  Options options("memory", format);
  // The bytes are not copied: they stay in the caller's string, which has to live until the
  // decoder returns. The cast is needed because data() is const here.
  options.info->blob = const_cast<char *>(bytes.data());
  options.info->length = bytes.size();
  if (adjust != nullptr)
    adjust(options.info);
  return decoder(options.info, exception);
}

inline Image *DecodeFile(Decoder decoder, const std::string &path, const char *format,
                         ExceptionInfo *exception)
{
  Options options(path, format);
  return decoder(options.info, exception);
}

// An exception record freed with the object.
struct Exception
{
  ExceptionInfo info;
  Exception() { InitializeExceptionInfo(&info); }
  ~Exception() { DestroyExceptionInfo(&info); }
  ExceptionInfo *get() { return &info; }
  // Gives an empty text when no reason is set, since a std::string cannot be built from a null
  // pointer.
  std::string reason() const { return info.reason != nullptr ? info.reason : ""; }
};
} // namespace coder_fixtures

#endif
