// The process runner, shell quoting of translated commands and the Ghostscript
// interpreter road.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quarle/spawn.h"
#include "quarle/translate.h"
#include "quarle/memory.h"

namespace
{
namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything in it at the end.
class ScratchFolder
{
public:
  explicit ScratchFolder(const fs::path &parent = fs::temp_directory_path())
  {
    std::string pattern = (parent / "spawn-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchFolder() { fs::remove_all(path_); }
  const fs::path &path() const { return path_; }
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }

private:
  fs::path path_;
};

std::string ReadFile(const std::string &path)
{
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct StatusCase
{
  const char *command;
  int status;
};

TEST(SpawnCommand, ReturnsExitStatus)
{
  const StatusCase cases[] = {
      {"true", 0},
      {"false", 1},
      {"exit 7", 7},
      {"kill -9 $$", 128 + 9},
      {"false &", 0},  // background: started, not waited for
      {"exit 3 |", 3}, // the trailing bar is dropped, the command is waited for
      {"/nonexistent/program", 127},
  };
  for (const StatusCase &c : cases)
    EXPECT_EQ(SpawnCommand(c.command), c.status) << c.command;
  EXPECT_EQ(SpawnCommand(nullptr), -1);
  EXPECT_EQ(SystemCommand(false, "exit 2"), 2);
}

// A value inserted into a command stays exactly one word and runs nothing,
// whether the template writes its escape bare, in double or in single quotes.
TEST(TranslateText, QuotedValuesSurviveTheShell)
{
  const char *values[] = {"plain",
                          "two words",
                          "a; touch injected",
                          "$(touch injected)",
                          "`touch injected`",
                          "it's",
                          "say \"hi\"",
                          "back\\slash",
                          "$HOME ${PATH}",
                          "new\nline",
                          "",
                          "'",
                          "\\"};
  const char *templates[] = {"printf %%s %i > %o", "printf %%s \"%i\" > \"%o\"",
                             "printf %%s '%i' > '%o'", "printf %%s x%i\"y\" > %o"};
  const char *expected_prefix[] = {"", "", "", "x"};
  const char *expected_suffix[] = {"", "", "", "y"};
  ScratchFolder scratch;
  ASSERT_EQ(chdir(scratch.path().c_str()), 0);
  for (const char *value : values)
  {
    for (std::size_t t = 0; t < std::size(templates); t++)
    {
      Image image{};
      ImageInfo info{};
      std::snprintf(image.filename, sizeof(image.filename), "%s", value);
      std::snprintf(info.filename, sizeof(info.filename), "%s", (scratch / "out it's").c_str());
      char *command = TranslateTextWithOptions(&info, &image, templates[t], TranslateQuoteForShell);
      ASSERT_NE(command, nullptr);
      EXPECT_EQ(SpawnCommand(command), 0) << command;
      EXPECT_EQ(ReadFile(scratch / "out it's"),
                std::string(expected_prefix[t]) + value + expected_suffix[t])
          << command;
      EXPECT_FALSE(fs::exists(scratch / "injected")) << command;
      ReleaseMemory(&command);
    }
  }
  ASSERT_EQ(chdir("/"), 0);
}

TEST(TranslateText, ValueAfterBackslashCannotBreakQuoting)
{
  ScratchFolder scratch;
  Image image{};
  ImageInfo info{};
  std::snprintf(image.filename, sizeof(image.filename), "'; touch %s; '",
                (scratch / "injected").c_str());
  std::snprintf(info.filename, sizeof(info.filename), "%s", (scratch / "out").c_str());
  char *command =
      TranslateTextWithOptions(&info, &image, "printf %%s \\%i > %o", TranslateQuoteForShell);
  ASSERT_NE(command, nullptr);
  SpawnCommand(command);
  EXPECT_FALSE(fs::exists(scratch / "injected")) << command;
  EXPECT_EQ(ReadFile(scratch / "out"), image.filename);
  ReleaseMemory(&command);
}

// A template that puts the escape inside a command substitution still keeps
// the value from running, though the value's text may come out changed there.
TEST(TranslateText, ValueInsideCommandSubstitutionRunsNothing)
{
  ScratchFolder scratch;
  const std::string marker = scratch / "injected";
  const std::string values[] = {"x; touch " + marker, "$(touch " + marker + ")",
                                "`touch " + marker + "`", "\"; touch " + marker + "; \""};
  for (const std::string &value : values)
  {
    Image image{};
    std::snprintf(image.filename, sizeof(image.filename), "%s", value.c_str());
    for (const char *text : {"echo \"$(echo %i)\" > /dev/null", "echo `echo \"%i\"` > /dev/null",
                             "echo $(echo \"%i\") > /dev/null"})
    {
      char *command = TranslateTextWithOptions(nullptr, &image, text, TranslateQuoteForShell);
      ASSERT_NE(command, nullptr);
      SpawnCommand(command);
      EXPECT_FALSE(fs::exists(marker)) << command;
      ReleaseMemory(&command);
    }
  }
}

TEST(Ghostscript, LibraryIsFoundAndBound)
{
  char name[MaxTextSize];
  ASSERT_TRUE(FindGhostscriptLibrary(name, sizeof(name)));
  EXPECT_STREQ(name, "libgs.so.10");
  EXPECT_FALSE(FindGhostscriptLibrary(name, 4)); // too small for the name
  EXPECT_STREQ(name, "");
  const GhostscriptVectors *vectors = GetGhostscriptVectors();
  ASSERT_NE(vectors, nullptr);
  EXPECT_EQ(GetGhostscriptVectors(), vectors);
  // Unloading drops our handle only: the interpreter stays mapped (its
  // thread-local state outlives us) and binds again on the next use.
  EXPECT_TRUE(UnloadGhostscriptLibrary());
  void *still = dlopen("libgs.so.10", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still != nullptr)
    dlclose(still);
  ASSERT_NE(GetGhostscriptVectors(), nullptr);
  char program[MaxTextSize];
  ASSERT_TRUE(FindGhostscriptProgram(program, sizeof(program)));
  EXPECT_EQ(access(program, X_OK), 0);
}

TEST(Ghostscript, ProgramSearchSkipsFoldersWithShellText)
{
  ScratchFolder scratch;
  const fs::path odd = scratch.path() / "bin $(touch x)";
  fs::create_directories(odd);
  std::ofstream(odd / "gs") << "#!/bin/sh\n";
  fs::permissions(odd / "gs", fs::perms::owner_all);
  const std::string saved = std::getenv("PATH");
  setenv("PATH", (odd.string() + ":" + (scratch / "plain")).c_str(), 1);
  char program[MaxTextSize];
  EXPECT_FALSE(FindGhostscriptProgram(program, sizeof(program)));
  fs::create_directories(scratch / "plain");
  fs::copy_file(odd / "gs", scratch.path() / "plain" / "gs");
  EXPECT_TRUE(FindGhostscriptProgram(program, sizeof(program)));
  EXPECT_EQ(std::string(program), scratch / "plain/gs");
  setenv("PATH", saved.c_str(), 1);
}

TEST(Ghostscript, RendersOnePageToPpm)
{
  ScratchFolder scratch;
  std::ofstream(scratch / "page.ps") << "%!PS\n/Helvetica findfont 20 scalefont setfont\n"
                                        "10 20 moveto (Hello) show\nshowpage\n";
  const std::string command = "gs -q -dBATCH -dNOPAUSE -sDEVICE=ppmraw -g120x50 -r72 "
                              "\"-sOutputFile=" +
                              (scratch / "page.ppm") + "\" -f \"" + (scratch / "page.ps") + "\"";
  EXPECT_EQ(InvokeGhostscriptDelegate(false, command.c_str()), 0);
  const std::string ppm = ReadFile(scratch / "page.ppm");
  std::istringstream header(ppm);
  std::string magic, word;
  std::vector<int> numbers;
  header >> magic;
  while (numbers.size() < 3 && header >> word)
  {
    if (word[0] == '#')
      std::getline(header, word);
    else
      numbers.push_back(std::stoi(word));
  }
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(numbers, (std::vector<int>{120, 50, 255}));
  const std::size_t pixels = static_cast<std::size_t>(header.tellg()) + 1;
  ASSERT_EQ(ppm.size(), pixels + 120 * 50 * 3);
  // Some ink landed: not every sample is white.
  EXPECT_NE(ppm.find_first_not_of('\xff', pixels), std::string::npos);

  // A failing job is reported as a failure.
  const std::string missing =
      "gs -q -dBATCH -dNOPAUSE -sDEVICE=ppmraw \"-sOutputFile=" + (scratch / "none.ppm") +
      "\" -f \"" + (scratch / "absent.ps") + "\"";
  EXPECT_NE(InvokeGhostscriptDelegate(false, missing.c_str()), 0);
}

TEST(Ghostscript, AlwaysRunsSafe)
{
  // The interpreter's safe mode lets jobs write in the temporary folder, so
  // the target lies in the first candidate folder outside it.
  auto inside_temporary = [](const fs::path &folder)
  {
    std::vector<std::string> roots = {"/tmp"};
    if (const char *t = std::getenv("TMPDIR"); t != nullptr && *t != '\0')
      roots.emplace_back(t);
    const std::string text = fs::weakly_canonical(folder).string();
    for (const std::string &root : roots)
      if (text.rfind(fs::weakly_canonical(root).string(), 0) == 0)
        return true;
    return false;
  };
  fs::path base;
  for (const fs::path &candidate : {fs::current_path(), fs::path("/var/tmp"), fs::path("/root")})
    if (fs::is_directory(candidate) && !inside_temporary(candidate) &&
        access(candidate.c_str(), W_OK) == 0)
    {
      base = candidate;
      break;
    }
  if (base.empty())
    GTEST_SKIP() << "no writable folder outside the temporary folders";
  ScratchFolder scratch(base);
  const std::string target = scratch / "written.txt";
  std::ofstream(scratch / "writer.ps")
      << "%!PS\n(" << target << ") (w) file dup (x) writestring closefile\n";
  // Every spelling that would open file access up is dropped.
  for (const char *unsafe : {"-dNOSAFER", "-dSAFER=false", "-dNOSAFER=true", "-dDELAYSAFER"})
  {
    const std::string command = std::string("gs -q ") + unsafe +
                                " -dBATCH -dNOPAUSE -sDEVICE=nullpage -f \"" +
                                (scratch / "writer.ps") + "\"";
    EXPECT_NE(InvokeGhostscriptDelegate(false, command.c_str()), 0) << unsafe;
    EXPECT_FALSE(fs::exists(target)) << unsafe;
  }
}
} // namespace
