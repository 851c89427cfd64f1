// A record written as it comes: whatever order its pieces come in, the repository's
// record, the metadata file and a reference read from that file hold the same blocks;
// its parts are its own, so a missing, damaged or exchanged part is an error, and a
// record that was never finished is not there at all.
#include "zvfd/record_stream.h"

#include "stage_test_support.h"
#include "support/hold.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace fs = boost::filesystem;

namespace {

// A record of two files of `blocks` blocks each, cut into pieces of 64 blocks.
struct Sample {
    std::vector<zvfd::FileEntry> files;
    std::vector<std::string> pack_of;  // of each block of every file, in file order
};

Sample sample(std::size_t blocks) {
    Sample s;
    std::mt19937_64 random(blocks);
    for (const char* name : {"vda", "sub/vdb"}) {
        zvfd::FileEntry f;
        f.name = name;
        f.mode = 0640;
        f.size = blocks * 4096 + 100;
        f.mtime = 1700000000;
        for (std::size_t i = 0; i < blocks; ++i) {
            zvfd::BlockRef b;
            b.offset = i * 4096;
            b.length = 4096;
            b.name = zvfd_test::random_text(32, static_cast<std::uint32_t>(random()));
            b.pack_offset = static_cast<std::uint32_t>(12 + i * 4096);
            b.stored = static_cast<std::uint32_t>(random() % 4096 + 1);
            b.flags = static_cast<std::uint8_t>(i % 2);
            f.blocks.push_back(b);
            char id[40];
            std::snprintf(id, sizeof id, "%032zx", i / 100 + (f.name == "vda" ? 0 : 5000));
            s.pack_of.push_back(id);
        }
        s.files.push_back(std::move(f));
    }
    return s;
}

// Hands the sample's pieces to the sink in a shuffled order.
void write(zvfd::RecordSink& sink, const Sample& s) {
    std::vector<zvfd::FileEntry> headers = s.files;
    for (auto& f : headers) f.blocks.clear();
    sink.set_files(headers);
    struct Piece {
        std::uint32_t file;
        std::size_t first, count;
    };
    std::vector<Piece> pieces;
    for (std::uint32_t f = 0; f < s.files.size(); ++f)
        for (std::size_t i = 0; i < s.files[f].blocks.size(); i += 64)
            pieces.push_back({f, i, std::min<std::size_t>(64, s.files[f].blocks.size() - i)});
    std::shuffle(pieces.begin(), pieces.end(), std::mt19937(3));
    for (const Piece& p : pieces) {
        const auto& all = s.files[p.file].blocks;
        std::vector<zvfd::BlockRef> blocks(all.begin() + p.first, all.begin() + p.first + p.count);
        const std::size_t base = p.file * s.files[0].blocks.size() + p.first;
        std::vector<std::string> packs(s.pack_of.begin() + base, s.pack_of.begin() + base + p.count);
        const std::uint64_t offset = blocks.front().offset;
        sink.add_piece(p.file, offset, std::move(blocks), packs);
    }
}

void expect_same(const zvfd::Record& got, const Sample& want) {
    ASSERT_EQ(got.files.size(), want.files.size());
    std::size_t k = 0;
    for (std::size_t f = 0; f < want.files.size(); ++f) {
        const auto& a = got.files[f];
        const auto& b = want.files[f];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.mode, b.mode);
        EXPECT_EQ(a.size, b.size);
        ASSERT_EQ(a.blocks.size(), b.blocks.size());
        for (std::size_t i = 0; i < a.blocks.size(); ++i, ++k) {
            EXPECT_EQ(a.blocks[i].offset, b.blocks[i].offset);
            EXPECT_EQ(a.blocks[i].name, b.blocks[i].name);
            EXPECT_EQ(a.blocks[i].pack_offset, b.blocks[i].pack_offset);
            EXPECT_EQ(a.blocks[i].stored, b.blocks[i].stored);
            EXPECT_EQ(a.blocks[i].flags, b.blocks[i].flags);
            EXPECT_EQ(got.packs.at(a.blocks[i].pack), want.pack_of[k]);
        }
    }
}

// Holds every store of a record part until opened.
class PartGate : public zvfd_test::StorageOver {
public:
    explicit PartGate(zvfd::Storage& inner) : StorageOver(inner, "gated ") {}
    bool put_if_absent(const std::string& name, const std::string& data) override {
        if (name.find("/parts/") != std::string::npos) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        }
        return inner_.put_if_absent(name, data);
    }
    // Whether a part's store waits at the gate, after waiting a while for one.
    bool holds_one() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return held_ > 0; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned held_ = 0;
    bool open_ = false;
};

class RecordStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        zv_test::write_file(dir_.path() / "key", "record key");
        keys_ = zvfd::derive_keys("aes-256-gcm", (dir_.path() / "key").string());
    }
    std::string meta(const std::string& name) const { return (dir_.path() / (name + ".meta")).string(); }
    std::vector<std::string> parts() {
        std::vector<std::string> names;
        for (const auto& n : store_.list("tasks/42/parts/")) names.push_back(n);
        return names;
    }

    zv_test::ScratchDir dir_;
    zvfd::LocalStorage store_{(dir_.path() / "repo").string()};
    zvfd::Keys keys_;
};

TEST_F(RecordStreamTest, RepositoryMetadataFileAndReferenceHoldTheSameBlocks) {
    zvfd::Repository repository(store_, keys_);
    // 2 × 40 000 blocks take about 4.5 MiB of stream: more than one part.
    for (const std::size_t blocks : {std::size_t(0), std::size_t(5), std::size_t(40000)}) {
        SCOPED_TRACE(blocks);
        const std::string name = "r" + std::to_string(blocks);
        const Sample s = sample(blocks);
        {
            zvfd::RecordWriter writer(repository, "42", name, meta(name), 32);
            write(writer, s);
            const auto meta_part = writer.seal({{"task", "42"}, {"archive_name", name}});
            ASSERT_TRUE(writer.put_head());
            meta_part->commit_to(meta(name));
        }
        const zvfd::Record stored = repository.get_record("42", name);
        EXPECT_EQ(stored.prop("archive_name"), name);
        expect_same(stored, s);
        expect_same(zvfd::read_meta_file(meta(name)), s);
        EXPECT_NO_THROW(repository.confirm_record("42", name, 0, zvfd::read_meta_payload(meta(name))));

        const auto reference = zvfd::Reference::open(meta(name));
        EXPECT_EQ(reference->identity(), zvfd::read_meta_payload(meta(name)));
        std::vector<zvfd::BlockRef> found;
        std::vector<std::string> packs;
        reference->blocks_in("sub/vdb", 4096 * 100, 4096 * 130 + 1, found, packs);
        ASSERT_EQ(found.size(), blocks > 100 ? 31u : 0u);
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].name, s.files[1].blocks[100 + i].name);
            EXPECT_EQ(packs[i], s.pack_of[blocks + 100 + i]);
        }
        reference->blocks_in("nothing", 0, ~0ull, found, packs);
        EXPECT_TRUE(found.empty());
    }
    EXPECT_GT(parts().size(), 2u);
}

TEST_F(RecordStreamTest, PartsAreTheRecordsOwn) {
    zvfd::Repository repository(store_, keys_);
    for (const char* name : {"one", "two"}) {
        zvfd::RecordWriter writer(repository, "42", name, meta(name), 32);
        write(writer, sample(name[0] == 'o' ? 40000 : 40001));
        const auto meta_part = writer.seal({{"task", "42"}, {"archive_name", name}});
        ASSERT_TRUE(writer.put_head());
        meta_part->commit_to(meta(name));
    }
    const fs::path repo = dir_.path() / "repo";
    ASSERT_EQ(parts().size(), 4u);
    auto part_of = [&](const std::string& name) {
        const std::string run = zvfd::record_parts_of(zvfd::read_meta_payload(meta(name)), name).first;
        return repo / zvfd::record_part_object("42", run, 0);
    };
    const fs::path of_one = part_of("one"), of_two = part_of("two");
    const std::string bytes = zv_test::read_file(of_one);
    const auto error = [&] { return zvfd_test::error_of([&] { repository.get_record("42", "one"); }); };

    zv_test::write_file(of_one, zv_test::read_file(of_two));
    EXPECT_TRUE(zvfd_test::says(error(), "is not the one it names")) << "a part of another record";
    std::string flipped = bytes;
    flipped[flipped.size() / 2] ^= 1;
    zv_test::write_file(of_one, flipped);
    EXPECT_TRUE(zvfd_test::says(error(), "damaged")) << "a flipped byte";
    fs::remove(of_one);
    EXPECT_TRUE(zvfd_test::says(error(), "is missing")) << "a part removed";
    zv_test::write_file(of_one, bytes);
    EXPECT_EQ(error(), "(no error)");
}

