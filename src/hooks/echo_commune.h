#pragma once

#include <filesystem>
#include <string_view>

#include "announce/environment.h"
#include "perch/perch.h"
#include "sys/diagnostic.h"

namespace kivo {

// For a live perch whose psyche perch `<kivo id>-psyche` is ready, runs `self_exe echo-commune
// <psyche id>` with KIVO_ECHO_COMMUNE=1 (so the child's own hooks stand down) and waits for it.
// Failures are reported on `err`; nothing here ever fails the hook.
void spawn_echo_commune_if_live(const std::filesystem::path& self_exe,
                                const std::filesystem::path& kivohold, const Perch& perch,
                                Diagnostics& err);

// The echo commune itself (`kivo echo-commune <psyche id>`): marks the ready psyche perch
// `psyche_id` in the data home's kivohold as done by creating `.more-done` in it. Returns the
// exit code: 0 when marked, 1 otherwise (reported on `err`).
int run_echo_commune(const Environment& env, std::string_view psyche_id, Diagnostics& err);

inline constexpr const char* kMoreDoneMarker = ".more-done";

}  // namespace kivo
