// What the blocks of a record cover of the files a replica changes in place: the
// ranges no block covers, of each file in turn, whether the blocks come in order or in
// the order of the record's pieces, overlap, or are so many that they are kept in
// scratch files; nothing of them is left in the restore directory.
#include "zvfd/restore_target.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // offset, length

// The ranges of [0, size) that none of `blocks` covers, one byte at a time.
Ranges uncovered(std::uint64_t size, const Ranges& blocks) {
    std::vector<bool> covered(size, false);
    for (const auto& [offset, length] : blocks)
        for (std::uint64_t at = offset; at < std::min(size, offset + length); ++at) covered[at] = true;
    Ranges gaps;
    for (std::uint64_t at = 0; at < size;) {
        if (covered[at]) {
            ++at;
            continue;
        }
        std::uint64_t end = at;
        while (end < size && !covered[end]) ++end;
        gaps.emplace_back(at, end - at);
        at = end;
    }
    return gaps;
}

TEST(Coverage, GapsAreWhatNoBlockCoversOfEachFileInTurn) {
    const struct {
        const char* what;
        std::size_t memory;
    } cases[] = {{"held in memory", 8 << 20}, {"kept in scratch files", 16 << 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zv_test::ScratchDir scratch;
        constexpr std::uint64_t kSize = 400000;
        std::vector<zvfd::FileEntry> entries(3);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries[i].name = "disk" + std::to_string(i);
            entries[i].size = kSize;
            zv_test::write_file(scratch.path() / entries[i].name, "old");
        }
        zvfd::TargetTree tree(scratch.path().string());
        std::vector<zvfd::Target*> targets;
        for (const auto& e : entries) targets.push_back(&tree.add(e, true));
        // Blocks in runs of neighbours (pieces), the runs in any order, some
        // overlapping, some left out; the last file gets none.
        std::mt19937 random(7);
        std::vector<Ranges> blocks(entries.size());
        std::vector<std::pair<std::size_t, Ranges>> pieces;
        for (std::size_t f = 0; f + 1 < entries.size(); ++f)
            for (std::uint64_t at = random() % 50; at < kSize;) {
                Ranges piece;
                for (int n = 0; n < 8 && at < kSize; ++n) {
                    const std::uint64_t length = 1 + random() % 40;
                    if (random() % 4 != 0) piece.emplace_back(at, length);
                    at += random() % 3 == 0 ? length + random() % 30 : length;
                }
                at -= std::min<std::uint64_t>(at, random() % 10);  // the next piece may overlap
                pieces.emplace_back(f, piece);
                blocks[f].insert(blocks[f].end(), piece.begin(), piece.end());
            }
        std::shuffle(pieces.begin(), pieces.end(), random);
        zvfd::Coverage coverage(scratch.path().string(), c.memory);
        for (const auto& [f, piece] : pieces)
            for (const auto& [offset, length] : piece) coverage.cover(*targets[f], offset, std::min(length, kSize - offset));
        coverage.seal();
        for (std::size_t f = 0; f < entries.size(); ++f) {
            SCOPED_TRACE(entries[f].name);
            Ranges gaps;
            coverage.gaps(*targets[f], [&](const zvfd::Extent& g) { gaps.emplace_back(g.offset, g.length); });
            EXPECT_EQ(gaps, uncovered(kSize, blocks[f]));
        }
        std::vector<std::string> names;
        for (const auto& e : boost::filesystem::directory_iterator(scratch.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"disk0", "disk1", "disk2"}));
    }
}

}  // namespace
