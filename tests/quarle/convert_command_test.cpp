// The convert command through its argument vector: the option checks and
// their reasons, the grouping of options with the inputs they govern, settings
// that govern reads, the -list tables, the metadata text, and -concatenate.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "tests/quarle/command_driver.h"
#include "quarle/quarle.h"
#include "tests/common/long_names.h"
#include "tests/common/scoped_env.h"

// The helpers of this file stay apart from those of the other test files
// compiled with it in one unit.
namespace convert_command_test
{
using ::ScratchFolder;

namespace
{
using command_driver::Load;
using command_driver::Picture;
using command_driver::PixelAt;
using command_driver::RunCommand;
using command_driver::SamePixel;
using command_driver::Save;

// True for folders as well as files. Symbolic links are followed, so a link to nothing counts as
// absent.
bool Exists(const std::string &path)
{
  struct stat attributes;
  return stat(path.c_str(), &attributes) == 0;
}

// Gives the bytes unchanged. A file that cannot be opened yields an empty string, just like an
// empty file, so a test that must tell the two apart also needs Exists.
std::string ReadText(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Supplies two input files with the same 16 by 12 picture and the name of an output that does not
// exist yet. Because the inputs are equal, the pixels of either can be judged against one
// original. A failed assertion in SetUp keeps the test body from running.
class ConvertCommandTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ImageListPtr picture = Picture(16, 12);
    ASSERT_NE(picture, nullptr);
    a = folder / "a.ppm";
    b = folder / "b.ppm";
    // A lossless format, so tests may compare the pixels of the output with those of the inputs.
    out = folder / "out.qiff";
    ASSERT_TRUE(Save(picture.get(), a));
    ASSERT_TRUE(Save(picture.get(), b));
  }

  ScratchFolder folder;
  std::string a, b, out;
};

TEST_F(ConvertCommandTest, ReadsProcessesAndWritesEveryInput)
{
  const auto run = RunCommand(ConvertCommand, {a, "-flip", out}, {.metadata = true});
  ASSERT_TRUE(run.result) << run.reason;
  // Without a -format option the metadata is width, height and format name, the last being that of
  // the output and not the PPM that was read.
  EXPECT_EQ(run.metadata, "16,12,QIFF\n");
  ImageListPtr written = Load(out);
  ASSERT_NE(written, nullptr);
  ImageListPtr original = Load(a);
  // The picture has 12 rows, so after the flip row 0 must hold what was row 11.
  EXPECT_TRUE(SamePixel(PixelAt(written.get(), 3, 0), PixelAt(original.get(), 3, 11)));
}

// Options written before a group of inputs apply to that group when the next
// option comes; options after the last input apply to every image.
TEST_F(ConvertCommandTest, OptionsApplyToTheirGroupOfInputs)
{
  struct Case
  {
    // The arguments without the output name, which the loop appends.
    std::vector<std::string> words;
    unsigned long first_columns;
    bool first_flipped;
    unsigned long second_columns;
    bool second_flipped;
  };
  // In the first row -resize is followed by a, so it halves a to 8 columns when -flip arrives and
  // closes the group; -flip then belongs to b. In the second row a stands before any option and
  // stays as it is. In the third, -flip comes after the last input and so reaches both images,
  // which gives the same result as the fourth.
  const Case cases[] = {
      {{"-resize", "50%", a, "-flip", b}, 8, false, 16, true},
      {{a, "-flip", b}, 16, false, 16, true},
      {{a, b, "-flip"}, 16, true, 16, true},
      {{"-flip", a, b}, 16, true, 16, true},
  };
  ImageListPtr original = Load(a);
  for (const Case &c : cases)
  {
    std::vector<std::string> words = c.words;
    words.push_back(out);
    const auto run = RunCommand(ConvertCommand, words);
    ASSERT_TRUE(run.result) << run.reason;
    ImageListPtr written = Load(out);
    // Must hold before going on, because the second frame is reached through next.
    ASSERT_EQ(GetImageListLength(written.get()), 2u);
    Image *frames[] = {written.get(), written->next};
    const unsigned long columns[] = {c.first_columns, c.second_columns};
    const bool flipped[] = {c.first_flipped, c.second_flipped};
    for (int k = 0; k < 2; k++)
    {
      EXPECT_EQ(frames[k]->columns, columns[k]) << k;
      // A resized frame has no pixels that can be matched one to one with the original, so only
      // frames of full width are compared. The value of first_flipped is therefore without effect
      // in the first row.
      if (columns[k] == 16)
      {
        EXPECT_TRUE(
            SamePixel(PixelAt(frames[k], 5, 0), PixelAt(original.get(), 5, flipped[k] ? 11 : 0)))
            << k;
      }
    }
  }
}

// A setting before an input governs its read; after the last input it has no
// effect on reading.
TEST_F(ConvertCommandTest, SizeGovernsTheReadsAfterIt)
{
  // Bare gray bytes with no header, 70 x 46 = 3220 of them: nothing in the file tells its
  // dimensions, so they have to come from -size.
  const std::string raw = folder.Write("plain.raw", std::string(70 * 46, '\x40'));
  auto run = RunCommand(ConvertCommand, {"-size", "70x46", "gray:" + raw, out});
  ASSERT_TRUE(run.result) << run.reason;
  ImageListPtr written = Load(out);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->columns, 70u);
  EXPECT_EQ(written->rows, 46u);

