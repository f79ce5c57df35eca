#include "announce/sentinel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "announce/semver.h"
#include "support/kivo_home.h"
#include "sys/file_io.h"
#include "sys/platform.h"

namespace kivo {
namespace {

using Kind = SentinelState::Kind;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::ThrowsMessage;

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(sentinel, reading_tells_absent_malformed_and_version_apart) {
  testsupport::TempDir home;
  const auto path = home.path() / "last-seen-version.json";
  EXPECT_EQ(read_sentinel(path).kind, Kind::absent);

  struct Case {
    std::string content;
    Kind kind;
  } cases[] = {
      {R"({"version":"1.10.9"})", Kind::version},
      {"{ \"version\" : \"1.10.9-rc.1+b\", \"extra\": [1] }\n", Kind::version},
      {"", Kind::malformed},
      {"not-json-at-all-just-garbage", Kind::malformed},
      {R"j({"version":"$(echo pwned)"})j", Kind::malformed},
      {R"({"version":"v1.10.9"})", Kind::malformed},
      {R"({"version":1})", Kind::malformed},
      {R"({"Version":"1.0.0"})", Kind::malformed},
      {R"(["1.0.0"])", Kind::malformed},
      {R"("1.0.0")", Kind::malformed},
      {"{\"version\":\"1.0.0\xff\"}", Kind::malformed},
      {R"({"version":"1.0.0"} trailing)", Kind::malformed},
  };
  for (const auto& c : cases) {
    testsupport::write_file(path, c.content);
    const auto state = read_sentinel(path);
    EXPECT_EQ(state.kind, c.kind) << c.content.substr(0, 60);
    EXPECT_EQ(state.version.has_value(), c.kind == Kind::version);
  }
  testsupport::write_file(path, R"({"version":"1.10.9-rc.1+b"})");
  EXPECT_EQ(read_sentinel(path).version->text(), "1.10.9-rc.1+b");
}

// Every text reads as a JSON parse of it says: a version from a string `version`, the identity
// from a string `token` of 1 to 64 bytes; the records kivo writes, hand-written ones with white
// space or the keys in the other order, and texts that only look like them alike.
TEST(sentinel, reads_each_record_as_its_json_says) {
  testsupport::TempDir home;
  const auto path = home.path() / "last-seen-version.json";
  const std::string token64(64, 'f');
  const std::string texts[] = {
      R"({"version":"1.10.9","token":"0123456789abcdef0123456789abcdef"})",
      R"({"token":"0123456789abcdef","version":"1.10.9"})",
      " \n{ \"version\" :\t\"1.10.9\" ,\r\n \"token\" : \"abc\" }\n ",
      R"({"version": "1.10.10"})",
      R"({"token":"abc"})",
      R"({"version":"1.10.\u0039","token":"a\u0062c"})",
      R"({"version":"1.10.9","token":""})",
      R"({"version":"1.10.9","token":")" + token64 + R"("})",
      R"({"version":"1.10.9","token":")" + token64 + R"(f"})",
      R"({"version":"1.10.9","token":7})",
      R"({"version":"1.10.8","version":"1.10.9"})",
      R"({"token":"a","token":"b","version":"1.10.9"})",
      R"({"version":"1.10.9","extra":"x"})",
      R"({"version":"1.10.9",})",
      R"({"version":"1.10.9" "token":"a"})",
      R"({"version":"1.10.9"}})",
      R"({"version":"1.10.9"},)",
      "\xef\xbb\xbf{\"version\":\"1.10.9\"}",
      "{\"version\":\"1.10.9\",\"token\":\"a\x7f\"}",
      "{\"version\":\"1.10.9\",\"token\":\"a\tb\"}",
      R"({"version":"1.10.9)",
      R"({"version")",
      R"({})",
      R"({"version":"not a version"})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    testsupport::write_file(path, text);
    const auto state = read_sentinel(path);
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto string_at = [&](const char* key) -> std::optional<std::string> {
      if (!json.is_object()) return std::nullopt;
      const auto it = json.find(key);
      if (it == json.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto version = string_at("version");
    const auto parsed = version ? SemVer::parse(*version) : std::nullopt;
    EXPECT_EQ(state.kind, parsed ? Kind::version : Kind::malformed);
    EXPECT_EQ(state.version ? state.version->text() : "", parsed ? parsed->text() : "");
    const auto token = string_at("token");
    if (token && !token->empty() && token->size() <= 64) {
      EXPECT_EQ(state.identity, "token:" + *token);
    } else {
      EXPECT_FALSE(state.identity.starts_with("token:")) << state.identity;
      EXPECT_THAT(state.identity, Not(IsEmpty()));
    }
    // The first look of a stop reads the same kind and version, and no identity.
    const auto first_look = read_sentinel(path, SentinelDetail::version_only);
    EXPECT_EQ(first_look.kind, state.kind);
    EXPECT_EQ(first_look.version ? first_look.version->text() : "",
              state.version ? state.version->text() : "");
    EXPECT_THAT(first_look.identity, IsEmpty());
  }
}

// What kivo cannot read whole it cannot judge, so the caller must leave it alone.
TEST(sentinel, an_unreadable_or_oversized_sentinel_is_an_error_not_a_state) {
  testsupport::TempDir home;
  const auto path = home.path() / "last-seen-version.json";
  testsupport::write_file(path,
                          R"({"version":"1.0.0","pad":")" + std::string(70 * 1024, 'x') + "\"}");
  const auto read = [&] { static_cast<void>(read_sentinel(path)); };
  EXPECT_THAT(read, ThrowsMessage<std::system_error>(
                        HasSubstr(path.string() + " is larger than 64 KiB; leaving it as it is")));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_THAT(read, ThrowsMessage<std::system_error>(HasSubstr("cannot read " + path.string())));
}

// A stop's first look reads the sentinel by its name: it sees what a read of the path sees, and
// fails as that read does.
TEST(sentinel, a_sentinel_read_by_name_reads_as_by_its_path) {
  testsupport::TempDir home;
  const auto path = home.path() / "last-seen-version.json";
  const std::string name = platform::utf8_name(path);
  const auto same = [&](const std::string& what) {
    const SentinelState by_path = read_sentinel(path, SentinelDetail::version_only);
    const SentinelState by_name = read_sentinel_named(name.c_str(), SentinelDetail::version_only);
    EXPECT_EQ(by_name.kind, by_path.kind) << what;
    EXPECT_EQ(by_name.version ? by_name.version->text() : "",
              by_path.version ? by_path.version->text() : "")
        << what;
    EXPECT_THAT(by_name.identity, IsEmpty()) << what;
  };
  same("absent");
  for (const std::string content : {R"({"version":"1.10.9"})", R"({"version":"1.0.0","token":"t"})",
                                    R"({"version":1})", "not-json-at-all-just-garbage", ""}) {
    testsupport::write_file(path, content);
    same(content);
  }
  testsupport::write_file(path,
                          R"({"version":"1.0.0","pad":")" + std::string(70 * 1024, 'x') + "\"}");
  const auto read = [&] {
    static_cast<void>(read_sentinel_named(name.c_str(), SentinelDetail::version_only));
  };
  EXPECT_THAT(read, ThrowsMessage<std::system_error>(
                        HasSubstr(name + " is larger than 64 KiB; leaving it as it is")));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_THAT(read, ThrowsMessage<std::system_error>(HasSubstr("cannot read " + name)));
}

// The identity tells a sentinel left as it was from one rewritten since, even to the same text.
// The identity tells a sentinel left as it was from one rewritten since, even to the same text,
// within one timestamp tick and on the same inode.
TEST(sentinel, identity_changes_with_every_rewrite_and_only_then) {
  testsupport::TempDir home;
  const auto path = home.path() / "last-seen-version.json";
  const auto first_inode = home.path() / "first";
  write_sentinel(path, *SemVer::parse("1.10.9"));
  testsupport::set_mtime(path, testsupport::kCoarseTick);
  std::filesystem::create_hard_link(path, first_inode);
  const std::string first = read_sentinel(path).identity;
  EXPECT_THAT(first, Not(IsEmpty()));
  EXPECT_EQ(read_sentinel(path).identity, first);

  write_sentinel(path, *SemVer::parse("1.10.9"));
  const auto file_identity = read_file_bounded(first_inode, 1024)->identity;
  testsupport::move_into_inode(path, first_inode, testsupport::kCoarseTick);
  // Device, inode, timestamp and size all as before: only the token tells the two apart.
  ASSERT_EQ(read_file_bounded(path, 1024)->identity, file_identity);
  EXPECT_NE(read_sentinel(path).identity, first);
}

// A sentinel without a token, such as {"version":"X"} written by hand or another tool, is told
// apart by the file: any rewrite changes its identity.
TEST(sentinel, a_sentinel_without_a_token_is_named_by_its_file) {
  testsupport::TempDir home;
  const auto path = home.path() / "last-seen-version.json";
  testsupport::write_file(path, R"({"version":"1.10.9"})");
  const std::string first = read_sentinel(path).identity;
  EXPECT_THAT(first, Not(IsEmpty()));
  EXPECT_EQ(read_sentinel(path).identity, first);
  std::filesystem::remove(path);
  testsupport::write_file(path, R"({"version":"1.10.9"})");
  testsupport::set_mtime(path, {1'800'000'000, 1});
  EXPECT_NE(read_sentinel(path).identity, first);
  // A token that is no string, empty or far too long is not one kivo wrote.
  for (const std::string& odd :
       {std::string(R"({"version":"1.10.9","token":7})"),
        std::string(R"({"version":"1.10.9","token":""})"),
        R"({"version":"1.10.9","token":")" + std::string(65, 'a') + "\"}"}) {
    testsupport::write_file(path, odd);
    EXPECT_FALSE(read_sentinel(path).identity.starts_with("token:")) << odd;
  }
}

TEST(sentinel, writing_replaces_the_file_with_the_record) {
  testsupport::TempDir home;
  const auto path = home.path() / "last-seen-version.json";
  testsupport::write_file(path, "not-json-at-all-just-garbage, and longer than the record");
  write_sentinel(path, *SemVer::parse("1.10.10"));
  EXPECT_EQ(testsupport::written_sentinel(path), "1.10.10");
  // Nothing but the sentinel is left behind: the temporary was renamed over it.
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"last-seen-version.json"});
}

TEST(sentinel, a_failed_write_leaves_no_temporary_and_the_old_file) {
  testsupport::TempDir home;
  const auto dir = home.path() / "last-seen-version.json";
  testsupport::write_file(dir / "keep", "x");  // a non-empty directory cannot be renamed over
  EXPECT_THAT([&] { write_sentinel(dir, *SemVer::parse("1.0.0")); },
              ThrowsMessage<std::system_error>(HasSubstr("cannot rename over " + dir.string())));
  EXPECT_EQ(testsupport::read_file(dir / "keep"), "x");
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"last-seen-version.json"});
}

}  // namespace
}  // namespace kivo
