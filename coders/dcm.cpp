// DICOM medical image reader: walks the data elements up to the pixel data,
// then decodes uncompressed gray, palette and RGB frames itself and hands
// JPEG-compressed pixel data to the JPEG coder.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/coders.h"
#include "coders/dcm_dictionary.h"
#include "coders/format_rows.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/path.h"
#include "quarle/read_write.h"
#include "quarle/enhance.h"
#include "quarle/format.h"
#include "quarle/handles.h"
#include "quarle/list.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// Transfer syntax UIDs that change how the pixel data is handled. They are compared as whole
// strings with the trimmed value of element (0002,0010), so they must be written here without
// padding.
constexpr const char *kRLELossless = "1.2.840.10008.1.2.5";
constexpr const char *kExplicitBigEndian = "1.2.840.10008.1.2.2";
constexpr const char *kJPEGBaseline = "1.2.840.10008.1.2.4.50";
constexpr const char *kJPEGLossless = "1.2.840.10008.1.2.4.70";
// A length of all ones means the element does not state its size. The walk then has nothing to
// skip by and goes on to read the element's contents as further elements.
constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFF;

// Samples are at most 16 bits: the scale table then has 65536 entries.
constexpr unsigned kMaxBits = 16;

// What the element walk learns about the pixel data.
struct DicomState
{
  unsigned bits_allocated = 8;
  unsigned bits_stored = 0;
  unsigned bytes_per_sample = 1;
  unsigned samples_per_pixel = 1;
  // Largest sample value for the last bit count given, such as 4095 for 12 bits. Above 255 it
  // makes ReadDCMImage build a scale table down to 8 bits.
  std::uint32_t max_value = 255;
  // Applied to samples before any table lookup. It keeps all 16 bits until a bits-stored element
  // narrows it.
  std::uint32_t mask = 0xFFFF;
  long frames = 1;
  unsigned long width = 0;
  unsigned long height = 0;
  bool plane_interlace = false;
  // Maps a masked sample to another gray value before scaling; empty when the file gives no such
  // table.
  std::vector<std::uint16_t> gray_map;
  // Colours merged from the three separate red, green and blue tables; empty for plain gray, which
  // then gets a 256-entry colormap.
  std::vector<PixelPacket> palette;
  std::string transfer_syntax;
  // Set once an element outside group 0x0002 shows two capital letters where its representation
  // would be, and never cleared during the walk.
  bool explicit_vr = false;
};

// One data element as the walk reads it.
struct DicomElement
{
  std::uint16_t group = 0;
  std::uint16_t element = 0;
  const DicomElementEntry *entry = nullptr;
  char vr[3] = {};      // the representation in use
  char file_vr[3] = {}; // as the file gives it, empty for an implicit element
  std::size_t item_size = 0;
  std::size_t count = 0;
  // The value when it is a single item of at most 4 bytes. It stays 0 when the value went to the
  // buffer or the element has no value.
  std::uint32_t number = 0;
  bool has_buffer = false;
  // item_size x count bytes, zero-padded to at least 4, then a NUL.
  std::vector<unsigned char> buffer;

  bool Is(std::uint16_t g, std::uint16_t e) const { return group == g && element == e; }
  // The value as text: the buffer up to its first NUL, or the one byte of a
  // one-byte value.
  std::string Text() const
  {
    // The NUL kept after the value's bytes ends this conversion even when the value fills its
    // whole length.
    if (has_buffer)
      return std::string(reinterpret_cast<const char *>(buffer.data()));
    // A value of one byte is held as a number, so 0x37 has to be turned back into the text "7".
    if (item_size == 1 && count == 1 && number != 0)
      return std::string(1, static_cast<char>(number));
    return std::string();
  }
};

// Compares exactly two characters, so neither side needs an ending NUL.
bool SameVR(const char *vr, const char *other)
{
  return vr[0] == other[0] && vr[1] == other[1];
}

// Representations whose explicit form has two reserved bytes and a 32-bit
// length. Besides OB, UN, OW and SQ the standard gives UT and the later
// binary and text ones this form; reading them with a 16-bit length would
// lose the walk's place.
bool HasLongLength(const char *vr)
{
  static const char *const kLong[] = {"OB", "UN", "OW", "SQ", "UT", "OF", "OD",
                                      "OL", "OV", "UC", "UR", "SV", "UV"};
  for (const char *name : kLong)
    if (SameVR(vr, name))
      return true;
  return false;
}

