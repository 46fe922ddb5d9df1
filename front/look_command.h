// The command line of tarvek-look.
#ifndef TARVEK_LOOK_COMMAND_H
#define TARVEK_LOOK_COMMAND_H

#include <string>

extern const char* const look_usage_text;
extern const char* const look_options_text;

enum class LookMode { lookup, keys_file, list, check, audit, help, version };

struct LookCommand {
    LookMode mode = LookMode::lookup;
    std::string infile;    // as given, for messages
    std::string outfile;   // as given with -x; empty without
    std::string keys_file; // with -f; "-" for standard input
    std::string data_name;
    std::string index_name;
    std::string key;
    int line_size = 255;
    bool fold_case = false; // -i
    bool prefix = false;    // -p
    int near = 0;           // -e: keys within this many edits, 1 to 3
    bool glob = false;      // -g: the key is a wildcard pattern
    bool key_lines = false; // -k, and always with -f
};

// Reads the arguments after the program's name, options first; false with
// `error` set on a wrong call.
bool parse_look_command(int argc, char** argv, LookCommand& command, std::string& error);

// The number of edits of -e that `text` gives, 1 to 3; -1 for anything else.
int parse_look_edits(const char* text);

// The line size that `text` gives, a number read as the build reads its
// line size (blanks, one sign, decimal digits; 0 for the default), with
// nothing after it; -1 for anything else, or a size the build refuses.
int parse_look_line_size(const char* text);

#endif
