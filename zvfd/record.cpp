/*
 * Encodes a Record into the bytes of the first layout and decodes them back. Decoding is either
 * whole (decode_record) or through WholeReader, a RecordReader that keeps the payload and hands
 * out its blocks a window at a time. encode_record and WholeReader share the stored field order
 * through file_fields and block_fields, so writing and reading stay in step. The metadata-file
 * functions wrap those bytes in a kMetaMagic envelope written under a part name, and
 * read_meta_file opens either layout through open_meta_record and then puts each file's blocks in
 * offset order. names_fault, files_fault and is_safe_name decide whether a record's files can all
 * be written below one restore directory.
 */
#include "zvfd/record.h"

#include "zvfd/codec.h"
#include "zvfd/part_files.h"
#include "zvfd/record_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace zvfd {

namespace {
// The same text as the magic in record_stream.cpp, which tells the two layouts apart by the
// version that follows it.
constexpr char kMetaMagic[9] = "ZVFDMETA";
}

// Adds up the lengths of the blocks only, so ranges that no block covers (holes) add nothing and
// the result can be below size.
std::uint64_t FileEntry::stored_bytes() const {
    std::uint64_t n = 0;
    for (const auto& b : blocks) n += b.length;
    return n;
}

// An absent key gives an empty string, the same as a key stored with an empty value.
std::string Record::prop(const std::string& key) const {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

namespace {

// A file's and a block's fields in their stored order, for writing (ByteWriter) and
// reading (ByteReader) alike.
template <class Codec, class File>
void file_fields(Codec& c, File& f) {
    c.fields(f.name, f.mode, f.uid, f.gid, f.mtime, f.size);
}

// Seven fields in the order the header lists; WholeReader::read_block reads the same order by hand
// so that it can take the name as a view.
template <class Codec, class Block>
void block_fields(Codec& c, Block& b) {
    c.fields(b.offset, b.length, b.name, b.pack, b.pack_offset, b.stored, b.flags);
}

}  // namespace

std::string encode_record(const Record& record) {
    ByteWriter w;
    // An estimate reserved once, so that a large record is not regrown block by block; it is only
    // a guess at the size, not a bound that is checked.
    std::size_t size = 64 + 64 * record.props.size() + 40 * record.packs.size();
    for (const auto& f : record.files) {
        size += 64 + f.name.size();
        for (const auto& b : f.blocks) size += 33 + b.name.size();
    }
    w.reserve(size);
    write_props(w, record.props);
    // Packs come before files because a block names its pack by its position in this list.
    w.u32(static_cast<std::uint32_t>(record.packs.size()));
    for (const auto& p : record.packs) w.text(p);
    w.u32(static_cast<std::uint32_t>(record.files.size()));
    for (const auto& f : record.files) {
        file_fields(w, f);
        // Stored as a u64, which WholeReader bounds against the bytes left before it loops over
        // the blocks.
        w.u64(f.blocks.size());
        for (const auto& b : f.blocks) block_fields(w, b);
    }
    return std::move(w.bytes());
}

namespace {

// A record of the first layout, held as its plain bytes and read a window at a time:
// every block is checked against the record's files and packs when the reader is
// made, so that a damaged record fails before any block is used, and decoded again
// where a window needs it.
class WholeReader : public RecordReader {
public:
    // Parses the whole payload once. Each file's blocks are read into a scratch window only to
    // check them and to sum their lengths, and starts_ keeps the offset where those blocks begin,
    // so next() can reread them later without going over the file fields again.
    WholeReader(std::string payload, std::string what) : payload_(std::move(payload)), what_(std::move(what)) {
        ByteReader r(payload_, what_);
        head_.props = read_props(r);
        for (std::uint32_t n = r.u32(); n > 0; --n) head_.packs.push_back(r.text());
        for (std::uint32_t n = r.u32(); n > 0; --n) {
            FileEntry f;
            file_fields(r, f);
            const std::uint64_t count = r.u64();
            // Example: with 290 bytes left, at most 10 blocks fit (8+4+4+0+4+4+4+1 = 29 bytes with
            // an empty name), so a larger count fails before the loop runs.
            if (count > r.left() / 29) r.damaged();  // a block takes at least 29 bytes
            starts_.push_back(payload_.size() - r.left());
            std::uint64_t bytes = 0;
            RecordWindow window;
            for (std::uint64_t i = 0; i < count; ++i) {
                // Cleared for each block so the scratch names do not pile up; back() is then the
                // block just read.
                window.clear();
                read_block(r, f, 0, window);
                bytes += window.blocks.back().length;
            }
            head_.files.push_back(std::move(f));
            file_blocks_.push_back(count);
            bytes_.push_back(bytes);
        }
        // Bytes left over after the last file mean the record is damaged.
        if (!r.done()) r.damaged();
        // Leaves the reader at the first file's blocks; with no files, starts_ is empty and next()
        // returns false at once.
        rewind();
    }

    std::uint64_t data_bytes(std::uint32_t file) const override { return bytes_[file]; }

    void rewind() override {
        file_ = 0;
        done_in_file_ = 0;
        reader_ = ByteReader(payload_, what_);
        if (!starts_.empty()) reader_.skip(static_cast<std::size_t>(starts_[0]));
    }

    bool next(RecordWindow& window, std::size_t most) override {
        window.clear();
        // The reservation is capped at 65536 entries, so a very large most does not reserve that
        // much up front.
        window.blocks.reserve(std::min<std::size_t>(most, 1u << 16));
        while (window.blocks.size() < most && file_ < head_.files.size()) {
            // When this file's blocks are used up (at once for a file with no blocks), the reader
            // moves to the next file's starts_ entry, since that file's own fields lie in between.
            if (done_in_file_ == file_blocks_[file_]) {
                if (++file_ == head_.files.size()) break;
                done_in_file_ = 0;
                reader_ = ByteReader(payload_, what_);
                reader_.skip(static_cast<std::size_t>(starts_[file_]));
                continue;
            }
            read_block(reader_, head_.files[file_], static_cast<std::uint32_t>(file_), window);
            ++done_in_file_;
        }
        // False once every file is past, or when most is 0.
        return !window.blocks.empty();
    }

private:
    // Checks one block against the file and head_.packs and adds it to the window. Its name is
    // kept as a position in window.names rather than as its own string.
    void read_block(ByteReader& r, const FileEntry& f, std::uint32_t file, RecordWindow& window) const {
        WindowBlock b;
        b.file = file;
        b.offset = r.u64();
        b.length = r.u32();
        const std::uint32_t name_size = r.u32();
        // Checked before the view is taken, which also keeps the later cast to uint8 in range.
        if (name_size > kMaxBlockNameSize) r.damaged();
        const std::string_view name = r.view(name_size);
        r.fields(b.pack, b.pack_offset, b.stored, b.flags);
        // The test is length > size - offset, done after offset <= size, so the sum offset +
        // length never overflows. Example: size 100, offset 90, length 20 gives 20 > 10, refused.
        if (b.pack >= head_.packs.size() || b.offset > f.size || b.length > f.size - b.offset || b.length > kMaxBlockSize)
            r.damaged();
        b.name_at = static_cast<std::uint32_t>(window.names.size());
        b.name_size = static_cast<std::uint8_t>(name_size);
        window.names.append(name);
        window.blocks.push_back(b);
    }

    const std::string payload_;
    const std::string what_;
    std::vector<std::uint64_t> starts_, bytes_;  // of each file: where its blocks begin, what they hold
    std::size_t file_ = 0;
    std::uint64_t done_in_file_ = 0;
    ByteReader reader_{std::string_view(), std::string()};
};

// Every block of the record in the reader's order, each in its file.
Record whole_record(RecordReader& reader) {
    // Copies the head, then appends every window's blocks to their files; file_blocks() sizes each
    // vector once.
    Record record = reader.head();
    for (std::size_t i = 0; i < record.files.size(); ++i)
        record.files[i].blocks.reserve(static_cast<std::size_t>(reader.file_blocks()[i]));
    RecordWindow window;
    while (reader.next(window, 1u << 16))
        for (const WindowBlock& b : window.blocks) {
            record.files[b.file].blocks.emplace_back();
            window.ref(b, record.files[b.file].blocks.back());
        }
    return record;
}

}  // namespace

// All checks run in WholeReader's constructor before any block is copied; the blocks stay in their
// stored order and are not sorted.
Record decode_record(const std::string& payload, const std::string& what) {
    WholeReader reader(payload, what);
    return whole_record(reader);
}

std::unique_ptr<RecordReader> read_whole_record(std::string payload, const std::string& what) {
    // The reader owns the payload, so it can reread the blocks on each rewind().
    return std::make_unique<WholeReader>(std::move(payload), what);
}

void write_meta_file(const std::string& path, const Record& record) { write_meta_file(path, encode_record(record)); }

std::string meta_file_bytes(std::string encoded) {
    Envelope e;
    e.key_id = std::string(16, '\0');
    e.payload = std::move(encoded);
    return write_envelope(kMetaMagic, e);
}

void write_meta_file(const std::string& path, std::string encoded) {
    // The bytes go under a temporary part name first and replace path only at commit_to.
    write_part(path, meta_file_bytes(std::move(encoded)), "the metadata file")->commit_to(path);
}

Record read_meta_file(const std::string& path, std::string* identity) {
    // Both layouts go through one reader; the sort below brings blocks of the second layout into
    // offset order and leaves first-layout blocks with equal offsets in their stored order.
    Record record = whole_record(*open_meta_record(path, identity));
    // Pieces come in the order they were finished, each with its blocks in file order.
    for (FileEntry& f : record.files)
        std::stable_sort(f.blocks.begin(), f.blocks.end(),
                         [](const BlockRef& a, const BlockRef& b) { return a.offset < b.offset; });
    return record;
}

std::string read_meta_payload(const std::string& path) {
    std::string identity;
    // Opened only for what it writes into identity; the returned reader is dropped at once.
    open_meta_record(path, &identity);
    return identity;
}

// Returns the first fault found, as a sentence, or an empty string. Unsafe names and repeated
// names are found in one pass, and names that sit below another file's name in a second pass.
std::string names_fault(const std::vector<std::string>& names) {
    std::set<std::string> seen;
    for (const std::string& name : names) {
        if (!is_safe_name(name)) return "the name '" + name + "' would leave the restore directory";
        if (!seen.insert(name).second) return "the name '" + name + "' is given twice";
    }
    // Looks up every prefix that ends before a slash: for "a/b/c" these are "a" and "a/b", so a
    // file named either of them is reported.
    for (const std::string& name : names)
        for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            if (seen.count(name.substr(0, slash)))
                return "the name '" + name.substr(0, slash) + "' is a file and the directory of '" + name + "'";
    return {};
}

std::string files_fault(const std::vector<FileEntry>& files) {
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const FileEntry& f : files) {
        // Sizes are checked first, file by file, and then the names.
        if (f.size > kMaxFileSize)
            return "the file '" + f.name + "' would be " + std::to_string(f.size) + " bytes, more than a restore writes";
        names.push_back(f.name);
    }
    return names_fault(names);
}

bool is_safe_name(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    std::size_t start = 0;
    // The test is <= so that a trailing slash yields a last, empty part: "a/" is refused, as is
    // "a//b"; for "a/b" the loop ends once start passes the size.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace zvfd
