"""The Orvane Share inbox from Python, over the kit's C interface.

A main application finds its inbox, opens the user's account, claims the
request a link names and keeps the inbox clean:

    from orvane_share_kit import Inbox, request_id_from_link

    inbox = Inbox.shared("my-application")
    epoch = inbox.account_opened(key, remembered_epoch)
    outcome = inbox.claim(request_id_from_link(link), epoch)
    if outcome.request:
        for item in outcome.request.items: ...

Texts cross byte for byte: a str is passed as its UTF-8 bytes (lone
surrogates as the bytes they escape), bytes are passed unchanged, and texts
come back as str decoded the same way, so any bytes survive the round trip.
Paths come back as str (os.fsdecode) and go in as str or bytes.
"""

import ctypes
import enum
import os
from dataclasses import dataclass
from typing import List, Optional, Union

from ._library import LIBRARY_PATH

__all__ = [
    "ClaimOutcome", "ClaimReason", "Entry", "File", "Inbox", "Limits", "Link", "OrvaneError", "Request",
    "RequestState", "Text", "TooLarge", "Unsupported", "is_request_id", "link", "now",
    "request_id_from_link", "version",
]

Bytes = Union[str, bytes]


class OrvaneError(RuntimeError):
    """A failure the kit did not expect."""


class ClaimReason(enum.IntEnum):
    """Why a claim delivered nothing; DELIVERED when it did."""
    DELIVERED = 0
    NOT_REQUEST_ID = 1
    EMPTY_EPOCH = 2
    NO_ACCOUNT = 3
    EPOCH_MISMATCH = 4
    ABSENT = 5
    HELD = 6
    MALFORMED = 7
    EXPIRED = 8
    OTHER_EPOCH = 9
    SNAPSHOT_EXISTS = 10
    SNAPSHOTS_NOT_PRIVATE = 11
    NOTHING_LEFT = 12
    GIVEN_BACK = 13

    def describe(self) -> str:
        return _lib.orvane_claim_reason_describe(int(self)).decode("utf-8", "surrogateescape")


class RequestState(enum.IntEnum):
    WRITING = 0
    PENDING = 1
    CLAIMED = 2


@dataclass(frozen=True)
class File:
    path: str  # the claimed copy, the application's to keep


@dataclass(frozen=True)
class Link:
    url: str


@dataclass(frozen=True)
class Text:
    text: str


@dataclass(frozen=True)
class TooLarge:
    name: str
    bytes: int


@dataclass(frozen=True)
class Unsupported:
    name: str


Item = Union[File, Link, Text, TooLarge, Unsupported]


@dataclass(frozen=True)
class Request:
    id: str
    created: float
    items: List[Item]


@dataclass(frozen=True)
class ClaimOutcome:
    request: Optional[Request]  # exactly when reason is DELIVERED
    reason: ClaimReason
    still_waits: bool  # the request still waits in the inbox


@dataclass(frozen=True)
class Entry:
    state: RequestState
    name: str
    created: float


@dataclass(frozen=True)
class Limits:
    max_items: int = 20
    max_text_length: int = 100000
    max_url_length: int = 8192
    max_file_bytes: int = 524288000
    max_total_bytes: int = 2147483648
    max_manifest_bytes: int = 1048576


# --- The C interface --------------------------------------------------------

_OK, _ABSENT, _INVALID_ARGUMENT, _NO_MEMORY, _FAILED = range(5)


class _Limits(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int64) for name in (
        "max_items", "max_text_length", "max_url_length", "max_file_bytes", "max_total_bytes",
        "max_manifest_bytes")]


class _Item(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("value", ctypes.c_void_p), ("value_length", ctypes.c_size_t),
                ("bytes", ctypes.c_int64)]


class _Entry(ctypes.Structure):
    _fields_ = [("state", ctypes.c_int), ("name", ctypes.c_void_p), ("name_length", ctypes.c_size_t),
                ("created", ctypes.c_double)]


_lib = ctypes.CDLL(LIBRARY_PATH)


def _declare(name, result, *arguments):
    function = getattr(_lib, name)
    function.restype = result
    function.argtypes = list(arguments)


_p = ctypes.c_void_p
_text = ctypes.c_char_p
_size = ctypes.c_size_t
_out_text = ctypes.POINTER(ctypes.c_void_p)
_out_size = ctypes.POINTER(ctypes.c_size_t)
_status = ctypes.c_int

