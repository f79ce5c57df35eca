#include "sys/own_executable.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(own_executable, is_this_test_binary) {
  const auto exe = own_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute()) << *exe;
  EXPECT_EQ(exe->filename(), "kivo_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe)) << *exe;
}

}  // namespace
}  // namespace kivo
