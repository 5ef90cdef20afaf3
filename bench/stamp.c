/*
 * Time stamps for the comparison's start-to-launch figures, on the
 * system-wide monotonic clock (nanoseconds, one line, appended).
 *
 *   stamp FILE COMMAND [ARGUMENT]...   stamps FILE, then runs COMMAND
 *   AppRun [LINK]                      installed as an application's
 *                                      launcher: stamps $ORVANE_BENCH_STAMP
 *                                      and exits
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int stampFile(const char* path) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  FILE* file = fopen(path, "a");
  if (!file) return -1;
  fprintf(file, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  return fclose(file);
}

int main(int argc, char** argv) {
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  if (strcmp(name, "AppRun") == 0) {
    const char* path = getenv("ORVANE_BENCH_STAMP");
    return path && stampFile(path) == 0 ? 0 : 1;
  }
  if (argc < 3) {
    fprintf(stderr, "usage: stamp FILE COMMAND [ARGUMENT]...\n");
    return 2;
  }
  if (stampFile(argv[1]) != 0) {
    perror(argv[1]);
    return 1;
  }
  execvp(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
