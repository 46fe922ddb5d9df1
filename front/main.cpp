// tarvek: builds the key index (.NDX) of a keyed text data file (.DAT).
#include "front/command_line.h"
#include "front/process_setup.h"
#include "tarvek/tarvek.h"

#include <cstdio>

namespace {

// Standard output, where every message of the run goes.
struct Messages {
    bool had_error = false; // the stream had failed before the run
    bool lost = false;      // a message could not be written
};

// The banner is out before the pass, so that the log of a run that a limit
// or a signal ends says what the run was doing.
void print_message(void* context, int kind, const char* text, std::size_t length) {
    auto& messages = *static_cast<Messages*>(context);
    if (std::fwrite(text, 1, length, stdout) != length)
        messages.lost = true;
    if (kind == TARVEK_MESSAGE_BANNER && std::fflush(stdout) != 0)
        messages.lost = true;
}

// True when every message of the run reached standard output's file.
bool messages_written(const Messages& messages) {
    bool flushed = std::fflush(stdout) == 0;
    return flushed && !messages.lost && (messages.had_error || std::ferror(stdout) == 0);
}

} // namespace

int main(int argc, char** argv) {
    bool stdout_was_closed = false;
    if (!open_standard_descriptors(stdout_was_closed))
        return 1;
    ignore_broken_pipes();
    catch_stop_signals();

    CommandLine command;
    switch (parse_command_line(argc, argv, command)) {
    case CommandStatus::usage:
        std::fputs(usage_text, stdout);
        return 1;
    case CommandStatus::help:
        std::fputs(usage_text, stdout);
        return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
    case CommandStatus::version:
        std::printf("tarvek %s\n", tarvek_version());
        return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
    case CommandStatus::invalid_line_size:
        std::printf("\n---Invalid line size \"%s\"\n", argv[3]);
        return 1;
    case CommandStatus::ok:
        break;
    }
    Messages messages;
    messages.had_error = std::ferror(stdout) != 0;
    tarvek_temp_hooks hooks = temp_file_removal();
    tarvek_build_options options{};
    options.line_size = command.line_size;
    options.message = print_message;
    options.context = &messages;
    options.temp = &hooks;
    int built = tarvek_build_with(command.data_name.c_str(), command.index_name.c_str(), &options);
    // A run whose messages could not all be written still commits its index.
    int status = built == TARVEK_OK && messages_written(messages) ? 0 : 1;
    // A signal that came after the commit is not acted on: the index is in
    // place, and the run has printed its summary. One that came as a failed
    // run removed its temporary file ends the process now.
    if (built != TARVEK_OK)
        release_held_signals();
    // The messages of the run went nowhere.
    return stdout_was_closed ? 1 : status;
}
