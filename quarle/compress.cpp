// Byte-stream codings shared by the document writers and the fax coder:
// Ascii85 text, CCITT Group 3 (modified Huffman) rows, LZW and PackBits.
#include "quarle/compress.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "quarle/blob.h"
#include "quarle/cache.h"
#include "quarle/error.h"
#include "quarle/handles.h"
#include "quarle/image_utility.h"
#include "quarle/memory.h"
#include "quarle/monitor.h"
#include "quarle/resource.h"
#include "quarle/utility.h"

namespace
{
// Frees a block from AcquireMemory when its owner goes out of scope.
struct MemoryDeleter
{
  void operator()(void *block) const { ReleaseMemory(&block); }
};
template <typename T> using MemoryBlock = std::unique_ptr<T[], MemoryDeleter>;

template <typename T> MemoryBlock<T> AcquireBlock(std::size_t count)
{
  std::size_t size = 0;
  if (count == 0 || !CheckedMultiply(count, sizeof(T), &size))
    return MemoryBlock<T>();
  return MemoryBlock<T>(static_cast<T *>(AcquireMemory(size)));
}

// Characters on the first Ascii85 line; later lines hold one more, as the
// character that breaks a line is not counted.
constexpr long kAscii85LineLength = 72;

// Ascii85 writes a line end as one newline.
void WriteAscii85Newline(Image *image)
{
  WriteBlobByte(image, '\n');
}

// ---------------------------------------------------------------- Group 3

enum HuffmanKind
{
  WhiteTerminating,
  WhiteMakeup,
  BlackTerminating,
  BlackMakeup,
  ExtendedMakeup
};

struct HuffmanCode
{
  HuffmanKind kind;
  std::uint16_t code;  // the bits, right-aligned
  std::uint8_t length; // number of bits
  std::uint16_t count; // run length the code stands for
};

// Builds a table entry from its bits written as text ("0011").
constexpr HuffmanCode Code(HuffmanKind kind, const char *bits, unsigned count)
{
  unsigned code = 0, length = 0;
  for (; bits[length] != '\0'; length++)
    code = (code << 1) | static_cast<unsigned>(bits[length] - '0');
  return HuffmanCode{kind, static_cast<std::uint16_t>(code), static_cast<std::uint8_t>(length),
                     static_cast<std::uint16_t>(count)};
}

#define W(bits, n) Code(WhiteTerminating, bits, n)
#define WM(bits, n) Code(WhiteMakeup, bits, n)
#define B(bits, n) Code(BlackTerminating, bits, n)
#define BM(bits, n) Code(BlackMakeup, bits, n)
#define X(bits, n) Code(ExtendedMakeup, bits, n)

// The modified Huffman codes of ITU-T T.4, indexed by run (terminating codes)
// or by run / 64 - 1 (make-up codes) or (run - 1792) / 64 (extended codes).
constexpr HuffmanCode kWhiteTerminating[64] = {
    W("00110101", 0),  W("000111", 1),    W("0111", 2),      W("1000", 3),      W("1011", 4),
    W("1100", 5),      W("1110", 6),      W("1111", 7),      W("10011", 8),     W("10100", 9),
    W("00111", 10),    W("01000", 11),    W("001000", 12),   W("000011", 13),   W("110100", 14),
    W("110101", 15),   W("101010", 16),   W("101011", 17),   W("0100111", 18),  W("0001100", 19),
    W("0001000", 20),  W("0010111", 21),  W("0000011", 22),  W("0000100", 23),  W("0101000", 24),
    W("0101011", 25),  W("0010011", 26),  W("0100100", 27),  W("0011000", 28),  W("00000010", 29),
    W("00000011", 30), W("00011010", 31), W("00011011", 32), W("00010010", 33), W("00010011", 34),
    W("00010100", 35), W("00010101", 36), W("00010110", 37), W("00010111", 38), W("00101000", 39),
    W("00101001", 40), W("00101010", 41), W("00101011", 42), W("00101100", 43), W("00101101", 44),
    W("00000100", 45), W("00000101", 46), W("00001010", 47), W("00001011", 48), W("01010010", 49),
    W("01010011", 50), W("01010100", 51), W("01010101", 52), W("00100100", 53), W("00100101", 54),
    W("01011000", 55), W("01011001", 56), W("01011010", 57), W("01011011", 58), W("01001010", 59),
    W("01001011", 60), W("00110010", 61), W("00110011", 62), W("00110100", 63)};

constexpr HuffmanCode kWhiteMakeup[27] = {
    WM("11011", 64),       WM("10010", 128),      WM("010111", 192),     WM("0110111", 256),
    WM("00110110", 320),   WM("00110111", 384),   WM("01100100", 448),   WM("01100101", 512),
    WM("01101000", 576),   WM("01100111", 640),   WM("011001100", 704),  WM("011001101", 768),
    WM("011010010", 832),  WM("011010011", 896),  WM("011010100", 960),  WM("011010101", 1024),
    WM("011010110", 1088), WM("011010111", 1152), WM("011011000", 1216), WM("011011001", 1280),
    WM("011011010", 1344), WM("011011011", 1408), WM("010011000", 1472), WM("010011001", 1536),
    WM("010011010", 1600), WM("011000", 1664),    WM("010011011", 1728)};

constexpr HuffmanCode kBlackTerminating[64] = {B("0000110111", 0),
                                               B("010", 1),
                                               B("11", 2),
                                               B("10", 3),
                                               B("011", 4),
                                               B("0011", 5),
                                               B("0010", 6),
                                               B("00011", 7),
                                               B("000101", 8),
                                               B("000100", 9),
                                               B("0000100", 10),
                                               B("0000101", 11),
                                               B("0000111", 12),
                                               B("00000100", 13),
                                               B("00000111", 14),
                                               B("000011000", 15),
                                               B("0000010111", 16),
                                               B("0000011000", 17),
                                               B("0000001000", 18),
                                               B("00001100111", 19),
                                               B("00001101000", 20),
                                               B("00001101100", 21),
                                               B("00000110111", 22),
                                               B("00000101000", 23),
                                               B("00000010111", 24),
                                               B("00000011000", 25),
                                               B("000011001010", 26),
                                               B("000011001011", 27),
                                               B("000011001100", 28),
                                               B("000011001101", 29),
                                               B("000001101000", 30),
                                               B("000001101001", 31),
                                               B("000001101010", 32),
                                               B("000001101011", 33),
                                               B("000011010010", 34),
                                               B("000011010011", 35),
                                               B("000011010100", 36),
                                               B("000011010101", 37),
                                               B("000011010110", 38),
                                               B("000011010111", 39),
                                               B("000001101100", 40),
                                               B("000001101101", 41),
                                               B("000011011010", 42),
                                               B("000011011011", 43),
                                               B("000001010100", 44),
                                               B("000001010101", 45),
                                               B("000001010110", 46),
                                               B("000001010111", 47),
                                               B("000001100100", 48),
                                               B("000001100101", 49),
                                               B("000001010010", 50),
                                               B("000001010011", 51),
                                               B("000000100100", 52),
                                               B("000000110111", 53),
                                               B("000000111000", 54),
                                               B("000000100111", 55),
                                               B("000000101000", 56),
                                               B("000001011000", 57),
                                               B("000001011001", 58),
                                               B("000000101011", 59),
                                               B("000000101100", 60),
                                               B("000001011010", 61),
                                               B("000001100110", 62),
                                               B("000001100111", 63)};

constexpr HuffmanCode kBlackMakeup[27] = {
    BM("0000001111", 64),      BM("000011001000", 128),   BM("000011001001", 192),
    BM("000001011011", 256),   BM("000000110011", 320),   BM("000000110100", 384),
    BM("000000110101", 448),   BM("0000001101100", 512),  BM("0000001101101", 576),
    BM("0000001001010", 640),  BM("0000001001011", 704),  BM("0000001001100", 768),
    BM("0000001001101", 832),  BM("0000001110010", 896),  BM("0000001110011", 960),
    BM("0000001110100", 1024), BM("0000001110101", 1088), BM("0000001110110", 1152),
    BM("0000001110111", 1216), BM("0000001010010", 1280), BM("0000001010011", 1344),
    BM("0000001010100", 1408), BM("0000001010101", 1472), BM("0000001011010", 1536),
    BM("0000001011011", 1600), BM("0000001100100", 1664), BM("0000001100101", 1728)};

constexpr HuffmanCode kExtendedMakeup[13] = {
    X("00000001000", 1792),  X("00000001100", 1856),  X("00000001101", 1920),
    X("000000010010", 1984), X("000000010011", 2048), X("000000010100", 2112),
    X("000000010101", 2176), X("000000010110", 2240), X("000000010111", 2304),
    X("000000011100", 2368), X("000000011101", 2432), X("000000011110", 2496),
    X("000000011111", 2560)};

#undef W
#undef WM
#undef B
#undef BM
#undef X

// An end-of-line: eleven zero bits and a one bit.
constexpr unsigned kEndOfLineCode = 1;
constexpr unsigned kEndOfLineLength = 12;
// The longest code of the tables; a longer one that is not an end-of-line is invalid.
constexpr unsigned kLongestCode = 13;
// Width of a fax page row at standard resolution.
constexpr unsigned long kFaxColumns = 1728;
// Hash slots per colour: a prime that, with the constants of the slot
// functions below, places every code of the tables in a slot of its own.
constexpr unsigned kHuffmanSlots = 1021;

unsigned WhiteSlot(unsigned code, unsigned length)
{
  return ((length + 3510) * (code + 1178)) % kHuffmanSlots;
}

unsigned BlackSlot(unsigned code, unsigned length)
{
  return ((code + 2695) * (length + 293)) % kHuffmanSlots;
}

// The two decoder tables: one probe per candidate code.
struct HuffmanTables
{
  const HuffmanCode *white[kHuffmanSlots];
  const HuffmanCode *black[kHuffmanSlots];
};

void FillHuffmanTables(HuffmanTables *tables)
{
  std::memset(tables, 0, sizeof(*tables));
  for (const HuffmanCode &entry : kWhiteTerminating)
    tables->white[WhiteSlot(entry.code, entry.length)] = &entry;
  for (const HuffmanCode &entry : kWhiteMakeup)
    tables->white[WhiteSlot(entry.code, entry.length)] = &entry;
  for (const HuffmanCode &entry : kExtendedMakeup)
    tables->white[WhiteSlot(entry.code, entry.length)] = &entry;
  for (const HuffmanCode &entry : kBlackTerminating)
    tables->black[BlackSlot(entry.code, entry.length)] = &entry;
  for (const HuffmanCode &entry : kBlackMakeup)
    tables->black[BlackSlot(entry.code, entry.length)] = &entry;
  for (const HuffmanCode &entry : kExtendedMakeup)
    tables->black[BlackSlot(entry.code, entry.length)] = &entry;
}

// Packs codes most significant bit first and hands each full byte on, to the
// blob or through Ascii85.
class HuffmanWriter
{
public:
  HuffmanWriter(Image *image, bool ascii85) : image_(image), ascii85_(ascii85) {}

