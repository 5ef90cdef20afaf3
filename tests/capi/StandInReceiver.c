/* A main application of its own, built on the C interface alone: the
 * receiver the stand-in receiver test registers for the link scheme.
 *
 *   orvane-stand-in --login KEY   opens the account, keeps the epoch
 *   orvane-stand-in LINK          claims the request the link names
 *
 * The epoch is kept in $XDG_STATE_HOME/orvane-stand-in-epoch. A claim
 * writes what it got to $ORVANE_RECEIVED (complete, by one rename): the
 * reason's number, then one line per item, "file PATH", "link URL", "text
 * TEXT" or "other NAME". */
#define _POSIX_C_SOURCE 200809L

#include <OrvaneShareKit/orvane_share_kit.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const char applicationName[] = "orvane-stand-in";

/* The epoch file's path; the state folder is made when missing (its
 * parent must exist). */
static int statePath(char* path, size_t size) {
  const char* state = getenv("XDG_STATE_HOME");
  if (!state || state[0] != '/') return 0;
  if (mkdir(state, 0700) != 0 && errno != EEXIST) return 0;
  return snprintf(path, size, "%s/orvane-stand-in-epoch", state) < (int)size;
}

static int login(orvane_inbox* inbox, const char* key) {
  char path[4096];
  if (!statePath(path, sizeof path)) return 1;
  char* epoch = NULL;
  size_t length = 0;
  if (orvane_account_opened(inbox, key, strlen(key), NULL, 0, &epoch, &length) != ORVANE_OK) return 1;
  FILE* file = fopen(path, "wb");
  int written = file && fwrite(epoch, 1, length, file) == length;
  if (file && fclose(file) != 0) written = 0;
  orvane_string_free(epoch);
  return written ? 0 : 1;
}

static int receive(orvane_inbox* inbox, const char* link) {
  char path[4096];
  char epoch[256];
  const char* received = getenv("ORVANE_RECEIVED");
  if (!statePath(path, sizeof path) || !received) return 1;
  FILE* file = fopen(path, "rb");
  if (!file) return 1;
  size_t epochLength = fread(epoch, 1, sizeof epoch, file);
  fclose(file);

  char* id = NULL;
  size_t idLength = 0;
  if (orvane_request_id_from_link(link, strlen(link), &id, &idLength) != ORVANE_OK) return 1;
  orvane_request* request = NULL;
  orvane_claim_reason reason = ORVANE_CLAIM_ABSENT;
  int stillWaits = 0;
  orvane_claim(inbox, id, idLength, epoch, epochLength, orvane_now(), &request, &reason, &stillWaits);
  orvane_string_free(id);

  char partial[4200];
  snprintf(partial, sizeof partial, "%s.partial", received);
  FILE* out = fopen(partial, "wb");
  if (!out) return 1;
  fprintf(out, "%d\n", (int)reason);
  for (size_t index = 0; index < orvane_request_item_count(request); ++index) {
    orvane_item item;
    if (orvane_request_item(request, index, &item) != ORVANE_OK) break;
    const char* kind = item.kind == ORVANE_ITEM_FILE ? "file"
                       : item.kind == ORVANE_ITEM_LINK ? "link"
                       : item.kind == ORVANE_ITEM_TEXT ? "text"
                                                       : "other";
    fprintf(out, "%s %.*s\n", kind, (int)item.value_length, item.value);
  }
  orvane_request_free(request);
  if (fclose(out) != 0 || rename(partial, received) != 0) return 1;
  return reason == ORVANE_CLAIM_DELIVERED ? 0 : 1;
}

int main(int argc, char** argv) {
  orvane_inbox* inbox = NULL;
  if (orvane_inbox_shared(applicationName, sizeof applicationName - 1, &inbox) != ORVANE_OK) return 1;
  int status = 2;
  if (argc == 3 && strcmp(argv[1], "--login") == 0) status = login(inbox, argv[2]);
  if (argc == 2) status = receive(inbox, argv[1]);
  orvane_inbox_free(inbox);
  return status;
}
