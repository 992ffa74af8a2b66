// The shared fixtures of the coder tests: images made in memory, pixel
// comparison and digests, a private temporary folder, calls of a decoder or
// encoder on bytes and files (directly or through the format registry), the
// runners for tables of hostile inputs and for every cut of a file, and the
// codec libraries' own tools as oracles.
#ifndef TESTS_COMMON_CODER_FIXTURES_H
#define TESTS_COMMON_CODER_FIXTURES_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/pixel_fixture.h"

namespace coder_fixtures
{
using Decoder = Image *(*)(const ImageInfo *, ExceptionInfo *);
using Encoder = bool (*)(const ImageInfo *, Image *);

using fixture::Kind;
using fixture::KindName;
using fixture::MakeImage;
using fixture::PixelFunction;
using fixture::TestPattern;

// A list of count frames of the kind, frame i with seed i and scene i.
inline ImageListPtr MakeList(unsigned long columns, unsigned long rows, unsigned count,
                             Kind kind = Kind::Direct)
{
  Image *list = NewImageList();
  for (unsigned i = 0; i < count; i++)
  {
    Image *frame = MakeImage(columns, rows, {kind, i}).release();
    if (frame == nullptr)
      break;
    frame->scene = i;
    AppendImageToList(&list, frame);
  }
  return ImageListPtr(list);
}

// Every pixel (and index, where the image keeps them) of two frames is equal.
inline ::testing::AssertionResult SamePixels(const Image *a, const Image *b)
{
  if (a->columns != b->columns || a->rows != b->rows)
    return ::testing::AssertionFailure()
           << "size " << a->columns << "x" << a->rows << " vs " << b->columns << "x" << b->rows;
  ScopedException exception;
  const bool indexes =
      a->storage_class == PseudoClass || (a->colorspace == CMYKColorspace && a->matte);
  for (unsigned long y = 0; y < a->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(a, 0, static_cast<long>(y), a->columns, 1, exception.get());
    std::vector<PixelPacket> row(p, p + a->columns);
    std::vector<IndexPacket> row_indexes;
    if (indexes && GetIndexes(a) != nullptr)
      row_indexes.assign(GetIndexes(a), GetIndexes(a) + a->columns);
    const PixelPacket *q =
        AcquireImagePixels(b, 0, static_cast<long>(y), b->columns, 1, exception.get());
    const IndexPacket *q_indexes = GetIndexes(b);
    for (unsigned long x = 0; x < a->columns; x++)
    {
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
  ScopedException exception;
  std::vector<unsigned char> row(4 * image->columns);
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception.get());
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
  char text[65];
  for (int i = 0; i < 8; i++)
    std::snprintf(text + 8 * i, 9, "%08x", signature.digest[i]);
  return text;
}

// The bytes of a file or a buffer. A test may write them as text: a string
// (or a literal, up to its first zero byte) converts to its bytes.
struct Bytes : std::vector<unsigned char>
{
  using std::vector<unsigned char>::vector;
  Bytes() = default;
  Bytes(std::vector<unsigned char> bytes) : vector(std::move(bytes)) {}
  Bytes(std::string_view text) : vector(text.begin(), text.end()) {}
  Bytes(const std::string &text) : Bytes(std::string_view(text)) {}
  Bytes(const char *text) : Bytes(std::string_view(text)) {}

  // The bytes as text, to search or compare with text.
  std::string text() const { return std::string(begin(), end()); }
};

inline Bytes ReadBytes(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string &path, const Bytes &bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline ImageInfoPtr NewImageInfo()
{
  return ImageInfoPtr(CloneImageInfo(nullptr));
}

// Options that name a file, with the given format tag.
struct Options
{
  ImageInfo *info;
  Options(const std::string &path, const char *format)
  {
    info = CloneImageInfo(nullptr);
    CopyFixedText(info->filename, path);
    CopyFixedText(info->format, format);
  }
  ~Options() { DestroyImageInfo(info); }
};

// What Decode reads: bytes held in memory, text taken as its bytes, or the
// file of a path (InFile). Empty text is a buffer of no bytes; an empty vector
// is no buffer at all, so the decoder opens the file it names instead.
class DecodeInput
{
public:
  DecodeInput(const std::vector<unsigned char> &bytes) : bytes_(&bytes) {}
  DecodeInput(const std::string &text) : held_(text), bytes_(&held_), text_(true) {}
  DecodeInput(const DecodeInput &) = delete;
  DecodeInput &operator=(const DecodeInput &) = delete;

  // Null when the input is a file.
  const std::vector<unsigned char> *bytes() const { return bytes_; }
  const std::string &path() const { return path_; }
  bool text() const { return text_; }

private:
  friend DecodeInput InFile(std::string path);
  struct FileTag
  {
  };
  DecodeInput(FileTag, std::string path) : path_(std::move(path)) {}

  Bytes held_;
  const std::vector<unsigned char> *bytes_ = nullptr;
  std::string path_;
  bool text_ = false;
};

inline DecodeInput InFile(std::string path)
{
  return DecodeInput(DecodeInput::FileTag{}, std::move(path));
}

// Decodes the input as tag, with the decoder registered for tag or with the
// decoder given; the options can be adjusted first and the exception record
// receives the reasons.
inline ImageListPtr Decode(const char *tag, const DecodeInput &input, ExceptionInfo *exception,
                           const std::function<void(ImageInfo *)> &adjust = nullptr,
                           Decoder decoder = nullptr)
{
  ImageInfoPtr info = NewImageInfo();
  CopyFixedText(info->format, tag);
  if (const auto *bytes = input.bytes(); bytes != nullptr)
  {
    std::snprintf(info->filename, sizeof(info->filename), "%s:memory", tag);
    static unsigned char none = 0;
    info->blob =
        bytes->empty() && input.text() ? &none : const_cast<unsigned char *>(bytes->data());
    info->length = bytes->size();
  }
  else
    CopyFixedText(info->filename, input.path());
  if (adjust)
    adjust(info.get());
  if (decoder == nullptr)
  {
    const QuarleInfo *format = GetQuarleInfo(tag, exception);
    if (format == nullptr || format->decoder == nullptr)
      return nullptr;
    decoder = format->decoder;
  }
  return ImageListPtr(decoder(info.get(), exception));
}

// A hostile input, the reason its decoding must fail with and, where it is
// not the table's, the format tag it is read as.
struct HostileInput
{
  const char *name;
  Bytes bytes;
  const char *reason;
  const char *tag = nullptr;
};

// Decodes each input from memory with decoder, as tag unless the input names
// its own: no image may come back, and the exception record holds the input's
// reason (and the severity, unless it is UndefinedException).
inline void ExpectHostileInputsFail(Decoder decoder, const char *tag,
                                    std::span<const HostileInput> inputs,
                                    ExceptionType severity = UndefinedException)
{
  for (const HostileInput &input : inputs)
  {
    SCOPED_TRACE(input.name);
    ScopedException exception;
    ImageListPtr image = Decode(input.tag != nullptr ? input.tag : tag, input.bytes.text(),
                                exception.get(), nullptr, decoder);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(exception.reason(), input.reason);
    if (severity != UndefinedException)
    {
      EXPECT_EQ(exception.record.severity, severity);
    }
  }
}

// Which cuts of a file a truncation loop reads: every length from first up to
// dense_until, then every step-th, up to but not including the whole file.
struct TruncationCuts
{
  std::size_t first = 0;
  std::size_t dense_until = SIZE_MAX;
  std::size_t step = 1;
};

// Reads the cut of the given length into an image (null for none).
using CutReader = std::function<ImageListPtr(std::size_t length, ExceptionInfo *exception)>;
// Checks what one cut gave.
using CutCheck =
    std::function<void(std::size_t length, const Image *image, const ExceptionInfo &exception)>;

// The one loop over truncated files: reads each cut of a file of size bytes
// and hands the result to check. Without a check, a cut that gives no image
// must have recorded why; the sanitizers watch every read.
inline void ExpectCutsEndCleanly(std::size_t size, const CutReader &read,
                                 const CutCheck &check = nullptr, TruncationCuts cuts = {})
{
  for (std::size_t length = cuts.first; length < size;
       length += length < cuts.dense_until ? 1 : cuts.step)
  {
    SCOPED_TRACE(::testing::Message() << "cut at " << length << " of " << size);
    ScopedException exception;
    ImageListPtr image = read(length, exception.get());
    if (check)
      check(length, image.get(), exception.record);
    else if (image == nullptr)
    {
      EXPECT_NE(exception.record.severity, UndefinedException);
    }
  }
}

inline PixelPacket Rgb(int r, int g, int b, int opacity = 0)
{
  return PixelPacket{static_cast<Quantum>(b), static_cast<Quantum>(g), static_cast<Quantum>(r),
                     static_cast<Quantum>(opacity)};
}

// A smooth, photo-like test picture with some texture.
inline PixelPacket PhotoPixel(unsigned long x, unsigned long y)
{
  const unsigned long n = (x * 7919 + y * 104729) % 23;
  return Rgb(static_cast<int>((x * 3 + n) & 0xff), static_cast<int>((y * 2 + 40) & 0xff),
             static_cast<int>(((x + y) + 2 * n) & 0xff));
}

// A private temporary folder under the test temporary folder, removed with
// everything in it at scope end.
class TempDir
{
public:
  TempDir()
  {
    std::string pattern = ::testing::TempDir() + "coder_XXXXXX";
    const char *made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr) << "no temporary folder under " << ::testing::TempDir();
    // Without a folder of its own nothing is removed: never the shared one.
    if (made != nullptr)
      path_ = made;
  }
  ~TempDir()
  {
    std::error_code error;
    if (!path_.empty())
      std::filesystem::remove_all(path_, error);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // The path of name inside the folder.
  std::string File(const std::string &name) const
  {
    return (path_.empty() ? ::testing::TempDir() + "coder_none_" : path_ + "/") + name;
  }

private:
  std::string path_;
};

// Runs a shell command; true when it exits with status 0.
inline bool RunTool(const std::string &command)
{
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// Pillow's RGBA reading of a file's bytes (written into dir first), or empty
// when Pillow refuses them.
inline Bytes PillowReadRGBA(const TempDir &dir, const Bytes &file)
{
  WriteBytes(dir.File("pil.png"), file);
  if (!RunTool(
          "/usr/bin/python3 -c \"from PIL import Image; import sys; "
          "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
          dir.File("pil.png") + " " + dir.File("pil.rgba")))
    return {};
  return ReadBytes(dir.File("pil.rgba"));
}

// The plain file followed by its copies made by each compressor named
// ("gzip", "bzip2"), each beside it with the compressor's suffix: the names a
// test reads one after another to see that a compressed file meets the same
// checks. A copy the compressor could not make is a failure and left out.
inline std::vector<std::string> CompressedCopies(const std::string &plain,
                                                 std::initializer_list<const char *> compressors)
{
  std::vector<std::string> names{plain};
  for (const std::string compressor : compressors)
  {
    const std::string name = plain + (compressor == "bzip2" ? ".bz2" : ".gz");
    if (RunTool(compressor + " -c " + plain + " > " + name))
      names.push_back(name);
    else
      ADD_FAILURE() << compressor << " made no copy of " << plain;
  }
  return names;
}

// Reads the file by its name alone, the way a caller does (the format and any
// compression found from the name and the content).
inline ImageListPtr ReadNamed(const std::string &name, ExceptionInfo *exception)
{
  ImageInfoPtr info = NewImageInfo();
  CopyFixedText(info->filename, name);
  return ImageListPtr(ReadImage(info.get(), exception));
}

// Encodes images (a frame or a list) with the encoder of tag into the file
// path, every frame named by path and tag; the options can be adjusted first.
// Returns the encoder's answer.
inline bool EncodeToFile(const char *tag, Image *images, const std::string &path,
                         const std::function<void(ImageInfo *)> &adjust = nullptr)
{
  ImageInfoPtr info = NewImageInfo();
  CopyFixedText(info->format, tag);
  CopyFixedText(info->filename, path);
  for (Image *p = images; p != nullptr; p = p->next)
  {
    CopyFixedText(p->filename, path);
    CopyFixedText(p->format, tag);
  }
  if (adjust)
    adjust(info.get());
  const QuarleInfo *format = GetQuarleInfo(tag, ScopedException().get());
  if (format == nullptr || format->encoder == nullptr)
    return false;
  return format->encoder(info.get(), images);
}

// The pixel samples of an image as R, G, B (and A = 255 - opacity when alpha)
// bytes, row by row.
inline Bytes Samples(Image *image, bool alpha = false)
{
  Bytes out;
  ScopedException exception;
  for (unsigned long y = 0; y < image->rows; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, exception.get());
    if (p == nullptr)
      break;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      out.push_back(p[x].red);
      out.push_back(p[x].green);
      out.push_back(p[x].blue);
      if (alpha)
        out.push_back(static_cast<unsigned char>(MaxSample - p[x].opacity));
    }
  }
  return out;
}

// The raster of a binary PPM (P6) or PGM (P5) file of maxval 255 made by an
// oracle tool; gray rasters are widened to RGB triples.
inline Bytes PnmRaster(const Bytes &file, unsigned long *columns = nullptr,
                       unsigned long *rows = nullptr)
{
  if (file.size() < 2 || file[0] != 'P' || (file[1] != '5' && file[1] != '6'))
    return {};
  const bool gray = file[1] == '5';
  std::size_t i = 2;
  unsigned long values[3] = {0, 0, 0};
  for (unsigned long &value : values)
  {
    while (i < file.size() && (std::isspace(file[i]) || file[i] == '#'))
    {
      if (file[i] == '#')
        while (i < file.size() && file[i] != '\n')
          i++;
      else
        i++;
    }
    while (i < file.size() && std::isdigit(file[i]))
      value = value * 10 + (file[i++] - '0');
  }
  i++;
  if (columns != nullptr)
    *columns = values[0];
  if (rows != nullptr)
    *rows = values[1];
  Bytes raster;
  for (; i < file.size(); i++)
    for (int k = 0; k < (gray ? 3 : 1); k++)
      raster.push_back(file[i]);
  return raster;
}

// Offsets of the markers with the given code in a JPEG file (before the scan).
inline std::vector<std::size_t> FindJPEGMarkers(const Bytes &file, unsigned char code)
{
  std::vector<std::size_t> found;
  std::size_t i = 2;
  while (i + 4 <= file.size() && file[i] == 0xff)
  {
    const unsigned char marker = file[i + 1];
    if (marker == code)
      found.push_back(i);
    if (marker == 0xda)
      break;
    i += 2 + (static_cast<std::size_t>(file[i + 2]) << 8) + file[i + 3];
  }
  return found;
}

inline std::size_t MarkerLength(const Bytes &file, std::size_t offset)
{
  return ((static_cast<std::size_t>(file[offset + 2]) << 8) | file[offset + 3]) - 2;
}
// Sets a resource limit for one scope and puts the old one back.
class ScopedResourceLimit
{
public:
  ScopedResourceLimit(ResourceType type, unsigned long limit)
      : type_(type), saved_(GetQuarleResourceLimit(type))
  {
    SetQuarleResourceLimit(type, limit);
  }
  ~ScopedResourceLimit() { SetQuarleResourceLimit(type_, saved_); }
  ScopedResourceLimit(const ScopedResourceLimit &) = delete;
  ScopedResourceLimit &operator=(const ScopedResourceLimit &) = delete;

private:
  ResourceType type_;
  unsigned long saved_;
};

// Holds working memory (quarle/resource.h) for one scope so that only left
// bytes of its bound remain, for tests of what a decoder charges there; the
// bound is never below WorkingMemoryFloor, so a small memory limit alone
// cannot show it.
class ScopedWorkingMemoryLeft
{
public:
  explicit ScopedWorkingMemoryLeft(SignedSize left)
  {
    const SignedSize available = GetWorkingMemoryAvailable();
    held_ = available > left ? available - left : 0;
    (void)ChargeWorkingMemory(held_);
  }
  ~ScopedWorkingMemoryLeft() { ReleaseWorkingMemory(held_); }
  ScopedWorkingMemoryLeft(const ScopedWorkingMemoryLeft &) = delete;
  ScopedWorkingMemoryLeft &operator=(const ScopedWorkingMemoryLeft &) = delete;

private:
  SignedSize held_ = 0;
};
} // namespace coder_fixtures

#endif
