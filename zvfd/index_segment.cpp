/*
 * Writes and reads index segments: objects that map fixed-size block names to a pack, an offset,
 * stored and raw lengths and flags. Entries are split by leading name bits into parts, and each
 * part is split into buckets. A writer takes entries in entry_before order and writes each part as
 * a chunk 0 (a split-block Bloom filter plus cumulative bucket fanout) followed by one sealed
 * chunk per bucket; a part goes under its own object unless the segment has one part. It then
 * claims the head, which holds a fixed header, a meta chunk and the pack-id table shared by all
 * parts. Segment::open checks the head against the space and the requested level and number.
 * Look-ups then load part heads, the pack table and, on remote storage, whole part bodies lazily
 * into slots whose bytes SegmentCache counts and evicts. Every chunk is bound to its object name
 * and chunk number, and is either sealed by a Sealer or, without a key, followed by a truncated
 * SHA-256.
 */
#include "zvfd/index_segment.h"

#include "zvfd/block_name.h"
#include "zvfd/codec.h"
#include "zvfd/pack.h"
#include "zvfd/record.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace zvfd {

namespace {

// The first 8 bytes of every head; the ninth array byte is the string terminator, so writer and
// reader use only 8.
constexpr char kSegmentMagic[9] = "ZVFDSEGM";
// Version 1: chunks under the key file's key, or no key; version 2: under the
// segment's own key, whose salt follows the fixed header.
constexpr std::uint32_t kSegmentVersion = 1, kOwnKeyVersion = 2;
// The fixed header fields are padded with zeros to this size; any salt, then the meta and pack
// chunks, follow it directly.
constexpr std::size_t kHeaderSize = 64;
// A head's first read: the fixed header and, nearly always, its meta chunk.
constexpr std::size_t kFirstRead = 64 << 10;
// Chunk numbers given to the meta and pack chunks in their binding; part chunks use 0 for the head
// and 1 + b for bucket b.
constexpr std::uint32_t kMetaChunk = 0xffffffffu, kPackChunk = 0xfffffffeu;
// The average bucket size that bucket_bits_for aims at.
constexpr unsigned kBucketEntries = 64;
constexpr unsigned kFilterBits = 10;  // per entry
// Eight 64-bit words, that is 512 filter bits, per block; filter_blocks_for divides by 512 for
// this reason.
constexpr std::size_t kFilterBlock = 64;

std::uint64_t le64(const char* p) {
    std::uint64_t v = 0;
    // Shifts in the last byte first, so p[0] ends as the lowest byte; the caller must supply 8
    // readable bytes.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// `count` bits of the name from bit `start` on (the first byte's high bit is bit 0).
std::uint32_t name_bits(const std::string& name, unsigned start, unsigned count) {
    // Returns early because, with start a multiple of 8, a count of 0 would make the shift below
    // 64, which C++ leaves undefined.
    if (count == 0) return 0;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i) {
        const std::size_t at = start / 8 + i;
        // Loads 8 bytes big-endian from byte start / 8 and pads past the name's end with zeros;
        // start % 8 + count must stay within 64, and callers ask for at most 32 bits.
        v = (v << 8) | (at < name.size() ? static_cast<unsigned char>(name[at]) : 0u);
    }
    // Example: for a first byte 0xA5 (10100101), start 0 and count 3 shift right by 61 and mask to
    // 101, which is 5; start 3 and count 2 give 00.
    return static_cast<std::uint32_t>((v >> (64 - start % 8 - count)) & ((std::uint64_t(1) << count) - 1));
}

// The split-block Bloom filter: a name sets one bit in each of the 8 words of one
// 64-byte block. Names are digests, so their own bytes serve as the hashes.
std::uint32_t filter_block(const std::string& name, std::uint32_t blocks) {
    // Takes the high 32 bits of bytes 8 to 15 and scales them by blocks, a multiply-shift that
    // spreads them over 0..blocks-1 without a division. With 20 blocks, a high half of 2^31 lands
    // in block 10.
    return static_cast<std::uint32_t>(((le64(name.data() + 8) >> 32) * blocks) >> 32);
}

void filter_add(std::uint64_t* words, std::uint32_t blocks, const std::string& name) {
    std::uint64_t* block = words + 8 * std::size_t(filter_block(name, blocks));
    // Bytes 16 to 23 supply 48 bits, used six at a time to pick one bit position 0..63 in each of
    // the block's 8 words; names therefore need 24 bytes, which SegmentSpace demands.
    const std::uint64_t h = le64(name.data() + 16);
    for (unsigned w = 0; w < 8; ++w) block[w] |= std::uint64_t(1) << ((h >> (6 * w)) & 63);
}

// Returns false as soon as one word lacks its bit. A name set by filter_add always passes; a name
// never added may pass too.
bool filter_has(const std::uint64_t* words, std::uint32_t blocks, const std::string& name) {
    const std::uint64_t* block = words + 8 * std::size_t(filter_block(name, blocks));
    const std::uint64_t h = le64(name.data() + 16);
    for (unsigned w = 0; w < 8; ++w)
        if (!(block[w] & (std::uint64_t(1) << ((h >> (6 * w)) & 63)))) return false;
    return true;
}

// The shape the writer gives a part of `n` entries, which a reader then demands: its
// bucket bits, its filter blocks and the plain length of its chunk 0.
unsigned bucket_bits_for(std::uint64_t n, unsigned part_bits) {
    unsigned bits = 0;
    while ((n >> bits) > kBucketEntries && part_bits + bits < 32) ++bits;
    return bits;
}

std::uint32_t filter_blocks_for(std::uint64_t n) {
    // Ten bits per entry over 512-bit blocks, rounded up, with at least one block: n = 1000 gives
    // (10000 + 511) / 512 = 20 blocks, and n = 0 still gives 1.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (n * kFilterBits + 511) / 512));
}

std::uint64_t chunk0_plain_length(std::uint64_t n, unsigned part_bits) {
    // Nine bytes of entry count, bucket bits and block count, then the filter, then buckets + 1
    // fanout words. For n = 1000 this is 9 + 20 * 64 + 17 * 4 = 1357 bytes.
    return 9 + std::uint64_t(filter_blocks_for(n)) * kFilterBlock +
           ((std::uint64_t(1) << bucket_bits_for(n, part_bits)) + 1) * 4;
}

// What a head's meta chunk holds besides 12 bytes a part: its fields and an attempt
// of 8 hex digits.
constexpr std::uint64_t kMetaFields = 1 + 8 + 1 + 1 + 8 + 4 + 4 + 8;

// A one-part segment has empty attempt text; a split one needs exactly 8 lowercase hex digits, the
// form its part object names carry.
bool is_attempt(const std::string& text, unsigned part_bits) {
    if (part_bits == 0) return text.empty();
    return text.size() == 8 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string random_attempt() {
    unsigned char raw[4];
    // Throws when OpenSSL cannot supply the bytes, rather than writing a segment without a fresh
    // attempt.
    if (RAND_bytes(raw, sizeof raw) != 1) throw Error("no random bytes for a segment");
    return to_hex(std::string(reinterpret_cast<char*>(raw), sizeof raw));
}

// The 16 bytes that tie a chunk to its object and its place there.
std::string binding(const std::string& object, std::uint32_t chunk) {
    // Hashes a fixed label, the object name and the chunk number, and keeps 16 bytes. Since every
    // chunk carries this binding, a chunk copied to another object or another chunk number fails
    // to open.
    ByteWriter w;
    w.text("zvfd segment chunk");
    w.text(object);
    w.u32(chunk);
    return sha256(w.bytes()).substr(0, 16);
}

// The bytes each sealed chunk adds to its plain text: 16 binding or hash bytes plus the space
// sealer's own overhead.
std::size_t chunk_overhead(const SegmentSpace& space) { return 16 + (space.sealer ? space.sealer->overhead() : 0); }

// `sealer`: the segment's (Segment::sealer_), null without a key.
std::string seal_chunk(const Sealer* sealer, const std::string& object, std::uint32_t chunk, std::string_view plain) {
    // With a key, the binding is sealed in front of the plain text, so it is authenticated with
    // it. Without a key, the plain text is stored as is and followed by 16 bytes of SHA-256 over
    // binding plus plain text.
    std::string bound = binding(object, chunk);
    if (sealer) {
        bound.append(plain.data(), plain.size());
        return sealer->seal(bound);
    }
    std::string out(plain);
    bound.append(plain.data(), plain.size());
    out += sha256(bound).substr(0, 16);
    return out;
}

std::string open_chunk(const Sealer* sealer, const std::string& object, std::uint32_t chunk,
                       std::string_view sealed) {
    const std::string what = "index segment " + object;
    // A chunk shorter than the overhead counts as damage; a chunk of empty plain text (an empty
    // bucket) is exactly the overhead long.
    if (sealed.size() < 16 + (sealer ? sealer->overhead() : 0)) throw Error(what + " is damaged");
    const std::string bound = binding(object, chunk);
    if (sealer) {
        std::string plain;
        try {
            plain = sealer->open(sealed);
        } catch (const AuthError&) {
            throw Error(what + " fails its authentication: it is damaged");
        }
        // A chunk that opens under the key but carries another binding was sealed for another
        // object or chunk number.
        if (plain.compare(0, 16, bound) != 0) throw Error(what + " holds a part of another segment: it is damaged");
        return plain.substr(16);
    }
    // Without a key, the last 16 bytes are the truncated hash, which is recomputed over binding
    // and plain text and compared.
    const std::string_view plain = sealed.substr(0, sealed.size() - 16);
    if (sha256(bound + std::string(plain)).compare(0, 16, sealed.data() + plain.size(), 16) != 0)
        throw Error(what + " is damaged");
    return std::string(plain);
}

// Declared noreturn so callers can use it as the throwing branch of a check.
[[noreturn]] void damaged(const std::string& object) { throw Error("index segment " + object + " is damaged"); }

}  // namespace

// Orders by name bytes, then pack id text, then offset; this is the order writers require and
// PackedEntries::before reproduces on packed rows.
bool entry_before(const IndexEntry& a, const IndexEntry& b) {
    if (int c = a.name.compare(b.name)) return c < 0;
    if (int c = a.pack.compare(b.pack)) return c < 0;
    return a.offset < b.offset;
}

// Packs each entry in turn and throws at the first whose pack id or name size does not fit; the
// rows are left unsorted.
PackedEntries::PackedEntries(std::size_t name_size, const std::vector<IndexEntry>& entries)
    : PackedEntries(name_size) {
    reserve(entries.size());
    for (const IndexEntry& e : entries) add(e);
}

void PackedEntries::add(const IndexEntry& e) {
    PackId pack;
    if (!pack_id_bytes(e.pack, pack)) throw Error("pack id '" + e.pack + "' cannot be indexed");
    if (e.name.size() != name_size_) throw Error("a block name of another size cannot be indexed here");
    add(e.name, std::string_view(reinterpret_cast<const char*>(pack.data()), pack.size()), e.offset, e.stored, e.raw,
        e.flags);
}

// Appends one fixed-size row: the name, 16 pack-id bytes, then offset, stored and raw in host byte
// order, then flags. Callers must pass views at least name_size_ and 16 bytes long.
void PackedEntries::add(std::string_view name, std::string_view pack, std::uint32_t offset, std::uint32_t stored,
                        std::uint32_t raw, std::uint8_t flags) {
    rows_.append(name.data(), name_size_);
    rows_.append(pack.data(), 16);
    for (std::uint32_t v : {offset, stored, raw}) rows_.append(reinterpret_cast<const char*>(&v), 4);
    rows_ += static_cast<char>(flags);
    // Any addition clears the sorted mark, so the next sort_unique sorts again.
    sorted_ = false;
}

void PackedEntries::append(const PackedEntries& other) {
    // Rows of another length would misalign every field after them, so only equal row sizes are
    // joined.
    if (other.row_ != row_) throw Error("index entries of another name size");
    rows_ += other.rows_;
    sorted_ = false;
}

std::uint32_t PackedEntries::field(std::size_t i, std::size_t at) const {
    std::uint32_t v;
    // The field is copied out because rows are packed byte after byte with no alignment.
    std::memcpy(&v, row(i) + name_size_ + at, 4);
    return v;
}

bool PackedEntries::before(std::size_t i, std::size_t j) const {
    // A pack id's bytes order as its hex digits do.
    if (int c = std::memcmp(row(i), row(j), name_size_ + 16)) return c < 0;
    return offset(i) < offset(j);
}

// Sorts row indices rather than rows, then copies the rows in that order into a fresh buffer and
// drops any row byte-for-byte equal to the one kept just before it. While sorted_ holds, a second
// call returns at once.
void PackedEntries::sort_unique() {
    if (sorted_) return;
    std::vector<std::uint32_t> order(size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return before(a, b); });
    std::string rows;
    rows.reserve(rows_.size());
    const char* last = nullptr;
    for (const std::uint32_t i : order) {
        if (last && std::memcmp(last, row(i), row_) == 0) continue;  // the same entry twice
        last = row(i);
        rows.append(last, row_);
    }
    rows_.swap(rows);
    sorted_ = true;
}

