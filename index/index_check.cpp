/*
 * Checks an index by running the indexing pass over the data file again and comparing what it
 * produces with the records read from the index file. check_index opens both files and gives the
 * pass compare_sink in place of an output file; the sink compares the width byte first, then
 * record after record in file order. The first mismatch is put into words in the shared Comparison
 * and refused to the writer as a failed write. Once the pass has finished without one,
 * compare_rest looks for surplus records.
 */
#include "index/index_check.h"

#include "index/data_file.h"
#include "index/index_format.h"
#include "index/index_pass.h"
#include "index/index_reader.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace {

// The sink's context, kept from one call to the next. The sink may run on a helper thread, but
// those have ended when index_data_stream returns, so check_index reads the fields without a lock.
struct Comparison {
    IndexReader index;
    bool header_seen = false;
    std::int64_t expected_records = 0;
    std::string difference;
    bool unreadable = false; // the index itself kept the comparison from going on
};

std::string describe(const char* key, std::size_t length, std::int64_t offset) {
    return "\"" + std::string(key, length) + "\" at " + std::to_string(offset);
}

// Compares the next record found in the index file with the one expected;
// false once they differ or the file fails.
bool compare_record(Comparison& c, const char* key, std::size_t length, std::int64_t offset) {
    ++c.expected_records;
    IndexRecord found;
    IndexRead read = next_index_record(c.index, found);
    // The lengths are compared before the bytes, so memcmp stays within both keys.
    if (read == IndexRead::record && found.data_offset == offset && found.key_length == length &&
        std::memcmp(found.key, key, length) == 0)
        return true;

    // An index that ends early or is cut short counts as different. Any other fault leaves
    // `difference` empty and sets `unreadable`, which is how check_index tells a wrong index from
    // one it could not read.
    std::string number = "record " + std::to_string(c.expected_records) + ": ";
    std::string expected = describe(key, length, offset);
    if (read == IndexRead::record)
        c.difference = number + "found " +
                       describe(found.key, found.key_length, found.data_offset) + ", expected " +
                       expected;
    else if (read == IndexRead::end)
        c.difference = number + "found no more records, expected " + expected;
    else if (c.index.fault == IndexFault::cut_short)
        c.difference = number + "found the index cut short, expected " + expected;
    else
        c.unreadable = true;
    return false;
}

// Takes the index the pass writes; the writer hands out whole records only.
bool compare_sink(void* context, const char* bytes, std::size_t count) {
    auto& c = *static_cast<Comparison*>(context);
    const char* p = bytes;
    const char* end = bytes + count;
    // The index arrives in several runs of bytes, and only the very first byte is the width; later
    // calls start directly at a record.
    if (!c.header_seen && p < end) {
        c.header_seen = true;
        int expected_width = static_cast<unsigned char>(*p++);
        if (expected_width != c.index.offset_width) {
            c.difference = "width byte: found " + std::to_string(c.index.offset_width) +
                           ", expected " + std::to_string(expected_width);
            return false;
        }
    }
    auto width = static_cast<std::size_t>(c.index.offset_width);
    while (p < end) {
        // With width 2, the bytes 44, 1, 'a', 'b', LF give offset 44 + 1 * 256 = 300 and a key of
        // length 2; the next record starts five bytes on.
        std::int64_t offset =
            decode_offset(reinterpret_cast<const unsigned char*>(p), c.index.offset_width);
        const char* key = p + width;
        auto* line_end = static_cast<const char*>(std::memchr(key, '\n', end - key));
        if (!compare_record(c, key, static_cast<std::size_t>(line_end - key), offset))
            return false;
        p = line_end + 1;
    }
    return true;
}

CheckResult data_error(LookError& error, LookFailure failure, const char* data_name,
                       const char* what) {
    set_error(error, failure, data_name, std::string(data_name) + ": " + what);
    return CheckResult::error;
}

CheckResult index_error(LookError& error, const IndexReader& index) {
    set_index_error(error, index);
    return CheckResult::error;
}

// Called once every expected record has matched, so a single further read decides: a clean end
// means equal, a whole or cut record means different.
CheckResult compare_rest(Comparison& c, std::string& difference, LookError& error) {
    IndexRecord extra;
    switch (next_index_record(c.index, extra)) {
    case IndexRead::end:
        return CheckResult::equal;
    case IndexRead::record:
        difference = "record " + std::to_string(extra.number) + ": found " +
                     describe(extra.key, extra.key_length, extra.data_offset) +
                     ", expected no more records";
        return CheckResult::different;
    case IndexRead::error:
        break;
    }
    if (c.index.fault == IndexFault::cut_short) {
        difference = "record " + std::to_string(c.index.records + 1) +
                     ": found a record cut short, expected no more records";
        return CheckResult::different;
    }
    return index_error(error, c.index);
}

} // namespace

CheckResult check_index(const char* data_name, const char* index_name, std::size_t line_size,
                        std::string& difference, LookError& error) {
    DataFile data;
    // Cleared so that an older error is not reported as this one; a failed open that sets no errno
    // is reported as ENOENT.
    errno = 0;
    DataOpenStatus opened = open_data_file(data_name, data);
    if (opened == DataOpenStatus::cannot_open) {
        set_system_error(error, LookFailure::cannot_open_data, data_name,
                         errno != 0 ? errno : ENOENT);
        return CheckResult::error;
    }
    if (opened != DataOpenStatus::ok)
        return data_error(error, LookFailure::data_not_regular, data_name,
                          open_failure_text(opened));
    if (data.size > max_data_size) {
        std::fclose(data.file);
        return data_error(error, LookFailure::data_too_large, data_name, "is too large to index");
    }

    Comparison c;
    CheckResult result = CheckResult::error;
    if (!open_index(c.index, index_name)) {
        index_error(error, c.index);
    } else {
        DataReader reader;
        IndexWriter writer;
        PassCounts counts;
        errno = 0;
        PassStatus status = index_data_stream(data.file, data.size, line_size, default_block_size,
                                              compare_sink, &c, reader, writer, counts);
        // Saved before the writer is finished and both are closed, since those calls may change
        // errno.
        int read_errno = errno != 0 ? errno : EIO;
        // Finishing flushes the last buffered records through compare_sink, so a difference can
        // still turn up here, after the pass itself is done.
        bool finished = status == PassStatus::done && finish_writer(writer);
        close_reader(reader);
        close_writer(writer);
        // What the sink recorded is looked at before the pass status, because its refusal also
        // makes the pass or the final flush fail and would otherwise be reported as out of memory.
        if (finished) {
            result = compare_rest(c, difference, error);
        } else if (!c.difference.empty()) {
            difference = c.difference;
            result = CheckResult::different;
        } else if (c.unreadable) {
            index_error(error, c.index);
        } else if (status == PassStatus::read_error) {
            set_system_error(error, LookFailure::cannot_read_data, data_name, read_errno);
        } else if (status == PassStatus::offset_too_large) {
            data_error(error, LookFailure::data_too_large, data_name,
                       "grew too large to index while being read");
        } else {
            set_error(error, LookFailure::out_of_memory, "", "out of memory");
        }
    }
    close_index(c.index);
    std::fclose(data.file);
    return result;
}
