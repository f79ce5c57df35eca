#include "hooks/json_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

namespace kivo {
namespace {

using Kind = JsonScanner::Field::Kind;

// Feeds `input` in pieces of `chunk` bytes (0: whole), so that every state is also crossed at a
// piece's edge.
JsonScanner scan(const std::string& input, std::size_t chunk = 0) {
  JsonScanner scanner({"session_id", "stop_hook_active"}, 16);
  const std::size_t step = chunk == 0 ? input.size() : chunk;
  for (std::size_t at = 0; at < input.size(); at += step) {
    scanner.feed(input.data() + at, std::min(step, input.size() - at));
  }
  scanner.finish();
  return scanner;
}

std::string string_of(const JsonScanner::Field& field) {
  return field.kind == Kind::string ? field.text : "";
}

// The scanner judges JSON as a whole-document parse does: the same texts are objects, and the
// same top-level fields come out of them, whole or a byte at a time.
TEST(json_scanner, agrees_with_a_whole_document_parse) {
  const std::string inputs[] = {
      R"({"session_id":"s","n":[0,-0,1.5,-2e10,3E+2,4e-1,0.0e0]})",
      R"({"n":01})",
      R"({"n":-})",
      R"({"n":1.})",
      R"({"n":.5})",
      R"({"n":1e})",
      R"({"n":1e+})",
      R"({"n":+1})",
      R"({"n":1,})",
      R"({"n":[1,]})",
      R"({,"n":1})",
      R"({"n" 1})",
      R"({"n":tru})",
      R"({"n":truex})",
      R"({"n":nul,"session_id":"s"})",
      R"({"session_id":"\ud83d\ude00"})",
      R"({"session_id":"\u00"})",
      R"({"session_id":"\x"})",
      R"({"session_id":"a\/b\\c\b\f\n\r\t"})",
      "{\"session_id\":\"tab\there\"}",
      "{\"session_id\":\"\xc3\xa9\"}",
      "{\"session_id\":\"\xc3\"}",
      "{\"session_id\":\"\xe0\x80\x80\"}",
      "{\"session_id\":\"\xed\xa0\x80\"}",
      "{\"session_id\":\"\xf4\x90\x80\x80\"}",
      "{\"session_id\":\"\xf0\x9f\x98\x80\"}",
      "{\"session_id\":\"\xc0\xaf\"}",
      R"({"stop_hook_active":true,"x":{"stop_hook_active":false}})",
      R"({"stop_hook_active":true,"stop_hook_active":false})",
      R"({"stop_hook_active":false,"stop_hook_active":true})",
      R"({"a":{"b":[{"c":[]},{}]},"session_id":"deep"})",
      R"({"a":[}})",
      R"({"a":{]})",
      R"({"session_id":"s"}})",
      R"({"session_id":"s"} )",
      " \n{\"session_id\":\"s\"}\n",
      R"({"session_id":"s")",
      R"({"session_id")",
      "{}",
      "[]",
      "null",
      "7",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    const auto whole = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
    for (const std::size_t chunk : {0, 1}) {
      SCOPED_TRACE(chunk);
      const JsonScanner scanner = scan(input, chunk);
      if (!whole.is_object()) {
        EXPECT_EQ(scanner.status(), JsonScanner::Status::invalid);
        EXPECT_EQ(string_of(scanner.field(0)), "");
        continue;
      }
      EXPECT_EQ(scanner.status(), JsonScanner::Status::complete);
      const auto session = whole.find("session_id");
      EXPECT_EQ(string_of(scanner.field(0)),
                session != whole.end() && session->is_string() ? session->get<std::string>() : "");
      EXPECT_EQ(scanner.field(1).kind == Kind::true_literal,
                whole.value("stop_hook_active", nlohmann::json()) == true);
    }
  }
}

// A kept string is kept up to the scanner's limit (16 here) and no further, however its bytes
// come: plain runs, escapes after them, and keys that only begin like a kept one.
TEST(json_scanner, a_kept_string_is_cut_at_the_limit_however_its_bytes_arrive) {
  struct Row {
    std::string input;
    Kind kind;
    std::string text;
  };
  const std::string limit(16, 'a');
  const Row rows[] = {
      {R"({"session_id":")" + limit + R"("})", Kind::string, limit},
      {R"({"session_id":")" + limit + R"(a"})", Kind::other, ""},
      {R"({"session_id":")" + limit.substr(1) + R"(\n"})", Kind::string, limit.substr(1) + "\n"},
      {R"({"session_id":")" + limit + R"(\n"})", Kind::other, ""},
      {R"({"session_id":"ab\tcd"})", Kind::string, "ab\tcd"},
      {R"({"session_idsession_id":"s"})", Kind::absent, ""},
      {R"({"session_i":"s"})", Kind::absent, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    for (const std::size_t chunk : {0, 1, 5}) {
      SCOPED_TRACE(chunk);
      const JsonScanner scanner = scan(row.input, chunk);
      ASSERT_EQ(scanner.status(), JsonScanner::Status::complete);
      EXPECT_EQ(scanner.field(0).kind, row.kind);
      EXPECT_EQ(scanner.field(0).text, row.text);
    }
  }
}

// Half a surrogate pair, which JSON's grammar allows and a Node host writes when it cuts a
// string mid pair (a whole-document parse refuses it), reads as U+FFFD.
TEST(json_scanner, an_unpaired_surrogate_escape_reads_as_the_replacement_character) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    std::string input;
    std::string session;
  } cases[] = {
      {R"({"session_id":"\ud83c"})", fffd},
      {R"({"session_id":"\ude00"})", fffd},
      {R"({"session_id":"\ud83dx"})", fffd + "x"},
      {R"({"session_id":"\ud83d\n"})", fffd + "\n"},
      {R"({"session_id":"\ud83d\u0041"})", fffd + "A"},
      {R"({"session_id":"\ud83d\ud83d\ude00"})", fffd + "\xf0\x9f\x98\x80"},
      {"{\"session_id\":\"\\ud83d\xc3\xa9\"}", fffd + "\xc3\xa9"},
      {R"({"x":"\udc00","session_id":"s"})", "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (const std::size_t chunk : {0, 1}) {
      const JsonScanner scanner = scan(c.input, chunk);
      ASSERT_EQ(scanner.status(), JsonScanner::Status::complete);
      EXPECT_EQ(string_of(scanner.field(0)), c.session);
    }
  }
}

// Below kMaxDepth only brackets and strings count, so nesting of any depth costs no memory; what
// lies around it is still read and checked.
TEST(json_scanner, nesting_past_the_tracked_depth_is_matched_and_read_past) {
  const std::size_t deep = JsonScanner::kMaxDepth + 1000;
  const std::string down(deep, '['), up(deep, ']');
  const struct {
    std::string input;
    JsonScanner::Status status;
  } cases[] = {
      {R"({"x":)" + down + R"("]\"[{",{"a":1})" + up + R"(,"session_id":"s"})",
       JsonScanner::Status::complete},
      {R"({"x":)" + down + up + "]" + R"(,"session_id":"s"})", JsonScanner::Status::invalid},
      {R"({"x":)" + down + up.substr(1) + R"(,"session_id":"s"})", JsonScanner::Status::invalid},
      {R"({"x":)" + down + R"("])" + up + R"(,"session_id":"s"})", JsonScanner::Status::invalid},
  };
  for (const auto& c : cases) {
    const JsonScanner scanner = scan(c.input);
    EXPECT_EQ(scanner.status(), c.status);
    EXPECT_EQ(string_of(scanner.field(0)), c.status == JsonScanner::Status::complete ? "s" : "");
  }
}

