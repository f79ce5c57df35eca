#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "announce/environment.h"
#include "perch/perch.h"
#include "sys/diagnostic.h"

namespace kivo {

// The longest a stop waits for its echo commune, which takes milliseconds; in a hook run, never
// longer than what the run's other waits left of its budget (wait_budget.h).
inline constexpr std::chrono::milliseconds kEchoCommuneWait{5000};

// For a live perch whose psyche perch `<kivo id>-psyche` (in the perch's kivohold) is ready, runs
// `self_exe echo-commune <psyche id>` with KIVO_ECHO_COMMUNE=1 (so the child's own hooks stand
// down) and waits for it, at most `wait` cut to what is left of the run's wait budget: a child
// still running then is killed, and with nothing left none is started; either way the psyche perch
// stays ready for the next quiet stop. The child dies with this process, so a host that kills the
// hook leaves none behind. Failures are reported on `err`; nothing here ever fails the hook.
void spawn_echo_commune_if_live(const std::filesystem::path& self_exe, const Perch& perch,
                                Diagnostics& err,
                                std::chrono::milliseconds wait = kEchoCommuneWait);
// The same with the binary found by `find_self` only when a commune is to be started: most
// perches are not live, and a stop then spends nothing on finding it.
using FindExecutable = std::function<std::filesystem::path()>;
void spawn_echo_commune_if_live(const FindExecutable& find_self, const Perch& perch,
                                Diagnostics& err,
                                std::chrono::milliseconds wait = kEchoCommuneWait);

// The echo commune itself (`kivo echo-commune <psyche id>`): marks the ready psyche perch
// `psyche_id` in the data home's kivohold as done by creating `.more-done` in it. Returns the
// exit code: 0 when marked, 1 otherwise (reported on `err`).
int run_echo_commune(const Environment& env, std::string_view psyche_id, Diagnostics& err);

inline constexpr const char* kMoreDoneMarker = ".more-done";

}  // namespace kivo