  // Takes the first result away; otherwise it would still be there when the second run is checked
  // for having written nothing.
  ASSERT_EQ(std::remove(out.c_str()), 0);
  // The same words in another order. The file is read before -size is reached, so the read has no
  // dimensions and the command fails.
  run = RunCommand(ConvertCommand, {"gray:" + raw, "-size", "70x46", out});
  EXPECT_FALSE(run.result);
  EXPECT_FALSE(Exists(out));
}

// A missing argument is described by the option as typed, and so is an unknown option; an argument
// with an unknown name is described by that argument. The output must not appear in any of these
// cases, even where an input could be read first.
TEST_F(ConvertCommandTest, RefusedOptionsNameTheirReason)
{
  struct Case
  {
    std::vector<std::string> words; // before the output name
    const char *reason;
    const char *description;
  };
  // Some rows are near misses. "+blur" is known and merely lacks its geometry, but "-Blur" is
  // unknown, so option names depend on case. "timer" begins with the valid resource name "time"
  // and is still refused, so the whole word has to match. "Gaussian" is a wrong argument for
  // -noise, while +noise takes the name of a noise type and rejects "Foo" as such.
  const Case cases[] = {
      {{a, "-resize", "huge"}, "MissingGeometry", "-resize"},
      {{a, "-resize"}, "MissingGeometry", "-resize"}, // the output is never an argument
      {{a, "+blur"}, "MissingGeometry", "+blur"},
      {{a, "-colors", "many"}, "MissingColors", "-colors"},
      {{a, "-Blur", "1"}, "UnrecognizedOption", "-Blur"},
      {{a, "-5"}, "UnrecognizedOption", "-5"},
      {{a, "-frobnicate"}, "UnrecognizedOption", "-frobnicate"},
      {{a, "-sans", "x"}, "UnrecognizedOption", "-sans"},
      {{"-preview", "Foo", a}, "UnrecognizedInterlaceType", "Foo"},
      {{"-compress", "Foo", a}, "UnrecognizedImageCompression", "Foo"},
      {{"-dispose", "Foo", a}, "UnrecognizedDisposeMethod", "Foo"},
      {{"-gravity", "Sideways", a}, "UnrecognizedGravityType", "Sideways"},
      {{"-colorspace", "Foo", a}, "UnrecognizedColorspace", "Foo"},
      {{"-noise", "Gaussian", a}, "MissingImageGamma", "-noise"},
      {{"+noise", "Foo", a}, "UnrecognizedNoiseType", "Foo"},
      {{"-virtual-pixel", "Foo", a}, "UnrecognizedVirtualPixelMethod", "Foo"},
      {{a, "-limit"}, "MissingResourceType", "-limit"},
      {{"-limit", "memory", "lots", a}, "MissingResourceLimit", "-limit"},
      {{"-limit", "cpu", "4", a}, "UnrecognizedResourceType", "cpu"},
      {{"-limit", "timer", "4", a}, "UnrecognizedResourceType", "timer"},
      {{a, "-ordered-dither"}, "MissingType", "-ordered-dither"},
      {{"-ordered-dither", "x", "y", a}, "MissingOrder", "-ordered-dither"},
      {{"-random-threshold", "x", "y", a}, "MissingThreshold", "-random-threshold"},
      {{a, "-fill"}, "MissingFillColor", "-fill"},
      {{"-list", "Foo"}, "UnrecognizedListType", "Foo"},
  };
  for (const Case &c : cases)
  {
    std::vector<std::string> words = c.words;
    words.push_back(out);
    const auto run = RunCommand(ConvertCommand, words);
    EXPECT_FALSE(run.result) << c.reason;
    EXPECT_EQ(run.severity, OptionError) << c.reason;
    EXPECT_EQ(run.reason, c.reason);
    EXPECT_EQ(run.description, c.description) << c.reason;
    // The output name is the same for all rows, so a file left by one row would also fail the rows
    // after it.
    EXPECT_FALSE(Exists(out)) << c.reason;
  }
}

