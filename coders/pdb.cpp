// Palm database image coder: reads ImageViewer databases (1, 2 or 4 bits of
// gray, plain or run-length encoded, with a comment record) and bitmap
// databases (a little-endian bitmap header, palette and rows, optionally
// zlib-compressed and interlaced); writes ImageViewer databases.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/colorspace.h"
#include "quarle/format.h"
#include "quarle/image_utility.h"
#include "quarle/list.h"
#include "quarle/quantum.h"
#include "quarle/utility.h"

namespace
{
// The database header, read anew by every call.
struct PDBInfo
{
  // Bytes 0 to 31 of the header. Nothing here guarantees a terminating NUL, so the field must not
  // be handled as a C string.
  char name[32];
  // Big-endian value at byte 72. ReadPDBImage refuses a file where it is not 0, so the readers
  // below can rely on one contiguous record list.
  std::uint32_t next_record;
  // Built from the 16-bit field at byte 76, so it is at most 65535, which also bounds the offset
  // list that ReadPDBBitmap gathers.
  unsigned records;
  char type[4], creator[4];
};

// Size of the fixed header up to and including the record count. The record entries start directly
// after it, and the writer derives its offsets from this number, so it has to match the fields
// WritePDBImage emits.
constexpr std::size_t kHeaderSize = 78;
// Four bytes of offset, three tag bytes and one record number.
constexpr std::size_t kRecordEntrySize = 8;
// The name (32 bytes), version and type (2), then 24 bytes up to the size fields, which occupy the
// last four bytes, 54 to 57.
constexpr std::size_t kImageRecordSize = 58;
constexpr unsigned char kRecordTag[3] = {0x40, 0x6F, 0x80};

// A run packet expands two bytes to at most 128.
constexpr std::uint64_t kRunRatio = 64;

// A record entry: its data offset, then the tag bytes and the record number.
bool ReadPDBRecordEntry(Image *image, std::uint32_t *offset)
{
  *offset = ReadBlobMSBLong(image);
  // The offset is not checked for end of data on its own, because an entry cut short there also
  // fails the four-byte read of the tag.
  unsigned char tag[4];
  return ReadBlob(image, 4, tag) == 4 && std::memcmp(tag, kRecordTag, 3) == 0 && tag[3] <= 1;
}

// Expands run-length packets from the blob into output until it is full or
// the data end; returns the bytes produced.
std::size_t DecodePDBRLE(Image *image, std::span<unsigned char> output)
{
  std::size_t done = 0;
  while (done < output.size())
  {
    // A negative value means the data ended, which is not an error here: the caller compares the
    // returned count with the size it wanted.
    const int control = ReadBlobByte(image);
    if (control < 0)
      break;
    if (control <= 128)
    {
      // Literal packet: control 4 is followed by 5 bytes. Clamping to the space left keeps a
      // packet that overshoots the image from writing past output.
      const std::size_t count = std::min<std::size_t>(control + 1, output.size() - done);
      const std::size_t got = ReadBlob(image, count, output.data() + done);
      done += got;
      if (got < count)
        break;
    }
    else
    {
      const int value = ReadBlobByte(image);
      if (value < 0)
        break;
      // Run packet: control 130 gives 130 - 127 = 3 copies of the next byte. Controls 129 to 255
      // thus stand for 2 to 128 copies, the inverse of (R - 1) | 0x80 in PDBRunEncoder.
      const std::size_t count = std::min<std::size_t>(control - 127, output.size() - done);
      std::memset(output.data() + done, value, count);
      done += count;
    }
  }
  return done;
}

// Moves to offset when it lies ahead within the data; false otherwise.
bool SeekPDBForward(Image *image, std::uint64_t offset)
{
  // Offsets come from the file, so both ends are tested before moving. The upper limit applies
  // only when the size is known to be positive, and an offset equal to the size is accepted.
  const SignedSize position = TellBlob(image);
  const SignedSize size = GetBlobSize(image);
  if (position < 0 || offset < static_cast<std::uint64_t>(position) ||
      (size > 0 && offset > static_cast<std::uint64_t>(size)))
    return false;
  // No seek is made when the position already matches, so contiguous records need none.
  return offset == static_cast<std::uint64_t>(position) ||
         SeekBlob(image, static_cast<SignedSize>(offset), SEEK_SET) >= 0;
}

// Stores rows of packed colormap indexes (most significant bits first),
// each row_bytes long; inverted values count down from the last entry.
void StorePDBRows(Image *image, std::span<const unsigned char> data, std::size_t row_bytes,
                  unsigned bits, bool inverted, ExceptionInfo *exception)
{
  // Doubles as the highest index: 1, 3 or 15 for 1, 2 or 4 bits, and 255 for 8.
  const unsigned mask = (1U << bits) - 1;
  auto fill = [&](unsigned long y, PixelPacket *q, IndexPacket *indexes)
  {
    const unsigned char *p = data.data() + y * row_bytes;
    for (unsigned long x = 0; x < image->columns; x++)
    {
      const std::size_t bit = x * bits;
      // Since bits divides 8, a pixel does not straddle two bytes. With 2 bits and x = 5, bit is
      // 10, so the value is taken from byte 1 after a shift of 8 - 2 - 2 = 4.
      const unsigned value = (p[bit / 8] >> (8 - bits - bit % 8)) & mask;
      const IndexPacket index =
          ConstrainColormapIndex(image, inverted ? mask - value : value, exception);
      indexes[x] = index;
      q[x] = image->colormap[index];
    }
    return true;
  };
  (void)DecodeRows(image, image->rows, exception, fill);
}

// Reads the one or two record entries, then the image record header, the pixels and finally the
// comment. Pixels are unpacked into one buffer for the whole image, because packets may run across
// row ends, and StorePDBRows splits it into rows afterwards.
Image *ReadPDBImageViewer(const ImageInfo *image_info, Image *image, const PDBInfo &info,
                          ExceptionInfo *exception)
{
  // comment_offset keeps 0 when there is no second record, and the end of the function takes 0 as
  // "no comment".
  std::uint32_t image_offset = 0, comment_offset = 0;
  if (!ReadPDBRecordEntry(image, &image_offset) ||
      (info.records > 1 && !ReadPDBRecordEntry(image, &comment_offset)))
    return FailReader(exception, CorruptImageError, "CorruptPDBImage", image);
  // The record list may be followed by two bytes of padding.
  (void)SeekPDBForward(image, image_offset);
  unsigned char record[kImageRecordSize];
  if (ReadBlob(image, sizeof(record), record) != sizeof(record))
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  const unsigned version = record[32];
  const unsigned type = record[33];
  // Type 0 is 2 bits, type 2 is 4 bits and other values are read as 1 bit. The writer stores 0xFF
  // for 1 bit, so its choice and this one must change together.
  const unsigned bits = type == 0 ? 2 : type == 2 ? 4 : 1;
  image->columns = static_cast<unsigned long>(record[54] << 8 | record[55]);
  image->rows = static_cast<unsigned long>(record[56] << 8 | record[57]);
  image->depth = 8;
  image->storage_class = PseudoClass;
  image->colors = 1U << bits;
  image->compression = version == 1 ? RLECompression : NoCompression;
  // The last factor allows for expansion: run-length data may legitimately produce 64 times its
  // own size, so the limit for plain data would reject valid files.
  if (!CheckImageHeader(image, bits, 8 * (version == 1 ? kRunRatio : 1), "NegativeOrZeroImageSize",
                        exception))
    return AbortReader(image);
  if (!AllocateImageColormap(image, 1U << bits))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // A ping ends before the version test, so the dimensions of a file with an unknown compression
  // can still be reported.
  if (image_info->ping)
    return CloseReader(image);
  if (version > 1)
    return FailReader(exception, CorruptImageWarning, "UnrecognizedCompressionType", image);
  // A row of a width that is not a multiple of the pixels per byte ends with
  // a partial byte.
  const std::size_t row_bytes = (bits * image->columns + 7) / 8;
  std::size_t size;
  if (!CheckedMultiply(row_bytes, image->rows, &size))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  CoderBuffer<unsigned char> pixels = AcquireCoderBuffer<unsigned char>(size);
  if (pixels == nullptr)
    return FailReader(exception, ResourceLimitWarning, "MemoryAllocationFailed", image);
  // Bytes that a short record leaves unfilled stay 0, which the inverted mapping shows as white
  // instead of leftover memory.
  std::memset(pixels.get(), 0, size);
  const std::span<unsigned char> data(pixels.get(), size);
  const std::size_t got =
      version == 0 ? ReadBlob(image, size, data.data()) : DecodePDBRLE(image, data);
  // Stored values are gray levels with 0 white.
  StorePDBRows(image, data, row_bytes, bits, true, exception);
  // Truncated pixels are recorded as an error, but the rows decoded so far are kept and the
  // function goes on to CloseReader. The comment is then skipped. It is also skipped when its
  // offset lies behind the current position, since SeekPDBForward does not go back.
  if (got < size)
    ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
  else if (comment_offset != 0 && SeekPDBForward(image, comment_offset))
  {
    // The comment runs to the end of the data.
    std::string comment;
    char buffer[4096];
    for (std::size_t n; (n = ReadBlob(image, sizeof(buffer), buffer)) > 0;)
      comment.append(buffer, n);
    // The text is handed over as a C string, so it ends at the first NUL byte in the record.
    if (!comment.empty() && !SetImageAttribute(image, "comment", comment.c_str()))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  }
  return CloseReader(image);
}

// Inflates zlib data from the blob, up to end, into output; the bytes
// produced when the stream reached its end, else 0.
std::size_t InflatePDBRecord(Image *image, std::span<unsigned char> output, std::uint64_t end)
{
  z_stream zip{};
  if (inflateInit(&zip) != Z_OK)
    return 0;
  unsigned char input[4096];
  zip.next_out = output.data();
  // zlib counts output in a uInt, so a larger buffer is offered only in part. The caller's
  // comparison with the full size then turns that into a failure.
  zip.avail_out = static_cast<uInt>(std::min<std::size_t>(output.size(), UINT32_MAX));
  int status = Z_OK;
  // Continues while inflate makes progress. A full output buffer with the stream unfinished yields
  // Z_BUF_ERROR, and running out of input leaves status at Z_OK, so both end with a result of 0.
  while (status == Z_OK)
  {
    if (zip.avail_in == 0)
    {
      // Input is capped at end so that bytes of the following record are not fed to inflate. With
      // 100 bytes left, want drops from 4096 to 100.
      const SignedSize position = TellBlob(image);
      std::size_t want = sizeof(input);
      if (position >= 0 && static_cast<std::uint64_t>(position) < end)
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, end - position));
      else if (position >= 0)
        break;
      const std::size_t got = ReadBlob(image, want, input);
      if (got == 0)
        break;
      zip.next_in = input;
      zip.avail_in = static_cast<uInt>(got);
    }
    status = inflate(&zip, Z_SYNC_FLUSH);
  }
  const std::size_t produced = zip.total_out;
  inflateEnd(&zip);
  // Z_STREAM_END is reported only after zlib has verified the checksum of the data, so partial or
  // damaged output counts as nothing.
  return status == Z_STREAM_END ? produced : 0;
}

