// Object API exceptions: severity-to-class mapping, message texts and record reset.
#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <typeinfo>

#include "objectapi/Exception.h"
#include "quarle/utility.h"

namespace
{
// Throws the record and answers the dynamic type and text that arrived.
struct Caught
{
  // typeid(void) matches no exception class, so a record that throws nothing is told apart from
  // each expected type. The starting value is also needed because type_index has no default
  // constructor.
  std::type_index type = typeid(void);
  std::string what;
  bool isWarning = false;
};

// The record is passed by reference, so the caller can look afterwards at what the throw left in
// it.
Caught catchRecord(ExceptionInfo &exception)
{
  Caught caught;
  try
  {
    Quarle::throwException(exception);
  }
  catch (const Quarle::Warning &e)
  {
    // Through the reference, typeid gives the class that was really thrown, not the one named in
    // the handler. Handlers are tried in order, so the one for warnings stands before the general
    // one. The text is copied, as the exception ends with its handler.
    caught = {typeid(e), e.what(), true};
  }
  catch (const std::exception &e)
  {
    caught = {typeid(e), e.what(), false};
  }
  return caught;
}

// Pairs a severity with the exact class it must arrive as. A base class would not do, because the
// types are compared for equality.
struct SeverityCase
{
  ExceptionType severity;
  std::type_index type;
};

// Severities without a class of their own map to the Undefined class of their branch:
// StreamWarning to WarningUndefined, StreamError to ErrorUndefined. Fatal severities go to
// ErrorUndefined throughout, even where the plain error has its own class: CacheError gives
// ErrorCache, but CacheFatalError gives ErrorUndefined.
const SeverityCase severity_cases[] = {
    {ResourceLimitWarning, typeid(Quarle::WarningResourceLimit)},
    {TypeWarning, typeid(Quarle::WarningUndefined)},
    {OptionWarning, typeid(Quarle::WarningOption)},
    {DelegateWarning, typeid(Quarle::WarningDelegate)},
    {MissingDelegateWarning, typeid(Quarle::WarningMissingDelegate)},
    {CorruptImageWarning, typeid(Quarle::WarningCorruptImage)},
    {FileOpenWarning, typeid(Quarle::WarningFileOpen)},
    {BlobWarning, typeid(Quarle::WarningBlob)},
    {StreamWarning, typeid(Quarle::WarningUndefined)},
    {CacheWarning, typeid(Quarle::WarningCache)},
    {CoderWarning, typeid(Quarle::WarningUndefined)},
    {ModuleWarning, typeid(Quarle::WarningUndefined)},
    {DrawWarning, typeid(Quarle::WarningUndefined)},
    {ImageWarning, typeid(Quarle::WarningUndefined)},
    {XServerWarning, typeid(Quarle::WarningXServer)},
    {MonitorWarning, typeid(Quarle::WarningUndefined)},
    {RegistryWarning, typeid(Quarle::WarningUndefined)},
    {ConfigureWarning, typeid(Quarle::WarningUndefined)},
    {ResourceLimitError, typeid(Quarle::ErrorResourceLimit)},
    {TypeError, typeid(Quarle::ErrorUndefined)},
    {OptionError, typeid(Quarle::ErrorOption)},
    {DelegateError, typeid(Quarle::ErrorDelegate)},
    {MissingDelegateError, typeid(Quarle::ErrorMissingDelegate)},
    {CorruptImageError, typeid(Quarle::ErrorCorruptImage)},
    {FileOpenError, typeid(Quarle::ErrorFileOpen)},
    {BlobError, typeid(Quarle::ErrorBlob)},
    {StreamError, typeid(Quarle::ErrorUndefined)},
    {CacheError, typeid(Quarle::ErrorCache)},
    {CoderError, typeid(Quarle::ErrorUndefined)},
    {ModuleError, typeid(Quarle::ErrorUndefined)},
    {DrawError, typeid(Quarle::ErrorUndefined)},
    {ImageError, typeid(Quarle::ErrorUndefined)},
    {XServerError, typeid(Quarle::ErrorXServer)},
    {MonitorError, typeid(Quarle::ErrorUndefined)},
    {RegistryError, typeid(Quarle::ErrorUndefined)},
    {ConfigureError, typeid(Quarle::ErrorUndefined)},
    {ResourceLimitFatalError, typeid(Quarle::ErrorUndefined)},
    {TypeFatalError, typeid(Quarle::ErrorUndefined)},
    {OptionFatalError, typeid(Quarle::ErrorUndefined)},
    {DelegateFatalError, typeid(Quarle::ErrorUndefined)},
    {MissingDelegateFatalError, typeid(Quarle::ErrorUndefined)},
    {CorruptImageFatalError, typeid(Quarle::ErrorUndefined)},
    {FileOpenFatalError, typeid(Quarle::ErrorUndefined)},
    {BlobFatalError, typeid(Quarle::ErrorUndefined)},
    {StreamFatalError, typeid(Quarle::ErrorUndefined)},
    {CacheFatalError, typeid(Quarle::ErrorUndefined)},
    {CoderFatalError, typeid(Quarle::ErrorUndefined)},
    {ModuleFatalError, typeid(Quarle::ErrorUndefined)},
    {DrawFatalError, typeid(Quarle::ErrorUndefined)},
    {ImageFatalError, typeid(Quarle::ErrorUndefined)},
    {XServerFatalError, typeid(Quarle::ErrorUndefined)},
    {MonitorFatalError, typeid(Quarle::ErrorUndefined)},
    {RegistryFatalError, typeid(Quarle::ErrorUndefined)},
    {ConfigureFatalError, typeid(Quarle::ErrorUndefined)},
};

// Kept at file level because the handler is a plain function whose parameters have no place for
// the test's own data.
bool fatal_hook_called = false;
void RecordFatal(ExceptionType, const char *, const char *)
{
  // Only notes the call and returns, so the test goes on and can report it at the end.
  fatal_hook_called = true;
}
} // namespace

