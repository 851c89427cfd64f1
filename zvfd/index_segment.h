// Index segments: which blocks a repository holds and where, as immutable sorted
// objects that a backup looks blocks up in without loading them (segment_index.h
// keeps the set of them). Written by a backup for the packs it stored, and merged
// into larger segments as objects of their own; nothing is rewritten in place.
//
// The blocks of one key and one name size form a space of their own:
//   segments/<key id in hex>-<name size>/L<level>/<number, 12 digits>
// A segment of level k and number j covers the level-0 segments j·16^k to
// (j+1)·16^k - 1 (segment_index.h).
//
// Head object (the name above):
//   fixed header, 64 bytes: 8-byte magic "ZVFDSEGM" | u32 version (1 or 2) | 16-byte
//     key id | u8 sealed | u8 name size | u8 part bits | u8 level | u64 number
//     | u32 meta chunk length | u32 pack chunk length | u64 part offset | zeros
//   version 2 only: the 16-byte salt of the segment's own key
//   meta chunk: u8 level, u64 number, u8 part bits, u8 name size, u64 entries,
//     u32 pack count, text attempt, then per part: u64 entries, u32 chunk 0 length
//   pack chunk: the pack ids, 16 bytes each; entries name a pack by its position
//   with one part (part bits 0): that part, from the part offset
// With part bits b > 0 the entries lie in 2^b part objects "<head>.<attempt>.<p>",
// part p holding the names whose first b bits are p; the attempt (random) keeps a
// merge that a killed run left half done apart from a later one.
//
// A part: chunk 0 then one chunk per bucket. Chunk 0: u32 entries | u8 bucket bits
//   | u32 filter blocks | the filter (64 bytes a block) | u32 first entry of each
//   bucket and one past the last. Bucket i holds the part's names whose next bucket
//   bits are i, sorted; each entry: name | u32 pack position | u32 offset in the pack
//   | u32 stored length | u32 length | u8 flags. So a look-up reads chunk 0 once
//   (kept in memory, within a budget) and then one bucket of about 64 entries.
// The filter is a split-block Bloom filter of 10 bits per name: a name it does not
// hold costs no read in 99 cases of 100.
//
// Every chunk is checked on its own, so that a range of an object can be trusted:
// sealed when the repository has a key, else followed by 16 bytes of SHA-256; in both
// cases over 16 bytes that bind it to its object's name and its position there, so
// that no chunk passes for another. A segment of version 2 (what AES-256-GCM writes)
// seals the chunks of its head and parts under a key of its own, derived from the
// salt in its head (cipher.h), so that no key seals more chunks than one segment
// holds: at most 2^16 parts of 2^13 buckets and chunk 0, and two chunks of the head.
// Version 1 seals them under the key file's key (what archivers wrote before, and
// what Kuznyechik writes), or has no key.
//
// Whoever can write an unencrypted repository can make checksums match, so no count
// or length read from a segment is obeyed beyond what a writer makes: at most
// kMaxPartBits part bits, kMaxPartEntries entries in a part, kMaxBucketEntries in a
// bucket and kMaxSegmentPacks packs; a part's chunk 0 has exactly the length, filter
// and buckets its entries give it. What breaks a rule, or lacks an object, is damaged
// before any memory is taken for it.
#pragma once

#include "zvfd/cipher.h"
#include "zvfd/storage.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zvfd {

// A block as an index names it.
struct IndexEntry {
    std::string name;
    std::string pack;  // pack id: 32 hex digits
    std::uint32_t offset = 0, stored = 0, raw = 0;
    std::uint8_t flags = 0;
};
// By name, then where: the order of a segment's entries.
bool entry_before(const IndexEntry& a, const IndexEntry& b);

// Entries as rows of one length, for the many that a merge or a publish holds at
// once: the name, the pack id's 16 bytes and the four fields, a third of what an
// IndexEntry takes with its two strings (2^18 entries of 32-byte names: 16 MiB
// instead of some 46, which a merge at small blocks took past its memory).
class PackedEntries {
public:
    explicit PackedEntries(std::size_t name_size) : name_size_(name_size), row_(name_size + 29) {}
    // The entries, packed (add() each), in their order.
    PackedEntries(std::size_t name_size, const std::vector<IndexEntry>& entries);
    std::size_t size() const { return rows_.size() / row_; }
    bool empty() const { return rows_.empty(); }
    void reserve(std::size_t entries) { rows_.reserve(entries * row_); }
    // Throws Error for a name of another size or a pack id that is not 32 hex digits.
    void add(const IndexEntry& e);
    // `pack`: the 16 bytes of the pack id.
    void add(std::string_view name, std::string_view pack, std::uint32_t offset, std::uint32_t stored,
             std::uint32_t raw, std::uint8_t flags);
    void append(const PackedEntries& other);
    // Puts the rows in entry_before order and keeps each one once; for the time it
    // takes, the rows are held twice.
    void sort_unique();
    std::string_view name(std::size_t i) const { return {row(i), name_size_}; }
    std::string_view pack_bytes(std::size_t i) const { return {row(i) + name_size_, 16}; }
    std::uint32_t offset(std::size_t i) const { return field(i, 16); }
    std::uint32_t stored(std::size_t i) const { return field(i, 20); }
    std::uint32_t raw(std::size_t i) const { return field(i, 24); }
    std::uint8_t flags(std::size_t i) const { return static_cast<std::uint8_t>(row(i)[name_size_ + 28]); }
    IndexEntry entry(std::size_t i) const;
    // Whether row i comes before row j in entry_before order.
    bool before(std::size_t i, std::size_t j) const;

private:
    const char* row(std::size_t i) const { return rows_.data() + i * row_; }
    std::uint32_t field(std::size_t i, std::size_t at) const;
    std::size_t name_size_, row_;
    std::string rows_;
    bool sorted_ = true;
};

