#pragma once

// EXPECT_SYSTEM_ERROR(statement, error, what): `statement` throws std::system_error for the errno
// value `error`, and its what() matches `what` (a string matcher such as HasSubstr(path), or _).
// On failure it says what was thrown instead, or that nothing was.
#include <gmock/gmock.h>

#include <system_error>

#include "common/throw_errno.h"

namespace testsupport {

MATCHER_P2(SystemErrorIs, error, what,
           std::string(negation ? "isn't" : "is") + " for " + common::errno_text(error) +
               ", with a what() that " + ::testing::DescribeMatcher<const char*>(what, negation)) {
  *result_listener << "whose code is " << arg.code().value() << " (" << arg.code().message()
                   << ") and what() is \"" << arg.what() << "\"";
  return arg.code() == std::error_condition(error, std::generic_category()) &&
         ::testing::Matches(what)(arg.what());
}

}  // namespace testsupport

#define EXPECT_SYSTEM_ERROR(statement, error, what) \
  EXPECT_THAT([&] { statement; },                   \
              ::testing::Throws<std::system_error>( \
                  ::testsupport::SystemErrorIs(error, ::testing::MatcherCast<const char*>(what))))
