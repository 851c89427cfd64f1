/*
 * Writes and reads the second layout of a record, in which blocks go out while the backup runs.
 * RecordWriter collects each piece's blocks as a chunk in a part of about 4 MiB, stores each full
 * part in the repository, and also appends it to a local metadata file when one is asked for. On
 * seal it writes the head: properties, run, each part's length and SHA-256, packs, files with
 * their block counts, and the chunk index sorted by file and offset. put_head stores that head
 * last. decode_head checks a head's counts against one another, and assemble_record,
 * StreamedReader and Reference read the parts back whole, a window at a time, or by file and
 * range.
 */
#include "zvfd/record_stream.h"

#include "zvfd/block_name.h"
#include "zvfd/codec.h"
#include "zvfd/pack.h"
#include "zvfd/part_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <numeric>

namespace zvfd {

namespace {

// A part is handed on once its bytes reach this size, so a part can run past 4 MiB by up to one
// piece.
constexpr std::size_t kRecordPart = 4u << 20;
constexpr char kMetaMagic[9] = "ZVFDMETA";
// The last 8 bytes of a second-layout metadata file, right after the u64 offset of its head
// envelope.
constexpr char kMetaEnd[9] = "ZVFDMEND";
constexpr char kPartMagic[9] = "ZVFDRPRT";
// The magic, u32 2 and u32 0 that RecordWriter writes at the start of the metadata file.
constexpr std::size_t kPreamble = 16;
constexpr std::size_t kEnvelopeTail = 32;  // after a head of kEnvelopeHead (codec.h)
// The number of parts Reference::blocks_in keeps in recent_; past this count the oldest one is
// dropped.
constexpr std::size_t kParts = 6;  // parts a reference keeps read

// A block in a chunk is u64 offset, u32 length, the name, u32 pack, u32 pack offset, u32 stored
// and u8 flags: 25 bytes plus the name, so 89 bytes for a 64-byte name.
std::size_t block_bytes(std::size_t name_size) { return 25 + name_size; }

template <class Codec, class C>
void chunk_fields(Codec& c, C& chunk) {
    c.fields(chunk.file, chunk.offset, chunk.end, chunk.blocks, chunk.position);
}

// What decode_head returns. file_blocks holds each file's block count, since the FileEntry blocks
// are left empty here.
struct Head {
    std::map<std::string, std::string> props;
    std::size_t name_size = 0;
    std::string run;
    std::vector<std::pair<std::uint64_t, std::string>> parts;
    std::vector<std::string> packs;
    std::vector<FileEntry> files;
    std::vector<std::uint64_t> file_blocks;
    std::vector<RecordChunk> chunks;
};

// Before each loop, the count is bounded by what the bytes left could hold, so a damaged count
// fails before it allocates or loops for long.
Head decode_head(const std::string& bytes, const std::string& what) {
    ByteReader r(bytes, what);
    Head h;
    h.props = read_props(r);
    h.name_size = r.u8();
    h.run = r.text();
    const std::uint32_t parts = r.u32();
    // A part entry is a u64 length and a 32-byte digest, 40 bytes in all: with 400 bytes left, at
    // most 10 parts can follow.
    if (parts > r.left() / 40) r.damaged();
    std::uint64_t stream = 0;
    for (std::uint32_t n = 0; n < parts; ++n) {
        const std::uint64_t length = r.u64();
        if (length > kMaxRecordPartSize) r.damaged();  // refused before a reader takes its room
        h.parts.emplace_back(length, r.raw(32));
        stream += length;
    }
    const std::uint32_t packs = r.u32();
    if (packs > r.left() / 4) r.damaged();
    for (std::uint32_t n = 0; n < packs; ++n) h.packs.push_back(r.text());
    const std::uint32_t files = r.u32();
    if (files > r.left() / 40) r.damaged();
    for (std::uint32_t n = 0; n < files; ++n) {
        FileEntry f;
        r.fields(f.name, f.mode, f.uid, f.gid, f.mtime, f.size);
        h.file_blocks.push_back(r.u64());
        h.files.push_back(std::move(f));
    }
    const std::uint32_t chunks = r.u32();
    if (chunks > r.left() / 32) r.damaged();
    // The stream is its chunks, each a header of 16 bytes and its blocks: counts that do
    // not add up to the parts' lengths are refused before any is relied on.
    std::uint64_t in_chunks = 0;
    std::vector<std::uint64_t> blocks(files, 0);
    for (std::uint32_t n = 0; n < chunks; ++n) {
        RecordChunk c;
        chunk_fields(r, c);
        // Chunks must be strictly ascending by (file, offset), as seal sorts them and as the
        // binary search in Reference::blocks_in needs, and each position must lie inside the
        // stream.
        if (c.file >= files || c.end < c.offset || c.position >= stream ||
            (n > 0 && std::tie(h.chunks.back().file, h.chunks.back().offset) >= std::tie(c.file, c.offset)))
            r.damaged();
        // Example: with name_size 64, a chunk of 3 blocks takes 16 + 3 × 89 = 283 bytes of the
        // stream.
        in_chunks += 16 + std::uint64_t(c.blocks) * block_bytes(h.name_size);
        blocks[c.file] += c.blocks;
        h.chunks.push_back(c);
    }
    // The chunks must fill the parts exactly and give each file the block count its entry names.
    if (!r.done() || in_chunks != stream || blocks != h.file_blocks) r.damaged();
    return h;
}

// One block of a chunk, checked against what the head says of the record.
void read_block(ByteReader& r, std::size_t name_size, std::size_t packs, std::uint64_t file_size, BlockRef& b) {
    b.offset = r.u64();
    b.length = r.u32();
    b.name = r.raw(name_size);
    r.fields(b.pack, b.pack_offset, b.stored, b.flags);
    // Refused when offset > size or length > size - offset, which avoids the overflowing sum; a
    // length past kMaxBlockSize is refused on its own.
    if (b.pack >= packs || b.offset > file_size || b.length > file_size - b.offset || b.length > kMaxBlockSize)
        r.damaged();
}

// The chunk header at the reader, checked to name a file of the head.
std::pair<std::uint32_t, std::uint32_t> read_chunk_head(ByteReader& r, const Head& h, std::uint64_t& offset) {
    const std::uint32_t file = r.u32();
    offset = r.u64();
    const std::uint32_t count = r.u32();
    // Bounding the count by what the rest of the part could hold stops a chunk from claiming
    // blocks past the part's end.
    if (file >= h.files.size() || count > r.left() / block_bytes(h.name_size)) r.damaged();
    return {file, count};
}

// at moves only after the whole write succeeds, so the caller's running offset always equals the
// bytes written so far; a failure is rethrown naming the metadata file.
void write_file_at(int fd, const std::string& bytes, std::uint64_t& at, const std::string& path) {
    try {
        pwrite_all(fd, bytes.data(), bytes.size(), at);
    } catch (const Error& e) {
        throw Error("cannot write the metadata file " + path + ": " + e.what());
    }
    at += bytes.size();
}

std::string plain_envelope(const char (&magic)[9], std::uint32_t version, std::string payload) {
    Envelope e;
    e.version = version;
    e.key_id = std::string(16, '\0');
    e.payload = std::move(payload);
    return write_envelope(magic, e);
}

}  // namespace

std::string record_part_object(const std::string& task, const std::string& run, std::uint32_t n) {
    return "tasks/" + task + "/parts/" + run + "/" + std::to_string(n);
}

// The first 16 hex characters of a SHA-256 over the record name, so every run of one record name
// shares this prefix.
std::string run_prefix_of(const std::string& name) { return to_hex(sha256("zvfd run of record " + name)).substr(0, 16); }

std::string new_run_id(const std::string& name) { return run_prefix_of(name) + "-" + new_pack_id().substr(0, 16); }

// Without meta_path the writer only stores to the repository. Otherwise it starts the local file
// under path + ".part" and writes the 16-byte preamble, leaving meta_at_ at 16.
RecordWriter::RecordWriter(Repository& repository, std::string task, std::string name, std::string meta_path,
                           std::size_t name_size, unsigned version, std::string run)
    : repository_(repository),
      task_(std::move(task)),
      name_(std::move(name)),
      meta_path_(std::move(meta_path)),
      meta_part_(meta_path_.empty() ? std::string() : meta_path_ + ".part"),
      name_size_(name_size),
      version_(version),
      run_(run.empty() ? new_run_id(name_) : std::move(run)) {
    if (meta_path_.empty()) return;
    meta_part_file_ = std::make_unique<PartFile>(meta_part_);
    ::unlink(meta_part_.c_str());  // left by a run that was killed
    meta_ = create_part_file(AT_FDCWD, meta_part_, meta_part_, O_WRONLY, 0600);
    ByteWriter w;
    w.raw(std::string(kMetaMagic, 8));
    w.u32(2);
    w.u32(0);
    write_file_at(meta_.get(), w.bytes(), meta_at_, meta_path_);
}

// Must come before add_piece, which counts blocks through file_blocks_.at and so throws for a file
// index it does not hold; it also resets every file's count.
void RecordWriter::set_files(std::vector<FileEntry> files) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_blocks_.assign(files.size(), 0);
    files_ = std::move(files);
}

