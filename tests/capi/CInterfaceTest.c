/* The C interface from a program compiled as C: every call, its errors, and
 * values crossing byte for byte. Requests are written by the real
 * orvane-inbox (writing is not part of the C interface).
 *
 * Usage: CInterfaceTest ORVANE_INBOX SCRATCH_FOLDER */
#define _POSIX_C_SOURCE 200809L

#include <OrvaneShareKit/orvane_share_kit.h>

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Checks the C calls group by group and turns the number of failed checks into the exit status.
   main fills inboxProgram, root and snapshots first, because runInbox builds its command line from
   them and the tests open their handles on the same folders. A failed CHECK prints its place and
   is counted, and the test goes on, so one run can show several failures. Requests enter the inbox
   through a child process and are claimed in this one, so the two sides meet in the folders on
   disk. The tests share one scratch folder and run in a fixed order: the account test expects an
   empty ticket at its start, so nothing before it may open an account in root. */
static int failures = 0;

/* The do/while makes the macro one statement, so it can stand under an if without braces. The
   condition is evaluated once, which matters because many checks make the call they test inside
   it. A comma outside parentheses would split the argument in two. */
#define CHECK(condition)                                                  \
  do {                                                                    \
    if (!(condition)) {                                                   \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                         \
    }                                                                     \
  } while (0)

/* Bytes equal to a C literal of known length (NULs inside allowed). */
#define SAME(data, length, literal) \
  ((length) == sizeof(literal) - 1 && memcmp((data), (literal), sizeof(literal) - 1) == 0)

static const char* inboxProgram;
/* The buffers that extend these paths are larger for that reason: copyPath has 4300 bytes for
   snapshots plus an identifier, the item's index and a file name. */
static char root[4096];
static char snapshots[4096];

/* Runs orvane-inbox --root ROOT --snapshots SNAPSHOTS ARGS... and returns
 * its first output line (the request identifier of `write`), or "" on
 * failure. */
static const char* runInbox(const char* const* arguments) {
  /* The buffer is static, so the returned text lasts until the next call. Callers copy it into
     their own id before they run the program again. */
  static char line[256];
  int pipeEnds[2];
  line[0] = '\0';
  if (pipe(pipeEnds) != 0) return line;
  /* When fork fails, the code below runs as for a child that printed nothing: the write end is
     closed, fgets meets the end of the pipe and the result is "". */
  pid_t child = fork();
  if (child == 0) {
    /* Five slots are filled here and the rest start as null. The loop stops at slot 31, which
       stays free for the null that execv needs at the end, so at most 26 arguments are passed on.
       The longest list in this program has 14. */
    const char* argv[32] = {inboxProgram, "--root", root, "--snapshots", snapshots};
    int count = 5;
    for (const char* const* argument = arguments; *argument && count < 31; ++argument) argv[count++] = *argument;
    argv[count] = NULL;
    /* Standard output alone goes into the pipe. The child's error messages still reach the
       standard error of the test. */
    dup2(pipeEnds[1], 1);
    close(pipeEnds[0]);
    execv(inboxProgram, (char* const*)argv);
    /* _exit skips the stdio buffers copied from the parent, which exit would flush a second time.
       The status is not 0, so the parent returns "". */
    _exit(127);
  }
  /* The parent must give up its copy of the write end. While it stays open the pipe has no end,
     and fgets would wait forever for a child that prints nothing. */
  close(pipeEnds[1]);
  FILE* output = fdopen(pipeEnds[0], "r");
  if (output && !fgets(line, sizeof line, output)) line[0] = '\0';
  if (output) fclose(output);
  int status = 0;
  waitpid(child, &status, 0);
  /* A line counts when the program also ended normally with status 0. An identifier printed before
     a failure is dropped here. */
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) line[0] = '\0';
  line[strcspn(line, "\n")] = '\0';
  return line;
}

/* The length is passed in, so bytes after a NUL are written too. An existing file is replaced.
   Failures are counted by CHECK and the caller carries on. */
static void writeFile(const char* path, const char* bytes, size_t length) {
  FILE* file = fopen(path, "wb");
  CHECK(file != NULL);
  if (!file) return;
  CHECK(fwrite(bytes, 1, length, file) == length);
  fclose(file);
}