// Bytes per item, used to turn an element's length into a count. Text and the byte or word strings
// such as OB and OW fall through to 1, so a table stored as OW is counted in bytes and its users
// must work from item_size times count.
std::size_t ItemSize(const char *vr)
{
  if (SameVR(vr, "SS") || SameVR(vr, "US"))
    return 2;
  if (SameVR(vr, "UL") || SameVR(vr, "SL") || SameVR(vr, "FL"))
    return 4;
  if (SameVR(vr, "FD"))
    return 8;
  return 1;
}

// UIDs are padded to an even length with a NUL or, by some writers, a space.
std::string TrimUID(std::string text)
{
  // The result is compared with the UID constants as a whole, so one space left at the end would
  // make a known transfer syntax look unknown.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
    text.pop_back();
  return text;
}

// Serves both bits allocated (stored false) and bits stored (stored true). The sample size and
// maximum follow whichever element came last, while the mask changes for bits stored alone. With
// 16 allocated and then 12 stored, samples take 2 bytes, max_value is 4095 and mask is 0xFFF.
void SetBits(DicomState *state, unsigned bits, bool stored)
{
  state->bytes_per_sample = bits > 8 ? 2 : 1;
  // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case. For 12 bits the
  // shift gives 4096 - 1 = 4095.
  state->max_value = bits >= 32 ? 0xFFFFFFFF : (std::uint32_t{1} << bits) - 1;
  if (stored)
  {
    state->bits_stored = bits;
    state->mask = state->max_value;
  }
  else
    state->bits_allocated = bits;
}

// The verbose listing of an element's value.
void ListValue(const DicomElement &element)
{
  if (!element.has_buffer)
  {
    std::printf("%ld\n", static_cast<long>(element.number));
    return;
  }
  // Looking at 4 bytes or more stays within the buffer because the walk pads it with zeros to at
  // least that size.
  const std::size_t checked = std::max<std::size_t>(element.count, 4);
  std::size_t printable = 0;
  for (std::size_t i = 0; i < checked; i++)
    if (std::isprint(element.buffer[i]))
      printable++;
  if (printable != checked && element.count <= 4)
  {
    unsigned long value = 0;
    // Goes from the last byte to the first, as the data is little-endian: the bytes 0x10 0x01
    // print as 272.
    for (std::size_t i = element.count; i-- > 0;)
      value = value << 8 | element.buffer[i];
    std::printf("%lu", value);
  }
  else
    for (std::size_t i = 0; i < element.count; i++)
      std::printf("%c", std::isprint(element.buffer[i]) ? element.buffer[i] : '.');
  std::printf("\n");
}

enum class WalkEnd
{
  PixelData, // the blob stands at the pixel data
  Failed     // the reason is recorded
};