IndexEntry PackedEntries::entry(std::size_t i) const {
    // Rebuilds an IndexEntry from row i, turning the pack bytes back into hex.
    return {std::string(name(i)), to_hex(std::string(pack_bytes(i))), offset(i), stored(i), raw(i), flags(i)};
}

// Registers a newly filled slot, then evicts from the queue front until the total fits the budget;
// at least one item always stays queued.
void SegmentCache::hold(const std::weak_ptr<CachedSlots>& owner, std::uint32_t slot, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back({owner, slot, bytes});
    bytes_ += bytes;
    // A slot used since it was last looked at gets one more round; after a whole
    // round of those, the oldest goes anyway.
    std::size_t spared = 0;
    while (bytes_ > budget_ && items_.size() > 1) {
        Item item = std::move(items_.front());
        items_.pop_front();
        const auto segment = item.owner.lock();
        // A segment no longer alive needs no release, so only its bytes leave the count. spared is
        // capped by the queue length, so the loop ends even when every slot reports use.
        if (segment && spared < items_.size() && segment->take_used(item.slot)) {
            ++spared;
            items_.push_back(std::move(item));
            continue;
        }
        if (segment) segment->release(item.slot);
        bytes_ -= item.bytes;
    }
}

std::size_t SegmentCache::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

