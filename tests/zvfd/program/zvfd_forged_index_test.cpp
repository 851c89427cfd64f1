// Index objects that are damaged, forged or partly missing, as anyone with write
// access to an unencrypted repository can leave them, before the archiver's next
// backup: the backup passes them over with a Warning naming them, ends 0 within a
// bounded memory and restores byte-exact (storing again what they named), and the
// check names them too.
#include "archiver_host.h"

#include "zvfd/segment_forgery.h"

#include "zvfd/index_segment.h"
#include "zvfd/pack.h"
#include "zvfd/record.h"
#include "zvfd/storage.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

namespace fs = boost::filesystem;

namespace {

using zv_test::objects_below;

class ForgedIndex : public zv_test::ArchiverHost {
protected:
    std::string segment(unsigned level, std::uint64_t number) const {
        zvfd::LocalStorage store(repository().string());
        zvfd::SegmentCache cache(1 << 20);
        return zvfd::SegmentSpace(store, zvfd::no_keys(), nullptr, 32, cache).object(level, number);
    }
};

// A segment of another run's blocks, of two parts, under the next free level-0 number.
std::string add_segment_of_two_parts(const fs::path& repository) {
    zvfd::LocalStorage store(repository.string());
    zvfd::SegmentCache cache(16 << 20);
    const zvfd::SegmentSpace space(store, zvfd::no_keys(), nullptr, 32, cache);
    std::uint64_t number = 0;
    while (store.exists(space.object(0, number))) ++number;
    std::mt19937_64 random(17);
    std::vector<zvfd::IndexEntry> entries(zvfd::kPartEntries + 1000);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& e = entries[i];
        e.name.resize(32);
        for (auto& c : e.name) c = static_cast<char>(random());
        char pack[40];
        std::snprintf(pack, sizeof pack, "%032zx", i / 256 + 1);
        e.pack = pack;
        e.offset = 12;
        e.stored = e.raw = 16384;
    }
    EXPECT_TRUE(zvfd::write_segment(space, 0, number, entries));
    return space.object(0, number);
}

