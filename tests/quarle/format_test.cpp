// The format registry: tag order, move-to-front lookup, replacement, listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "quarle/format.h"
#include "quarle/memory.h"
#include "quarle/module.h"
#include "quarle/utility.h"

namespace
{
bool AcceptsAbc(const unsigned char *magick, const std::size_t length)
{
  return length >= 3 && std::memcmp(magick, "ABC", 3) == 0;
}
bool AcceptsA(const unsigned char *magick, const std::size_t length)
{
  return length >= 1 && magick[0] == 'A';
}

class FormatRegistry : public ::testing::Test
{
protected:
  void SetUp() override { InitializeExceptionInfo(&exception); }
  void TearDown() override
  {
    DestroyQuarleInfoList();
    DestroyModuleInfo();
    DestroyExceptionInfo(&exception);
  }
  ExceptionInfo exception;
};

TEST_F(FormatRegistry, LookupMovesToFrontAndUnknownIsNull)
{
  RegisterQuarleInfo(AllocateQuarleInfo("ZZZTEST"));
  RegisterQuarleInfo(AllocateQuarleInfo("AAATEST"));
  const QuarleInfo *head = GetQuarleInfo(nullptr, &exception);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->tag, "AAATEST");
  const QuarleInfo *z = GetQuarleInfo("zzztest", &exception);
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(GetQuarleInfo(nullptr, &exception)->tag, "ZZZTEST");
  EXPECT_EQ(GetQuarleInfo("NOSUCHTAG", &exception), nullptr);
  EXPECT_EQ(exception.severity, UndefinedException);
}

TEST_F(FormatRegistry, SecondRegistrationReplacesTheFirst)
{
  QuarleInfo *first = AllocateQuarleInfo("DUPTEST");
  RegisterQuarleInfo(first);
  QuarleInfo *second = AllocateQuarleInfo("duptest");
  second->raw = 1;
  RegisterQuarleInfo(second);
  int count = 0;
  for (const QuarleInfo *p = GetQuarleInfo("*", &exception); p != nullptr; p = p->next)
    count += std::string(p->tag) == "duptest" || std::string(p->tag) == "DUPTEST";
  EXPECT_EQ(count, 1);
  EXPECT_EQ(GetQuarleInfo("DUPTEST", &exception)->raw, 1u);
  EXPECT_TRUE(UnregisterQuarleInfo("DupTest"));
  EXPECT_FALSE(UnregisterQuarleInfo("DupTest"));
}

TEST_F(FormatRegistry, MagicFollowsCurrentListOrder)
{
  QuarleInfo *abc = AllocateQuarleInfo("MAGICABC");
  abc->magick = AcceptsAbc;
  RegisterQuarleInfo(abc);
  QuarleInfo *a = AllocateQuarleInfo("MAGICA");
  a->magick = AcceptsA;
  RegisterQuarleInfo(a);
  const unsigned char data[] = "ABCD";
  (void)GetQuarleInfo("MAGICABC", &exception);
  EXPECT_STREQ(GetImageFormatFromMagic(data, 4), "MAGICABC");
  (void)GetQuarleInfo("MAGICA", &exception);
  EXPECT_STREQ(GetImageFormatFromMagic(data, 4), "MAGICA");
  EXPECT_EQ(GetImageFormatFromMagic(reinterpret_cast<const unsigned char *>("Z"), 1), nullptr);
}

TEST_F(FormatRegistry, ListingLinesAndHiddenImplicit)
{
  QuarleInfo *info = AllocateQuarleInfo("GIFTEST");
  info->description = AcquireString("Test graphics");
  info->decoder = [](const ImageInfo *, ExceptionInfo *) -> Image * { return nullptr; };
  info->encoder = [](const ImageInfo *, Image *) { return false; };
  info->note = AcquireString("first line\nsecond line");
  RegisterQuarleInfo(info);
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *file = open_memstream(&text, &size);
  ASSERT_TRUE(ListQuarleInfo(file, &exception));
  std::fclose(file);
  const std::string listing(text, size);
  std::free(text);
  EXPECT_EQ(listing.rfind("   Format  Mode  Description\n" + std::string(79, '-') + "\n", 0), 0u);
  EXPECT_NE(listing.find("  GIFTEST*  rw+  Test graphics\n            first line\n"
                         "            second line\n"),
            std::string::npos);
  EXPECT_EQ(listing.find("IMPLICIT"), std::string::npos);
  EXPECT_NE(listing.find("\n* native blob support\n\n"), std::string::npos);
}

TEST(FormatMime, TableAndFallback)
{
  const struct
  {
    const char *tag, *type;
  } table[] = {{"TIFF", "image/tiff"}, {"BMP", "image/x-bmp"}, {"png", "image/png"},
               {"CGM", "image/cgm;Version=4;ProfileId=WebCGM"}, {"XyZ", "image/x-xyz"}};
  for (const auto &row : table)
  {
    char *type = FormatToMimeType(row.tag);
    EXPECT_STREQ(type, row.type);
    ReleaseMemory(&type);
  }
}

TEST(ModuleNames, TagToModuleNameAndSymbol)
{
  char *name = TagToModuleName("gif");
  EXPECT_STREQ(name, "PV_MOD_RL_gif_.dll");
  ReleaseMemory(&name);
  name = TagToModuleName("pv_mod_x");
  EXPECT_STREQ(name, "pv_mod_x");
  ReleaseMemory(&name);
  char buffer[MaxTextSize];
  TagToModuleSymbol("gif", "Unregister%sImage", buffer);
  EXPECT_STREQ(buffer, "UnregisterGIFImage");
}
} // namespace
