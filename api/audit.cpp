// Auditing a data file through the C interface: the findings of the data
// side, each with the words that say what a build does with the line.
#include "tarvek/tarvek.h"

#include "api/handle.h"
#include "data/data_audit.h"
#include "data/data_file.h"
#include "index/index_format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace tarvek::detail;

namespace {

// Travels as the void* context through audit_data to hand_out_finding. The two strings own the
// bytes that a tarvek_finding points to, so its key and what stay valid until the next finding
// overwrites them.
struct AuditCall {
    tarvek_finding_fn on_finding;
    void* context;
    std::size_t line_size;
    std::string key;
    std::string what;
};

// Two hex digits at least, so a tab (9) comes out as \x09; four characters and the NUL fit the
// eight bytes.
std::string byte_text(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    return text;
}

std::string what_of(const AuditFinding& f, const std::string& key, std::size_t line_size) {
    const std::string quoted = "\"" + key + "\"";
    switch (f.kind) {
    case AuditKind::not_a_key:
        return "not a key line (" + byte_text(f.byte) +
               " after \":\"): the build ignores it, and its data lines join the entry before it";
    case AuditKind::key_end:
        return "the key ends at " + byte_text(f.byte) + ": the build takes the key " + quoted;
    case AuditKind::long_key_line:
        return "a key line longer than the line size (" + std::to_string(line_size) +
               "): the rest of it is read as the next line";
    case AuditKind::no_data:
        return "the key " + quoted + " has no data: the build ignores it";
    case AuditKind::split_line:
        return "the piece from character " + std::to_string(f.column) +
               " on begins with \":\": the build reads it as " +
               (f.key_length > 0 ? "the key " + quoted : std::string("an ignored line"));
    case AuditKind::marked_line:
        return "a byte-order mark before \":\": the build reads a data line" +
               (f.key_length > 0 ? ", not the key " + quoted : std::string());
    case AuditKind::indented_key:
        return "spaces or tabs before \":\": the build reads a data line, not the key " + quoted;
    }
    return "";
}

bool hand_out_finding(void* context, const AuditFinding& f) {
    auto& call = *static_cast<AuditCall*>(context);
    // A null key is swapped for an empty literal, because assign may not be given a null pointer;
    // this relies on such a finding having key_length 0.
    call.key.assign(f.key != nullptr ? f.key : "", f.key_length);
    // Comes after the key is stored, since the words quote call.key.
    call.what = what_of(f, call.key, call.line_size);
    tarvek_finding finding;
    // The kinds stand in the order of the header's.
    finding.kind = static_cast<int>(f.kind);
    finding.line = f.line;
    finding.offset = f.offset;
    finding.column = f.column;
    finding.text = f.text;
    finding.text_length = f.text_length;
    finding.key = call.key.c_str();
    finding.key_length = call.key.size();
    // -1 stands for "no byte", so that a finding about a NUL byte (0) can be told from a kind that
    // carries none.
    finding.byte = f.kind == AuditKind::not_a_key || f.kind == AuditKind::key_end ? f.byte : -1;
    finding.what = call.what.c_str();
    // The callback returns 0 to go on, while audit_data is told to go on with true.
    return call.on_finding(call.context, &finding) == 0;
}

// snprintf cuts a text that is too long and still ends it with a NUL; with size 0 nothing is
// written and message may be NULL.
int failed(int status, const std::string& text, char* message, std::size_t size) {
    if (size > 0)
        std::snprintf(message, size, "%s", text.c_str());
    return status;
}

} // namespace

extern "C" {

int tarvek_audit(const char* data_name, int line_size, tarvek_finding_fn on_finding, void* context,
                 char* message, size_t size) {
    // Comes before everything that writes a message, since there would be nowhere to put it.
    if (message == nullptr && size > 0)
        return TARVEK_E_ARGUMENT;
    if (size > 0)
        message[0] = '\0';
    if (data_name == nullptr)
        return failed(TARVEK_E_ARGUMENT, "no file name given", message, size);
    if (on_finding == nullptr)
        return failed(TARVEK_E_ARGUMENT, "no callback given for the findings", message, size);
    // A caller's line size of 0 asks for the default, so 0 coming back means out of range.
    const std::size_t size_of_line = line_size_of(line_size);
    if (size_of_line == 0)
        return failed(TARVEK_E_ARGUMENT, "invalid line size", message, size);
    // There is no handle to record a failure on, so an exception is told by TARVEK_E_NOMEM alone.
    return guarded(nullptr, [&]() -> int {
        const std::string name = data_name;
        DataFile data;
        // Cleared so that a value left by an earlier call is not reported as the reason; if it is
        // still 0 after a failed open, ENOENT stands in.
        errno = 0;
        switch (open_data_file(data_name, data)) {
        case DataOpenStatus::ok:
            break;
        case DataOpenStatus::cannot_open:
            return failed(TARVEK_E_OPEN, name + ": " + std::strerror(errno != 0 ? errno : ENOENT),
                          message, size);
        case DataOpenStatus::not_regular:
            return failed(TARVEK_E_NOT_FILE,
                          name + ": " + open_failure_text(DataOpenStatus::not_regular), message,
                          size);
        }
        // Refused by the build before it reads a line.
        if (data.size > max_data_size) {
            std::fclose(data.file);
            return failed(TARVEK_E_TOO_LARGE, name + ": is too large to index", message, size);
        }
        AuditCall call{on_finding, context, size_of_line, {}, {}};
        int system_error = 0;
        AuditStatus status =
            audit_data(data.file, size_of_line, hand_out_finding, &call, system_error);
        // The read error was saved in system_error, so an errno changed by fclose does not reach
        // the message.
        std::fclose(data.file);
        switch (status) {
        case AuditStatus::done:
            return TARVEK_OK;
        case AuditStatus::stopped:
            return TARVEK_STOPPED;
        case AuditStatus::read_error:
            return failed(TARVEK_E_READ, name + ": " + std::strerror(system_error), message, size);
        case AuditStatus::out_of_memory:
            break;
        }
        return failed(TARVEK_E_NOMEM, "out of memory", message, size);
    });
}

} // extern "C"