// The limits outlive the command that sets them, which is what lets the test read them afterwards.
// It also means that they have to be put back, or the commands of later tests would run under a
// limit of 100 or 7.
TEST_F(ConvertCommandTest, LimitSetsTheResourceItNames)
{
  struct Case
  {
    const char *word;
    ResourceType type;
    const char *value;
    unsigned long limit;
  };
  // "Time" shows that, unlike option names, the resource names ignore case, and -1 stands for no
  // limit at all.
  const Case cases[] = {
      {"disk", DiskResource, "300", 300},
      {"map", MapResource, "200", 200},
      {"memory", MemoryResource, "100", 100},
      {"time", TimeResource, "7", 7}, // seconds
      {"Time", TimeResource, "-1", ResourceInfinity},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.word) + " " + c.value);
    const unsigned long saved = GetQuarleResourceLimit(c.type);
    const auto run = RunCommand(ConvertCommand, {"-limit", c.word, c.value, a, out});
    // Read before the saved value goes back, as the check further down needs the limit the command
    // left.
    const unsigned long limit = GetQuarleResourceLimit(c.type);
    SetQuarleResourceLimit(c.type, saved);
    EXPECT_TRUE(run.result) << run.reason;
    EXPECT_EQ(limit, c.limit);
  }
}

// Passes its own ImageInfo to the command and looks into it afterwards. The settings stand before
// the input, where they also govern the read, so the values must be acceptable to a plain
// conversion as well.
TEST_F(ConvertCommandTest, ValueWordsAndSettingsReachTheImageInfo)
{
  struct Case
  {
    std::vector<std::string> words;
    // A plain function pointer is enough, since the lambdas capture nothing.
    bool (*check)(const ImageInfo *);
  };
  // The "+" form of an option sets it back: +density clears the text that -density stored, and
  // +compress selects no compression. An unknown name is not always an error: "-units Foo" is
  // accepted and leaves the resolution undefined, whereas "-compress Foo" is refused in the test
  // above. A paper name is stored as its geometry, so A4 arrives as "595x842>".
  const Case cases[] = {
      {{"-preview", "Hue"}, [](const ImageInfo *i) { return i->preview_type == HuePreview; }},
      {{"+compress"}, [](const ImageInfo *i) { return i->compression == NoCompression; }},
      {{"-compress", "zip"}, [](const ImageInfo *i) { return i->compression == ZipCompression; }},
      {{"-units", "Foo"}, [](const ImageInfo *i) { return i->units == UndefinedResolution; }},
      {{"-interlace", "Plane"}, [](const ImageInfo *i) { return i->interlace == PlaneInterlace; }},
      {{"+interlace"}, [](const ImageInfo *i) { return i->interlace == NoInterlace; }},
      {{"-depth", "16"}, [](const ImageInfo *i) { return i->depth == 16; }},
      {{"-quality", "90"}, [](const ImageInfo *i) { return i->quality == 90; }},
      {{"-colorspace", "cmyk"}, [](const ImageInfo *i) { return i->colorspace == CMYKColorspace; }},
      {{"-adjoin", "+adjoin"}, [](const ImageInfo *i) { return i->adjoin == 0; }},
      {{"-density", "72x90"},
       [](const ImageInfo *i)
       { return i->density != nullptr && std::string(i->density) == "72x90"; }},
      {{"-density", "72", "+density"}, [](const ImageInfo *i) { return i->density == nullptr; }},
      {{"-page", "A4"},
       [](const ImageInfo *i) { return i->page != nullptr && std::string(i->page) == "595x842>"; }},
      {{"-fill", "red"}, [](const ImageInfo *i) { return i->pen.red == 255 && i->pen.green == 0; }},
      {{"-type", "Palette"}, [](const ImageInfo *i) { return i->type == PaletteType; }},
  };
  for (const Case &c : cases)
  {
    // A new info for this case, so that no setting from an earlier row can satisfy its check.
    ImageInfoPtr image_info(CloneImageInfo(nullptr));
    std::vector<std::string> words = c.words;
    words.push_back(a);
    words.push_back(out);
    const auto run = RunCommand(ConvertCommand, words, {.image_info = image_info.get()});
    EXPECT_TRUE(run.result) << c.words[0] << ": " << run.reason;
    EXPECT_TRUE(c.check(image_info.get())) << c.words[0];
  }
}

