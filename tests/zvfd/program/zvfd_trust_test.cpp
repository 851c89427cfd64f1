// Which blocks a backup may trust: the archiver run with the module's command lines
// against a repository that was damaged, forged or cut short behind its back. Each
// case ends in a record that restores, or in a clear failure; never in exit 0 and a
// record that cannot be restored.
#include "archiver_host.h"
#include "support/hold.h"
#include "zvfd/codec.h"
#include "zvfd/forged_pack.h"
#include "zvfd/index_segment.h"
#include "zvfd/pack.h"
#include "zvfd/record.h"
#include "zvfd/repository.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

using zv_test::objects_below;
using zv_test::random_bytes;

std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

class RepositoryTrust : public zv_test::ArchiverHost {
protected:
    std::string check_command() const {
        return "/opt/zelvor/bin/zvfd --check -M media1 -T 42 -s /opt/zelvor/var/tasks//task_secret_42";
    }
    // Record "misled": record "first" with its second and third blocks' places in their
    // pack swapped, as a backup that took a forged index entry's word wrote it. Returns
    // that pack's id.
    std::string put_misled_record() const {
        zvfd::LocalStorage store(repository().string());
        zvfd::Repository repo(store, zvfd::no_keys());
        zvfd::Record record = repo.get_record("42", "first");
        std::vector<zvfd::BlockRef>& blocks = record.files.at(0).blocks;
        EXPECT_EQ(blocks[1].pack, blocks[2].pack);
        std::swap(blocks[1].pack_offset, blocks[2].pack_offset);
        record.props["archive_name"] = "misled";
        EXPECT_TRUE(repo.put_record("42", "misled", record));
        return record.packs.at(blocks[1].pack);
    }
};

// The blocks of a record as index entries.
std::vector<zvfd::IndexEntry> entries_of(const zvfd::Record& record) {
    std::vector<zvfd::IndexEntry> entries;
    for (const auto& f : record.files)
        for (const auto& b : f.blocks)
            entries.push_back({b.name, record.packs.at(b.pack), b.pack_offset, b.stored, b.length, b.flags});
    return entries;
}

// What anyone who can write to an unencrypted repository can do: a segment of its
// index put under the next free level-0 number, each chunk's checksum made to match.
void put_next_segment(zvfd::Storage& store, std::vector<zvfd::IndexEntry> entries) {
    zvfd::SegmentCache cache(64 << 20);
    const zvfd::SegmentSpace space(store, zvfd::no_keys(), nullptr, 32, cache);
    std::uint64_t next = 0;
    while (store.exists(space.object(0, next))) ++next;
    ASSERT_TRUE(zvfd::write_segment(space, 0, next, std::move(entries)));
}

// Index entries forged with their checksums valid: each names a genuine pack, but not
// where that pack holds the block.
const std::vector<std::pair<const char*, std::function<void(std::vector<zvfd::IndexEntry>&)>>>& forgeries() {
    static const std::vector<std::pair<const char*, std::function<void(std::vector<zvfd::IndexEntry>&)>>> list = {
        {"offsets shifted", [](auto& entries) { for (auto& e : entries) e.offset += 1; }},
        {"stored lengths cut", [](auto& entries) { for (auto& e : entries) e.stored -= 1; }},
        {"names rotated",
         [](auto& entries) {
             const auto genuine = entries;
             for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = genuine[(i + 1) % genuine.size()].name;
         }},
    };
    return list;
}

