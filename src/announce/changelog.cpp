// The changelog: reading CHANGELOG.md, finding its release headings in one scan that also passes
// over fenced code blocks, and the lookups an announcement makes.
//   1. Scanning: dates and versions read leniently, the mark scan, fences.
//   2. Headings: the forms of a release heading, the scan that takes them, loading the file.
//   3. Lookups: entries, step counts, dates.
#include "announce/changelog.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

#include "sys/diagnostic.h"
#include "sys/file_io.h"
#include "sys/platform.h"

namespace kivo {
namespace {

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
bool is_date(std::string_view s) {
  if (s.size() < 10 || (s.size() > 10 && !is_blank(s[10]))) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : !is_digit(s[i])) return false;
  }
  int year = number(s.substr(0, 4)), month = number(s.substr(5, 2)), day = number(s.substr(8, 2));
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// MAJOR.MINOR.PATCH at the start of a version, before any '-' or '+'. Lenient about leading
// zeros: SemVer::parse has the last word, this only sorts out what cannot be in range.
std::optional<std::array<std::uint64_t, 3>> core_of(std::string_view version) {
  std::array<std::uint64_t, 3> core{};
  const char* p = version.data();
  const char* end = p + version.size();
  for (std::size_t i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, core[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end && *p != '-' && *p != '+') return std::nullopt;
  return core;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

const char* line_end(const char* p, const char* end) {
  const char* eol =
      static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  return eol ? eol : end;
}

// The first byte at or after `p` that may open a heading or a fence: '#', '`' or '~'. One pass
// over the text finds both, sixteen bytes at a time (GNU vector extensions, which g++ and clang
// lower to SSE2 or NEON); these bytes are rare in prose, so most blocks hold none.
const char* next_mark(const char* p, const char* end) {
  using Block = unsigned char __attribute__((vector_size(16)));
  static_assert(std::endian::native == std::endian::little, "lanes are read from the low end");
  for (; end - p >= 16; p += 16) {
    Block block;
    std::memcpy(&block, p, sizeof block);
    const auto hit = (block == '#') | (block == '`') | (block == '~');  // lanes of 0 or ~0
    std::uint64_t halves[2];
    std::memcpy(halves, &hit, sizeof halves);
    if (halves[0]) return p + std::countr_zero(halves[0]) / 8;
    if (halves[1]) return p + 8 + std::countr_zero(halves[1]) / 8;
  }
  for (; p < end; ++p) {
    if (*p == '#' || *p == '`' || *p == '~') return p;
  }
  return end;
}

// A fence run (``` or ~~~ and longer) that line `p` starts with, after at most three spaces.
struct Run {
  char mark;
  std::size_t length;
  const char* after;  // the first byte past the run
};

std::optional<Run> run_at(const char* p, const char* end) {
  for (int i = 0; i < 3 && p < end && *p == ' '; ++i) ++p;
  if (p == end || (*p != '`' && *p != '~')) return std::nullopt;
  const char* q = p;
  while (q < end && *q == *p) ++q;
  if (q - p < 3) return std::nullopt;
  return Run{*p, static_cast<std::size_t>(q - p), q};
}

// The fence that `line` (a line start) opens, if it opens one.
std::optional<Run> opening_at(const char* line, const char* end) {
  const auto run = run_at(line, end);
  if (!run) return std::nullopt;
  // An info string after backticks holds no backtick: "```x```" is inline code, not a fence.
  const char* eol = line_end(run->after, end);
  if (run->mark == '`' &&
      std::memchr(run->after, '`', static_cast<std::size_t>(eol - run->after)) != nullptr) {
    return std::nullopt;
  }
  return run;
}

const char* skip_blanks_and_cr(const char* p, const char* eol) {
  while (p < eol && (is_blank(*p) || *p == '\r')) ++p;
  return p;
}

// The line after the one that closes the fence `opening`: at least as long a run of the same mark
// and nothing else. `end` when no line closes it.
const char* after_closing(const Run& opening, const char* end) {
  for (const char* line = line_end(opening.after, end); line < end;) {
    ++line;  // past the '\n'
    const char* eol = line_end(line, end);
    if (auto run = run_at(line, end); run && run->mark == opening.mark &&
                                      run->length >= opening.length &&
                                      skip_blanks_and_cr(run->after, eol) == eol) {
      return eol < end ? eol + 1 : end;
    }
    line = eol;
  }
  return end;
}

// A CR that no LF follows (a classic Mac editor's line end) becomes LF, so that the scan and the
// entries know one line end, and CR, LF and CR LF files read alike. Byte for byte in place: no
// offset moves, and a CR LF is left as the file has it.
void lone_crs_to_lfs(std::string& text) {
  for (auto at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
    if (at + 1 == text.size() || text[at + 1] != '\n') text[at] = '\n';
  }
}

}  // namespace

// A release heading as people and release tools write it: `## ` and then the version, bare
// (`1.2.3`), in brackets (`[1.2.3]`) or as a link (`[1.2.3](url)`), with or without a leading
// `v`, optionally followed by a date: ` - YYYY-MM-DD` or ` (YYYY-MM-DD)`. `[Unreleased]` and
// other words are no version. Spans count from `base`.
std::optional<Changelog::Heading> Changelog::parse_heading(std::string_view line,
                                                           const char* base) {
  if (!line.starts_with("##") || line.size() < 3 || !is_blank(line[2])) return std::nullopt;
  line = skip_blanks(line.substr(2));
  std::string_view version, rest;
  if (line.starts_with('[')) {
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    version = line.substr(1, close - 1);
    rest = line.substr(close + 1);
    // A link target, `(url)`, holds no blank; anything else after the brackets is no date.
    if (const auto target_end = rest.find_first_of(") \t");
        rest.starts_with('(') && target_end != std::string_view::npos && rest[target_end] == ')') {
      rest.remove_prefix(target_end + 1);
    }
  } else {
    const auto blank = line.find_first_of(" \t");
    version = line.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank);
  }
  if (version.starts_with('v') || version.starts_with('V')) version.remove_prefix(1);
  auto core = core_of(version);
  if (!core || version.size() > SemVer::kMaxLength) return std::nullopt;  // no semantic version

  Heading heading{*core, static_cast<std::uint32_t>(version.data() - base), kNoDate,
                  static_cast<std::uint16_t>(version.size())};
  rest = skip_blanks(rest);
  std::string_view date;
  if (rest.starts_with('-')) {
    date = skip_blanks(rest.substr(1));
  } else if (rest.starts_with('(') && rest.size() >= 12 && rest[11] == ')') {
    date = rest.substr(1, 10);
  }
  if (is_date(date)) heading.date_pos = static_cast<std::uint32_t>(date.data() - base);
  return heading;
}

std::optional<std::string> Changelog::date_of(const Heading& h) const {
  if (h.date_pos == kNoDate) return std::nullopt;
  return std::string(text_, h.date_pos, 10);
}

Changelog Changelog::parse(std::string_view text) { return take(std::string(text)); }

Changelog Changelog::take(std::string text) {
  Changelog log;
  log.text_ = std::move(text);
  lone_crs_to_lfs(log.text_);
  const char* const text_begin = log.text_.data();
  // Offsets are 32 bits: load reads at most 64 MiB.
  const char* const end = text_begin + std::min<std::size_t>(log.text_.size(), UINT32_MAX);
  // An editor's byte-order mark must not hide a heading on the first line.
  const char* const begin =
      std::string_view(text_begin, static_cast<std::size_t>(end - text_begin)).starts_with(kBom)
          ? text_begin + kBom.size()
          : text_begin;
  // Headings and fences both start a line with a mark byte, so one scan from mark to mark finds
  // them: a fence's lines are passed over whole, so no '#' line of a code sample is a release.
  const auto at_line_start = [&](const char* p) { return p == begin || p[-1] == '\n'; };
  for (const char* p = begin; (p = next_mark(p, end)) < end;) {
    if (*p == '#') {
      if (!at_line_start(p)) {
        ++p;
        continue;
      }
      const char* eol = line_end(p, end);
      std::string_view line(p, static_cast<std::size_t>(eol - p));
      while (!line.empty() && (line.back() == '\r' || is_blank(line.back()))) line.remove_suffix(1);
      if (auto heading = parse_heading(line, text_begin)) log.headings_.push_back(*heading);
      p = eol;
      continue;
    }
    const char* line = p;  // a fence may be indented by up to three spaces
    while (line > begin && line[-1] == ' ' && p - line < 3) --line;
    if (at_line_start(line)) {
      if (const auto fence = opening_at(line, end)) {
        p = after_closing(*fence, end);
        continue;
      }
    }
    const char mark = *p;
    while (p < end && *p == mark) ++p;
  }
  return log;
}

std::optional<Changelog> Changelog::read(const std::filesystem::path& path, Diagnostics* err,
                                         std::string_view missing_then,
                                         std::string_view failed_then) {
  // Sized from the file's length: one allocation and one read however long the changelog is.
  FileRead read = read_file(path, kMaxChangelogBytes);
  switch (read.status) {
    case FileRead::Status::ok:
      return take(std::move(read.data));
    case FileRead::Status::missing:
      if (err) diagnose(*err, "no changelog at " + path.string() + std::string(missing_then));
      break;
    case FileRead::Status::too_large:
      if (err) {
        diagnose(*err, "changelog " + path.string() + " is larger than 64 MiB; not reading it");
      }
      break;
    case FileRead::Status::failed:
      if (err) diagnose(*err, read.describe(path) + std::string(failed_then));
      break;
  }
  return std::nullopt;
}

Changelog Changelog::load(const std::optional<std::filesystem::path>& plugin_root,
                          Diagnostics& err) {
  if (!plugin_root) {
    diagnose(err, "CLAUDE_PLUGIN_ROOT is not set; announcing the update without its changelog");
    return {};
  }
  return read(*plugin_root / kChangelogFile, &err, "; announcing the update without it",
              "; announcing the update without the changelog")
      .value_or(Changelog{});
}

template <typename Visit>
void Changelog::for_each_in_reach(const SemVer& low, const SemVer& high, Visit visit) const {
  const auto low_core = core_of(low.text()), high_core = core_of(high.text());
  for (const Heading& h : headings_) {
    if (h.core < *low_core || h.core > *high_core) continue;
    if (auto version = SemVer::parse(version_of(h))) visit(h, std::move(*version));
  }
}

std::vector<ChangelogEntry> Changelog::entries() const {
  const std::string_view text(text_);
  auto line_start = [&](const Heading& h) {
    const auto eol = text.rfind('\n', h.version_pos);
    return eol == std::string_view::npos ? 0 : eol + 1;
  };
  std::vector<ChangelogEntry> entries;
  for (std::size_t i = 0; i < headings_.size(); ++i) {
    const Heading& h = headings_[i];
    auto version = SemVer::parse(version_of(h));
    if (!version) continue;
    const std::size_t begin = line_start(h);
    std::size_t end = i + 1 < headings_.size() ? line_start(headings_[i + 1]) : text.size();
    while (end > begin &&
           (text[end - 1] == '\n' || text[end - 1] == '\r' || is_blank(text[end - 1]))) {
      --end;
    }
    entries.push_back(
        {std::move(*version), date_of(h), std::string(text.substr(begin, end - begin))});
  }
  return entries;
}

std::vector<ChangelogEntry> Changelog::entries_between(const std::optional<SemVer>& after,
                                                       const SemVer& upto) const {
  std::vector<ChangelogEntry> between;
  for (auto& entry : entries()) {
    if (entry.version <= upto && (!after || entry.version > *after)) {
      between.push_back(std::move(entry));
    }
  }
  std::stable_sort(between.begin(), between.end(),
                   [](const auto& a, const auto& b) { return a.version > b.version; });
  between.erase(std::unique(between.begin(), between.end(),
                            [](const auto& a, const auto& b) { return a.version == b.version; }),
                between.end());
  return between;
}

int Changelog::step_count(const SemVer& from, const SemVer& to) const {
  std::vector<SemVer> between;
  for_each_in_reach(from, to, [&](const Heading&, SemVer version) {
    if (version > from && version <= to) between.push_back(std::move(version));
  });
  std::sort(between.begin(), between.end());
  auto unique_end = std::unique(between.begin(), between.end());
  return std::max<int>(1, static_cast<int>(unique_end - between.begin()));
}

std::optional<std::string> Changelog::date_of(const SemVer& version) const {
  std::optional<std::string> date;
  for_each_in_reach(version, version, [&](const Heading& h, const SemVer& candidate) {
    if (!date && candidate == version) date = date_of(h);
  });
  return date;
}

}  // namespace kivo
