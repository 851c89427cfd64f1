// The lists of damaged packs that checks leave in a repository: a long one is written
// in pieces that readers take, what was found in each pack is noted short, a reader
// takes each list within its cap and holds the packs of all of them however many
// lists name them, up to a cap a real loss does not reach; one it cannot read is
// reported, not guessed at, while the others still count.
#include "zvfd/codec.h"
#include "zvfd/repository.h"

#include "stage_test_support.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

class DamagedPacksTest : public ::testing::Test {
protected:
    // A list as checks before this one wrote them (what they found noted at length),
    // of packs that are not there, about `bytes` long.
    static std::string list_of(std::size_t bytes, std::vector<std::string>* ids = nullptr) {
        zvfd::ByteWriter w;
        std::uint32_t count = 0;
        for (; w.bytes().size() + 300 < bytes; ++count) {
            const std::string id = zvfd::new_pack_id();
            if (ids) ids->push_back(id);
            w.fields(id, std::string(250, 'f'));
        }
        zvfd::ByteWriter list;
        list.u32(count);
        list.raw(w.bytes());
        zvfd::Envelope env;
        env.key_id = std::string(16, '\0');
        env.payload = list.bytes();
        return zvfd::write_envelope("ZVFDDAMG", env);
    }

    zv_test::ScratchDir dir_;
    zvfd::LocalStorage store_{dir_.str()};
    zvfd::Repository repository_{store_, zvfd::no_keys()};
};

TEST_F(DamagedPacksTest, LongListsAreWrittenInPiecesThatReadersTake) {
    std::map<std::string, std::string> packs;
    for (int i = 0; i < 30000; ++i) packs[zvfd::new_pack_id()] = "block at offset " + std::to_string(i) + " is damaged";
    packs[zvfd::new_pack_id()] = std::string(5000, 'w');  // what a check found, at length
    repository_.record_damaged(packs);
    const std::vector<std::string> lists = store_.list("damaged/");
    ASSERT_GT(lists.size(), 1u);
    for (const std::string& list : lists) EXPECT_LE(store_.get(list).size(), zvfd::kMaxDamagedListSize) << list;

    const zvfd::DamagedPacks read = repository_.damaged_packs(true);
    EXPECT_TRUE(read.unreadable.empty()) << read.unreadable_text();
    ASSERT_EQ(read.size(), packs.size());
    for (const auto& [id, found] : packs) {
        EXPECT_TRUE(read.contains(id)) << id;
        EXPECT_EQ(read.finding(id), found.substr(0, zvfd::kMaxDamagedFinding)) << id;
    }
    EXPECT_FALSE(read.contains(zvfd::new_pack_id()));
    // A backup holds the ids alone.
    const zvfd::DamagedPacks ids = repository_.damaged_packs();
    EXPECT_EQ(ids.ids(), read.ids());
    EXPECT_EQ(ids.finding(packs.begin()->first), "");
    EXPECT_LT(ids.bytes(), 2 * packs.size() * 16);
    repository_.record_damaged({});
    repository_.record_damaged({{"not a pack id", "missing"}});
    EXPECT_EQ(store_.list("damaged/").size(), lists.size()) << "nothing found, nothing written";
}

// After a large loss (checks before this one noted some 70,000 packs, at length, in
// lists of 20 MiB together) every list is read: a backup still trusts the packs that
// were not lost, and a check still tells sound records from damaged ones.
TEST_F(DamagedPacksTest, ListsOfALargeLossAreReadWhole) {
    std::vector<std::string> ids;
    const std::size_t each = zvfd::kMaxDamagedListSize - 4096;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(store_.put_if_absent("damaged/1-" + std::to_string(i), list_of(each, &ids)));
    // The same packs noted again by a later check (its list read after the others) count once.
    repository_.record_damaged({{ids.front(), "missing"}, {ids.back(), "missing"}});
    const zvfd::DamagedPacks read = repository_.damaged_packs(true);
    EXPECT_TRUE(read.unreadable.empty()) << read.unreadable_text();
    EXPECT_EQ(read.size(), ids.size());
    for (const std::string& id : {ids.front(), ids[ids.size() / 2], ids.back()}) EXPECT_TRUE(read.contains(id)) << id;
    EXPECT_EQ(read.finding(ids.front()), std::string(zvfd::kMaxDamagedFinding, 'f')) << "the first note counts";
}

TEST_F(DamagedPacksTest, ListsThatCannotBeReadAreReportedAndTheOthersCount) {
    const std::string pack = zvfd::new_pack_id();
    repository_.record_damaged({{pack, "missing"}});
    ASSERT_TRUE(store_.put_if_absent("damaged/a-garbage", "no list at all"));
    ASSERT_TRUE(store_.put_if_absent("damaged/b-too-long", list_of(zvfd::kMaxDamagedListSize + 1000)));
    zvfd::DamagedPacks read = repository_.damaged_packs();
    EXPECT_EQ(read.size(), 1u);
    EXPECT_TRUE(read.contains(pack));
    ASSERT_EQ(read.unreadable.size(), 2u);
    EXPECT_EQ(read.unreadable[0].first, "damaged/a-garbage");
    EXPECT_EQ(read.unreadable[1].first, "damaged/b-too-long");
    EXPECT_NE(read.unreadable_text().find("damaged/a-garbage: "), std::string::npos) << read.unreadable_text();
    EXPECT_NE(read.unreadable_text().find("(and 1 more lists)"), std::string::npos) << read.unreadable_text();

    // Lists that each fit but together name more packs than a reader holds: they are
    // unreadable together.
    store_.remove("damaged/a-garbage");
    store_.remove("damaged/b-too-long");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_.put_if_absent("damaged/c-" + std::to_string(i), list_of(100000, &ids)));
    read = repository_.damaged_packs(false, 2 * ids.size() / 3 + 1);
    ASSERT_EQ(read.unreadable.size(), 1u);
    EXPECT_NE(read.unreadable[0].second.find("name more than " + std::to_string(2 * ids.size() / 3 + 1) + " packs"),
              std::string::npos)
        << read.unreadable[0].second;
    read = repository_.damaged_packs(false, ids.size() + 1);
    EXPECT_TRUE(read.unreadable.empty()) << read.unreadable_text();
}

}  // namespace
