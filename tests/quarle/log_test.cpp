// Tests of the event log (settings, XML files, stream lines) and the debug trace.
#include "quarle/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quarle/configure.h"
#include "quarle/convert_command.h"
#include "quarle/handles.h"
#include "quarle/memory.h"
#include "quarle/quarle.h"
#include "tests/common/child_process.h"
#include "tests/common/scoped_env.h"

namespace
{
// Reads log settings from a "log.qrl" holding text; the settings are freed
// (and logging turned off) when the test ends.
class LogTest : public ::testing::Test
{
protected:
  void TearDown() override { DestroyLogInfo(); }

  void Load(const std::string &text)
  {
    folder_.Write("log.qrl", text);
    ScopedEnv env("QUARLE_HOME", folder_.path().c_str());
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    ASSERT_TRUE(ReadLogConfigureFile("log.qrl", 0, &exception));
    DestroyExceptionInfo(&exception);
  }

  std::string Read(const std::string &name) const
  {
    std::ifstream file(folder_ / name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  ScratchFolder folder_;
};

int Count(const std::string &text, const std::string &word)
{
  int count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    count++;
  return count;
}
} // namespace

TEST_F(LogTest, XmlRecordsAreEscapedAndFilesRotate)
{
  Load("<?xml version=\"1.0\"?>\n<quarlelog>\n  <log events=\"User\" />\n"
       "  <log filename=\"" +
       folder_.path() + "/Quarle-%d.log\" generations=\"3\" limit=\"4\" />\n</quarlelog>\n");
  EXPECT_TRUE(IsEventLogging());
  EXPECT_TRUE(IsEventLogged(UserEvent));
  EXPECT_FALSE(IsEventLogged(CacheEvent));
  // A masked-out domain answers true and writes nothing.
  EXPECT_TRUE(LogEvent(CacheEvent, "quarle/cache.cpp", "unknown", 1, "not written"));
  EXPECT_TRUE(folder_.List() == std::vector<std::string>{"log.qrl"});

  // With a limit of 4 each file holds 3 records; the 10th starts file 0 afresh.
  for (int i = 1; i <= 10; i++)
  {
    if (i == 4)
      EXPECT_TRUE(LogEvent(UserEvent, "quarle/<a&b>.cpp", "unknown", 17, "%s",
                           "text <&> \"quoted\" 'single'"));
    else
      EXPECT_TRUE(LogEvent(UserEvent, "quarle/test.cpp", "unknown", 20, "event %d", i));
  }
  DestroyLogInfo();

  const std::string first = Read("Quarle-0.log"), second = Read("Quarle-1.log"),
                    third = Read("Quarle-2.log");
  EXPECT_EQ(Count(first, "<record>"), 1);
  EXPECT_NE(first.find("<event>event 10</event>"), std::string::npos);
  EXPECT_EQ(Count(second, "<record>"), 3);
  EXPECT_NE(
      second.find("<module>quarle/&lt;a&amp;b&gt;.cpp</module>\n"
                  "  <function>unknown</function>\n  <line>17</line>\n"
                  "  <domain>User</domain>\n"
                  "  <event>text &lt;&amp;&gt; &quot;quoted&quot; &apos;single&apos;</event>"),
      std::string::npos)
      << second;
  EXPECT_NE(second.find("<event>event 6</event>"), std::string::npos);
  EXPECT_EQ(Count(third, "<record>"), 3);
  EXPECT_NE(third.find("<event>event 7</event>"), std::string::npos);
  for (const std::string *text : {&first, &second, &third})
  {
    EXPECT_EQ(text->rfind("<?xml version=\"1.0\"?>\n<log>\n<record>\n  <timestamp>", 0), 0u);
    ASSERT_GE(text->size(), 17u);
    EXPECT_EQ(text->substr(text->size() - 17), "</record>\n</log>\n");
  }
  // An independent XML parser accepts every file.
  for (const char *name : {"Quarle-0.log", "Quarle-1.log", "Quarle-2.log"})
  {
    const std::string command = "python3 -c 'import sys, xml.dom.minidom; "
                                "xml.dom.minidom.parse(sys.argv[1])' " +
                                folder_ / name;
    EXPECT_EQ(std::system(command.c_str()), 0) << name;
  }
}

TEST_F(LogTest, FileNamePatternTakesOneIntegerConversionOnly)
{
  struct Case
  {
    const char *pattern;
    const char *expected;
  } cases[] = {
      {"Q-%d.log", "Q-0.log"},
      {"Q-%03d-%d.log", "Q-000-%d.log"},
      {"Q-%s-%n-%x-%u.log", "Q-%s-%n-%x-0.log"},
      {"Q-%%-%.2i.log", "Q-%-00.log"},
      {"plain.log", "plain.log"},
      {"Q-%99999999d.log", "Q-%99999999d.log"},
  };
  for (const Case &c : cases)
  {
    Load("<quarlelog>\n<log events=\"All\" limit=\"0\" generations=\"2\" filename=\"" +
         folder_.path() + "/" + c.pattern + "\" />\n</quarlelog>\n");
    EXPECT_TRUE(LogEvent(UserEvent, "m.cpp", "unknown", 1, "x")) << c.pattern;
    DestroyLogInfo();
    EXPECT_EQ(Count(Read(c.expected), "<record>"), 1) << c.pattern;
  }
  // A log file that cannot be opened loses the record and answers false.
  Load("<quarlelog>\n<log events=\"All\" filename=\"" + folder_.path() +
       "/no/such/folder-%d.log\" />\n</quarlelog>\n");
  EXPECT_FALSE(LogEvent(UserEvent, "m.cpp", "unknown", 1, "x"));
  // Settings without a file name or generations open nothing and never divide by zero.
  Load("<quarlelog>\n<log events=\"All\" />\n</quarlelog>\n");
  EXPECT_FALSE(LogEvent(UserEvent, "m.cpp", "unknown", 1, "x"));
}

TEST_F(LogTest, StreamLines)
{
  Load("<quarlelog>\n<log events=\"Coder\" output=\"STDERR\"\n"
       "  format=\"%m/%f/%l/%d:\\n  %e|%q|\\t|\\r%\" />\n</quarlelog>\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LogEvent(CoderEvent, "/src/coders/png.cpp", "unknown", 42, "read %d rows", 7));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "png.cpp/unknown/42/Coder:\n  read 7 rows|%q|\\t|\r%\n");

  // The built-in settings: nothing until a mask is set, then two lines on
  // standard output in the default format.
  ScopedEnv env;
  env.Set("HOME", nullptr);
  env.Set("QUARLE_HOME", folder_.path().c_str());
  std::remove((folder_ / "log.qrl").c_str());
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ASSERT_TRUE(ReadLogConfigureFile("log.qrl", 0, &exception));
  DestroyExceptionInfo(&exception);
  EXPECT_FALSE(IsEventLogging());
  EXPECT_EQ(SetLogEventMask(nullptr), 0u);
  EXPECT_EQ(SetLogEventMask("All"), 0xffffu);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(LogEvent(CoderEvent, "/src/coders/png.cpp", "unknown", 42, "hello"));
  const std::string out = testing::internal::GetCapturedStdout();
  // "hh:mm:ss m:ss u.uuuu pid png.cpp/unknown/42/Coder:\n  hello\n"
  const std::string tail =
      std::string(" ").append(std::to_string(getpid())) + " png.cpp/unknown/42/Coder:\n  hello\n";
  ASSERT_GT(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  EXPECT_EQ(out[2], ':');
  EXPECT_EQ(out[5], ':');
  EXPECT_EQ(out[8], ' ');
  EXPECT_NE(out.find("u "), std::string::npos) << out;
  SetLogFormat("%d %e");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(LogEvent(BlobEvent, "x", "unknown", 1, "again"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Blob again\n");
}

TEST_F(LogTest, EventWords)
{
  Load("<quarlelog>\n<log events=\"Cache\" events=\"blob\" output=\"stdout\" />\n"
       "</quarlelog>\n");
  // A second "events" attribute adds to the mask.
  EXPECT_EQ(SetLogEventMask(nullptr), unsigned(CacheEvent | BlobEvent));
  struct Case
  {
    const char *words;
    unsigned int mask;
  } cases[] = {
      {"All", 0xffff},
      {"all", 0xffff},
      {"None", 0},
      {"Cache,Blob", CacheEvent | BlobEvent},
      {"coder;configure locale deprecate annotate",
       CoderEvent | ConfigureEvent | LocaleEvent | DeprecateEvent | AnnotateEvent},
      {"All None", 0},
      {"Render None", RenderEvent},
      {"None Cache Resource", ResourceEvent},
      {"transform resource", TransformEvent | ResourceEvent},
      {"User X11", UserEvent | X11Event},
      {"user x11", 0},
      {"", 0},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(SetLogEventMask(c.words), c.mask) << c.words;
    EXPECT_EQ(IsEventLogged(UserEvent), (c.mask & UserEvent) != 0) << c.words;
  }
}

TEST(Trace, FilesRotateAfter8193Texts)
{
  ScratchFolder folder;
  ScopedEnv env("QUARLE_DEBUG", "2");
  InitializeTrace();
  SetTraceDirectory((folder.path() + "/").c_str());
  for (int i = 0; i < 8194; i++)
    TraceMessage("text %d;", i);
  DestroyTrace();
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"PV_00000000.log", "PV_00000001.log"}));
  std::ifstream first(folder / "PV_00000000.log"), second(folder / "PV_00000001.log");
  std::stringstream a, b;
  a << first.rdbuf();
  b << second.rdbuf();
  EXPECT_EQ(Count(a.str(), ";"), 8193);
  EXPECT_EQ(a.str().substr(8, 3), " - ");
  EXPECT_NE(a.str().find("u  text 0;"), std::string::npos);
  EXPECT_EQ(Count(b.str(), ";"), 1);
  EXPECT_NE(b.str().find("text 8193;"), std::string::npos);
  // After the teardown the trace is off again.
  TraceMessage("ignored");
  EXPECT_EQ(folder.List().size(), 2u);
}

TEST_F(LogTest, SettingsAreReadAgainAfterTeardown)
{
  ScopedEnv env("QUARLE_HOME", folder_.path().c_str());
  folder_.Write("log.qrl",
                "<quarlelog>\n<log events=\"Cache\" output=\"stdout\" />\n</quarlelog>\n");
  DestroyLogInfo();
  EXPECT_TRUE(IsEventLogged(CacheEvent));
  EXPECT_FALSE(IsEventLogged(BlobEvent));

  // Each teardown forgets the settings; the first use after it reads the
  // file as it is now.
  folder_.Write("log.qrl",
                "<quarlelog>\n<log events=\"Blob\" output=\"stdout\" />\n</quarlelog>\n");
  DestroyLogInfo();
  EXPECT_TRUE(IsEventLogged(BlobEvent));
  EXPECT_FALSE(IsEventLogged(CacheEvent));

  // A mask set at start-up (as "QUARLE_DEBUG" is) takes effect after a teardown too.
  DestroyLogInfo();
  EXPECT_EQ(SetLogEventMask("Resource"), static_cast<unsigned int>(ResourceEvent));
  EXPECT_TRUE(IsEventLogged(ResourceEvent));
  EXPECT_FALSE(IsEventLogged(BlobEvent));
}

// The configuration reader sits below the log: its searches reach the log
// through the logger the log installs, with the reader's own file and line.
TEST_F(LogTest, ConfigurationSearchesAreConfigureEvents)
{
  Load("<?xml version=\"1.0\"?>\n<quarlelog>\n  <log events=\"Configure\" />\n"
       "  <log filename=\"" +
       folder_.path() + "/Quarle-%d.log\" generations=\"1\" />\n</quarlelog>\n");
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  char path[MaxTextSize];
  std::size_t length = 0;
  for (auto search : {GetConfigureBlob, FindTypeConfigureFile, FindLogConfigureFile})
  {
    char *text = search("absent-file.qrl", path, &length, &exception);
    ReleaseMemory(&text);
  }
  DestroyExceptionInfo(&exception);
  DestroyLogInfo();
  const std::string log = Read("Quarle-0.log");
  EXPECT_EQ(
      Count(log, "<event>Searching for configure file &quot;absent-file.qrl&quot; ...</event>"), 1)
      << log;
  EXPECT_EQ(Count(log, "<event>Searching for type file &quot;absent-file.qrl&quot; ...</event>"), 1)
      << log;
  // The event log's own search logs nothing.
  EXPECT_EQ(Count(log, "Searching for"), 2) << log;
  EXPECT_EQ(Count(log, "configure.cpp</module>"), 2) << log;
  // The file tests of the configuration search sit below the log too: each
  // test reaches it through the access logger with its own file.
  EXPECT_GE(Count(log, "path.cpp</module>"), 1) << log;
  EXPECT_EQ(Count(log, "absent-file.qrl ["), Count(log, "path.cpp</module>")) << log;
  EXPECT_EQ(Count(log, "<domain>Configure</domain>"), Count(log, "<record>")) << log;
}

// With "QUARLE_DEBUG" set, the built-in settings send the log's lines to
// standard output: a picture written there, under any of its names ("-",
// "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"), keeps them off it, so the
// bytes there are the picture alone and the lines go to standard error
// (before, the other names got the log around the picture). A
// conversion keeps them off from its start (its read logs too); a write alone
// from the write on. Each runs in a child process whose standard output and
// error are files.
TEST(LogStandardOutput, APictureWrittenToStandardOutputKeepsTheLogOff)
{
  ScratchFolder folder;
  std::string ppm = "P6\n4 3\n255\n";
  for (int i = 0; i < 36; i++)
    ppm += static_cast<char>(i * 7);
  const std::string input = folder.Write("in.ppm", ppm);
  const std::string expected_path = folder / "expected.ppm";
  const char *const to_file[] = {"convert", input.c_str(), "-negate", expected_path.c_str()};
  {
    ImageInfoPtr info(CloneImageInfo(nullptr));
    ScopedException exception;
    ASSERT_TRUE(ConvertCommand(info.get(), 4, to_file, nullptr, exception.get()))
        << exception.reason();
  }
  std::ifstream expected_file(expected_path, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(expected_file)),
                             std::istreambuf_iterator<char>());
  ASSERT_GT(expected.size(), 36u);

  auto read = [](const std::string &path)
  {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  for (const char *name : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
    for (const bool command : {true, false})
    {
      const std::string target = std::string("ppm:") + name;
      SCOPED_TRACE((command ? "convert to " : "WriteImage to ") + target);
      const std::string out = folder / "stdout", err = folder / "stderr";
      const int ended = RunInChild(
          [&]
          {
            const int out_file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int err_file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (out_file < 0 || err_file < 0 || nothing < 0 || dup2(err_file, STDERR_FILENO) < 0 ||
                dup2(nothing, STDOUT_FILENO) < 0)
              return 10;
            // The built-in settings, with the mask start-up takes from the
            // environment.
            unsetenv("HOME");
            setenv("QUARLE_HOME", folder.path().c_str(), 1);
            setenv("QUARLE_DEBUG", "All", 1);
            DestroyQuarle();
            InitializeQuarle(nullptr);
            if (!IsEventLogged(CoderEvent))
              return 11;
            ImageInfoPtr info(CloneImageInfo(nullptr));
            ExceptionInfo exception;
            InitializeExceptionInfo(&exception);
            ImageListPtr image;
            if (!command)
            {
              // The picture is made before standard output becomes the file.
              CopyFixedText(info->filename, input);
              image.reset(ReadImage(info.get(), &exception));
              if (image == nullptr || !NegateImage(image.get(), false))
                return 12;
            }
            std::fflush(stdout);
            if (dup2(out_file, STDOUT_FILENO) < 0)
              return 13;
            bool written;
            if (command)
            {
              const char *const to_stdout[] = {"convert", input.c_str(), "-negate", target.c_str()};
              written = ConvertCommand(info.get(), 4, to_stdout, nullptr, &exception);
            }
            else
            {
              CopyFixedText(image->filename, target);
              written = WriteImage(info.get(), image.get());
            }
            std::fflush(stdout);
            std::fflush(stderr);
            return written ? 0 : 14;
          });
      ASSERT_EQ(ended, 0);
      EXPECT_EQ(read(out), expected);
      // The lines went to standard error instead, the opening of standard
      // output for the picture among them.
      EXPECT_NE(read(err).find(std::string("/Blob:\n  open ") + name + " "), std::string::npos)
          << read(err);
    }
}
