// CompuServe GIF coder: reader and writer of single and animated GIF files
// with their own LZW decoder and encoder.
#include "coders/gif_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coders/coder_frame.h"
#include "coders/frame_encoder.h"
#include "coders/coders.h"
#include "coders/format_rows.h"
#include "coders/raster_common.h"
#include "quarle/attribute.h"
#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/format.h"
#include "quarle/list.h"
#include "quarle/packed_row.h"
#include "quarle/quantize.h"
#include "quarle/utility.h"

namespace
{
// LZW codes are at most 12 bits wide.
constexpr int kMaximumCodes = 4096;
// A GIF data sub-block holds at most 255 bytes; the encoder fills 254.
constexpr std::size_t kPacketSize = 254;

// The rows of a frame in the order they are stored: top to bottom, or the
// four interlace passes (every 8th row from 0, every 8th from 4, every 4th
// from 2, every 2nd from 1).
std::vector<unsigned long> StoredRowOrder(unsigned long rows, bool interlaced)
{
  std::vector<unsigned long> order;
  order.reserve(rows);
  if (!interlaced)
  {
    for (unsigned long y = 0; y < rows; y++)
      order.push_back(y);
    return order;
  }
  static const unsigned long kStart[4] = {0, 4, 2, 1};
  static const unsigned long kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; pass++)
    for (unsigned long y = kStart[pass]; y < rows; y += kStep[pass])
      order.push_back(y);
  return order;
}

// Reads one data sub-block (a count byte and that many bytes) into data;
// returns the bytes read: 0 for the terminator block or at the end of data.
std::size_t ReadGIFDataBlock(Image *image, unsigned char *data)
{
  const int count = ReadBlobByte(image);
  if (count <= 0)
    return 0;
  return ReadBlob(image, static_cast<std::size_t>(count), data);
}

// Skips data sub-blocks up to and including the terminator.
void SkipGIFDataBlocks(Image *image)
{
  unsigned char data[256];
  while (ReadGIFDataBlock(image, data) != 0)
  {
  }
}

// The input of the LZW decoder: sub-blocks are read one at a time, only when
// the next code needs bits past the ones read so far, so a frame leaves the
// blob where the last code it used ends, until SkipRest passes over the
// frame's remaining sub-blocks. The decoder reads a code with one unaligned
// 64-bit load from Data().
class CodeReader
{
public:
  explicit CodeReader(Image *image) : image_(image) {}

  // The bytes held, padded with 8 zeros so a 64-bit load at any held byte
  // reads defined bytes; position is the bit position of the next code.
  const unsigned char *Data() const { return data_.data(); }
  std::size_t Limit() const { return limit_; }
  std::size_t Position() const { return position_; }
  // Moves to bit position, then keeps the bits not read yet and appends
  // sub-blocks until width bits are there; false at the terminator or the end
  // of data.
  bool Fill(std::size_t position, int width)
  {
    position_ = position;
    const std::size_t used = position_ >> 3;
    std::memmove(data_.data(), data_.data() + used, length_ - used);
    length_ -= used;
    position_ -= 8 * used;
    while (position_ + static_cast<std::size_t>(width) > 8 * length_)
    {
      // A code of at most 12 bits leaves at most 2 bytes unread, so a
      // sub-block always fits.
      const std::size_t read = ReadGIFDataBlock(image_, data_.data() + length_);
      if (read == 0)
      {
        ended_ = true;
        return false;
      }
      length_ += read;
    }
    // Zeros past the data, so the 64-bit load reads defined bytes.
    std::memset(data_.data() + length_, 0, sizeof(std::uint64_t));
    limit_ = 8 * length_;
    return true;
  }
  void Seek(std::size_t position) { position_ = position; }
  // Reads past the sub-blocks not read yet, up to and including their
  // terminator: bytes after the codes the frame used (after its end code)
  // are still the frame's data, not blocks of the file.
  void SkipRest()
  {
    if (!ended_)
      SkipGIFDataBlocks(image_);
    ended_ = true;
  }

private:
  Image *image_;
  std::array<unsigned char, 2 + 255 + sizeof(std::uint64_t)> data_{};
  std::size_t length_ = 0;   // bytes held
  std::size_t position_ = 0; // bit position of the next code
  std::size_t limit_ = 0;    // bits held
  bool ended_ = false;       // the terminator (or the end of data) was read
};

// The LZW decoder of a file's frames, one after the other. Each table entry
// keeps its prefix code, its last byte, the length of its string and its
// first 8 bytes, so a string is written straight into the row: the first 8
// bytes at once, the rest walked backwards. An entry whose chain leads back
// to itself (a file whose first code after a clear is the next entry's code)
// has length 0: its string is walked on a stack of 4096 bytes and the first
// byte, which bounds it. A string longer than the rest of the row waits in
// pending_ for the rows after it.
//
// Each frame starts with a fresh table, but no code reads past the next entry
// to be made, and the entries made before the code width grows are the ones
// a code of that width names: entries are set up as the width grows. A file
// of many tiny frames costs at most 512 entries a frame (of a code size GIF
// allows), not the whole table, and the loop over codes checks nothing more
// for it.
class LZWDecoder
{
public:
  LZWDecoder() : reader_(nullptr) {}

