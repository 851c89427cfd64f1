// The archiver against a repository that holds far more than one backup: it still
// finds its own blocks among a million others, keeps to the memory it is given, writes
// its record as it goes without ever leaving a half one listed, and two backups run
// at once store the data they share about once.
#include "archiver_host.h"

#include "support/hold.h"
#include "zvfd/first_piece.h"

#include "zvfd/index_segment.h"
#include "zvfd/storage.h"

#include <boost/filesystem.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <random>
#include <thread>

namespace fs = boost::filesystem;

namespace {

using zv_test::objects_below;

class ArchiverAtScale : public zv_test::ArchiverHost {};

// What a long-used repository holds besides the test's blocks: a level-2 index segment
// of 2^20 blocks of other data, in parts, and the level-0 segments it covers.
void fill_index(const fs::path& repository) {
    zvfd::LocalStorage store(repository.string());
    zvfd::SegmentCache cache(16 << 20);
    const zvfd::SegmentSpace space(store, zvfd::no_keys(), nullptr, 32, cache);
    const std::uint64_t total = std::uint64_t(1) << 20;
    zvfd::SegmentWriter writer(space, 2, 0, total);
    const unsigned bits = writer.part_bits();
    std::mt19937_64 random(5);
    for (std::uint32_t part = 0; part < (1u << bits); ++part) {
        std::vector<zvfd::IndexEntry> entries(total >> bits);
        std::size_t i = 0;
        for (auto& e : entries) {
            e.name.resize(32);
            for (auto& c : e.name) c = static_cast<char>(random());
            e.name[0] = static_cast<char>((static_cast<unsigned char>(e.name[0]) >> bits) | (part << (8 - bits)));
            char pack[40];
            std::snprintf(pack, sizeof pack, "%08x%024zx", part, i++ / 256);
            e.pack = pack;
            e.offset = 12;
            e.stored = e.raw = 16384;
        }
        std::sort(entries.begin(), entries.end(), zvfd::entry_before);
        writer.add_part(entries);
    }
    ASSERT_TRUE(writer.finish());
    for (std::uint64_t n = 0; n < 256; ++n) {
        zvfd::IndexEntry stub;
        stub.name = std::string(31, '\0') + static_cast<char>(n);
        stub.pack = std::string(32, 'a');
        stub.stored = stub.raw = 1;
        ASSERT_TRUE(zvfd::write_segment(space, 0, n, {stub}));
    }
}

TEST_F(ArchiverAtScale, SecondFullBackupAmongAMillionOtherBlocksStoresLittle) {
    fill_index(repository());
    const std::string list = source("disk.img", 32 << 20, 1);
    ASSERT_EQ(backup(list, "full_1").status, 0);
    const std::uint64_t after_first = stored_bytes();
    const zv_test::RunResult second = backup(list, "full_2");
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_LT(stored_bytes() - after_first, (32u << 20) / 100) << "the second full backup stored its data again";
    expect_restores("full_2", "disk.img");
}

// A run killed after parts of its record were stored: no record of that name is
// listed, the check does not see one, and the name is free for the next run.
TEST_F(ArchiverAtScale, StreamedRecordOfAKilledRunIsNeverListed) {
    // Blocks of 512 bytes, so that the record's first part is full early in the run.
    const std::string list = source("disk.img", 160 << 20, 2);
    std::string command = backup_command(list, "cut");
    command.replace(command.find("-b 16384"), 8, "-b 512");
    command.replace(command.find("cd / && "), 8, "cd / && exec ");  // the process killed is the archiver
    const zv_test::RunResult run = box_.shell(
        "(" + command.substr(0, command.size() - 5) + " >/dev/null 2>&1) & pid=$!\n"
        "for i in $(seq 600); do [ -n \"$(find /opt/zelvor/var/repositories/media1/tasks/42/parts -type f 2>/dev/null)\" ] && break; sleep 0.1; done\n"
        "kill -9 $pid; wait $pid; echo status $?\n");
    ASSERT_NE(run.out.find("status 137"), std::string::npos) << "the run was not killed in the middle:\n" << run.out;
    EXPECT_FALSE(objects_below(repository(), "tasks/42/parts").empty());
    EXPECT_TRUE(objects_below(repository(), "tasks/42/records").empty());
    EXPECT_FALSE(fs::exists(meta("cut")));
    const zv_test::RunResult check =
        box_.shell("/opt/zelvor/bin/zvfd --check -M media1 -T 42 -s /opt/zelvor/var/tasks//task_secret_42 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("Record cut"), std::string::npos) << check.out;

    const zv_test::RunResult again = box_.shell(command);  // a run of its own
    ASSERT_EQ(again.status, 0) << again.out;
    expect_restores("cut", "disk.img");
}

TEST_F(ArchiverAtScale, MemoryThresholdIsKeptOrRefusedAtTheStart) {
    const std::string list = source("disk.img", 96 << 20, 3);
    zv_test::RunResult run = backup(list, "small", " --memory-threshold 60");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("--memory-threshold 60 MiB is less than this backup needs"), std::string::npos) << run.out;
    EXPECT_TRUE(objects_below(repository(), "packs").empty());
    EXPECT_FALSE(fs::exists(meta("small")));

    run = backup(list, "kept", " -p 2 --memory-threshold 160");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_LT(run.peak_kib, 160 * 1024) << "peak resident memory";
    expect_restores("kept", "disk.img");
}

// A record of a million blocks (512 MiB in blocks of 512 bytes) is restored and checked
// within a bound that does not grow with it: 256 MiB without a threshold, the one given
// otherwise, under which its blocks are read and planned a window at a time. What comes
// back is byte-exact, a replica over a copy changed in places included, and the last
// progress line says all of it.
TEST_F(ArchiverAtScale, RestoreAndCheckOfAMillionBlocksKeepWithinTheirBound) {
    const std::size_t size = 512u << 20;
    {
        std::string image = zv_test::random_bytes(size, 8);
        // Zeros here and there: blocks that the record leaves out.
        for (std::size_t at = 3u << 20; at < size; at += 64u << 20) std::fill_n(image.begin() + at, 1u << 20, '\0');
        zv_test::write_file(work() / "disk.img", image);
    }
    std::string command = backup_command(list_of("disk.img"), "million");
    command.replace(command.find("-b 16384"), 8, "-b 512");
    const zv_test::RunResult backup = box_.shell(command);
    ASSERT_EQ(backup.status, 0) << backup.out;
    const std::string zvfd = "/opt/zelvor/bin/zvfd -a sha2 -2  -b 512 -R million -M media1 -T 42"
                             " -s /opt/zelvor/var/tasks//task_secret_42";
    const fs::path dir = work() / "restored";
    const std::string same = "cmp " + (work() / "disk.img").string() + " " + (dir / "vda").string() + " && echo same\n";
    auto last_progress = [](const std::string& out) {
        const auto at = out.rfind("Unpacked: ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    const std::string all = "Unpacked: 528482304 of 528482304 bytes (100%)";  // eight MiB of zeros left out

    zv_test::RunResult run = box_.shell(zvfd + " -m " + meta("million") + " -d " + dir.string() + " 2>&1\n" + same);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("same\n"), std::string::npos) << run.out;
    EXPECT_EQ(last_progress(run.out), all) << run.out;
    EXPECT_LT(run.peak_kib, 256 * 1024) << "peak resident memory of the restore with its metadata file";

    fs::remove_all(dir);
    run = box_.shell(zvfd + " --memory-threshold 176 -d " + dir.string() + " 2>&1\n" + same);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("same\n"), std::string::npos) << run.out;
    EXPECT_LT(run.peak_kib, 176 * 1024) << "peak resident memory of the restore from the repository";

    // The copy changed in places, a range of it where the record has zeros included: a
    // replica puts it back as the record has it.
    zv_test::write_file(work() / "noise", zv_test::random_bytes(65536, 9));
    const std::string copy = (dir / "vda").string();
    run = box_.shell("printf 'changed' | dd of=" + copy + " bs=1 seek=1000000 conv=notrunc status=none\n"
                     "dd if=" + (work() / "noise").string() + " of=" + copy + " bs=65536 seek=1072 conv=notrunc status=none\n" +
                     zvfd + " -E -p 2 --memory-threshold 112 -d " + dir.string() + " 2>&1\n" + same);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("same\n"), std::string::npos) << run.out;
    EXPECT_LT(run.peak_kib, 112 * 1024) << "peak resident memory of the replica";