// packs[i] is the pack id of blocks[i]; ids are numbered in the order they are first seen, which
// is the order seal writes packs_. An empty piece adds no chunk.
void RecordWriter::add_piece(std::uint32_t file, std::uint64_t offset, std::vector<BlockRef> blocks,
                             const std::vector<std::string>& packs) {
    if (blocks.empty()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ByteWriter w;
    w.reserve(16 + blocks.size() * block_bytes(name_size_));
    w.u32(file);
    w.u64(offset);
    w.u32(static_cast<std::uint32_t>(blocks.size()));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const BlockRef& b = blocks[i];
        // Names are stored without a length, so every name must have the record's fixed size for a
        // reader to step through the blocks.
        if (b.name.size() != name_size_) throw Error("a block name of another size than the record's");
        auto [it, added] = pack_numbers_.emplace(packs[i], static_cast<std::uint32_t>(packs_.size()));
        if (added) packs_.push_back(packs[i]);
        w.u64(b.offset);
        w.u32(b.length);
        w.raw(b.name);
        w.fields(it->second, b.pack_offset, b.stored, b.flags);
    }
    // The chunk's end is the last block's end, and its position is its byte offset in the whole
    // stream. Example: with stream_ at 4194400 and 1000 bytes pending in part_, the position is
    // 4195400.
    chunks_.push_back({file, offset, blocks.back().offset + blocks.back().length,
                       static_cast<std::uint32_t>(blocks.size()), stream_ + part_.size()});
    file_blocks_.at(file) += blocks.size();
    part_ += w.bytes();
    // Below the part size the chunk only waits in part_.
    if (part_.size() < kRecordPart) return;
    // Stored with the lock let go, so that the pieces of other threads go on meanwhile:
    // the part's place in the record is taken now, and seal() comes only once every
    // piece was added.
    std::string full;
    const std::uint32_t n = take_part_locked(full);
    lock.unlock();
    repository_.put_record_part(task_, record_part_object(task_, run_, n), full);
}