// Puts interlaced rows in top-down order: stored first is row 0, then for
// k from the highest power of two below the row count down to 1 every row
// whose lowest set bit is k, in increasing order.
std::vector<unsigned char> DeinterlacePDBRows(std::span<const unsigned char> stored,
                                              std::size_t rows, std::size_t row_length)
{
  std::vector<unsigned char> result(rows * row_length);
  std::size_t k = 1;
  // Stops at the largest power of two strictly below rows: 4 for both 5 and 8 rows. One row leaves
  // k at 1, and the test of rows below skips the passes.
  while (k * 2 < rows)
    k *= 2;
  // Index of the next stored row. It advances once per placed row, so the order of the calls to
  // place is the file's row order.
  std::size_t s = 0;
  auto place = [&](std::size_t row)
  {
    std::memcpy(result.data() + row * row_length, stored.data() + s * row_length, row_length);
    s++;
  };
  if (rows > 0)
    place(0);
  // For 8 rows the stored order is 0, 4, 2, 6, 1, 3, 5, 7; for 5 rows it is 0, 4, 2, 1, 3.
  // Dividing k = 1 by 2 gives 0 and ends the loop.
  for (; k >= 1 && rows > 1; k /= 2)
    for (std::size_t row = k; row < rows; row += 2 * k)
      place(row);
  return result;
}

