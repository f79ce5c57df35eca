#include "hooks/hook_payload.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sys/diagnostic.h"

namespace kivo {

namespace {

using Clock = std::chrono::steady_clock;

// Checks a JSON text byte by byte as it streams past and keeps only the top-level fields of
// HookPayload, so memory stays flat whatever the size of the other values (the host's payload
// carries the turn's last reply). The grammar is JSON's (RFC 8259), strings checked as UTF-8;
// only the nesting is remembered, one bit a level. A repeated key ends with its last value.
class PayloadScanner {
 public:
  enum class Status { incomplete, complete, invalid };

  void feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && status_ != Status::invalid; ++i) {
      // Most of a large payload is the inside of one string that is not kept: plain ASCII
      // there needs no state change, so it is skipped in a tight loop.
      if (state_ == State::string && !capture_ && utf8_need_ == 0 && high_surrogate_ == 0) {
        while (i < size && is_plain(data[i])) ++i;
        if (i == size) return;
      }
      step(data[i]);
    }
  }
  // At the end of the input: a value cut off is invalid; no input, or white space only, is the
  // empty payload.
  void finish() {
    if (status_ == Status::incomplete && started_) status_ = Status::invalid;
  }
  Status status() const { return status_; }
  bool started() const { return started_; }
  HookPayload take() { return std::move(payload_); }

 private:
  enum class State {
    value,        // a value is due
    first_key,    // after '{': a key or '}'
    key,          // after ',' in an object
    colon,        // after a key
    first_item,   // after '[': a value or ']'
    after_value,  // ',' or the end of the container
    trailing,     // after the top-level object: white space only
    string,       // inside a string
    escape,       // after a backslash in a string
    unicode,      // in the four hex digits of \u
    literal,      // inside true, false or null
    number,       // inside a number; see number_
  };
  enum class Number { minus, zero, integer, dot, fraction, exp, exp_sign, exponent };
  enum class Role { key, value };

  static constexpr std::size_t kMaxKeyBytes = 32;             // longer keys are none of ours
  static constexpr std::size_t kMaxSessionBytes = 64 * 1024;  // no real session id comes close

  static bool is_plain(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
  }
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void fail() { status_ = Status::invalid; }
  std::size_t depth() const { return containers_.size(); }
  bool in_top_object() const { return depth() == 1; }  // the top level is always an object

  void step(char c) {
    switch (state_) {
      case State::value:
        if (!is_space(c)) begin_value(c);
        return;
      case State::first_key:
        if (is_space(c)) return;
        if (c == '}') return close(true);
        [[fallthrough]];
      case State::key:
        if (is_space(c)) return;
        if (c != '"') return fail();
        return begin_string(Role::key);
      case State::colon:
        if (is_space(c)) return;
        if (c != ':') return fail();
        state_ = State::value;
        return;
      case State::first_item:
        if (is_space(c)) return;
        if (c == ']') return close(false);
        return begin_value(c);
      case State::after_value:
        if (is_space(c)) return;
        if (c == ',') {
          state_ = containers_.back() ? State::key : State::value;
          return;
        }
        if (c == '}' || c == ']') return close(c == '}');
        return fail();
      case State::trailing:
        if (!is_space(c)) fail();
        return;
      case State::string:
        return string_byte(c);
      case State::escape:
        return escape_byte(c);
      case State::unicode:
        return unicode_digit(c);
      case State::literal:
        if (c != *literal_) return fail();
        if (*++literal_ == '\0') end_scalar();
        return;
      case State::number:
        return number_byte(c);
    }
  }

  void begin_value(char c) {
    if (!started_) {
      started_ = true;
      if (c != '{') return fail();  // the payload is an object or nothing
    }
    switch (c) {
      case '{':
      case '[':
        containers_.push_back(c == '{');
        state_ = c == '{' ? State::first_key : State::first_item;
        return;
      case '"':
        return begin_string(Role::value);
      case 't':
        literal_value_ = true;
        literal_ = "rue";
        state_ = State::literal;
        return;
      case 'f':
        literal_ = "alse";
        state_ = State::literal;
        return;
      case 'n':
        literal_ = "ull";
        state_ = State::literal;
        return;
      case '-':
        number_ = Number::minus;
        state_ = State::number;
        return;
      default:
        if (!is_digit(c)) return fail();
        number_ = c == '0' ? Number::zero : Number::integer;
        state_ = State::number;
        return;
    }
  }

