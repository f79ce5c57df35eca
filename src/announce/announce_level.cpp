#include "announce/announce_level.h"

namespace kivo {

std::optional<AnnounceLevel> parse_announce_level(std::string_view text) {
  if (text == "patch") return AnnounceLevel::patch;
  if (text == "minor") return AnnounceLevel::minor;
  if (text == "major") return AnnounceLevel::major;
  return std::nullopt;
}

const char* announce_level_name(AnnounceLevel level) {
  switch (level) {
    case AnnounceLevel::patch:
      return "patch";
    case AnnounceLevel::minor:
      return "minor";
    case AnnounceLevel::major:
      return "major";
  }
  return "patch";
}

}  // namespace kivo
