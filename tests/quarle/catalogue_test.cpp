// The message catalogue: element paths to keys, the locale choice, include
// filtering, the english.qrl fallback and the listing.
#include "quarle/catalogue.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/common/scoped_env.h"

namespace
{
// A private configuration folder searched through QUARLE_HOME, a "C"
// character-type locale so that the locale variables decide, and a catalogue
// read afresh.
class CatalogueTest : public ::testing::Test
{
protected:
  ScratchFolder folder;
  ScopedEnv env;
  // Kept as a std::string because a later setlocale call may overwrite the text that the returned
  // pointer refers to.
  std::string saved_locale;

  void SetUp() override
  {
    env.Set("QUARLE_HOME", folder.path().c_str());
    env.Set("HOME", folder.path().c_str());
    // COLUMNS is cleared along with the locale variables because it sets the width at which the
    // listing splits an entry.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG", "COLUMNS"})
      env.Set(name, nullptr);
    saved_locale = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C");
    // Comes after the environment is set. The next lookup reads the catalogue afresh, so a test
    // must write its files before its first lookup.
    DestroyLocaleInfo();
  }
  void TearDown() override
  {
    DestroyLocaleInfo();
    std::setlocale(LC_CTYPE, saved_locale.c_str());
  }
  std::string Listing()
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::tmpfile(), std::fclose);
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    EXPECT_TRUE(ListLocaleInfo(file.get(), &exception));
    DestroyExceptionInfo(&exception);
    // An update stream needs a reposition between writing and reading, and without it the read
    // would start at the end of the listing.
    std::rewind(file.get());
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0)
      text.append(buffer, n);
    return text;
  }
};

// Next stands right after Slashed on purpose: it shows what a slash in a text does to the key that
// follows.
constexpr char blob_errors[] = R"(<?xml version="1.0"?>
<localemap>
  <locale name="english">
    <Exception>
      <Blob>
        <Error>
          <message name="UnableToOpenFile">
            unable to open file
          </message>
          <message name="Tight">tight text</message>
        </Error>
        <Warning>
          <message name="Slashed">either/or</message>
          <message name="Next">next text</message>
        </Warning>
      </Blob>
    </Exception>
  </locale>
</localemap>
)";

TEST_F(CatalogueTest, ElementPathsBecomeKeys)
{
  folder.Write("locale.qrl", blob_errors);
  // The localemap element and the named locale element add nothing to the key, and the line breaks
  // and indentation around the text are gone.
  EXPECT_STREQ(GetLocaleMessage("Exception/Blob/Error/UnableToOpenFile"), "unable to open file");
  // Text running straight into its closing element is kept whole, and the
  // element still closes.
  EXPECT_STREQ(GetLocaleMessage("Exception/Blob/Error/Tight"), "tight text");
  EXPECT_STREQ(GetLocaleMessage("Exception/Blob/Warning/Slashed"), "either/or");
  // A '/' in a text makes the closing element keep the message's name.
  EXPECT_STREQ(GetLocaleMessage("Exception/Blob/Warning/Slashed/Next"), "next text");
  // Unknown tags, null and empty come back as they are.
  const char *tag = "Exception/Blob/Error/NoSuchTag";
  // EXPECT_EQ on two char pointers compares addresses, so a miss must return the caller's own
  // pointer and not a copy.
  EXPECT_EQ(GetLocaleMessage(tag), tag);
  EXPECT_EQ(GetLocaleMessage(nullptr), nullptr);
  EXPECT_STREQ(GetLocaleMessage(""), "");
}

TEST_F(CatalogueTest, LocaleElementWithoutAttributesJoinsTheKey)
{
  folder.Write("locale.qrl", "<localemap>\n<locale>\n<Exception>\n<message name=\"A\">a</message>\n"
                             "</Exception>\n</locale>\n</localemap>\n");
  // In blob_errors the locale element has a name and stays out of the key; here it is bare and
  // becomes the first component. The short key is therefore a miss.
  EXPECT_STREQ(GetLocaleMessage("Exception/A"), "Exception/A");
  EXPECT_STREQ(GetLocaleMessage("locale/Exception/A"), "a");
}

