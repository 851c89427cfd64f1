// Pack indexes: what one writes another reads back, plain and sealed, and every kind
// of damage or a foreign key is an error rather than a wrong list of blocks. A pack's
// own table: it describes its own blocks, and nothing damaged or made for another
// pack passes for it.
#include "zvfd/codec.h"
#include "zvfd/pack.h"
#include "zvfd/record.h"

#include "key_setups.h"
#include "stage_test_support.h"
#include "support/scratch_dir.h"
#include "zvfd/forged_pack.h"
#include "zvfd/pack_presence.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using zvfd_test::Keyed;

std::vector<zvfd::PackEntry> some_entries() {
    return {
        {zvfd_test::random_text(32, 1), 12, 100, 16384, 1},
        {zvfd_test::random_text(64, 2), 112, 16384, 16384, 0},
        {"", 16496, 0, 0, 0xff},
        {std::string(300, 'n'), 0xffffffffu, 0xfffffff0u, zvfd::kMaxBlockSize, 2},
    };
}

void expect_same(const std::vector<zvfd::PackEntry>& got, const std::vector<zvfd::PackEntry>& want,
                 const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << what << " entry " << i;
        EXPECT_EQ(got[i].offset, want[i].offset) << what << " entry " << i;
        EXPECT_EQ(got[i].stored, want[i].stored) << what << " entry " << i;
        EXPECT_EQ(got[i].raw, want[i].raw) << what << " entry " << i;
        EXPECT_EQ(got[i].flags, want[i].flags) << what << " entry " << i;
    }
}

TEST(PackIndex, RoundTripPlainAndSealed) {
    for (const Keyed& s : zvfd_test::key_setups("index key")) {
        for (const auto& entries : {some_entries(), std::vector<zvfd::PackEntry>{}}) {
            const std::string bytes = zvfd::encode_pack_index("p1", entries, s.keys, s.sealer.get());
            expect_same(zvfd::decode_pack_index(bytes, "p1", s.sealer.get()), entries, s.what);
            EXPECT_EQ(zvfd::pack_index_key_id(bytes, "p1"), s.keys.id) << s.what;
            if (s.sealer && !entries.empty()) {
                EXPECT_EQ(bytes.find(entries[1].name), std::string::npos) << s.what << ": a block name is in clear";
            }
        }
    }
}

TEST(PackIndex, EveryTruncationIsAnError) {
    for (const Keyed& s : zvfd_test::key_setups("index key")) {
        const std::string bytes = zvfd::encode_pack_index("p1", some_entries(), s.keys, s.sealer.get());
        for (std::size_t len = 0; len < bytes.size(); ++len) {
            const std::string message =
                zvfd_test::error_of([&] { zvfd::decode_pack_index(bytes.substr(0, len), "p1", s.sealer.get()); });
            EXPECT_TRUE(zvfd_test::says(message, "index of pack p1")) << s.what << ", cut to " << len;
        }
    }
}

// An index names its pack inside what its checksum and seal cover: the index of one
// pack stored under another's name is refused, not read as that pack's blocks. The
// first layout, without the pack id, is still read.
TEST(PackIndex, IndexUnderAnotherPacksNameIsRefused) {
    for (const Keyed& s : zvfd_test::key_setups("index key")) {
        const std::string bytes = zvfd::encode_pack_index("p1", some_entries(), s.keys, s.sealer.get());
        EXPECT_EQ(zvfd_test::error_of([&] { zvfd::decode_pack_index(bytes, "p2", s.sealer.get()); }),
                  "index of pack p2 describes another pack: it is damaged")
            << s.what;
        zvfd::ByteWriter first;
        first.u32(1);
        first.fields(some_entries()[0].name, some_entries()[0].offset, some_entries()[0].stored,
                     some_entries()[0].raw, some_entries()[0].flags);
        zvfd::Envelope env;
        env.key_id = s.keys.id;
        env.sealed = s.sealer != nullptr;
        env.payload = s.sealer ? s.sealer->seal(first.bytes()) : first.bytes();
        expect_same(zvfd::decode_pack_index(zvfd::write_envelope("ZVFDINDX", env), "p2", s.sealer.get()),
                    {some_entries()[0]}, s.what);
    }
}

