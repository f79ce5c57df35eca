// kivo_bench_payload_memory KIVO [MIB...]: peak memory of `KIVO hook-idle` against the size of
// its payload. Each run gets a payload of the given size (the host's last reply, as one string
// value, between the session id and stop_hook_active) through a pipe, in a scratch data home
// whose sentinel is current, and is measured by its own peak resident set (wait4's ru_maxrss).
// Prints a markdown table; nothing is asserted.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Run {
  long max_rss_kib;
  double seconds;
  int status;
};

// The payload is written in pieces, never held whole: a child forked from a large parent would
// count the parent's pages in its own peak until its exec.
Run run_hook(const char* kivo, const fs::path& home, std::size_t reply_bytes) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::setenv("ZOR_HOME", home.c_str(), 1);
    ::setenv("CLAUDE_PLUGIN_ROOT", home.c_str(), 1);
    ::setenv("ZOR_OVERRIDE_PKG_VERSION", "1.10.10", 1);
    ::unsetenv("KIVO_ECHO_COMMUNE");
    ::execl(kivo, kivo, "hook-idle", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  const auto write_all = [&](const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fds[1], data + done, size - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };
  const std::string head = R"({"session_id":"bench-session","last_assistant_message":")";
  const std::string tail = R"(","stop_hook_active":false})";
  const std::string piece(64 * 1024, 'r');
  write_all(head.data(), head.size());
  for (std::size_t left = reply_bytes; left > 0;) {
    const std::size_t n = std::min(left, piece.size());
    write_all(piece.data(), n);
    left -= n;
  }
  write_all(tail.data(), tail.size());
  ::close(fds[1]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {usage.ru_maxrss, seconds, status};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kivo_bench_payload_memory KIVO [MIB...]\n", stderr);
    return 2;
  }
  std::vector<double> sizes_mib = {0, 1, 4, 16, 64, 256};
  if (argc > 2) {
    sizes_mib.clear();
    for (int i = 2; i < argc; ++i) sizes_mib.push_back(std::atof(argv[i]));
  }
  const fs::path home =
      fs::temp_directory_path() / ("kivo-payload-bench-" + std::to_string(::getpid()));
  put(home / "kivohold" / "bench-perch" / "ready", "");
  put(home / "kivohold" / "bench-perch" / "info.json",
      R"({"kivo_id":"bench-perch","mode":"listen","session_id":"bench-session"})");
  put(home / "last-seen-version.json", R"({"version":"1.10.10"})");

  std::printf("| payload MiB | peak RSS MiB | peak − empty-payload peak, MiB | seconds |\n");
  std::printf("|---:|---:|---:|---:|\n");
  long empty_peak = -1;
  for (const double mib : sizes_mib) {
    const auto reply = static_cast<std::size_t>(mib * 1024 * 1024);
    const Run run = run_hook(argv[1], home, reply);
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
      std::fprintf(stderr, "kivo did not exit 0 for %.0f MiB\n", mib);
      fs::remove_all(home);
      return 1;
    }
    if (empty_peak < 0) empty_peak = run.max_rss_kib;
    std::printf("| %.0f | %.1f | %.1f | %.3f |\n", mib, run.max_rss_kib / 1024.0,
                (run.max_rss_kib - empty_peak) / 1024.0, run.seconds);
  }
  fs::remove_all(home);
  return 0;
}