// Runs with mutex_ held. It numbers the part by its place in parts_, writes it to the local file
// as a version-1 part envelope, and records its length and SHA-256 for the head. stream_ then
// grows by the part's size, and the bytes are handed out, leaving part_ empty for the chunks that
// follow.
std::uint32_t RecordWriter::take_part_locked(std::string& part) {
    const std::uint32_t n = static_cast<std::uint32_t>(parts_.size());
    if (meta_.get() >= 0) write_file_at(meta_.get(), plain_envelope(kPartMagic, 1, part_), meta_at_, meta_path_);
    parts_.emplace_back(part_.size(), sha256(part_));
    stream_ += part_.size();
    part.swap(part_);
    part_.clear();
    return n;
}

// Unlike add_piece, this stores the part while the lock is still held; seal uses it for the last
// part.
void RecordWriter::put_part_locked() {
    std::string part;
    const std::uint32_t n = take_part_locked(part);
    repository_.put_record_part(task_, record_part_object(task_, run_, n), part);
}

// Call once every add_piece has returned. It takes the last part, then builds the head from every
// part, pack, file count and chunk gathered so far.
std::unique_ptr<PartFile> RecordWriter::seal(const std::map<std::string, std::string>& props) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!part_.empty()) put_part_locked();
    // Sorted into the (file, offset) order that decode_head requires.
    std::sort(chunks_.begin(), chunks_.end(),
              [](const RecordChunk& a, const RecordChunk& b) { return std::tie(a.file, a.offset) < std::tie(b.file, b.offset); });
    ByteWriter w;
    write_props(w, props);
    w.u8(static_cast<std::uint8_t>(name_size_));
    w.text(run_);
    w.u32(static_cast<std::uint32_t>(parts_.size()));
    for (const auto& [length, sum] : parts_) {
        w.u64(length);
        w.raw(sum);
    }
    w.u32(static_cast<std::uint32_t>(packs_.size()));
    for (const auto& id : packs_) w.text(id);
    w.u32(static_cast<std::uint32_t>(files_.size()));
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const FileEntry& f = files_[i];
        w.fields(f.name, f.mode, f.uid, f.gid, f.mtime, f.size, file_blocks_[i]);
    }
    w.u32(static_cast<std::uint32_t>(chunks_.size()));
    for (RecordChunk& c : chunks_) chunk_fields(w, c);
    // Kept for put_head, which stores these bytes.
    head_ = std::move(w.bytes());
    const std::string& head = head_;
    if (meta_.get() >= 0) {
        // at is where the head envelope starts; the tail stores it so that streamed_meta_head can
        // find the head from the last 16 bytes.
        const std::uint64_t at = meta_at_;
        write_file_at(meta_.get(), plain_envelope(kMetaMagic, 2, head), meta_at_, meta_path_);
        ByteWriter end;
        end.u64(at);
        end.raw(std::string(kMetaEnd, 8));
        write_file_at(meta_.get(), end.bytes(), meta_at_, meta_path_);
        if (::fsync(meta_.get()) != 0) throw_errno("cannot flush " + meta_part_);
        meta_.close(meta_part_);
    }
    // Passes the caller the PartFile for the metadata file's temporary name; it is null when no
    // metadata path was given.
    return std::move(meta_part_file_);
}

