/* The kit's C interface: what a main application does with the inbox, for
 * programs in any language that can call C.
 *
 * Conventions, everywhere:
 * - Every call returns an orvane_status (or a plain value that cannot fail)
 *   and never lets an exception out.
 * - Texts go in as bytes with their length: a (pointer, length) pair, the
 *   pointer may be NULL only for length 0. They are taken byte for byte (NUL
 *   bytes and bytes that are not UTF-8 included) and never need a
 *   terminating NUL.
 * - Texts come out as bytes with their length, with a NUL after the last
 *   byte for convenience (the length counts the bytes before it; the text
 *   itself may hold NULs). A text the caller owns is freed with
 *   orvane_string_free; a text borrowed from a handle lives as long as the
 *   handle.
 * - Handles are opaque and freed by their own free function, which accepts
 *   NULL. Calls on a handle follow the rules of the C++ calls they wrap
 *   (docs/library.md), and a handle must not be freed while another call
 *   uses it.
 * - Output arguments are written only on ORVANE_OK, unless a call says
 *   otherwise.
 *
 * Compiles as C11 and as C++. */
#ifndef ORVANE_SHARE_KIT_H
#define ORVANE_SHARE_KIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVANE_C_API __attribute__((visibility("default")))

typedef enum orvane_status {
  ORVANE_OK = 0,
  /* The call gave nothing: no inbox, not a link, nothing delivered, the
   * account record could not be written. */
  ORVANE_ABSENT = 1,
  /* An argument is unusable: a NULL pointer that must not be, a negative
   * limit, a relative path, an index out of range, a text that forms no
   * link. */
  ORVANE_INVALID_ARGUMENT = 2,
  /* Memory ran out; nothing was changed that the call would have reported. */
  ORVANE_NO_MEMORY = 3,
  /* Anything else the kit did not expect. */
  ORVANE_FAILED = 4
} orvane_status;

/* Why a claim delivered nothing; ORVANE_CLAIM_DELIVERED when it did. */
typedef enum orvane_claim_reason {
  ORVANE_CLAIM_DELIVERED = 0,             /* the request is returned */
  ORVANE_CLAIM_NOT_REQUEST_ID = 1,        /* the identifier is not a request identifier */
  ORVANE_CLAIM_EMPTY_EPOCH = 2,           /* the caller's epoch is empty */
  ORVANE_CLAIM_NO_ACCOUNT = 3,            /* no inbox or no account record */
  ORVANE_CLAIM_EPOCH_MISMATCH = 4,        /* the caller's epoch is not the record's */
  ORVANE_CLAIM_ABSENT = 5,                /* no such request waiting */
  ORVANE_CLAIM_HELD = 6,                  /* held by a running claim */
  ORVANE_CLAIM_MALFORMED = 7,             /* its manifest or layout is broken (destroyed) */
  ORVANE_CLAIM_EXPIRED = 8,               /* older than a day or from the future (destroyed) */
  ORVANE_CLAIM_OTHER_EPOCH = 9,           /* written under another epoch (destroyed) */
  ORVANE_CLAIM_SNAPSHOT_EXISTS = 10,      /* <snapshots>/<id> is already there */
  ORVANE_CLAIM_SNAPSHOTS_NOT_PRIVATE = 11,/* snapshots folder unusable or not the caller's alone (given back) */
  ORVANE_CLAIM_NOTHING_LEFT = 12,         /* no item could be delivered (destroyed) */
  ORVANE_CLAIM_GIVEN_BACK = 13            /* a fault of the machine: given back, waits for a later claim */
} orvane_claim_reason;

typedef enum orvane_item_kind {
  ORVANE_ITEM_FILE = 0,        /* value: the path of the claimed copy */
  ORVANE_ITEM_LINK = 1,        /* value: the link's text */
  ORVANE_ITEM_TEXT = 2,        /* value: the text */
  ORVANE_ITEM_TOO_LARGE = 3,   /* value: the file's safe name; bytes: its size */
  ORVANE_ITEM_UNSUPPORTED = 4  /* value: the attachment's safe name */
} orvane_item_kind;

