// Ordering more entries than the memory given: the same order, each entry once, as a
// sort held in memory gives, whether they fit, fill several runs, or fill more runs
// than one merge reads at once; the scratch files are used only past the memory, and
// leave no name behind.
#include "zvfd/external_sort.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Entry {
    std::uint32_t a;
    std::uint64_t b;
    std::uint32_t serial;  // which entry it is, whatever its key
};

zvfd::ExternalSort::Key key_of(const char* bytes) {
    Entry e;
    std::memcpy(&e, bytes, sizeof e);
    return {e.a, e.b};
}

class ExternalSortTest : public zv_test::ScratchDirTest {};

TEST_F(ExternalSortTest, GivesTheOrderOfASortInMemoryWhateverTheMemory) {
    const struct {
        const char* what;
        std::size_t entries, memory;
        bool scratch;
    } cases[] = {
        {"no entry", 0, 1 << 20, false},
        {"entries that fit", 20000, 4 << 20, false},
        {"a few runs", 20000, 64 << 10, true},
        {"more runs than one merge reads", 300000, 256 << 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937_64 random(c.entries);
        std::vector<Entry> entries(c.entries);
        for (std::uint32_t i = 0; i < entries.size(); ++i)
            entries[i] = {static_cast<std::uint32_t>(random() % 50), random() % 1000, i};  // keys taken many times
        zvfd::ExternalSort sort(dir_.string(), sizeof(Entry), key_of, c.memory);
        for (const Entry& e : entries) sort.add(reinterpret_cast<const char*>(&e));
        std::vector<Entry> visited;
        sort.finish([&](const char* bytes) {
            Entry e;
            std::memcpy(&e, bytes, sizeof e);
            visited.push_back(e);
        });
        EXPECT_EQ(sort.size(), entries.size());
        EXPECT_EQ(sort.scratch_bytes() > 0, c.scratch);
        std::vector<Entry> read(entries.size());
        for (std::size_t first = 0; first < read.size(); first += 777)
            sort.read(first, std::min<std::size_t>(777, read.size() - first), reinterpret_cast<char*>(&read[first]));

        auto before = [](const Entry& x, const Entry& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); };
        ASSERT_EQ(visited.size(), entries.size());
        EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end(), before));
        std::vector<bool> seen(entries.size(), false);
        for (std::size_t i = 0; i < visited.size(); ++i) {
            const Entry& e = visited[i];
            ASSERT_LT(e.serial, entries.size());
            EXPECT_FALSE(seen[e.serial]) << "entry " << e.serial << " twice";
            seen[e.serial] = true;
            EXPECT_EQ(std::tie(e.a, e.b), std::tie(entries[e.serial].a, entries[e.serial].b));
            EXPECT_EQ(read[i].serial, e.serial) << "read back at " << i;
        }
        EXPECT_TRUE(boost::filesystem::is_empty(dir_)) << "a scratch file kept its name";
    }
}

}  // namespace
