// tarvek-look: looks entries up in an index that tarvek built, one key or a
// file of them, lists an index, or checks that it is current. Results go to
// standard output, errors to standard error; the exit status is 0 for a
// match (or a current index), 1 for none (or a stale one), 2 for an error.
#include "front/key_file.h"
#include "front/look_command.h"
#include "index/data_file.h"
#include "index/index_check.h"
#include "index/index_reader.h"
#include "index/key_match.h"
#include "index/key_set.h"
#include "index/lookup.h"

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#ifndef TARVEK_VERSION
#error "TARVEK_VERSION must be defined: the build takes it from the project's version"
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

bool write_output(void* context, const char* bytes, std::size_t count) {
    auto& out = *static_cast<Output*>(context);
    errno = 0;
    if (std::fwrite(bytes, 1, count, stdout) == count)
        return true;
    out.error = errno != 0 ? errno : EIO;
    return false;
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
        if (!write_output(&out, text, std::strlen(text)))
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

// The message of `error`; a file that cannot be opened under a name whose
// extension swallowed part of its folder says so.
std::string failure_text(const LookCommand& command, const LookError& error) {
    const bool data = error.failure == LookFailure::cannot_open_data;
    const bool index = error.failure == LookFailure::cannot_open_index;
    const std::string& arg = index && !command.outfile.empty() ? command.outfile : command.infile;
    if (!(data || index) || !dot_in_folder(arg))
        return error.message;
    return arg + ": the " + (data ? "data file" : "index") + " is \"" + error.file +
           "\" (the extension begins at the first \".\"): " + std::strerror(error.system_error);
}

int fail(const LookCommand& command, const LookError& error, const Output& out) {
    if (error.failure == LookFailure::cannot_write)
        return output_failed(out);
    return report(failure_text(command, error));
}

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

// One line on why no key can match `query`.
void report_impossible(const LookCommand& command, std::string_view query,
                       const QueryCheck& check) {
    std::string text(query);
    std::fprintf(stderr, "tarvek-look: no key can %s %s: %s\n",
                 command.prefix ? "begin with" : "equal", quoted(query).c_str(),
                 query_fault_text(check, text.c_str()).c_str());
}

// The data file's size, for checking offsets; -1 when it cannot be opened.
std::int64_t data_size_if_at_hand(const LookCommand& command) {
    DataFile data;
    if (open_data_file(command.data_name.c_str(), data) != DataOpenStatus::ok)
        return -1;
    std::fclose(data.file);
    return data.size;
}

int list_index(const LookCommand& command) {
    IndexReader index;
    LookError error;
    Output out;
    if (!open_index(index, command.index_name.c_str(), data_size_if_at_hand(command))) {
        set_index_error(error, index);
        close_index(index);
        return fail(command, error, out);
    }
    IndexRecord record;
    IndexRead read;
    std::string lines; // lines gather here and go out in large writes
    const std::size_t write_size = std::size_t{64} * 1024;
    bool written = true;
    while (written && (read = next_index_record(index, record)) == IndexRead::record) {
        char digits[24];
        char* digits_end = std::to_chars(digits, digits + sizeof digits, record.data_offset).ptr;
        lines.append(digits, digits_end);
        lines += '\t';
        lines.append(record.key, record.key_length);
        lines += '\n';
        if (lines.size() >= write_size) {
            written = write_output(&out, lines.data(), lines.size());
            lines.clear();
        }
    }
    written = written && write_output(&out, lines.data(), lines.size());
    if (written && read == IndexRead::error)
        set_index_error(error, index);
    close_index(index);
    if (!written)
        return output_failed(out);
    if (error.failure != LookFailure::none)
        return fail(command, error, out);
    return finish(0);
}

int check(const LookCommand& command) {
    std::string difference;
    LookError error;
    switch (check_index(command.data_name.c_str(), command.index_name.c_str(),
                        static_cast<std::size_t>(command.line_size), difference, error)) {
    case CheckResult::equal:
        return finish(0);
    case CheckResult::different:
        std::printf("%s\n", difference.c_str());
        return finish(1);
    case CheckResult::error:
        break;
    }
    return fail(command, error, Output{});
}

// Opens the data file and the index, and warns when the data changed since
// the index was built; false once an error is reported.
bool open_files(const LookCommand& command, Lookup& lookup, LookError& error) {
    if (!open_lookup(lookup, command.data_name.c_str(), command.index_name.c_str(),
                     static_cast<std::size_t>(command.line_size), error))
        return false;
    if (data_newer_than_index(lookup))
        std::fprintf(stderr,
                     "tarvek-look: warning: %s is newer than %s: keys added since the index was "
                     "built may be missing\n",
                     command.data_name.c_str(), command.index_name.c_str());
    return true;
}

int look_up(const LookCommand& command) {
    MatchRule rule{command.fold_case, command.prefix};
    QueryCheck query = check_query(command.key.data(), command.key.size(), rule);
    if (query.fault != QueryFault::none) {
        report_impossible(command, command.key, query);
        return status_missing;
    }
    Lookup lookup;
    LookError error;
    Output out;
    LookResult result = LookResult::error;
    if (open_files(command, lookup, error))
        result = look_up_key(lookup, command.key.data(), command.key.size(), rule,
                             command.key_lines, write_output, &out, error);
    close_lookup(lookup);
    if (result == LookResult::error)
        return fail(command, error, out);
    return finish(result == LookResult::found ? 0 : status_missing);
}

// Answers every query of the key file in its order, from the matches that
// one pass over the index found.
int answer_keys(const LookCommand& command, Lookup& lookup,
                const std::vector<std::string_view>& queries) {
    MatchRule rule{command.fold_case, command.prefix};
    std::vector<QueryCheck> checks;
    std::vector<std::string_view> possible;
    for (std::string_view query : queries) {
        checks.push_back(check_query(query.data(), query.size(), rule));
        if (checks.back().fault == QueryFault::none)
            possible.push_back(query);
    }
    KeySet set;
    std::vector<std::uint32_t> group_of;
    build_key_set(set, possible, rule, group_of);
    MatchList list;
    LookError error;
    Output out;
    if (!find_matches(lookup, set, list, error))
        return fail(command, error, out);

    int status = 0;
    std::size_t next_possible = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        if (checks[q].fault != QueryFault::none) {
            report_impossible(command, queries[q], checks[q]);
            status = status_missing;
            continue;
        }
        std::uint32_t group = group_of[next_possible++];
        std::size_t first = list.group_start[group], end = list.group_start[group + 1];
        if (first == end) {
            std::fprintf(stderr, "tarvek-look: %s: not found\n", quoted(queries[q]).c_str());
            status = status_missing;
            continue;
        }
        for (std::size_t m = first; m < end; ++m) {
            IndexRecord record = match_record(list, list.matches[m]);
            if (!write_entry(lookup, record, true, write_output, &out, error))
                return fail(command, error, out);
        }
    }
    return status;
}

int look_up_keys(const LookCommand& command) {
    std::string bytes;
    int reason = 0;
    if (!read_key_file(command.keys_file, bytes, reason))
        return report(
            (command.keys_file == "-" ? std::string("standard input") : command.keys_file) + ": " +
            std::strerror(reason));
    std::vector<std::string_view> queries = split_keys(bytes);
    Lookup lookup;
    LookError error;
    int status = status_error;
    if (open_files(command, lookup, error))
        status = answer_keys(command, lookup, queries);
    else
        fail(command, error, Output{});
    close_lookup(lookup);
    return status == status_error ? status : finish(status);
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
        return print_text({"tarvek-look " TARVEK_VERSION "\n"});
    case LookMode::list:
        return list_index(command);
    case LookMode::check:
        return check(command);
    case LookMode::keys_file:
        return look_up_keys(command);
    case LookMode::lookup:
        break;
    }
    return look_up(command);
}
