/*
 * Runs whole processes one after the other, as a user's share meets them,
 * so that one timed command covers all of them and nothing else (no shell).
 *
 *   chain COMMAND [ARGUMENT]... [:: COMMAND [ARGUMENT]...]...
 *
 * Each command's standard output is kept; in the next command an argument
 * "{}" stands for that output without its final line break, and "{file}"
 * for the value of its first "file" member (a one-line JSON object whose
 * path needs no escapes). Every command's output is taken the same way, so
 * the contenders of one comparison pay alike. Exits 0 when every command
 * did, else 1 with the failing step on standard error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kOutputBytes = 1 << 16 };

/* The previous step's output, and a second buffer for what "{file}" names. */
static char previous[kOutputBytes];
static char file[kOutputBytes];

static const char* fileMember(void) {
  const char* start = strstr(previous, "\"file\":\"");
  if (!start) return NULL;
  start += strlen("\"file\":\"");
  const char* end = strchr(start, '"');
  if (!end || memchr(start, '\\', (size_t)(end - start))) return NULL;
  memcpy(file, start, (size_t)(end - start));
  file[end - start] = '\0';
  return file;
}

/* Runs argv[0..] with its output kept in `previous`; 0 when it exited 0. */
static int step(char** argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv);
    perror(argv[0]);
    _exit(127);
  }
  close(out[1]);
  /* Output beyond the buffer is read and dropped, so the command never
     meets a closed pipe. */
  size_t length = 0;
  char rest[4096];
  for (;;) {
    const int full = length == sizeof previous - 1;
    const ssize_t got = full ? read(out[0], rest, sizeof rest)
                             : read(out[0], previous + length, sizeof previous - 1 - length);
    if (got > 0) {
      if (!full) length += (size_t)got;
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  previous[length] = '\0';
  if (length > 0 && previous[length - 1] == '\n') previous[length - 1] = '\0';
  int status;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: chain COMMAND [ARGUMENT]... [:: COMMAND [ARGUMENT]...]...\n");
    return 2;
  }
  int number = 1;
  for (int first = 1; first < argc; ++number) {
    int last = first;
    while (last < argc && strcmp(argv[last], "::") != 0) ++last;
    char* command[last - first + 1];
    for (int i = first; i < last; ++i) {
      command[i - first] = argv[i];
      if (strcmp(argv[i], "{}") == 0) command[i - first] = previous;
      if (strcmp(argv[i], "{file}") == 0 && !(command[i - first] = (char*)fileMember())) {
        fprintf(stderr, "chain: step %d: no \"file\" in the output of step %d\n", number, number - 1);
        return 1;
      }
    }
    command[last - first] = NULL;
    if (last == first || step(command) != 0) {
      fprintf(stderr, "chain: step %d (%s) failed\n", number, last == first ? "empty" : argv[first]);
      return 1;
    }
    first = last + 1;
  }
  return 0;
}
