// The montage command: numbered inputs taken literally apart from their one
// scene conversion, the montage settings the options collect, options that act
// on the montage rather than the inputs, the caller's vector left alone, and
// its option checks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/quarle/command_driver.h"
#include "quarle/quarle.h"
#include "tests/common/long_names.h"
#include "tests/common/scoped_env.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace montage_command_test
{
using ::ScratchFolder;

namespace
{
using command_driver::Load;
using command_driver::PixelAt;
using command_driver::Plain;
using command_driver::RunCommand;
using command_driver::Save;

constexpr PixelPacket kRed{0, 0, 255, FullyOpaque};
constexpr PixelPacket kGreen{0, 255, 0, FullyOpaque};
constexpr PixelPacket kBlue{255, 0, 0, FullyOpaque};

bool IsColor(PixelPacket p, PixelPacket color)
{
  return p.red == color.red && p.green == color.green && p.blue == color.blue;
}

class MontageCommandTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    out = folder / "out.qiff";
    const PixelPacket colors[] = {kRed, kGreen, kBlue};
    for (int k = 0; k < 3; k++)
    {
      tiles.push_back(folder / ("tile" + std::to_string(k + 1) + ".ppm"));
      ASSERT_TRUE(Save(Plain(10, 10, colors[k]).get(), tiles.back()));
    }
  }

  ImageListPtr Output() { return Load(out); }

  ScratchFolder folder;
  std::vector<std::string> tiles;
  std::string out;
};

// With -mode concatenate the tiles touch: three 10x10 inputs in a row make a
// 30x10 montage. The metadata gives the montage's size as laid out.
TEST_F(MontageCommandTest, ConcatenatedTilesTouch)
{
  const auto run = RunCommand(
      MontageCommand, {"-mode", "concatenate", "-tile", "3x1", tiles[0], tiles[1], tiles[2], out},
      {.metadata = true});
  ASSERT_TRUE(run.result) << run.reason;
  EXPECT_EQ(run.metadata, "30,10,QIFF\n");
  ImageListPtr result = Output();
  EXPECT_EQ(result->columns, 30u);
  EXPECT_EQ(result->rows, 10u);
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 5, 5), kRed));
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 15, 5), kGreen));
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 25, 5), kBlue));
}

// -scenes reads one file per scene: the name's one "%d" takes the number,
// else ".N" is appended; every other character is taken as it is.
TEST_F(MontageCommandTest, ScenesNameOneFileEach)
{
  const std::vector<std::string> concatenate = {"-mode", "concatenate", "-tile", "3x1"};
  struct Case
  {
    std::vector<std::string> files; // copies of tile1, tile2, tile3 under these names
    std::string pattern;
  };
  const Case cases[] = {
      {{"img1.ppm", "img2.ppm", "img3.ppm"}, "img%d.ppm"},
      {{"img001.ppm", "img002.ppm", "img003.ppm"}, "img%03d.ppm"},
      {{"photo.ppm.1", "photo.ppm.2", "photo.ppm.3"}, "photo.ppm"},
      {{"a%s%n1.ppm", "a%s%n2.ppm", "a%s%n3.ppm"}, "a%s%n%d.ppm"},
      {{"b%x.ppm.1", "b%x.ppm.2", "b%x.ppm.3"}, "b%x.ppm"},
  };
  for (const Case &c : cases)
  {
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(std::rename(tiles[k].c_str(), (folder / c.files[k]).c_str()), 0);
    std::vector<std::string> words = concatenate;
    words.insert(words.end(), {"-scenes", "1-3", folder / c.pattern, out});
    const auto run = RunCommand(MontageCommand, words);
    EXPECT_TRUE(run.result) << c.pattern << ": " << run.reason << " " << run.description;
    ImageListPtr result = Output();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->columns, 30u) << c.pattern;
    EXPECT_TRUE(IsColor(PixelAt(result.get(), 25, 5), kBlue)) << c.pattern;
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(std::rename((folder / c.files[k]).c_str(), tiles[k].c_str()), 0);
  }
}

// Options after the last input act on the montage; before the inputs, on
// each input. -frame and -tile reach the montage settings only, and the
// caller's vector stays as it was.
TEST_F(MontageCommandTest, OptionsActOnTheMontageOrTheInputs)
{
  // Tiles of 10x10 two pixels apart: the corner is background.
  const std::vector<std::string> spaced = {"-geometry", "10x10+2+2",   "-tile",
                                           "2x1",       "-background", "white"};
  std::vector<std::string> words = spaced;
  words.insert(words.end(), {tiles[0], tiles[1], "-negate", out});
  auto run = RunCommand(MontageCommand, words);
  ASSERT_TRUE(run.result) << run.reason << " " << run.description;
  ImageListPtr result = Output();
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 0, 0), PixelPacket{0, 0, 0, 0}));
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 7, 7), PixelPacket{255, 255, 0, 0}));

  words = spaced;
  words.insert(words.end(), {"-negate", tiles[0], tiles[1], out});
  run = RunCommand(MontageCommand, words);
  ASSERT_TRUE(run.result) << run.reason << " " << run.description;
  result = Output();
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 0, 0), PixelPacket{255, 255, 255, 0}));
  EXPECT_TRUE(IsColor(PixelAt(result.get(), 7, 7), PixelPacket{255, 255, 0, 0}));

  std::vector<std::string> vector = {"quarle", "-frame", "5x5+2+2", "-tile",
                                     "2x1",    tiles[0], tiles[1],  out};
  std::vector<char *> argv;
  for (std::string &word : vector)
    argv.push_back(word.data());
  ImageInfoPtr image_info(CloneImageInfo(nullptr));
  ScopedException exception;
  ASSERT_TRUE(MontageCommand(image_info.get(), static_cast<int>(argv.size()), argv.data(), nullptr,
                             exception.get()))
      << exception.reason();
  EXPECT_EQ(std::string(argv[1]), "-frame");
  EXPECT_EQ(std::string(argv[3]), "-tile");
  // The framed tiles are laid out side by side, not framed one by one twice.
  result = Output();
  EXPECT_GT(result->columns, 20u);
  EXPECT_LT(result->rows, result->columns);
}

