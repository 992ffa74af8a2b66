// The format registry: tag order, move-to-front lookup, replacement, listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <jbig.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "quarle/format.h"
#include "quarle/memory.h"
#include "quarle/module.h"
#include "quarle/utility.h"
#include "tests/test_source_dir.h"

namespace
{
// Tests the format registry, a process-wide list whose order matters. A lookup by tag ignores case
// and moves the record it finds to the front, and detection by leading bytes takes the first
// record in list order that accepts the data, so earlier lookups can change later answers. The
// first lookup also fills an empty registry with the built-in formats. The fixture therefore
// empties the registry and the module list after each test. Further tests cover the printed
// listing, the MIME names and a module layer that loads nothing.
bool AcceptsAbc(const unsigned char *magic, const std::size_t length)
{
  return length >= 3 && std::memcmp(magic, "ABC", 3) == 0;
}
// Accepts all that AcceptsAbc accepts and more, so for "ABCD" only the list order decides which
// format wins.
bool AcceptsA(const unsigned char *magic, const std::size_t length)
{
  return length >= 1 && magic[0] == 'A';
}

class FormatRegistry : public ::testing::Test
{
protected:
  void SetUp() override { InitializeExceptionInfo(&exception); }
  void TearDown() override
  {
    // Drops both the test's own registrations and the order its lookups left behind, so the next
    // test starts from an empty registry.
    DestroyQuarleInfoList();
    DestroyModuleInfo();
    DestroyExceptionInfo(&exception);
  }
  ExceptionInfo exception;
};

TEST_F(FormatRegistry, LookupMovesToFrontAndUnknownIsNull)
{
  // Registered in reverse, so AAATEST at the head proves that the list is in tag order and not in
  // order of registration.
  RegisterQuarleInfo(AllocateQuarleInfo("ZZZTEST"));
  RegisterQuarleInfo(AllocateQuarleInfo("AAATEST"));
  const QuarleInfo *head = GetQuarleInfo(nullptr, &exception);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->tag, "AAATEST");
  const QuarleInfo *z = GetQuarleInfo("zzztest", &exception);
  ASSERT_NE(z, nullptr);
  // A null tag returns the head of the list, which is now the record just looked up.
  EXPECT_STREQ(GetQuarleInfo(nullptr, &exception)->tag, "ZZZTEST");
  EXPECT_EQ(GetQuarleInfo("NOSUCHTAG", &exception), nullptr);
  // A tag that is not found is an ordinary answer: the result is null and nothing is recorded in
  // the exception.
  EXPECT_EQ(exception.severity, UndefinedException);
}

TEST_F(FormatRegistry, SecondRegistrationReplacesTheFirst)
{
  QuarleInfo *first = AllocateQuarleInfo("DUPTEST");
  RegisterQuarleInfo(first);
  // The same tag in another case counts as the same format. The raw flag set below tells the two
  // records apart.
  QuarleInfo *second = AllocateQuarleInfo("duptest");
  second->raw = 1;
  RegisterQuarleInfo(second);
  int count = 0;
  // "*" gives the head of the list just as null does. Both spellings are counted, so a leftover
  // first record would make the count 2.
  for (const QuarleInfo *p = GetQuarleInfo("*", &exception); p != nullptr; p = p->next)
    count += std::string(p->tag) == "duptest" || std::string(p->tag) == "DUPTEST";
  EXPECT_EQ(count, 1);
  EXPECT_EQ(GetQuarleInfo("DUPTEST", &exception)->raw, 1u);
  EXPECT_TRUE(UnregisterQuarleInfo("DupTest"));
  // The second removal finds nothing to remove and says so by returning false.
  EXPECT_FALSE(UnregisterQuarleInfo("DupTest"));
}

TEST_F(FormatRegistry, MagicFollowsCurrentListOrder)
{
  QuarleInfo *abc = AllocateQuarleInfo("MAGICABC");
  abc->magic = AcceptsAbc;
  RegisterQuarleInfo(abc);
  QuarleInfo *a = AllocateQuarleInfo("MAGICA");
  a->magic = AcceptsA;
  RegisterQuarleInfo(a);
  const unsigned char data[] = "ABCD";
  (void)GetQuarleInfo("MAGICABC", &exception);
  // Both tests accept these bytes; the lookup just before put MAGICABC in front, so it is asked
  // first.
  EXPECT_STREQ(GetImageFormatFromMagic(data, 4), "MAGICABC");
  (void)GetQuarleInfo("MAGICA", &exception);
  EXPECT_STREQ(GetImageFormatFromMagic(data, 4), "MAGICA");
  // One byte that neither test accepts. AcceptsAbc checks the length before it compares, so it
  // does not read past the end.
  EXPECT_EQ(GetImageFormatFromMagic(reinterpret_cast<const unsigned char *>("Z"), 1), nullptr);
}