/* The state folder a listed entry lies in. */
typedef enum orvane_request_state {
  ORVANE_STATE_WRITING = 0,
  ORVANE_STATE_PENDING = 1,
  ORVANE_STATE_CLAIMED = 2
} orvane_request_state;

/* The bounds an inbox applies (part of this interface: a new member means a
 * new major version). */
typedef struct orvane_limits {
  int64_t max_items;
  int64_t max_text_length;
  int64_t max_url_length;
  int64_t max_file_bytes;
  int64_t max_total_bytes;
  int64_t max_manifest_bytes;
} orvane_limits;

/* One item of a claimed request; value borrowed from the request. */
typedef struct orvane_item {
  orvane_item_kind kind;
  const char* value;
  size_t value_length;
  int64_t bytes; /* ORVANE_ITEM_TOO_LARGE only; 0 otherwise */
} orvane_item;

/* One listed entry; name borrowed from the listing. */
typedef struct orvane_entry {
  orvane_request_state state;
  const char* name; /* exactly as the folder holds it */
  size_t name_length;
  double created;   /* seconds since 1970 */
} orvane_entry;

typedef struct orvane_inbox orvane_inbox;
typedef struct orvane_request orvane_request;
typedef struct orvane_listing orvane_listing;

/* The library's version, "MAJOR.MINOR.PATCH" (static, never freed). */
ORVANE_C_API const char* orvane_version(void);
/* Seconds since 1970 by the kit's clock: the `now` of claim and sweep. */
ORVANE_C_API double orvane_now(void);
/* A short English text for a status or a claim's reason (static). */
ORVANE_C_API const char* orvane_status_describe(orvane_status status);
ORVANE_C_API const char* orvane_claim_reason_describe(orvane_claim_reason reason);

/* Frees a text the caller owns (NULL is fine). */
ORVANE_C_API void orvane_string_free(char* text);

/* --- The inbox ----------------------------------------------------------- */

/* The standard limits. */
ORVANE_C_API void orvane_limits_standard(orvane_limits* limits);

/* The inbox of this installation, its snapshots folder in the temporary
 * folder of the application named `application_name` (one path component:
 * the application's own name, never taken from the executable's file name).
 * ORVANE_ABSENT without a group container or a usable temporary folder, or
 * for a name that is not one component. Nothing of the inbox is created. */
ORVANE_C_API orvane_status orvane_inbox_shared(const char* application_name, size_t application_name_length,
                                               orvane_inbox** inbox);
/* An inbox at the absolute path `root`; snapshots at the absolute path
 * `snapshots`, or "ShareSnapshots" beside root when `snapshots` is NULL;
 * `limits` NULL for the standard ones. ORVANE_INVALID_ARGUMENT for a relative
 * path, a path with a NUL inside or a negative limit. Nothing is created. */
ORVANE_C_API orvane_status orvane_inbox_new(const char* root, size_t root_length, const char* snapshots,
                                            size_t snapshots_length, const orvane_limits* limits,
                                            orvane_inbox** inbox);
ORVANE_C_API void orvane_inbox_free(orvane_inbox* inbox);

/* Where the inbox and its snapshots are, as paths, and its limits
 * (borrowed). */
ORVANE_C_API const char* orvane_inbox_root(const orvane_inbox* inbox, size_t* length);
ORVANE_C_API const char* orvane_inbox_snapshots(const orvane_inbox* inbox, size_t* length);
ORVANE_C_API void orvane_inbox_limits(const orvane_inbox* inbox, orvane_limits* limits);

/* --- Links --------------------------------------------------------------- */

/* The link "<scheme>://share/<id>" that opens the main application on
 * request `id`. ORVANE_INVALID_ARGUMENT when that text forms no link (never
 * for a request identifier). */
ORVANE_C_API orvane_status orvane_link(const char* id, size_t id_length, char** link, size_t* link_length);
/* The inverse of orvane_link: the request identifier of such a link, or
 * ORVANE_ABSENT for any other text. */
ORVANE_C_API orvane_status orvane_request_id_from_link(const char* link, size_t link_length, char** id,
                                                       size_t* id_length);
