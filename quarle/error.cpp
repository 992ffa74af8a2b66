// Exception records and the process-wide warning, error and fatal hooks.
#include "quarle/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarle/memory.h"
#include "quarle/utility.h"
#include "platform/platform.h"

namespace
{
// Failures are gathered in a caller's record and reported later through process-wide hooks.
// ThrowException and ThrowSystemException store a failure only if it outranks the one held;
// CatchException then picks a hook by severity band and passes the error number along in errno.
// The default hooks all print through DefaultHandler, which looks up the localised texts, and the
// fatal one then ends the process. A null reason prints nothing, so a record given only a severity
// stays silent.
void DefaultHandler(ExceptionType severity, const char *reason, const char *description,
                    bool with_errno)
{
  if (reason == nullptr)
    return;
  // The errno of the throw (CatchException restored it); the catalogue look-ups
  // and the writes below may change errno.
  const int error_number = errno;
  std::fprintf(stderr, "%.1024s: %.1024s", SetClientName(nullptr),
               GetLocaleExceptionMessage(severity, reason));
  if (description != nullptr)
    std::fprintf(stderr, " (%.1024s)", GetLocaleExceptionMessage(severity, description));
  // Zero means that no system call failed, which is what ThrowException records, so the bracketed
  // text is left out.
  if (with_errno && error_number != 0)
    std::fprintf(stderr, " [%.1024s]", GetErrnoText(error_number));
  std::fprintf(stderr, ".\n");
}

void DefaultWarningHandler(const ExceptionType severity, const char *reason,
                           const char *description)
{
  DefaultHandler(severity, reason, description, severity != OptionWarning);
}

void DefaultErrorHandler(const ExceptionType severity, const char *reason, const char *description)
{
  DefaultHandler(severity, reason, description, severity != OptionError);
}

FatalExitHook fatal_exit_hook = nullptr;
MessageLookup message_lookup = nullptr;

// The hook that start-up installs tears the library down and ends the process;
// without one, or should it return, the process ends here.
[[noreturn]] void ExitAfterFatal(ExceptionType severity)
{
  // The hook may return, so the exit below is what keeps the noreturn promise.
  if (fatal_exit_hook != nullptr)
    fatal_exit_hook(static_cast<int>(severity));
  ExitWithStatus(static_cast<int>(severity));
}

void DefaultFatalErrorHandler(const ExceptionType severity, const char *reason,
                              const char *description)
{
  // Without a reason nothing is printed and the process goes on, so the default fatal handler can
  // return to its caller.
  if (reason == nullptr)
    return;
  DefaultHandler(severity, reason, description, true);
  ExitAfterFatal(severity);
}

// Set from the start, so reports work before any setter has run. Setting a hook to null silences
// its band.
ErrorHandler error_handler = DefaultErrorHandler;
FatalErrorHandler fatal_error_handler = DefaultFatalErrorHandler;
WarningHandler warning_handler = DefaultWarningHandler;

struct SeverityPath
{
  // Severity less the base of its band: 425 - 400 and 725 - 700 both give 25, "Corrupt/Image/".
  int offset;
  const char *domain;
};

// Catalogue path of each domain; the band word ("Warning/", "Error/",
// "FatalError/") follows it.
constexpr SeverityPath severity_paths[] = {
    {0, "Resource/Limit/"},
    {5, "Type/"},
    {10, "Option/"},
    {15, "Delegate/"},
    {20, "Missing/Delegate/"},
    {25, "Corrupt/Image/"},
    {30, "File/Open/"},
    {35, "Blob/"},
    {40, "Stream/"},
    {45, "Cache/"},
    {50, "Coder/"},
    {55, "Module/"},
    {60, "Draw/"},
    {65, "Image/"},
    {80, "XServer/"},
    {85, "Monitor/"},
    {90, "Registry/"},
    {95, "Configure/"},
};

} // namespace

void StringAllocationFailed(const char *tag)
{
  QuarleFatalError(ResourceLimitFatalError, "MemoryAllocationFailed", tag);
}

void InitializeExceptionInfo(ExceptionInfo *exception)
{
  // Old texts are overwritten, not released, so a record in use must go through
  // DestroyExceptionInfo first.
  exception->severity = UndefinedException;
  exception->error_number = 0;
  exception->reason = nullptr;
  exception->description = nullptr;
  exception->signature = QuarleSignature;
}

void DestroyExceptionInfo(ExceptionInfo *exception)
{
  // As the severity stays, the record goes on refusing failures of the same or a lower severity
  // until it is initialised again.
  ReleaseMemory(&exception->reason);
  ReleaseMemory(&exception->description);
}

bool SetExceptionInfo(ExceptionInfo *exception, ExceptionType severity)
{
  // Nothing is compared here, so unlike a throw this can also lower the severity; the texts and
  // error number stay as they were.
  exception->severity = severity;
  return true;
}

bool ThrowException(ExceptionInfo *exception, ExceptionType severity, const char *reason,
                    const char *description)
{
  return ThrowSystemException(exception, severity, reason, description, 0);
}