/* Returns (size_t)-1 when the file cannot be opened, which keeps that case apart from an empty
   file with 0. No terminator is added, and a file longer than capacity is cut there. */
static size_t readFile(const char* path, char* bytes, size_t capacity) {
  FILE* file = fopen(path, "rb");
  if (!file) return (size_t)-1;
  size_t length = fread(bytes, 1, capacity, file);
  fclose(file);
  return length;
}

static void testPlainCalls(void) {
  CHECK(strcmp(orvane_version(), ORVANE_EXPECTED_VERSION) == 0);
  /* 1.6e9 seconds after the start of 1970 fall in September 2020. A clock that counted from 2001
     would give a smaller number and fail. */
  CHECK(orvane_now() > 1.6e9);
  CHECK(strcmp(orvane_status_describe(ORVANE_OK), "ok") == 0);
  CHECK(strcmp(orvane_status_describe((orvane_status)99), "unknown status") == 0);
  /* The loop relies on the reasons being consecutive values between these two. One in the range
     without a text of its own would come back as "unknown reason" and fail. A reason added after
     the last one is not covered until the bound moves. */
  for (int reason = ORVANE_CLAIM_DELIVERED; reason <= ORVANE_CLAIM_GIVEN_BACK; ++reason) {
    const char* text = orvane_claim_reason_describe((orvane_claim_reason)reason);
    CHECK(text != NULL && text[0] != '\0' && strcmp(text, "unknown reason") != 0);
  }
  CHECK(strcmp(orvane_claim_reason_describe((orvane_claim_reason)99), "unknown reason") == 0);

  orvane_limits limits;
  orvane_limits_standard(&limits);
  CHECK(limits.max_items == 20 && limits.max_text_length == 100000 && limits.max_url_length == 8192);
  /* 2147483648 is 2 to the power 31, one more than a signed 32-bit number can hold, so the total
     must not pass through such a type. */
  CHECK(limits.max_file_bytes == 524288000 && limits.max_total_bytes == 2147483648LL);
  CHECK(limits.max_manifest_bytes == 1048576);

  /* Freeing nothing is fine. */
  orvane_string_free(NULL);
  orvane_inbox_free(NULL);
  orvane_request_free(NULL);
  orvane_listing_free(NULL);
}

static void testLinks(void) {
  /* An array, not a pointer, so that sizeof id - 1 is the length, 36. */
  static const char id[] = "0f8e2a3c-1b4d-4e5f-8a9b-0c1d2e3f4a5b";
  char* link = NULL;
  size_t linkLength = 0;
  CHECK(orvane_link(id, sizeof id - 1, &link, &linkLength) == ORVANE_OK);
  CHECK(link && strlen(link) == linkLength && strstr(link, "://share/") != NULL);
  char* back = NULL;
  size_t backLength = 0;
  CHECK(orvane_request_id_from_link(link, linkLength, &back, &backLength) == ORVANE_OK);
  CHECK(back && SAME(back, backLength, id) && back[backLength] == '\0');
  orvane_string_free(back);
  /* One byte more is no link; a NUL inside neither. */
  char longer[128];
  snprintf(longer, sizeof longer, "%s/", link);
  /* The old string was freed above. Starting from null lets the check show that a refusal leaves
     no string to free. */
  back = NULL;
  CHECK(orvane_request_id_from_link(longer, linkLength + 1, &back, &backLength) == ORVANE_ABSENT && back == NULL);
  /* The NUL replaces the last character of the identifier while the length passed stays the same,
     so the call is given the full count of bytes with a NUL among them. */
  longer[linkLength - 1] = '\0';
  CHECK(orvane_request_id_from_link(longer, linkLength, &back, &backLength) == ORVANE_ABSENT);
  CHECK(orvane_request_id_from_link("https://example.org/", 20, &back, &backLength) == ORVANE_ABSENT);
  orvane_string_free(link);

  /* Text that is no identifier is a wrong argument when a link is made, while text that is no link
     is merely ABSENT when one is read. */
  CHECK(orvane_link("not a link", 10, &link, &linkLength) == ORVANE_INVALID_ARGUMENT);
  CHECK(orvane_link(id, sizeof id - 1, NULL, &linkLength) == ORVANE_INVALID_ARGUMENT);
  CHECK(orvane_link(NULL, 3, &link, &linkLength) == ORVANE_INVALID_ARGUMENT);

  CHECK(orvane_is_request_id(id, sizeof id - 1) == 1);
  /* One character short: 35 of the 36. */
  CHECK(orvane_is_request_id(id, sizeof id - 2) == 0);
  CHECK(orvane_is_request_id(NULL, 0) == 0);
}