TEST_F(FormatRegistry, ListingLinesAndHiddenImplicit)
{
  QuarleInfo *info = AllocateQuarleInfo("GIFTEST");
  info->description = AcquireString("Test graphics");
  // The handlers are only stubs: the listing shows 'r' and 'w' for their presence and does not
  // need them to work.
  info->decoder = [](const ImageInfo *, ExceptionInfo *) -> Image * { return nullptr; };
  info->encoder = [](const ImageInfo *, Image *) { return false; };
  info->note = AcquireString("first line\nsecond line");
  RegisterQuarleInfo(info);
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *file = open_memstream(&text, &size);
  ASSERT_TRUE(ListQuarleInfo(file, &exception));
  // The stream's buffer and size are final only once it is closed, so the text is read after this.
  // The buffer then belongs to the caller, who frees it.
  std::fclose(file);
  const std::string listing(text, size);
  std::free(text);
  // rfind with position 0 can match only at the very start, so this tests for a prefix: the
  // heading and a rule of 79 dashes.
  EXPECT_EQ(listing.rfind("   Format  Mode  Description\n" + std::string(79, '-') + "\n", 0), 0u);
  // The star after the tag is the mark explained in the listing's last line. Each line of a note
  // is indented by twelve spaces.
  EXPECT_NE(listing.find("  GIFTEST*  rw+  Test graphics\n            first line\n"
                         "            second line\n"),
            std::string::npos);
  EXPECT_EQ(listing.find("IMPLICIT"), std::string::npos);
  EXPECT_NE(listing.find("\n* native blob support\n\n"), std::string::npos);
}

std::string CaptureListing(ExceptionInfo *exception)
{
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *file = open_memstream(&text, &size);
  EXPECT_TRUE(ListQuarleInfo(file, exception));
  std::fclose(file);
  std::string listing(text, size);
  std::free(text);
  return listing;
}

