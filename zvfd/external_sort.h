// Entries of one fixed size put in the order of a key, in memory while they fit in the
// bytes given and beyond that in sorted runs in a scratch file, merged once every entry
// is there: a restore orders the uses of its record's blocks by pack with it, so that
// each pack is fetched once whatever the record's size (restore.cpp).
//
// The scratch files are made unlinked (O_TMPFILE, else a random name removed at once)
// in the directory given: nothing is left behind when the run ends in any way, a kill
// included, and no name there can be taken for a file of the run.
//
//   ExternalSort sort(dir, sizeof(Entry), [](const char* e) { ... return key; }, 64 << 20);
//   sort.add(bytes_of_entry);  ...
//   sort.finish([](const char* entry) { /* each in order, once */ });
//   sort.read(first, count, out);  // from any thread
#pragma once

#include "zvfd/io.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zvfd {

class ExternalSort {
public:
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    using KeyOf = Key (*)(const char* entry);
    // What an entry takes in memory besides its bytes: its key and place while sorted.
    static constexpr std::size_t kOverhead = 24;

    // `memory`: the bytes the sort may hold, at least enough for a few thousand entries.
    ExternalSort(std::string dir, std::size_t entry_size, KeyOf key_of, std::size_t memory);
    ExternalSort(const ExternalSort&) = delete;
    ExternalSort& operator=(const ExternalSort&) = delete;

    void add(const char* entry);
    // No more entries: they are put in order, and `visit` (when given) sees each of them
    // in that order, once.
    void finish(const std::function<void(const char* entry)>& visit = {});
    std::uint64_t size() const { return count_; }
    // Entries [first, first + count) of the order into `out` (count * entry size bytes),
    // after finish(); from several threads at once.
    void read(std::uint64_t first, std::size_t count, char* out) const;
    // The bytes the entries took in scratch files, runs and merges counted.
    std::uint64_t scratch_bytes() const { return scratch_bytes_; }

private:
    struct Slot {
        Key key;
        std::uint32_t at;  // in data_
    };
    struct Run {
        std::uint64_t first, count;  // entries in the run file
    };
    // The entries held, in order, as a run of the run file.
    void spill();
    // Merges `runs` of `from` into `to` from entry `at` on, each entry also to `visit`.
    void merge(const Fd& from, const std::vector<Run>& runs, const Fd& to, std::uint64_t at,
               const std::function<void(const char*)>& visit);
    Fd scratch() const;

    const std::string dir_;
    const std::size_t entry_size_;
    const KeyOf key_of_;
    const std::size_t memory_;
    std::size_t capacity_;  // entries held in memory at most
    std::vector<char> data_;
    std::vector<Slot> slots_;  // in key order once finished in memory
    Fd runs_file_, sorted_;
    std::vector<Run> runs_;
    std::uint64_t run_entries_ = 0, count_ = 0, scratch_bytes_ = 0;
    bool in_memory_ = true, finished_ = false;
};

}  // namespace zvfd