// Call after seal, since head_ is set there. It refuses the run if the repository no longer lists
// exactly the parts stored, then stores the head.
bool RecordWriter::put_head() {
    const std::string last = record_part_object(task_, run_, 0);
    // Dropping the trailing "0" from part 0's name gives the run's prefix
    // "tasks/<task>/parts/<run>/".
    if (repository_.storage().list(last.substr(0, last.size() - 1)).size() != parts_.size())
        throw Error("parts of record " + name_ + " of task " + task_ +
                    " were removed while this backup ran, as those a killed run leaves are after a day; the backup failed");
    return repository_.put_record_head(task_, name_, head_, packs_, version_);
}

std::map<std::string, std::string> record_head_props(const std::string& head, const std::string& what) {
    return decode_head(head, what).props;
}

std::pair<std::string, std::uint32_t> record_parts_of(const std::string& head, const std::string& what) {
    const Head h = decode_head(head, what);
    // The run goes into object names, so a run that is not a plain name is treated as damage.
    if (!is_plain_name(h.run)) throw Error(what + " is damaged");
    return {h.run, static_cast<std::uint32_t>(h.parts.size())};
}

std::vector<std::pair<std::uint64_t, std::string>> record_part_sums(const std::string& head, const std::string& what) {
    return decode_head(head, what).parts;
}

// Builds a whole Record from a head and all its parts, given in order. Each part is checked
// against its length and digest, blocks are appended to their file in part order, and each file's
// blocks are then put in offset order.
Record assemble_record(const std::string& head_bytes, const std::vector<std::string_view>& parts,
                       const std::string& what) {
    const Head h = decode_head(head_bytes, what);
    if (parts.size() != h.parts.size()) throw Error(what + " is truncated or damaged");
    Record record;
    record.props = h.props;
    record.packs = h.packs;
    record.files = h.files;
    for (std::size_t i = 0; i < h.files.size(); ++i) {
        // A count above 2^40 is refused before it is used to reserve room.
        if (h.file_blocks[i] > (std::uint64_t(1) << 40)) throw Error(what + " is damaged");
        record.files[i].blocks.reserve(static_cast<std::size_t>(h.file_blocks[i]));
    }
    // Pieces finish in any order, each with its blocks in file order: the blocks are put
    // in order a run of a piece at a time, and one by one only when runs overlap.
    struct Run {
        std::uint64_t offset;
        std::size_t first, count;
    };
    std::vector<std::vector<Run>> runs(h.files.size());
    for (std::uint32_t n = 0; n < parts.size(); ++n) {
        const std::string_view plain = parts[n];
        if (plain.size() != h.parts[n].first || sha256(plain.data(), plain.size()) != h.parts[n].second)
            throw Error(what + " is damaged: part " + std::to_string(n) + " is not the one it names");
        ByteReader r(plain, what);
        while (!r.done()) {
            std::uint64_t offset;
            const auto [file, count] = read_chunk_head(r, h, offset);
            auto& blocks = record.files[file].blocks;
            // A chunk with no blocks adds no run, since its offset would be read from a block that
            // does not exist.
            if (count == 0) continue;
            runs[file].push_back({0, blocks.size(), count});
            for (std::uint32_t i = 0; i < count; ++i) {
                BlockRef b;
                read_block(r, h.name_size, h.packs.size(), h.files[file].size, b);
                blocks.push_back(std::move(b));
            }
            // A run's offset is its first block's offset, known only once its blocks are in.
            runs[file].back().offset = blocks[runs[file].back().first].offset;
        }
    }
    for (std::size_t i = 0; i < record.files.size(); ++i) {
        auto& blocks = record.files[i].blocks;
        if (blocks.size() != h.file_blocks[i]) throw Error(what + " is damaged");
        auto& file_runs = runs[i];
        std::stable_sort(file_runs.begin(), file_runs.end(), [](const Run& a, const Run& b) { return a.offset < b.offset; });
        // Runs that follow each other without a shared offset give what a stable sort of
        // the blocks gives; others (a damaged record) are sorted block by block.
        bool apart = true, first = true;
        std::uint64_t last = 0;
        for (const Run& run : file_runs)
            for (std::size_t k = run.first; k < run.first + run.count; ++k) {
                const std::uint64_t at = blocks[k].offset;
                // Within a run a block may repeat the last offset (at < last fails), but a run's
                // first block must lie past the previous run's last (at <= last fails). Example:
                // runs A {0, 8192} and B {4096} sort as A, B and give 0, 8192, 4096; since 4096 <=
                // 8192, every block is sorted instead.
                if (!first && (k == run.first ? at <= last : at < last)) apart = false;
                first = false;
                last = at;
            }
        if (!apart) {
            std::stable_sort(blocks.begin(), blocks.end(),
                             [](const BlockRef& a, const BlockRef& b) { return a.offset < b.offset; });
            continue;
        }
        std::vector<BlockRef> ordered;
        ordered.reserve(blocks.size());
        // Joining the sorted runs gives the same order as a stable sort of all the blocks, without
        // comparing them one by one.
        for (const Run& run : file_runs)
            for (std::size_t k = run.first; k < run.first + run.count; ++k) ordered.push_back(std::move(blocks[k]));
        blocks = std::move(ordered);
    }
    return record;
}

