// The font registry: installed fonts found with FreeType, "type.qrl", lookup by
// name, best match by family with its scoring and substitution, and listings.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quarle/spawn.h"
#include "quarle/memory.h"
#include "quarle/type.h"

namespace
{
namespace fs = std::filesystem;

// Points "QUARLE_FONT_PATH" at a fresh folder holding the given "type.qrl" and
// starts every test with an unread registry.
class TypeTest : public ::testing::Test
{
protected:
  // Each test calls this first and once: a second call would save its own folder as the old
  // setting and lose track of the first folder. The registry is dropped after the variable is set,
  // so the next lookup has to read the new "type.qrl".
  void UseTypes(const std::string &text)
  {
    std::string pattern = (fs::temp_directory_path() / "type-test-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a lookup can open it.
    std::ofstream(folder_ / "type.qrl") << text;
    const char *saved = std::getenv("QUARLE_FONT_PATH");
    // The text is copied because setenv may invalidate what getenv returned. The optional keeps an
    // unset variable apart from one set to an empty text.
    saved_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("QUARLE_FONT_PATH", folder_.c_str(), 1);
    DestroyTypeInfo();
    InitializeExceptionInfo(&exception_);
  }
  // Drops the records read from this test's folder before the setting goes back, so the next test
  // cannot see them.
  void TearDown() override
  {
    DestroyTypeInfo();
    DestroyExceptionInfo(&exception_);
    if (saved_)
      setenv("QUARLE_FONT_PATH", saved_->c_str(), 1);
    else
      unsetenv("QUARLE_FONT_PATH");
    // An empty path means UseTypes never ran, so there is no folder to remove.
    if (!folder_.empty())
      fs::remove_all(folder_);
  }

  fs::path folder_;
  std::optional<std::string> saved_;
  // Set up by UseTypes and released by TearDown, so it must not be passed to a lookup before
  // UseTypes.
  ExceptionInfo exception_;
};

// "Arial" stands first because the tests expect the first record from a lookup of "*". "Heavy" and
// "Lonely" each have a single, badly fitting record for the scoring cases, and "Hidden" must stay
// out of listings.
const char *const test_types = R"(<?xml version="1.0"?>
<typemap>
  <type name="Arial" family="Arial" weight="normal" glyphs="/fonts/arial.ttf" />
  <type name="Arial-Bold" family="Arial" weight="bold" glyphs="/fonts/arialbd.ttf" />
  <type name="Arial-Oblique" family="Arial" style="oblique" weight="400" />
  <type name="Symbol" family="Symbol" encoding="AppleRoman" format="type1"
        glyphs="@ghostscript_font_dir@s050000l.pfb" />
  <type name="Heavy-Wide" family="Heavy" stretch="ultra-expanded" weight="300" />
  <type name="Lonely-Wide" family="Lonely" stretch="ultra-expanded" style="normal" />
  <type name="Hidden" family="Hidden" stealth="True" />
</typemap>
)";

// Expected fields of one installed font, looked up by its registry name.
struct InstalledCase
{
  const char *name;
  StyleType style;
  StretchType stretch;
  unsigned long weight;
  // Only the file name is compared, since the folder depends on the machine.
  const char *file;
};

TEST_F(TypeTest, InstalledDejaVuFonts)
{
  // With an empty map, the records found here can only come from the installed fonts.
  UseTypes("<typemap></typemap>");
  const InstalledCase cases[] = {
      {"DejaVu-Sans", NormalStyle, NormalStretch, 400, "DejaVuSans.ttf"},
      {"DejaVu-Sans-Bold", NormalStyle, NormalStretch, 700, "DejaVuSans-Bold.ttf"},
      {"DejaVu-Sans-Oblique", ObliqueStyle, NormalStretch, 400, "DejaVuSans-Oblique.ttf"},
      {"DejaVu-Sans-ExtraLight", NormalStyle, NormalStretch, 200, "DejaVuSans-ExtraLight.ttf"},
      {"DejaVu-Sans-Condensed-Bold", NormalStyle, SemiCondensedStretch, 700,
       "DejaVuSansCondensed-Bold.ttf"},
      {"DejaVu-Serif-Italic", ItalicStyle, NormalStretch, 400, "DejaVuSerif-Italic.ttf"},
      {"DejaVu-Sans-Mono", NormalStyle, NormalStretch, 400, "DejaVuSansMono.ttf"},
  };
  for (const InstalledCase &c : cases)
  {
    const TypeInfo *info = GetTypeInfo(c.name, &exception_);
    // An ASSERT, because the lines below read through the pointer; a machine without these fonts
    // stops here.
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_STREQ(info->path, "Windows Fonts");
    EXPECT_EQ(info->style, c.style) << c.name;
    EXPECT_EQ(info->stretch, c.stretch) << c.name;
    EXPECT_EQ(info->weight, c.weight) << c.name;
    EXPECT_STREQ(info->format, "truetype");
    EXPECT_EQ(fs::path(info->glyphs).filename(), c.file);
    EXPECT_TRUE(fs::exists(info->glyphs));
  }
  // Names are looked up without regard to case, while the record keeps its own spelling.
  EXPECT_STREQ(GetTypeInfo("dejavu-sans", &exception_)->family, "DejaVu Sans");
  EXPECT_STREQ(GetTypeInfo("dejavu-sans", &exception_)->fullname, "DejaVu Sans");

  // The installed fonts come sorted by name (bytes, case kept).
  TypeInfo *installed = LoadWindowsFonts();
  ASSERT_NE(installed, nullptr);
  // Strictly less, so two neighbours with the same name would fail as well.
  for (TypeInfo *p = installed; p->next != nullptr; p = p->next)
    EXPECT_LT(std::strcmp(p->name, p->next->name), 0);
  while (installed != nullptr)
  {
    // The link is read before the record that holds it is released.
    TypeInfo *next = installed->next;
    // The braces hold copies of the pointers, so the record keeps the old addresses until it is
    // released just below.
    for (char *text : {installed->path, installed->name, installed->fullname, installed->family,
                       installed->encoding, installed->foundry, installed->format,
                       installed->metrics, installed->glyphs})
      ReleaseMemory(&text);
    ReleaseMemory(&installed);
    installed = next;
  }
}

// One request by family and the record name it must give; a null family asks for the default.
struct FamilyCase
{
  const char *family;
  StyleType style;
  StretchType stretch;
  unsigned long weight;
  const char *expected; // name of the record, or null
};

TEST_F(TypeTest, BestMatchForInstalledFamily)
{
  UseTypes("<typemap></typemap>");
  // The nearest weight wins when style and stretch fit: for 250, weight 200 is 50 away and 400 is
  // 150 away, so the extra light face is chosen. An italic request accepts an oblique face in the
  // Sans family.
  const FamilyCase cases[] = {
      {"DejaVu Sans", NormalStyle, NormalStretch, 700, "DejaVu-Sans-Bold"},
      {"dejavu sans", NormalStyle, NormalStretch, 0, "DejaVu-Sans"},
      {"DejaVu Sans", NormalStyle, NormalStretch, 250, "DejaVu-Sans-ExtraLight"},
      {"DejaVu Sans", ItalicStyle, AnyStretch, 700, "DejaVu-Sans-Bold-Oblique"},
      {"DejaVu Serif", ItalicStyle, SemiCondensedStretch, 700,
       "DejaVu-Serif-Condensed-Bold-Italic"},
      {"DejaVu Sans Mono", ObliqueStyle, NormalStretch, 600, "DejaVu-Sans-Mono-Bold-Oblique"},
  };
  for (const FamilyCase &c : cases)
  {
    const TypeInfo *info = GetTypeInfoByFamily(c.family, c.style, c.stretch, c.weight, &exception_);
    ASSERT_NE(info, nullptr) << c.family << " " << c.weight;
    EXPECT_STREQ(info->name, c.expected) << c.family << " " << c.weight;
  }
  // Every request was met within the family asked for, so nothing was reported.
  EXPECT_EQ(exception_.severity, UndefinedException);
}

TEST_F(TypeTest, ScoringAndSubstitution)
{
  UseTypes(test_types);
  const FamilyCase cases[] = {
      // No exact match: normal 400 scores 18, normal 700 24, oblique 400 43.
      {"Arial", ItalicStyle, AnyStretch, 700, "Arial-Oblique"},
      {"arial", NormalStyle, NormalStretch, 700, "Arial-Bold"},
      // A family no record has and the table lacks: the default family.
      {"Garamond", NormalStyle, NormalStretch, 400, "Arial"},
      {nullptr, AnyStyle, AnyStretch, 0, "Arial"},
      // A weight of 2000 is scored as 900: 0 + 4 + 0 is above 0.
      {"Heavy", ItalicStyle, NormalStretch, 2000, "Heavy-Wide"},
      // The only candidate scores -2: the lookup goes on to the default family,
      // where the oblique record scores best for an italic request.
      {"Lonely", ItalicStyle, NormalStretch, 900, "Arial-Oblique"},
  };
  for (const FamilyCase &c : cases)
  {
    const TypeInfo *info = GetTypeInfoByFamily(c.family, c.style, c.stretch, c.weight, &exception_);
    ASSERT_NE(info, nullptr) << (c.family ? c.family : "null");
    EXPECT_STREQ(info->name, c.expected) << (c.family ? c.family : "null");
  }
  // Falling back to the default family is silent, even for "Garamond" and "Lonely".
  EXPECT_EQ(exception_.severity, UndefinedException);

  // No record has this family, but the substitution table leads to "Symbol". The lookup then gives
  // a usable record and also reports an error, so callers cannot take a set exception to mean
  // null.
  const TypeInfo *symbol =
      GetTypeInfoByFamily("Wingdings", NormalStyle, NormalStretch, 400, &exception_);
  ASSERT_NE(symbol, nullptr);
  EXPECT_STREQ(symbol->name, "Symbol");
  EXPECT_EQ(exception_.severity, TypeError);
  EXPECT_STREQ(exception_.reason, "FontSubstitutionRequired");
  EXPECT_STREQ(exception_.description, "Symbol");
}

TEST_F(TypeTest, NoDefaultFamilyGivesNull)
{
  // The registry also holds installed fonts, so the nulls below need a machine without a font of
  // the default family, Arial.
  UseTypes(R"(<typemap><type name="Only" family="Only" /></typemap>)");
  EXPECT_EQ(GetTypeInfoByFamily("Missing", NormalStyle, NormalStretch, 400, &exception_), nullptr);
  EXPECT_EQ(GetTypeInfoByFamily(nullptr, NormalStyle, NormalStretch, 400, &exception_), nullptr);
}

TEST_F(TypeTest, ConfigurationRecordsAndNameLookup)
{
  UseTypes(test_types);
  // This comes before any lookup by name, because a hit reorders the list and changes what "*"
  // gives.
  const TypeInfo *first = GetTypeInfo("*", &exception_);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "Arial");
  // The same pointer is expected, so a null name gives the very record "*" gives.
  EXPECT_EQ(GetTypeInfo(nullptr, &exception_), first);
  EXPECT_EQ(first->weight, 400u);
  EXPECT_STREQ(first->path, (folder_ / "type.qrl").c_str());

