// Photo CD packs made by hand for the tests and the benchmark: the 6144-byte
// header, base planes at their sector offsets, and residual sections (code
// tables, row headers after a sync pattern, Huffman codes) as the reader
// expects them.
#ifndef TESTS_CODERS_PCD_PACK_H
#define TESTS_CODERS_PCD_PACK_H

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace pcd_pack
{
using Bytes = std::vector<unsigned char>;

// Bits written most significant first.
class BitWriter
{
public:
  void Put(std::uint32_t value, unsigned count)
  {
    for (unsigned i = count; i-- > 0;)
    {
      current_ = static_cast<unsigned char>(current_ << 1 | ((value >> i) & 1));
      if (++filled_ == 8)
      {
        bytes_.push_back(current_);
        current_ = 0;
        filled_ = 0;
      }
    }
  }
  void PutByte(unsigned value) { Put(value & 0xFF, 8); }
  std::size_t BitCount() const { return bytes_.size() * 8 + filled_; }
  // Pads the last byte with zero bits and returns the bytes.
  Bytes Finish()
  {
    if (filled_ != 0)
      Put(0, 8 - filled_);
    return bytes_;
  }

private:
  Bytes bytes_;
  unsigned char current_ = 0;
  unsigned filled_ = 0;
};

// One code: its bits (right-aligned), their count and the delta it adds.
struct Code
{
  std::uint32_t bits;
  unsigned length;
  int delta;
};

// A small prefix code: 0 for no change, then growing codes for +-1, 2, 4, 8.
inline std::vector<Code> DeltaCodes()
{
  return {{0b0, 1, 0},     {0b100, 3, 1},    {0b101, 3, -1},   {0b1100, 4, 2},   {0b1101, 4, -2},
          {0b11100, 5, 4}, {0b11101, 5, -4}, {0b111100, 6, 8}, {0b111101, 6, -8}};
}

// A table as the reader takes it: count - 1, then per entry length - 1, the
// code aligned at the top of 16 bits, and the delta byte.
inline void PutTable(BitWriter *writer, const std::vector<Code> &codes)
{
  writer->PutByte(static_cast<unsigned>(codes.size() - 1));
  for (const Code &code : codes)
  {
    writer->PutByte(code.length - 1);
    writer->Put(code.bits << (16 - code.length), 16);
    writer->PutByte(static_cast<unsigned>(code.delta) & 0xFF);
  }
}

// A row header: the sync pattern (23 one bits and a zero), the plane in 2
// bits, the row in 13 bits and one spare bit.
inline void PutRowHeader(BitWriter *writer, unsigned plane, unsigned row)
{
  writer->Put(0xFFFFFE, 24);
  writer->Put(plane, 2);
  writer->Put(row, 13);
  writer->Put(0, 1);
}

// One residual row: the code of each delta, in the order of the table.
inline void PutRow(BitWriter *writer, unsigned plane, unsigned row, const std::vector<int> &deltas)
{
  PutRowHeader(writer, plane, row);
  const std::vector<Code> codes = DeltaCodes();
  for (int delta : deltas)
    for (const Code &code : codes)
      if (code.delta == delta)
      {
        writer->Put(code.bits, code.length);
        break;
      }
}

// A residual section for a level of width x rows: tables (one, or three when
// chroma rows follow), then four spare bytes, the rows that rows_of gives and
// the header of row `rows` that ends the section. delta(plane, row, x) gives
// each sample's change; chroma rows (planes 2 and 3) are numbered as luma
// rows, two apart.
inline Bytes ResidualSection(unsigned width, unsigned rows, bool chroma,
                             const std::function<int(unsigned, unsigned, unsigned)> &delta)
{
  BitWriter writer;
  const std::vector<Code> codes = DeltaCodes();
  for (int t = 0; t < (chroma ? 3 : 1); t++)
    PutTable(&writer, codes);
  writer.Put(0, 32);
  std::vector<int> deltas;
  for (unsigned row = 0; row < rows; row++)
  {
    deltas.assign(width, 0);
    for (unsigned x = 0; x < width; x++)
      deltas[x] = delta(0, row, x);
    PutRow(&writer, 0, row, deltas);
  }
  if (chroma)
    for (unsigned plane = 2; plane <= 3; plane++)
      for (unsigned row = 0; row < rows; row += 2)
      {
        deltas.assign(width / 2, 0);
        for (unsigned x = 0; x < width / 2; x++)
          deltas[x] = delta(plane, row, x);
        PutRow(&writer, plane, row, deltas);
      }
  // The reader reads sectors up to six bytes past the start of the final
  // row header; zero bits (codes of no change past the row's end) keep that
  // byte in the section's last sector, so the next section can be found.
  const auto size = [&] { return (writer.BitCount() + 40 + 32 + 7) / 8; };
  while (size() % 2048 != 0 && size() % 2048 < 12)
    writer.Put(0, 8);
  PutRowHeader(&writer, 0, rows);
  writer.Put(0, 32);
  return writer.Finish();
}

// The 6144-byte header of an image pack with the rotation code.
inline Bytes PackHeader(unsigned rotation = 0)
{
  Bytes header(6144, 0);
  std::memcpy(header.data() + 2048, "PCD_IPI", 7);
  header[3586] = static_cast<unsigned char>(rotation);
  return header;
}

// Base planes of width x rows: per pair of rows two luma rows, then half a
// row of each chroma. sample(plane, x, y) gives plane 0 (luma) at full and
// planes 1 and 2 (chroma) at half resolution.
inline Bytes BasePlanes(unsigned width, unsigned rows,
                        const std::function<unsigned char(unsigned, unsigned, unsigned)> &sample)
{
  Bytes out;
  out.reserve(static_cast<std::size_t>(width) * rows * 3 / 2);
  for (unsigned y = 0; y < rows; y += 2)
  {
    for (unsigned k = 0; k < 2; k++)
      for (unsigned x = 0; x < width; x++)
        out.push_back(sample(0, x, y + k));
    for (unsigned plane = 1; plane <= 2; plane++)
      for (unsigned x = 0; x < width / 2; x++)
        out.push_back(sample(plane, x, y / 2));
  }
  return out;
}

// Appends bytes at offset, zero-filling any gap.
inline void PutAt(Bytes *pack, std::size_t offset, const Bytes &bytes)
{
  if (pack->size() < offset + bytes.size())
    pack->resize(offset + bytes.size(), 0);
  std::memcpy(pack->data() + offset, bytes.data(), bytes.size());
}

// A whole image pack: the header, the three base levels at 8192, 47104 and
// 196608, and when residuals are given the level 4 section 8192 bytes after
// the level 3 planes and the level 5 section 12 sectors after the sector
// where the reader's level 4 pass stops. The pack ends on a whole sector.
inline Bytes ImagePack(const std::function<unsigned char(unsigned, unsigned, unsigned)> &sample,
                       const Bytes &level4 = {}, const Bytes &level5 = {}, unsigned rotation = 0)
{
  Bytes pack = PackHeader(rotation);
  const unsigned widths[] = {192, 384, 768}, heights[] = {128, 256, 512};
  const std::size_t offsets[] = {8192, 47104, 196608};
  for (int level = 0; level < 3; level++)
  {
    // Each level samples the same picture at its own scale.
    const unsigned scale = 768 / widths[level];
    PutAt(&pack, offsets[level],
          BasePlanes(widths[level], heights[level],
                     [&](unsigned plane, unsigned x, unsigned y)
                     { return sample(plane, x * scale, y * scale); }));
  }
  std::size_t end = 196608 + 768 * 512 * 3 / 2;
  if (!level4.empty())
  {
    const std::size_t start = end + 8192;
    // The reader takes the section in whole sectors and stops in its last
    // sector (ResidualSection places the final row header so).
    PutAt(&pack, start, level4);
    const std::size_t sectors = (level4.size() + 2047) / 2048;
    end = start + sectors * 2048;
    if (!level5.empty())
    {
      PutAt(&pack, end + 12 * 2048, level5);
      end = end + 12 * 2048 + level5.size();
    }
  }
  pack.resize((end + 2047) / 2048 * 2048 + 2048, 0);
  return pack;
}
// The 10240 bytes before an overview's thumbnails, claiming count of them.
inline Bytes OverviewHeader(unsigned count)
{
  Bytes header(10240, 0);
  std::memcpy(header.data(), "PCD_OPA", 7);
  header[10] = static_cast<unsigned char>(count >> 8);
  header[11] = static_cast<unsigned char>(count);
  return header;
}

// Writes into the pipe or FIFO end an overview that never ends: a header
// claiming 65535 thumbnails, then the thumbnail of sample again and again,
// calling each() after every one, until the reader goes away (the write then
// fails with EPIPE: the calling thread holds the signal back). Closes end.
inline void
FeedEndlessOverview(int end,
                    const std::function<unsigned char(unsigned, unsigned, unsigned)> &sample,
                    const std::function<void()> &each)
{
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const Bytes header = OverviewHeader(65535);
  const Bytes planes = BasePlanes(192, 128, sample);
  const auto put = [end](const Bytes &bytes)
  {
    for (std::size_t done = 0; done < bytes.size();)
    {
      const ssize_t n = write(end, bytes.data() + done, bytes.size() - done);
      if (n <= 0)
        return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (bool open = put(header); open; open = put(planes))
    each();
  close(end);
}
} // namespace pcd_pack

#endif
