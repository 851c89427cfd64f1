/*
 * Builds two in-memory structures for a check: the sorted binary ids of the packs a store lists,
 * and a byte-bounded memory of sound block keys per pack. ListedPacks::of fills its array once,
 * and has then answers by binary search. SoundBlocks::remember merges keys into each pack's sorted
 * set and drops packs in the order they were first added.
 */
#include "zvfd/check_memory.h"

#include <algorithm>
#include <cstdio>

namespace zvfd {

ListedPacks ListedPacks::of(Storage& storage) {
    ListedPacks listed;
    PackId id;
    for (unsigned first = 0; first < 256; ++first) {
        char dir[16];
        std::snprintf(dir, sizeof dir, "packs/%02x/", first);
        const std::string prefix = dir;
        for (const std::string& name : storage.list(prefix)) {
            // Only where the pack of that id is: its directory is its first two digits.
            const std::string leaf = name.substr(std::min(name.size(), prefix.size()));
            // Keeps a name only when its first two digits match its directory: for "packs/3f/",
            // positions 6 and 7 of the prefix hold "3f".
            if (leaf.compare(0, 2, prefix, 6, 2) == 0 && pack_id_bytes(leaf, id)) listed.ids_.push_back(id);
        }
    }
    // has relies on this order for its binary search, and shrink_to_fit makes bytes() count only
    // the ids kept.
    std::sort(listed.ids_.begin(), listed.ids_.end());
    listed.ids_.shrink_to_fit();
    return listed;
}

bool ListedPacks::has(const std::string& id) const {
    PackId wanted;
    return pack_id_bytes(id, wanted) && std::binary_search(ids_.begin(), ids_.end(), wanted);
}

const std::vector<SoundBlocks::Key>* SoundBlocks::of(const std::string& id) const {
    const auto it = sound_.find(id);
    return it == sound_.end() ? nullptr : &it->second;
}

void SoundBlocks::remember(const std::string& id, std::vector<Key> keys) {
    auto [it, added] = sound_.try_emplace(id);
    if (added) {
        order_.push_back(id);
        held_ += kPackEntry;
    }
    std::vector<Key>& held = it->second;
    held_ -= held.size() * kKey;
    held.insert(held.end(), keys.begin(), keys.end());
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    held_ += held.size() * kKey;
    // Evicts from the front of order_ but stops at this pack, so held_ stays above most_ when this
    // pack alone exceeds it.
    while (held_ > most_ && order_.front() != id) {
        auto oldest = sound_.find(order_.front());
        held_ -= oldest->second.size() * kKey + kPackEntry;
        sound_.erase(oldest);
        order_.pop_front();
    }
}

}  // namespace zvfd