constexpr std::uint32_t kSegmentFanout = 16;
// The entries a part holds on average: a merge holds one part of its output at a time.
constexpr std::uint64_t kPartEntries = 1u << 18;
// Bounds that no segment a writer makes comes near (names are digests, so a part or
// a bucket holds about its share): a segment of up to 2^34 entries, whose parts hold
// about kPartEntries and whose buckets about 64, naming the packs of 16 TiB.
constexpr unsigned kMaxPartBits = 16;
constexpr std::uint64_t kMaxPartEntries = 2 * kPartEntries;
constexpr std::uint32_t kMaxBucketEntries = 4096;
constexpr std::uint32_t kMaxSegmentPacks = 1u << 22;

// What a segment reads once and keeps: the filter and fan-out of each part, and its
// pack table. Each is a slot of its segment, read without a lock; the cache only
// counts their bytes and, past its budget, empties the slots used least lately (a
// slot emptied is read again when next needed).
class CachedSlots {
public:
    virtual ~CachedSlots() = default;
    // Whether the slot was used since the last call, which clears the mark.
    virtual bool take_used(std::uint32_t slot) = 0;
    virtual void release(std::uint32_t slot) = 0;
};

class SegmentCache {
public:
    explicit SegmentCache(std::size_t budget) : budget_(budget) {}
    // A slot now holds `bytes`; empties others while the cache is over its budget.
    void hold(const std::weak_ptr<CachedSlots>& owner, std::uint32_t slot, std::size_t bytes);
    std::size_t bytes() const;
    std::size_t budget() const { return budget_; }

private:
    struct Item {
        std::weak_ptr<CachedSlots> owner;
        std::uint32_t slot;
        std::size_t bytes;
    };
    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::deque<Item> items_;  // oldest first
    std::size_t bytes_ = 0;
};

// The segments of one key and name size in one store.
struct SegmentSpace {
    Storage& storage;
    Keys keys;
    const Sealer* sealer;  // the key file's, null without a key (a segment may seal under its own)
    std::size_t name_size;
    SegmentCache& cache;
    std::string prefix;  // "segments/<key id>-<name size>"

    SegmentSpace(Storage& storage, Keys keys, const Sealer* sealer, std::size_t name_size, SegmentCache& cache);
    std::string object(unsigned level, std::uint64_t number) const;
    std::size_t entry_size() const { return name_size + 17; }
};

// Writes one segment: its parts in order, then its head.
class SegmentWriter {
public:
    SegmentWriter(const SegmentSpace& space, unsigned level, std::uint64_t number, std::uint64_t entries);
    unsigned part_bits() const { return part_bits_; }
    // The next part's entries, in entry_before order, each beginning with the part's bits.
    void add_part(const std::vector<IndexEntry>& entries);
    // The same, the rows [first, last) of `entries`.
    void add_part(const PackedEntries& entries, std::size_t first, std::size_t last);
    // Puts the head; false when another run took its name first.
    bool finish();

private:
    const SegmentSpace& space_;
    unsigned level_;
    std::uint64_t number_;
    unsigned part_bits_ = 0;
    std::string attempt_;
    std::uint64_t entries_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> parts_;  // entries, chunk 0 length
    std::string inline_part_;
    std::string salt_;                       // of its own key; empty for version 1
    std::shared_ptr<const Sealer> own_key_;  // that key's sealer
    const Sealer* sealer_;                   // what seals its chunks: own_key_, the space's or none
    std::vector<std::string> packs_;  // binary pack ids, by position
    std::unordered_map<std::string, std::uint32_t> pack_positions_;
};

// Writes `entries` (any order) as one segment; false when its name was taken.
bool write_segment(const SegmentSpace& space, unsigned level, std::uint64_t number, std::vector<IndexEntry> entries);
// The same, sorting `entries` first (PackedEntries::sort_unique).
bool write_segment(const SegmentSpace& space, unsigned level, std::uint64_t number, PackedEntries& entries);