  void Put(unsigned code, unsigned length)
  {
    for (unsigned bit = length; bit-- > 0;)
    {
      byte_ = static_cast<unsigned char>((byte_ << 1) | ((code >> bit) & 1));
      if (++count_ == 8)
        Emit();
    }
  }
  void Put(const HuffmanCode &entry) { Put(entry.code, entry.length); }
  void PutEndOfLine() { Put(kEndOfLineCode, kEndOfLineLength); }
  // Codes one run: make-up codes while 64 or more pixels remain (the extended
  // code of 2560 repeats for longer runs), then the terminating code.
  void PutRun(unsigned long run, bool black)
  {
    while (run >= 64)
    {
      const HuffmanCode *entry;
      if (run < 1792)
        entry = black ? &kBlackMakeup[run / 64 - 1] : &kWhiteMakeup[run / 64 - 1];
      else
        entry = &kExtendedMakeup[((run < 2560 ? run : 2560) - 1792) / 64];
      Put(*entry);
      run -= entry->count;
    }
    Put(black ? kBlackTerminating[run] : kWhiteTerminating[run]);
  }
  // Writes the partly filled byte, padded with zero bits.
  void Finish()
  {
    if (count_ == 0)
      return;
    byte_ = static_cast<unsigned char>(byte_ << (8 - count_));
    Emit();
  }

private:
  void Emit()
  {
    if (ascii85_)
      Ascii85Encode(image_, byte_);
    else
      WriteBlobByte(image_, byte_);
    byte_ = 0;
    count_ = 0;
  }

