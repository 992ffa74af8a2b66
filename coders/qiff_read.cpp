// QIFF decoder: the header keys, the montage directory, profiles and colormap,
// and the pixel rows (raw, RLE, Zip or BZip) of every frame.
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
#include "coders/qiff_private.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/color.h"
#include "quarle/geometry.h"
#include "quarle/list.h"
#include "quarle/memory.h"
#include "quarle/utility.h"

using namespace qiff_detail;

namespace
{
// IsQIFF compares a file's first bytes with this text; ReadHeader later parses the same bytes as
// an ordinary key and value.
constexpr char kSignature[] = "id=Pictorvane";

// ---------------------------------------------------------------------------
// Header values.

std::uint64_t ParseUnsigned(const std::string &value)
{
  const char *p = value.c_str();
  while (std::isspace(static_cast<unsigned char>(*p)))
    p++;
  // Text that does not start with a digit gives 0. This keeps out a sign, since strtoull would
  // accept "-1" and wrap it to a huge number.
  if (!std::isdigit(static_cast<unsigned char>(*p)))
    return 0;
  // strtoull reports overflow through errno but does not clear it on success, so an older value
  // must be wiped first. A number with too many digits becomes UINT64_MAX and still fails upper
  // limits such as the 256 colors.
  errno = 0;
  const unsigned long long number = std::strtoull(p, nullptr, 10);
  return errno == ERANGE ? UINT64_MAX : number;
}

// Clamps instead of truncating: where unsigned long has 32 bits, 5000000000 becomes 4294967295 and
// not 705032704.
unsigned long ParseUnsignedLong(const std::string &value)
{
  const std::uint64_t number = ParseUnsigned(value);
  return number > ULONG_MAX ? ULONG_MAX : static_cast<unsigned long>(number);
}

// "x" or "x,y" (also "xXy" for the resolution); y takes x when it is missing.
void ParsePair(const std::string &value, double *x, double *y)
{
  // The first number's end pointer shows whether a separator follows directly: "72x96" gives 72
  // and 96, and plain "72" gives 72 for both.
  char *end = nullptr;
  *x = std::strtod(value.c_str(), &end);
  *y = *x;
  if (end != nullptr && (*end == ',' || *end == 'x' || *end == 'X'))
  {
    char *second_end = nullptr;
    const double second = std::strtod(end + 1, &second_end);
    // When no digits follow the separator, as in "72,", strtod consumes nothing and y keeps the
    // copy of x.
    if (second_end != end + 1)
      *y = second;
  }
}

// The value a header word names (case ignored), or otherwise.
template <typename T, std::size_t N>
T FindWord(const char *text, const std::pair<const char *, T> (&words)[N], T otherwise)
{
  // The table's length is deduced from its type, so a row can be added without changing the calls.
  // The first matching word wins.
  for (const auto &[word, value] : words)
    if (LocaleCompare(text, word) == 0)
      return value;
  return otherwise;
}

// The compression words of the QPC header, which records the image's
// compression setting only.
constexpr std::pair<const char *, CompressionType> kCacheCompressions[] = {
    {"None", NoCompression},       {"BZip", BZipCompression}, {"Fax", FaxCompression},
    {"Group4", Group4Compression}, {"JPEG", JPEGCompression}, {"Lossless", LosslessJPEGCompression},
    {"LZW", LZWCompression},       {"RLE", RLECompression},   {"Zip", ZipCompression}};
// The compressions a QIFF frame's rows can have.
constexpr std::pair<const char *, CompressionType> kCompressions[] = {
    {"Zip", ZipCompression},
    {"BZip", BZipCompression},
    {"RLE", RLECompression},
    {"RunlengthEncoded", RLECompression}};
// Any other word makes the class undefined, and ReadQIFFImage then refuses the header.
constexpr std::pair<const char *, ClassType> kClasses[] = {{"PseudoClass", PseudoClass},
                                                           {"DirectClass", DirectClass}};
// An unknown word gives an undefined colourspace, which is not refused: LayoutOf tests for CMYK
// alone and packs the rest of the DirectClass images as RGB.
constexpr std::pair<const char *, ColorspaceType> kColorspaces[] = {{"CMYK", CMYKColorspace},
                                                                    {"RGB", RGBColorspace}};
// A word missing from this table is read as a number instead, and text that is no number gives the
// value 0.
constexpr std::pair<const char *, DisposeType> kDisposals[] = {
    {"Background", BackgroundDispose}, {"None", NoneDispose}, {"Previous", PreviousDispose}};
constexpr std::pair<const char *, RenderingIntent> kIntents[] = {{"Saturation", SaturationIntent},
                                                                 {"perceptual", PerceptualIntent},
                                                                 {"absolute", AbsoluteIntent},
                                                                 {"relative", RelativeIntent}};
constexpr std::pair<const char *, ResolutionType> kUnits[] = {
    {"pixels-per-inch", PixelsPerInchResolution},
    {"pixels-per-centimeter", PixelsPerCentimeterResolution}};

// The copy comes from AcquireMemory because the image fields it is stored in are released with
// ReleaseMemory. It includes the terminating zero; null means that memory ran out.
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
  // Keys match in any case and the first match wins, so order counts: the QPC form of
  // "compression" is tested before the general one, and "profile-icc" and "profile-iptc" before
  // the bare "profile-" prefix. A key that belongs to the other dialect falls through to the
  // attributes, as "mean-error" does in QIFF. There the opening '{' that ReadHeader leaves on a
  // braced value is dropped.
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
    image->storage_class = FindWord(text, kClasses, UndefinedClass);
  else if (is("colors"))
    header->colors = ParseUnsigned(value);
  else if (is("colorspace"))
    image->colorspace = FindWord(text, kColorspaces, UndefinedColorspace);
  else if (is("columns"))
    image->columns = ParseUnsignedLong(value);
  else if (is("rows"))
    image->rows = ParseUnsignedLong(value);
  else if (is("compression") && state->dialect == Dialect::QPC)
    image->compression = FindWord(text, kCacheCompressions, UndefinedCompression);
  else if (is("compression"))
    image->compression = FindWord(text, kCompressions, UndefinedCompression);
  else if (is("delay"))
    image->delay = ParseUnsignedLong(value);
  else if (is("depth"))
    header->depth = ParseUnsignedLong(value);
  else if (is("dispose"))
    image->dispose = FindWord(text, kDisposals, static_cast<DisposeType>(std::atoi(text)));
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
    // The geometry string is allocated for this call and released below. Without one the frame's
    // page stays as it was.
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
    image->rendering_intent = FindWord(text, kIntents, UndefinedIntent);
  else if (is("resolution"))
    ParsePair(value, &image->x_resolution, &image->y_resolution);
  else if (is("scene"))
    image->scene = ParseUnsignedLong(value);
  else if (is("units"))
    image->units = FindWord(text, kUnits, UndefinedResolution);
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

// ---------------------------------------------------------------------------
// Pixel rows of the reader.

// Where reading a frame's rows ended.
enum class RowStatus
{
  // Also returned by the helpers below when the frame may go on, not just when its rows are
  // complete.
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
  // A version of 0.0, the state's initial value, marks data without chunk lengths, read in
  // requests of a fixed size. Any other version puts a four-byte big-endian length before each
  // chunk.
  std::size_t length = request;
  if (state.version != 0.0)
  {
    const std::uint32_t chunk = ReadBlobMSBLong(image);
    // Tested before the number is used, since a length cut off by the end of the data means
    // nothing.
    if (EOFBlob(image))
      return RowStatus::Truncated;
    // The length comes from the file, so it is held to the buffer's size before ReadBlob writes
    // there.
    if (chunk > buffer_size)
      return RowStatus::Corrupt;
    length = chunk;
  }
  const std::size_t count = ReadBlob(image, length, buffer);
  // A fixed-size request may come back short near the end of the file and still hold the stream's
  // tail, so only an empty result counts as the end. A chunk of length 0 passes, and DecompressRow
  // asks for the next one.
  if (count == 0 && length != 0)
    return RowStatus::Truncated;
  // A chunk announces its exact length, so here a short read does mean that data are missing.
  if (state.version != 0.0 && count != length)
    return RowStatus::Truncated;
  // zlib and bzip2 declare next_in with different pointer types, hence the cast to the stream's
  // own. The count fits an unsigned int because ReadFrameRows limits the row size.
  stream->next_in = reinterpret_cast<decltype(stream->next_in)>(buffer);
  stream->avail_in = static_cast<unsigned int>(count);
  return RowStatus::Done;
}

// One step of zlib or bzip2: 1 at the end of the stream, 0 to go on, -1 for
// a corrupt stream.
int DecompressStep(z_stream *stream)
{
  const int code = inflate(stream, Z_NO_FLUSH);
  // Z_BUF_ERROR says that inflate could make no progress with the present buffers, which is not
  // damage, so the caller's loop goes on.
  return code == Z_STREAM_END ? 1 : code == Z_OK || code == Z_BUF_ERROR ? 0 : -1;
}

int DecompressStep(bz_stream *stream)
{
  // Running out of input or output space gives BZ_OK here, so no second code has to be let through
  // as for zlib.
  const int code = BZ2_bzDecompress(stream);
  return code == BZ_STREAM_END ? 1 : code == BZ_OK ? 0 : -1;
}

// One row from a zlib or bzip2 stream; *ended is set when the stream is
// complete.
template <typename Stream>
RowStatus DecompressRow(Image *image, const ReadState &state, Stream *stream, unsigned char *buffer,
                        std::size_t buffer_size, std::size_t request, unsigned char *row,
                        std::size_t row_bytes, bool *ended)
{
  // Only the output is set for each row. Compressed bytes left in the buffer by the last row serve
  // this one, so a frame must use the same stream and buffer throughout.
  stream->next_out = reinterpret_cast<decltype(stream->next_out)>(row);
  stream->avail_out = static_cast<decltype(stream->avail_out)>(row_bytes);
  while (stream->avail_out != 0)
  {
    // The stream finished while the row still lacks bytes. A stream that ends exactly with the row
    // does not get here, because avail_out is then 0.
    if (*ended)
      return RowStatus::Truncated;
    // The buffer may be refilled only once it is used up, since FillInput overwrites it from the
    // start.
    if (stream->avail_in == 0)
    {
      const RowStatus status = FillInput(image, state, buffer, buffer_size, request, stream);
      if (status != RowStatus::Done)
        return status;
      // An empty chunk brought nothing to decompress; the next pass reads another one.
      if (stream->avail_in == 0)
        continue;
    }
    const int step = DecompressStep(stream);
    // The end is noted and not returned at once: the loop condition decides whether this step also
    // filled the row, and a further row then finds the flag set.
    if (step > 0)
      *ended = true;
    else if (step < 0)
      return RowStatus::Corrupt;
  }
  return RowStatus::Done;
}

// The run-length decoder's state, which lasts across rows.
struct RunState
{
  // A length of 0 makes the first pixel fetch a packet. Runs may cross row ends: with 100 columns,
  // a run of 150 fills the first row and 50 pixels of the second.
  PixelPacket pixel{0, 0, 0, FullyTransparent};
  IndexPacket index = 0;
  std::size_t length = 0;
};

// Decodes one run-length packet of the frame's layout into the run state.
void DecodeRunPacket(const Image *image, unsigned int depth, const unsigned char *p, RunState *run,
                     ExceptionInfo *exception)
{
  // Bytes per sample, and so the distance between the samples of the packet.
  const std::size_t width = depth / 8;
  // Each sample is taken from the most significant byte of its value.
  if (image->storage_class == PseudoClass)
  {
    // An index is not scaled, so it needs its whole value and not just the top byte: at depth 16
    // the bytes 0x00 0x07 mean entry 7.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; i++)
      value = (value << 8) | p[i];
    p += width;
    run->index = ConstrainColormapIndex(image, value, exception);
    run->pixel = image->colormap[run->index];
    if (image->matte)
    {
      // Run-length packets hold the opacity itself, so it is taken as it stands, unlike the alpha
      // that UnpackRow inverts.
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
    // A default for plain RGB; the CMYK and matte branches below replace it with the packet's
    // fourth sample.
    run->pixel.opacity = FullyOpaque;
    if (image->colorspace == CMYKColorspace)
    {
      // In CMYK the opacity field holds black, so any alpha goes into the index, as in the
      // unpacked layouts.
      run->pixel.opacity = p[0];
      p += width;
      // Without matte the packet has no alpha sample, and the index marks the pixel as opaque.
      run->index = FullyOpaque;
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
  // By now p has passed the samples the layout has and stands on the count byte. The count is
  // stored less one, so 0 means one pixel and 255 means 256.
  run->length = static_cast<std::size_t>(p[0]) + 1;
}

// Ends the zlib stream on whichever path ReadFrameRows returns. The guard only borrows the
// pointer, so the stream has to outlive it.
struct ZStreamGuard
{
  z_stream *stream;
  ~ZStreamGuard() { inflateEnd(stream); }
};

// The same for bzip2, whose stream has its own end function.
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
  // Both libraries count bytes in unsigned int. Half of its range leaves room for the row and for
  // the input buffer, which is about 1% and 601 bytes larger.
  if (!CheckedMultiply(columns, packet_size, &row_bytes) || row_bytes > UINT_MAX / 2)
    return RowStatus::Corrupt;
  const bool compressed =
      image->compression == ZipCompression || image->compression == BZipCompression;
  // Stays 0 for raw and run-length rows, which never use the input buffer.
  std::size_t buffer_size = 0;
  if (compressed && !CompressedBufferSize(row_bytes, 600, &buffer_size))
    return RowStatus::Corrupt;
  // Receives a decompressed row, a raw row or a single run-length packet. The packet fits because
  // row_bytes covers at least one column; ReadQIFFImage has refused a width of 0.
  CoderBuffer<unsigned char> row = AcquireCoderBuffer<unsigned char>(row_bytes);
  CoderBuffer<unsigned char> input = AcquireCoderBuffer<unsigned char>(buffer_size);
  if (row == nullptr || input == nullptr)
  {
    ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    return RowStatus::Stopped;
  }

  z_stream zip{};
  bz_stream bzip{};
  // Declared after the streams and therefore destroyed before them, so each guard still finds its
  // stream alive.
  std::unique_ptr<ZStreamGuard> zip_guard;
  std::unique_ptr<BzStreamGuard> bzip_guard;
  if (image->compression == ZipCompression)
  {
    if (inflateInit(&zip) != Z_OK)
      return RowStatus::Corrupt;
    // Set only after inflateInit succeeded, so inflateEnd is never called for a stream that was
    // not initialised.
    zip_guard.reset(new ZStreamGuard{&zip});
  }
  else if (image->compression == BZipCompression)
  {
    // The second argument is bzip2's verbosity; the 0 after it selects the faster decoder that
    // takes more memory.
    if (BZ2_bzDecompressInit(&bzip, image_info->verbose ? 1 : 0, 0) != BZ_OK)
      return RowStatus::Corrupt;
    bzip_guard.reset(new BzStreamGuard{&bzip});
  }
  // The flag and the run state live outside the loop because one compressed stream, or one run,
  // can serve several rows.
  bool ended = false;
  RunState run;
  RowStatus status = RowStatus::Done;
  // A row cut short keeps what a cleared row holds past its last pixel, so the
  // rows go through the pixel methods.
  RowWriter writer(image, RowRoute::PixelMethods);
  for (unsigned long y = 0; y < image->rows && status == RowStatus::Done; y++)
  {
    PixelPacket *q = writer.Begin(y);
    if (q == nullptr)
      return RowStatus::Stopped;
    IndexPacket *indexes = writer.Indexes();
    // PseudoClass rows and CMYKA alpha are written through the indexes, so the frame cannot go on
    // without them. Other layouts accept a null here.
    if (indexes == nullptr && (image->storage_class == PseudoClass || layout == Layout::CMYKA))
      return RowStatus::Stopped;
    const unsigned char *packed = row.get(); // the row's samples, unpacked below
    switch (image->compression)
    {
    case ZipCompression:
      // The last size applies to files without chunk lengths. For a row of 3000 bytes it is 3000 +
      // 30 + 12 = 3042, within the buffer of 3631.
      status = DecompressRow(image, state, &zip, input.get(), buffer_size,
                             row_bytes + row_bytes / 100 + 12, row.get(), row_bytes, &ended);
      break;
    case BZipCompression:
      // Here a request without chunk lengths asks for the whole buffer.
      status = DecompressRow(image, state, &bzip, input.get(), buffer_size, buffer_size, row.get(),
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
            // Leaves the pixel loop only. The pixels decoded so far stay in q, and the row still
            // reaches writer.End below.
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
      // The samples are used through the returned pointer, not through row, so the unpacking below
      // works wherever ReadBlobRow left them. Null means the row could not be read in full.
      if ((packed = ReadBlobRow(image, row_bytes, row.get())) == nullptr)
        status = RowStatus::Truncated;
      break;
    }
    // Run-length rows are already pixels by now; the others are still packed samples.
    if (status == RowStatus::Done && image->compression != RLECompression)
      UnpackRowAtDepth(depth, layout, packed, columns, image, q, indexes, exception);
    // A cut raw, Zip or BZip row never reached the pixels, so it is not stored. A cut run-length
    // row goes on and keeps its first pixels.
    if (status == RowStatus::Truncated && image->compression != RLECompression)
      break;
    if (!writer.End())
      return RowStatus::Stopped;
  }
  // With chunk lengths nothing is given back, since a chunk is read exactly to its end. Without
  // them the last request may have swallowed the start of the next header.
  if (status == RowStatus::Done && compressed && state.version == 0.0)
  {
    // Fixed-size requests read past the frame: give the rest back.
    const unsigned int unused = image->compression == ZipCompression ? zip.avail_in : bzip.avail_in;
    // If 200 bytes are left over, the blob moves back by 200 and NextFrame starts looking from
    // there.
    if (unused != 0)
      SeekBlob(image, -static_cast<SignedSize>(unused), SEEK_CUR);
  }
  return status;
}

// Reads a profile of the header's length; the failure reason or null.
const char *ReadProfile(Image *image, std::uint64_t length, const char *name, ProfileInfo *profile,
                        const char *reason, bool *truncated)
{
  // Asked before the read moves the position. A negative result gives no size to compare with, and
  // then the end-of-data flag alone tells a short file from another failure.
  const SignedSize available = GetBlobAvailable(image);
  unsigned char *data = ReadBlobBlock(image, length);
  if (data == nullptr)
  {
    *truncated =
        (available >= 0 && length > static_cast<std::uint64_t>(available)) || EOFBlob(image);
    return *truncated ? "UnexpectedEndOfFile" : reason;
  }
  // The old contents go only once the new data have arrived. From here on the profile owns the
  // block.
  ReleaseMemory(&profile->info);
  ReleaseMemory(&profile->name);
  profile->info = data;
  profile->length = static_cast<std::size_t>(length);
  if (name != nullptr)
  {
    profile->name = CopyToMemory(name);
    // The data already belong to the profile, so returning here leaks nothing.
    if (profile->name == nullptr)
      return reason;
  }
  return nullptr;
}
} // namespace

namespace qiff_detail
{
// Parses a header from *c (the first character, already read) on; leaves in
// *c the character after the terminator.
void ReadHeader(Image *image, int *c, FrameHeader *header, ReadState *state,
                ExceptionInfo *exception)
{
  int ch = *c;
  std::string key, value;
  // Stops at ':', at the end of the data or at a control byte that is not white space. A ':'
  // inside a value does not count, because values are consumed whole further down.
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
      // Steps over the closing '}'; the next turn then starts on fresh text.
      ch = ReadBlobByte(image);
      continue;
    }
    // Skips white space and stray punctuation between entries, including the '}' on which a braced
    // value stops.
    if (!std::isalnum(ch))
    {
      ch = ReadBlobByte(image);
      continue;
    }
    key.clear();
    do
    {
      // Characters past MaxTextSize - 1 are still read but dropped, so an overlong key does not
      // spill into its value.
      if (key.size() < MaxTextSize - 1)
        key.push_back(static_cast<char>(ch));
      ch = ReadBlobByte(image);
    } while (ch != EOF && IsKeyCharacter(ch));
    // Takes any mix of spaces and '=', so "rows=5" and "rows = 5" read the same.
    while (ch != EOF && (std::isspace(ch) || ch == '='))
      ch = ReadBlobByte(image);
    value.clear();
    // Braces let a value contain spaces. The opening one is kept: "title={a b}" gives "{a b", and
    // ApplyHeaderValue removes the '{' when it stores the attribute.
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
  // False only when the data ran out; the callers then treat the frame as missing and do not judge
  // its fields.
  header->terminated = ch != EOF;
  // The byte after the ':' of the terminator (0x1A).
  *c = ch == EOF ? EOF : ReadBlobByte(image);
}

// ---------------------------------------------------------------------------
// The reader's frame steps between header and rows.

// Ends the read at a frame whose data are missing: the reason (when given)
// is recorded, and the frames before this one are kept and returned as at
// the end of any frame; without them the read fails.
bool NextFrame(const ImageInfo *image_info, Image **image, int *c, bool *failed,
               ExceptionInfo *exception)
{
  *failed = false;
  // Checked before anything is read, so no header is parsed past the range asked for.
  if (IsLastFrameInRange(image_info, *image))
    return false;
  // Skips line ends and other invisible bytes between frames. The visible character found is the
  // first of the next header, and ReadHeader expects it already read.
  do
    *c = ReadBlobByte(*image);
  while (*c != EOF && !std::isgraph(*c));
  if (*c == EOF)
    return false;
  // On success *image moves on to the new frame; on failure the list is gone and the caller must
  // not touch it.
  const NextFrameStatus next = AppendNextFrame(image_info, image, exception);
  *failed = next == NextFrameStatus::Failed;
  // A status that is neither Continue nor Failed ends the read as well, but with the list intact.
  return next == NextFrameStatus::Continue;
}

// A null reason means that the caller has already recorded one, as ReadQIFFImage does after its
// size check.
Image *EndWithTruncatedFrame(Image *image, const char *reason, ExceptionInfo *exception)
{
  if (reason != nullptr)
    ThrowException(exception, CorruptImageError, reason, image->filename);
  if (image->previous == nullptr)
    return AbortReader(image);
  // Saved first, because taking the frame out of the list also changes the image pointer.
  Image *previous = image->previous;
  DeleteImageFromList(&image);
  return CloseReader(previous);
}

Image *FailFrameExtras(Image *image, const char *reason, bool truncated, ExceptionInfo *exception)
{
  if (truncated)
    return EndWithTruncatedFrame(image, reason, exception);
  // The reason's text decides the severity, so ReadFrameExtras must spell the memory failure
  // exactly like this.
  return FailReader(exception,
                    std::strcmp(reason, "MemoryAllocationFailed") == 0 ? ResourceLimitError
                                                                       : CorruptImageError,
                    reason, image);
}

// Reads the montage directory, the profiles and the colormap of a frame. The
// failure reason or null; *truncated tells a short file from a failure.
const char *ReadFrameExtras(Image *image, const FrameHeader &header, Dialect dialect,
                            bool *truncated)
{
  *truncated = false;
  // The directory follows the header only when it had a montage key, as text ended by a zero byte.
  // An end of data before that zero means a short file.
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
  // The blocks stand one after another without marks, so they must be read in this order and at
  // the lengths the header gave. A length of 0 means that no such profile is present.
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
    // Both the number of slots and their size in bytes are checked for overflow; either failure
    // leaves table null.
    if (CheckedAdd(image->generic_profiles, header.generic.size(), &slots) &&
        CheckedMultiply(slots, sizeof(ProfileInfo), &bytes))
      table = static_cast<ProfileInfo *>(AcquireMemory(bytes));
    if (table == nullptr)
      return "MemoryAllocationFailed";
    // Moves the entries bytewise, pointers included. Hence only the old table itself is released
    // below, not what its entries point to.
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
    // Counted before its data are read, so that an entry whose reading fails halfway still belongs
    // to the image and is released with it.
    image->generic_profiles++;
    if (const char *reason = ReadProfile(image, pending.length, pending.name.c_str(), profile,
                                         "UnableToReadGenericProfile", truncated))
      return reason;
  }
  if (image->storage_class == PseudoClass)
  {
    // Without a colors key the map gets 256 entries, and none are read from the file.
    if (!AllocateImageColormap(image, header.colors != 0 ? header.colors : 256))
      return "MemoryAllocationFailed";
    if (header.colors != 0)
    {
      // QPC keeps the 8-bit value in a 16-bit field above depth 8.
      const std::size_t width =
          dialect == Dialect::QPC ? (header.depth <= 8 ? 1 : 2) : header.depth / 8;
      // Room for 256 entries of three samples at up to four bytes, 3072 in all. The caller must
      // have limited the colors and the depth beforehand, as ReadQIFFImage does.
      unsigned char entries[256 * 3 * 4];
      const std::size_t bytes = static_cast<std::size_t>(header.colors) * 3 * width;
      if (ReadBlob(image, bytes, entries) != bytes)
      {
        *truncated = true;
        return "UnexpectedEndOfFile";
      }
      const unsigned char *p = entries;
      // Counts by image->colors while the bytes were read by header.colors; the two have to agree,
      // and ReadQIFFImage sets one from the other.
      for (unsigned int i = 0; i < image->colors; i++, p += 3 * width)
      {
        // Sample k of the current entry, folded from big-endian bytes.
        auto sample = [&](std::size_t k) -> Quantum
        {
          std::uint32_t value = 0;
          for (std::size_t j = 0; j < width; j++)
            value = (value << 8) | p[k * width + j];
          // A QPC entry holds a plain 8-bit value, so 0x00 0x80 gives 0x80 without scaling. A QIFF
          // entry above depth 8 is scaled down instead.
          return width == 1 || dialect == Dialect::QPC ? static_cast<Quantum>(value & 0xFF)
                 : width == 2                          ? ScaleShortToQuantum(value)
                                                       : ScaleLongToQuantum(value);
        };
        // The file's order is red, green, blue, while PixelPacket begins with blue, hence the
        // reversed sample numbers.
        image->colormap[i] = PixelPacket{sample(2), sample(1), sample(0), FullyOpaque};
      }
    }
  }
  return nullptr;
}
} // namespace qiff_detail

bool IsQIFF(const unsigned char *magic, const std::size_t length)
{
  // Leaves out the string's terminating zero, so 13 bytes are compared and shorter data are
  // refused before they are read.
  const std::size_t size = sizeof(kSignature) - 1;
  if (length < size)
    return false;
  return LocaleNCompare(reinterpret_cast<const char *>(magic), kSignature, size) == 0;
}

Image *ReadQIFFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  int c = ReadBlobByte(image);
  if (c == EOF)
  {
    // An empty file holds no image, and that is not an error here.
    CloseBlob(image);
    DestroyImage(image);
    return nullptr;
  }
  // Lives outside the frame loop, so the id and version given by the first header hold for later
  // frames that do not repeat them.
  ReadState state;
  for (;;)
  {
    FrameHeader header;
    // Defaults for keys the header may leave out: no compression key means raw rows. They are set
    // before ReadHeader so that the header can override them.
    image->depth = 8;
    image->compression = NoCompression;
    image->colors = 0;
    ReadHeader(image, &c, &header, &state, exception);
    if (!header.terminated)
      return EndWithTruncatedFrame(image, "UnexpectedEndOfFile", exception);
    if (state.id != "Pictorvane" || image->storage_class == UndefinedClass ||
        image->compression == UndefinedCompression || image->columns == 0 || image->rows == 0)
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    // Everything below sizes its reads by the depth, so it is settled first.
    if (!IsSupportedDepth(header.depth))
      return FailReader(exception, CorruptImageError, "ImageDepthNotSupported", image);
    // Must come before the narrowing cast below and before ReadFrameExtras, whose entry buffer
    // holds 256 colors.
    if (image->storage_class == PseudoClass && header.colors > 256)
      return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
    image->depth = static_cast<unsigned int>(header.depth);
    if (image->storage_class == PseudoClass)
      image->colors = static_cast<unsigned int>(header.colors);

    bool truncated = false;
    if (const char *reason = ReadFrameExtras(image, header, Dialect::QIFF, &truncated))
      return FailFrameExtras(image, reason, truncated, exception);

    const std::size_t width = image->depth / 8;
    // For 8-bit RGB this is 3 bytes a pixel, and for 16-bit CMYKA 10.
    std::size_t packet_size = width * SamplesOf(LayoutOf(image));
    std::uint64_t numerator = packet_size, denominator = 1;
    if (image->compression == RLECompression)
    {
      // The run-length packet keeps the opacity (or the CMYK alpha) of the
      // layouts that carry it, and adds the count byte; it stands for up to
      // 256 pixels.
      packet_size += 1;
      // For 8-bit RGB a packet is 3 + 1 = 4 bytes and covers up to 256 pixels, so the size check
      // expects at least 4 bytes per 256 pixels.
      numerator = packet_size;
      denominator = 256;
    }
    else if (image->compression == ZipCompression)
      denominator = 1032; // deflate's largest expansion of a run
    else if (image->compression == BZipCompression)
      numerator = 0; // bzip2 has no useful bound
    // A record of its own lets the reason be examined before it is passed on to the caller's.
    ExceptionInfo gate;
    InitializeExceptionInfo(&gate);
    if (!CheckImageHeader(image, numerator, denominator, "ImproperImageHeader", &gate))
    {
      // A frame whose data the file cannot hold ends the read like a short
      // file; a size that cannot be right fails it.
      const bool short_data =
          gate.reason != nullptr && std::strcmp(gate.reason, "InsufficientImageDataInFile") == 0;
      // Passed on before the record is destroyed, because the strings belong to it.
      ThrowException(exception, gate.severity, gate.reason, gate.description);
      DestroyExceptionInfo(&gate);
      if (short_data)
        return EndWithTruncatedFrame(image, nullptr, exception);
      return AbortReader(image);
    }
    // A ping needs no pixels, but the rows of earlier frames are still read, as the next header
    // stands behind them.
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;

    const RowStatus status =
        ReadFrameRows(image_info, image, state, image->depth, packet_size, exception);
    if (status == RowStatus::Stopped)
    {
      // The pixel cache leaves its reason on the image, so it is copied to the caller's record.
      // The frame is kept, as in the two cases below.
      GetImageException(image, exception);
      break;
    }
    if (status == RowStatus::Corrupt)
    {
      ThrowException(exception, CorruptImageError, "UnableToReadImageData", image->filename);
      break;
    }
    // The end-of-data flag is tested as well, so rows that seemed complete are still reported when
    // a read went past the end.
    if (status == RowStatus::Truncated || EOFBlob(image))
    {
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
      break;
    }
    bool failed = false;
    if (!NextFrame(image_info, &image, &c, &failed, exception))
    {
      // The list has already been destroyed, so CloseReader must not see it.
      if (failed)
        return nullptr;
      break;
    }
  }
  return CloseReader(image);
}
