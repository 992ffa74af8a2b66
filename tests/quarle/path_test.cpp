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

namespace
{
// A name the library makes from a given one (the frames of a list written
// without adjoin, "NAME.N"; a scene pattern filled in) is made whole: one of
// more than 1024 characters names the files it says (before, it was cut to
// 1024 and a 3-frame list replaced victim.0 and victim.1 beside the cut
// name), and one that grows past the 2052 characters of the fields is refused
// with FileNameTooLong (before, cut to name another file) while the file of
// the cut name keeps its bytes.
TEST(LongNames, ADerivedNameIsMadeWholeOrRefusedNeverCut)
{
  const blob_fixtures::Bytes kept = {'k', 'e', 'p', 't'};
  auto write = [](const std::string &name, unsigned frames, ExceptionInfo *exception)
  {
    ImageListPtr list = coder_fixtures::MakeList(4, 3, frames);
    for (Image *p = list.get(); p != nullptr; p = p->next)
      std::strcpy(p->format, "PNG");
    const ImageInfoPtr options(CloneImageInfo(nullptr));
    options->adjoin = 0;
    return WriteImages(options.get(), list.get(), name.c_str(), exception);
  };
  {
    SCOPED_TRACE("frames of a name of 1100 characters");
    long_names::LongNameFolder folder(1024, "/victim");
    const std::string name = folder.Longer(1100);
    for (const char *number : {".0", ".1"})
      blob_fixtures::WriteFileBytes(folder.victim() + number, kept);
    ScopedException exception;
    EXPECT_TRUE(write(name, 3, exception.get())) << exception.reason();
    for (const char *number : {".0", ".1"})
      EXPECT_EQ(blob_fixtures::ReadFileBytes(folder.victim() + number), kept) << number;
    for (const char *number : {".0", ".1", ".2"})
      EXPECT_TRUE(long_names::LongNameFolder::Exists(name + number)) << number;
  }
  {
    SCOPED_TRACE("frames whose number takes the name past 2052 characters");
    long_names::LongNameFolder folder(2051, "/victim");
    ScopedException exception;
    EXPECT_FALSE(write(folder.victim(), 3, exception.get()));
    ExpectNameTooLong(exception.record);
    for (const char *number : {".0", ".1", ".2"})
      EXPECT_FALSE(long_names::LongNameFolder::Exists(folder.victim() + number)) << number;
  }
  {
    SCOPED_TRACE("the eleventh frame's number takes the name past 2052 characters");
    long_names::LongNameFolder folder(2050, "/victim");
    ScopedException exception;
    EXPECT_FALSE(write(folder.victim(), 11, exception.get()));
    ExpectNameTooLong(exception.record);
    EXPECT_FALSE(long_names::LongNameFolder::Exists(folder.victim() + ".0"));
  }
  {
    SCOPED_TRACE("a scene pattern that takes the name past 2052 characters");
    long_names::LongNameFolder folder(2052, "/v%05d.png");
    const std::string cut = folder.folder() + "/v00000.pn";
    blob_fixtures::WriteFileBytes(cut, kept);
    ScopedException exception;
    EXPECT_FALSE(write(folder.victim(), 1, exception.get()));
    ExpectNameTooLong(exception.record);
    EXPECT_EQ(blob_fixtures::ReadFileBytes(cut), kept);
    EXPECT_FALSE(long_names::LongNameFolder::Exists(folder.folder() + "/v00000.png"));
  }
}
} // namespace