// A repository of the format before index segments, with one index object per pack:
// the index of one pack stored under another pack's name must not make the next
// full backup take the other pack's bytes for the blocks it names.
TEST_F(RepositoryTrust, IndexUnderAnotherPacksNameDoesNotMisleadAFullBackup) {
    const std::string one = source("one.img", 1 << 20, 1), two = source("two.img", 1 << 20, 2);
    ASSERT_EQ(backup(one, "one_1").status, 0);
    ASSERT_EQ(backup(two, "two_1").status, 0);
    // Back to the earlier format: no segments, an index object for each pack.
    fs::remove_all(repository() / "segments");
    std::map<std::string, std::vector<zvfd::PackEntry>> packs;
    for (const char* name : {"one_1", "two_1"}) {
        const zvfd::Record record = zvfd::read_meta_file(meta(name));
        for (const auto& b : record.files.at(0).blocks)
            packs[record.packs.at(b.pack)].push_back({b.name, b.pack_offset, b.stored, b.length, b.flags});
    }
    ASSERT_EQ(packs.size(), 2u);
    const std::string first = zvfd::read_meta_file(meta("one_1")).packs.at(0);
    const std::string second = packs.begin()->first == first ? packs.rbegin()->first : packs.begin()->first;
    // The index of pack one under the name of pack two's; pack one keeps none.
    zv_test::write_file(repository() / zvfd::index_object_name(second),
                        zvfd::encode_pack_index(first, packs[first], zvfd::no_keys(), nullptr));

    const zv_test::RunResult again = backup(one, "one_2");
    ASSERT_EQ(again.status, 0) << again.out;
    expect_restores("one_2", "one.img");
    expect_restores("two_1", "two.img");
}

// An incremental whose reference names blocks the repository does not hold (or not
// there): the blocks are stored again and the record restores.
TEST_F(RepositoryTrust, ReferenceWithBlocksTheRepositoryLacksIsNotTrusted) {
    const auto changed_disk = [] { return random_bytes(6 << 20, 3).replace(0, 4096, random_bytes(4096, 4)); };
    struct Case {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"the media server's directory removed", [this] { fs::remove_all(repository()); }},
        {"one of its packs removed", [this] { fs::remove(repository() / objects_below(repository(), "packs").back()); }},
        {"a metadata file that differs from the repository's record",
         [this, changed_disk] {
             // It claims that the pack holding the first block also holds the block the
             // next backup will find there: a block this repository has never seen.
             zvfd::Record forged = zvfd::read_meta_file(meta("full"));
             forged.files.at(0).blocks.at(0).name = sha256(changed_disk().substr(0, 16384));
             zvfd::write_meta_file(meta("full"), forged);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repository());
        const std::string list = source("disk.img", 6 << 20, 3);
        ASSERT_EQ(backup(list, "full").status, 0);
        c.damage();
        zv_test::write_file(work() / "disk.img", changed_disk());
        const zv_test::RunResult run = backup(list, "incremental", " -S " + meta("full"));
        ASSERT_EQ(run.status, 0) << run.out;
        expect_restores("incremental", "disk.img");
        fs::remove(meta("incremental"));
    }
}

// A pack removed behind the archiver's back: the next full backup of the same data
// stores those blocks again instead of naming the missing pack.
TEST_F(RepositoryTrust, FullBackupAfterAPackWasRemovedRestores) {
    const std::string list = source("disk.img", 6 << 20, 5);
    ASSERT_EQ(backup(list, "first").status, 0);
    const std::vector<std::string> packs = objects_below(repository(), "packs");
    ASSERT_EQ(packs.size(), 2u);
    fs::remove(repository() / packs.front());
    ASSERT_EQ(backup(list, "second").status, 0);
    expect_restores("second", "disk.img");
    // Only the lost pack's blocks were stored again.
    EXPECT_EQ(objects_below(repository(), "packs").size(), 2u);
    ASSERT_EQ(backup(list, "third").status, 0);
    expect_restores("third", "disk.img");
}

