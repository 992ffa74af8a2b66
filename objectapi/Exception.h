// The object API's exception family and the converters from core exception records.
#ifndef QUARLE_OBJECTAPI_EXCEPTION_H
#define QUARLE_OBJECTAPI_EXCEPTION_H

#include <exception>
#include <string>

#include "quarle/error.h"

namespace Quarle
{
// Base of every exception the object API throws; carries one message text.
class Exception : public std::exception
{
public:
  explicit Exception(const std::string &what);
  Exception(const Exception &original);
  Exception &operator=(const Exception &original);
  ~Exception() noexcept override;
  // The message; never null (an empty message gives "").
  const char *what() const noexcept override;

private:
  std::string _what;
};

// Declares one class of the family that differs from its base only in type.
#define QUARLE_DECLARE_EXCEPTION(Name, Base)                                                       \
  class Name : public Base                                                                         \
  {                                                                                                \
  public:                                                                                          \
    explicit Name(const std::string &what);                                                        \
    Name(const Name &original) = default;                                                          \
    Name &operator=(const Name &original) = default;                                               \
    ~Name() noexcept override;                                                                     \
  };

QUARLE_DECLARE_EXCEPTION(Warning, Exception)
QUARLE_DECLARE_EXCEPTION(WarningUndefined, Warning)
QUARLE_DECLARE_EXCEPTION(WarningResourceLimit, Warning)
QUARLE_DECLARE_EXCEPTION(WarningXServer, Warning)
QUARLE_DECLARE_EXCEPTION(WarningOption, Warning)
QUARLE_DECLARE_EXCEPTION(WarningDelegate, Warning)
QUARLE_DECLARE_EXCEPTION(WarningMissingDelegate, Warning)
QUARLE_DECLARE_EXCEPTION(WarningCorruptImage, Warning)
QUARLE_DECLARE_EXCEPTION(WarningFileOpen, Warning)
QUARLE_DECLARE_EXCEPTION(WarningBlob, Warning)
QUARLE_DECLARE_EXCEPTION(WarningCache, Warning)
QUARLE_DECLARE_EXCEPTION(Error, Exception)
QUARLE_DECLARE_EXCEPTION(ErrorUndefined, Error)
QUARLE_DECLARE_EXCEPTION(ErrorResourceLimit, Error)
QUARLE_DECLARE_EXCEPTION(ErrorXServer, Error)
QUARLE_DECLARE_EXCEPTION(ErrorOption, Error)
QUARLE_DECLARE_EXCEPTION(ErrorDelegate, Error)
QUARLE_DECLARE_EXCEPTION(ErrorMissingDelegate, Error)
QUARLE_DECLARE_EXCEPTION(ErrorCorruptImage, Error)
QUARLE_DECLARE_EXCEPTION(ErrorFileOpen, Error)
QUARLE_DECLARE_EXCEPTION(ErrorBlob, Error)
QUARLE_DECLARE_EXCEPTION(ErrorCache, Error)

#undef QUARLE_DECLARE_EXCEPTION

// Throws the class that the record's severity selects, with the message
// "<client>[: reason][ (description)]", after emptying the record. Returns
// normally (leaving the record untouched) only when it holds no exception.
void throwException(ExceptionInfo &exception);

// Records severity, reason and description in a fresh record and throws it as
// throwException does; severity 0 does nothing. The description may be null.
void throwExceptionExplicit(ExceptionType severity, const char *reason,
                            const char *description = nullptr);
} // namespace Quarle

#endif
