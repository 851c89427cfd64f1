// The index a backup looks its blocks up in: what is published is found, by this run
// and the next; complete groups of segments are merged and the merged one is used
// instead; a damaged merged segment falls back to those it merged; a repository of
// the first format is read once; and opening costs requests by levels, not by the
// number of segments or blocks.
#include "zvfd/segment_index.h"

#include "zvfd/pack.h"

#include "stage_test_support.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <utility>

namespace fs = boost::filesystem;

namespace {

std::vector<zvfd::IndexEntry> batch(std::size_t count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<zvfd::IndexEntry> out(count);
    char pack[40];
    std::snprintf(pack, sizeof pack, "%032x", seed);
    for (auto& e : out) {
        e.name = zvfd_test::random_text(32, static_cast<std::uint32_t>(random()));
        e.pack = pack;
        e.offset = static_cast<std::uint32_t>(random() % 4000000);
        e.stored = e.raw = 16384;
    }
    return out;
}

bool finds(zvfd::SegmentIndex& index, const zvfd::IndexEntry& e) {
    std::vector<zvfd::IndexEntry> found;
    index.find(e.name, found);
    for (const auto& f : found)
        if (f.pack == e.pack && f.offset == e.offset) return true;
    return false;
}

std::size_t objects_of_level(zvfd::Storage& store, unsigned level) {
    std::size_t n = 0;
    for (const auto& name : store.list("segments/"))
        if (name.find("/L" + std::to_string(level) + "/") != std::string::npos && name.find('.') == std::string::npos) ++n;
    return n;
}

class SegmentIndexTest : public ::testing::Test {
protected:
    zv_test::ScratchDir dir_;
    zvfd::LocalStorage store_{(dir_.path() / "repo").string()};
    const zvfd::Keys keys_ = zvfd::no_keys();
};

TEST_F(SegmentIndexTest, PublishedBlocksAreFoundAndCompleteGroupsMerged) {
    std::vector<std::vector<zvfd::IndexEntry>> batches;
    {
        zvfd::SegmentIndex index(store_, keys_, nullptr, 32);
        index.open();
        for (unsigned i = 0; i < 40; ++i) {
            batches.push_back(batch(50, i + 1));
            index.publish(batches.back());
            EXPECT_TRUE(finds(index, batches.back().front())) << "just published, batch " << i;
        }
        index.finish();
        // 40 level-0 segments: two groups of 16 merged, 8 left as they are.
        EXPECT_EQ(index.segments(), 10u);
        EXPECT_EQ(index.entries(), 40u * 50);
    }
    EXPECT_EQ(objects_of_level(store_, 0), 40u);
    EXPECT_EQ(objects_of_level(store_, 1), 2u);
    zvfd::SegmentIndex next(store_, keys_, nullptr, 32);
    next.open();
    EXPECT_EQ(next.segments(), 10u);
    for (const auto& b : batches)
        for (std::size_t i = 0; i < b.size(); i += 7) EXPECT_TRUE(finds(next, b[i]));
    EXPECT_FALSE(finds(next, batch(1, 999).front()));
}

TEST_F(SegmentIndexTest, DamagedMergedSegmentFallsBackToWhatItMerged) {
    std::vector<std::vector<zvfd::IndexEntry>> batches;
    {
        zvfd::SegmentIndex index(store_, keys_, nullptr, 32);
        index.open();
        for (unsigned i = 0; i < 16; ++i) index.publish(batches.emplace_back(batch(20, i + 1)));
        index.finish();
        EXPECT_EQ(index.segments(), 1u);
    }
    std::string merged;
    for (const auto& name : store_.list("segments/"))
        if (name.find("/L1/") != std::string::npos) merged = name;
    ASSERT_FALSE(merged.empty());
    const fs::path path = dir_.path() / "repo" / merged;
    std::string bytes = zv_test::read_file(path);
    bytes[80] ^= 1;  // inside its meta chunk
    zv_test::write_file(path, bytes);
    zvfd::SegmentIndex next(store_, keys_, nullptr, 32);
    next.open();
    EXPECT_EQ(next.segments(), 16u);
    for (const auto& b : batches) EXPECT_TRUE(finds(next, b.back()));
}

// A segment damaged after it was written (a flipped byte in one of its buckets) is
// passed over and named: look-ups find nothing there instead of failing, a check
// names it, and the merge that meets it merges the rest, whose blocks stay found.
TEST_F(SegmentIndexTest, DamagedSegmentIsPassedOverNamedAndLeftOutOfItsMerge) {
    std::vector<std::vector<zvfd::IndexEntry>> batches;
    {
        zvfd::SegmentIndex index(store_, keys_, nullptr, 32);
        index.open();
        for (unsigned i = 0; i + 1 < zvfd::kSegmentFanout; ++i) index.publish(batches.emplace_back(batch(300, i + 1)));
        index.finish();
    }
    zvfd::SegmentCache cache(1 << 20);
    const std::string damaged = zvfd::SegmentSpace(store_, keys_, nullptr, 32, cache).object(0, 3);
    std::string bytes = zv_test::read_file(dir_.path() / "repo" / damaged);
    bytes[bytes.size() - 40] ^= 1;  // in its last bucket
    zv_test::write_file(dir_.path() / "repo" / damaged, bytes);
    auto named = [&](const zvfd::SegmentIndex& index) {
        const auto passed = index.passed_over();
        return passed.size() == 1 && passed[0].object == damaged && zvfd_test::says(passed[0].why, damaged);
    };
    {
        zvfd::SegmentIndex checked(store_, keys_, nullptr, 32);
        checked.check();
        EXPECT_TRUE(named(checked)) << "the check";
    }

    {
        zvfd::SegmentIndex index(store_, keys_, nullptr, 32);
        index.open();
        for (const auto& e : batches[3]) finds(index, e);  // one of them lies in the damaged bucket
        EXPECT_TRUE(named(index)) << "the look-ups";
        index.publish(batches.emplace_back(batch(300, 99)));  // completes the group
        index.finish();
    }
    {
        zvfd::SegmentIndex index(store_, keys_, nullptr, 32);
        index.open();  // and merges the group
        index.finish();
        EXPECT_TRUE(named(index)) << "the merge";
    }
    EXPECT_EQ(objects_of_level(store_, 1), 1u) << "the group was not merged";
    zvfd::SegmentIndex next(store_, keys_, nullptr, 32);
    next.open();
    EXPECT_EQ(next.segments(), 1u);
    for (std::size_t b = 0; b < batches.size(); ++b)
        if (b != 3) {
            EXPECT_TRUE(finds(next, batches[b][b]));
        }
    next.check();
    EXPECT_TRUE(next.passed_over().empty()) << "the merged segment took the damage in";
}

// Two indexes publishing into one store at the same time take different numbers, and
// each finds the other's blocks once it looks again.
TEST_F(SegmentIndexTest, RunsAtOnceTakeTheirOwnNumbersAndSeeEachOther) {
    zvfd::SegmentIndex a(store_, keys_, nullptr, 32), b(store_, keys_, nullptr, 32);
    a.open();
    b.open();
    const auto of_a = batch(30, 1), of_b = batch(30, 2), again = batch(30, 3);
    a.publish(of_a);
    b.publish(of_b);  // number 0 is taken: b takes 1, and learns of a's on the way
    EXPECT_TRUE(finds(b, of_a.front()));
    EXPECT_FALSE(finds(a, of_b.front()));
    a.refresh();
    EXPECT_TRUE(finds(a, of_b.front()));
    EXPECT_EQ(objects_of_level(store_, 0), 2u);
}

// A store that keeps every version written under a name, as an Object Lock bucket
// does: a put under a taken name is refused to its writer but stays behind, a
// version of its own.
class VersionKeepingStorage : public zvfd_test::StorageOver {
public:
    explicit VersionKeepingStorage(zvfd::Storage& inner) : StorageOver(inner, "") {}
    unsigned later_versions = 0;

