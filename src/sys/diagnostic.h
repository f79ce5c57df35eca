#pragma once

#include <exception>
#include <iosfwd>
#include <string>
#include <string_view>

#include "sys/wait_budget.h"

namespace kivo {

// Where a command's diagnostics go. Each call gets one whole line, "kivo: <message>\n". The Stop
// hook writes its lines straight to a descriptor (FdDiagnostics): any std::ostream it made would
// set up the C++ locale in a process that otherwise never needs it.
class Diagnostics {
 public:
  virtual void line(std::string_view text) = 0;

 protected:
  Diagnostics() = default;
  Diagnostics(const Diagnostics&) = default;
  Diagnostics& operator=(const Diagnostics&) = default;
  ~Diagnostics() = default;
};

// Each line in write(2) calls on `fd`, finished off after a short write. A line the descriptor
// refuses is dropped: a diagnostic that cannot be written must not change what the command does.
class FdDiagnostics final : public Diagnostics {
 public:
  explicit FdDiagnostics(int fd) : fd_(fd) {}
  void line(std::string_view text) override;

 private:
  int fd_;
};

// Each line onto `out`, flushed: the commands that run through the argument parser use std::cerr.
class StreamDiagnostics final : public Diagnostics {
 public:
  explicit StreamDiagnostics(std::ostream& out) : out_(out) {}
  void line(std::string_view text) override;

 private:
  std::ostream& out_;
};

// Keeps the lines, for a caller that reads them afterwards or drops them.
class StringDiagnostics final : public Diagnostics {
 public:
  void line(std::string_view text) override { text_ += text; }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Writes one line "kivo: <message>" to `err`, and to the log when one is set (log.h), with its
// control characters escaped (terminal_safe): a newline or an escape sequence in a name or a
// path neither splits the line nor reaches the terminal. Every problem kivo reports goes through
// here.
void diagnose(Diagnostics& err, std::string_view message);

// Runs the hook `name`'s `body`, reporting whatever it throws as "kivo: <name>: <what>": a
// failing hook must not break its host. Returns the hook's exit code, always 0. Its waits
// share one budget (wait_budget.h): the host's turn waits for the hook.
template <class Body>
int run_hook_guarded(std::string_view name, Diagnostics& err, Body&& body) {
  const WaitBudget budget;
  try {
    body();
  } catch (const std::exception& e) {
    diagnose(err, std::string(name) + ": " + e.what());
  } catch (...) {
    diagnose(err, std::string(name) + ": unexpected failure");
  }
  return 0;
}

// `value` made safe to echo in a diagnostic: quoted, bytes outside printable ASCII and the quote
// and backslash escaped, cut after a short prefix. Values from the outside may be anything.
std::string shown(std::string_view value);

}  // namespace kivo
