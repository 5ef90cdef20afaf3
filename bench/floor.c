/*
 * The system-call floor of one small hand-off: COUNT times, what a writer
 * and a claimer cannot do without under the inbox's rules (one path
 * component at a time through directory descriptors, exclusive creation,
 * publication by rename, nothing flushed), and nothing else: no status
 * checks, no end-of-file reads, no listings, no JSON. Prints the seconds per
 * hand-off.
 *
 * With --durable, the fewest flushes that keep a hand-off on stable storage
 * on every file system: the manifest's data and its folder before the
 * publishing rename and "pending" after it (a returned write survives a power
 * cut), the snapshots folder once the snapshot folder is made and "claimed"
 * after the removal (a returned claim never comes back). Five flushes.
 *
 * usage: floor [--durable] FOLDER COUNT   (FOLDER must be empty or missing)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kDir = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC };

static const char account[] = "{\"epoch\":\"6b1e2a8c-0d4f-4c59-9a3e-2f7b1c8d5e60\",\"key\":\"bench\"}";
static const char manifest[] =
    "{\"version\":4,\"created\":1797948600.123,\"epoch\":\"6b1e2a8c-0d4f-4c59-9a3e-2f7b1c8d5e60\","
    "\"items\":[{\"text\":\"A short note that came with the share.\"},"
    "{\"url\":\"https://example.org/watch?v=abc123\"}]}";

static int durable;
static char inboxPath[4096];
static char snapshotsPath[4096];

static void fail(const char* what) {
  fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
  exit(1);
}

static int check(int result, const char* what) {
  if (result < 0) fail(what);
  return result;
}

/* Flushes `fd` in the durable mode: fdatasync for a file's data (its size
 * is part of the data it needs), fsync for a folder's entries. */
static void flushData(int fd, const char* what) {
  if (durable) check(fdatasync(fd), what);
}
static void flushFolder(int fd, const char* what) {
  if (durable) check(fsync(fd), what);
}

/* A fresh lower-case identifier in the UUID text form. */
static void freshId(char id[37]) {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) fail("getrandom");
  bytes[6] = (unsigned char)((bytes[6] & 0x0f) | 0x40);
  bytes[8] = (unsigned char)((bytes[8] & 0x3f) | 0x80);
  snprintf(id, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
           bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
           bytes[12], bytes[13], bytes[14], bytes[15]);
}

/* The ticket: the epoch from the account record. */
static void readAccount(int root) {
  char buffer[1025];
  int fd = check(openat(root, "account", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC), "open account");
  if (read(fd, buffer, sizeof buffer) <= 0) fail("read account");
  close(fd);
}

static void writeRequest(char id[37]) {
  int root = check(open(inboxPath, kDir), "open inbox");
  readAccount(root);
  freshId(id);
  int writing = check(openat(root, "writing", kDir), "open writing");
  check(mkdirat(writing, id, 0700), "mkdir request");
  int request = check(openat(writing, id, kDir), "open request");
  int file = check(openat(request, "request.json", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600),
                   "create manifest");
  if (write(file, manifest, sizeof manifest - 1) != (ssize_t)(sizeof manifest - 1)) fail("write manifest");
  flushData(file, "flush manifest");
  close(file);
  flushFolder(request, "flush request");
  int pending = check(openat(root, "pending", kDir), "open pending");
  check(renameat(writing, id, pending, id), "publish");
  flushFolder(pending, "flush pending");
  close(pending);
  close(request);
  close(writing);
  close(root);
}

static void claimRequest(const char* id) {
  char buffer[65536];
  int root = check(open(inboxPath, kDir), "open inbox");
  readAccount(root);
  int pending = check(openat(root, "pending", kDir), "open pending");
  int claimed = check(openat(root, "claimed", kDir), "open claimed");
  check(renameat(pending, id, claimed, id), "claim");
  close(pending);
  int request = check(openat(claimed, id, kDir), "open claimed request");
  int file = check(openat(request, "request.json", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC), "open manifest");
  if (read(file, buffer, sizeof buffer) <= 0) fail("read manifest");
  close(file);
  int snapshots = check(open(snapshotsPath, kDir), "open snapshots");
  check(mkdirat(snapshots, id, 0700), "mkdir snapshot");
  flushFolder(snapshots, "flush snapshots");
  close(snapshots);
  check(unlinkat(request, "request.json", 0), "remove manifest");
  check(unlinkat(claimed, id, AT_REMOVEDIR), "remove request");
  flushFolder(claimed, "flush claimed");
  close(request);
  close(claimed);
  close(root);
}

static void makeFolder(const char* path) {
  if (mkdir(path, 0700) != 0 && errno != EEXIST) fail(path);
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--durable") == 0) {
    durable = 1;
    ++argv;
    --argc;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: floor [--durable] FOLDER COUNT\n");
    return 2;
  }
  const long count = strtol(argv[2], NULL, 10);
  snprintf(inboxPath, sizeof inboxPath, "%s/ShareInbox", argv[1]);
  snprintf(snapshotsPath, sizeof snapshotsPath, "%s/ShareSnapshots", argv[1]);
  makeFolder(argv[1]);
  makeFolder(inboxPath);
  makeFolder(snapshotsPath);
  const char* states[] = {"writing", "pending", "claimed"};
  for (int i = 0; i < 3; ++i) {
    char path[4200];
    snprintf(path, sizeof path, "%s/%s", inboxPath, states[i]);
    makeFolder(path);
  }
  char accountPath[4200];
  snprintf(accountPath, sizeof accountPath, "%s/account", inboxPath);
  FILE* record = fopen(accountPath, "wx");
  if (!record || fputs(account, record) < 0 || fclose(record) != 0) fail("write account");

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < count; ++i) {
    char id[37];
    writeRequest(id);
    claimRequest(id);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("%.9f\n", count > 0 ? seconds / (double)count : 0.0);
  return 0;
}
