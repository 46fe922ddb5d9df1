/*
 * Turns the arguments of a run into its two file names and its line size. The count of arguments
 * is settled first, then the options that stand alone, then the names, and the size last. An
 * infile given alone serves for both names.
 */
#include "front/command_line.h"

#include "front/file_names.h"

#include <cstring>

const char* const usage_text = "\nUsage:\n  TARVEK <infile> [ <outfile> [ <line_size> ] ]\n\n";

int parse_line_size(const char* text) {
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = *text == '-';
    if (*text == '+' || *text == '-')
        ++text;
    long value = 0;
    // The value grows only from 32767 or less, so it peaks at 327679, which fits a 32-bit long.
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Past the largest size any value is refused; stop growing there.
        if (value <= max_line_size)
            value = value * 10 + (*text - '0');
    }
    // Tested before the sign, so "-0" and "abc" give the default while "-5" gives -1.
    if (value == 0)
        return default_line_size;
    if (negative || value > max_line_size)
        return -1;
    return static_cast<int>(value);
}

CommandStatus parse_command_line(int argc, const char* const* argv, CommandLine& command) {
    int given = argc - 1;
    if (given < 1 || given > 3)
        return CommandStatus::usage;
    // Any other argument is a file name, as the usage says.
    if (given == 1 && std::strcmp(argv[1], "--help") == 0)
        return CommandStatus::help;
    if (given == 1 && std::strcmp(argv[1], "--version") == 0)
        return CommandStatus::version;
    const std::string infile = argv[1];
    const std::string outfile = given >= 2 ? argv[2] : infile;
    FileNames names = file_names_of(infile, &outfile);
    command.data_name = names.data;
    command.index_name = names.index;
    command.line_size = default_line_size;
    if (given == 3) {
        command.line_size = parse_line_size(argv[3]);
        if (command.line_size < 0)
            return CommandStatus::invalid_line_size;
    }
    return CommandStatus::ok;
}