static void testInboxValues(const char* scratch) {
  orvane_inbox* inbox = NULL;
  CHECK(orvane_inbox_new("relative", 8, NULL, 0, NULL, &inbox) == ORVANE_INVALID_ARGUMENT && inbox == NULL);
  orvane_limits negative;
  orvane_limits_standard(&negative);
  negative.max_items = -1;
  CHECK(orvane_inbox_new(root, strlen(root), NULL, 0, &negative, &inbox) == ORVANE_INVALID_ARGUMENT);
  CHECK(orvane_inbox_new(root, strlen(root), NULL, 0, NULL, NULL) == ORVANE_INVALID_ARGUMENT);

  /* Without snapshots: "ShareSnapshots" beside the root. */
  orvane_limits narrow;
  orvane_limits_standard(&narrow);
  /* One limit differs from the standard ones, so the check on got shows both that the given limits
     arrive and that the others keep their values. */
  narrow.max_items = 3;
  CHECK(orvane_inbox_new(root, strlen(root), NULL, 0, &narrow, &inbox) == ORVANE_OK);
  size_t length = 0;
  char expected[4200];
  snprintf(expected, sizeof expected, "%s/ShareSnapshots", scratch);
  const char* path = orvane_inbox_snapshots(inbox, &length);
  CHECK(path && length == strlen(expected) && strcmp(path, expected) == 0);
  path = orvane_inbox_root(inbox, &length);
  CHECK(path && length == strlen(root) && strcmp(path, root) == 0);
  orvane_limits got;
  orvane_inbox_limits(inbox, &got);
  CHECK(got.max_items == 3 && got.max_manifest_bytes == narrow.max_manifest_bytes);
  orvane_inbox_free(inbox);

  /* The shared inbox is named by the application, not by this program. */
  char data[4200];
  snprintf(data, sizeof data, "%s/data", scratch);
  /* This must be set before the shared inbox is looked up. It stays set for the rest of the run
     and is inherited by the children of runInbox, which name their root on the command line. */
  setenv("XDG_DATA_HOME", data, 1);
  inbox = NULL;
  CHECK(orvane_inbox_shared("c-application", 13, &inbox) == ORVANE_OK);
  path = orvane_inbox_snapshots(inbox, &length);
  static const char named[] = "/tmp/c-application/ShareSnapshots";
  /* Compares the tail of the path. The length test comes first, so the pointer cannot land before
     the start of the text. */
  CHECK(path && length > sizeof named && strcmp(path + length - (sizeof named - 1), named) == 0);
  path = orvane_inbox_root(inbox, &length);
  CHECK(path && strncmp(path, data, strlen(data)) == 0 && strcmp(path + length - 11, "/ShareInbox") == 0);
  orvane_inbox_free(inbox);
  inbox = NULL;
  CHECK(orvane_inbox_shared("a/b", 3, &inbox) == ORVANE_ABSENT && inbox == NULL);
  CHECK(orvane_inbox_shared("", 0, &inbox) == ORVANE_ABSENT);
  CHECK(orvane_inbox_shared("x", 1, NULL) == ORVANE_INVALID_ARGUMENT);
}

/* Follows requests through their whole life, and the steps depend on one another. The epoch
   obtained at the start is used for the writes and claims until the account is closed, so its
   string is freed at the very end. */
