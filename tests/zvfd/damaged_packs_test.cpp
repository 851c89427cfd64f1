// The lists of damaged packs that checks leave in a repository: a long one is written
// in pieces that readers take, a reader takes each within its cap, and one it cannot
// read is reported, not guessed at, while the others still count.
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

    const zvfd::DamagedPacks read = repository_.damaged_packs();
    EXPECT_TRUE(read.unreadable.empty()) << read.unreadable_text();
    ASSERT_EQ(read.packs.size(), packs.size());
    for (const auto& [id, found] : packs)
        EXPECT_EQ(read.packs.at(id), found.substr(0, zvfd::kMaxDamagedFinding)) << id;
    repository_.record_damaged({});
    EXPECT_EQ(store_.list("damaged/").size(), lists.size()) << "nothing found, nothing written";
}

TEST_F(DamagedPacksTest, ListsThatCannotBeReadAreReportedAndTheOthersCount) {
    const std::string pack = zvfd::new_pack_id();
    repository_.record_damaged({{pack, "missing"}});
    // A list as long as a reader takes, of packs that are not there.
    auto list_of = [](std::size_t bytes) {
        zvfd::ByteWriter w;
        std::uint32_t count = 0;
        for (; w.bytes().size() + 300 < bytes; ++count) w.fields(zvfd::new_pack_id(), std::string(250, 'f'));
        zvfd::ByteWriter list;
        list.u32(count);
        list.raw(w.bytes());
        zvfd::Envelope env;
        env.key_id = std::string(16, '\0');
        env.payload = list.bytes();
        return zvfd::write_envelope("ZVFDDAMG", env);
    };
    ASSERT_TRUE(store_.put_if_absent("damaged/a-garbage", "no list at all"));
    ASSERT_TRUE(store_.put_if_absent("damaged/b-too-long", list_of(zvfd::kMaxDamagedListSize + 1000)));
    zvfd::DamagedPacks read = repository_.damaged_packs();
    EXPECT_EQ(read.ids(), std::set<std::string>{pack});
    ASSERT_EQ(read.unreadable.size(), 2u);
    EXPECT_EQ(read.unreadable[0].first, "damaged/a-garbage");
    EXPECT_EQ(read.unreadable[1].first, "damaged/b-too-long");
    EXPECT_NE(read.unreadable_text().find("damaged/a-garbage: "), std::string::npos) << read.unreadable_text();
    EXPECT_NE(read.unreadable_text().find("(and 1 more lists)"), std::string::npos) << read.unreadable_text();

    // Lists that each fit but together pass what readers take: the ones past it count
    // as unreadable.
    store_.remove("damaged/a-garbage");
    store_.remove("damaged/b-too-long");
    const std::size_t each = zvfd::kMaxDamagedListSize - 4096;
    const std::size_t fit = zvfd::kMaxDamagedListsSize / each;
    for (std::size_t i = 0; i <= fit; ++i)
        ASSERT_TRUE(store_.put_if_absent("damaged/c-" + std::to_string(i), list_of(each)));
    read = repository_.damaged_packs();
    ASSERT_EQ(read.unreadable.size(), 1u);
    EXPECT_NE(read.unreadable[0].second.find("together"), std::string::npos) << read.unreadable[0].second;
    EXPECT_TRUE(read.packs.count(pack));
}

}  // namespace