TEST(CatalogueKey, TrimRemovesTrailingComponents)
{
  struct Case
  {
    const char *key;
    unsigned long count;
    const char *expected;
  };
  // A trailing slash does not count as a component: "Exception/Blob/Error/" with 2 loses Error and
  // Blob. The first component stays even when the count is larger, as with 5. Without a trailing
  // slash, "A/B/C/text\n" with 2 loses the text and C.
  const Case cases[] = {
      {"", 1, ""},
      {"Exception/", 1, "Exception"},
      {"Exception/Blob/", 1, "Exception"},
      {"Exception/Blob/Error/", 2, "Exception"},
      {"Exception/Blob/Error/", 5, "Exception"},
      {"A/B/C/text\n", 2, "A/B"},
      {"/", 1, ""},
  };
  for (const Case &c : cases)
  {
    char key[64];
    // The trim works in place, so it gets a writable copy; the literals in the table must not be
    // modified.
    std::snprintf(key, sizeof(key), "%s", c.key);
    TrimLocaleKey(key, c.count);
    EXPECT_STREQ(key, c.expected) << c.key;
  }
}

TEST(CatalogueLocale, PosixNamesMapToCatalogueNames)
{
  struct Case
  {
    const char *posix;
    bool chosen;
    // Empty when no locale is chosen. The function must write the buffer then too, since the test
    // compares it in both cases.
    const char *name;
  };
  // Known languages lose territory, codeset and modifier, so en_US and en_GB both give english. An
  // unknown one keeps its territory and loses the codeset: xx_YY.UTF-8 gives xx_YY.
  const Case cases[] = {
      {"en_US.UTF-8", true, "english"},
      {"en_GB", true, "english"},
      {"fr_FR.UTF-8", true, "francais"},
      {"de_DE@euro", true, "deutsch"},
      {"pt_BR.utf8", true, "portugues"},
      {"xx_YY.UTF-8", true, "xx_YY"},
      {"C", false, ""},
      {"C.UTF-8", false, ""},
      {"POSIX", false, ""},
      {"", false, ""},
      {nullptr, false, ""},
  };
  for (const Case &c : cases)
  {
    char name[MaxTextSize];
    EXPECT_EQ(GetCatalogueLocaleName(c.posix, name), c.chosen) << (c.posix ? c.posix : "null");
    EXPECT_STREQ(name, c.name) << (c.posix ? c.posix : "null");
  }
}

// The locale chosen from the environment decides which includes are followed.
struct LocaleCase
{
  const char *lc_all, *lc_messages, *lc_ctype, *lang;
  const char *expected;
};

class CatalogueLocaleChoice : public CatalogueTest, public ::testing::WithParamInterface<LocaleCase>
{
};

TEST_P(CatalogueLocaleChoice, FollowsMatchingIncludesOnly)
{
  const LocaleCase &c = GetParam();
  folder.Write("locale.qrl", "<localemap>\n"
                             "  <include locale=\"francais\" file=\"fr/messages.qrl\" />\n"
                             "  <include locale=\"english\" file=\"en.qrl\" />\n"
                             "  <include locale=\"deutsch\" file=\"de.qrl\" />\n"
                             "  <include file=\"common.qrl\" />\n"
                             "</localemap>\n");
  // The three language files define the same key, so the text that comes back tells which include
  // was followed.
  folder.Write("fr/messages.qrl", "<M>\n<message name=\"Hello\">bonjour</message>\n</M>");
  folder.Write("en.qrl", "<M>\n<message name=\"Hello\">hello</message>\n</M>");
  folder.Write("de.qrl", "<M>\n<message name=\"Hello\">hallo</message>\n</M>");
  folder.Write("common.qrl", "<M>\n<message name=\"Common\">shared</message>\n</M>");
  // Must precede the first lookup, which reads the catalogue and makes the locale choice.
  env.Set("LC_ALL", c.lc_all);
  env.Set("LC_MESSAGES", c.lc_messages);
  env.Set("LC_CTYPE", c.lc_ctype);
  env.Set("LANG", c.lang);
  EXPECT_STREQ(GetLocaleMessage("M/Hello"), c.expected);
  EXPECT_STREQ(GetLocaleMessage("M/Common"), "shared");
}

