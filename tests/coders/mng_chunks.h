// Hand-built MNG, JNG and PNG datastreams for the MNG and JNG tests: chunks
// with their CRC, small embedded PNGs, the chunk list of a written file, and
// pngcheck as the interchange oracle.
#ifndef TESTS_CODERS_MNG_CHUNKS_H
#define TESTS_CODERS_MNG_CHUNKS_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "tests/common/byte_words.h"
#include "tests/common/coder_fixtures.h"

namespace mng_chunks
{
using coder_fixtures::Bytes;

using byte_words::BE16;
using byte_words::BE32;

// The bytes of the parts one after the other.
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes &part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One chunk: length, type, data and the CRC of type and data.
inline Bytes Chunk(const char *type, const Bytes &data = {})
{
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  const uLong crc = crc32(0L, body.data(), static_cast<uInt>(body.size()));
  return Cat(
      {BE32(static_cast<std::uint32_t>(data.size())), body, BE32(static_cast<std::uint32_t>(crc))});
}

inline const Bytes kMNGSignature = {0x8a, 'M', 'N', 'G', '\r', '\n', 0x1a, '\n'};
inline const Bytes kJNGSignature = {0x8b, 'J', 'N', 'G', '\r', '\n', 0x1a, '\n'};
inline const Bytes kPNGSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// MHDR of a frame, ticks per second and simplicity profile.
inline Bytes Mhdr(std::uint32_t width, std::uint32_t height, std::uint32_t ticks,
                  std::uint32_t profile = 0)
{
  return Chunk("MHDR", Cat({BE32(width), BE32(height), BE32(ticks), BE32(0), BE32(0), BE32(0),
                            BE32(profile)}));
}

// IHDR to IEND of an 8-bit RGB PNG whose pixel (x, y) is rgb(x, y).
inline Bytes Png(std::uint32_t width, std::uint32_t height,
                 const std::function<std::uint32_t(unsigned, unsigned)> &rgb)
{
  Bytes raw;
  for (unsigned y = 0; y < height; y++)
  {
    raw.push_back(0);
    for (unsigned x = 0; x < width; x++)
    {
      const std::uint32_t v = rgb(x, y);
      raw.push_back(static_cast<unsigned char>(v >> 16));
      raw.push_back(static_cast<unsigned char>(v >> 8));
      raw.push_back(static_cast<unsigned char>(v));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size);
  compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(size);
  return Cat({Chunk("IHDR", Cat({BE32(width), BE32(height), Bytes{8, 2, 0, 0, 0}})),
              Chunk("IDAT", packed), Chunk("IEND")});
}

// A PNG of one colour.
inline Bytes SolidPng(std::uint32_t width, std::uint32_t height, std::uint32_t rgb)
{
  return Png(width, height, [rgb](unsigned, unsigned) { return rgb; });
}

inline Bytes Mng(std::initializer_list<Bytes> chunks)
{
  Bytes out = kMNGSignature;
  for (const Bytes &chunk : chunks)
    out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// The chunks of an MNG, JNG or PNG file in order: type, data and where the
// chunk starts in the file (its length field).
struct FileChunk
{
  std::string type;
  Bytes data;
  std::size_t offset = 0;
};

inline std::vector<FileChunk> Chunks(const Bytes &file)
{
  std::vector<FileChunk> chunks;
  std::size_t i = 8;
  while (i + 12 <= file.size())
  {
    const std::size_t length = (std::size_t{file[i]} << 24) | (std::size_t{file[i + 1]} << 16) |
                               (std::size_t{file[i + 2]} << 8) | file[i + 3];
    if (i + 12 + length > file.size())
      break;
    chunks.push_back({std::string(file.begin() + i + 4, file.begin() + i + 8),
                      Bytes(file.begin() + i + 8, file.begin() + i + 8 + length), i});
    i += 12 + length;
  }
  return chunks;
}

// The chunk types in order, separated by blanks.
inline std::string Types(const std::vector<FileChunk> &chunks)
{
  std::string out;
  for (const FileChunk &chunk : chunks)
    out += (out.empty() ? "" : " ") + chunk.type;
  return out;
}

inline const FileChunk *Find(const std::vector<FileChunk> &chunks, const std::string &type,
                             int nth = 0)
{
  for (const FileChunk &chunk : chunks)
    if (chunk.type == type && nth-- == 0)
      return &chunk;
  return nullptr;
}

inline std::uint32_t Get32(const Bytes &data, std::size_t offset)
{
  return (std::uint32_t{data[offset]} << 24) | (std::uint32_t{data[offset + 1]} << 16) |
         (std::uint32_t{data[offset + 2]} << 8) | data[offset + 3];
}

// The image data of a PNG file: its IDAT chunks' data joined and inflated
// (the filtered rows), empty when that is no whole zlib stream.
inline Bytes InflatedImageData(const Bytes &file)
{
  Bytes deflated;
  for (const FileChunk &chunk : Chunks(file))
    if (chunk.type == "IDAT")
      deflated.insert(deflated.end(), chunk.data.begin(), chunk.data.end());
  Bytes out;
  z_stream zip{};
  if (deflated.empty() || inflateInit(&zip) != Z_OK)
    return {};
  zip.next_in = deflated.data();
  zip.avail_in = static_cast<uInt>(deflated.size());
  int status = Z_OK;
  unsigned char buffer[65536];
  while (status == Z_OK)
  {
    zip.next_out = buffer;
    zip.avail_out = sizeof(buffer);
    status = inflate(&zip, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof(buffer) - zip.avail_out));
  }
  const bool whole = status == Z_STREAM_END && zip.avail_in == 0;
  inflateEnd(&zip);
  return whole ? out : Bytes{};
}

// Two PNG files hold the same chunks in the same order, byte for byte, but for
// their IDAT chunks, whose data inflate to the same rows.
inline ::testing::AssertionResult SameChunksAndRows(const Bytes &a, const Bytes &b)
{
  auto others = [](const Bytes &file)
  {
    std::vector<FileChunk> kept;
    for (FileChunk &chunk : Chunks(file))
      if (chunk.type != "IDAT")
        kept.push_back(std::move(chunk));
    return kept;
  };
  const std::vector<FileChunk> first = others(a), second = others(b);
  if (Types(first) != Types(second))
    return ::testing::AssertionFailure() << Types(first) << " against " << Types(second);
  for (std::size_t i = 0; i < first.size(); i++)
    if (first[i].data != second[i].data)
      return ::testing::AssertionFailure() << "the " << first[i].type << " chunks differ";
  const Bytes rows = InflatedImageData(a);
  if (rows.empty() || rows != InflatedImageData(b))
    return ::testing::AssertionFailure() << "the image data differ";
  return ::testing::AssertionSuccess();
}

// pngcheck -v finds nothing wrong with the file.
inline ::testing::AssertionResult PassesPngcheck(const coder_fixtures::TempDir &dir,
                                                 const Bytes &file, const char *extension)
{
  const std::string path = dir.File(std::string("check.") + extension);
  coder_fixtures::WriteBytes(path, file);
  const std::string command = "pngcheck -v '" + path + "' > '" + path + ".log' 2>&1";
  if (std::system(command.c_str()) == 0)
    return ::testing::AssertionSuccess();
  const Bytes log = coder_fixtures::ReadBytes(path + ".log");
  return ::testing::AssertionFailure() << std::string(log.begin(), log.end());
}
// The write options of a PNG test case: its quality, its interlace, and its
// image type when the case names one.
template <typename Case> std::function<void(ImageInfo *)> PngWriteOptions(const Case &c)
{
  return [&c](ImageInfo *info)
  {
    info->quality = c.quality;
    if (c.interlace)
      info->interlace = LineInterlace;
    if (c.type != UndefinedType)
      info->type = c.type;
  };
}

} // namespace mng_chunks

#endif
