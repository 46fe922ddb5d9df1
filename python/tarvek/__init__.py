"""Build and read the key index of a keyed text data file.

A data file (.DAT) is text whose key lines begin with ":" and a visible
character; every other line not beginning with ":" is a data line, and the
keys read since the last data line all point at the next one. Its index
(.NDX) holds one record per key: the byte offset at which the key's entry
begins, and the key.  The package is the C library libtarvek (tarvek(3))
seen from Python: building an index, reading entries back through it,
checking an index against its data file and auditing a data file.

    import tarvek
    s = tarvek.build("BOOK")                # BOOK.DAT -> BOOK.NDX
    with tarvek.open("BOOK") as book:
        book["pome fruit"]                  # the entries of that key
        for r in book.find("pome", prefix=True, ignore_case=True):
            print(r.key, book.entry(r))

Errors are exceptions: tarvek.Error (an OSError, with errno and filename
where the system gave them), tarvek.StaleIndexError and
tarvek.IndexFormatError under it; a key that no record has is KeyError, a key
that no key can be is ValueError, as is any use of a closed index.
"""

import os as _os
import threading as _threading
from typing import NamedTuple as _NamedTuple

from . import _tarvek

__all__ = [
    "build", "open", "audit", "Index", "Record", "Finding", "BuildSummary",
    "Error", "StaleIndexError", "IndexFormatError", "DEFAULT_LINE_SIZE",
]

DEFAULT_LINE_SIZE = 255
__version__ = _tarvek.version()


class Error(OSError):
    """An error of the library: a file that cannot be opened, read or
    written, or an index that is not one.  str() is the library's message,
    "FILE: CAUSE"; `errno` and `filename` are set where the system gave them
    (else None), and `status` is the library's status (a TARVEK_E_ value)."""

    status = None

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class StaleIndexError(Error):
    """A record does not match the data file: a build of the data file as it
    is now would not write that key at that offset.  Rebuild the index
    (tarvek.build)."""


class IndexFormatError(Error):
    """The index file is not an index (a bad width byte, a record cut short,
    a key that no build writes)."""


_tarvek._set_errors(Error, StaleIndexError, IndexFormatError)


class Record(_NamedTuple("Record", [("number", int), ("key", str), ("offset", int)])):
    """A record of an index: its number (1 for the first), its key and the
    offset in the data file at which its entry begins.  A record read from an
    index also knows where it stands in the index file, which confirming its
    entry needs."""

    @classmethod
    def _read(cls, number, key, offset, position, previous):
        record = cls(number, key, offset)
        record._where = (position, previous)
        return record


class Finding(_NamedTuple("Finding", [("line", int), ("what", str), ("text", str)])):
    """A line of a data file that a build reads otherwise than it looks:
    its line number (1 for the first), what the build does with it in words,
    and the line's first 40 bytes.  `kind` (a TARVEK_FINDING_ number),
    `offset`, `column`, `key` (the key the build takes, "" for none) and
    `byte` (the byte concerned, or None) tell more."""

    @classmethod
    def _read(cls, line, what, text, kind, offset, column, key, byte):
        finding = cls(line, what, text)
        finding.kind, finding.offset, finding.column = kind, offset, column
        finding.key, finding.byte = key, byte
        return finding


class BuildSummary(_NamedTuple("BuildSummary", [
        ("lines_read", int), ("keys_written", int), ("entries_written", int),
        ("warnings", list)])):
    """What a build did: the lines (and pieces of long lines) read, the
    records written, the data lines that received records, and its warnings,
    one text for each key that no data line follows, as the tarvek program
    prints them."""


def _path(name):
    return _os.fsencode(_os.fspath(name))


def _edits(near):
    """The edits of a search of near keys: 0 for none, else 1 to 3."""
    if near is None:
        return 0
    if isinstance(near, bool) or not isinstance(near, int) or not 1 <= near <= 3:
        raise ValueError("near takes 1 to 3 edits, not %r" % (near,))
    return near


def _names(name, index):
    data, ndx = _tarvek.file_names(_path(name), None if index is None else _path(index))
    return data, ndx


def build(data, index=None, line_size=DEFAULT_LINE_SIZE, threads=0):
    """Indexes the data file `data` into the index `index`: the run of the
    tarvek program.

    The names are derived as the programs derive them: `data` up to its
    first "." with ".DAT", and `index` (or `data`, where index is None) up
    to its first "." with ".NDX"; "BOOK" builds BOOK.NDX of BOOK.DAT.  Lines
    are read `line_size` characters at a time (1 to 32767; give readers of
    the index the same).  `threads` is the number of threads the build may
    use, 0 for as many as suit the machine.  A failed build leaves an
    existing index as it was and no partial one, and raises tarvek.Error.
    Returns a BuildSummary.  The interpreter lock is released meanwhile."""
    data_name, index_name = _names(data, index)
    lines, keys, entries, warnings = _tarvek.build(data_name, index_name, line_size, threads)
    return BuildSummary(lines, keys, entries, warnings)


def audit(data, line_size=DEFAULT_LINE_SIZE):
    """The lines of the data file `data` (named as build() names it) that a
    build with `line_size` reads otherwise than they look, as a list of
    Finding in the order of the file: a ":" and a byte that makes no key
    line, a key that ends at a byte that is not a space, a key line longer
    than the line size, a key that no data line follows, and a piece of a
    long line that begins with ":".  The index is not needed.  Raises
    tarvek.Error where the file cannot be read."""
    data_name, _ = _names(data, None)
    return [Finding._read(*f) for f in _tarvek.audit(data_name, line_size)]