SegmentSpace::SegmentSpace(Storage& storage_, Keys keys_, const Sealer* sealer_, std::size_t name_size_,
                           SegmentCache& cache_)
    : storage(storage_), keys(std::move(keys_)), sealer(sealer_), name_size(name_size_), cache(cache_) {
    // The filter reads name bytes 8 to 23, so shorter names cannot be indexed; names over 64 bytes
    // are refused as well.
    if (name_size < 24 || name_size > 64) throw Error("block names of " + std::to_string(name_size) + " bytes cannot be indexed");
    // Each key id and name size gets its own object prefix.
    prefix = "segments/" + to_hex(keys.id) + "-" + std::to_string(name_size);
}

std::string SegmentSpace::object(unsigned level, std::uint64_t number) const {
    char digits[24];
    // Twelve zero-padded digits make numbers of up to 12 digits sort as text: level 1, number 42
    // becomes prefix/L1/000000000042.
    std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(number));
    return prefix + "/L" + std::to_string(level) + "/" + digits;
}

SegmentWriter::SegmentWriter(const SegmentSpace& space, unsigned level, std::uint64_t number, std::uint64_t entries)
    : space_(space), level_(level), number_(number), sealer_(space.sealer) {
    // With a key, a cipher that can derive a per-object key gets a fresh salt and seals every
    // chunk under it, which makes the head version 2. Otherwise chunks go under the space's sealer
    // as version 1.
    if (space.sealer) {
        // A new salt for each attempt: a run that lost the name to another seals anew.
        std::string salt = new_object_salt();
        own_key_ = space.sealer->for_object(salt);
        if (own_key_) {
            salt_ = std::move(salt);
            sealer_ = own_key_.get();
        }
    }
    while ((entries >> part_bits_) > kPartEntries) ++part_bits_;
    if (part_bits_ > kMaxPartBits)
        throw Error("index segment " + space.object(level, number) + " would hold more entries than a segment may");
    // Only split segments get an attempt, because only they have part objects to name.
    if (part_bits_ > 0) attempt_ = random_attempt();
}

// The vector must already be in entry_before order and inside the next part's prefix; it is packed
// here but not sorted.
void SegmentWriter::add_part(const std::vector<IndexEntry>& entries) {
    const PackedEntries packed(space_.name_size, entries);
    add_part(packed, 0, packed.size());
}