// Collects the record offsets, picks the bitmap record, then reads its 40-byte header, palette and
// pixels in file order. The compression word selects the pixel path: stored or zlib, then
// optionally deinterlaced, before StorePDBRows maps the values through the palette.
Image *ReadPDBBitmap(const ImageInfo *image_info, Image *image, const PDBInfo &info,
                     ExceptionInfo *exception)
{
  // The record list: the bitmap is the first record, or the record a "BX"
  // bitmap array names with its "BM" entry.
  std::vector<std::uint32_t> offsets;
  for (unsigned i = 0; i < info.records; i++)
  {
    std::uint32_t offset;
    if (!ReadPDBRecordEntry(image, &offset))
      return FailReader(exception, CorruptImageError, "CorruptPDBImage", image);
    offsets.push_back(offset);
  }
  if (offsets.empty())
    return FailReader(exception, CorruptImageWarning, "NoImageDataFound", image);
  std::size_t record = 0;
  if (!SeekPDBForward(image, offsets[0]))
    return FailReader(exception, CorruptImageError, "CorruptPDBImage", image);
  // This test consumes two bytes of the record. For a plain bitmap they belong to its header,
  // which is why there is a seek back to the record's start further down.
  if (ReadBlobMSBShort(image) == 0x4258)
  {
    (void)ReadBlobMSBShort(image);
    const std::uint32_t entries = ReadBlobMSBLong(image);
    bool found = false;
    // The entry count comes from the file and may be huge, so the loop also stops at the end of
    // the data.
    for (std::uint32_t i = 0; i < entries && !found && !EOFBlob(image); i++)
    {
      (void)ReadBlobMSBShort(image);
      const unsigned type = ReadBlobMSBShort(image);
      (void)ReadBlobMSBLong(image);
      // Checked before the type is used, so that an entry cut off by the end of the data cannot
      // count as a match.
      if (EOFBlob(image))
        break;
      if (type == 0x424D)
      {
        found = true;
        record = i;
      }
    }
    // The position found in the array is used as an index into offsets, so it must be within the
    // record list.
    if (!found || record >= offsets.size())
      return FailReader(exception, CorruptImageWarning, "NoImageDataFound", image);
  }
  const std::uint64_t offset = offsets[record];
  const SignedSize blob_size = GetBlobSize(image);
  // The record extends to the start of the next one, or to the end of the data when it is the
  // last. This limits what InflatePDBRecord may consume.
  const std::uint64_t end = record + 1 < offsets.size()
                                ? offsets[record + 1]
                                : static_cast<std::uint64_t>(std::max<SignedSize>(blob_size, 0));
  if (SeekBlob(image, static_cast<SignedSize>(offset), SEEK_SET) < 0 ||
      (blob_size > 0 && offset >= static_cast<std::uint64_t>(blob_size)))
    return FailReader(exception, CorruptImageError, "CorruptPDBImage", image);
  (void)ReadBlobLSBLong(image); // header size
  const std::uint32_t width = ReadBlobLSBLong(image);
  const std::uint32_t height = ReadBlobLSBLong(image);
  (void)ReadBlobLSBShort(image); // planes
  const unsigned bits = ReadBlobLSBShort(image);
  const std::uint32_t compression = ReadBlobLSBLong(image);
  (void)ReadBlobLSBLong(image); // image size
  const std::uint32_t x_resolution = ReadBlobLSBLong(image);
  const std::uint32_t y_resolution = ReadBlobLSBLong(image);
  const std::uint32_t colors_used = ReadBlobLSBLong(image);
  (void)ReadBlobLSBLong(image); // colours important
  // One test after the whole header covers all the fields read above, so none of them is used
  // before it.
  if (EOFBlob(image))
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  // Restricting bits to 1, 2, 4 or 8 is what makes the shift, the palette size and the division by
  // colors - 1 below valid.
  if (colors_used > 256 || (bits != 1 && bits != 2 && bits != 4 && bits != 8))
    return FailReader(exception, CorruptImageWarning, "UnsupportedFormat", image);
  image->columns = width;
  image->rows = height;
  image->depth = 8;
  image->units = PixelsPerCentimeterResolution;
  image->x_resolution = x_resolution;
  image->y_resolution = y_resolution;
  image->storage_class = PseudoClass;
  image->colors = 1U << bits;
  // The low 12 bits choose the method, 0 for plain and 1 for zlib. Bits 16 to 23 must be 0, and a
  // top byte of 1 marks interlaced rows, so 0x01000001 is zlib data with interlacing.
  const bool compressed = (compression & 0xFFF) == 1;
  // Deflate can expand data by at most about 1032 to 1, hence the larger allowance for compressed
  // records.
  if (!CheckImageHeader(image, bits, 8 * (compressed ? 1032 : 1), "NegativeOrZeroImageSize",
                        exception))
    return AbortReader(image);
  const unsigned colors = 1U << bits;
  if (!AllocateImageColormap(image, colors))
    return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
  // The header fields read above take 40 bytes, so a record that ends there has no palette. It
  // gets an even gray ramp from white to black instead: for 2 bits 255, 170, 85, 0.
  if (end <= offset + 40)
    for (unsigned i = 0; i < colors; i++)
    {
      const auto level = static_cast<Quantum>(255 - i * (255 / (colors - 1)));
      image->colormap[i] = PixelPacket{level, level, level, FullyOpaque};
    }
  else
    for (unsigned i = 0; i < colors; i++)
    {
      // Cleared for each entry, so a palette cut short yields zeros and not stale bytes.
      unsigned char bgr[3] = {};
      (void)ReadBlob(image, 3, bgr);
      image->colormap[i] = PixelPacket{bgr[0], bgr[1], bgr[2], FullyOpaque};
    }
  if (image_info->ping)
    return CloseReader(image);
  // Rows are padded to 4 bytes.
  const std::size_t row_length = ((bits * image->columns + 7) / 8 + 3) / 4 * 4;
  std::size_t size;
  if (!CheckedMultiply(row_length, image->rows, &size))
    return FailReader(exception, ResourceLimitWarning, "MemoryAllocationFailed", image);
  CoderBuffer<unsigned char> pixels = AcquireCoderBuffer<unsigned char>(size);
  if (pixels == nullptr)
    return FailReader(exception, ResourceLimitWarning, "MemoryAllocationFailed", image);
  const std::span<unsigned char> data(pixels.get(), size);
  if (((compression >> 16) & 0xFF) != 0)
    return FailReader(exception, CorruptImageWarning, "UnrecognizedFilterType", image);
  if (compression > 0xFFFFFF && (compression < 0x1000000 || compression > 0x1FFFFFF))
    return FailReader(exception, CorruptImageWarning, "UnrecognizedInterlacingType", image);
  if ((compression & 0xFFF) == 0)
  {
    // Unlike the ImageViewer reader, this one rejects a short bitmap outright, so the buffer needs
    // no clearing beforehand.
    if (ReadBlob(image, size, data.data()) != size)
      return FailReader(exception, CorruptImageWarning, "IOError", image);
  }
  else if (compressed)
  {
    // The stream must fill the buffer exactly. Anything less would leave unset bytes in it.
    if (InflatePDBRecord(image, data, end) != size)
      return FailReader(exception, CorruptImageWarning, "DecompressionError", image);
  }
  else
    return FailReader(exception, CorruptImageWarning, "UnrecognizedCompressionType", image);
  if (compression > 0xFFFFFF)
  {
    // The reordering needs a second buffer, because writing rows in place would overwrite stored
    // rows not yet moved.
    const std::vector<unsigned char> ordered = DeinterlacePDBRows(data, image->rows, row_length);
    std::memcpy(data.data(), ordered.data(), size);
  }
  // Not inverted: here the stored values are direct palette indexes.
  StorePDBRows(image, data, row_length, bits, false, exception);
  return CloseReader(image);
}
} // namespace

