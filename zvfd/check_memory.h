// What a check ("--check", check.cpp) holds beside the windows of its records, in
// structures whose size its memory plan counts (pack_fetcher.h: plan_reads): the
// packs the store lists, and the blocks it read and found sound.
//
//   const ListedPacks listed = ListedPacks::of(storage);
//   if (listed.has(id)) ...
//   SoundBlocks sound(plan.sound);
//   sound.remember(id, keys);
#pragma once

#include "zvfd/pack.h"
#include "zvfd/storage.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace zvfd {

// The packs a store lists, 16 bytes each: their ids in binary in one sorted array. A
// name that is no pack id of this archiver's form (32 hex digits) is left out, and a
// look at that pack itself answers for it.
class ListedPacks {
public:
    // Lists "packs/" one directory (the first two digits) at a time, so that the names
    // a listing returns at once are a small share of them.
    static ListedPacks of(Storage& storage);
    bool has(const std::string& id) const;
    std::uint64_t bytes() const { return ids_.capacity() * sizeof(PackId); }

private:
    std::vector<PackId> ids_;
};

// The blocks of packs that a check read and found sound, so that the records that share
// a pack do not read it again: each pack's blocks as sorted keys (a digest of where
// and what the block is), within `bytes`, a key counted as 24 bytes and a pack as
// kPackEntry; the packs remembered longest are forgotten first.
class SoundBlocks {
public:
    using Key = std::array<char, 16>;
    // A pack's id in the map and in the order, the map's node and the list's header.
    static constexpr std::size_t kPackEntry = 256;
    static constexpr std::size_t kKey = 24;

    explicit SoundBlocks(std::size_t bytes) : most_(bytes) {}
    // The sorted keys remembered of pack `id`; null when none.
    const std::vector<Key>* of(const std::string& id) const;
    // Adds the keys of pack `id`, and forgets the packs remembered longest (but this
    // one) while more is held than the bytes given.
    void remember(const std::string& id, std::vector<Key> keys);
    // What is held, as counted.
    std::size_t bytes() const { return held_; }
    std::size_t packs() const { return sound_.size(); }

private:
    std::unordered_map<std::string, std::vector<Key>> sound_;  // of each pack, sorted
    std::deque<std::string> order_;                            // the packs of sound_, oldest first
    std::size_t held_ = 0;
    const std::size_t most_;
};

}  // namespace zvfd
