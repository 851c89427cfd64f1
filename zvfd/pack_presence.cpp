#include "zvfd/pack_presence.h"

#include "zvfd/cli.h"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace zvfd {

namespace {

// The first read of a pack's end takes at least the tables of full packs of 16 KiB
// blocks, and never more than this: a longer table costs a second read.
constexpr std::size_t kLeastFirstRead = 32u << 10;
constexpr std::size_t kMostFirstRead = 1u << 20;

}  // namespace

std::optional<std::vector<PackEntry>> read_pack_table(Storage& storage, const std::string& id, std::size_t first_read,
                                                      std::size_t* length) {
    const std::string name = pack_object_name(id);
    const std::string tail = storage.get_tail(name, std::max(first_read, kPackTrailerSize));
    const std::optional<PackTrailer> trailer = read_pack_trailer(tail);
    if (!trailer) return std::nullopt;
    const std::size_t whole = std::size_t(trailer->table_length) + kPackTrailerSize;
    if (length) *length = whole;
    try {
        if (whole > tail.size())
            return decode_pack_table(storage.get_range(name, trailer->table_at, trailer->table_length), *trailer, id);
        // The whole pack came: its table must end it where the trailer says.
        if (tail.size() < first_read && std::uint64_t(trailer->table_at) + whole != tail.size()) return std::nullopt;
        return decode_pack_table(std::string_view(tail).substr(tail.size() - whole, trailer->table_length), *trailer,
                                 id);
    } catch (const StorageError&) {
        throw;
    } catch (const Error&) {
        return std::nullopt;  // damaged: as good as none
    }
}

PackPresence::PackPresence(Storage& storage, std::set<std::string> damaged, bool tables, bool trust_stored,
                           std::size_t table_budget)
    : storage_(storage),
      damaged_(std::move(damaged)),
      tables_(tables),
      trust_stored_(trust_stored),
      table_budget_(table_budget),
      first_read_(kLeastFirstRead) {}

void PackPresence::add_own(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    known_[id].own = true;
}

PackPresence::Pack& PackPresence::look(std::unique_lock<std::mutex>& lock, const std::string& id, bool table) {
    for (;;) {
        // A reference into the map outlives its rehashing.
        Pack& pack = known_[id];
        if (pack.busy) {
            answered_.wait(lock);
            continue;
        }
        const bool presence = !pack.own && !pack.looked;
        const bool lines =
            tables_ && table && (pack.own || pack.present) && (!pack.read || (pack.has_table && !pack.table));
        if (!presence && !lines) return pack;
        pack.busy = true;
        lock.unlock();
        bool found = false, read = false;
        std::optional<std::vector<PackEntry>> entries;
        try {
            if (tables_) {
                // The read of its end also says that the store holds it.
                std::size_t length = 0;
                try {
                    entries = read_pack_table(storage_, id, first_read_, &length);
                    found = true;
                } catch (const ObjectMissing&) {
                }
                read = true;
                const std::size_t want = std::min(kMostFirstRead, (length + 4095) / 4096 * 4096);
                for (std::size_t now = first_read_; want > now && !first_read_.compare_exchange_weak(now, want);) {
                }
            } else {
                found = storage_.exists(pack_object_name(id));
            }
        } catch (...) {
            lock.lock();
            pack.busy = false;  // asked again by the next caller, who then sees the failure too
            answered_.notify_all();
            throw;
        }
        lock.lock();
        pack.busy = false;
        answered_.notify_all();
        if (presence) {
            pack.looked = true;
            pack.present = found;
            ++(found ? confirmed_ : refused_);
            // The record being written names the packs it trusts: a store that locks
            // them begins now, beside the backup, rather than all of them after it.
            if (found) storage_.keep_soon({pack_object_name(id)});
        }
        if (read) {
            pack.read = true;
            pack.has_table = entries.has_value();
            if (entries) {
                auto lines_read = std::make_shared<Table>();
                lines_read->reserve(entries->size());
                for (const PackEntry& e : *entries) {
                    Line line{e.offset, e.stored, e.raw, e.flags, static_cast<std::uint8_t>(e.name.size()), {}};
                    std::memcpy(line.name, e.name.data(), std::min(sizeof line.name, e.name.size()));
                    lines_read->push_back(line);
                }
                hold_locked(pack, id, std::move(lines_read));
            }
        }
    }
}

void PackPresence::hold_locked(Pack& pack, const std::string& id, std::shared_ptr<const Table> table) {
    pack.table = std::move(table);
    held_.push_back(id);
    pack.held = std::prev(held_.end());
    held_bytes_ += pack.table->size() * sizeof(Line);
    // The one just read stays, however large: its reader uses it next.
    while (held_bytes_ > table_budget_ && held_.size() > 1) {
        Pack& oldest = known_.at(held_.front());
        held_bytes_ -= oldest.table->size() * sizeof(Line);
        oldest.table.reset();
        held_.pop_front();
    }
}

bool PackPresence::present(const std::string& id) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = known_.find(id);
    if (it != known_.end() && it->second.own) return true;
    if (damaged_.count(id) || !is_object_name(id) || id.size() < 2) {
        Pack& pack = known_[id];
        if (!pack.looked) ++refused_;
        pack.looked = true;
        return false;
    }
    const Pack& pack = look(lock, id, false);
    return pack.own || pack.present;
}

bool PackPresence::trusted(const std::string& id) {
    if (trust_stored_) return present(id);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = known_.find(id);
    return it != known_.end() && it->second.own;
}

bool PackPresence::confirm(const std::string& name, const BlockLocation& at) {
    if (!trusted(at.pack)) return false;
    if (!tables_) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    Pack& pack = look(lock, at.pack, true);
    // A pack of this run has its table; one of another run written before packs had
    // tables has nothing to confirm against, and counts as the store holds it.
    if (!pack.has_table) return !pack.own && pack.read;
    held_.splice(held_.end(), held_, pack.held);
    const Table& table = *pack.table;
    const auto line = std::lower_bound(table.begin(), table.end(), at.offset,
                                       [](const Line& l, std::uint32_t offset) { return l.offset < offset; });
    return line != table.end() && line->offset == at.offset && line->stored == at.stored && line->raw == at.raw &&
           line->flags == at.flags && line->name_size == name.size() &&
           std::memcmp(line->name, name.data(), std::min(sizeof line->name, name.size())) == 0;
}

std::unique_ptr<PackPresence> presence_for(Repository& repository, const DamagedPacks& damaged, Output& out,
                                           const std::string& run, std::size_t table_budget) {
    if (!damaged.unreadable.empty()) {
        out.flush();
        std::cerr << "zvfd: warning: a list of damaged packs cannot be read (" << printable(damaged.unreadable_text())
                  << "); this " << run << " trusts no block stored before it and stores every block again" << std::endl;
    }
    return std::make_unique<PackPresence>(repository.storage(), damaged.ids(), !repository.sealer(),
                                          damaged.unreadable.empty(), table_budget);
}

}  // namespace zvfd
