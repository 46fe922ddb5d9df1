"""The tarvek package over the library: the sample, generated files, every
error, threads, decoding, and the answers of tarvek-look to the same
queries."""
import errno
import os
import pathlib
import pydoc
import random
import subprocess
import threading

import pytest

import tarvek

APPLE = ("An apple is the round fruit of a tree of the rose family.\n"
         "It keeps for months in a cool cellar.\n")
PEAR = "A pear is sweeter and softer than an apple.\n"


def test_build_of_the_sample_counts_and_warns(book):
    s = tarvek.build(book)
    assert (s.lines_read, s.keys_written, s.entries_written) == (17, 6, 4)
    assert s.warnings == ['TARVEK: Key "medlar" has no data and has been ignored.']
    assert os.path.exists("BOOK.NDX")


@pytest.mark.parametrize("loaded", [False, True])
def test_reading_the_sample(book, loaded):
    tarvek.build(book)
    with tarvek.open(pathlib.Path(book)) as b:
        if loaded:
            b.load()
        assert b["pome fruit"] == [APPLE]
        assert b["apple"] == [APPLE]
        assert b.get("medlar") is None
        assert b.get("medlar", []) == []
        assert "pear" in b and "Pear" not in b and " pear" not in b
        assert len(b) == 6
        assert [(r.number, r.key, r.offset) for r in b.records()][:3] == [
            (1, "apple", 159), (2, "pome fruit", 159), (3, "pear", 325)]
        found = list(b.find("P", prefix=True, ignore_case=True))
        assert [r.key for r in found] == ["pome fruit", "pear"]
        assert [b.entry(r) for r in found] == [APPLE, PEAR]
        assert list(b.find("APPLE", ignore_case=True))[0].key == "apple"
        assert b.find_many(["apple", "pear", "medlar", "apple"]) == {
            "apple": [APPLE], "pear": [PEAR], "medlar": []}
        assert b.find_many(["p"], prefix=True) == {"p": [APPLE, PEAR]}
        assert b.is_current() and b.difference is None
        assert b.data_is_newer is False
        # A Record made by hand is found in the index for its entry.
        assert b.entry(tarvek.Record(3, "pear", 325)) == PEAR
        with pytest.raises(ValueError):
            b.entry(tarvek.Record(3, "pear", 326))
    assert b.closed


def test_version_and_documentation():
    assert tarvek.__version__.count(".") == 2
    text = pydoc.render_doc(tarvek.open)
    assert "up to its first" in text and ".NDX" in text and "encoding" in text
    assert issubclass(tarvek.Error, OSError)
    assert issubclass(tarvek.StaleIndexError, tarvek.Error)
    assert issubclass(tarvek.IndexFormatError, tarvek.Error)
    stubs = pathlib.Path(tarvek.__file__).with_name("__init__.pyi")
    assert stubs.exists() and stubs.with_name("py.typed").exists()


def test_version_is_the_programs(look):
    out = subprocess.run([look, "-V"], capture_output=True, text=True).stdout
    assert out.split() == ["tarvek-look", tarvek.__version__]


def test_errors_carry_the_librarys_message_errno_and_file(book, tmp_path):
    with pytest.raises(tarvek.Error) as e:
        tarvek.open("NOPE")
    assert str(e.value) == "NOPE.DAT: No such file or directory"
    assert e.value.errno == errno.ENOENT and e.value.filename == "NOPE.DAT"
    with pytest.raises(tarvek.Error) as e:
        tarvek.build("NOPE")
    assert e.value.errno == errno.ENOENT and str(e.value).startswith("NOPE.DAT: ")
    with pytest.raises(tarvek.Error):
        tarvek.audit("NOPE")
    with pytest.raises(tarvek.Error) as e:
        tarvek.open(book)  # no index yet
    assert e.value.filename == "BOOK.NDX" and e.value.errno == errno.ENOENT
    with pytest.raises(ValueError):
        tarvek.build(book, line_size=40000)
    with pytest.raises(ValueError):
        tarvek.open(book, line_size=-1)