  // Starts the data of the next frame, read from image's blob.
  void Begin(Image *image, int data_size)
  {
    reader_ = CodeReader(image);
    data_size_ = data_size;
    clear_ = 1 << data_size;
    end_of_information_ = clear_ + 1;
    pending_start_ = 0;
    pending_end_ = 0;
    first_ = 0;
    Reset();
    // Below 2 bits (which GIF does not allow) the codes made run past the
    // width before it grows: the whole table is set up at once.
    fresh_ = Prepare(0, data_size >= 2 ? code_mask_ : kMaximumCodes - 1);
  }

  // Passes over the rest of the frame's data.
  void End() { reader_.SkipRest(); }

  // Decodes the next row of indexes; returns the indexes decoded, fewer than
  // columns when the data end or a code is corrupt first.
  std::size_t Row(unsigned char *row, std::size_t columns)
  {
    std::size_t x = 0;
    if (pending_start_ < pending_end_)
    {
      x = std::min(columns, pending_end_ - pending_start_);
      std::memcpy(row, pending_.data() + pending_start_, x);
      pending_start_ += x;
    }
    // The state lives in locals while the row is written: stores through
    // the row could otherwise touch any member.
    const unsigned char *data = reader_.Data();
    std::size_t position = reader_.Position();
    std::size_t limit = reader_.Limit();
    int code_size = code_size_, code_mask = code_mask_, available = available_;
    int old_code = old_code_, first = first_, fresh = fresh_;
    const int clear = clear_;
    while (x < columns)
    {
      if (position + static_cast<std::size_t>(code_size) > limit) [[unlikely]]
      {
        if (!reader_.Fill(position, code_size))
          break;
        data = reader_.Data();
        position = reader_.Position();
        limit = reader_.Limit();
      }
      std::uint64_t word;
      std::memcpy(&word, data + (position >> 3), sizeof(word));
      int code = static_cast<int>((word >> (position & 7)) & static_cast<std::uint64_t>(code_mask));
      position += static_cast<std::size_t>(code_size);
      if (code > available || code == end_of_information_)
        break;
      if (code == clear)
      {
        code_size = data_size_ + 1;
        code_mask = (1 << code_size) - 1;
        available = clear + 2;
        old_code = -1;
        continue;
      }
      if (old_code < 0)
      {
        row[x++] = suffix_[code];
        old_code = code;
        first = code;
        continue;
      }
      // Once the table is full, codes name its entries and add none until a
      // clear code (a deferred clear). Every 12-bit code is then below
      // available, so none repeats the entry to be made.
      const bool full = available >= kMaximumCodes;
      const bool repeat = code == available;
      const int chain = repeat ? old_code : code;
      std::size_t length = length_[chain];
      if (length != 0 && repeat)
        length++;
      unsigned char *out;
      if (length == 0)
      {
        first_ = first;
        length = Walk(chain, repeat);
        first = first_;
        out = nullptr;
      }
      else
      {
        // The first 8 bytes in one store (the row and pending_ have room
        // past their ends), the rest walked backwards from the last byte.
        out = length <= columns - x ? row + x : pending_.data();
        const std::size_t chain_length = repeat ? length - 1 : length;
        const std::uint64_t head = head_[chain];
        int c = chain;
        for (std::size_t i = chain_length - 1; i >= 8; i--)
        {
          out[i] = suffix_[c];
          c = prefix_[c];
        }
        std::memcpy(out, &head, sizeof(head));
        if (repeat)
          out[chain_length] = static_cast<unsigned char>(first);
        first = static_cast<unsigned char>(head);
      }
      if (!full) [[likely]]
      {
        prefix_[available] = static_cast<std::uint16_t>(old_code);
        suffix_[available] = static_cast<unsigned char>(first);
        const std::size_t old_length = length_[old_code];
        length_[available] = old_code != available && old_length != 0
                                 ? static_cast<std::uint16_t>(old_length + 1)
                                 : 0;
        head_[available] = old_length < 8 ? head_[old_code] | static_cast<std::uint64_t>(first)
                                                                  << (8 * old_length)
                                          : head_[old_code];
        available++;
        if ((available & code_mask) == 0 && available < kMaximumCodes)
        {
          code_size++;
          code_mask += available;
          // The next entry may be read (as the first code after a clear)
          // before it is made: every entry a code of this width names is set.
          if (code_mask >= fresh)
            fresh = Prepare(fresh, code_mask);
        }
      }
      old_code = code;
      if (out == row + x)
      {
        x += length;
        continue;
      }
      const std::size_t n = std::min(length, columns - x);
      std::memcpy(row + x, pending_.data(), n);
      x += n;
      pending_start_ = n;
      pending_end_ = length;
    }
    reader_.Seek(position);
    code_size_ = code_size;
    code_mask_ = code_mask;
    available_ = available;
    old_code_ = old_code;
    first_ = first;
    fresh_ = fresh;
    return x;
  }

private:
  // Sets entries from..last as no code has made them yet: the string of
  // byte 0 and byte 0, as zero-filled prefix and suffix tables give, but for
  // the roots. Returns the first entry not set.
  int Prepare(int from, int last)
  {
    for (int code = from; code <= last; code++)
    {
      const bool root = code < clear_;
      suffix_[code] = root ? static_cast<unsigned char>(code) : 0;
      prefix_[code] = 0;
      length_[code] = root ? 1 : 2;
      head_[code] = root ? static_cast<std::uint64_t>(code) : 0;
    }
    return last + 1;
  }

