/*
 * Exercises both ways of reading a hook payload: from a stream, where the text alone decides the
 * result, and from a descriptor, where timing and the writer's behaviour count too. The stream
 * tests run their inputs through one helper that returns the payload, the diagnostics and whether
 * the input was used up. The descriptor tests use real pipes and a pseudo-terminal, and where data
 * must arrive during the read a thread plays the host. A thread that loops until the reader is
 * done watches an atomic flag, which the test has to set before it joins the thread.
 */
#include "hooks/hook_payload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "common/unique_fd.h"
#include "support/child_process.h"
#include "sys/platform.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

struct Read {
  HookPayload payload;
  std::string err;
  bool drained;
};

Read read(const std::string& input) {
  std::istringstream in(input);
  StringDiagnostics err;
  HookPayload payload = read_hook_payload(in, err);
  // The members are initialised left to right, so the peek comes after the read. A stream that has
  // hit its end gives eof here; a reader that stopped at its verdict would leave a character to
  // peek at.
  return {std::move(payload), err.str(), in.peek() == std::istream::traits_type::eof()};
}

TEST(hook_payload, keeps_the_top_level_session_and_only_a_true_stop_hook_active) {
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
    // A field of the wrong kind is no reason for a line: conclude() complains only about an
    // invalid document, and these are whole objects.
    EXPECT_EQ(r.err, "");
  }
}

// The host puts the turn's last reply in the payload, before or after the session id.
TEST(hook_payload, a_payload_of_several_mib_is_read_whole) {
  // 8 MiB fills 128 reads of 64 KiB, and the other fields push the input into a 129th. The scanner
  // has to carry its state from one feed to the next, with the id in the first read in one order
  // and in the last in the other.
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

// Blank input stays silent because it is neither complete nor invalid. The truncated case holds a
// readable session id, yet it is dropped: conclude() hands out fields only from a complete object.
TEST(hook_payload, anything_but_an_object_is_the_empty_payload_and_is_drained) {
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
    // The case with early garbage gives this its weight: its verdict falls at the sixth byte, with
    // 1 MiB of blanks still to come, far more than one 64 KiB read takes in.
    EXPECT_TRUE(r.drained);
  }
}

// A pipe that a test writes into from a thread, as a host would.
struct Pipe {
  Pipe() {
    int fds[2];
#ifdef _WIN32
    if (::_pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT) != 0) {
      throw std::system_error(errno, std::generic_category());
    }
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
#endif
    read_end = common::UniqueFd(fds[0]);
    write_end = common::UniqueFd(fds[1]);
  }
  // The reader meets the end of input only once write_end is closed, so a test that leaves it
  // alone plays a host that keeps its end open.
  common::UniqueFd read_end, write_end;
};

TEST(hook_payload, a_non_blocking_pipe_is_waited_on_until_the_host_writes) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' C runtime has no non-blocking mode for a pipe (O_NONBLOCK)";
#else
  Pipe pipe;
  // With nothing written yet, a read here would fail with EAGAIN instead of blocking. The reader
  // has to poll first, and its default idle wait of 10 s leaves ample room for the 100 ms delay.
  ASSERT_EQ(::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK), 0);
  std::thread host([&] {
    std::this_thread::sleep_for(100ms);
    const std::string payload = R"({"session_id":"late"})";
    EXPECT_EQ(::write(pipe.write_end.get(), payload.data(), payload.size()),
              static_cast<ssize_t>(payload.size()));
    // Closing the end lets the reader stop at the end of input instead of sitting out the grace.
    pipe.write_end.reset();
  });
  StringDiagnostics err;
  EXPECT_EQ(read_hook_payload(pipe.read_end.get(), err, {}, "hook-idle").session_id, "late");
  EXPECT_EQ(err.str(), "");
  host.join();
#endif
}

// The host keeps its end open: a whole object ends the wait after the grace, and data that keeps
// coming within the grace is still drained, so no write of the host fails.
TEST(hook_payload, a_pipe_left_open_ends_after_the_grace_and_is_drained_meanwhile) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  Pipe pipe;
  std::atomic<bool> reader_done = false;
  std::thread host([&] {
    const std::string payload = R"({"session_id":"open","stop_hook_active":true})";
    EXPECT_EQ(::write(pipe.write_end.get(), payload.data(), payload.size()),
              static_cast<ssize_t>(payload.size()));
    // Each blank renews the 100 ms grace, so the read ends about 200 ms after the object: five
    // steps of 20 ms, then one full grace. Blanks after the object leave it complete.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(::write(pipe.write_end.get(), " ", 1), 1) << "write " << i;
    }
    while (!reader_done) std::this_thread::sleep_for(5ms);  // the end stays open throughout
  });
  StringDiagnostics err;
  const HookPayload payload =
      read_hook_payload(pipe.read_end.get(), err, {100ms, 10s}, "hook-idle");
  // Set before the join, since the thread loops until it sees the flag.
  reader_done = true;
  host.join();
  EXPECT_EQ(payload.session_id, "open");
  EXPECT_TRUE(payload.stop_hook_active);
  EXPECT_EQ(err.str(), "");
  // Nothing was left unread in the pipe.