// A flipped byte in a pack is what only reading the data finds: once the check has
// read it, the next full backup stores the damaged pack's blocks again.
TEST_F(RepositoryTrust, FullBackupAfterACheckFoundADamagedPackRestores) {
    const std::string list = source("disk.img", 6 << 20, 6);
    ASSERT_EQ(backup(list, "first").status, 0);
    const std::vector<std::string> packs = objects_below(repository(), "packs");
    ASSERT_EQ(packs.size(), 2u);
    std::string bytes = zv_test::read_file(repository() / packs.front());
    bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
    zv_test::write_file(repository() / packs.front(), bytes);

    const std::string check = "/opt/zelvor/bin/zvfd --check -M media1 -T 42 -s /opt/zelvor/var/tasks//task_secret_42";
    zv_test::RunResult run = box_.shell(check + " --read-data 2>&1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Record first: damaged: "), std::string::npos) << run.out;
    EXPECT_EQ(objects_below(repository(), "damaged").size(), 1u);

    ASSERT_EQ(backup(list, "healed").status, 0);
    expect_restores("healed", "disk.img");
    run = box_.shell(check + " --read-data 2>&1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Record first: damaged: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Record healed: sound, data read\n"), std::string::npos) << run.out;
    // What was recorded once is not recorded again.
    EXPECT_EQ(objects_below(repository(), "damaged").size(), 1u);
}

// A record's bytes copied over another record's name (any task's, with the store's
// access alone): restore and check call it damaged, and never give back the other
// record's data for it.
TEST_F(RepositoryTrust, RecordCopiedOverAnotherNameIsDamaged) {
    const std::string one = source("one.img", 1 << 20, 7), two = source("two.img", 1 << 20, 8);
    ASSERT_EQ(backup(one, "one").status, 0);
    ASSERT_EQ(backup(two, "two").status, 0);
    const fs::path records = repository() / "tasks" / "42" / "records";
    fs::remove(records / "one");
    fs::copy_file(records / "two", records / "one");
    fs::create_directories(repository() / "tasks" / "43" / "records");
    fs::copy_file(records / "two", repository() / "tasks" / "43" / "records" / "two");

    const std::string restore_of = "/opt/zelvor/bin/zvfd -a sha2 -2  -b 16384 -M media1 -s /opt/zelvor/var/tasks//task_secret_42 ";
    struct Case {
        const char* what;
        std::string command;
        std::string says;
    } cases[] = {
        {"its metadata file names it", restore_of + "-R one -T 42 -m " + meta("one"),
         "record one of task 42 in the repository /opt/zelvor/var/repositories/media1 is not the record its "
         "metadata file describes"},
        {"found by its name", restore_of + "-R one -T 42", "record one of task 42 is damaged: it says it is record two of task 42"},
        {"found in another task", restore_of + "-R two -T 43", "record two of task 43 is damaged: it says it is record two of task 42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work() / "restored";
        const zv_test::RunResult run = box_.shell(c.command + " -d " + dir.string() + " 2>&1");
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(dir / "vda"));
    }
    const zv_test::RunResult run =
        box_.shell("/opt/zelvor/bin/zvfd --check -M media1 -T 42 -s /opt/zelvor/var/tasks//task_secret_42 2>&1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Record one: damaged: record one of task 42 is damaged: it says it is record two"),
              std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Record two: sound\n"), std::string::npos) << run.out;
    expect_restores("two", "two.img");
}