  void Reset()
  {
    code_size_ = data_size_ + 1;
    code_mask_ = (1 << code_size_) - 1;
    available_ = clear_ + 2;
    old_code_ = -1;
  }

  // The string of an entry of length 0 into pending_, as the stack of the
  // byte-at-a-time decoder holds it: the walk stops when the stack holds
  // 4097 bytes, and the first byte goes on top. Returns its length.
  std::size_t Walk(int code, bool repeat)
  {
    std::array<unsigned char, kMaximumCodes + 2> stack;
    std::size_t top = 0;
    if (repeat)
      stack[top++] = static_cast<unsigned char>(first_);
    while (code >= clear_ && top < stack.size() - 1)
    {
      stack[top++] = suffix_[code];
      code = prefix_[code];
    }
    first_ = suffix_[code];
    stack[top++] = static_cast<unsigned char>(first_);
    std::reverse_copy(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(top),
                      pending_.begin());
    return top;
  }

  CodeReader reader_;
  int data_size_ = 0;
  int clear_ = 0;
  int end_of_information_ = 0;
  int fresh_ = 0; // the first table entry not set up for this frame
  int code_size_ = 0;
  int code_mask_ = 0;
  int available_ = 0;
  int old_code_ = -1;
  int first_ = 0;
  std::array<std::uint16_t, kMaximumCodes> prefix_;
  std::array<unsigned char, kMaximumCodes> suffix_;
  std::array<std::uint16_t, kMaximumCodes> length_;
  // The first 8 bytes of each string (fewer for a shorter one, zeros after).
  std::array<std::uint64_t, kMaximumCodes> head_;
  std::array<unsigned char, kMaximumCodes + 2 + 8> pending_;
  std::size_t pending_start_ = 0;
  std::size_t pending_end_ = 0;
};

// Decodes one frame's LZW data into the image with decoder; the pixel whose
// index is transparent_index is transparent. True when every row was decoded;
// otherwise false with the reason in exception, which also receives the
// colormap indexes out of range.
bool DecodeGIFImage(Image *image, long transparent_index, LZWDecoder *decoder,
                    ExceptionInfo *exception)
{
  const int data_size = ReadBlobByte(image);
  if (data_size < 0 || data_size > 8)
  {
    // A ping goes on with the next block, after this frame's data.
    if (data_size > 8)
      SkipGIFDataBlocks(image);
    ThrowException(exception, CorruptImageError, "CorruptGIFImage", image->filename);
    return false;
  }
  decoder->Begin(image, data_size);
  // Each index's pixel with its opacity, for one table lookup per pixel.
  std::array<PixelPacket, 256> pixels{};
  const unsigned long colors = std::min(image->colors, 256U);
  for (unsigned long i = 0; i < colors; i++)
  {
    pixels[i] = image->colormap[i];
    pixels[i].opacity = static_cast<long>(i) == transparent_index ? FullyTransparent : FullyOpaque;
  }
  // Room for the 8-byte stores of the decoder past the last column.
  std::vector<unsigned char> row(image->columns + 8);

  const std::vector<unsigned long> order =
      StoredRowOrder(image->rows, image->interlace == PlaneInterlace);
  unsigned long done = 0;
  bool refused = false;
  for (const unsigned long y : order)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
    if (q == nullptr)
    {
      // The pixel cache says why it refused the row: the data are not at
      // fault.
      if (image->exception.severity >= ErrorException)
      {
        ThrowException(exception, image->exception.severity, image->exception.reason,
                       image->exception.description);
        refused = true;
      }
      break;
    }
    IndexPacket *indexes = GetIndexes(image);
    // A row cut short still gets the pixels decoded before the fault.
    const std::size_t decoded = decoder->Row(row.data(), image->columns);
    // A row whose indexes all lie in the colormap (every row, when it is
    // full) maps through the 256-entry table in one pass.
    unsigned char top = 0;
    if (colors < 256)
      for (std::size_t x = 0; x < decoded; x++)
        top = std::max(top, row[x]);
    if (top < colors)
      ImportIndexByteRow(row.data(), decoded, pixels.data(), q, indexes);
    else
      for (std::size_t x = 0; x < decoded; x++)
      {
        IndexPacket index = row[x];
        if (index >= colors)
          index = ConstrainColormapIndex(image, index, exception);
        indexes[x] = index;
        q[x] = pixels[index];
      }
    if (decoded < image->columns)
      break;
    if (!SyncImagePixels(image))
      break;
    if (!ReportRowProgress(image, LoadImageTag, static_cast<long>(done), exception))
      break;
    done++;
  }
  // The next block of the file follows the frame's last sub-block, whatever
  // the codes left unread.
  decoder->End();
  if (refused)
    return false;
  if (done < image->rows)
  {
    ThrowException(exception, CorruptImageError, "CorruptGIFImage", image->filename);
    return false;
  }
  return true;
}

// Stores the four bytes of a word, least significant first.
inline void StoreLittleEndian(unsigned char *q, std::uint32_t word)
{
  if constexpr (std::endian::native == std::endian::little)
    std::memcpy(q, &word, sizeof(word));
  else
    for (int i = 0; i < 4; i++)
      q[i] = static_cast<unsigned char>(word >> (8 * i));
}

// Codes packed least significant bit first through a 64-bit accumulator into
// bytes. A row loop keeps one in locals, so that its byte stores do not make
// the compiler reload the packing state.
struct CodePacker
{
  std::uint64_t accumulator;
  int bits;
  unsigned char *next;