void SegmentWriter::add_part(const PackedEntries& entries, std::size_t first, std::size_t last) {
    const std::uint32_t part = static_cast<std::uint32_t>(parts_.size());
    // Parts must arrive in prefix order: the n-th call writes part n, and a call past the last
    // part throws.
    if (part >> part_bits_) throw Error("a segment got more parts than it has");
    const std::string object =
        part_bits_ == 0 ? space_.object(level_, number_)
                        : space_.object(level_, number_) + "." + attempt_ + "." + std::to_string(part);
    const std::size_t n = last - first, es = space_.entry_size();
    // What readers would refuse is not written.
    if (n > kMaxPartEntries) throw Error("index segment part " + object + " would hold more entries than a part may");
    // The shape depends on the count alone, so a reader can recompute it from the meta chunk and
    // reject a head that differs.
    const unsigned bucket_bits = bucket_bits_for(n, part_bits_);
    const std::uint32_t buckets = 1u << bucket_bits;
    const std::uint32_t blocks = filter_blocks_for(n);
    std::vector<std::uint64_t> filter(std::size_t(blocks) * 8);
    std::vector<std::uint32_t> fanout(buckets + 1, 0);
    std::string name;
    for (std::size_t i = first; i < last; ++i) {
        name.assign(entries.name(i));
        // Each name's leading part_bits must equal this part and rows must never descend. Each
        // entry is counted at fanout[bucket + 1] and its filter bits are set.
        if (name_bits(name, 0, part_bits_) != part || (i > first && entries.before(i, i - 1)))
            throw Error("index entries out of order for segment " + object);
        ++fanout[name_bits(name, part_bits_, bucket_bits) + 1];
        filter_add(filter.data(), blocks, name);
    }
    for (std::uint32_t b = 0; b < buckets; ++b) {
        // Each bucket's count is checked before the running sum turns fanout[b] into the index of
        // bucket b's first entry. Because bucket bits follow the part bits, sorted names make
        // every bucket a contiguous run.
        if (fanout[b + 1] > kMaxBucketEntries)
            throw Error("index segment part " + object + " would hold more entries in a bucket than a bucket may");
        fanout[b + 1] += fanout[b];
    }

    ByteWriter head;
    head.u32(static_cast<std::uint32_t>(n));
    head.u8(static_cast<std::uint8_t>(bucket_bits));
    head.u32(blocks);
    for (std::uint64_t word : filter) head.u64(word);
    for (std::uint32_t f : fanout) head.u32(f);
    std::string bytes = seal_chunk(sealer_, object, 0, head.bytes());
    // Records the sealed length of chunk 0; open() demands that it equal the recomputed plain
    // length plus overhead.
    const std::uint32_t chunk0 = static_cast<std::uint32_t>(bytes.size());
    bytes.reserve(bytes.size() + n * es + buckets * chunk_overhead(space_));
    std::string plain;
    // Every bucket is sealed as its own chunk 1 + b, empty ones included. This lets bucket b be
    // found at chunk0 + fanout[b] * entry size + b * overhead without any offset table.
    for (std::uint32_t b = 0; b < buckets; ++b) {
        plain.clear();
        for (std::size_t i = first + fanout[b]; i < first + fanout[b + 1]; ++i) {
            // Pack ids get table positions in order of first appearance across all parts, and each
            // entry stores the 4-byte position instead of the 16-byte id.
            auto [at, added] =
                pack_positions_.emplace(std::string(entries.pack_bytes(i)), static_cast<std::uint32_t>(packs_.size()));
            if (added) packs_.push_back(at->first);
            ByteWriter w;
            w.raw(std::string(entries.name(i)));
            w.fields(at->second, entries.offset(i), entries.stored(i), entries.raw(i), entries.flags(i));
            plain += w.bytes();
        }
        bytes += seal_chunk(sealer_, object, 1 + b, plain);
    }
    // A one-part segment keeps its part to append to the head. A split segment puts each part now,
    // so every part exists before finish() claims the head that refers to them; an existing name
    // throws.
    if (part_bits_ == 0) {
        inline_part_ = std::move(bytes);
    } else if (!space_.storage.put_if_absent(object, bytes)) {
        throw Error("index segment part " + object + " exists already");
    }
    parts_.emplace_back(n, chunk0);
    entries_ += n;
}

bool SegmentWriter::finish() {
    if (parts_.size() != (std::size_t(1) << part_bits_)) throw Error("a segment is missing parts");
    const std::string object = space_.object(level_, number_);
    if (packs_.size() > kMaxSegmentPacks) throw Error("index segment " + object + " would name more packs than a segment may");
    ByteWriter meta;
    // The meta chunk repeats level, number, part bits and name size so open() can match them
    // against the header. It then lists each part's entry count and sealed chunk 0 length, 12
    // bytes per part.
    meta.fields(static_cast<std::uint8_t>(level_), number_, static_cast<std::uint8_t>(part_bits_),
                static_cast<std::uint8_t>(space_.name_size), entries_, static_cast<std::uint32_t>(packs_.size()),
                attempt_);
    for (const auto& [entries, chunk0] : parts_) meta.fields(entries, chunk0);
    const std::string meta_chunk = seal_chunk(sealer_, object, kMetaChunk, meta.bytes());
    std::string table;
    table.reserve(packs_.size() * 16);
    for (const auto& id : packs_) table += id;
    const std::string pack_chunk = seal_chunk(sealer_, object, kPackChunk, table);

    ByteWriter w;
    w.raw(std::string(kSegmentMagic, 8));
    w.u32(salt_.empty() ? kSegmentVersion : kOwnKeyVersion);
    w.raw(space_.keys.id);
    // After the key id come: whether the segment is sealed, name size, part bits, level, number,
    // and the sealed lengths of the meta and pack chunks; the reader expects these to end at byte
    // 56.
    w.fields(static_cast<std::uint8_t>(space_.sealer != nullptr), static_cast<std::uint8_t>(space_.name_size),
             static_cast<std::uint8_t>(part_bits_), static_cast<std::uint8_t>(level_), number_,
             static_cast<std::uint32_t>(meta_chunk.size()), static_cast<std::uint32_t>(pack_chunk.size()));
    // Only an inline part has a position in the head, right after the salt, meta and pack chunks;
    // a split part starts at byte 0 of its own object.
    const std::uint64_t part_at =
        part_bits_ == 0 ? kHeaderSize + salt_.size() + meta_chunk.size() + pack_chunk.size() : 0;
    w.u64(part_at);
    // Zeros pad the fixed fields to kHeaderSize, and open() demands those zeros.
    w.raw(std::string(kHeaderSize - w.bytes().size(), '\0'));
    w.raw(salt_);
    w.raw(meta_chunk);
    w.raw(pack_chunk);
    w.raw(inline_part_);
    // Runs at once race for the next number (and merge a group at once).
    return space_.storage.claim(object, w.bytes());
}