void RecordWindow::ref(const WindowBlock& b, BlockRef& ref) const {
    ref.offset = b.offset;
    ref.length = b.length;
    // Copies the name out of the window's shared buffer by its position and size.
    ref.name.assign(names, b.name_at, b.name_size);
    ref.pack = b.pack;
    ref.pack_offset = b.pack_offset;
    ref.stored = b.stored;
    ref.flags = b.flags;
}

void check_record_part(std::string_view plain, std::uint32_t n, std::uint64_t length, const std::string& sum,
                       const std::string& what) {
    if (plain.size() != length || sha256(plain.data(), plain.size()) != sum)
        throw Error(what + " is damaged: part " + std::to_string(n) + " is not the one it names");
}

namespace {

// The stream of a second-layout record, a part at a time: each block checked against
// the head as it is read, and the counts of each file's blocks at the end.
class StreamedReader : public RecordReader {
public:
    // Takes everything but the parts from the head. spans_ adds up each file's chunk ranges from
    // the index, for the estimate that data_bytes gives before a pass ends.
    StreamedReader(const std::string& head, RecordParts parts, unsigned ahead, std::string what)
        : fetch_(std::move(parts)), ahead_(std::max(1u, ahead)), what_(std::move(what)) {
        Head h = decode_head(head, what_);
        head_.props = std::move(h.props);
        head_.packs = std::move(h.packs);
        head_.files = std::move(h.files);
        file_blocks_ = std::move(h.file_blocks);
        name_size_ = h.name_size;
        parts_ = std::move(h.parts);
        spans_.assign(head_.files.size(), 0);
        for (const RecordChunk& c : h.chunks) spans_[c.file] += c.end - c.offset;
        total_ = std::accumulate(file_blocks_.begin(), file_blocks_.end(), std::uint64_t(0));
        rewind();
    }

    std::uint64_t data_bytes(std::uint32_t file) const override {
        if (complete_) return exact_[file];
        // The bytes of blocks read so far, plus the span of chunks not yet passed. Example: chunks
        // spanning 10 MiB, one of them passed with a span of 4 MiB whose blocks held 3 MiB, give 3
        // + 10 - 4 = 9 MiB. After end() the exact sum is returned, and rewind() keeps it.
        return read_[file] + spans_[file] - std::min(spans_[file], spanned_[file]);
    }

    // Goes back to before the first part, so next_part() fetches the parts again.
    void rewind() override {
        const std::size_t files = head_.files.size();
        read_.assign(files, 0);
        spanned_.assign(files, 0);
        counts_.assign(files, 0);
        next_part_ = 0;
        fetched_.clear();
        part_.clear();
        reader_ = ByteReader(part_, what_);
        chunk_left_ = 0;
        in_chunk_ = false;
        ended_ = false;
    }

    bool next(RecordWindow& window, std::size_t most) override {
        window.clear();
        // Room for the window at once: grown as it fills, it would take twice as much.
        const std::uint64_t left = total_ - std::min(total_, std::accumulate(counts_.begin(), counts_.end(), std::uint64_t(0)));
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(most, left));
        window.blocks.reserve(room);
        window.names.reserve(room * name_size_);
        // When a chunk is used up, its span is counted. Then the next chunk of the part begins, or
        // the next part is fetched, or the pass ends with end() checking the block counts.
        while (window.blocks.size() < most) {
            if (chunk_left_ == 0) {
                end_chunk();
                if (!reader_.done()) {
                    begin_chunk();
                    continue;
                }
                if (!next_part()) {
                    end();
                    break;
                }
                continue;
            }
            WindowBlock b;
            b.file = chunk_file_;
            b.offset = reader_.u64();
            b.length = reader_.u32();
            const std::string_view name = reader_.view(name_size_);
            b.pack = reader_.u32();
            b.pack_offset = reader_.u32();
            b.stored = reader_.u32();
            b.flags = reader_.u8();
            const std::uint64_t size = head_.files[b.file].size;
            // ++counts_ caps each file's blocks at the head's count as they arrive, so a damaged
            // part cannot add more.
            if (b.pack >= head_.packs.size() || b.offset > size || b.length > size - b.offset ||
                b.length > kMaxBlockSize || ++counts_[b.file] > file_blocks_[b.file])
                reader_.damaged();
            b.name_at = static_cast<std::uint32_t>(window.names.size());
            b.name_size = static_cast<std::uint8_t>(name_size_);
            window.names.append(name);
            window.blocks.push_back(b);
            read_[b.file] += b.length;
            // The span passed is measured from the blocks actually read, not from the end that the
            // head's chunk entry names.
            chunk_end_ = std::max(chunk_end_, b.offset + b.length);
            --chunk_left_;
        }
        return !window.blocks.empty();
    }

private:
    void begin_chunk() {
        chunk_file_ = reader_.u32();
        chunk_offset_ = reader_.u64();
        chunk_left_ = reader_.u32();
        if (chunk_file_ >= head_.files.size() || chunk_left_ > reader_.left() / block_bytes(name_size_))
            reader_.damaged();
        chunk_end_ = chunk_offset_;
        in_chunk_ = true;
    }
    void end_chunk() {
        if (in_chunk_) spanned_[chunk_file_] += chunk_end_ - chunk_offset_;
        in_chunk_ = false;
    }
    // The next part into part_, fetching it and a few after it first: false after the last.
    bool next_part() {
        // Fetches ahead_ parts (fewer near the end) together through for_each_at_once, then serves
        // them one by one from fetched_. Checking a part against its length and digest is left to
        // the fetcher, as read_part in open_meta_record does.
        if (fetched_.empty()) {
            if (next_part_ == parts_.size()) return false;
            const std::size_t count = std::min<std::size_t>(ahead_, parts_.size() - next_part_);
            fetched_.resize(count);
            const std::size_t first = next_part_;
            for_each_at_once(count, static_cast<unsigned>(count), [&](std::size_t i) {
                const auto n = static_cast<std::uint32_t>(first + i);
                fetched_[i] = fetch_(n, parts_[n].first, parts_[n].second);
            });
            next_part_ += count;
        }
        part_ = std::move(fetched_.front());
        fetched_.pop_front();
        reader_ = ByteReader(part_, what_);
        return true;
    }
    void end() {
        // Runs once per pass. The counts are compared only when the parts run out, since a single
        // file's blocks can be spread over several parts.
        if (ended_) return;
        ended_ = true;
        if (counts_ != file_blocks_) throw Error(what_ + " is damaged");
        exact_ = read_;
        complete_ = true;
    }

