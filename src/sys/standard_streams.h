#pragma once

namespace kivo {

// Which of standard input, output and error the process was started without.
struct ClosedStandardStreams {
  bool in = false, out = false, err = false;
};

// Opens /dev/null on each standard descriptor the process was started without, so that no file
// kivo opens later (a lock, a sentinel's temporary) takes its number and receives what was meant
// for the host. Without a /dev/null, a stand-in that reads as empty or refuses every write
// takes the number instead. All three then pass bytes unchanged
// (platform::use_binary_standard_streams). Call first thing in main.
ClosedStandardStreams reopen_closed_standard_streams();

}  // namespace kivo
