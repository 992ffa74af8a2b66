// The viewer's INI profile: where it lives, reading, replacing and removing
// keys without disturbing other lines, and refused writes that leave the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "viewer/window/afx_profile.h"
#include "tests/common/scoped_env.h"

namespace
{
// A file that cannot be opened reads as an empty string, so a write that produced nothing shows up
// as a text mismatch.
std::string Slurp(const std::string &path)
{
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(AfxProfile, PathFollowsXdgConfigHomeThenHome)
{
  ScopedEnv env("XDG_CONFIG_HOME", "/x/config");
  env.Set("HOME", "/home/u");
  EXPECT_EQ(AfxProfilePath("NtQuarleView", "NtQuarle"), "/x/config/NtQuarleView/NtQuarle.ini");
  // A relative value is ignored, as the base-directory rules say.
  env.Set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(AfxProfilePath("NtQuarleView", "NtQuarle"),
            "/home/u/.config/NtQuarleView/NtQuarle.ini");
  env.Set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(AfxProfilePath("K", "P"), "/home/u/.config/K/P.ini");
  // Each name becomes a single path component, so an empty name, one with a '/' and the dot names
  // give an empty path. HOME is still set here, so the name alone causes the refusal.
  for (const char *bad : {"", "a/b", ".", ".."})
  {
    EXPECT_EQ(AfxProfilePath(bad, "P"), "") << bad;
    EXPECT_EQ(AfxProfilePath("K", bad), "") << bad;
  }
  env.Set("HOME", nullptr);
  EXPECT_EQ(AfxProfilePath("K", "P"), "");
}

TEST(AfxProfile, WriteCreatesPrivateFoldersAndReadsBack)
{
  ScratchFolder scratch;
  const std::string path = scratch / "deep/NtQuarleView/NtQuarle.ini";
  // Neither folder nor file exists yet: reading gives the default, and the write below has to
  // create both folder levels.
  EXPECT_EQ(AfxReadProfileString(path, "Image", "Path", "none"), "none");
  ASSERT_TRUE(AfxWriteProfileString(path, "Image", "Path", "/pictures/holiday"));
  EXPECT_EQ(Slurp(path), "[Image]\nPath=/pictures/holiday\n");
  // Section and key are found whatever their case, although the file holds "[Image]" and "Path".
  EXPECT_EQ(AfxReadProfileString(path, "image", "PATH", ""), "/pictures/holiday");
  struct stat status;
  ASSERT_EQ(stat((scratch / "deep/NtQuarleView").c_str(), &status), 0);
  // st_mode also carries the file type, so the mask keeps only the permission bits: full access
  // for the owner, none for others.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // The replacement leaves no temporary file behind.
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(scratch / "deep/NtQuarleView"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"NtQuarle.ini"});
}

TEST(AfxProfile, ReplacesAddsAndRemovesKeepingOtherLines)
{
  ScratchFolder scratch;
  const std::string path = scratch.Write(
      "p.ini", "; kept comment\n[Other]\nPath=elsewhere\n[Image]\nZoom=2\npath = /old\n");
  // The cases run in order on one file, so each expected text is the next case's input, and a case
  // added or moved changes those after it. "path = /old" is replaced in place and takes the
  // caller's spelling, "Path=/new". A new key goes at the end of its own section, so Extra lands
  // before "[Image]". A null value removes the line, and an unknown section is appended last.
  struct Case
  {
    const char *section, *key, *value, *expected;
  } cases[] = {
      {"Image", "Path", "/new",
       "; kept comment\n[Other]\nPath=elsewhere\n[Image]\nZoom=2\nPath=/new\n"},
      {"Image", "Size", "3",
       "; kept comment\n[Other]\nPath=elsewhere\n[Image]\nZoom=2\nPath=/new\nSize=3\n"},
      {"Other", "Extra", "x",
       "; kept comment\n[Other]\nPath=elsewhere\nExtra=x\n[Image]\nZoom=2\nPath=/new\nSize=3\n"},
      {"Image", "Zoom", nullptr,
       "; kept comment\n[Other]\nPath=elsewhere\nExtra=x\n[Image]\nPath=/new\nSize=3\n"},
      {"New", "Key", " padded ",
       "; kept comment\n[Other]\nPath=elsewhere\nExtra=x\n[Image]\nPath=/new\nSize=3\n[New]\n"
       "Key=\" padded \"\n"},
  };
  for (const Case &c : cases)
  {
    ASSERT_TRUE(AfxWriteProfileString(path, c.section, c.key, c.value)) << c.key;
    EXPECT_EQ(Slurp(path), c.expected) << c.key;
  }
  // The quotes written around the value are dropped on reading; they keep its outer spaces.
  EXPECT_EQ(AfxReadProfileString(path, "New", "Key", ""), " padded ");
  // Writing Path under Image left the key of the same name in this earlier section alone.
  EXPECT_EQ(AfxReadProfileString(path, "Other", "Path", ""), "elsewhere");
  EXPECT_EQ(AfxReadProfileString(path, "Image", "Zoom", "gone"), "gone");
}

TEST(AfxProfile, RefusedWritesLeaveTheFile)
{
  ScratchFolder scratch;
  const std::string path = scratch.Write("p.ini", "[Image]\nPath=/kept\n");
  struct Case
  {
    std::string file, section, key, value;
  } cases[] = {
      {path, "Image", "Path", "/a\n[Evil]\nX=1"}, // a line end would add entries
      {path, "Image", "Path", "/a\rb"},
      {path, "Ima]ge", "Path", "/a"},
      {path, "Image", "Pa=th", "/a"},
      {path, "", "Path", "/a"},
      {path, "Image", " ", "/a"},
      {"", "Image", "Path", "/a"},
  };
  for (const Case &c : cases)
    EXPECT_FALSE(AfxWriteProfileString(c.file, c.section, c.key, c.value.c_str()))
        << c.section << "/" << c.key;
  // One comparison after the loop covers all the cases, since none of them writes the original
  // value back.
  EXPECT_EQ(Slurp(path), "[Image]\nPath=/kept\n");
  // A folder that cannot be made fails the write.
  const std::string blocked = scratch.Write("file", "x") + "/sub/p.ini";
  // "file" is a regular file, so no folder "sub" can be created beneath it.
  EXPECT_FALSE(AfxWriteProfileString(blocked, "Image", "Path", "/a"));
}
} // namespace
