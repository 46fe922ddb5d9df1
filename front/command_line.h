// The command line: tarvek <infile> [ <outfile> [ <line_size> ] ].
#ifndef TARVEK_COMMAND_LINE_H
#define TARVEK_COMMAND_LINE_H

#include <string>

constexpr int default_line_size = 255;
constexpr int max_line_size = 32767;

extern const char* const usage_text;

struct CommandLine {
    std::string data_name;
    std::string index_name;
    int line_size = default_line_size;
};

// help and version: "--help" or "--version" is the whole command line.
enum class CommandStatus { ok, usage, invalid_line_size, help, version };

// Reads the arguments after the program's name.
CommandStatus parse_command_line(int argc, const char* const* argv, CommandLine& command);

// The line size that `text` gives: blanks skipped, one sign, decimal digits
// up to the first other character. 0, or no digits at all, gives the default.
// -1 when the value lies outside 1 to max_line_size.
int parse_line_size(const char* text);

#endif
