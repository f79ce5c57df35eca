#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <string_view>

namespace kivo {

// Writes one line "kivo: <message>" to `err`, and to the log when one is set (log.h). Every
// problem kivo reports goes through here.
void diagnose(std::ostream& err, std::string_view message);

// Runs the hook `name`'s `body`, reporting whatever it throws as "kivo: <name>: <what>": a
// failing hook must not break its host. Returns the hook's exit code, always 0.
template <class Body>
int run_hook_guarded(std::string_view name, std::ostream& err, Body&& body) {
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