// Walks the data elements from the blob's position up to the pixel data.
WalkEnd WalkDicomElements(const ImageInfo *image_info, Image *image, DicomState *state,
                          ExceptionInfo *exception)
{
  for (;;)
  {
    // An endless stream of elements (a device) ends at the time limit.
    if (CheckTimeLimit(exception, image->filename))
      return WalkEnd::Failed;
    // A new element for each turn, so no number, buffer or representation is carried over from the
    // one before.
    DicomElement element;
    const SignedSize offset = TellBlob(image);
    element.group = ReadBlobLSBShort(image);
    element.element = ReadBlobLSBShort(image);
    element.entry = &LookupDicomElement(element.group, element.element);
    // The dictionary's representation is the starting choice. What the file states replaces it
    // just for the entries marked "xs" below.
    std::memcpy(element.vr, element.entry->vr, 2);
    // These two bytes are either an explicit representation or the low half of an implicit length,
    // and which one is decided below. They start as zeros so that a failed read leaves defined
    // values.
    unsigned char candidate[2] = {0, 0};
    (void)ReadBlob(image, 2, candidate);
    // Group 0x0002 is left out because it is read as explicit whatever the data set uses, so its
    // letters say nothing about the elements after it.
    if (!state->explicit_vr && element.group != 0x0002 && std::isupper(candidate[0]) &&
        std::isupper(candidate[1]))
      state->explicit_vr = true;
    // Entries marked "!!" carry no representation even in an explicit data set. Their tag is
    // followed directly by a 32-bit length.
    const bool item_tag = SameVR(element.vr, "!!");
    const bool explicit_element = (element.group == 0x0002 || state->explicit_vr) && !item_tag;
    std::uint32_t length;
    if (explicit_element)
    {
      element.file_vr[0] = static_cast<char>(candidate[0]);
      element.file_vr[1] = static_cast<char>(candidate[1]);
      // The dictionary leaves the type open here, so the file's own, for example US or SS, sets
      // the item size.
      if (SameVR(element.vr, "xs"))
        std::memcpy(element.vr, element.file_vr, 2);
      // The layout of the length field depends on the representation written in the file, not on
      // the dictionary's, so file_vr is tested here. Testing vr could read the wrong number of
      // bytes and misplace all elements that follow.
      if (HasLongLength(element.file_vr))
      {
        (void)ReadBlobLSBShort(image); // reserved
        length = ReadBlobLSBLong(image);
      }
      else
        length = ReadBlobLSBShort(image);
    }
    else
      // The two candidate bytes are the low half of the 32-bit length.
      length = static_cast<std::uint32_t>(candidate[0] | candidate[1] << 8) |
               static_cast<std::uint32_t>(ReadBlobLSBShort(image)) << 16;
    // A file that ends before its pixel data: every element read after
    // the end would be all ones, so the walk stops here.
    if (EOFBlob(image))
    {
      // Before a width and height are known the data may not be DICOM at all; afterwards it is
      // taken to be a file cut short. The two cases get different messages.
      ThrowException(exception, CorruptImageError,
                     state->width == 0 || state->height == 0 ? "NotADCMImageFile"
                                                             : "UnexpectedEndOfFile",
                     image->filename);
      return WalkEnd::Failed;
    }
    // With a zero or undefined length, item_size and count stay 0 and no value is read. The next
    // turn starts right after the length field, which for an undefined length is the first nested
    // item.
    if (length != 0 && length != kUndefinedLength)
    {
      element.item_size = ItemSize(element.vr);
      element.count = length / element.item_size;
    }
    const bool pixel_data = element.Is(0x7FE0, 0x0010);
    if (image_info->verbose)
    {
      std::printf("0x%04lX %4lu %.1024s-%.1024s (0x%04x,0x%04x)", static_cast<long>(offset),
                  static_cast<unsigned long>(element.count), element.entry->vr, element.file_vr,
                  element.group, element.element);
      if (element.entry->description[0] != '\0')
        std::printf(" %.1024s", element.entry->description);
      std::printf(": ");
      if (pixel_data)
        std::printf("\n");
    }
    // Returns before any of the value is read, so the blob stands at its first byte. The element's
    // length is not passed on: the raw path works out frame sizes from the header, and the JPEG
    // path searches for the start of its stream.
    if (pixel_data)
      return WalkEnd::PixelData;
    if (element.item_size != 0 && element.count != 0)
    {
      // The value must lie in the data: a length from the file is never
      // allocated before that is known.
      if (!BlobHoldsBytes(image, length))
      {
        ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
        return WalkEnd::Failed;
      }
      // A length of 5 with 2-byte items gives a count of 2 and 4 bytes here, leaving 1 byte for
      // the loop below to skip.
      const std::size_t bytes = element.item_size * element.count;
      // A single item of up to 4 bytes becomes a number. Several items, or one 8-byte FD, go to
      // the buffer, so code using an element must look in the right one of the two.
      if (element.count == 1 && element.item_size <= 4)
      {
        element.number = element.item_size == 1   ? static_cast<std::uint32_t>(ReadBlobByte(image))
                         : element.item_size == 2 ? ReadBlobLSBShort(image)
                                                  : ReadBlobLSBLong(image);
      }
      else
      {
        element.has_buffer = true;
        // The padding to 4 bytes serves ListValue and the extra zero byte serves Text, so neither
        // has to check for short values.
        element.buffer.assign(std::max<std::size_t>(bytes, 4) + 1, 0);
        if (ReadBlob(image, bytes, element.buffer.data()) != bytes)
        {
          ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
          return WalkEnd::Failed;
        }
      }
      // A length that is no multiple of the item size leaves bytes that
      // belong to this element.
      for (std::size_t rest = length - bytes; rest > 0; rest--)
        (void)ReadBlobByte(image);
    }
    if (image_info->verbose)
      ListValue(element);
    if (element.group == 0x0002 && element.element == 0x0010)
    {
      state->transfer_syntax = TrimUID(element.Text());
      // Run-length data has no decoder here, so the read is refused now rather than letting the
      // frame code treat the packed bytes as samples.
      if (state->transfer_syntax == kRLELossless)
      {
        ThrowException(exception, CoderError, "RLECompressionNotSupported", image->filename);
        return WalkEnd::Failed;
      }
      continue;
    }
    struct AttributeRow
    {
      std::uint16_t group, element;
      const char *key;
    };
    static const AttributeRow kAttributes[] = {
        {0x0008, 0x0020, "StudyDate"},        {0x0010, 0x0010, "PatientName"},
        {0x0018, 0x1060, "TriggerTime"},      {0x0019, 0x101E, "FieldOfView"},
        {0x0020, 0x0011, "SeriesNumber"},     {0x0020, 0x0032, "ImagePosition"},
        {0x0020, 0x0037, "ImageOrientation"}, {0x0020, 0x1041, "SliceLocation"}};
    bool attribute = false;
    // A value held as a bare number is not stored as an attribute, but its element still counts as
    // handled and takes no part in the pixel description.
    for (const AttributeRow &row : kAttributes)
      if (element.Is(row.group, row.element))
      {
        if (element.has_buffer)
          (void)SetImageAttribute(image, row.key,
                                  reinterpret_cast<const char *>(element.buffer.data()));
        attribute = true;
      }
    // Group 0x0028 holds the image description. Values of other groups have been read past by now
    // and need nothing more.
    if (attribute || element.group != 0x0028)
      continue;
    switch (element.element)
    {
    case 0x0002:
      state->samples_per_pixel = element.number;
      break;
    case 0x0006:
      state->plane_interlace = element.number == 1;
      break;
    case 0x0008:
    {
      // The frame count is stored as decimal text, so it comes from Text and not from number.
      // Empty, unreadable, zero or negative text gives one frame.
      const long frames = std::strtol(element.Text().c_str(), nullptr, 10);
      state->frames = frames > 0 ? frames : 1;
      break;
    }
    case 0x0010:
      state->height = element.number;
      break;
    case 0x0011:
      state->width = element.number;
      break;
    case 0x0100:
    case 0x0101:
      // This limit bounds the scale table, which has max_value + 1 entries, at 65536, and also
      // keeps the shift in SetBits in range.
      if (element.number > kMaxBits)
      {
        ThrowException(exception, CorruptImageError, "ImageDepthNotSupported", image->filename);
        return WalkEnd::Failed;
      }
      SetBits(state, element.number, element.element == 0x0101);
      break;
    case 0x1200:
    case 0x3006:
      if (element.has_buffer)
      {
        // Entries from the value's bytes, whatever its item size.
        const std::size_t bytes = element.item_size * element.count;
        // The entry width is the current sample size, so the bit counts must have been read before
        // this table. The elements of a data set come in ascending tag order, which puts 0x0100
        // and 0x0101 ahead of 0x1200 and 0x3006.
        const std::size_t entries = bytes / state->bytes_per_sample;
        state->gray_map.resize(entries);
        for (std::size_t i = 0; i < entries; i++)
          state->gray_map[i] = state->bytes_per_sample == 1
                                   ? element.buffer[i]
                                   : static_cast<std::uint16_t>(element.buffer[2 * i] |
                                                                element.buffer[2 * i + 1] << 8);
      }
      break;
    case 0x1201:
    case 0x1202:
    case 0x1203:
      if (element.has_buffer)
      {
        // A colormap holds at most 256 entries; the three tables fill one
        // palette, which every frame receives.
        const std::size_t entries = ConstrainColormapCount(element.item_size * element.count / 2);
        // The palette grows and never shrinks, so tables of unequal length can be merged. Entries
        // that a shorter table does not reach keep 0 for that colour.
        if (state->palette.size() < entries)
          state->palette.resize(entries, PixelPacket{0, 0, 0, FullyOpaque});
        for (std::size_t i = 0; i < entries; i++)
        {
          // Reduces a little-endian 16-bit level to 8 bits. Dividing by 257 maps 0xFFFF exactly to
          // 255, and 0x8000 (32768) to 127.
          const Quantum value = static_cast<Quantum>(
              (element.buffer[2 * i + 1] * 256U + element.buffer[2 * i]) / 257U);
          PixelPacket &entry = state->palette[i];
          (element.element == 0x1201   ? entry.red
           : element.element == 0x1202 ? entry.green
                                       : entry.blue) = value;
        }
      }
      break;
    default:
      break;
    }
  }
}

