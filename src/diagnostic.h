#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace kivo {

// Writes one line "kivo: <message>" to `err`. Every problem kivo reports goes through here.
void diagnose(std::ostream& err, std::string_view message);

// `value` made safe to echo in a diagnostic: quoted, bytes outside printable ASCII and the quote
// and backslash escaped, cut after a short prefix. Values from the outside may be anything.
std::string shown(std::string_view value);

}  // namespace kivo