// A newline at the end of the text does not yield an extra empty line.
std::vector<std::string> SplitLines(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

void ReplaceAll(std::string *text, const std::string &from, const std::string &to)
{
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, since that would match at every
  // position and never end.
  for (std::size_t at = text->find(from); at != std::string::npos; at = text->find(from, at))
  {
    text->replace(at, from.size(), to);
    at += to.size();
  }
}

// The golden listing shows every format with all its handlers. A format
// without a decoder or encoder shows '-' in that column; any other difference
// fails.
TEST_F(FormatRegistry, FreshListingMatchesTheGoldenText)
{
  // Empties both lists first, so the listing comes from a fresh fill in its initial order.
  DestroyQuarleInfoList();
  DestroyModuleInfo();
  std::ifstream golden(TestSourceDir() + "/tests/quarle/data/formats.txt");
  ASSERT_TRUE(golden.good());
  std::string expected((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
  // The golden file holds placeholders where the notes name library versions; they are filled from
  // the headers this test is compiled with.
  ReplaceAll(&expected, "@JPEG_VERSION@", std::to_string(JPEG_LIB_VERSION));
  ReplaceAll(&expected, "@LIBPNG_VERSION@", "libpng " PNG_LIBPNG_VER_STRING);
  ReplaceAll(&expected, "@ZLIB_VERSION@", "zlib " ZLIB_VERSION);
  ReplaceAll(&expected, "@JBIG_VERSION@", JBG_VERSION);

  const std::vector<std::string> want = SplitLines(expected);
  const std::vector<std::string> got = SplitLines(CaptureListing(&exception));
  // Must stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(got.size(), want.size());
  std::size_t formats = 0;
  for (std::size_t i = 0; i < want.size(); i++)
  {
    std::string line = want[i];
    // Skips the heading and its rule, then recognises a format by its mode column. In "  GIFTEST*
    // rw+" the tag and star end at column 9, columns 10 and 11 are blank, and the mode starts at
    // 12.
    const bool format_line = i >= 2 && line.size() >= 15 && line[10] == ' ' && line[11] == ' ' &&
                             (line[12] == 'r' || line[12] == '-');
    if (format_line)
    {
      formats++;
      // The allowance goes one way: a '-' in the actual listing is accepted where the golden text
      // has a letter, but a letter where the golden text has '-' still fails.
      for (std::size_t column = 12; column <= 14; column++)
        if (got[i].size() > column && got[i][column] == '-')
          line[column] = '-';
    }
    EXPECT_EQ(got[i], line) << "line " << i + 1;
  }
  // 169 tags of which 16 are stealth, and the hidden "IMPLICIT".
  EXPECT_EQ(formats, 153u);
  std::size_t records = 0;
  // Walks the list itself, which also holds the records hidden from the listing: 153 shown, 16
  // stealth and IMPLICIT make 170.
  for (const QuarleInfo *p = GetQuarleInfo(nullptr, &exception); p != nullptr; p = p->next)
    records++;
  EXPECT_EQ(records, 170u);
  const QuarleInfo *implicit = GetQuarleInfo("implicit", &exception);
  ASSERT_NE(implicit, nullptr);
  EXPECT_TRUE(implicit->stealth);
}

TEST_F(FormatRegistry, FirstLookupFillsAndMovesToFront)
{
  const QuarleInfo *gif = GetQuarleInfo("gif", &exception);
  ASSERT_NE(gif, nullptr);
  EXPECT_STREQ(gif->tag, "GIF");
  // Compares pointers: the lookup moves the record itself to the front, not a copy.
  EXPECT_EQ(GetQuarleInfo(nullptr, &exception), gif);
  EXPECT_EQ(GetQuarleInfo("NOSUCHTAG", &exception), nullptr);
  EXPECT_EQ(GetQuarleInfo("", &exception), nullptr);
  EXPECT_EQ(exception.severity, UndefinedException);
  // The registry emptied on its own is filled again by the next lookup.
  DestroyQuarleInfoList();
  EXPECT_NE(GetQuarleInfo("TIFF", &exception), nullptr);
  EXPECT_NE(GetQuarleInfo("GIF", &exception), nullptr);
}

TEST_F(FormatRegistry, UnregisteringEveryModuleLeavesOnlyImplicit)
{
  // This lookup fills the registry, so that there is something to unregister.
  ASSERT_NE(GetQuarleInfo("XWD", &exception), nullptr);
  UnregisterStaticModules();
  // The lookup after the removal must not fill the registry again, or the head would have a
  // successor.
  const QuarleInfo *head = GetQuarleInfo(nullptr, &exception);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->tag, "IMPLICIT");
  EXPECT_EQ(head->next, nullptr);
}

TEST_F(FormatRegistry, RecordsCarryTheirFlags)
{
  struct Row
  {
    const char *tag;
    unsigned adjoin, raw, stealth, seekable, blob, thread;
    const char *module;
  };
  // Tags handled by one module can still differ in flags: PDF and EPDF both name the module "PDF",
  // but only PDF has adjoin set. A null module means that the record names none.
  const Row rows[] = {
      {"JPEG", 0, 0, 0, 0, 1, 0, nullptr},  {"JPG", 0, 0, 0, 0, 1, 0, "JPEG"},
      {"JP2", 0, 0, 0, 1, 1, 0, "JP2"},     {"PDF", 1, 0, 0, 1, 0, 1, "PDF"},
      {"EPDF", 0, 0, 0, 1, 0, 1, "PDF"},    {"WMF", 1, 0, 0, 1, 1, 1, "WMF"},
      {"EMF", 1, 0, 0, 0, 0, 1, "WMF"},     {"R", 1, 1, 1, 0, 1, 1, "GRAY"},
      {"XC", 0, 1, 0, 0, 1, 1, "XC"},       {"8BIM", 0, 0, 0, 1, 1, 1, "META"},
      {"CACHE", 1, 0, 0, 0, 1, 1, "CACHE"}, {"DCX", 1, 0, 0, 1, 1, 1, "PCX"},
      {"HTML", 0, 0, 0, 0, 1, 1, nullptr},  {"XV", 1, 0, 0, 0, 1, 1, nullptr},
      {"ICO", 0, 0, 0, 1, 1, 1, "ICON"},    {"PS2", 1, 0, 0, 1, 1, 1, nullptr},
      {"DIB", 0, 0, 1, 0, 1, 1, "DIB"},     {"HTTP", 1, 0, 1, 0, 1, 1, "URL"},
      {"MPEG", 1, 0, 0, 0, 0, 1, "MPEG"},   {"TEXT", 1, 1, 0, 0, 1, 1, "TXT"},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.tag);
    const QuarleInfo *info = GetQuarleInfo(row.tag, &exception);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->adjoin, row.adjoin);
    EXPECT_EQ(info->raw, row.raw);
    EXPECT_EQ(info->stealth, row.stealth);
    EXPECT_EQ(info->seekable_stream, row.seekable);
    EXPECT_EQ(info->blob_support, row.blob);
    EXPECT_EQ(info->thread_support, row.thread);
    if (row.module == nullptr)
      EXPECT_EQ(info->module, nullptr);
    else
      EXPECT_STREQ(info->module, row.module);
    EXPECT_EQ(info->signature, QuarleSignature);
  }
}

