"""The Python module over the C interface, against the build tree's library:
shares written by the real orvane-share and orvane-inbox, claimed from
Python, texts and names byte for byte, and every reason a claim gives."""

import copy
import fcntl
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

# The default file manager reads the environment of the process, so the
# home the shared inbox lives in is set before the module is used.
HOME = tempfile.mkdtemp(prefix="orvane-python-")
os.environ["HOME"] = os.path.join(HOME, "home")
os.environ["XDG_DATA_HOME"] = os.path.join(HOME, "home", "data")
os.environ["TMPDIR"] = os.path.join(HOME, "home")
os.makedirs(os.environ["XDG_DATA_HOME"])

import orvane_share_kit as kit  # noqa: E402
from orvane_share_kit import ClaimReason, File, Inbox, Link, OrvaneError, Text, TooLarge, Unsupported  # noqa: E402

INBOX = os.environ["ORVANE_INBOX"]
SHARE = os.environ.get("ORVANE_SHARE")
SCHEME = os.environ["ORVANE_LINK_SCHEME"]
GROUP = os.environ["ORVANE_APP_GROUP"]


def tearDownModule():
    shutil.rmtree(HOME, ignore_errors=True)


def wav(samples=400):
    header = (b"RIFF" + (36 + samples * 2).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little") +
              (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + (8000).to_bytes(4, "little") +
              (16000).to_bytes(4, "little") + (2).to_bytes(2, "little") + (16).to_bytes(2, "little") +
              b"data" + (samples * 2).to_bytes(4, "little"))
    return header + b"".join(((i % 40) * 800).to_bytes(2, "little") for i in range(samples))


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=HOME)
        self.root = os.path.join(self.dir, "ShareInbox")
        self.snapshots = os.path.join(self.dir, "snapshots")

    def cli(self, *arguments, root=None, snapshots=None):
        """orvane-inbox on this case's inbox; its standard output."""
        command = [INBOX, "--root", root or self.root, "--snapshots", snapshots or self.snapshots, *arguments]
        done = subprocess.run(command, capture_output=True, check=True)
        return done.stdout.decode("utf-8", "surrogateescape").strip()


