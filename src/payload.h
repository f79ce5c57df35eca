#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace kivo {

// The fields of the Stop hook's payload that kivo acts on.
struct StopPayload {
  std::string session_id;         // empty when absent or not a string
  bool stop_hook_active = false;  // only a JSON true counts
};

// Reads the host's JSON payload from `in`, whatever its size: the host passes the turn's last
// reply in it, which can run to megabytes. Only the two top-level fields above are kept; the
// rest is checked as JSON and dropped as it streams past. Garbage, a non-object and an empty
// input all give the empty payload, with a `kivo:` line on `err` for anything but white space.
StopPayload read_stop_payload(std::istream& in, std::ostream& err);

}  // namespace kivo