    RecordParts fetch_;
    const unsigned ahead_;
    const std::string what_;
    std::size_t name_size_ = 0;
    std::vector<std::pair<std::uint64_t, std::string>> parts_;  // length, SHA-256
    std::vector<std::uint64_t> spans_;  // of each file, what its chunks cover
    std::uint64_t total_ = 0;           // blocks
    // Per file: read_ is the bytes of blocks read, spanned_ the chunk spans passed, counts_ the
    // blocks read, and exact_ the value of read_ when a pass completed.
    std::vector<std::uint64_t> read_, spanned_, counts_, exact_;
    std::size_t next_part_ = 0;
    std::deque<std::string> fetched_;
    std::string part_;
    ByteReader reader_{std::string_view(), std::string()};
    std::uint32_t chunk_file_ = 0, chunk_left_ = 0;
    std::uint64_t chunk_offset_ = 0, chunk_end_ = 0;
    bool in_chunk_ = false, ended_ = false, complete_ = false;
};

// A metadata file opened for reading, refused when it is no regular file (a FIFO
// would hold the run).
Fd open_meta(const std::string& path, std::uint64_t& size) {
    struct stat st {};
    Fd fd = open_input(path, "metadata file", st);
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

bool is_streamed_meta(const std::string& head) {
    // The first layout is told apart by the u32 after the magic not being 2; the bytes compared
    // are 2 in little-endian order.
    return head.size() >= 12 && head.compare(0, 8, kMetaMagic, 8) == 0 && head.compare(8, 4, "\x02\0\0\0", 4) == 0;
}

// The plain bytes of the head of a second-layout metadata file of `size` bytes, and
// where the bytes of each part lie in the file.
std::string streamed_meta_head(int fd, std::uint64_t size, const std::string& what, std::vector<std::uint64_t>& part_at) {
    // The file must hold at least the 16-byte preamble and the 16-byte tail.
    if (size < kPreamble + 16) throw Error(what + " is truncated or damaged");
    std::string tail(16, '\0');
    pread_exact(fd, tail.data(), 16, size - 16);
    if (tail.compare(8, 8, kMetaEnd, 8) != 0) throw Error(what + " is truncated or damaged");
    ByteReader t(tail, what);
    const std::uint64_t at = t.u64();
    // The head's offset must lie between the preamble and the tail.
    if (at < kPreamble || at > size - 16) throw Error(what + " is truncated or damaged");
    const std::uint64_t length = size - 16 - at;
    // The head's size is refused before any room is allocated for it.
    if (length > kMaxRecordSize + kEnvelopeHead + kEnvelopeTail)
        throw Error(what + " is damaged: its head holds " + std::to_string(length) + " bytes, where it can hold at most " +
                    std::to_string(kMaxRecordSize + kEnvelopeHead + kEnvelopeTail));
    std::string envelope(static_cast<std::size_t>(length), '\0');
    pread_exact(fd, envelope.data(), envelope.size(), at);
    Envelope head;
    head.payload = std::string(read_envelope_in_place(envelope, kMetaMagic, what, head, 2));
    if (head.version != 2) throw Error(what + " is damaged");
    std::uint64_t pos = kPreamble;
    part_at.clear();
    // Each part's payload sits kEnvelopeHead (H) past its envelope's start, and the envelopes
    // follow one another from the preamble. Example: parts of 100 and 50 bytes have payloads at 16
    // + H and 16 + H + 100 + 32 + H.
    for (const auto& [part_length, sum] : decode_head(head.payload, what).parts) {
        part_at.push_back(pos + kEnvelopeHead);
        pos += kEnvelopeHead + part_length + kEnvelopeTail;
    }
    // The part envelopes must end exactly where the head envelope starts.
    if (pos != at) throw Error(what + " is truncated or damaged");
    return std::move(head.payload);
}

// The payload of a first-layout metadata file (one envelope), refused for its size
// before it is read.
std::string whole_meta_payload(int fd, std::uint64_t size, const std::string& head, const std::string& what) {
    std::uint64_t length = size;
    // With a full envelope head, the file may be no longer than the envelope that head announces;
    // a shorter first read leaves only the overall cap below.
    if (head.size() == kEnvelopeHead) {
        if (head.compare(0, 8, kMetaMagic, 8) != 0) read_envelope(head, kMetaMagic, what);  // says what it is not
        length = envelope_length(head, kMetaMagic);
        if (size > length)
            throw Error(what + " is damaged: it holds " + std::to_string(size) + " bytes, where it can hold at most " +
                        std::to_string(length));
    }
    if (size > kMaxWholeRecordSize + kEnvelopeHead + kEnvelopeTail)
        throw Error(what + " is damaged: it holds " + std::to_string(size) + " bytes, where it can hold at most " +
                    std::to_string(kMaxWholeRecordSize + kEnvelopeHead + kEnvelopeTail));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // pread_some may return fewer bytes, and the envelope check then judges what was read.
    bytes.resize(pread_some(fd, bytes.data(), bytes.size(), 0));
    Envelope e;
    return std::string(read_envelope_in_place(bytes, kMetaMagic, what, e));
}

}  // namespace

