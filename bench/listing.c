/* kivo_bench_listing DIR: lists DIR to its end with readdir and nothing else, the cost that any
 * check of a perch directory by listing it pays once. Linked statically. Exit status 0 when DIR
 * could be listed and held an entry besides . and .., 1 otherwise. */
#include <dirent.h>

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  DIR* dir = opendir(argv[1]);
  if (dir == 0) return 1;
  long entries = 0;
  while (readdir(dir) != 0) ++entries;
  return entries > 2 ? 0 : 1;
}