// Copies the JPEG stream that follows the pixel data element (from its first
// FF D8 FF) to a temporary file and reads it as JPEG.
Image *ReadEmbeddedJPEG(const ImageInfo *image_info, Image *image, ExceptionInfo *exception)
{
  TemporaryFile temporary;
  const int descriptor = temporary.Create();
  if (descriptor == -1)
    return FailReader(exception, FileOpenError, "UnableToCreateTemporaryFile", image);
  std::vector<unsigned char> chunk(65536);
  // 0x100 is no byte value, so the starting contents can never be part of a match.
  unsigned last[3] = {0x100, 0x100, 0x100};
  bool found = false, written = true;
  for (;;)
  {
    if (CheckTimeLimit(exception, image->filename))
    {
      (void)close(descriptor);
      return AbortReader(image);
    }
    const std::size_t count = ReadBlob(image, chunk.size(), chunk.data());
    if (count == 0)
      break;
    std::size_t start = 0;
    if (!found)
    {
      // The last three bytes are kept across chunks, so a marker split between two reads is still
      // found. On a match, start has moved just past the marker.
      for (; start < count && !found; start++)
      {
        last[0] = last[1];
        last[1] = last[2];
        last[2] = chunk[start];
        found = last[0] == 0xFF && last[1] == 0xD8 && last[2] == 0xFF;
      }
      if (!found)
        continue;
      // The marker is written from this constant because its first bytes may have been in the
      // previous chunk, which is already overwritten.
      const unsigned char marker[3] = {0xFF, 0xD8, 0xFF};
      written = write(descriptor, marker, sizeof(marker)) == sizeof(marker);
    }
    const std::size_t rest = count - start;
    // The bytes are charged before they are written, so a copy that would exceed the resource
    // limit stops without putting this chunk on disk.
    if (!ChargeTemporaryFile(temporary.path(), static_cast<SignedSize>(rest)))
    {
      (void)close(descriptor);
      return FailReader(exception, ResourceLimitError, "CacheResourcesExhausted", image);
    }
    // After one failed or short write no more is written. The error is reported once the loop has
    // ended.
    if (written && rest > 0)
      written = write(descriptor, chunk.data() + start, rest) == static_cast<ssize_t>(rest);
  }
  // A delayed write error may show up only on closing, so the result counts as part of the write.
  if (close(descriptor) != 0)
    written = false;
  // Nothing was copied in this case: the data ended without a JPEG start marker.
  if (!found)
    return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
  if (!written)
    return FailReader(exception, FileOpenError, "UnableToWriteFile", image);
  // The DICOM image is released here because the JPEG coder returns its own. From this point a
  // failure returns a null pointer directly, as there is no image left for FailReader.
  CloseBlob(image);
  DestroyImageList(image);
  // The stream is named as JPEG: its bytes never choose their decoder.
  ImageInfoPtr read_info(CloneImageInfo(image_info));
  // The clone may still refer to the caller's in-memory DICOM data. Clearing the pointer and the
  // length leaves the temporary file's name as the source.
  read_info->blob = nullptr;
  read_info->length = 0;
  read_info->format[0] = '\0';
  // The temporary folder may be long: the name is refused whole, never cut.
  if (!CopyFileName(read_info->filename, std::string("jpeg:") + temporary.path(), exception))
    return nullptr;
  return ReadImage(read_info.get(), exception);
}

