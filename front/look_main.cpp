// tarvek-look: looks entries up in an index that tarvek built, one key or a
// file of them, lists an index, or checks that it is current. Results go to
// standard output, errors to standard error; the exit status is 0 for a
// match (or a current index), 1 for none (or a stale one), 2 for an error.
#include "front/key_file.h"
#include "front/look_command.h"
#include "tarvek/tarvek.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr int status_missing = 1;
constexpr int status_error = 2;

int report(const std::string& what) {
    std::fprintf(stderr, "tarvek-look: %s\n", what.c_str());
    return status_error;
}

// Standard output, with the reason of its first failed write.
struct Output {
    int error = 0;
};

int write_output(void* context, const char* bytes, std::size_t count) {
    auto& out = *static_cast<Output*>(context);
    errno = 0;
    if (std::fwrite(bytes, 1, count, stdout) == count)
        return 0;
    out.error = errno != 0 ? errno : EIO;
    return 1;
}

int output_failed(const Output& out) {
    return report(std::string("cannot write the output: ") + std::strerror(out.error));
}

// The end of a run whose output may still sit in the buffer.
int finish(int status) {
    Output out;
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        out.error = errno != 0 ? errno : EIO;
        return output_failed(out);
    }
    return status;
}

// Prints the help or the version.
int print_text(std::initializer_list<const char*> texts) {
    Output out;
    for (const char* text : texts)
        if (write_output(&out, text, std::strlen(text)) != 0)
            return output_failed(out);
    return finish(0);
}

// Whether the first "." of `arg` lies in a folder name, so that the name
// derived from it lost the folder part after that dot.
bool dot_in_folder(const std::string& arg) {
#ifdef _WIN32
    std::size_t folder_end = arg.find_last_of("/\\");
#else
    std::size_t folder_end = arg.rfind('/');
#endif
    std::size_t dot = arg.find('.');
    return dot != std::string::npos && folder_end != std::string::npos && dot < folder_end;
}

// The message of a file that cannot be opened under a name derived from `arg`,
// whose first "." lies in a folder name.
std::string first_dot_text(const std::string& arg, const char* what, const std::string& file,
                           const std::string& cause) {
    return arg + ": the " + what + " is \"" + file +
           "\" (the extension begins at the first \".\"): " + cause;
}

// The message of the last error on `index`; a file that cannot be opened
// under a name whose extension swallowed part of its folder says so.
std::string failure_text(const LookCommand& command, const tarvek_index* index, int status) {
    const std::string file = tarvek_error_file(index);
    const bool data = status == TARVEK_E_OPEN && file == command.data_name;
    const bool ndx = status == TARVEK_E_OPEN && file == command.index_name;
    const std::string& arg = ndx && !command.outfile.empty() ? command.outfile : command.infile;
    if (!(data || ndx) || !dot_in_folder(arg))
        return tarvek_message(index);
    return first_dot_text(arg, data ? "data file" : "index", file, tarvek_error_cause(index));
}

// What follows the library's words where another line size may be the
// cause: the option that gives the size.
const char* const line_size_hint = ": give that size with -s";

// Reports the error `status` of `index`: an output that refused the bytes
// (TARVEK_STOPPED), or what the library says, with the option to give for a
// stale record; a handle that memory could not be had for says no more.
int fail(const LookCommand& command, const tarvek_index* index, int status, const Output& out) {
    if (status == TARVEK_STOPPED)
        return output_failed(out);
    if (index == nullptr)
        return report(tarvek_status_text(status));
    return report(failure_text(command, index, status) +
                  (status == TARVEK_E_STALE ? line_size_hint : ""));
}

// The handle of `command`'s files, closed when the value goes.
struct Handle {
    tarvek_index* index = nullptr;
    Handle() = default;
    ~Handle() { tarvek_close(index); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// A query as the user gave it, control bytes shown as \xHH.
std::string quoted(std::string_view text) {
    std::string q = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            q += escape;
        } else {
            q += c;
        }
    }
    return q + "\"";
}

unsigned match_of(const LookCommand& command) {
    return (command.fold_case ? TARVEK_MATCH_IGNORE_CASE : 0u) |
           (command.prefix ? TARVEK_MATCH_PREFIX : 0u) | (command.glob ? TARVEK_MATCH_GLOB : 0u) |
           TARVEK_MATCH_NEAR(command.near);
}

// Why no key can match `query`; empty when some key can.
std::string query_fault(const LookCommand& command, std::string_view query) {
    std::string reason(query.size() + 64, '\0');
    if (tarvek_query_fault(query.data(), query.size(), match_of(command), reason.data(),
                           reason.size()) == TARVEK_OK)
        return "";
    reason.resize(std::strlen(reason.c_str()));
    return reason;
}

// The bytes of a query that a message quotes, at most.
constexpr std::size_t quoted_query_size = 60;

// A query in a message: quoted whole, or its first bytes and its length.
std::string shown_query(std::string_view query) {
    if (query.size() <= quoted_query_size)
        return quoted(query);
    std::string q = quoted(query.substr(0, quoted_query_size));
    q.insert(q.size() - 1, "...");
    return q + " (" + std::to_string(query.size()) + " bytes)";
}