// A payload that passes the envelope's checksum but does not hold what it claims.
TEST(PackIndex, PayloadThatDoesNotAddUpIsDamaged) {
    auto entry = [](const std::string& name, std::uint32_t raw = 5) {
        zvfd::ByteWriter w;
        w.text(name);
        w.u32(12);
        w.u32(5);
        w.u32(raw);
        w.u8(0);
        return w.bytes();
    };
    auto count = [](std::uint32_t n) {
        zvfd::ByteWriter w;
        w.u32(n);
        return w.bytes();
    };
    struct Case {
        const char* what;
        std::string payload;
    } cases[] = {
        {"count larger than the bytes", count(2) + entry("one")},
        {"huge count", count(0xffffffffu) + entry("one")},
        {"count with no entries", count(1000)},
        {"name longer than the bytes", count(1) + entry("one").replace(0, 1, "\x50")},
        {"bytes after the entries", count(1) + entry("one") + "x"},
        {"block longer than the largest block size", count(1) + entry("one", zvfd::kMaxBlockSize + 1)},
        {"no count", ""},
    };
    for (const Keyed& s : zvfd_test::key_setups("index key")) {
        for (const Case& c : cases) {
            zvfd::Envelope env;
            env.key_id = s.keys.id;
            env.sealed = s.sealer != nullptr;
            env.payload = s.sealer ? s.sealer->seal(c.payload) : c.payload;
            const std::string bytes = zvfd::write_envelope("ZVFDINDX", env);
            // Not an AuthError either: the seal opened, what it held is wrong.
            EXPECT_EQ(zvfd_test::error_of([&] { zvfd::decode_pack_index(bytes, "p1", s.sealer.get()); }),
                      "index of pack p1 is damaged")
                << s.what << ", " << c.what;
        }
    }
}

// Every byte of the object counts: a flip is caught by the checksum, and one behind a
// recomputed checksum by the seal.
TEST(PackIndex, FlippedBytesAreCaught) {
    for (const Keyed& s : zvfd_test::key_setups("index key")) {
        const std::string bytes = zvfd::encode_pack_index("p1", some_entries(), s.keys, s.sealer.get());
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            std::string changed = bytes;
            changed[at] ^= 0x04;
            EXPECT_THROW(zvfd::decode_pack_index(changed, "p1", s.sealer.get()), zvfd::Error) << s.what << " @" << at;
        }
        if (!s.sealer) continue;
        zvfd::Envelope env = zvfd::read_envelope(bytes, "ZVFDINDX", "index", 2);
        env.payload[env.payload.size() / 2] ^= 0x04;
        EXPECT_THROW(zvfd::decode_pack_index(zvfd::write_envelope("ZVFDINDX", env), "p1", s.sealer.get()),
                     zvfd::AuthError)
            << s.what;
    }
}

TEST(PackIndex, IndexOfAnotherKey) {
    const std::vector<Keyed> mine = zvfd_test::key_setups("index key"), theirs = zvfd_test::key_setups("another key");
    for (const Keyed& writer : theirs) {
        const std::string bytes = zvfd::encode_pack_index("p1", some_entries(), writer.keys, writer.sealer.get());
        for (const Keyed& reader : mine) {
            if (!writer.sealer && !reader.sealer) continue;  // both plain: the same index
            // The key id in clear tells the reader before it tries the seal.
            EXPECT_NE(zvfd::pack_index_key_id(bytes, "p1"), reader.keys.id)
                << writer.what << " read as " << reader.what;
            // Another key of the same cipher fails the seal; sealed read as plain, plain
            // read with a key, or another cipher: refused too, never misread.
            if (writer.sealer && reader.sealer && std::string(writer.what) == reader.what) {
                EXPECT_THROW(zvfd::decode_pack_index(bytes, "p1", reader.sealer.get()), zvfd::AuthError);
            } else {
                EXPECT_THROW(zvfd::decode_pack_index(bytes, "p1", reader.sealer.get()), std::runtime_error)
                    << writer.what << " read as " << reader.what;
            }
        }
    }
}