// The bytes of one frame: 12-bit samples are packed two to three bytes.
std::uint64_t FrameBytes(const DicomState &state, std::uint64_t pixels)
{
  // Two packed samples take 3 bytes, and an odd one at the end takes 2, so 5 pixels need 2 * 3 + 2
  // = 8 bytes. Pairs are counted over the whole frame, not row by row, which matches how
  // ReadDicomFrame carries a pair from one row to the next.
  if (state.bits_allocated == 12 && state.bits_stored == 12 && state.samples_per_pixel == 1)
    return pixels / 2 * 3 + (pixels % 2) * 2;
  return pixels * state.samples_per_pixel * state.bytes_per_sample;
}

// Reads samples from a frame's bytes in the data's byte order; past the end
// every read gives 0.
class SampleReader
{
public:
  SampleReader(std::span<const unsigned char> data, bool big_endian)
      : data_(data), big_endian_(big_endian)
  {
  }
  unsigned Byte() { return position_ < data_.size() ? data_[position_++] : 0; }
  unsigned Word()
  {
    // Two separate statements fix the order of the reads. Inside one expression C++ could evaluate
    // the second Byte call first and swap the halves.
    const unsigned first = Byte();
    const unsigned second = Byte();
    return big_endian_ ? first << 8 | second : second << 8 | first;
  }

private:
  // A view and not a copy: the frame's buffer must stay alive as long as the reader.
  std::span<const unsigned char> data_;
  bool big_endian_;
  std::size_t position_ = 0;
};