_declare("orvane_version", ctypes.c_char_p)
_declare("orvane_now", ctypes.c_double)
_declare("orvane_claim_reason_describe", ctypes.c_char_p, ctypes.c_int)
_declare("orvane_string_free", None, _p)
_declare("orvane_limits_standard", None, ctypes.POINTER(_Limits))
_declare("orvane_inbox_shared", _status, _text, _size, ctypes.POINTER(_p))
_declare("orvane_inbox_new", _status, _text, _size, _text, _size, ctypes.POINTER(_Limits), ctypes.POINTER(_p))
_declare("orvane_inbox_free", None, _p)
_declare("orvane_inbox_root", _p, _p, _out_size)
_declare("orvane_inbox_snapshots", _p, _p, _out_size)
_declare("orvane_inbox_limits", None, _p, ctypes.POINTER(_Limits))
_declare("orvane_link", _status, _text, _size, _out_text, _out_size)
_declare("orvane_request_id_from_link", _status, _text, _size, _out_text, _out_size)
_declare("orvane_is_request_id", ctypes.c_int, _text, _size)
_declare("orvane_account_opened", _status, _p, _text, _size, _text, _size, _out_text, _out_size)
_declare("orvane_account_closed", _status, _p)
_declare("orvane_ticket", _status, _p, _out_text, _out_size)
_declare("orvane_claim", _status, _p, _text, _size, _text, _size, ctypes.c_double, ctypes.POINTER(_p),
         ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))
_declare("orvane_request_free", None, _p)
_declare("orvane_request_id", _p, _p, _out_size)
_declare("orvane_request_created", ctypes.c_double, _p)
_declare("orvane_request_item_count", _size, _p)
_declare("orvane_request_item", _status, _p, _size, ctypes.POINTER(_Item))
_declare("orvane_discard", _status, _p, _text, _size)
_declare("orvane_sweep", _status, _p, ctypes.c_double)
_declare("orvane_list_inbox", _status, _p, ctypes.POINTER(_p))
_declare("orvane_listing_free", None, _p)
_declare("orvane_listing_count", _size, _p)
_declare("orvane_listing_entry", _status, _p, _size, ctypes.POINTER(_Entry))


def _encode(value: Bytes) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    raise TypeError(f"expected str or bytes, not {type(value).__name__}")


