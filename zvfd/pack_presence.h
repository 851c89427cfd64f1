// Which packs a new record may name, and which index entries it may rely on. An
// index or a reference record says where a block was stored, not that it is still
// there: a pack may have been removed, or a check may have found it damaged. A backup
// trusts a known block only when its pack was written by this run, or the store holds
// the pack and no check has recorded it as damaged; any other block is stored again
// from the source.
//
// An index entry of a repository without a key is confirmed besides: anyone who can
// write to the store can put an index segment whose entries name genuine packs with
// shifted offsets or other blocks' names, each chunk's checksum made to match. Such an
// entry counts only when the pack's own table (pack.h), bound to the pack's id, names
// that block at that place. A sealed index cannot be forged without the key, so with
// a key the store's word that it holds the pack suffices, as it does for a block that
// a reference record names. A pack written before packs had tables is trusted as the
// store holds it: it has nothing to confirm against.
//
// Each pack costs one request: an existence check (Storage::exists) with a key, a read
// of its end (Storage::get_tail, a second read only for a table longer than the first
// read took) without one; so the cost is bounded by the packs the backup reuses, not
// by the size of the repository. The tables read are kept within a budget, the least
// recently used dropped past it (and read again should a block of theirs come up);
// tables being read take their share of it first, so that readers at once do not pass
// it together. A table larger than a genuine pack's (pack.h), or one whose lines
// would not fit the budget, is not read past its trailer; none is read again once it
// was found so, or damaged, or its pack gone: its entries are not confirmed for the
// rest of the run, and the blocks they name are stored again. A pack found is one the
// new record is about to name: the store is told so (Storage::keep_soon), so that a
// store which locks begins locking it at once.
//
//   PackPresence presence(storage, repository.damaged_packs().ids(), !repository.sealer());
//   if (!presence.confirm(name, location)) { /* store the block again */ }
#pragma once

#include "zvfd/pack.h"
#include "zvfd/repository.h"
#include "zvfd/storage.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zvfd {

constexpr std::size_t kConfirmTableBudget = 16u << 20;

// What the end of a pack says of its table.
struct PackTableEnd {
    enum class Kind {
        None,     // no trailer: the pack was stored without a table (sealed, or before tables)
        Damaged,  // a trailer that does not check, or declares more than a genuine pack holds
        Table,    // a trailer that checks in itself; its table is read next
    } kind = Kind::None;
    PackTrailer trailer;
    std::string tail;  // the bytes read from the pack's end
};
// Reads the last `first_read` bytes of pack `id` (`to_keep`: as Storage::get_tail_to_keep
// does, for a run that keeps the pack before it relies on it). Throws ObjectMissing when
// there is no such pack.
PackTableEnd read_pack_table_end(Storage& storage, const std::string& id, std::size_t first_read,
                                 bool to_keep = false);
// Hands the lines of the table that `end` (of kind Table) describes to `line`, the
// table read a second time when the first read did not take it whole; false when it
// is damaged, and the lines handed over then count for nothing.
bool read_pack_table_lines(Storage& storage, const std::string& id, const PackTableEnd& end,
                           const std::function<void(const PackTableLine&)>& line);
// Both: the kind of table pack `id` has, its lines handed to `line` when it has one
// that checks (kind Table). `length` (when given) is set to the bytes the table and
// its trailer take.
PackTableEnd::Kind read_pack_table(Storage& storage, const std::string& id, std::size_t first_read,
                                   const std::function<void(const PackTableLine&)>& line,
                                   std::size_t* length = nullptr);

class PackPresence {
public:
    // `damaged`: the packs checks recorded (DamagedPacks::ids), in order. `tables`:
    // index entries are confirmed against the packs' tables (a repository without a
    // key). Unless `trust_stored`, no pack stored before this run is trusted (what
    // checks recorded as damaged is not known).
    PackPresence(Storage& storage, std::vector<PackId> damaged, bool tables, bool trust_stored = true,
                 std::size_t table_budget = kConfirmTableBudget);
    // A pack this run stores: trusted without asking the store.
    void add_own(const std::string& id);
    // Whether the store holds the pack and no check recorded it as damaged (whatever
    // `trust_stored`); never for a text that is no pack id. Safe to call from several
    // threads; a pack asked about by several at once is asked about once, the others
    // wait for the answer.
    bool present(const std::string& id);
    // Whether a block in the pack may be named: this run's pack, or present() when
    // stored blocks are trusted.
    bool trusted(const std::string& id);
    // Whether the index entry naming block `name` at `at` may be relied on: its pack
    // is trusted and, with tables, its table names the block there.
    bool confirm(const std::string& name, const BlockLocation& at);
    // Packs confirmed by asking the store, and packs found missing or damaged.
    std::uint64_t confirmed() const { return confirmed_; }
    std::uint64_t refused() const { return refused_; }

private:
    // A table line as kept. A name is a digest: its first 16 bytes tell it from any
    // other one that can be found (two names alike in 128 bits take some 2^64 tries).
    struct Line {
        std::uint32_t offset, stored, raw;
        std::uint8_t flags, name_size;
        char name[16];
    };
    using Table = std::vector<Line>;  // by offset
    // What is known of a pack's table (with tables).
    enum class Lines : std::uint8_t {
        Unread,
        None,      // it has none: stored before packs had tables
        Held,      // read, and held
        Dropped,   // read, and dropped past the budget: read again when needed
        Unusable,  // damaged, too large, or its pack gone since it was read: never read again
    };
    struct Pack {
        bool busy = false;      // a request about it is under way
        bool looked = false;    // its presence is known
        bool present = false;
        bool own = false;
        Lines lines = Lines::Unread;
        std::shared_ptr<const Table> table;  // while Held
        std::list<std::string>::iterator held;  // its place in held_ while Held
    };
    // With the lock held (released while the store answers): the pack's entry once
    // no request about it is under way, its presence looked up when unknown and, with
    // `table`, its table read when it is neither held nor known to be of no use.
    Pack& look(std::unique_lock<std::mutex>& lock, const std::string& id, bool table);
    // Reads the pack's table without the lock, once its share of the budget is taken
    // (`reserved`, given back by the caller); the lines read are put in `table`.
    Lines read_table(const std::string& id, std::shared_ptr<const Table>& table, std::size_t& reserved);
    void hold_locked(Pack& pack, const std::string& id, std::shared_ptr<const Table> table);
    void drop_oldest_locked();

    Storage& storage_;
    const std::vector<PackId> damaged_;
    const bool tables_, trust_stored_;
    const std::size_t table_budget_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::unordered_map<std::string, Pack> known_;
    std::list<std::string> held_;  // packs whose tables are held, the one used last at the back
    std::size_t held_bytes_ = 0;
    std::size_t reserved_ = 0;  // of the budget, by tables being read
    std::atomic<std::size_t> first_read_{32u << 10};  // the largest table seen, and its trailer
    std::atomic<std::uint64_t> confirmed_{0}, refused_{0};
};

class Output;
// The presence a server-mode backup (or another `run`) into `repository` works with,
// given what checks recorded there. When a list of theirs cannot be read, it trusts
// no pack stored before the run, and says so in a Warning after `out`'s last line.
std::unique_ptr<PackPresence> presence_for(Repository& repository, DamagedPacks damaged, Output& out,
                                           const std::string& run, std::size_t table_budget = kConfirmTableBudget);

}  // namespace zvfd