static void testAccountClaimAndListing(const char* scratch) {
  orvane_inbox* inbox = NULL;
  CHECK(orvane_inbox_new(root, strlen(root), snapshots, strlen(snapshots), NULL, &inbox) == ORVANE_OK);
  if (!inbox) return;

  char* epoch = NULL;
  size_t epochLength = 0;
  /* Before an account is opened the ticket is a success with an empty text, not an error. That
     empty text is still a string to free. */
  CHECK(orvane_ticket(inbox, &epoch, &epochLength) == ORVANE_OK && epochLength == 0 && epoch[0] == '\0');
  orvane_string_free(epoch);
  /* A key with a NUL inside is a key like any other; one that is not UTF-8
   * is refused. */
  static const char key[] = "user\0one";
  CHECK(orvane_account_opened(inbox, "\xff", 1, NULL, 0, &epoch, &epochLength) == ORVANE_ABSENT);
  /* The key has 8 bytes. Measured with strlen it would end after "user". */
  CHECK(orvane_account_opened(inbox, key, sizeof key - 1, NULL, 0, &epoch, &epochLength) == ORVANE_OK);
  char* again = NULL;
  size_t againLength = 0;
  /* The same key together with the remembered epoch gives the same epoch back, in a string of its
     own that is freed separately. */
  CHECK(orvane_account_opened(inbox, key, sizeof key - 1, epoch, epochLength, &again, &againLength) == ORVANE_OK);
  CHECK(againLength == epochLength && memcmp(again, epoch, epochLength) == 0);
  orvane_string_free(again);
  CHECK(orvane_ticket(inbox, &again, &againLength) == ORVANE_OK);
  CHECK(againLength == epochLength && memcmp(again, epoch, epochLength) == 0);
  orvane_string_free(again);

  char song[4200];
  snprintf(song, sizeof song, "%s/song \xe2\x99\xab.wav", scratch);
  static const char songBytes[] = "RIFF\0\0\0\0WAVE bytes";
  writeFile(song, songBytes, sizeof songBytes - 1);
  /* The order of the items fixes the indexes checked after the claim: text 0, link 1, file 2, too
     large 3, unsupported 4. The null at the end is what stops the loop in runInbox. */
  const char* write[] = {"write",  "--epoch", epoch, "--text", "caf\xc3\xa9\tnoir", "--url",
                         "https://example.org/a?b=c", "--file", song, "--too-large", "big.mov", "123456789",
                         "--unsupported", "notes.pdf", NULL};
  char id[64];
  snprintf(id, sizeof id, "%s", runInbox(write));
  CHECK(orvane_is_request_id(id, strlen(id)));

  /* The listing shows it pending. */
  orvane_listing* listing = NULL;
  CHECK(orvane_list_inbox(inbox, &listing) == ORVANE_OK);
  CHECK(orvane_listing_count(listing) == 1);
  orvane_entry entry;
  CHECK(orvane_listing_entry(listing, 0, &entry) == ORVANE_OK);
  CHECK(entry.state == ORVANE_STATE_PENDING && entry.name_length == strlen(id) && strcmp(entry.name, id) == 0);
  CHECK(entry.created > 1.6e9);
  CHECK(orvane_listing_entry(listing, 1, &entry) == ORVANE_INVALID_ARGUMENT);
  CHECK(orvane_listing_entry(NULL, 0, &entry) == ORVANE_INVALID_ARGUMENT);
  orvane_listing_free(listing);

  /* Refusals say why and whether the request still waits. */
  orvane_request* request = NULL;
  /* Both start with values that the refusals below must replace, so the checks prove that the call
     wrote them. */
  orvane_claim_reason reason = ORVANE_CLAIM_DELIVERED;
  int stillWaits = -1;
  CHECK(orvane_claim(inbox, "nonsense", 8, epoch, epochLength, orvane_now(), &request, &reason, &stillWaits) ==
        ORVANE_ABSENT);
  CHECK(reason == ORVANE_CLAIM_NOT_REQUEST_ID && request == NULL);
  CHECK(orvane_claim(inbox, id, strlen(id), "", 0, orvane_now(), &request, &reason, &stillWaits) == ORVANE_ABSENT);
  CHECK(reason == ORVANE_CLAIM_EMPTY_EPOCH && stillWaits == 1);
  /* An epoch that is not the account's leaves the request where it is. The delivery further down
     depends on that, since it claims the same identifier. */
  CHECK(orvane_claim(inbox, id, strlen(id), "other", 5, orvane_now(), &request, &reason, &stillWaits) ==
        ORVANE_ABSENT);
  CHECK(reason == ORVANE_CLAIM_EPOCH_MISMATCH && stillWaits == 1);
  CHECK(orvane_claim(inbox, id, strlen(id), epoch, epochLength, orvane_now(), NULL, &reason, &stillWaits) ==
        ORVANE_INVALID_ARGUMENT);

  /* Delivered: every item byte for byte, the file as a copy. */
  CHECK(orvane_claim(inbox, id, strlen(id), epoch, epochLength, orvane_now(), &request, &reason, &stillWaits) ==
        ORVANE_OK);
  CHECK(reason == ORVANE_CLAIM_DELIVERED && stillWaits == 0 && request != NULL);
  if (request) {
    size_t length = 0;
    const char* requestId = orvane_request_id(request, &length);
    CHECK(length == strlen(id) && strcmp(requestId, id) == 0);
    CHECK(orvane_request_created(request) > 1.6e9);
    CHECK(orvane_request_item_count(request) == 5);
    orvane_item item;
    CHECK(orvane_request_item(request, 0, &item) == ORVANE_OK);
    CHECK(item.kind == ORVANE_ITEM_TEXT && SAME(item.value, item.value_length, "caf\xc3\xa9\tnoir"));
    CHECK(orvane_request_item(request, 1, &item) == ORVANE_OK);
    CHECK(item.kind == ORVANE_ITEM_LINK && SAME(item.value, item.value_length, "https://example.org/a?b=c"));
    CHECK(orvane_request_item(request, 2, &item) == ORVANE_OK);
    char copyPath[4300];
    /* The 2 in the path is the index of the file among the items of the request. */
    snprintf(copyPath, sizeof copyPath, "%s/%s/2/song \xe2\x99\xab.wav", snapshots, id);
    CHECK(item.kind == ORVANE_ITEM_FILE && item.value_length == strlen(copyPath) &&
          strcmp(item.value, copyPath) == 0);
    char copied[64];
    CHECK(readFile(copyPath, copied, sizeof copied) == sizeof songBytes - 1 &&
          memcmp(copied, songBytes, sizeof songBytes - 1) == 0);
    CHECK(orvane_request_item(request, 3, &item) == ORVANE_OK);
    CHECK(item.kind == ORVANE_ITEM_TOO_LARGE && SAME(item.value, item.value_length, "big.mov") &&
          item.bytes == 123456789);
    CHECK(orvane_request_item(request, 4, &item) == ORVANE_OK);
    /* item still holds 123456789 from the item before, so a size of 0 shows that the field is
       written for this kind too. */
    CHECK(item.kind == ORVANE_ITEM_UNSUPPORTED && SAME(item.value, item.value_length, "notes.pdf") &&
          item.bytes == 0);
    CHECK(orvane_request_item(request, 5, &item) == ORVANE_INVALID_ARGUMENT);
    orvane_request_free(request);
  }
  /* Exactly once. */
  request = NULL;
  CHECK(orvane_claim(inbox, id, strlen(id), epoch, epochLength, orvane_now(), &request, &reason, &stillWaits) ==
        ORVANE_ABSENT);
  CHECK(reason == ORVANE_CLAIM_ABSENT && stillWaits == 0 && request == NULL);

  /* Discard takes a waiting request away. */
  const char* writeText[] = {"write", "--epoch", epoch, "--text", "bye", NULL};
  snprintf(id, sizeof id, "%s", runInbox(writeText));
  CHECK(orvane_discard(inbox, id, strlen(id)) == ORVANE_OK);
  CHECK(orvane_list_inbox(inbox, &listing) == ORVANE_OK && orvane_listing_count(listing) == 0);
  orvane_listing_free(listing);

  /* The sweep removes the copies once more than a day old. */
  char copyFolder[4300];
  struct stat status;
  snprintf(copyFolder, sizeof copyFolder, "%s", snapshots);
  CHECK(orvane_sweep(inbox, orvane_now()) == ORVANE_OK);
  CHECK(stat(copyFolder, &status) == 0);
  /* Two days ahead, 172800 seconds, with the time passed in instead of waited for. The sweep just
     before, at the present time, must leave the folder in place. */
  CHECK(orvane_sweep(inbox, orvane_now() + 2 * 86400) == ORVANE_OK);
  /* rmdir succeeds on an empty folder alone, so this check proves that the copies are gone. */
  CHECK(rmdir(copyFolder) == 0); /* empty now */

  /* Closing the account starts another epoch and empties "pending". */
  snprintf(id, sizeof id, "%s", runInbox(writeText));
  CHECK(orvane_account_closed(inbox) == ORVANE_OK);
  CHECK(orvane_ticket(inbox, &again, &againLength) == ORVANE_OK);
  /* The lengths are compared first, so memcmp runs only when both texts have epochLength bytes. */
  CHECK(againLength > 0 && (againLength != epochLength || memcmp(again, epoch, epochLength) != 0));
  orvane_string_free(again);
  CHECK(orvane_list_inbox(inbox, &listing) == ORVANE_OK && orvane_listing_count(listing) == 0);
  orvane_listing_free(listing);

  /* No inbox handle: refused, never a crash. */
  CHECK(orvane_account_closed(NULL) == ORVANE_INVALID_ARGUMENT);
  CHECK(orvane_sweep(NULL, 0) == ORVANE_INVALID_ARGUMENT);
  CHECK(orvane_discard(NULL, id, strlen(id)) == ORVANE_INVALID_ARGUMENT);
  CHECK(orvane_ticket(NULL, &again, &againLength) == ORVANE_INVALID_ARGUMENT);
  CHECK(orvane_list_inbox(NULL, &listing) == ORVANE_INVALID_ARGUMENT);

  orvane_string_free(epoch);
  orvane_inbox_free(inbox);
}

