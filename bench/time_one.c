/* kivo_bench_time PAYLOAD PROGRAM [ARG...]: runs PROGRAM once with PAYLOAD as its standard
 * input and this process's environment, and prints one line:
 *
 *     <wall ns> <exit status> <stdout bytes> <stderr bytes> <page faults> <cpu ns>
 *
 * where the page faults are the child's minor and major ones and the CPU time its user and system
 * time (its rusage from wait4): the time it ran, without the time it waited for a core, which a
 * shared machine adds to the wall time at random.
 * The timed span is posix_spawn to wait4's return and nothing else: the payload already sits in
 * a pipe, the child's output goes to memory files that are only read afterwards, and whatever
 * orchestrates the runs (bench/run) starts this driver, so it stays out of the span. Floor and
 * kivo thus pay the same small constant. The child's stderr is copied to ours after the span, so
 * a failing case says why. Exit status: 0 when the measurement was made, 2 when it could not be
 * (the child's own status is in the line). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int fail(const char* what) {
  fprintf(stderr, "kivo_bench_time: %s: %s\n", what, strerror(errno));
  return 2;
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long size_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: kivo_bench_time PAYLOAD PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const char* payload = argv[1];
  const size_t length = strlen(payload);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return fail("pipe2");
  /* A hook payload is far below the pipe's capacity, so this write never blocks. */
  if (length > 0 && write(in[1], payload, length) != (ssize_t)length) return fail("write");
  close(in[1]);
  int out = memfd_create("stdout", MFD_CLOEXEC);
  int err = memfd_create("stderr", MFD_CLOEXEC);
  if (out < 0 || err < 0) return fail("memfd_create");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);

  pid_t pid;
  int status = 0;
  struct rusage usage;
  const long long start = now_ns();
  int rc = posix_spawn(&pid, argv[2], &actions, NULL, argv + 2, environ);
  if (rc != 0) {
    errno = rc;
    return fail(argv[2]);
  }
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return fail("wait4");
  }
  const long long elapsed = now_ns() - start;
  posix_spawn_file_actions_destroy(&actions);

  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const long long cpu = ((long long)usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                        ((long long)usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
  printf("%lld %d %lld %lld %ld %lld\n", elapsed, code, size_of(out), size_of(err),
         usage.ru_minflt + usage.ru_majflt, cpu);
  char buf[4096];
  ssize_t n;
  lseek(err, 0, SEEK_SET);
  while ((n = read(err, buf, sizeof buf)) > 0) fwrite(buf, 1, (size_t)n, stderr);
  return 0;
}
