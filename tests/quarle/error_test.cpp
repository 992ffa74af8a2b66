// Exception records: the keep-worst rule, hook routing and the default texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include "quarle/quarle.h"

namespace
{
// Checks how exception records are filled, kept and delivered, and how a few memory helpers treat
// failure and overlap. The throwing tests fill a local record, catch it and compare either what a
// recording hook saw or the text captured from stderr. Hooks and the client name are process-wide,
// so a test that changes them in this process puts them back before it ends. The fatal path ends
// the process, so those tests run it in a child and check its exit status.
struct HookCall
{
  std::string band;
  int severity = 0;
};
HookCall last_call;

void RecordWarning(ExceptionType s, const char *, const char *)
{
  last_call = {"warning", s};
}
void RecordError(ExceptionType s, const char *, const char *)
{
  last_call = {"error", s};
}
void RecordFatal(ExceptionType s, const char *, const char *)
{
  last_call = {"fatal", s};
}

// Arguments of one ThrowException call; description may be null.
struct Throw
{
  ExceptionType severity;
  const char *reason;
  const char *description;
};

// The throws are made in order on one record, and the remaining fields are what that record must
// hold afterwards.
struct KeepWorstCase
{
  std::vector<Throw> throws;
  ExceptionType severity;
  const char *reason;
  const char *description;
};

// Names the case in test listings by its expected outcome rather than its bytes.
void PrintTo(const KeepWorstCase &c, std::ostream *os)
{
  *os << c.severity << ' ' << c.reason << ' ' << (c.description ? c.description : "null");
}

class KeepWorst : public ::testing::TestWithParam<KeepWorstCase>
{
};

TEST_P(KeepWorst, KeepsFirstOfHighestSeverity)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Each throw must report success, even one whose severity is too low to change the record.
  for (const Throw &t : GetParam().throws)
    EXPECT_TRUE(ThrowException(&exception, t.severity, t.reason, t.description));
  EXPECT_EQ(exception.severity, GetParam().severity);
  if (GetParam().reason == nullptr)
    EXPECT_EQ(exception.reason, nullptr);
  else
    EXPECT_STREQ(exception.reason, GetParam().reason);
  if (GetParam().description == nullptr)
    EXPECT_EQ(exception.description, nullptr);
  else
    EXPECT_STREQ(exception.description, GetParam().description);
  // Destroying clears the reason but leaves the severity, so a destroyed record still tells how
  // bad the failure was.
  DestroyExceptionInfo(&exception);
  EXPECT_EQ(exception.reason, nullptr);
  EXPECT_EQ(exception.severity, GetParam().severity);
}

// The first row shows that an equal or lower severity changes nothing: "Second" and "Third" are
// dropped. The third row shows that a worse throw replaces the whole record, since its null
// description must not leave the earlier "x" behind.
INSTANTIATE_TEST_SUITE_P(
    Table, KeepWorst,
    ::testing::Values(
        KeepWorstCase{{{CorruptImageError, "First", "a"},
                       {CorruptImageError, "Second", "b"},
                       {FileOpenWarning, "Third", "c"}},
                      CorruptImageError,
                      "First",
                      "a"},
        KeepWorstCase{{{FileOpenWarning, "Low", "x"}, {CorruptImageError, "High", "y"}},
                      CorruptImageError,
                      "High",
                      "y"},
        KeepWorstCase{{{FileOpenWarning, "Low", "x"}, {CorruptImageError, "High", nullptr}},
                      CorruptImageError,
                      "High",
                      nullptr},
        KeepWorstCase{{{ResourceLimitFatalError, "Fatal", nullptr}, {CacheError, "Later", "z"}},
                      ResourceLimitFatalError,
                      "Fatal",
                      nullptr}));

// The error number belongs to the throw that wins: the error outranks the warning, so 7 replaces 5
// along with the reason.
TEST(Exception, SecondThrowTakesItsErrno)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ThrowSystemException(&exception, FileOpenWarning, "A", nullptr, 5);
  ThrowSystemException(&exception, CorruptImageError, "B", nullptr, 7);
  EXPECT_EQ(exception.error_number, 7);
  DestroyExceptionInfo(&exception);
}

// errno left over from some earlier call is no part of a failure that no
// system call reported: the record, and so the message, leave it out.
TEST(Exception, PlainThrowIgnoresStaleErrno)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ThrowSystemException(&exception, FileOpenWarning, "A", nullptr, 5);
  // Set directly before the throw, so two wrong values could show up in the record: this one and
  // the 5 stored by the first throw. The expected 0 rules out both.
  errno = ENOENT;
  ThrowException(&exception, MissingDelegateError, "NoEncodeDelegateForThisImageFormat", "X:o");
  EXPECT_EQ(exception.error_number, 0);
  testing::internal::CaptureStderr();
  SetClientName("tool");
  CatchException(&exception);
  // Puts back the process-wide name that the other tests rely on.
  SetClientName("Quarle");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tool: NoEncodeDelegateForThisImageFormat (X:o).\n");
  DestroyExceptionInfo(&exception);
}

