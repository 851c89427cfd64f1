// The parts of index segments that no head names, as merges that were killed leave
// them, are swept once nothing was written to their attempt for a day: a merge writes
// its parts one after another, and one that runs longer than a day keeps its first
// parts. Time is moved by making the files older.
#include "zvfd/debris.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <ctime>

namespace fs = boost::filesystem;

namespace {

TEST(SegmentDebris, AnAttemptIsAgedByItsNewestPart) {
    zv_test::ScratchDir dir;
    const fs::path root = dir.path() / "repo";
    zvfd::LocalStorage store(root.string());
    zvfd::SegmentCache cache(1 << 20);
    const zvfd::SegmentSpace space(store, zvfd::no_keys(), nullptr, 32, cache);
    const std::string running = space.object(1, 0) + ".0badcafe.", killed = space.object(1, 1) + ".0badcafe.";
    for (const auto& attempt : {running, killed})
        for (const char* part : {"0", "1"}) ASSERT_TRUE(store.put_if_absent(attempt + part, "part"));
    const std::time_t two_days_ago = std::time(nullptr) - 2 * 24 * 3600;
    for (const auto& old : {running + "0", killed + "0", killed + "1"}) fs::last_write_time(root / old, two_days_ago);

    EXPECT_EQ(zvfd::sweep_segment_parts(space, 1, std::time(nullptr)), 2u);
    EXPECT_TRUE(store.exists(running + "0")) << "the first part of a merge still writing was swept";
    EXPECT_TRUE(store.exists(running + "1"));
    EXPECT_FALSE(store.exists(killed + "0"));
    EXPECT_FALSE(store.exists(killed + "1"));
}

}  // namespace
