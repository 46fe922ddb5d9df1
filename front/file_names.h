// The data and index file names a run works on, by the library's rule.
#ifndef TARVEK_FILE_NAMES_H
#define TARVEK_FILE_NAMES_H

#include <string>

struct FileNames {
    std::string data;  // infile with the extension .DAT
    std::string index; // outfile, or infile where it is NULL, with .NDX
};

// The names that tarvek_file_names gives `infile` and `outfile`, whatever
// their length.
FileNames file_names_of(const std::string& infile, const std::string* outfile);

#endif