    run = box_.shell("/opt/zelvor/bin/zvfd --check --read-data --memory-threshold 80 -M media1 -T 42"
                     " -s /opt/zelvor/var/tasks//task_secret_42 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Record million: sound, data read\n"), std::string::npos) << run.out;
    EXPECT_LT(run.peak_kib, 72 * 1024) << "peak resident memory of the check";
}

// A replica over a disk whose data lies in a million stretches of one block between
// zeros: what the record's blocks cover of the target, a range for each stretch, is
// kept within the threshold given like the rest, and the copy comes back byte-exact.
TEST_F(ArchiverAtScale, ReplicaOverDataScatteredAmongZerosKeepsItsBound) {
    constexpr std::size_t kBlock = 512, kChunk = 64u << 20, kSize = 1u << 30;
    {
        // Every other block holds data, written a chunk at a time.
        std::ofstream out((work() / "disk.img").string(), std::ios::binary);
        std::string chunk(kChunk, '\0');
        for (std::size_t at = 0; at < kSize; at += kChunk) {
            const std::string data = zv_test::random_bytes(kChunk / 2, 20 + at / kChunk);
            std::fill(chunk.begin(), chunk.end(), '\0');
            for (std::size_t n = 0; n < kChunk / (2 * kBlock); ++n)
                std::copy_n(data.begin() + n * kBlock, kBlock, chunk.begin() + 2 * n * kBlock);
            out.write(chunk.data(), chunk.size());
        }
        ASSERT_TRUE(out.good());
    }
    std::string command = backup_command(list_of("disk.img"), "scattered");
    command.replace(command.find("-b 16384"), 8, "-b 512");
    const zv_test::RunResult backup = box_.shell(command);
    ASSERT_EQ(backup.status, 0) << backup.out;

    const fs::path dir = work() / "restored";
    fs::create_directories(dir);
    const std::string copy = (dir / "vda").string();
    zv_test::write_file(work() / "noise", zv_test::random_bytes(1 << 20, 21));
    const zv_test::RunResult run = box_.shell(
        "cp " + (work() / "disk.img").string() + " " + copy + "\n" +
        "dd if=" + (work() / "noise").string() + " of=" + copy + " bs=1M seek=300 conv=notrunc status=none\n" +
        "/opt/zelvor/bin/zvfd -a sha2 -2  -b 512 -R scattered -M media1 -T 42 -s /opt/zelvor/var/tasks//task_secret_42"
        " -E -p 2 --memory-threshold 112 -d " + dir.string() + " 2>&1\n" +
        "cmp " + (work() / "disk.img").string() + " " + copy + " && echo same\n");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("same\n"), std::string::npos) << run.out;
    EXPECT_LT(run.peak_kib, 112 * 1024) << "peak resident memory of the replica";
}