TEST(Exception, HookRoutingByBand)
{
  WarningHandler w = SetWarningHandler(RecordWarning);
  ErrorHandler e = SetErrorHandler(RecordError);
  FatalErrorHandler f = SetFatalErrorHandler(RecordFatal);
  // Both ends of each band: 300 to 399 reach the warning hook, 400 to 699 the error hook, and 700
  // upwards the fatal hook. 299 and -5 must reach none, which shows as an empty band.
  const struct
  {
    int severity;
    const char *band;
  } table[] = {{299, ""},      {300, "warning"}, {399, "warning"}, {400, "error"},
               {699, "error"}, {700, "fatal"},   {795, "fatal"},   {-5, ""}};
  for (const auto &row : table)
  {
    // Without this reset, a row that expects no hook call would see the band left by the row
    // before it.
    last_call = {};
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    // Written straight into the record because the table's numbers need not be named severities.
    exception.severity = static_cast<ExceptionType>(row.severity);
    CatchException(&exception);
    EXPECT_EQ(last_call.band, row.band) << row.severity;
  }
  SetWarningHandler(w);
  SetErrorHandler(e);
  SetFatalErrorHandler(f);
}

TEST(Exception, CatchOfEmptyRecordLeavesErrnoAlone)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // An arbitrary nonzero value, so that either clearing or overwriting errno would be noticed.
  errno = 42;
  CatchException(&exception);
  EXPECT_EQ(errno, 42);
}

TEST(Exception, DefaultHookTexts)
{
  SetClientName("tool");
  // The system's text appears in brackets only when the error number is nonzero and the severity
  // is not one of the two option ones. With number 2, CorruptImageError gets the bracket and
  // OptionError does not.
  const struct
  {
    ExceptionType severity;
    int error_number;
    std::string expected;
  } table[] = {
      {CorruptImageError, 2, "tool: UnableToOpenFile (a.gif) [No such file or directory].\n"},
      {CorruptImageError, 0, "tool: UnableToOpenFile (a.gif).\n"},
      {OptionError, 2, "tool: UnableToOpenFile (a.gif).\n"},
      {OptionWarning, 2, "tool: UnableToOpenFile (a.gif).\n"},
      {CorruptImageWarning, 2, "tool: UnableToOpenFile (a.gif) [No such file or directory].\n"},
  };
  for (const auto &row : table)
  {
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    ThrowSystemException(&exception, row.severity, "UnableToOpenFile", "a.gif", row.error_number);
    testing::internal::CaptureStderr();
    CatchException(&exception);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.expected) << row.severity;
    DestroyExceptionInfo(&exception);
  }
  SetClientName("Quarle");
}

TEST(Exception, NullHookSilencesAndReturnsDefault)
{
  // Null is a valid hook meaning silence. The setter returns the hook it replaces, so the later
  // call that restores this one must return null, which proves that null itself was stored.
  ErrorHandler previous = SetErrorHandler(nullptr);
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ThrowException(&exception, CacheError, "Silent", nullptr);
  testing::internal::CaptureStderr();
  CatchException(&exception);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(SetErrorHandler(previous), nullptr);
  DestroyExceptionInfo(&exception);
}

TEST(Exception, MessagePathsAndErrnoText)
{
  EXPECT_STREQ(GetExceptionMessagePath(CorruptImageError), "Corrupt/Image/Error/");
  EXPECT_STREQ(GetExceptionMessagePath(ResourceLimitWarning), "Resource/Limit/Warning/");
  EXPECT_STREQ(GetExceptionMessagePath(ConfigureFatalError), "Configure/FatalError/");
  // 370 lies within the warning band but has no message path, so the result is an empty string and
  // not null.
  EXPECT_STREQ(GetExceptionMessagePath(static_cast<ExceptionType>(370)), "");
  EXPECT_STREQ(GetExceptionMessagePath(UndefinedException), "");
  EXPECT_STREQ(GetErrnoText(-1), "Error number is out of range");
  EXPECT_STREQ(GetErrnoText(2), "No such file or directory");
}

TEST(Exception, FatalHookExitsWithSeverity)
{
  // The statement runs in a child process, so the changed client name does not reach later tests.
  // An exit status keeps only its low eight bits, so 700 arrives as 188. The parentheses are
  // escaped because the expected text is a regular expression.
  EXPECT_EXIT(
      {
        SetClientName("tool");
        errno = 0;
        QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed",
                         "UnableToAllocateImage");
      },
      ::testing::ExitedWithCode(700 & 0xff),
      "tool: MemoryAllocationFailed \\(UnableToAllocateImage\\)");
}

TEST(Exception, FatalPathEndsThroughTheInstalledHook)
{
  // The hook receives the severity as the exit status; the child ends there.
  EXPECT_EXIT(
      {
        SetFatalExitHook([](int status) { _exit(status == ResourceLimitFatalError ? 42 : 43); });
        QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", nullptr);
      },
      ::testing::ExitedWithCode(42), "MemoryAllocationFailed");
}

TEST(Memory, ResizeAndCopy)
{
  void *p = nullptr;
  ResizeMemory(&p, 16);
  ASSERT_NE(p, nullptr);
  // A request of half the address range cannot be met; the failure is reported by setting the
  // caller's pointer to null.
  ResizeMemory(&p, static_cast<std::size_t>(-1) / 2);
  EXPECT_EQ(p, nullptr);
  char text[] = "abcdef";
  // Source and destination overlap by three bytes. The four bytes "abcd" must land intact from
  // index 1, giving "aabcdf"; a plain forward byte loop would smear the first letter into
  // "aaaaaf".
  CopyMemoryBlock(text + 1, text, 4);
  EXPECT_STREQ(text, "aabcdf");
  char *q = static_cast<char *>(AcquireMemory(4));
  ReleaseMemory(&q);
  EXPECT_EQ(q, nullptr);
}
} // namespace
