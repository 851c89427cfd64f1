// Which index entries a backup relies on: without a key, only those that the named
// pack's own table confirms, at one read of each pack's end however many entries ask;
// none of a pack whose table is damaged, larger than a genuine pack's or than the
// budget, or gone since it was read, and such a table is never read again; with a
// key, the store's word that it holds the pack; and none of a pack stored before the
// run when what checks recorded is not known.
#include "zvfd/pack_presence.h"

#include "stage_test_support.h"
#include "support/scratch_dir.h"
#include "zvfd/forged_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

class PackPresenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int p = 0; p < 2; ++p) packs_.push_back(store_pack(true, 10 * p));
        legacy_ = store_pack(false, 50);
    }

    // A pack of a few blocks in the store, with its table or as packs were before.
    zvfd::PackBuilder store_pack(bool table, std::uint32_t seed) {
        zvfd::PackBuilder pack(4u << 20, table);
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::string data = zvfd_test::random_text(1000 + i, seed + i);
            pack.add(zvfd_test::random_text(32, 1000 + seed + i), data, 4000 + i, static_cast<std::uint8_t>(i % 2));
        }
        pack.finish();
        EXPECT_TRUE(local_.put_if_absent(zvfd::pack_object_name(pack.id()), pack.bytes()));
        return pack;
    }
    static zvfd::BlockLocation at(const zvfd::PackBuilder& pack, std::size_t i) {
        const zvfd::PackEntry& e = pack.entries().at(i);
        return {pack.id(), e.offset, e.stored, e.raw, e.flags};
    }
    static const std::string& name(const zvfd::PackBuilder& pack, std::size_t i) { return pack.entries().at(i).name; }
    static std::vector<zvfd::PackId> ids_of(const std::vector<std::string>& ids) {
        std::vector<zvfd::PackId> bytes(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(zvfd::pack_id_bytes(ids[i], bytes[i]));
        std::sort(bytes.begin(), bytes.end());
        return bytes;
    }
    // The pack's bytes in the store, the byte `from_end` bytes before its end inverted.
    void damage(const zvfd::PackBuilder& pack, std::size_t from_end) {
        std::string bytes = pack.bytes();
        bytes[bytes.size() - from_end] = static_cast<char>(~bytes[bytes.size() - from_end]);
        local_.remove(zvfd::pack_object_name(pack.id()));
        ASSERT_TRUE(local_.put_if_absent(zvfd::pack_object_name(pack.id()), bytes));
    }

    zv_test::ScratchDir dir_;
    zvfd::LocalStorage local_{dir_.str()};
    zvfd::FaultyStorage store_{local_};
    std::vector<zvfd::PackBuilder> packs_;
    zvfd::PackBuilder legacy_;
};

TEST_F(PackPresenceTest, EntriesCountOnlyWhereThePacksTableNamesThem) {
    const zvfd::PackBuilder& one = packs_[0];
    const zvfd::PackBuilder& two = packs_[1];
    const std::string missing = zvfd::new_pack_id();
    auto shifted = [&](zvfd::BlockLocation l, int offset, int stored) {
        l.offset += offset;
        l.stored += stored;
        return l;
    };
    auto with = [&](zvfd::BlockLocation l, std::uint32_t raw, std::uint8_t flags) {
        l.raw = raw;
        l.flags = flags;
        return l;
    };
    struct Case {
        const char* what;
        std::string name;
        zvfd::BlockLocation at;
        bool taken;
    } cases[] = {
        {"as the table says", name(one, 1), at(one, 1), true},
        {"in the other pack", name(two, 3), at(two, 3), true},
        {"offset shifted", name(one, 1), shifted(at(one, 1), 1, 0), false},
        {"stored length cut", name(one, 1), shifted(at(one, 1), 0, -1), false},
        {"shifted onto the next block", name(one, 1), at(one, 2), false},
        {"another length of the block", name(one, 1), with(at(one, 1), 17, at(one, 1).flags), false},
        {"other flags", name(one, 1), with(at(one, 1), at(one, 1).raw, 0xfe), false},
        {"a block of another pack", name(two, 0), zvfd::BlockLocation{one.id(), at(two, 0).offset, at(two, 0).stored,
                                                                       at(two, 0).raw, at(two, 0).flags},
         false},
        {"a pack written before tables", "any name", at(legacy_, 0), true},
        {"a missing pack", name(one, 1), zvfd::BlockLocation{missing, at(one, 1).offset, at(one, 1).stored,
                                                              at(one, 1).raw, at(one, 1).flags},
         false},
    };
    zvfd::PackPresence presence(store_, {}, true);
    for (const Case& c : cases) EXPECT_EQ(presence.confirm(c.name, c.at), c.taken) << c.what;
    // And once more, from what the first asks kept.
    for (const Case& c : cases) EXPECT_EQ(presence.confirm(c.name, c.at), c.taken) << c.what << ", again";
    EXPECT_EQ(store_.range_reads(), 4u) << "one read of each pack's end";
    EXPECT_EQ(store_.existence_checks() + store_.gets(), 0u);

    // A pack a check recorded as damaged is no pack to name, whatever its table says.
    zvfd::PackPresence recorded(store_, ids_of({one.id(), zvfd::new_pack_id()}), true);
    EXPECT_FALSE(recorded.confirm(name(one, 1), at(one, 1)));
    EXPECT_TRUE(recorded.confirm(name(two, 1), at(two, 1)));
}

