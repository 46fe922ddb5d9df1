/*
 * Calls the functions behind the command line and the key list directly, without running the
 * program. Most tests walk a table of inputs with the results expected for them. File names and
 * line sizes are first checked on their own, then again through `parse_command_line`, which picks
 * a form by the number of arguments and fills a `CommandLine`. The splitting of a key file into
 * keys stands apart from these.
 */
#include "front/command_line.h"
#include "front/file_names.h"
#include "front/key_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The first dot of the whole name counts, also one in a folder's name: "DATA\\V1.2\\BOOK" is cut
// after "V1", and "./BOOK" keeps nothing before its extension.
TEST(FileNames, ForceTheExtensionAtTheFirstDot) {
    struct Case {
        std::string name, data, index;
    };
    const Case cases[] = {
        {"BOOK", "BOOK.DAT", "BOOK.NDX"},
        {"BOOK.TXT", "BOOK.DAT", "BOOK.NDX"},
        {"book.dat", "book.DAT", "book.NDX"},
        {"book.ndx.old", "book.DAT", "book.NDX"},
        {"DATA\\V1.2\\BOOK", "DATA\\V1.DAT", "DATA\\V1.NDX"},
        {"./BOOK", ".DAT", ".NDX"},
        {"BOOK.", "BOOK.DAT", "BOOK.NDX"},
        {"", ".DAT", ".NDX"},
    };
    for (const Case& c : cases) {
        // Without a second name the index takes its name from the data file.
        FileNames names = file_names_of(c.name, nullptr);
        EXPECT_EQ(names.data, c.data) << c.name;
        EXPECT_EQ(names.index, c.index) << c.name;
    }
}

TEST(FileNames, KeepNamesOfAnyLength) {
    // 501 characters with no dot, so nothing is cut and the extension is just added.
    std::string long_name = std::string(300, 'd') + "/" + std::string(200, 'f');
    std::string other = std::string(600, 'o') + ".x";
    FileNames names = file_names_of(long_name, &other);
    EXPECT_EQ(names.data, long_name + ".DAT");
    EXPECT_EQ(names.index, std::string(600, 'o') + ".NDX");
}

// Zero, or text without a number where one is expected, gives the default of 255. A value below
// zero or above 32767 gives -1.
TEST(LineSize, ReadsBlanksASignAndDigits) {
    struct Case {
        const char* text;
        int size;
    };
    // Spaces and tabs are skipped only before the sign, and one sign is taken: " - 5" and "+-5"
    // hold no number, and a line end is not skipped. Reading stops at the first character that is
    // no digit, so "8 0" is 8.
    const Case cases[] = {
        {"80", 80},    {"0", 255},       {"X", 255},    {"", 255},
        {"12ABC", 12}, {"  \t40", 40},   {"+7", 7},     {"-0", 255},
        {"1", 1},      {"32767", 32767}, {"00080", 80}, {"8 0", 8},
        {"-5", -1},    {"32768", -1},    {"65616", -1}, {"99999999999999999999", -1},
        {"+-5", 255},  {" - 5", 255},    {"\n5", 255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_line_size(c.text), c.size) << "\"" << c.text << "\"";
}

TEST(KeyFile, OneKeyALineAndNoByteOrderMarkAtTheStart) {
    struct Case {
        std::string bytes;
        std::vector<std::string> keys;
    };
    const std::string bom = "\xEF\xBB\xBF";
    // An empty line gives no key, also when it is empty only once the mark is gone. In the last
    // case the literal is split because the "a" of "apple" would otherwise be read as part of the
    // hex escape.
    const Case cases[] = {
        {"apple\r\npear\n", {"apple", "pear"}},
        {bom + "apple\r\npear\n", {"apple", "pear"}},
        {bom + "\r\napple", {"apple"}},
        {bom, {}},
        // Only at the very start: elsewhere the bytes are the query's.
        {"apple\n" + bom + "pear\n", {"apple", bom + "pear"}},
        {bom + bom + "apple", {bom + "apple"}},
        {"\xEF\xBB"
         "apple",
         {"\xEF\xBB"
          "apple"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> keys;
        for (std::string_view key : split_keys(c.bytes))
            keys.emplace_back(key);
        EXPECT_EQ(keys, c.keys) << c.bytes;
    }
}

CommandStatus parse(const std::vector<const char*>& args, CommandLine& command) {
    // The program's own name comes first, as in `main`, and is counted. No null pointer closes the
    // list, so the parser has to go by the count.
    std::vector<const char*> argv = {"tarvek"};
    argv.insert(argv.end(), args.begin(), args.end());
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), command);
}

TEST(CommandLine, ChoosesTheFormByTheNumberOfArguments) {
    struct Case {
        std::vector<const char*> args;
        CommandStatus status;
        std::string data, index;
        int line_size;
    };
    const std::vector<Case> cases = {
        {{"BOOK"}, CommandStatus::ok, "BOOK.DAT", "BOOK.NDX", 255},
        {{"BOOK.TXT"}, CommandStatus::ok, "BOOK.DAT", "BOOK.NDX", 255},
        {{"book.dat", "OUT"}, CommandStatus::ok, "book.DAT", "OUT.NDX", 255},
        {{"BOOK", "IDX", "80"}, CommandStatus::ok, "BOOK.DAT", "IDX.NDX", 80},
        {{"BOOK", "IDX", "0"}, CommandStatus::ok, "BOOK.DAT", "IDX.NDX", 255},
        {{"BOOK", "IDX", "X"}, CommandStatus::ok, "BOOK.DAT", "IDX.NDX", 255},
        {{"BOOK", "IDX", "12ABC"}, CommandStatus::ok, "BOOK.DAT", "IDX.NDX", 12},
        {{"BOOK", "IDX", "-3"}, CommandStatus::invalid_line_size, "", "", 0},
        {{"BOOK", "IDX", "40000"}, CommandStatus::invalid_line_size, "", "", 0},
        {{}, CommandStatus::usage, "", "", 0},
        {{"A", "B", "1", "D"}, CommandStatus::usage, "", "", 0},
        {{"--help"}, CommandStatus::help, "", "", 0},
        {{"--version"}, CommandStatus::version, "", "", 0},
        // Only as the whole command line, and only these two.
        {{"--help", "OUT"}, CommandStatus::ok, "--help.DAT", "OUT.NDX", 255},
        {{"BOOK", "--version"}, CommandStatus::ok, "BOOK.DAT", "--version.NDX", 255},
        {{"-h"}, CommandStatus::ok, "-h.DAT", "-h.NDX", 255},
        {{"--HELP"}, CommandStatus::ok, "--HELP.DAT", "--HELP.NDX", 255},
    };
    for (const Case& c : cases) {
        CommandLine command;
        std::string shown = std::to_string(c.args.size()) + " arguments" +
                            (c.args.empty() ? "" : std::string(", first ") + c.args[0]);
        // Stops at the first wrong status, as the fields checked below mean something only when
        // the status is the expected one.
        ASSERT_EQ(parse(c.args, command), c.status) << shown;
        // The empty names and the 0 in the other rows just fill the table and are not compared.
        if (c.status != CommandStatus::ok)
            continue;
        EXPECT_EQ(command.data_name, c.data) << shown;
        EXPECT_EQ(command.index_name, c.index) << shown;
        EXPECT_EQ(command.line_size, c.line_size) << shown;
    }
}

} // namespace