// The columns are LC_ALL, LC_MESSAGES, LC_CTYPE and LANG. An empty LC_ALL is passed over, so fr_CA
// decides, but "C" in LC_ALL ends the search and gives english although LANG names French. Italian
// matches no include, so the tag comes back.
INSTANTIATE_TEST_SUITE_P(
    Table, CatalogueLocaleChoice,
    ::testing::Values(LocaleCase{nullptr, nullptr, nullptr, nullptr, "hello"},
                      LocaleCase{nullptr, nullptr, nullptr, "fr_FR.UTF-8", "bonjour"},
                      LocaleCase{"de_DE.UTF-8", nullptr, nullptr, "fr_FR.UTF-8", "hallo"},
                      LocaleCase{"", "fr_CA", nullptr, "de_DE", "bonjour"},
                      LocaleCase{nullptr, nullptr, "de_AT.ISO-8859-1", "fr_FR", "hallo"},
                      LocaleCase{"C", nullptr, nullptr, "fr_FR", "hello"},
                      LocaleCase{nullptr, nullptr, nullptr, "it_IT", "M/Hello"}));

TEST_F(CatalogueTest, EnglishFileOnlyWhenLocaleFileHasNoMessage)
{
  folder.Write("english.qrl", "<E>\n<message name=\"Only\">from english</message>\n</E>");
  EXPECT_STREQ(GetLocaleMessage("E/Only"), "from english");
  // Without this the next lookup would be answered from the catalogue in memory, and the new
  // locale.qrl would go unread.
  DestroyLocaleInfo();
  folder.Write("locale.qrl", "<E>\n<message name=\"Own\">from locale</message>\n</E>");
  EXPECT_STREQ(GetLocaleMessage("E/Own"), "from locale");
  // english.qrl still exists here, but it stands in for a locale.qrl without messages, not for a
  // single missing key.
  EXPECT_STREQ(GetLocaleMessage("E/Only"), "E/Only");
}

TEST_F(CatalogueTest, NoFileGivesTagsBack)
{
  EXPECT_STREQ(GetLocaleMessage("Exception/Blob/Error/UnableToOpenFile"),
               "Exception/Blob/Error/UnableToOpenFile");
  EXPECT_EQ(Listing(), "Tag/Message\n" + std::string(79, '-') + "\n");
}

TEST_F(CatalogueTest, ListingIsSortedAndSplitsLongEntries)
{
  folder.Write("locale.qrl", "<Exception>\n<Blob>\n"
                             "<message name=\"Zed\">z</message>\n"
                             "<message name=\"alpha\">first</message>\n"
                             "<message name=\"LongName\">a message too long for forty</message>\n"
                             "</Blob>\n</Exception>\n");
  env.Set("COLUMNS", "40");
  const std::string header = "Tag/Message\n" + std::string(79, '-') + "\n";
  // The order ignores case: alpha comes before LongName and Zed, though capitals sort first in
  // ASCII. The LongName key takes 24 characters and its text 28, together 52, so the text moves to
  // an indented line.
  EXPECT_EQ(Listing(), header + "Exception/Blob/alpha/first\n"
                                "Exception/Blob/LongName/\n"
                                "  a message too long for forty\n"
                                "Exception/Blob/Zed/z\n");
  // 38 characters fit in 40 columns; 39 do not.
  DestroyLocaleInfo();
  // The key "E/N/" takes 4 characters, so 34 x make 38 and 35 y make 39.
  folder.Write("locale.qrl", "<E>\n<message name=\"N\">" + std::string(34, 'x') +
                                 "</message>\n<message name=\"M\">" + std::string(35, 'y') +
                                 "</message>\n</E>\n");
  EXPECT_EQ(Listing(),
            header + "E/M/\n  " + std::string(35, 'y') + "\nE/N/" + std::string(34, 'x') + "\n");
}
} // namespace
