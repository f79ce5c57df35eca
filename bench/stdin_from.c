/* kivo_bench_stdin PAYLOAD [NAME=VALUE...] PROGRAM [ARG...]: runs PROGRAM with PAYLOAD as its
 * standard input and the given variables set, like env(1). hyperfine 1.15 can neither feed a file
 * to a command run without a shell nor set variables per command, so every whole-process case
 * (the floor included, so that all pay the same) starts through this one exec: no fork, no shell,
 * a static binary. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: kivo_bench_stdin PAYLOAD [NAME=VALUE...] PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
    perror(argv[1]);
    return 2;
  }
  if (fd != STDIN_FILENO) close(fd);
  int i = 2;
  for (; i < argc && strchr(argv[i], '=') != NULL; ++i) putenv(argv[i]);
  if (i == argc) {
    fputs("kivo_bench_stdin: no program given\n", stderr);
    return 2;
  }
  execv(argv[i], argv + i);
  perror(argv[i]);
  return 127;
}
