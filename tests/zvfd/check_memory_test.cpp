// What a check holds beside its windows: the packs a store lists, each found where its
// id puts it and nothing else taken for one, and the blocks found sound, whose heap
// stays within what they are counted as, oldest packs forgotten first.
#include "zvfd/check_memory.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <string>

namespace {

TEST(ListedPacks, NamesThePacksWhereTheirIdsPutThem) {
    zv_test::ScratchDir scratch;
    const std::string a(32, 'a'), b = "0123456789abcdef0123456789abcdef", c = "ffffffffffffffffffffffffffffffff";
    for (const std::string& name :
         {"packs/aa/" + a, "packs/01/" + b, "packs/ff/" + c, "packs/01/" + c /* not where its id puts it */,
          "packs/aa/" + std::string(31, 'a') /* too short */, "packs/AA/" + std::string(32, 'A') /* not ours */,
          "packs/aa/" + a + ".old", std::string("tasks/42/secret")})
        zv_test::write_file(scratch.path() / name, "x");
    zvfd::LocalStorage store(scratch.path().string());
    const zvfd::ListedPacks listed = zvfd::ListedPacks::of(store);
    EXPECT_TRUE(listed.has(a));
    EXPECT_TRUE(listed.has(b));
    EXPECT_TRUE(listed.has(c));
    for (const std::string& id : {std::string(31, 'a'), std::string(32, 'A'), std::string(32, 'b'), a + ".old",
                                  std::string("")})
        EXPECT_FALSE(listed.has(id)) << id;
    EXPECT_EQ(listed.bytes(), 3u * 16);
}

// Blocks remembered of many packs of a few blocks each, as a check of records whose
// packs hold few of their blocks remembers them: what the heap holds stays within what
// they are counted as, which stays within the bytes given, and the packs remembered
// first are the ones forgotten.
TEST(SoundBlocks, HeapStaysWithinWhatIsCounted) {
    constexpr std::size_t kBudget = 4u << 20;
    const std::size_t before = mallinfo2().uordblks;
    auto sound = std::make_unique<zvfd::SoundBlocks>(kBudget);
    char id[33];
    for (unsigned n = 0; n < 100000; ++n) {
        std::snprintf(id, sizeof id, "%032x", n);
        std::vector<zvfd::SoundBlocks::Key> keys(1 + n % 3);
        for (auto& key : keys) key.fill(static_cast<char>(n + &key - keys.data()));
        sound->remember(id, keys);
        ASSERT_LE(sound->bytes(), kBudget);
    }
    const std::size_t heap = mallinfo2().uordblks - before;
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(heap, sound->bytes() + sound->bytes() / 4) << sound->packs() << " packs held";
#endif
    std::snprintf(id, sizeof id, "%032x", 99999u);
    EXPECT_NE(sound->of(id), nullptr);
    std::snprintf(id, sizeof id, "%032x", 0u);
    EXPECT_EQ(sound->of(id), nullptr);
}

}  // namespace
