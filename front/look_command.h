// The command line of tarvek-look.
#ifndef TARVEK_LOOK_COMMAND_H
#define TARVEK_LOOK_COMMAND_H

#include <string>

extern const char* const look_usage_text;

enum class LookMode { lookup, list, check, help };

struct LookCommand {
    LookMode mode = LookMode::lookup;
    std::string data_name;
    std::string index_name;
    std::string key;
    int line_size = 255;
};

// Reads the arguments after the program's name; false with `error` set on a
// wrong call.
bool parse_look_command(int argc, const char* const* argv, LookCommand& command,
                        std::string& error);

#endif
