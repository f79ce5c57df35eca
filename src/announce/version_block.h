#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "announce/changelog.h"
#include "announce/semver.h"
#include "sys/diagnostic.h"

namespace kivo {

// The body of a version-change message: the <zor-version-changelog> block that tells the
// assistant the plugin moved from `old_version` to `new_version` and how to offer the changelog.
// Only validated versions and dates reach the text; the changelog path stays written as
// $CLAUDE_PLUGIN_ROOT so the assistant resolves it, not kivo.
std::string render_version_block(const SemVer& old_version, const SemVer& new_version,
                                 const Changelog& changelog);

// The same fields for the model's context at a session start, where the user has seen the news
// on screen already: the facts, and no request to interrupt what the user came to do.
std::string render_session_block(const SemVer& old_version, const SemVer& new_version,
                                 const Changelog& changelog);

// The version block that hook-idle enqueues into a perch's spool: the changelog is loaded from
// `plugin_root` (problems go to `err`, and the block is still produced) and rendered into the
// block.
std::string version_change_body(const SemVer& old_version, const SemVer& new_version,
                                const std::optional<std::filesystem::path>& plugin_root,
                                Diagnostics& err);

}  // namespace kivo
