/*
 * Runs a test body that is expected to fail and turns its outcome round: failures are collected in
 * a local array and printed as a note, while a body without any becomes a failure of the current
 * test. run_knowing chooses between that and a plain call, in which failures and exceptions reach
 * the test as usual.
 */
#include "support/known_failure.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <exception>
#include <iostream>
#include <sstream>
#include <string>

namespace testsupport {

bool under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

void expect_known_failure(std::string_view reason, const std::function<void()>& body) {
  ::testing::TestPartResultArray caught;
  {
    // The reporter lasts for this block alone. It has to be gone before the ADD_FAILURE further
    // down, which would otherwise land in `caught` and never reach the test. Failures raised on
    // other threads are not intercepted.
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &caught);
    // An exception ends the case as a failed check would, and is caught with the checks.
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the case threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "the case threw something other than a std::exception";
    }
  }
  std::ostringstream failures;
  int failed = 0;
  for (int i = 0; i < caught.size(); ++i) {
    const ::testing::TestPartResult& part = caught.GetTestPartResult(i);
    // Successes and skips can be recorded here too, so a body that merely skips ends with `failed`
    // at 0.
    if (!part.failed()) continue;
    ++failed;
    failures << "  " << (part.file_name() != nullptr ? part.file_name() : "(unknown file)") << ":"
             << part.line_number() << ": " << part.summary() << "\n";
  }
  if (failed == 0) {
    ADD_FAILURE() << "known to fail (" << reason
                  << "), but it passes now: the fault is mended, so remove its known-failure "
                     "marker";
    return;
  }
  ::testing::Test::RecordProperty("known_failure", std::string(reason));
  std::cout << "[ KNOWN FAILURE ] " << reason << "; " << failed
            << (failed == 1 ? " check fails" : " checks fail") << " as known:\n"
            << failures.str() << std::flush;
}

void run_knowing(const KnownFailure& known, const std::function<void()>& body) {
  if (known.in_this_build) {
    expect_known_failure(known.reason, body);
  } else {
    body();
  }
}

}  // namespace testsupport