// An open segment: its head read, its parts read when a look-up needs them. Safe to
// use from several threads.
class Segment : public CachedSlots, public std::enable_shared_from_this<Segment> {
public:
    // Nullptr when there is no such segment; throws Error when its head is damaged or
    // does not belong to the space, StorageError when the store fails. A part object
    // found missing later is damage too (Error), not a failure of the store.
    static std::shared_ptr<Segment> open(const SegmentSpace& space, unsigned level, std::uint64_t number);

    unsigned level() const { return level_; }
    std::uint64_t number() const { return number_; }
    std::uint64_t entries() const { return entries_; }
    unsigned part_bits() const { return part_bits_; }
    std::uint32_t pack_count() const { return pack_count_; }
    const std::string& object() const { return object_; }
    // What tells its part objects from those of other attempts at it (empty without parts).
    const std::string& attempt() const { return attempt_; }
    // Whether this process made the segment from blocks of its own packs alone: a run
    // whose own blocks are all in its tables need not look there (segment_index.h).
    bool own() const { return own_; }
    void set_own() { own_ = true; }

    // Whether the part's filter may hold the name (reads chunk 0 when not cached).
    bool may_hold(const std::string& name);
    // Appends the entries named `name`. Throws Error when what it reads is damaged.
    void find(const std::string& name, std::vector<IndexEntry>& out);
    // The entries whose names begin with the `bits` bits of `prefix` (bits not below
    // part_bits()), in entry_before order.
    std::vector<IndexEntry> slice(std::uint32_t prefix, unsigned bits);
    // The same in no particular order and packed: what a merge reads. Throws Error,
    // before a bucket is read, when the slice holds more than `at_most` entries.
    PackedEntries packed_slice(std::uint32_t prefix, unsigned bits, std::uint64_t at_most = UINT64_MAX);
    // How many entries packed_slice() reads for the slice, from its part's fan-out alone
    // (what a look-up reads of the part anyway): a merge counts before it reads.
    std::uint64_t slice_entries(std::uint32_t prefix, unsigned bits);
    // The entries its head declares for a part.
    std::uint64_t part_entries(std::uint32_t part) const { return parts_.at(part).first; }
    // Reads every chunk of every part and checks it, a few hundred buckets at a time.
    // Throws Error at the first damage.
    void verify();

    struct PartHead;

    bool take_used(std::uint32_t slot) override { return used_[slot].exchange(false); }
    void release(std::uint32_t slot) override { std::atomic_store(&slots_[slot], std::shared_ptr<const void>()); }

private:
    Segment(const SegmentSpace& space, std::string object) : space_(space), object_(std::move(object)) {}
    std::string part_object(std::uint32_t part) const;
    // `length` bytes of one of the segment's objects, exactly; a missing object or a
    // short one is damage.
    std::string read(const std::string& object, std::uint64_t at, std::size_t length) const;
    std::shared_ptr<const PartHead> part_head(std::uint32_t part);
    // The pack table, 16 bytes a pack.
    std::shared_ptr<const std::string> packs();
    // The part's bucket chunks as stored, once look-ups found enough in it that one
    // read of them all costs less than a read for each (on a store only); else null.
    std::shared_ptr<const std::string> part_body(std::uint32_t part, const PartHead& head);
    // The slot's value, or what `load` gives (with its size in bytes), kept in the slot.
    std::shared_ptr<const void> slot(std::uint32_t slot,
                                     const std::function<std::pair<std::shared_ptr<const void>, std::size_t>()>& load);
    // The part and the buckets [first, last) of it that hold a slice's entries.
    struct SliceBuckets {
        std::uint32_t part, first, last;
        std::shared_ptr<const PartHead> head;
    };
    SliceBuckets slice_buckets(std::uint32_t prefix, unsigned bits);
    // Bucket chunks [first, last) of a part, opened, their entries added to `out`.
    void read_buckets(std::uint32_t part, const PartHead& head, std::uint32_t first, std::uint32_t last,
                      PackedEntries& out);

    const SegmentSpace& space_;
    std::string object_;
    unsigned level_ = 0, part_bits_ = 0;
    std::atomic<bool> own_{false};
    std::uint64_t number_ = 0, entries_ = 0;
    std::string attempt_;
    std::shared_ptr<const Sealer> own_key_;  // of version 2: its own key's sealer
    const Sealer* sealer_ = nullptr;         // what opens its chunks: own_key_, the space's or none
    std::uint64_t packs_at_ = 0, part_at_ = 0;
    std::uint32_t pack_count_ = 0, packs_length_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> parts_;  // entries, chunk 0 length
    // One per part, then the pack table's, then one per part for its body.
    std::unique_ptr<std::shared_ptr<const void>[]> slots_;
    std::unique_ptr<std::atomic<bool>[]> used_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> found_;  // per part: look-ups that read a bucket
};

}  // namespace zvfd