  void Put(unsigned code, int width)
  {
    accumulator |= static_cast<std::uint64_t>(code) << bits;
    bits += width;
    if (bits >= 32)
    {
      StoreLittleEndian(next, static_cast<std::uint32_t>(accumulator));
      next += 4;
      accumulator >>= 32;
      bits -= 32;
    }
  }
};

// The encoder's output: packed codes in a byte buffer that Flush empties in
// sub-blocks of 254 bytes. The buffer holds a row's codes: at most a code and
// a clear code, 3 bytes, for each pixel.
class CodeWriter
{
public:
  CodeWriter(Image *image, unsigned long columns)
      : image_(image), bytes_(kPacketSize + 3 * static_cast<std::size_t>(columns) + 32),
        blocks_(bytes_.size() + bytes_.size() / kPacketSize + 1)
  {
  }

  // The packer for the next codes; End takes it back.
  CodePacker Begin() { return {accumulator_, bits_, bytes_.data() + length_}; }
  void End(const CodePacker &packer)
  {
    accumulator_ = packer.accumulator;
    bits_ = packer.bits;
    length_ = static_cast<std::size_t>(packer.next - bytes_.data());
  }

  void Put(unsigned code, int width)
  {
    CodePacker packer = Begin();
    packer.Put(code, width);
    End(packer);
  }

  // Writes every whole sub-block, so that the blob holds what a byte-at-a-
  // time packer would have written by now; the sub-blocks go out in one write.
  void Flush()
  {
    while (bits_ >= 8)
    {
      bytes_[length_++] = static_cast<unsigned char>(accumulator_ & 0xff);
      accumulator_ >>= 8;
      bits_ -= 8;
    }
    std::size_t offset = 0, framed = 0;
    for (; length_ - offset >= kPacketSize; offset += kPacketSize)
    {
      blocks_[framed++] = static_cast<unsigned char>(kPacketSize);
      std::memcpy(blocks_.data() + framed, bytes_.data() + offset, kPacketSize);
      framed += kPacketSize;
    }
    if (framed != 0)
      WriteBlob(image_, framed, blocks_.data());
    std::memmove(bytes_.data(), bytes_.data() + offset, length_ - offset);
    length_ -= offset;
  }

  // The remaining bits as one byte, then the last sub-block.
  void Finish()
  {
    if (bits_ % 8 != 0)
      bits_ += 8 - bits_ % 8;
    Flush();
    if (length_ > 0)
    {
      WriteBlobByte(image_, static_cast<long>(length_));
      WriteBlob(image_, length_, bytes_.data());
    }
    length_ = 0;
  }

private:
  Image *image_;
  std::uint64_t accumulator_ = 0;
  int bits_ = 0;
  std::vector<unsigned char> bytes_;
  std::size_t length_ = 0;
  // Whole sub-blocks, each with its count byte, on their way to the blob.
  std::vector<unsigned char> blocks_;
};

// The encoder's dictionary: the code of each (prefix code, next index) pair
// made since the last clear code, in an open-addressing table of one 32-bit
// word per slot (the pair's 20 bits above the code's 12). A free slot holds
// all ones, which no entry can: a code is always larger than its prefix. The
// table holds at most 4096 entries in 16384 slots, found by a multiplicative
// hash of the pair, so that a look-up rarely probes a second slot.
class CodeDictionary
{
public:
  CodeDictionary() : slots_(kSlots, kFree) {}

  // The slot of the pair: where its code is, or the free slot to put it.
  std::size_t Find(int prefix, int index) const
  {
    const std::uint32_t entry = Entry(prefix, index);
    std::size_t slot = (Key(prefix, index) * 0x9E3779B1u) >> (32 - kSlotBits);
    for (;;)
    {
      const std::uint32_t value = slots_[slot];
      if ((value ^ entry) < kMaximumCodes || value == kFree)
        return slot;
      slot = (slot + 1) & (kSlots - 1);
    }
  }
  // The code at the slot Find gave, 0 when the pair has none.
  int Code(std::size_t slot) const
  {
    const std::uint32_t value = slots_[slot];
    return value == kFree ? 0 : static_cast<int>(value & 0xfff);
  }
  void Put(std::size_t slot, int prefix, int index, int code)
  {
    slots_[slot] = Entry(prefix, index) | static_cast<std::uint32_t>(code);
  }
  void Clear() { std::fill(slots_.begin(), slots_.end(), kFree); }

private:
  static constexpr int kSlotBits = 14;
  static constexpr std::size_t kSlots = std::size_t(1) << kSlotBits;
  static constexpr std::uint32_t kFree = 0xffffffffu;
  static std::uint32_t Key(int prefix, int index)
  {
    return (static_cast<std::uint32_t>(prefix) << 8) | static_cast<std::uint32_t>(index);
  }
  static std::uint32_t Entry(int prefix, int index) { return Key(prefix, index) << 12; }
  std::vector<std::uint32_t> slots_;
};

// The running state of one frame's LZW codes.
struct LZWState
{
  int initial_width;
  int clear;
  int free_code;
  int width;
  int maximum; // the largest code of the current width
  int waiting; // the code of the indexes matched so far; -1 before the first
};

