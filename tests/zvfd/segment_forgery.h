// What anyone with write access to an unencrypted repository can do to an index
// segment (index_segment.h): read its objects, change any field, and write them back
// with every chunk's checksum made to match, so that only the archiver's own checks
// of lengths and counts stand between the forgery and a look-up.
//
//   auto forged = zvfd_test::SegmentForgery::read(repository, space.object(0, 3));
//   forged.parts[0].blocks = 0;
//   forged.parts[0].filter.clear();
//   forged.write();
#pragma once

#include "support/scratch_dir.h"
#include "zvfd/codec.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zvfd_test {

// A chunk as an unencrypted repository stores it: the plain bytes, then 16 bytes of
// SHA-256 over the chunk's binding to its object and position and the plain bytes.
inline std::string checksummed(const std::string& object, std::uint32_t chunk, const std::string& plain) {
    zvfd::ByteWriter w;
    w.text("zvfd segment chunk");
    w.text(object);
    w.u32(chunk);
    const std::string binding = zvfd::sha256(w.bytes()).substr(0, 16);
    return plain + zvfd::sha256(binding + plain).substr(0, 16);
}

struct SegmentForgery {
    static constexpr std::uint32_t kMetaChunk = 0xffffffffu, kPackChunk = 0xfffffffeu;

    struct Part {
        std::uint32_t entries = 0;
        std::uint8_t bucket_bits = 0;
        std::uint32_t blocks = 0;
        std::string filter;                   // blocks · 64 bytes
        std::vector<std::uint32_t> fanout;    // 2^bucket_bits + 1
        std::vector<std::string> buckets;     // plain entries of each bucket
        std::optional<std::uint32_t> chunk0;  // a length to declare instead of the true one
    };

    boost::filesystem::path root;
    std::string object;
    // Header.
    std::string magic_and_version, key_id;
    std::uint8_t sealed = 0, name_size = 0, part_bits = 0, level = 0;
    std::uint64_t number = 0;
    std::optional<std::uint32_t> meta_length, packs_length;  // lengths to declare instead
    // Meta chunk.
    std::uint64_t entries = 0;
    std::uint32_t pack_count = 0;
    std::string attempt;
    std::vector<std::uint64_t> part_entries;
    std::uint32_t unwritten_chunk0 = 0;  // the chunk 0 length declared for a part beyond `parts`
    // Pack chunk: 16 bytes a pack.
    std::string packs;
    std::vector<Part> parts;

    std::string part_object(std::size_t p) const {
        return part_bits == 0 ? object : object + "." + attempt + "." + std::to_string(p);
    }

    static SegmentForgery read(const boost::filesystem::path& root, const std::string& object) {
        SegmentForgery s;
        s.root = root;
        s.object = object;
        const std::string head = zv_test::read_file(root / object);
        zvfd::ByteReader h(head, object);
        s.magic_and_version = h.raw(12);
        s.key_id = h.raw(16);
        std::uint32_t meta_length, packs_length;
        std::uint64_t part_at;
        h.fields(s.sealed, s.name_size, s.part_bits, s.level, s.number, meta_length, packs_length, part_at);
        zvfd::ByteReader m(std::string_view(head).substr(64, meta_length - 16), object);
        std::uint8_t level, part_bits, name_size;
        std::uint64_t number;
        m.fields(level, number, part_bits, name_size, s.entries, s.pack_count, s.attempt);
        std::vector<std::uint32_t> chunk0(std::size_t(1) << s.part_bits);
        for (std::size_t p = 0; p < chunk0.size(); ++p) {
            std::uint64_t n;
            m.fields(n, chunk0[p]);
            s.part_entries.push_back(n);
        }
        s.packs = head.substr(64 + meta_length, packs_length - 16);
        const std::size_t entry_size = s.name_size + 17u;
        for (std::size_t p = 0; p < chunk0.size(); ++p) {
            const std::string bytes = s.part_bits == 0 ? head.substr(part_at) : zv_test::read_file(root / s.part_object(p));
            zvfd::ByteReader r(std::string_view(bytes).substr(0, chunk0[p] - 16), object);
            Part part;
            r.fields(part.entries, part.bucket_bits, part.blocks);
            part.filter = r.raw(std::size_t(part.blocks) * 64);
            for (std::size_t b = 0; b <= (std::size_t(1) << part.bucket_bits); ++b) part.fanout.push_back(r.u32());
            std::size_t at = chunk0[p];
            for (std::size_t b = 0; b + 1 < part.fanout.size(); ++b) {
                const std::size_t n = std::size_t(part.fanout[b + 1] - part.fanout[b]) * entry_size;
                part.buckets.push_back(bytes.substr(at, n));
                at += n + 16;
            }
            s.parts.push_back(std::move(part));
        }
        return s;
    }

    // Writes the head and each part object anew, every chunk checksummed.
    void write() const {
        std::vector<std::string> part_bytes;
        std::vector<std::uint32_t> chunk0;
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const Part& part = parts[p];
            zvfd::ByteWriter c;
            c.fields(part.entries, part.bucket_bits, part.blocks);
            c.raw(part.filter);
            for (std::uint32_t f : part.fanout) c.u32(f);
            std::string bytes = checksummed(part_object(p), 0, c.bytes());
            chunk0.push_back(part.chunk0.value_or(static_cast<std::uint32_t>(bytes.size())));
            for (std::size_t b = 0; b < part.buckets.size(); ++b)
                bytes += checksummed(part_object(p), static_cast<std::uint32_t>(1 + b), part.buckets[b]);
            part_bytes.push_back(std::move(bytes));
        }
        zvfd::ByteWriter m;
        m.fields(level, number, part_bits, name_size, entries, pack_count, attempt);
        for (std::size_t p = 0; p < part_entries.size(); ++p)
            m.fields(part_entries[p], p < chunk0.size() ? chunk0[p] : unwritten_chunk0);
        const std::string meta = checksummed(object, kMetaChunk, m.bytes());
        const std::string table = checksummed(object, kPackChunk, packs);
        zvfd::ByteWriter h;
        h.raw(magic_and_version);
        h.raw(key_id);
        h.fields(sealed, name_size, part_bits, level, number,
                 meta_length.value_or(static_cast<std::uint32_t>(meta.size())),
                 packs_length.value_or(static_cast<std::uint32_t>(table.size())));
        h.u64(part_bits == 0 ? 64 + meta.size() + table.size() : 0);
        h.raw(std::string(8, '\0'));
        std::string head = h.bytes() + meta + table;
        if (part_bits == 0) head += part_bytes.at(0);
        zv_test::write_file(root / object, head);
        if (part_bits != 0)
            for (std::size_t p = 0; p < part_bytes.size(); ++p) zv_test::write_file(root / part_object(p), part_bytes[p]);
    }
};

}  // namespace zvfd_test
