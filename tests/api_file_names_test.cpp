// The names of the data file and the index that a program's arguments give.
#include "api_support.h"

#include "tarvek/tarvek.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---- tarvek_file_names ----

TEST(ApiFileNames, TheExtensionsAtTheFirstDot) {
    // A null outfile means the index takes its name from infile too. Where a call is refused, data
    // and index are both expected empty.
    struct Case {
        const char* infile;
        const char* outfile;
        // Given as the room of each buffer, not of the two together.
        std::size_t size;
        int status;
        const char* data;
        const char* index;
    };
    // Everything from the first dot on is replaced, even a dot in a directory: "data.v2/BOOK"
    // keeps only "data", and "./BOOK" keeps nothing before ".DAT".
    const Case cases[] = {
        {"BOOK", nullptr, 64, TARVEK_OK, "BOOK.DAT", "BOOK.NDX"},
        {"book.dat", nullptr, 64, TARVEK_OK, "book.DAT", "book.NDX"},
        {"book.dat", "OUT", 64, TARVEK_OK, "book.DAT", "OUT.NDX"},
        {"book.ndx.old", "out.x.y", 64, TARVEK_OK, "book.DAT", "out.NDX"},
        {"./BOOK", nullptr, 64, TARVEK_OK, ".DAT", ".NDX"},
        {"data.v2/BOOK", nullptr, 64, TARVEK_OK, "data.DAT", "data.NDX"},
        {"", nullptr, 64, TARVEK_OK, ".DAT", ".NDX"},
        // Exactly the room of the longer name and its NUL, and a byte less.
        {"BOOK", "LONGER", 11, TARVEK_OK, "BOOK.DAT", "LONGER.NDX"},
        {"BOOK", "LONGER", 10, TARVEK_E_ARGUMENT, "", ""},
        {"LONGER", "BOOK", 10, TARVEK_E_ARGUMENT, "", ""},
        {"BOOK", nullptr, 9, TARVEK_OK, "BOOK.DAT", "BOOK.NDX"},
        {"BOOK", nullptr, 8, TARVEK_E_ARGUMENT, "", ""},
        {"BOOK", nullptr, 1, TARVEK_E_ARGUMENT, "", ""},
    };
    for (const Case& c : cases) {
        // A null outfile is spelled out, since appending a null pointer to a std::string is
        // undefined.
        SCOPED_TRACE(std::string(c.infile) + " " + (c.outfile ? c.outfile : "NULL") + " " +
                     std::to_string(c.size));
        // The fill holds no NUL, so an expected "" passes only if the call itself ended both
        // strings, even when it refused.
        std::vector<char> data(c.size, 'x'), index(c.size, 'x');
        EXPECT_EQ(tarvek_file_names(c.infile, c.outfile, data.data(), index.data(), c.size),
                  c.status);
        EXPECT_STREQ(data.data(), c.data);
        EXPECT_STREQ(index.data(), c.index);
    }
    char data[16], index[16];
    // With no room even for a NUL, only the status is checked; the arrays are still uninitialised.
    EXPECT_EQ(tarvek_file_names("BOOK", nullptr, data, index, 0), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_file_names(nullptr, "OUT", data, index, 16), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_file_names("BOOK", nullptr, nullptr, index, 16), TARVEK_E_ARGUMENT);
    EXPECT_EQ(tarvek_file_names("BOOK", nullptr, data, nullptr, 16), TARVEK_E_ARGUMENT);
    // The data name may take the place of the infile.
    char name[16] = "book.txt";
    // The index must still come out as "book.NDX" although its source, name, is overwritten by the
    // same call.
    EXPECT_EQ(tarvek_file_names(name, nullptr, name, index, 16), TARVEK_OK);
    EXPECT_STREQ(name, "book.DAT");
    EXPECT_STREQ(index, "book.NDX");
}

} // namespace