// Reads the fixed header and hands the open image to the reader matching both type and creator.
// The blob is then positioned at the first record entry, which is where both readers expect it.
Image *ReadPDBImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  PDBInfo info{};
  unsigned char header[kHeaderSize];
  if (ReadBlob(image, sizeof(header), header) != sizeof(header))
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  std::memcpy(info.name, header, sizeof(info.name));
  std::memcpy(info.type, header + 60, 4);
  std::memcpy(info.creator, header + 64, 4);
  info.next_record = static_cast<std::uint32_t>(header[72] << 24 | header[73] << 16 |
                                                header[74] << 8 | header[75]);
  info.records = static_cast<unsigned>(header[76] << 8 | header[77]);
  if (info.next_record != 0)
    return FailReader(exception, CoderError, "MultipleRecordListNotSupported", image);
  if (std::memcmp(info.type, "vIMG", 4) == 0 && std::memcmp(info.creator, "View", 4) == 0)
    return ReadPDBImageViewer(image_info, image, info, exception);
  if (std::memcmp(info.type, "BMPF", 4) == 0 && std::memcmp(info.creator, "DOB_", 4) == 0)
    return ReadPDBBitmap(image_info, image, info, exception);
  return FailReader(exception, CoderError, "NotASupportedImageFile", image);
}