// Emits a code, then widens the codes when the next free code no longer fits.
inline void EmitCode(CodePacker &packer, int code, int free_code, int *width, int *maximum)
{
  packer.Put(static_cast<unsigned>(code), *width);
  if (free_code > *maximum)
  {
    ++*width;
    // No 13-bit codes: at 12 bits the table fills up to 4096 entries.
    *maximum = *width == 12 ? kMaximumCodes : (1 << *width) - 1;
  }
}

// Encodes one row of indexes. Without Compress every index is emitted as a
// code of its own (the table still counts codes, and clears when full).
template <bool Compress>
void EncodeLZWRow(LZWState *state, CodeDictionary *dictionary, CodeWriter *writer,
                  const IndexPacket *indexes, std::size_t count)
{
  int free_code = state->free_code;
  int width = state->width;
  int maximum = state->maximum;
  int waiting = state->waiting;
  CodePacker packer = writer->Begin();
  std::size_t x = 0;
  if (waiting < 0 && count > 0)
    waiting = indexes[x++];
  for (; x < count; x++)
  {
    const int index = indexes[x];
    std::size_t slot = 0;
    if constexpr (Compress)
    {
      slot = dictionary->Find(waiting, index);
      const int code = dictionary->Code(slot);
      if (code != 0)
      {
        waiting = code;
        continue;
      }
    }
    EmitCode(packer, waiting, free_code, &width, &maximum);
    if (free_code < kMaximumCodes)
    {
      if constexpr (Compress)
        dictionary->Put(slot, waiting, index, free_code);
      free_code++;
    }
    else
    {
      if constexpr (Compress)
        dictionary->Clear();
      free_code = state->clear + 2;
      // The clear code goes out at the current width; the next codes start over.
      packer.Put(static_cast<unsigned>(state->clear), width);
      width = state->initial_width;
      maximum = (1 << width) - 1;
    }
    waiting = index;
  }
  writer->End(packer);
  state->free_code = free_code;
  state->width = width;
  state->maximum = maximum;
  state->waiting = waiting;
}

// Writes one frame's LZW data as sub-blocks (without the final zero count),
// starting with codes initial_width bits wide, rows in interlace order when
// interlaced; false when a row cannot be read or the progress hook asks to
// stop, the reason recorded and the blob closed.
bool EncodeGIFImage(const ImageInfo *image_info, Image *image, int initial_width, bool interlaced)
{
  const bool compress = image_info->compression != NoCompression;
  CodeDictionary dictionary;
  LZWState state;
  state.initial_width = initial_width;
  state.clear = 1 << (initial_width - 1);
  state.free_code = state.clear + 2;
  state.width = initial_width;
  state.maximum = (1 << initial_width) - 1;
  state.waiting = -1;
  CodeWriter writer(image, image->columns);
  const auto emit = [&](int code)
  {
    CodePacker packer = writer.Begin();
    EmitCode(packer, code, state.free_code, &state.width, &state.maximum);
    writer.End(packer);
  };
  emit(state.clear);

  const std::vector<unsigned long> order = StoredRowOrder(image->rows, interlaced);
  unsigned long done = 0;
  for (const unsigned long y : order)
  {
    const PixelPacket *p =
        AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, &image->exception);
    const IndexPacket *indexes = p != nullptr ? GetIndexes(image) : nullptr;
    if (indexes == nullptr)
      return ThrowWriterStop(image, WriterStop::UnreadableRow);
    if (compress)
      EncodeLZWRow<true>(&state, &dictionary, &writer, indexes, image->columns);
    else
      EncodeLZWRow<false>(&state, &dictionary, &writer, indexes, image->columns);
    writer.Flush();
    if (!ReportRowProgress(image, SaveImageTag, static_cast<long>(done), &image->exception))
      return ThrowWriterStop(image, WriterStop::Cancelled);
    done++;
  }
  if (state.waiting >= 0)
    emit(state.waiting);
  emit(state.clear + 1);
  writer.Finish();
  return true;
}

// Stores a frame's disposal; values the library has no name for stay undefined.
DisposeType DisposeFromFile(int value)
{
  return value >= 0 && value <= PreviousDispose ? static_cast<DisposeType>(value)
                                                : UndefinedDispose;
}
} // namespace

bool IsGIF(const unsigned char *magic, const std::size_t length)
{
  const char *text = reinterpret_cast<const char *>(magic);
  return length >= 4 && LocaleNCompare(text, "GIF8", 4) == 0;
}