    bool put_if_absent(const std::string& name, const std::string& data) override {
        if (inner_.exists(name)) {
            ++later_versions;
            return false;
        }
        return inner_.put_if_absent(name, data);
    }
    std::string get_range(const std::string& name, std::uint64_t offset, std::size_t length) override {
        return inner_.get_range(name, offset, length);
    }
    bool exists(const std::string& name) override { return inner_.exists(name); }
};

// Two runs publishing in turn, each before it looked for the other's news: the one
// whose number was taken passes it by, and so does the other at the number after, so
// no number gets a second version. (The loser of a number took the next one blindly,
// which the winner's next publish took too, and so on: on an Object Lock bucket each
// of those stayed as a locked orphan.)
TEST_F(SegmentIndexTest, ATakenNumberIsPassedByWithoutAPut) {
    VersionKeepingStorage versions(store_);
    zvfd::SegmentIndex a(versions, keys_, nullptr, 32), b(versions, keys_, nullptr, 32);
    a.open();
    b.open();
    std::vector<std::vector<zvfd::IndexEntry>> batches;
    for (unsigned i = 0; i < 6; ++i) (i % 2 ? b : a).publish(batches.emplace_back(batch(20, i + 1)));
    EXPECT_EQ(versions.later_versions, 0u);
    EXPECT_EQ(objects_of_level(store_, 0), 6u);
    a.refresh(true);
    b.refresh(true);
    for (const auto& published : batches) {
        EXPECT_TRUE(finds(a, published.front()));
        EXPECT_TRUE(finds(b, published.front()));
    }
}

// Passes everything on to a local store and, right after a level-0 segment is
// stored, runs `after_segment`: where an uploader's refresh may fall, before the run
// that wrote the segment has taken it in.
class SegmentHookStorage : public zvfd_test::StorageOver {
public:
    explicit SegmentHookStorage(zvfd::Storage& inner) : StorageOver(inner, "") {}
    std::function<void()> after_segment;

