/*
 * Builds and reads packs, objects that hold many stored blocks one after another behind a 12-byte
 * header. PackBuilder appends blocks to one buffer and records an entry (name, offset, sizes,
 * flags) for each; with a table, finish() appends a line per block and a trailer whose SHA-256
 * digest covers the pack id, the trailer fields and the table. Readers check the header, look for
 * the trailer at the end, check its sizes before allocating, and rebuild each block's offset by
 * adding up the stored lengths. The same entries can also be written as a separate index object
 * inside an envelope, sealed when a Sealer is given.
 */
#include "zvfd/pack.h"

#include "zvfd/block_name.h"
#include "zvfd/codec.h"
#include "zvfd/record.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace zvfd {

namespace {
constexpr char kPackMagic[9] = "ZVFDPACK";
constexpr char kIndexMagic[9] = "ZVFDINDX";
constexpr char kTableMagic[9] = "ZVFDPTBL";
constexpr std::uint32_t kTableVersion = 1;
// A table line holds at least a one-byte name and its three numbers.
constexpr std::size_t kLeastTableLine = 1 + 1 + 9;
// 8 bytes of magic and the 32-bit version that reset() writes.
constexpr std::size_t kPackHeaderSize = 12;
constexpr std::uint32_t kPackVersion = 1;
constexpr std::uint32_t kIndexVersion = 2;  // the first that names its pack
// Room past a pack's sealing size for its last block: blocks of the usual sizes,
// compressed or not, sealed or not, fit.
constexpr std::size_t kBlockRoom = 64u << 10;
}  // namespace

// For example id "3fa1…" gives "packs/3f/3fa1…": the first two characters name a subdirectory.
std::string pack_object_name(const std::string& id) { return "packs/" + id.substr(0, 2) + "/" + id; }
std::string index_object_name(const std::string& id) { return "index/" + id; }

// A new id comes from 16 bytes of OpenSSL randomness; a generator that fails throws rather than
// repeating an id.
std::string new_pack_id() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) throw Error("no random bytes for a pack id");
    return to_hex(std::string(reinterpret_cast<char*>(raw), sizeof raw));
}

namespace {

// One length byte, the name, then nine bytes of numbers: a 40-byte name takes 50 bytes.
std::size_t table_line_size(const std::string& name) { return 1 + name.size() + 9; }

// What the trailer's digest covers besides the table: the pack it belongs to and the
// trailer's fields. The table is hashed where it lies: it may take megabytes.
std::string table_digest(const std::string& id, const PackTrailer& t, std::string_view table) {
    // The digest also covers the pack id, so a table copied into another pack, or one with changed
    // counts or offsets, no longer matches.
    ByteWriter w;
    w.raw(std::string(kTableMagic, 8));
    w.text(id);
    w.fields(kTableVersion, t.count, t.table_at, t.table_length);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), w.bytes().data(), w.bytes().size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), table.data(), table.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        throw Error("SHA-256 failed");
    return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

// A `sealed_at` of 0 turns off reserving ahead; with `table` false, finish() writes nothing and
// blocks are found only through an index.
PackBuilder::PackBuilder(std::size_t sealed_at, bool table) : sealed_at_(sealed_at), table_(table) { reset(); }

void PackBuilder::reset() {
    // Each reset starts a pack with a new id, so packs built one after another by the same builder
    // never share an id.
    id_ = new_pack_id();
    entries_.clear();
    bytes_.clear();
    table_bytes_ = 0;
    finished_ = false;
    ByteWriter w;
    w.raw(std::string(kPackMagic, 8));
    w.u32(kPackVersion);
    bytes_.append(w.bytes());
}

std::uint32_t PackBuilder::add(const std::string& name, std::string_view stored, std::uint32_t raw,
                               std::uint8_t flags) {
    if (finished_) throw Error("pack " + id_ + " is finished: no block is added to it");
    // A name must fit the table's one length byte, so it has 1 to 255 bytes; without a table any
    // name is accepted.
    if (table_ && (name.empty() || name.size() > 255))
        throw Error("a block name of " + std::to_string(name.size()) + " bytes has no place in a pack's table");
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    // The first block takes the buffer for the whole pack: up to the size it is sealed
    // at, and one block past that; only a later block longer than that room takes it again.
    if (sealed_at_ != 0 && bytes_.size() + stored.size() > bytes_.capacity())
        bytes_.reserve(std::max(sealed_at_, bytes_.size()) + std::max(stored.size(), kBlockRoom));
    bytes_.append(stored.data(), stored.size());
    entries_.push_back({name, offset, static_cast<std::uint32_t>(stored.size()), raw, flags});
    table_bytes_ += table_line_size(name);
    // The returned offset counts from the pack's first byte, header included.
    return offset;
}

