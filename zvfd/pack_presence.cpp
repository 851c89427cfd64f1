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

PackTableEnd read_pack_table_end(Storage& storage, const std::string& id, std::size_t first_read, bool to_keep) {
    PackTableEnd end;
    const std::string object = pack_object_name(id);
    const std::size_t length = std::max(first_read, kPackTrailerSize);
    end.tail = to_keep ? storage.get_tail_to_keep(object, length) : storage.get_tail(object, length);
    if (!ends_with_pack_trailer(end.tail)) return end;
    const std::optional<PackTrailer> trailer = read_pack_trailer(end.tail);
    end.kind = PackTableEnd::Kind::Damaged;
    // The whole pack came: its table must end it where the trailer says.
    if (!trailer || (end.tail.size() < first_read &&
                     std::uint64_t(trailer->table_at) + trailer->table_length + kPackTrailerSize != end.tail.size()))
        return end;
    end.kind = PackTableEnd::Kind::Table;
    end.trailer = *trailer;
    return end;
}

bool read_pack_table_lines(Storage& storage, const std::string& id, const PackTableEnd& end,
                           const std::function<void(const PackTableLine&)>& line) {
    const PackTrailer& trailer = end.trailer;
    const std::size_t whole = std::size_t(trailer.table_length) + kPackTrailerSize;
    try {
        if (whole > end.tail.size())
            decode_pack_table(storage.get_range(pack_object_name(id), trailer.table_at, trailer.table_length), trailer,
                              id, line);
        else
            decode_pack_table(std::string_view(end.tail).substr(end.tail.size() - whole, trailer.table_length),
                              trailer, id, line);
        return true;
    } catch (const StorageError&) {
        throw;
    } catch (const Error&) {
        return false;
    }
}

PackTableEnd::Kind read_pack_table(Storage& storage, const std::string& id, std::size_t first_read,
                                   const std::function<void(const PackTableLine&)>& line, std::size_t* length) {
    const PackTableEnd end = read_pack_table_end(storage, id, first_read);
    if (end.kind != PackTableEnd::Kind::Table) return end.kind;
    if (length) *length = std::size_t(end.trailer.table_length) + kPackTrailerSize;
    return read_pack_table_lines(storage, id, end, line) ? PackTableEnd::Kind::Table : PackTableEnd::Kind::Damaged;
}

PackPresence::PackPresence(Storage& storage, std::vector<PackId> damaged, bool tables, bool trust_stored,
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

PackPresence::Lines PackPresence::read_table(const std::string& id, std::shared_ptr<const Table>& table,
                                             std::size_t& reserved) {
    // The read of its end also says that the store holds it (ObjectMissing otherwise).
    // The backup keeps every pack its record names before it stores the record.
    const PackTableEnd end = read_pack_table_end(storage_, id, first_read_, true);
    if (end.kind == PackTableEnd::Kind::None) return Lines::None;
    if (end.kind == PackTableEnd::Kind::Damaged) return Lines::Unusable;
    const PackTrailer& trailer = end.trailer;
    const std::size_t whole = std::size_t(trailer.table_length) + kPackTrailerSize;
    // Its lines as kept, and the table's bytes when a second read fetches them.
    const std::size_t need =
        std::size_t(trailer.count) * sizeof(Line) + (whole > end.tail.size() ? trailer.table_length : 0);
    if (need > table_budget_) return Lines::Unusable;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (held_bytes_ + reserved_ + need > table_budget_ && !held_.empty()) drop_oldest_locked();
            if (held_bytes_ + reserved_ + need <= table_budget_) break;
            answered_.wait(lock);  // for the tables being read to be held or given up
        }
        reserved_ += need;
        reserved = need;
    }
    auto lines = std::make_shared<Table>();
    lines->reserve(trailer.count);
    const bool read = read_pack_table_lines(storage_, id, end, [&](const PackTableLine& l) {
        Line line{l.offset, l.stored, l.raw, l.flags, static_cast<std::uint8_t>(l.name.size()), {}};
        std::memcpy(line.name, l.name.data(), std::min(sizeof line.name, l.name.size()));
        lines->push_back(line);
    });
    if (!read) return Lines::Unusable;
    const std::size_t want = std::min(kMostFirstRead, (whole + 4095) / 4096 * 4096);
    for (std::size_t now = first_read_; want > now && !first_read_.compare_exchange_weak(now, want);) {
    }
    table = std::move(lines);
    return Lines::Held;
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
        const bool lines = tables_ && table && (pack.own || pack.present) &&
                           (pack.lines == Lines::Unread || pack.lines == Lines::Dropped);
        if (!presence && !lines) return pack;
        const bool again = pack.lines == Lines::Dropped;
        pack.busy = true;
        lock.unlock();
        bool found = false;
        Lines state = Lines::Unread;
        std::shared_ptr<const Table> read;
        std::size_t reserved = 0;
        try {
            if (tables_) {
                try {
                    state = read_table(id, read, reserved);
                    found = true;
                } catch (const ObjectMissing&) {
                }
            } else {
                found = storage_.exists(pack_object_name(id));
            }
        } catch (...) {
            lock.lock();
            reserved_ -= reserved;
            pack.busy = false;  // asked again by the next caller, who then sees the failure too
            answered_.notify_all();
            throw;
        }
        lock.lock();
        reserved_ -= reserved;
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
        if (tables_) {
            if (state == Lines::Held) {
                hold_locked(pack, id, std::move(read));
            } else if (again) {
                // It had a table that checked: one that no longer does, or a pack gone,
                // is damaged since, not a pack of before tables.
                pack.lines = Lines::Unusable;
                if (!found) pack.present = false;
            } else {
                pack.lines = found ? state : Lines::Unusable;
            }
        }
    }
}

