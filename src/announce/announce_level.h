#pragma once

#include <optional>
#include <string_view>

namespace kivo {

// How big a release must be to be announced: `minor` stays quiet about patch releases, `major`
// about minor ones as well.
enum class AnnounceLevel { patch, minor, major };

// "patch", "minor" or "major", exactly; nullopt for anything else.
std::optional<AnnounceLevel> parse_announce_level(std::string_view text);
const char* announce_level_name(AnnounceLevel level);

}  // namespace kivo