TEST_F(MontageCommandTest, RefusedWordsAndMissingImages)
{
  struct Case
  {
    std::vector<std::string> words; // before the output name
    const char *reason;
    const char *description;
  };
  const Case cases[] = {
      {{"-compose", "Clear", tiles[0]}, "UnrecognizedComposeOperator", "Clear"},
      {{"-mode", "Foo", tiles[0]}, "UnrecognizedImageMode", "Foo"},
      {{"-dispose", "Foo", tiles[0]}, "UnrecognizedDisposeMethod", "Foo"},
      {{"-scenes", "x", tiles[0]}, "MissingImageScene", "-scenes"},
      {{"-borderwidth", "x", tiles[0]}, "MissingWidth", "-borderwidth"},
      {{"-despeckle", tiles[0]}, "UnrecognizedOption", "-despeckle"},
      {{tiles[0], "-title"}, "MissingAnImageFilename", ""},
      {{"-tile", "2x2"}, "MissingAnImageFilename", ""},
  };
  for (const Case &c : cases)
  {
    std::vector<std::string> words = c.words;
    words.push_back(out);
    const auto run = RunCommand(MontageCommand, words);
    EXPECT_FALSE(run.result) << c.reason;
    EXPECT_EQ(run.reason, c.reason);
    EXPECT_EQ(run.description, c.description);
    struct stat attributes;
    EXPECT_NE(stat(out.c_str(), &attributes), 0) << c.reason;
  }
  // Words the montage accepts without an error of their own.
  for (const char *gravity : {"Static", "Foo", "Forget"})
    EXPECT_TRUE(RunCommand(MontageCommand, {"-gravity", gravity, tiles[0], out}).result) << gravity;
  EXPECT_TRUE(RunCommand(MontageCommand, {"-dispose", "Background", tiles[0], out}).result);
}

// The scene names of a long input are made whole: "NAME.N" of an input of
// 1025 characters reads NAME.1 and NAME.2 (before, the name was cut to 1024
// characters and victim.1 and victim.2 beside the cut name were read), and
// an input longer than 1025 characters is taken as the library takes it. A
// scene name too long for the fields is refused, and then nothing is
// written: the old output keeps its bytes.
TEST_F(MontageCommandTest, LongInputsAndTheirScenesAreNeverCut)
{
  const std::vector<std::string> concatenate = {"-mode", "concatenate", "-tile", "2x1"};
  {
    long_names::LongNameFolder names(1024, "/victim");
    const std::string input = names.Longer(1025);
    for (const char *number : {".1", ".2"})
      ASSERT_TRUE(Save(Plain(10, 10, kRed).get(), names.victim() + number));
    ASSERT_TRUE(Save(Plain(10, 10, kGreen).get(), input + ".1"));
    ASSERT_TRUE(Save(Plain(10, 10, kBlue).get(), input + ".2"));
    std::vector<std::string> words = concatenate;
    words.insert(words.end(), {"-scenes", "1-2", input, out});
    const auto run = RunCommand(MontageCommand, words);
    ASSERT_TRUE(run.result) << run.reason << " " << run.description;
    ImageListPtr result = Output();
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(IsColor(PixelAt(result.get(), 5, 5), kGreen));
    EXPECT_TRUE(IsColor(PixelAt(result.get(), 15, 5), kBlue));
  }
  {
    long_names::LongNameFolder names(1100, "/in.ppm");
    ASSERT_TRUE(Save(Plain(10, 10, kGreen).get(), names.victim()));
    std::vector<std::string> words = concatenate;
    words.insert(words.end(), {tiles[0], names.victim(), out});
    const auto run = RunCommand(MontageCommand, words);
    ASSERT_TRUE(run.result) << run.reason << " " << run.description;
    ImageListPtr result = Output();
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(IsColor(PixelAt(result.get(), 15, 5), kGreen));
  }
  {
    long_names::LongNameFolder names(2051, "/victim");
    const std::string old_output = "old output";
    std::ofstream(out, std::ios::binary) << old_output;
    std::vector<std::string> words = concatenate;
    words.insert(words.end(), {tiles[0], "-scenes", "1-2", names.victim(), out});
    const auto run = RunCommand(MontageCommand, words);
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.reason, "FileNameTooLong");
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old_output);
  }
}
} // namespace
} // namespace montage_command_test
