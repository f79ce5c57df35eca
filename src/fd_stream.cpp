#include "fd_stream.h"

#include <unistd.h>

#include <cerrno>

namespace kivo {

bool FdOutBuf::drain() {
  const char* at = pbase();
  const char* const end = pptr();
  bool ok = true;
  while (at < end) {
    const ssize_t n = ::write(fd_, at, static_cast<std::size_t>(end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    at += n;
  }
  setp(buffer_, buffer_ + sizeof buffer_);
  return ok;
}

FdOutBuf::int_type FdOutBuf::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int FdOutBuf::sync() { return drain() ? 0 : -1; }

}  // namespace kivo
