// Scratch folders and files for the tests.
#ifndef TARVEK_TEST_FILES_H
#define TARVEK_TEST_FILES_H

#include <string>

// A fresh empty folder, removed with all it holds when the value goes.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Reads what a stdio stream holds from its start.
std::string read_stream(std::FILE* stream);

// The bytes of an index record: offset least significant first, key, LF.
std::string record(int width, long long offset, const std::string& key);

#endif
