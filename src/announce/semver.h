#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// A semantic version (MAJOR.MINOR.PATCH[-PRE][+BUILD]) that passed validation. Only values of
// this type are ever written into a sentinel or a message body.
class SemVer {
 public:
  // Versions longer than this are refused: every source of a version is outside input.
  static constexpr std::size_t kMaxLength = 256;

  // The value for `text`, or nullopt when it is not a semantic version: no leading `v`, no
  // leading zeros in numeric parts, no surrounding white space.
  static std::optional<SemVer> parse(std::string_view text);
  // A version as a person types it on a command line: what parse takes, or the same after one
  // `v` or `V`, as tags and changelog headings write it (v1.2.3 is 1.2.3). Every command that
  // takes a version reads it with this, so that none takes what another refuses.
  static std::optional<SemVer> parse_argument(std::string_view text);

  const std::string& text() const { return text_; }
  // MAJOR, MINOR and PATCH; a pre-release shares the core of the release it leads to.
  std::array<std::uint64_t, 3> core() const { return {major_, minor_, patch_}; }

  // Precedence: build metadata is ignored, so 1.0.0+a == 1.0.0+b.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

 private:
  SemVer() = default;

  std::string text_;
  std::uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::vector<std::string> pre_release_;
};

}  // namespace kivo
