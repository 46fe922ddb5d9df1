// tarvek-look: looks entries up in an index that tarvek built, lists an
// index, or checks that it is current. Results go to standard output, errors
// to standard error; the exit status is 0 for a match (or a current index),
// 1 for none (or a stale one), 2 for an error.
#include "front/look_command.h"
#include "index/data_entry.h"
#include "index/data_file.h"
#include "index/index_check.h"
#include "index/index_reader.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int status_error = 2;

int report(const std::string& what) {
    std::fprintf(stderr, "tarvek-look: %s\n", what.c_str());
    return status_error;
}

// Output that could not be written is an error too.
int finish(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        return report("cannot write the output");
    return status;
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
    if (!open_index(index, command.index_name.c_str(), data_size_if_at_hand(command))) {
        close_index(index);
        return report(index.error);
    }
    IndexRecord record;
    IndexRead read;
    std::string out; // lines gather here and go out in large writes
    const std::size_t write_size = std::size_t{64} * 1024;
    while ((read = next_index_record(index, record)) == IndexRead::record) {
        char digits[24];
        char* digits_end = std::to_chars(digits, digits + sizeof digits, record.data_offset).ptr;
        out.append(digits, digits_end);
        out += '\t';
        out.append(record.key, record.key_length);
        out += '\n';
        if (out.size() >= write_size) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    close_index(index);
    if (read == IndexRead::error)
        return report(index.error);
    return finish(0);
}

int look_up(const LookCommand& command) {
    DataFile data;
    DataOpenStatus opened = open_data_file(command.data_name.c_str(), data);
    if (opened != DataOpenStatus::ok)
        return report(command.data_name + ": " + open_failure_text(opened));
    IndexReader index;
    int status = 1;
    if (!open_index(index, command.index_name.c_str(), data.size)) {
        status = report(index.error);
    } else {
        IndexRecord record;
        IndexRead read;
        while (status != status_error &&
               (read = next_index_record(index, record)) == IndexRead::record) {
            if (record.key_length != command.key.size() ||
                std::memcmp(record.key, command.key.data(), record.key_length) != 0)
                continue;
            status = 0;
            if (copy_entry(data.file, record.data_offset,
                           static_cast<std::size_t>(command.line_size),
                           stdout) == ReadStatus::error)
                status = report(command.data_name + ": cannot be read");
        }
        if (status != status_error && read == IndexRead::error)
            status = report(index.error);
    }
    close_index(index);
    std::fclose(data.file);
    return status == status_error ? status : finish(status);
}

int check(const LookCommand& command) {
    std::string difference, error;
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
    return report(error);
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
        std::fputs(look_usage_text, stdout);
        return finish(0);
    case LookMode::list:
        return list_index(command);
    case LookMode::check:
        return check(command);
    case LookMode::lookup:
        break;
    }
    return look_up(command);
}
