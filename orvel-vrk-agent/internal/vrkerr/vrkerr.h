// The agent's exit statuses: five known errors, each with the status and the message the
// process ends with. A match is by identity of the error itself: a wrapping error, or
// another error with the same text, is not one of them.
//
//   if (bad) return Fail(vrkerr::ErrConfigurationError);   // ends the process with 12
//   ...
//   vrkerr::ExitWithCode(status);   // "Error(12): Configuration error" on standard error
//
// Constants and pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>

#include "common/error.h"

namespace orvel::agent::vrkerr {

inline const Error ErrGeneralError = Error::New("general error");
inline const Error ErrConfigurationError = Error::New("configuration error");
inline const Error ErrLoginFailed = Error::New("login failed");
inline const Error ErrCredentialsError = Error::New("credentials error");
inline const Error ErrEnrollAgain = Error::New("enroll should be proceeded again");

struct ExitCode {
  int Code = 0;
  std::string Message;
};

// True when `a` and `b` are the same error value (not merely one inside the other's chain).
bool SameError(const Error& a, const Error& b);

// The entry of ExitCodeMapping that `err` is, else the one of ErrGeneralError.
ExitCode ExitCodeOf(const Error& err);

// The line printed on standard error for `err`: "Error(%d): %s\n".
std::string ExitLine(const Error& err);

// Ends the process: status 0 for success; else ExitLine on standard error and its code.
[[noreturn]] void ExitWithCode(const Status& status);

}  // namespace orvel::agent::vrkerr
