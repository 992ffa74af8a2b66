// The QIFF codec: a key=value text header per frame, then the montage
// directory, profiles, colormap and pixel rows (raw, RLE, Zip or BZip).
#include "coders/qiff_codec.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "coders/coder_frame.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/geometry.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

namespace
{
constexpr char kSignature[] = "id=Pictorvane";

// The two files that share the header syntax: QIFF holds the pixel rows
// itself; QPC keeps them in a companion pixel file laid out as the disk pixel
// cache, and differs in a few keys.
enum class Dialect
{
  QIFF,
  QPC
};

// The sample layouts of a pixel packet.
enum class Layout
{
  Index,
  IndexAlpha,
  RGB,
  RGBA,
  CMYK,
  CMYKA
};

std::size_t SamplesOf(Layout layout)
{
  switch (layout)
  {
  case Layout::Index:
    return 1;
  case Layout::IndexAlpha:
    return 2;
  case Layout::RGB:
    return 3;
  case Layout::RGBA:
  case Layout::CMYK:
    return 4;
  case Layout::CMYKA:
    return 5;
  }
  return 3;
}

Layout LayoutOf(const Image *image)
{
  if (image->storage_class == PseudoClass)
    return image->matte ? Layout::IndexAlpha : Layout::Index;
  if (image->colorspace == CMYKColorspace)
    return image->matte ? Layout::CMYKA : Layout::CMYK;
  return image->matte ? Layout::RGBA : Layout::RGB;
}

// One sample of W bytes, big-endian, scaled from 8 bits (the byte repeated).
template <int W> inline unsigned char *PutSample(unsigned char *q, Quantum value)
{
  for (int i = 0; i < W; i++)
    *q++ = value;
  return q;
}

// An index of W bytes, big-endian and not scaled.
template <int W> inline unsigned char *PutIndex(unsigned char *q, IndexPacket index)
{
  for (int i = 1; i < W; i++)
    *q++ = 0;
  *q++ = index;
  return q;
}

template <int W> inline std::uint32_t GetValue(const unsigned char *p)
{
  std::uint32_t value = 0;
  for (int i = 0; i < W; i++)
    value = (value << 8) | p[i];
  return value;
}

template <int W> inline Quantum GetSample(const unsigned char *p)
{
  if constexpr (W == 1)
    return p[0];
  else if constexpr (W == 2)
    return ScaleShortToQuantum(GetValue<2>(p));
  else
    return ScaleLongToQuantum(GetValue<4>(p));
}

// Packs one row of pixels (and indexes) in the layout; returns the bytes.
template <int W>
std::size_t PackRow(Layout layout, const PixelPacket *p, const IndexPacket *indexes,
                    std::size_t columns, unsigned char *pixels)
{
  unsigned char *q = pixels;
  switch (layout)
  {
  case Layout::Index:
    for (std::size_t x = 0; x < columns; x++)
      q = PutIndex<W>(q, indexes[x]);
    break;
  case Layout::IndexAlpha:
    for (std::size_t x = 0; x < columns; x++)
    {
      q = PutIndex<W>(q, indexes[x]);
      q = PutSample<W>(q, MaxSample - p[x].opacity);
    }
    break;
  case Layout::RGB:
    if constexpr (W == 1)
    {
      ExportRGBRow(p, columns, q);
      q += 3 * columns;
    }
    else
      for (std::size_t x = 0; x < columns; x++)
      {
        q = PutSample<W>(q, p[x].red);
        q = PutSample<W>(q, p[x].green);
        q = PutSample<W>(q, p[x].blue);
      }
    break;
  case Layout::RGBA:
  case Layout::CMYK:
  case Layout::CMYKA:
    for (std::size_t x = 0; x < columns; x++)
    {
      q = PutSample<W>(q, p[x].red);
      q = PutSample<W>(q, p[x].green);
      q = PutSample<W>(q, p[x].blue);
      // RGBA: alpha; CMYK keeps black in the opacity sample and its own
      // alpha in the index.
      q = PutSample<W>(q, layout == Layout::RGBA ? MaxSample - p[x].opacity : p[x].opacity);
      if (layout == Layout::CMYKA)
        q = PutSample<W>(q, MaxSample - indexes[x]);
    }
    break;
  }
  return static_cast<std::size_t>(q - pixels);
}

// Stores one packed row into the pixels (and indexes).
template <int W>
void UnpackRow(Layout layout, const unsigned char *p, std::size_t columns, const Image *image,
               PixelPacket *q, IndexPacket *indexes, ExceptionInfo *exception)
{
  switch (layout)
  {
  case Layout::Index:
  case Layout::IndexAlpha:
    for (std::size_t x = 0; x < columns; x++)
    {
      const IndexPacket index = ConstrainColormapIndex(image, GetValue<W>(p), exception);
      p += W;
      indexes[x] = index;
      q[x] = image->colormap[index];
      if (layout == Layout::IndexAlpha)
      {
        q[x].opacity = MaxSample - GetSample<W>(p);
        p += W;
      }
    }
    break;
  case Layout::RGB:
    if constexpr (W == 1)
      ImportRGBRow(p, columns, q);
    else
      for (std::size_t x = 0; x < columns; x++, p += 3 * W)
        q[x] = PixelPacket{GetSample<W>(p + 2 * W), GetSample<W>(p + W), GetSample<W>(p),
                           OpaqueOpacity};
    break;
  case Layout::RGBA:
    for (std::size_t x = 0; x < columns; x++, p += 4 * W)
      q[x] = PixelPacket{GetSample<W>(p + 2 * W), GetSample<W>(p + W), GetSample<W>(p),
                         static_cast<Quantum>(MaxSample - GetSample<W>(p + 3 * W))};
    break;
  case Layout::CMYK:
  case Layout::CMYKA:
    for (std::size_t x = 0; x < columns; x++)
    {
      q[x] = PixelPacket{GetSample<W>(p + 2 * W), GetSample<W>(p + W), GetSample<W>(p),
                         GetSample<W>(p + 3 * W)};
      p += 4 * W;
      if (layout == Layout::CMYKA)
      {
        indexes[x] = MaxSample - GetSample<W>(p);
        p += W;
      }
    }
    break;
  }
}

std::size_t PackRowAtDepth(unsigned int depth, Layout layout, const PixelPacket *p,
                           const IndexPacket *indexes, std::size_t columns, unsigned char *q)
{
  if (depth == 16)
    return PackRow<2>(layout, p, indexes, columns, q);
  if (depth == 32)
    return PackRow<4>(layout, p, indexes, columns, q);
  return PackRow<1>(layout, p, indexes, columns, q);
}

void UnpackRowAtDepth(unsigned int depth, Layout layout, const unsigned char *p,
                      std::size_t columns, const Image *image, PixelPacket *q, IndexPacket *indexes,
                      ExceptionInfo *exception)
{
  if (depth == 16)
    UnpackRow<2>(layout, p, columns, image, q, indexes, exception);
  else if (depth == 32)
    UnpackRow<4>(layout, p, columns, image, q, indexes, exception);
  else
    UnpackRow<1>(layout, p, columns, image, q, indexes, exception);
}

bool IsSupportedDepth(unsigned long depth)
{
  return depth == 8 || depth == 16 || depth == 32;
}

// The size of the compressed-data buffer of a frame: one row of packets plus
// 1% and a margin for the compressor's framing. False when it overflows.
bool CompressedBufferSize(std::size_t row_bytes, std::size_t margin, std::size_t *size)
{
  std::size_t extra;
  return CheckedAdd(row_bytes / 100 + 1, margin, &extra) && CheckedAdd(row_bytes, extra, size);
}

// ---------------------------------------------------------------------------
// Header values.

std::uint64_t ParseUnsigned(const std::string &value)
{
  const char *p = value.c_str();
  while (std::isspace(static_cast<unsigned char>(*p)))
    p++;
  if (!std::isdigit(static_cast<unsigned char>(*p)))
    return 0;
  errno = 0;
  const unsigned long long number = std::strtoull(p, nullptr, 10);
  return errno == ERANGE ? UINT64_MAX : number;
}

unsigned long ParseUnsignedLong(const std::string &value)
{
  const std::uint64_t number = ParseUnsigned(value);
  return number > ULONG_MAX ? ULONG_MAX : static_cast<unsigned long>(number);
}

// "x" or "x,y" (also "xXy" for the resolution); y takes x when it is missing.
void ParsePair(const std::string &value, double *x, double *y)
{
  char *end = nullptr;
  *x = std::strtod(value.c_str(), &end);
  *y = *x;
  if (end != nullptr && (*end == ',' || *end == 'x' || *end == 'X'))
  {
    char *second_end = nullptr;
    const double second = std::strtod(end + 1, &second_end);
    if (second_end != end + 1)
      *y = second;
  }
}

bool IsKeyCharacter(int c)
{
  return std::isalnum(c) || c == '-';
}

// Keys the reader takes as image fields rather than attributes.
constexpr const char *kReservedKeys[] = {"background-color",
                                         "blue-primary",
                                         "border-color",
                                         "class",
                                         "colors",
                                         "colorspace",
                                         "columns",
                                         "compression",
                                         "delay",
                                         "depth",
                                         "dispose",
                                         "gamma",
                                         "green-primary",
                                         "id",
                                         "iterations",
                                         "matte",
                                         "matte-color",
                                         "montage",
                                         "opaque",
                                         "page",
                                         "red-primary",
                                         "rendering-intent",
                                         "resolution",
                                         "rows",
                                         "scene",
                                         "units",
                                         "version",
                                         "white-point"};

// Keys only the QPC header gives a meaning.
constexpr const char *kCacheKeys[] = {"error", "maximum-error", "mean-error", "quantum-depth"};

bool IsReservedKey(const char *key, Dialect dialect)
{
  if (dialect == Dialect::QPC)
    for (const char *reserved : kCacheKeys)
      if (LocaleCompare(key, reserved) == 0)
        return true;
  if (LocaleNCompare(key, "profile-", 8) == 0)
    return true;
  for (const char *reserved : kReservedKeys)
    if (LocaleCompare(key, reserved) == 0)
      return true;
  return false;
}

// True when the reader gets the key back as written: a letter or digit, then
// letters, digits and '-', and not one of the keys the header itself uses.
bool IsWritableKey(const char *key, Dialect dialect)
{
  if (key == nullptr || !std::isalnum(static_cast<unsigned char>(key[0])))
    return false;
  for (const char *p = key; *p != '\0'; p++)
    if (!IsKeyCharacter(static_cast<unsigned char>(*p)))
      return false;
  return !IsReservedKey(key, dialect);
}

// A profile length and name read from the header.
struct PendingProfile
{
  std::string name;
  std::uint64_t length;
};

// What one frame's header holds besides the image fields.
struct FrameHeader
{
  std::uint64_t colors = 0;
  std::uint64_t icc_length = 0;
  std::uint64_t iptc_length = 0;
  std::vector<PendingProfile> generic;
  unsigned long depth = 8;
  bool terminated = false;
  // Comments and keys the reader has no field for, stored on the frame as
  // attributes once the header is read.
  AttributeBatch attributes;
};

// Per-read state that lasts across frames.
struct ReadState
{
  Dialect dialect = Dialect::QIFF;
  std::string id;
  double version = 0.0;
  unsigned long quantum_depth = 8;
};

// The compression words of the QPC header, which records the image's
// compression setting only.
CompressionType CacheCompression(const char *text)
{
  static constexpr std::pair<const char *, CompressionType> kWords[] = {
      {"None", NoCompression},   {"BZip", BZipCompression},
      {"Fax", FaxCompression},   {"Group4", Group4Compression},
      {"JPEG", JPEGCompression}, {"Lossless", LosslessJPEGCompression},
      {"LZW", LZWCompression},   {"RLE", RLECompression},
      {"Zip", ZipCompression}};
  for (const auto &[word, compression] : kWords)
    if (LocaleCompare(text, word) == 0)
      return compression;
  return UndefinedCompression;
}

char *CopyToMemory(const std::string &text)
{
  char *copy = static_cast<char *>(AcquireMemory(text.size() + 1));
  if (copy != nullptr)
    std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Applies one key and value to the frame.
void ApplyHeaderValue(Image *image, const std::string &key_text, const std::string &value,
                      FrameHeader *header, ReadState *state, ExceptionInfo *exception)
{
  const char *key = key_text.c_str();
  const char *text = value.c_str();
  auto is = [key](const char *name) { return LocaleCompare(key, name) == 0; };
  if (is("background-color"))
    QueryColorDatabase(text, &image->background_color, exception);
  else if (is("border-color"))
    QueryColorDatabase(text, &image->border_color, exception);
  else if (is("matte-color"))
    QueryColorDatabase(text, &image->matte_color, exception);
  else if (is("red-primary"))
    ParsePair(value, &image->chromaticity.red_primary.x, &image->chromaticity.red_primary.y);
  else if (is("green-primary"))
    ParsePair(value, &image->chromaticity.green_primary.x, &image->chromaticity.green_primary.y);
  else if (is("blue-primary"))
    ParsePair(value, &image->chromaticity.blue_primary.x, &image->chromaticity.blue_primary.y);
  else if (is("white-point"))
    ParsePair(value, &image->chromaticity.white_point.x, &image->chromaticity.white_point.y);
  else if (is("class"))
    image->storage_class = LocaleCompare(text, "PseudoClass") == 0   ? PseudoClass
                           : LocaleCompare(text, "DirectClass") == 0 ? DirectClass
                                                                     : UndefinedClass;
  else if (is("colors"))
    header->colors = ParseUnsigned(value);
  else if (is("colorspace"))
    image->colorspace = LocaleCompare(text, "CMYK") == 0  ? CMYKColorspace
                        : LocaleCompare(text, "RGB") == 0 ? RGBColorspace
                                                          : UndefinedColorspace;
  else if (is("columns"))
    image->columns = ParseUnsignedLong(value);
  else if (is("rows"))
    image->rows = ParseUnsignedLong(value);
  else if (is("compression") && state->dialect == Dialect::QPC)
    image->compression = CacheCompression(text);
  else if (is("compression"))
  {
    if (LocaleCompare(text, "Zip") == 0)
      image->compression = ZipCompression;
    else if (LocaleCompare(text, "BZip") == 0)
      image->compression = BZipCompression;
    else if (LocaleCompare(text, "RLE") == 0 || LocaleCompare(text, "RunlengthEncoded") == 0)
      image->compression = RLECompression;
    else
      image->compression = UndefinedCompression;
  }
  else if (is("delay"))
    image->delay = ParseUnsignedLong(value);
  else if (is("depth"))
    header->depth = ParseUnsignedLong(value);
  else if (is("dispose"))
  {
    if (LocaleCompare(text, "Background") == 0)
      image->dispose = BackgroundDispose;
    else if (LocaleCompare(text, "None") == 0)
      image->dispose = NoneDispose;
    else if (LocaleCompare(text, "Previous") == 0)
      image->dispose = PreviousDispose;
    else
      image->dispose = static_cast<DisposeType>(std::atoi(text));
  }
  else if (is("gamma"))
    image->gamma = std::strtod(text, nullptr);
  else if (is("id"))
    state->id = value.substr(0, MaxTextSize - 1);
  else if (is("iterations"))
    image->iterations = ParseUnsignedLong(value);
  else if (is("matte") || is("opaque"))
    image->matte = LocaleCompare(text, "True") == 0;
  else if (is("montage"))
    CloneString(&image->montage, text);
  else if (is("page"))
  {
    char *geometry = GetPageGeometry(text);
    if (geometry != nullptr)
    {
      ParseAbsoluteGeometry(geometry, &image->page);
      ReleaseMemory(&geometry);
    }
  }
  else if (is("profile-icc"))
    header->icc_length = ParseUnsigned(value);
  else if (is("profile-iptc"))
    header->iptc_length = ParseUnsigned(value);
  else if (LocaleNCompare(key, "profile-", 8) == 0)
    header->generic.push_back(PendingProfile{key_text.substr(8), ParseUnsigned(value)});
  else if (is("rendering-intent"))
  {
    if (LocaleCompare(text, "Saturation") == 0)
      image->rendering_intent = SaturationIntent;
    else if (LocaleCompare(text, "perceptual") == 0)
      image->rendering_intent = PerceptualIntent;
    else if (LocaleCompare(text, "absolute") == 0)
      image->rendering_intent = AbsoluteIntent;
    else if (LocaleCompare(text, "relative") == 0)
      image->rendering_intent = RelativeIntent;
    else
      image->rendering_intent = UndefinedIntent;
  }
  else if (is("resolution"))
    ParsePair(value, &image->x_resolution, &image->y_resolution);
  else if (is("scene"))
    image->scene = ParseUnsignedLong(value);
  else if (is("units"))
    image->units = LocaleCompare(text, "pixels-per-inch") == 0 ? PixelsPerInchResolution
                   : LocaleCompare(text, "pixels-per-centimeter") == 0
                       ? PixelsPerCentimeterResolution
                       : UndefinedResolution;
  else if (is("version") && state->dialect == Dialect::QIFF)
    state->version = std::strtod(text, nullptr);
  else if (state->dialect == Dialect::QPC && is("quantum-depth"))
    state->quantum_depth = ParseUnsignedLong(value);
  else if (state->dialect == Dialect::QPC && is("error"))
    image->error.mean_error_per_pixel = std::strtod(text, nullptr);
  else if (state->dialect == Dialect::QPC && is("mean-error"))
    image->error.normalized_mean_error = std::strtod(text, nullptr);
  else if (state->dialect == Dialect::QPC && is("maximum-error"))
    image->error.normalized_maximum_error = std::strtod(text, nullptr);
  else
    header->attributes.Append(key_text, text[0] == '{' ? text + 1 : text);
}

// Parses a header from *c (the first character, already read) on; leaves in
// *c the character after the terminator.
void ReadHeader(Image *image, int *c, FrameHeader *header, ReadState *state,
                ExceptionInfo *exception)
{
  int ch = *c;
  std::string key, value;
  while (ch != EOF && ch != ':' && (std::isgraph(ch) || std::isspace(ch)))
  {
    if (ch == '{')
    {
      // A comment: everything up to the next '}'.
      std::string comment;
      while ((ch = ReadBlobByte(image)) != EOF && ch != '}')
        comment.push_back(static_cast<char>(ch));
      header->attributes.Append("comment", comment);
      if (ch == EOF)
        break;
      ch = ReadBlobByte(image);
      continue;
    }
    if (!std::isalnum(ch))
    {
      ch = ReadBlobByte(image);
      continue;
    }
    key.clear();
    do
    {
      if (key.size() < MaxTextSize - 1)
        key.push_back(static_cast<char>(ch));
      ch = ReadBlobByte(image);
    } while (ch != EOF && IsKeyCharacter(ch));
    while (ch != EOF && (std::isspace(ch) || ch == '='))
      ch = ReadBlobByte(image);
    value.clear();
    if (ch == '{')
      do
      {
        value.push_back(static_cast<char>(ch));
        ch = ReadBlobByte(image);
      } while (ch != EOF && ch != '}');
    else
      while (ch != EOF && ch != '}' && !std::isspace(ch))
      {
        value.push_back(static_cast<char>(ch));
        ch = ReadBlobByte(image);
      }
    ApplyHeaderValue(image, key, value, header, state, exception);
  }
  (void)header->attributes.Store(image);
  header->terminated = ch != EOF;
  // The byte after the ':' of the terminator (0x1A).
  *c = ch == EOF ? EOF : ReadBlobByte(image);
}

// ---------------------------------------------------------------------------
// Pixel rows of the reader.

// Where reading a frame's rows ended.
enum class RowStatus
{
  Done,
  Truncated, // the data ended: "UnexpectedEndOfFile"
  Corrupt,   // a chunk or the compressed stream is bad: "UnableToReadImageData"
  Stopped    // the pixel cache refused a row
};

// Fills the decompressor's input: the next chunk (its length first when the
// file carries lengths) or a fixed-size request.
template <typename Stream>
RowStatus FillInput(Image *image, const ReadState &state, unsigned char *buffer,
                    std::size_t buffer_size, std::size_t request, Stream *stream)
{
  std::size_t length = request;
  if (state.version != 0.0)
  {
    const std::uint32_t chunk = ReadBlobMSBLong(image);
    if (EOFBlob(image))
      return RowStatus::Truncated;
    if (chunk > buffer_size)
      return RowStatus::Corrupt;
    length = chunk;
  }
  const std::size_t count = ReadBlob(image, length, buffer);
  if (count == 0 && length != 0)
    return RowStatus::Truncated;
  if (state.version != 0.0 && count != length)
    return RowStatus::Truncated;
  stream->next_in = reinterpret_cast<decltype(stream->next_in)>(buffer);
  stream->avail_in = static_cast<unsigned int>(count);
  return RowStatus::Done;
}

// One row from a zlib stream; *ended is set when the stream is complete.
RowStatus InflateRow(Image *image, const ReadState &state, z_stream *stream, unsigned char *buffer,
                     std::size_t buffer_size, std::size_t request, unsigned char *row,
                     std::size_t row_bytes, bool *ended)
{
  stream->next_out = row;
  stream->avail_out = static_cast<uInt>(row_bytes);
  while (stream->avail_out != 0)
  {
    if (*ended)
      return RowStatus::Truncated;
    if (stream->avail_in == 0)
    {
      const RowStatus status = FillInput(image, state, buffer, buffer_size, request, stream);
      if (status != RowStatus::Done)
        return status;
      if (stream->avail_in == 0)
        continue;
    }
    const int code = inflate(stream, Z_NO_FLUSH);
    if (code == Z_STREAM_END)
      *ended = true;
    else if (code != Z_OK && code != Z_BUF_ERROR)
      return RowStatus::Corrupt;
  }
  return RowStatus::Done;
}

RowStatus BunzipRow(Image *image, const ReadState &state, bz_stream *stream, unsigned char *buffer,
                    std::size_t buffer_size, std::size_t request, unsigned char *row,
                    std::size_t row_bytes, bool *ended)
{
  stream->next_out = reinterpret_cast<char *>(row);
  stream->avail_out = static_cast<unsigned int>(row_bytes);
  while (stream->avail_out != 0)
  {
    if (*ended)
      return RowStatus::Truncated;
    if (stream->avail_in == 0)
    {
      const RowStatus status = FillInput(image, state, buffer, buffer_size, request, stream);
      if (status != RowStatus::Done)
        return status;
      if (stream->avail_in == 0)
        continue;
    }
    const int code = BZ2_bzDecompress(stream);
    if (code == BZ_STREAM_END)
      *ended = true;
    else if (code != BZ_OK)
      return RowStatus::Corrupt;
  }
  return RowStatus::Done;
}

// The run-length decoder's state, which lasts across rows.
struct RunState
{
  PixelPacket pixel{0, 0, 0, TransparentOpacity};
  IndexPacket index = 0;
  std::size_t length = 0;
};

// Decodes one run-length packet of the frame's layout into the run state.
void DecodeRunPacket(const Image *image, unsigned int depth, const unsigned char *p, RunState *run,
                     ExceptionInfo *exception)
{
  const std::size_t width = depth / 8;
  // Each sample is taken from the most significant byte of its value.
  if (image->storage_class == PseudoClass)
  {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; i++)
      value = (value << 8) | p[i];
    p += width;
    run->index = ConstrainColormapIndex(image, value, exception);
    run->pixel = image->colormap[run->index];
    if (image->matte)
    {
      run->pixel.opacity = p[0];
      p += width;
    }
  }
  else
  {
    run->pixel.red = p[0];
    run->pixel.green = p[width];
    run->pixel.blue = p[2 * width];
    p += 3 * width;
    run->pixel.opacity = OpaqueOpacity;
    if (image->colorspace == CMYKColorspace)
    {
      run->pixel.opacity = p[0];
      p += width;
      run->index = OpaqueOpacity;
      if (image->matte)
      {
        run->index = p[0];
        p += width;
      }
    }
    else if (image->matte)
    {
      run->pixel.opacity = p[0];
      p += width;
    }
  }
  run->length = static_cast<std::size_t>(p[0]) + 1;
}

struct ZStreamGuard
{
  z_stream *stream;
  ~ZStreamGuard() { inflateEnd(stream); }
};
struct BzStreamGuard
{
  bz_stream *stream;
  ~BzStreamGuard() { BZ2_bzDecompressEnd(stream); }
};

// Reads the pixel rows of one frame.
RowStatus ReadFrameRows(const ImageInfo *image_info, Image *image, const ReadState &state,
                        unsigned int depth, std::size_t packet_size, ExceptionInfo *exception)
{
  const Layout layout = LayoutOf(image);
  const std::size_t columns = image->columns;
  std::size_t row_bytes;
  if (!CheckedMultiply(columns, packet_size, &row_bytes) || row_bytes > UINT_MAX / 2)
    return RowStatus::Corrupt;
  const bool compressed =
      image->compression == ZipCompression || image->compression == BZipCompression;
  std::size_t buffer_size = 0;
  if (compressed && !CompressedBufferSize(row_bytes, 600, &buffer_size))
    return RowStatus::Corrupt;
  CoderBuffer<unsigned char> row = AcquireCoderBuffer<unsigned char>(row_bytes);
  CoderBuffer<unsigned char> input = AcquireCoderBuffer<unsigned char>(buffer_size);
  if (row == nullptr || input == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return RowStatus::Stopped;
  }

  z_stream zip{};
  bz_stream bzip{};
  std::unique_ptr<ZStreamGuard> zip_guard;
  std::unique_ptr<BzStreamGuard> bzip_guard;
  if (image->compression == ZipCompression)
  {
    if (inflateInit(&zip) != Z_OK)
      return RowStatus::Corrupt;
    zip_guard.reset(new ZStreamGuard{&zip});
  }
  else if (image->compression == BZipCompression)
  {
    if (BZ2_bzDecompressInit(&bzip, image_info->verbose ? 1 : 0, 0) != BZ_OK)
      return RowStatus::Corrupt;
    bzip_guard.reset(new BzStreamGuard{&bzip});
  }
  bool ended = false;
  RunState run;
  RowStatus status = RowStatus::Done;
  for (unsigned long y = 0; y < image->rows && status == RowStatus::Done; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
      return RowStatus::Stopped;
    IndexPacket *indexes = GetIndexes(image);
    if (indexes == nullptr && (image->storage_class == PseudoClass || layout == Layout::CMYKA))
      return RowStatus::Stopped;
    const unsigned char *packed = row.get(); // the row's samples, unpacked below
    switch (image->compression)
    {
    case ZipCompression:
      status = InflateRow(image, state, &zip, input.get(), buffer_size,
                          row_bytes + row_bytes / 100 + 12, row.get(), row_bytes, &ended);
      break;
    case BZipCompression:
      status = BunzipRow(image, state, &bzip, input.get(), buffer_size, buffer_size, row.get(),
                         row_bytes, &ended);
      break;
    case RLECompression:
      for (std::size_t x = 0; x < columns; x++)
      {
        if (run.length == 0)
        {
          if (ReadBlob(image, packet_size, row.get()) != packet_size)
          {
            status = RowStatus::Truncated;
            break;
          }
          DecodeRunPacket(image, depth, row.get(), &run, exception);
        }
        q[x] = run.pixel;
        if (indexes != nullptr)
          indexes[x] = run.index;
        run.length--;
      }
      break;
    default:
      if ((packed = ReadBlobRow(image, row_bytes, row.get())) == nullptr)
        status = RowStatus::Truncated;
      break;
    }
    if (status == RowStatus::Done && image->compression != RLECompression)
      UnpackRowAtDepth(depth, layout, packed, columns, image, q, indexes, exception);
    if (status == RowStatus::Truncated && image->compression != RLECompression)
      break;
    if (!SyncImagePixels(image))
      return RowStatus::Stopped;
  }
  if (status == RowStatus::Done && compressed && state.version == 0.0)
  {
    // Fixed-size requests read past the frame: give the rest back.
    const unsigned int unused = image->compression == ZipCompression ? zip.avail_in : bzip.avail_in;
    if (unused != 0)
      SeekBlob(image, -static_cast<QuarleSizeType>(unused), SEEK_CUR);
  }
  return status;
}

// ---------------------------------------------------------------------------
// The reader's frame steps between header and rows.

// Ends the read at a frame whose data are missing: the reason (when given)
// is recorded, and the frames before this one are kept and returned as at
// the end of any frame; without them the read fails.
Image *EndWithTruncatedFrame(Image *image, const char *reason, ExceptionInfo *exception)
{
  if (reason != nullptr)
    ThrowException(exception, CorruptImageError, reason, image->filename);
  if (image->previous == nullptr)
    return AbortReader(image);
  Image *previous = image->previous;
  DeleteImageFromList(&image);
  return CloseReader(previous);
}

// Reads a profile of the header's length; the failure reason or null.
const char *ReadProfile(Image *image, std::uint64_t length, const char *name, ProfileInfo *profile,
                        const char *reason, bool *truncated)
{
  const QuarleSizeType available = GetBlobAvailable(image);
  unsigned char *data = ReadBlobBlock(image, length);
  if (data == nullptr)
  {
    *truncated =
        (available >= 0 && length > static_cast<std::uint64_t>(available)) || EOFBlob(image);
    return *truncated ? "UnexpectedEndOfFile" : reason;
  }
  ReleaseMemory(&profile->info);
  ReleaseMemory(&profile->name);
  profile->info = data;
  profile->length = static_cast<std::size_t>(length);
  if (name != nullptr)
  {
    profile->name = CopyToMemory(name);
    if (profile->name == nullptr)
      return reason;
  }
  return nullptr;
}

// Reads the montage directory, the profiles and the colormap of a frame. The
// failure reason or null; *truncated tells a short file from a failure.
const char *ReadFrameExtras(Image *image, const FrameHeader &header, Dialect dialect,
                            bool *truncated)
{
  *truncated = false;
  if (image->montage != nullptr)
  {
    std::string directory;
    int c;
    while ((c = ReadBlobByte(image)) != EOF && c != '\0')
      directory.push_back(static_cast<char>(c));
    if (c == EOF)
    {
      *truncated = true;
      return "UnexpectedEndOfFile";
    }
    ReleaseMemory(&image->directory);
    image->directory = CopyToMemory(directory);
    if (image->directory == nullptr)
      return "UnableToReadImageData";
  }
  if (header.icc_length != 0)
    if (const char *reason = ReadProfile(image, header.icc_length, nullptr, &image->color_profile,
                                         "UnableToReadColorProfile", truncated))
      return reason;
  if (header.iptc_length != 0)
    if (const char *reason = ReadProfile(image, header.iptc_length, nullptr, &image->iptc_profile,
                                         "UnableToReadIPTCProfile", truncated))
      return reason;
  if (!header.generic.empty())
  {
    // One new table for all of the header's profiles; should it fail, the old
    // one still holds (and frees) its entries.
    std::size_t slots, bytes;
    ProfileInfo *table = nullptr;
    if (CheckedAdd(image->generic_profiles, header.generic.size(), &slots) &&
        CheckedMultiply(slots, sizeof(ProfileInfo), &bytes))
      table = static_cast<ProfileInfo *>(AcquireMemory(bytes));
    if (table == nullptr)
      return "MemoryAllocationFailed";
    if (image->generic_profiles != 0)
      std::memcpy(static_cast<void *>(table), image->generic_profile,
                  image->generic_profiles * sizeof(ProfileInfo));
    ReleaseMemory(&image->generic_profile);
    image->generic_profile = table;
  }
  for (const PendingProfile &pending : header.generic)
  {
    ProfileInfo *profile = &image->generic_profile[image->generic_profiles];
    *profile = ProfileInfo{};
    image->generic_profiles++;
    if (const char *reason = ReadProfile(image, pending.length, pending.name.c_str(), profile,
                                         "UnableToReadGenericProfile", truncated))
      return reason;
  }
  if (image->storage_class == PseudoClass)
  {
    if (!AllocateImageColormap(image, header.colors != 0 ? header.colors : 256))
      return "MemoryAllocationFailed";
    if (header.colors != 0)
    {
      // QPC keeps the 8-bit value in a 16-bit field above depth 8.
      const std::size_t width =
          dialect == Dialect::QPC ? (header.depth <= 8 ? 1 : 2) : header.depth / 8;
      unsigned char entries[256 * 3 * 4];
      const std::size_t bytes = static_cast<std::size_t>(header.colors) * 3 * width;
      if (ReadBlob(image, bytes, entries) != bytes)
      {
        *truncated = true;
        return "UnexpectedEndOfFile";
      }
      const unsigned char *p = entries;
      for (unsigned int i = 0; i < image->colors; i++, p += 3 * width)
      {
        auto sample = [&](std::size_t k) -> Quantum
        {
          std::uint32_t value = 0;
          for (std::size_t j = 0; j < width; j++)
            value = (value << 8) | p[k * width + j];
          return width == 1 || dialect == Dialect::QPC ? static_cast<Quantum>(value & 0xFF)
                 : width == 2                          ? ScaleShortToQuantum(value)
                                                       : ScaleLongToQuantum(value);
        };
        image->colormap[i] = PixelPacket{sample(2), sample(1), sample(0), OpaqueOpacity};
      }
    }
  }
  return nullptr;
}
} // namespace