TEST(ObjectApiException, EverySeverityThrowsItsClassAndEmptiesTheRecord)
{
  // Installed before the loop because the table contains fatal severities. The former handler is
  // kept, since the setting outlasts this test.
  FatalErrorHandler previous = SetFatalErrorHandler(RecordFatal);
  for (const SeverityCase &c : severity_cases)
  {
    // Names the severity's number in each failure message, as the checks below are the same for
    // the whole table.
    SCOPED_TRACE(static_cast<int>(c.severity));
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    // Despite its name this call only stores severity and texts in the record. The C++ exception
    // comes from Quarle::throwException, called inside catchRecord.
    ThrowException(&exception, c.severity, "Reason", "detail");
    const Caught caught = catchRecord(exception);
    // Codes from 300 to 399 are the warnings. The branch is checked apart from the type, so a
    // warning class placed under the wrong base would be noticed.
    EXPECT_EQ(caught.type, c.type);
    // Every warning code, and only those, can be tolerated as a warning.
    EXPECT_EQ(caught.isWarning, c.severity >= 300 && c.severity < 400);
    // The record is emptied on the way to the throw, with both texts released and set to null.
    // That is why the loop needs no DestroyExceptionInfo.
    EXPECT_EQ(exception.severity, UndefinedException);
    EXPECT_EQ(exception.reason, nullptr);
    EXPECT_EQ(exception.description, nullptr);
  }
  // Restored before the check, so later tests run with the handler they had even if it fails. The
  // flag must still be false: fatal severities arrive as exceptions too, not through the handler.
  SetFatalErrorHandler(previous);
  EXPECT_FALSE(fatal_hook_called);
}

TEST(ObjectApiException, NoSeverityThrowsNothingAndKeepsTheTexts)
{
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  // Only the text is set and the severity stays UndefinedException. The text is allocated because
  // DestroyExceptionInfo releases it below.
  exception.reason = AcquireString("kept");
  EXPECT_NO_THROW(Quarle::throwException(exception));
  // With nothing thrown, the record keeps its text and ownership stays with the caller, who must
  // then destroy it.
  EXPECT_STREQ(exception.reason, "kept");
  DestroyExceptionInfo(&exception);
  // The form without a record follows the same rule: an undefined severity throws nothing, even
  // with both texts given.
  EXPECT_NO_THROW(Quarle::throwExceptionExplicit(UndefinedException, "Reason", "detail"));
}

TEST(ObjectApiException, MessageForms)
{
  // Messages begin with the client name. Calling the setter with null is used to learn the current
  // one, so the expected texts do not depend on how the test program is named.
  const std::string client = SetClientName(nullptr);
  // The full form is "name: reason (description)". The colon belongs to the reason and the
  // brackets to the description, so each goes when its text is null, and with both null the name
  // stands alone.
  struct Case
  {
    const char *reason;
    const char *description;
    std::string what;
  } cases[] = {
      {"UnableToOpenFile", "/tmp/a.qiff", client + ": UnableToOpenFile (/tmp/a.qiff)"},
      {"Color argument is invalid", nullptr, client + ": Color argument is invalid"},
      {nullptr, "only detail", client + " (only detail)"},
      {nullptr, nullptr, client},
  };
  for (const Case &c : cases)
  {
    ExceptionInfo exception;
    InitializeExceptionInfo(&exception);
    // One severity serves for all cases, as the message carries no trace of the severity or class.
    ThrowException(&exception, FileOpenError, c.reason, c.description);
    EXPECT_EQ(catchRecord(exception).what, c.what);
  }
  try
  {
    // The description is left out here, which gives the same message as a null one.
    Quarle::throwExceptionExplicit(OptionError, "Color argument is invalid");
    // Reached only if the call returned. Without it, a call that throws nothing would pass the
    // test unnoticed.
    FAIL() << "nothing thrown";
  }
  catch (const Quarle::ErrorOption &e)
  {
    EXPECT_EQ(std::string(e.what()), client + ": Color argument is invalid");
  }
}

TEST(ObjectApiException, CopiesKeepTheMessageAndTheBranch)
{
  // A text given straight to the constructor is kept as it is. The client name is added only on
  // the way through the throw functions.
  Quarle::ErrorBlob original("first");
  Quarle::ErrorBlob copy(original);
  EXPECT_STREQ(copy.what(), "first");
  Quarle::Exception base("other");
  // Assigning to the base type keeps the message but not the class: base remains a plain
  // Exception.
  base = copy;
  EXPECT_STREQ(base.what(), "first");
  EXPECT_STREQ(Quarle::WarningCache("").what(), "");
  try
  {
    // Throwing copies the object once more. The handler for the Error base shows that the copy
    // still belongs to the error branch and still has its text.
    throw copy;
  }
  catch (const Quarle::Error &e)
  {
    EXPECT_STREQ(e.what(), "first");
  }
}