def _decode(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _path(value) -> bytes:
    return os.fsencode(value)


def _borrowed(address: Optional[int], length: int) -> bytes:
    return ctypes.string_at(address, length) if length else b""


def _check(status: int) -> bool:
    """True for OK, False for ABSENT; raises for every other status."""
    if status == _OK:
        return True
    if status == _ABSENT:
        return False
    if status == _INVALID_ARGUMENT:
        raise ValueError("invalid argument")
    if status == _NO_MEMORY:
        raise MemoryError()
    raise OrvaneError(f"the kit failed (status {status})")


def _owned_text(call, *arguments) -> Optional[bytes]:
    """Calls a function that gives a text the caller owns; None when absent."""
    out = ctypes.c_void_p()
    length = ctypes.c_size_t()
    if not _check(call(*arguments, ctypes.byref(out), ctypes.byref(length))):
        return None
    try:
        return _borrowed(out.value, length.value)
    finally:
        _lib.orvane_string_free(out)


def version() -> str:
    """The library's version."""
    return _lib.orvane_version().decode("ascii")


def now() -> float:
    """Seconds since 1970 by the kit's clock."""
    return _lib.orvane_now()


def link(request_id: Bytes) -> str:
    """The link that opens the main application on `request_id`."""
    data = _encode(request_id)
    return _decode(_owned_text(_lib.orvane_link, data, len(data)))


def request_id_from_link(link_text: Bytes) -> Optional[str]:
    """The request identifier of a link `link()` made, or None for any other text."""
    data = _encode(link_text)
    found = _owned_text(_lib.orvane_request_id_from_link, data, len(data))
    return None if found is None else _decode(found)


def is_request_id(text: Bytes) -> bool:
    data = _encode(text)
    return _lib.orvane_is_request_id(data, len(data)) == 1


class Inbox:
    """One inbox: where it is, where claimed copies go, which limits apply."""

    def __init__(self, root, snapshots=None, limits: Optional[Limits] = None):
        """An inbox at the absolute path `root`; snapshots at `snapshots` or
        "ShareSnapshots" beside root. ValueError for a relative path or a
        negative limit."""
        root_bytes = _path(root)
        snapshots_bytes = None if snapshots is None else _path(snapshots)
        c_limits = None
        if limits is not None:
            values = [getattr(limits, field) for field, _ in _Limits._fields_]
            # ctypes keeps the low 64 bits of a larger int without a word.
            if any(isinstance(value, int) and not -2**63 <= value < 2**63 for value in values):
                raise ValueError("a limit does not fit in 64 bits")
            c_limits = ctypes.byref(_Limits(*values))
        handle = ctypes.c_void_p()
        _check(_lib.orvane_inbox_new(root_bytes, len(root_bytes), snapshots_bytes,
                                     0 if snapshots_bytes is None else len(snapshots_bytes), c_limits,
                                     ctypes.byref(handle)))
        self._handle = handle

    @classmethod
    def shared(cls, application_name: Bytes) -> Optional["Inbox"]:
        """The inbox of this installation, snapshots in the temporary folder of
        the application named `application_name`; None without one."""
        name = _encode(application_name)
        handle = ctypes.c_void_p()
        if not _check(_lib.orvane_inbox_shared(name, len(name), ctypes.byref(handle))):
            return None
        inbox = cls.__new__(cls)
        inbox._handle = handle
        return inbox

    # Each Inbox owns its handle and frees it: a copy gets a handle of its own
    # (sharing one would free it twice).
    def __copy__(self) -> "Inbox":
        return Inbox(os.fsencode(self.root), os.fsencode(self.snapshots), self.limits)

    def __deepcopy__(self, memo) -> "Inbox":
        return self.__copy__()

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle:
            _lib.orvane_inbox_free(handle)
            self._handle = None

    @property
    def root(self) -> str:
        length = ctypes.c_size_t()
        address = _lib.orvane_inbox_root(self._handle, ctypes.byref(length))
        return os.fsdecode(_borrowed(address, length.value))

    @property
    def snapshots(self) -> str:
        length = ctypes.c_size_t()
        address = _lib.orvane_inbox_snapshots(self._handle, ctypes.byref(length))
        return os.fsdecode(_borrowed(address, length.value))

    @property
    def limits(self) -> Limits:
        c_limits = _Limits()
        _lib.orvane_inbox_limits(self._handle, ctypes.byref(c_limits))
        return Limits(*(getattr(c_limits, field) for field, _ in _Limits._fields_))

    def account_opened(self, key: Bytes, remembered: Optional[Bytes] = None) -> Optional[str]:
        """Records that account `key` is open; the epoch in force, or None
        when recording failed or the key is not valid UTF-8."""
        key_bytes = _encode(key)
        remembered_bytes = None if remembered is None else _encode(remembered)
        epoch = _owned_text(_lib.orvane_account_opened, self._handle, key_bytes, len(key_bytes), remembered_bytes,
                            0 if remembered_bytes is None else len(remembered_bytes))
        return None if epoch is None else _decode(epoch)

    def account_closed(self) -> None:
        """Closes the account; OrvaneError when it stays open (the record
        could neither be replaced nor removed)."""
        _check(_lib.orvane_account_closed(self._handle))

    def ticket(self) -> str:
        """The epoch in force; "" without a record. OrvaneError when the
        machine cannot read the record (that is never "no account")."""
        return _decode(_owned_text(_lib.orvane_ticket, self._handle))

    def claim(self, request_id: Bytes, epoch: Bytes, at: Optional[float] = None) -> ClaimOutcome:
        """Claims request `request_id` with the caller's `epoch` at time `at`
        (default: now): the request, or the reason it was not delivered."""
        id_bytes = _encode(request_id)
        epoch_bytes = _encode(epoch)
        handle = ctypes.c_void_p()
        reason = ctypes.c_int()
        still_waits = ctypes.c_int()
        delivered = _check(_lib.orvane_claim(self._handle, id_bytes, len(id_bytes), epoch_bytes, len(epoch_bytes),
                                             now() if at is None else at, ctypes.byref(handle),
                                             ctypes.byref(reason), ctypes.byref(still_waits)))
        request = None
        if delivered:
            try:
                request = _request(handle)
            finally:
                _lib.orvane_request_free(handle)
        return ClaimOutcome(request, ClaimReason(reason.value), bool(still_waits.value))

    def discard(self, request_id: Bytes) -> None:
        data = _encode(request_id)
        _check(_lib.orvane_discard(self._handle, data, len(data)))

    def sweep(self, at: Optional[float] = None) -> None:
        """Removes what was created more than a day before `at` (default: now)."""
        _check(_lib.orvane_sweep(self._handle, now() if at is None else at))

    def list(self) -> List[Entry]:
        """Every direct entry of "writing", "pending" and "claimed".
        OrvaneError when the machine cannot list the inbox."""
        handle = ctypes.c_void_p()
        _check(_lib.orvane_list_inbox(self._handle, ctypes.byref(handle)))
        try:
            entries = []
            entry = _Entry()
            for index in range(_lib.orvane_listing_count(handle)):
                _check(_lib.orvane_listing_entry(handle, index, ctypes.byref(entry)))
                entries.append(Entry(RequestState(entry.state), os.fsdecode(_borrowed(entry.name, entry.name_length)),
                                     entry.created))
            return entries
        finally:
            _lib.orvane_listing_free(handle)


def _request(handle) -> Request:
    length = ctypes.c_size_t()
    request_id = _decode(_borrowed(_lib.orvane_request_id(handle, ctypes.byref(length)), length.value))
    items: List[Item] = []
    item = _Item()
    for index in range(_lib.orvane_request_item_count(handle)):
        _check(_lib.orvane_request_item(handle, index, ctypes.byref(item)))
        value = _borrowed(item.value, item.value_length)
        if item.kind == 0:
            items.append(File(os.fsdecode(value)))
        elif item.kind == 1:
            items.append(Link(_decode(value)))
        elif item.kind == 2:
            items.append(Text(_decode(value)))
        elif item.kind == 3:
            items.append(TooLarge(_decode(value), item.bytes))
        else:
            items.append(Unsupported(_decode(value)))
    return Request(request_id, _lib.orvane_request_created(handle), items)
