#include "sys/served_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "sys/platform.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Root runs for the owner of the data home; anyone else for themselves, whoever owns it.
TEST(served_user, is_the_effective_user_or_for_root_the_owner_of_the_data_home) {
  const testsupport::TempDir mine("served-user");
  EXPECT_EQ(served_user(mine.path()), platform::current_user());
  EXPECT_EQ(served_user_above(mine.path() / "kivohold"), platform::current_user());
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no root who gives files away; kivo serves the user who runs it";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a home to another user";
  constexpr uid_t kNobody = 65534;
  const testsupport::TempDir theirs("served-user");
  ASSERT_EQ(::chown(theirs.path().c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(served_user(theirs.path()), kNobody);
  EXPECT_EQ(served_user(theirs.path() / "absent"), 0u);
  EXPECT_EQ(served_user(mine.path()), 0u);
  EXPECT_EQ(served_user(theirs.path()), kNobody);
  // Above a directory: its parent cut from its name, as parent_path() would give it.
  EXPECT_EQ(served_user_above(theirs.path() / "kivohold"), kNobody);
  EXPECT_EQ(served_user_above(mine.path() / "kivohold"), 0u);
  EXPECT_EQ(served_user_above(theirs.path() / "x" / "kivohold"), 0u);  // no such parent
  EXPECT_EQ(served_user_above(theirs.path().native() + "//kivohold"), kNobody);
  EXPECT_EQ(served_user_above(fs::path("/kivohold")), served_user(fs::path("/")));
#endif
}

}  // namespace
}  // namespace kivo
