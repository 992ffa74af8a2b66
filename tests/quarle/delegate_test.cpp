// The delegate registry: reading "delegates.qrl", lookup, listing, invocation
// and the built-in Ghostscript records.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "quarle/delegate.h"
#include "quarle/error.h"
#include "quarle/memory.h"
#include "quarle/read_write.h"
#include "quarle/resource.h"

namespace
{
namespace fs = std::filesystem;

// Drives the delegate registry through a scratch "QUARLE_HOME" folder: a test writes a delegates
// file there, looks records up, and runs their commands on files in the same folder. The registry
// and the resource limits are shared by the whole process, so the fixture drops the registry
// before and after a test, and a changed limit is put back straight after the call it was set for.
// UseDelegates has to be the first call in a test, because it also initialises the exception_ that
// TearDown destroys. Results are judged by what the commands leave on disk as well as by the
// return code and exception.
std::string ReadFile(const fs::path &path)
{
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Points "QUARLE_HOME" at a fresh folder (holding the given delegates file, if
// any) and starts every test with an unread registry.
class DelegateTest : public ::testing::Test
{
protected:
  // Passing std::nullopt leaves the folder without a delegates file, which is how the built-in
  // records are tested.
  void UseDelegates(const std::optional<std::string> &text)
  {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // string.
    std::string pattern = (fs::temp_directory_path() / "delegate-test-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    // The temporary stream is closed at the end of its statement, so the text is on disk before a
    // lookup can read it.
    if (text)
      std::ofstream(folder_ / "delegates.qrl") << *text;
    // The old value is copied into a std::string because the pointer from getenv may no longer be
    // valid after setenv. An unset variable is kept as nullopt, so that TearDown can unset it
    // again instead of leaving it empty.
    const char *home = std::getenv("QUARLE_HOME");
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("QUARLE_HOME", folder_.c_str(), 1);
    // Records read from an earlier home would otherwise still answer; once they are dropped, the
    // next lookup reads from the new folder.
    DestroyDelegateInfo();
    InitializeExceptionInfo(&exception_);
  }
  void TearDown() override
  {
    DestroyDelegateInfo();
    DestroyExceptionInfo(&exception_);
    if (saved_home_)
      setenv("QUARLE_HOME", saved_home_->c_str(), 1);
    else
      unsetenv("QUARLE_HOME");
    if (!folder_.empty())
      fs::remove_all(folder_);
  }
  std::string Path(const std::string &name) const { return (folder_ / name).string(); }

  fs::path folder_;
  std::optional<std::string> saved_home_;
  ExceptionInfo exception_;
};

// Each record stands for one parsing or matching rule: a record inside an XML comment must be
// skipped, a line break inside a command separates two commands, "ps" names both tags but no mode,
// and "True" checks that the capital letter is accepted.
const char *const test_delegates = R"(<?xml version="1.0"?>
<delegatemap>
  <!-- a comment holding <delegate decode="hidden" command="true" /> -->
  <delegate decode="copy" command="cp %i %o" />
  <delegate decode="ok" command="true" />
  <delegate decode="fail" command="false" />
  <delegate decode="both" command='false
true' />
  <delegate decode="ps" encode="pdf" command="echo ps to pdf" />
  <delegate decode="left" encode="right" mode="bi" command="echo both ways" />
  <delegate decode="quiet" stealth="True" command="true" />
</delegatemap>
)";

struct LookupCase
{
  const char *decode;
  const char *encode;
  const char *found_command; // null: no record
};

// Tags match without regard to case and "*" matches any tag. A decode-only record ignores the
// encode tag asked for, so "COPY" with "anything" still finds "cp %i %o". The two-way record needs
// both of its tags, so "left" with a null encode tag finds nothing.
TEST_F(DelegateTest, LookupByTagsAndMode)
{
  UseDelegates(test_delegates);
  const LookupCase cases[] = {
      {"copy", nullptr, "cp %i %o"},      {"COPY", "anything", "cp %i %o"},
      {"ps", nullptr, nullptr}, // decode and encode without mode: encode only
      {nullptr, "pdf", "echo ps to pdf"}, {"left", "right", "echo both ways"},
      {"*", "right", "echo both ways"},   {"left", "*", "echo both ways"},
      {"left", nullptr, nullptr},         {"hidden", nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const LookupCase &c : cases)
  {
    const DelegateInfo *info = GetDelegateInfo(c.decode, c.encode, &exception_);
    if (c.found_command == nullptr)
      EXPECT_EQ(info, nullptr) << (c.decode ? c.decode : "null");
    else
    {
      ASSERT_NE(info, nullptr) << (c.decode ? c.decode : "null");
      EXPECT_STREQ(info->commands, c.found_command);
      EXPECT_EQ(GetDelegateInfo("*", "*", &exception_), info); // moved to the front
    }
  }
  const DelegateInfo *bi = GetDelegateInfo("left", "right", &exception_);
  // Mode is 0 for a two-way record, -1 for encode only and 1 for decode only. The "ps" record
  // reads as -1 although its file entry gives no mode.
  EXPECT_EQ(bi->mode, 0);
  EXPECT_STREQ(bi->path, Path("delegates.qrl").c_str());
  EXPECT_EQ(GetDelegateInfo(nullptr, "pdf", &exception_)->mode, -1);
  EXPECT_TRUE(GetDelegateInfo("quiet", nullptr, &exception_)->stealth);
  // Lookups that find nothing return null without raising an exception; the "NoTagFound" error
  // comes from InvokeDelegate and GetDelegateCommand.
  EXPECT_EQ(exception_.severity, UndefinedException);
}

TEST_F(DelegateTest, InvokeRunsCommandsAndReportsFailures)
{
  UseDelegates(test_delegates);
  // File names that would run commands if they reached the shell unquoted.
  const char *names[] = {"in; touch injected", "$(touch injected)", "`touch injected`"};
  for (const char *name : names)
  {
    Image image{};
    ImageInfo info{};
    // The payload holds the name, so an output left over from the previous round cannot pass the
    // comparison below.
    std::ofstream(Path(name)) << "payload " << name;
    std::snprintf(image.filename, sizeof(image.filename), "%s", Path(name).c_str());
    std::snprintf(info.filename, sizeof(info.filename), "%s", Path("out $(x)").c_str());
    EXPECT_EQ(InvokeDelegate(&info, &image, "copy", nullptr, &exception_), 0u) << name;
    EXPECT_EQ(ReadFile(Path("out $(x)")), std::string("payload ") + name);
    EXPECT_FALSE(fs::exists(Path("injected")));
    // An unquoted touch would create the file in the working directory of the test process, so
    // that place is checked as well as the scratch folder.
    EXPECT_FALSE(fs::exists("injected"));
    // The temporary names of the command are gone again.
    EXPECT_FALSE(fs::exists(info.unique));
    EXPECT_FALSE(fs::exists(info.zero));
  }
  EXPECT_EQ(exception_.severity, UndefinedException);

  // With both file names empty, InvokeDelegate has to supply names for %i and %o itself, which the
  // rounds above avoid by setting them.
  Image image{};
  ImageInfo info{};
  EXPECT_EQ(InvokeDelegate(&info, &image, "ok", nullptr, &exception_), 0u);
  // Both names were made up as temporary files: the image's is deleted, the
  // output's stays for the reader, marked temporary.
  EXPECT_FALSE(fs::exists(image.filename));
  EXPECT_TRUE(info.temporary);
  EXPECT_TRUE(fs::exists(info.filename));
  // Relinquished as the reader would: the file goes and no longer counts.
  RelinquishTemporaryFile(info.filename);
  EXPECT_FALSE(fs::exists(info.filename));

  struct
  {
    const char *tag;
    ExceptionType severity;
    const char *reason;
    const char *description;
  } failures[] = {
      {"fail", DelegateError, "DelegateFailed", "false"},
      // A later command that succeeds does not hide an earlier failure.
      {"both", DelegateError, "DelegateFailed", "false"},
      {"absent", DelegateError, "NoTagFound", "absent"},
  };
  // The description is the single command that failed, so "both" reports "false" and not its whole
  // two-line text. For a missing record it is the tag that was asked for.
  for (const auto &f : failures)
  {
    Image failing{};
    ImageInfo failing_info{};
    // Naming both files keeps the call from making temporary ones. Neither has to exist, since the
    // commands run here do not open them.
    std::snprintf(failing.filename, sizeof(failing.filename), "%s", Path("x").c_str());
    std::snprintf(failing_info.filename, sizeof(failing_info.filename), "%s", Path("y").c_str());
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    EXPECT_NE(InvokeDelegate(&failing_info, &failing, f.tag, nullptr, &exception), 0u) << f.tag;
    EXPECT_EQ(exception.severity, f.severity) << f.tag;
    EXPECT_STREQ(exception.reason, f.reason) << f.tag;
    EXPECT_STREQ(exception.description, f.description) << f.tag;
    DestroyExceptionInfo(&exception);
  }
}

// Every command stays within the time and disk limits, and says which one
// stopped it.
TEST_F(DelegateTest, InvokeStopsAtTheLimits)
{
  UseDelegates(R"(<?xml version="1.0"?>
<delegatemap>
  <delegate decode="slow" command="sleep 5" />
  <delegate decode="flood" command="head -c 3000000 /dev/zero > %o" />
</delegatemap>
)");
  struct
  {
    const char *tag;
    ResourceType type;
    const char *reason;
    const char *description;
  } cases[] = {
      {"slow", TimeResource, "TimeLimitExceeded", "sleep 5"},
      {"flood", DiskResource, "DiskLimitExceeded", "head -c 3000000 /dev/zero > %o"},
  };
  for (const auto &c : cases)
  {
    // Limits apply to the whole process, so the old value is kept and restored right after the
    // call, before the checks.
    const unsigned long saved = GetQuarleResourceLimit(c.type);
    SetQuarleResourceLimit(c.type, 1);
    Image image{};
    ImageInfo info{};
    std::snprintf(image.filename, sizeof(image.filename), "%s", Path("x").c_str());
    std::snprintf(info.filename, sizeof(info.filename), "%s", Path("y").c_str());
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(InvokeDelegate(&info, &image, c.tag, nullptr, &exception), 0u) << c.tag;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    SetQuarleResourceLimit(c.type, saved);
    // The sleep alone would take 5 seconds, so finishing in under 4 shows that the command was cut
    // short by its limit of 1, with room left for a slow machine.
    EXPECT_LT(took.count(), 4.0) << c.tag;
    EXPECT_EQ(exception.severity, ResourceLimitError) << c.tag;
    EXPECT_STREQ(exception.reason, c.reason) << c.tag;
    // The description shows the command as written in the record, with %o still in place rather
    // than the translated file name.
    EXPECT_STREQ(exception.description, c.description) << c.tag;
    // The command asks for 3000000 bytes, but at most 1048576 may reach the file under a disk
    // limit of 1. A file that was never made or has been removed counts as 0.
    EXPECT_LE(fs::exists(Path("y")) ? fs::file_size(Path("y")) : 0, 1u << 20) << c.tag;
    DestroyExceptionInfo(&exception);
  }
}

TEST_F(DelegateTest, CommandIsTranslatedAndQuoted)
{
  UseDelegates(test_delegates);
  Image image{};
  ImageInfo info{};
  std::snprintf(image.filename, sizeof(image.filename), "a b");
  std::snprintf(info.filename, sizeof(info.filename), "it's");
  char *command = GetDelegateCommand(&info, &image, "copy", nullptr, &exception_);
  ASSERT_NE(command, nullptr);
  // Both names are put in single quotes. A quote inside a name closes the quoted part, adds an
  // escaped quote and opens a new part, so it's becomes 'it'\''s'.
  EXPECT_STREQ(command, "cp 'a b' 'it'\\''s'");
  // The translated command belongs to the caller, who has to release it.
  ReleaseMemory(&command);
  EXPECT_EQ(GetDelegateCommand(&info, &image, "absent", nullptr, &exception_), nullptr);
  EXPECT_STREQ(exception_.reason, "NoTagFound");
}

TEST_F(DelegateTest, ListingShowsVisibleRecords)
{
  UseDelegates(test_delegates);
  std::FILE *file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // No lookup comes before the listing, because a lookup moves the record it finds to the front,
  // and the expected text follows the order of the file.
  EXPECT_TRUE(ListDelegateInfo(file, &exception_));
  // The same stream was just written, so it has to be rewound before it is read.
  std::rewind(file);
  std::string listing;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), file) != nullptr)
    listing += buffer;
  std::fclose(file);
  // Tags are right-aligned in 8 columns and commands start in column 21, also for the second line
  // of "both". The "quiet" record is left out because it is marked stealth.
  const std::string expected = "Path: " + Path("delegates.qrl") +
                               "\n\n"
                               "Delegate             Command\n" +
                               std::string(79, '-') +
                               "\n"
                               "    copy =>          cp %i %o\n"
                               "      ok =>          true\n"
                               "    fail =>          false\n"
                               "    both =>          false\n"
                               "                     true\n"
                               "      ps<= pdf       echo ps to pdf\n"
                               "    left<=>right     echo both ways\n";
  EXPECT_EQ(listing, expected);
}

TEST_F(DelegateTest, SetDelegateInfoReplacesOrAppends)
{
  UseDelegates(test_delegates);
  DelegateInfo change{};
  // "OK" differs from the file's tag in case alone, so it stands for the same record, and a lookup
  // of "ok" then gives "exit 0" instead of "true".
  change.decode = const_cast<char *>("OK");
  change.mode = 1;
  change.commands = const_cast<char *>("exit 0");
  SetDelegateInfo(&change);
  EXPECT_STREQ(GetDelegateInfo("ok", nullptr, &exception_)->commands, "exit 0");
  change.decode = const_cast<char *>("new");
  SetDelegateInfo(&change);
  EXPECT_STREQ(GetDelegateInfo("new", nullptr, &exception_)->commands, "exit 0");
  // Adding "new" must leave the earlier change in place.
  EXPECT_STREQ(GetDelegateInfo("ok", nullptr, &exception_)->commands, "exit 0");
}

TEST_F(DelegateTest, BuiltInRecordsWithoutFile)
{
  UseDelegates(std::nullopt);
  for (const char *tag : {"gs-color", "gs-mono", "mpeg-decode"})
  {
    const DelegateInfo *info = GetDelegateInfo(tag, nullptr, &exception_);
    ASSERT_NE(info, nullptr) << tag;
    EXPECT_TRUE(info->stealth);
    EXPECT_EQ(info->mode, 1);
  }
  const DelegateInfo *encoder = GetDelegateInfo(nullptr, "mpeg-encode", &exception_);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->mode, -1);
  EXPECT_NE(std::strstr(GetDelegateInfo("gs-color", nullptr, &exception_)->commands, "-dSAFER"),
            nullptr);
}

