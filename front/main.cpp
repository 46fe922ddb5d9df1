// tarvek: builds the key index (.NDX) of a keyed text data file (.DAT).
#include "front/command_line.h"
#include "front/process_setup.h"
#include "index/build_index.h"

#include <cstdio>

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
    case CommandStatus::invalid_line_size:
        std::printf("\n---Invalid line size \"%s\"\n", argv[3]);
        return 1;
    case CommandStatus::ok:
        break;
    }
    BuildSettings settings;
    settings.temp_file_hooks = temp_file_removal();
    int status = build_index(command.data_name.c_str(), command.index_name.c_str(),
                             command.line_size, settings);
    // The messages of the run went nowhere.
    return stdout_was_closed ? 1 : status;
}
