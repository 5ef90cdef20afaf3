#!/usr/bin/python3
"""The local hand-off queues a user might pick instead of the inbox, from
Python's standard library, doing what one small hand-off does: a producer
stores one text and one link, a consumer takes them out again and reads
them.

usage: peers.py KIND FOLDER COUNT   (prints seconds per hand-off)

maildir-bare:    a Maildir delivery by hand: write tmp/<name>, rename it into
                 new/, read it, remove it; nothing flushed.
maildir:         mailbox.Maildir, add + read + remove; Python's add flushes
                 each message file once (one fsync).
maildir-durable: the Maildir rule's two flushes: the message file before the
                 rename into new/, and new/ after it; the reader removes
                 without a flush (a power cut may deliver twice).
sqlite:          a table queue in SQLite, WAL journal, synchronous=OFF
                 (nothing flushed); the producer and the consumer have their
                 own connections; the consumer selects and deletes in one
                 transaction.
sqlite-full:     the same with synchronous=FULL (every commit flushed).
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


BODY = ("Subject: share\nX-Epoch: %s\n\n%s\n%s\n" % (EPOCH, TEXT, LINK)).encode()


def maildir_by_hand(folder, count, flush):
    box = os.path.join(folder, "Maildir")
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(box, sub), exist_ok=True)
    new = os.open(os.path.join(box, "new"), os.O_RDONLY | os.O_DIRECTORY)
    start = time.perf_counter()
    for number in range(count):
        name = "%d.%d.bench" % (os.getpid(), number)
        temporary, delivered = os.path.join(box, "tmp", name), os.path.join(box, "new", name)
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, BODY)
        if flush:
            os.fsync(fd)
        os.close(fd)
        os.rename(temporary, delivered)
        if flush:
            os.fsync(new)
        with open(delivered, "rb") as message:
            if not message.read():
                raise SystemExit("peers: empty message")
        os.unlink(delivered)
    elapsed = time.perf_counter() - start
    os.close(new)
    return elapsed


def maildir(folder, count):
    box = mailbox.Maildir(os.path.join(folder, "Maildir"), create=True)
    body = BODY
    start = time.perf_counter()
    for _ in range(count):
        key = box.add(body)
        if not box.get_bytes(key):
            raise SystemExit("peers: empty message")
        box.remove(key)
    return time.perf_counter() - start


def sqlite(folder, count, synchronous="OFF"):
    path = os.path.join(folder, "queue.sqlite")
    producer = sqlite3.connect(path, isolation_level=None)
    producer.execute("PRAGMA journal_mode=WAL")
    producer.execute("PRAGMA synchronous=%s" % synchronous)
    producer.execute(
        "CREATE TABLE IF NOT EXISTS requests (id INTEGER PRIMARY KEY, created REAL, epoch TEXT, items TEXT)")
    consumer = sqlite3.connect(path, isolation_level=None)
    consumer.execute("PRAGMA synchronous=%s" % synchronous)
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


KINDS = {
    "maildir-bare": lambda folder, count: maildir_by_hand(folder, count, flush=False),
    "maildir": maildir,
    "maildir-durable": lambda folder, count: maildir_by_hand(folder, count, flush=True),
    "sqlite": sqlite,
    "sqlite-full": lambda folder, count: sqlite(folder, count, "FULL"),
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in KINDS:
        raise SystemExit(__doc__)
    folder, count = sys.argv[2], int(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    elapsed = KINDS[sys.argv[1]](folder, count)
    print("%.9f" % (elapsed / count if count else 0.0))


if __name__ == "__main__":
    main()