// The last word is taken as the output name. One word alone therefore leaves no input, an option
// in front of it does not change that, and an empty argument list ends with the same reason.
TEST_F(ConvertCommandTest, NoInputIsMissingAnImageFilename)
{
  for (const std::vector<std::string> &words :
       {std::vector<std::string>{out}, std::vector<std::string>{"-flip", out},
        std::vector<std::string>{}})
  {
    const auto run = RunCommand(ConvertCommand, words);
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.reason, "MissingAnImageFilename");
    EXPECT_EQ(run.description, "");
  }
  EXPECT_FALSE(Exists(out));
}

// -debug, -log and -list may take the last word; for -debug and -log it is
// then no output name.
TEST_F(ConvertCommandTest, LastWordOptions)
{
  // "None" is used up as the argument of -debug and cannot serve as the output name too, so the
  // command has nowhere to write.
  auto run = RunCommand(ConvertCommand, {a, "-debug", "None"});
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.reason, "MissingAnImageFilename");
  EXPECT_FALSE(Exists(folder / "None"));
  DestroyLogInfo();

  // Neither an input nor an output is needed here, and the answer is still true.
  run = RunCommand(ConvertCommand, {"-list", "Format"});
  EXPECT_TRUE(run.result) << run.reason;
  EXPECT_NE(run.printed.find("QIFF"), std::string::npos);

  // -list prints and ends the command before anything is read or written.
  run = RunCommand(ConvertCommand, {a, "-list", "Magic", out});
  EXPECT_TRUE(run.result);
  EXPECT_FALSE(run.printed.empty());
  // Although an input and an output name are both present, -list has ended the command before the
  // write.
  EXPECT_FALSE(Exists(out));
}

// A read failure does not stop the run. The missing file gives no frame and turns the answer false
// with an error, but the picture from the second input is still written, as the single frame in
// the output shows.
TEST_F(ConvertCommandTest, AnUnreadableInputFailsButTheOthersAreWritten)
{
  const auto run = RunCommand(ConvertCommand, {folder / "missing.ppm", a, out});
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.severity, FileOpenError);
  ImageListPtr written = Load(out);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(GetImageListLength(written.get()), 1u);
}