std::unique_ptr<RecordReader> read_streamed_record(const std::string& head, RecordParts parts, unsigned ahead,
                                                   const std::string& what) {
    return std::make_unique<StreamedReader>(head, std::move(parts), ahead, what);
}

std::unique_ptr<RecordReader> open_meta_record(const std::string& path, std::string* identity) {
    const std::string what = "metadata file " + path;
    std::uint64_t size = 0;
    // Shared so that read_part keeps the file open for as long as the returned reader lives.
    auto fd = std::make_shared<Fd>(open_meta(path, size));
    std::string head(kEnvelopeHead, '\0');
    // A file shorter than kEnvelopeHead gives a shorter head; is_streamed_meta then refuses one
    // below 12 bytes as streamed, and the first-layout path judges it.
    head.resize(pread_some(fd->get(), head.data(), head.size(), 0));
    if (!is_streamed_meta(head)) {
        std::string payload = whole_meta_payload(fd->get(), size, head, what);
        if (identity) *identity = payload;
        return read_whole_record(std::move(payload), what);
    }
    std::vector<std::uint64_t> part_at;
    const std::string head_bytes = streamed_meta_head(fd->get(), size, what, part_at);
    if (identity) *identity = head_bytes;
    // The parts are read where they lie, checked against the digests the head names.
    auto read_part = [fd, part_at = std::move(part_at), what](std::uint32_t n, std::uint64_t length,
                                                              const std::string& sum) {
        std::string bytes(static_cast<std::size_t>(length), '\0');
        pread_exact(fd->get(), bytes.data(), bytes.size(), part_at.at(n));
        check_record_part(bytes, n, length, sum, what);
        return bytes;
    };
    return read_streamed_record(head_bytes, std::move(read_part), 1, what);
}

std::unique_ptr<Reference> Reference::open(const std::string& path) {
    auto ref = std::unique_ptr<Reference>(new Reference());
    ref->path_ = path;
    const std::string what = "metadata file " + path;
    std::uint64_t size = 0;
    ref->fd_ = open_meta(path, size);
    std::string preamble(kPreamble, '\0');
    preamble.resize(pread_some(ref->fd_.get(), preamble.data(), kPreamble, 0));
    if (!is_streamed_meta(preamble)) {
        // The first layout is read again by path and held whole. files_ maps each name to its
        // index, and emplace keeps the first of a repeated name.
        ref->identity_ = read_meta_payload(path);
        ref->whole_ = std::make_unique<Record>(decode_record(ref->identity_, what));
        ref->props_ = ref->whole_->props;
        for (std::size_t i = 0; i < ref->whole_->files.size(); ++i)
            ref->files_.emplace(ref->whole_->files[i].name, static_cast<std::uint32_t>(i));
        return ref;
    }
    ref->identity_ = streamed_meta_head(ref->fd_.get(), size, what, ref->part_at_);
    const Head h = decode_head(ref->identity_, what);
    ref->props_ = h.props;
    ref->name_size_ = h.name_size;
    ref->packs_ = h.packs;
    for (std::size_t i = 0; i < h.files.size(); ++i) ref->files_.emplace(h.files[i].name, static_cast<std::uint32_t>(i));
    for (const auto& c : h.chunks) ref->chunks_.push_back({c.file, c.offset, c.end, c.blocks, c.position});
    std::uint64_t stream = 0;
    for (const auto& [length, sum] : h.parts) {
        ref->part_starts_.push_back(stream);
        ref->part_sums_.push_back(sum);
        stream += length;
    }
    // A last start equal to the stream's length: parts of 100 and 50 bytes give 0, 100, 150, so
    // part n spans starts[n] up to starts[n+1].
    ref->part_starts_.push_back(stream);
    return ref;
}

