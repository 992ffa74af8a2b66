// JPEG-2000 coder (OpenJPEG): JP2 files and bare code streams through a
// stream over the blob, and PGX, the plain gray format of the JPEG-2000
// conformance suite, read and written here.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openjpeg.h>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/colorspace.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/utility.h"

namespace
{
// Bytes OpenJPEG moves through the stream at a time.
constexpr OPJ_SIZE_T kJP2StreamChunk = 65536;

// The type and start of the JP2 signature box.
bool IsJP2(const unsigned char *magic, const std::size_t length)
{
  return length >= 9 && std::memcmp(magic + 4, "\152\120\040\040\015", 5) == 0;
}

// The code stream's start-of-codestream marker.
bool IsJPC(const unsigned char *magic, const std::size_t length)
{
  return length >= 2 && std::memcmp(magic, "\377\117", 2) == 0;
}

// A PGX header begins "PG" and a blank.
bool IsPGX(const unsigned char *magic, const std::size_t length)
{
  return length >= 3 && magic[0] == 'P' && magic[1] == 'G' && (magic[2] == ' ' || magic[2] == '\t');
}

// ------------------------------------------------------------ stream and handlers

OPJ_SIZE_T ReadJP2Stream(void *buffer, OPJ_SIZE_T count, void *image)
{
  const std::size_t read = ReadBlob(static_cast<Image *>(image), count, buffer);
  return read == 0 ? static_cast<OPJ_SIZE_T>(-1) : read;
}

OPJ_SIZE_T WriteJP2Stream(void *buffer, OPJ_SIZE_T count, void *image)
{
  return WriteBlob(static_cast<Image *>(image), count, buffer);
}

OPJ_OFF_T SkipJP2Stream(OPJ_OFF_T count, void *image)
{
  return SeekBlob(static_cast<Image *>(image), count, SEEK_CUR) < 0 ? -1 : count;
}

OPJ_BOOL SeekJP2Stream(OPJ_OFF_T offset, void *image)
{
  return SeekBlob(static_cast<Image *>(image), offset, SEEK_SET) == offset ? OPJ_TRUE : OPJ_FALSE;
}

struct JP2StreamFree
{
  void operator()(opj_stream_t *stream) const { opj_stream_destroy(stream); }
};
struct JP2CodecFree
{
  void operator()(opj_codec_t *codec) const { opj_destroy_codec(codec); }
};
struct JP2ImageFree
{
  void operator()(opj_image_t *image) const { opj_image_destroy(image); }
};
using JP2Stream = std::unique_ptr<opj_stream_t, JP2StreamFree>;
using JP2Codec = std::unique_ptr<opj_codec_t, JP2CodecFree>;
using JP2Image = std::unique_ptr<opj_image_t, JP2ImageFree>;

// A stream over the image's blob; input streams know the bytes left.
JP2Stream OpenJP2BlobStream(Image *image, bool input)
{
  JP2Stream stream(opj_stream_create(kJP2StreamChunk, input ? OPJ_TRUE : OPJ_FALSE));
  if (stream == nullptr)
    return nullptr;
  opj_stream_set_user_data(stream.get(), image, nullptr);
  opj_stream_set_read_function(stream.get(), ReadJP2Stream);
  opj_stream_set_write_function(stream.get(), WriteJP2Stream);
  opj_stream_set_skip_function(stream.get(), SkipJP2Stream);
  opj_stream_set_seek_function(stream.get(), SeekJP2Stream);
  if (input)
  {
    const SignedSize size = GetBlobSize(image);
    opj_stream_set_user_data_length(stream.get(), size > 0 ? static_cast<OPJ_UINT64>(size) : 0);
  }
  return stream;
}

// A code stream written into memory.
struct JP2MemoryOutput
{
  std::vector<unsigned char> bytes;
  std::size_t position = 0;
};

OPJ_SIZE_T WriteJP2Memory(void *buffer, OPJ_SIZE_T count, void *data)
{
  auto *output = static_cast<JP2MemoryOutput *>(data);
  if (output->bytes.size() < output->position + count)
    output->bytes.resize(output->position + count);
  std::memcpy(output->bytes.data() + output->position, buffer, count);
  output->position += count;
  return count;
}

OPJ_OFF_T SkipJP2Memory(OPJ_OFF_T count, void *data)
{
  auto *output = static_cast<JP2MemoryOutput *>(data);
  if (count < 0 && static_cast<std::uint64_t>(-count) > output->position)
    return -1;
  output->position = static_cast<std::size_t>(static_cast<OPJ_OFF_T>(output->position) + count);
  return count;
}

OPJ_BOOL SeekJP2Memory(OPJ_OFF_T offset, void *data)
{
  if (offset < 0)
    return OPJ_FALSE;
  static_cast<JP2MemoryOutput *>(data)->position = static_cast<std::size_t>(offset);
  return OPJ_TRUE;
}

JP2Stream OpenJP2MemoryStream(JP2MemoryOutput *output)
{
  JP2Stream stream(opj_stream_create(kJP2StreamChunk, OPJ_FALSE));
  if (stream == nullptr)
    return nullptr;
  opj_stream_set_user_data(stream.get(), output, nullptr);
  opj_stream_set_write_function(stream.get(), WriteJP2Memory);
  opj_stream_set_skip_function(stream.get(), SkipJP2Memory);
  opj_stream_set_seek_function(stream.get(), SeekJP2Memory);
  return stream;
}

// The bytes of the JP2 boxes besides the profile and the code stream: the
// signature (12), file type (20), header (8), image header (22), colour
// box "colr" (11) and channel definition (10 + 6 per channel, at most 4)
// boxes, and the code stream box's own header (8).
constexpr std::uint64_t kJP2HeaderBoxes = 12 + 20 + 8 + 22 + 11 + 10 + 6 * 4 + 8;

// Writes a JP2 file around a code stream: the header carries the image's size,
// the ICC profile and, for an image with alpha, which channel holds it. False
// when a write falls short.
bool WriteJP2Boxes(Image *image, const opj_image_t *jp2, const ProfileInfo &icc,
                   const std::vector<unsigned char> &codestream)
{
  std::vector<unsigned char> header;
  const auto put = [&](std::uint64_t value, unsigned bytes)
  {
    for (unsigned i = bytes; i-- > 0;)
      header.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  const auto put_type = [&](const char *type)
  {
    for (unsigned i = 0; i < 4; i++)
      header.push_back(static_cast<unsigned char>(type[i]));
  };
  const unsigned channels = jp2->numcomps;
  int alpha = -1;
  for (unsigned c = 0; c < channels; c++)
    if (jp2->comps[c].alpha != 0)
      alpha = static_cast<int>(c);
  put(12, 4);
  put_type("jP  ");
  put(0x0D0A870A, 4);
  put(20, 4);
  put_type("ftyp");
  put_type("jp2 ");
  put(0, 4);
  put_type("jp2 ");
  const std::uint64_t colr = 11 + icc.length;
  const std::uint64_t cdef = alpha >= 0 ? 10 + 6 * channels : 0;
  put(8 + 22 + colr + cdef, 4);
  put_type("jp2h");
  put(22, 4);
  put_type("ihdr");
  put(jp2->y1 - jp2->y0, 4);
  put(jp2->x1 - jp2->x0, 4);
  put(channels, 2);
  put(jp2->comps[0].prec - 1, 1); // bits per component less one, unsigned
  put(7, 1);                      // compression: JPEG-2000
  put(0, 1);                      // the colour space is known
  put(0, 1);                      // no intellectual property box
  put(colr, 4);
  put_type("colr");
  put(2, 1); // method: a restricted ICC profile
  put(0, 1); // precedence
  put(0, 1); // approximation
  header.insert(header.end(), icc.info, icc.info + icc.length);
  if (alpha >= 0)
  {
    put(cdef, 4);
    put_type("cdef");
    put(channels, 2);
    for (unsigned c = 0; c < channels; c++)
    {
      const bool opacity = static_cast<int>(c) == alpha;
      put(c, 2);
      put(opacity ? 1 : 0, 2);     // colour or opacity
      put(opacity ? 0 : c + 1, 2); // the colour it is, or the whole image
    }
  }
  // The code stream box says its length when it fits, else runs to the end.
  const std::uint64_t jp2c = 8 + static_cast<std::uint64_t>(codestream.size());
  put(jp2c <= UINT32_MAX ? jp2c : 0, 4);
  put_type("jp2c");
  return WriteBlob(image, header.size(), header.data()) == header.size() &&
         WriteBlob(image, codestream.size(), codestream.data()) == codestream.size();
}

// OpenJPEG's errors go to the exception record as DelegateError descriptions
// of the failure the coder then records; warnings are dropped.
void HandleJP2Error(const char *message, void *exception)
{
  std::string text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  ThrowException(static_cast<ExceptionInfo *>(exception), DelegateWarning, text.c_str(), nullptr);
}

void IgnoreJP2Message(const char *, void *) {}

void SetJP2Handlers(opj_codec_t *codec, ExceptionInfo *exception)
{
  opj_set_error_handler(codec, HandleJP2Error, exception);
  opj_set_warning_handler(codec, IgnoreJP2Message, nullptr);
  opj_set_info_handler(codec, IgnoreJP2Message, nullptr);
}

// A sample of precision bits brought to 16 bits, then to 8 by 257.
inline Quantum ScaleJP2Sample(OPJ_INT32 value, unsigned precision)
{
  const std::uint64_t maximum = (std::uint64_t{1} << precision) - 1;
  const std::uint64_t v =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<OPJ_INT32>(value, 0)), maximum);
  return ScaleShortToQuantum(static_cast<std::uint32_t>(v * 65535U / maximum));
}