// A repository written by the archiver's first format (one index object per pack,
// records and metadata files of the first layout, plain and encrypted) keeps
// restoring, and its blocks count as known to later backups.
TEST_F(RepositoryTrust, FirstFormatRepositoryRestoresAndItsBlocksAreKnown) {
    const fs::path fixture = fs::path(ZV_SOURCE_DIR) / "tests" / "zvfd" / "program" / "first_format";
    install_repository(fixture / "media1");
    for (const char* name : {"plain", "sealed"}) fs::copy_file(fixture / (std::string(name) + ".meta"), meta(name));
    for (const char* file : {"random", "text", "key"}) fs::copy_file(fixture / file, work() / file);
    const std::string sealed = " -C aes-256-gcm -k " + (work() / "key").string();
    for (const auto& [name, extra] : {std::pair<std::string, std::string>{"plain", ""}, {"sealed", sealed}}) {
        const fs::path dir = work() / ("r-" + name);
        const zv_test::RunResult run =
            box_.shell("/opt/zelvor/bin/zvfd -R " + name + " -M media1 -T 42 -s /opt/zelvor/var/tasks//task_secret_42" +
                       " -m " + meta(name) + " -d " + dir.string() + extra + " 2>&1");
        ASSERT_EQ(run.status, 0) << name << "\n" << run.out;
        for (const char* file : {"random", "text"})
            EXPECT_TRUE(zv_test::read_file(dir / file) == zv_test::read_file(work() / file)) << name << " " << file;
    }

    const fs::path list = work() / "first.list";
    zv_test::write_file(list, "ZVFD file list:\n" + (work() / "random").string() + " : random\n" +
                                  (work() / "text").string() + " : text\n");
    const std::vector<std::string> packs = objects_below(repository(), "packs");
    for (const auto& [name, extra] : {std::pair<std::string, std::string>{"again", ""}, {"again_sealed", sealed},
                                      {"incremental", " -S " + meta("plain")}}) {
        const zv_test::RunResult run = backup(list.string(), name, extra);
        ASSERT_EQ(run.status, 0) << name << "\n" << run.out;
        EXPECT_EQ(objects_below(repository(), "packs"), packs) << name << " stored known blocks again";
    }
}

// Entries forged under the next free level-0 number name genuine packs but not where
// they hold the blocks: the next full backup takes the blocks from where the packs'
// own tables say they are, stores none of them again, and its record restores.
TEST_F(RepositoryTrust, ForgedIndexEntriesAreNotTaken) {
    for (const auto& [what, forge] : forgeries()) {
        SCOPED_TRACE(what);
        fs::remove_all(repository());
        const std::string list = source("disk.img", 6 << 20, 20);
        ASSERT_EQ(backup(list, "first").status, 0);
        const std::vector<std::string> packs = objects_below(repository(), "packs");
        std::vector<zvfd::IndexEntry> entries = entries_of(zvfd::read_meta_file(meta("first")));
        forge(entries);
        zvfd::LocalStorage store(repository().string());
        put_next_segment(store, entries);

        const zv_test::RunResult run = backup(list, "again");
        ASSERT_EQ(run.status, 0) << run.out;
        expect_restores("again", "disk.img");
        EXPECT_EQ(objects_below(repository(), "packs"), packs) << "the genuine packs were not trusted";
        fs::remove(meta("first"));
        fs::remove(meta("again"));
    }
}

// A record that took a forged index entry's word (as backups did before they confirmed
// entries) names a block where its genuine pack holds another: reading the data finds
// the record damaged and leaves the pack, which other records rely on, unblamed.
TEST_F(RepositoryTrust, ReadingTheDataBlamesARecordNotTheGenuinePackItMisnames) {
    const std::string list = source("disk.img", 6 << 20, 21);
    ASSERT_EQ(backup(list, "first").status, 0);
    const std::string pack = put_misled_record();

    const zv_test::RunResult run = box_.shell(check_command() + " --read-data 2>&1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Record first: sound, data read\n"), std::string::npos) << run.out;
    // Either of the two swapped blocks is the first one read.
    const std::string blamed = " of vda is not where pack " + pack + " holds that block: the record is damaged\n";
    EXPECT_TRUE(run.out.find("Record misled: damaged: block at offset 16384" + blamed) != std::string::npos ||
                run.out.find("Record misled: damaged: block at offset 32768" + blamed) != std::string::npos)
        << run.out;
    EXPECT_TRUE(objects_below(repository(), "damaged").empty()) << run.out;
    const std::vector<std::string> packs = objects_below(repository(), "packs");
    ASSERT_EQ(backup(list, "again").status, 0);
    EXPECT_EQ(objects_below(repository(), "packs"), packs);
    expect_restores("again", "disk.img");
}

