/*
 * tarvek: building and reading the key index (.NDX) of a keyed text data
 * file (.DAT).
 *
 * A data file is text read by DOS rules on every system: key lines begin
 * with ":" and a visible character, every other line not beginning with ":"
 * is a data line, and the keys read since the last data line all point at
 * the next data line. Its index holds one record per key: the byte offset
 * at which the key's entry begins, and the key.
 *
 * The interface is plain C (C99 or C++). Sizes are size_t, offsets and
 * counts int64_t. Every function that can fail returns a status: TARVEK_OK
 * or another outcome (zero or more), or an error (below zero). The library
 * keeps no global state and writes nothing of its own; texts go to the
 * caller's callbacks, and the message of an error is kept in the handle it
 * concerns: every call with a handle that fails leaves its message there,
 * and every call that succeeds leaves "".
 *
 * A handle is not to be shared between threads without a lock: one thread
 * at a time may call any function with it. Separate handles may be used by
 * separate threads at once. tarvek_build_with, tarvek_build and tarvek_check
 * start helper threads (workers that scan segments of the data file, and
 * threads that read ahead and write behind) where the process may use more
 * than one processor, and end them before they return; no other call starts
 * a thread.
 */
#ifndef TARVEK_TARVEK_H
#define TARVEK_TARVEK_H

#include <stddef.h>
#include <stdint.h>

#if defined(TARVEK_BUILDING_LIBRARY) && (defined(__GNUC__) || defined(__clang__))
#define TARVEK_API __attribute__((visibility("default")))
#else
#define TARVEK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. Outcomes are zero or more, errors below zero. */
enum tarvek_status {
    TARVEK_OK = 0,           /* done; a record, an entry, a current index */
    TARVEK_END = 1,          /* no record is left */
    TARVEK_NOT_FOUND = 2,    /* no (further) record has the key */
    TARVEK_DIFFERENT = 3,    /* the index is not the one the data file gives */
    TARVEK_STOPPED = 4,      /* a callback returned non-zero */
    TARVEK_TRUNCATED = 5,    /* an entry did not fit into the buffer */
    TARVEK_E_ARGUMENT = -1,  /* a null pointer, a line size outside 0 to 32767, an unknown
                                bit of flags or match, a record no index holds */
    TARVEK_E_NOMEM = -2,     /* memory could not be had */
    TARVEK_E_OPEN = -3,      /* a file cannot be opened or created */
    TARVEK_E_NOT_FILE = -4,  /* a file is a folder, a pipe or a device */
    TARVEK_E_READ = -5,      /* a file cannot be read */
    TARVEK_E_WRITE = -6,     /* the index cannot be written */
    TARVEK_E_TOO_LARGE = -7, /* the data file holds 2 GiB or more */
    TARVEK_E_FORMAT = -8,    /* the index file is not an index */
    TARVEK_E_STALE = -9      /* a record does not match the data file */
};

/* The line size that a build and a reader use unless told otherwise, and the
   largest. Give the same line size to the build and to everything that
   reads its index: the index does not record it. */
#define TARVEK_DEFAULT_LINE_SIZE 255
#define TARVEK_MAX_LINE_SIZE 32767

/* The version of this header, which is that of the library it came with.
   tarvek_version() gives the version of the library a program runs with. */
#define TARVEK_VERSION_MAJOR 0
#define TARVEK_VERSION_MINOR 2
#define TARVEK_VERSION_PATCH 0

/* The library's version, "MAJOR.MINOR.PATCH". */
TARVEK_API const char* tarvek_version(void);

/* A short text that says what `status` means, such as "out of memory". */
TARVEK_API const char* tarvek_status_text(int status);