  Image *image_;
  bool ascii85_;
  unsigned char byte_ = 0;
  unsigned count_ = 0;
};

// Takes bits from the image's blob, most significant bit of each byte first.
class HuffmanReader
{
public:
  explicit HuffmanReader(Image *image) : image_(image) {}

  // The next bit, or -1 at the end of the data. An endless stream (fill bits
  // that never reach an end-of-line) ends at the time limit, asked once
  // every 65536 bytes.
  int Bit()
  {
    if (mask_ == 0)
    {
      if (++bytes_ % 65536 == 0 && TimeLimitReached())
        timed_out_ = true;
      const int value = timed_out_ ? -1 : ReadBlobByte(image_);
      if (value < 0)
        return -1;
      byte_ = static_cast<unsigned>(value);
      mask_ = 0x80;
    }
    const int bit = (byte_ & mask_) != 0 ? 1 : 0;
    mask_ >>= 1;
    return bit;
  }
  // Reads up to and including the next end-of-line, counting the zero bits
  // already read; false when the data ends first.
  bool SkipToEndOfLine(unsigned zeros)
  {
    for (;;)
    {
      const int bit = Bit();
      if (bit < 0)
        return false;
      if (bit == 0)
        zeros++;
      else if (zeros >= kEndOfLineLength - 1)
        return true;
      else
        zeros = 0;
    }
  }

