#include "front/look_command.h"

#include "front/command_line.h"
#include "front/file_names.h"

#include <cstring>
#include <getopt.h>

const char* const look_usage_text =
    "usage: tarvek-look [-ik] [-p | -e edits | -g] [-x outfile] [-s line_size] infile key\n"
    "       tarvek-look [-ik] [-p | -e edits | -g] [-x outfile] [-s line_size] -f keyfile infile\n"
    "       tarvek-look [-x outfile] [-s line_size] -l infile\n"
    "       tarvek-look [-x outfile] [-s line_size] -c infile\n"
    "       tarvek-look [-s line_size] -a infile\n"
    "       tarvek-look -h | -V\n";

const char* const look_options_text =
    "  -a             list the lines of the data file that the build reads otherwise\n"
    "                 than they look: status 0 if there are none, 1 if there are\n"
    "  -c             check that the index is current: status 0 if it is, 1 if not\n"
    "  -e edits       find every key within 1 to 3 edits of the given text\n"
    "  -f keyfile     look up the keys of keyfile, one a line; - is standard input\n"
    "  -g             take the given text as a wildcard pattern: * ? [...] [!...] \\\n"
    "  -h, --help     print this help and exit\n"
    "  -i             compare keys without regard to ASCII case\n"
    "  -k             print each entry under a key line :KEY\n"
    "  -l             list the index: each record's offset, a tab and its key\n"
    "  -p             find every key that begins with the given text\n"
    "  -s line_size   the build's line size, 1 to 32767 (255; 0 means 255 too);\n"
    "                 no effect with -l\n"
    "  -V, --version  print the name and version and exit\n"
    "  -x outfile     read the index outfile.NDX instead of infile.NDX\n";

namespace {

const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// What is wrong with the option that getopt_long returned `returned` (':'
// or '?') for; `before` is optind before the call.
std::string wrong_option(char** argv, int before, int returned) {
    // A long option takes its whole argument and always moves optind on; a
    // short one moves it only at the end of its group, as in "-iq".
    const char* arg = optind > before ? argv[optind - 1] : "";
    if (std::strncmp(arg, "--", 2) == 0) {
        // Some getopt_long return ':' for a value given to an option without one.
        const char* equals = std::strchr(arg, '=');
        if (optopt != 0 && equals != nullptr)
            return "option " + std::string(arg, equals) + " takes no value";
        return std::string("unknown option ") + arg;
    }
    std::string option = std::string("-") + static_cast<char>(optopt);
    return returned == ':' ? "option " + option + " needs a value" : "unknown option " + option;
}

struct Flags {
    bool list = false, check = false, keys = false, audit = false;
    bool size_given = false, fold_case = false, prefix = false, key_lines = false;
    bool outfile_given = false, near = false, glob = false;
    std::string line_size;
    std::string edits;
};

// The kinds of match that exclude each other: at most one of -p, -e, -g;
// false with `error` set.
bool check_match_kind(const Flags& f, std::string& error) {
    const struct {
        bool given;
        const char* name;
    } kinds[] = {{f.prefix, "-p"}, {f.near, "-e"}, {f.glob, "-g"}};
    const char* kind = nullptr;
    for (const auto& k : kinds) {
        if (!k.given)
            continue;
        if (kind != nullptr) {
            error = std::string(kind) + " and " + k.name + " cannot be given together";
            return false;
        }
        kind = k.name;
    }
    return true;
}

// The options that do not go together; false with `error` set. -s goes with
// every mode, so that a script can give it every time; with -l it changes
// nothing.
bool check_flags(const Flags& f, std::string& error) {
    const struct {
        bool given;
        const char* name;
    } modes[] = {{f.list, "-l"}, {f.check, "-c"}, {f.keys, "-f"}, {f.audit, "-a"}};
    const char* mode = nullptr;
    for (const auto& m : modes) {
        if (!m.given)
            continue;
        if (mode != nullptr) {
            error = std::string(mode) + " and " + m.name + " cannot be given together";
            return false;
        }
        mode = m.name;
    }
    if (!f.list && !f.check && !f.audit)
        return true;
    const char* useless = f.fold_case                  ? "-i"
                          : f.key_lines                ? "-k"
                          : f.prefix                   ? "-p"
                          : f.near                     ? "-e"
                          : f.glob                     ? "-g"
                          : f.audit && f.outfile_given ? "-x"
                                                       : nullptr;
    if (useless == nullptr)
        return true;
    error = std::string(useless) + " has no use with " + mode;
    return false;
}

} // namespace

int parse_look_edits(const char* text) {
    if (text[0] < '1' || text[0] > '3' || text[1] != '\0')
        return -1;
    return text[0] - '0';
}

int parse_look_line_size(const char* text) {
    // A number as the build reads one, and nothing after it.
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    if (p == digits || *p != '\0')
        return -1;
    return parse_line_size(text);
}