/* 1 exactly for the lower-case canonical text of a UUID, 0 otherwise. */
ORVANE_C_API int orvane_is_request_id(const char* text, size_t text_length);

/* --- The account --------------------------------------------------------- */

/* Records that account `key` is open, keeping `remembered` (NULL: none) when
 * the record holds that key and epoch; gives the epoch in force. ORVANE_ABSENT
 * when recording failed or the key is not valid UTF-8. */
ORVANE_C_API orvane_status orvane_account_opened(const orvane_inbox* inbox, const char* key, size_t key_length,
                                                 const char* remembered, size_t remembered_length, char** epoch,
                                                 size_t* epoch_length);
/* Records that no account is open and empties "writing" and "pending".
 * ORVANE_FAILED when the account stays open (the record could neither be
 * replaced nor removed: a read-only or failing disk). */
ORVANE_C_API orvane_status orvane_account_closed(const orvane_inbox* inbox);
/* The epoch in force; the empty text without a record (or with one that is
 * no record). ORVANE_FAILED when the machine cannot read the record (EIO, no
 * descriptor left...): that is never "no account". */
ORVANE_C_API orvane_status orvane_ticket(const orvane_inbox* inbox, char** epoch, size_t* epoch_length);

/* --- Claiming ------------------------------------------------------------ */

/* Claims request `id` with the caller's `epoch` at time `now`. ORVANE_OK with
 * `*request` set when it was delivered; ORVANE_ABSENT when not. On both,
 * `*reason` (when not NULL) says why and `*still_waits` (when not NULL) is 1
 * when the request still waits in the inbox, 0 otherwise. Files come back as
 * copies in <snapshots>/<id>/<index>/<name>, the caller's to keep.
 * ORVANE_INVALID_ARGUMENT for a `now` that is not finite (nothing is
 * touched). ORVANE_NO_MEMORY when a delivered request could not be handed
 * over: it is no longer in the inbox and its copies stay in the snapshots
 * folder until the sweep. */
ORVANE_C_API orvane_status orvane_claim(const orvane_inbox* inbox, const char* id, size_t id_length,
                                        const char* epoch, size_t epoch_length, double now,
                                        orvane_request** request, orvane_claim_reason* reason, int* still_waits);
ORVANE_C_API void orvane_request_free(orvane_request* request);
/* The request's identifier (borrowed), creation time and items. */
ORVANE_C_API const char* orvane_request_id(const orvane_request* request, size_t* length);
ORVANE_C_API double orvane_request_created(const orvane_request* request);
ORVANE_C_API size_t orvane_request_item_count(const orvane_request* request);
/* Item `index`, counted from 0; ORVANE_INVALID_ARGUMENT past the end. */
ORVANE_C_API orvane_status orvane_request_item(const orvane_request* request, size_t index, orvane_item* item);

/* Removes request `id` from "writing", "pending" and "claimed" (never the
 * snapshots). Best effort. */
ORVANE_C_API orvane_status orvane_discard(const orvane_inbox* inbox, const char* id, size_t id_length);
/* Removes what was created more than a day before `now`: requests and
 * snapshot copies. Best effort; ORVANE_INVALID_ARGUMENT for a `now` that is
 * not finite. */
ORVANE_C_API orvane_status orvane_sweep(const orvane_inbox* inbox, double now);

/* --- The listing --------------------------------------------------------- */

/* Every direct entry of "writing", "pending" and "claimed", states in that
 * order and names in byte order. Reads only; a listed request may go at any
 * moment. ORVANE_FAILED when the machine cannot list the inbox (never an
 * empty listing for it). */
ORVANE_C_API orvane_status orvane_list_inbox(const orvane_inbox* inbox, orvane_listing** listing);
ORVANE_C_API void orvane_listing_free(orvane_listing* listing);
ORVANE_C_API size_t orvane_listing_count(const orvane_listing* listing);
/* Entry `index`, counted from 0; ORVANE_INVALID_ARGUMENT past the end. */
ORVANE_C_API orvane_status orvane_listing_entry(const orvane_listing* listing, size_t index, orvane_entry* entry);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_SHARE_KIT_H */
