#include "payload.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kivo {
namespace {

struct Read {
  StopPayload payload;
  std::string err;
  bool drained;
};

Read read(const std::string& input) {
  std::istringstream in(input);
  std::ostringstream err;
  StopPayload payload = read_stop_payload(in, err);
  return {std::move(payload), err.str(), in.peek() == std::istream::traits_type::eof()};
}

TEST(StopPayload, keeps_the_top_level_session_and_only_a_true_stop_hook_active) {
  struct Case {
    const char* name;
    std::string input;
    std::string session;
    bool active;
  } cases[] = {
      {"session", R"({"session_id":"s-1"})", "s-1", false},
      {"active", R"({"session_id":"s-1","stop_hook_active":true})", "s-1", true},
      {"active as a string", R"({"session_id":"s-1","stop_hook_active":"true"})", "s-1", false},
      {"active as a number", R"({"stop_hook_active":1})", "", false},
      {"session not a string", R"({"session_id":7})", "", false},
      {"nested fields are not the payload's",
       R"({"x":{"session_id":"inner","stop_hook_active":true},"y":[{"session_id":"a"}]})", "",
       false},
      {"the last of a repeated key wins", R"({"session_id":"a","session_id":"b"})", "b", false},
      {"a repeated key of another kind clears it", R"({"session_id":"a","session_id":null})", "",
       false},
      {"escapes", R"({"session_id":"a\"b\u00e9"})", "a\"b\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.input);
    EXPECT_EQ(r.payload.session_id, c.session);
    EXPECT_EQ(r.payload.stop_hook_active, c.active);
    EXPECT_EQ(r.err, "");
  }
}

// The host puts the turn's last reply in the payload, before or after the session id.
TEST(StopPayload, a_payload_of_several_mib_is_read_whole) {
  const std::string reply(8 << 20, 'r');
  for (const std::string& input :
       {R"({"session_id":"s-1","last_assistant_message":")" + reply +
            R"(","stop_hook_active":true})",
        R"({"last_assistant_message":")" + reply + R"(","session_id":"s-1"})"}) {
    const Read r = read(input);
    EXPECT_EQ(r.payload.session_id, "s-1");
    EXPECT_EQ(r.err, "");
  }
}

TEST(StopPayload, anything_but_an_object_is_the_empty_payload_and_is_drained) {
  struct Case {
    const char* name;
    std::string input;
    bool complains;
  } cases[] = {
      {"no input", "", false},
      {"white space", " \n\t", false},
      {"an array", R"(["s-1"])", true},
      {"a string", R"("s-1")", true},
      {"garbage", "\xff{{not json", true},
      {"truncated", R"({"session_id":"s-1","last_assistant_message":"ok)", true},
      {"trailing garbage", R"({"session_id":"s-1"} {"session_id":"s-2"})", true},
      {"garbage early in a long input", "{\"a\":x" + std::string(1 << 20, ' '), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.input);
    EXPECT_EQ(r.payload.session_id, "");
    EXPECT_FALSE(r.payload.stop_hook_active);
    EXPECT_EQ(r.err, c.complains ? "kivo: hook payload is not a JSON object; ignoring it\n" : "");
    EXPECT_TRUE(r.drained);
  }
}

}  // namespace
}  // namespace kivo