// Fills one frame from its bytes; false when a row could not be stored or
// the progress hook asked to stop.
bool ReadDicomFrame(Image *image, const DicomState &state, std::span<const unsigned char> data,
                    std::span<const unsigned char> scale)
{
  SampleReader reader(data, state.transfer_syntax == kExplicitBigEndian);
  // Masks a colour sample and brings it to 8 bits through the table. An empty table means
  // max_value is at most 255, and the sample is used as it is.
  const auto scaled = [&](std::uint32_t value) -> std::uint32_t
  {
    value &= state.mask;
    if (!scale.empty())
      value = scale[std::min<std::uint32_t>(value, static_cast<std::uint32_t>(scale.size() - 1))];
    return value;
  };
  const auto sample = [&]() -> std::uint32_t
  { return scaled(state.bytes_per_sample == 1 ? reader.Byte() : reader.Word()); };
  if (state.samples_per_pixel > 1 && state.plane_interlace)
  {
    // The planes follow one another in the data, so the frame is passed over once per plane and
    // each pass fills one channel of all the pixels.
    for (unsigned plane = 0; plane < state.samples_per_pixel; plane++)
      for (unsigned long y = 0; y < image->rows; y++)
      {
        // The first plane sets up whole pixels and needs no old contents. Later planes must fetch
        // the stored pixels, or the channels already filled would be lost.
        PixelPacket *q = plane == 0
                             ? SetImagePixels(image, 0, static_cast<long>(y), image->columns, 1)
                             : GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
        if (q == nullptr)
          return false;
        for (unsigned long x = 0; x < image->columns; x++)
        {
          const Quantum value = static_cast<Quantum>(sample());
          switch (plane)
          {
          case 0:
            q[x] = PixelPacket{0, 0, value, FullyOpaque};
            break;
          case 1:
            q[x].green = value;
            break;
          case 2:
            q[x].blue = value;
            break;
          default:
            // The fourth plane is taken as an alpha value, while the pixel stores opacity, the
            // reverse: a sample of 255 gives 0.
            q[x].opacity = static_cast<Quantum>(MaxSample - value);
            break;
          }
        }
        if (!SyncImagePixels(image))
          return false;
        // Progress is reported during the first plane alone, so the row count does not run through
        // the image several times.
        if (plane == 0 &&
            !ReportRowProgress(image, LoadImageTag, static_cast<long>(y), &image->exception))
          return false;
      }
    return true;
  }
  const bool packed = state.bits_allocated == 12 && state.bits_stored == 12;
  // Kept outside the row callback because with an odd width a packed pair starts in one row and
  // ends in the next.
  bool second_of_pair = false;
  unsigned kept = 0;
  const RowsEnd end = DecodeRows(
      image, image->rows, &image->exception,
      [&](unsigned long, PixelPacket *q, IndexPacket *indexes)
      {
        for (unsigned long x = 0; x < image->columns; x++)
        {
          if (state.samples_per_pixel > 1)
          {
            const Quantum red = static_cast<Quantum>(sample());
            const Quantum green = static_cast<Quantum>(sample());
            const Quantum blue = static_cast<Quantum>(sample());
            // The extra samples are read and dropped to keep the reader in step with the next
            // pixel. A fourth sample thus sets opacity in plane order but not here.
            for (unsigned extra = 3; extra < state.samples_per_pixel; extra++)
              (void)sample();
            q[x] = PixelPacket{blue, green, red, FullyOpaque};
            continue;
          }
          std::uint32_t index;
          if (state.bytes_per_sample == 1)
            index = reader.Byte();
          else if (packed)
          {
            if (!second_of_pair)
            {
              const unsigned word = reader.Word();
              kept = word & 0x0F;
              index = word >> 4;
            }
            else
              index = reader.Byte() * 256 + kept;
            second_of_pair = !second_of_pair;
          }
          else
            index = static_cast<std::uint32_t>(static_cast<int>(reader.Word()) - 0x7FFF);
          // The order matters: the mask removes unused bits, the gray map works on the raw value,
          // and the scale table then brings the result to 8 bits. Both lookups are held to the
          // table's last entry, so a short table repeats its final value.
          index &= state.mask;
          if (!state.gray_map.empty())
            index = state.gray_map[std::min<std::size_t>(index, state.gray_map.size() - 1)];
          if (!scale.empty())
            index = scale[std::min<std::size_t>(index, scale.size() - 1)];
          // The colormap may have fewer entries than the sample can address, for instance with a
          // short palette, so the index is constrained before it is used.
          const IndexPacket constrained = ConstrainColormapIndex(image, index, &image->exception);
          indexes[x] = constrained;
          q[x] = image->colormap[constrained];
        }
        return true;
      });
  return end == RowsEnd::Done;
}

