/* kivo_bench_limit KIVOHOLD INDEX PERCH SENTINEL [PID]: the file work a quiet stop cannot do
 * without, and nothing else, as the limit that bench/run and bench/field hold the quiet stop and
 * the session start to. It reads the payload on standard input to its end, opens and fstats
 * KIVOHOLD, preads the first 4 KiB of INDEX (the perch index), tests PERCH/ready in KIVOHOLD,
 * reads PERCH/info.json there, and reads SENTINEL; given PID (the record's process), it also asks
 * whether that process lives, as an answer that names a live perch must. Linked statically, as
 * kivo is. Exit status 0 when every step found what it looked for, 1 otherwise: a bench whose
 * sandbox lacks a file must not time a shorter run. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static char buf[65536];

static int read_to_end(int fd) {
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
  }
  return n == 0;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 1;
  char record[4096];
  if (!read_to_end(STDIN_FILENO)) return 1;
  const int hold = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (hold < 0 || fstat(hold, &st) != 0) return 1;
  const int index = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (index < 0 || pread(index, buf, 4096, 0) <= 0) return 1;
  snprintf(record, sizeof record, "%s/ready", argv[3]);
  if (faccessat(hold, record, F_OK, 0) != 0) return 1;
  snprintf(record, sizeof record, "%s/info.json", argv[3]);
  const int info = openat(hold, record, O_RDONLY | O_CLOEXEC);
  if (info < 0 || read(info, buf, sizeof buf) <= 0) return 1;
  const int sentinel = open(argv[4], O_RDONLY | O_CLOEXEC);
  if (sentinel < 0 || read(sentinel, buf, sizeof buf) <= 0) return 1;
  if (argc == 6 && kill((pid_t)atol(argv[5]), 0) != 0) return 1;
  return 0;
}