// Each kind of forgery, then a full backup of the disk with half its blocks new, under
// a limit on its address space that a read of what a forged length names would pass.
TEST_F(ForgedIndex, BackupPassesOverItWithAWarningAndRestores) {
    using Forgery = zvfd_test::SegmentForgery;
    struct Case {
        const char* what;
        // Changes the repository; returns the object the run must name.
        std::function<std::string()> forge;
        bool checked;  // a check names it too
    } cases[] = {
        {"a filter of no blocks",
         [&] {
             Forgery f = Forgery::read(repository(), segment(0, 0));
             f.parts[0].blocks = 0;
             f.parts[0].filter.clear();
             f.write();
             return f.object;
         },
         true},
        {"chunk 0 declared 4 GiB long, and the object that long",
         [&] {
             Forgery f = Forgery::read(repository(), segment(0, 0));
             f.parts[0].chunk0 = 0xffffff00u;
             f.write();
             fs::resize_file(repository() / f.object, std::uint64_t(5) << 30);  // sparse
             return f.object;
         },
         true},
        {"a part object missing",
         [&] {
             const std::string object = add_segment_of_two_parts(repository());
             const auto parts = objects_below(repository(), object.substr(0, object.rfind('/')));
             for (const auto& part : parts)
                 if (part.size() > object.size() && part.compare(0, object.size() + 1, object + ".") == 0 &&
                     part.back() == '1')
                     fs::remove(repository() / part);
             return object;
         },
         true},
        {"an index object of the first format named by 32 characters that are not hex",
         [&] {
             // Back to the format before segments, where each pack has an index object.
             fs::remove_all(repository() / "segments");
             const zvfd::Record record = zvfd::read_meta_file(meta("first"));
             std::map<std::string, std::vector<zvfd::PackEntry>> packs;
             for (const auto& b : record.files.at(0).blocks)
                 packs[record.packs.at(b.pack)].push_back({b.name, b.pack_offset, b.stored, b.length, b.flags});
             for (const auto& [id, entries] : packs)
                 zv_test::write_file(repository() / zvfd::index_object_name(id),
                                     zvfd::encode_pack_index(id, entries, zvfd::no_keys(), nullptr));
             const std::string odd = zvfd::index_object_name(std::string(32, 'z'));
             zv_test::write_file(repository() / odd,
                                 zvfd::encode_pack_index(std::string(32, 'z'), packs.begin()->second, zvfd::no_keys(), nullptr));
             return odd;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repository());
        const std::string first = zv_test::random_bytes(8 << 20, 1);
        zv_test::write_file(work() / "disk.img", first);
        const std::string list = list_of("disk.img");
        ASSERT_EQ(backup(list, "first").status, 0);
        fs::copy_file(work() / "disk.img", work() / "first.img", fs::copy_options::overwrite_existing);
        const std::string object = c.forge();
        zv_test::write_file(work() / "disk.img", first.substr(0, 4 << 20) + zv_test::random_bytes(4 << 20, 2));

        const zv_test::RunResult run = box_.shell("ulimit -v 3145728; " + backup_command(list, "second"));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("zvfd: warning: index "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(object), std::string::npos) << run.out;
        EXPECT_LT(run.peak_kib, 512 * 1024) << "peak resident memory";
        EXPECT_FALSE(fs::exists(meta("second") + ".part"));
        expect_restores("second", "disk.img");
        expect_restores("first", "first.img");
        if (c.checked) {
            const zv_test::RunResult check =
                box_.shell("/opt/zelvor/bin/zvfd --check -M media1 -T 42 -s /opt/zelvor/var/tasks//task_secret_42 2>&1");
            EXPECT_EQ(check.status, 0) << check.out;
            EXPECT_NE(check.out.find("Index object passed over: index segment " + object), std::string::npos)
                << check.out;
        }
        for (const char* name : {"first", "second"}) fs::remove(meta(name));
        fs::remove_all(work() / "restored-first");
        fs::remove_all(work() / "restored-second");
    }
}

// Level-0 segments that a forger made to complete a group, each of a part's most
// entries and all of them under one prefix: every one passes the checks of a segment
// on its own, but a merge that gathered them would hold some 3 M entries for one part
// of its output (nearly half a GiB, sorted twice over), on every backup. The check
// names them; the backup passes them over with a Warning for each, merges the rest
// and keeps to its memory threshold.
TEST_F(ForgedIndex, MergeMembersCrowdedUnderOnePrefixArePassedOverWithinTheMemoryThreshold) {
    const std::string first = zv_test::random_bytes(8 << 20, 1);
    zv_test::write_file(work() / "disk.img", first);
    const std::string list = list_of("disk.img");
    ASSERT_EQ(backup(list, "first").status, 0);
    fs::copy_file(work() / "disk.img", work() / "first.img", fs::copy_options::overwrite_existing);
    std::vector<std::string> forged;
    {
        zvfd::LocalStorage store(repository().string());
        zvfd::SegmentCache cache(16 << 20);
        const zvfd::SegmentSpace space(store, zvfd::no_keys(), nullptr, 32, cache);
        std::uint64_t number = 0;
        while (store.exists(space.object(0, number))) ++number;
        ASSERT_LT(number, 8u);
        std::mt19937_64 random(99);
        for (unsigned made = 0; number < zvfd::kSegmentFanout; ++number, ++made) {
            const std::size_t n = made < 6 ? zvfd::kMaxPartEntries : 100;  // the others as runs make them
            zvfd::PackedEntries entries(32);
            entries.reserve(n);
            std::string name(32, '\0'), pack(16, '\x11');
            for (std::size_t i = 0; i < n; ++i) {
                for (auto& c : name) c = static_cast<char>(random());
                if (made < 6) name[0] = static_cast<char>(name[0] & 0x07);
                entries.add(name, pack, 12, 100, 16384, 0);
            }
            entries.sort_unique();
            zvfd::SegmentWriter writer(space, 0, number, 1);  // one part, as a small segment has
            writer.add_part(entries, 0, entries.size());
            ASSERT_TRUE(writer.finish());
            if (made < 6) forged.push_back(space.object(0, number));
        }
    }
    const zv_test::RunResult check =
        box_.shell("/opt/zelvor/bin/zvfd --check -M media1 -T 42 -s /opt/zelvor/var/tasks//task_secret_42 2>&1");
    for (const auto& object : forged)
        EXPECT_NE(check.out.find("Index object passed over: index segment " + object), std::string::npos) << check.out;

    zv_test::write_file(work() / "disk.img", first.substr(0, 4 << 20) + zv_test::random_bytes(4 << 20, 2));
    const zv_test::RunResult run = backup(list, "second", " --memory-threshold 200");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_LT(run.peak_kib, 200 * 1024) << "peak resident memory";
    for (const auto& object : forged) {
        const std::string warning = "zvfd: warning: index segment " + object + " ";
        const std::size_t at = run.out.find(warning);
        EXPECT_NE(at, std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(warning, at + 1), std::string::npos) << "named twice:\n" << run.out;
    }
    const auto level1 = objects_below(repository(), "segments");
    EXPECT_NE(std::find(level1.begin(), level1.end(), segment(1, 0)), level1.end()) << "the rest was not merged";
    expect_restores("second", "disk.img");
    expect_restores("first", "first.img");
}

}  // namespace