// Valid PNG files from Pillow on which libpng only warns (a colour profile it
// finds too short, gamma that disagrees with sRGB; pngcheck passes both): every
// command front end records the warning, answers true and writes the pixels.
TEST_F(ConvertCommandTest, ReadWarningsAreNoFailure)
{
  // The pictures are made by a script, so without Python and Pillow there is nothing to test, and
  // the test is skipped instead of failing.
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Pillow is not installed";
  // Writes two pictures in one plain colour. The first carries 200 zero bytes as its colour
  // profile. The second declares sRGB and also a gamma of 100000, which PNG defines as 1.0 and
  // which contradicts sRGB.
  const std::string script =
      folder.Write("make.py", "import struct, sys\n"
                              "from PIL import Image, PngImagePlugin\n"
                              "image = Image.new('RGB', (8, 6), (200, 30, 40))\n"
                              "image.save(sys.argv[1] + '/profile.png', icc_profile=bytes(200))\n"
                              "info = PngImagePlugin.PngInfo()\n"
                              "info.add(b'sRGB', b'\\0')\n"
                              "info.add(b'gAMA', struct.pack('>I', 100000))\n"
                              "image.save(sys.argv[1] + '/gamma.png', pnginfo=info)\n");
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + folder.path()).c_str()), 0);
  const std::string out_png = folder / "out.png";
  struct Case
  {
    const char *command_name;
    CommandHandler command;
    // The words for the warning picture at in; the command writes out_png.
    std::vector<std::string> (*words)(const std::string &in, const std::string &out);
  };
  const Case cases[] = {
      {"convert", ConvertCommand,
       [](const std::string &in, const std::string &out) {
         return std::vector<std::string>{in, out};
       }},
      {"composite", CompositeCommand,
       [](const std::string &in, const std::string &out) {
         return std::vector<std::string>{in, in, out};
       }},
      {"montage", MontageCommand,
       [](const std::string &in, const std::string &out) {
         return std::vector<std::string>{"-mode", "concatenate", in, out};
       }},
      // The file is rewritten in place: a copy of the picture, which then is
      // the output.
      {"varnate", VarnateCommand,
       [](const std::string &in, const std::string &out)
       {
         // The check lets the loop at the end use this case with a missing input: copy_file would
         // throw there, whereas skipping it leaves the command to meet the missing file itself.
         if (std::filesystem::exists(in))
           std::filesystem::copy_file(in, out, std::filesystem::copy_options::overwrite_existing);
         return std::vector<std::string>{"-noop", out};
       }},
  };
  for (const Case &c : cases)
    for (const char *name : {"profile.png", "gamma.png"})
    {
      SCOPED_TRACE(std::string(c.command_name) + " " + name);
      // The words are built before the command starts, so for varnate the copy is in place by the
      // time the command opens it.
      const auto run = RunCommand(c.command, c.words(folder / name, out_png));
      EXPECT_TRUE(run.result) << run.reason;
      // A warning remains on record although the answer is true, so callers must not take a set
      // severity for a failure.
      EXPECT_EQ(run.severity, CoderWarning) << run.reason;
      ImageListPtr written = Load(out_png);
      ASSERT_NE(written, nullptr);
      EXPECT_EQ(written->columns, 8u);
      EXPECT_EQ(written->rows, 6u);
      // The last column and row of an 8 by 6 picture, so a read broken off at the warning would
      // show here.
      const PixelPacket pixel = PixelAt(written.get(), 7, 5);
      EXPECT_EQ(pixel.red, 200);
      EXPECT_EQ(pixel.green, 30);
      EXPECT_EQ(pixel.blue, 40);
      // Keeps the next command from being judged by this output. It also matters after the loop,
      // where varnate has to find no file under this name.
      ASSERT_EQ(std::remove(out_png.c_str()), 0);
    }
  // A false answer always comes with its reason.
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.command_name);
    const auto run = RunCommand(c.command, c.words(folder / "missing.png", out_png));
    EXPECT_FALSE(run.result);
    // Relies on the severities being ordered by number, errors from ErrorException upwards.
    EXPECT_GE(run.severity, ErrorException);
    EXPECT_FALSE(run.reason.empty());
  }
}

// The format text may stand before the inputs, yet it is filled in for the finished result: "%m"
// gives the output's QIFF.
TEST_F(ConvertCommandTest, FormatGivesTheMetadataText)
{
  const auto run =
      RunCommand(ConvertCommand, {"-format", "%wx%h %m", a, "-flip", out}, {.metadata = true});
  ASSERT_TRUE(run.result) << run.reason;
  EXPECT_EQ(run.metadata, "16x12 QIFF\n");
  // "%w" and "%h" are the size as read, before the options changed it.
  const auto resized = RunCommand(ConvertCommand, {a, "-resize", "50%", out}, {.metadata = true});
  ASSERT_TRUE(resized.result) << resized.reason;
  EXPECT_EQ(resized.metadata, "16,12,QIFF\n");
  // The file that was written is 8 wide, which proves that the 16 in the metadata is not simply
  // the size of the result.
  EXPECT_EQ(Load(out)->columns, 8u);
}

// Has its own fixture because joining files works on bytes: the inputs need not be pictures, and
// none are created.
class ConcatenateTest : public ::testing::Test
{
protected:
  std::string File(const std::string &name, const std::string &text)
  {
    return folder.Write(name, text);
  }
  ScratchFolder folder;
};

// The inputs differ widely in size, 6 bytes, 100000 bytes and none, so the joining is tried on a
// longer file and on one that adds nothing. All three are consumed: once the output is complete
// they are deleted, the empty one included.
TEST_F(ConcatenateTest, JoinsTheFilesAndDeletesThemAfterwards)
{
  const std::string a = File("a", "first\n"), b = File("b", std::string(100000, 'x')),
                    c = File("c", "");
  const std::string out = folder / "out";
  const auto run = RunCommand(ConvertCommand, {"-concatenate", a, b, c, out});
  ASSERT_TRUE(run.result) << run.reason;
  EXPECT_EQ(ReadText(out), "first\n" + std::string(100000, 'x'));
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  EXPECT_FALSE(Exists(c));
}

