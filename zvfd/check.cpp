// The repository check ("--check"): for every record of a task, that each pack it
// needs is in the store and no check recorded it as damaged or missing, and with
// "--read-data" that each of its blocks opens and matches its name or tag (what the
// data shows then stands). One line per record; the exit code is 0 only when every
// record is sound and every list of damaged packs could be read. The packs found
// missing or damaged are recorded in the repository (Repository::record_damaged), so
// that later backups store their blocks again. A pack is called missing only once a
// look at that pack itself did not find it: the listing of packs comes before that of
// the records, and a backup running beside the check stores packs in between. Each
// record is read through a window of blocks at a time, within a bounded memory.
#include "zvfd/check_memory.h"
#include "zvfd/cli.h"
#include "zvfd/file_packer.h"
#include "zvfd/ops.h"
#include "zvfd/pack_fetcher.h"
#include "zvfd/pack_presence.h"
#include "zvfd/record_stream.h"
#include "zvfd/repository.h"
#include "zvfd/segment_index.h"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace zvfd {

namespace {

// A record whose blocks the memory threshold leaves no room to check: the check cannot
// go on, and the record is not to blame.
struct Unplanned : Error {
    using Error::Error;
};

// Which of the two the pack's own table (pack.h) blames for a block that does not open
// where a record says it lies: the record, when the table puts another block there;
// either, when the pack has no table (stored before packs had them); else the pack.
enum class Blame { Pack, Record, Either };
Blame blame_of(Storage& storage, const std::string& id, const BlockRef& b) {
    bool named = false;
    PackTableEnd::Kind kind;
    try {
        kind = read_pack_table(storage, id, 64u << 10, [&](const PackTableLine& l) {
            named = named || (l.offset == b.pack_offset && l.stored == b.stored && l.raw == b.length &&
                              l.flags == b.flags && l.name == b.name);
        });
    } catch (const ObjectMissing&) {
        return Blame::Pack;
    }
    if (kind == PackTableEnd::Kind::None) return Blame::Either;
    return kind == PackTableEnd::Kind::Table && !named ? Blame::Record : Blame::Pack;
}

// What the blocks of the packs read so far showed, shared by the records that reuse
// a pack, so each block is read and checked once while there is room to remember it:
// the packs remembered longest are forgotten first, their blocks read again when a
// later record needs them.
class PackFindings {
public:
    // `bytes`: what the blocks remembered as sound take at most.
    explicit PackFindings(std::size_t bytes) : sound_(bytes) {}

    // Empty when the blocks `uses` of `window` (count of them, all of the pack `id`)
    // are sound, else the first fault.
    std::string check(Repository& repository, const std::string& id, const RecordWindow& window,
                      const std::uint32_t* uses, std::size_t count, const Record& record, const BlockNamer& namer) {
        std::vector<std::pair<const WindowBlock*, Key>> unread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (faults_.count(id)) return faults_[id];
            const std::vector<Key>* known = sound_.of(id);
            for (std::size_t i = 0; i < count; ++i) {
                const WindowBlock& b = window.blocks[uses[i]];
                Key key = key_of(window, b);
                if (!known || !std::binary_search(known->begin(), known->end(), key)) unread.emplace_back(&b, key);
            }
        }
        if (unread.empty()) return {};
        std::string fault;
        BlockRef ref;
        std::string where;  // of the block being opened, once the pack is read
        try {
            PackCopy pack{id, repository.get_pack(id), 0};
            AlignedBuffer plain;
            std::vector<Key> sound;
            for (const auto& [b, key] : unread) {
                window.ref(*b, ref);
                where = "block at offset " + std::to_string(b->offset) + " of " + record.files[b->file].name;
                open_block(repository, pack, ref, namer, where, plain);
                sound.push_back(key);
            }
            where.clear();
            std::lock_guard<std::mutex> lock(mutex_);
            sound_.remember(id, std::move(sound));
        } catch (const StorageError&) {
            throw;  // the store failed, not the data: the check cannot go on
        } catch (const Error& e) {
            // Only what the data shows marks a pack damaged; anything else (no memory,
            // no thread) ends the check before it notes anything.
            // A place that the pack's own table does not give that block is the
            // record's fault (it took a forged or damaged index entry's word), not the
            // pack's, whose blocks other records may rely on.
            const Blame blame = where.empty() ? Blame::Pack : blame_of(repository.storage(), id, ref);
            if (blame == Blame::Record)
                return where + " is not where pack " + id + " holds that block: the record is damaged";
            fault = e.what();
            if (blame == Blame::Either)
                fault += " (or the record names a block where the pack holds none: it was stored without a table "
                         "of its blocks that could tell)";
            std::lock_guard<std::mutex> lock(mutex_);
            faults_[id] = fault;
        }
        return fault;
    }

