// What the tests of the C interface share: the sample data file with the
// records and entries it gives, a handle closed when its value goes, helpers
// that gather records and entries, and a scratch folder holding the sample
// and its index. Like the tests, they see the library through tarvek/tarvek.h
// alone.
#ifndef TARVEK_API_SUPPORT_H
#define TARVEK_API_SUPPORT_H

#include "tarvek/tarvek.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

// A record as the tests compare it.
struct Rec {
    std::string key;
    long long offset;
    bool operator==(const Rec& o) const { return key == o.key && offset == o.offset; }
};

void PrintTo(const Rec& r, std::ostream* os);

// The sample data file: where each key points and the entry it reads.
struct Book {
    std::string data;
    std::vector<Rec> records;
    std::vector<std::string> entries; // of each record
    long long lines = 0;
};

extern const Book book;

// The handle, closed when the value goes.
struct Handle {
    tarvek_index* index = nullptr;
    int status = 0;
    Handle(const std::string& data, const std::string& ndx, int line_size = 0, unsigned flags = 0) {
        status = tarvek_open(&index, data.c_str(), ndx.c_str(), line_size, flags);
    }
    ~Handle() { tarvek_close(index); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Every record from the handle's place on; `status` gets what ended them.
std::vector<Rec> records(tarvek_index* index, int& status);

// A text callback that appends to the std::string its context points at.
int append_text(void* context, const char* text, std::size_t length);

// The text of the entry of `r`; `status` gets the outcome.
std::string entry_text(tarvek_index* index, const tarvek_record& r, int& status,
                       unsigned flags = 0);

// A scratch folder holding the sample and its index.
struct ApiTest : ::testing::Test {
    ScratchDir dir;
    std::string data = dir.file("BOOK.DAT");
    std::string ndx = dir.file("BOOK.NDX");
    void SetUp() override {
        write_file(data, book.data);
        ASSERT_EQ(tarvek_build(data.c_str(), ndx.c_str(), 0, nullptr, nullptr, nullptr, nullptr),
                  TARVEK_OK);
    }
};

#endif