// Any failure answers false and leaves every input where it was.
TEST_F(ConcatenateTest, AFailureKeepsEveryInput)
{
  const std::string a = File("a", "one"), c = File("c", "three");
  const std::string out = folder / "out";
  // The name "b" is never created, so the second of three inputs cannot be opened.
  auto run = RunCommand(ConvertCommand, {"-concatenate", a, folder / "b", c, out});
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.reason, "UnableToOpenFile");
  EXPECT_EQ(run.description, folder / "b");
  // The missing input is passed over and the others are still joined, so an output does exist
  // after this failure. The answer alone tells whether it is complete.
  EXPECT_EQ(ReadText(out), "onethree");
  EXPECT_EQ(ReadText(a), "one");
  EXPECT_EQ(ReadText(c), "three");

  // Here it is the output that cannot be opened, as its folder does not exist. The reason is the
  // same as for an input.
  run = RunCommand(ConvertCommand, {"-concatenate", a, c, folder / "no/such/folder/out"});
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.reason, "UnableToOpenFile");
  EXPECT_TRUE(Exists(a));

  // An input that is the output itself would be emptied before it is read.
  run = RunCommand(ConvertCommand, {"-concatenate", a, c, a});
  // The command has to notice this before it opens the output, since opening it for writing would
  // already destroy the first input.
  EXPECT_FALSE(run.result);
  EXPECT_EQ(ReadText(a), "one");
  EXPECT_EQ(ReadText(c), "three");
}

// The command takes an input name as long as the name fields hold, as the
// library does (before, one of more than 1025 characters was refused as an
// overlong option), and a command that refuses a word writes nothing: the
// existing output keeps its bytes (before, it was replaced all the same).
TEST_F(ConvertCommandTest, TakesLongNamesAndWritesNothingWhenItRefuses)
{
  long_names::LongNameFolder names(1100, "/in.ppm");
  const std::string &input = names.victim();
  // The temporary picture lives until the end of the statement, long enough for Save to use it.
  ASSERT_TRUE(Save(Picture(16, 12).get(), input));
  const std::string old_output = "old output";
  // One character more than the 1025 at which a word that is not a file name is refused.
  const std::string text(1026, 't');
  struct Case
  {
    std::vector<std::string> words; // before the output name
    bool result;
    const char *reason;
  };
  // The first two rows use the long name as the first and as the last input. The third shows that
  // ordinary arguments keep their own limit. The last two go beyond what a name field holds, once
  // as an input and once as the argument of -map, and both get the reason for names and not the
  // one for options.
  const Case cases[] = {
      {{input, "-flip"}, true, ""},
      {{a, "-flip", input}, true, ""},
      {{a, "-comment", text}, false, "OptionLengthExceedsLimit"},
      {{a, "-flip", names.Longer(MaxTextSize)}, false, "FileNameTooLong"},
      {{"-map", names.Longer(MaxTextSize), a}, false, "FileNameTooLong"},
  };
  for (const Case &c : cases)
  {
    // Puts the old bytes back for this case, so an unchanged output means that the command did not
    // write. The stream is a temporary that closes at the end of the statement, so the bytes are
    // in the file before the command runs.
    std::ofstream(out, std::ios::binary) << old_output;
    std::vector<std::string> words = c.words;
    words.push_back(out);
    const auto run = RunCommand(ConvertCommand, words);
    // The words can be over a thousand characters long, so a failure message shows their start and
    // their length.
    SCOPED_TRACE(c.words.back().substr(0, 40) + ", " + std::to_string(c.words.back().size()));
    EXPECT_EQ(run.result, c.result) << run.reason;
    EXPECT_EQ(run.reason, c.reason);
    if (c.result)
    {
      ImageListPtr written = Load(out);
      // Loading succeeds only if the old text, which is no picture, has been replaced.
      ASSERT_NE(written, nullptr);
      EXPECT_EQ(written->columns, 16u);
    }
    else
      EXPECT_EQ(ReadText(out), old_output);
  }
}
} // namespace

