// The object API's exception family and the converters from core exception records.
#include "objectapi/Exception.h"

#include "quarle/utility.h"

namespace Quarle
{
Exception::Exception(const std::string &what) : _what(what) {}

Exception::Exception(const Exception &original) : std::exception(original), _what(original._what) {}

Exception &Exception::operator=(const Exception &original)
{
  if (this != &original)
    _what = original._what;
  return *this;
}

Exception::~Exception() noexcept = default;

const char *Exception::what() const noexcept
{
  return _what.c_str();
}

#define QUARLE_DEFINE_EXCEPTION(Name, Base)                                                        \
  Name::Name(const std::string &what) : Base(what) {}                                              \
  Name::~Name() noexcept = default;

QUARLE_DEFINE_EXCEPTION(Warning, Exception)
QUARLE_DEFINE_EXCEPTION(WarningUndefined, Warning)
QUARLE_DEFINE_EXCEPTION(WarningResourceLimit, Warning)
QUARLE_DEFINE_EXCEPTION(WarningXServer, Warning)
QUARLE_DEFINE_EXCEPTION(WarningOption, Warning)
QUARLE_DEFINE_EXCEPTION(WarningDelegate, Warning)
QUARLE_DEFINE_EXCEPTION(WarningMissingDelegate, Warning)
QUARLE_DEFINE_EXCEPTION(WarningCorruptImage, Warning)
QUARLE_DEFINE_EXCEPTION(WarningFileOpen, Warning)
QUARLE_DEFINE_EXCEPTION(WarningBlob, Warning)
QUARLE_DEFINE_EXCEPTION(WarningCache, Warning)
QUARLE_DEFINE_EXCEPTION(Error, Exception)
QUARLE_DEFINE_EXCEPTION(ErrorUndefined, Error)
QUARLE_DEFINE_EXCEPTION(ErrorResourceLimit, Error)
QUARLE_DEFINE_EXCEPTION(ErrorXServer, Error)
QUARLE_DEFINE_EXCEPTION(ErrorOption, Error)
QUARLE_DEFINE_EXCEPTION(ErrorDelegate, Error)
QUARLE_DEFINE_EXCEPTION(ErrorMissingDelegate, Error)
QUARLE_DEFINE_EXCEPTION(ErrorCorruptImage, Error)
QUARLE_DEFINE_EXCEPTION(ErrorFileOpen, Error)
QUARLE_DEFINE_EXCEPTION(ErrorBlob, Error)
QUARLE_DEFINE_EXCEPTION(ErrorCache, Error)

#undef QUARLE_DEFINE_EXCEPTION

namespace
{
// Throws the class of one severity. Every warning code (300-399) stays a
// warning, so a caller that tolerates warnings never sees one as an error;
// codes without a class of their own fall to the Undefined leaf of their band.
[[noreturn]] void throwBySeverity(int severity, const std::string &message)
{
  switch (severity)
  {
  case ResourceLimitWarning:
    throw WarningResourceLimit(message);
  case OptionWarning:
    throw WarningOption(message);
  case DelegateWarning:
    throw WarningDelegate(message);
  case MissingDelegateWarning:
    throw WarningMissingDelegate(message);
  case CorruptImageWarning:
    throw WarningCorruptImage(message);
  case FileOpenWarning:
    throw WarningFileOpen(message);
  case BlobWarning:
    throw WarningBlob(message);
  case CacheWarning:
    throw WarningCache(message);
  case XServerWarning:
    throw WarningXServer(message);
  case ResourceLimitError:
    throw ErrorResourceLimit(message);
  case OptionError:
    throw ErrorOption(message);
  case DelegateError:
    throw ErrorDelegate(message);
  case MissingDelegateError:
    throw ErrorMissingDelegate(message);
  case CorruptImageError:
    throw ErrorCorruptImage(message);
  case FileOpenError:
    throw ErrorFileOpen(message);
  case BlobError:
    throw ErrorBlob(message);
  case CacheError:
    throw ErrorCache(message);
  case XServerError:
    throw ErrorXServer(message);
  default:
    break;
  }
  if (severity >= WarningException && severity < ErrorException)
    throw WarningUndefined(message);
  throw ErrorUndefined(message);
}
} // namespace

void throwException(ExceptionInfo &exception)
{
  if (exception.severity == UndefinedException)
    return;
  std::string message = SetClientName(nullptr);
  if (exception.reason != nullptr)
  {
    message += ": ";
    message += exception.reason;
  }
  if (exception.description != nullptr)
  {
    message += " (";
    message += exception.description;
    message += ")";
  }
  // A failed system call keeps the system's reason, as the default error
  // handler shows it.
  if (exception.error_number != 0 && exception.severity != OptionWarning &&
      exception.severity != OptionError)
  {
    message += " [";
    message += GetErrnoText(exception.error_number);
    message += "]";
  }
  const int severity = static_cast<int>(exception.severity);
  // Emptied before the throw so that a record kept inside an object is never
  // thrown twice.
  DestroyExceptionInfo(&exception);
  InitializeExceptionInfo(&exception);
  throwBySeverity(severity, message);
}

void throwExceptionExplicit(ExceptionType severity, const char *reason, const char *description)
{
  if (severity == UndefinedException)
    return;
  ExceptionInfo exception;
  InitializeExceptionInfo(&exception);
  ThrowException(&exception, severity, reason, description);
  throwException(exception);
}
} // namespace Quarle