namespace {

// What taking an option came to: go on with the next option (or, after the
// last, with the operands), the command line is finished, or it is wrong.
enum class OptionTaken { go_on, finished, wrong, unknown };

// Takes one option that getopt_long returned into `f` and `command`: -h and
// -V finish the command line, -f or -x with an empty name is wrong with
// `error` set, and what getopt_long refused is unknown.
OptionTaken take_option(int option, Flags& f, LookCommand& command, std::string& error) {
    switch (option) {
    case 'h':
        command.mode = LookMode::help;
        return OptionTaken::finished;
    case 'V':
        command.mode = LookMode::version;
        return OptionTaken::finished;
    case 'a':
        f.audit = true;
        break;
    case 'c':
        f.check = true;
        break;
    case 'l':
        f.list = true;
        break;
    case 'i':
        f.fold_case = true;
        break;
    case 'k':
        f.key_lines = true;
        break;
    case 'p':
        f.prefix = true;
        break;
    case 'e':
        f.near = true;
        f.edits = optarg;
        break;
    case 'g':
        f.glob = true;
        break;
    case 'f':
        f.keys = true;
        command.keys_file = optarg;
        if (command.keys_file.empty()) {
            error = "option -f needs a file name";
            return OptionTaken::wrong;
        }
        break;
    case 's':
        f.size_given = true;
        f.line_size = optarg;
        break;
    case 'x':
        f.outfile_given = true;
        command.outfile = optarg;
        if (command.outfile.empty()) {
            error = "option -x needs a file name";
            return OptionTaken::wrong;
        }
        break;
    default:
        return OptionTaken::unknown;
    }
    return OptionTaken::go_on;
}

// Reads the options, up to the first operand, into `f` and `command`;
// optind is then the first operand. OptionTaken::unknown never comes back:
// an unknown option is wrong, with `error` set.
OptionTaken read_options(int argc, char** argv, Flags& f, LookCommand& command,
                         std::string& error) {
    opterr = 0;
    optind = 0; // a fresh scan of this argument vector
    for (;;) {
        int before = optind == 0 ? 1 : optind;
        int option = getopt_long(argc, argv, "+:ace:f:ghiklpVs:x:", long_options, nullptr);
        if (option == -1)
            return OptionTaken::go_on;
        OptionTaken taken = take_option(option, f, command, error);
        if (taken == OptionTaken::unknown) {
            error = wrong_option(argv, before, option);
            return OptionTaken::wrong;
        }
        if (taken != OptionTaken::go_on)
            return taken;
    }
}

// The options that go together, and the number of edits of -e; false with
// `error` set.
bool check_options(const Flags& f, LookCommand& command, std::string& error) {
    if (!check_flags(f, error) || !check_match_kind(f, error))
        return false;
    if (f.near) {
        command.near = parse_look_edits(f.edits.c_str());
        if (command.near < 0) {
            error = "invalid number of edits \"" + f.edits + "\": give 1, 2 or 3";
            return false;
        }
    }
    return true;
}

// The mode that the options give: a lookup unless one of -l, -c, -f or -a.
LookMode mode_of(const Flags& f) {
    return f.list    ? LookMode::list
           : f.check ? LookMode::check
           : f.keys  ? LookMode::keys_file
           : f.audit ? LookMode::audit
                     : LookMode::lookup;
}

// Whether there are as many operands as the mode wants; false with `error`
// set.
bool check_operand_count(LookMode mode, int operands, std::string& error) {
    int wanted = mode == LookMode::lookup ? 2 : 1;
    if (operands == wanted)
        return true;
    error = mode == LookMode::lookup ? "give a data file and a key" : "give one data file";
    return false;
}

// The line size of -s, when it is given; false with `error` set.
bool read_line_size(const Flags& f, LookCommand& command, std::string& error) {
    if (!f.size_given)
        return true;
    command.line_size = parse_look_line_size(f.line_size.c_str());
    if (command.line_size >= 0)
        return true;
    error = "invalid line size \"" + f.line_size + "\": give a number from 0 to 32767";
    return false;
}

// The data file, the files it names and, for a lookup, the key, from the
// operands; false with `error` set.
bool take_operands(char** operand, LookCommand& command, std::string& error) {
    command.infile = operand[0];
    if (command.infile.empty()) {
        error = "the data file name is empty";
        return false;
    }
    FileNames names =
        file_names_of(command.infile, command.outfile.empty() ? nullptr : &command.outfile);
    command.data_name = names.data;
    command.index_name = names.index;
    if (command.mode == LookMode::lookup)
        command.key = operand[1];
    return true;
}

} // namespace

bool parse_look_command(int argc, char** argv, LookCommand& command, std::string& error) {
    Flags f;
    OptionTaken read = read_options(argc, argv, f, command, error);
    if (read != OptionTaken::go_on)
        return read == OptionTaken::finished;
    if (!check_options(f, command, error))
        return false;
    command.mode = mode_of(f);
    if (!check_operand_count(command.mode, argc - optind, error) ||
        !read_line_size(f, command, error) || !take_operands(argv + optind, command, error))
        return false;
    command.fold_case = f.fold_case;
    command.prefix = f.prefix;
    command.glob = f.glob;
    command.key_lines = f.key_lines || f.keys;
    return true;
}
