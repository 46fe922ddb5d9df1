// The names of a data file and its index that the programs derive from the
// names given to them.
#include "tarvek/tarvek.h"

#include <cstring>
#include <string>

namespace {

// Writes the part of `name` before its first "." and `extension` into `out`
// of `size` bytes; false when they do not fit.
bool with_extension(const char* name, const char* extension, char* out, size_t size) {
    const char* dot = std::strchr(name, '.');
    std::size_t stem = dot != nullptr ? static_cast<std::size_t>(dot - name) : std::strlen(name);
    std::size_t tail = std::strlen(extension);
    if (stem >= size || tail >= size - stem)
        return false;
    std::char_traits<char>::move(out, name, stem);
    std::memcpy(out + stem, extension, tail + 1);
    return true;
}

} // namespace

extern "C" {

int tarvek_file_names(const char* infile, const char* outfile, char* data_name, char* index_name,
                      size_t size) {
    if (infile == nullptr || data_name == nullptr || index_name == nullptr)
        return TARVEK_E_ARGUMENT;
    if (outfile == nullptr)
        outfile = infile;
    // The index's name first: a data name written over the infile leaves
    // the part before its first "." as it was, but not the outfile's.
    if (with_extension(outfile, ".NDX", index_name, size) &&
        with_extension(infile, ".DAT", data_name, size))
        return TARVEK_OK;
    if (size > 0) {
        data_name[0] = '\0';
        index_name[0] = '\0';
    }
    return TARVEK_E_ARGUMENT;
}

} // extern "C"
