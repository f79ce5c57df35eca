#pragma once

#include <ostream>
#include <streambuf>

namespace kivo {

// An output stream on a file descriptor. The Stop hook writes its diagnostics through it rather
// than std::cerr, which comes with <iostream>, whose static initialiser constructs all eight
// standard streams before main in every process.

class FdOutBuf : public std::streambuf {
 public:
  explicit FdOutBuf(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  // Writes out what is buffered; false when the descriptor refused it (it is dropped then).
  bool drain();

  int fd_;
  char buffer_[1024];
};

// Flushed when it ends. A write that fails sets badbit and is otherwise ignored: a diagnostic
// that cannot be written must not change what the command does.
class FdOStream : public std::ostream {
 public:
  explicit FdOStream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }
  FdOStream(const FdOStream&) = delete;
  FdOStream& operator=(const FdOStream&) = delete;
  ~FdOStream() override { flush(); }

 private:
  FdOutBuf buf_;
};

}  // namespace kivo
