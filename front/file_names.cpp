#include "front/file_names.h"

#include "tarvek/tarvek.h"

#include <algorithm>
#include <vector>

FileNames file_names_of(const std::string& infile, const std::string* outfile) {
    // An extension of four bytes and a NUL make either name at most five
    // bytes longer than the name it comes from.
    std::size_t size = std::max(infile.size(), outfile != nullptr ? outfile->size() : 0) + 5;
    std::vector<char> data(size), index(size);
    tarvek_file_names(infile.c_str(), outfile != nullptr ? outfile->c_str() : nullptr, data.data(),
                      index.data(), size);
    return FileNames{data.data(), index.data()};
}