// "DICM" after the 128-byte preamble.
bool IsDCM(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  // The four letters occupy bytes 128 to 131, so at least 132 bytes are needed.
  return length > 131 && LocaleNCompare(text + 128, "DICM", 4) == 0;
}

Image *ReadDCMImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  char magic[4] = {};
  unsigned char preamble[128];
  if (ReadBlob(image, sizeof(preamble), preamble) != sizeof(preamble) ||
      ReadBlob(image, sizeof(magic), magic) != sizeof(magic) ||
      LocaleNCompare(magic, "DICM", 4) != 0)
  {
    // A data set without the preamble starts at its first element.
    if (SeekBlob(image, 0, SEEK_SET) != 0)
      return FailReader(exception, CorruptImageError, "NotADCMImageFile", image);
  }
  DicomState state;
  // The walk has already recorded its reason, so the image is dropped without adding a second
  // message.
  if (WalkDicomElements(image_info, image, &state, exception) != WalkEnd::PixelData)
    return AbortReader(image);
  // The pixel data can arrive before any size element, or the size can be given as 0. Both leave a
  // zero here.
  if (state.width == 0 || state.height == 0)
    return FailReader(exception, CorruptImageError, "NotADCMImageFile", image);
  // This comes before the check on the sample count because the embedded stream describes its own
  // layout.
  if (state.transfer_syntax == kJPEGBaseline || state.transfer_syntax == kJPEGLossless)
    return ReadEmbeddedJPEG(image_info, image, exception);
  // Gray, RGB and RGB with a fourth sample: other counts have no layout.
  if (state.samples_per_pixel != 1 && state.samples_per_pixel != 3 && state.samples_per_pixel != 4)
    return FailReader(exception, CorruptImageError, "ImproperImageHeader", image);
  if (state.plane_interlace)
    image->interlace = PlaneInterlace;
  std::vector<unsigned char> scale;
  if (state.max_value > 255)
  {
    scale.resize(static_cast<std::size_t>(state.max_value) + 1);
    // Rounds to the nearest level: with a maximum of 4095, sample 2048 gives 127.53 + 0.5, stored
    // as 128.
    for (std::size_t i = 0; i < scale.size(); i++)
      scale[i] = static_cast<unsigned char>(i * 255.0 / state.max_value + 0.5);
  }
  const bool packed = state.bits_allocated == 12 && state.bits_stored == 12;
  // Each turn fills the image at the end of the list. A null previous pointer marks the first
  // frame. Missing data there fails the whole read, while a later frame that lacks its data is
  // removed and the earlier ones are returned.
  for (long frame = 0; frame < state.frames; frame++)
  {
    image->columns = state.width;
    image->rows = state.height;
    image->depth = 8;
    if (state.samples_per_pixel == 1)
    {
      image->storage_class = PseudoClass;
      image->colors = state.palette.empty() ? 256 : static_cast<unsigned>(state.palette.size());
    }
    const std::uint64_t pixels = static_cast<std::uint64_t>(state.width) * state.height;
    const std::uint64_t frame_bytes = FrameBytes(state, pixels);
    if (image->previous != nullptr)
    {
      // A later frame the data cannot hold ends the sequence.
      if (!BlobHoldsBytes(image, frame_bytes))
      {
        ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
        DeleteImageFromList(&image);
        break;
      }
    }
    // The two numbers state the least data as bytes per pixels: 3 bytes for 2 pixels when packed,
    // otherwise the full sample bytes for 1 pixel.
    if (!CheckImageHeader(image, packed ? 3 : state.samples_per_pixel * state.bytes_per_sample,
                          packed ? 2 : 1, "NegativeOrZeroImageSize", exception))
    {
      if (image->previous == nullptr)
        return AbortReader(image);
      DeleteImageFromList(&image);
      break;
    }
    if (state.samples_per_pixel == 1)
    {
      if (!AllocateImageColormap(image, image->colors))
        return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
      // The colormap was allocated with exactly the palette's size, so the copy fits. An empty
      // palette copies nothing and leaves the colormap as it was allocated.
      std::copy(state.palette.begin(), state.palette.end(), image->colormap);
    }
    // A ping needs the size and the colormap but no pixels, so it ends at the first frame before
    // any pixel data is read.
    if (image_info->ping)
      break;
    CoderBuffer<unsigned char> data(ReadBlobBlock(image, frame_bytes));
    if (data == nullptr)
    {
      if (image->previous == nullptr)
        return FailReader(exception, CorruptImageError, "UnexpectedEndOfFile", image);
      ThrowException(exception, CorruptImageError, "UnexpectedEndOfFile", image->filename);
      DeleteImageFromList(&image);
      break;
    }
    const bool complete = ReadDicomFrame(
        image, state, std::span<const unsigned char>(data.get(), frame_bytes), scale);
    // If normalizing fails the error is recorded, but the frame has been decoded and stays in the
    // result.
    if (complete && image->storage_class == PseudoClass && !NormalizeImage(image))
      ThrowException(exception, ResourceLimitError, "MemoryAllocationFailed", image->filename);
    // A frame that stopped part way is kept with the rows stored so far, and no further frame is
    // read.
    if (!complete)
      break;
    // The callback tells whether the header promises another frame. After Failed the image must
    // not be touched again, hence the direct null return, while Stop still ends through
    // CloseReader.
    const NextFrameStatus next =
        EndReaderFrame(image_info, &image, exception, [&] { return frame + 1 < state.frames; });
    if (next == NextFrameStatus::Failed)
      return nullptr;
    if (next == NextFrameStatus::Stop)
      break;
  }
  return CloseReader(image);
}

// The stream must be seekable because ReadDCMImage goes back to offset 0 when the preamble is
// missing.
const FormatRow format_rows[] = {
    {.tag = "DCM",
     .description = "Digital Imaging and Communications in Medicine image",
     .note = "DICOM is used by the medical community for images like X-rays.\n"
             "Its specification, \"Digital Imaging and Communications in Medicine\n"
             "(DICOM)\", is published by the National Electrical Manufacturers\n"
             "Association (NEMA).  Part 5 describes the RLE, JPEG and JPEG-LS\n"
             "encodings; supplement 61 adds JPEG-2000.",
     .decoder = ReadDCMImage,
     .magic = IsDCM,
     .adjoin = false,
     .seekable_stream = true},
};
} // namespace

// Registration and removal use the same table, so a row added there is covered by both.
void RegisterDCMImage()
{
  RegisterFormatRows("DCM", format_rows);
}

void UnregisterDCMImage()
{
  UnregisterFormatRows(format_rows);
}