  // True when the data ended at the time limit.
  bool timed_out() const { return timed_out_; }

private:
  Image *image_;
  unsigned byte_ = 0;
  unsigned mask_ = 0;
  std::uint64_t bytes_ = 0;
  bool timed_out_ = false;
};

// The colormap index that stands for black in a bilevel image.
IndexPacket BlackIndex(const Image *image)
{
  if (image->colors >= 2)
    return PixelIntensityToQuantum(image->colormap[0]) >=
                   PixelIntensityToQuantum(image->colormap[1])
               ? 1
               : 0;
  return PixelIntensityToQuantum(image->colormap[0]) < 127 ? 0 : 1;
}

// Writes one decoded row (0 white, 1 black) as colormap indexes and colours.
bool StoreHuffmanRow(Image *image, long y, const unsigned char *scanline)
{
  PixelPacket *q = SetImagePixels(image, 0, y, image->columns, 1);
  if (q == nullptr)
    return false;
  IndexPacket *indexes = GetIndexes(image);
  for (unsigned long x = 0; x < image->columns; x++)
  {
    if (indexes != nullptr)
      indexes[x] = scanline[x];
    q[x] = image->colormap[scanline[x]];
  }
  return SyncImagePixels(image);
}

// ---------------------------------------------------------------- LZW

// LZW codes: 0-255 the single bytes, then the two control codes; new codes
// start at 258 and the table holds 12-bit codes.
constexpr unsigned kLZWClear = 256;
constexpr unsigned kLZWEndOfData = 257;
constexpr unsigned kLZWFirstCode = 258;
constexpr unsigned kLZWMinimumWidth = 9;
constexpr unsigned kLZWMaximumWidth = 12;

// Slots of the dictionary's hash table: a power of two eight times the codes
// a table holds, so that nearly every look-up ends at its first probe.
constexpr unsigned kLZWHashBits = 15;
constexpr std::size_t kLZWHashSlots = std::size_t{1} << kLZWHashBits;
// Bytes of packed codes gathered before they go to the blob.
constexpr std::size_t kLZWOutputBlock = 8192;

// The strings of the table as (prefix code, byte) pairs, hashed. A slot holds
// the pair's key plus one above its 12-bit code, or 0 when empty; a clear
// empties the 128 KB of slots. Prefixes stay below 4095 (the table is cleared
// as that code is made), so key plus one fits in 20 bits.
class LZWDictionary
{
public:
  // The code of prefix followed by byte, or -1 after noting the empty slot
  // where Add puts that pair.
  int Find(unsigned prefix, unsigned byte)
  {
    const std::uint32_t key = ((prefix << 8) | byte) + 1;
    const std::uint32_t tag = key << 12;
    std::size_t slot = (key * 0x9E3779B1U) >> (32 - kLZWHashBits);
    for (;;)
    {
      const std::uint32_t entry = slots_[slot];
      if ((entry ^ tag) < 0x1000)
        return static_cast<int>(entry & 0xfff);
      if (entry == 0)
        break;
      slot = (slot + 1) & (kLZWHashSlots - 1);
    }
    free_slot_ = slot;
    free_tag_ = tag;
    return -1;
  }
  // Gives the pair of the last failed Find the code.
  void Add(unsigned code) { slots_[free_slot_] = free_tag_ | code; }
  void Clear() { std::memset(slots_, 0, sizeof(slots_)); }

private:
  std::uint32_t slots_[kLZWHashSlots];
  std::size_t free_slot_ = 0;
  std::uint32_t free_tag_ = 0;
};

// Packs LZW codes most significant bit first through a 64-bit buffer into
// blocks of bytes written to the image's blob.
class CodeWriter
{
public:
  explicit CodeWriter(Image *image) : image_(image) {}
  void Put(unsigned code, unsigned width)
  {
    accumulator_ = (accumulator_ << width) | code;
    bits_ += width;
    if (bits_ < 32)
      return;
    // Four whole bytes leave at most 11 bits behind.
    bits_ -= 32;
    const auto word = static_cast<std::uint32_t>(accumulator_ >> bits_);
    output_[used_] = static_cast<unsigned char>(word >> 24);
    output_[used_ + 1] = static_cast<unsigned char>(word >> 16);
    output_[used_ + 2] = static_cast<unsigned char>(word >> 8);
    output_[used_ + 3] = static_cast<unsigned char>(word);
    used_ += 4;
    accumulator_ &= (std::uint64_t{1} << bits_) - 1;
    if (used_ + 4 > kLZWOutputBlock)
      Flush();
  }
  // Writes the last bits, the final byte padded with zeros.
  void Finish()
  {
    while (bits_ >= 8)
    {
      bits_ -= 8;
      output_[used_++] = static_cast<unsigned char>(accumulator_ >> bits_);
    }
    if (bits_ > 0)
      output_[used_++] = static_cast<unsigned char>(accumulator_ << (8 - bits_));
    bits_ = 0;
    accumulator_ = 0;
    Flush();
  }

private:
  void Flush()
  {
    (void)WriteBlob(image_, used_, output_);
    used_ = 0;
  }
  Image *image_;
  std::uint64_t accumulator_ = 0;
  unsigned bits_ = 0;
  std::size_t used_ = 0;
  unsigned char output_[kLZWOutputBlock];
};

// Largest PackBits literal or run.
constexpr std::size_t kPackbitsMaximum = 127;
// PostScript's run-length end-of-data byte.
constexpr unsigned char kPackbitsEnd = 128;
} // namespace