// The PostScript reader's path: fill the colour template with the antialias
// bits, geometry, density, options, target and source, and render through the
// interpreter library.
TEST_F(DelegateTest, GhostscriptTemplateRendersPage)
{
  UseDelegates(std::nullopt);
  std::ofstream(Path("page.ps")) << "%!PS\n/Times-Roman findfont 24 scalefont setfont\n"
                                    "20 30 moveto (Pictorvane) show\nshowpage\n";
  const DelegateInfo *info = GetDelegateInfo("gs-color", nullptr, &exception_);
  ASSERT_NE(info, nullptr);
  char command[4096];
  // The record's command is itself the format string, so the number, types and order of these
  // arguments have to match its placeholders; a change to the built-in template needs the same
  // change here.
  std::snprintf(command, sizeof(command), info->commands, 4, 4, "200x100", "72x72", "",
                Path("page.ppm").c_str(), Path("page.ps").c_str());
  EXPECT_EQ(InvokeGhostscriptDelegate(false, command), 0) << command;
  const std::string ppm = ReadFile(Path("page.ppm"));
  ASSERT_EQ(ppm.compare(0, 3, "P6\n"), 0);
  // A binary PPM stores three bytes per pixel at this depth, so the page takes 200 * 100 * 3 =
  // 60000 bytes.
  const std::size_t raster = 200 * 100 * 3;
  ASSERT_GT(ppm.size(), raster);
  EXPECT_NE(ppm.find("\n200 100\n255\n"), std::string::npos);
  // The last header line is 5 characters with its line breaks, and what follows it must be exactly
  // the raster.
  EXPECT_EQ(ppm.size() - ppm.rfind("\n255\n") - 5, raster);
}
} // namespace