bool IsQIFF(const unsigned char *magic, const std::size_t length)
{
  const std::size_t size = sizeof(kSignature) - 1;
  if (length < size)
    return false;
  return LocaleNCompare(reinterpret_cast<const char *>(magic), kSignature, size) == 0;
}

Image *ReadQIFFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return ThrowReaderException(exception, FileOpenError, "UnableToOpenFile", image);
  int c = ReadBlobByte(image);
  if (c == EOF)
  {
    // An empty file holds no image, and that is not an error here.
    CloseBlob(image);
    DestroyImage(image);
    return nullptr;
  }
  ReadState state;
  for (;;)
  {
    FrameHeader header;
    image->depth = 8;
    image->compression = NoCompression;
    image->colors = 0;
    ReadHeader(image, &c, &header, &state, exception);
    if (!header.terminated)
      return EndWithTruncatedFrame(image, "UnexpectedEndOfFile", exception);
    if (state.id != "Pictorvane" || image->storage_class == UndefinedClass ||
        image->compression == UndefinedCompression || image->columns == 0 || image->rows == 0)
      return ThrowReaderException(exception, CorruptImageError, "ImproperImageHeader", image);
    // Everything below sizes its reads by the depth, so it is settled first.
    if (!IsSupportedDepth(header.depth))
      return ThrowReaderException(exception, CorruptImageError, "ImageDepthNotSupported", image);
    if (image->storage_class == PseudoClass && header.colors > 256)
      return ThrowReaderException(exception, CorruptImageError, "ImproperImageHeader", image);
    image->depth = static_cast<unsigned int>(header.depth);
    if (image->storage_class == PseudoClass)
      image->colors = static_cast<unsigned int>(header.colors);

    bool truncated = false;
    if (const char *reason = ReadFrameExtras(image, header, Dialect::QIFF, &truncated))
    {
      if (truncated)
        return EndWithTruncatedFrame(image, reason, exception);
      return ThrowReaderException(exception,
                                  std::strcmp(reason, "MemoryAllocationFailed") == 0
                                      ? ResourceLimitError
                                      : CorruptImageError,
                                  reason, image);
    }

    const std::size_t width = image->depth / 8;
    std::size_t packet_size = width * SamplesOf(LayoutOf(image));
    std::uint64_t numerator = packet_size, denominator = 1;
    if (image->compression == RLECompression)
    {
      // The run-length packet keeps the opacity (or the CMYK alpha) of the
      // layouts that carry it, and adds the count byte; it stands for up to
      // 256 pixels.
      packet_size += 1;
      numerator = packet_size;
      denominator = 256;
    }
    else if (image->compression == ZipCompression)
      denominator = 1032; // deflate's largest expansion of a run
    else if (image->compression == BZipCompression)
      numerator = 0; // bzip2 has no useful bound
    ExceptionInfo gate;
    InitializeExceptionInfo(&gate);
    if (!CheckImageHeader(image, numerator, denominator, "ImproperImageHeader", &gate))
    {
      // A frame whose data the file cannot hold ends the read like a short
      // file; a size that cannot be right fails it.
      const bool short_data =
          gate.reason != nullptr && std::strcmp(gate.reason, "InsufficientImageDataInFile") == 0;
      ThrowException(exception, gate.severity, gate.reason, gate.description);
      DestroyExceptionInfo(&gate);
      if (short_data)
        return EndWithTruncatedFrame(image, nullptr, exception);
      return AbortReader(image);
    }
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;

    const RowStatus status =
        ReadFrameRows(image_info, image, state, image->depth, packet_size, exception);
    if (status == RowStatus::Stopped)
    {
      GetImageException(image, exception);
      break;
    }
    if (status == RowStatus::Corrupt)
    {
      ThrowException(exception, CorruptImageError, "UnableToReadImageData", image->filename);
      break;
    }
    if (status == RowStatus::Truncated || EOFBlob(image))
    {
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
      break;
    }
    if (IsLastFrameInRange(image_info, image))
      break;
    do
      c = ReadBlobByte(image);
    while (c != EOF && !std::isgraph(c));
    if (c == EOF)
      break;
    const NextFrameStatus next = AppendNextFrame(image_info, &image, exception);
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

// ---------------------------------------------------------------------------
// Writer.

namespace
{
// Writes one chunk of compressed data: its length, then the bytes.
bool WriteChunk(Image *image, const unsigned char *data, std::size_t length)
{
  if (length == 0)
    return true;
  return WriteBlobMSBLong(image, static_cast<unsigned long>(length)) == 4 &&
         WriteBlob(image, length, data) == length;
}

// Appends one run-length packet: the run's samples and its count byte.
unsigned char *PutRunPacket(const Image *image, unsigned int depth, const PixelPacket &pixel,
                            IndexPacket index, std::size_t count, unsigned char *q)
{
  auto put = [depth, &q](Quantum value)
  {
    if (depth == 16)
      q = PutSample<2>(q, value);
    else if (depth == 32)
      q = PutSample<4>(q, value);
    else
      q = PutSample<1>(q, value);
  };
  if (image->storage_class == PseudoClass)
  {
    if (depth == 16)
      q = PutIndex<2>(q, index);
    else if (depth == 32)
      q = PutIndex<4>(q, index);
    else
      q = PutIndex<1>(q, index);
    if (image->matte)
      put(pixel.opacity);
  }
  else
  {
    put(pixel.red);
    put(pixel.green);
    put(pixel.blue);
    if (image->colorspace == CMYKColorspace)
    {
      put(pixel.opacity);
      if (image->matte)
        put(index);
    }
    else if (image->matte)
      put(pixel.opacity);
  }
  *q++ = static_cast<unsigned char>(count);
  return q;
}

// Encodes one row as run-length packets; returns the bytes.
std::size_t EncodeRunRow(const Image *image, unsigned int depth, const PixelPacket *p,
                         const IndexPacket *indexes, std::size_t columns, unsigned char *pixels)
{
  const bool with_index = indexes != nullptr && (image->storage_class == PseudoClass ||
                                                 image->colorspace == CMYKColorspace);
  unsigned char *q = pixels;
  PixelPacket pixel = p[0];
  IndexPacket index = with_index ? indexes[0] : 0;
  std::size_t length = 0;
  for (std::size_t x = 1; x < columns; x++)
  {
    const bool same = p[x].red == pixel.red && p[x].green == pixel.green &&
                      p[x].blue == pixel.blue && p[x].opacity == pixel.opacity &&
                      (!with_index || indexes[x] == index);
    // A run holds at most 256 pixels, and the last pixel of a row always
    // forms a packet of its own.
    if (same && length < 255 && x + 1 < columns)
    {
      length++;
      continue;
    }
    q = PutRunPacket(image, depth, pixel, index, length, q);
    pixel = p[x];
    index = with_index ? indexes[x] : 0;
    length = 0;
  }
  return static_cast<std::size_t>(PutRunPacket(image, depth, pixel, index, length, q) - pixels);
}

// Prints the value of an attribute, in braces when it holds white space.
void WriteAttributeValue(Image *image, const char *value)
{
  bool blank = value[0] == '\0';
  for (const char *p = value; *p != '\0' && !blank; p++)
    blank = std::isspace(static_cast<unsigned char>(*p)) != 0;
  if (blank)
    WriteBlobByte(image, '{');
  WriteBlobString(image, value);
  if (blank)
    WriteBlobByte(image, '}');
}

// The compression line of the QPC header: the image's setting, always.
const char *CacheCompressionLine(CompressionType compression)
{
  switch (compression)
  {
  case BZipCompression:
    return "compression=BZip\n";
  case FaxCompression:
    return "compression=Fax\n";
  case Group4Compression:
    return "compression=Group4\n";
  case JPEGCompression:
    return "compression=JPEG\n";
  case LosslessJPEGCompression:
    return "compression=Lossless\n";
  case LZWCompression:
    return "compression=LZW\n";
  case RLECompression:
    return "compression=RLE\n";
  case ZipCompression:
    return "compression=Zip\n";
  default:
    return "compression=None\n";
  }
}

void WriteHeader(Image *image, CompressionType compression, Dialect dialect)
{
  char buffer[MaxTextSize];
  if (dialect == Dialect::QPC)
  {
    WriteBlobString(image, "id=QuarleCache\n");
    FormatString(buffer, "quantum-depth=%u\n", SampleDepth);
    WriteBlobString(image, buffer);
  }
  else
    WriteBlobString(image, "id=Pictorvane  version=1.0\n");
  const char *matte = image->matte ? "True" : "False";
  if (image->storage_class == PseudoClass)
    FormatString(buffer, "class=PseudoClass  colors=%u  matte=%.1024s\n", image->colors, matte);
  else if (image->colorspace == CMYKColorspace)
    FormatString(buffer, "class=DirectClass  colorspace=CMYK  matte=%.1024s\n", matte);
  else
    FormatString(buffer, "class=DirectClass  matte=%.1024s\n", matte);
  WriteBlobString(image, buffer);
  if (dialect == Dialect::QPC)
    WriteBlobString(image, CacheCompressionLine(compression));
  else if (compression == RLECompression)
    WriteBlobString(image, "compression=RLE\n");
  else if (compression == BZipCompression)
    WriteBlobString(image, "compression=BZip\n");
  else if (compression == ZipCompression)
    WriteBlobString(image, "compression=Zip\n");
  FormatString(buffer, "columns=%lu  rows=%lu  depth=%u\n", image->columns, image->rows,
               image->depth);
  WriteBlobString(image, buffer);
  if (image->x_resolution != 0.0 && image->y_resolution != 0.0)
  {
    const char *units = image->units == PixelsPerInchResolution         ? "pixels-per-inch"
                        : image->units == PixelsPerCentimeterResolution ? "pixels-per-centimeter"
                                                                        : "undefined";
    FormatString(buffer, "Resolution=%gx%g  units=%.1024s\n", image->x_resolution,
                 image->y_resolution, units);
    WriteBlobString(image, buffer);
  }
  if (image->page.width != 0 && image->page.height != 0)
  {
    FormatString(buffer, "page=%lux%lu%+ld%+ld\n", image->page.width, image->page.height,
                 image->page.x, image->page.y);
    WriteBlobString(image, buffer);
  }
  if (image->previous != nullptr || image->next != nullptr)
  {
    if (image->scene != 0)
      FormatString(buffer, "scene=%lu  iterations=%lu  delay=%lu\n", image->scene,
                   image->iterations, image->delay);
    else
      FormatString(buffer, "iterations=%lu  delay=%lu\n", image->iterations, image->delay);
    WriteBlobString(image, buffer);
  }
  else
  {
    const std::pair<const char *, unsigned long> fields[] = {
        {"scene=%lu\n", image->scene},
        {"iterations=%lu\n", image->iterations},
        {"delay=%lu\n", image->delay}};
    for (const auto &[format, value] : fields)
      if (value != 0)
      {
        FormatString(buffer, format, value);
        WriteBlobString(image, buffer);
      }
  }
  if (image->dispose == BackgroundDispose)
    WriteBlobString(image, "dispose=background\n");
  else if (image->dispose == NoneDispose)
    WriteBlobString(image, "dispose=none\n");
  else if (image->dispose != UndefinedDispose)
    WriteBlobString(image, "dispose=previous\n");
  if (dialect == Dialect::QPC && image->error.mean_error_per_pixel != 0.0)
  {
    FormatString(buffer, "error=%g  mean-error=%g  maximum-error=%g\n",
                 image->error.mean_error_per_pixel, image->error.normalized_mean_error,
                 image->error.normalized_maximum_error);
    WriteBlobString(image, buffer);
  }
  if (image->rendering_intent == SaturationIntent)
    WriteBlobString(image, "rendering-intent=saturation\n");
  else if (image->rendering_intent == PerceptualIntent)
    WriteBlobString(image, "rendering-intent=perceptual\n");
  else if (image->rendering_intent == AbsoluteIntent)
    WriteBlobString(image, "rendering-intent=absolute\n");
  else if (image->rendering_intent != UndefinedIntent)
    WriteBlobString(image, "rendering-intent=relative\n");
  if (image->gamma != 0.0)
  {
    FormatString(buffer, "gamma=%g\n", image->gamma);
    WriteBlobString(image, buffer);
  }
  const ChromaticityInfo &chromaticity = image->chromaticity;
  if (chromaticity.white_point.x != 0.0)
  {
    FormatString(buffer, "red-primary=%g,%g  green-primary=%g,%g  blue-primary=%g,%g\n",
                 chromaticity.red_primary.x, chromaticity.red_primary.y,
                 chromaticity.green_primary.x, chromaticity.green_primary.y,
                 chromaticity.blue_primary.x, chromaticity.blue_primary.y);
    WriteBlobString(image, buffer);
    FormatString(buffer, "white-point=%g,%g\n", chromaticity.white_point.x,
                 chromaticity.white_point.y);
    WriteBlobString(image, buffer);
  }
  if (image->color_profile.length != 0)
  {
    FormatString(buffer, "profile-icc=%lu\n",
                 static_cast<unsigned long>(image->color_profile.length));
    WriteBlobString(image, buffer);
  }
  if (image->iptc_profile.length != 0)
  {
    FormatString(buffer, "profile-iptc=%lu\n",
                 static_cast<unsigned long>(image->iptc_profile.length));
    WriteBlobString(image, buffer);
  }
  for (unsigned long i = 0; i < image->generic_profiles; i++)
  {
    const ProfileInfo &profile = image->generic_profile[i];
    FormatString(buffer, "profile-%.1024s=%lu\n",
                 profile.name != nullptr ? profile.name : "generic",
                 static_cast<unsigned long>(profile.length));
    WriteBlobString(image, buffer);
  }
  if (image->montage != nullptr)
  {
    FormatString(buffer, "montage=%.1024s\n", image->montage);
    WriteBlobString(image, buffer);
  }
  for (const ImageAttribute *attribute = GetImageAttribute(image, nullptr); attribute != nullptr;
       attribute = attribute->next)
  {
    // Keys the reader would take for header fields, keys it cannot read back
    // and values holding '}' (which always ends a value) would corrupt the
    // header, so they stay out of the file.
    if (attribute->key[0] == '[' || !IsWritableKey(attribute->key, dialect) ||
        std::strchr(attribute->value, '}') != nullptr)
      continue;
    FormatString(buffer, "%.1024s=", attribute->key);
    WriteBlobString(image, buffer);
    WriteAttributeValue(image, attribute->value);
    WriteBlobByte(image, '\n');
  }
  const unsigned char terminator[] = {0x0C, 0x0A, 0x3A, 0x1A};
  WriteBlob(image, sizeof(terminator), terminator);
}

// Writes the montage directory, the profiles and the colormap.
bool WriteFrameExtras(Image *image, Dialect dialect)
{
  if (image->montage != nullptr)
  {
    if (image->directory != nullptr)
      WriteBlobString(image, image->directory);
    WriteBlobByte(image, '\0');
  }
  if (image->color_profile.length != 0)
    WriteBlob(image, image->color_profile.length, image->color_profile.info);
  if (image->iptc_profile.length != 0)
    WriteBlob(image, image->iptc_profile.length, image->iptc_profile.info);
  for (unsigned long i = 0; i < image->generic_profiles; i++)
    if (image->generic_profile[i].length != 0)
      WriteBlob(image, image->generic_profile[i].length, image->generic_profile[i].info);
  if (image->storage_class == PseudoClass)
  {
    const std::size_t width =
        dialect == Dialect::QPC ? (image->depth <= 8 ? 1 : 2) : image->depth / 8;
    unsigned char entries[256 * 3 * 4];
    unsigned char *q = entries;
    for (unsigned int i = 0; i < image->colors && i < 256; i++)
      for (const Quantum value :
           {image->colormap[i].red, image->colormap[i].green, image->colormap[i].blue})
        for (std::size_t j = 0; j < width; j++)
          // QIFF repeats the byte (a scaled sample); QPC stores the 8-bit
          // value in a 16-bit field.
          *q++ = dialect == Dialect::QPC && j + 1 < width ? 0 : value;
    WriteBlob(image, static_cast<std::size_t>(q - entries), entries);
  }
  return true;
}

// Writes the rows of one frame; false with the reason recorded.
bool WriteFrameRows(const ImageInfo *image_info, Image *image, CompressionType compression)
{
  const Layout layout = LayoutOf(image);
  const unsigned int depth = image->depth;
  const std::size_t width = depth / 8;
  std::size_t packet_size = width * SamplesOf(layout) + (compression == RLECompression ? 1 : 0);
  std::size_t row_bytes, buffer_size = 0;
  const bool compressed = compression == ZipCompression || compression == BZipCompression;
  if (!CheckedMultiply(image->columns, packet_size, &row_bytes) || row_bytes > UINT_MAX / 2 ||
      (compressed && !CompressedBufferSize(row_bytes, 600, &buffer_size)))
    return ThrowWriterException(image, ResourceLimitError, "MemoryAllocationFailed");
  // Packed and run-length rows are gathered into large writes; compressed
  // rows go through the codec's own output buffer.
  CoderBuffer<unsigned char> row = AcquireCoderBuffer<unsigned char>(compressed ? row_bytes : 0);
  CoderBuffer<unsigned char> output = AcquireCoderBuffer<unsigned char>(buffer_size);
  RowBatch batch(image, compressed ? 0 : row_bytes);
  if (row == nullptr || output == nullptr || !batch.ok())
    return ThrowWriterException(image, ResourceLimitError, "MemoryAllocationFailed");
  const int level = static_cast<int>(std::min<unsigned long>(image_info->quality / 10, 9));
  z_stream zip{};
  bz_stream bzip{};
  if (compression == ZipCompression && deflateInit(&zip, level) != Z_OK)
    return ThrowWriterException(image, ResourceLimitError, "MemoryAllocationFailed");
  // bzip2 refuses a block size of 0, which a quality below 10 would give.
  if (compression == BZipCompression &&
      BZ2_bzCompressInit(&bzip, level < 1 ? 1 : level, image_info->verbose ? 1 : 0, 0) != BZ_OK)
    return ThrowWriterException(image, ResourceLimitError, "MemoryAllocationFailed");
  bool ok = true, stopped = false;
  for (unsigned long y = 0; y < image->rows && ok; y++)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    if (p == nullptr)
    {
      ok = false;
      break;
    }
    const IndexPacket *indexes = GetIndexes(image);
    if (indexes == nullptr && (image->storage_class == PseudoClass || layout == Layout::CMYKA))
    {
      ok = false;
      break;
    }
    unsigned char *packed = compressed ? row.get() : batch.Next();
    std::size_t length;
    if (compression == RLECompression)
      length = EncodeRunRow(image, depth, p, indexes, image->columns, packed);
    else
      length = PackRowAtDepth(depth, layout, p, indexes, image->columns, packed);
    if (compression == ZipCompression)
    {
      zip.next_in = row.get();
      zip.avail_in = static_cast<uInt>(length);
      while (ok && zip.avail_in != 0)
      {
        zip.next_out = output.get();
        zip.avail_out = static_cast<uInt>(buffer_size);
        ok = deflate(&zip, Z_NO_FLUSH) != Z_STREAM_ERROR &&
             WriteChunk(image, output.get(), buffer_size - zip.avail_out);
      }
    }
    else if (compression == BZipCompression)
    {
      bzip.next_in = reinterpret_cast<char *>(row.get());
      bzip.avail_in = static_cast<unsigned int>(length);
      int code;
      do
      {
        bzip.next_out = reinterpret_cast<char *>(output.get());
        bzip.avail_out = static_cast<unsigned int>(buffer_size);
        code = BZ2_bzCompress(&bzip, BZ_FLUSH);
        ok = (code == BZ_FLUSH_OK || code == BZ_RUN_OK) &&
             WriteChunk(image, output.get(), buffer_size - bzip.avail_out);
      } while (ok && code == BZ_FLUSH_OK);
    }
    else
    {
      batch.Commit(length);
      ok = !batch.failed();
    }
    if (!ReportRowProgress(image, SaveImageTag, static_cast<long>(y), &image->exception))
    {
      stopped = true;
      break;
    }
  }
  ok = batch.Flush() && ok;
  if (compression == ZipCompression)
  {
    int code = Z_OK;
    while (ok && code == Z_OK)
    {
      zip.next_out = output.get();
      zip.avail_out = static_cast<uInt>(buffer_size);
      code = deflate(&zip, Z_FINISH);
      ok = (code == Z_OK || code == Z_STREAM_END) &&
           WriteChunk(image, output.get(), buffer_size - zip.avail_out);
    }
    ok = deflateEnd(&zip) == Z_OK && ok;
  }
  else if (compression == BZipCompression)
  {
    int code = BZ_FINISH_OK;
    while (ok && code == BZ_FINISH_OK)
    {
      bzip.next_out = reinterpret_cast<char *>(output.get());
      bzip.avail_out = static_cast<unsigned int>(buffer_size);
      code = BZ2_bzCompress(&bzip, BZ_FINISH);
      ok = (code == BZ_FINISH_OK || code == BZ_STREAM_END) &&
           WriteChunk(image, output.get(), buffer_size - bzip.avail_out);
    }
    ok = BZ2_bzCompressEnd(&bzip) == BZ_OK && ok;
  }
  if (!ok)
    return ThrowWriterException(image, CorruptImageError, "UnableToWriteImageData");
  if (stopped)
    return ThrowWriterStop(image, WriterStop::Cancelled);
  return true;
}
} // namespace

