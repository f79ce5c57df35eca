#include "payload.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "diagnostic.h"

namespace kivo {

namespace {

using json = nlohmann::json;

// Follows the document's nesting and keeps the top-level fields of StopPayload. A repeated key
// ends with its last value, as a whole-document parse would.
class TopLevelFields : public nlohmann::json_sax<json> {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool value) override {
    if (at_top() && key_ == "stop_hook_active") payload_.stop_hook_active = value;
    return scalar();
  }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (at_top() && key_ == "session_id") payload_.session_id = std::move(value);
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& key) override {
    if (depth_ == 1) {
      key_ = std::move(key);
      // A later value replaces an earlier one, even when it is not of the kind kept.
      if (key_ == "session_id") payload_.session_id.clear();
      if (key_ == "stop_hook_active") payload_.stop_hook_active = false;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool is_object() const { return top_is_object_; }
  StopPayload take() { return std::move(payload_); }

 private:
  bool at_top() const { return depth_ == 1 && top_is_object_; }
  bool scalar() {
    seen_value_ = true;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !seen_value_) top_is_object_ = object;
    seen_value_ = true;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  StopPayload payload_;
  std::string key_;
  std::int64_t depth_ = 0;
  bool top_is_object_ = false;
  bool seen_value_ = false;
};

}  // namespace

StopPayload read_stop_payload(std::istream& in, std::ostream& err) {
  // No input, or only white space, is a payload with nothing in it, not a mistake.
  if ((in >> std::ws).peek() == std::istream::traits_type::eof()) return {};
  TopLevelFields fields;
  if (json::sax_parse(in, &fields, json::input_format_t::json, /*strict=*/true) &&
      fields.is_object()) {
    return fields.take();
  }
  diagnose(err, "hook payload is not a JSON object; ignoring it");
  // Drain what is left, so that the host never writes into a closed pipe.
  in.clear();
  in.ignore(std::numeric_limits<std::streamsize>::max());
  return {};
}

}  // namespace kivo
