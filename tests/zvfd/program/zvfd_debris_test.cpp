// What killed runs leave in a directory repository is swept by later backups once no
// run still alive can own it: the parts of a record whose run was killed, a day after
// they were written, and the parts of index segments that no head names. Time is moved
// by making the files older, as a day's wait would.
#include "archiver_host.h"

#include "support/hold.h"

#include "zvfd/index_segment.h"
#include "zvfd/storage.h"

#include <boost/filesystem.hpp>

#include <ctime>
#include <future>
#include <random>
#include <set>

namespace fs = boost::filesystem;

namespace {

using zv_test::objects_below;

class Debris : public zv_test::ArchiverHost {
protected:
    // Every file below the repository's directory `prefix` two days older.
    void age(const std::string& prefix) const {
        for (const auto& name : objects_below(repository(), prefix))
            fs::last_write_time(repository() / name, fs::last_write_time(repository() / name) - 2 * 24 * 3600);
    }
    // The run directories below tasks/42/parts.
    std::set<std::string> runs() const {
        std::set<std::string> dirs;
        for (const auto& name : objects_below(repository(), "tasks/42/parts"))
            dirs.insert(name.substr(0, name.rfind('/')));
        return dirs;
    }
    // Starts a backup in blocks of 512 bytes (so that its record's first part is stored
    // early) and kills it once that part is there.
    void killed_backup(const std::string& list, const std::string& name) {
        const std::size_t before = objects_below(repository(), "tasks/42/parts").size();
        std::string command = backup_command(list, name);
        command.replace(command.find("-b 16384"), 8, "-b 512");
        command.replace(command.find("cd / && "), 8, "cd / && exec ");  // the process killed is the archiver
        const zv_test::RunResult run = box_.shell(
            "(" + command.substr(0, command.size() - 5) + " >/dev/null 2>&1) & pid=$!\n"
            "for i in $(seq 3000); do [ \"$(find /opt/zelvor/var/repositories/media1/tasks/42/parts -type f 2>/dev/null | wc -l)\" -gt " +
            std::to_string(before) + " ] && break; sleep 0.1; done\n"
            "kill -9 $pid; wait $pid; echo status $?\n");
        ASSERT_NE(run.out.find("status 137"), std::string::npos) << "the run was not killed in the middle:\n" << run.out;
        fs::remove(meta(name) + ".part");
    }
};

TEST_F(Debris, PartsOfKilledRunsAreSweptOnceADayOld) {
    const std::string big = source("big.img", 160 << 20, 1), small = source("small.img", 1 << 20, 2);
    killed_backup(big, "cut");
    const std::set<std::string> cut = runs();
    ASSERT_EQ(cut.size(), 1u);
    // Killed, then done under the same name; and parts of a run of an archiver before,
    // which do not say whose they are.
    killed_backup(big, "again");
    std::set<std::string> again = runs();
    for (const auto& run : cut) again.erase(run);
    ASSERT_EQ(backup(big, "again").status, 0);
    const std::string earlier = "tasks/42/parts/0123456789abcdef0123456789abcdef";
    zv_test::write_file(repository() / earlier / "0", "a part of an earlier archiver's run");

    ASSERT_EQ(backup(small, "fresh").status, 0);
    EXPECT_EQ(runs().size(), 5u) << "parts a live run may still own were swept";
    age("tasks");
    ASSERT_EQ(backup(small, "next").status, 0);
    std::set<std::string> left = runs();
    for (const auto& run : cut) EXPECT_EQ(left.count(run), 0u) << "the killed run's parts stay";
    for (const auto& run : again) EXPECT_EQ(left.count(run), 0u) << "the killed run of a name done later stays";
    EXPECT_EQ(left.count(earlier), 1u);
    EXPECT_EQ(left.size(), 4u) << "the parts of the records are gone";  // again, fresh, next, and the earlier one
    expect_restores("again", "big.img");
    expect_restores("fresh", "small.img");
}

// A run held longer than a day, whose parts another backup of the task took for a
// killed run's: it fails, clearly, rather than store a record naming parts that are gone.
TEST_F(Debris, ARunWhosePartsWereSweptFailsRatherThanStoreItsRecord) {
    const std::string big = source("big.img", 160 << 20, 5), small = source("small.img", 1 << 20, 6);
    // Held before its second step, its first 64 MiB done: it stores no parts meanwhile.
    box_.install_zvfd(zv_test::ZvfdBuild::WithTestAids);
    const zv_test::Steps steps(work() / "steps");
    std::string command = backup_command(big, "held");
    command.replace(command.find("-b 16384"), 8, "-b 512");
    auto held = std::async(std::launch::async, [&] { return box_.shell("export ZVFD_TEST_AID=" + steps.aid() + "; " + command); });
    ASSERT_TRUE(zv_test::wait_for([&] { return steps.held(1); }));
    steps.release(1);
    ASSERT_TRUE(zv_test::wait_for([&] { return steps.held(2); }));
    ASSERT_FALSE(runs().empty()) << "no part stored in the first step";
    age("tasks");
    ASSERT_EQ(backup(small, "meanwhile").status, 0);
    steps.release_all();
    const zv_test::RunResult run = held.get();
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("parts of record held of task 42 were removed while this backup ran"), std::string::npos)
        << run.out;
    EXPECT_TRUE(objects_below(repository(), "tasks/42/records/held").empty());
    EXPECT_FALSE(fs::exists(meta("held")));
    expect_restores("meanwhile", "small.img");
}

