#include "sys/diagnostic.h"

#include <fmt/format.h>

#include <ostream>

#include "sys/file_io.h"
#include "sys/log.h"
#include "sys/terminal_text.h"

namespace kivo {

void FdDiagnostics::line(std::string_view text) {
  // Refused, the line is dropped: the caller goes on as if it had been written.
  write_whole(fd_, text);
}

void StreamDiagnostics::line(std::string_view text) {
  out_ << text;
  out_.flush();
}

void diagnose(Diagnostics& err, std::string_view message) {
  // A message carries names and text from others (perch names, paths, a peer's SQLite error):
  // made safe here, it reaches neither a terminal nor the log raw, and stays one line.
  const std::string safe = terminal_safe(message);
  std::string text;
  text.reserve(safe.size() + 7);
  text.append("kivo: ").append(safe).push_back('\n');
  err.line(text);
  append_to_log(safe);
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