void PackPresence::hold_locked(Pack& pack, const std::string& id, std::shared_ptr<const Table> table) {
    pack.table = std::move(table);
    pack.lines = Lines::Held;
    held_.push_back(id);
    pack.held = std::prev(held_.end());
    held_bytes_ += pack.table->size() * sizeof(Line);
    // The one just read stays: its reader uses it next.
    while (held_bytes_ + reserved_ > table_budget_ && held_.size() > 1) drop_oldest_locked();
}

void PackPresence::drop_oldest_locked() {
    Pack& oldest = known_.at(held_.front());
    held_bytes_ -= oldest.table->size() * sizeof(Line);
    oldest.table.reset();
    oldest.lines = Lines::Dropped;
    held_.pop_front();
}

bool PackPresence::present(const std::string& id) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = known_.find(id);
    if (it != known_.end() && it->second.own) return true;
    PackId bytes;
    if (!pack_id_bytes(id, bytes) || std::binary_search(damaged_.begin(), damaged_.end(), bytes)) {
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
    if (pack.lines == Lines::None) return !pack.own;
    if (pack.lines != Lines::Held) return false;
    held_.splice(held_.end(), held_, pack.held);
    const Table& table = *pack.table;
    const auto line = std::lower_bound(table.begin(), table.end(), at.offset,
                                       [](const Line& l, std::uint32_t offset) { return l.offset < offset; });
    return line != table.end() && line->offset == at.offset && line->stored == at.stored && line->raw == at.raw &&
           line->flags == at.flags && line->name_size == name.size() &&
           std::memcmp(line->name, name.data(), std::min(sizeof line->name, name.size())) == 0;
}

std::unique_ptr<PackPresence> presence_for(Repository& repository, DamagedPacks damaged, Output& out,
                                           const std::string& run, std::size_t table_budget) {
    if (!damaged.unreadable.empty()) {
        out.flush();
        std::cerr << "zvfd: warning: a list of damaged packs cannot be read (" << printable(damaged.unreadable_text())
                  << "); this " << run << " trusts no block stored before it and stores every block again" << std::endl;
    }
    const bool trust_stored = damaged.unreadable.empty();
    return std::make_unique<PackPresence>(repository.storage(), damaged.take_ids(), !repository.sealer(), trust_stored,
                                          table_budget);
}

}  // namespace zvfd