def _batches(cursor, size):
    while True:
        batch = cursor.next_batch(size)
        if not batch:
            return
        for fields in batch:
            yield Record._read(*fields)


class Index:
    """An index open with its data file (made by tarvek.open()).

    index[key] is the list of the entries of every record of that key, in
    index order, each confirmed against the data file first; KeyError where
    no record has the key, StaleIndexError where a record does not confirm.
    An object may be shared by threads: each call takes the object's own
    lock, and releases the interpreter lock while the library works, so
    that two objects work in parallel.  Iterators keep their own place.
    Nothing here rebuilds an index."""

    def __init__(self, data_name, index_name, line_size, encoding, errors):
        self._handle = _tarvek.Handle(data_name, index_name, line_size, encoding, errors)
        self.data_name = _os.fsdecode(data_name)
        self.index_name = _os.fsdecode(index_name)
        self.encoding = encoding
        self.errors = errors
        self._difference_lock = _threading.Lock()
        self._difference = None
        self._checked = False

    def __enter__(self):
        if self._handle.closed:
            raise ValueError("the index is closed")
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Closes both files; the object then raises ValueError on use."""
        self._handle.close()

    @property
    def closed(self):
        """True once the object is closed."""
        return self._handle.closed

    def __getitem__(self, key):
        return self._handle.getitem(key)

    def get(self, key, default=None):
        """The entries of `key` as index[key] gives them, or `default` where
        no record has the key."""
        return self._handle.get(key, default)

    def __contains__(self, key):
        return self._handle.contains(key)

    def __len__(self):
        return self._handle.length()

    def __iter__(self):
        return (r.key for r in self.records())

    def records(self):
        """Every record of the index, in index order, as Record(number, key,
        offset); each iterator has its own place."""
        return _batches(self._handle.records(), 4096)

    def find(self, key, prefix=False, ignore_case=False, near=None, glob=False):
        """The records whose key is `key` (with prefix, every key that begins
        with it; with near=N, every key within N edits of it, 1 to 3, an edit
        inserting, deleting or replacing one character or swapping two
        neighbours; with glob, every key that the shell wildcard `key`
        matches: *, ?, [...], [!...] and \\; with ignore_case, ASCII letters
        without regard to case), in index order, as an iterator of Record.
        prefix, near and glob exclude each other.  ValueError where no key
        can match the query, with the library's reason."""
        return _batches(self._handle.find(key, prefix, ignore_case, _edits(near), glob), 256)

    def entry(self, record):
        """The entry of `record` (a Record of this index): confirmed against
        the data file (StaleIndexError where it does not hold), then its data
        lines up to the next key line, each ending with a line feed; a str
        decoded with the object's encoding and errors, or bytes."""
        where = getattr(record, "_where", None)
        if where is None:
            for found in self.find(record.key):
                if found.number == record.number and found.offset == record.offset:
                    where = found._where
                    break
            else:
                raise ValueError("no record %d \"%s\" at %d in %s"
                                 % (record.number, record.key, record.offset, self.index_name))
        return self._handle.entry(record.number, record.key, record.offset, *where)

    def find_many(self, keys, prefix=False, ignore_case=False, near=None, glob=False):
        """The entries of many keys found in one pass over the index: a dict
        of each key given to the list of the entries of its records, in
        index order, [] for a key that no record has (or no key can be).
        prefix, near and glob as in find()."""
        return self._handle.find_many(list(keys), prefix, ignore_case, _edits(near), glob)

    def load(self):
        """Reads every record once into a table in memory (the index's bytes
        and at most 24 bytes a record), after which lookups of exact and
        case-blind keys take constant time and prefixes use a sorted order
        of the keys.  What every call gives is unchanged.  Raises as reading
        the index does."""
        self._handle.load()

    def is_current(self):
        """Builds the index of the data file again in memory and compares it
        with the index file: True when they are equal; otherwise False, and
        `difference` names the first difference."""
        difference = self._handle.check()
        with self._difference_lock:
            self._difference, self._checked = difference, True
        return difference is None

    @property
    def difference(self):
        """The first difference that is_current() found, such as
        'record 3: found "pear" at 325, expected "pears" at 326', or None when
        the index is current (checked now where is_current() was not
        called)."""
        with self._difference_lock:
            if self._checked:
                return self._difference
        self.is_current()
        return self._difference

    @property
    def data_is_newer(self):
        """True when the data file was changed after the index (keys added
        since may be missing from it), False when not, None when it cannot
        tell."""
        return self._handle.data_is_newer()

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return "<tarvek.Index %r of %r, %s>" % (self.index_name, self.data_name, state)


def open(name, index=None, line_size=DEFAULT_LINE_SIZE, encoding="utf-8",
         errors="surrogateescape"):
    """Opens the data file and the index that `name` (and `index`) give, as
    the programs derive them: `name` up to its first "." with ".DAT", and
    `index` (or `name`, where index is None) up to its first "." with
    ".NDX".  Paths are str, bytes or os.PathLike.

    Entries are read `line_size` characters at a time: give the build's.
    They are str decoded with `encoding` and `errors`, or bytes where
    encoding is None.  Raises tarvek.Error where a file cannot be opened or
    read, and IndexFormatError where the index is not one.  Returns an
    Index, which is a context manager."""
    data_name, index_name = _names(name, index)
    return Index(data_name, index_name, line_size, encoding, errors)