TEST(json_scanner, says_which_kind_of_value_each_kept_key_had_last) {
  struct Case {
    const char* name;
    std::string input;
    Kind session;
    std::string text;
    Kind active;
  } cases[] = {
      {"absent", R"({"other":"x"})", Kind::absent, "", Kind::absent},
      {"kept", R"({"session_id":"s","stop_hook_active":true})", Kind::string, "s",
       Kind::true_literal},
      {"other kinds", R"({"session_id":{"a":"b"},"stop_hook_active":"true"})", Kind::other, "",
       Kind::string},
      {"false and null are other", R"({"session_id":null,"stop_hook_active":false})", Kind::other,
       "", Kind::other},
      {"a string at the limit", R"({"session_id":"0123456789abcdef"})", Kind::string,
       "0123456789abcdef", Kind::absent},
      {"a string over the limit", R"({"session_id":"0123456789abcdefg"})", Kind::other, "",
       Kind::absent},
      {"a key that only starts like a kept one", R"({"session_idx":"s"})", Kind::absent, "",
       Kind::absent},
      {"a later value replaces the kept one", R"({"session_id":"s","session_id":7})", Kind::other,
       "", Kind::absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonScanner scanner = scan(c.input);
    ASSERT_EQ(scanner.status(), JsonScanner::Status::complete);
    EXPECT_EQ(scanner.field(0).kind, c.session);
    EXPECT_EQ(scanner.field(0).text, c.text);
    EXPECT_EQ(scanner.field(1).kind, c.active);
  }
}

TEST(json_scanner, white_space_alone_is_not_started_and_a_cut_value_is_invalid) {
  const JsonScanner blank = scan(" \n\t");
  EXPECT_FALSE(blank.started());
  EXPECT_EQ(blank.status(), JsonScanner::Status::incomplete);
  JsonScanner cut({"session_id"}, 16);
  const std::string text = R"({"session_id":"s)";
  cut.feed(text.data(), text.size());
  EXPECT_TRUE(cut.started());
  EXPECT_EQ(cut.status(), JsonScanner::Status::incomplete);
  cut.finish();
  EXPECT_EQ(cut.status(), JsonScanner::Status::invalid);
}

}  // namespace
}  // namespace kivo