def test_an_index_that_is_not_one(book):
    pathlib.Path("BOOK.NDX").write_bytes(b"\x09nonsense")
    with pytest.raises(tarvek.IndexFormatError) as e:
        tarvek.open(book)
    assert str(e.value).startswith("BOOK.NDX: ") and e.value.errno is None
    # Sound records, then one cut short: the fault comes where it is read.
    pathlib.Path("BOOK.NDX").write_bytes(b"\x02\x9f\x00apple\n\x9f\x00cut")
    with tarvek.open(book) as b:
        with pytest.raises(tarvek.IndexFormatError):
            len(b)
        with pytest.raises(tarvek.IndexFormatError):
            b.load()
        with pytest.raises(tarvek.IndexFormatError):
            b["nothing"]
        # The first record of a key comes before the fault; all of them do not.
        assert next(b.find("apple")).offset == 159
        with pytest.raises(tarvek.IndexFormatError):
            b["apple"]


def test_a_stale_index(book):
    tarvek.build(book)
    data = pathlib.Path("BOOK.DAT")
    data.write_bytes(b"one more line at the start\n" + data.read_bytes())
    with tarvek.open(book) as b:
        with pytest.raises(tarvek.StaleIndexError) as e:
            b["pear"]
        assert "BOOK.NDX" in str(e.value)
        with pytest.raises(tarvek.StaleIndexError):
            b.find_many(["pear"])
        record = next(b.find("pear"))
        with pytest.raises(tarvek.StaleIndexError):
            b.entry(record)
        assert not b.is_current()
        assert b.difference.startswith("record 1: ")
        assert b.data_is_newer in (True, False)
        b.load()
        with pytest.raises(tarvek.StaleIndexError):
            b["pear"]


def test_misses_impossible_keys_and_closed_objects(book):
    tarvek.build(book)
    b = tarvek.open(book)
    with pytest.raises(KeyError):
        b["medlar"]
    with pytest.raises(ValueError, match="begins with a space"):
        b[" pear"]
    with pytest.raises(ValueError, match="third word"):
        b.get("a b c")
    with pytest.raises(ValueError):
        list(b.find("a  b", prefix=True))
    assert b.find_many([" pear"]) == {" pear": []}
    records = b.records()
    b.close()
    b.close()
    for use in (lambda: b["apple"], lambda: b.get("apple"), lambda: "apple" in b,
                lambda: len(b), lambda: list(b.records()), lambda: list(records),
                lambda: b.find_many(["apple"]), b.load, b.is_current,
                lambda: b.data_is_newer, lambda: b.entry(tarvek.Record(1, "apple", 159)),
                lambda: b.__enter__()):
        with pytest.raises(ValueError):
            use()


def test_iterators_keep_their_own_place(book):
    tarvek.build(book)
    with tarvek.open(book) as b:
        every = list(b.records())
        one, two = b.records(), b.records()
        a = [next(one), next(one)]
        b["pear"]
        c = [next(two)]
        a += list(one)
        c += list(two)
        assert a == every and c == every
        f, g = b.find("p", prefix=True), b.find("p", prefix=True)
        first = next(f)
        assert "apple" in b
        assert [first] + list(f) == list(g) == [r for r in every if r.key.startswith("p")]


