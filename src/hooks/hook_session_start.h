#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "announce/changelog.h"
#include "announce/environment.h"
#include "hooks/announce_once.h"
#include "sys/diagnostic.h"

namespace kivo {

// The SessionStart hook: the announcement channel of a machine where no perch system runs
// (ZOR_HOME/kivohold absent). Reads the host's payload from `in` to its end; a session start
// whose source is clear or compact (or one kivo does not know) changes nothing and prints
// nothing: the news waits for a new session, startup or resume. When kivo's
// own version is newer than the sentinel's, prints the host's SessionStart output on `out` and
// then advances the sentinel, under the lock hook-idle takes. First install, equal, unusable and
// newer sentinels are handled as hook-idle handles them, with `out` left empty. Where kivohold
// exists it prints nothing and changes nothing: the Stop hook and the spool own the announcement
// there. A session nobody attends (Environment::session_is_attended) gets no announcement unless
// the unattended setting asks for one: the sentinel stays as it is, for the first session a
// person sees. `out` gets exactly one JSON object or nothing; problems go to `err`. Always
// returns 0.
int run_hook_session_start(const Environment& env, std::istream& in, std::ostream& out,
                           Diagnostics& err);
// The same with the payload on the descriptor `stdin_fd`, read as run_hook_idle's is, and the
// output written to the descriptor `stdout_fd` with no stream, so that the hook sets up no C++
// locale. A negative `stdout_fd` (the process has no stdout) makes the output undeliverable.
int run_hook_session_start(const Environment& env, int stdin_fd, int stdout_fd, Diagnostics& err);

// The host puts a hook's context before the model whole only up to 10,000 characters; a longer
// one is saved to a file and the model sees a 2 KB preview. The whole context stays below this,
// with room to spare.
inline constexpr std::size_t kSessionContextBytes = 9000;

// What follows the version block in the model's context, so that the model can act on it with
// its own tools (where $CLAUDE_PLUGIN_ROOT is not set): the changelog's absolute path, and the
// text of the entries announced (above the old version, up to the new one), newest first, as
// many whole entries as fit in `budget` bytes (the newest cut at a line when it alone does not),
// then a line naming `kivo changelog --since OLD` when any is left out. All of it is wrapped in
// <zor-version-changelog-entries>, and the wrapper holds: inside it, the entries' text and the
// path never show a tag of the wrapper or the block (`<zor-version-changelog...`,
// `<changelog_file`, closing or not, in any case); their `<` is written `&lt;`.
std::string announced_entries(const VersionChange& change,
                              const std::filesystem::path& changelog_path,
                              const Changelog& changelog, std::size_t budget);

// The notice the person sees on screen: kivo's version range, then the lines of the new entries,
// newest first, without headings or blank lines (a release's version before its own lines when
// the range has several), at most kNoticeLines of them, then "... and N more", then how to read
// it all: /kivo:changelog inside the host, `kivo changelog --since OLD` at a terminal.
std::string session_notice(const VersionChange& change, const Changelog& changelog);
// The lines of the entries that the notice shows, and how long each may be.
inline constexpr std::size_t kNoticeLines = 6;
inline constexpr std::size_t kNoticeLineBytes = 160;

// The host's SessionStart output for `change`, one JSON object on one line: `context` for the
// model (the session block, render_session_block, then announced_entries) and `notice` on
// screen (the range alone when empty).
std::string session_start_output(const VersionChange& change, std::string_view context,
                                 std::string_view notice = {});

}  // namespace kivo
