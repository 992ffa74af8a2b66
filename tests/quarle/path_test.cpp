// Tests of the file-name fields: a name that does not fit them is refused by
// every call that takes one, never cut.
#include "quarle/path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "quarle/handles.h"
#include "quarle/quarle.h"
#include "tests/common/blob_fixtures.h"
#include "tests/common/coder_fixtures.h"
#include "tests/common/long_names.h"

namespace
{
// The record says the name does not fit, and names the limit.
void ExpectNameTooLong(const ExceptionInfo &exception)
{
  EXPECT_EQ(exception.severity, FileOpenError);
  EXPECT_STREQ(exception.reason, "FileNameTooLong");
  EXPECT_NE(std::string(exception.description != nullptr ? exception.description : "")
                .find("at most 2052 characters"),
            std::string::npos);
}

// A name longer than the 2052 characters the name fields hold is refused, with
// the limit in the reason, by every call that takes one, and never cut: the
// file its first 2052 characters name (what a cut name is) keeps its bytes, no
// file is made, and a read or a ping does not return that file's picture
// (before, a write replaced it and reported success, and a read returned it).
// A name that fills its field with no end is refused the same way. The
// longest name that fits is written and read.
TEST(LongNames, ANameTooLongForTheFieldsIsRefusedNeverCut)
{
  long_names::LongNameFolder folder;
  const std::string &victim = folder.victim();
  ASSERT_EQ(victim.size(), 2052u);
  ImagePtr picture(coder_fixtures::MakeImage(4, 3).release());
  ASSERT_NE(picture, nullptr);
  ASSERT_TRUE(CopyFileName(picture->filename, victim, nullptr));
  std::strcpy(picture->format, "PNG");
  const ImageInfoPtr options(CloneImageInfo(nullptr));
  ASSERT_TRUE(WriteImage(options.get(), picture.get()));
  const blob_fixtures::Bytes before = blob_fixtures::ReadFileBytes(victim);
  ASSERT_FALSE(before.empty());
  {
    const ImageInfoPtr read(CloneImageInfo(nullptr));
    ASSERT_TRUE(CopyFileName(read->filename, victim, nullptr));
    ScopedException exception;
    ImageListPtr back(ReadImage(read.get(), exception.get()));
    ASSERT_NE(back, nullptr) << exception.reason();
    EXPECT_EQ(back->columns, 4u);
  }

  // Fills a name field with the name's first MaxTextSize characters and no end,
  // as a copy by hand of the whole name would.
  auto fill = [](char *field, const std::string &name)
  { std::memcpy(field, name.data(), MaxTextSize); };
  struct Road
  {
    const char *name;
    std::function<bool(const std::string &, ExceptionInfo *)> run; // true: succeeded
  };
  const Road roads[] = {
      {"WriteImages",
       [&](const std::string &name, ExceptionInfo *exception)
       {
         const ImageInfoPtr write(CloneImageInfo(nullptr));
         return WriteImages(write.get(), picture.get(), name.c_str(), exception);
       }},
      {"WriteImage, a filled field",
       [&](const std::string &name, ExceptionInfo *exception)
       {
         fill(picture->filename, name);
         const bool written = WriteImage(options.get(), picture.get());
         picture->filename[0] = '\0';
         GetImageException(picture.get(), exception);
         return written;
       }},
      {"ReadImage, a filled field",
       [&](const std::string &name, ExceptionInfo *exception)
       {
         const ImageInfoPtr read(CloneImageInfo(nullptr));
         fill(read->filename, name);
         ImageListPtr image(ReadImage(read.get(), exception));
         read->filename[0] = '\0';
         return image != nullptr;
       }},
      {"PingImage, a filled field",
       [&](const std::string &name, ExceptionInfo *exception)
       {
         const ImageInfoPtr read(CloneImageInfo(nullptr));
         fill(read->filename, name);
         ImageListPtr image(PingImage(read.get(), exception));
         read->filename[0] = '\0';
         return image != nullptr;
       }},
      {"SetImageInfo, a filled field",
       [&](const std::string &name, ExceptionInfo *exception)
       {
         const ImageInfoPtr read(CloneImageInfo(nullptr));
         fill(read->filename, name);
         const bool set = SetImageInfo(read.get(), false, exception);
         read->filename[0] = '\0';
         return set;
       }},
      {"ReadImage of a list file naming it",
       [&](const std::string &name, ExceptionInfo *exception)
       {
         blob_fixtures::TempFolder lists("longlist");
         const std::string list = lists / "list.txt";
         blob_fixtures::WriteFileBytes(list, blob_fixtures::Bytes(name.begin(), name.end()));
         const ImageInfoPtr read(CloneImageInfo(nullptr));
         EXPECT_TRUE(CopyFileName(read->filename, "@" + list, nullptr));
         ImageListPtr image(ReadImage(read.get(), exception));
         return image != nullptr;
       }},
      {"CopyFileName, then ReadImage",
       [&](const std::string &name, ExceptionInfo *exception)
       {
         const ImageInfoPtr read(CloneImageInfo(nullptr));
         if (CopyFileName(read->filename, name, exception))
           return true;
         EXPECT_STREQ(read->filename, "");
         ScopedException again;
         ImageListPtr image(ReadImage(read.get(), again.get()));
         return image != nullptr;
       }},
  };
  const std::string names[] = {folder.Longer(2053), folder.Longer(4000), "png:" + victim};
  for (const Road &road : roads)
    for (const std::string &name : names)
    {
      SCOPED_TRACE(testing::Message() << road.name << ", " << name.size() << " characters");
      ScopedException exception;
      EXPECT_FALSE(road.run(name, exception.get()));
      ExpectNameTooLong(exception.record);
      EXPECT_EQ(blob_fixtures::ReadFileBytes(victim), before);
      EXPECT_FALSE(long_names::LongNameFolder::Exists(name));
    }
}
} // namespace