def test_decoding(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pathlib.Path("LATIN.DAT").write_bytes(b":cafe\ncaf\xe9 cr\xe8me\n")
    tarvek.build("LATIN")
    with tarvek.open("LATIN") as b:
        assert b["cafe"] == ["caf\udce9 cr\udce8me\n"]
    with tarvek.open("LATIN", encoding="latin-1") as b:
        assert b["cafe"] == ["café crème\n"]
    with tarvek.open("LATIN", encoding=None) as b:
        assert b["cafe"] == [b"caf\xe9 cr\xe8me\n"]
        assert b.find_many(["cafe"]) == {"cafe": [b"caf\xe9 cr\xe8me\n"]}
    with tarvek.open("LATIN", errors="strict") as b:
        with pytest.raises(UnicodeDecodeError):
            b["cafe"]
    findings = tarvek.audit(pathlib.Path("LATIN"))
    assert findings == []


@pytest.mark.parametrize("loaded", [False, True])
@pytest.mark.parametrize("encoding,errors,expected", [
    ("utf-8", "surrogateescape", ["caf\u00e9\n", "x\udcff\n", "end\n"]),
    ("UTF-8", "surrogateescape", ["caf\u00e9\n", "x\udcff\n", "end\n"]),
    ("utf_8", "replace", ["caf\u00e9\n", "x\ufffd\n", "end\n"]),
    ("utf8", "strict", UnicodeDecodeError),
    ("latin-1", "strict", ["caf\u00c3\u00a9\n", "x\u00ff\n", "end\n"]),
    (None, "strict", [b"caf\xc3\xa9\n", b"x\xff\n", b"end\n"]),
])
def test_a_key_of_many_records_decoded(tmp_path, monkeypatch, loaded, encoding, errors,
                                       expected):
    # Three records of one key, among others, each entry decoded on its own
    # as the object asks, however UTF-8 is spelt, in index order.
    monkeypatch.chdir(tmp_path)
    pathlib.Path("MANY.DAT").write_bytes(
        b":k\n:other\ncaf\xc3\xa9\n:k\nx\xff\n:third\n:k\nend\n")
    tarvek.build("MANY")
    with tarvek.open("MANY", encoding=encoding, errors=errors) as b:
        if loaded:
            b.load()
        if expected is UnicodeDecodeError:
            with pytest.raises(UnicodeDecodeError):
                b["k"]
            with pytest.raises(UnicodeDecodeError):
                b.get("k")
            with pytest.raises(UnicodeDecodeError):
                b.entry(list(b.find("k"))[1])
            with pytest.raises(UnicodeDecodeError):
                b.find_many(["k"])
            return
        assert b["k"] == b.get("k") == expected
        assert [b.entry(r) for r in b.find("k")] == expected
        assert b.find_many(["k", "K"]) == {"k": expected, "K": []}
        assert b.get("K", "none") == "none"
        with pytest.raises(KeyError) as e:
            b["K"]
        assert e.value.args == ("K",)


def test_audit_of_a_data_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pathlib.Path("UNITS.DAT").write_bytes(b":metre\nm\n:gram\x01\ng\n:second\n")
    findings = tarvek.audit("UNITS")
    assert [(f.line, f.text) for f in findings] == [(3, ":gram\x01"), (5, ":second")]
    assert all(f.what for f in findings)
    assert findings[0].byte == 1 and findings[0].key == "gram"


def random_data(rng, entries):
    letters = "aAbBc"
    lines = []
    for e in range(entries):
        for _ in range(rng.randint(1, 3)):
            key = "".join(rng.choice(letters) for _ in range(rng.randint(1, 4)))
            if rng.random() < 0.15:
                key += " " + rng.choice(letters)
            lines.append(":" + key)
        for n in range(rng.randint(1, 3)):
            lines.append("entry %d line %d" % (e, n))
    return ("\n".join(lines) + "\n").encode()


@pytest.mark.parametrize("seed", range(6))
def test_equal_to_tarvek_look(tmp_path, monkeypatch, look, seed):
    monkeypatch.chdir(tmp_path)
    rng = random.Random(seed)
    pathlib.Path("GEN.DAT").write_bytes(random_data(rng, 80))
    tarvek.build("GEN")
    queries = ["a", "A", "ab", "Ab", "b", "ba", "c", "ca", "a b", "zz"] + [
        "".join(rng.choice("aAbBc") for _ in range(rng.randint(1, 3))) for _ in range(10)]
    listing = subprocess.run([look, "-l", "GEN"], capture_output=True, check=True).stdout
    for loaded in (False, True):
        with tarvek.open("GEN", encoding=None) as b:
            if loaded:
                b.load()
            assert b"".join(b"%d\t%s\n" % (r.offset, r.key.encode())
                            for r in b.records()) == listing
            for q in queries:
                for options in ([], ["-i"], ["-p"], ["-p", "-i"], ["-e", "1"], ["-i", "-e", "2"],
                                ["-g"], ["-i", "-g"]):
                    pattern = q[:1] + "*" if "-g" in options else q
                    run = subprocess.run([look] + options + ["GEN", pattern], capture_output=True)
                    near = int(options[-1]) if "-e" in options else None
                    records = list(b.find(pattern, prefix="-p" in options,
                                          ignore_case="-i" in options, near=near,
                                          glob="-g" in options))
                    mine = b"".join(b.entry(r) for r in records)
                    assert (run.returncode, run.stdout) == (0 if records else 1, mine), (
                        q, options)
                    if not options:
                        assert b.get(q, []) == ([mine] if len(records) == 1
                                                else [b.entry(r) for r in records])


def test_near_keys_and_patterns(book):
    tarvek.build(book)
    with tarvek.open(book) as b:
        assert [r.key for r in b.find("aple", near=1)] == ["apple"]
        assert [r.key for r in b.find("PEER", near=1, ignore_case=True)] == ["pear"]
        assert [r.key for r in b.find("p*", glob=True)] == [
            r.key for r in b.find("p", prefix=True)]
        assert b.find_many(["aple"], near=1) == {"aple": [APPLE]}
        assert b.find_many(["app[l]e"], glob=True) == {"app[l]e": [APPLE]}
        for wrong in ({"near": 0}, {"near": 4}, {"near": True}, {"near": 1, "glob": True},
                      {"near": 1, "prefix": True}, {"prefix": True, "glob": True}):
            with pytest.raises(ValueError):
                b.find("apple", **wrong)
            with pytest.raises(ValueError):
                b.find_many(["apple"], **wrong)
        with pytest.raises(ValueError, match="no key can match"):
            b.find("a b c*", glob=True)


def test_one_object_shared_by_threads(book):
    tarvek.build(book)
    with tarvek.open(book) as b:
        expected = {"apple": [APPLE], "pear": [PEAR]}
        every = list(b.records())
        failures = []

        def work(n):
            try:
                for i in range(200):
                    if (i + n) % 3 == 0:
                        assert b["apple"] == expected["apple"]
                    elif (i + n) % 3 == 1:
                        assert list(b.records()) == every
                    else:
                        assert b.find_many(["pear"]) == {"pear": expected["pear"]}
                    if n == 0 and i == 100:
                        b.load()
            except Exception as e:  # reported below, with the thread's number
                failures.append((n, repr(e)))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []


def big_file(path, records):
    with open(path, "wb") as f:
        for i in range(records):
            f.write(b":key%d\n:other%d\ndata %d\n" % (i, i, i))


def test_two_objects_on_two_threads_release_the_interpreter(tmp_path, monkeypatch):
    # While two threads scan big indexes for a key that no record has, the
    # interpreter goes on running the main thread: the scans run with its
    # lock released.
    monkeypatch.chdir(tmp_path)
    big_file("BIG.DAT", 200000)
    tarvek.build("BIG")
    objects = [tarvek.open("BIG"), tarvek.open("BIG")]
    done = threading.Event()
    answers = []

    def scan(b):
        for _ in range(10):
            answers.append(b.get("missing"))
            answers.append(len(b.find_many(["key7", "other199999"])))

    threads = [threading.Thread(target=scan, args=(b,)) for b in objects]
    steps = 0
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        steps += 1
    done.set()
    for t in threads:
        t.join()
    for b in objects:
        b.close()
    assert answers.count(None) == 20 and answers.count(2) == 20
    assert steps > 1000


def test_the_readme_example_runs(book, capsys):
    from conftest import SOURCE_DIR
    readme = pathlib.Path(SOURCE_DIR, "README.md").read_text()
    code = readme.split("## Python\n", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    exec(compile(code, "README.md", "exec"), {})
    assert capsys.readouterr().out.startswith("2 pome fruit 159 An apple")