// A sealed index cannot be forged without the key: the store's word that it holds the
// pack suffices, and costs an existence check.
TEST_F(PackPresenceTest, WithAKeyTheStoresWordSuffices) {
    zvfd::PackPresence presence(store_, {}, false);
    zvfd::BlockLocation shifted = at(packs_[0], 1);
    shifted.offset += 1;
    EXPECT_TRUE(presence.confirm(name(packs_[0], 1), shifted));
    EXPECT_TRUE(presence.confirm(name(packs_[0], 2), at(packs_[0], 2)));
    EXPECT_FALSE(presence.confirm("x", {zvfd::new_pack_id(), 12, 1, 1, 0}));
    EXPECT_EQ(store_.existence_checks(), 2u);
    EXPECT_EQ(store_.range_reads() + store_.gets(), 0u);
}

// Unless stored blocks are trusted, only this run's own packs are; and what an index
// says of them is confirmed like any other entry.
TEST_F(PackPresenceTest, TrustsOnlyItsOwnPacksWhenStoredOnesAreNot) {
    zvfd::PackPresence presence(store_, {}, true, false);
    EXPECT_FALSE(presence.confirm(name(packs_[0], 1), at(packs_[0], 1)));
    EXPECT_FALSE(presence.trusted(packs_[0].id()));
    EXPECT_FALSE(presence.confirm("any name", at(legacy_, 0)));
    EXPECT_TRUE(presence.present(packs_[0].id())) << "it is there, it is not trusted";
    presence.add_own(packs_[1].id());
    EXPECT_TRUE(presence.trusted(packs_[1].id()));
    EXPECT_TRUE(presence.confirm(name(packs_[1], 1), at(packs_[1], 1)));
    EXPECT_FALSE(presence.confirm(name(packs_[1], 1), at(packs_[1], 2)));
}

// Past their budget the tables read first are dropped and read again when needed;
// many threads asking about one pack at once cost one read.
TEST_F(PackPresenceTest, TablesAreKeptWithinTheirBudgetAndReadOnce) {
    {
        // Room for the lines of one table at a time.
        zvfd::PackPresence presence(store_, {}, true, true, 4 * 32);
        for (int round = 0; round < 2; ++round)
            for (const zvfd::PackBuilder& pack : packs_) EXPECT_TRUE(presence.confirm(name(pack, 3), at(pack, 3)));
        EXPECT_EQ(store_.range_reads(), 4u) << "each table dropped for the other";
    }
    zvfd::PackPresence presence(store_, {}, true);
    std::vector<std::thread> threads;
    std::vector<int> taken(8, 0);
    for (std::size_t t = 0; t < taken.size(); ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 4; ++i) taken[t] += presence.confirm(name(packs_[0], i), at(packs_[0], i));
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(taken, std::vector<int>(8, 4));
    EXPECT_EQ(store_.range_reads(), 5u);
}