  const TypeInfo *symbol = GetTypeInfo("SYMBOL", &exception_);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(GetTypeInfo("*", &exception_), symbol); // moved to the front
  EXPECT_STREQ(symbol->encoding, "AppleRoman");
  char folder[MaxTextSize];
  FindGhostscriptFontPath(folder, sizeof(folder));
  // The text between the two @ signs, signs included, becomes the folder and a slash, as the
  // attribute has no slash of its own.
  EXPECT_EQ(std::string(symbol->glyphs), std::string(folder) + "/s050000l.pfb");
  EXPECT_EQ(GetTypeInfo("Heavy-Wide", &exception_)->stretch, UltraExpandedStretch);
  EXPECT_EQ(GetTypeInfo("Arial-Bold", &exception_)->weight, 700u);
  EXPECT_EQ(GetTypeInfo("no such font", &exception_), nullptr);

  // The three matches are the plain, bold and oblique records; their order is left open.
  unsigned long count = 0;
  char **names = GetTypeList("Arial*", &count);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(count, 3u);
  for (unsigned long i = 0; i < count; i++)
  {
    EXPECT_EQ(std::strncmp(names[i], "Arial", 5), 0);
    // The caller owns each name as well as the array.
    ReleaseMemory(&names[i]);
  }
  ReleaseMemory(&names);
  names = GetTypeList("Hidden", &count);
  EXPECT_EQ(count, 0u);
  ReleaseMemory(&names);
  // The library's glob syntax, alternatives included.
  names = GetTypeList("{Symbol,Heavy}*", &count);
  ASSERT_EQ(count, 2u);
  for (unsigned long i = 0; i < count; i++)
    ReleaseMemory(&names[i]);
  ReleaseMemory(&names);
}

