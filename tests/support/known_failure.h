#pragma once

// Known breakage kept in sight, as git's test_expect_failure keeps it. A case that fails for a
// fault nobody has mended yet is marked, not skipped: it still runs, every time. While it fails,
// its failures are caught and printed under a "[ KNOWN FAILURE ]" note and the test passes; the
// run that finds it passing fails the test, so that the marker goes when the fault does and a
// mended fault cannot hide behind it.
#include <functional>
#include <string_view>

namespace testsupport {

// Whether a case is known to fail in the build that runs it, and why. The default marks nothing.
struct KnownFailure {
  bool in_this_build = false;  // the fault shows in this build (its platform layer, its library)
  std::string_view reason;     // the fault, in a few words
};

// A case that fails for `reason` in the builds where `in_this_build` holds.
constexpr KnownFailure known_failure_if(bool in_this_build, std::string_view reason) {
  return KnownFailure{.in_this_build = in_this_build, .reason = reason};
}

// Whether this Windows build runs under wine rather than on Windows (its ntdll exports
// wine_get_version), for a fault that only wine shows; false in every other build.
bool under_wine();

// Runs `body`, which must fail for `reason`: its failures, fatal or not, and an exception it
// throws are kept from the current test and printed as a note; a `body` that fails no check fails
// the test instead. A skip belongs before the call, not inside `body`.
void expect_known_failure(std::string_view reason, const std::function<void()>& body);

// Runs `body` as it is, or, where `known` holds in this build, as expect_known_failure does.
void run_knowing(const KnownFailure& known, const std::function<void()>& body);

}  // namespace testsupport
