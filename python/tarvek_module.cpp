// The binding of the tarvek package (python/tarvek/__init__.py) to the C
// library, through tarvek/tarvek.h alone: every build, scan, check, audit
// and entry is the library's, done with the interpreter lock released and,
// for an index, under the object's own lock.
#include "tarvek/tarvek.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The package's exception classes, given by __init__.py at import.
PyObject* error_type = nullptr;
// Each of the three holds a reference of its own, taken over in _set_errors, and is null until
// that ran: raise_status calls the class it picks without a test, so _set_errors has to come
// before the first failure.
PyObject* stale_type = nullptr;
PyObject* format_type = nullptr;

// The errno whose text `cause` is or ends with, 0 where none.
int errno_of(const std::string& cause) {
    // The library tells a cause as text only, so its number is found by comparing with the text of
    // each errno from 1 to 199; the lowest that fits wins. On Linux "No such file or directory",
    // alone or after "name: ", gives 2.
    for (int e = 1; e < 200; ++e) {
        const char* text = std::strerror(e);
        std::size_t n = std::strlen(text);
        if (cause == text || (cause.size() > n + 2 && cause.compare(cause.size() - n - 2, n + 2,
                                                                    std::string(": ") + text) == 0))
            return e;
    }
    return 0;
}

// Raises the error `status` with the library's message.
[[noreturn]] void raise_status(int status, const std::string& message, const std::string& file,
                               const std::string& cause) {
    // These two become Python's own ValueError and MemoryError, which pybind11 makes of the C++
    // exceptions, and carry none of the attributes set below.
    if (status == TARVEK_E_ARGUMENT)
        throw py::value_error(message);
    if (status == TARVEK_E_NOMEM)
        throw std::bad_alloc();
    PyObject* type = status == TARVEK_E_STALE    ? stale_type
                     : status == TARVEK_E_FORMAT ? format_type
                                                 : error_type;
    // The class is called with the message alone, and the rest is set on the instance afterwards.
    // Should the call itself raise, that error goes out instead.
    py::object error = py::reinterpret_borrow<py::object>(type)(py::str(message));
    int reason = errno_of(cause);
    error.attr("errno") = reason != 0 ? py::object(py::int_(reason)) : py::object(py::none());
    error.attr("strerror") =
        reason != 0 ? py::object(py::str(std::strerror(reason))) : py::object(py::none());
    // The name is decoded as Python decodes file names, so that bytes which are no valid text
    // still come back the same through os.fsencode.
    error.attr("filename") =
        file.empty() ? py::object(py::none())
                     : py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                           file.data(), static_cast<Py_ssize_t>(file.size())));
    error.attr("status") = status;
    // The error has to be pending in the interpreter before error_already_set is made, since its
    // constructor fetches it from there. PyErr_SetObject takes references of its own, so `error`
    // may go.
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

// What failed on a handle, kept while the interpreter lock is released.
struct Failure {
    // TARVEK_OK stands for no failure, so a Failure as first made raises nothing when Handle::run
    // looks at it.
    int status = TARVEK_OK;
    std::string message, file, cause;
};

// Copies the texts out of the handle. It is called while the handle is still held and open, so
// that the error can be raised once the lock is given up or, in Handle's constructor, once the
// handle is closed.
Failure failure_of(tarvek_index* h, int status) {
    return Failure{status, tarvek_message(h), tarvek_error_file(h), tarvek_error_cause(h)};
}

[[noreturn]] void raise_failure(const Failure& f) {
    raise_status(f.status, f.message, f.file, f.cause);
}

// A byte above 127 becomes a lone surrogate, which key_bytes turns back into that byte: 0xE9 is
// handed out as U+DCE9 and encoded to 0xE9 again. So a key taken from a record can be used as a
// query whatever its bytes.
py::str key_text(const char* key, std::size_t length) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_Decode(key, static_cast<Py_ssize_t>(length), "ascii", "surrogateescape"));
}

