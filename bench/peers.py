#!/usr/bin/python3
"""The local hand-off queues a user might pick instead of the inbox, from
Python's standard library, doing what one small hand-off does: a producer
stores one text and one link, a consumer takes them out again and reads
them.

usage: peers.py maildir|sqlite FOLDER COUNT   (prints seconds per hand-off)

maildir: mailbox.Maildir, add + read + remove.
sqlite:  a table queue in SQLite, WAL journal, synchronous=OFF (nothing is
         flushed, like the inbox); the producer and the consumer have their
         own connections; the consumer selects and deletes in one
         transaction.
"""
import json
import mailbox
import os
import sqlite3
import sys
import time

TEXT = "A short note that came with the share."
LINK = "https://example.org/watch?v=abc123"
EPOCH = "6b1e2a8c-0d4f-4c59-9a3e-2f7b1c8d5e60"


def maildir(folder, count):
    box = mailbox.Maildir(os.path.join(folder, "Maildir"), create=True)
    body = ("Subject: share\nX-Epoch: %s\n\n%s\n%s\n" % (EPOCH, TEXT, LINK)).encode()
    start = time.perf_counter()
    for _ in range(count):
        key = box.add(body)
        if not box.get_bytes(key):
            raise SystemExit("peers: empty message")
        box.remove(key)
    return time.perf_counter() - start


def sqlite(folder, count):
    path = os.path.join(folder, "queue.sqlite")
    producer = sqlite3.connect(path, isolation_level=None)
    producer.execute("PRAGMA journal_mode=WAL")
    producer.execute("PRAGMA synchronous=OFF")
    producer.execute(
        "CREATE TABLE IF NOT EXISTS requests (id INTEGER PRIMARY KEY, created REAL, epoch TEXT, items TEXT)")
    consumer = sqlite3.connect(path, isolation_level=None)
    consumer.execute("PRAGMA synchronous=OFF")
    items = json.dumps([{"text": TEXT}, {"url": LINK}])
    start = time.perf_counter()
    for _ in range(count):
        cursor = producer.execute("INSERT INTO requests (created, epoch, items) VALUES (?, ?, ?)",
                                  (time.time(), EPOCH, items))
        key = cursor.lastrowid
        consumer.execute("BEGIN IMMEDIATE")
        row = consumer.execute("SELECT epoch, items FROM requests WHERE id = ?", (key,)).fetchone()
        consumer.execute("DELETE FROM requests WHERE id = ?", (key,))
        consumer.execute("COMMIT")
        if row is None or not json.loads(row[1]):
            raise SystemExit("peers: request lost")
    return time.perf_counter() - start


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("maildir", "sqlite"):
        raise SystemExit(__doc__)
    folder, count = sys.argv[2], int(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    elapsed = (maildir if sys.argv[1] == "maildir" else sqlite)(folder, count)
    print("%.9f" % (elapsed / count if count else 0.0))


if __name__ == "__main__":
    main()