    // Each damaged pack found so far, with its first fault.
    std::map<std::string, std::string> faults() {
        std::lock_guard<std::mutex> lock(mutex_);
        return faults_;
    }

private:
    // A block as the record names it in its pack: its place, its stored and plain
    // lengths, its flags and its name.
    using Key = SoundBlocks::Key;
    static Key key_of(const RecordWindow& window, const WindowBlock& b) {
        ByteWriter w;
        w.fields(b.pack_offset, b.stored, b.length, b.flags);
        w.raw(std::string(window.name(b)));
        const std::string digest = sha256(w.bytes());
        Key key;
        std::copy_n(digest.begin(), key.size(), key.begin());
        return key;
    }
    std::mutex mutex_;
    SoundBlocks sound_;
    std::map<std::string, std::string> faults_;
};

// Reads the record through, a window at a time, so that a part that is missing or
// damaged, or blocks that do not add up, are found; with `findings`, also each
// block from its pack. The first fault of the record's data, or empty.
std::string read_record_data(Repository& repository, RecordReader& reader, const BlockNamer& namer,
                             PackFindings* findings, unsigned workers, std::size_t window_size) {
    const Record& record = reader.head();
    std::string first_fault;
    RecordWindow window;
    std::vector<std::uint32_t> uses;
    std::vector<std::pair<std::size_t, std::size_t>> packs;  // uses of each pack
    // Without the packs to read, the blocks are only counted: a small window does.
    if (!findings) window_size = std::min<std::size_t>(window_size, 1u << 16);
    while (reader.next(window, window_size)) {
        if (!findings) continue;
        const auto& blocks = window.blocks;
        uses.resize(blocks.size());
        for (std::uint32_t i = 0; i < uses.size(); ++i) uses[i] = i;
        std::sort(uses.begin(), uses.end(), [&](std::uint32_t a, std::uint32_t b) {
            return std::tie(blocks[a].pack, blocks[a].pack_offset, a) < std::tie(blocks[b].pack, blocks[b].pack_offset, b);
        });
        packs.clear();
        for (std::size_t i = 0; i < uses.size();) {
            std::size_t end = i;
            while (end < uses.size() && blocks[uses[end]].pack == blocks[uses[i]].pack) ++end;
            packs.emplace_back(i, end);
            i = end;
        }
        std::mutex mutex;
        // A thread that cannot be started ends the check, as every failure that is not the data's does.
        for_each_at_once(packs.size(), workers, [&](std::size_t i) {
            const auto [begin, end] = packs[i];
            const std::string& id = record.packs.at(blocks[uses[begin]].pack);
            std::string fault = findings->check(repository, id, window, &uses[begin], end - begin, record, namer);
            std::lock_guard<std::mutex> lock(mutex);
            if (!fault.empty() && first_fault.empty()) first_fault = fault;
        });
    }
    return first_fault;
}

}  // namespace