// How often a run fetched each pack of a directory repository: the files below
// "packs/" that it opened (strace's log of its opens, `log`), each once more past the
// page cache (O_DIRECT) not counted.
std::map<std::string, int> pack_fetches(const fs::path& log) {
    std::map<std::string, int> fetches;
    std::ifstream in(log.string());
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("/packs/");
        if (at == std::string::npos || line.find("O_DIRECT") != std::string::npos) continue;
        const auto name = line.rfind('/', line.find('"', at)) + 1;
        ++fetches[line.substr(name, line.find('"', name) - name)];
    }
    return fetches;
}

// An incremental whose changed blocks are spread over the whole disk names its new
// packs in every stretch of its record. Its restore fetches each pack once, whether its
// uses fit the memory at once or (a small threshold) are ordered in scratch files below
// the restore directory, and leaves nothing there but the files it restores; so does a
// replica over a copy changed in places.
TEST_F(ArchiverAtScale, EachPackIsFetchedOnceHoweverItsBlocksAreSpread) {
    const std::size_t size = 96u << 20, block = 512;
    std::string image = zv_test::random_bytes(size, 11);
    zv_test::write_file(work() / "disk.img", image);
    std::string command = backup_command(list_of("disk.img"), "full");
    command.replace(command.find("-b 16384"), 8, "-b 512");
    ASSERT_EQ(box_.shell(command).status, 0);
    const std::string changes = zv_test::random_bytes(size / 8, 12);
    for (std::size_t at = 0, n = 0; at < size; at += 8 * block, ++n)
        std::copy_n(changes.begin() + n * block, block, image.begin() + at);
    zv_test::write_file(work() / "disk.img", image);
    command = backup_command(list_of("disk.img"), "incremental", " -S " + meta("full"));
    command.replace(command.find("-b 16384"), 8, "-b 512");
    const zv_test::RunResult incremental = box_.shell(command);
    ASSERT_EQ(incremental.status, 0) << incremental.out;

    const fs::path log = work() / "opens";
    const std::string zvfd = "strace -f -qq -e trace=open,openat -e signal=none -o " + log.string() +
                             " /opt/zelvor/bin/zvfd -a sha2 -2  -b 512 -R incremental -M media1 -T 42"
                             " -s /opt/zelvor/var/tasks//task_secret_42 -p 1";
    const fs::path dir = work() / "restored";
    const std::string same = "cmp " + (work() / "disk.img").string() + " " + (dir / "vda").string() + " && echo same\n";
    // Scratch files made in the restore directory, unnamed or named and removed at once.
    const auto scratch_files = [&](const fs::path& in_dir) {
        std::ifstream in(log.string());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(in_dir.string()) != std::string::npos &&
                 (line.find("O_TMPFILE") != std::string::npos || line.find(".zvfd-scratch-") != std::string::npos);
        return n;
    };
    for (const char* threshold : {"", " --memory-threshold 100"}) {
        SCOPED_TRACE(threshold);
        fs::remove_all(dir);
        const zv_test::RunResult run = box_.shell(zvfd + threshold + " -d " + dir.string() + " 2>&1\n" + same);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("same\n"), std::string::npos) << run.out;
        const std::map<std::string, int> fetched = pack_fetches(log);
        EXPECT_GE(fetched.size(), 24u);  // the full backup's and the incremental's
        for (const auto& [pack, count] : fetched) EXPECT_EQ(count, 1) << "pack " << pack;
        EXPECT_EQ(scratch_files(dir) > 0, *threshold != '\0') << "the uses were ordered in scratch files";
        EXPECT_EQ(objects_below(dir, ""), std::vector<std::string>{"vda"});
    }

    // A replica over a copy changed in places: the packs of what differs are fetched
    // once to check it before anything is written and once to write it, no more.
    const std::string copy = (dir / "vda").string();
    zv_test::write_file(work() / "noise", zv_test::random_bytes(1 << 20, 13));
    const zv_test::RunResult replica =
        box_.shell("dd if=" + (work() / "noise").string() + " of=" + copy + " bs=1M seek=40 conv=notrunc status=none\n" +
                   zvfd + " -E --memory-threshold 100 -d " + dir.string() + " 2>&1\n" + same);
    ASSERT_EQ(replica.status, 0) << replica.out;
    EXPECT_NE(replica.out.find("same\n"), std::string::npos) << replica.out;
    const std::map<std::string, int> fetched = pack_fetches(log);
    EXPECT_FALSE(fetched.empty());
    for (const auto& [pack, count] : fetched) EXPECT_EQ(count, 2) << "pack " << pack;
    EXPECT_EQ(objects_below(dir, ""), std::vector<std::string>{"vda"});

    // A restore that fails once its uses are in scratch files (a pack is missing) leaves
    // nothing of them, nor of the file it restored, in the restore directory.
    const std::string missing = fetched.rbegin()->first;
    ASSERT_TRUE(fs::remove(repository() / "packs" / missing.substr(0, 2) / missing));
    const fs::path failed_dir = work() / "failed";
    const zv_test::RunResult failed = box_.shell(zvfd + " --memory-threshold 100 -d " + failed_dir.string() + " 2>&1");
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_NE(failed.out.find(missing), std::string::npos) << failed.out;
    EXPECT_GT(scratch_files(failed_dir), 0);
    EXPECT_EQ(objects_below(failed_dir, ""), std::vector<std::string>{});
}