// Takes the vector by value and empties it once packed, so only the packed copy stays held while
// the segment is written.
bool write_segment(const SegmentSpace& space, unsigned level, std::uint64_t number, std::vector<IndexEntry> entries) {
    PackedEntries packed(space.name_size, entries);
    entries = {};
    return write_segment(space, level, number, packed);
}

// Sorts and deduplicates the caller's rows in place, then gives each part the run of rows whose
// leading part_bits equal its number. A part no name falls into gets an empty range and is still
// written, with no entries.
bool write_segment(const SegmentSpace& space, unsigned level, std::uint64_t number, PackedEntries& entries) {
    entries.sort_unique();
    SegmentWriter writer(space, level, number, entries.size());
    std::size_t at = 0;
    std::string name;
    for (std::uint32_t p = 0; p < (1u << writer.part_bits()); ++p) {
        const std::size_t first = at;
        while (at < entries.size() && name_bits(name.assign(entries.name(at)), 0, writer.part_bits()) == p) ++at;
        writer.add_part(entries, first, at);
    }
    return writer.finish();
}

// A part's decoded chunk 0 (entry count, filter and cumulative fanout), together with where the
// part starts and chunk 0's sealed length, from which the bucket chunks are located.
struct Segment::PartHead {
    std::uint64_t base = 0;  // where the part begins in its object
    std::uint32_t chunk0 = 0, entries = 0, blocks = 0;
    unsigned bucket_bits = 0;
    std::vector<std::uint64_t> filter;
    std::vector<std::uint32_t> fanout;
};

std::shared_ptr<Segment> Segment::open(const SegmentSpace& space, unsigned level, std::uint64_t number) {
    std::shared_ptr<Segment> s(new Segment(space, space.object(level, number)));
    std::string bytes;
    try {
        // One read usually covers the header, salt and meta chunk; a missing head means there is
        // no such segment and yields null.
        bytes = space.storage.get_range(s->object_, 0, kFirstRead);
    } catch (const ObjectMissing&) {
        return nullptr;
    }
    if (bytes.size() < kHeaderSize || bytes.compare(0, 8, kSegmentMagic, 8) != 0) damaged(s->object_);
    ByteReader r(bytes, "index segment " + s->object_);
    r.raw(8);
    const std::uint32_t version = r.u32();
    if (version != kSegmentVersion && version != kOwnKeyVersion)
        throw Error("index segment " + s->object_ + " has a format version this archiver does not read");
    std::uint8_t sealed, name_size, part_bits, head_level;
    std::uint64_t head_number, part_at;
    std::uint32_t meta_length;
    if (r.raw(16) != space.keys.id) damaged(s->object_);
    r.fields(sealed, name_size, part_bits, head_level, head_number, meta_length, s->packs_length_, part_at);
    // The header must match the space (key id, sealing, name size) and the level and number asked
    // for, so a head stored under another name is refused.
    if (sealed != (space.sealer ? 1 : 0) || name_size != space.name_size || head_level != level ||
        head_number != number || part_bits > kMaxPartBits ||
        r.raw(kHeaderSize - 56) != std::string(kHeaderSize - 56, '\0'))
        damaged(s->object_);
    s->sealer_ = space.sealer;
    std::size_t header = kHeaderSize;
    if (version == kOwnKeyVersion) {
        // Chunks under the segment's own key, which only a cipher that derives them has.
        s->own_key_ = space.sealer ? space.sealer->for_object(r.raw(kObjectSaltSize)) : nullptr;
        if (!s->own_key_) damaged(s->object_);
        s->sealer_ = s->own_key_.get();
        header += kObjectSaltSize;
    }
    // No more is read than the meta chunk of that many parts can hold.
    if (meta_length > kMetaFields + (std::uint64_t(12) << part_bits) + chunk_overhead(space)) damaged(s->object_);
    if (bytes.size() < header + std::size_t(meta_length))
        bytes += space.storage.get_range(s->object_, bytes.size(), header + meta_length - bytes.size());
    if (bytes.size() < header + std::size_t(meta_length)) damaged(s->object_);
    const std::string meta =
        open_chunk(s->sealer_, s->object_, kMetaChunk, std::string_view(bytes).substr(header, meta_length));
    ByteReader m(meta, "index segment " + s->object_);
    std::uint8_t meta_level, meta_bits, meta_size;
    std::uint64_t meta_number;
    m.fields(meta_level, meta_number, meta_bits, meta_size, s->entries_, s->pack_count_, s->attempt_);
    // The meta fields must agree with the header, a segment may name no more packs than it has
    // entries, the pack chunk's length follows from the pack count, and exactly 12 bytes per part
    // must remain.
    if (meta_level != level || meta_number != number || meta_bits != part_bits || meta_size != name_size ||
        !is_attempt(s->attempt_, part_bits) || s->pack_count_ > kMaxSegmentPacks || s->pack_count_ > s->entries_ ||
        std::uint64_t(s->pack_count_) * 16 + chunk_overhead(space) != s->packs_length_ ||
        m.left() != (std::size_t(12) << part_bits))
        damaged(s->object_);
    std::uint64_t total = 0;
    s->parts_.reserve(std::size_t(1) << part_bits);
    for (std::uint32_t p = 0; p < (1u << part_bits); ++p) {
        std::uint64_t entries;
        std::uint32_t chunk0;
        m.fields(entries, chunk0);
        // Each part's chunk 0 has the length its entries give it: a forged one is not read.
        if (entries > kMaxPartEntries || chunk0 != chunk0_plain_length(entries, part_bits) + chunk_overhead(space))
            damaged(s->object_);
        s->parts_.emplace_back(entries, chunk0);
        total += entries;
    }
    // The per-part counts must add up to the segment's entry count.
    if (total != s->entries_) damaged(s->object_);
    s->level_ = level;
    s->number_ = number;
    s->part_bits_ = part_bits;
    // The pack chunk follows the meta chunk directly, and an inline part must follow the pack
    // chunk directly.
    s->packs_at_ = header + meta_length;
    s->part_at_ = part_at;
    if (part_bits == 0 && part_at != s->packs_at_ + s->packs_length_) damaged(s->object_);
    // Slots 0 to 2^part_bits - 1 hold part heads, slot 2^part_bits holds the pack table, and the
    // next 2^part_bits hold part bodies. For example, part_bits 2 gives 4 + 1 + 4 = 9 slots.
    const std::size_t slots = (std::size_t(2) << part_bits) + 1;
    s->slots_ = std::make_unique<std::shared_ptr<const void>[]>(slots);
    s->used_ = std::make_unique<std::atomic<bool>[]>(slots);
    s->found_ = std::make_unique<std::atomic<std::uint32_t>[]>(std::size_t(1) << part_bits);
    return s;
}