namespace
{
// A photo-like picture: smooth ramps with some texture.
ImageListPtr Photo(unsigned long columns, unsigned long rows)
{
  ImageListPtr image(AllocateImage(nullptr));
  image->columns = columns;
  image->rows = rows;
  for (unsigned long y = 0; y < rows; y++)
  {
    PixelPacket *q = SetImagePixels(image.get(), 0, static_cast<long>(y), columns, 1);
    if (q == nullptr)
      return nullptr;
    for (unsigned long x = 0; x < columns; x++)
    {
      // Ranges from 0 to 22 and jumps between neighbouring pixels, which breaks up the ramps.
      const unsigned long n = (x * 7919 + y * 104729) % 23;
      // At x = 1, y = 0, n is 7919 % 23 = 7, so the pixel is red 1 + 14 = 15, green 40 and blue 3
      // + 7 = 10. In the 48 by 32 picture used below the largest values are at most 122, 102 and
      // 163, so the masks do not wrap there; they matter for larger sizes.
      q[x] = PixelPacket{static_cast<Quantum>((x + y + 2 * n) & 0xff),
                         static_cast<Quantum>((y * 2 + 40) & 0xff),
                         static_cast<Quantum>((x * 3 + n) & 0xff), FullyOpaque};
    }
    // The row obtained above has to be stored before the next one is requested.
    if (!SyncImagePixels(image.get()))
      return nullptr;
  }
  return image;
}

// The photo converted to each format with a writer and back, through the
// command: pixel-equal for the lossless formats, the same size for the others.
TEST(ConvertPhotoTest, RoundTripsThroughEveryWriter)
{
  // Formats that must return the very same pixels. A format belongs here only if it can hold 8-bit
  // colour without reducing it.
  const char *lossless[] = {"PPM",  "AVS", "BMP", "DCX",   "DPX",   "ICB", "JP2", "JPC",
                            "MTV",  "PCX", "PNG", "PNG24", "PNG32", "PNM", "PSD", "PTIF",
                            "QIFF", "QPC", "RAS", "SGI",   "SUN",   "TGA", "TIFF"};
  // Formats judged by size alone, because they may reduce the colours or compress with loss.
  const char *lossy[] = {"GIF", "PNG8",  "JPEG", "PALM", "PDB", "FITS", "PGM",
                         "PGX", "PICON", "P7",   "PBM",  "OTB", "JBIG", "PM"};
  ScratchFolder folder;
  ImageListPtr photo = Photo(48, 32);
  ASSERT_NE(photo, nullptr);
  const std::string source = folder / "photo.ppm";
  ASSERT_TRUE(Save(photo.get(), source));
  // The two arrays differ in length, 23 and 14, and thus in type. Wrapping them in spans gives
  // both pairs one type, which the braced list of the loop requires.
  for (const auto &[tags, exact] : {std::pair{std::span<const char *const>(lossless), true},
                                    std::pair{std::span<const char *const>(lossy), false}})
    for (const char *tag : tags)
    {
      // The tag serves as prefix and as extension, for example "PNG24:" and "photo.PNG24". The
      // prefix settles the format in both directions, so the extension need not be one the library
      // knows.
      const std::string converted = std::string(tag) + ":" + (folder / "photo.") + tag;
      const std::string back = folder / (std::string("back-") + tag + ".ppm");
      auto run = RunCommand(ConvertCommand, {source, converted});
      ASSERT_TRUE(run.result) << tag << ": " << run.reason << " " << run.description;
      // A second run decodes the file just written into a PPM, so the reader of the format is
      // tested as well as its writer.
      run = RunCommand(ConvertCommand, {converted, back});
      ASSERT_TRUE(run.result) << tag << ": " << run.reason << " " << run.description;
      ImageListPtr result = Load(back);
      ASSERT_NE(result, nullptr) << tag;
      EXPECT_EQ(result->columns, 48u) << tag;
      EXPECT_EQ(result->rows, 32u) << tag;
      // Also leaves out pictures of the wrong size, which have already failed above and whose
      // pixels would be asked for outside their bounds.
      if (!exact || result->columns != 48 || result->rows != 32)
        continue;
      // Counts the differing pixels out of 48 x 32 = 1536 and checks the total once, so a broken
      // format gives one message instead of hundreds.
      int differ = 0;
      for (long y = 0; y < 32; y++)
        for (long x = 0; x < 48; x++)
          differ += !SamePixel(PixelAt(result.get(), x, y), PixelAt(photo.get(), x, y));
      EXPECT_EQ(differ, 0) << tag;
    }
}
} // namespace
} // namespace convert_command_test