// A check holds the names of every pack its store lists (16 bytes each): among 400,000
// packs it still keeps to the threshold given.
TEST_F(ArchiverAtScale, CheckAmongManyPacksKeepsItsBound) {
    ASSERT_EQ(backup(source("disk.img", 1 << 20, 14), "small").status, 0);
    // Names in every directory of packs, each a link to an empty file: a listing reads
    // them as packs without a disk's worth of them.
    for (int n = 0; n < 256; ++n) {
        char dir[3];
        std::snprintf(dir, sizeof dir, "%02x", n);
        fs::create_directories(repository() / "packs" / dir);
    }
    std::mt19937_64 random(15);
    for (int n = 0; n < 400000; ++n) {
        char id[33];
        std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                      static_cast<unsigned long long>(random()));
        const fs::path empty = work() / ("empty-" + std::to_string(n / 50000));  // a file system's links per file
        if (n % 50000 == 0) zv_test::write_file(empty, "");
        fs::create_hard_link(empty, repository() / "packs" / std::string(id, 2) / id);
    }
    const zv_test::RunResult run = box_.shell("/opt/zelvor/bin/zvfd --check --read-data -p 1 --memory-threshold 72"
                                              " -M media1 -T 42 -s /opt/zelvor/var/tasks//task_secret_42 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Record small: sound, data read\n"), std::string::npos) << run.out;
    EXPECT_LT(run.peak_kib, 72 * 1024) << "peak resident memory of the check";
}