/* Arguments no call can use are refused, never taken for others: a path
 * with a NUL inside names no file (and must not name "%00" instead), and a
 * time that is not finite must neither destroy a fresh request in a claim
 * nor empty the inbox in a sweep. */
static void testUnusableArguments(const char* scratch) {
  char withNul[4200];
  /* snprintf returns the index just after "nul.". A NUL goes there, then "x" with its own
     terminator, so the whole path has length + 1 bytes once length has been advanced. */
  int length = snprintf(withNul, sizeof withNul, "%s/nul.", scratch);
  withNul[length++] = '\0';
  memcpy(withNul + length, "x", 2);
  orvane_inbox* inbox = NULL;
  CHECK(orvane_inbox_new(withNul, (size_t)length + 1, NULL, 0, NULL, &inbox) == ORVANE_INVALID_ARGUMENT);
  orvane_inbox_free(inbox);
  inbox = NULL;
  CHECK(orvane_inbox_new(root, strlen(root), withNul, (size_t)length + 1, NULL, &inbox) == ORVANE_INVALID_ARGUMENT);
  orvane_inbox_free(inbox);

  inbox = NULL;
  CHECK(orvane_inbox_new(root, strlen(root), snapshots, strlen(snapshots), NULL, &inbox) == ORVANE_OK);
  if (!inbox) return;
  char* epoch = NULL;
  size_t epochLength = 0;
  CHECK(orvane_account_opened(inbox, "user", 4, NULL, 0, &epoch, &epochLength) == ORVANE_OK);
  const char* write[] = {"write", "--epoch", epoch, "--text", "fresh", NULL};
  char id[64];
  snprintf(id, sizeof id, "%s", runInbox(write));
  const double times[] = {NAN, INFINITY, -INFINITY};
  for (size_t i = 0; i < sizeof times / sizeof times[0]; ++i) {
    orvane_request* request = NULL;
    CHECK(orvane_claim(inbox, id, strlen(id), epoch, epochLength, times[i], &request, NULL, NULL) ==
          ORVANE_INVALID_ARGUMENT);
    CHECK(orvane_sweep(inbox, times[i]) == ORVANE_INVALID_ARGUMENT);
  }
  orvane_listing* listing = NULL;
  /* The request has survived three claims and three sweeps with unusable times. */
  CHECK(orvane_list_inbox(inbox, &listing) == ORVANE_OK && orvane_listing_count(listing) == 1);
  orvane_listing_free(listing);
  orvane_discard(inbox, id, strlen(id));
  orvane_string_free(epoch);
  orvane_inbox_free(inbox);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ORVANE_INBOX SCRATCH_FOLDER\n", argv[0]);
    return 2;
  }
  inboxProgram = argv[1];
  const char* scratch = argv[2];
  snprintf(root, sizeof root, "%s/ShareInbox", scratch);
  snprintf(snapshots, sizeof snapshots, "%s/snapshots", scratch);
  /* Makes one level, so the parent must exist. The path must be absolute, because a relative root
     is refused. An existing folder is accepted, but an inbox in it must not have an account yet. */
  if (mkdir(scratch, 0700) != 0 && errno != EEXIST) {
    perror(scratch);
    return 2;
  }
  testPlainCalls();
  testLinks();
  testInboxValues(scratch);
  testAccountClaimAndListing(scratch);
  testUnusableArguments(scratch);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