class ValuesTest(Scratch):
    def test_version_clock_and_links(self):
        self.assertEqual(kit.version(), os.environ["ORVANE_PROJECT_VERSION"])
        self.assertAlmostEqual(kit.now(), time.time(), delta=5)
        request_id = str(uuid.uuid4())
        link = kit.link(request_id)
        self.assertEqual(link, f"{SCHEME}://share/{request_id}")
        self.assertEqual(kit.request_id_from_link(link), request_id)
        self.assertEqual(kit.request_id_from_link(link.encode()), request_id)
        for other in (link + "/", link + "\0", "https://example.org/", "", b"\xff"):
            self.assertIsNone(kit.request_id_from_link(other), other)
        self.assertTrue(kit.is_request_id(request_id))
        self.assertEqual(ClaimReason.HELD.describe(), "held by a running claim")
        self.assertFalse(kit.is_request_id(request_id.upper()))
        with self.assertRaises(ValueError):
            kit.link("not a link")
        with self.assertRaises(TypeError):
            kit.link(42)

    def test_inbox_values(self):
        inbox = Inbox(self.root)
        self.assertEqual(inbox.root, self.root)
        self.assertEqual(inbox.snapshots, os.path.join(self.dir, "ShareSnapshots"))
        self.assertEqual(inbox.limits, kit.Limits())
        narrow = kit.Limits(max_items=2)
        self.assertEqual(Inbox(self.root, self.snapshots, narrow).limits, narrow)
        # A path that is not UTF-8 comes back byte for byte.
        odd = os.path.join(self.dir, "caf\udce9").encode("utf-8", "surrogateescape")
        self.assertEqual(os.fsencode(Inbox(odd).root), odd)
        for arguments in (("relative",), (self.root, "relative"), (self.root, None, kit.Limits(max_items=-1))):
            with self.assertRaises(ValueError, msg=arguments):
                Inbox(*arguments)

    def test_a_copy_has_a_handle_of_its_own(self):
        # Each Inbox frees its handle: a copy sharing the original's would
        # use it after the free and free it twice (the process aborts).
        script = ("import copy, sys, orvane_share_kit as kit\n"
                  "inbox = kit.Inbox(sys.argv[1], limits=kit.Limits(max_items=3))\n"
                  "copies = [copy.copy(inbox), copy.deepcopy(inbox)]\n"
                  "del inbox\n"
                  "print(*[(c.root, c.limits.max_items) for c in copies])\n")
        done = subprocess.run([sys.executable, "-c", script, self.root], capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode().split(), [f"('{self.root}',", "3)"] * 2)

    def test_a_limit_outside_64_bits_is_refused_not_cut(self):
        for value in (2**64 + 3, 2**63, -2**63 - 1):
            with self.assertRaises(ValueError, msg=value):
                Inbox(self.root, None, kit.Limits(max_items=value))

    def test_the_shared_inbox_is_named_by_the_application(self):
        inbox = Inbox.shared("python-application")
        container = os.path.join(os.environ["XDG_DATA_HOME"], GROUP)
        self.assertEqual(inbox.root, os.path.join(container, "ShareInbox"))
        self.assertEqual(inbox.snapshots, os.path.join(container, "tmp", "python-application", "ShareSnapshots"))
        for name in ("", "a/b", ".."):
            self.assertIsNone(Inbox.shared(name), name)

    def test_account_ticket_listing_discard_sweep(self):
        inbox = Inbox(self.root, self.snapshots)
        self.assertEqual(inbox.ticket(), "")
        self.assertIsNone(inbox.account_opened(b"\xff"))
        epoch = inbox.account_opened("user\0one")
        self.assertTrue(epoch)
        self.assertEqual(inbox.account_opened("user\0one", epoch), epoch)
        self.assertEqual(inbox.ticket(), epoch)

        first = self.cli("write", "--epoch", epoch, "--text", "one")
        second = self.cli("write", "--epoch", epoch, "--text", "two")
        listed = inbox.list()
        self.assertEqual([(e.state, e.name) for e in listed],
                         sorted([(kit.RequestState.PENDING, first), (kit.RequestState.PENDING, second)]))
        self.assertTrue(all(abs(e.created - time.time()) < 60 for e in listed))
        inbox.discard(first)
        self.assertEqual([e.name for e in inbox.list()], [second])

        self.assertTrue(inbox.claim(second, epoch).request)
        inbox.sweep()
        self.assertEqual(os.listdir(self.snapshots), [second])
        inbox.sweep(kit.now() + 2 * 86400)
        self.assertEqual(os.listdir(self.snapshots), [])

        self.cli("write", "--epoch", epoch, "--text", "three")
        inbox.account_closed()
        self.assertNotIn(inbox.ticket(), ("", epoch))
        self.assertEqual(inbox.list(), [])


