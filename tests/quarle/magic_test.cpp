// Magic signatures: the built-in table, offsets, escapes, includes, the
// move-to-front order and the listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarle/magic.h"
#include "tests/common/scoped_env.h"

namespace
{
// Checks the list of magic signatures against a hand-written table of byte rows. A query with null
// data returns the head of the list for walking, and a query with header bytes returns the entry
// that matches them. The list is global state: it is loaded on the first query, and a match
// reorders it. DestroyMagicInfo must therefore run wherever a test depends on the initial order or
// on a changed environment. The fixture does this around every test, and the detection test
// repeats it before each query.
struct MagicRow
{
  const char *name;
  std::size_t offset;
  std::vector<unsigned char> bytes;
};

// Every signature of the built-in table, in its order.
const std::vector<MagicRow> &BuiltinRows()
{
  // Built once and returned by reference, so rows stay valid for the whole run. Position matters,
  // because the order test compares row by row. A format with several signatures has one row for
  // each.
  static const std::vector<MagicRow> rows = {
      {"AVI", 0, {0x52, 0x49, 0x46, 0x46}},
      {"8BIM", 0, {0x38, 0x42, 0x49, 0x4d}},
      {"8BIMWTEXT", 0, {0x38, 0x00, 0x42, 0x00, 0x49, 0x00, 0x4d, 0x00, 0x23}},
      {"8BIMTEXT", 0, {0x38, 0x42, 0x49, 0x4d, 0x23}},
      {"BMP", 0, {0x42, 0x41}},
      {"BMP", 0, {0x42, 0x4d}},
      {"BMP", 0, {0x43, 0x49}},
      {"BMP", 0, {0x43, 0x50}},
      {"BMP", 0, {0x49, 0x43}},
      {"BMP", 0, {0x50, 0x49}},
      {"CGM", 0, {0x42, 0x45, 0x47, 0x4d, 0x46}},
      {"DCM", 128, {0x44, 0x49, 0x43, 0x4d}},
      {"DCX", 0, {0xb1, 0x68, 0xde, 0x3a}},
      {"DIB", 0, {0x28, 0x00}},
      {"DOT", 0, {0x64, 0x69, 0x67, 0x72, 0x61, 0x70, 0x68}},
      {"EMF", 40, {0x20, 0x45, 0x4d, 0x46, 0x00, 0x00, 0x01, 0x00}},
      {"EPT", 0, {0xc5, 0xd0, 0xd3, 0xc6}},
      {"FAX", 0, {0x44, 0x46, 0x41, 0x58}},
      {"FIG", 0, {0x23, 0x46, 0x49, 0x47}},
      {"FITS", 0, {0x49, 0x54, 0x30}},
      {"FITS", 0, {0x53, 0x49, 0x4d, 0x50, 0x4c, 0x45}},
      {"FPX", 0, {0xd0, 0xcf, 0x11, 0xe0}},
      {"GIF", 0, {0x47, 0x49, 0x46, 0x38}},
      {"GPLT", 0, {0x23, 0x21, 0x2f, 0x75, 0x73, 0x72, 0x2f, 0x6c, 0x6f, 0x63, 0x61, 0x6c,
                   0x2f, 0x62, 0x69, 0x6e, 0x2f, 0x67, 0x6e, 0x75, 0x70, 0x6c, 0x6f, 0x74}},
      {"HDF", 1, {0x48, 0x44, 0x46}},
      {"HPGL", 0, {0x49, 0x4e, 0x3b}},
      {"HPGL", 0, {0x1b, 0x45, 0x1b}},
      {"HTML", 1, {0x48, 0x54, 0x4d, 0x4c}},
      {"HTML", 1, {0x68, 0x74, 0x6d, 0x6c}},
      {"ILBM", 8, {0x49, 0x4c, 0x42, 0x4d}},
      {"IPTCWTEXT", 0, {0x32, 0x00, 0x23, 0x00, 0x30, 0x00, 0x3d, 0x00, 0x22, 0x00,
                        0x26, 0x00, 0x23, 0x00, 0x30, 0x00, 0x3b, 0x00, 0x26, 0x00,
                        0x23, 0x00, 0x32, 0x00, 0x3b, 0x00, 0x22, 0x00}},
      {"IPTCTEXT",
       0,
       {0x32, 0x23, 0x30, 0x3d, 0x22, 0x26, 0x23, 0x30, 0x3b, 0x26, 0x23, 0x32, 0x3b, 0x22}},
      {"IPTC", 0, {0x1c, 0x02}},
      {"JNG", 0, {0x8b, 0x4a, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a}},
      {"JPEG", 0, {0xff, 0xd8, 0xff}},
      {"JPC", 0, {0xff, 0x4f}},
      {"JP2", 4, {0x6a, 0x50, 0x20, 0x20, 0x0d}},
      {"QIFF", 0, {0x49, 0x64, 0x3d, 0x50, 0x69, 0x63, 0x74, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65}},
      {"QIFF", 0, {0x69, 0x64, 0x3d, 0x50, 0x69, 0x63, 0x74, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65}},
      {"MNG", 0, {0x8a, 0x4d, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a}},
      {"QPC",
       0,
       {0x69, 0x64, 0x3d, 0x51, 0x75, 0x61, 0x72, 0x6c, 0x65, 0x43, 0x61, 0x63, 0x68, 0x65}},
      {"MPEG", 0, {0x00, 0x00, 0x01, 0xb3}},
      {"QVG", 0, {0x70, 0x75, 0x73, 0x68, 0x20, 0x67, 0x72, 0x61, 0x70, 0x68,
                  0x69, 0x63, 0x2d, 0x63, 0x6f, 0x6e, 0x74, 0x65, 0x78, 0x74}},
      {"PCD", 2048, {0x50, 0x43, 0x44, 0x5f}},
      {"PCL", 0, {0x1b, 0x45, 0x1b}},
      {"PCX", 0, {0x0a, 0x02}},
      {"PCX", 0, {0x0a, 0x05}},
      {"PDB", 60, {0x76, 0x49, 0x4d, 0x47, 0x56, 0x69, 0x65, 0x77}},
      {"PDF", 0, {0x25, 0x50, 0x44, 0x46, 0x2d}},
      {"PFA",
       0,
       {0x25, 0x21, 0x50, 0x53, 0x2d, 0x41, 0x64, 0x6f, 0x62, 0x65, 0x46, 0x6f, 0x6e, 0x74, 0x2d,
        0x31, 0x2e, 0x30}},
      {"PFB",
       6,
       {0x25, 0x21, 0x50, 0x53, 0x2d, 0x41, 0x64, 0x6f, 0x62, 0x65, 0x46, 0x6f, 0x6e, 0x74, 0x2d,
        0x31, 0x2e, 0x30}},
      {"PGX", 0, {0x28, 0x47, 0x10, 0x4d, 0x26}},
      {"PICT", 522, {0x00, 0x11, 0x02, 0xff, 0x0c, 0x00}},
      {"PICT", 522, {0x11, 0x01}},
      {"PNG", 0, {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a}},
      {"PNM", 0, {0x50, 0x31}},
      {"PNM", 0, {0x50, 0x32}},
      {"PNM", 0, {0x50, 0x33}},
      {"PNM", 0, {0x50, 0x34}},
      {"PNM", 0, {0x50, 0x35}},
      {"PNM", 0, {0x50, 0x36}},
      {"PNM", 0, {0x50, 0x37}},
      {"PS", 0, {0x25, 0x21}},
      {"PS", 0, {0x04, 0x25, 0x21}},
      {"PS", 0, {0xc5, 0xd0, 0xd3, 0xc6}},
      {"PSD", 0, {0x38, 0x42, 0x50, 0x53}},
      {"PWP", 0, {0x53, 0x46, 0x57, 0x39, 0x35}},
      {"RAD", 0, {0x23, 0x3f, 0x52, 0x41, 0x44, 0x49, 0x41, 0x4e, 0x43, 0x45}},
      {"RLE", 0, {0x52, 0xcc}},
      {"SCT", 0, {0x43, 0x54}},
      {"SFW", 0, {0x53, 0x46, 0x57, 0x39, 0x34}},
      {"SGI", 0, {0x01, 0xda}},
      {"SUN", 0, {0x59, 0xa6, 0x6a, 0x95}},
      {"SVG", 1, {0x3f, 0x58, 0x4d, 0x4c}},
      {"SVG", 1, {0x3f, 0x78, 0x6d, 0x6c}},
      {"TIFF", 0, {0x4d, 0x4d, 0x00, 0x2a}},
      {"TIFF", 0, {0x49, 0x49, 0x2a, 0x00}},
      {"VICAR", 0, {0x4c, 0x42, 0x4c, 0x53, 0x49, 0x5a, 0x45}},
      {"VICAR", 0, {0x4e, 0x4a, 0x50, 0x4c, 0x31, 0x49}},
      {"VIFF", 0, {0xab, 0x01}},
      {"WMF", 0, {0xd7, 0xcd, 0xc6, 0x9a}},
      {"WMF", 0, {0x01, 0x00, 0x09, 0x00}},
      {"WPG", 0, {0xff, 0x57, 0x50, 0x43}},
      {"XBM", 0, {0x23, 0x64, 0x65, 0x66, 0x69, 0x6e, 0x65}},
      {"XCF", 0, {0x67, 0x69, 0x6d, 0x70, 0x20, 0x78, 0x63, 0x66}},
      {"XPM", 1, {0x2a, 0x20, 0x58, 0x50, 0x4d, 0x20, 0x2a}},
      {"XWD", 4, {0x07, 0x00, 0x00}},
      {"XWD", 5, {0x00, 0x00, 0x07}},
  };
  return rows;
}

// The answer for a header that holds one row's bytes and zeros elsewhere: an
// earlier entry with a prefix of the same bytes answers first.
std::string ExpectedName(const MagicRow &row)
{
  // Rows whose bytes are not covered by an earlier row keep their own name, so only three cases
  // need a different answer.
  const std::string name = row.name;
  // 8BIMTEXT is 38 42 49 4d 23, and the earlier 8BIM row already matches its first four bytes.
  // 8BIMWTEXT has a zero as its second byte, so it does not collide.
  if (name == "8BIMTEXT")
    return "8BIM";
  // PCL has the same three bytes, 1b 45 1b, as the second HPGL row, which comes first.
  if (name == "PCL")
    return "HPGL";
  // Only one of the three PS rows repeats the EPT bytes c5 d0 d3 c6. The rows starting with 25 and
  // 04 still answer PS, hence the test on the first byte.
  if (name == "PS" && row.bytes[0] == 0xc5)
    return "EPT";
  return name;
}

// Runs a listing function against an in-memory stream and returns what it wrote. The function's
// own result is not checked.
std::string Capture(bool (*list)(std::FILE *, ExceptionInfo *), ExceptionInfo *exception)
{
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *file = open_memstream(&text, &size);
  list(file, exception);
  // The stream must be closed before text and size are read, since open_memstream settles both
  // only on a flush or close. The buffer then belongs to the caller and is released with free.
  std::fclose(file);
  std::string result(text, size);
  std::free(text);
  return result;
}

class MagicList : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // No configuration file may be found: the built-in table is used.
    env.Set("QUARLE_HOME", empty.path().c_str());
    env.Set("HOME", empty.path().c_str());
    InitializeExceptionInfo(&exception);
    // Drops any list loaded earlier, so that the first query of the test loads it under the
    // environment set above.
    DestroyMagicInfo();
  }
  void TearDown() override
  {
    // Keeps entries that this test loaded or reordered from reaching the next one.
    DestroyMagicInfo();
    DestroyExceptionInfo(&exception);
  }
  // Members are destroyed in reverse order, so env goes before the folder whose path its variables
  // hold.
  ScratchFolder empty;
  ScopedEnv env;
  ExceptionInfo exception;
};

