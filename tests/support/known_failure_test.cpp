/*
 * Checks both outcomes of a marked case: a body that fails must leave the running test green and
 * print a note, and a body that passes must fail it. The note is read through gtest's stdout
 * capture, started before the call and ended after it. Failures that are meant to reach the test
 * are absorbed by EXPECT_NONFATAL_FAILURE, which wants exactly one, containing the given text.
 */
#include "support/known_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each check's failure is caught and printed; had one got through, this test would fail with it.
TEST(known_failure, a_case_that_fails_as_known_passes_and_prints_what_failed) {
  ::testing::internal::CaptureStdout();
  expect_known_failure("the fault", [] {
    EXPECT_EQ(1 + 1, 3) << "the sum";
    // A failed ASSERT_TRUE returns from the lambda, so the line after it adds nothing and the
    // count is 2: one non-fatal failure and one fatal.
    ASSERT_TRUE(false) << "the stop";
    ADD_FAILURE() << "never reached";
  });
  const std::string note = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(note, StartsWith("[ KNOWN FAILURE ] the fault; 2 checks fail as known:\n"));
  EXPECT_THAT(note, HasSubstr("the sum"));
  EXPECT_THAT(note, HasSubstr("the stop"));
  EXPECT_THAT(note, Not(HasSubstr("never reached")));
  EXPECT_THAT(note, Not(HasSubstr("[  SKIPPED ]")));  // CTest would count the test as skipped
}

TEST(known_failure, an_exception_is_one_failure_of_the_case) {
  ::testing::internal::CaptureStdout();
  expect_known_failure("the fault", [] { throw std::runtime_error("no such file"); });
  EXPECT_THAT(
      ::testing::internal::GetCapturedStdout(),
      AllOf(HasSubstr("1 check fails as known:\n"), HasSubstr("the case threw: no such file")));
}

TEST(known_failure, a_case_that_passes_fails_the_test_and_asks_for_the_marker_to_go) {
  // Two reporters nest here. The inner one has ended by the time expect_known_failure adds its own
  // failure, so the macro's reporter receives it.
  EXPECT_NONFATAL_FAILURE(expect_known_failure("the fault", [] { EXPECT_EQ(1 + 1, 2); }),
                          "known to fail (the fault), but it passes now");
}

TEST(known_failure, a_marker_holds_only_in_the_builds_it_names) {
  EXPECT_FALSE(KnownFailure{}.in_this_build);
  // With the flag false nothing is intercepted on the way, so the body's own message arrives.
  EXPECT_NONFATAL_FAILURE(run_knowing(known_failure_if(false, "the fault elsewhere"),
                                      [] { ADD_FAILURE() << "a fault here"; }),
                          "a fault here");

  const KnownFailure here = known_failure_if(true, "the fault");
  ::testing::internal::CaptureStdout();
  run_knowing(here, [] { ADD_FAILURE() << "the known fault"; });
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("the known fault"));
  EXPECT_NONFATAL_FAILURE(run_knowing(here, [] {}), "but it passes now");
}

}  // namespace
}  // namespace testsupport