class ClaimTest(Scratch):
    def test_every_item_byte_for_byte(self):
        inbox = Inbox(self.root, self.snapshots)
        epoch = inbox.account_opened("user")
        song = os.path.join(self.dir, "S\u00f6ng \u2713 (1).wav")
        with open(song, "wb") as out:
            out.write(wav())
        text = "caf\u00e9\tnoir\n\u2713 \U0001f3b5"
        request_id = self.cli("write", "--epoch", epoch, "--text", text, "--url", "https://example.org/a?b=c#d",
                              "--file", song, "--too-large", "gro\u00df.mov", "123456789", "--unsupported",
                              "notes \u00e9.pdf")
        outcome = inbox.claim(request_id, epoch)
        self.assertEqual(outcome.reason, ClaimReason.DELIVERED)
        self.assertFalse(outcome.still_waits)
        request = outcome.request
        self.assertEqual(request.id, request_id)
        self.assertAlmostEqual(request.created, time.time(), delta=60)
        copy = os.path.join(self.snapshots, request_id, "2", "S\u00f6ng \u2713 (1).wav")
        self.assertEqual(request.items, [Text(text), Link("https://example.org/a?b=c#d"), File(copy),
                                         TooLarge("gro\u00df.mov", 123456789), Unsupported("notes \u00e9.pdf")])
        with open(copy, "rb") as copied:
            self.assertEqual(copied.read(), wav())

    def test_every_reason(self):
        """Each reason a claim gives, from a fixture that makes it, and
        whether the request still waits afterwards."""
        epoch = Inbox(self.root, self.snapshots).account_opened("user")
        day = 86400

        def written(*extra, epoch_of_request=None, at=None):
            arguments = ["--now", str(at)] if at is not None else []
            return self.cli(*arguments, "write", "--epoch", epoch_of_request or epoch, "--text", "hi", *extra)

        def with_file():
            song = os.path.join(self.dir, "song.wav")
            with open(song, "wb") as out:
                out.write(wav())
            return self.cli("write", "--epoch", epoch, "--file", song)

        def broken_manifest():
            request_id = written()
            with open(os.path.join(self.root, "pending", request_id, "request.json"), "w") as out:
                out.write("{")
            return request_id

        def files_gone():
            request_id = with_file()
            shutil.rmtree(os.path.join(self.root, "pending", request_id, "files"))
            os.mkdir(os.path.join(self.root, "pending", request_id, "files"))
            return request_id

        def being_claimed():
            # What a running claim holds: the request in "claimed", its folder
            # locked (flock) by another open of it.
            request_id = written()
            os.makedirs(os.path.join(self.root, "claimed"), exist_ok=True)
            claimed = os.path.join(self.root, "claimed", request_id)
            os.rename(os.path.join(self.root, "pending", request_id), claimed)
            held = os.open(claimed, os.O_RDONLY | os.O_DIRECTORY)
            self.addCleanup(os.close, held)
            fcntl.flock(held, fcntl.LOCK_EX)
            return request_id

        def snapshot_there():
            request_id = written()
            os.makedirs(os.path.join(self.snapshots, request_id))
            return request_id

        cases = [
            # reason, the request to claim, the epoch given, the inbox's snapshots, still waits
            (ClaimReason.NOT_REQUEST_ID, lambda: "nonsense", epoch, None, False),
            (ClaimReason.EMPTY_EPOCH, written, "", None, True),
            (ClaimReason.EPOCH_MISMATCH, written, "not-the-epoch", None, True),
            (ClaimReason.ABSENT, lambda: str(uuid.uuid4()), epoch, None, False),
            (ClaimReason.HELD, being_claimed, epoch, None, True),
            (ClaimReason.MALFORMED, broken_manifest, epoch, None, False),
            (ClaimReason.EXPIRED, lambda: written(at=time.time() - 2 * day), epoch, None, False),
            (ClaimReason.EXPIRED, lambda: written(at=time.time() + 2 * day), epoch, None, False),
            (ClaimReason.OTHER_EPOCH, lambda: written(epoch_of_request="another"), epoch, None, False),
            (ClaimReason.SNAPSHOT_EXISTS, snapshot_there, epoch, None, False),
            (ClaimReason.SNAPSHOTS_NOT_PRIVATE, written, epoch, "file", True),
            (ClaimReason.NOTHING_LEFT, files_gone, epoch, None, False),
        ]
        for reason, make, given_epoch, snapshots, waits in cases:
            with self.subTest(reason=reason.name):
                request_id = make()
                snapshots_path = self.snapshots
                if snapshots == "file":
                    snapshots_path = os.path.join(self.dir, "a-file")
                    with open(snapshots_path, "w") as out:
                        out.write("in the way")
                inbox = Inbox(self.root, snapshots_path)
                outcome = inbox.claim(request_id, given_epoch)
                self.assertEqual(outcome.reason, reason)
                self.assertIsNone(outcome.request)
                self.assertEqual(outcome.still_waits, waits)
                self.assertEqual(request_id in [e.name for e in inbox.list()], waits)
                self.assertTrue(reason.describe())
                inbox.discard(request_id)

    def test_no_account(self):
        request_id = self.cli("write", "--epoch", "some-epoch", "--text", "hi")
        outcome = Inbox(self.root, self.snapshots).claim(request_id, "some-epoch")
        self.assertEqual((outcome.reason, outcome.still_waits), (ClaimReason.NO_ACCOUNT, True))

    def test_a_fault_of_the_machine_gives_the_request_back(self):
        inbox = Inbox(self.root, self.snapshots)
        epoch = inbox.account_opened("user")
        song = os.path.join(self.dir, "song.wav")
        with open(song, "wb") as out:
            out.write(wav(4000))
        request_id = self.cli("write", "--epoch", epoch, "--file", song)
        # In a child whose files may not grow past 100 bytes: the copy fails
        # with EFBIG, a fault of the machine.
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
                outcome = inbox.claim(request_id, epoch)
                os.write(write_end, json.dumps([int(outcome.reason), outcome.still_waits]).encode())
            finally:
                os._exit(0)
        os.close(write_end)
        reported = os.read(read_end, 100)
        os.waitpid(child, 0)
        self.assertEqual(json.loads(reported), [int(ClaimReason.GIVEN_BACK), True])
        self.assertEqual(inbox.claim(request_id, epoch).reason, ClaimReason.DELIVERED)

    @unittest.skipIf("libasan" in os.environ.get("LD_PRELOAD", ""),
                     "the sanitizer runtime needs descriptors of its own in the limited child")
    def test_what_the_machine_cannot_read_is_an_error_never_nothing(self):
        inbox = Inbox(self.root, self.snapshots)
        epoch = inbox.account_opened("user")
        request_id = self.cli("write", "--epoch", epoch, "--text", "waiting")
        # In a child that may open no descriptor more: neither the record nor
        # the inbox can be read, which is an error, never the empty epoch of
        # "no account" or an inbox with nothing waiting.
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                for fd in (0, 1, 2):
                    try:
                        os.fstat(fd)
                    except OSError:
                        os.open(os.devnull, os.O_RDWR)
                resource.setrlimit(resource.RLIMIT_NOFILE, (3, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
                answers = []
                for call in (inbox.ticket, inbox.list):
                    try:
                        answers.append(repr(call()))
                    except OrvaneError:
                        answers.append("error")
                os.write(write_end, json.dumps(answers).encode())
            finally:
                os._exit(0)
        os.close(write_end)
        reported = os.read(read_end, 100)
        os.waitpid(child, 0)
        self.assertEqual(json.loads(reported), ["error", "error"])
        self.assertEqual(inbox.ticket(), epoch)
        self.assertEqual([entry.name for entry in inbox.list()], [request_id])


@unittest.skipUnless(SHARE, "built without the extension")
class ShareTest(Scratch):
    """orvane-share --no-sheet hands a share to a receiver registered for the
    link scheme, which records the link; Python claims what it names."""

    def test_a_share_of_the_extension_claimed_from_python(self):
        home = os.path.join(HOME, "home")
        applications = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        system = os.path.join(self.dir, "system")
        os.makedirs(system)
        os.symlink("/usr/share/mime", os.path.join(system, "mime"))
        receiver = os.path.join(self.dir, "receiver")
        with open(receiver, "w") as out:
            out.write('#!/bin/sh\nprintf \'%s\' "$1" > "$0.partial" && mv "$0.partial" "$0.link"\n')
        os.chmod(receiver, 0o700)
        with open(os.path.join(applications, "orvane-python-receiver.desktop"), "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Receiver\nExec=%s %%u\n"
                      "MimeType=x-scheme-handler/%s;\n" % (receiver, SCHEME))
        environment = {
            "PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": home, "XDG_DATA_HOME": os.environ["XDG_DATA_HOME"],
            "XDG_DATA_DIRS": system, "XDG_CONFIG_DIRS": system, "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_STATE_HOME": os.path.join(home, "state"),
            "TMPDIR": home,
        }
        for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        subprocess.run(["update-desktop-database", applications], check=True, env=environment)
        # Outside an application bundle, so that the desktop's handler opens
        # the link.
        extension = os.path.join(self.dir, "orvane-share")
        shutil.copy(SHARE, extension)

        inbox = Inbox.shared("python-application")
        epoch = inbox.account_opened("python-user")
        name = "S\u00f6ng \u2713 (1).wav"
        with open(os.path.join(self.dir, name), "wb") as out:
            out.write(wav())
        text = "caf\u00e9\tnoir \u2713"
        shared = subprocess.run([extension, "--no-sheet", "--text", text, name, "https://example.org/a?b=c"],
                                cwd=self.dir, env=environment, capture_output=True)
        self.assertEqual(shared.returncode, 0, shared.stderr)
        deadline = time.monotonic() + 30
        while not os.path.exists(receiver + ".link") and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(receiver + ".link") as recorded:
            link = recorded.read()

        request_id = kit.request_id_from_link(link)
        self.assertIsNotNone(request_id, link)
        outcome = inbox.claim(request_id, epoch)
        self.assertEqual(outcome.reason, ClaimReason.DELIVERED)
        # The texts of --text come first, then the attachments in order.
        copy = os.path.join(inbox.snapshots, request_id, "1", name)
        self.assertEqual(outcome.request.items, [Text(text), File(copy), Link("https://example.org/a?b=c")])
        with open(copy, "rb") as copied:
            self.assertEqual(copied.read(), wav())
        self.assertEqual(inbox.claim(request_id, epoch).reason, ClaimReason.ABSENT)


class InstalledTest(unittest.TestCase):
    """The runtime and python components in a throwaway prefix: the module
    loads the library from where it was installed, with nothing on the
    loader's path."""

    def test_installed_module_loads_the_installed_library(self):
        prefix = tempfile.mkdtemp(prefix="prefix-", dir=HOME)
        build = os.environ["ORVANE_BUILD_DIR"]
        # Held to the end: another test's uninstall removes what the last
        # installs of the build tree put in place, this prefix's files too.
        lock = open(os.path.join(build, "tests-install.lock"), "a+")
        self.addCleanup(lock.close)
        fcntl.lockf(lock, fcntl.LOCK_EX)
        for component in ("runtime", "python"):
            subprocess.run([os.environ["ORVANE_CMAKE_COMMAND"], "--install", build, "--prefix", prefix,
                            "--component", component], check=True, capture_output=True)
        installed = sorted(os.path.relpath(os.path.join(top, f), prefix)
                           for top, _, files in os.walk(prefix) for f in files)
        modules = [p for p in installed if p.endswith(".py")]
        self.assertEqual([os.path.basename(p) for p in modules], ["__init__.py", "_library.py"])
        environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
        environment["PYTHONPATH"] = os.path.join(prefix, os.path.dirname(os.path.dirname(modules[0])))
        program = ("import orvane_share_kit as kit, orvane_share_kit._library as where; "
                   "print(kit.version()); print(where.LIBRARY_PATH)")
        done = subprocess.run([sys.executable, "-c", program], env=environment, capture_output=True, check=True,
                              cwd=prefix)
        version, library = done.stdout.decode().splitlines()
        self.assertEqual(version, os.environ["ORVANE_PROJECT_VERSION"])
        self.assertTrue(library.startswith(prefix + "/"), library)
        self.assertIn(os.path.relpath(library, prefix), installed)


if __name__ == "__main__":
    unittest.main()
