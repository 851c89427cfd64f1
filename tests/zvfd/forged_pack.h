// Packs as anyone who can write to an unencrypted repository can make them: a table of
// blocks that checks in itself (its digest is over a pack id the writer picks, with no
// secret), whatever it declares. Built from the layout written down in zvfd/pack.h.
//
//   const std::string bytes = zvfd_test::pack_with_table(id, blocks, zvfd_test::table_of(lines));
#pragma once

#include "zvfd/codec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zvfd_test {

struct TableLine {
    std::string name;
    std::uint32_t stored = 1, raw = 1;
    std::uint8_t flags = 0;
};

// The table's bytes: its lines, and how many they are.
struct TableBytes {
    std::string lines;
    std::uint32_t count = 0;
};

inline void add_line(TableBytes& table, const TableLine& line) {
    zvfd::ByteWriter w;
    w.u8(static_cast<std::uint8_t>(line.name.size()));
    w.raw(line.name);
    w.fields(line.stored, line.raw, line.flags);
    table.lines += w.bytes();
    ++table.count;
}

inline TableBytes table_of(const std::vector<TableLine>& lines) {
    TableBytes table;
    for (const TableLine& line : lines) add_line(table, line);
    return table;
}

// The pack: its header, `blocks`, the table and a trailer whose digest matches.
inline std::string pack_with_table(const std::string& id, const std::string& blocks, const TableBytes& table) {
    const auto table_at = static_cast<std::uint32_t>(12 + blocks.size());
    const auto length = static_cast<std::uint32_t>(table.lines.size());
    zvfd::ByteWriter digested;
    digested.raw("ZVFDPTBL");
    digested.text(id);
    digested.fields(std::uint32_t(1), table.count, table_at, length);
    digested.raw(table.lines);
    zvfd::ByteWriter pack;
    pack.raw("ZVFDPACK");
    pack.u32(1);
    pack.raw(blocks);
    pack.raw(table.lines);
    pack.fields(std::uint32_t(1), table.count, table_at, length);
    pack.raw(zvfd::sha256(digested.bytes()));
    pack.raw("ZVFDPTBL");
    return pack.bytes();
}

}  // namespace zvfd_test
