// Writes the benchmark inputs, the same bytes for the same arguments:
//   generate text-lf   SIZE FILE   entries of 1-3 keys and 1-40 data lines, LF ends
//   generate text-crlf SIZE FILE   the same with CR LF ends and a final Ctrl-Z
//   generate text-short SIZE FILE  entries of 1-2 keys and 1-8 data lines, mostly of 20-60
//                                  characters, a few long ones; LF ends
//   generate text-mixed SIZE FILE  runs of short entries (one key, one or two short data
//                                  lines) among the long entries of text-lf; LF ends
//   generate keys      SIZE FILE   one key line and one short data line an entry
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::uint64_t state = 0x9E3779B97F4A7C15ULL;

// splitmix64: small, fast, and fixed, so every machine writes the same file.
std::uint64_t next_random() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::size_t below(std::size_t n) {
    return static_cast<std::size_t>(next_random() % n);
}

const char* const words[] = {"apple", "river",  "stone",  "lamp",   "north",   "quiet",  "copper",
                             "field", "harbor", "seven",  "window", "amber",   "violet", "orbit",
                             "cedar", "meadow", "signal", "thread", "lantern", "basin"};
constexpr std::size_t word_count = sizeof words / sizeof words[0];

void add_text(std::string& out, std::size_t length) {
    std::size_t start = out.size();
    while (out.size() - start < length) {
        if (out.size() > start)
            out += ' ';
        out += words[below(word_count)];
    }
    out.resize(start + length);
}

std::size_t data_line_length() {
    std::size_t roll = below(100);
    if (roll < 2)
        return 256 + below(700); // over 255
    if (roll < 3)
        return 1001 + below(3000); // over 1000
    if (roll < 8)
        return below(20);   // short, some empty
    return 20 + below(101); // mostly 20 to 120
}

void add_entry(std::string& out, const char* line_end) {
    std::size_t keys = 1 + below(3);
    for (std::size_t k = 0; k < keys; ++k) {
        out += ':';
        out += words[below(word_count)];
        out += std::to_string(below(1000000));
        if (below(4) == 0) {
            out += ' ';
            out += words[below(word_count)];
        }
        if (below(8) == 0)
            out += "   a remark after the key";
        out += line_end;
    }
    if (below(10) == 0) {
        out += ": an ignored remark line";
        out += line_end;
    }
    std::size_t lines = 1 + below(40);
    for (std::size_t i = 0; i < lines; ++i) {
        add_text(out, data_line_length());
        out += line_end;
    }
    if (below(5) == 0)
        out += line_end; // a blank line between entries
}

// Mostly 20 to 60 characters; one line in a hundred over 255, one in five
// hundred over 1000.
std::size_t short_line_length() {
    std::size_t roll = below(1000);
    if (roll < 2)
        return 1001 + below(2000);
    if (roll < 10)
        return 256 + below(500);
    if (roll < 60)
        return below(20);
    return 20 + below(41);
}

void add_short_entry(std::string& out) {
    std::size_t keys = 1 + below(2);
    for (std::size_t k = 0; k < keys; ++k) {
        out += ':';
        out += words[below(word_count)];
        out += std::to_string(below(100000));
        if (below(6) == 0) {
            out += ' ';
            out += words[below(word_count)];
        }
        out += '\n';
    }
    std::size_t lines = 1 + below(8);
    for (std::size_t i = 0; i < lines; ++i) {
        add_text(out, short_line_length());
        out += '\n';
    }
}

// A run of a few to a hundred short entries, then one long entry.
void add_mixed_entries(std::string& out) {
    std::size_t run = 1 + below(100);
    for (std::size_t i = 0; i < run; ++i) {
        out += ':';
        out += words[below(word_count)];
        out += std::to_string(below(1000000));
        out += '\n';
        std::size_t lines = 1 + below(2);
        for (std::size_t l = 0; l < lines; ++l) {
            add_text(out, below(31));
            out += '\n';
        }
    }
    add_entry(out, "\n");
}

void add_key_entry(std::string& out) {
    out += ":k";
    out += std::to_string(next_random() % 100000000);
    out += "\nd ";
    out += words[below(word_count)];
    out += '\n';
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: generate text-lf|text-crlf|text-short|text-mixed|keys SIZE FILE\n");
        return 2;
    }
    std::string kind = argv[1];
    long long size = std::atoll(argv[2]);
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr || size <= 0 ||
        (kind != "text-lf" && kind != "text-crlf" && kind != "text-short" && kind != "text-mixed" &&
         kind != "keys")) {
        std::fprintf(stderr, "generate: bad arguments\n");
        return 2;
    }
    bool crlf = kind == "text-crlf";
    long long written = 0;
    std::string chunk;
    while (written < size) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) {
            if (kind == "keys")
                add_key_entry(chunk);
            else if (kind == "text-short")
                add_short_entry(chunk);
            else if (kind == "text-mixed")
                add_mixed_entries(chunk);
            else
                add_entry(chunk, crlf ? "\r\n" : "\n");
        }
        std::size_t take = chunk.size();
        if (written + static_cast<long long>(take) > size)
            take = static_cast<std::size_t>(size - written);
        if (std::fwrite(chunk.data(), 1, take, out) != take)
            return 1;
        written += static_cast<long long>(take);
    }
    if (crlf && std::fputc(0x1A, out) == EOF)
        return 1;
    return std::fclose(out) == 0 ? 0 : 1;
}
