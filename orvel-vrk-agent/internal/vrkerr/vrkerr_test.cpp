/*
 * Pins down the exit status and printed line for each known error, and the fallback for errors
 * that only resemble one.
 */
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"

#include <gtest/gtest.h>

namespace orvel::agent::vrkerr {
namespace {

TEST(ExitCodes, ByIdentityOnly) {
  // The last three cases share the fallback 11. The wrapper has ErrLoginFailed in its chain, but
  // ErrLoginFailed does not have the wrapper in its own, so the two-way test fails.
  struct Case {
    const char* name;
    Error err;
    int code;
    const char* line;
  } cases[] = {
      {"general", ErrGeneralError, 11, "Error(11): General error\n"},
      {"configuration", ErrConfigurationError, 12, "Error(12): Configuration error\n"},
      {"login", ErrLoginFailed, 21, "Error(21): Login to VRK server failed\n"},
      {"credentials", ErrCredentialsError, 22, "Error(22): Credentials error\n"},
      {"enroll", ErrEnrollAgain, 23, "Error(23): Enroll again\n"},
      {"same text", Error::New("login failed"), 11, "Error(11): General error\n"},
      {"wrapped", Wrap(ErrLoginFailed, "failed to register agent: {}", ErrLoginFailed), 11,
       "Error(11): General error\n"},
      {"other", Error::New("boom"), 11, "Error(11): General error\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitCodeOf(c.err).Code, c.code) << c.name;
    EXPECT_EQ(ExitLine(c.err), c.line) << c.name;
  }
  // A copy keeps its identity, so errors may be passed by value.
  Error copy = ErrEnrollAgain;
  EXPECT_TRUE(SameError(copy, ErrEnrollAgain));
}

}  // namespace
}  // namespace orvel::agent::vrkerr