// Pieces that overlap (only a damaged writer makes them) are read back as a sort of the
// stream's blocks by offset that keeps blocks of one offset in the stream's order.
TEST_F(RecordStreamTest, OverlappingPiecesComeBackSortedInStreamOrder) {
    zvfd::Repository repository(store_, keys_);
    const Sample s = sample(128);
    const auto& all = s.files[0].blocks;
    zvfd::FileEntry header = s.files[0];
    header.blocks.clear();
    std::vector<zvfd::BlockRef> stream;
    {
        zvfd::RecordWriter writer(repository, "42", "overlap", meta("overlap"), 32);
        writer.set_files({header});
        // The later pieces begin where earlier ones have blocks, or inside them.
        for (const auto& [first, count] : std::vector<std::pair<std::size_t, std::size_t>>{{64, 64}, {0, 64}, {60, 8}, {65, 2}}) {
            std::vector<zvfd::BlockRef> blocks(all.begin() + first, all.begin() + first + count);
            for (auto& b : blocks) b.name[0] = static_cast<char>(stream.size() % 251);  // tells copies apart
            stream.insert(stream.end(), blocks.begin(), blocks.end());
            writer.add_piece(0, blocks.front().offset, blocks, std::vector<std::string>(count, std::string(32, 'a')));
        }
        const auto meta_part = writer.seal({{"task", "42"}, {"archive_name", "overlap"}});
        ASSERT_TRUE(writer.put_head());
        meta_part->commit_to(meta("overlap"));
    }
    std::stable_sort(stream.begin(), stream.end(),
                     [](const zvfd::BlockRef& a, const zvfd::BlockRef& b) { return a.offset < b.offset; });
    for (const zvfd::Record& got : {zvfd::read_meta_file(meta("overlap")), repository.get_record("42", "overlap")}) {
        ASSERT_EQ(got.files.size(), 1u);
        ASSERT_EQ(got.files[0].blocks.size(), stream.size());
        for (std::size_t i = 0; i < stream.size(); ++i) {
            EXPECT_EQ(got.files[0].blocks[i].offset, stream[i].offset) << i;
            EXPECT_EQ(got.files[0].blocks[i].name, stream[i].name) << i;
        }
    }
}

// While a full part is being stored, other threads' pieces go into the next one: the
// threads that hand pieces over are a backup's uploaders and workers, and each of
// them waiting for that store would hold the whole run back.
TEST_F(RecordStreamTest, PiecesGoOnWhileAPartIsStored) {
    PartGate gate(store_);
    zvfd::Repository repository(gate, keys_);
    const Sample s = sample(40000);  // more than one part
    zvfd::RecordWriter writer(repository, "42", "gated", meta("gated"), 32);
    std::thread first([&] { write(writer, s); });
    ASSERT_TRUE(gate.holds_one());
    std::atomic<bool> added{false};
    std::thread second([&] {
        // A copy of the second block, where no piece of the sample begins: the record
        // keeps both.
        writer.add_piece(0, s.files[0].blocks[1].offset, {s.files[0].blocks[1]}, {s.pack_of[1]});
        added = true;
    });
    const bool went_on = zv_test::wait_for([&] { return added.load(); }, std::chrono::seconds(60));
    gate.open();
    first.join();
    second.join();
    EXPECT_TRUE(went_on) << "a piece waited for the store of a part";
    const auto meta_part = writer.seal({{"task", "42"}, {"archive_name", "gated"}});
    ASSERT_TRUE(writer.put_head());
    EXPECT_EQ(repository.get_record("42", "gated").files[0].blocks.size(), s.files[0].blocks.size() + 1);
}