// A query as bytes: its text, ASCII, with what is not kept byte for byte.
// An ASCII text is its bytes as it stands, without an encoding call.
std::string key_bytes(const py::str& key) {
    PyObject* text = key.ptr();
    if (PyUnicode_IS_ASCII(text)) {
        Py_ssize_t length = 0;
        if (const char* bytes = PyUnicode_AsUTF8AndSize(text, &length))
            return std::string(bytes, static_cast<std::size_t>(length));
        // A null result leaves an error set in the interpreter, which must not be pending when the
        // encoding call below runs.
        PyErr_Clear();
    }
    // Text beyond ASCII becomes its UTF-8 bytes, U+00E9 the two bytes C3 A9, while a surrogate
    // from key_text becomes its single byte. Any other lone surrogate raises UnicodeEncodeError.
    py::object bytes = key.attr("encode")("utf-8", "surrogateescape");
    return std::string(py::bytes(bytes));
}

// A record as it was read, kept beyond the next call with the handle.
struct KeptRecord {
    // keep and the method "entry" fill these by their order, and all four have the same type, so a
    // change of order here would mix them up without an error from the compiler.
    std::int64_t number, position, data_offset, previous_offset;
    std::string key;
};

KeptRecord keep(const tarvek_record& r) {
    return KeptRecord{r.number, r.position, r.data_offset, r.previous_offset,
                      std::string(r.key, r.key_length)};
}

// The key is not copied: the result points into `k`, which must outlive it and stay unchanged
// meanwhile.
tarvek_record record_of(const KeptRecord& k) {
    tarvek_record r;
    r.number = k.number;
    r.position = k.position;
    r.data_offset = k.data_offset;
    r.previous_offset = k.previous_offset;
    r.key = k.key.c_str();
    r.key_length = k.key.size();
    return r;
}

// The order differs from that of KeptRecord: it is the one in which the method "entry" takes its
// arguments, so the fields of a tuple can be handed back as they stand.
py::tuple record_tuple(const KeptRecord& k) {
    return py::make_tuple(k.number, key_text(k.key.data(), k.key.size()), k.data_offset, k.position,
                          k.previous_offset);
}

// Like the other callbacks below, it runs with the interpreter lock released and so touches C++
// memory only. Returning 0 lets the library go on.
int append_text(void* context, const char* text, size_t length) {
    static_cast<std::string*>(context)->append(text, length);
    return 0;
}

// The entries of a lookup, back to back, and where each ends.
struct FoundEntries {
    std::string text;
    // Entry i runs from ends[i - 1], or 0 for the first, to ends[i]. Entries of 5, 0 and 7 bytes
    // give 5, 5 and 12, so an empty entry still counts as one.
    std::vector<std::size_t> ends;
};

int take_found_entry(void* context, const tarvek_record* /*record*/, const char* text,
                     size_t length) {
    auto& found = *static_cast<FoundEntries*>(context);
    found.text.append(text, length);
    found.ends.push_back(found.text.size());
    return 0;
}