int run_check(const Options& options, Output& out) {
    const std::string server_name = options.value("-M");
    const std::string task = options.value("-T");
    if (server_name.empty()) throw Error("a check needs the media server (-M)");
    if (task.empty()) throw Error("a check needs the task id (-T)");
    const Keys keys = derive_keys(options.value("-C"), options.value("-k"));
    const std::unique_ptr<Storage> storage = open_location(media_server_location(server_name, out));
    Repository repository(*storage, keys);
    repository.authorise_task(task, options.value("-s"), false);
    const bool read_data = options.has("--read-data");
    const unsigned workers = worker_count(options, std::thread::hardware_concurrency());

    const DamagedPacks recorded = repository.damaged_packs(true);
    const ListedPacks listed = ListedPacks::of(*storage);
    out.step(1);  // the test aid's hold between the two listings
    std::map<std::string, bool> looked;  // packs not listed, as a look at each found them
    auto present = [&](const std::string& id) {
        if (!is_pack_id(id)) return false;
        const std::string object = pack_object_name(id);
        if (listed.has(id)) return true;
        auto it = looked.find(id);
        if (it == looked.end()) it = looked.emplace(id, storage->exists(object)).first;
        return it->second;
    };
    const std::uint64_t threshold = memory_threshold(options);
    PackFindings findings(
        plan_reads(false, workers, *storage, threshold, Record(), kMaxBlockNameSize, listed.bytes()).sound);
    std::map<std::string, std::string> bad_packs;
    bool all_sound = true;
    // Every version of every record: what an addition (--add) stored is a record too.
    std::vector<std::pair<std::string, unsigned>> versions;
    for (auto& name : repository.list_records(task)) versions.emplace_back(std::move(name), 0);
    for (auto& addition : repository.list_additions(task)) versions.push_back(std::move(addition));
    std::sort(versions.begin(), versions.end());
    for (const auto& [name, version] : versions) {
        std::string verdict;
        try {
            const std::unique_ptr<RecordReader> reader = repository.open_record(task, name, version);
            const Record& record = reader->head();
            // What a restore refuses before it writes anything.
            const std::string fault = files_fault(record.files);
            if (!fault.empty()) throw Error(fault);
            std::vector<std::string> missing;
            for (const auto& id : record.packs)
                if (!present(id)) {
                    missing.push_back(id);
                    bad_packs.emplace(id, "missing");
                }
            if (!missing.empty()) {
                verdict = "missing pack " + missing.front();
                if (missing.size() > 1) verdict += " and " + std::to_string(missing.size() - 1) + " more";
            } else {
                const DigestKind kind = record.prop("digest") == "sha512" ? DigestKind::Sha512 : DigestKind::Sha256;
                const BlockNamer namer(kind, keys.naming);
                ReadPlan plan;
                try {
                    plan = plan_reads(false, workers, *storage, threshold, record, namer.size(), listed.bytes());
                } catch (const Error& e) {
                    throw Unplanned(e.what());
                }
                const std::string fault = read_record_data(repository, *reader, namer, read_data ? &findings : nullptr,
                                                           plan.workers, plan.window);
                if (!fault.empty()) verdict = "damaged: " + fault;
                if (verdict.empty() && !read_data) {
                    for (const auto& id : record.packs) {
                        if (!recorded.contains(id)) continue;
                        const std::string found = recorded.finding(id);
                        verdict = "damaged: a check recorded pack " + id + " as damaged or missing" +
                                  (found.empty() ? "" : " (" + found + ")") + "; --read-data reads its data";
                        break;
                    }
                }
            }
        } catch (const StorageError&) {
            throw;
        } catch (const Unplanned&) {
            throw;
        } catch (const Error& e) {
            verdict = std::string("damaged: ") + e.what();
        }
        all_sound = all_sound && verdict.empty();
        const std::string which = version ? name + " addition " + std::to_string(version) : name;
        out.line("Record " + which + ": " + (verdict.empty() ? std::string(read_data ? "sound, data read" : "sound")
                                                              : printable(verdict)));
    }
    for (const auto& [object, why] : recorded.unreadable) {
        all_sound = false;
        out.line("List of damaged packs " + object + " is unreadable (" + printable(why) +
                 "); backups trust no block stored before them while it is there");
    }
    // The index does not decide a record's verdict, but what a backup would pass over
    // in it is named.
    for (const auto& passed : check_index(*storage, keys, repository.sealer()))
        out.line("Index object passed over: " + printable(passed.why));
    for (auto& [id, fault] : findings.faults()) bad_packs.emplace(id, std::move(fault));
    for (auto it = bad_packs.begin(); it != bad_packs.end();)
        it = recorded.contains(it->first) || !is_pack_id(it->first) ? bad_packs.erase(it) : std::next(it);
    if (!bad_packs.empty()) {
        try {
            repository.record_damaged(bad_packs);
            out.line("Packs recorded as damaged or missing: " + std::to_string(bad_packs.size()) +
                     "; later backups store their blocks again");
        } catch (const StorageError& e) {
            // A read-only copy is checked as well; its verdicts above stand.
            out.flush();
            std::cerr << "zvfd: warning: cannot note the packs found damaged or missing in the repository: "
                      << printable(e.what()) << std::endl;
        }
    }
    return all_sound ? 0 : 1;
}

}  // namespace zvfd