// One line on why no key can match `query`.
void report_impossible(const LookCommand& command, std::string_view query,
                       const std::string& reason) {
    const std::string what = command.prefix ? "begin with"
                             : command.glob ? "match"
                             : command.near > 0
                                 ? "be within " + std::to_string(command.near) + " edits of"
                                 : "equal";
    std::fprintf(stderr, "tarvek-look: no key can %s %s: %s\n", what.c_str(),
                 shown_query(query).c_str(), reason.c_str());
}

int list_index(const LookCommand& command) {
    Handle h;
    Output out;
    int status = tarvek_open(&h.index, command.data_name.c_str(), command.index_name.c_str(), 0,
                             TARVEK_DATA_OPTIONAL | TARVEK_CHECK_OFFSETS);
    if (status != TARVEK_OK)
        return fail(command, h.index, status, out);
    // The library formats the records a block at a time.
    status = tarvek_list(h.index, write_output, &out);
    if (status == TARVEK_STOPPED)
        return output_failed(out);
    if (status != TARVEK_OK)
        return fail(command, h.index, status, out);
    return finish(0);
}

int check(const LookCommand& command) {
    // The check reads both files itself and reports their errors in its own
    // order, whatever the opening found.
    Handle h;
    int status = tarvek_open(&h.index, command.data_name.c_str(), command.index_name.c_str(),
                             command.line_size, 0);
    if (h.index != nullptr)
        status = tarvek_check(h.index);
    switch (status) {
    case TARVEK_OK:
        return finish(0);
    case TARVEK_DIFFERENT: {
        // Where the library says another line size may be the cause, the
        // option to give it.
        const std::string_view difference = tarvek_difference(h.index);
        const std::string_view stale = "line size also reads as stale";
        const bool sized = difference.size() >= stale.size() &&
                           difference.substr(difference.size() - stale.size()) == stale;
        std::printf("%s%s\n", tarvek_difference(h.index), sized ? line_size_hint : "");
        return finish(1);
    }
    default:
        break;
    }
    return fail(command, h.index, status, Output{});
}

// Opens the data file and the index, and warns when the data changed since
// the index was built; false once an error is reported.
bool open_files(const LookCommand& command, Handle& h) {
    int status = tarvek_open(&h.index, command.data_name.c_str(), command.index_name.c_str(),
                             command.line_size, 0);
    if (status != TARVEK_OK) {
        fail(command, h.index, status, Output{});
        return false;
    }
    if (tarvek_data_is_newer(h.index) > 0)
        std::fprintf(stderr,
                     "tarvek-look: warning: %s is newer than %s: keys added since the index was "
                     "built may be missing\n",
                     command.data_name.c_str(), command.index_name.c_str());
    return true;
}

// Whether standard error is a terminal, where a person reads it.
bool stderr_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

constexpr std::size_t hint_keys = 5;
constexpr int hint_edits = 2;

// Adds to `keys` the keys within `edits` edits of `query` that it does not
// hold yet, in index order, until it holds hint_keys; false on an error.
bool add_near_keys(const LookCommand& command, tarvek_index* index, const std::string& query,
                   int edits, std::vector<std::string>& keys) {
    const unsigned match =
        (command.fold_case ? TARVEK_MATCH_IGNORE_CASE : 0u) | TARVEK_MATCH_NEAR(edits);
    tarvek_record record;
    int status = tarvek_find(index, query.data(), query.size(), match, &record);
    for (; status == TARVEK_OK && keys.size() < hint_keys;
         status = tarvek_find_next(index, &record)) {
        std::string key(record.key, record.key_length);
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    }
    return status >= 0;
}

// The line on a miss for a person at a terminal: the keys near the query,
// nearest first; nothing where none is near or the index fails.
void hint_near_keys(const LookCommand& command, tarvek_index* index) {
    std::vector<std::string> keys;
    for (int edits = 1; edits <= hint_edits && keys.size() < hint_keys; ++edits)
        if (!add_near_keys(command, index, command.key, edits, keys))
            return;
    if (keys.empty())
        return;
    std::string line = "tarvek-look: " + quoted(command.key) + ": not found; near it: ";
    for (std::size_t k = 0; k < keys.size(); ++k)
        line += (k > 0 ? ", " : "") + quoted(keys[k]);
    std::fprintf(stderr, "%s\n", line.c_str());
}

int look_up(const LookCommand& command) {
    std::string reason = query_fault(command, command.key);
    if (!reason.empty()) {
        report_impossible(command, command.key, reason);
        return status_missing;
    }
    Handle h;
    if (!open_files(command, h))
        return status_error;
    Output out;
    const unsigned flags = command.key_lines ? TARVEK_KEY_LINE : 0u;
    tarvek_record record;
    int status;
    bool found = false;
    status =
        tarvek_find(h.index, command.key.data(), command.key.size(), match_of(command), &record);
    while (status == TARVEK_OK) {
        status = tarvek_entry(h.index, &record, flags, write_output, &out);
        if (status != TARVEK_OK)
            return fail(command, h.index, status, out);
        found = true;
        status = tarvek_find_next(h.index, &record);
    }
    if (status != TARVEK_NOT_FOUND)
        return fail(command, h.index, status, out);
    if (!found && !command.prefix && !command.glob && command.near == 0 && stderr_is_terminal())
        hint_near_keys(command, h.index);
    return finish(found ? 0 : status_missing);
}