/* The names of the data file and the index that the tarvek and tarvek-look
   programs derive from the names given to them: `infile` up to its first
   "." (wherever it stands, in a folder's name too) with ".DAT", into
   `data_name`, and `outfile` (or `infile`, where `outfile` is NULL) up to its
   first "." with ".NDX", into `index_name`. "book.dat" gives "book.DAT", and
   "./BOOK" gives ".DAT". Each buffer is `size` bytes; a name without its
   NUL is at most 4 bytes longer than the name it comes from. Returns
   TARVEK_OK, or TARVEK_E_ARGUMENT for a NULL pointer, other than `outfile`,
   or a name that does not fit `size` bytes; both buffers are then "" (where
   `size` is not 0). */
TARVEK_API int tarvek_file_names(const char* infile, const char* outfile, char* data_name,
                                 char* index_name, size_t size);

/* ---- Building an index ------------------------------------------------ */

/* What a build's message is. */
enum tarvek_message_kind {
    TARVEK_MESSAGE_BANNER = 0,  /* the names of the two files, at the start */
    TARVEK_MESSAGE_WARNING = 1, /* a key that no data line follows */
    TARVEK_MESSAGE_ERROR = 2,   /* why the run failed; it is the last message */
    TARVEK_MESSAGE_SUMMARY = 3  /* lines read, keys written, entries; the last message */
};

/* Receives one message of a build: `length` bytes at `text`, line ends
   included, exactly as the tarvek program prints it. */
typedef void (*tarvek_message_fn)(void* context, int kind, const char* text, size_t length);

typedef struct tarvek_counts {
    int64_t lines_read;      /* lines, and pieces of long lines, read */
    int64_t keys_written;    /* records in the index */
    int64_t entries_written; /* data lines that received records */
} tarvek_counts;

/* Told of the temporary file into which a build writes the new index, so
   that a signal handler can remove it: `hold` is called before each step that
   creates, renames or removes the file, and `release` right after it, with
   the name of the temporary file that now exists, or NULL once none does.
   Either may be NULL. */
typedef struct tarvek_temp_hooks {
    void (*hold)(void* context);
    void (*release)(void* context, const char* temp_name);
    void* context;
} tarvek_temp_hooks;

/* Indexes the data file `data_name` into the index file `index_name`,
   reading at most `line_size` characters at a time (0 for the default): the
   run of the tarvek program. Its messages go to `message` (which may be
   NULL), its counts to `counts` (which may be NULL), and the temporary
   file's name to `temp` (which may be NULL). A failed run leaves an existing
   index as it was and no partial one. Returns TARVEK_OK, TARVEK_E_ARGUMENT
   (with no message), TARVEK_E_OPEN (the data file cannot be opened, or the
   index cannot be created), TARVEK_E_NOT_FILE, TARVEK_E_READ, TARVEK_E_WRITE
   (also when the new index could not take the old one's place),
   TARVEK_E_TOO_LARGE or TARVEK_E_NOMEM. */
TARVEK_API int tarvek_build(const char* data_name, const char* index_name, int line_size,
                            tarvek_message_fn message, void* context, tarvek_counts* counts,
                            const tarvek_temp_hooks* temp);

/* Receives a key of a build that no data line follows: `length` bytes at
   `key`, as the build took it from its key line. The build's warning
   message about it comes right after. */
typedef void (*tarvek_key_fn)(void* context, const char* key, size_t length);

/* How tarvek_build_with runs. A structure of zeros (or NULL for the whole
   structure) is a run with the defaults that tells the caller nothing. */
typedef struct tarvek_build_options {
    int line_size;                  /* characters read at a time, 0 for the default */
    unsigned threads;               /* threads the build may use, 0 for as many as suit the
                                       machine, 1 for the caller's alone */
    tarvek_message_fn message;      /* the run's messages, or NULL */
    tarvek_key_fn key_without_data; /* each key that no data line follows, or NULL */
    void* context;                  /* given to `message` and `key_without_data` */
    tarvek_counts* counts;          /* receives the counts, or NULL */
    const tarvek_temp_hooks* temp;  /* told of the temporary file, or NULL */
    char* error;       /* receives why a failed run failed, or "": at most error_size - 1 bytes */
    size_t error_size; /* and a NUL; 0 when `error` is NULL */
} tarvek_build_options;