// A pack stored without a table of its blocks (as packs were before they had one)
// cannot tell whether a block that does not match is its damage or the record's: a
// check that reads the data says both, and still calls the records that name its
// blocks where they are sound.
TEST_F(RepositoryTrust, ReadingTheDataOfAPackWithoutATableSaysWhatItCannotTell) {
    const std::string list = source("disk.img", 6 << 20, 32);
    ASSERT_EQ(backup(list, "first").status, 0);
    for (const std::string& object : objects_below(repository(), "packs")) {
        const std::string bytes = zv_test::read_file(repository() / object);
        const auto table = zvfd::pack_table(bytes, object.substr(object.rfind('/') + 1));
        ASSERT_TRUE(table) << object;
        zv_test::write_file(repository() / object, bytes.substr(0, table->back().offset + table->back().stored));
    }
    const std::string pack = put_misled_record();

    const zv_test::RunResult run = box_.shell(check_command() + " --read-data 2>&1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Record first: sound, data read\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" of vda does not match its digest: pack " + pack +
                           " is damaged (or the record names a block where the pack holds none: it was stored "
                           "without a table of its blocks that could tell)\n"),
              std::string::npos)
        << run.out;
    expect_restores("first", "disk.img");
}

// Index entries forged with shifted offsets name genuine packs whose tables were
// damaged since: neither those entries nor the genuine ones are taken, the blocks are
// stored again and the record restores.
TEST_F(RepositoryTrust, EntriesNamingAPackWhoseTableIsDamagedAreNotTaken) {
    const std::string list = source("disk.img", 6 << 20, 33);
    ASSERT_EQ(backup(list, "first").status, 0);
    const std::vector<std::string> packs = objects_below(repository(), "packs");
    std::vector<zvfd::IndexEntry> entries = entries_of(zvfd::read_meta_file(meta("first")));
    for (auto& e : entries) e.offset += 1;
    zvfd::LocalStorage store(repository().string());
    put_next_segment(store, entries);
    for (const std::string& object : packs) {
        std::string bytes = zv_test::read_file(repository() / object);
        bytes[bytes.size() - 20] = static_cast<char>(~bytes[bytes.size() - 20]);  // in the trailer's digest
        zv_test::write_file(repository() / object, bytes);
    }
    const zv_test::RunResult run = backup(list, "again");
    ASSERT_EQ(run.status, 0) << run.out;
    expect_restores("again", "disk.img");
    EXPECT_EQ(objects_below(repository(), "packs").size(), 2 * packs.size()) << "blocks taken from unconfirmed entries";
}

// Packs planted with tables that check in themselves, as long as a pack object may be
// (some 1.7 million lines each) or as long as a genuine pack's may be (more lines than
// the run's budget holds), and index entries naming them for every block of the
// source: a backup within --memory-threshold takes none of those entries, reads none
// of those tables past their trailer, keeps to its memory, and its record restores.
TEST_F(RepositoryTrust, PlantedTablesTakeNoMemoryAndNoBlock) {
    constexpr std::size_t size = 32 << 20, block = 16384, planted = 6;
    const std::string list = source("disk.img", size, 34);
    ASSERT_EQ(backup(source("other.img", 1 << 20, 35), "other").status, 0);
    const std::string data = zv_test::read_file(work() / "disk.img");
    std::vector<zvfd::IndexEntry> entries;
    for (std::size_t p = 0; p < planted; ++p) {
        const std::string id = zvfd::new_pack_id();
        zvfd_test::TableBytes table;
        for (std::size_t b = p; b < size / block; b += planted) {
            const std::string name = sha256(data.substr(b * block, block));
            entries.push_back({name, id, static_cast<std::uint32_t>(12 + table.count), 1, block, 0});
            zvfd_test::add_line(table, {name, 1, block, 0});
        }
        // Lines of one-byte names for blocks of a byte, up to what the pack may take.
        const std::size_t most = p < planted / 2 ? zvfd::kMaxPackObjectSize - 12 - 56 : zvfd::kMaxPackTableLength;
        zvfd::ByteWriter w;
        w.u8(1);
        w.raw("n");
        w.fields(std::uint32_t(1), std::uint32_t(1), std::uint8_t(0));
        const std::size_t count = (most - table.lines.size() - (p < planted / 2 ? table.count : 0)) /
                                  (w.bytes().size() + (p < planted / 2 ? 1 : 0));
        for (std::size_t i = 0; i < count; ++i) table.lines += w.bytes();
        table.count += static_cast<std::uint32_t>(count);
        zv_test::write_file(repository() / zvfd::pack_object_name(id),
                            zvfd_test::pack_with_table(id, std::string(table.count, 'b'), table));
    }
    zvfd::LocalStorage store(repository().string());
    put_next_segment(store, entries);

    const zv_test::RunResult run = backup(list, "planted", " -p 2 --memory-threshold 160");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_LT(run.peak_kib, 160 * 1024) << "peak resident memory";
    expect_restores("planted", "disk.img");
}

