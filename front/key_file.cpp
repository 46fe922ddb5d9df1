/*
 * Loads a whole key file into one string, then cuts that string into views without copying the
 * keys. The string must therefore outlive the views and stay unchanged while they are used. Bytes
 * are appended, so what the caller's string already holds stays in front.
 */
#include "front/key_file.h"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

bool read_key_file(const std::string& name, std::string& bytes, int& system_error) {
    bool standard_input = name == "-";
    std::FILE* file = stdin;
    errno = 0;
    if (standard_input) {
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY); // the keys' bytes as they are
#endif
    } else if ((file = std::fopen(name.c_str(), "rb")) == nullptr) {
        system_error = errno != 0 ? errno : ENOENT;
        return false;
    }
    char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        bytes.append(block, got);
    bool failed = std::ferror(file) != 0;
    // A read error that left errno at 0 becomes EIO, so a failure always carries a nonzero reason.
    system_error = failed ? (errno != 0 ? errno : EIO) : 0;
    if (!standard_input)
        std::fclose(file);
    return !failed;
}

std::vector<std::string_view> split_keys(const std::string& bytes) {
    std::vector<std::string_view> keys;
    std::string_view rest(bytes);
    // A file saved with a UTF-8 byte-order mark: the mark is not part of the
    // first key.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF")
        rest.remove_prefix(3);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Only a line ended by LF loses its CR: "a\r\n" gives "a", but a last "a\r" keeps it.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty())
            keys.push_back(line);
    }
    return keys;
}