/* An initialiser of tarvek_build_options for the defaults, with a value
   for every member, so that no compiler warns of one left out:
   tarvek_build_options options = TARVEK_BUILD_OPTIONS_INIT; */
#define TARVEK_BUILD_OPTIONS_INIT                                                                  \
    { 0, 0u, NULL, NULL, NULL, NULL, NULL, NULL, 0 }

/* The run of tarvek_build, as `options` ask. A failed run also says why in
   `error`, "FILE: CAUSE" with the system's reason where it gave one
   ("NOPE.DAT: No such file or directory", "OUT.NDX: Permission denied"), or
   a line size or NULL pointer that was refused. Returns what tarvek_build
   returns; TARVEK_E_ARGUMENT too for `error` NULL with `error_size` not 0. */
TARVEK_API int tarvek_build_with(const char* data_name, const char* index_name,
                                 const tarvek_build_options* options);

/* ---- Reading an index ------------------------------------------------- */

/* An open index and its data file. */
typedef struct tarvek_index tarvek_index;

/* A record of an index. */
typedef struct tarvek_record {
    int64_t number;          /* 1 for the first record of the index */
    int64_t position;        /* its byte offset in the index file */
    int64_t data_offset;     /* where its entry begins in the data file */
    int64_t previous_offset; /* of the last earlier record with another offset, or 0 */
    const char* key;         /* key_length bytes and a NUL */
    size_t key_length;
} tarvek_record;

/* Flags of tarvek_open. */
#define TARVEK_DATA_OPTIONAL 1u /* open the index even if the data file cannot be */
#define TARVEK_CHECK_OFFSETS 2u /* an offset past the end of the data file is an error */

/* Opens the data file `data_name` and then the index file `index_name`,
   whose entries are read `line_size` characters at a time (0 for the
   default), and reads the index's first byte. With TARVEK_DATA_OPTIONAL a
   data file that cannot be opened is no error: the index can still be
   stepped through, and whatever needs the data file fails with the data
   file's error. An offset that lies past the end of the data file is found
   by tarvek_verify, as a stale record; with TARVEK_CHECK_OFFSETS, where the
   data file is open, tarvek_next refuses it as an error of the index.

   Whatever the outcome, `*index` is a handle to give to tarvek_close, which
   holds the error's message; it is NULL only when memory for it could not be
   had (TARVEK_E_NOMEM). A bit of `flags` other than these two is
   TARVEK_E_ARGUMENT. Returns TARVEK_OK, TARVEK_E_ARGUMENT, TARVEK_E_OPEN,
   TARVEK_E_NOT_FILE, TARVEK_E_READ, TARVEK_E_FORMAT or TARVEK_E_NOMEM. */
TARVEK_API int tarvek_open(tarvek_index** index, const char* data_name, const char* index_name,
                           int line_size, unsigned flags);

/* Closes both files and releases the handle; NULL is allowed. */
TARVEK_API void tarvek_close(tarvek_index* index);

/* The message of the last error on `index`, "FILE: CAUSE", or "" when there
   was none. It stays valid until the next call with the handle. */
TARVEK_API const char* tarvek_message(const tarvek_index* index);

/* The two parts of that message: the name of the file it concerns, and the
   cause ("No such file or directory", "byte 7: record cut short ..."). */
TARVEK_API const char* tarvek_error_file(const tarvek_index* index);
TARVEK_API const char* tarvek_error_cause(const tarvek_index* index);

/* 1 when the data file was modified after the index (keys added since may be
   missing from it), 0 when not. Where it cannot tell, an error: that of the
   data file where it is not open (TARVEK_DATA_OPTIONAL), TARVEK_E_ARGUMENT
   where the index is not, TARVEK_E_READ where a file's time cannot be had. */
TARVEK_API int tarvek_data_is_newer(const tarvek_index* index);

