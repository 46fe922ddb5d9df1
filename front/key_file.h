// The keys of a key file: one a line, a CR before the LF dropped, empty
// lines skipped, a UTF-8 byte-order mark at the very start left out.
#ifndef TARVEK_KEY_FILE_H
#define TARVEK_KEY_FILE_H

#include <string>
#include <string_view>
#include <vector>

// Reads all of the file `name` ("-" for standard input) into `bytes`. False
// with `system_error` (an errno value) set when it cannot be opened or read.
bool read_key_file(const std::string& name, std::string& bytes, int& system_error);

// The keys that `bytes` holds, in order; they point into `bytes`.
std::vector<std::string_view> split_keys(const std::string& bytes);

#endif