namespace
{
// The run-length encoder of the writer: bytes gather as a pending literal
// and a pending run of the byte after it, emitted as packets.
class PDBRunEncoder
{
public:
  explicit PDBRunEncoder(std::vector<unsigned char> *output) : output_(output) {}

  // A byte first goes into the literal and moves to a run only when the next one equals it. Adding
  // 5, 5, 5, 7 and then flushing gives 0x82 5 for the run and 0 7 for the literal.
  void Add(unsigned char byte)
  {
    if (have_previous_ && byte == previous_)
    {
      if (repeat_ == 0)
      {
        // The first byte of the run is already the last literal byte. It is taken back out so that
        // it is not emitted twice, and the increment below makes the run length 2.
        literal_.pop_back();
        repeat_ = 1;
      }
      repeat_++;
      // 128 is the longest run one control byte can hold. Forgetting the previous byte makes the
      // next one start a fresh literal even if it is equal.
      if (repeat_ == 128)
      {
        EncodePDBRLEBlock();
        have_previous_ = false;
      }
      return;
    }
    // Must come before previous_ is replaced, because the flush writes previous_ as the byte of
    // the run.
    if (repeat_ >= 2)
      EncodePDBRLEBlock();
    literal_.push_back(byte);
    previous_ = byte;
    have_previous_ = true;
    if (literal_.size() == 128)
    {
      EncodePDBRLEBlock();
      // The literal is now empty, so a repeat of this byte must not reach pop_back above.
      have_previous_ = false;
    }
  }

