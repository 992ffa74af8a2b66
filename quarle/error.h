// Exception records, severity codes and the warning, error and fatal hooks.
#ifndef QUARLE_ERROR_H
#define QUARLE_ERROR_H

#include "quarle/base_types.h"

// Severity codes: three bands (warning 300, error 400, fatal error 700) with the
// same domains at the same offsets; 0 means no exception.
enum ExceptionType : int
{
  UndefinedException = 0,
  WarningException = 300,
  ResourceLimitWarning = 300,
  TypeWarning = 305,
  OptionWarning = 310,
  DelegateWarning = 315,
  MissingDelegateWarning = 320,
  CorruptImageWarning = 325,
  FileOpenWarning = 330,
  BlobWarning = 335,
  StreamWarning = 340,
  CacheWarning = 345,
  CoderWarning = 350,
  ModuleWarning = 355,
  DrawWarning = 360,
  ImageWarning = 365,
  XServerWarning = 380,
  MonitorWarning = 385,
  RegistryWarning = 390,
  ConfigureWarning = 395,
  ErrorException = 400,
  ResourceLimitError = 400,
  TypeError = 405,
  OptionError = 410,
  DelegateError = 415,
  MissingDelegateError = 420,
  CorruptImageError = 425,
  FileOpenError = 430,
  BlobError = 435,
  StreamError = 440,
  CacheError = 445,
  CoderError = 450,
  ModuleError = 455,
  DrawError = 460,
  ImageError = 465,
  XServerError = 480,
  MonitorError = 485,
  RegistryError = 490,
  ConfigureError = 495,
  FatalErrorException = 700,
  ResourceLimitFatalError = 700,
  TypeFatalError = 705,
  OptionFatalError = 710,
  DelegateFatalError = 715,
  MissingDelegateFatalError = 720,
  CorruptImageFatalError = 725,
  FileOpenFatalError = 730,
  BlobFatalError = 735,
  StreamFatalError = 740,
  CacheFatalError = 745,
  CoderFatalError = 750,
  ModuleFatalError = 755,
  DrawFatalError = 760,
  ImageFatalError = 765,
  XServerFatalError = 780,
  MonitorFatalError = 785,
  RegistryFatalError = 790,
  ConfigureFatalError = 795
};

// The record every library call fills; it keeps the first exception of the
// highest severity seen.
struct ExceptionInfo
{
  ExceptionType severity;
  int error_number;
  char *reason;
  char *description;
  unsigned long signature;
};

using ErrorHandler = void (*)(const ExceptionType, const char *, const char *);
using FatalErrorHandler = void (*)(const ExceptionType, const char *, const char *);
using WarningHandler = void (*)(const ExceptionType, const char *, const char *);

void InitializeExceptionInfo(ExceptionInfo *exception);
// Frees the texts; the severity stays.
void DestroyExceptionInfo(ExceptionInfo *exception);
// Sets the severity only; returns true.
bool SetExceptionInfo(ExceptionInfo *exception, ExceptionType severity);
// Records an exception unless one of the same or a higher severity is already
// recorded; always returns true. The record's error number is 0: errno left
// over from an earlier call that no one checked says nothing about this
// failure.
bool ThrowException(ExceptionInfo *exception, ExceptionType severity, const char *reason,
                    const char *description);
// The same for a failure that a system call just reported: error_number is
// the errno that call left, taken right after it, and the default hooks show
// its text with the message.
bool ThrowSystemException(ExceptionInfo *exception, ExceptionType severity, const char *reason,
                          const char *description, int error_number);
// Hands the record to the hook of its band; the record is not changed.
void CatchException(const ExceptionInfo *exception);

// The catalogue path of a severity, such as "Corrupt/Image/Error/"; "" for others.
const char *GetExceptionMessagePath(ExceptionType severity);
// The localised text for a tag, or the tag itself when the catalogue has none.
const char *GetLocaleExceptionMessage(ExceptionType severity, const char *tag);

void QuarleWarning(ExceptionType severity, const char *reason, const char *description);
void QuarleError(ExceptionType severity, const char *reason, const char *description);
void QuarleFatalError(ExceptionType severity, const char *reason, const char *description);

ErrorHandler SetErrorHandler(ErrorHandler handler);
FatalErrorHandler SetFatalErrorHandler(FatalErrorHandler handler);
WarningHandler SetWarningHandler(WarningHandler handler);

// The heap strings' fatal path (start-up installs it with
// SetStringAllocationFailure): a ResourceLimitFatalError "MemoryAllocationFailed"
// naming tag.
void StringAllocationFailed(const char *tag);

// Ends the process after the default fatal handler has reported, with status
// as the exit status. Start-up installs one that tears the library down first;
// without a hook the process exits at once. Answers the previous hook.
using FatalExitHook = void (*)(int status);
FatalExitHook SetFatalExitHook(FatalExitHook hook);

// Finds the text of a message tag: start-up installs the message catalogue's
// look-up. Without one a tag is its own text. Answers the previous hook.
using MessageLookup = const char *(*)(const char *tag);
MessageLookup SetMessageLookup(MessageLookup lookup);

// The C library's text for an errno value, or "Error number is out of range".
const char *GetErrnoText(int number);

// Conveniences: record an exception and report what the caller returns.
#define ThrowBinaryException(exception, severity, reason, description)                             \
  do                                                                                               \
  {                                                                                                \
    ThrowException((exception), (severity), (reason), (description));                              \
    return false;                                                                                  \
  } while (0)

#endif