bool ThrowSystemException(ExceptionInfo *exception, ExceptionType severity, const char *reason,
                          const char *description, int error_number)
{
  // The raw codes are compared, so every error outranks every warning, and the domain decides
  // within a band: after CorruptImageError (425) a FileOpenError (430) replaces the record, but a
  // second 430 is dropped.
  if (static_cast<int>(severity) <= static_cast<int>(exception->severity))
    return true;
  exception->severity = severity;
  exception->error_number = error_number;
  CloneString(&exception->reason, reason);
  CloneString(&exception->description, description);
  return true;
}

void CatchException(const ExceptionInfo *exception)
{
  const int severity = static_cast<int>(exception->severity);
  if (severity == 0)
    return;
  // The hooks take no error number, so errno carries it; a recorded 0 also clears a stale value
  // that the default handler would otherwise print.
  errno = exception->error_number;
  // Codes 1 to 299 reach no hook. The error range runs to 699, although GetExceptionMessagePath
  // knows paths only up to 499.
  if (severity >= 300 && severity <= 399)
    QuarleWarning(exception->severity, exception->reason, exception->description);
  else if (severity >= 400 && severity <= 699)
    QuarleError(exception->severity, exception->reason, exception->description);
  else if (severity >= 700)
    QuarleFatalError(exception->severity, exception->reason, exception->description);
}

const char *GetExceptionMessagePath(ExceptionType severity)
{
  // One buffer per thread: the answer holds until the same thread's next call. The longest path,
  // "Missing/Delegate/FatalError/", has 28 characters.
  static thread_local char path[64];
  const int code = static_cast<int>(severity);
  const char *band = nullptr;
  int offset = 0;
  if (code >= 300 && code < 400)
    band = "Warning/", offset = code - 300;
  else if (code >= 400 && code < 500)
    band = "Error/", offset = code - 400;
  else if (code >= 700 && code < 800)
    band = "FatalError/", offset = code - 700;
  if (band == nullptr)
    return "";
  for (const SeverityPath &entry : severity_paths)
    if (entry.offset == offset)
    {
      std::snprintf(path, sizeof(path), "%s%s", entry.domain, band);
      return path;
    }
  // A code inside a band but without a domain, such as 470, ends here.
  return "";
}

const char *GetLocaleExceptionMessage(ExceptionType severity, const char *tag)
{
  if (tag == nullptr)
    return nullptr;
  // "Exception/", the severity's path and at most 1024 characters of the tag.
  std::string name = std::string("Exception/") + GetExceptionMessagePath(severity);
  name.append(tag, strnlen(tag, 1024));
  // For CorruptImageError and the tag "BadHeader" the key is
  // "Exception/Corrupt/Image/Error/BadHeader".
  const char *message = message_lookup != nullptr ? message_lookup(name.c_str()) : nullptr;
  // A look-up that echoes its key counts as a miss. Returning that pointer would also leave the
  // caller with the buffer of name, which is gone after the return.
  if (message != nullptr && message != name.c_str() && name != message)
    return message;
  return tag;
}

void QuarleWarning(ExceptionType severity, const char *reason, const char *description)
{
  if (warning_handler != nullptr)
    warning_handler(severity, reason, description);
}

void QuarleError(ExceptionType severity, const char *reason, const char *description)
{
  if (error_handler != nullptr)
    error_handler(severity, reason, description);
}

void QuarleFatalError(ExceptionType severity, const char *reason, const char *description)
{
  // Control comes back when the hook is null or returns.
  if (fatal_error_handler != nullptr)
    fatal_error_handler(severity, reason, description);
}

ErrorHandler SetErrorHandler(ErrorHandler handler)
{
  // The previous hook may be the default one; handing it back to the setter restores it.
  ErrorHandler previous = error_handler;
  error_handler = handler;
  return previous;
}

FatalExitHook SetFatalExitHook(FatalExitHook hook)
{
  FatalExitHook previous = fatal_exit_hook;
  fatal_exit_hook = hook;
  return previous;
}

MessageLookup SetMessageLookup(MessageLookup lookup)
{
  MessageLookup previous = message_lookup;
  message_lookup = lookup;
  return previous;
}

FatalErrorHandler SetFatalErrorHandler(FatalErrorHandler handler)
{
  FatalErrorHandler previous = fatal_error_handler;
  fatal_error_handler = handler;
  return previous;
}

WarningHandler SetWarningHandler(WarningHandler handler)
{
  WarningHandler previous = warning_handler;
  warning_handler = handler;
  return previous;
}

const char *GetErrnoText(int number)
{
  static thread_local char text[256];
  if (number <= 0 || number >= 4096)
    return "Error number is out of range";
  // glibc gives the untranslated text, or null for a number it does not know.
  const char *message = strerrordesc_np(number);
  if (message == nullptr)
    return "Error number is out of range";
  std::snprintf(text, sizeof(text), "%s", message);
  return text;
}