/* The next record, each checked as it is read. The key stays valid until the
   next call that reads the index. Returns TARVEK_OK, TARVEK_END after the
   last record, or TARVEK_E_FORMAT, TARVEK_E_READ, TARVEK_E_NOMEM; after an
   error every further call returns it again. */
TARVEK_API int tarvek_next(tarvek_index* index, tarvek_record* record);

/* Receives `length` bytes of a listing (tarvek_list) or of an entry's text
   (tarvek_entry). Returns 0 to go on, anything else to stop. */
typedef int (*tarvek_text_fn)(void* context, const char* text, size_t length);

/* Lists the records from the handle's place to the end, each checked as
   tarvek_next checks it, as lines "OFFSET<TAB>KEY<LF>" (the offset in
   decimal), handed to `out` in pieces of about 64 KiB that end at a line's
   end. Returns TARVEK_OK, TARVEK_STOPPED when `out` returned non-zero,
   TARVEK_E_ARGUMENT, or an error of tarvek_next, after handing out the lines
   of the records before the fault. */
TARVEK_API int tarvek_list(tarvek_index* index, tarvek_text_fn out, void* context);

/* Goes back before the first record, also after an error in reading the
   index. Returns TARVEK_OK, TARVEK_E_ARGUMENT, TARVEK_E_READ, TARVEK_E_FORMAT
   or TARVEK_E_NOMEM. */
TARVEK_API int tarvek_rewind(tarvek_index* index);

/* How keys are compared; the flags combine. */
#define TARVEK_MATCH_EXACT 0u
#define TARVEK_MATCH_IGNORE_CASE 1u /* ASCII letters without regard to case */
#define TARVEK_MATCH_PREFIX 2u      /* every key that begins with the query */
/* Two kinds of match beyond these, each alone or with TARVEK_MATCH_IGNORE_CASE
   but with neither TARVEK_MATCH_PREFIX nor the other: */
#define TARVEK_MATCH_GLOB                                                                          \
    4u /* the query is a wildcard pattern over the whole key:                                      \
          "*" any run of characters, "?" one, "[...]" one of a set or                              \
          range ("[!...]" one outside it), "\\" the next character                                 \
          as it is; a space is the space between a key's two words */
/* Every key within `edits` edits of the query, 1 to 3: an edit inserts,
   deletes or replaces one character, or swaps two neighbours, and no
   character is edited twice. TARVEK_MATCH_NEAR(1) finds "apple" and "maple"
   for "aple". */
#define TARVEK_MATCH_NEAR(edits) ((unsigned)(edits) << 4)
#define TARVEK_MATCH_NEAR_MASK 0x30u /* the bits of TARVEK_MATCH_NEAR */
#define TARVEK_MATCH_EDITS(match) (((match)&TARVEK_MATCH_NEAR_MASK) >> 4)

/* Whether any key of any index can match the query of `length` bytes at
   `key` under `match`. Returns TARVEK_OK when some key can, and
   TARVEK_NOT_FOUND when none can, with the reason ("it begins with a
   space"; for a third word, "it holds a third word; keys hold at most two
   ("a labor")", naming the key the first two words make, by its first 60
   bytes and its length where it is longer) in `reason`: at
   most size - 1 bytes and a NUL (length + 64 bytes hold every reason);
   `reason` may be NULL when `size` is 0. */
TARVEK_API int tarvek_query_fault(const char* key, size_t length, unsigned match, char* reason,
                                  size_t size);

/* The first record of the index whose key matches `key` (`length` bytes;
   NULL with 0 is the empty key) under `match`: every call starts again at
   the first record, also after a search that found nothing or an error.
   Returns TARVEK_OK with the record, TARVEK_NOT_FOUND when no record
   matches, or an error of tarvek_next or tarvek_rewind. */
TARVEK_API int tarvek_find(tarvek_index* index, const char* key, size_t length, unsigned match,
                           tarvek_record* record);