Image *ReadGIFImage(const ImageInfo *image_info, ExceptionInfo *exception)
{
  Image *image = AllocateImage(image_info);
  if (!OpenBlob(image_info, image, ReadBinaryBlobMode))
    return FailReader(exception, FileOpenError, "UnableToOpenFile", image);
  char magic[7] = {};
  if (ReadBlob(image, 6, magic) != 6 ||
      (LocaleNCompare(magic, "GIF87", 5) != 0 && LocaleNCompare(magic, "GIF89", 5) != 0))
    return FailReader(exception, CorruptImageError, "NotAGIFImageFile", image);
  const unsigned long page_width = ReadBlobLSBShort(image);
  const unsigned long page_height = ReadBlobLSBShort(image);
  const int screen_flags = ReadBlobByte(image);
  const int background_index = ReadBlobByte(image);
  (void)ReadBlobByte(image); // aspect ratio
  const unsigned long global_colors = 1UL << ((screen_flags & 0x07) + 1);
  // Zero-filled: a frame without any colour table reads black.
  std::vector<unsigned char> global_table(3 * std::max(global_colors, 256UL), 0);
  if (screen_flags >= 0 && (screen_flags & 0x80) != 0)
    (void)ReadBlob(image, 3 * global_colors, global_table.data());

  unsigned long delay = 0;
  int dispose = 0;
  unsigned long iterations = 1;
  long transparent_index = -1;
  unsigned long frames = 0;
  unsigned char block[256];
  AttributeBatch comments;
  std::unique_ptr<LZWDecoder> decoder;
  bool data_ended = false; // the data ran out before the trailer
  for (;;)
  {
    const int introducer = ReadBlobByte(image);
    data_ended = introducer < 0;
    if (introducer < 0 || introducer == ';')
      break;
    if (introducer == '!')
    {
      const int label = ReadBlobByte(image);
      if (label < 0)
        return FailReader(exception, CorruptImageError, "UnableToReadExtensionBlock", image);
      if (label == 0xF9)
      {
        unsigned char control[256] = {};
        std::size_t length;
        while ((length = ReadGIFDataBlock(image, block)) != 0)
        {
          std::memset(control, 0, sizeof(control));
          std::memcpy(control, block, length);
        }
        dispose = control[0] >> 2;
        delay = control[1] | (static_cast<unsigned long>(control[2]) << 8);
        if ((control[0] & 0x01) != 0)
          transparent_index = control[3];
      }
      else if (label == 0xFE)
      {
        std::string comment;
        std::size_t length;
        while ((length = ReadGIFDataBlock(image, block)) != 0)
          comment.append(reinterpret_cast<const char *>(block), length);
        comments.Append("comment", comment);
      }
      else if (label == 0xFF)
      {
        const std::size_t length = ReadGIFDataBlock(image, block);
        if (length >= 11 &&
            LocaleNCompare(reinterpret_cast<const char *>(block), "NETSCAPE2.0", 11) == 0)
        {
          std::size_t more;
          std::memset(block, 0, sizeof(block));
          while ((more = ReadGIFDataBlock(image, block)) != 0)
          {
            iterations = block[1] | (static_cast<unsigned long>(block[2]) << 8);
            std::memset(block, 0, sizeof(block));
          }
        }
        else if (length != 0)
          SkipGIFDataBlocks(image);
      }
      else
        SkipGIFDataBlocks(image);
      continue;
    }
    if (introducer != ',')
      continue;
    // Comments read so far go to the frame decoded last (the first before any).
    (void)comments.Store(image);
    if (frames++ > 0)
    {
      const NextFrameStatus status = AppendNextFrame(image_info, &image, exception);
      if (status == NextFrameStatus::Failed)
        return nullptr;
      if (status == NextFrameStatus::Stop)
        break;
    }
    image->page.x = static_cast<long>(ReadBlobLSBShort(image));
    image->page.y = static_cast<long>(ReadBlobLSBShort(image));
    image->columns = ReadBlobLSBShort(image);
    image->rows = ReadBlobLSBShort(image);
    const int flags = ReadBlobByte(image);
    image->page.width = page_width;
    image->page.height = page_height;
    image->depth = 8;
    image->storage_class = PseudoClass;
    image->compression = LZWCompression;
    image->interlace = flags >= 0 && (flags & 0x40) != 0 ? PlaneInterlace : NoInterlace;
    const bool local = flags >= 0 && (flags & 0x80) != 0;
    const unsigned long local_colors = local ? 1UL << ((flags & 0x07) + 1) : 0;
    unsigned long colors = local ? local_colors : global_colors;
    if (transparent_index >= 0 && static_cast<unsigned long>(transparent_index) >= colors)
      colors = static_cast<unsigned long>(transparent_index) + 1;
    image->colors = static_cast<unsigned int>(colors);
    image->delay = delay;
    image->dispose = DisposeFromFile(dispose);
    image->iterations = iterations;
    image->matte = transparent_index >= 0;
    delay = 0;
    dispose = 0;
    iterations = 1;
    // LZW codes of at least 2 bits each stand for at most 4096 pixels: a
    // byte of data holds at most 16384 pixels.
    if (!CheckImageHeader(image, 1, 16384, "NegativeOrZeroImageSize", exception))
      return AbortReader(image);
    if (!AllocateImageColormap(image, colors))
      return FailReader(exception, ResourceLimitError, "MemoryAllocationFailed", image);
    if (local)
    {
      unsigned char table[3 * 256];
      const std::size_t read = ReadBlob(image, 3 * local_colors, table);
      for (std::size_t i = 0; i < read / 3; i++)
      {
        image->colormap[i].red = table[3 * i];
        image->colormap[i].green = table[3 * i + 1];
        image->colormap[i].blue = table[3 * i + 2];
      }
    }
    else
    {
      for (unsigned long i = 0; i < colors; i++)
      {
        image->colormap[i].red = global_table[3 * i];
        image->colormap[i].green = global_table[3 * i + 1];
        image->colormap[i].blue = global_table[3 * i + 2];
      }
      const unsigned long background =
          std::min(static_cast<unsigned long>(std::max(background_index, 0)), colors - 1);
      image->background_color = image->colormap[background];
    }
    if (image_info->ping && IsLastFrameInRange(image_info, image))
      break;
    // One decoder serves every frame: its tables are large, frames may be tiny.
    if (decoder == nullptr)
      decoder = std::make_unique<LZWDecoder>();
    if (image_info->ping)
    {
      // A frame that does not decode in full still tells its attributes.
      ExceptionInfo ignored;
      InitializeExceptionInfo(&ignored);
      (void)DecodeGIFImage(image, transparent_index, decoder.get(), &ignored);
      DestroyExceptionInfo(&ignored);
    }
    else if (!DecodeGIFImage(image, transparent_index, decoder.get(), exception))
      return AbortReader(image);
    if (IsLastFrameInRange(image_info, image))
      break;
  }
  (void)comments.Store(image);
  // No image descriptor: a file that ends before one was truncated; one that
  // closes with its trailer holds no image.
  if (image->columns == 0 || image->rows == 0)
    return FailReader(exception, CorruptImageError,
                      data_ended ? "UnexpectedEndOfFile" : "NegativeOrZeroImageSize", image);
  return CloseReader(image);
}