// ---------------------------------------------------------------- Ascii85

void Ascii85Initialize(Image *image)
{
  if (image->ascii85 == nullptr)
  {
    image->ascii85 = static_cast<Ascii85Info *>(AcquireMemory(sizeof(Ascii85Info)));
    if (image->ascii85 == nullptr)
      QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                       "UnableToAllocateAscii85Info");
  }
  std::memset(image->ascii85, 0, sizeof(Ascii85Info));
  image->ascii85->line_break = kAscii85LineLength;
}

char *Ascii85Tuple(const unsigned char *data)
{
  thread_local char tuple[6];
  std::uint32_t word = (static_cast<std::uint32_t>(data[0]) << 24) |
                       (static_cast<std::uint32_t>(data[1]) << 16) |
                       (static_cast<std::uint32_t>(data[2]) << 8) | data[3];
  if (word == 0)
  {
    tuple[0] = 'z';
    tuple[1] = '\0';
    return tuple;
  }
  std::uint32_t divisor = 52200625; // 85^4
  for (int i = 0; i < 5; i++)
  {
    tuple[i] = static_cast<char>('!' + word / divisor);
    word %= divisor;
    divisor /= 85;
  }
  tuple[5] = '\0';
  return tuple;
}

void Ascii85Encode(Image *image, unsigned char code)
{
  if (image->ascii85 == nullptr)
    Ascii85Initialize(image);
  Ascii85Info *info = image->ascii85;
  info->buffer[info->offset++] = code;
  if (info->offset < 4)
    return;
  for (const char *q = Ascii85Tuple(info->buffer); *q != '\0'; q++)
  {
    // A line never begins with '%', which PostScript would take for a comment.
    if (--info->line_break < 0 && *q != '%')
    {
      WriteAscii85Newline(image);
      info->line_break = kAscii85LineLength;
    }
    WriteBlobByte(image, static_cast<unsigned char>(*q));
  }
  info->offset = 0;
}