TEST(Pack, HeaderAndObjectNames) {
    zvfd::PackBuilder pack;
    EXPECT_EQ(pack.id().size(), 32u);
    EXPECT_EQ(pack.id().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(pack.id(), zvfd::PackBuilder().id());
    EXPECT_TRUE(pack.empty());
    EXPECT_EQ(pack.add("a", "12345", 9, 1), 12u);
    EXPECT_EQ(pack.add("b", "678", 3, 0), 17u);
    EXPECT_EQ(pack.bytes().substr(12), "12345678");
    EXPECT_NO_THROW(zvfd::check_pack_header(pack.bytes(), pack.id()));
    for (const std::string& bad : {pack.bytes().substr(0, 11), "ZVFDPACX" + pack.bytes().substr(8), std::string()})
        EXPECT_THROW(zvfd::check_pack_header(bad, pack.id()), zvfd::Error);
    std::string later = pack.bytes();
    later[8] = 2;
    EXPECT_THROW(zvfd::check_pack_header(later, pack.id()), zvfd::Error);
    EXPECT_EQ(zvfd::pack_object_name("0f1e2d"), "packs/0f/0f1e2d");
    EXPECT_EQ(zvfd::index_object_name("0f1e2d"), "index/0f1e2d");
}

// A pack fills the buffer it took for its first block, whatever the lengths of the
// blocks after it: a buffer that moved while it filled was taken again, and a doubled
// one holds twice the memory. Dropping blocks and starting again keep it too, so a
// reused pack costs no new memory.
TEST(Pack, FillsTheBufferItTookForItsSize) {
    constexpr std::size_t kSealedAt = 4u << 20;
    const std::vector<std::pair<const char*, std::vector<std::size_t>>> cases = {
        {"blocks of 16 KiB", {16384}},
        {"compressed blocks of many lengths", {16384, 100, 9000, 16384 + 40, 1, 12000}},
        {"a short first block, then long ones", {10, 16384 + 40}},
        {"blocks of 60 KiB", {60 << 10}},
    };
    for (const auto& [what, lengths] : cases) {
        SCOPED_TRACE(what);
        zvfd::PackBuilder pack(kSealedAt);
        const std::string data = zvfd_test::random_text(64 << 10, 7);
        const char* buffer = nullptr;
        for (int round = 0; round < 2; ++round) {
            std::vector<std::string> added;
            for (std::size_t i = 0; pack.size() < kSealedAt; ++i) {
                const std::size_t length = lengths[i % lengths.size()];
                added.push_back(data.substr(i % 64, length));
                pack.add("b" + std::to_string(i), added.back(), static_cast<std::uint32_t>(length), 0);
                if (!buffer) buffer = pack.bytes().data();
                ASSERT_EQ(pack.bytes().data(), buffer) << "block " << i << " moved the pack's buffer";
            }
            EXPECT_LT(pack.bytes().capacity(), kSealedAt + (128u << 10));
            // Every other block dropped: the others move up within the same buffer.
            std::vector<bool> dropped(added.size());
            for (std::size_t i = 0; i < dropped.size(); i += 2) dropped[i] = true;
            pack.drop(dropped);
            ASSERT_EQ(pack.bytes().data(), buffer);
            ASSERT_EQ(pack.entries().size(), added.size() / 2);
            std::size_t at = 12;
            for (std::size_t k = 0; k < pack.entries().size(); ++k) {
                const zvfd::PackEntry& e = pack.entries()[k];
                EXPECT_EQ(e.name, "b" + std::to_string(2 * k + 1));
                EXPECT_EQ(e.offset, at);
                EXPECT_EQ(pack.bytes().substr(e.offset, e.stored), added[2 * k + 1]);
                at += e.stored;
            }
            EXPECT_EQ(pack.size(), at);
            pack.reset();
        }
    }
}

// A pack of blocks of several lengths, with its table, some of its blocks dropped as
// an uploader drops those another run stored meanwhile.
zvfd::PackBuilder tabled_pack(std::size_t blocks) {
    zvfd::PackBuilder pack(4u << 20, true);
    const std::string data = zvfd_test::random_text(20000, 11);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t length = 1 + (i * 7919) % 16384;
        pack.add(zvfd_test::random_text(32, static_cast<std::uint32_t>(100 + i)), data.substr(i % 3000, length),
                 static_cast<std::uint32_t>(length + i % 2), static_cast<std::uint8_t>(i % 2));
    }
    std::vector<bool> dropped(blocks);
    for (std::size_t i = 0; i < blocks; i += 3) dropped[i] = true;
    pack.drop(dropped);
    return pack;
}

