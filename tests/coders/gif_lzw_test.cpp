// GIF LZW coder pinned to recorded results: the encoder's bytes for images of
// every shape (random indexes, runs, 2 to 256 colours, 1x1, 4097 wide,
// uncompressed, interlaced, animated) and the decoder's pixels, errors and
// frames for those files, their truncations and corruptions, and streams of
// hostile codes (codes past the next entry, a first code that is no root,
// self-referring entries, strings past the frame, a full table). The
// checksums were recorded with the byte-at-a-time coder, those of files with
// data sub-blocks after the codes a frame uses again once the reader passed
// over them; Pillow checks that it reads what we write.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "coders/gif_codec.h"
#include "quarle/quarle.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/raster_oracle.h"
#include "tests/common/byte_words.h"

using namespace coder_fixtures;
using namespace raster_oracle;

namespace
{
// Builds GIF files, runs them through the coder and folds the outcome into 64-bit digests that are
// compared with recorded tables. MakeFrame and Encode produce files from a table of image shapes,
// HostileFile writes broken code streams by hand, and DecodeDigest reduces a decode to one number.
// Random data come from this generator with fixed seeds, so the number and order of draws are part
// of the recorded results: an added draw, a reordered case or another hashed field changes digests
// even when the coder has not changed.
class Random
{
public:
  // Multiplying spreads neighbouring seeds far apart, and adding 1 gives seed 0 a start other than
  // zero. The unsigned arithmetic is meant to wrap.
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  // Returns a value from 0 to bound - 1; bound must not be zero, as it divides.
  unsigned Next(unsigned bound)
  {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Uses the upper 31 bits, because the low bits of a generator that works modulo a power of two
    // repeat after short periods.
    return static_cast<unsigned>((state_ >> 33) % bound);
  }

private:
  std::uint64_t state_;
};

// One run of FNV-1a: each byte is mixed in by exclusive or, then the hash is multiplied. The
// running value is passed in and returned so that calls can be chained, and a length of zero
// returns it unchanged.
std::uint64_t Hash(std::uint64_t hash, const void *data, std::size_t length)
{
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (std::size_t i = 0; i < length; i++)
  {
    hash ^= p[i];
    hash *= 0x100000001B3ULL;
  }
  return hash;
}

// Hashes the bytes of the value as they lie in memory, so the digest depends on the width and byte
// order of T. A bool adds one byte and an int usually four; changing the type of a hashed field
// therefore changes the recorded results.
template <typename T> std::uint64_t HashValue(std::uint64_t hash, T value)
{
  return Hash(hash, &value, sizeof(value));
}

// The standard 64-bit start value of FNV-1a.
constexpr std::uint64_t kHashStart = 0xCBF29CE484222325ULL;

enum class Pattern
{
  Random,     // every index drawn at random
  Runs,       // runs of 1 to 300 pixels of one index
  Structured, // the benchmark's drift of runs of three
  Constant    // index 0 everywhere: the longest strings
};

// One image shape to encode. With adjust null the writer runs on its default settings; otherwise
// the function changes them before the write.
struct EncodeCase
{
  const char *name;
  unsigned long columns, rows;
  unsigned colors;  // colormap entries
  unsigned indexes; // indexes are drawn below this (past colors on purpose)
  Pattern pattern;
  unsigned frames;
  void (*adjust)(ImageInfo *);
};

void NoCompressionOption(ImageInfo *info)
{
  info->compression = NoCompression;
}
void InterlaceOption(ImageInfo *info)
{
  info->interlace = LineInterlace;
}

// Returns a new frame that the caller owns, or null when the colormap or a row cannot be stored;
// the image is destroyed first in that case.
Image *MakeFrame(const EncodeCase &c, unsigned frame)
{
  Image *image = AllocateImage(nullptr);
  image->columns = c.columns;
  image->rows = c.rows;
  if (!AllocateImageColormap(image, c.colors))
  {
    DestroyImage(image);
    return nullptr;
  }
  // The casts keep only what fits in a Quantum, so i * 3 and i * 7 may wrap. Green, 255 - i,
  // differs for each of up to 256 entries, which keeps the colours distinct.
  for (unsigned i = 0; i < c.colors; i++)
    image->colormap[i] = PixelPacket{static_cast<Quantum>(i * 3), static_cast<Quantum>(255 - i),
                                     static_cast<Quantum>(i * 7), 0};
  // The seed comes from the geometry and frame number, so a frame is the same on each run: frame 0
  // of 300x200 gets 300 * 131 + 200 * 7 = 40700.
  Random random(c.columns * 131 + c.rows * 7 + frame);
  // Both live outside the row loop, so a run that is not used up at the end of a row continues in
  // the next one.
  unsigned run = 0, value = 0;
  for (unsigned long y = 0; y < c.rows; y++)
  {
    PixelPacket *q = SetImagePixels(image, 0, static_cast<long>(y), c.columns, 1);
    IndexPacket *indexes = GetIndexes(image);
    for (unsigned long x = 0; x < c.columns; x++)
    {
      switch (c.pattern)
      {
      case Pattern::Random:
        value = random.Next(c.indexes);
        break;
      case Pattern::Runs:
        if (run == 0)
        {
          run = 1 + random.Next(300);
          value = random.Next(c.indexes);
        }
        run--;
        break;
      case Pattern::Structured:
        // For x = 100, y = 50 in frame 0 this gives 33 + 125 + 0 + 4 = 162. The frame term shifts
        // the picture by three indexes from one frame to the next.
        value =
            static_cast<unsigned>(x / 3 + (y / 2) * 5 + frame * 3 + ((x * y) >> 10)) % c.indexes;
        break;
      case Pattern::Constant:
        value = 0;
        break;
      }
      // The index is stored as drawn, even past the colormap, so that the writer meets it; only
      // the pixel colour falls back to entry 0.
      indexes[x] = static_cast<IndexPacket>(value);
      q[x] = image->colormap[value < c.colors ? value : 0];
    }
    // Each row is written back before the next one is requested from the pixel cache.
    if (!SyncImagePixels(image))
    {
      DestroyImage(image);
      return nullptr;
    }
  }
  image->delay = 4;
  return image;
}

// The order matters: the encoder and decoder tests compare their digests with the recorded ones by
// position. The Pillow test picks its cases by name, so renaming one can drop it from that check
// without a failure.
const EncodeCase kEncodeCases[] = {
    {"random 256", 300, 200, 256, 256, Pattern::Random, 1, nullptr},
    {"runs 256", 517, 131, 256, 256, Pattern::Runs, 1, nullptr},
    {"two colours", 1000, 61, 2, 2, Pattern::Random, 1, nullptr},
    {"two colours runs", 333, 77, 2, 2, Pattern::Runs, 1, nullptr},
    {"three colours", 101, 99, 3, 3, Pattern::Random, 1, nullptr},
    {"16 colours", 257, 129, 16, 16, Pattern::Random, 1, nullptr},
    {"structured 256", 640, 480, 256, 256, Pattern::Structured, 1, nullptr},
    {"1x1", 1, 1, 2, 2, Pattern::Random, 1, nullptr},
    {"1x1 256", 1, 1, 256, 256, Pattern::Random, 1, nullptr},
    {"4097 wide", 4097, 3, 256, 256, Pattern::Random, 1, nullptr},
    {"4097 wide runs", 4097, 2, 256, 256, Pattern::Runs, 1, nullptr},
    {"constant", 2000, 300, 256, 256, Pattern::Constant, 1, nullptr},
    {"constant 2 colours", 4097, 5, 2, 2, Pattern::Constant, 1, nullptr},
    {"uncompressed", 300, 200, 256, 256, Pattern::Random, 1, NoCompressionOption},
    {"uncompressed 2 colours", 150, 70, 2, 2, Pattern::Runs, 1, NoCompressionOption},
    {"interlaced", 123, 45, 16, 16, Pattern::Runs, 1, InterlaceOption},
    {"animation", 120, 90, 256, 256, Pattern::Structured, 3, nullptr},
    {"indexes past the colormap", 64, 64, 4, 256, Pattern::Random, 1, nullptr},
};

// The file the writer makes of a case.
std::string Encode(const EncodeCase &c)
{
  Image *images = NewImageList();
  for (unsigned f = 0; f < c.frames; f++)
    AppendImageToList(&images, MakeFrame(c, f));
  TempDir path_dir;
  const std::string path = path_dir.File("path.gif");
  // The file has to be read before path_dir goes out of scope and takes the folder with it. A
  // failed write gives an empty string, which the callers can tell from any real file.
  const bool written = EncodeToFile("GIF", images, path, c.adjust);
  DestroyImageList(images);
  return written ? ReadBytes(path).text() : std::string();
}

void Ping(ImageInfo *info)
{
  info->ping = 1;
}

// Everything a decode tells: the error, and each frame's geometry, indexes
// and pixels; then the same for a ping of the bytes (frame attributes only).
std::uint64_t DecodeDigest(const std::string &bytes)
{
  // Both passes, the full decode and then the ping, feed the same hash, so a change in either one
  // changes the digest.
  std::uint64_t hash = kHashStart;
  for (const bool ping : {false, true})
  {
    // Declared inside the loop so that an error of the full decode does not carry over into the
    // ping.
    ScopedException exception;
    ImageListPtr images = Decode("GIF", bytes, exception.get(), ping ? Ping : nullptr);
    hash = HashValue(hash, static_cast<int>(exception.record.severity));
    const std::string reason = exception.reason();
    hash = Hash(hash, reason.data(), reason.size());
    // Records whether there is an image at all, which separates an error without frames from an
    // error that still returned some.
    hash = HashValue(hash, images != nullptr);
    for (const Image *image = images.get(); image != nullptr; image = image->next)
    {
      hash = HashValue(hash, image->columns);
      hash = HashValue(hash, image->rows);
      hash = HashValue(hash, image->page.x);
      hash = HashValue(hash, image->page.y);
      hash = HashValue(hash, image->colors);
      hash = HashValue(hash, static_cast<int>(image->matte));
      // A ping is compared by frame attributes alone, so its pixels are never requested.
      if (ping)
        continue;
      ScopedException ignored;
      for (unsigned long y = 0; y < image->rows; y++)
      {
        const PixelPacket *p =
            AcquireImagePixels(image, 0, static_cast<long>(y), image->columns, 1, ignored.get());
        // A row that cannot be read leaves a -1 in the hash and ends the frame, so even this
        // outcome is repeatable and compared.
        if (p == nullptr)
        {
          hash = HashValue(hash, -1);
          break;
        }
        hash = Hash(hash, p, image->columns * sizeof(PixelPacket));
        // GetIndexes names no row; it belongs to the row acquired just above, so the two calls
        // must stay in this order.
        hash = Hash(hash, GetIndexes(image), image->columns * sizeof(IndexPacket));
      }
    }
    images.reset();
  }
  return hash;
}

using byte_words::LE16;

// Codes drawn to reach the decoder's odd corners: clear codes, first codes
// that are no root, codes equal to or one past the next entry, end codes,
// tables left full. Widths follow the decoder's rule for each code size,
// the data are cut into sub-blocks of random lengths.
std::string HostileCodes(Random &random, int data_size, std::size_t codes)
{
  // Tracks the same state as a decoder. With data_size 2 the clear code is 4, the end code 5, the
  // first free entry 6, and codes start at 3 bits.
  const int clear = 1 << data_size;
  int available = clear + 2;
  int code_size = data_size + 1;
  int code_mask = (1 << code_size) - 1;
  bool first = true;
  std::string data;
  std::uint64_t accumulator = 0;
  int bits = 0;
  // Packs codes with the lowest bit first, as GIF does, and moves full bytes to data. With 3-bit
  // codes, 4 followed by 1 gives 4 + (1 << 3) = 12 with 6 bits pending.
  auto put = [&](int code)
  {
    // The mask keeps an oversized code from spilling into the bits of the next one; the code
    // written is then smaller than the one chosen.
    accumulator |= static_cast<std::uint64_t>(code & ((1 << code_size) - 1)) << bits;
    bits += code_size;
    while (bits >= 8)
    {
      data += static_cast<char>(accumulator & 0xff);
      accumulator >>= 8;
      bits -= 8;
    }
  };
  for (std::size_t i = 0; i < codes; i++)
  {
    // One draw decides the kind of code. Below 8 it is a clear code, and with a full table nine in
    // ten draws are, so some codes still follow while the table stays full. Draws of 8 and 9 give
    // the end code or available + 1, one past the next entry. A first code is no root in about
    // three of ten cases. Later codes are the entry just being defined, a root, or any value below
    // available.
    const unsigned r = random.Next(1000);
    int code;
    if (r < 8 || (available >= 4096 && r < 900))
      code = clear;
    else if (r < 10)
      code = clear + 1 + static_cast<int>(random.Next(2)) * (available - clear);
    else if (first)
      code = r < 300 ? clear + 2 : static_cast<int>(random.Next(static_cast<unsigned>(clear)));
    else if (r < 300)
      code = available;
    else if (r < 500)
      code = static_cast<int>(random.Next(static_cast<unsigned>(clear)));
    else
      code = static_cast<int>(random.Next(static_cast<unsigned>(available)));
    // An end code would stop the frame early, so three of four are replaced by 0. The extra draw
    // happens only when an end code was chosen.
    if (code == clear + 1 && random.Next(4) != 0)
      code = 0;
    put(code);
    // A clear code resets the table and width, but only after it was written at the old width.
    if (code == clear)
    {
      available = clear + 2;
      code_size = data_size + 1;
      code_mask = (1 << code_size) - 1;
      // The first code after a clear has no predecessor and so defines no entry; the flag keeps
      // available from advancing for it.
      first = true;
    }
    else if (first)
      first = false;
    else if (available < 4096)
    {
      available++;
      // Codes grow by one bit when the next entry no longer fits. With data_size 2, available
      // reaching 8 gives 8 & 7 == 0, so the width becomes 4 and the mask 7 + 8 = 15. At 4096 the
      // width stays as it is, since GIF codes have at most 12 bits.
      if ((available & code_mask) == 0 && available < 4096)
      {
        code_size++;
        code_mask += available;
      }
    }
  }
  // The last bits go out as a byte filled up with zeros.
  if (bits > 0)
    data += static_cast<char>(accumulator & 0xff);
  // Image data start with the code size byte, ahead of the sub-blocks.
  std::string blocks(1, static_cast<char>(data_size));
  for (std::size_t offset = 0; offset < data.size();)
  {
    // A sub-block holds 1 to 255 bytes, as its length must fit in one byte and zero would end the
    // data. Random lengths let codes straddle the block borders.
    const std::size_t n = std::min<std::size_t>(1 + random.Next(255), data.size() - offset);
    blocks += static_cast<char>(n);
    blocks += data.substr(offset, n);
    offset += n;
  }
  // The zero byte is the empty sub-block that ends the image data.
  return blocks + '\0';
}

// A file of two frames of hostile codes; colours past the global table's
// size when table_size is small, a transparent index in some.
std::string HostileFile(unsigned seed, int data_size)
{
  // One generator serves the whole file, including both code streams, so each draw here shifts
  // everything drawn after it.
  Random random(seed);
  const unsigned columns = 1 + random.Next(400), rows = 1 + random.Next(40);
  const int table_size = static_cast<int>(random.Next(8));
  std::string bytes = "GIF89a" + LE16(columns) + LE16(rows);
  // The high bit announces a global table and the low three bits give its size: 2 << table_size
  // entries, from 2 for 0 up to 256 for 7.
  bytes += static_cast<char>(0x80 | table_size);
  // Background index and aspect ratio, both zero.
  bytes += std::string(2, '\0');
  for (int i = 0; i < (2 << table_size); i++)
    bytes += std::string{static_cast<char>(i), static_cast<char>(i * 5), static_cast<char>(~i)};
  for (int frame = 0; frame < 2; frame++)
  {
    // Half of the frames on average get a graphic control extension with the transparency flag
    // set. The length 6 is passed because the literal contains zero bytes that would otherwise cut
    // it short. The transparent index is drawn below the size of the global table.
    if (random.Next(2) != 0)
      bytes += std::string("\x21\xF9\x04\x01\x00\x00", 6) +
               static_cast<char>(random.Next(1 << (table_size + 1))) + '\0';
    bytes += ',';
    // Each frame covers the whole screen from its corner and has no colour table of its own. The
    // flag 0x40, set for about one frame in four, marks it as interlaced.
    bytes += LE16(0) + LE16(0) + LE16(columns) + LE16(rows) +
             static_cast<char>(random.Next(4) == 0 ? 0x40 : 0);
    bytes += HostileCodes(random, data_size, 50 + random.Next(3000));
  }
  return bytes + ";";
}

std::string Hex(std::uint64_t value)
{
  // Room for "0x", sixteen digits and the closing zero.
  char text[19];
  std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Compares the digests with the recorded ones; prints the whole table when
// they differ, ready to record.
void ExpectDigests(const std::vector<std::uint64_t> &actual,
                   const std::vector<std::uint64_t> &recorded, const char *what)
{
  // The function that builds the table runs only when the comparison fails, because the message is
  // evaluated only then.
  EXPECT_EQ(actual, recorded) << [&]
  {
    std::string table = std::string(what) + ":\n";
    for (std::size_t i = 0; i < actual.size(); i++)
      table += "    " + Hex(actual[i]) + "ULL,\n";
    return table;
  }();
}
} // namespace

TEST(GIFCoding, EncoderBytesAreUnchanged)
{
  // One digest per entry of kEncodeCases, 18 in all, taken over the complete file. A deliberate
  // change of the writer's bytes means recording this table again, and the decoder's too, as that
  // test decodes the same files.
  const std::vector<std::uint64_t> recorded = {
      0x7c631af78ea4e025ULL, 0xc693348ebb2fe5f7ULL, 0x45773254fb7b5e5dULL, 0xaffcd361e10f90caULL,
      0x789727d0cfdfb224ULL, 0x773964b92a69485bULL, 0x2444754fe242f867ULL, 0x5400d35be5575ea1ULL,
      0x392e789ed30adedcULL, 0xf0230f09d8670835ULL, 0xb236776684a49d05ULL, 0x3caeab91d0d71069ULL,
      0xa88bcedcccf03f05ULL, 0x83aab03ecbfcc992ULL, 0x70d1b859e88f97b2ULL, 0xd756e0fb21cc68e8ULL,
      0xd9fbcc32d77c9eefULL, 0x9b8c71b320fb74cbULL,
  };
  std::vector<std::uint64_t> actual;
  for (const EncodeCase &c : kEncodeCases)
  {
    const std::string bytes = Encode(c);
    // Stops here when a write failed, since a digest of no bytes would only show up as an
    // unexplained difference.
    ASSERT_FALSE(bytes.empty()) << c.name;
    actual.push_back(Hash(kHashStart, bytes.data(), bytes.size()));
  }
  ExpectDigests(actual, recorded, "encoder");
}

TEST(GIFCoding, DecoderResultsAreUnchanged)
{
  // A case of up to 100000 pixels fills 14 places: the whole file, six cuts, the file without its
  // last three bytes, and six changed copies. The two larger cases fill one each, so there are 16
  // * 14 + 2 = 226 digests.
  const std::vector<std::uint64_t> recorded = {
      0x73d1ba805ea6dd9fULL, 0xaf469372a46fb32cULL, 0xaf469372a46fb32cULL, 0xaf469372a46fb32cULL,
      0xaf469372a46fb32cULL, 0xaf469372a46fb32cULL, 0xaf469372a46fb32cULL, 0x73d1ba805ea6dd9fULL,
      0xaf469372a46fb32cULL, 0xe47c6c79d23613c7ULL, 0x7e0cf0c20dac80c3ULL, 0x69f514af6e995e71ULL,
      0x900776e89ecbc145ULL, 0xaf469372a46fb32cULL, 0x573f4f5612d073ceULL, 0x8010672dbe98551fULL,
      0x8010672dbe98551fULL, 0x8010672dbe98551fULL, 0x8010672dbe98551fULL, 0x8010672dbe98551fULL,
      0x8010672dbe98551fULL, 0x573f4f5612d073ceULL, 0x0745d5e9291fd03eULL, 0x8010672dbe98551fULL,
      0x8010672dbe98551fULL, 0x849e8db7d227dbd4ULL, 0x8010672dbe98551fULL, 0x8010672dbe98551fULL,
      0x31b03ece69abcf71ULL, 0x09d46c8dd592793eULL, 0x09d46c8dd592793eULL, 0x09d46c8dd592793eULL,
      0x09d46c8dd592793eULL, 0x09d46c8dd592793eULL, 0x09d46c8dd592793eULL, 0x31b03ece69abcf71ULL,
      0x458eadf9be9c9459ULL, 0x09d46c8dd592793eULL, 0x09d46c8dd592793eULL, 0x09d46c8dd592793eULL,
      0x09d46c8dd592793eULL, 0x15b3b79c8ebad8ebULL, 0xa63defc60c4eed42ULL, 0x126bd72f2e209155ULL,
      0x126bd72f2e209155ULL, 0x126bd72f2e209155ULL, 0x126bd72f2e209155ULL, 0xa63defc60c4eed42ULL,
      0x126bd72f2e209155ULL, 0xa63defc60c4eed42ULL, 0xa63defc60c4eed42ULL, 0xa63defc60c4eed42ULL,
      0xa63defc60c4eed42ULL, 0xa63defc60c4eed42ULL, 0xa63defc60c4eed42ULL, 0xa63defc60c4eed42ULL,
      0xe3cfa66d20ac641aULL, 0x38aa0a1358b138baULL, 0x38aa0a1358b138baULL, 0x38aa0a1358b138baULL,
      0x38aa0a1358b138baULL, 0x38aa0a1358b138baULL, 0x38aa0a1358b138baULL, 0xe3cfa66d20ac641aULL,
      0xf89b870ee9759d08ULL, 0xe5b7a5f053628e9aULL, 0x38aa0a1358b138baULL, 0x38aa0a1358b138baULL,
      0x38aa0a1358b138baULL, 0x38aa0a1358b138baULL, 0x1f8a50f82018982aULL, 0x9a10430bd984f90fULL,
      0x9a10430bd984f90fULL, 0x9a10430bd984f90fULL, 0x9a10430bd984f90fULL, 0x9a10430bd984f90fULL,
      0x9a10430bd984f90fULL, 0x1f8a50f82018982aULL, 0x65e57d21c81b27fcULL, 0x55addbc6afea4c2cULL,
      0x9a10430bd984f90fULL, 0xd29046608b248072ULL, 0x3e19f4b7ab778184ULL, 0x0d00822e0a932d9aULL,
      0xa50a299ef4bd91efULL, 0x7f7ada99d36f3c2eULL, 0xe9ef80890fa658a7ULL, 0xe9ef80890fa658a7ULL,
      0xa2b5cfcc9c5c138dULL, 0xa2b5cfcc9c5c138dULL, 0xb652f9891f75bf25ULL, 0xb652f9891f75bf25ULL,
      0x7f7ada99d36f3c2eULL, 0x7f7ada99d36f3c2eULL, 0x7f7ada99d36f3c2eULL, 0x7f7ada99d36f3c2eULL,
      0x7f7ada99d36f3c2eULL, 0x7f7ada99d36f3c2eULL, 0x7f7ada99d36f3c2eULL, 0x9d3973debe0c76e6ULL,
      0xa2b5cfcc9c5c138dULL, 0xa2b5cfcc9c5c138dULL, 0xa2b5cfcc9c5c138dULL, 0xa2b5cfcc9c5c138dULL,
      0xa2b5cfcc9c5c138dULL, 0xa2b5cfcc9c5c138dULL, 0x9d3973debe0c76e6ULL, 0xa2b5cfcc9c5c138dULL,
      0x9d3973debe0c76e6ULL, 0x8fcad210ce2aa24eULL, 0xa2b5cfcc9c5c138dULL, 0x1b3fba73a703ae24ULL,
      0x585db985aa863982ULL, 0xd39173c917dbbae0ULL, 0xc87b666475b32825ULL, 0xc87b666475b32825ULL,
      0xc87b666475b32825ULL, 0xc87b666475b32825ULL, 0xc87b666475b32825ULL, 0xc87b666475b32825ULL,
      0xd39173c917dbbae0ULL, 0x430ff09eba81f2aeULL, 0xe550760fe7e17b28ULL, 0x045c77ae1fd3255eULL,
      0xc87b666475b32825ULL, 0xb1e24f4f64f3e78cULL, 0x5df9f917eb05b9e4ULL, 0x931effae17487549ULL,
      0x432f22367501c2f0ULL, 0xa2b5cfcc9c5c138dULL, 0x432f22367501c2f0ULL, 0x432f22367501c2f0ULL,
      0x432f22367501c2f0ULL, 0x432f22367501c2f0ULL, 0x931effae17487549ULL, 0x432f22367501c2f0ULL,
      0xfb2fc43d0127d2d3ULL, 0x432f22367501c2f0ULL, 0x432f22367501c2f0ULL, 0xe5c01601d5a5e071ULL,
      0x432f22367501c2f0ULL, 0x72e3f1584d3a7455ULL, 0xcdd1ed967443c21aULL, 0x4bcfdeb97faa6a8eULL,
      0x4bcfdeb97faa6a8eULL, 0x4bcfdeb97faa6a8eULL, 0xa2b5cfcc9c5c138dULL, 0xa2b5cfcc9c5c138dULL,
      0xb652f9891f75bf25ULL, 0xcdd1ed967443c21aULL, 0xcdd1ed967443c21aULL, 0xcdd1ed967443c21aULL,
      0xcdd1ed967443c21aULL, 0xcdd1ed967443c21aULL, 0xcdd1ed967443c21aULL, 0xcdd1ed967443c21aULL,
      0x73d1ba805ea6dd9fULL, 0xaf469372a46fb32cULL, 0xaf469372a46fb32cULL, 0xaf469372a46fb32cULL,
      0xaf469372a46fb32cULL, 0xaf469372a46fb32cULL, 0xaf469372a46fb32cULL, 0x73d1ba805ea6dd9fULL,
      0x0b51f4b4eaa45dbfULL, 0xaf469372a46fb32cULL, 0xaf469372a46fb32cULL, 0xaf469372a46fb32cULL,
      0x3aa5054a436e5ad9ULL, 0xaf469372a46fb32cULL, 0x5279117ccd1a0b0fULL, 0x08b916b07898568aULL,
      0x08b916b07898568aULL, 0x08b916b07898568aULL, 0x08b916b07898568aULL, 0x08b916b07898568aULL,
      0x08b916b07898568aULL, 0x5279117ccd1a0b0fULL, 0x617793b6b105ebc9ULL, 0xe1bb1236dfbbd04fULL,
      0x76ad86be890a0a23ULL, 0x0fec2128520f3c95ULL, 0x08b916b07898568aULL, 0x08b916b07898568aULL,
      0x8a378a183446c6c8ULL, 0xe9ef80890fa658a7ULL, 0xa2b5cfcc9c5c138dULL, 0x140c68e3a52df43eULL,
      0xa2b5cfcc9c5c138dULL, 0x140c68e3a52df43eULL, 0x140c68e3a52df43eULL, 0x8a378a183446c6c8ULL,
      0x8a378a183446c6c8ULL, 0x8a378a183446c6c8ULL, 0x8a378a183446c6c8ULL, 0x8a378a183446c6c8ULL,
      0x8a378a183446c6c8ULL, 0x8a378a183446c6c8ULL, 0x08c8c05efbf28ce9ULL, 0x1a98516121bddef9ULL,
      0x899761fdd0cbbcbcULL, 0x1a98516121bddef9ULL, 0x899761fdd0cbbcbcULL, 0x899761fdd0cbbcbcULL,
      0x1a98516121bddef9ULL, 0x08c8c05efbf28ce9ULL, 0x1a98516121bddef9ULL, 0x09e29cecb3e145e1ULL,
      0x1a98516121bddef9ULL, 0x1a98516121bddef9ULL, 0x1a98516121bddef9ULL, 0xb15042797ce77981ULL,
      0x3fdd60af911d205cULL, 0x3fdd60af911d205cULL, 0x3fdd60af911d205cULL, 0x3fdd60af911d205cULL,
      0x3fdd60af911d205cULL, 0x3fdd60af911d205cULL, 0x3fdd60af911d205cULL, 0x3fdd60af911d205cULL,
      0x3fdd60af911d205cULL, 0x3fdd60af911d205cULL, 0x3fdd60af911d205cULL, 0x3fdd60af911d205cULL,
      0x3fdd60af911d205cULL, 0x3fdd60af911d205cULL,
  };
  std::vector<std::uint64_t> actual;
  for (const EncodeCase &c : kEncodeCases)
  {
    const std::string bytes = Encode(c);
    actual.push_back(DecodeDigest(bytes));
    // The largest images are decoded whole only, to keep the test quick.
    if (c.columns * c.rows > 100000)
      continue;
    // Cuts anywhere, from the header to the last data block.
    Random random(bytes.size());
    for (int i = 0; i < 6; i++)
      actual.push_back(DecodeDigest(bytes.substr(0, random.Next(bytes.size()))));
    // A fixed cut at the very end, trailer included, which the random cuts above would seldom hit.
    actual.push_back(DecodeDigest(bytes.substr(0, bytes.size() - 3)));
    // Bytes changed past the global table: codes, counts, introducers.
    const std::size_t start = std::min<std::size_t>(bytes.size() - 1, 13 + 3 * 256);
    for (int i = 0; i < 6; i++)
    {
      std::string changed = bytes;
      // The bound is drawn again on each pass. The first pass is certain, as k is 0, and a fourth
      // is impossible, as the draw is at most 2, so one to three bytes are replaced.
      for (unsigned k = 0; k <= random.Next(3); k++)
      {
        const std::size_t at = start + random.Next(static_cast<unsigned>(bytes.size() - start));
        changed[at] = static_cast<char>(random.Next(256));
      }
      actual.push_back(DecodeDigest(changed));
    }
  }
  ExpectDigests(actual, recorded, "decoder");
}

TEST(GIFCoding, HostileCodeStreamsDecodeAsRecorded)
{
  const std::vector<std::uint64_t> recorded = {
      0xd4213bbaff3c4e04ULL, 0xd3f96bfd9fadaca9ULL, 0x8a143eab01aee838ULL, 0xce0854d79e8f8a38ULL,
      0x91469c1af7647db8ULL, 0xa29c34d4bcc071b8ULL, 0x57204baa39ad6c39ULL, 0x952e6ecd93ce8538ULL,
      0xc0faab74c754db09ULL, 0x8fa4e2b5fb6217e8ULL, 0x069f84f5ff032b38ULL, 0xe43bc5ff9da9f7d8ULL,
      0x132c45be799d2f28ULL, 0x10f3a1b03eaf5d49ULL, 0xffc70db3d91c4798ULL, 0x69442ab21c1b61adULL,
      0x050a5e52c2b7bed8ULL, 0x86e7a67aba8c27f8ULL, 0x5485b11a3c8aaa78ULL, 0x288d66d0f6d57958ULL,
      0x67e5f687df1b33f8ULL, 0xde70bd192abee918ULL, 0x61a0d8fccf3f16a5ULL, 0x2e9d0080dfe28b29ULL,
      0xcd5fc9a87dd9a498ULL, 0x3551cb4839705b74ULL, 0xe7abcc8161c2eb18ULL, 0x8f0515390757acd8ULL,
      0x64191f9965d74769ULL, 0x250414b3e77dff29ULL, 0x184cd193175626f8ULL, 0x012c7b69df1deec0ULL,
      0x58b07ab509d3c6f8ULL, 0x65be8204576e4878ULL, 0x710afb3b58e050f8ULL, 0xf9eebc7854352438ULL,
      0x182df54f2eb1d698ULL, 0x373adfc23a265f58ULL, 0x741f58b783c27923ULL, 0xa1ca69316ce45a58ULL,
      0xa7c28156264405e8ULL, 0x6f82db3fbb4dc9acULL, 0x07d648f213ecbf69ULL, 0x5aae34e697702189ULL,
      0xf2b71e6c63fc8908ULL, 0x176ad45c1ed4c2f8ULL, 0x07fdc03bf8863218ULL, 0x0f1e15a2bda8490cULL,
      0x22f36c628e8bd438ULL, 0x869f57b7cc2a39f8ULL, 0x0eb7f4d0ab239b74ULL, 0xdfdfe1fd03bbc418ULL,
      0xd88ea9ed20bb8539ULL, 0x839cf7a653ca7bd0ULL, 0x5ac36970714f4e91ULL, 0x8ba2d88fc2b73078ULL,
      0xaa874087cce02ee3ULL, 0x9e1dff620a9edff7ULL, 0x10d50e8089af5c98ULL, 0x7b7bc7ee32e1ea57ULL,
      0x40b8c54b0cda5c3bULL, 0x83f1843593bf9ec9ULL, 0xf581b0494f349d00ULL, 0x2d8aa795be51a46dULL,
      0x1470ca8df96b7938ULL, 0xd830e2602cfa26f0ULL, 0x495bfe66b72c0e84ULL, 0xea43a364aa9944d8ULL,
      0x7370c1897b24a9a9ULL, 0x1686bd441af237c9ULL, 0x3dbc4382cab98418ULL, 0x1e8e52613c36c618ULL,
      0x6658779a45a79128ULL, 0x06c10b3cf9e9093cULL, 0x40abe7b38b45a0e9ULL, 0x68894835228f0bfdULL,
      0xcaa0b2316700a256ULL, 0xd6b7cf0458c2b27cULL, 0x78dfff6fbdd35618ULL, 0x49ed54185f3b7518ULL,
      0x6a3df898ed0024d8ULL, 0x25fa3a34291e13acULL, 0xc8d36087021f4018ULL, 0x53587e398de7efb8ULL,
      0x8e2782a7af39a3fcULL, 0xf39de869cb2e34f8ULL, 0x9e962cd5a3ae8418ULL, 0x1a95526c6445e7a8ULL,
      0x8f030906e8aed229ULL, 0x0c2663c0c736727dULL, 0x07ae1b829ca780e9ULL, 0x778cf3077e93e358ULL,
      0x82d7c2e5dc6e2f8cULL, 0xed4199c9a3a051b8ULL, 0x3a01147b398547c8ULL, 0x8e50d471dc047589ULL,
      0x2068c77a68c1f6a9ULL, 0x0f0b65b26f294499ULL, 0x6a470e30579ba158ULL, 0xa43b68ea196a0958ULL,
      0x9382707bec293934ULL, 0x5c56d5eac333d798ULL, 0x6f9f938f11e91338ULL, 0x1aeaa1dd54d24b10ULL,
      0xfa6d1ac1680eaa78ULL, 0xe5baea7b66851138ULL, 0xab640e29345cdd74ULL, 0x6b638adbcbb42cd0ULL,
  };
  std::vector<std::uint64_t> actual;
  // Nine code sizes with twelve seeds each give 108 digests in this order. Multiplying the seed by
  // 16 leaves room for data_size, which is at most 8, so no two files share a generator seed. Size
  // 0 is below what GIF allows and is included to pin the decoder's answer to it.
  for (int data_size = 0; data_size <= 8; data_size++)
    for (unsigned seed = 0; seed < 12; seed++)
      actual.push_back(
          DecodeDigest(HostileFile(seed * 16 + static_cast<unsigned>(data_size), data_size)));
  ExpectDigests(actual, recorded, "hostile");
}

// Pillow reads the files the writer makes, pixel for pixel.
TEST(GIFCoding, PillowReadsWhatWeWrite)
{
  if (!HavePillow())
    GTEST_SKIP() << "Pillow is not installed";
  for (const EncodeCase &c : kEncodeCases)
  {
    // A few shapes: each check starts Python.
    const std::string name = c.name;
    // The chosen cases cover long codes, a two-colour image, a row wider than 4096, interlacing
    // and uncompressed output, with a single frame each.
    if (name != "random 256" && name != "two colours runs" && name != "4097 wide" &&
        name != "interlaced" && name != "uncompressed")
      continue;
    SCOPED_TRACE(c.name);
    const std::string bytes = Encode(c);
    TempDir path_dir;
    const std::string path = path_dir.File("path.gif");
    WriteBytes(path, bytes);
    ScopedException exception;
    ImageListPtr image = Decode("GIF", InFile(path), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    // Compares two independent decodes of the same file, so an error shared by our writer and
    // reader, which the digests would accept, shows up here.
    EXPECT_EQ(PillowRGBA(path), OurRGBA(image.get()));
  }
}