/* The next record after the handle's place whose key matches the query and
   rule of the last tarvek_find: tarvek_find and then repeated calls of this
   give every match in index order. Returns TARVEK_OK with the record,
   TARVEK_NOT_FOUND when no further record matches, TARVEK_E_ARGUMENT when
   tarvek_find was not called, or an error of tarvek_next. */
TARVEK_API int tarvek_find_next(tarvek_index* index, tarvek_record* record);

/* Called by tarvek_find_many for each record of query number `query` (0 for
   the first of `keys`), and once with `record` NULL for a query that no
   record matched. `record` and its key are valid during the call, which may
   read the record's entry (tarvek_entry). Returns 0 to go on, anything else
   to stop. */
typedef int (*tarvek_match_fn)(void* context, size_t query, const tarvek_record* record);

/* Finds the records of `count` queries (`keys[i]` of `lengths[i]` bytes)
   under `match` in one pass over all the records of the index: every call
   starts again at the first record, as tarvek_find does, and leaves the
   handle after the last (tarvek_find_next has no search to go on with).
   It then hands them to `on_match`: query by query in the order
   given, each query's records in index order; a query given twice is
   answered twice, and one that no key can match (tarvek_query_fault) is
   answered as having no record. Memory grows with the matches, not with the
   index. Returns TARVEK_OK when every query matched, TARVEK_NOT_FOUND when
   one or more did not, TARVEK_STOPPED, TARVEK_E_ARGUMENT or an error of
   tarvek_next; on an error, `on_match` is not called. */
TARVEK_API int tarvek_find_many(tarvek_index* index, const char* const* keys, const size_t* lengths,
                                size_t count, unsigned match, tarvek_match_fn on_match,
                                void* context);

/* ---- Entries ----------------------------------------------------------- */

/* Confirms `record`, a record read from `index`, against the data file: a
   build of the data file as it is now would write this key at this offset.
   The cost is that of reading the entry and the one before it. Returns
   TARVEK_OK, TARVEK_E_STALE (the message names the index, the record, its
   key and offset, and the data file), TARVEK_E_ARGUMENT (also for a record
   that no index can hold: a key that is empty or longer than 32766 bytes, an
   offset below 0 or from 2 GiB, a number below 1), TARVEK_E_READ,
   TARVEK_E_NOMEM, or the error that kept the data file from being opened. */
TARVEK_API int tarvek_verify(tarvek_index* index, const tarvek_record* record);

/* Flags of the entry functions. */
#define TARVEK_KEY_LINE 1u /* the entry comes under its key line, ":KEY" */

/* Verifies `record` (tarvek_verify) and then reads its entry from the data
   file: its data lines from the record's offset up to the next key line or
   the end of the data, read as a build reads them (a line end as one LF, no
   final Ctrl-Z, ignored lines left out). With TARVEK_KEY_LINE the entry
   comes under a line of ":", the record's key and a LF, so that entries
   read one after another make a data file. The text goes to `out` in one or
   more calls, and every line of it ends with a LF, the last one too. A
   record that does not verify gives nothing to `out`. Returns TARVEK_OK,
   TARVEK_STOPPED, or an error of tarvek_verify. */
TARVEK_API int tarvek_entry(tarvek_index* index, const tarvek_record* record, unsigned flags,
                            tarvek_text_fn out, void* context);

/* The same into `buffer` of `size` bytes: at most size - 1 bytes of the
   entry and a NUL (nothing when size is 0); `*length`, unless NULL, gets the
   entry's whole length. Returns TARVEK_OK, TARVEK_TRUNCATED when the entry
   did not fit, or an error of tarvek_verify. */
TARVEK_API int tarvek_entry_copy(tarvek_index* index, const tarvek_record* record, unsigned flags,
                                 char* buffer, size_t size, size_t* length);

/* Receives one entry of tarvek_find_entries: the record and its whole entry,
   `length` bytes at `text`, both valid during the call. Returns 0 to go on,
   anything else to stop. */