namespace
{
bool WriteGIFFrames(const ImageInfo *image_info, Image *image)
{
  if (!OpenBlob(image_info, image, WriteBinaryBlobMode))
    return FailWriter(image, FileOpenError, "UnableToOpenFile");
  // The logical screen holds every frame at its page offset.
  unsigned long screen_width = image->columns;
  unsigned long screen_height = image->rows;
  for (const Image *p = image; p != nullptr; p = p->next)
  {
    screen_width =
        std::max(screen_width, static_cast<unsigned long>(std::max(p->page.x, 0L)) + p->columns);
    screen_height =
        std::max(screen_height, static_cast<unsigned long>(std::max(p->page.y, 0L)) + p->rows);
  }
  if (image->page.width != 0 && image->page.height != 0)
  {
    screen_width = image->page.width;
    screen_height = image->page.height;
  }
  // Sizes are 16-bit fields: a larger image cannot be written faithfully.
  for (const Image *p = image; p != nullptr; p = image_info->adjoin ? p->next : nullptr)
    if (p->columns > 65535 || p->rows > 65535 || p->page.x > 65535 || p->page.y > 65535 ||
        p->page.x < 0 || p->page.y < 0)
      return FailWriter(image, ImageError, "WidthOrHeightExceedsLimit");
  screen_width = std::min(screen_width, 65535UL);
  screen_height = std::min(screen_height, 65535UL);

  const bool gif87 = LocaleCompare(image_info->format, "GIF87") == 0;
  if ((GetImageAttribute(image, "comment") == nullptr && !image_info->adjoin && !image->matte) ||
      gif87)
    WriteBlob(image, 6, "GIF87a");
  else
    WriteBlob(image, 6, "GIF89a");
  WriteBlobLSBShort(image, screen_width);
  WriteBlobLSBShort(image, screen_height);

  InterlaceType interlace = image_info->interlace;
  if (image_info->adjoin && image->next != nullptr)
    interlace = NoInterlace;
  long transparent_index = -1;
  std::vector<unsigned char> global_table;
  unsigned long scene = 0;
  WriterFrameEnd end = WriterFrameEnd::Last;
  for (;;)
  {
    if (!WriterColorspaceIsRGB(image))
      return FailWriter(image, ImageError, "UnableToTransformColorspace");
    if (image->storage_class == DirectClass || image->colors > 256)
    {
      QuantizeInfo quantize_info;
      GetQuantizeInfo(&quantize_info);
      quantize_info.number_colors = image->matte ? 255 : 256;
      quantize_info.dither = image_info->dither;
      if (!QuantizeImage(&quantize_info, image))
        return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
      if (image->matte && image->colormap != nullptr)
      {
        // One more entry, the background colour, stands for every
        // transparent pixel.
        ResizeMemory(&image->colormap, (image->colors + 1) * sizeof(PixelPacket));
        if (image->colormap == nullptr)
          return FailWriter(image, ResourceLimitError, "MemoryAllocationFailed");
        image->colormap[image->colors] = image->background_color;
        image->colormap[image->colors].opacity = FullyOpaque;
        transparent_index = image->colors;
        image->colors++;
        for (unsigned long y = 0; y < image->rows; y++)
        {
          PixelPacket *q = GetImagePixels(image, 0, static_cast<long>(y), image->columns, 1);
          if (q == nullptr)
            break;
          IndexPacket *indexes = GetIndexes(image);
          for (unsigned long x = 0; x < image->columns; x++)
            if (q[x].opacity == FullyTransparent)
              indexes[x] = static_cast<IndexPacket>(transparent_index);
          if (!SyncImagePixels(image))
            break;
        }
      }
    }
    else if (image->matte)
    {
      // The first transparent pixel names the transparent index.
      bool found = false;
      for (unsigned long y = 0; y < image->rows && !found; y++)
      {
        const PixelPacket *p = AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1,
                                                  &image->exception);
        const IndexPacket *indexes = GetIndexes(image);
        if (p == nullptr || indexes == nullptr)
          break;
        for (unsigned long x = 0; x < image->columns; x++)
          if (p[x].opacity == FullyTransparent)
          {
            transparent_index = indexes[x];
            found = true;
            break;
          }
      }
    }
    if (image->colormap == nullptr || image->colors == 0)
      return FailWriter(image, ImageError, "ImageIsNotColormapped");
    int bits = 1;
    while (bits < 8 && (1UL << bits) < image->colors)
      bits++;
    const unsigned long table_colors = 1UL << bits;
    std::vector<unsigned char> table(3 * table_colors, 0);
    for (unsigned long i = 0; i < std::min<unsigned long>(image->colors, table_colors); i++)
    {
      table[3 * i] = image->colormap[i].red;
      table[3 * i + 1] = image->colormap[i].green;
      table[3 * i + 2] = image->colormap[i].blue;
    }
    if (scene == 0 || !image_info->adjoin)
    {
      WriteBlobByte(image, (bits - 1) | 0xF0);
      const unsigned long bound = std::max(image->colors - 1, 1U);
      unsigned long background = 0;
      while (background < bound &&
             (image->colormap[background].red != image->background_color.red ||
              image->colormap[background].green != image->background_color.green ||
              image->colormap[background].blue != image->background_color.blue))
        background++;
      WriteBlobByte(image, static_cast<long>(background));
      WriteBlobByte(image, 0);
      WriteBlob(image, table.size(), table.data());
      global_table = table;
    }
    // Only a frame with transparency marks its transparent index.
    const bool transparent = image->matte && transparent_index >= 0;
    if (!gif87)
    {
      WriteBlobByte(image, 0x21);
      WriteBlobByte(image, 0xF9);
      WriteBlobByte(image, 0x04);
      WriteBlobByte(image,
                    ((static_cast<long>(image->dispose) & 0x07) << 2) | (transparent ? 1 : 0));
      WriteBlobLSBShort(image, image->delay & 0xffff);
      WriteBlobByte(image, transparent ? transparent_index : 0);
      WriteBlobByte(image, 0x00);
      const ImageAttribute *comment = GetImageAttribute(image, "comment");
      if (comment != nullptr && comment->value != nullptr)
      {
        WriteBlobByte(image, 0x21);
        WriteBlobByte(image, 0xFE);
        const std::size_t length = std::strlen(comment->value);
        for (std::size_t offset = 0; offset < length; offset += 255)
        {
          const std::size_t count = std::min<std::size_t>(255, length - offset);
          WriteBlobByte(image, static_cast<long>(count));
          WriteBlob(image, count, comment->value + offset);
        }
        WriteBlobByte(image, 0x00);
      }
      if (scene == 0 && image->next != nullptr && image_info->adjoin && image->iterations != 1)
      {
        WriteBlobByte(image, 0x21);
        WriteBlobByte(image, 0xFF);
        WriteBlobByte(image, 0x0B);
        WriteBlob(image, 11, "NETSCAPE2.0");
        WriteBlobByte(image, 0x03);
        WriteBlobByte(image, 0x01);
        WriteBlobLSBShort(image, image->iterations & 0xffff);
        WriteBlobByte(image, 0x00);
      }
    }
    WriteBlobByte(image, ',');
    WriteBlobLSBShort(image, static_cast<unsigned long>(image->page.x));
    WriteBlobLSBShort(image, static_cast<unsigned long>(image->page.y));
    WriteBlobLSBShort(image, image->columns);
    WriteBlobLSBShort(image, image->rows);
    const bool interlaced = interlace != NoInterlace && interlace != UndefinedInterlace;
    const std::size_t used = 3 * static_cast<std::size_t>(image->colors);
    const bool same =
        global_table.size() >= used && std::memcmp(table.data(), global_table.data(), used) == 0;
    WriteBlobByte(image, (interlaced ? 0x40 : 0x00) | (same ? 0 : 0x80 | (bits - 1)));
    if (!same)
      WriteBlob(image, table.size(), table.data());
    const int data_size = std::max(bits, 2);
    WriteBlobByte(image, data_size);
    if (!EncodeGIFImage(image_info, image, data_size + 1, interlaced))
      return false;
    WriteBlobByte(image, 0x00);
    end = EndWriterFrame(&image, image_info->adjoin, scene);
    if (end != WriterFrameEnd::Next)
      break;
    scene++;
  }
  // After a stop the file ends well, but without the frames after it.
  WriteBlobByte(image, ';');
  return CloseWriter(image, end);
}
} // namespace

