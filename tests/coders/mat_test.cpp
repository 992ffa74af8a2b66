// MATLAB reader: double, 8-bit and 16-bit matrices shown as they are laid
// out, complex tints, names and hostile headers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/common/coder_fixtures.h"
#include "quarle/quarle.h"
#include "tests/common/byte_words.h"

using namespace coder_fixtures;

namespace
{
using byte_words::PutLE32;

struct Matrix
{
  std::uint32_t rows, columns;
  std::uint32_t type = 9; // 2 uint8, 4 uint16, 9 double
  std::uint32_t flags = 6;
  std::vector<double> real, imaginary; // column by column
  std::string name = "A";              // small element up to 4 bytes
  std::uint32_t dimensions_size = 8;
  const char *endian = "IM";
};

Bytes Encode(const Matrix &m)
{
  Bytes b(128, ' ');
  std::memcpy(b.data(), "MATLAB 5.0 MAT-file", 19);
  b[124] = 0;
  b[125] = 1;
  b[126] = static_cast<unsigned char>(m.endian[0]);
  b[127] = static_cast<unsigned char>(m.endian[1]);
  PutLE32(b, 14);
  PutLE32(b, 0); // size
  PutLE32(b, 6); // array flags tag
  PutLE32(b, 8);
  PutLE32(b, m.flags);
  PutLE32(b, 0);
  PutLE32(b, 5); // dimensions tag
  PutLE32(b, m.dimensions_size);
  PutLE32(b, m.rows);
  PutLE32(b, m.columns);
  if (m.name.size() <= 4)
  {
    PutLE32(b, 1 | static_cast<std::uint32_t>(m.name.size()) << 16);
    Bytes name(4, 0);
    std::memcpy(name.data(), m.name.data(), m.name.size());
    b.insert(b.end(), name.begin(), name.end());
  }
  else
  {
    PutLE32(b, 1);
    PutLE32(b, static_cast<std::uint32_t>(m.name.size()));
    Bytes name((m.name.size() + 7) / 8 * 8, 0);
    std::memcpy(name.data(), m.name.data(), m.name.size());
    b.insert(b.end(), name.begin(), name.end());
  }
  auto part = [&](const std::vector<double> &values)
  {
    const unsigned size = m.type == 2 ? 1 : m.type == 4 ? 2 : m.type == 9 ? 8 : 4;
    PutLE32(b, m.type);
    PutLE32(b, static_cast<std::uint32_t>(values.size() * size));
    for (double v : values)
    {
      if (m.type == 9)
      {
        unsigned char raw[8];
        std::memcpy(raw, &v, 8);
        b.insert(b.end(), raw, raw + 8);
      }
      else
        for (unsigned i = 0; i < size; i++)
          b.push_back(static_cast<unsigned char>(static_cast<unsigned>(v) >> (8 * i)));
    }
  };
  part(m.real);
  // The imaginary part is a data element of its own, tag and size included.
  if (!m.imaginary.empty())
    part(m.imaginary);
  return b;
}

Bytes Reds(Image *image)
{
  Bytes samples = Samples(image), reds;
  for (std::size_t i = 0; i < samples.size(); i += 3)
    reds.push_back(samples[i]);
  return reds;
}

TEST(MATReader, MatricesShowAsLaidOut)
{
  struct Case
  {
    const char *name;
    Matrix matrix;
    unsigned long columns, rows;
    Bytes reds;
  } cases[] = {
      // [1 2 3; 4 5 6] stored column by column.
      {"double 2x3", {2, 3, 9, 6, {1, 4, 2, 5, 3, 6}, {}}, 3, 2, {0, 51, 102, 153, 204, 255}},
      {"constant 7", {2, 2, 9, 6, {7, 7, 7, 7}, {}}, 2, 2, {0, 0, 0, 0}},
      {"NaN and infinity read as 0",
       {1,
        4,
        9,
        6,
        {std::numeric_limits<double>::quiet_NaN(), 0, 10, -std::numeric_limits<double>::infinity()},
        {}},
       4,
       1,
       {0, 0, 255, 0}},
      {"16-bit", {1, 2, 4, 6, {65535, 257 * 9}, {}}, 2, 1, {255, 9}},
      {"long name", {1, 2, 9, 6, {0, 1}, {}, "a_longer_name"}, 2, 1, {0, 255}},
      {"8-character name", {1, 2, 9, 6, {0, 1}, {}, "abcdefgh"}, 2, 1, {0, 255}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ScopedException exception;
    ImageListPtr image = Decode("MAT", Encode(c.matrix), exception.get());
    ASSERT_NE(image, nullptr) << exception.reason();
    EXPECT_EQ(image->columns, c.columns);
    EXPECT_EQ(image->rows, c.rows);
    EXPECT_EQ(Reds(image.get()), c.reds);
    EXPECT_EQ(exception.reason(), "");
  }
  // 8-bit data: a 4x4 matrix of 0..15 gives indexes equal to the values.
  Matrix bytes{4, 4, 2, 6, {}, {}};
  for (int i = 0; i < 16; i++)
    bytes.real.push_back(i);
  ScopedException exception;
  ImageListPtr image = Decode("MAT", Encode(bytes), exception.get());
  ASSERT_NE(image, nullptr) << exception.reason();
  EXPECT_EQ(image->storage_class, PseudoClass);
  const PixelPacket *p = AcquireImagePixels(image.get(), 0, 1, 4, 1, exception.get());
  ASSERT_NE(p, nullptr);
  const IndexPacket *indexes = GetIndexes(image.get());
  ASSERT_NE(indexes, nullptr);
  // Row 1 is the matrix's second row: elements 1, 5, 9, 13.
  EXPECT_EQ(indexes[0], 1);
  EXPECT_EQ(indexes[3], 13);
  EXPECT_EQ(p[2].red, 9);
}

TEST(MATReader, ComplexTints)
{
  Matrix plain{1, 3, 9, 6, {0, 1, 2}, {}};
  Matrix zero = plain;
  zero.flags = 0x806;
  zero.imaginary = {0, 0, 0};
  ScopedException exception;
  ImageListPtr a = Decode("MAT", Encode(plain), exception.get());
  ImageListPtr b = Decode("MAT", Encode(zero), exception.get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr) << exception.reason();
  EXPECT_EQ(Samples(a.get()), Samples(b.get()));
  // A positive imaginary part pushes red up and takes green and blue down.
  Matrix tinted = zero;
  tinted.imaginary = {0, 2, 0};
  ImageListPtr c = Decode("MAT", Encode(tinted), exception.get());
  ASSERT_NE(c, nullptr) << exception.reason();
  // Gray 127 and the largest imaginary value: f = 128, red 127 + 128; green
  // is not below 64, so blue and green become 127 - 64.
  EXPECT_EQ(Samples(c.get()), (Bytes{0, 0, 0, 255, 63, 63, 255, 255, 255}));
}

// Complex matrices as scipy.io.savemat writes them: each part its own data
// element. The tints follow the imaginary element at the same place.
TEST(MATReader, ComplexMatricesWrittenByScipy)
{
  TempDir dir;
  const std::string tinted = dir.File("tinted.mat"), zero = dir.File("zero.mat"),
                    plain = dir.File("plain.mat");
  if (!RunTool("/usr/bin/python3 -c 'import numpy as np, scipy.io as sio\n"
               "r = np.array([[1., 2, 3], [4, 5, 6]])\n"
               "sio.savemat(\"" +
               tinted +
               "\", {\"a\": r + 1j * np.array([[0., 2, 0], [-1, 0, 0]])})\n"
               "sio.savemat(\"" +
               zero +
               "\", {\"a\": r + 0j})\n"
               "sio.savemat(\"" +
               plain + "\", {\"a\": r})'"))
    GTEST_SKIP() << "scipy is not installed";
  auto read = [](const std::string &path)
  {
    ScopedException exception;
    ImageListPtr image = Decode("MAT", ReadBytes(path), exception.get());
    EXPECT_NE(image, nullptr) << exception.reason();
    return image == nullptr ? Bytes() : Samples(image.get());
  };
  // Grays 0 51 102 / 153 204 255. Imaginary 2, the largest, on gray 51:
  // f = 204, red 255, green below 102 so green and blue 0. Imaginary -1 on
  // gray 153: f = -51, blue 102, red and green 153 + 25.
  EXPECT_EQ(read(tinted), (Bytes{0, 0, 0, 255, 0, 0, 102, 102, 102, 178, 178, 102, 204, 204, 204,
                                 255, 255, 255}));
  const Bytes real = read(plain);
  EXPECT_EQ(real, (Bytes{0, 0, 0, 51, 51, 51, 102, 102, 102, 153, 153, 153, 204, 204, 204, 255, 255,
                         255}));
  EXPECT_EQ(read(zero), real);
}

TEST(MATReader, HostileFilesFailCleanly)
{
  Matrix good{2, 2, 9, 6, {1, 2, 3, 4}, {}};
  const Bytes file = Encode(good);
  auto text = [](const Bytes &b) { return std::string(b.begin(), b.end()); };
  auto with = [&](void (*change)(Matrix &)) -> std::string
  {
    Matrix m = good;
    change(m);
    return text(Encode(m));
  };
  // The encoding of a matrix with the byte at offset set to value.
  auto patched = [&](Bytes b, std::size_t offset, unsigned char value)
  {
    b[offset] = value;
    return text(b);
  };
  Matrix complex = good;
  complex.flags = 0x806;
  complex.imaginary = {0, 0, 0, 0};
  const Bytes complex_file = Encode(complex);
  const HostileInput cases[] = {
      {"big-endian mark", with([](Matrix &m) { m.endian = "MI"; }), "NotAMATLABImageFile"},
      {"lower-case text", patched(file, 0, 'm'), "NotAMATLABImageFile"},
      {"cut in the text", text(file).substr(0, 100), "NotAMATLABImageFile"},
      {"cut at the flags", text(file).substr(0, 146), "NotAMATLABImageFile"},
      {"cut at the dimensions", text(file).substr(0, 162), "NotAMATLABImageFile"},
      {"cut at the name", text(file).substr(0, 170), "NotAMATLABImageFile"},
      {"cut at the type", text(file).substr(0, 178), "NotAMATLABImageFile"},
      {"cut in the data", text(file).substr(0, file.size() - 3), "InsufficientImageDataInFile"},
      {"flags 7", with([](Matrix &m) { m.flags = 7; }), "NotAMATLABImageFile"},
      {"name of small size 6", patched(file, 170, 6), "NotAMATLABImageFile"},
      {"long name past the end",
       [&]
       {
         Bytes b = file;
         b.resize(168);
         PutLE32(b, 1);
         PutLE32(b, 0xfffffff0);
         return text(b);
       }(),
       "NotAMATLABImageFile"},
      {"three dimensions", with([](Matrix &m) { m.dimensions_size = 12; }),
       "MultidimensionalMatricesAreNotSupported"},
      {"int32 cells", with([](Matrix &m) { m.type = 5; }), "UnsupportedCellTypeInTheMatrix"},
      {"complex bytes",
       with(
           [](Matrix &m) {
             m.type = 2, m.flags = 0x806, m.imaginary = {0, 0, 0, 0};
           }),
       "UnsupportedCellTypeInTheMatrix"},
      {"zero columns", with([](Matrix &m) { m.columns = 0, m.real.clear(); }),
       "NotAMATLABImageFile"},
      {"huge, tiny data", with([](Matrix &m) { m.columns = m.rows = 0x7fffffff; }),
       "InsufficientImageDataInFile"},
      {"complex without its imaginary part", with([](Matrix &m) { m.flags = 0x806; }),
       "InsufficientImageDataInFile"},
      {"imaginary part of bytes", patched(complex_file, complex_file.size() - 40, 2),
       "UnsupportedCellTypeInTheMatrix"},
      {"imaginary part shorter than the real one",
       patched(complex_file, complex_file.size() - 36, 24), "NotAMATLABImageFile"},
  };
  ExpectHostileInputsFail([](const ImageInfo *info, ExceptionInfo *exception) -> Image *
                          { return GetQuarleInfo("MAT", exception)->decoder(info, exception); },
                          "MAT", cases);
}

// The real and imaginary elements (2.6 MB) are held whole beside the pixel
// cache (640 KB) and count as working memory, read from a plain file or from
// the decompressed copy of a bzip2 file.
TEST(MATReader, ElementsCountAsWorkingMemory)
{
  // The element's length field is not read: the zeros appended make the data.
  Bytes file = Encode(Matrix{400, 400, 9, 0x806, {}, {}});
  file.resize(file.size() + 400 * 400 * 16, 0);
  TempDir dir;
  const std::string plain = dir.File("big.mat");
  WriteBytes(plain, file);
  const std::vector<std::string> names = CompressedCopies(plain, {"bzip2"});
  ScopedResourceLimit memory(MemoryResource, 1);
  ScopedResourceLimit disk(DiskResource, 64);
  ScopedWorkingMemoryLeft left(1 << 20);
  for (const std::string &name : names)
  {
    SCOPED_TRACE(name);
    ScopedException exception;
    ImageListPtr image = ReadNamed(name, exception.get());
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(exception.reason(), "MemoryAllocationFailed");
    EXPECT_EQ(exception.record.severity, ResourceLimitError);
  }
}
} // namespace
