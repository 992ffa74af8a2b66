// The coder modules' registrations: which formats carry a magic test, and
// what each test accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "coders/coders.h"
#include "quarle/format.h"
#include "quarle/module.h"

using namespace std::string_literals;

namespace
{
class CoderMagic : public ::testing::Test
{
protected:
  void SetUp() override { InitializeExceptionInfo(&exception); }
  void TearDown() override { DestroyExceptionInfo(&exception); }

  // Asks the magic test of tag about exactly size bytes (a heap block of that
  // size, so that a read past it is caught): zeros with text at offset.
  bool Accepts(const char *tag, const std::string &text, std::size_t offset, std::size_t size)
  {
    const QuarleInfo *info = GetQuarleInfo(tag, &exception);
    if (info == nullptr || info->magic == nullptr)
    {
      ADD_FAILURE() << tag << " has no magic test";
      return false;
    }
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size == 0 ? 1 : size]());
    if (offset < size)
      std::memcpy(bytes.get() + offset, text.data(), std::min(text.size(), size - offset));
    return info->magic(bytes.get(), size);
  }

  ExceptionInfo exception;
};

TEST_F(CoderMagic, ExactlyTheseFormatsHaveAMagicTest)
{
  const std::set<std::string> expected = {
      "AVI",   "BMP",  "BMP2", "BMP3", "DCM",   "DIB",  "DPX",  "EMF",   "WMFWIN32", "EPT",
      "FAX",   "G3",   "FITS", "GIF",  "GIF87", "HTM",  "HTML", "SHTML", "JPEG",     "JP2",
      "JPC",   "PGX",  "QIFF", "QPC",  "MPEG",  "MPG",  "M2V",  "QVG",   "PCD",      "PCL",
      "DCX",   "PCX",  "PDB",  "PDF",  "PCT",   "PICT", "MNG",  "PNG",   "PNG8",     "PNG24",
      "PNG32", "JNG",  "PNM",  "EPI",  "EPS",   "EPSF", "EPSI", "PS",    "PSD",      "PWP",
      "RLE",   "SCT",  "SFW",  "SGI",  "RAS",   "SVG",  "TIFF", "TTF",   "PFA",      "PFB",
      "VICAR", "VIFF", "WPG",  "XBM",  "XCF",   "XPM",  "XWD"};
  std::set<std::string> found;
  for (const QuarleInfo *p = GetQuarleInfo("*", &exception); p != nullptr; p = p->next)
    if (p->magic != nullptr)
      found.insert(p->tag);
  EXPECT_EQ(found, expected);
}