typedef int (*tarvek_found_entry_fn)(void* context, const tarvek_record* record, const char* text,
                                     size_t length);

/* The entries of every record whose key matches `key` (`length` bytes; NULL
   with 0 is the empty key) under `match`, in one call: the records that
   tarvek_find and then tarvek_find_next give, all of them found before the
   first entry is read, and then, record by record in index order, the entry
   that tarvek_entry gives with `flags`, handed to `on_entry` whole. The
   handle is left where that search leaves it. Returns TARVEK_OK when one or
   more records matched and `on_entry` took each entry, TARVEK_NOT_FOUND
   when none matched (`on_entry` is not called), TARVEK_STOPPED, an error of
   the search (`on_entry` is not called), or an error of tarvek_entry, after
   the entries of the records before the one that failed. */
TARVEK_API int tarvek_find_entries(tarvek_index* index, const char* key, size_t length,
                                   unsigned match, unsigned flags, tarvek_found_entry_fn on_entry,
                                   void* context);

/* The entries of every record of `count` queries, in one call: the records
   that tarvek_find_many finds for the same `keys`, `lengths` and `match`,
   in its order (query by query in the order given, each query's records in
   index order), and of each the entry that tarvek_entry gives with `flags`,
   confirmed as it confirms it. The entries go to `out` many at a time, in
   pieces of up to 256 KiB or of one longer entry; for a query that no record
   matched, `on_missing` (unless NULL) is called with `record` NULL, once the
   entries of the queries before it have gone to `out`. The handle is left as
   tarvek_find_many leaves it. Returns TARVEK_OK when every query matched,
   TARVEK_NOT_FOUND when one or more did not, TARVEK_STOPPED when `out` or
   `on_missing` returned non-zero, an error of tarvek_find_many (nothing goes
   to `out`), or an error of tarvek_entry, after the entries of the records
   before the one that failed have gone to `out`. */
TARVEK_API int tarvek_find_many_entries(tarvek_index* index, const char* const* keys,
                                        const size_t* lengths, size_t count, unsigned match,
                                        unsigned flags, tarvek_text_fn out,
                                        tarvek_match_fn on_missing, void* context);

/* ---- Checking an index ------------------------------------------------- */

/* Builds the index of the handle's data file again in memory, with the
   handle's line size, and compares it with its index file record by record.
   It reads both files afresh, by their names, so it also answers on a handle
   whose tarvek_open failed, and leaves the handle's place among the records
   as it was. Returns TARVEK_OK when they are equal, TARVEK_DIFFERENT when
   they are not (tarvek_difference names the first difference), or
   TARVEK_E_ARGUMENT, TARVEK_E_OPEN, TARVEK_E_NOT_FILE, TARVEK_E_READ,
   TARVEK_E_TOO_LARGE, TARVEK_E_FORMAT, TARVEK_E_NOMEM. */
TARVEK_API int tarvek_check(tarvek_index* index);

/* The first difference that tarvek_check found, such as
   `record 3: found "pear" at 325, expected "pears" at 326`, or "". */
TARVEK_API const char* tarvek_difference(const tarvek_index* index);

/* ---- Auditing a data file --------------------------------------------- */

/* What an audit found a line to be. */
enum tarvek_finding_kind {
    TARVEK_FINDING_NOT_A_KEY = 0,     /* ":" and a byte that is neither visible, a space nor a
                                         tab: the line is ignored and its data lines join the
                                         entry before it */
    TARVEK_FINDING_KEY_END = 1,       /* the key ends at a byte that is neither a space, a tab
                                         nor the line end: the key is cut there */
    TARVEK_FINDING_LONG_KEY_LINE = 2, /* a key line longer than the line size: the rest of it
                                         is read as the next line */
    TARVEK_FINDING_NO_DATA = 3,       /* a key that no data line follows: it gets no record */
    TARVEK_FINDING_SPLIT_LINE = 4,    /* a piece of a line longer than the line size begins
                                         with ":": it is read as a key line or an ignored
                                         line of its own */
    TARVEK_FINDING_MARKED_LINE = 5,   /* a UTF-8 byte-order mark and then ":" (as files
                                         saved by some editors begin, and files joined
                                         together hold): a data line */
    TARVEK_FINDING_INDENTED_KEY = 6   /* spaces or tabs and then a key line: a data line */
};

