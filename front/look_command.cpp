#include "front/look_command.h"

#include "front/command_line.h"
#include "front/file_names.h"

#include <cstring>
#include <vector>

const char* const look_usage_text = "usage: tarvek-look [-x outfile] [-s line_size] infile key\n"
                                    "       tarvek-look [-x outfile] -l infile\n"
                                    "       tarvek-look [-x outfile] [-s line_size] -c infile\n"
                                    "       tarvek-look -h\n";

namespace {

// The value of option `-o`: the rest of its argument, or the next one.
bool option_value(int argc, const char* const* argv, int& i, std::string& value,
                  std::string& error) {
    const char* attached = argv[i] + 2;
    if (*attached != '\0') {
        value = attached;
        return true;
    }
    if (i + 1 >= argc) {
        error = std::string("option ") + argv[i] + " needs a value";
        return false;
    }
    value = argv[++i];
    return true;
}

} // namespace

bool parse_look_command(int argc, const char* const* argv, LookCommand& command,
                        std::string& error) {
    std::string outfile, line_size;
    bool list = false, check = false, help = false, size_given = false;
    std::vector<std::string> operands;
    int i = 1;
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (arg[0] != '-' || arg[1] == '\0')
            break;
        char option = arg[1];
        if ((option == 'l' || option == 'c' || option == 'h') && arg[2] == '\0') {
            list |= option == 'l';
            check |= option == 'c';
            help |= option == 'h';
        } else if (option == 'x') {
            if (!option_value(argc, argv, i, outfile, error))
                return false;
        } else if (option == 's') {
            if (!option_value(argc, argv, i, line_size, error))
                return false;
            size_given = true;
        } else {
            error = std::string("unknown option ") + arg;
            return false;
        }
    }
    for (; i < argc; ++i)
        operands.emplace_back(argv[i]);

    if (help) {
        command.mode = LookMode::help;
        return true;
    }
    if (list && check) {
        error = "-l and -c cannot be given together";
        return false;
    }
    if (list && size_given) {
        error = "-s has no use with -l";
        return false;
    }
    command.mode = list ? LookMode::list : check ? LookMode::check : LookMode::lookup;
    std::size_t wanted = command.mode == LookMode::lookup ? 2 : 1;
    if (operands.size() != wanted) {
        error =
            command.mode == LookMode::lookup ? "give a data file and a key" : "give one data file";
        return false;
    }
    if (size_given) {
        command.line_size = parse_line_size(line_size.c_str());
        if (command.line_size < 0) {
            error = "invalid line size \"" + line_size + "\"";
            return false;
        }
    }
    command.data_name = force_extension(operands[0], ".DAT");
    command.index_name = force_extension(outfile.empty() ? operands[0] : outfile, ".NDX");
    if (command.mode == LookMode::lookup)
        command.key = operands[1];
    return true;
}