TEST_F(MagicList, BuiltinTableHoldsEveryRowInOrder)
{
  std::size_t count = 0;
  const MagicInfo *p = GetMagicInfo(nullptr, 0, &exception);
  // Stops at the end of whichever is shorter, the list or the table. The two checks after the loop
  // tell these apart: a short list leaves count below 88, and a long one leaves p non-null.
  for (; p != nullptr && count < BuiltinRows().size(); p = p->next, count++)
  {
    const MagicRow &row = BuiltinRows()[count];
    SCOPED_TRACE(count);
    EXPECT_STREQ(p->name, row.name);
    EXPECT_EQ(static_cast<std::size_t>(p->offset), row.offset);
    // A wrong length ends the test here, because the memcmp below reads that many bytes from the
    // entry.
    ASSERT_EQ(p->length, row.bytes.size());
    EXPECT_EQ(std::memcmp(p->magic, row.bytes.data(), row.bytes.size()), 0);
  }
  EXPECT_EQ(count, 88u);
  EXPECT_EQ(p, nullptr);
}

TEST_F(MagicList, EachSignatureIsDetectedAtItsOffsetOnly)
{
  for (const MagicRow &row : BuiltinRows())
  {
    SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(row.offset));
    // A fresh list for each row, so that earlier matches do not reorder it.
    DestroyMagicInfo();
    // The furthest signature, PCD at 2048, ends at byte 2052, so every row fits, even when shifted
    // by one.
    std::vector<unsigned char> header(4106, 0);
    std::memcpy(header.data() + row.offset, row.bytes.data(), row.bytes.size());
    const MagicInfo *info = GetMagicInfo(header.data(), header.size(), &exception);
    ASSERT_NE(info, nullptr);
    // The expected value is a std::string, so the names are compared as text and not as pointers.
    EXPECT_EQ(info->name, ExpectedName(row));

    // One byte further on, the signature names nothing.
    DestroyMagicInfo();
    std::vector<unsigned char> shifted(4106, 0);
    std::memcpy(shifted.data() + row.offset + 1, row.bytes.data(), row.bytes.size());
    info = GetMagicInfo(shifted.data(), shifted.size(), &exception);
    // The name is read only when the check fails, and then info is not null.
    EXPECT_EQ(info, nullptr) << info->name;

    // Data that ends one byte before the signature does never matches it; the
    // buffer has exactly that size, so a read past it is caught.
    DestroyMagicInfo();
    // For DCM this keeps 128 + 4 - 1 = 131 bytes. The shortest signatures have two bytes, so the
    // buffer is never empty.
    std::vector<unsigned char> cut(header.begin(),
                                   header.begin() + row.offset + row.bytes.size() - 1);
    info = GetMagicInfo(cut.data(), cut.size(), &exception);
    // A shorter signature may still match the cut data: 8BIMTEXT cut to four bytes is exactly
    // 8BIM. So null is not required, only that the entry found ends within the data.
    if (info != nullptr)
    {
      EXPECT_LE(static_cast<std::size_t>(info->offset) + info->length, cut.size()) << info->name;
    }
  }
}

