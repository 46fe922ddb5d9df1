#include "api_support.h"

#include <cstring>

void PrintTo(const Rec& r, std::ostream* os) {
    *os << "\"" << r.key << "\" at " << r.offset;
}

namespace {

// The sample: entries of one and two key lines, an ignored line, a line
// longer than the line size, bytes outside ASCII, CR LF line ends and a last
// line ended by a Ctrl-Z.
Book make_book() {
    struct Entry {
        std::vector<std::string> key_lines;
        std::vector<std::string> lines; // ": ..." lines are ignored
        std::string text;               // what reading the entry gives
    };
    const std::string long_line(600, 'L');
    const std::vector<Entry> entries = {
        {{":apple", ":pome fruit  a remark"},
         {"An apple.", "", "Round and red."},
         "An apple.\n\nRound and red.\n"},
        {{":pear"}, {"A pear.", ": an ignored line", long_line}, "A pear.\n" + long_line + "\n"},
        {{":Apple"}, {"A capital apple."}, "A capital apple.\n"},
        {{":plum", ":cherry"}, {"Stone fruit, \x01 and \xE9."}, "Stone fruit, \x01 and \xE9.\n"},
    };
    Book book;
    book.data = "A preface line\r\n: a remark\r\n";
    book.lines = 2;
    for (const Entry& e : entries) {
        for (const std::string& k : e.key_lines) {
            book.data += k + "\r\n";
            std::string key = k.substr(1, k.find("  ") == std::string::npos ? std::string::npos
                                                                            : k.find("  ") - 1);
            book.records.push_back({key, 0});
            book.entries.push_back(e.text);
        }
        for (std::size_t i = book.records.size() - e.key_lines.size(); i < book.records.size(); ++i)
            book.records[i].offset = static_cast<long long>(book.data.size());
        for (const std::string& line : e.lines)
            book.data += line + "\r\n";
        book.lines += static_cast<long long>(e.key_lines.size() + e.lines.size());
    }
    book.lines += 2; // the long line is read in three pieces
    // The last entry's line has no line end; a Ctrl-Z ends the file.
    book.data += ":quince\r\n";
    book.records.push_back({"quince", static_cast<long long>(book.data.size())});
    book.entries.emplace_back("Quince.\n");
    book.data += "Quince.\x1A";
    book.lines += 2;
    return book;
}

} // namespace

const Book book = make_book();

std::vector<Rec> records(tarvek_index* index, int& status) {
    std::vector<Rec> found;
    tarvek_record r;
    while ((status = tarvek_next(index, &r)) == TARVEK_OK) {
        EXPECT_EQ(std::strlen(r.key), r.key_length);
        found.push_back({r.key, r.data_offset});
    }
    return found;
}

int append_text(void* context, const char* text, std::size_t length) {
    static_cast<std::string*>(context)->append(text, length);
    return 0;
}

std::string entry_text(tarvek_index* index, const tarvek_record& r, int& status, unsigned flags) {
    std::string text;
    status = tarvek_entry(index, &r, flags, append_text, &text);
    return text;
}