bool WriteQIFFImage(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return ThrowWriterException(image, FileOpenError, "UnableToOpenFile");
  unsigned long scene = 0;
  WriterFrameEnd end = WriterFrameEnd::Last;
  for (;;)
  {
    const CompressionType compression = image_info->compression != UndefinedCompression
                                            ? image_info->compression
                                            : image->compression;
    // Only the layouts below exist in the file: any other depth is written at 8.
    if (!IsSupportedDepth(image->depth))
    {
      if (image->storage_class == PseudoClass)
        return ThrowWriterException(image, CorruptImageError, "ImageDepthNotSupported");
      image->depth = 8;
    }
    if (image->storage_class == PseudoClass &&
        (image->colormap == nullptr || image->colors == 0 ||
         (image->depth < 32 && image->colors > (1UL << image->depth))))
      image->storage_class = DirectClass;
    WriteHeader(image, compression, Dialect::QIFF);
    WriteFrameExtras(image, Dialect::QIFF);
    if (!WriteFrameRows(image_info, image, compression))
      return false;
    end = EndWriterFrame(&image, image_info->adjoin, scene++);
    if (end != WriterFrameEnd::Next)
      break;
  }
  return CloseWriter(image, end);
}

// ---------------------------------------------------------------------------
// The persistent cache format.