    bool put_if_absent(const std::string& name, const std::string& data) override {
        const bool stored = inner_.put_if_absent(name, data);
        if (stored && after_segment && name.find("/L0/") != std::string::npos && name.find('.') == std::string::npos)
            after_segment();
        return stored;
    }
    std::string get_range(const std::string& name, std::uint64_t offset, std::size_t length) override {
        if (before_read) before_read(name, offset);
        return inner_.get_range(name, offset, length);
    }
    // Runs before each range read (a segment is opened by reading from offset 0).
    std::function<void(const std::string&, std::uint64_t)> before_read;
    bool exists(const std::string& name) override { return inner_.exists(name); }
};

TEST_F(SegmentIndexTest, ARefreshThatMeetsTheRunsOwnSegmentFindsNoOtherRun) {
    SegmentHookStorage hooked(store_);
    zvfd::SegmentIndex index(hooked, keys_, nullptr, 32);
    index.open();
    hooked.after_segment = [&] { index.refresh(true); };
    const auto first = batch(30, 1), second = batch(30, 2);
    index.publish(first);
    index.publish(second);
    EXPECT_FALSE(index.others_publish()) << "its own segments were taken for another run's";
    EXPECT_TRUE(finds(index, first.front()));
    EXPECT_TRUE(finds(index, second.back()));
    // And they are its own, passed over by a run that holds its blocks itself: else
    // each of its look-ups reads them.
    for (const auto& e : {first.front(), second.back()}) {
        std::vector<zvfd::IndexEntry> out;
        index.find(e.name, out, true);
        EXPECT_TRUE(out.empty()) << "a segment the refresh met was looked at as another run's";
    }
    EXPECT_EQ(objects_of_level(store_, 0), 2u);

    // Another run's segment is still news.
    zvfd::SegmentIndex other(store_, keys_, nullptr, 32);
    other.open();
    other.publish(batch(30, 3));
    index.refresh(true);
    EXPECT_TRUE(index.others_publish());
}

// An uploader looks for other runs' segments before each pack: callers that meet a
// look under way take its news instead of each looking in turn (with 16 uploaders and
// a round trip each, that queue took a large share of a backup's time on a store),
// and still return only once the news is in.
TEST_F(SegmentIndexTest, CallersThatMeetALookUnderWayShareIt) {
    SegmentHookStorage hooked(store_);
    zvfd::SegmentIndex index(hooked, keys_, nullptr, 32);
    index.open();
    zvfd::SegmentIndex other(store_, keys_, nullptr, 32);
    other.open();
    const auto theirs = batch(30, 5);
    other.publish(theirs);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<unsigned> looks{0};
    hooked.before_read = [&](const std::string& name, std::uint64_t offset) {
        if (name.find("/L0/") == std::string::npos || offset != 0 || looks++ != 0) return;
        entered.set_value();
        released.wait();
    };
    auto first = std::async(std::launch::async, [&] { index.refresh(true); });
    entered.get_future().wait();
    constexpr unsigned kCallers = 8;
    std::atomic<unsigned> calling{0};
    std::vector<std::future<bool>> callers;
    for (unsigned i = 0; i < kCallers; ++i)
        callers.push_back(std::async(std::launch::async, [&] {
            ++calling;
            index.refresh(true);
            return finds(index, theirs.front());
        }));
    while (calling < kCallers) std::this_thread::yield();
    const unsigned before_release = looks;
    release.set_value();
    first.get();
    for (auto& c : callers) EXPECT_TRUE(c.get()) << "a caller returned before the news was in";
    EXPECT_EQ(before_release, 1u);
    // The look under way reads segment 0 and then 1; each caller looking in turn
    // would read 1 again.
    EXPECT_LT(looks.load(), 2 + kCallers) << "every caller looked again";
}

TEST_F(SegmentIndexTest, ARunCanPassOverWhatItPublishedItself) {
    zvfd::SegmentIndex index(store_, keys_, nullptr, 32);
    index.open();
    std::vector<std::vector<zvfd::IndexEntry>> batches;
    for (unsigned i = 0; i < zvfd::kSegmentFanout; ++i) {
        batches.push_back(batch(20, 100 + i));
        index.publish(batches.back());
    }
    index.finish();
    ASSERT_EQ(objects_of_level(store_, 1), 1u) << "the run's own segments merged";
    auto found = [&](const zvfd::IndexEntry& e, bool skip_own) {
        std::vector<zvfd::IndexEntry> out;
        index.find(e.name, out, skip_own);
        return !out.empty();
    };
    for (const auto& b : batches) {
        EXPECT_TRUE(found(b.front(), false));
        EXPECT_FALSE(found(b.front(), true)) << "its own (merged) segment was looked at";
    }

    // Another run's segment, and the same run's index opened anew, are not its own.
    zvfd::SegmentIndex other(store_, keys_, nullptr, 32);
    other.open();
    const auto theirs = batch(20, 7);
    other.publish(theirs);
    index.refresh(true);
    EXPECT_TRUE(found(theirs.front(), true));
    zvfd::SegmentIndex later(store_, keys_, nullptr, 32);
    later.open();
    std::vector<zvfd::IndexEntry> out;
    later.find(batches.front().front().name, out, true);
    EXPECT_FALSE(out.empty());
}

// Passes everything on to a local store and, right before the merged segment of a group
// is put, lets `before_merged` write another run's there first.
class MergeRaceStorage : public zvfd_test::StorageOver {
public:
    explicit MergeRaceStorage(zvfd::Storage& inner) : StorageOver(inner, "") {}
    std::function<void()> before_merged;