void Ascii85Flush(Image *image)
{
  if (image->ascii85 == nullptr)
    Ascii85Initialize(image);
  Ascii85Info *info = image->ascii85;
  if (info->offset > 0)
  {
    const long n = info->offset;
    std::memset(info->buffer + n, 0, 3);
    const char *tuple = Ascii85Tuple(info->buffer);
    // A final group is never written as "z": its zero digits are spelled out.
    if (*tuple == 'z')
      tuple = "!!!!";
    WriteBlob(image, static_cast<std::size_t>(n + 1), tuple);
    info->offset = 0;
  }
  WriteBlobString(image, "~>");
  WriteAscii85Newline(image);
}

// ---------------------------------------------------------------- Group 3

bool HuffmanDecodeImage(Image *image)
{
  if (image->columns == 0 || image->rows == 0)
    ThrowBinaryException(&image->exception, CorruptImageError, "NegativeOrZeroImageSize",
                         image->filename);
  if (image->colormap == nullptr || image->colors < 2)
  {
    if (!AllocateImageColormap(image, 2))
      ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                           image->filename);
    image->colormap[0] = PixelPacket{MaxSample, MaxSample, MaxSample, FullyOpaque};
    image->colormap[1] = PixelPacket{0, 0, 0, FullyOpaque};
  }
  auto tables = AcquireBlock<HuffmanTables>(1);
  auto scanline = AcquireBlock<unsigned char>(image->columns);
  if (tables == nullptr || scanline == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         image->filename);
  FillHuffmanTables(tables.get());

  HuffmanReader reader(image);
  // Data that ends before the first end-of-line holds no row.
  bool end_of_data = !reader.SkipToEndOfLine(0);
  image->x_resolution = 204.0;
  image->y_resolution = 196.0;
  image->units = PixelsPerInchResolution;

  const unsigned long columns = image->columns;
  const unsigned long rows = image->rows;
  unsigned long stored = 0;
  unsigned empty_lines = 0;
  bool failed = false;
  // Three end-of-lines in a row with no run before them end the page (the
  // return-to-control sequence).
  while (stored < rows && empty_lines < 3 && !end_of_data)
  {
    std::memset(scanline.get(), 0, columns);
    bool black = false;
    unsigned long position = 0, run = 0;
    unsigned code = 0, length = 0, zeros = 0;
    for (;;)
    {
      const int bit = reader.Bit();
      if (bit < 0)
      {
        end_of_data = true;
        break;
      }
      if (bit == 1 && zeros >= kEndOfLineLength - 1)
      {
        empty_lines = position == 0 ? empty_lines + 1 : 0;
        break;
      }
      zeros = bit == 0 ? zeros + 1 : 0;
      code = (code << 1) | static_cast<unsigned>(bit);
      length++;
      // Leading zeros: a code is never all zeros, and fill bits may come
      // before an end-of-line.
      if (code == 0)
        continue;
      if (length > kLongestCode)
      {
        end_of_data = !reader.SkipToEndOfLine(zeros);
        empty_lines = 0;
        break;
      }
      if (length < (black ? 2u : 4u))
        continue;
      const HuffmanCode *entry = black ? tables[0].black[BlackSlot(code, length)]
                                       : tables[0].white[WhiteSlot(code, length)];
      if (entry == nullptr || entry->code != code || entry->length != length)
        continue;
      code = 0;
      length = 0;
      zeros = 0;
      run += entry->count;
      if (entry->kind != WhiteTerminating && entry->kind != BlackTerminating)
        continue;
      if (run > columns - position)
        run = columns - position;
      if (black)
        std::memset(scanline.get() + position, 1, run);
      position += run;
      run = 0;
      black = !black;
      if (position == columns)
      {
        end_of_data = !reader.SkipToEndOfLine(0);
        empty_lines = 0;
        break;
      }
    }
    // Data that ends before the row holds a single run adds no row.
    if (end_of_data && position == 0)
      break;
    if (!StoreHuffmanRow(image, static_cast<long>(stored), scanline.get()))
    {
      failed = true;
      break;
    }
    stored++;
    if (QuantumTick(static_cast<std::int64_t>(stored - 1), rows) &&
        !ReportProgress("  Load image...  ", static_cast<std::int64_t>(stored - 1), rows,
                        &image->exception))
    {
      failed = true;
      break;
    }
  }
  if (reader.timed_out())
    ThrowBinaryException(&image->exception, ResourceLimitError, "TimeLimitExceeded",
                         image->filename);
  // The empty lines that ended the page were stored as rows: those seen are
  // taken off. An image keeps one row, white when the data held none.
  const unsigned long kept = stored > empty_lines ? stored - empty_lines : 0;
  if (kept == 0 && stored == 0 && !failed)
  {
    std::memset(scanline.get(), 0, columns);
    failed = !StoreHuffmanRow(image, 0, scanline.get());
  }
  image->rows = kept > 0 ? kept : 1;
  image->compression = FaxCompression;
  return !failed;
}