TEST_F(TypeTest, ListingAndNames)
{
  UseTypes(test_types);
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(ListTypeInfo(file, &exception_));
  // Going from writing to reading on one stream needs a reposition in between.
  std::rewind(file);
  std::string listing;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), file) != nullptr)
    listing += buffer;
  std::fclose(file);
  const std::string head = "Path: " + (folder_ / "type.qrl").string() +
                           "\n\n"
                           "Name                             Family                  Style   "
                           "Stretch  Weight\n" +
                           std::string(80, '-') +
                           "\n"
                           "Arial                            Arial                   normal  "
                           "normal    400\n";
  EXPECT_EQ(listing.substr(0, head.size()), head);
  // "ultra-expanded" is wider than its column, so it pushes the weight to the right and one space
  // still parts them.
  EXPECT_NE(listing.find("\nHeavy-Wide                       Heavy                   normal  "
                         "ultra-expanded 300\n"),
            std::string::npos);
  EXPECT_NE(listing.find("\n\nPath: Windows Fonts\n\n"), std::string::npos);
  EXPECT_EQ(listing.find("Hidden"), std::string::npos);

  EXPECT_STREQ(StyleTypeToString(ObliqueStyle), "oblique");
  EXPECT_STREQ(StyleTypeToString(AnyStyle), "any");
  // A value outside the enumeration gives a fixed word and not null, so the result can be printed
  // as it is.
  EXPECT_STREQ(StyleTypeToString(static_cast<StyleType>(7)), "unknown");
  EXPECT_STREQ(StretchTypeToString(SemiExpandedStretch), "semi-expanded");
  EXPECT_STREQ(StretchTypeToString(AnyStretch), "any");
  EXPECT_STREQ(StretchTypeToString(static_cast<StretchType>(10)), "unknown");
}
} // namespace