bool WriteGIFImage(const ImageInfo *image_info, Image *image)
{
  // Frames without a colormap of at most 256 entries are quantized, and the
  // transparent entry is added to the colormap: that happens on copies.
  const bool adjoin = image_info->adjoin != 0;
  bool quantize = false;
  for (const Image *p = image; p != nullptr && !quantize; p = adjoin ? p->next : nullptr)
    quantize = p->storage_class == DirectClass || p->colors > 256;
  if (!quantize)
    return WriteGIFFrames(image_info, image);
  Image *copies = CloneWriterFrames(image, adjoin);
  if (copies == nullptr)
    return false;
  const bool status = WriteGIFFrames(image_info, copies);
  DestroyWriterFrames(copies, image);
  return status;
}

namespace
{
const FormatRow format_rows[] = {
    {.tag = "GIF",
     .description = "CompuServe graphics interchange format",
     .decoder = ReadGIFImage,
     .encoder = WriteGIFImage,
     .magic = IsGIF,
     .sequential_read = true},
    {.tag = "GIF87",
     .description = "CompuServe graphics interchange format",
     .version = "version 87a",
     .decoder = ReadGIFImage,
     .encoder = WriteGIFImage,
     .magic = IsGIF,
     .adjoin = false,
     .sequential_read = true},
};
} // namespace

void RegisterGIFImage()
{
  RegisterFormatRows("GIF", format_rows);
}

void UnregisterGIFImage()
{
  UnregisterFormatRows(format_rows);
}