// Whether `encoding` names UTF-8, which is decoded without a look-up.
bool is_utf8(const std::optional<std::string>& encoding) {
    if (!encoding)
        return false;
    // Case and underscores are evened out first, so "UTF_8" is found too. Another alias, such as
    // "U8", is merely not recognised and goes through the codec look-up with the same outcome.
    std::string name;
    for (char c : *encoding)
        name.push_back(c == '_' ? '-'
                                : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return name == "utf-8" || name == "utf8";
}

struct Handle;

// An index open with its data file: one C handle and the lock that makes one
// call at a time of it. Iterators keep their own place; the handle's place
// is that of the iterator that moved it last (`owner`), which finds it
// where it left it unless another call moved it since.
struct Handle {
    // Null once closed; run tests it under `lock` before each piece of work.
    tarvek_index* h = nullptr;
    std::mutex lock;
    std::optional<std::string> encoding; // none: entries are bytes
    std::string errors;
    bool utf8 = false; // the encoding is UTF-8
    // 0 belongs to no cursor, as ids start at 1. A call that moves the handle's place sets it,
    // which makes the cursor that was there find its place again.
    std::uint64_t owner = 0;
    // Counted up with the interpreter lock held, and shared by both kinds of cursor, so that no
    // two cursors of a handle have the same id.
    std::uint64_t last_id = 0;
    // The number of records, -1 until the method "length" has counted them.
    std::int64_t length = -1;

    Handle(const std::string& data, const std::string& index, int line_size,
           std::optional<std::string> encoding_, std::string errors_)
        : encoding(std::move(encoding_)), errors(std::move(errors_)), utf8(is_utf8(encoding)) {
        Failure f;
        {
            py::gil_scoped_release unlocked;
            int status = tarvek_open(&h, data.c_str(), index.c_str(), line_size, 0);
            if (status != TARVEK_OK) {
                // A failed open may still leave a handle, which holds the message and is read
                // before it is closed; with no handle there is nothing to ask, so the text is
                // given here.
                f = h != nullptr ? failure_of(h, status) : Failure{status, "out of memory", "", ""};
                // The destructor does not run for an object whose constructor throws, so the
                // handle is closed here.
                tarvek_close(h);
                h = nullptr;
            }
        }
        // Raised only outside the block above, since making a Python exception needs the
        // interpreter lock back.
        if (f.status != TARVEK_OK)
            raise_failure(f);
    }
    // Cursors share ownership of the Handle, so this runs once the Python object and the last
    // cursor are both gone.
    ~Handle() { tarvek_close(h); }
    // A copy would hold the same C handle and close it a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Runs `work(h)` with the interpreter lock released and the object's
    // taken; raises ValueError on a closed object, and the failure that
    // `work` returns.
    template <typename Work> void run(Work&& work) {
        Failure f;
        bool closed = false;
        {
            // The interpreter lock is released before `lock` is waited for, and taken again only
            // after `lock` is given up, as the two guards end in reverse order. Otherwise a thread
            // waiting here with the interpreter lock would block the holder of `lock`, which needs
            // the interpreter lock to finish. `work` may therefore use no Python object.
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> held(lock);
            if (h == nullptr)
                closed = true;
            else
                f = work(h);
        }
        if (closed)
            throw py::value_error("the index is closed");
        // Only a negative status is an error; a Failure with a status of 0 or more raises nothing.
        if (f.status < 0)
            raise_failure(f);
    }

    py::object entry_object(const std::string& text) const {
        PyObject* entry = entry_from(text.data(), text.size());
        if (entry == nullptr)
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(entry);
    }

    // An entry as Python sees it: bytes, or text decoded as the object
    // asks, UTF-8 without looking the codec up; null with the error set.
    PyObject* entry_from(const char* text, std::size_t length) const {
        auto size = static_cast<Py_ssize_t>(length);
        if (!encoding)
            return PyBytes_FromStringAndSize(text, size);
        if (utf8)
            return PyUnicode_DecodeUTF8(text, size, errors.c_str());
        return PyUnicode_Decode(text, size, encoding->c_str(), errors.c_str());
    }

    // The entries of every record whose key is `key`, in index order, as a
    // list; None for a key that no record has. ValueError for a key no key
    // can equal.
    py::object entries_of(const py::str& key) {
        std::string query = key_bytes(key);
        char reason[128];
        // A query that no key can equal is told apart from one that merely is not found: the first
        // raises ValueError with the library's reason, the second gives None.
        if (tarvek_query_fault(query.data(), query.size(), 0, reason, sizeof reason) ==
            TARVEK_NOT_FOUND)
            throw py::value_error(std::string("no key can be \"") + query + "\": " + reason);
        FoundEntries found;
        run([&](tarvek_index* ix) -> Failure {
            // The search moves the handle's place, so whichever cursor left it there has to find
            // its own again.
            owner = 0;
            int status = tarvek_find_entries(ix, query.data(), query.size(), TARVEK_MATCH_EXACT, 0,
                                             take_found_entry, &found);
            return status < 0 ? failure_of(ix, status) : Failure{};
        });
        // The callback adds an end for each entry, even an empty one, so no ends means that no
        // record matched.
        if (found.ends.empty())
            return py::none();
        // The list is made at its full length with its slots empty. If an entry fails to decode,
        // dropping the half-filled list also drops the entries already in it.
        py::list list(found.ends.size());
        std::size_t start = 0;
        for (std::size_t i = 0; i < found.ends.size(); ++i) {
            PyObject* entry = entry_from(found.text.data() + start, found.ends[i] - start);
            if (entry == nullptr)
                throw py::error_already_set();
            // Takes over the reference to `entry`, so it is not given back here.
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), entry);
            start = found.ends[i];
        }
        return std::move(list);
    }

    py::list entry_list(const std::vector<std::string>& entries) const {
        py::list list;
        for (const std::string& e : entries)
            list.append(entry_object(e));
        return list;
    }
};