TEST_F(MagicList, MatchMovesTheEntryToTheFrontOfTheListing)
{
  const unsigned char gif[] = "GIF89a";
  ASSERT_STREQ(GetMagicInfo(gif, 6, &exception)->name, "GIF");
  // The null query returns the head, which is now the entry that just matched instead of AVI.
  EXPECT_STREQ(GetMagicInfo(nullptr, 0, &exception)->name, "GIF");
  const std::string listing = Capture(ListMagicInfo, &exception);
  const std::string head = "Name      Offset Target\n" + std::string(79, '-') + "\n";
  const std::size_t start = listing.find(head);
  ASSERT_NE(start, std::string::npos);
  // Name and offset fill 16 columns, then a space, the four target characters and the newline make
  // 22. Comparing just these pins GIF to the first line under the header.
  EXPECT_EQ(listing.compare(start + head.size(), 22, "GIF            0 GIF8\n"), 0);
  EXPECT_NE(listing.find("DCM          128 DICM\n"), std::string::npos);
  // Unprintable bytes are listed as three-digit octal escapes: 0xda is 3*64 + 3*8 + 2, or 332.
  EXPECT_NE(listing.find("SGI            0 \\001\\332\n"), std::string::npos);
}

TEST_F(MagicList, FileEntriesEscapesIncludesAndStealth)
{
  ScratchFolder folder;
  folder.Write("inner.qrl", "<magicmap>\n"
                            "  <magic name=\"INNER\" target=\"in\\n\" />\n"
                            "</magicmap>\n");
  const std::string outer = folder.Write(
      "outer.qrl", "<?xml version=\"1.0\"?>\n"
                   "<magicmap name=\"IGNORED\">\n"
                   "  <!-- <magic name=\"COMMENTED\" target=\"x\" /> -->\n"
                   "  <magic name=\"ESC\" target=\"\\001\\332\\t\\?\\q\\0101\" />\n"
                   "  <include file=\"inner.qrl\" />\n"
                   "  <magic name=\"HIDDEN\" offset=\"2\" target=\"hid\" stealth=\"true\" />\n"
                   "  <magic name=\"NEGATIVE\" offset=\"-1\" target=\"x\" />\n"
                   "  <magic name=\"EMPTY\" />\n"
                   "</magicmap>\n");
  // Fills the list that SetUp emptied, so the queries below see these entries and not the built-in
  // table.
  ASSERT_TRUE(ReadMagicConfigureFile(outer.c_str(), 1, &exception));
  EXPECT_EQ(exception.severity, UndefinedException);

  std::vector<std::string> names;
  for (const MagicInfo *p = GetMagicInfo(nullptr, 0, &exception); p != nullptr; p = p->next)
    names.push_back(p->name != nullptr ? p->name : "(none)");
  // Included entries take the place of the include element, between ESC and HIDDEN. The entries
  // that can never match are kept in the list too.
  EXPECT_EQ(names, (std::vector<std::string>{"ESC", "INNER", "HIDDEN", "NEGATIVE", "EMPTY"}));

  // Nothing has been matched yet, so ESC is still the head.
  const MagicInfo *escaped = GetMagicInfo(nullptr, 0, &exception);
  // The octal number takes every octal digit that follows: \0101 is 'A'.
  const unsigned char decoded[] = {0x01, 0xda, '\t', '?', 'q', 'A'};
  ASSERT_EQ(escaped->length, sizeof(decoded));
  EXPECT_EQ(std::memcmp(escaped->magic, decoded, sizeof(decoded)), 0);
  // The target keeps the spelling of the file, while magic holds the decoded bytes.
  EXPECT_STREQ(escaped->target, "\\001\\332\\t\\?\\q\\0101");

  // The target starts at offset 2 and ends exactly at the fifth byte. Stealth hides an entry from
  // the listing but not from matching.
  const unsigned char stealthy[] = "..hid";
  EXPECT_STREQ(GetMagicInfo(stealthy, 5, &exception)->name, "HIDDEN");
  // A negative offset and an empty target match nothing, not even "x" data.
  const unsigned char x[] = "xxxx";
  EXPECT_EQ(GetMagicInfo(x, 4, &exception), nullptr);

  const std::string listing = Capture(ListMagicInfo, &exception);
  EXPECT_EQ(listing.find("HIDDEN"), std::string::npos);
  EXPECT_NE(listing.find("Path: " + outer + "\n\n"), std::string::npos);
  // The slash binds tighter than the plus signs, so the full path of the inner file is built first
  // and then joined to the text.
  EXPECT_NE(listing.find("\nPath: " + folder / "inner.qrl" + "\n\nName      Offset Target\n"),
            std::string::npos);
  // The listing shows the backslash and the n as written in the file, followed by the real line
  // end.
  EXPECT_NE(listing.find("INNER          0 in\\n\n"), std::string::npos);
}

TEST_F(MagicList, FileFoundInQuarleHomeReplacesTheBuiltinTable)
{
  ScratchFolder home;
  home.Write("magic.qrl", "<magicmap>\n  <magic name=\"ONLY\" target=\"only\" />\n</magicmap>\n");
  // Overrides the empty folder from SetUp. It must come before the first query, which is when the
  // configuration file is looked for.
  ScopedEnv quarle_home("QUARLE_HOME", home.path().c_str());
  const MagicInfo *head = GetMagicInfo(nullptr, 0, &exception);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->name, "ONLY");
  EXPECT_EQ(head->next, nullptr);
  // This is the full PNG signature of the built-in table, so a null answer shows that the table
  // was replaced and not extended.
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_EQ(GetMagicInfo(png, sizeof(png), &exception), nullptr);
}
} // namespace