TEST(PackTable, NamesItsOwnBlocksWhereTheyLie) {
    zvfd::PackBuilder pack = tabled_pack(40);
    const std::string blocks = pack.bytes();
    const std::size_t size = pack.size();
    pack.finish();
    EXPECT_EQ(pack.bytes().size(), size) << "size() counts the table before it is written";
    EXPECT_EQ(pack.bytes().compare(0, blocks.size(), blocks), 0) << "the blocks stay where they were";
    const auto table = zvfd::pack_table(pack.bytes(), pack.id());
    ASSERT_TRUE(table);
    expect_same(*table, pack.entries(), "table");
    EXPECT_THROW(pack.add("late", "x", 1, 0), zvfd::Error);

    // A pack without a table, however it ends, has none.
    zvfd::PackBuilder plain(0, false);
    plain.add("a", "block", 5, 0);
    plain.finish();
    EXPECT_EQ(plain.bytes().size(), 17u);
    EXPECT_FALSE(zvfd::pack_table(plain.bytes(), plain.id()));
    EXPECT_FALSE(zvfd::pack_table(plain.bytes() + pack.bytes().substr(pack.bytes().size() - 56), plain.id()))
        << "a block that ends like a trailer";
}

TEST(PackTable, NothingDamagedOrMadeForAnotherPackPassesForIt) {
    zvfd::PackBuilder pack = tabled_pack(12);
    pack.finish();
    const std::string bytes = pack.bytes();
    const std::size_t table_at = pack.entries().back().offset + pack.entries().back().stored;
    ASSERT_TRUE(zvfd::pack_table(bytes, pack.id()));
    EXPECT_FALSE(zvfd::pack_table(bytes, zvfd::new_pack_id())) << "the table of another pack";
    for (std::size_t at = table_at; at < bytes.size(); ++at) {
        std::string flipped = bytes;
        flipped[at] = static_cast<char>(~flipped[at]);
        EXPECT_FALSE(zvfd::pack_table(flipped, pack.id())) << "byte " << at << " flipped";
    }
    for (std::size_t cut = 1; cut < bytes.size() - table_at; ++cut)
        EXPECT_FALSE(zvfd::pack_table(bytes.substr(0, bytes.size() - cut), pack.id())) << cut << " bytes cut";

    // A trailer that declares more than a pack can hold is refused before a reader
    // takes memory for the table it declares.
    std::string huge = bytes;
    for (int i = 12; i < 16; ++i) huge[huge.size() - 56 + i] = '\xff';  // the table length
    EXPECT_FALSE(zvfd::read_pack_trailer(huge));
    EXPECT_FALSE(zvfd::read_pack_trailer(std::string_view(bytes).substr(bytes.size() - 55)));
    EXPECT_TRUE(zvfd::read_pack_trailer(std::string_view(bytes).substr(bytes.size() - 56)));
}

// Tables whose digest matches (anyone can make one for an id of their choice) but that
// declare what no pack the archiver writes holds: more lines than blocks of a byte fit
// before the table, a table longer than a full pack's, a block of no bytes. None is
// taken, and the first two are refused from the trailer alone, before their lines are
// read.
TEST(PackTable, NoTableDeclaresMoreThanAGenuinePackHolds) {
    const std::string id = zvfd::new_pack_id();
    auto lines = [](std::size_t count, std::uint32_t stored) {
        zvfd_test::TableBytes table;
        for (std::size_t i = 0; i < count; ++i)
            zvfd_test::add_line(table, {zvfd_test::random_text(32, static_cast<std::uint32_t>(i)), stored, 100, 0});
        return table;
    };
    const std::string sound = zvfd_test::pack_with_table(id, std::string(30, 'b'), lines(10, 3));
    ASSERT_TRUE(zvfd::read_pack_trailer(sound));
    ASSERT_TRUE(zvfd::pack_table(sound, id));
    // The longest table a genuine pack has, of blocks stored in a byte each.
    const std::size_t most = zvfd::kMaxPackTableLength / (1 + 32 + 9);
    const std::string longest = zvfd_test::pack_with_table(id, std::string(most, 'b'), lines(most, 1));
    ASSERT_TRUE(zvfd::read_pack_trailer(longest));
    ASSERT_TRUE(zvfd::pack_table(longest, id));

    const std::pair<const char*, std::string> refused[] = {
        {"more lines than blocks fit before it", zvfd_test::pack_with_table(id, std::string(9, 'b'), lines(10, 1))},
        {"longer than a full pack's", zvfd_test::pack_with_table(id, std::string(most + 1, 'b'), lines(most + 1, 1))},
    };
    for (const auto& [what, bytes] : refused) {
        EXPECT_FALSE(zvfd::read_pack_trailer(bytes)) << what;
        EXPECT_FALSE(zvfd::pack_table(bytes, id)) << what;
    }
    zvfd_test::TableBytes empty_block = lines(9, 3);
    zvfd_test::add_line(empty_block, {zvfd_test::random_text(32, 99), 0, 100, 0});
    const std::string bytes = zvfd_test::pack_with_table(id, std::string(27, 'b'), empty_block);
    EXPECT_FALSE(zvfd::pack_table(bytes, id)) << "a block of no bytes";
}