// The records of a handle from the first on, a batch at a time.
struct RecordCursor {
    // Keeps the Handle alive while the cursor is, even when Python has dropped the index object.
    std::shared_ptr<Handle> handle;
    std::uint64_t id;
    // Tells how many records to pass over when another call has moved the handle.
    std::int64_t taken = 0; // records handed out
    bool done = false;
    Failure pending; // met after the records of the last batch

    py::list next_batch(std::size_t most) {
        // Records are gathered as C++ values while the interpreter lock is released, and made into
        // tuples once it is held again.
        std::vector<KeptRecord> batch;
        // Cleared as it is raised, so that a failure kept from the last batch is told once.
        if (pending.status != TARVEK_OK)
            raise_failure(std::exchange(pending, Failure{}));
        if (!done) {
            Handle& x = *handle;
            x.run([&](tarvek_index* h) -> Failure {
                tarvek_record r;
                int status = TARVEK_OK;
                // True on the first call too, as a new id owns nothing yet. A cursor that has
                // handed out 200 records, and finds that another call took the handle, rewinds and
                // reads past 200; switching between cursors thus costs more the further they are.
                if (x.owner != id) {
                    // Back to where this cursor left the handle.
                    if ((status = tarvek_rewind(h)) != TARVEK_OK)
                        return failure_of(h, status);
                    for (std::int64_t i = 0; i < taken; ++i)
                        if ((status = tarvek_next(h, &r)) != TARVEK_OK)
                            return status == TARVEK_END ? Failure{} : failure_of(h, status);
                    // Set only when the place is reached: after a failure on the way, the next
                    // call starts from the first record again.
                    x.owner = id;
                }
                // The size is tested before the next record is read. The other way round, a record
                // read when the batch is full would be dropped, and the next batch would begin
                // after it.
                while (batch.size() < most && (status = tarvek_next(h, &r)) == TARVEK_OK)
                    batch.push_back(keep(r));
                // Records read before a failure are handed out first, with the failure kept for
                // the next call; with none read, it is raised at once. A full batch leaves the
                // status at TARVEK_OK and goes through none of these.
                if (status == TARVEK_END)
                    done = true;
                else if (status != TARVEK_OK && batch.empty())
                    return failure_of(h, status);
                else if (status != TARVEK_OK)
                    pending = failure_of(h, status);
                return Failure{};
            });
        }
        // Reached only when run did not throw, so it counts just the records handed out. An empty
        // batch leaves the count as it was, and the caller gets an empty list.
        taken += static_cast<std::int64_t>(batch.size());
        py::list list;
        for (const KeptRecord& k : batch)
            list.append(record_tuple(k));
        return list;
    }
};

// The records that match a query, in index order, a batch at a time.
struct FindCursor {
    std::shared_ptr<Handle> handle;
    std::uint64_t id;
    std::string query;
    unsigned match;
    // A number, not a count as in RecordCursor: a search begun again passes over the matches up to
    // it.
    std::int64_t last = 0; // number of the last record handed out
    bool done = false;
    Failure pending; // met after the records of the last batch