  void close(bool object) {
    if (containers_.back() != object) return fail();
    containers_.pop_back();
    if (depth() == 0) {
      state_ = State::trailing;
      status_ = Status::complete;
      return;
    }
    end_value();
  }

  // A value other than a string ended; literal_value_ says whether it was `true`.
  void end_scalar() {
    if (in_top_object() && key_ == "stop_hook_active") payload_.stop_hook_active = literal_value_;
    literal_value_ = false;
    end_value();
  }

  void end_value() { state_ = State::after_value; }

  void number_byte(char c) {
    switch (number_) {
      case Number::minus:
        if (!is_digit(c)) return fail();
        number_ = c == '0' ? Number::zero : Number::integer;
        return;
      case Number::zero:
      case Number::integer:
        if (is_digit(c) && number_ == Number::integer) return;
        if (c == '.') {
          number_ = Number::dot;
          return;
        }
        if (c == 'e' || c == 'E') {
          number_ = Number::exp;
          return;
        }
        break;
      case Number::dot:
        if (!is_digit(c)) return fail();
        number_ = Number::fraction;
        return;
      case Number::fraction:
        if (is_digit(c)) return;
        if (c == 'e' || c == 'E') {
          number_ = Number::exp;
          return;
        }
        break;
      case Number::exp:
        if (c == '+' || c == '-') {
          number_ = Number::exp_sign;
          return;
        }
        [[fallthrough]];
      case Number::exp_sign:
        if (!is_digit(c)) return fail();
        number_ = Number::exponent;
        return;
      case Number::exponent:
        if (is_digit(c)) return;
        break;
    }
    // The number ended one byte ago; this byte belongs to what follows.
    end_scalar();
    step(c);
  }

  void begin_string(Role role) {
    role_ = role;
    captured_.clear();
    overflow_ = false;
    capture_ = in_top_object() && (role == Role::key || key_ == "session_id");
    capture_limit_ = role == Role::key ? kMaxKeyBytes : kMaxSessionBytes;
    state_ = State::string;
  }

  void keep(char c) {
    if (!capture_ || overflow_) return;
    if (captured_.size() == capture_limit_) {
      overflow_ = true;
      return;
    }
    captured_ += c;
  }

