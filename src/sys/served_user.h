#pragma once

#include <filesystem>

#include "sys/platform.h"

namespace kivo {

// The user kivo runs for, whose perches count and whose links it follows: the effective user;
// for root, the owner of the data home `home` (`sudo` keeping HOME, a root stop in a user's
// home), since everything kivo reads and makes there is that user's. Root itself when the home
// is root's, missing or cannot be inspected. Cached: a perch scan asks once per perch.
platform::UserId served_user(const std::filesystem::path& home);
// served_user() of the directory that holds `dir`.
platform::UserId served_user_above(const std::filesystem::path& dir);
// The same for the directory named `dir` (platform::utf8_name).
platform::UserId served_user_above_named(std::string_view dir);

}  // namespace kivo
