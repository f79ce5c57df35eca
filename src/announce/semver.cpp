#include "announce/semver.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace kivo {
namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_leading_zero(std::string_view digits) { return digits.size() > 1 && digits[0] == '0'; }

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; pre-release numbers may not have
// leading zeros, build metadata numbers may.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> ids;
  while (true) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    if (pre_release && all_digits(id) && has_leading_zero(id)) return std::nullopt;
    ids.emplace_back(id);
    if (dot == std::string_view::npos) return ids;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers have no leading zeros, so comparing by length then bytes is numeric
// order without any overflow.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxLength) return std::nullopt;
  SemVer v;

  // MAJOR.MINOR.PATCH in one pass, digit by digit: a release's version is nothing more, and a
  // quiet stop parses two.
  std::size_t at = 0;
  std::uint64_t* parts[] = {&v.major_, &v.minor_, &v.patch_};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    std::uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      const auto digit = static_cast<std::uint64_t>(text[at] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return std::nullopt;  // overflow
      }
      value = value * 10 + digit;
    }
    if (at == start || has_leading_zero(text.substr(start, at - start))) return std::nullopt;
    *parts[i] = value;
  }

  // Then -PRE up to the first +, and +BUILD after it.
  const std::string_view rest = text.substr(at);
  if (!rest.empty() && rest[0] != '-' && rest[0] != '+') return std::nullopt;
  const auto plus = rest.find('+');
  if (rest.starts_with('-')) {
    auto pre =
        parse_identifiers(rest.substr(1, plus == std::string_view::npos ? plus : plus - 1), true);
    if (!pre) return std::nullopt;
    v.pre_release_ = std::move(*pre);
  }
  if (plus != std::string_view::npos && !parse_identifiers(rest.substr(plus + 1), false)) {
    return std::nullopt;
  }
  v.text_.assign(text);
  return v;
}

std::optional<SemVer> SemVer::parse_argument(std::string_view text) {
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  return parse(text);
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major_, a.minor_, a.patch_) <=> std::tie(b.major_, b.minor_, b.patch_);
      c != 0) {
    return c;
  }
  // A release ranks above all of its pre-releases.
  if (a.pre_release_.empty() || b.pre_release_.empty()) {
    return b.pre_release_.size() == a.pre_release_.size() ? std::strong_ordering::equal
           : a.pre_release_.empty()                       ? std::strong_ordering::greater
                                                          : std::strong_ordering::less;
  }
  std::size_t n = std::min(a.pre_release_.size(), b.pre_release_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release_[i], b.pre_release_[i]); c != 0) return c;
  }
  return a.pre_release_.size() <=> b.pre_release_.size();
}

}  // namespace kivo
