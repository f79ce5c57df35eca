#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "sys/diagnostic.h"

namespace kivo {

// The fields of a hook payload that kivo acts on: the Stop hook's, and the SessionStart hook's
// source.
struct HookPayload {
  std::string session_id;         // empty when absent, not a string, or longer than 64 KiB
  bool stop_hook_active = false;  // only a JSON true counts
  // The SessionStart payload's: startup, resume, clear or compact; empty when absent or not a
  // string.
  std::string source;
};

// Reads the host's JSON payload from `in` to its end, whatever its size: the host passes the
// turn's last reply in it, which can run to megabytes. Only the top-level fields above are
// kept; the rest is checked as JSON and dropped as it streams past, in constant memory.
// Garbage, a non-object and an empty input all give the empty payload, with a `kivo:` line on
// `err` for anything but white space.
HookPayload read_hook_payload(std::istream& in, Diagnostics& err);

// The most read_hook_payload(fd) reads. A real payload is megabytes at most; this leaves room for
// a reply of a gigabyte and more, and is read in about a second.
inline constexpr std::uint64_t kMaxPayloadBytes = std::uint64_t{2} << 30;  // 2 GiB

// How long read_hook_payload(fd) waits for more input.
struct PayloadWaits {
  // Once a whole object (or clearly no JSON object) has arrived: a host may keep the pipe open.
  std::chrono::milliseconds grace{200};
  // Before that, without any input: a host that writes the payload late still gets read.
  std::chrono::milliseconds idle{10'000};
  // The whole read, however the input comes: the grace is renewed by every read, so an input
  // that never ends (`yes`, /dev/zero, a writer that trickles for ever) stops only here or at
  // `max_bytes`.
  std::chrono::milliseconds whole{15'000};
  std::uint64_t max_bytes = kMaxPayloadBytes;
};

// The same from the descriptor `fd` (the hook's standard input), which may be a non-blocking
// pipe that the host writes a moment later: it is waited on with poll. Reading stops at the end
// of input, or `waits.grace` after the payload is settled and no more data comes, and in any case
// after `waits.whole` or `waits.max_bytes`: then one line on `err` says so, and a whole object
// read by then is the payload, anything else none. A terminal is no host: that is said on `err`
// and the payload is empty.
// `command` names the hook in that line; each hook passes its own.
HookPayload read_hook_payload(int fd, Diagnostics& err, const PayloadWaits& waits,
                              std::string_view command);

}  // namespace kivo
