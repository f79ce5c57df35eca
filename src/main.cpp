// kivo: the plugin's command line. Only wiring lives here; the commands are library functions.

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "announce/environment.h"
#include "commands/cli.h"
#include "hooks/hook_idle.h"
#include "hooks/hook_session_start.h"
#include "sys/bump_arena.h"
#include "sys/diagnostic.h"
#include "sys/file_io.h"
#include "sys/log.h"
#include "sys/own_executable.h"
#include "sys/platform.h"
#include "sys/standard_streams.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_HEAP_WATCHED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_HEAP_WATCHED 1
#endif

// Every allocation of the run goes first to one block (sys/bump_arena.h says why), and a sized
// delete of the latest one gives it back; a sanitizer's build keeps the heap's own operator new,
// so that it sees every allocation.
#ifndef KIVO_HEAP_WATCHED
namespace {
// Taken from the heap at the first allocation: its start shares the page that the C library's
// own start-up allocations have already brought in, where a block in .bss would be pages of
// its own, and would push the hot variables laid out after it onto others.
constexpr std::size_t kArenaBytes = 32 * 1024;
constinit kivo::BumpArena arena(nullptr, 0);
bool arena_taken = false;
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = arena.allocate(size)) return p;
  if (!arena_taken) {
    arena_taken = true;
    if (void* block = std::malloc(kArenaBytes))
      arena.reset(static_cast<std::byte*>(block), kArenaBytes);
    if (void* p = arena.allocate(size)) return p;
  }
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept {
  if (!arena.owns(p)) std::free(p);
}

void operator delete(void* p, std::size_t size) noexcept {
  if (arena.owns(p)) {
    arena.release(p, size);
  } else {
    std::free(p);
  }
}
#endif

namespace {

#ifdef KIVO_CLI_INIT_DEFERRED
// The argument parser's static initialisation, which the build takes out of the program's start
// (src/CMakeLists.txt says why) and the command line runs here, before anything of the parser.
extern "C" {
extern void (*const __start_kivo_cli_init[])();
extern void (*const __stop_kivo_cli_init[])();
}

void initialise_cli() {
  for (auto* init = __start_kivo_cli_init; init != __stop_kivo_cli_init; ++init) (*init)();
}
#else
void initialise_cli() {}
#endif

// The hooks the host runs, at the end of every turn and at every session's start. They take no
// options, so they start here, without the argument parser's set-up and without std::iostream;
// asked for help, they go to the parser like every other command.
enum class Hook { none, idle, session_start };

Hook hook_to_run(int argc, char** argv) {
  if (argc < 2) return Hook::none;
  const std::string_view command = argv[1];
  const Hook hook = command == "hook-idle"            ? Hook::idle
                    : command == "hook-session-start" ? Hook::session_start
                                                      : Hook::none;
  for (int i = 2; hook != Hook::none && i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return Hook::none;
  }
  return hook;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  std::vector<std::string> utf8_args = kivo::platform::utf8_arguments();
  std::vector<char*> utf8_argv;
  for (std::string& arg : utf8_args) utf8_argv.push_back(arg.data());
  utf8_argv.push_back(nullptr);
  if (!utf8_args.empty()) {
    argc = static_cast<int>(utf8_args.size());
    argv = utf8_argv.data();
  }
#endif
  const kivo::ClosedStandardStreams closed = kivo::reopen_closed_standard_streams();
  const Hook hook = hook_to_run(argc, argv);
  if (hook != Hook::none) {
    // Nothing around kivo may kill it (a pipe that nobody reads, a file-size limit): the hooks
    // set that up at their first write (ignore_write_signals), which a quiet stop never makes.
    const auto env = kivo::Environment::from_process();
    kivo::set_log_target_at_first_line([&env] { return env.data_home_if_known(); }, argv[1]);
    kivo::FdDiagnostics err(STDERR_FILENO);
    if (hook == Hook::idle)
      return kivo::run_hook_idle(env, STDIN_FILENO, err,
                                 [argv0 = argv[0]] { return kivo::executable_to_start(argv0); });
    // Without a stdout there is no channel: the output counts as not delivered.
    return kivo::run_hook_session_start(env, STDIN_FILENO, closed.out ? -1 : STDOUT_FILENO, err);
  }
  kivo::ignore_write_signals();  // the commands write through streams, too
  initialise_cli();
  return kivo::run_cli(argc, argv, closed);
}
