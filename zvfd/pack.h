// Packs: blocks grouped into objects of a few MiB, so a repository holds a few large
// files instead of one per block; and the index object per pack that archivers wrote
// before index segments (segment_index.h) said which blocks it holds and where.
//
// Pack object "packs/<first two hex digits>/<id>", the id being 32 random hex digits
// (two writers never pick the same one):
//   8-byte magic "ZVFDPACK" | u32 version (1) | blocks back to back
// Each block is stored as its data, zstd-compressed when that made it smaller, and
// sealed by the cipher when a key is given.
//
// A pack written without a key ends with its own table of blocks, so that a backup
// can confirm where an index entry says a block lies with one read of the pack's end
// (an unsealed index can be forged by anyone who can write to the store; a sealed one
// cannot, and a sealed pack keeps the layout above):
//   blocks | table | trailer
//   table: per block, in the order of the blocks: u8 name length | name | u32 stored
//     length | u32 length of the block | u8 flags; the first block lies at 12, each
//     next one where the one before ends, and the last one ends where the table begins
//   trailer, 56 bytes: u32 version (1) | u32 block count | u32 where the table begins
//     | u32 table length | SHA-256 of the pack id, these four fields and the table
//     | 8-byte magic "ZVFDPTBL"
// The pack id inside the digest binds the table to its pack. The header keeps version
// 1: a reader that knows no tables reads the blocks of such a pack as before. A pack
// that does not end with the trailer's magic (a sealed one, or one written before
// tables) has no table; one that does and whose trailer or table does not check, or
// declares more than a genuine pack holds, has a damaged one.
//
// Index object "index/<id>", written after its pack, read once into index segments:
// an envelope (codec.h) with magic "ZVFDINDX", the key id, and the payload (sealed
// when a key is given), version 2:
//   text pack id, u32 entry count, then per entry: text block name, u32 offset in
//   the pack, u32 stored length, u32 length of the block, u8 flags (record.h)
// The pack id inside the checked (and sealed) payload ties the index to its pack: an
// index stored under another pack's name is refused. Version 1, still read, has no
// pack id.
#pragma once

#include "zvfd/cipher.h"
#include "zvfd/record.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvfd {

struct PackEntry {
    std::string name;
    std::uint32_t offset = 0, stored = 0, raw = 0;
    std::uint8_t flags = 0;
};

// The largest pack and index objects a reader takes (Storage::get_at_most); a larger
// one is damaged. A pack is closed once it holds kPackSize (block_store.h, 4 MiB), so
// only its last block, stored at most as long as it is plus the cipher's overhead,
// lies past that. An index holds some 80 bytes for each block of its pack, and a
// stored block takes more than 10 bytes.
constexpr std::uint64_t kMaxPackObjectSize = (4u << 20) + kMaxBlockSize + (64u << 10);
constexpr std::uint64_t kMaxIndexObjectSize = 64u << 20;

std::string pack_object_name(const std::string& id);
std::string index_object_name(const std::string& id);
std::string new_pack_id();

// What the trailer of a pack's table says (the layout above).
constexpr std::size_t kPackTrailerSize = 56;
struct PackTrailer {
    std::uint32_t count = 0, table_at = 0, table_length = 0;
    std::string digest;
};
// The longest table a genuine pack has: a pack is closed once it holds kPackSize
// (block_store.h, 4 MiB) with its table counted, and the block that takes it there
// adds one line. A trailer that declares a longer one is damaged.
constexpr std::uint32_t kMaxPackTableLength = (4u << 20) + 1 + 255 + 9;

// A line of a pack's table as decode_pack_table hands it over: `name` lies in the
// table's bytes.
struct PackTableLine {
    std::string_view name;
    std::uint32_t offset = 0, stored = 0, raw = 0;
    std::uint8_t flags = 0;
};

class PackBuilder {
public:
    // `sealed_at`: the size at which its owner seals it (0: unknown). Its buffer is
    // then taken once, for that size and the one block that may pass it, instead of
    // doubling as it fills: a doubling buffer ends at twice the size, and each step
    // leaves the memory of the one before free but touched. With `table` the pack
    // ends with its table (finish()), whose bytes size() counts from the start.
    explicit PackBuilder(std::size_t sealed_at = 0, bool table = false);
    // Empty again under a new id, keeping the memory it holds: a backup fills pack
    // after pack, and fresh memory costs a page fault per page when first written.
    void reset();
    const std::string& id() const { return id_; }
    // Appends stored bytes; returns their offset in the pack.
    std::uint32_t add(const std::string& name, std::string_view stored, std::uint32_t raw, std::uint8_t flags);
    // Takes out the entries marked in `dropped` (one flag per entry); the others move
    // up, so their offsets change.
    void drop(const std::vector<bool>& dropped);
    // Appends the table, when the pack keeps one; nothing is added after it.
    void finish();
    // The bytes the pack takes once finished.
    std::size_t size() const { return bytes_.size() + (table_ && !finished_ ? table_bytes_ + kPackTrailerSize : 0); }
    bool empty() const { return entries_.empty(); }
    const std::string& bytes() const { return bytes_; }
    const std::vector<PackEntry>& entries() const { return entries_; }

private:
    std::size_t sealed_at_;
    bool table_;
    bool finished_ = false;
    std::size_t table_bytes_ = 0;  // of the entries' table lines
    std::string id_;
    std::string bytes_;
    std::vector<PackEntry> entries_;
};

// Throws Error when the bytes do not start like a pack.
void check_pack_header(const std::string& bytes, const std::string& id);

// Whether `tail` (the last bytes of a pack, or all of them) ends with the trailer's
// magic: a pack that does not has no table.
bool ends_with_pack_trailer(std::string_view tail);
// The trailer that ends `tail`; nullopt when it has none that checks in itself, or
// one that declares more than a genuine pack holds (each block stored in one byte at
// least, the table within kMaxPackTableLength), so that no reader takes memory for
// what a damaged or forged one declares. The digest is checked with the table
// (decode_pack_table).
std::optional<PackTrailer> read_pack_trailer(std::string_view tail);
// Hands each line of table `table` under `trailer` to `line`, in order, with the
// block's offset; throws Error when the table is damaged or is not that of pack `id`
// (checked before any line is handed over, but for a line that does not add up,
// which throws once the lines before it were).
void decode_pack_table(std::string_view table, const PackTrailer& trailer, const std::string& id,
                       const std::function<void(const PackTableLine&)>& line);
// The table of a whole pack's bytes; nullopt when it has none, or a damaged one.
std::optional<std::vector<PackEntry>> pack_table(std::string_view pack, const std::string& id);

std::string encode_pack_index(const std::string& id, const std::vector<PackEntry>& entries, const Keys& keys,
                              const Sealer* sealer);
// Entries of the index object of pack `id`; throws Error when it is damaged or names
// another pack, and AuthError when the key id matches but the seal does not open.
std::vector<PackEntry> decode_pack_index(const std::string& bytes, const std::string& id, const Sealer* sealer);
// The key id an index object was written with, without opening it.
std::string pack_index_key_id(const std::string& bytes, const std::string& id);

// A pack id as the 16 bytes its 32 hex digits stand for; pack_id_bytes is false for
// any other text, which names no pack this archiver writes.
using PackId = std::array<unsigned char, 16>;
bool pack_id_bytes(std::string_view id, PackId& out);
inline bool is_pack_id(std::string_view id) {
    PackId ignored;
    return pack_id_bytes(id, ignored);
}

}  // namespace zvfd