    py::list next_batch(std::size_t most) {
        std::vector<KeptRecord> batch;
        if (pending.status != TARVEK_OK)
            raise_failure(std::exchange(pending, Failure{}));
        if (!done) {
            Handle& x = *handle;
            x.run([&](tarvek_index* h) -> Failure {
                tarvek_record r;
                int status = TARVEK_OK;
                if (x.owner != id) {
                    // The search again, up to where this cursor left it.
                    status = tarvek_find(h, query.data(), query.size(), match, &r);
                    // With `last` at 7 and matches numbered 3, 7 and 12, the first two are passed
                    // over and `r` holds 12, which the loop below takes first. While `last` is 0,
                    // no record numbered from 1 on is passed over.
                    while (status == TARVEK_OK && r.number <= last)
                        status = tarvek_find_next(h, &r);
                    x.owner = id;
                } else {
                    // The handle still stands at the last match handed out, so the search just
                    // goes on.
                    status = tarvek_find_next(h, &r);
                }
                // `r` already holds a match here, so it is kept before the size is tested, and the
                // next one is read only if there is room for it. At least one match is taken, even
                // for a `most` of 0.
                while (status == TARVEK_OK) {
                    batch.push_back(keep(r));
                    if (batch.size() >= most)
                        break;
                    status = tarvek_find_next(h, &r);
                }
                // A search ends with TARVEK_NOT_FOUND, where reading record by record ends with
                // TARVEK_END.
                if (status == TARVEK_NOT_FOUND)
                    done = true;
                else if (status != TARVEK_OK && batch.empty())
                    return failure_of(h, status);
                else if (status != TARVEK_OK)
                    pending = failure_of(h, status);
                return Failure{};
            });
        }
        if (!batch.empty())
            last = batch.back().number;
        py::list list;
        for (const KeptRecord& k : batch)
            list.append(record_tuple(k));
        return list;
    }
};

struct Many {
    // For take_match, which reads each entry through the same C handle while the search is under
    // way.
    tarvek_index* h;
    // By query, in the order the queries were given; one without a match keeps an empty list.
    std::vector<std::vector<std::string>> entries;
    Failure failure;
};

int take_match(void* context, size_t query, const tarvek_record* record) {
    auto& many = *static_cast<Many*>(context);
    if (record == nullptr)
        return 0;
    std::string text;
    // Called on the C handle directly: Handle::run already holds the lock around the whole search,
    // and taking that mutex a second time in the same thread would not work.
    int status = tarvek_entry(many.h, record, 0, append_text, &text);
    if (status != TARVEK_OK) {
        many.failure = failure_of(many.h, status);
        // Stops the search, which then returns TARVEK_STOPPED; find_many takes that as the sign to
        // raise `failure`.
        return 1;
    }
    many.entries[query].push_back(std::move(text));
    return 0;
}

// The match of a search: by prefix, within `near` edits (1 to 3; 0 for
// none) or by a wildcard pattern, each alone, with case or without.
unsigned match_of(bool prefix, bool ignore_case, unsigned near, bool glob) {
    if (near > 3)
        throw py::value_error("near takes 1 to 3 edits");
    // At most one of the three may be given, while ignore_case goes with each of them.
    if ((prefix ? 1 : 0) + (glob ? 1 : 0) + (near > 0 ? 1 : 0) > 1)
        throw py::value_error("prefix, near and glob cannot be given together");
    return (prefix ? TARVEK_MATCH_PREFIX : 0u) | (ignore_case ? TARVEK_MATCH_IGNORE_CASE : 0u) |
           (glob ? TARVEK_MATCH_GLOB : 0u) | TARVEK_MATCH_NEAR(near);
}

// What a query that no key can match could not do, for its message.
std::string cannot(bool prefix, unsigned near, bool glob) {
    if (prefix)
        return "begin with";
    if (glob)
        return "match";
    // Completes a message such as: no key can be within 2 edits of "abc", followed by the reason.
    if (near > 0)
        return "be within " + std::to_string(near) + " edits of";
    return "be";
}

struct BuildMessages {
    std::vector<std::string> warnings;
};

void take_message(void* context, int kind, const char* text, size_t length) {
    // Messages of other kinds are dropped; only warnings are returned to Python.
    if (kind != TARVEK_MESSAGE_WARNING)
        return;
    std::string line(text, length);
    // Each warning becomes one item of a list, so its line end is taken off, CR and LF alike.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    static_cast<BuildMessages*>(context)->warnings.push_back(line);
}

struct AuditFinding {
    int kind;
    std::int64_t line, offset, column;
    std::string text, key, what;
    // Negative where the finding concerns no single byte; Python gets None then.
    int byte;
};

