// Which index entries a backup relies on: without a key, only those that the named
// pack's own table confirms, at one read of each pack's end however many entries ask;
// with a key, the store's word that it holds the pack; and none of a pack stored
// before the run when what checks recorded is not known.
#include "zvfd/pack_presence.h"

#include "stage_test_support.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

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
    zvfd::PackPresence recorded(store_, {one.id()}, true);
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
        zvfd::PackPresence presence(store_, {}, true, true, 1);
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

}  // namespace