// ------------------------------------------------------------ PGX

Image *ReadPGXImage(const ImageInfo *image_info, Image *image, ExceptionInfo *exception)
{
  char line[MaxTextSize];
  if (ReadBlobString(image, line) == nullptr)
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  char order[3] = {0, 0, 0};
  char sign = '+';
  unsigned precision = 0;
  unsigned long columns = 0, rows = 0;
  const char *p = line + 2;
  while (*p == ' ' || *p == '\t')
    p++;
  if (std::strlen(p) < 2)
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  order[0] = p[0];
  order[1] = p[1];
  p += 2;
  while (*p == ' ' || *p == '\t')
    p++;
  if (*p == '+' || *p == '-')
    sign = *p++;
  int consumed = 0;
  if (std::sscanf(p, "%u %lu %lu%n", &precision, &columns, &rows, &consumed) != 3 ||
      (std::strcmp(order, "ML") != 0 && std::strcmp(order, "LM") != 0) || precision == 0 ||
      precision > 16 || sign == '-')
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  image->columns = columns;
  image->rows = rows;
  image->depth = precision > 8 ? 16 : 8;
  image->storage_class = PseudoClass;
  image->colors = 256;
  const unsigned bytes = precision > 8 ? 2 : 1;
  if (!CheckImageHeader(image, bytes, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  if (!AllocateImageColormap(image, 256))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  if (image_info->ping)
    return CloseReader(image);
  const bool big_endian = order[0] == 'M';
  const std::size_t row_bytes = static_cast<std::size_t>(image->columns) * bytes;
  CoderBuffer<unsigned char> buffer = AcquireCoderBuffer<unsigned char>(row_bytes);
  if (buffer == nullptr)
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  bool short_data = false;
  (void)DecodeRows(
      image, image->rows, exception,
      [&](unsigned long)
      {
        const unsigned char *row = ReadBlobRow(image, row_bytes, buffer.get());
        short_data = row == nullptr;
        return row;
      },
      [&](unsigned long, const unsigned char *row, PixelPacket *q, IndexPacket *indexes)
      {
        if (indexes == nullptr)
          return false;
        for (unsigned long x = 0; x < image->columns; x++)
        {
          OPJ_INT32 value = row[x * bytes];
          if (bytes == 2)
            value = big_endian ? (row[2 * x] << 8) | row[2 * x + 1]
                               : (row[2 * x + 1] << 8) | row[2 * x];
          const IndexPacket index = ScaleJP2Sample(value, precision);
          indexes[x] = index;
          q[x] = image->colormap[index];
        }
        return true;
      });
  if (short_data)
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  return CloseReader(image);
}

bool WritePGXImage(const ImageInfo *image_info, Image *image)
{
  return EncodeFrames(image_info, image, {},
                      [](Image *image)
                      {
                        const unsigned bytes = image->depth > 8 ? 2 : 1;
                        char header[MaxTextSize];
                        std::snprintf(header, sizeof(header), "PG ML +%u %lu %lu\n", bytes * 8,
                                      image->columns, image->rows);
                        WriteBlobString(image, header);
                        const std::size_t row_bytes =
                            static_cast<std::size_t>(image->columns) * bytes;
                        return EncodeRows(image, {.row_bytes = row_bytes},
                                          [image, bytes](unsigned long, const PixelPacket *p,
                                                         const IndexPacket *, unsigned char *q)
                                          {
                                            for (unsigned long x = 0; x < image->columns; x++)
                                            {
                                              const Quantum gray = static_cast<Quantum>(
                                                  PixelIntensityToQuantum(p[x]));
                                              if (bytes == 2)
                                              {
                                                q[2 * x] = gray;
                                                q[2 * x + 1] = gray;
                                              }
                                              else
                                                q[x] = gray;
                                            }
                                          });
                      });
}

// ------------------------------------------------------------ JPEG-2000 decoder

// What OpenJPEG 2.5 keeps for each tile once it has read the main header,
// measured: about 8.7 KB, and 1 KB more for each component. A header of a
// hundred bytes can declare 2^32 tiles, so this counts before the header is
// given to OpenJPEG.
constexpr std::uint64_t kJP2TileRecordBytes = 8704;
constexpr std::uint64_t kJP2TileComponentRecordBytes = 1056;
// The least a tile takes in the code stream: its SOT segment (12 bytes) and
// its SOD marker.
constexpr std::uint64_t kJP2MinimumTileBytes = 14;

// The image and tile grid the code stream's SIZ segment declares, and the
// length of the code stream.
struct JP2Geometry
{
  std::uint64_t columns = 0, rows = 0, tiles = 0, components = 0, tile_pixels = 0;
  std::uint64_t length = 0;
};

std::uint64_t ReadJP2Big(const unsigned char *p, unsigned bytes)
{
  std::uint64_t value = 0;
  for (unsigned i = 0; i < bytes; i++)
    value = value << 8 | p[i];
  return value;
}

// Finds the code stream (the whole file, or a JP2 file's contiguous code
// stream box) and reads its SIZ segment; the blob is left anywhere. False
// when there is no well-formed SIZ segment where OpenJPEG expects one.
bool ReadJP2Geometry(Image *image, bool boxes, JP2Geometry *geometry)
{
  const SignedSize size = GetBlobSize(image);
  if (size <= 0)
    return false;
  const auto end = static_cast<std::uint64_t>(size);
  std::uint64_t start = 0, length = end;
  // Each box takes at least its 8-byte header, so the walk ends with the data.
  while (boxes)
  {
    unsigned char header[16];
    if (start + 8 > end || SeekBlob(image, static_cast<SignedSize>(start), SEEK_SET) < 0 ||
        ReadBlob(image, 8, header) != 8)
      return false;
    std::uint64_t box = ReadJP2Big(header, 4), header_bytes = 8;
    if (box == 1)
    {
      if (ReadBlob(image, 8, header + 8) != 8)
        return false;
      box = ReadJP2Big(header + 8, 8);
      header_bytes = 16;
    }
    else if (box == 0)
      box = end - start;
    if (box < header_bytes || box > end - start)
      return false;
    if (std::memcmp(header + 4, "jp2c", 4) == 0)
    {
      start += header_bytes;
      length = box - header_bytes;
      break;
    }
    start += box;
  }
  // SOC, then the SIZ marker, its length and the fixed fields.
  unsigned char siz[42];
  if (length < sizeof(siz) || SeekBlob(image, static_cast<SignedSize>(start), SEEK_SET) < 0 ||
      ReadBlob(image, sizeof(siz), siz) != sizeof(siz) ||
      std::memcmp(siz, "\377\117\377\121", 4) != 0)
    return false;
  const std::uint64_t width = ReadJP2Big(siz + 8, 4), height = ReadJP2Big(siz + 12, 4);
  const std::uint64_t x0 = ReadJP2Big(siz + 16, 4), y0 = ReadJP2Big(siz + 20, 4);
  const std::uint64_t tile_width = ReadJP2Big(siz + 24, 4), tile_height = ReadJP2Big(siz + 28, 4);
  const std::uint64_t tile_x0 = ReadJP2Big(siz + 32, 4), tile_y0 = ReadJP2Big(siz + 36, 4);
  if (width <= x0 || height <= y0 || tile_width == 0 || tile_height == 0 || tile_x0 > x0 ||
      tile_y0 > y0 || tile_x0 >= width || tile_y0 >= height)
    return false;
  geometry->columns = width - x0;
  geometry->rows = height - y0;
  geometry->tiles = ((width - tile_x0 + tile_width - 1) / tile_width) *
                    ((height - tile_y0 + tile_height - 1) / tile_height);
  geometry->components = ReadJP2Big(siz + 40, 2);
  geometry->tile_pixels =
      std::min(tile_width, geometry->columns) * std::min(tile_height, geometry->rows);
  geometry->length = length;
  return true;
}

// Fails the decode with the reason, after freeing the OpenJPEG records.
Image *FailJP2(ExceptionInfo *exception, ExceptionType severity, const char *reason, Image *image)
{
  return FailReader(exception, severity, reason, image);
}
} // namespace

Image *ReadJP2Image(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  unsigned char magic[12] = {};
  const std::size_t count = ReadBlob(image, sizeof(magic), magic);
  if (SeekBlob(image, 0, SEEK_SET) != 0)
    return FailReader(exception, CorruptImageError, "UnableToReadImageData", image);
  if (IsPGX(magic, count))
    return ReadPGXImage(image_info, image, exception);
  OPJ_CODEC_FORMAT format = OPJ_CODEC_UNKNOWN;
  if (IsJP2(magic, count))
    format = OPJ_CODEC_JP2;
  else if (IsJPC(magic, count))
    format = OPJ_CODEC_J2K;
  else
    return FailJP2(exception, DelegateError, "UnableToDecodeImageFile", image);
  // The tile grid meets the data and the memory limit before OpenJPEG reads
  // the main header, which makes records for every tile it declares.
  JP2Geometry geometry;
  if (!ReadJP2Geometry(image, format == OPJ_CODEC_JP2, &geometry) ||
      SeekBlob(image, 0, SEEK_SET) != 0)
    return FailJP2(exception, DelegateError, "UnableToDecodeImageFile", image);
  if (geometry.tiles > geometry.length / kJP2MinimumTileBytes)
    return FailJP2(exception, CorruptImageError, "InsufficientImageDataInFile", image);
  const unsigned __int128 records =
      static_cast<unsigned __int128>(geometry.tiles) *
      (kJP2TileRecordBytes + geometry.components * kJP2TileComponentRecordBytes);
  WorkingMemoryCharge charge;
  if (records > INT64_MAX || !charge.Acquire(static_cast<std::uint64_t>(records)))
    return FailJP2(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  JP2Stream stream = OpenJP2BlobStream(image, true);
  JP2Codec codec(opj_create_decompress(format));
  if (stream == nullptr || codec == nullptr)
    return FailJP2(exception, DelegateError, "UnableToManageJP2Stream", image);
  ScopedException messages;
  SetJP2Handlers(codec.get(), messages.get());
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_image_t *header = nullptr;
  if (!opj_setup_decoder(codec.get(), &parameters) ||
      !opj_read_header(stream.get(), codec.get(), &header))
  {
    opj_image_destroy(header);
    return FailJP2(exception, DelegateError, "UnableToDecodeImageFile", image);
  }
  JP2Image jp2(header);
  const unsigned channels = jp2->numcomps;
  OPJ_COLOR_SPACE space = jp2->color_space;
  if (space == OPJ_CLRSPC_UNSPECIFIED || space == OPJ_CLRSPC_UNKNOWN)
    space = channels >= 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY;
  const unsigned colors = space == OPJ_CLRSPC_GRAY ? 1 : 3;
  if (channels < colors)
    return FailJP2(exception, CorruptImageError, "MissingImageChannel", image);
  if (space != OPJ_CLRSPC_GRAY && space != OPJ_CLRSPC_SRGB && space != OPJ_CLRSPC_SYCC)
    return FailJP2(exception, CoderError, "ColorspaceModelIsNotSupported", image);
  const OPJ_UINT32 columns = jp2->x1 - jp2->x0;
  const OPJ_UINT32 rows = jp2->y1 - jp2->y0;
  // The colour channels and an alpha channel, each of the image's full size.
  int alpha = -1;
  for (unsigned c = colors; c < channels; c++)
    if (jp2->comps[c].alpha != 0 && alpha < 0)
      alpha = static_cast<int>(c);
  if (alpha < 0 && channels > colors && channels == colors + 1)
    alpha = static_cast<int>(colors);
  for (unsigned c = 0; c < channels; c++)
  {
    const opj_image_comp_t &component = jp2->comps[c];
    if (component.dx != 1 || component.dy != 1 || component.sgnd != 0 || component.prec == 0 ||
        component.prec > 31)
      return FailJP2(exception, CoderError, "IrregularChannelGeometryNotSupported", image);
  }
  if (space == OPJ_CLRSPC_SYCC)
    return FailJP2(exception, CoderError, "ColorspaceModelIsNotSupported", image);
  image->columns = columns;
  image->rows = rows;
  image->depth = 8;
  image->matte = alpha >= 0;
  if (colors == 1)
  {
    image->storage_class = PseudoClass;
    image->colors = 256;
  }
  // The size is checked against the limits before anything is decoded.
  if (!CheckImageHeader(image, 0, 1, "NegativeOrZeroImageSize", exception))
    return AbortReader(image);
  if (image_info->ping)
    return CloseReader(image);
  // OpenJPEG decodes every component into a plane of 32-bit samples of the
  // whole image, through a tile's planes of the same kind when the image has
  // more than one tile; they live beside the pixel cache.
  const unsigned __int128 planes = static_cast<unsigned __int128>(jp2->numcomps) * 4 *
                                   (static_cast<std::uint64_t>(columns) * rows +
                                    (geometry.tiles > 1 ? geometry.tile_pixels : 0));
  if (planes > INT64_MAX || !charge.Acquire(static_cast<std::uint64_t>(planes)))
    return FailJP2(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  SetJP2Handlers(codec.get(), messages.get());
  const bool decoded = opj_decode(codec.get(), stream.get(), jp2.get()) &&
                       opj_end_decompress(codec.get(), stream.get());
  if (!decoded)
    return FailJP2(exception, DelegateError, "UnableToDecodeImageFile", image);
  for (unsigned c = 0; c < channels; c++)
  {
    const opj_image_comp_t &component = jp2->comps[c];
    if (component.data == nullptr || component.w != columns || component.h != rows)
      return FailJP2(exception, CoderError, "IrregularChannelGeometryNotSupported", image);
  }
  if (colors == 1 && !AllocateImageColormap(image, 256))
    return FailJP2(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  auto fill = [&](unsigned long y, PixelPacket *q, IndexPacket *indexes)
  {
    const std::size_t offset = static_cast<std::size_t>(y) * columns;
    for (OPJ_UINT32 x = 0; x < columns; x++)
    {
      const auto sample = [&](unsigned c)
      { return ScaleJP2Sample(jp2->comps[c].data[offset + x], jp2->comps[c].prec); };
      if (colors == 1)
      {
        const IndexPacket index = sample(0);
        if (indexes != nullptr)
          indexes[x] = index;
        q[x] = image->colormap[index];
      }
      else
      {
        q[x].red = sample(0);
        q[x].green = sample(1);
        q[x].blue = sample(2);
        q[x].opacity = FullyOpaque;
      }
      if (alpha >= 0)
        q[x].opacity = static_cast<Quantum>(MaxSample - sample(static_cast<unsigned>(alpha)));
    }
    return true;
  };
  (void)DecodeRows(image, rows, exception, fill);
  return CloseReader(image);
}

// The rate JPEG-2000 writes at quality q, as a fraction of the raw size:
// 1 (lossless) at 99.5 and above or for images of 2500 pixels or fewer.
double GetJP2Rate(unsigned long quality, unsigned long columns, unsigned long rows,
                  unsigned channels, unsigned depth)
{
  const double pixels = static_cast<double>(columns) * static_cast<double>(rows);
  if (static_cast<double>(quality) >= 99.5 || pixels <= 2500.0)
    return 1.0;
  const double n = static_cast<double>(depth / 8) * pixels * channels;
  const double q = static_cast<double>(quality);
  return (n * 100.0 / ((115.0 - q) * (115.0 - q)) + 550.0 + 142.0 * (channels - 1)) / n;
}

bool WriteJP2Image(const ImageInfo *image_info, Image *image)
{
  if (LocaleCompare(image_info->format, "PGX") == 0)
    return WritePGXImage(image_info, image);
  return EncodeFrames(
      image_info, image, {},
      [image_info](Image *image)
      {
        if (!SetImageColorspace(image, RGBColorspace))
          return FailWriter(image, ImageError, "UnableToTransformColorspace");
        const bool gray =
            image_info->type != TrueColorType && IsGrayImage(image, &image->exception);
        const unsigned colors = gray ? 1 : 3;
        const unsigned channels = colors + (image->matte ? 1 : 0);
        const unsigned precision = image->depth > 8 ? 16 : 8;
        opj_image_cmptparm_t parameters[4];
        std::memset(parameters, 0, sizeof(parameters));
        for (unsigned c = 0; c < channels; c++)
        {
          parameters[c].dx = 1;
          parameters[c].dy = 1;
          parameters[c].w = static_cast<OPJ_UINT32>(image->columns);
          parameters[c].h = static_cast<OPJ_UINT32>(image->rows);
          parameters[c].prec = precision;
          parameters[c].sgnd = 0;
        }
        JP2Image jp2(
            opj_image_create(channels, parameters, gray ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
        if (jp2 == nullptr)
          return FailWriter(image, DelegateError, "UnableToCreateImage");
        jp2->x0 = 0;
        jp2->y0 = 0;
        jp2->x1 = static_cast<OPJ_UINT32>(image->columns);
        jp2->y1 = static_cast<OPJ_UINT32>(image->rows);
        if (image->matte)
          jp2->comps[colors].alpha = 1;
        const unsigned scale = precision == 16 ? 257 : 1;
        const bool rows = EncodeRows(
            image, {},
            [&](unsigned long y, const PixelPacket *p, const IndexPacket *, unsigned char *)
            {
              const std::size_t offset = static_cast<std::size_t>(y) * image->columns;
              for (unsigned long x = 0; x < image->columns; x++)
              {
                if (gray)
                  jp2->comps[0].data[offset + x] = static_cast<OPJ_INT32>(
                      static_cast<unsigned>(0.299 * p[x].red + 0.587 * p[x].green +
                                            0.114 * p[x].blue + 0.5) *
                      scale);
                else
                {
                  jp2->comps[0].data[offset + x] = static_cast<OPJ_INT32>(p[x].red * scale);
                  jp2->comps[1].data[offset + x] = static_cast<OPJ_INT32>(p[x].green * scale);
                  jp2->comps[2].data[offset + x] = static_cast<OPJ_INT32>(p[x].blue * scale);
                }
                if (image->matte)
                  jp2->comps[colors].data[offset + x] =
                      static_cast<OPJ_INT32>((MaxSample - p[x].opacity) * scale);
              }
            });
        if (!rows)
          return false;
        const bool code_stream = LocaleCompare(image_info->format, "JPC") == 0 ||
                                 LocaleCompare(image_info->format, "J2K") == 0;
        // A JP2 file carries the colour profile in its colour box, "colr" (a
        // bare code stream has no place for it). OpenJPEG's JP2 writer cannot write
        // one (it stops at an assertion), so with a profile the code stream is made
        // in memory and the boxes around it are ours.
        const ProfileInfo &icc = image->color_profile;
        const bool with_icc = !code_stream && icc.info != nullptr && icc.length != 0 &&
                              icc.length <= UINT32_MAX - kJP2HeaderBoxes;
        JP2Codec codec(
            opj_create_compress(code_stream || with_icc ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
        JP2MemoryOutput memory;
        JP2Stream stream =
            with_icc ? OpenJP2MemoryStream(&memory) : OpenJP2BlobStream(image, false);
        if (codec == nullptr || stream == nullptr)
          return FailWriter(image, DelegateError, "UnableToManageJP2Stream");
        ScopedException messages;
        SetJP2Handlers(codec.get(), messages.get());
        opj_cparameters_t options;
        opj_set_default_encoder_parameters(&options);
        const double rate =
            GetJP2Rate(image_info->quality, image->columns, image->rows, channels, precision);
        options.tcp_numlayers = 1;
        options.cp_disto_alloc = 1;
        if (rate < 1.0)
        {
          // OpenJPEG takes the compression ratio, the inverse of the rate.
          options.tcp_rates[0] = static_cast<float>(1.0 / rate);
          options.irreversible = 1;
        }
        else
          options.tcp_rates[0] = 0;
        // Every resolution level needs at least one pixel on the shorter side.
        int levels = 1;
        for (unsigned long side = std::min(image->columns, image->rows); side > 1 && levels < 6;
             side >>= 1)
          levels++;
        options.numresolution = levels;
        const bool encoded = opj_setup_encoder(codec.get(), &options, jp2.get()) &&
                             opj_start_compress(codec.get(), jp2.get(), stream.get()) &&
                             opj_encode(codec.get(), stream.get()) &&
                             opj_end_compress(codec.get(), stream.get());
        stream.reset();
        if (!encoded)
          return FailWriter(image, DelegateError, "UnableToEncodeImageFile");
        if (with_icc && !WriteJP2Boxes(image, jp2.get(), icc, memory.bytes))
          return FailWriter(image, CorruptImageError, "UnableToWriteImageData");
        return true;
      });
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "JP2",
     .description = "JPEG-2000 JP2 File Format Syntax",
     .decoder = ReadJP2Image,
     .encoder = WriteJP2Image,
     .magic = IsJP2,
     .adjoin = false,
     .seekable_stream = true,
     .thread_support = false},
    {.tag = "JPC",
     .description = "JPEG-2000 Code Stream Syntax",
     .module = "JPC",
     .decoder = ReadJP2Image,
     .encoder = WriteJP2Image,
     .magic = IsJPC,
     .adjoin = false,
     .seekable_stream = true,
     .thread_support = false},
    {.tag = "PGX",
     .description = "JPEG-2000 VM Format",
     .module = "PGX",
     .decoder = ReadJP2Image,
     .encoder = WriteJP2Image,
     .magic = IsPGX,
     .adjoin = false,
     .seekable_stream = true,
     .thread_support = false},
};
} // namespace

void RegisterJP2Image()
{
  RegisterFormatRows("JP2", format_rows);
}

void UnregisterJP2Image()
{
  UnregisterFormatRows(format_rows);
}