namespace
{
// The name of the pixel file: the header file's name with its extension
// replaced by "cache"; for standard input or output, "cache:-".
std::string CachePixelFilename(const char *filename)
{
  const std::string name = filename;
  if (name == "-")
    return "cache:-";
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                               ? name.substr(0, dot)
                               : name;
  return stem + ".cache";
}
} // namespace

bool IsQPC(const unsigned char *magic, const std::size_t length)
{
  return length >= 14 &&
         LocaleNCompare(reinterpret_cast<const char *>(magic), "id=QuarleCache", 14) == 0;
}

Image *ReadQPCImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return ThrowReaderException(exception, FileOpenError, "UnableToOpenFile", image);
  const std::string pixel_file = CachePixelFilename(image->filename);
  int c = ReadBlobByte(image);
  if (c == EOF)
  {
    CloseBlob(image);
    DestroyImage(image);
    return nullptr;
  }
  ReadState state;
  state.dialect = Dialect::QPC;
  QuarleSizeType offset = 0;
  for (;;)
  {
    FrameHeader header;
    state.quantum_depth = 8;
    image->depth = 8;
    image->compression = NoCompression;
    image->colors = 0;
    ReadHeader(image, &c, &header, &state, exception);
    if (!header.terminated)
      return EndWithTruncatedFrame(image, "UnexpectedEndOfFile", exception);
    if (state.id != "QuarleCache" || image->storage_class == UndefinedClass ||
        image->compression == UndefinedCompression || image->columns == 0 || image->rows == 0)
      return ThrowReaderException(exception, CorruptImageError, "ImproperImageHeader", image);
    if (state.quantum_depth != SampleDepth)
      return ThrowReaderException(exception, CacheError, "InconsistentPersistentCacheDepth", image);
    if (image->storage_class == PseudoClass && header.colors > 256)
      return ThrowReaderException(exception, CorruptImageError, "ImproperImageHeader", image);
    image->depth = static_cast<unsigned int>(std::min<unsigned long>(header.depth, 32));
    if (image->storage_class == PseudoClass)
      image->colors = static_cast<unsigned int>(header.colors);
    bool truncated = false;
    if (const char *reason = ReadFrameExtras(image, header, Dialect::QPC, &truncated))
    {
      if (truncated)
        return EndWithTruncatedFrame(image, reason, exception);
      return ThrowReaderException(exception,
                                  std::strcmp(reason, "MemoryAllocationFailed") == 0
                                      ? ResourceLimitError
                                      : CorruptImageError,
                                  reason, image);
    }
    // The pixels are in the pixel file, not in this one: only the sizes and
    // the limits are checked here.
    if (!CheckImageHeader(image, 0, 1, "ImproperImageHeader", exception))
      return AbortReader(image);
    // Attributes alone need no pixel file: a ping never attaches one.
    if (image_info->ping)
    {
      if (IsLastFrameInRange(image_info, image))
        break;
    }
    else if (image_info->stream != nullptr)
      // A pixel stream hands rows to its handler and has no cache to attach.
      return ThrowReaderException(exception, CacheError, "UnableToPersistPixelCache", image);
    else
    {
      ExceptionInfo attach;
      InitializeExceptionInfo(&attach);
      const bool attached = PersistCache(image, pixel_file.c_str(), true, &offset, &attach);
      DestroyExceptionInfo(&attach);
      if (!attached)
        return ThrowReaderException(exception, CacheError, "UnableToPersistPixelCache", image);
    }
    if (IsLastFrameInRange(image_info, image))
      break;
    do
      c = ReadBlobByte(image);
    while (c != EOF && !std::isgraph(c));
    if (c == EOF)
      break;
    const NextFrameStatus next = AppendNextFrame(image_info, &image, exception);
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

bool WriteQPCImage(const ImageInfo *image_info, Image *image)
{
  const std::string pixel_file = CachePixelFilename(image->filename);
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return ThrowWriterException(image, FileOpenError, "UnableToOpenFile");
  QuarleSizeType offset = 0;
  unsigned long scene = 0;
  for (;;)
  {
    if (image->storage_class == PseudoClass &&
        (image->colormap == nullptr || image->colors == 0 || image->colors > 256))
      image->storage_class = DirectClass;
    WriteHeader(image, image->compression, Dialect::QPC);
    WriteFrameExtras(image, Dialect::QPC);
    ExceptionInfo persist;
    InitializeExceptionInfo(&persist);
    const bool persisted = PersistCache(image, pixel_file.c_str(), false, &offset, &persist);
    DestroyExceptionInfo(&persist);
    if (!persisted)
      return ThrowWriterException(image, CacheError, "UnableToPersistPixelCache");
    if (!image_info->adjoin || image->next == nullptr)
      break;
    if (EndWriterFrame(&image, true, scene++) == WriterFrameEnd::Cancelled)
      return ThrowWriterStop(GetFirstImageInList(image), WriterStop::Cancelled);
  }
  CloseBlob(image);
  return true;
}