  // Emits the pending literal (control L - 1 and its bytes), then the
  // pending run (control (R - 1) | 0x80 and its byte).
  void EncodePDBRLEBlock()
  {
    if (!literal_.empty())
    {
      output_->push_back(static_cast<unsigned char>(literal_.size() - 1));
      output_->insert(output_->end(), literal_.begin(), literal_.end());
      literal_.clear();
    }
    // A pending run is at least 2 long when this is called, so the control is 0x81 or more. A run
    // of 1 would give 0x80, which DecodePDBRLE takes as a literal.
    if (repeat_ > 0)
    {
      output_->push_back(static_cast<unsigned char>((repeat_ - 1) | 0x80));
      output_->push_back(previous_);
      repeat_ = 0;
    }
  }

private:
  std::vector<unsigned char> *output_;
  std::vector<unsigned char> literal_;
  unsigned repeat_ = 0;
  unsigned char previous_ = 0;
  bool have_previous_ = false;
};
} // namespace

// Packs and compresses the whole image in memory before writing a byte, because the comment's
// offset in the record list depends on the compressed size. Pixel work is done on a copy, while
// the blob and the comment belong to the caller's image.
bool WritePDBImage(const ImageInfo *image_info, Image *image)
{
  // Sizes are 16-bit fields; the width is rounded up to 16.
  if (image->columns > 65520 || image->rows > 65535)
  {
    ThrowException(&image->exception, ImageError, "WidthOrHeightExceedsLimit", image->filename);
    return false;
  }
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  Image *copy = CloneWriterFrames(image, false);
  if (copy == nullptr)
  {
    CloseBlob(image);
    return false;
  }
  bool ok = SetImageColorspace(copy, RGBColorspace);
  copy->depth = 8;
  unsigned bits = 4;
  // A black and white image gets 1 bit whatever depth was asked for. Otherwise a requested depth
  // of 1 or 2 is honored and the rest use 4.
  if (ok && GetImageType(copy, &copy->exception) == BilevelType)
    bits = 1;
  else if (image_info->depth == 1 || image_info->depth == 2)
    bits = static_cast<unsigned>(image_info->depth);
  const unsigned char type = bits == 1 ? 0xFF : bits == 2 ? 0 : 2;
  const unsigned long width = (copy->columns + 15) / 16 * 16;
  std::vector<unsigned char> encoded;
  PDBRunEncoder encoder(&encoded);
  std::vector<unsigned char> gray(copy->columns);
  for (unsigned long y = 0; ok && y < copy->rows; y++)
  {
    // The export call takes no row number, so this acquisition is what selects the row it reads.
    if (AcquireImagePixels(copy, 0, static_cast<long>(y), copy->columns, 1, &copy->exception) ==
            nullptr ||
        !ExportPixelQuantum(copy, GrayQuantum, gray.data(), gray.size()))
    {
      RecordWriterStop(copy, WriterStop::UnreadableRow);
      ok = false;
      break;
    }
    // These restart with each row without losing bits: 16 pixels fill 2, 4 or 8 whole bytes, so a
    // padded row ends on a byte boundary.
    unsigned byte = 0, filled = 0;
    for (unsigned long x = 0; x < width; x++)
    {
      // Keeps the top bits of the inverted gray, so white becomes 0. With 4 bits, gray 100 gives
      // 155 >> 4 = 9, which the reader turns into index 15 - 9 = 6. Columns beyond the image are
      // padded with 0, white.
      const unsigned value = x < copy->columns ? (255U - gray[x]) >> (8 - bits) : 0;
      byte = byte << bits | value;
      filled += bits;
      if (filled == 8)
      {
        encoder.Add(static_cast<unsigned char>(byte));
        byte = 0;
        filled = 0;
      }
    }
    if (!ReportRowProgress(copy, SaveImageTag, static_cast<long>(y), &copy->exception))
    {
      RecordWriterStop(copy, WriterStop::Cancelled);
      ok = false;
    }
  }
  // The last literal or run is still pending after the loop. It has to be flushed before
  // encoded.size() is used for the comment offset.
  encoder.EncodePDBRLEBlock();
  if (!ok)
  {
    DestroyWriterFrames(copy, image);
    CloseBlob(image);
    return false;
  }
  // Decided before the header is written, since it sets the record count and thereby shifts the
  // offsets.
  const ImageAttribute *comment = GetImageAttribute(image, "comment");
  const bool has_comment = comment != nullptr && comment->value != nullptr;
  const unsigned records = has_comment ? 2 : 1;
  // The name: the file's base name, NUL terminated within 32 bytes.
  char name[32] = {};
  const char *base = std::strrchr(image_info->filename, '/');
  base = base != nullptr ? base + 1 : image_info->filename;
  // Copies at most 31 bytes, so the zeroed array keeps its final NUL.
  std::memcpy(name, base, std::min(std::strlen(base), sizeof(name) - 1));
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  WriteBlob(image, sizeof(name), name);
  WriteBlobMSBShort(image, 0); // attributes
  WriteBlobMSBShort(image, 0); // version
  WriteBlobMSBLong(image, now);
  WriteBlobMSBLong(image, now);
  for (int i = 0; i < 4; i++) // backup time, modification number, application and sort info
    WriteBlobMSBLong(image, 0);
  WriteBlob(image, 4, "vIMG");
  WriteBlob(image, 4, "View");
  WriteBlobMSBLong(image, 0); // unique id seed
  WriteBlobMSBLong(image, 0); // next record list
  WriteBlobMSBShort(image, records);
  // The image record follows the entries directly: at 78 + 8 = 86 alone, or at 94 with a comment.
  const std::uint32_t image_offset = kHeaderSize + kRecordEntrySize * records;
  WriteBlobMSBLong(image, image_offset);
  WriteBlob(image, 3, kRecordTag);
  WriteBlobByte(image, 0);
  if (has_comment)
  {
    // The comment starts right after the packets: with 1000 encoded bytes at 94 + 58 + 1000 =
    // 1152.
    WriteBlobMSBLong(image, image_offset + kImageRecordSize + encoded.size());
    WriteBlob(image, 3, kRecordTag);
    WriteBlobByte(image, 1);
  }
  WriteBlob(image, sizeof(name), name);
  WriteBlobByte(image, 1); // version: run-length encoded
  WriteBlobByte(image, type);
  WriteBlobMSBLong(image, 0);       // reserved
  WriteBlobMSBLong(image, 0);       // note
  WriteBlobMSBShort(image, 0);      // last x
  WriteBlobMSBShort(image, 0);      // last y
  WriteBlobMSBLong(image, 0);       // reserved
  WriteBlobMSBShort(image, 0xFFFF); // anchor x
  WriteBlobMSBShort(image, 0xFFFF); // anchor y
  // The padded width is stored because the packed rows have that length. An image 17 columns wide
  // is therefore read back with 32.
  WriteBlobMSBShort(image, width);
  WriteBlobMSBShort(image, copy->rows);
  WriteBlob(image, encoded.size(), encoded.data());
  // The comment comes last because its length is stored nowhere; ReadPDBImageViewer takes
  // everything up to the end of the data.
  if (has_comment)
    WriteBlobString(image, comment->value);
  DestroyWriterFrames(copy, image);
  CloseBlob(image);
  return true;
}

namespace
{
// The ImageViewer type and creator, or a bitmap type, of a Palm database header.
bool IsPDB(const unsigned char *magic, const std::size_t length)
{
  // The type and creator end at byte 68, so shorter input is rejected before the comparisons touch
  // it. A bitmap database is matched by type alone here, while ReadPDBImage also requires its
  // creator.
  return length >= 68 &&
         (std::memcmp(magic + 60, "vIMGView", 8) == 0 || std::memcmp(magic + 60, "BMPF", 4) == 0);
}

// The same table serves registering and unregistering. Adjoin is off because the writer puts a
// single image into a database.
const FormatRow format_rows[] = {
    {.tag = "PDB",
     .description = "Palm Database ImageViewer Format",
     .decoder = ReadPDBImage,
     .encoder = WritePDBImage,
     .magic = IsPDB,
     .adjoin = false},
};
} // namespace

void RegisterPDBImage()
{
  RegisterFormatRows("PDB", format_rows);
}

void UnregisterPDBImage()
{
  UnregisterFormatRows(format_rows);
}
