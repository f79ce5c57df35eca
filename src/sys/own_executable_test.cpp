#include "sys/own_executable.h"

#include <gtest/gtest.h>

#include "sys/platform.h"

namespace kivo {
namespace {

// argv[0] as the test was started: the last resort where the system does not say.
TEST(own_executable, is_this_test_binary) {
  const auto exe = own_executable(::testing::internal::GetArgvs().front().c_str());
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute()) << *exe;
#ifdef _WIN32
  EXPECT_EQ(exe->filename(), "kivo_tests.exe");
#else
  EXPECT_EQ(exe->filename(), "kivo_tests");
#endif
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe)) << *exe;
}

TEST(own_executable, is_nothing_when_nothing_tells) {
  if (platform::executable_path(nullptr) != "") GTEST_SKIP() << "this system names the executable";
  EXPECT_EQ(own_executable(nullptr), std::nullopt);
}

}  // namespace
}  // namespace kivo