int take_finding(void* context, const tarvek_finding* f) {
    // The finding's texts are copied, since the tuples are made only after the whole audit has
    // returned.
    static_cast<std::vector<AuditFinding>*>(context)->push_back(
        AuditFinding{f->kind, f->line, f->offset, f->column, std::string(f->text, f->text_length),
                     std::string(f->key, f->key_length), f->what, f->byte});
    return 0;
}

} // namespace

PYBIND11_MODULE(_tarvek, m) {
    m.doc() = "The C library under the tarvek package; use the package instead.";

    m.def("_set_errors", [](py::object error, py::object stale, py::object format) {
        // The references held from an earlier call are given back first; on the first call the
        // slots are null, which Py_XDECREF allows.
        for (PyObject** slot : {&error_type, &stale_type, &format_type})
            Py_XDECREF(*slot);
        // release hands the reference over to the global, which keeps the class alive from here
        // on.
        error_type = error.release().ptr();
        stale_type = stale.release().ptr();
        format_type = format.release().ptr();
    });

    m.def("version", [] { return std::string(tarvek_version()); });

    m.def("file_names", [](const py::bytes& infile, std::optional<py::bytes> outfile) {
        std::string in = infile;
        std::optional<std::string> out;
        if (outfile)
            out = std::string(*outfile);
        // Both buffers get the same size, as the library is told one size for the two.
        std::vector<char> data(in.size() + (out ? out->size() : 0) + 8);
        std::vector<char> index(data.size());
        int status = tarvek_file_names(in.c_str(), out ? out->c_str() : nullptr, data.data(),
                                       index.data(), data.size());
        if (status != TARVEK_OK)
            throw py::value_error("no file names can be made of these");
        return py::make_tuple(py::bytes(data.data()), py::bytes(index.data()));
    });

    m.def("build", [](const py::bytes& data_name, const py::bytes& index_name, int line_size,
                      unsigned threads) {
        std::string data = data_name, index = index_name;
        BuildMessages messages;
        tarvek_counts counts{};
        // Begins empty, so that it is a valid string even where nothing is written to it.
        char error[4096] = "";
        int status;
        {
            py::gil_scoped_release unlocked;
            // Zeroed first, so that an option not set here is 0 or null.
            tarvek_build_options options{};
            options.line_size = line_size;
            options.threads = threads;
            options.message = take_message;
            options.context = &messages;
            options.counts = &counts;
            options.error = error;
            options.error_size = sizeof error;
            status = tarvek_build_with(data.c_str(), index.c_str(), &options);
        }
        if (status != TARVEK_OK) {
            std::string message = error;
            std::string file, cause = message;
            // The file and the cause are recovered from the message: "a.dat: No such file or
            // directory" with a data file "a.dat" gives that file and the text after it, from
            // which raise_status finds the errno. If neither name leads the message, the filename
            // is None and the whole message is the cause.
            for (const std::string& name : {data, index})
                if (message.compare(0, name.size() + 2, name + ": ") == 0) {
                    file = name;
                    cause = message.substr(name.size() + 2);
                }
            raise_status(status, message, file, cause);
        }
        return py::make_tuple(counts.lines_read, counts.keys_written, counts.entries_written,
                              messages.warnings);
    });

    m.def("audit", [](const py::bytes& data_name, int line_size) {
        std::string data = data_name;
        std::vector<AuditFinding> findings;
        char message[4096] = "";
        int status;
        {
            py::gil_scoped_release unlocked;
            status = tarvek_audit(data.c_str(), line_size, take_finding, &findings, message,
                                  sizeof message);
        }
        if (status != TARVEK_OK) {
            std::string text = message, cause = text, file;
            // Split as in "build", with the data file as the one name that can lead the message.
            if (text.compare(0, data.size() + 2, data + ": ") == 0) {
                file = data;
                cause = text.substr(data.size() + 2);
            }
            raise_status(status, text, file, cause);
        }
        // The text of a line is decoded as UTF-8 with surrogateescape, so a line that is not valid
        // UTF-8 is reported as well instead of raising.
        py::list list;
        for (const AuditFinding& f : findings)
            list.append(py::make_tuple(
                f.line, f.what,
                py::reinterpret_steal<py::object>(
                    PyUnicode_Decode(f.text.data(), static_cast<Py_ssize_t>(f.text.size()), "utf-8",
                                     "surrogateescape")),
                f.kind, f.offset, f.column, key_text(f.key.data(), f.key.size()),
                f.byte >= 0 ? py::object(py::int_(f.byte)) : py::object(py::none())));
        return list;
    });

    // Neither cursor has a constructor for Python: they come only from "records" and "find", which
    // give them their id.
    py::class_<RecordCursor>(m, "RecordCursor").def("next_batch", &RecordCursor::next_batch);
    py::class_<FindCursor>(m, "FindCursor").def("next_batch", &FindCursor::next_batch);

    // Held by shared_ptr, so that "records" and "find" can take a share of the object for their
    // cursors.
    py::class_<Handle, std::shared_ptr<Handle>>(m, "Handle")
        .def(py::init<const std::string&, const std::string&, int, std::optional<std::string>,
                      std::string>())
        .def("getitem",
             [](Handle& x, const py::str& key) {
                 py::object entries = x.entries_of(key);
                 if (entries.is_none())
                     throw py::key_error(std::string(py::str(key)));
                 return entries;
             })
        .def("get",
             [](Handle& x, const py::str& key, py::object otherwise) {
                 py::object entries = x.entries_of(key);
                 return entries.is_none() ? std::move(otherwise) : entries;
             })
        .def("contains",
             [](Handle& x, const py::str& key) {
                 std::string query = key_bytes(key);
                 // A key that no key can equal is simply not contained, where getitem and get
                 // raise ValueError for it.
                 if (tarvek_query_fault(query.data(), query.size(), 0, nullptr, 0) != TARVEK_OK)
                     return false;
                 bool found = false;
                 x.run([&](tarvek_index* h) -> Failure {
                     x.owner = 0;
                     tarvek_record r;
                     int status =
                         tarvek_find(h, query.data(), query.size(), TARVEK_MATCH_EXACT, &r);
                     found = status == TARVEK_OK;
                     return status < 0 ? failure_of(h, status) : Failure{};
                 });
                 return found;
             })
        .def("length",
             [](Handle& x) {
                 x.run([&](tarvek_index* h) -> Failure {
                     // Tested inside run, so that a closed object raises even when its length is
                     // known.
                     if (x.length >= 0)
                         return Failure{};
                     x.owner = 0;
                     int status = tarvek_rewind(h);
                     tarvek_record r;
                     std::int64_t n = 0;
                     // Stops at the first status other than TARVEK_OK, a failed rewind included.
                     // Only TARVEK_END proves that every record was counted, and only then is the
                     // number kept.
                     while (status == TARVEK_OK && (status = tarvek_next(h, &r)) == TARVEK_OK)
                         ++n;
                     if (status != TARVEK_END)
                         return failure_of(h, status);
                     x.length = n;
                     return Failure{};
                 });
                 return x.length;
             })
        .def("records",
             [](const std::shared_ptr<Handle>& x) {
                 // Nothing is read yet: the new id owns no place, so the first batch begins at the
                 // first record.
                 return RecordCursor{x, ++x->last_id, 0, false, Failure{}};
             })
        .def("find",
             [](const std::shared_ptr<Handle>& x, const py::str& key, bool prefix, bool ignore_case,
                unsigned near, bool glob) {
                 std::string query = key_bytes(key);
                 unsigned match = match_of(prefix, ignore_case, near, glob);
                 char reason[128];
                 // Checked here, so that a query no key can match raises at the call and not at
                 // the first batch.
                 if (tarvek_query_fault(query.data(), query.size(), match, reason, sizeof reason) ==
                     TARVEK_NOT_FOUND)
                     throw py::value_error("no key can " + cannot(prefix, near, glob) + " \"" +
                                           query + "\": " + reason);
                 return FindCursor{x, ++x->last_id, query, match, 0, false, Failure{}};
             })
        .def("entry",
             [](Handle& x, std::int64_t number, const py::str& key, std::int64_t offset,
                std::int64_t position, std::int64_t previous) {
                 // The arguments come in the order of record_tuple and are put into that of
                 // KeptRecord.
                 KeptRecord k{number, position, offset, previous, key_bytes(key)};
                 std::string text;
                 x.run([&](tarvek_index* h) -> Failure {
                     tarvek_record r = record_of(k);
                     // `owner` stays as it is, so that entries can be read between two batches
                     // without the cursor starting over; this relies on tarvek_entry leaving the
                     // handle's place alone.
                     int status = tarvek_entry(h, &r, 0, append_text, &text);
                     return status != TARVEK_OK ? failure_of(h, status) : Failure{};
                 });
                 return x.entry_object(text);
             })
        .def("find_many",
             [](Handle& x, const std::vector<py::str>& keys, bool prefix, bool ignore_case,
                unsigned near, bool glob) {
                 const unsigned match = match_of(prefix, ignore_case, near, glob);
                 std::vector<std::string> queries;
                 queries.reserve(keys.size());
                 for (const py::str& k : keys)
                     queries.push_back(key_bytes(k));
                 // Filled only once `queries` is complete: were it still growing, its strings
                 // could move and leave these pointers behind.
                 std::vector<const char*> pointers;
                 std::vector<size_t> lengths;
                 for (const std::string& q : queries) {
                     pointers.push_back(q.data());
                     lengths.push_back(q.size());
                 }
                 Many many{nullptr, std::vector<std::vector<std::string>>(queries.size()), {}};
                 x.run([&](tarvek_index* h) -> Failure {
                     x.owner = 0;
                     // Set under the lock, once run has found the handle open.
                     many.h = h;
                     // A cursor may have left the handle anywhere, so the search is made to begin
                     // at the first record.
                     int status = tarvek_rewind(h);
                     if (status != TARVEK_OK)
                         return failure_of(h, status);
                     status = tarvek_find_many(h, pointers.data(), lengths.data(), queries.size(),
                                               match, take_match, &many);
                     // The failure take_match kept is the one to raise.
                     if (status == TARVEK_STOPPED)
                         return many.failure;
                     return status < 0 ? failure_of(h, status) : Failure{};
                 });
                 py::dict answers;
                 // A key given twice has one place in the dict, filled twice with its entries.
                 for (std::size_t q = 0; q < keys.size(); ++q)
                     answers[keys[q]] = x.entry_list(many.entries[q]);
                 return answers;
             })
        .def("load",
             [](Handle& x) {
                 x.run([&](tarvek_index* h) -> Failure {
                     x.owner = 0;
                     int status = tarvek_load(h);
                     return status != TARVEK_OK ? failure_of(h, status) : Failure{};
                 });
             })
        .def("check",
             [](Handle& x) {
                 int status = TARVEK_OK;
                 std::string difference;
                 x.run([&](tarvek_index* h) -> Failure {
                     status = tarvek_check(h);
                     // Copied while the lock is held, as the text belongs to the handle.
                     difference = tarvek_difference(h);
                     return status < 0 ? failure_of(h, status) : Failure{};
                 });
                 // A negative status has raised by now, so what is left is None for no difference,
                 // or the text that describes it.
                 return status == TARVEK_OK ? py::object(py::none())
                                            : py::object(py::str(difference));
             })
        .def("data_is_newer",
             [](Handle& x) {
                 int newer = -1;
                 x.run([&](tarvek_index* h) -> Failure {
                     newer = tarvek_data_is_newer(h);
                     return Failure{};
                 });
                 // None where it cannot be told, so that this is not taken for False.
                 return newer < 0 ? py::object(py::none()) : py::object(py::bool_(newer == 1));
             })
        .def("close",
             [](Handle& x) {
                 // Waits for a call under way in another thread to end, with the interpreter lock
                 // released so that it can. Later calls, those of cursors included, then find the
                 // null handle and raise ValueError.
                 py::gil_scoped_release unlocked;
                 std::lock_guard<std::mutex> held(x.lock);
                 tarvek_close(x.h);
                 x.h = nullptr;
             })
        .def_property_readonly("closed", [](Handle& x) {
            // Read under the lock as well, since "close" may be setting it in another thread.
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> held(x.lock);
            return x.h == nullptr;
        });
}