bool HuffmanEncodeImage(const ImageInfo *image_info, Image *image)
{
  const bool fax = LocaleCompare(image_info->format, "FAX") == 0;
  unsigned long width = image->columns;
  if (fax && width < kFaxColumns)
    width = kFaxColumns;
  std::size_t buffer_size = 0;
  MemoryBlock<unsigned char> scanline;
  if (CheckedAdd(width, 1, &buffer_size))
    scanline = AcquireBlock<unsigned char>(buffer_size);
  if (scanline == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         image->filename);
  ImagePtr clone(CloneImage(image, 0, 0, true, &image->exception));
  if (clone == nullptr)
    return false;
  if (!SetImageType(clone.get(), BilevelType) || clone->storage_class != PseudoClass ||
      clone->colormap == nullptr || clone->colors == 0)
  {
    if (clone->exception.severity != UndefinedException)
      ThrowException(&image->exception, clone->exception.severity, clone->exception.reason,
                     clone->exception.description);
    else
      ThrowException(&image->exception, CacheError, "UnableToGetPixelsFromCache", image->filename);
    return false;
  }
  if (!fax)
    Ascii85Initialize(image);
  HuffmanWriter writer(image, !fax);
  if (fax)
    writer.PutEndOfLine();

  const IndexPacket black_index = BlackIndex(clone.get());
  // 0 white, 1 black; the padding beyond the columns stays white.
  std::memset(scanline.get(), 0, buffer_size);
  const unsigned long rows = clone->rows;
  for (unsigned long y = 0; y < rows; y++)
  {
    const PixelPacket *p = AcquireImagePixels(clone.get(), 0, static_cast<long>(y), clone->columns,
                                              1, &image->exception);
    const IndexPacket *indexes = GetIndexes(clone.get());
    if (p == nullptr || indexes == nullptr)
      return false;
    for (unsigned long x = 0; x < clone->columns; x++)
      scanline[x] = indexes[x] == black_index ? 1 : 0;
    // Alternating runs that start white; a row that starts black begins with
    // a white run of 0.
    bool black = false;
    for (unsigned long x = 0; x < width;)
    {
      unsigned long end = x;
      while (end < width && scanline[end] == (black ? 1 : 0))
        end++;
      writer.PutRun(end - x, black);
      x = end;
      black = !black;
    }
    writer.PutEndOfLine();
    if (QuantumTick(static_cast<std::int64_t>(y), rows) &&
        !ReportProgress("  Save image...  ", static_cast<std::int64_t>(y), rows, &image->exception))
      return false;
  }
  // Return to control: six end-of-lines.
  for (int i = 0; i < 6; i++)
    writer.PutEndOfLine();
  writer.Finish();
  if (!fax)
    Ascii85Flush(image);
  return true;
}