  void keep_code_point(std::uint32_t cp) {
    if (cp < 0x80) {
      keep(static_cast<char>(cp));
    } else if (cp < 0x800) {
      keep(static_cast<char>(0xC0 | (cp >> 6)));
      keep(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      keep(static_cast<char>(0xE0 | (cp >> 12)));
      keep(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      keep(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      keep(static_cast<char>(0xF0 | (cp >> 18)));
      keep(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      keep(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      keep(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  void string_byte(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (utf8_need_ > 0) {  // a continuation byte, the first one possibly in a narrower range
      if (c < utf8_low_ || c > utf8_high_) return fail();
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      --utf8_need_;
      return keep(ch);
    }
    if (c == '\\') {
      state_ = State::escape;
      return;
    }
    if (high_surrogate_ != 0) return fail();  // \uD8xx must be followed by \uDCxx
    if (c == '"') return end_string();
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        utf8_need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        utf8_need_ = 2;
        if (c == 0xE0) utf8_low_ = 0xA0;
        if (c == 0xED) utf8_high_ = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        utf8_need_ = 3;
        if (c == 0xF0) utf8_low_ = 0x90;
        if (c == 0xF4) utf8_high_ = 0x8F;
      } else {
        return fail();
      }
    }
    keep(ch);
  }

  void escape_byte(char c) {
    state_ = State::string;
    if (c == 'u') {
      state_ = State::unicode;
      hex_digits_ = 0;
      code_unit_ = 0;
      return;
    }
    if (high_surrogate_ != 0) return fail();
    switch (c) {
      case '"':
      case '\\':
      case '/':
        return keep(c);
      case 'b':
        return keep('\b');
      case 'f':
        return keep('\f');
      case 'n':
        return keep('\n');
      case 'r':
        return keep('\r');
      case 't':
        return keep('\t');
      default:
        return fail();
    }
  }

  void unicode_digit(char c) {
    const int v = hex_value(c);
    if (v < 0) return fail();
    code_unit_ = code_unit_ * 16 + static_cast<std::uint32_t>(v);
    if (++hex_digits_ < 4) return;
    state_ = State::string;
    if (code_unit_ >= 0xD800 && code_unit_ <= 0xDBFF) {
      if (high_surrogate_ != 0) return fail();
      high_surrogate_ = code_unit_;
      return;
    }
    if (code_unit_ >= 0xDC00 && code_unit_ <= 0xDFFF) {
      if (high_surrogate_ == 0) return fail();
      keep_code_point(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (code_unit_ - 0xDC00));
      high_surrogate_ = 0;
      return;
    }
    if (high_surrogate_ != 0) return fail();
    keep_code_point(code_unit_);
  }

  void end_string() {
    if (role_ == Role::key) {
      state_ = State::colon;
      if (!in_top_object()) return;
      key_ = overflow_ ? std::string() : std::move(captured_);
      // A later value replaces an earlier one, even when it is not of the kind kept.
      if (key_ == "session_id") payload_.session_id.clear();
      if (key_ == "stop_hook_active") payload_.stop_hook_active = false;
      return;
    }
    if (capture_ && !overflow_) payload_.session_id = std::move(captured_);
    end_value();
  }

  Status status_ = Status::incomplete;
  State state_ = State::value;
  bool started_ = false;
  std::vector<bool> containers_;  // true: object
  HookPayload payload_;
  std::string key_;  // the current top-level key, when short enough to be one of ours

  // The string being read.
  Role role_ = Role::value;
  bool capture_ = false;
  bool overflow_ = false;
  std::size_t capture_limit_ = 0;
  std::string captured_;
  int utf8_need_ = 0;
  unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;
  int hex_digits_ = 0;
  std::uint32_t code_unit_ = 0;
  std::uint32_t high_surrogate_ = 0;

  const char* literal_ = "";
  bool literal_value_ = false;
  Number number_ = Number::zero;
};

HookPayload conclude(PayloadScanner& scanner, Diagnostics& err) {
  scanner.finish();
  if (scanner.status() == PayloadScanner::Status::complete) return scanner.take();
  if (scanner.status() == PayloadScanner::Status::invalid) {
    diagnose(err, "hook payload is not a JSON object; ignoring it");
  }
  return {};
}

}  // namespace

HookPayload read_hook_payload(std::istream& in, Diagnostics& err) {
  PayloadScanner scanner;
  char buf[64 * 1024];
  // Read to the end even past a verdict, so that the host never writes into a closed pipe.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    scanner.feed(buf, static_cast<std::size_t>(in.gcount()));
  }
  return conclude(scanner, err);
}

HookPayload read_hook_payload(int fd, Diagnostics& err, const PayloadWaits& waits,
                              std::string_view command) {
  if (::isatty(fd)) {
    diagnose(err, std::string(command) +
                      " reads the host's JSON payload on standard input, not from a terminal; "
                      "going on without one");
    return {};
  }
  PayloadScanner scanner;
  char buf[64 * 1024];
  auto last_data = Clock::now();
  while (true) {
    // Until the payload is settled (a whole object, or clearly no JSON object) the host may still
    // be writing; after that only a short grace, renewed while data keeps coming, so that a host
    // that keeps the pipe open is not waited for and one still writing never meets EPIPE.
    const bool settled = scanner.status() != PayloadScanner::Status::incomplete;
    const auto patience = settled ? waits.grace : waits.idle;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(last_data + patience - Clock::now());
    if (left.count() <= 0) {
      if (!settled) {
        diagnose(err, std::string(scanner.started() ? "hook payload still incomplete"
                                                    : "no hook payload") +
                          " after " + std::to_string(waits.idle.count()) +
                          " ms without input; going on without one");
        return {};
      }
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      diagnose(err, "cannot wait for the hook payload: " + std::string(std::strerror(errno)));
      break;
    }
    if (ready == 0) continue;  // the deadline is checked above
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      diagnose(err, "cannot read the hook payload: " + std::string(std::strerror(errno)));
      break;
    }
    if (n == 0) break;  // end of input
    scanner.feed(buf, static_cast<std::size_t>(n));
    last_data = Clock::now();
  }
  return conclude(scanner, err);
}

}  // namespace kivo