// A full pack's table is read from its end in one read when the first read covers it,
// and in two when it is longer. A pack without a trailer has no table; one whose
// trailer or table does not check has a damaged one, not none.
TEST(PackTable, ReadFromThePacksEnd) {
    zv_test::ScratchDir dir;
    zvfd::LocalStorage local(dir.str());
    zvfd::FaultyStorage store(local);
    zvfd::PackBuilder pack = tabled_pack(300);
    pack.finish();
    ASSERT_TRUE(store.put_if_absent(zvfd::pack_object_name(pack.id()), pack.bytes()));
    // The table and its trailer.
    const std::size_t table_length = pack.bytes().size() - (pack.entries().back().offset + pack.entries().back().stored);
    auto read = [&](const std::string& id, std::size_t first_read, std::vector<zvfd::PackEntry>& lines,
                    std::size_t* length = nullptr) {
        lines.clear();
        return zvfd::read_pack_table(store, id, first_read, [&](const zvfd::PackTableLine& l) {
            lines.push_back({std::string(l.name), l.offset, l.stored, l.raw, l.flags});
        }, length);
    };
    std::vector<zvfd::PackEntry> lines;
    for (const std::size_t first_read : {std::size_t(64) << 10, table_length, table_length - 1, std::size_t(100)}) {
        SCOPED_TRACE(first_read);
        const unsigned before = store.range_reads() + store.gets();
        std::size_t length = 0;
        ASSERT_EQ(read(pack.id(), first_read, lines, &length), zvfd::PackTableEnd::Kind::Table);
        expect_same(lines, pack.entries(), "read");
        EXPECT_EQ(length, table_length);
        EXPECT_EQ(store.range_reads() + store.gets() - before, first_read >= table_length ? 1u : 2u);
    }
    zvfd::PackBuilder old(4u << 20, false);
    old.add(zvfd_test::random_text(32, 1), "a block of a pack without a table", 33, 0);
    ASSERT_TRUE(store.put_if_absent(zvfd::pack_object_name(old.id()), old.bytes()));
    EXPECT_EQ(read(old.id(), 64 << 10, lines), zvfd::PackTableEnd::Kind::None);
    EXPECT_THROW(read(zvfd::new_pack_id(), 64 << 10, lines), zvfd::ObjectMissing);

    // Damaged in its trailer, in its table, or cut short.
    for (const std::size_t from_end : {std::size_t(20), std::size_t(50), table_length - 3}) {
        for (const std::size_t first_read : {std::size_t(64) << 10, std::size_t(100)}) {
            SCOPED_TRACE(std::to_string(from_end) + " bytes from the end, first read " + std::to_string(first_read));
            zvfd::PackBuilder damaged = tabled_pack(300);
            damaged.finish();
            std::string bytes = damaged.bytes();
            bytes[bytes.size() - from_end] = static_cast<char>(~bytes[bytes.size() - from_end]);
            ASSERT_TRUE(store.put_if_absent(zvfd::pack_object_name(damaged.id()), bytes));
            EXPECT_EQ(read(damaged.id(), first_read, lines), zvfd::PackTableEnd::Kind::Damaged);
        }
    }
    zvfd::PackBuilder cut = tabled_pack(30);
    cut.finish();
    ASSERT_TRUE(store.put_if_absent(zvfd::pack_object_name(cut.id()), cut.bytes().substr(0, 20) +
                                                                        cut.bytes().substr(cut.bytes().size() - 56)));
    EXPECT_EQ(read(cut.id(), 64 << 10, lines), zvfd::PackTableEnd::Kind::Damaged) << "a table cut out";
}

}  // namespace