// ---------------------------------------------------------------- LZW

// Its hot loop runs at one speed wherever the link puts the function: on a
// cache-line boundary, its code keeps the same place within the lines.
__attribute__((aligned(64))) bool LZWEncodeImage(Image *image, std::size_t length,
                                                 const unsigned char *pixels)
{
  std::unique_ptr<LZWDictionary> dictionary(new (std::nothrow) LZWDictionary);
  std::unique_ptr<CodeWriter> writer(new (std::nothrow) CodeWriter(image));
  if (dictionary == nullptr || writer == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         image->filename);
  unsigned width = kLZWMinimumWidth;
  writer->Put(kLZWClear, width);
  if (length == 0)
  {
    writer->Put(kLZWEndOfData, width);
    writer->Finish();
    return true;
  }
  dictionary->Clear();
  unsigned last_code = pixels[0];
  unsigned next_index = kLZWFirstCode;
  for (std::size_t i = 1; i < length; i++)
  {
    const unsigned byte = pixels[i];
    const int code = dictionary->Find(last_code, byte);
    if (code >= 0)
    {
      last_code = static_cast<unsigned>(code);
      continue;
    }
    writer->Put(last_code, width);
    dictionary->Add(next_index);
    next_index++;
    if (next_index == (1U << width))
    {
      if (width == kLZWMaximumWidth)
      {
        writer->Put(kLZWClear, width);
        dictionary->Clear();
        next_index = kLZWFirstCode;
        width = kLZWMinimumWidth;
      }
      else
        width++;
    }
    last_code = byte;
  }
  writer->Put(last_code, width);
  writer->Put(kLZWEndOfData, width);
  writer->Finish();
  return true;
}

// ---------------------------------------------------------------- PackBits

bool PackbitsEncodeImage(Image *image, std::size_t length, const unsigned char *pixels)
{
  auto packbits = AcquireBlock<unsigned char>(kPackbitsMaximum + 1);
  if (packbits == nullptr)
    ThrowBinaryException(&image->exception, ResourceLimitError, "MemoryAllocationFailed",
                         image->filename);
  std::size_t i = 0;
  while (i < length)
  {
    const std::size_t left = length - i;
    const unsigned char *p = pixels + i;
    if (left == 1)
    {
      WriteBlobByte(image, 0);
      WriteBlobByte(image, p[0]);
      break;
    }
    if (left == 2)
    {
      WriteBlobByte(image, 1);
      WriteBlob(image, 2, p);
      break;
    }
    if (left == 3)
    {
      if (p[0] == p[1] && p[1] == p[2])
      {
        WriteBlobByte(image, 257 - 3);
        WriteBlobByte(image, p[0]);
      }
      else
      {
        WriteBlobByte(image, 2);
        WriteBlob(image, 3, p);
      }
      break;
    }
    if (p[0] == p[1] && p[1] == p[2])
    {
      std::size_t count = 3;
      while (count < left && count < kPackbitsMaximum && p[count] == p[0])
        count++;
      WriteBlobByte(image, static_cast<long>(257 - count));
      WriteBlobByte(image, p[0]);
      i += count;
      continue;
    }
    // A literal ends where three equal bytes begin, or leaves three bytes for
    // the cases above.
    std::size_t count = 0;
    while (p[count] != p[count + 1] || p[count + 1] != p[count + 2])
    {
      packbits[count] = p[count];
      count++;
      if (count >= left - 3 || count >= kPackbitsMaximum)
        break;
    }
    WriteBlobByte(image, static_cast<long>(count - 1));
    WriteBlob(image, count, packbits.get());
    i += count;
  }
  WriteBlobByte(image, kPackbitsEnd);
  return true;
}