std::string Segment::part_object(std::uint32_t part) const {
    return part_bits_ == 0 ? object_ : object_ + "." + attempt_ + "." + std::to_string(part);
}

std::string Segment::read(const std::string& object, std::uint64_t at, std::size_t length) const {
    std::string bytes;
    try {
        bytes = space_.storage.get_range(object, at, length);
    } catch (const ObjectMissing&) {
        // A repository copied object by object may lack one: the segment is incomplete.
        if (object == object_) throw Error("index segment " + object_ + " is missing from " + space_.storage.describe());
        throw Error("index segment " + object_ + " is incomplete: its part " + object + " is missing from " +
                    space_.storage.describe());
    }
    // A short read means the object is shorter than the head says.
    if (bytes.size() != length) damaged(object);
    return bytes;
}

std::shared_ptr<const void> Segment::slot(
    std::uint32_t slot, const std::function<std::pair<std::shared_ptr<const void>, std::size_t>()>& load) {
    // Read before written: every look-up passes here, and a store on each would bounce
    // the line between the workers.
    if (!used_[slot].load(std::memory_order_relaxed)) used_[slot].store(true, std::memory_order_relaxed);
    std::shared_ptr<const void> value = std::atomic_load(&slots_[slot]);
    if (value) return value;
    auto [loaded, bytes] = load();
    // Two threads may read it at once; the first to keep it is counted.
    std::shared_ptr<const void> empty;
    // When two loads race, the loser's empty receives the winner's value, which is returned while
    // the loser's load is dropped; only the winner is handed to the cache.
    if (!std::atomic_compare_exchange_strong(&slots_[slot], &empty, loaded)) return empty;
    // The cache keeps only a weak reference, so a Segment must be owned by a shared_ptr, as open()
    // makes it, and can be destroyed while the cache still lists it.
    space_.cache.hold(weak_from_this(), slot, bytes);
    return loaded;
}

std::shared_ptr<const Segment::PartHead> Segment::part_head(std::uint32_t part) {
    return std::static_pointer_cast<const PartHead>(slot(part, [&] {
        auto head = std::make_shared<PartHead>();
        // An inline part starts at part_at_ in the head; a part object starts at byte 0.
        head->base = part_bits_ == 0 ? part_at_ : 0;
        head->chunk0 = parts_.at(part).second;
        const std::string object = part_object(part);
        const std::string plain = open_chunk(sealer_, object, 0, read(object, head->base, head->chunk0));
        ByteReader r(plain, "index segment " + object);
        std::uint8_t bucket_bits;
        r.fields(head->entries, bucket_bits, head->blocks);
        head->bucket_bits = bucket_bits;
        // The shape its entries give it (open() checked the length): never a filter of
        // no blocks, nor more buckets than the entries fill.
        if (head->entries != parts_[part].first || bucket_bits != bucket_bits_for(head->entries, part_bits_) ||
            head->blocks != filter_blocks_for(head->entries))
            damaged(object);
        head->filter.resize(std::size_t(head->blocks) * 8);
        for (auto& word : head->filter) word = r.u64();
        head->fanout.resize((std::size_t(1) << bucket_bits) + 1);
        for (auto& f : head->fanout) f = r.u32();
        if (!r.done()) damaged(object);
        // Fanout must rise from 0 to the entry count, each step within kMaxBucketEntries, so every
        // bucket range computed from it stays inside the part.
        for (std::size_t b = 0; b + 1 < head->fanout.size(); ++b)
            if (head->fanout[b] > head->fanout[b + 1] || head->fanout[b + 1] - head->fanout[b] > kMaxBucketEntries)
                damaged(object);
        if (head->fanout.front() != 0 || head->fanout.back() != head->entries) damaged(object);
        // Counts the vectors' payload and the struct itself against the cache budget.
        const std::size_t bytes_held = head->filter.size() * 8 + head->fanout.size() * 4 + sizeof(PartHead);
        return std::make_pair(std::shared_ptr<const void>(std::move(head)), bytes_held);
    }));
}

