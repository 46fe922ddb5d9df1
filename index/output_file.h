// The index of a run is written into a new file beside the index and takes
// the index's name only once the run has succeeded, so a failed run leaves
// an existing index as it was and no half-written one.
#ifndef TARVEK_OUTPUT_FILE_H
#define TARVEK_OUTPUT_FILE_H

#include <cstdio>
#include <string>

struct OutputFile {
    std::FILE* file = nullptr;
    std::string index_name;
    std::string temp_name;
};

// Creates the new file beside `index_name`. False when the index could not be
// written: its folder is missing or not writable, or it exists and cannot be
// opened for writing.
bool create_output(const char* index_name, OutputFile& output);

// Closes the new file and renames it over the index. False, with the new file
// removed, when the close or the rename fails.
bool commit_output(OutputFile& output);

// Closes and removes the new file; the index is left as it was.
void discard_output(OutputFile& output);

#endif