// A sparse disk whose data lies in many small ranges: each range is a piece of its
// own, and pieces wait for their packs to be stored. The packs still fill up instead
// of being cut short while earlier packs travel, which would multiply the objects
// (and on a store the requests) a backup makes.
TEST_F(ArchiverAtScale, ManySmallDataRangesStillFillTheirPacks) {
    const std::size_t size = std::size_t(1) << 30, range = 64 << 10, every = 1 << 20;
    {
        std::ofstream image((work() / "sparse.img").string(), std::ios::binary);
        const std::string data = zv_test::random_bytes(size / every * range, 6);
        for (std::size_t at = 0, n = 0; at < size; at += every, ++n) {
            image.seekp(static_cast<std::streamoff>(at));
            image.write(data.data() + n * range, static_cast<std::streamsize>(range));
        }
        image.seekp(static_cast<std::streamoff>(size - 1));
        image.put('\0');
        ASSERT_TRUE(image.good());
    }
    const zv_test::RunResult run = backup(list_of("sparse.img"), "sparse_1");
    ASSERT_EQ(run.status, 0) << run.out;
    // 64 MiB of data fill 16 packs of 4 MiB; a few more for the ends of the run.
    EXPECT_LE(objects_below(repository(), "packs").size(), 24u);
    expect_restores("sparse_1", "sparse.img");
}

// Two domains cloned from one image, backed up at the same time: the second to
// reach a block finds it published by the first instead of storing it again. The runs
// begin half an image apart, as two domains' runs mostly do, and go on level with each
// other a quarter of an image at a time: each reaches the other's blocks a step after
// the other stored and published them. (Left to a busy machine, one run may fall so far
// behind that it reaches blocks the other is storing right then, and both store them.)
TEST_F(ArchiverAtScale, BackupsAtOnceStoreTheirSharedDataAboutOnce) {
    box_.install_zvfd(zv_test::ZvfdBuild::WithTestAids);  // its steps hold the runs level
    const std::size_t size = 256 << 20, pieces = size / (4 << 20);
    std::string image = zv_test::random_bytes(size, 4);
    zv_test::write_file(work() / "a.img", image);
    image.replace(0, 8 << 20, zv_test::random_bytes(8 << 20, 5));
    zv_test::write_file(work() / "b.img", image);
    const std::string a = "web_1", b = zvfd_test::name_apart("42/" + a, "42", "db_", pieces);
    const zv_test::Steps steps_a(work() / "steps-a"), steps_b(work() / "steps-b");
    // A run that ended has gone through every step, or failed.
    const auto one_ended = [&] { return fs::exists(work() / "a.status") || fs::exists(work() / "b.status"); };
    bool level = false;
    std::thread together([&] { level = zv_test::go_together({&steps_a, &steps_b}, one_ended); });
    auto in_steps = [&](const zv_test::Steps& steps, const std::string& run, const std::string& image_file,
                        const std::string& name) {
        return "(export ZVFD_TEST_AID=" + steps.aid() + "; " + backup_command(list_of(image_file), name) +
               "; s=$?; echo $s > " + (work() / (run + ".status")).string() + "; exit $s) > " + run + ".out & " + run +
               "=$!\n";
    };
    const zv_test::RunResult run = box_.shell("cd " + work().string() + "\n" + in_steps(steps_a, "a", "a.img", a) +
                                              in_steps(steps_b, "b", "b.img", b) +
                                              "wait $a; echo a $?; wait $b; echo b $?; cat a.out b.out\n");
    together.join();
    EXPECT_TRUE(level) << "the runs did not both reach a step";
    EXPECT_NE(run.out.find("a 0\nb 0\n"), std::string::npos) << run.out;
    // One after the other they store 264 MiB (and the packs' headers, a few bytes each);
    // so do they here. Both storing the shared data would be 520 MiB.
    EXPECT_LT(stored_bytes("packs"), (265u << 20));
    expect_restores(a, "a.img");
    expect_restores(b, "b.img");
}

}  // namespace
