// The sweeping of what killed runs left in a repository (debris.h) on the real
// radosgw, where an object's age is the store's own: a clock two days ahead stands
// for the wait. On an Object Lock bucket the store refuses to remove what is still
// locked, and the sweep leaves it for a later one without failing.
#include "zvfd/radosgw/s3_test_env.h"

#include "zvfd/debris.h"
#include "zvfd/record_stream.h"
#include "zvfd/s3_storage.h"

#include <ctime>

namespace {

TEST(S3Debris, PartsNoHeadNamesAreSweptOnceADayOldUnlessLocked) {
    ZV_REQUIRE_RADOSGW(gw);
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "Object Lock bucket" : "plain bucket");
        zvfd::S3StorageConfig config;
        config.location = gw.location(gw.new_bucket(locked));
        config.prefix = "repo";
        config.retry_seconds = 5;
        if (locked) {
            config.retention_days = 1;
            config.retention_mode = zvfd::S3LockMode::Governance;
        }
        zvfd::S3Storage store(config, gw.keys());
        zvfd::Repository repository(store, zvfd::no_keys());
        zvfd::SegmentCache cache(1 << 20);
        const zvfd::SegmentSpace space(store, zvfd::no_keys(), nullptr, 32, cache);
        // A record and the parts of its run; the parts of a run killed before its record;
        // a part of a merge killed before its head.
        const std::string done = zvfd::new_run_id("done"), killed = zvfd::new_run_id("cut");
        for (const auto& run : {done, killed})
            for (std::uint32_t n = 0; n < 2; ++n)
                ASSERT_TRUE(store.put_if_absent(zvfd::record_part_object("42", run, n), "part"));
        ASSERT_TRUE(store.put_if_absent("tasks/42/records/done", "its head"));
        const std::string segment_part = space.object(1, 0) + ".0badcafe.0";
        ASSERT_TRUE(store.put_if_absent(segment_part, "part"));

        const std::int64_t now = std::time(nullptr), later = now + 2 * 24 * 3600;
        EXPECT_EQ(zvfd::sweep_record_parts(repository, "42", now), 0u) << "what a live run may own";
        EXPECT_EQ(zvfd::sweep_segment_parts(space, 1, now), 0u) << "what a live merge may own";
        EXPECT_EQ(zvfd::sweep_record_parts(repository, "42", later), locked ? 0u : 2u);
        EXPECT_EQ(zvfd::sweep_segment_parts(space, 1, later), locked ? 0u : 1u);
        for (std::uint32_t n = 0; n < 2; ++n) {
            EXPECT_TRUE(store.exists(zvfd::record_part_object("42", done, n)));
            EXPECT_EQ(store.exists(zvfd::record_part_object("42", killed, n)), locked);
        }
        EXPECT_EQ(store.exists(segment_part), locked);
    }
}

}  // namespace