// Once reading the data found a pack damaged, a check that does not read the data
// calls the records that name it damaged too.
TEST_F(RepositoryTrust, PlainCheckHonoursWhatAnEarlierCheckRecorded) {
    ASSERT_EQ(backup(source("one.img", 6 << 20, 22), "one").status, 0);
    const std::vector<std::string> packs = objects_below(repository(), "packs");
    ASSERT_EQ(backup(source("two.img", 1 << 20, 23), "two").status, 0);
    std::string bytes = zv_test::read_file(repository() / packs.front());
    bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
    zv_test::write_file(repository() / packs.front(), bytes);
    const std::string pack = packs.front().substr(packs.front().rfind('/') + 1);

    zv_test::RunResult run = box_.shell(check_command() + " --read-data 2>&1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(objects_below(repository(), "damaged").size(), 1u);
    run = box_.shell(check_command() + " 2>&1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Record one: damaged: a check recorded pack " + pack + " as damaged or missing ("),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Record two: sound\n"), std::string::npos) << run.out;
    EXPECT_EQ(objects_below(repository(), "damaged").size(), 1u) << "what was recorded is not recorded again";
}

// A list of damaged packs as checks before this one wrote it (what they found noted at
// length), of `count` packs that are not there.
std::string list_of_packs(std::size_t count) {
    zvfd::ByteWriter w;
    w.u32(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) w.fields(zvfd::new_pack_id(), std::string(200, 'f'));
    zvfd::Envelope env;
    env.key_id = std::string(16, '\0');
    env.payload = w.bytes();
    return zvfd::write_envelope("ZVFDDAMG", env);
}

// A list of damaged packs that cannot be read might have named any pack: a backup
// then trusts no block stored before it (it stores them all again) and says so; it
// does not fail. The check names the list and ends 1.
TEST_F(RepositoryTrust, UnreadableListOfDamagedPacksStopsNoBackup) {
    const std::pair<const char*, std::string> cases[] = {
        {"bytes that are no list", "not a list of damaged packs"},
        {"a list longer than a reader takes", list_of_packs(20000)},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(repository());
        const std::string list = source("disk.img", 6 << 20, 24);
        ASSERT_EQ(backup(list, "first").status, 0);
        const std::size_t packs = objects_below(repository(), "packs").size();
        fs::create_directories(repository() / "damaged");
        zv_test::write_file(repository() / "damaged" / "20250101T000000Z-0123456789ab", bytes);

        const zv_test::RunResult run = backup(list, "second");
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("zvfd: warning: a list of damaged packs cannot be read (damaged/20250101T000000Z-0123456789ab: "),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(objects_below(repository(), "packs").size(), 2 * packs) << "no stored block was trusted";
        expect_restores("second", "disk.img");
        const zv_test::RunResult check = box_.shell(check_command() + " 2>&1");
        EXPECT_EQ(check.status, 1) << check.out;
        EXPECT_NE(check.out.find("List of damaged packs damaged/20250101T000000Z-0123456789ab is unreadable ("),
                  std::string::npos)
            << check.out;
        EXPECT_NE(check.out.find("Record second: sound\n"), std::string::npos) << check.out;
        fs::remove(meta("first"));
        fs::remove(meta("second"));
    }
}

// After a large loss the lists that checks left name some 85,000 packs, 20 MiB of them
// together: every backup after it still takes the blocks of the packs that were not
// lost, and a check still calls the records that need none of the lost ones sound.
TEST_F(RepositoryTrust, ALargeLossRecordedByChecksLeavesTheRestTrusted) {
    const std::string list = source("disk.img", 6 << 20, 30);
    ASSERT_EQ(backup(list, "one").status, 0);
    const std::vector<std::string> packs = objects_below(repository(), "packs");
    fs::create_directories(repository() / "damaged");
    for (int i = 0; i < 6; ++i)
        zv_test::write_file(repository() / "damaged" / ("20250101T000000Z-00000000000" + std::to_string(i)),
                            list_of_packs(14000));

    const zv_test::RunResult run = backup(list, "two");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
    EXPECT_EQ(objects_below(repository(), "packs"), packs) << "blocks of packs that were not lost were stored again";
    const zv_test::RunResult check = box_.shell(check_command() + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("Record one: sound\nRecord two: sound\n"), std::string::npos) << check.out;
}

// A check that runs out of memory while it reads a pack ends with an error and notes
// no pack as damaged: only what the data shows does. The next check finds all sound.
TEST_F(RepositoryTrust, CheckThatRunsOutOfMemoryNotesNoPack) {
    ASSERT_EQ(backup(source("disk.img", 6 << 20, 31), "one").status, 0);
    const zv_test::RunResult run = box_.shell("LD_PRELOAD=" ZV_MALLOC_LIMIT_LIBRARY " ZV_MALLOC_LIMIT=2097152 " +
                                              check_command() + " --read-data 2>&1");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("zvfd: error: std::bad_alloc"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Record one:"), std::string::npos) << run.out;
    EXPECT_TRUE(objects_below(repository(), "damaged").empty()) << run.out;
    const zv_test::RunResult again = box_.shell(check_command() + " --read-data 2>&1");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("Record one: sound, data read\n"), std::string::npos) << again.out;
}

// A check lists the packs before the records: a backup that stores packs and its
// record in between (the check held there by the test aid) leaves a record whose
// packs the listing missed. The check looks at those packs themselves and finds the
// record sound.
TEST_F(RepositoryTrust, CheckBesideABackupCallsNoPackMissing) {
    box_.install_zvfd(zv_test::ZvfdBuild::WithTestAids);
    ASSERT_EQ(backup(source("one.img", 6 << 20, 25), "one").status, 0);
    const zv_test::Steps steps(work() / "check-steps");
    const std::string held = (work() / "check-steps.1.held").string(), out = (work() / "check.out").string();
    const zv_test::RunResult run = box_.shell(
        "(export ZVFD_TEST_AID=" + steps.aid() + "; " + check_command() + " > " + out + " 2>&1; echo check $? >> " +
        out + ") & check=$!\n"
        "for i in $(seq 3000); do [ -e " + held + " ] && break; sleep 0.1; done\n"
        "[ -e " + held + " ] || echo 'the check never reached its step'\n(" +
        backup_command(source("two.img", 6 << 20, 26), "two") + "; echo backup $?)\n"
        "touch " + (work() / "check-steps.1").string() + "\nwait $check\ncat " + out + "\n");
    EXPECT_NE(run.out.find("backup 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Record two: sound\ncheck 0\n"), std::string::npos) << run.out;
    EXPECT_TRUE(objects_below(repository(), "damaged").empty()) << run.out;
}

}  // namespace