// A pack whose trailer is there but does not check (its table or trailer damaged) is
// no pack of before tables: what an index says of it is not taken, and its end is
// not read again. Nor is what it says of a pack whose table read fine once, dropped
// past the budget, and was damaged or gone when read again.
TEST_F(PackPresenceTest, APackWhoseTableFailsConfirmsNothing) {
    const zvfd::PackBuilder& one = packs_[0];
    const zvfd::PackBuilder& two = packs_[1];
    damage(one, 20);  // in the trailer's digest
    damage(two, 70);  // in the table
    zvfd::PackPresence presence(store_, {}, true);
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(presence.confirm(name(one, 1), at(one, 1)));
        EXPECT_FALSE(presence.confirm(name(two, 2), at(two, 2)));
        EXPECT_TRUE(presence.confirm("any name", at(legacy_, 0)));
    }
    EXPECT_EQ(store_.range_reads(), 3u);

    const zvfd::PackBuilder three = store_pack(true, 30), four = store_pack(true, 40);
    struct Case {
        const char* what;
        std::function<void()> happen;
    } cases[] = {
        {"the pack gone", [&] { local_.remove(zvfd::pack_object_name(three.id())); }},
        {"its trailer damaged", [&] { damage(three, 20); }},
        {"its trailer cut off", [&] {
             local_.remove(zvfd::pack_object_name(three.id()));
             ASSERT_TRUE(local_.put_if_absent(zvfd::pack_object_name(three.id()),
                                              three.bytes().substr(0, three.entries().back().offset +
                                                                          three.entries().back().stored)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        local_.remove(zvfd::pack_object_name(three.id()));
        ASSERT_TRUE(local_.put_if_absent(zvfd::pack_object_name(three.id()), three.bytes()));
        // Room for one table: reading four's drops three's.
        zvfd::PackPresence dropping(store_, {}, true, true, 4 * 32);
        EXPECT_TRUE(dropping.confirm(name(three, 1), at(three, 1)));
        EXPECT_TRUE(dropping.confirm(name(four, 1), at(four, 1)));
        c.happen();
        const unsigned reads = store_.range_reads();
        EXPECT_FALSE(dropping.confirm(name(three, 1), at(three, 1)));
        EXPECT_FALSE(dropping.confirm(name(three, 2), at(three, 2)));
        EXPECT_EQ(store_.range_reads(), reads + 1) << "read again once";
    }
}

// A table whose trailer declares more than a genuine pack holds, or whose lines take
// more than the whole budget, is not read past the trailer: its entries are not taken
// and it is not read again, however often they are asked about.
TEST_F(PackPresenceTest, TablesTooLargeAreNeverRead) {
    const std::string name = zvfd_test::random_text(32, 7);
    auto plant = [&](std::size_t lines, std::size_t filler) {
        zvfd_test::TableBytes table;
        zvfd_test::add_line(table, {name, 1, 100, 0});
        for (std::size_t i = 1; i < lines; ++i) zvfd_test::add_line(table, {std::string(1, 'n'), 1, 1, 0});
        const std::string id = zvfd::new_pack_id();
        EXPECT_TRUE(local_.put_if_absent(zvfd::pack_object_name(id),
                                         zvfd_test::pack_with_table(id, std::string(lines + filler, 'b'), table)));
        return id;
    };
    // More lines than blocks of a byte fit before it (a forged table need not add up
    // for a reader that does not look).
    const std::string crowded = plant(2000, 0);
    std::string bytes = local_.get(zvfd::pack_object_name(crowded));
    local_.remove(zvfd::pack_object_name(crowded));
    ASSERT_TRUE(local_.put_if_absent(zvfd::pack_object_name(crowded), bytes.substr(0, 12) + bytes.substr(12 + 1000)));
    const std::pair<const char*, std::string> cases[] = {
        {"longer than a full pack's", plant((zvfd::kMaxPackTableLength + 1000) / 11, 0)},
        {"lines that take more than the budget", plant(40000, 0)},
        {"more lines than blocks", crowded},
    };
    zvfd::PackPresence presence(store_, {}, true, true, 1u << 20);
    for (const auto& [what, id] : cases) {
        const unsigned reads = store_.range_reads();
        for (int round = 0; round < 3; ++round) EXPECT_FALSE(presence.confirm(name, {id, 12, 1, 100, 0})) << what;
        EXPECT_EQ(store_.range_reads(), reads + 1) << what << ": its end read once, its table never";
    }
    // The same within the budget: its lines are read and the entry taken.
    const std::string fitting = plant(20000, 0);
    EXPECT_TRUE(presence.confirm(name, {fitting, 12, 1, 100, 0}));
}

}  // namespace
