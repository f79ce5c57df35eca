#include "diagnostic.h"

#include <fmt/format.h>

#include "log.h"

namespace kivo {

void diagnose(std::ostream& err, std::string_view message) {
  err << "kivo: " << message << '\n';
  err.flush();
  append_to_log(message);
}

std::string shown(std::string_view value) {
  constexpr std::size_t kMaxShown = 64;
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size() && i < kMaxShown; ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (value.size() > kMaxShown) out += fmt::format(" (cut, {} bytes in all)", value.size());
  return out;
}

}  // namespace kivo