TEST_F(FormatRegistry, RecentlyUsedFormatWinsTheMagicTest)
{
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  // In tag order PNG comes before PNG24, PNG32 and PNG8, which share its test.
  EXPECT_STREQ(GetImageFormatFromMagic(png, sizeof(png)), "PNG");
  (void)GetQuarleInfo("png32", &exception);
  // All four PNG tags accept the same bytes, so looking up PNG32 is enough to change the answer.
  EXPECT_STREQ(GetImageFormatFromMagic(png, sizeof(png)), "PNG32");
  const std::vector<unsigned char> zeros(4106, 0);
  EXPECT_EQ(GetImageFormatFromMagic(zeros.data(), zeros.size()), nullptr);
}

TEST_F(FormatRegistry, ConcurrentFirstLookupsSeeTheWholeRegistry)
{
  const char *tags[] = {"YUV", "GIF", "8BIM", "TIFF", "XWD", "PNG", "QIFF-NOT", "JPEG"};
  std::vector<const QuarleInfo *> found(std::size(tags), nullptr);
  std::vector<std::thread> threads;
  // The registry is still empty here, so the threads compete to fill it. Each has its own
  // exception record and writes only its own slot of a vector sized beforehand, which leaves the
  // registry as the only thing they share.
  for (std::size_t i = 0; i < std::size(tags); i++)
    threads.emplace_back(
        [&found, &tags, i]
        {
          ExceptionInfo local;
          InitializeExceptionInfo(&local);
          found[i] = GetQuarleInfo(tags[i], &local);
          DestroyExceptionInfo(&local);
        });
  for (std::thread &thread : threads)
    thread.join();
  // Read only after all threads are joined. A null for any tag but the invented one means that a
  // thread saw a partly filled registry.
  for (std::size_t i = 0; i < std::size(tags); i++)
    EXPECT_EQ(found[i] == nullptr, std::string(tags[i]) == "QIFF-NOT") << tags[i];
}

TEST(FormatMime, TableAndFallback)
{
  const struct
  {
    // A tag without an entry falls back to "image/x-" and the tag in lower case, as XyZ shows.
    const char *tag, *type;
  } table[] = {{"TIFF", "image/tiff"},
               {"BMP", "image/x-bmp"},
               {"png", "image/png"},
               {"CGM", "image/cgm;Version=4;ProfileId=WebCGM"},
               {"XyZ", "image/x-xyz"}};
  for (const auto &row : table)
  {
    char *type = FormatToMimeType(row.tag);
    EXPECT_STREQ(type, row.type);
    // The returned string belongs to the caller.
    ReleaseMemory(&type);
  }
}

TEST_F(FormatRegistry, ModuleLayerLoadsNothing)
{
  // Opening a module succeeds although none is ever listed, so callers need no special case.
  EXPECT_TRUE(OpenModule("GIF", &exception));
  EXPECT_EQ(GetModuleInfo(nullptr, &exception), nullptr);
  EXPECT_EQ(exception.severity, UndefinedException);
  EXPECT_EQ(GetModuleAliasInfo("GIF", &exception), nullptr);
  // Unlike the lookup with a null name or the alias lookup, a named module that is missing is
  // recorded as an error. The check for an untouched record must therefore come before this call.
  EXPECT_EQ(GetModuleInfo("GIF", &exception), nullptr);
  EXPECT_EQ(exception.severity, ModuleError);
  EXPECT_STREQ(exception.reason, "UnrecognizedModule");
  EXPECT_FALSE(ExecuteProcessModule("analyze", nullptr, 0, nullptr));
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *file = open_memstream(&text, &size);
  EXPECT_TRUE(ListModuleInfo(file, &exception));
  std::fclose(file);
  EXPECT_EQ(size, 0u);
  std::free(text);
}

TEST(ModuleNames, TagToModuleNameAndSymbol)
{
  char *name = TagToModuleName("gif");
  EXPECT_STREQ(name, "PV_MOD_RL_gif_.dll");
  ReleaseMemory(&name);
  // A name that already has the module prefix, here in lower case, comes back unchanged.
  name = TagToModuleName("pv_mod_x");
  EXPECT_STREQ(name, "pv_mod_x");
  ReleaseMemory(&name);
  char buffer[MaxTextSize];
  // The tag is put in upper case before it replaces %s in the pattern.
  TagToModuleSymbol("gif", "Unregister%sImage", buffer);
  EXPECT_STREQ(buffer, "UnregisterGIFImage");
}
} // namespace
