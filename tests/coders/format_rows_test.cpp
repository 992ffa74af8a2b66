// Registration from a table of rows: defaults, per-row module names, the
// record without a module, and removal in row order.
#include <gtest/gtest.h>

#include <cstring>

#include "coders/format_rows.h"
#include "quarle/format.h"
#include "quarle/module.h"

namespace
{
// Registers a static table of three rows under the module name "ZZ", then looks each tag up again
// and compares the record with its row. The fixture shares one ExceptionInfo among the lookups,
// and its teardown destroys the format and module lists after each test. AcceptsZ only serves as a
// function address to compare; the test never calls it.
bool AcceptsZ(const unsigned char *magic, const std::size_t length)
{
  return length >= 1 && magic[0] == 'Z';
}

class FormatRows : public ::testing::Test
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

TEST_F(FormatRows, RowsBecomeRecordsWithTheirFieldsAndDefaults)
{
  // The first row sets three fields, so its other values show the defaults. The second sets each
  // flag to the opposite of its default, so a flag lost on the way cannot pass unnoticed.
  static const FormatRow rows[] = {
      {.tag = "ZZROW1", .description = "first", .magic = AcceptsZ},
      {.tag = "ZZROW2",
       .description = "second",
       .version = "v2",
       .note = "a\nb",
       .module = "OTHER",
       .adjoin = false,
       .raw = true,
       .stealth = true,
       .seekable_stream = true,
       .blob_support = false,
       .thread_support = false},
      {.tag = "ZZROW3", .module = NoModuleName},
  };
  ASSERT_NE(GetQuarleInfo("*", &exception), nullptr);
  RegisterFormatRows("ZZ", rows);

  const QuarleInfo *first = GetQuarleInfo("ZZROW1", &exception);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->description, "first");
  EXPECT_EQ(first->version, nullptr);
  EXPECT_EQ(first->note, nullptr);
  EXPECT_STREQ(first->module, "ZZ");
  EXPECT_EQ(first->magic, AcceptsZ);
  EXPECT_EQ(first->decoder, nullptr);
  EXPECT_EQ(first->encoder, nullptr);
  EXPECT_EQ(first->adjoin, 1u);
  EXPECT_EQ(first->raw, 0u);
  EXPECT_EQ(first->stealth, 0u);
  EXPECT_EQ(first->seekable_stream, 0u);
  EXPECT_EQ(first->blob_support, 1u);
  EXPECT_EQ(first->thread_support, 1u);

  const QuarleInfo *second = GetQuarleInfo("ZZROW2", &exception);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->version, "v2");
  EXPECT_STREQ(second->note, "a\nb");
  EXPECT_STREQ(second->module, "OTHER");
  EXPECT_EQ(second->adjoin, 0u);
  EXPECT_EQ(second->raw, 1u);
  EXPECT_EQ(second->stealth, 1u);
  EXPECT_EQ(second->seekable_stream, 1u);
  EXPECT_EQ(second->blob_support, 0u);
  EXPECT_EQ(second->thread_support, 0u);

  const QuarleInfo *third = GetQuarleInfo("ZZROW3", &exception);
  ASSERT_NE(third, nullptr);
  // NoModuleName gives a null module, whereas the first row, which leaves the field out, gets
  // "ZZ".
  EXPECT_EQ(third->module, nullptr);
  EXPECT_EQ(third->description, nullptr);

  UnregisterFormatRows(rows);
  for (const FormatRow &row : rows)
    EXPECT_EQ(GetQuarleInfo(row.tag, &exception), nullptr) << row.tag;
  // The lookups share this record, so the check also shows that asking for a removed tag returns
  // null without raising an error.
  EXPECT_EQ(exception.severity, UndefinedException);
}
} // namespace