// `dropped` runs parallel to entries_ (at() throws when it is shorter). Kept blocks keep their
// order and only move toward the front, because `at` never passes an entry's offset; memmove
// handles the overlap.
void PackBuilder::drop(const std::vector<bool>& dropped) {
    // Moved up in place: the buffer stays the one taken for the pack.
    std::size_t at = kPackHeaderSize;
    std::vector<PackEntry> kept;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (dropped.at(i)) {
            table_bytes_ -= table_line_size(entries_[i].name);
            continue;
        }
        PackEntry e = entries_[i];
        std::memmove(&bytes_[at], bytes_.data() + e.offset, e.stored);
        e.offset = static_cast<std::uint32_t>(at);
        at += e.stored;
        kept.push_back(std::move(e));
    }
    // Cut just past the last kept block, so what follows is the table that finish() writes.
    bytes_.resize(at);
    entries_.swap(kept);
}

void PackBuilder::finish() {
    // A second call writes nothing, and add() refuses blocks after the first call.
    if (!table_ || finished_) return;
    finished_ = true;
    PackTrailer t;
    t.count = static_cast<std::uint32_t>(entries_.size());
    // The table starts right after the last block; the trailer after it holds the four fields, the
    // 32-byte digest and the magic.
    t.table_at = static_cast<std::uint32_t>(bytes_.size());
    t.table_length = static_cast<std::uint32_t>(table_bytes_);
    ByteWriter w;
    w.reserve(table_bytes_);
    for (const PackEntry& e : entries_) {
        w.u8(static_cast<std::uint8_t>(e.name.size()));
        w.raw(e.name);
        w.fields(e.stored, e.raw, e.flags);
    }
    bytes_.append(w.bytes());
    ByteWriter trailer;
    trailer.fields(kTableVersion, t.count, t.table_at, t.table_length);
    trailer.raw(table_digest(id_, t, w.bytes()));
    trailer.raw(std::string(kTableMagic, 8));
    bytes_.append(trailer.bytes());
}

void check_pack_header(const std::string& bytes, const std::string& id) {
    // At least the 12 header bytes and the magic, before the version is read.
    if (bytes.size() < 12 || bytes.compare(0, 8, kPackMagic, 8) != 0) throw Error("pack " + id + " is damaged");
    ByteReader r(bytes, "pack " + id);
    r.raw(8);
    if (r.u32() != kPackVersion) throw Error("pack " + id + " has a format version this archiver does not read");
}

bool ends_with_pack_trailer(std::string_view tail) {
    // Only the closing magic is compared; read_pack_trailer checks the rest.
    return tail.size() >= 8 && tail.compare(tail.size() - 8, 8, kTableMagic, 8) == 0;
}

std::optional<PackTrailer> read_pack_trailer(std::string_view tail) {
    // Returns nullopt instead of throwing: a pack without a valid trailer is handled like a pack
    // without a table.
    if (tail.size() < kPackTrailerSize || !ends_with_pack_trailer(tail)) return std::nullopt;
    ByteReader r(tail.substr(tail.size() - kPackTrailerSize), "pack table");
    PackTrailer t;
    std::uint32_t version = 0;
    r.fields(version, t.count, t.table_at, t.table_length);
    // 32 bytes, the size of a SHA-256 digest.
    t.digest = r.raw(32);
    // Lengths are checked here, before any reader takes memory for them: no more
    // lines than blocks of a byte fit before the table, nor than lines of the least
    // length in it.
    if (version != kTableVersion || t.table_at < kPackHeaderSize || t.table_length > kMaxPackTableLength ||
        std::uint64_t(t.table_at) + t.table_length + kPackTrailerSize > kMaxPackObjectSize ||
        t.count > t.table_at - kPackHeaderSize || t.count > t.table_length / kLeastTableLine)
        return std::nullopt;
    return t;
}