std::string Reference::prop(const std::string& key) const {
    auto it = props_.find(key);
    return it == props_.end() ? std::string() : it->second;
}

unsigned Reference::version() const {
    Record props_only;
    // record_version takes a Record, so the properties are wrapped in an otherwise empty one.
    props_only.props = props_;
    return record_version(props_only);
}

std::string Reference::part(std::uint32_t n) {
    const std::string what = "metadata file " + path_;
    // The length comes from part_starts_, so only the digest is left to check.
    std::string bytes(static_cast<std::size_t>(part_starts_[n + 1] - part_starts_[n]), '\0');
    pread_exact(fd_.get(), bytes.data(), bytes.size(), part_at_[n]);
    if (sha256(bytes) != part_sums_[n]) throw Error(what + " is damaged: part " + std::to_string(n));
    return bytes;
}

// Fills blocks for the named file's blocks whose offset lies in [from, to), with packs[i] the pack
// id of blocks[i]; an unknown name leaves both empty.
void Reference::blocks_in(const std::string& name, std::uint64_t from, std::uint64_t to, std::vector<BlockRef>& blocks,
                          std::vector<std::string>& packs) {
    blocks.clear();
    packs.clear();
    auto file = files_.find(name);
    if (file == files_.end()) return;
    if (whole_) {
        const auto& all = whole_->files[file->second].blocks;
        // This relies on the file's blocks standing in offset order; it finds the first block at
        // or past from.
        auto it = std::lower_bound(all.begin(), all.end(), from,
                                   [](const BlockRef& b, std::uint64_t at) { return b.offset < at; });
        for (; it != all.end() && it->offset < to; ++it) {
            blocks.push_back(*it);
            packs.push_back(whole_->packs.at(it->pack));
        }
        return;
    }
    const std::string what = "metadata file " + path_;
    // Finds the file's first chunk whose end lies past from. Example: if file 2's chunks end at
    // 4096 and 8192 and from is 5000, the search stops at the second chunk.
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), std::make_pair(file->second, from),
                               [](const RecordChunk& c, const std::pair<std::uint32_t, std::uint64_t>& key) {
                                   return std::tie(c.file, c.end) <= std::tie(key.first, key.second);
                               });
    for (; it != chunks_.end() && it->file == file->second && it->offset < to; ++it) {
        // The part holding the chunk: with starts 0, 100, 150 and position 120, upper_bound points
        // at index 2, so n is 1.
        const auto n = static_cast<std::uint32_t>(
            std::upper_bound(part_starts_.begin(), part_starts_.end(), it->position) - part_starts_.begin() - 1);
        std::shared_ptr<const std::string> bytes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [number, kept] : recent_)
                if (number == n) bytes = kept;
        }
        if (!bytes) {
            // The part is read outside the lock, then kept as the newest; the oldest is erased
            // past kParts.
            bytes = std::make_shared<const std::string>(part(n));
            std::lock_guard<std::mutex> lock(mutex_);
            recent_.emplace_back(n, bytes);
            if (recent_.size() > kParts) recent_.erase(recent_.begin());
        }
        ByteReader r(*bytes, what);
        r.skip(static_cast<std::size_t>(it->position - part_starts_[n]));
        std::uint64_t offset = 0;
        // The chunk header in the part must repeat the head's entry for this chunk.
        if (r.u32() != it->file || (offset = r.u64()) != it->offset || r.u32() != it->blocks) r.damaged();
        for (std::uint32_t i = 0; i < it->blocks; ++i) {
            BlockRef b;
            // The file's size is not in a chunk: a block is only taken at its own offset.
            read_block(r, name_size_, packs_.size(), ~std::uint64_t(0) >> 1, b);
            // A chunk can reach outside [from, to), so each block is kept only when its own offset
            // lies inside.
            if (b.offset >= from && b.offset < to) {
                packs.push_back(packs_[b.pack]);
                blocks.push_back(std::move(b));
            }
        }
    }
}

}  // namespace zvfd
