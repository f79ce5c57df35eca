#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Checks a JSON text that must be an object, byte by byte as it streams past, and keeps only the
// last value of a few top-level keys named up front; everything else is checked and dropped.
//
// It exists because the host's hook payload carries the turn's last reply, which can run to a
// gigabyte: a whole-document parse holds it all, and even nlohmann's SAX interface keeps each
// string whole in its lexer before handing it on. Here memory stays flat whatever the size of
// the values not kept, and whatever their depth. The grammar is JSON's (RFC 8259), strings
// checked as UTF-8. A \u escape of half a surrogate pair with no other half, which the grammar
// allows and a Node host writes when it cuts a string mid pair, reads as U+FFFD.
//
// Only the nesting is remembered, one byte a level, up to kMaxDepth levels. Nothing kept lives
// that deep, so deeper the scanner only matches brackets and finds the ends of strings until the
// nesting climbs back: a payload of a billion `[` costs no more memory than a flat one, and the
// grammar goes unchecked that deep.
class JsonScanner {
 public:
  enum class Status { incomplete, complete, invalid };
  static constexpr std::size_t kMaxDepth = 4096;

  // The last value of one kept key.
  struct Field {
    enum class Kind {
      absent,        // the key did not come
      string,        // a string no longer than the scanner's limit, decoded into `text`
      true_literal,  // `true`
      other,         // any other value, or a string over the limit
    };
    Kind kind = Kind::absent;
    std::string text;
  };

  // Keeps the top-level keys `keys`, strings among their values up to `max_string_bytes`. The
  // keys' text is not copied: it must outlive the scanner (literals do).
  JsonScanner(std::vector<std::string_view> keys, std::size_t max_string_bytes);

  void feed(const char* data, std::size_t size);
  // At the end of the input: a value cut off is invalid; no input, or white space only, stays
  // incomplete and not started.
  void finish();
  Status status() const { return status_; }
  // Whether anything but white space has come.
  bool started() const { return started_; }
  // The value of keys[i] as given to the constructor; absent unless the object is complete.
  const Field& field(std::size_t i) const;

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
    deep,         // below kMaxDepth, outside strings; see deep_
    deep_string,  // below kMaxDepth, inside a string
    deep_escape,  // below kMaxDepth, after a backslash in a string
  };
  enum class Number { minus, zero, integer, dot, fraction, exp, exp_sign, exponent };
  enum class Role { key, value };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void fail() { status_ = Status::invalid; }
  std::size_t depth() const { return containers_.size(); }
  bool in_top_object() const { return depth() == 1; }  // the top level is always an object

  void step(char c);
  void begin_value(char c);
  void close(bool object);
  void end_scalar();
  void end_value() { state_ = State::after_value; }
  void number_byte(char c);
  void begin_string(Role role);
  void keep(char c);
  void keep_run(const char* data, std::size_t size);  // keep, for each of `size` plain bytes
  void keep_code_point(std::uint32_t cp);
  void string_byte(char c);
  void escape_byte(char c);
  void unicode_digit(char c);
  void end_string();
  void keep_unpaired_surrogate();
  void deep_byte(char c);

  std::vector<std::string_view> keys_;
  std::vector<Field> fields_;
  std::size_t max_key_bytes_ = 0;  // longer keys are none of ours
  std::size_t max_string_bytes_;

  Status status_ = Status::incomplete;
  State state_ = State::value;
  bool started_ = false;
  // The opening bracket of each open level: a string, whose own buffer holds a payload's few.
  std::string containers_;
  std::uint64_t deep_ = 0;       // how many levels below kMaxDepth are open
  std::size_t current_ = kNone;  // the kept key whose value is due or being read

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
  bool literal_true_ = false;
  Number number_ = Number::zero;
};

}  // namespace kivo
