#include "changelog.h"

#include <algorithm>
#include <system_error>

#include "diagnostic.h"
#include "file_io.h"

namespace kivo {
namespace {

constexpr std::size_t kMaxChangelogBytes = 64 * 1024 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// `s` starts with a real calendar date YYYY-MM-DD followed by nothing or a blank.
std::optional<std::string> leading_date(std::string_view s) {
  if (s.size() < 10 || (s.size() > 10 && !is_blank(s[10]))) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : !is_digit(s[i])) return std::nullopt;
  }
  int year = number(s.substr(0, 4)), month = number(s.substr(5, 2)), day = number(s.substr(8, 2));
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > days) return std::nullopt;
  return std::string(s.substr(0, 10));
}

// `## [X]`, optionally followed by ` - YYYY-MM-DD`.
std::optional<ChangelogEntry> parse_heading(std::string_view line) {
  if (!line.starts_with("##") || line.size() < 3 || !is_blank(line[2])) return std::nullopt;
  line = skip_blanks(line.substr(2));
  if (!line.starts_with('[')) return std::nullopt;
  auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  auto version = SemVer::parse(line.substr(1, close - 1));
  if (!version) return std::nullopt;

  ChangelogEntry entry{std::move(*version), std::nullopt};
  std::string_view rest = skip_blanks(line.substr(close + 1));
  if (rest.starts_with('-')) entry.date = leading_date(skip_blanks(rest.substr(1)));
  return entry;
}

}  // namespace

Changelog Changelog::parse(std::string_view text) {
  Changelog log;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || is_blank(line.back()))) line.remove_suffix(1);
    if (auto entry = parse_heading(line)) log.entries_.push_back(std::move(*entry));
  }
  return log;
}

Changelog Changelog::load(const std::optional<std::filesystem::path>& plugin_root,
                          std::ostream& err) {
  if (!plugin_root) {
    diagnose(err, "CLAUDE_PLUGIN_ROOT is not set; announcing the update without its changelog");
    return {};
  }
  auto path = *plugin_root / "CHANGELOG.md";
  try {
    auto read = read_file_bounded(path, kMaxChangelogBytes);
    if (!read) {
      diagnose(err, "no changelog at " + path.string() + "; announcing the update without it");
      return {};
    }
    if (read->too_large) {
      diagnose(err, "changelog " + path.string() + " is larger than 64 MiB; not reading it");
      return {};
    }
    return parse(read->data);
  } catch (const std::system_error& e) {
    diagnose(err, std::string(e.what()) + "; announcing the update without the changelog");
    return {};
  }
}

int Changelog::step_count(const SemVer& from, const SemVer& to) const {
  std::vector<const SemVer*> between;
  for (const auto& e : entries_) {
    if (e.version > from && e.version <= to) between.push_back(&e.version);
  }
  std::sort(between.begin(), between.end(), [](auto* a, auto* b) { return *a < *b; });
  auto unique_end =
      std::unique(between.begin(), between.end(), [](auto* a, auto* b) { return *a == *b; });
  return std::max<int>(1, static_cast<int>(unique_end - between.begin()));
}

std::optional<std::string> Changelog::date_of(const SemVer& version) const {
  for (const auto& e : entries_) {
    if (e.version == version && e.date) return e.date;
  }
  return std::nullopt;
}

}  // namespace kivo