// The lines on stderr for the queries of a key file that found nothing.
struct Answers {
    const LookCommand* command;
    const std::vector<std::string_view>* queries;
    std::vector<std::string> reasons; // why no key can match each query; "" where one can
};

int report_missing(void* context, std::size_t query, const tarvek_record*) {
    auto& a = *static_cast<Answers*>(context);
    if (!a.reasons[query].empty())
        report_impossible(*a.command, (*a.queries)[query], a.reasons[query]);
    else
        std::fprintf(stderr, "tarvek-look: %s: not found\n", quoted((*a.queries)[query]).c_str());
    return 0;
}

// The context of tarvek_find_many_entries: the output and the answers, for
// a callback that takes either.
struct KeysOutput {
    Output out;
    Answers answers;
};

int write_keys_output(void* context, const char* bytes, std::size_t count) {
    return write_output(&static_cast<KeysOutput*>(context)->out, bytes, count);
}

int report_keys_missing(void* context, std::size_t query, const tarvek_record* record) {
    return report_missing(&static_cast<KeysOutput*>(context)->answers, query, record);
}

// Answers every query of the key file in its order, from the matches that
// one pass over the index found: their entries under their key lines, or a
// line on stderr.
int answer_keys(const LookCommand& command, tarvek_index* index,
                const std::vector<std::string_view>& queries) {
    KeysOutput k{{}, {&command, &queries, {}}};
    std::vector<const char*> keys;
    std::vector<std::size_t> lengths;
    for (std::string_view query : queries) {
        k.answers.reasons.push_back(query_fault(command, query));
        keys.push_back(query.data());
        lengths.push_back(query.size());
    }
    int status =
        tarvek_find_many_entries(index, keys.data(), lengths.data(), keys.size(), match_of(command),
                                 TARVEK_KEY_LINE, write_keys_output, report_keys_missing, &k);
    if (status < 0 || status == TARVEK_STOPPED)
        return fail(command, index, status, k.out);
    return status == TARVEK_OK ? 0 : status_missing;
}

int look_up_keys(const LookCommand& command) {
    std::string bytes;
    int reason = 0;
    if (!read_key_file(command.keys_file, bytes, reason))
        return report(
            (command.keys_file == "-" ? std::string("standard input") : command.keys_file) + ": " +
            std::strerror(reason));
    std::vector<std::string_view> queries = split_keys(bytes);
    Handle h;
    if (!open_files(command, h))
        return status_error;
    int status = answer_keys(command, h.index, queries);
    return status == status_error ? status : finish(status);
}

// A finding's text: bytes that are not visible as \xHH, a space as itself.
std::string shown(const char* text, std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            s += escape;
        } else {
            s += text[i];
        }
    }
    return s;
}

struct Audit {
    const LookCommand* command;
    Output out;
    long long findings = 0;
};

// One line per finding: "NAME.DAT:LINE: what: TEXT".
int print_finding(void* context, const tarvek_finding* finding) {
    auto& a = *static_cast<Audit*>(context);
    ++a.findings;
    std::string line = a.command->data_name + ":" + std::to_string(finding->line) + ": " +
                       finding->what + ": " + shown(finding->text, finding->text_length) + "\n";
    return write_output(&a.out, line.data(), line.size());
}

int audit(const LookCommand& command) {
    Audit a{&command, {}, 0};
    std::string message(command.data_name.size() + 256, '\0');
    int status = tarvek_audit(command.data_name.c_str(), command.line_size, print_finding, &a,
                              message.data(), message.size());
    if (status == TARVEK_STOPPED)
        return output_failed(a.out);
    if (status != TARVEK_OK) {
        message.resize(std::strlen(message.c_str()));
        // The message of a file that cannot be opened is "NAME: CAUSE".
        if (status == TARVEK_E_OPEN && dot_in_folder(command.infile))
            return report(first_dot_text(
                command.infile, "data file", command.data_name,
                message.substr(std::min(message.size(), command.data_name.size() + 2))));
        return report(message);
    }
    return finish(a.findings > 0 ? 1 : 0);
}

} // namespace

int main(int argc, char** argv) {
    LookCommand command;
    std::string error;
    if (!parse_look_command(argc, argv, command, error)) {
        std::fprintf(stderr, "tarvek-look: %s\n%s", error.c_str(), look_usage_text);
        return status_error;
    }
    switch (command.mode) {
    case LookMode::help:
        return print_text({look_usage_text, look_options_text});
    case LookMode::version:
        return print_text({"tarvek-look ", tarvek_version(), "\n"});
    case LookMode::list:
        return list_index(command);
    case LookMode::check:
        return check(command);
    case LookMode::audit:
        return audit(command);
    case LookMode::keys_file:
        return look_up_keys(command);
    case LookMode::lookup:
        break;
    }
    return look_up(command);
}
