// The example program that comes with the library, run as a user runs it.
#include "api_support.h"

#include "tarvek/tarvek.h"
#include "test_files.h"

#include <gtest/gtest.h>

namespace {

// ---- the example program ----

TEST(ApiExample, LooksKeysUpAndBuildsTheIndexWhenNeeded) {
    if (testing_windows_build())
        GTEST_SKIP() << "the example is built for this system only";
    ScratchDir d;
    write_file(d.file("BOOK.DAT"), book.data);
    Result first = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"BOOK.DAT", "BOOK.NDX", "apple"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, book.entries[0]);
    EXPECT_TRUE(file_exists(d.file("BOOK.NDX")));

    Result some = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"BOOK.DAT", "BOOK.NDX", "pear", "fig"});
    EXPECT_EQ(some.status, 1);
    EXPECT_EQ(some.out, book.entries[2]);
    EXPECT_EQ(some.err, "lookup: fig: not found\n");

    // A changed data file is indexed again before the lookup.
    write_file(d.file("BOOK.DAT"), "new first line\n" + book.data);
    Result again = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"BOOK.DAT", "BOOK.NDX", "quince"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Quince.\n");

    Result missing = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"NONE.DAT", "NONE.NDX", "apple"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "lookup: NONE.DAT: No such file or directory\n");

    // A build that fails says why, with the system's reason.
    Result unbuilt = run_program(TARVEK_LOOKUP_EXAMPLE, d, {"BOOK.DAT", "none/BOOK.NDX", "apple"});
    EXPECT_EQ(unbuilt.status, 2);
    EXPECT_EQ(unbuilt.err, "lookup: none/BOOK.NDX: No such file or directory\n");
}

} // namespace