// Each row: a format, a signature at an offset, and the fewest bytes the test
// needs. With that many bytes it accepts; with one byte less it refuses.
TEST_F(CoderMagic, SignaturesAndTheLengthEachTestNeeds)
{
  struct Row
  {
    const char *tag;
    std::string signature;
    std::size_t offset, needed;
  };
  const Row rows[] = {
      {"AVI", "RIFF", 0, 4},
      {"BMP", "BM", 0, 2},
      {"BMP3", "cp", 0, 2},
      {"DCM", "dicm", 128, 132},
      {"DIB", "\x28\x00"s, 0, 2},
      {"DPX", "XPDS", 0, 4},
      {"EMF", " EMF\x00\x00\x01\x00"s, 40, 48},
      {"WMFWIN32", "\xd7\xcd\xc6\x9a", 0, 4},
      {"WMFWIN32", "\x01\x00\x09\x00"s, 0, 4},
      {"EPT", "\xc5\xd0\xd3\xc6", 0, 4},
      {"FAX", "dFaX", 0, 4},
      {"FITS", "it0", 0, 6},
      {"FITS", "SIMPLE", 0, 6},
      {"GIF", "gif8", 0, 4},
      {"HTML", "<HTML", 0, 5},
      {"JPEG", "\xff\xd8\xff", 0, 3},
      {"JP2", "jP  \r", 4, 9},
      {"PGX", "PG ", 0, 3},
      {"QIFF", "ID=PICTORVANE", 0, 13},
      {"QPC", "id=quarlecache", 0, 14},
      {"MPEG", "\x00\x00\x01\xb3"s, 0, 4},
      {"QVG", "PUSH Graphic-Context", 0, 20},
      {"PCD", "pcd_", 2048, 2052},
      {"PCL",
       "\x1b"
       "E\x1b",
       0, 4},
      {"DCX", "\xb1\x68\xde\x3a", 0, 4},
      {"PCX", "\x0a\x05", 0, 2},
      {"PDB", "vIMGView", 60, 68},
      {"PDB", "BMPF", 60, 68},
      {"PDF", "%pdf-", 0, 5},
      {"PICT", "\x00\x11\x02\xff\x0c\x00"s, 522, 528},
      {"PNG24", "\x89PNG\r\n\x1a\n", 0, 8},
      {"MNG", "\x8aMNG\r\n\x1a\n", 0, 8},
      {"JNG", "\x8bJNG\r\n\x1a\n", 0, 8},
      {"PNM", "P4", 0, 2},
      {"PS", "%!", 0, 4},
      {"EPS", "\x04%!", 0, 4},
      {"EPSI", "\xc5\xd0\xd3\xc6", 0, 4},
      {"PSD", "8bps", 0, 4},
      {"PWP", "sfw95", 0, 5},
      {"RLE", "\x52\xcc", 0, 2},
      {"SCT", "ct", 0, 2},
      {"SFW", "Sfw94", 0, 5},
      {"SGI", "\x01\xda", 0, 2},
      {"RAS", "\x59\xa6\x6a\x95", 0, 4},
      {"SVG", "<?XML", 0, 5},
      {"TIFF", "MM\x00*"s, 0, 4},
      {"TIFF", "II*\x00"s, 0, 4},
      {"TIFF", "MM\x00+"s, 0, 4},
      {"TIFF", "II+\x00"s, 0, 4},
      {"TTF", "\x00\x01\x00\x00\x00"s, 0, 5},
      {"PFB", "%!ps-adobefont-1.0", 0, 14},
      {"VICAR", "lblsize", 0, 7},
      {"VICAR", "NJPL1I", 0, 7},
      {"VIFF", "\xab\x01", 0, 2},
      {"WPG", "\xffWPC", 0, 4},
      {"XBM", "#define", 0, 7},
      {"XCF", "GIMP XCF", 0, 8},
      {"XPM", "/* xpm */", 0, 9},
      {"XWD", "\x00\x00\x00\x64\x07\x00\x00\x00"s, 0, 8},
      {"XWD", "\x00\x00\x00\x64\x00\x00\x00\x07"s, 0, 8},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(std::string(row.tag) + " needs " + std::to_string(row.needed));
    EXPECT_TRUE(Accepts(row.tag, row.signature, row.offset, row.needed));
    EXPECT_TRUE(Accepts(row.tag, row.signature, row.offset, 4106));
    EXPECT_FALSE(Accepts(row.tag, row.signature, row.offset, row.needed - 1));
  }
}

TEST_F(CoderMagic, NearMissesAreRefused)
{
  struct Row
  {
    const char *tag;
    std::string bytes;
  };
  const Row rows[] = {
      {"XBM", "#DEFINE"},                           // compared with regard to case
      {"AVI", "riff"},                              // likewise
      {"PNG", "\x89PNG\r\n\x1a\x0b"},               // last signature byte wrong
      {"MNG", "\x89PNG\r\n\x1a\n"},                 // a PNG is not an MNG
      {"PNM", "PX"},                                // no variant digit
      {"XWD", "\x00\x01\x00\x64\x07\x00\x00\x00"s}, // header size too large
      {"SVG", "?xml "},                             // the declaration starts with "<"
      {"TIFF", "II,\x00"s},                         // no TIFF version 44
      {"TIFF", "MM+\x00"s},                         // a version in the other byte order
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.tag);
    EXPECT_FALSE(Accepts(row.tag, row.bytes, 0, 4106));
  }
}
} // namespace