TEST_F(Debris, SegmentPartsNoHeadNamesAreSweptByTheNextMerge) {
    zvfd::LocalStorage store(repository().string());
    zvfd::SegmentCache cache(16 << 20);
    const zvfd::SegmentSpace space(store, zvfd::no_keys(), nullptr, 32, cache);
    // 15 level-0 segments of other blocks, so that the backup's first one completes
    // group 0 and its merge holds more than a part's entries.
    std::mt19937_64 random(3);
    for (std::uint64_t n = 0; n < 15; ++n) {
        std::vector<zvfd::IndexEntry> entries(20000);
        for (auto& e : entries) {
            e.name.resize(32);
            for (auto& c : e.name) c = static_cast<char>(random());
            char pack[40];
            std::snprintf(pack, sizeof pack, "%032llx", static_cast<unsigned long long>(n + 1));
            e.pack = pack;
            e.offset = 12;
            e.stored = e.raw = 16384;
        }
        ASSERT_TRUE(zvfd::write_segment(space, 0, n, entries));
    }
    // What merges that were killed left: one of group 0, which the backup merges now,
    // one of group 1 two days ago, one of group 2 that a merge may be writing now.
    const std::string killed = space.object(1, 0) + ".0badcafe.", old = space.object(1, 1) + ".0badcafe.0",
                      young = space.object(1, 2) + ".0badcafe.0";
    for (const auto& name : {killed + "0", killed + "1", old, young}) ASSERT_TRUE(store.put_if_absent(name, "part"));
    fs::last_write_time(repository() / old, std::time(nullptr) - 2 * 24 * 3600);

    ASSERT_EQ(backup(source("disk.img", 1 << 20, 4), "merged").status, 0);
    std::set<std::string> level1;
    for (const auto& name : objects_below(repository(), space.prefix + "/L1")) level1.insert(name);
    EXPECT_EQ(level1.count(space.object(1, 0)), 1u) << "no merge";
    EXPECT_EQ(level1.count(killed + "0") + level1.count(killed + "1"), 0u);
    EXPECT_EQ(level1.count(old), 0u);
    EXPECT_EQ(level1.count(young), 1u);
    EXPECT_EQ(level1.size(), 4u) << "the merged segment, its two parts and the young one";
    const zv_test::RunResult check =
        box_.shell("/opt/zelvor/bin/zvfd --check -M media1 -T 42 -s /opt/zelvor/var/tasks//task_secret_42 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("Index object passed over"), std::string::npos) << check.out;
    expect_restores("merged", "disk.img");
}

}  // namespace
