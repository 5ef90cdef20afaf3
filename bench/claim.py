#!/usr/bin/python3
"""Claims the requests whose identifiers come on standard input through the
kit's Python module (the C interface, in process), timing the claims alone,
as `HandOffLoop --claim` does in C++.

usage: claim.py MODULE_FOLDER INBOX_FOLDER EPOCH   (prints seconds per claim)
"""
import os
import sys
import time


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    sys.path.insert(0, sys.argv[1])
    import orvane_share_kit as kit

    folder, epoch = sys.argv[2], sys.argv[3]
    inbox = kit.Inbox(os.path.join(folder, "ShareInbox"), os.path.join(folder, "ShareSnapshots"))
    ids = sys.stdin.read().split()
    start = time.perf_counter()
    for request_id in ids:
        outcome = inbox.claim(request_id, epoch, kit.now())
        if outcome.request is None or len(outcome.request.items) != 2:
            raise SystemExit("claim.py: the claim did not deliver request %s" % request_id)
    elapsed = time.perf_counter() - start
    print("%.9f" % (elapsed / len(ids) if ids else 0.0))


if __name__ == "__main__":
    main()
