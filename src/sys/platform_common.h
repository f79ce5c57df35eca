#pragma once
// What both layers of platform.h share.
#include <chrono>
#include <ctime>
#include <filesystem>

namespace kivo::platform {

// SIGALRM's handler, which does nothing, installed once without SA_RESTART; `forward` passes a
// signal on to the thread that forward_to() names (the POSIX layer's process-wide timer).
void install_interrupt_handler(bool forward = false);
void forward_to_current_thread(bool on);

timespec to_timespec(std::chrono::nanoseconds d);

// `argv0` made absolute, or looked up on PATH when it holds no slash; empty when not found.
std::filesystem::path executable_from_argv0(const char* argv0);

}  // namespace kivo::platform