/* One finding of an audit. Its texts are valid during the call that hands
   it out. */
typedef struct tarvek_finding {
    int kind;         /* a tarvek_finding_kind */
    int64_t line;     /* 1 for the first line; a line read in pieces is one line */
    int64_t offset;   /* of the line's first byte; of the piece's, for a split line */
    int64_t column;   /* a split line: the piece's first character, 1 for the line's */
    const char* text; /* the line's first text_length bytes (at most 40), as stored,
                         without its line end; not NUL-terminated */
    size_t text_length;
    const char* key;   /* the key that the build takes from the line, and a NUL; "" */
    size_t key_length; /* where the line gives none; a marked line or an indented key:
                          the key that the line would give without the mark or blanks */
    int byte;          /* not a key, key end: the byte concerned; otherwise -1 */
    const char* what;  /* what the build does with the line, in words and a NUL, such as
                          `the key ends at \xC3: the build takes the key "H"` */
} tarvek_finding;

/* Receives one finding of tarvek_audit. Returns 0 to go on, anything else to
   stop. */
typedef int (*tarvek_finding_fn)(void* context, const tarvek_finding* finding);

/* Reads the data file `data_name` as a build with `line_size` (0 for the
   default) reads it and hands every line that the build reads otherwise than
   it looks to `on_finding`, in the order of the file. A ":" alone, or
   followed by a space or a tab, is a remark and is not reported. The index
   is not needed. Memory holds a line and the findings of one entry's key
   lines. On an error, its message, "FILE: CAUSE", goes to `message`: at
   most size - 1 bytes and a NUL; `message` may be NULL when `size` is 0.
   A data file that a build refuses for its size is refused so, before any
   line is read. Returns TARVEK_OK (every finding handed out; there may be
   none), TARVEK_STOPPED, TARVEK_E_ARGUMENT, TARVEK_E_OPEN, TARVEK_E_NOT_FILE,
   TARVEK_E_TOO_LARGE, TARVEK_E_READ (after handing out the findings of the
   lines read before the failed read) or TARVEK_E_NOMEM. */
TARVEK_API int tarvek_audit(const char* data_name, int line_size, tarvek_finding_fn on_finding,
                            void* context, char* message, size_t size);

/* ---- Loading an index into memory -------------------------------------- */

/* Reads every record of the index once, each checked as tarvek_next checks
   it, into a table in memory: the index's bytes and at most 24 bytes a
   record, no allocation per key. From then on the handle reads its records
   from the table instead of the file: tarvek_find, tarvek_find_next and
   tarvek_find_many find exact and case-blind keys in constant time, and
   prefixes through an order of the keys made at the first prefix query;
   tarvek_next, tarvek_list and tarvek_rewind step through the table. What
   they give (which records, in which order, every outcome and error) is
   what they give on a handle that was not loaded, reading the index as it
   was when it was loaded; entries are confirmed against the data file as
   ever. The handle then stands before the first record, as after
   tarvek_rewind; a second call only goes back there. Where the index fails
   on the way, the handle is not loaded and stands where tarvek_next would
   have left it, at the fault; on a handle whose index could not be opened,
   the error that kept it. Returns TARVEK_OK, TARVEK_E_ARGUMENT,
   TARVEK_E_OPEN, TARVEK_E_NOT_FILE, TARVEK_E_READ, TARVEK_E_FORMAT or
   TARVEK_E_NOMEM (also for an index of 4,294,967,294 records or more). */
TARVEK_API int tarvek_load(tarvek_index* index);

#ifdef __cplusplus
}
#endif

#endif