void decode_pack_table(std::string_view table, const PackTrailer& trailer, const std::string& id,
                       const std::function<void(const PackTableLine&)>& line) {
    const std::string what = "table of pack " + id;
    if (table.size() != trailer.table_length || table_digest(id, trailer, table) != trailer.digest)
        throw Error(what + " is damaged");
    ByteReader r(table, what);
    std::uint64_t at = kPackHeaderSize;
    PackTableLine l;
    // Offsets are not stored: the first block starts at byte 12 and each later one follows the
    // block before it. Stored lengths 100 and 50 give offsets 12 and 112, and table_at must then
    // be 162.
    for (std::uint32_t n = 0; n < trailer.count; ++n) {
        l.name = r.view(r.u8());
        r.fields(l.stored, l.raw, l.flags);
        // A block takes a byte at least, is one a backup could have cut, and lies before the table.
        if (l.name.empty() || l.stored == 0 || l.raw > kMaxBlockSize || at + l.stored > trailer.table_at)
            r.damaged();
        l.offset = static_cast<std::uint32_t>(at);
        at += l.stored;
        // `l` is reused for every line, so a callback copies what it keeps.
        line(l);
    }
    if (!r.done() || at != trailer.table_at) r.damaged();
}

std::optional<std::vector<PackEntry>> pack_table(std::string_view pack, const std::string& id) {
    const std::optional<PackTrailer> trailer = read_pack_trailer(pack);
    // The trailer must end exactly at the end of the pack; anything after it rejects the table.
    if (!trailer || std::uint64_t(trailer->table_at) + trailer->table_length + kPackTrailerSize != pack.size())
        return std::nullopt;
    std::vector<PackEntry> entries;
    try {
        decode_pack_table(pack.substr(trailer->table_at, trailer->table_length), *trailer, id,
                          [&](const PackTableLine& l) {
                              entries.push_back({std::string(l.name), l.offset, l.stored, l.raw, l.flags});
                          });
    } catch (const Error&) {
        return std::nullopt;
    }
    return entries;
}

std::string encode_pack_index(const std::string& id, const std::vector<PackEntry>& entries, const Keys& keys,
                              const Sealer* sealer) {
    ByteWriter w;
    // Index version 2 writes the pack id first; decode_pack_index compares it with the id it
    // expects.
    w.text(id);
    w.u32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        w.text(e.name);
        w.u32(e.offset);
        w.u32(e.stored);
        w.u32(e.raw);
        w.u8(e.flags);
    }
    Envelope env;
    env.version = kIndexVersion;
    env.key_id = keys.id;
    env.sealed = sealer != nullptr;
    // Sealed only when a sealer is given; the envelope records this and the key id.
    env.payload = sealer ? sealer->seal(w.bytes()) : w.bytes();
    return write_envelope(kIndexMagic, env);
}

std::string pack_index_key_id(const std::string& bytes, const std::string& id) {
    // Reads only the envelope, without opening the payload, so a caller can find the key before
    // decoding.
    return read_envelope(bytes, kIndexMagic, "index of pack " + id, kIndexVersion).key_id;
}

std::vector<PackEntry> decode_pack_index(const std::string& bytes, const std::string& id, const Sealer* sealer) {
    const std::string what = "index of pack " + id;
    Envelope env = read_envelope(bytes, kIndexMagic, what, kIndexVersion);
    // A sealed index read without a sealer, or the reverse, is refused before its payload is used.
    if (env.sealed != (sealer != nullptr)) throw Error(what + " was written with another key");
    const std::string payload = sealer ? sealer->open(env.payload) : env.payload;
    ByteReader r(payload, what);
    // An index older than version 2 has no id in it, so nothing is compared.
    if (env.version >= 2 && r.text() != id) throw Error(what + " describes another pack: it is damaged");
    const std::uint32_t count = r.u32();
    // Checked before the vector is sized, so a damaged count cannot force a large allocation.
    if (count > r.left() / 17) r.damaged();  // an entry takes at least 17 bytes
    std::vector<PackEntry> entries(count);
    for (auto& e : entries) {
        e.name = r.text();
        e.offset = r.u32();
        e.stored = r.u32();
        e.raw = r.u32();
        e.flags = r.u8();
        if (e.raw > kMaxBlockSize) r.damaged();
    }
    if (!r.done()) r.damaged();
    return entries;
}

bool pack_id_bytes(std::string_view id, PackId& out) {
    // Exactly two lowercase hex digits per byte; uppercase is rejected. For example "0a" gives
    // 0x0a. On failure, `out` may be partly written.
    if (id.size() != 2 * out.size()) return false;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = digit(id[2 * i]), low = digit(id[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

}  // namespace zvfd
