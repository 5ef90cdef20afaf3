/* The C interface from an installed kit, compiled as C: open the account,
 * turn a link back into its identifier, claim it (nothing waits: the claim
 * says so), sweep. Prints "consumed <id>" and exits 0 when every step gave
 * what it should. */
#include <OrvaneShareKit/orvane_share_kit.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer FOLDER\n");
    return 2;
  }
  char root[4096];
  snprintf(root, sizeof root, "%s/ShareInbox", argv[1]);
  orvane_inbox* inbox = NULL;
  char* epoch = NULL;
  size_t epoch_length = 0;
  if (orvane_inbox_new(root, strlen(root), NULL, 0, NULL, &inbox) != ORVANE_OK ||
      orvane_account_opened(inbox, "consumer", 8, NULL, 0, &epoch, &epoch_length) != ORVANE_OK) {
    fprintf(stderr, "consumer: the account could not be opened\n");
    return 1;
  }
  static const char given[] = "5d6c9a8e-0f1b-4c2d-9e3f-a4b5c6d7e8f9";
  char* link = NULL;
  char* id = NULL;
  size_t link_length = 0, id_length = 0;
  if (orvane_link(given, sizeof given - 1, &link, &link_length) != ORVANE_OK ||
      orvane_request_id_from_link(link, link_length, &id, &id_length) != ORVANE_OK ||
      id_length != sizeof given - 1 || memcmp(id, given, id_length) != 0) {
    fprintf(stderr, "consumer: the link does not give its identifier back\n");
    return 1;
  }
  orvane_request* request = NULL;
  orvane_claim_reason reason = ORVANE_CLAIM_DELIVERED;
  int still_waits = 1;
  if (orvane_claim(inbox, id, id_length, epoch, epoch_length, orvane_now(), &request, &reason, &still_waits) !=
          ORVANE_ABSENT ||
      reason != ORVANE_CLAIM_ABSENT || still_waits != 0 || orvane_sweep(inbox, orvane_now()) != ORVANE_OK) {
    fprintf(stderr, "consumer: the claim of nothing said %s\n", orvane_claim_reason_describe(reason));
    return 1;
  }
  printf("consumed %s\n", id);
  orvane_string_free(id);
  orvane_string_free(link);
  orvane_string_free(epoch);
  orvane_inbox_free(inbox);
  return 0;
}
