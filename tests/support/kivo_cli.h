#pragma once

#include <filesystem>

namespace testsupport {

// The kivo under test, for every test that runs it: the one this build made, or the executable
// that VERSION_CHANGELOG_KIVO names, in which case the first call says on standard error which
// binary runs, so that a stale export cannot pass silently against something else. Throws
// std::runtime_error whose what() is the reason when that is no executable file.
std::filesystem::path kivo_under_test();

// Whether the tests run in CI (CI set, and not "false"), where a test whose tool is missing must
// fail instead of skipping: a green run must have run it.
bool in_ci();

}  // namespace testsupport