std::shared_ptr<const std::string> Segment::packs() {
    // The pack table lives in the slot just past the part heads.
    return std::static_pointer_cast<const std::string>(slot(std::uint32_t(1) << part_bits_, [&] {
        auto table = std::make_shared<std::string>(
            open_chunk(sealer_, object_, kPackChunk, read(object_, packs_at_, packs_length_)));
        if (table->size() != std::size_t(pack_count_) * 16) damaged(object_);
        const std::size_t bytes_held = table->size() + sizeof(*table);
        return std::make_pair(std::shared_ptr<const void>(std::move(table)), bytes_held);
    }));
}

namespace {

// The id of the pack at `position` of a segment's table (16 bytes a pack), as hex.
std::string pack_at(const std::string& table, std::uint32_t position) {
    return to_hex(std::string(table.data() + std::size_t(position) * 16, 16));
}

}  // namespace

void Segment::read_buckets(std::uint32_t part, const PartHead& head, std::uint32_t first, std::uint32_t last,
                           PackedEntries& out) {
    const std::size_t es = space_.entry_size(), overhead = chunk_overhead(space_);
    const std::string object = part_object(part);
    // Buckets first to last - 1 lie back to back, so one read covers them all. With an overhead of
    // 16, fanout[3] = 10 and fanout[5] = 25, reading buckets 3 and 4 starts 10 entries plus 48
    // bytes after chunk 0 and is 15 entries plus 32 bytes long.
    const std::uint64_t at = head.base + head.chunk0 + std::uint64_t(head.fanout[first]) * es + first * overhead;
    const std::size_t length = std::size_t(head.fanout[last] - head.fanout[first]) * es + (last - first) * overhead;
    const std::string bytes = read(object, at, length);
    const auto ids = packs();
    const std::uint32_t pack_count = static_cast<std::uint32_t>(ids->size() / 16);
    out.reserve(out.size() + (head.fanout[last] - head.fanout[first]));
    std::size_t pos = 0;
    std::string name;
    for (std::uint32_t b = first; b < last; ++b) {
        // Each bucket chunk is its entries plus one overhead, matching the way the writer sealed
        // it.
        const std::size_t n = std::size_t(head.fanout[b + 1] - head.fanout[b]) * es + overhead;
        const std::string plain = open_chunk(sealer_, object, 1 + b, std::string_view(bytes).substr(pos, n));
        pos += n;
        ByteReader r(plain, "index segment " + object);
        while (!r.done()) {
            name = r.raw(space_.name_size);
            std::uint32_t position, offset, stored, raw;
            std::uint8_t flags;
            r.fields(position, offset, stored, raw, flags);
            // Each entry must point into the pack table, stay within kMaxBlockSize, and carry the
            // part and bucket bits of the place it is stored.
            if (position >= pack_count || raw > kMaxBlockSize || name_bits(name, 0, part_bits_) != part ||
                name_bits(name, part_bits_, head.bucket_bits) != b)
                damaged(object);
            out.add(name, std::string_view(*ids).substr(std::size_t(position) * 16, 16), offset, stored, raw, flags);
        }
    }
}

// May read and cache the part's chunk 0. A name of another size is never held, and a true result
// can be a filter false positive.
bool Segment::may_hold(const std::string& name) {
    if (name.size() != space_.name_size) return false;
    const auto head = part_head(name_bits(name, 0, part_bits_));
    return filter_has(head->filter.data(), head->blocks, name);
}

void Segment::find(const std::string& name, std::vector<IndexEntry>& out) {
    if (name.size() != space_.name_size) return;
    const std::uint32_t part = name_bits(name, 0, part_bits_);
    const auto head = part_head(part);
    if (!filter_has(head->filter.data(), head->blocks, name)) return;
    const std::uint32_t bucket = name_bits(name, part_bits_, head->bucket_bits);
    const std::size_t count = head->fanout[bucket + 1] - head->fanout[bucket];
    if (count == 0) return;
    // Only the entries named `name` are decoded: the others are passed over in place.
    const std::size_t es = space_.entry_size(), overhead = chunk_overhead(space_);
    const std::string object = part_object(part);
    // The bucket's chunk starts after the entries of earlier buckets plus one overhead per earlier
    // bucket.
    const std::uint64_t within = std::uint64_t(head->fanout[bucket]) * es + std::uint64_t(bucket) * overhead;
    const std::size_t length = count * es + overhead;
    std::string fetched;
    std::string_view bytes;
    // A cached body serves the bucket from memory; otherwise only this bucket's chunk is read.
    if (const auto body = part_body(part, *head)) {
        bytes = std::string_view(*body).substr(within, length);
    } else {
        fetched = read(object, head->base + head->chunk0 + within, length);
        bytes = fetched;
    }
    if (bytes.size() != length) damaged(object);
    const std::string plain = open_chunk(sealer_, object, 1 + bucket, bytes);
    if (plain.size() != count * es) damaged(object);
    for (std::size_t i = 0; i < count; ++i) {
        const char* entry = plain.data() + i * es;
        // Several entries may share a name, for example one per pack or offset, so every match is
        // kept.
        if (std::memcmp(entry, name.data(), name.size()) != 0) continue;
        const std::string one(entry, es);
        ByteReader r(one, "index segment " + object);
        IndexEntry e;
        e.name = r.raw(space_.name_size);
        std::uint32_t position;
        r.fields(position, e.offset, e.stored, e.raw, e.flags);
        // The pack table is loaded only once a match is found.
        const auto ids = packs();
        if (position >= ids->size() / 16 || e.raw > kMaxBlockSize) damaged(object);
        e.pack = pack_at(*ids, position);
        out.push_back(std::move(e));
    }
}

