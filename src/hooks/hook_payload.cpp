#include "hooks/hook_payload.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "common/throw_errno.h"
#include "hooks/json_scanner.h"
#include "sys/diagnostic.h"
#include "sys/platform.h"

namespace kivo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxSessionBytes = 64 * 1024;  // no real session id comes close

// Each read from the descriptor takes this much at most.
constexpr std::size_t kReadBytes = 64 * 1024;
// The first read's buffer, on the stack: a Stop hook's payload is mostly a few hundred bytes, and
// a stack buffer of kReadBytes faults in a page of its own, far below the rest of the stack. A
// read that fills it moves the rest onto a heap buffer of kReadBytes.
constexpr std::size_t kFirstReadBytes = 4 * 1024;

// The payload's fields, in the order the scanner is given them.
JsonScanner payload_scanner() {
  return JsonScanner({"session_id", "stop_hook_active", "source"}, kMaxSessionBytes);
}

HookPayload conclude(JsonScanner& scanner, Diagnostics& err) {
  scanner.finish();
  if (scanner.status() == JsonScanner::Status::complete) {
    using Kind = JsonScanner::Field::Kind;
    HookPayload payload;
    if (scanner.field(0).kind == Kind::string) payload.session_id = scanner.field(0).text;
    payload.stop_hook_active = scanner.field(1).kind == Kind::true_literal;
    if (scanner.field(2).kind == Kind::string) payload.source = scanner.field(2).text;
    return payload;
  }
  if (scanner.status() == JsonScanner::Status::invalid) {
    diagnose(err, "hook payload is not a JSON object; ignoring it");
  }
  return {};
}

// Input still coming at a bound of the whole read: no more of it is read. One line says so, and
// what was read decides: a whole object is the payload (finished, it stays complete), anything
// else is none.
HookPayload cut_off(JsonScanner& scanner, Diagnostics& err, const std::string& bound) {
  const bool whole = scanner.status() == JsonScanner::Status::complete;
  diagnose(err, "hook payload still coming after " + bound +
                    "; reading no more of it and going on " +
                    (whole ? "with the object read" : "without one"));
  return whole ? conclude(scanner, err) : HookPayload{};
}

}  // namespace

HookPayload read_hook_payload(std::istream& in, Diagnostics& err) {
  JsonScanner scanner = payload_scanner();
  char buf[kReadBytes];
  // Read to the end even past a verdict, so that the host never writes into a closed pipe.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    scanner.feed(buf, static_cast<std::size_t>(in.gcount()));
  }
  return conclude(scanner, err);
}

HookPayload read_hook_payload(int fd, Diagnostics& err, const PayloadWaits& waits,
                              std::string_view command) {
  JsonScanner scanner = payload_scanner();
  char first[kFirstReadBytes];
  std::vector<char> later;
  char* buf = first;
  std::size_t buf_size = sizeof first;
  const auto deadline = Clock::now() + waits.whole;
  std::uint64_t taken = 0;
  auto last_data = Clock::now();
  // The host's payload is usually whole and its pipe closed before kivo runs: one poll that does
  // not wait sees both (POLLHUP, which no terminal in use gives), and the rest is read without
  // polling. Anything else is asked whether it is a terminal before it is read or waited for.
  bool terminal_ruled_out = false;
  bool writer_gone = false;  // POLLHUP: every read returns at once, data or the end
  while (true) {
    // Until the payload is settled (a whole object, or clearly no JSON object) the host may still
    // be writing; after that only a short grace, renewed while data keeps coming, so that a host
    // that keeps the pipe open is not waited for and one still writing never meets EPIPE.
    const bool settled = scanner.status() != JsonScanner::Status::incomplete;
    const auto patience = settled ? waits.grace : waits.idle;
    const auto now = Clock::now();
    if (last_data + patience <= now) {
      if (!settled) {
        diagnose(err, std::string(scanner.started() ? "hook payload still incomplete"
                                                    : "no hook payload") +
                          " after " + std::to_string(waits.idle.count()) +
                          " ms without input; going on without one");
        return {};
      }
      break;
    }
    if (deadline <= now) return cut_off(scanner, err, std::to_string(waits.whole.count()) + " ms");
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::min(last_data + patience, deadline) - now);
    if (!writer_gone) {
      bool hung_up = false;
      const int ready = platform::wait_for_input(
          fd, terminal_ruled_out ? left : std::chrono::milliseconds::zero(), hung_up);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        diagnose(err, "cannot wait for the hook payload: " + common::errno_text(errno));
        break;
      }
      writer_gone = hung_up;
      if (!terminal_ruled_out && !writer_gone && platform::is_terminal(fd)) {
        diagnose(err, std::string(command) +
                          " reads the host's JSON payload on standard input, not from a "
                          "terminal; going on without one");
        return {};
      }
      terminal_ruled_out = true;
      if (ready == 0) continue;  // the deadline is checked above
    }
    const ssize_t n = ::read(
        fd, buf,
        static_cast<std::size_t>(std::min<std::uint64_t>(buf_size, waits.max_bytes - taken)));
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      diagnose(err, "cannot read the hook payload: " + common::errno_text(errno));
      break;
    }
    if (n == 0) break;  // end of input
    scanner.feed(buf, static_cast<std::size_t>(n));
    last_data = Clock::now();
    taken += static_cast<std::uint64_t>(n);
    if (taken >= waits.max_bytes) {
      return cut_off(scanner, err, std::to_string(taken) + " bytes");
    }
    if (buf == first && static_cast<std::size_t>(n) == buf_size) {
      later.resize(kReadBytes);
      buf = later.data();
      buf_size = later.size();
    }
  }
  return conclude(scanner, err);
}

}  // namespace kivo
