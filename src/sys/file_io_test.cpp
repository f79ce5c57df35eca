#include "sys/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "support/kivo_home.h"
#include "sys/platform.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kLinksMade = false;
#else
constexpr bool kLinksMade = true;
#endif

#ifndef _WIN32
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif

// Sets the modification time of `path` `age_s` seconds into the past.
void age(const fs::path& path, int age_s) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_s;
  times[1] = times[0];
#ifdef _WIN32
  testsupport::set_mtime(path, times[0]);
#else
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
#endif
}

TEST(file_io, a_rewrite_keeps_the_permission_bits_and_a_new_file_gets_the_usual_ones) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps no permission bits but the read-only attribute";
#else
  testsupport::TempDir dir;
  const auto file = dir.path() / "record.json";
  const mode_t mask = ::umask(022);
  write_file_atomic(file, "one");
  EXPECT_EQ(mode_of(file), 0644u);
  for (const mode_t mode : {0600u, 0640u, 0400u}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    write_file_atomic(file, "again", Durability::cache);
    EXPECT_EQ(mode_of(file), mode);
    EXPECT_EQ(testsupport::read_file(file), "again");
  }
  ::umask(mask);
#endif
}

TEST(file_io, the_sweep_removes_only_stale_temporaries_of_this_shape) {
  testsupport::TempDir dir;
  const fs::path d = dir.path();
  const std::set<std::string> swept = {".tmp-last-seen-version.json-123",
                                       ".tmp-.dotted.name-4294967295"};
  const std::set<std::string> kept = {
      ".tmp-last-seen-version.json-77",  // fresh: a writer may be about to rename it
      ".tmp-notes",                      // not ours: no number
      ".tmp-a-12x",                      // not ours: not a number
      ".tmp--1",                         // no target name
      ".tmp-a-12345678901",              // longer than any 32-bit number
      "last-seen-version.json-1",        // no prefix
  };
  for (const auto& name : swept) testsupport::write_file(d / name, "partial");
  for (const auto& name : kept) testsupport::write_file(d / name, "keep");
  fs::create_directory(d / ".tmp-dir-5");  // not a file
  // libstdc++ makes no symbolic links on Windows: there the link's row is left out.
  if (kLinksMade)
    fs::create_symlink(d / "last-seen-version.json-1", d / ".tmp-link-6");  // not a file
  for (const auto& name : swept) age(d / name, 120);
  for (const auto& name : kept) {
    if (name != ".tmp-last-seen-version.json-77") age(d / name, 120);
  }
  age(d / ".tmp-last-seen-version.json-77", 10);
  age(d / ".tmp-dir-5", 120);
  if (kLinksMade) age(d / ".tmp-link-6", 120);

  sweep_stale_temporaries(d);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.insert(e.path().filename().string());
  std::set<std::string> want = kept;
  want.insert(".tmp-dir-5");
  if (kLinksMade) want.insert(".tmp-link-6");
  EXPECT_EQ(left, want);
  sweep_stale_temporaries(d / "absent");  // nothing to list: nothing happens
}

// Under umask 000 the data home and its missing parents still come out private.
TEST(file_io, directories_are_made_with_their_mode_whatever_the_umask) {
  testsupport::TempDir root;
#ifdef _WIN32
  // Windows has no umask and keeps no permission bits of a directory: only the making is checked.
  make_directories(root.path() / "a" / "b" / "home");
  make_directories(root.path() / "a" / "b" / "home");  // already there
  EXPECT_TRUE(fs::is_directory(root.path() / "a" / "b" / "home"));
#else
  const mode_t old_umask = ::umask(0);
  make_directories(root.path() / "a" / "b" / "home");
  make_directories(root.path() / "a" / "b" / "home");  // already there
  ::umask(old_umask);
  for (const char* dir : {"a", "a/b", "a/b/home"}) EXPECT_EQ(mode_of(root.path() / dir), 0700u);
#endif
  testsupport::write_file(root.path() / "file", "x");
  EXPECT_THROW(make_directories(root.path() / "file" / "home"), fs::filesystem_error);
  EXPECT_THROW(make_directories(root.path() / "file"), fs::filesystem_error);
}

// A FIFO where a file belongs is refused at once, not waited on for a writer or a reader.
TEST(file_io, open_regular_refuses_a_fifo_without_waiting) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no FIFOs in its file systems";
#else
  testsupport::TempDir root;
  const fs::path fifo = root.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND | O_CREAT}) {
    errno = 0;
    EXPECT_FALSE(open_regular(fifo, flags, 0644).valid());
    EXPECT_TRUE(errno == EINVAL || errno == ENXIO) << std::strerror(errno);
  }
  EXPECT_EQ(read_file_at(AT_FDCWD, fifo.c_str(), 16).status, FileRead::Status::failed);
  testsupport::write_file(root.path() / "file", "x");
  EXPECT_TRUE(open_regular(root.path() / "file", O_RDONLY).valid());
#endif
}

}  // namespace
}  // namespace kivo