std::shared_ptr<const std::string> Segment::part_body(std::uint32_t part, const PartHead& head) {
    // Part bodies sit in the slots after the part heads and the pack table.
    const std::uint32_t at = (std::uint32_t(1) << part_bits_) + 1 + part;
    if (auto held = std::atomic_load(&slots_[at])) {
        if (!used_[at].load(std::memory_order_relaxed)) used_[at].store(true, std::memory_order_relaxed);
        return std::static_pointer_cast<const std::string>(held);
    }
    // A local file reads a bucket for the price of a system call: only a store, whose
    // every read is a round trip, is worth holding a body in memory for.
    if (!space_.storage.remote()) return nullptr;
    const std::size_t length =
        std::size_t(head.entries) * space_.entry_size() + ((std::size_t(1) << head.bucket_bits)) * chunk_overhead(space_);
    // Worth it once the reads made, counted at 64 KiB each (what a round trip costs
    // in bytes moved), come to the whole body; and only while it leaves the filters room.
    const std::uint32_t found = found_[part].fetch_add(1, std::memory_order_relaxed) + 1;
    if (found < std::max<std::size_t>(64, length >> 16) || length > space_.cache.budget() / 4) return nullptr;
    return std::static_pointer_cast<const std::string>(slot(at, [&] {
        const std::string object = part_object(part);
        auto body = std::make_shared<std::string>(read(object, head.base + head.chunk0, length));
        const std::size_t bytes = body->size() + sizeof(std::string);
        return std::make_pair(std::shared_ptr<const void>(std::move(body)), bytes);
    }));
}

// Returns the entries whose first bits name bits equal prefix, sorted, deduplicated and unpacked.
std::vector<IndexEntry> Segment::slice(std::uint32_t prefix, unsigned bits) {
    PackedEntries packed = packed_slice(prefix, bits);
    packed.sort_unique();
    std::vector<IndexEntry> entries;
    entries.reserve(packed.size());
    for (std::size_t i = 0; i < packed.size(); ++i) entries.push_back(packed.entry(i));
    return entries;
}

Segment::SliceBuckets Segment::slice_buckets(std::uint32_t prefix, unsigned bits) {
    // bits must be at least part_bits, since a slice may not span parts, and at most 32.
    if (bits < part_bits_ || bits > 32) throw Error("a slice of segment " + object_ + " finer than it can give");
    const unsigned finer = bits - part_bits_;
    SliceBuckets s;
    // finer reaches 32 only when part_bits is 0, where the shift would be undefined and the part
    // is always 0.
    s.part = finer >= 32 ? 0 : prefix >> finer;
    const std::uint32_t within = prefix & ((std::uint64_t(1) << finer) - 1);
    s.head = part_head(s.part);
    // Example with part_bits 2, bits 5 and prefix 10110: finer is 3, the part is 2 and within is
    // 6. With 5 bucket bits the slice covers buckets 24 to 27; with 1 bucket bit it falls in
    // bucket 1.
    if (s.head->bucket_bits >= finer) {
        const unsigned wider = s.head->bucket_bits - finer;
        s.first = within << wider;
        s.last = (within + 1) << wider;
    } else {
        s.first = within >> (finer - s.head->bucket_bits);  // the one bucket that holds the slice and more
        s.last = s.first + 1;
    }
    return s;
}

std::uint64_t Segment::slice_entries(std::uint32_t prefix, unsigned bits) {
    const SliceBuckets s = slice_buckets(prefix, bits);
    // Counts whole buckets, so where one bucket is wider than the slice the result is an upper
    // bound.
    return s.head->fanout[s.last] - s.head->fanout[s.first];
}

PackedEntries Segment::packed_slice(std::uint32_t prefix, unsigned bits, std::uint64_t at_most) {
    const SliceBuckets s = slice_buckets(prefix, bits);
    // The limit is checked on whole buckets before anything is read.
    if (s.head->fanout[s.last] - s.head->fanout[s.first] > at_most)
        throw Error("index segment " + object_ + " holds more entries under one prefix than its merge may read");
    PackedEntries entries(space_.name_size);
    // When the buckets match the slice exactly, every entry read belongs to it.
    if (s.head->bucket_bits >= bits - part_bits_) {
        read_buckets(s.part, *s.head, s.first, s.last, entries);
        return entries;
    }
    PackedEntries bucket_entries(space_.name_size);
    read_buckets(s.part, *s.head, s.first, s.last, bucket_entries);
    std::string name;
    // Otherwise the one wider bucket is filtered down to the names under prefix.
    for (std::size_t i = 0; i < bucket_entries.size(); ++i)
        if (name_bits(name.assign(bucket_entries.name(i)), 0, bits) == prefix)
            entries.add(name, bucket_entries.pack_bytes(i), bucket_entries.offset(i), bucket_entries.stored(i),
                        bucket_entries.raw(i), bucket_entries.flags(i));
    return entries;
}

// Reads and opens every bucket of every part, so each chunk's binding or authentication and each
// entry's checks in read_buckets run; every batch is dropped after its checks.
void Segment::verify() {
    // A few hundred buckets a read: a part's entries are never all held at once.
    constexpr std::uint32_t kBucketsARead = 256;
    for (std::uint32_t part = 0; part < (1u << part_bits_); ++part) {
        const auto head = part_head(part);
        const std::uint32_t buckets = 1u << head->bucket_bits;
        for (std::uint32_t first = 0; first < buckets; first += kBucketsARead) {
            PackedEntries entries(space_.name_size);
            read_buckets(part, *head, first, std::min(buckets, first + kBucketsARead), entries);
        }
    }
    packs();  // read by the buckets, unless the segment holds none
}

}  // namespace zvfd
