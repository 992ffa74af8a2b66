// The viewer run as a program under a virtual X server (xvfb-run), driven by
// its script: command states, the image drawn at the top-left corner, the
// rotations and mirrors, clearing, read errors, clipping, the profile and the
// window title.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/coder_fixtures.h"
#include "tests/common/scoped_env.h"

namespace
{
using coder_fixtures::Bytes;

constexpr unsigned long kColumns = 64, kRows = 48;

bool OnPath(const char *program)
{
  const char *path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();)
  {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos)
      end = folders.size();
    const std::string file = folders.substr(start, end - start) + "/" + program;
    if (access(file.c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// The viewer beside this test program's folder in the build tree.
std::string ViewerProgram()
{
  if (const char *named = std::getenv("QUARLE_VIEWER_PROGRAM"))
    return named;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    return "NtQuarle";
  const std::filesystem::path tests =
      std::filesystem::path(std::string(self, length)).parent_path();
  return (tests.parent_path() / "viewer" / "NtQuarle").string();
}

struct ViewerRun
{
  int status = -1;
  std::string out, err;
};

// Runs the viewer (under xvfb-run unless bare) with the script, the
// configuration folder and the arguments; collects its output.
ViewerRun RunViewer(const ScratchFolder &scratch, const std::string &script,
                    const std::vector<std::string> &arguments = {}, bool bare = false)
{
  ViewerRun run;
  const std::string out = scratch / "out.txt", err = scratch / "err.txt";
  std::vector<std::string> command;
  if (!bare)
    command = {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24"};
  command.push_back(ViewerProgram());
  command.insert(command.end(), arguments.begin(), arguments.end());
  // Parallel test runs may race for a display number, and xvfb-run may fail to
  // remove its own folder afterwards (it then answers 5, whatever the viewer
  // answered): such a run is tried again.
  for (int attempt = 0; attempt < 3; attempt++)
  {
    const pid_t child = fork();
    if (child == 0)
    {
      setenv("NTQUARLE_SCRIPT", script.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
      if (bare)
        unsetenv("DISPLAY");
      const int outFile = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int errFile = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(outFile, 1);
      dup2(errFile, 2);
      std::vector<char *> argv;
      for (std::string &word : command)
        argv.push_back(word.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = coder_fixtures::ReadBytes(out).text();
    run.err = coder_fixtures::ReadBytes(err).text();
    if (run.err.find("Xvfb failed to start") == std::string::npos &&
        run.err.find("problem while cleaning up temporary directory") == std::string::npos)
      break;
  }
  return run;
}

// Width, height and RGB samples of a picture.
struct Picture
{
  unsigned long columns = 0, rows = 0;
  Bytes rgb;
  const unsigned char *At(unsigned long x, unsigned long y) const
  {
    return rgb.data() + (y * columns + x) * 3;
  }
};

Picture ReadShot(const std::string &path)
{
  Picture picture;
  ScopedException exception;
  ImageListPtr image =
      coder_fixtures::Decode("PNG", coder_fixtures::ReadBytes(path), exception.get());
  if (image == nullptr)
    return picture;
  picture.columns = image->columns;
  picture.rows = image->rows;
  picture.rgb = coder_fixtures::Samples(image.get());
  return picture;
}

PixelPacket Known(unsigned long x, unsigned long y)
{
  return coder_fixtures::Rgb(static_cast<int>(x * 4 + 1), static_cast<int>(y * 5 + 2),
                             static_cast<int>((x * 7 + y * 3) & 0xff));
}

Picture KnownPicture(unsigned long columns, unsigned long rows)
{
  Picture picture{columns, rows, {}};
  for (unsigned long y = 0; y < rows; y++)
    for (unsigned long x = 0; x < columns; x++)
    {
      const PixelPacket p = Known(x, y);
      picture.rgb.insert(picture.rgb.end(), {p.red, p.green, p.blue});
    }
  return picture;
}

// The picture moved as each (column, row) of the result takes from the source.
Picture Transform(const Picture &source, bool swap,
                  const std::function<std::pair<unsigned long, unsigned long>(
                      unsigned long, unsigned long, unsigned long, unsigned long)> &from)
{
  Picture result{swap ? source.rows : source.columns, swap ? source.columns : source.rows, {}};
  for (unsigned long y = 0; y < result.rows; y++)
    for (unsigned long x = 0; x < result.columns; x++)
    {
      const auto [sx, sy] = from(x, y, source.columns, source.rows);
      const unsigned char *p = source.At(sx, sy);
      result.rgb.insert(result.rgb.end(), p, p + 3);
    }
  return result;
}

// The shot shows the picture at its top-left corner and white elsewhere.
::testing::AssertionResult Shows(const Picture &shot, const Picture &picture)
{
  if (shot.columns == 0)
    return ::testing::AssertionFailure() << "no screenshot";
  for (unsigned long y = 0; y < shot.rows; y++)
    for (unsigned long x = 0; x < shot.columns; x++)
    {
      const unsigned char white[3] = {255, 255, 255};
      const unsigned char *expected =
          x < picture.columns && y < picture.rows ? picture.At(x, y) : white;
      if (std::memcmp(shot.At(x, y), expected, 3) != 0)
        return ::testing::AssertionFailure()
               << "pixel " << x << "," << y << " is " << int(shot.At(x, y)[0]) << ","
               << int(shot.At(x, y)[1]) << "," << int(shot.At(x, y)[2]) << ", expected "
               << int(expected[0]) << "," << int(expected[1]) << "," << int(expected[2]);
    }
  return ::testing::AssertionSuccess();
}

std::string WriteKnown(const ScratchFolder &scratch, const std::string &name, unsigned long columns,
                       unsigned long rows)
{
  std::filesystem::create_directories(std::filesystem::path(scratch / name).parent_path());
  ImageListPtr image = coder_fixtures::MakeImage(columns, rows, Known);
  EXPECT_TRUE(coder_fixtures::EncodeToFile("QIFF", image.get(), scratch / name));
  return scratch / name;
}

// The value of a "name: value" line of the state output (the last one).
std::string StateLine(const std::string &out, const std::string &name, int which = -1)
{
  std::vector<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + ":", 0) == 0)
      found.push_back(line.substr(name.size() + 1));
  if (found.empty())
    return "<none>";
  return which < 0 ? found.back() : found.at(static_cast<std::size_t>(which));
}

class NtQuarleViewTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!OnPath("xvfb-run"))
      GTEST_SKIP() << "xvfb-run is not installed";
  }
  ScratchFolder scratch;
};

const char *const kImageCommands = " 1000 1002 1001 1003 1004";

TEST_F(NtQuarleViewTest, CommandsFollowTheImageAndTheTitleIsSetByAPaint)
{
  const std::string file = WriteKnown(scratch, "pics/known.qiff", kColumns, kRows);
  const ViewerRun run =
      RunViewer(scratch, "state; open " + file + "; state; shot " + (scratch / "open.png") +
                             "; key Escape; state; shot " + (scratch / "clear.png") + "; quit");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(StateLine(run.out, "title", 0), " Pictorvane Win32 Image Viewer");
  EXPECT_EQ(StateLine(run.out, "view", 0), " no image");
  // At start the six image commands are disabled; open, new, about and exit are not.
  EXPECT_EQ(StateLine(run.out, "enabled", 0), " 57601 57665 57664 57600");
  EXPECT_EQ(StateLine(run.out, "disabled", 0),
            std::string(" 1100") + kImageCommands + " 57603 57643 57635 57634 57637 57680 57681");
  EXPECT_EQ(StateLine(run.out, "view", 1), " image 64x48");
  EXPECT_EQ(StateLine(run.out, "enabled", 1),
            std::string(" 57601 1100 57665") + kImageCommands + " 57664 57600");
  EXPECT_TRUE(Shows(ReadShot(scratch / "open.png"), KnownPicture(kColumns, kRows)));
  // Esc clears like the Clear item.
  EXPECT_EQ(StateLine(run.out, "view", 2), " no image");
  EXPECT_EQ(StateLine(run.out, "enabled", 2), " 57601 57665 57664 57600");
  EXPECT_TRUE(Shows(ReadShot(scratch / "clear.png"), Picture{}));
  // The profile holds the folder of the file, without a trailing '/'.
  EXPECT_EQ(coder_fixtures::ReadBytes(scratch / "config/NtQuarleView/NtQuarle.ini").text(),
            "[Image]\nPath=" + (scratch / "pics") + "\n");
}

TEST_F(NtQuarleViewTest, RotationsAndMirrorsMoveEveryPixel)
{
  using Place = std::pair<unsigned long, unsigned long>;
  using Move = std::function<Place(unsigned long, unsigned long, unsigned long, unsigned long)>;
  const Move clockwise = [](unsigned long x, unsigned long y, unsigned long, unsigned long rows) {
    return Place{y, rows - 1 - x};
  };
  const Move counter = [](unsigned long x, unsigned long y, unsigned long columns, unsigned long) {
    return Place{columns - 1 - y, x};
  };
  const Move half = [](unsigned long x, unsigned long y, unsigned long columns, unsigned long rows)
  {
    return Place{columns - 1 - x, rows - 1 - y};
  };
  const Move topBottom = [](unsigned long x, unsigned long y, unsigned long, unsigned long rows) {
    return Place{x, rows - 1 - y};
  };
  const Move leftRight = [](unsigned long x, unsigned long y, unsigned long columns, unsigned long)
  {
    return Place{columns - 1 - x, y};
  };
  // Each command works on what the one before left.
  struct Step
  {
    const char *command;
    bool swap;
    Move move;
  } steps[] = {{"cmd 1000", true, clockwise},  {"cmd 1002", true, counter},
               {"cmd 1002", true, counter},    {"cmd 1001", false, half},
               {"cmd 1004", false, topBottom}, {"cmd 1003", false, leftRight},
               {"cmd 1000", true, clockwise}};
  const std::string file = WriteKnown(scratch, "known.qiff", kColumns, kRows);
  std::string script = "open " + file;
  for (std::size_t i = 0; i < std::size(steps); i++)
    script += std::string("; ") + steps[i].command + "; shot " +
              (scratch / ("step" + std::to_string(i) + ".png"));
  const ViewerRun run = RunViewer(scratch, script + "; state; quit");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(StateLine(run.out, "view"), " image 64x48");
  Picture expected = KnownPicture(kColumns, kRows);
  for (std::size_t i = 0; i < std::size(steps); i++)
  {
    expected = Transform(expected, steps[i].swap, steps[i].move);
    EXPECT_TRUE(Shows(ReadShot(scratch / ("step" + std::to_string(i) + ".png")), expected))
        << "after step " << i << " (" << steps[i].command << ")";
  }
}

TEST_F(NtQuarleViewTest, MenusOpenAndChooseWithTheMouse)
{
  // With the server's 6x13 "fixed" font the bar holds "File" at x 4-39 and
  // "Rotate" at 40-87; the items of a menu are 19 pixels high from y 2.
  const std::string file = WriteKnown(scratch, "known.qiff", kColumns, kRows);
  const std::string script = "click 50 10; click 30 10; state; menu; open " + file +
                             "; click 50 10; click 30 10; state" // 90 degrees CW
                             "; click 50 10; click 30 30; state" // 90 degrees CCW
                             "; click 10 10; click 30 30; state" // Clear
                             "; open " +
                             file + "; click 50 10; click 500 10; click 30 40; state; quit";
  const ViewerRun run = RunViewer(scratch, script);
  ASSERT_EQ(run.status, 0) << run.err;
  // A disabled item does nothing (the menu stays open until closed); a click
  // outside an open menu closes it, so the next click (where its second item
  // was) chooses nothing.
  const char *views[] = {" no image", " image 48x64", " image 64x48", " no image", " image 64x48"};
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(StateLine(run.out, "view", i), views[i]) << i;
}

TEST_F(NtQuarleViewTest, TheNextOpenStartsInTheRememberedFolder)
{
  WriteKnown(scratch, "pics/known.qiff", kColumns, kRows);
  std::filesystem::create_directories(scratch / "config/NtQuarleView");
  scratch.Write("config/NtQuarleView/NtQuarle.ini", "[Image]\nPath=" + (scratch / "pics") + "\n");
  // A relative answer is taken in the dialog's folder; Ctrl+O opens the dialog.
  const ViewerRun run = RunViewer(scratch, "open known.qiff; state; key Ctrl+O; state; quit");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.err.find("file dialog \"Choose the image to view\" in \"" + (scratch / "pics") + "\""),
      std::string::npos)
      << run.err;
  EXPECT_EQ(StateLine(run.out, "view", 0), " image 64x48");
  // The accelerator's dialog got no answer: cancelled, nothing changed.
  EXPECT_EQ(StateLine(run.out, "view", 1), " image 64x48");
  EXPECT_EQ(run.err.find("encountered an error"), std::string::npos) << run.err;
}

TEST_F(NtQuarleViewTest, AFileThatCannotBeReadIsReportedAndLeavesNoImage)
{
  const std::string good = WriteKnown(scratch, "known.qiff", kColumns, kRows);
  const std::string bad = scratch.Write("broken.png", "this is not a picture at all");
  const ViewerRun run = RunViewer(scratch, "open " + good + "; open " + bad + "; state; shot " +
                                               (scratch / "bad.png") + "; open " +
                                               (scratch / "missing.qiff") + "; state; quit");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("NtQuarleView function [Read] encountered an error.\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(StateLine(run.out, "view", 0), " no image");
  EXPECT_EQ(StateLine(run.out, "enabled", 0), " 57601 57665 57664 57600");
  EXPECT_TRUE(Shows(ReadShot(scratch / "bad.png"), Picture{}));
  // A name that is not an existing file is refused by the dialog itself.
  EXPECT_NE(run.err.find("File not found."), std::string::npos) << run.err;
  // The profile keeps the folder of the last file that was read.
  EXPECT_EQ(coder_fixtures::ReadBytes(scratch / "config/NtQuarleView/NtQuarle.ini").text(),
            "[Image]\nPath=" + scratch.path() + "\n");
}

// The places a "boxshot" prints: the box, and what it keeps clear of.
struct BoxPlace
{
  long box[4] = {0, 0, 0, 0};
  long clear[4] = {-1, -1, -1, -1};
};

BoxPlace ParseBox(const std::string &line)
{
  BoxPlace place;
  std::sscanf(line.c_str(), " %ld %ld %ld %ld clear of %ld %ld %ld %ld", &place.box[0],
              &place.box[1], &place.box[2], &place.box[3], &place.clear[0], &place.clear[1],
              &place.clear[2], &place.clear[3]);
  return place;
}

// Every pixel of the rectangle's outermost ring is the colour.
::testing::AssertionResult Ringed(const Picture &shot, const long (&rect)[4], unsigned char grey)
{
  if (shot.columns == 0 || rect[2] > static_cast<long>(shot.columns) ||
      rect[3] > static_cast<long>(shot.rows) || rect[0] < 0 || rect[1] < 0 || rect[2] <= rect[0])
    return ::testing::AssertionFailure() << "the box is not on the shot";
  for (long y = rect[1]; y < rect[3]; y++)
    for (long x = rect[0]; x < rect[2]; x++)
    {
      if (x != rect[0] && x != rect[2] - 1 && y != rect[1] && y != rect[3] - 1)
        continue;
      const unsigned char *p =
          shot.At(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
      if (p[0] != grey || p[1] != grey || p[2] != grey)
        return ::testing::AssertionFailure() << "the frame at " << x << "," << y << " is "
                                             << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
    }
  return ::testing::AssertionSuccess();
}

TEST_F(NtQuarleViewTest, AMessageBoxHasItsOwnFrameAndKeepsClearOfTheFileNameField)
{
  const std::string good = WriteKnown(scratch, "known.qiff", kColumns, kRows);
  const std::string bad = scratch.Write("broken.png", "this is not a picture at all");
  const ViewerRun run =
      RunViewer(scratch, "open " + good + "; boxshot " + (scratch / "missing.png") + "; open " +
                             (scratch / "missing.qiff") + "; state; boxshot " +
                             (scratch / "failed-read.png") + "; open " + bad + "; quit");
  ASSERT_EQ(run.status, 0) << run.err;
  // The dialog refused the missing name: the picture stays.
  EXPECT_EQ(StateLine(run.out, "view", 0), " image 64x48");
  const BoxPlace missing = ParseBox(StateLine(run.out, "box", 0));
  const Picture shot = ReadShot(scratch / "missing.png");
  // Dark grey all round, then white under the title strip: nothing like the
  // dialog's grey face.
  EXPECT_TRUE(Ringed(shot, missing.box, 64));
  const unsigned char *body = shot.At(static_cast<unsigned long>(missing.box[0] + 4),
                                      static_cast<unsigned long>(missing.box[1] + 30));
  EXPECT_EQ(std::vector<int>(body, body + 3), std::vector<int>({255, 255, 255}));
  // The file-name field is whole: the box lies apart from it, and the field's
  // grey edge runs unbroken from end to end.
  ASSERT_GE(missing.clear[0], 0) << StateLine(run.out, "box", 0);
  EXPECT_TRUE(missing.box[3] <= missing.clear[1] || missing.box[1] >= missing.clear[3])
      << StateLine(run.out, "box", 0);
  EXPECT_TRUE(Ringed(shot, missing.clear, 128));
  // The box of a failed read is framed too.
  const BoxPlace broken = ParseBox(StateLine(run.out, "box", 1));
  EXPECT_EQ(broken.clear[0], -1);
  EXPECT_TRUE(Ringed(ReadShot(scratch / "failed-read.png"), broken.box, 64));
  EXPECT_NE(run.err.find("NtQuarleView function [Read] encountered an error.\n"), std::string::npos)
      << run.err;
}

TEST_F(NtQuarleViewTest, ALargeImageIsClippedAndACommandLineFileOpens)
{
  const std::string file = WriteKnown(scratch, "large.qiff", 1100, 900);
  const ViewerRun run =
      RunViewer(scratch, "state; shot " + (scratch / "large.png") + "; quit", {file});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(StateLine(run.out, "view"), " image 1100x900");
  const Picture shot = ReadShot(scratch / "large.png");
  ASSERT_GT(shot.columns, 0u);
  EXPECT_LT(shot.columns, 1100u);
  EXPECT_LT(shot.rows, 900u);
  EXPECT_TRUE(Shows(shot, KnownPicture(1100, 900)));
}

TEST_F(NtQuarleViewTest, AnAnimationShowsItsFirstFrame)
{
  ImageListPtr frames = coder_fixtures::MakeImage(kColumns, kRows, Known);
  ImageListPtr second = coder_fixtures::MakeImage(20, 10, Known);
  Image *list = frames.release();
  AppendImageToList(&list, second.release());
  frames.reset(list);
  ASSERT_TRUE(coder_fixtures::EncodeToFile("QIFF", frames.get(), scratch / "anim.qiff",
                                           [](ImageInfo *info) { info->adjoin = 1; }));
  const ViewerRun run = RunViewer(scratch, "open " + (scratch / "anim.qiff") + "; state; shot " +
                                               (scratch / "anim.png") + "; cmd 57664; quit");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(StateLine(run.out, "view"), " image 64x48");
  EXPECT_TRUE(Shows(ReadShot(scratch / "anim.png"), KnownPicture(kColumns, kRows)));
  EXPECT_NE(run.err.find("dialog \"About Win32 Pictorvane Viewer\""), std::string::npos);
}

TEST_F(NtQuarleViewTest, WithoutADisplayTheViewerSaysSoAndFails)
{
  const ViewerRun run = RunViewer(scratch, "quit", {}, true);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot open the X display"), std::string::npos) << run.err;
}

TEST_F(NtQuarleViewTest, AnUnknownScriptCommandFailsTheRun)
{
  const ViewerRun run = RunViewer(scratch, "frobnicate; state");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(StateLine(run.out, "view"), "<none>");
}
} // namespace
