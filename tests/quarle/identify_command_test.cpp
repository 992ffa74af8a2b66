// The identify command: frame numbering across files, the metadata lines of
// -format, when inputs are pinged and when read whole, its option checks; and
// the window-system commands and the command table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/quarle/command_driver.h"
#include "quarle/quarle.h"
#include "tests/common/scoped_env.h"
#include "tests/quarle/test_coder.h"

namespace
{
using command_driver::RunCommand;

class IdentifyCommandTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    testcoder::Register();
    three =
        folder.Write("three.qtgif", testcoder::Encode({{4, 3, 0, 1}, {4, 3, 0, 2}, {4, 3, 0, 3}}));
    one = folder.Write("one.qtgif", testcoder::Encode({{5, 2, 0, 9}}));
    numbered = folder.Write("numbered.qtgif", testcoder::Encode({{2, 2, 7, 0}}));
  }

  ScratchFolder folder;
  std::string three, one, numbered;
};

// Frames of scene 0 are numbered in order across all files; a frame with a
// scene of its own keeps it.
TEST_F(IdentifyCommandTest, NumbersFramesAcrossFiles)
{
  const auto run = RunCommand(IdentifyCommand, {"-format", "%s:%wx%h", three, numbered, one},
                              {.metadata = true});
  ASSERT_TRUE(run.result) << run.reason;
  EXPECT_EQ(run.metadata, "0:4x3\n1:4x3\n2:4x3\n7:2x2\n3:5x2\n");
  EXPECT_EQ(run.printed, "");
}

TEST_F(IdentifyCommandTest, FormatWithoutMetadataProducesNothing)
{
  const auto run = RunCommand(IdentifyCommand, {"-format", "%w", one});
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.printed, "");
}

TEST_F(IdentifyCommandTest, DescribesEveryFrameWithoutFormat)
{
  const auto run = RunCommand(IdentifyCommand, {three, one});
  ASSERT_TRUE(run.result) << run.reason;
  EXPECT_EQ(std::count(run.printed.begin(), run.printed.end(), '\n'), 4);
}

// Inputs are pinged unless an escape needs the pixels or -verbose asks for
// the whole description.
TEST_F(IdentifyCommandTest, PingsUnlessThePixelsAreNeeded)
{
  struct Case
  {
    std::vector<std::string> words;
    bool pinged;
  };
  const Case cases[] = {
      {{"-format", "%w %h %m", one}, true},
      {{"-format", "%k", one}, false},
      {{"-format", "%#", one}, false},
      {{"-format", "%z", one}, false},
      {{"-format", "%%k", one}, false}, // the scan looks at every '%'
      {{one}, true},
      {{"-verbose", one}, false},
  };
  for (const Case &c : cases)
  {
    const auto run = RunCommand(IdentifyCommand, c.words, {.metadata = true});
    EXPECT_TRUE(run.result) << c.words[0] << ": " << run.reason;
    EXPECT_EQ(testcoder::last_call.ping, c.pinged) << c.words[0] << " " << c.words[1];
  }
  // A full read counts the colours.
  const auto run = RunCommand(IdentifyCommand, {"-format", "%k", one}, {.metadata = true});
  EXPECT_EQ(run.metadata, "10\n");
}

// The text formats measure their text when pinged: the size is the one a
// full read gives, and nothing is drawn.
TEST_F(IdentifyCommandTest, PingsTextImagesToTheSizeOfAFullRead)
{
  for (const char *name : {"label:hello", "caption:hello world"})
  {
    std::vector<std::string> words;
    if (std::string(name).starts_with("caption"))
      words = {"-size", "60x"};
    words.insert(words.end(), {"-format", "%wx%h", name});
    const auto pinged = RunCommand(IdentifyCommand, words, {.metadata = true});
    ASSERT_TRUE(pinged.result) << name << ": " << pinged.reason;
    words[words.size() - 2] = "%wx%h %k";
    const auto read = RunCommand(IdentifyCommand, words, {.metadata = true});
    ASSERT_TRUE(read.result) << name << ": " << read.reason;
    EXPECT_EQ(pinged.metadata, read.metadata.substr(0, read.metadata.find(' ')) + "\n") << name;
  }
}

TEST_F(IdentifyCommandTest, RefusedWordsAndMissingInputs)
{
  struct Case
  {
    std::vector<std::string> words;
    const char *reason;
    const char *description;
  };
  const Case cases[] = {
      {{one, "-format"}, "MissingFormatSpecifier", "-format"},
      {{"-flip", one}, "UnrecognizedOption", "-flip"},
      {{"-interlace", "Foo", one}, "UnrecognizedInterlaceType", "Foo"},
      {{"-virtual-pixel", "Foo", one}, "UnrecognizedVirtualPixelMethod", "Foo"},
      {{"-limit", "memory", one}, "MissingResourceLimit", "-limit"},
      {{one, "-size"}, "MissingGeometry", "-size"},
      {{"-list", "Foo"}, "UnrecognizedListType", "Foo"},
      {{}, "MissingAnImageFilename", ""},
      {{"-verbose"}, "MissingAnImageFilename", ""},
  };
  for (const Case &c : cases)
  {
    const auto run = RunCommand(IdentifyCommand, c.words);
    EXPECT_FALSE(run.result) << c.reason;
    EXPECT_EQ(run.reason, c.reason);
    EXPECT_EQ(run.description, c.description);
  }
  // -format as the last word is refused before anything is read.
  const auto run = RunCommand(IdentifyCommand, {one, "-format"});
  EXPECT_EQ(run.printed, "");
}

TEST_F(IdentifyCommandTest, AnUnreadableInputFailsButTheOthersAreDescribed)
{
  const auto run = RunCommand(IdentifyCommand, {"-format", "%w", folder / "missing.qtgif", one},
                              {.metadata = true});
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.metadata, "5\n");
}

TEST_F(IdentifyCommandTest, ListPrintsAndEndsTheCommand)
{
  const auto run = RunCommand(IdentifyCommand, {"-list", "Magic", one}, {.metadata = true});
  EXPECT_TRUE(run.result);
  EXPECT_FALSE(run.printed.empty());
  EXPECT_EQ(run.metadata, "");
}

TEST(WindowSystemCommandTest, EveryStubReportsTheMissingLibrary)
{
  for (CommandHandler stub : {XWindowCommandStub1, XWindowCommandStub2, XWindowCommandStub3})
  {
    const auto run = RunCommand(stub, {"a.png"});
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.severity, MissingDelegateError);
    EXPECT_EQ(run.reason, "XWindowLibraryIsNotAvailable");
    EXPECT_EQ(run.description, "");
  }
  const std::span<const CommandHandler> table = GetCommandTable();
  const std::vector<CommandHandler> expected = {
      XWindowCommandStub1, CompositeCommand,    ConvertCommand, XWindowCommandStub2,
      IdentifyCommand,     XWindowCommandStub3, MontageCommand, VarnateCommand};
  EXPECT_EQ(std::vector<CommandHandler>(table.begin(), table.end()), expected);
}
} // namespace