// Whatever the size of its windows, a reader gives every block of the record once, each
// file's in the same order on every pass, from the repository and from the metadata
// file, in either layout; once a pass has read them, it knows what the blocks hold.
TEST_F(RecordStreamTest, ReadersGiveEveryBlockOnceWhateverTheWindow) {
    zvfd::Repository repository(store_, keys_);
    const Sample s = sample(40000);  // more than one part
    {
        zvfd::RecordWriter writer(repository, "42", "streamed", meta("streamed"), 32);
        write(writer, s);
        const auto meta_part = writer.seal({{"task", "42"}, {"archive_name", "streamed"}});
        ASSERT_TRUE(writer.put_head());
        meta_part->commit_to(meta("streamed"));
    }
    // The same record in the first layout, held whole.
    zvfd::Record whole = zvfd::read_meta_file(meta("streamed"));
    whole.props["archive_name"] = "whole";
    ASSERT_TRUE(repository.put_record("42", "whole", whole));
    zvfd::write_meta_file(meta("whole"), whole);
    std::vector<std::uint64_t> bytes(2, 0);
    for (std::size_t f = 0; f < 2; ++f)
        for (const auto& b : s.files[f].blocks) bytes[f] += b.length;

    const struct {
        const char* what;
        std::function<std::unique_ptr<zvfd::RecordReader>()> open;
    } readers[] = {
        {"second layout, repository", [&] { return repository.open_record("42", "streamed"); }},
        {"second layout, metadata file", [&] { return zvfd::open_meta_record(meta("streamed")); }},
        {"first layout, repository", [&] { return repository.open_record("42", "whole"); }},
        {"first layout, metadata file", [&] { return zvfd::open_meta_record(meta("whole")); }},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.what);
        const auto reader = r.open();
        for (std::size_t f = 0; f < 2; ++f) EXPECT_GE(reader->data_bytes(static_cast<std::uint32_t>(f)), bytes[f]);
        std::vector<std::string> first_order;
        for (const std::size_t window : {std::size_t(1), std::size_t(999), std::size_t(1) << 20}) {
            SCOPED_TRACE(window);
            reader->rewind();
            zvfd::Record got = reader->head();
            std::vector<std::string> order;
            zvfd::RecordWindow w;
            while (reader->next(w, window)) {
                EXPECT_LE(w.blocks.size(), window);
                for (const auto& b : w.blocks) {
                    got.files.at(b.file).blocks.emplace_back();
                    w.ref(b, got.files[b.file].blocks.back());
                    order.push_back(got.files[b.file].blocks.back().name);
                }
            }
            EXPECT_FALSE(reader->next(w, window));
            if (first_order.empty()) first_order = order;
            EXPECT_TRUE(order == first_order) << "another order than in the first pass";
            for (std::size_t f = 0; f < 2; ++f) EXPECT_EQ(reader->data_bytes(static_cast<std::uint32_t>(f)), bytes[f]);
            for (auto& f : got.files)
                std::stable_sort(f.blocks.begin(), f.blocks.end(),
                                 [](const zvfd::BlockRef& a, const zvfd::BlockRef& b) { return a.offset < b.offset; });
            expect_same(got, s);
        }
    }
}

// A head whose counts do not add up to what its parts hold, its checksum made to match,
// is damaged before any part is read: a part longer than a part can be, a file with a
// block more or fewer than its pieces hold.
TEST_F(RecordStreamTest, HeadsThatDoNotAddUpAreDamagedBeforeAPartIsRead) {
    zvfd::Repository repository(store_, keys_);
    const Sample s = sample(40000);
    {
        zvfd::RecordWriter writer(repository, "42", "r", meta("r"), 32);
        write(writer, s);
        writer.seal({{"task", "42"}, {"archive_name", "r"}})->commit_to(meta("r"));
    }
    const std::string head = zvfd::read_meta_payload(meta("r"));
    const auto le64 = [](std::uint64_t v) {
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
        return bytes;
    };
    // Replaces the eight bytes that follow `before` in the head.
    const auto edited = [&](const std::string& before, std::uint64_t value) {
        std::string bytes = head;
        const auto at = bytes.find(before);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) bytes.replace(at + before.size(), 8, le64(value));
        return bytes;
    };
    const auto part = zvfd::record_part_sums(head, "r").at(0);
    const std::string file0 = le64(s.files[0].size), file1 = le64(s.files[1].size);
    const struct {
        const char* what;
        std::string head;
    } cases[] = {
        {"a part past the largest", [&] {
             std::string bytes = head;
             bytes.replace(bytes.find(le64(part.first) + part.second), 8, le64(zvfd::kMaxRecordPartSize + 1));
             return bytes;
         }()},
        {"a block more", edited(file0, 40001)},
        {"a block fewer", edited(file1, 39999)},
        {"no block at all", edited(file1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned asked = 0;
        const auto parts = [&](std::uint32_t, std::uint64_t, const std::string&) -> std::string {
            ++asked;
            return {};
        };
        EXPECT_EQ(zvfd_test::error_of([&] { zvfd::read_streamed_record(c.head, parts, 1, "record r"); }),
                  "record r is damaged");
        EXPECT_EQ(asked, 0u);
    }
}

// A writer that never finished leaves parts and no record, and no metadata file.
TEST_F(RecordStreamTest, UnfinishedRecordIsNotThere) {
    zvfd::Repository repository(store_, keys_);
    {
        zvfd::RecordWriter writer(repository, "42", "cut", meta("cut"), 32);
        write(writer, sample(40000));
    }
    EXPECT_FALSE(parts().empty());
    EXPECT_TRUE(repository.list_records("42").empty());
    EXPECT_FALSE(fs::exists(meta("cut")));
    EXPECT_FALSE(fs::exists(meta("cut") + ".part"));
}

}  // namespace