    bool put_if_absent(const std::string& name, const std::string& data) override {
        if (before_merged && name.find("/L1/") != std::string::npos && name.find('.') == std::string::npos)
            std::exchange(before_merged, nullptr)();
        return inner_.put_if_absent(name, data);
    }
    std::string get_range(const std::string& name, std::uint64_t offset, std::size_t length) override {
        return inner_.get_range(name, offset, length);
    }
    bool exists(const std::string& name) override { return inner_.exists(name); }
};

// Another run merges the group of this run's own segments first, with a block of its
// own packs: that merged segment is not this run's own, and its blocks stay found by
// a run that passes over what it published itself.
TEST_F(SegmentIndexTest, AMergeLostToAnotherRunIsNotTheRunsOwn) {
    MergeRaceStorage racing(store_);
    zvfd::SegmentCache cache(1 << 20);
    const zvfd::SegmentSpace space(store_, keys_, nullptr, 32, cache);
    zvfd::SegmentIndex index(racing, keys_, nullptr, 32);
    index.open();
    std::vector<zvfd::IndexEntry> all;
    for (unsigned i = 0; i < zvfd::kSegmentFanout; ++i) {
        const auto b = batch(20, 200 + i);
        if (i + 1 == zvfd::kSegmentFanout) {
            const auto theirs = batch(20, 300);
            racing.before_merged = [&, theirs] {
                auto merged = all;
                merged.insert(merged.end(), theirs.begin(), theirs.end());
                ASSERT_TRUE(zvfd::write_segment(space, 1, 0, merged));
            };
            index.publish(b);
            index.finish();
            ASSERT_FALSE(racing.before_merged) << "no merge";
            std::vector<zvfd::IndexEntry> out;
            index.find(theirs.front().name, out, true);
            EXPECT_EQ(out.size(), 1u) << "the other run's merged segment was taken for this run's own";
        } else {
            index.publish(b);
        }
        all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_EQ(index.segments(), 1u);
}

// Names that all begin with `zero_bits` zero bits, `count` of them, then as many
// random ones as `spread`: a segment that a forger made, checksums and all.
std::vector<zvfd::IndexEntry> skewed(std::size_t count, std::size_t spread, unsigned seed, unsigned zero_bits) {
    auto entries = batch(count + spread, seed);
    for (std::size_t i = 0; i < count; ++i)
        entries[i].name[0] = static_cast<char>(static_cast<unsigned char>(entries[i].name[0]) >> zero_bits);
    return entries;
}

// A merge counts what each part of its output gathers from its members' fan-outs
// before it reads a bucket. A member whose names crowd under one prefix far beyond
// what names spread by their digests give is passed over and named, by the check as
// well, and the rest merged; a group whose part would gather more than a merge holds
// is left as it is, read by look-ups as before. (A forged member took a merge past a
// GiB, on every backup.)
TEST_F(SegmentIndexTest, AMergeCountsItsPartsBeforeItGathersThem) {
    zvfd::SegmentCache cache(1 << 20);
    const zvfd::SegmentSpace space(store_, keys_, nullptr, 32, cache);
    std::vector<std::vector<zvfd::IndexEntry>> batches;
    for (unsigned i = 0; i + 1 < zvfd::kSegmentFanout; ++i)
        ASSERT_TRUE(zvfd::write_segment(space, 0, i, batches.emplace_back(batch(50, i + 1))));
    // Enough for a merged segment of two parts, all in the first.
    const auto forged_entries = skewed(zvfd::kPartEntries, 0, 99, 1);
    ASSERT_TRUE(zvfd::write_segment(space, 0, zvfd::kSegmentFanout - 1, forged_entries));
    const std::string forged = space.object(0, zvfd::kSegmentFanout - 1);
    auto named = [&](const zvfd::SegmentIndex& index) {
        const auto passed = index.passed_over();
        return passed.size() == 1 && passed[0].object == forged && zvfd_test::says(passed[0].why, forged);
    };
    {
        zvfd::SegmentIndex checked(store_, keys_, nullptr, 32);
        checked.check();
        EXPECT_TRUE(named(checked)) << "the check";
    }
    {
        zvfd::SegmentIndex index(store_, keys_, nullptr, 32);
        index.open();
        index.finish();
        EXPECT_TRUE(named(index)) << "the merge";
        std::vector<zvfd::IndexEntry> out;
        index.find(forged_entries.front().name, out);
        EXPECT_TRUE(out.empty()) << "the forged segment is still in use";
    }
    ASSERT_EQ(objects_of_level(store_, 1), 1u) << "the rest was not merged";
    {
        zvfd::SegmentIndex next(store_, keys_, nullptr, 32);
        next.open();
        EXPECT_EQ(next.segments(), 1u);
        EXPECT_EQ(next.entries(), 15u * 50);
        for (const auto& b : batches) EXPECT_TRUE(finds(next, b.back()));
    }

    // 16 segments whose slices each pass, at a fifth over their share in the first part
    // and short in the second, but together more than a merge holds; beside them the
    // same sizes as runs make them, which merge.
    for (const bool crowded : {true, false}) {
        SCOPED_TRACE(crowded ? "crowded" : "spread");
        zv_test::ScratchDir dir;
        zvfd::LocalStorage store((dir.path() / "repo").string());
        const zvfd::SegmentSpace other(store, keys_, nullptr, 32, cache);
        constexpr std::size_t kEach = 1 << 15;  // two parts' worth in all
        const std::size_t first = crowded ? kEach / 2 + kEach / 10 : 0;
        std::vector<zvfd::IndexEntry> some;
        for (unsigned i = 0; i < zvfd::kSegmentFanout; ++i) {
            auto entries = skewed(first, kEach - first, 400 + i, 1);
            // The rest in the second part, so that the first holds `first` alone.
            for (std::size_t e = first; crowded && e < entries.size(); ++e) entries[e].name[0] |= char(0x80);
            some.push_back(entries[i]);
            ASSERT_TRUE(zvfd::write_segment(other, 0, i, entries));
        }
        zvfd::SegmentIndex index(store, keys_, nullptr, 32);
        index.open();
        index.finish();
        EXPECT_TRUE(index.passed_over().empty());
        EXPECT_EQ(objects_of_level(store, 1), crowded ? 0u : 1u);
        EXPECT_EQ(index.segments(), crowded ? zvfd::kSegmentFanout : 1u);
        for (const auto& e : some) EXPECT_TRUE(finds(index, e));
    }
}

// Index objects of the first format are read once; those that name no pack, or are
// damaged, are passed over and named, and the others read in all the same. (One named
// by 32 characters that are not hex digits stopped the reading for good.)
TEST_F(SegmentIndexTest, FirstFormatIndexesAreReadOnce) {
    std::vector<zvfd::PackEntry> entries;
    for (const auto& e : batch(10, 4)) entries.push_back({e.name, e.offset, e.stored, e.raw, e.flags});
    const std::string id = zvfd::new_pack_id(), not_hex(32, 'g'), damaged = zvfd::new_pack_id();
    for (const auto& object : {id, not_hex, damaged})
        ASSERT_TRUE(store_.put_if_absent(zvfd::index_object_name(object),
                                         zvfd::encode_pack_index(object, entries, keys_, nullptr)));
    std::string bytes = zv_test::read_file(dir_.path() / "repo" / zvfd::index_object_name(damaged));
    bytes[bytes.size() / 2] ^= 1;
    zv_test::write_file(dir_.path() / "repo" / zvfd::index_object_name(damaged), bytes);
    {
        zvfd::SegmentIndex index(store_, keys_, nullptr, 32);
        index.open();
        std::vector<zvfd::IndexEntry> found;
        index.find(entries[3].name, found);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].pack, id);
        EXPECT_EQ(found[0].offset, entries[3].offset);
        std::set<std::string> passed;
        for (const auto& p : index.passed_over()) passed.insert(p.object);
        EXPECT_EQ(passed, (std::set<std::string>{zvfd::index_object_name(not_hex), zvfd::index_object_name(damaged)}));
    }
    // Read once: a later index object of the first format is not taken in again.
    const std::string later = zvfd::new_pack_id();
    ASSERT_TRUE(store_.put_if_absent(zvfd::index_object_name(later), zvfd::encode_pack_index(later, entries, keys_, nullptr)));
    zvfd::SegmentIndex next(store_, keys_, nullptr, 32);
    next.open();
    EXPECT_EQ(next.entries(), entries.size());
}

// What opening costs the store: as many requests for 20 times the segments (and
// their blocks) give or take a few, since it probes for the end and then opens the
// largest merged segments that cover the numbers below it.
TEST_F(SegmentIndexTest, OpeningCostsRequestsByLevelsNotBySize) {
    auto requests_to_open = [&](unsigned published) {
        zvfd::SegmentIndex index(store_, keys_, nullptr, 32);
        index.open();
        for (unsigned i = 0; i < published; ++i) index.publish(batch(8, 1000 + i));
        index.finish();
        zvfd::FaultyStorage counting(store_);
        zvfd::SegmentIndex opened(counting, keys_, nullptr, 32);
        opened.open();
        return std::make_pair(counting.existence_checks() + counting.range_reads() + counting.gets() +
                                  counting.listings(),
                              opened.segments());
    };
    const auto [small, small_segments] = requests_to_open(20);
    const auto [large, large_segments] = requests_to_open(400);  // 420 level-0 segments in all
    EXPECT_LE(large_segments, 3u * 15);
    EXPECT_LT(large, small + 60) << small << " requests for 20 segments, " << large << " for 420";
    EXPECT_LT(large, 100u) << small << " requests for 20 segments, " << large << " for 420";
    (void)small_segments;
}

}  // namespace
