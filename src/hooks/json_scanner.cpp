// JsonScanner, a state machine over the bytes of one JSON object.
//
// Divisions:
//   - Bytes as they come: feed, finish, and step (one byte in the current state)
//   - Values: begin_value, containers, scalars and numbers
//   - Strings: UTF-8, escapes and \u code units, and the keys and values kept
//   - Below kMaxDepth: brackets and the ends of strings only
#include "hooks/json_scanner.h"

#include <algorithm>
#include <utility>

#include "sys/utf8.h"

namespace kivo {

namespace {

bool is_plain(char c) {
  // Where char is signed, bytes from 0x80 up are negative, so the cast is what gives these range
  // checks the same meaning on every platform. A byte that is not plain is one string_byte must
  // look at itself: a control byte, a quote, a backslash or part of a multi-byte character.
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::uint32_t kReplacement = 0xFFFD;  // U+FFFD REPLACEMENT CHARACTER

}  // namespace

// keys holds views, not copies, so the characters they point to must outlive the scanner. Result i
// belongs to key i, which is why fields_ is sized from keys_; keys_ has to be declared before
// fields_ for that to work.
JsonScanner::JsonScanner(std::vector<std::string_view> keys, std::size_t max_string_bytes)
    : keys_(std::move(keys)), fields_(keys_.size()), max_string_bytes_(max_string_bytes) {
  for (const auto& key : keys_) max_key_bytes_ = std::max(max_key_bytes_, key.size());
}

// ---- Bytes as they come ----

void JsonScanner::feed(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size && status_ != Status::invalid; ++i) {
    // Most of a large payload is the inside of one string that is not kept: plain ASCII there
    // needs no state change, so it is skipped in a tight loop.
    if ((state_ == State::string && !capture_ && utf8_need_ == 0 && high_surrogate_ == 0) ||
        state_ == State::deep_string) {
      while (i < size && is_plain(data[i])) ++i;
      if (i == size) return;
    } else if (state_ == State::string && utf8_need_ == 0 && high_surrogate_ == 0) {
      // A kept string (a key, session_id) is mostly plain ASCII too: its run is kept at once,
      // as keep would byte by byte, up to the capture's limit.
      const std::size_t start = i;
      while (i < size && is_plain(data[i])) ++i;
      keep_run(data + start, i - start);
      if (i == size) return;
    }
    // The byte that stopped a run is not plain, so it still goes through the state machine.
    step(data[i]);
  }
}

void JsonScanner::finish() {
  // Input that is empty or only whitespace never sets started_, so it stays incomplete instead of
  // turning invalid.
  if (status_ == Status::incomplete && started_) status_ = Status::invalid;
}

const JsonScanner::Field& JsonScanner::field(std::size_t i) const {
  static const Field absent;
  // Fields fill up during the scan, but none is shown before the outer object has closed, so a
  // caller can't act on half an object.
  return status_ == Status::complete ? fields_[i] : absent;
}

void JsonScanner::step(char c) {
  switch (state_) {
    case State::value:
      if (!is_space(c)) begin_value(c);
      return;
    case State::first_key:
      if (is_space(c)) return;
      // An empty object is accepted only here. After a comma the state is key, where `}` fails, so
      // `{"a":1,}` is refused.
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
        state_ = containers_.back() == '{' ? State::key : State::value;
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
      // A literal ends on its own last letter, so unlike a number it needs no further byte to be
      // recognised.
      if (*++literal_ == '\0') end_scalar();
      return;
    case State::number:
      return number_byte(c);
    case State::deep:
    case State::deep_string:
    case State::deep_escape:
      return deep_byte(c);
  }
}

// ---- Values ----

void JsonScanner::begin_value(char c) {
  if (!started_) {
    started_ = true;
    if (c != '{') return fail();  // an object or nothing
  }
  switch (c) {
    case '{':
    case '[':
      if (depth() == kMaxDepth) {
        // The bracket is counted in deep_ and not pushed, so containers_ never grows past
        // kMaxDepth however deeply the input nests.
        deep_ = 1;
        state_ = State::deep;
        return;
      }
      containers_.push_back(c);
      state_ = c == '{' ? State::first_key : State::first_item;
      return;
    case '"':
      return begin_string(Role::value);
    case 't':
      literal_true_ = true;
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

void JsonScanner::close(bool object) {
  if ((containers_.back() == '{') != object) return fail();
  containers_.pop_back();
  // The outermost bracket completes the scan at once, without waiting for finish. Bytes after it
  // are still checked in the trailing state.
  if (depth() == 0) {
    state_ = State::trailing;
    status_ = Status::complete;
    return;
  }
  end_value();
}

// A value other than a string or a container ended; literal_true_ says whether it was `true`.
void JsonScanner::end_scalar() {
  if (in_top_object() && current_ != kNone && literal_true_) {
    // end_string has already set the kind to other when the key was read, so false, null and
    // numbers need no case here.
    fields_[current_].kind = Field::Kind::true_literal;
  }
  // Cleared for nested values too; otherwise a `true` inside an array would mark a later number as
  // true.
  literal_true_ = false;
  end_value();
}

// For `-0.5e+3` the states run minus, zero, dot, fraction, exp, exp_sign, exponent. A number may
// end only in zero, integer, fraction or exponent; the others demand a further byte. A digit after
// a leading zero ends the number, so `01` is not read as one value.
void JsonScanner::number_byte(char c) {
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
  // In `{"a":1}` the `}` both ends the number and closes the object, so it is handled a second
  // time in the new state.
  step(c);
}

// ---- Strings ----

void JsonScanner::begin_string(Role role) {
  role_ = role;
  // end_string may have moved captured_ away, which leaves its content unspecified until this
  // clear.
  captured_.clear();
  overflow_ = false;
  // A value is captured only directly in the top object and under a requested key. Other strings
  // are still checked byte by byte, but keep drops their content.
  capture_ = in_top_object() && (role == Role::key || current_ != kNone);
  capture_limit_ = role == Role::key ? max_key_bytes_ : max_string_bytes_;
  state_ = State::string;
}

void JsonScanner::keep(char c) {
  if (!capture_ || overflow_) return;
  // Exactly capture_limit_ bytes still fit; the next one sets overflow_, and end_string then
  // discards the whole string instead of storing a cut one.
  if (captured_.size() == capture_limit_) {
    overflow_ = true;
    return;
  }
  captured_ += c;
}

void JsonScanner::keep_run(const char* data, std::size_t size) {
  if (size == 0 || !capture_ || overflow_) return;
  // captured_ never exceeds the limit, so this cannot wrap. With a limit of 10 and 7 bytes held, a
  // run of 5 adds 3 and overflows, while a run of 3 just fits.
  const std::size_t room = capture_limit_ - captured_.size();
  captured_.append(data, std::min(size, room));
  if (size > room) overflow_ = true;
}

// Encodes as UTF-8, so escaped and literal characters end up as the same bytes: U+20AC becomes E2
// 82 AC.
void JsonScanner::keep_code_point(std::uint32_t cp) {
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

void JsonScanner::string_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (utf8_need_ > 0) {  // a continuation byte, the first one possibly in a narrower range
    if (c < utf8_low_ || c > utf8_high_) return fail();
    // Only the first continuation byte can have a narrower range, such as A0 to BF after E0, which
    // rules out overlong forms.
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    --utf8_need_;
    return keep(ch);
  }
  if (c == '\\') {
    state_ = State::escape;
    return;
  }
  keep_unpaired_surrogate();
  if (c == '"') return end_string();
  if (c < 0x20) return fail();
  if (c >= 0x80) {
    const auto lead = utf8_lead(c);
    if (!lead) return fail();
    utf8_need_ = lead->continuations;
    utf8_low_ = lead->low;
    utf8_high_ = lead->high;
  }
  keep(ch);
}

void JsonScanner::escape_byte(char c) {
  state_ = State::string;
  if (c == 'u') {
    // A pending high surrogate is left alone here; unicode_digit settles it once all four digits
    // are known.
    state_ = State::unicode;
    hex_digits_ = 0;
    code_unit_ = 0;
    return;
  }
  keep_unpaired_surrogate();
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

void JsonScanner::unicode_digit(char c) {
  const int v = hex_value(c);
  if (v < 0) return fail();
  code_unit_ = code_unit_ * 16 + static_cast<std::uint32_t>(v);
  if (++hex_digits_ < 4) return;
  state_ = State::string;
  if (code_unit_ >= 0xDC00 && code_unit_ <= 0xDFFF && high_surrogate_ != 0) {
    keep_code_point(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (code_unit_ - 0xDC00));
    high_surrogate_ = 0;
    return;
  }
  keep_unpaired_surrogate();
  if (code_unit_ >= 0xD800 && code_unit_ <= 0xDBFF) {
    high_surrogate_ = code_unit_;
  } else if (code_unit_ >= 0xDC00 && code_unit_ <= 0xDFFF) {
    keep_code_point(kReplacement);
  } else {
    keep_code_point(code_unit_);
  }
}

// A first half of a surrogate pair that the next character does not complete.
void JsonScanner::keep_unpaired_surrogate() {
  if (high_surrogate_ == 0) return;
  high_surrogate_ = 0;
  keep_code_point(kReplacement);
}

void JsonScanner::end_string() {
  if (role_ == Role::key) {
    state_ = State::colon;
    if (!in_top_object()) return;
    current_ = kNone;
    // An overflowed key is longer than every requested one and holds only a prefix, which must not
    // be compared: if `session_id` is the longest key, `session_id_x` would be cut down to match
    // it.
    if (!overflow_) {
      const auto it = std::find(keys_.begin(), keys_.end(), captured_);
      if (it != keys_.end()) current_ = static_cast<std::size_t>(it - keys_.begin());
    }
    // A later value replaces an earlier one, even when it is not of a kind kept.
    if (current_ != kNone) fields_[current_] = {Field::Kind::other, {}};
    return;
  }
  // A value over the limit is not stored, so its field keeps the kind other and empty text.
  // capture_ being set guarantees that current_ is a valid index.
  if (capture_ && !overflow_) fields_[current_] = {Field::Kind::string, std::move(captured_)};
  end_value();
}

// ---- Below kMaxDepth ----

void JsonScanner::deep_byte(char c) {
  switch (state_) {
    case State::deep:
      if (c == '"') {
        state_ = State::deep_string;
      } else if (c == '[' || c == '{') {
        ++deep_;
      } else if ((c == ']' || c == '}') && --deep_ == 0) {
        end_value();
      }
      return;
    case State::deep_string:
      if (c == '\\') state_ = State::deep_escape;
      if (c == '"') state_ = State::deep;
      return;
    default:
      state_ = State::deep_string;
      return;
  }
}

}  // namespace kivo