#ifdef _WIN32
  bool writer_gone = false;
  EXPECT_EQ(platform::wait_for_input(pipe.read_end.get(), 0ms, writer_gone), 0);
#else
  // The write end is still open, so an empty pipe gives -1 without blocking, where a leftover
  // blank would give 1.
  ASSERT_EQ(::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK), 0);
  char byte;
  EXPECT_EQ(::read(pipe.read_end.get(), &byte, 1), -1);
#endif
}

TEST(hook_payload, a_host_that_never_finishes_is_given_up_on_with_a_line) {
  for (const std::string written : {"", R"({"session_id":"cut)"}) {
    Pipe pipe;
    // No thread is needed: these few bytes fit in the pipe's buffer, so the write returns before
    // anyone reads.
    ASSERT_EQ(::write(pipe.write_end.get(), written.data(), written.size()),
              static_cast<ssize_t>(written.size()));
    StringDiagnostics err;
    // The second value, 100 ms, is the idle wait, and it is the one that ends both cases, because
    // neither input settles the payload. The half-read id is not handed out.
    EXPECT_EQ(read_hook_payload(pipe.read_end.get(), err, {50ms, 100ms}, "hook-idle").session_id,
              "");
    EXPECT_TRUE(err.str().starts_with("kivo: ")) << err.str();
  }
}

// An input that does not end is cut at the first bound it meets, in one line, whether data keeps
// coming fast (the byte bound) or slowly (the time bound); a whole object read first stays the
// payload.
TEST(hook_payload, an_input_without_end_is_cut_at_its_bounds) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' C runtime has no non-blocking mode for a pipe (O_NONBLOCK)";
#else
  std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    std::string first;
    std::string repeated;
    std::chrono::milliseconds pause;  // between two writes of `repeated`
    const char* session;              // the payload read
    const char* said;
  };
  // The fast cases report exactly 1048576 bytes although the first sends 24 bytes and then blocks
  // of 4096, because a read never asks for more than what is left of the bound. In the slow ones a
  // byte every 20 ms keeps renewing the grace or the idle wait, so only the 400 ms bound can end
  // them. A cut without an object skips conclude(), which keeps it to one line.
  const Case cases[] = {
      {"an_object_then_blanks_fast", R"({"session_id":"endless"})", std::string(4096, ' '), 0ms,
       "endless",
       "kivo: hook payload still coming after 1048576 bytes; reading no more of it and "
       "going on with the object read\n"},
      {"nul_bytes_fast", "", std::string(4096, '\0'), 0ms, "",
       "kivo: hook payload still coming after 1048576 bytes; reading no more of it and going on "
       "without one\n"},
      {"an_object_then_a_blank_each_20_ms", R"({"session_id":"slow"})", " ", 20ms, "slow",
       "kivo: hook payload still coming after 400 ms; reading no more of it and going on with the "
       "object read\n"},
      {"a_string_that_never_closes", R"({"session_id":"x)", "x", 20ms, "",
       "kivo: hook payload still coming after 400 ms; reading no more of it and going on without "
       "one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    // Once the reader stops, the pipe fills up. A blocking write would then hang without ever
    // looking at reader_done, and the join with it; this way it fails with EAGAIN and the loop
    // goes on.
    ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> reader_done = false;
    std::thread host([&] {
      (void)::write(pipe.write_end.get(), c.first.data(), c.first.size());
      while (!reader_done) {
        if (::write(pipe.write_end.get(), c.repeated.data(), c.repeated.size()) < 0 &&
            errno != EAGAIN) {
          break;
        }
        std::this_thread::sleep_for(c.pause);
      }
    });
    StringDiagnostics err;
    const auto started = std::chrono::steady_clock::now();
    const HookPayload payload = read_hook_payload(
        pipe.read_end.get(), err,
        {.grace = 100ms, .idle = 10s, .whole = 400ms, .max_bytes = 1 << 20}, "hook-idle");
    const auto took = std::chrono::steady_clock::now() - started;
    reader_done = true;
    host.join();
    EXPECT_EQ(payload.session_id, c.session);
    EXPECT_EQ(err.str(), c.said);
    // Well below the idle wait of 10 s, so a read that ended only by that wait would fail here,
    // while a slow machine still has room beyond the 400 ms.
    EXPECT_LT(took, 5s);
  }
#endif
}

TEST(hook_payload, a_terminal_is_no_host) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has consoles, not pseudo-terminals that a test can open";
#endif
  // Nothing is typed, yet the default waits cost no time: the reader asks whether the descriptor
  // is a terminal right after its first poll, which does not wait.
  const auto pty = testsupport::open_pseudo_terminal();
  StringDiagnostics err;
  EXPECT_EQ(read_hook_payload(pty.terminal.get(), err, {}, "hook-session-start").session_id, "");
  EXPECT_TRUE(err.str().starts_with("kivo: hook-session-start reads the host's JSON payload"))
      << err.str();  // the hook that read it is named
}

}  // namespace
}  // namespace kivo
