// tarvek: builds the key index (.NDX) of a keyed text data file (.DAT).
#include "front/command_line.h"
#include "index/build_index.h"

#include <cstdio>

int main(int argc, char** argv) {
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
    return build_index(command.data_name.c_str(), command.index_name.c_str(), command.line_size);
}
