// Restore and replica application: the record of "-r" (archive file) or "-m"/"-R"
// (repository of "-M", any task) comes back below "-d" (restore_target.h). Every
// block is checked against its name (and its tag when sealed) before it is written;
// new files are written under a temporary name and renamed only when every file is
// complete, holes stay holes. A replica application ("-E") changes existing regular
// files and block devices in place and writes only the blocks that differ, and only
// once every block it will write there has been read and checked: a damaged pack
// leaves the target as it was. The record is read a window of blocks at a time into an
// order of its blocks' uses by pack (external_sort.h), kept in scratch files below "-d"
// where it outgrows the memory planned; then each pack is fetched once and its uses
// written, so that a restore holds a bounded memory (pack_fetcher.h: plan_reads) whatever
// the record's size, and fetches no pack twice however its blocks are spread.
#include "zvfd/archive_file.h"
#include "zvfd/block_name.h"
#include "zvfd/chunker.h"
#include "zvfd/compress.h"
#include "zvfd/external_sort.h"
#include "zvfd/file_packer.h"
#include "zvfd/ops.h"
#include "zvfd/pack_fetcher.h"
#include "zvfd/progress.h"
#include "zvfd/record_stream.h"
#include "zvfd/repository.h"
#include "zvfd/restore_target.h"
#include "zvfd/sources.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace fs = std::filesystem;

namespace zvfd {

namespace {

// The positions of the record's files to restore.
std::vector<std::uint32_t> select_files(const Record& record, const Options& options) {
    std::vector<std::uint32_t> chosen;
    if (!options.has("-f")) {
        for (std::uint32_t i = 0; i < record.files.size(); ++i) chosen.push_back(i);
        return chosen;
    }
    // A granular restore names record names in a file, one a line (ended by a line
    // feed, or a carriage return and a line feed), or as a comma list.
    std::set<std::string> wanted;
    const std::string list = options.value("-f");
    if (fs::is_regular_file(list)) {
        std::istringstream in(read_file(list, "list of files to restore (-f)", kMaxListFileSize));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) wanted.insert(line);
        }
    } else {
        std::size_t start = 0;
        while (start <= list.size()) {
            const std::size_t end = std::min(list.find(',', start), list.size());
            if (end > start) wanted.insert(list.substr(start, end - start));
            start = end + 1;
        }
    }
    if (wanted.empty()) throw Error("-f '" + list + "' names no file to restore");
    for (std::uint32_t i = 0; i < record.files.size(); ++i)
        if (wanted.erase(record.files[i].name)) chosen.push_back(i);
    if (!wanted.empty()) throw Error("the record holds no file named '" + *wanted.begin() + "'");
    return chosen;
}

struct RecordAddress {
    std::string task, name;
    unsigned version = 0;
    std::string payload;                   // the metadata file's record, when one was given,
    std::unique_ptr<RecordReader> meta;  // and that record to read
};

// A restore runs as a task of its own, on any host that reaches the media server: the
// record is the one the metadata file of its backup names (task, name and version),
// or else the newest version of the one of that name among all tasks of the store,
// the restore's own task first. Reading asks for no task secret: the store's access
// and the record's key guard it.
RecordAddress find_record(Repository& repository, const Options& options) {
    if (options.has("-m")) {
        const std::string path = options.value("-m");
        RecordAddress at;
        at.meta = open_meta_record(path, &at.payload);
        at.task = at.meta->head().prop("task");
        at.name = at.meta->head().prop("archive_name");
        at.version = record_version(at.meta->head());
        if (!is_plain_name(at.task) || !is_plain_name(at.name))
            throw Error("metadata file " + path + " names no record of a media server");
        // The record asked for is -R; a metadata file of another one would restore that
        // one's files under the name asked for.
        if (options.value("-R") != at.name)
            throw Error("record " + options.value("-R") + " (-R) was asked for, but the metadata file " + path +
                        " (-m) describes record " + at.name + " of task " + at.task +
                        ": give the metadata file of record " + options.value("-R"));
        return at;
    }
    const std::string name = options.value("-R");
    if (!is_plain_name(name)) throw Error("record name (-R) must be a plain name, got '" + name + "'");
    const std::vector<std::string> tasks = repository.tasks_with_record(name);
    const std::string own = options.value("-T");
    std::string task;
    if (std::find(tasks.begin(), tasks.end(), own) != tasks.end()) {
        task = own;
    } else {
        const std::string where = " of the repository " + repository.storage().describe();
        if (tasks.empty()) throw Error("no task" + where + " holds a record " + name);
        if (tasks.size() > 1) {
            std::string list;
            for (const auto& t : tasks) list += (list.empty() ? "" : ", ") + t;
            throw Error("record " + name + " is held by tasks " + list + where +
                        ": give the metadata file of its backup (-m) to say which");
        }
        task = tasks.front();
    }
    RecordAddress at;
    at.task = task;
    at.name = name;
    at.version = repository.latest_version(task, name);
    return at;
}

// Starts writing a new file's data out while the restore goes on, so that the final
// flush does not find the whole file still in memory.
void start_writeback(Target& t, int fd, std::uint64_t bytes) {
    constexpr std::uint64_t every = 64u << 20;
    const std::uint64_t before = t.written.fetch_add(bytes);
    if (before / every != (before + bytes) / every) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Stretches of a file's data held in memory until written.
struct Run {
    unsigned lane;  // the writer of its file
    Target* target;
    std::uint64_t offset;
    const char* data;
    std::size_t size;
};

// A batch of runs handed to the writers, and what became of it.
struct Handed {
    std::vector<Run> runs;
    std::size_t pending = 0;  // pieces not yet written
    std::exception_ptr failure;
};

// The threads that write the workers' batches into new files, each file by one of
// them: a file takes one write at a time (its lock), so writers of the same file
// would only wait for each other, spinning on that lock, while a worker that wrote
// itself would leave the packs arriving meanwhile unopened.
class Writers {
public:
    // A thread for each new file of the tree, but at most `most` of them.
    Writers(const TargetTree& tree, unsigned most) {
        unsigned files = 0;
        for (const auto& t : tree.targets())
            if (!t->in_place()) owner_[t.get()] = files++;
        const unsigned count = std::max(1u, std::min(most, files));
        for (auto& [target, n] : owner_) n %= count;
        lanes_.reserve(count);
        for (unsigned i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>(tree));
        try {
            for (auto& lane : lanes_) lane->thread = std::thread([this, l = lane.get()] { write_on(*l); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Writers() { stop(); }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    unsigned lane_of(const Target* target) const { return owner_.at(target); }
    // Starts writing `batch`: its runs in order, each file's by its own thread.
    void hand(Handed& batch) {
        std::sort(batch.runs.begin(), batch.runs.end(), [](const Run& a, const Run& b) {
            return std::tie(a.lane, a.target, a.offset) < std::tie(b.lane, b.target, b.offset);
        });
        std::lock_guard<std::mutex> lock(mutex_);
        batch.failure = nullptr;
        for (std::size_t i = 0; i < batch.runs.size();) {
            const unsigned lane = batch.runs[i].lane;
            std::size_t end = i;
            while (end < batch.runs.size() && batch.runs[end].lane == lane) ++end;
            lanes_[lane]->queue.push_back({&batch, i, end});
            lanes_[lane]->wake.notify_one();
            ++batch.pending;
            i = end;
        }
    }
    // Waits until `batch` is written; throws the failure of its writes.
    void wait(Handed& batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        written_.wait(lock, [&] { return batch.pending == 0; });
        if (batch.failure) std::rethrow_exception(batch.failure);
    }

private:
    struct Piece {
        Handed* batch;
        std::size_t begin, end;
    };
    struct Lane {
        explicit Lane(const TargetTree& tree) : open(tree) {}
        OpenTargets open;
        std::deque<Piece> queue;
        std::condition_variable wake;
        std::thread thread;
    };

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        for (auto& lane : lanes_) {
            lane->wake.notify_all();
            if (lane->thread.joinable()) lane->thread.join();
        }
    }
    void write_on(Lane& lane) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            lane.wake.wait(lock, [&] { return !lane.queue.empty() || stopping_; });
            if (lane.queue.empty()) return;
            const Piece piece = lane.queue.front();
            lane.queue.pop_front();
            lock.unlock();
            std::exception_ptr failure;
            try {
                write(lane.open, piece);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure && !piece.batch->failure) piece.batch->failure = failure;
            if (--piece.batch->pending == 0) written_.notify_all();
        }
    }
    static void write(OpenTargets& open, const Piece& piece) {
        const std::vector<Run>& runs = piece.batch->runs;
        std::vector<iovec> iov;
        for (std::size_t i = piece.begin; i < piece.end;) {
            Target* t = runs[i].target;
            const std::uint64_t start = runs[i].offset;
            std::uint64_t end = start;
            iov.clear();
            for (; i < piece.end && runs[i].target == t && runs[i].offset == end && iov.size() < 512; ++i) {
                iov.push_back({const_cast<char*>(runs[i].data), runs[i].size});
                end += runs[i].size;
            }
            const int fd = open.fd(*t);
            try {
                pwritev_all(fd, iov, start);
            } catch (const Error& e) {
                throw Error("cannot write " + t->path + ": " + e.what());
            }
            start_writeback(*t, fd, end - start);
        }
    }

    std::unordered_map<const Target*, unsigned> owner_;  // its lane
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::mutex mutex_;
    std::condition_variable written_;
    bool stopping_ = false;
};

// Blocks for new files, gathered and written in runs: one write per stretch of
// neighbouring blocks instead of one per block. Only the pages that hold data are
// written, so zero pages stay holes. While the writers write one arena, the worker
// fills the other.
class WriteBatch {
public:
    // Arenas of `arena` bytes, with room for at least one block of `largest` bytes.
    WriteBatch(std::size_t arena, std::size_t largest, Writers& writers)
        : sides_{Side(std::max(arena, largest)), Side(std::max(arena, largest))}, writers_(writers) {}
    // Writes under way end first; what was not handed over is not written.
    ~WriteBatch() {
        for (Side& side : sides_) {
            try {
                writers_.wait(side.handed);
            } catch (...) {
            }
        }
    }
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    // Room for a block's bytes until the next flush, flushing first when full. A block
    // larger than an arena (one the record's block size did not announce) grows it,
    // once what it held is handed over: the arena of the batch just handed over keeps
    // its bytes.
    char* hold(std::size_t size) {
        if (size > filling().arena.size()) {
            if (used_ > 0) flush();
            filling().arena.resize(size);
        } else if (used_ + size > filling().arena.size()) {
            flush();
        }
        char* at = filling().arena.data() + used_;
        used_ += (size + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
        return at;
    }
    // Adds a use of held bytes; flushes once the batch writes an arena's worth, so that
    // a block used many times over does not keep the writers from the other workers'
    // batches for long (the bytes given stay valid until the batch after next).
    void add(Target* target, const char* data, std::size_t size, std::uint64_t offset) {
        constexpr std::size_t page = 4096;
        std::vector<Run>& runs = filling().handed.runs;
        const unsigned lane = writers_.lane_of(target);
        for (std::size_t at = 0; at < size;) {
            const std::size_t n = std::min(page, size - at);
            if (!is_all_zero(data + at, n)) {
                runs.push_back({lane, target, offset + at, data + at, n});
                writes_ += n;
            }
            at += n;
        }
        if (writes_ >= filling().arena.size()) flush();
    }
    // Counts the flushes: bytes held before the last one are not the batch's to add.
    unsigned generation() const { return generation_; }
    // Hands what is held to the writers, and takes the other arena once what it held
    // is written; throws the failure of those writes.
    void flush() {
        writers_.hand(filling().handed);
        filling_ ^= 1;
        used_ = 0;
        writes_ = 0;
        ++generation_;
        writers_.wait(filling().handed);
        filling().handed.runs.clear();
    }
    // Writes everything held; throws the failure of any write.
    void finish() {
        flush();
        writers_.wait(sides_[filling_ ^ 1].handed);
    }

private:
    struct Side {
        explicit Side(std::size_t size) : arena(size) {}
        AlignedBuffer arena;
        Handed handed;
    };
    Side& filling() { return sides_[filling_]; }

    Side sides_[2];
    unsigned filling_ = 0;  // the side blocks go to
    std::size_t used_ = 0;    // of its arena
    std::size_t writes_ = 0;  // bytes its runs write
    unsigned generation_ = 0;
    Writers& writers_;
};

// A use of a stored block: where it lies and where it goes, followed by the block's name
// (of the record's digest size); what the restore orders by pack (ExternalSort).
struct Use {
    std::uint32_t pack, pack_offset, stored, length;
    std::uint64_t offset;  // in its file
    std::uint32_t file;
    std::uint8_t flags;
    std::uint8_t in_place;  // a block that the target changed in place lacks
    std::uint8_t unused[2];
};
static_assert(sizeof(Use) == kUseSize, "the plan counts a use's bytes");

ExternalSort::Key use_key(const char* entry) {
    Use u;
    std::memcpy(&u, entry, sizeof u);
    return {(std::uint64_t(u.pack) << 32) | u.pack_offset, 0};
}

}  // namespace

int run_restore(const Options& options, const TestAid& aid, Output& out) {
    const std::string dir = options.value("-d");
    if (dir.empty()) throw Error("a restore needs the target directory (-d)");
    const Keys keys = derive_keys(options.value("-C"), options.value("-k"));
    const bool server = !options.has("-r");

    std::unique_ptr<Storage> storage;
    RecordAddress at;
    at.task = kArchiveTask;
    at.name = kArchiveRecord;
    if (!server) {
        if (options.has("-R")) throw Error("give either -r (autonomous) or -R (server), not both");
        std::string path = options.value("-r");
        if (::access(path.c_str(), F_OK) != 0 && ::access((path + ".zvfd").c_str(), F_OK) == 0) path += ".zvfd";
        storage = ArchiveFile::open(path);
    } else {
        if (!options.has("-R")) throw Error("a restore needs -r (archive) or -R (record)");
        const std::string server_name = options.value("-M");
        if (server_name.empty()) throw Error("server mode needs the media server (-M)");
        const std::string location = media_server_location(server_name, out);
        if (location[0] == '/' && !fs::is_directory(location))
            throw Error("media server " + server_name + " has no repository at " + location);
        storage = open_location(location);
    }
    Repository repository(*storage, keys);
    if (server)
        at = find_record(repository, options);
    else
        at.version = repository.latest_version(at.task, at.name);
    // With its metadata file, the record must be the very one the backup wrote: its
    // head names the digest of every part, so its parts are read from the file.
    if (at.meta) repository.confirm_record(at.task, at.name, at.version, at.payload);
    at.payload.clear();
    const std::unique_ptr<RecordReader> reader =
        at.meta ? std::move(at.meta) : repository.open_record(at.task, at.name, at.version);
    const Record& record = reader->head();
    const DigestKind kind = record.prop("digest") == "sha512" ? DigestKind::Sha512 : DigestKind::Sha256;
    const BlockNamer namer(kind, keys.naming);

    const std::string fault = files_fault(record.files);
    if (!fault.empty()) throw Error("the record restored is damaged: " + fault);
    const std::vector<std::uint32_t> files = select_files(record, options);
    const unsigned wanted_workers = worker_count(options, std::thread::hardware_concurrency());
    const ReadPlan plan =
        plan_reads(true, wanted_workers, *storage, memory_threshold(options), record, namer.size());

    const bool replica = options.has("-E");
    TargetTree tree(dir);
    std::vector<Target*> target_of(record.files.size(), nullptr);  // of each file of the record restored
    for (const std::uint32_t f : files) target_of[f] = &tree.add(record.files[f], replica);
    // What the blocks of the files restored hold, as far as the reader knows yet.
    auto data_total = [&] {
        std::uint64_t total = 0;
        for (const std::uint32_t f : files) total += reader->data_bytes(f);
        return total;
    };
    std::vector<const char*> prefixes = {"Unpacked: "};
    if (server) prefixes.push_back("Transferred: ");
    Progress progress(out, prefixes, data_total(), aid.paced());
    const unsigned workers =
        std::max(1u, std::min<unsigned>(plan.workers, static_cast<unsigned>(std::max<std::size_t>(1, record.packs.size()))));

    // Every use of a block that the restore writes, ordered by pack and place in it, so
    // that each pack is fetched once for the whole record: in memory while the uses fit
    // the plan, else in scratch files below "-d" (kUseSize and a name a use).
    const std::size_t use_size = sizeof(Use) + namer.size();
    ExternalSort uses(dir, use_size, use_key, plan.sort);
    Coverage coverage(dir, plan.coverage);
    // In place, a block the target holds already is left alone: its bytes there are
    // named (digested) as the block was, which needs no pack. The ranges its blocks
    // cover are noted, so that the rest can read as zeros.
    bool changed = false;  // a block in place differs
    {
        constexpr std::size_t kStretch = 256;
        RecordWindow window;
        std::vector<std::uint32_t> todo;  // blocks of the window for a target in place
        std::vector<char> same;
        std::string entry(use_size, '\0');
        auto add_use = [&](const WindowBlock& b, bool in_place) {
            const std::string_view name = window.name(b);
            // No block of another name's size matches its name: the record is damaged.
            if (name.size() != namer.size())
                throw Error("the record restored is damaged: the block at offset " + std::to_string(b.offset) + " of " +
                            record.files[b.file].name + " has a name of " + std::to_string(name.size()) + " bytes");
            const Use u{b.pack, b.pack_offset, b.stored, b.length, b.offset, b.file, b.flags, in_place, {0, 0}};
            std::memcpy(entry.data(), &u, sizeof u);
            std::memcpy(entry.data() + sizeof u, name.data(), name.size());
            uses.add(entry.data());
        };
        while (reader->next(window, plan.window)) {
            todo.clear();
            for (std::uint32_t i = 0; i < window.blocks.size(); ++i) {
                const WindowBlock& b = window.blocks[i];
                Target* t = target_of[b.file];
                if (!t) continue;
                if (!t->in_place()) {
                    add_use(b, false);
                    continue;
                }
                todo.push_back(i);
                coverage.cover(*t, b.offset, b.length);
            }
            if (todo.empty()) continue;
            same.assign(todo.size(), 0);
            const std::size_t stretches = (todo.size() + kStretch - 1) / kStretch;
            std::atomic<std::size_t> next{0};
            run_workers(std::min<unsigned>(plan.workers, static_cast<unsigned>(stretches)), progress,
                        [&](const std::atomic<bool>& failed) {
                            OpenTargets open(tree);
                            std::string bytes;
                            for (std::size_t s; !failed && (s = next++) < stretches;) {
                                for (std::size_t k = s * kStretch; k < std::min(todo.size(), (s + 1) * kStretch); ++k) {
                                    const WindowBlock& b = window.blocks[todo[k]];
                                    const Target& t = *target_of[b.file];
                                    bytes.resize(b.length);
                                    same[k] = pread_some(open.fd(t), bytes.data(), b.length, b.offset) == b.length &&
                                              namer.name(bytes.data(), b.length) == window.name(b);
                                    if (same[k]) progress.add(b.length);
                                }
                            }
                        });
            for (std::size_t k = 0; k < todo.size(); ++k)
                if (!same[k]) {
                    add_use(window.blocks[todo[k]], true);
                    changed = true;
                }
        }
        progress.set_total(data_total());
        coverage.seal();
    }

    // Where the uses of each pack begin in their order, and what the pack costs each
    // pass (0: new files, the uses in place only checked; 1: in place): what it brings
    // and what its blocks write. Its size is where its last block ends; a block of zeros
    // writes nothing (a hole), and is known by its name when it is used more than once,
    // as zeros are (the names of zeros are made for a few lengths only: blocks of a
    // chunker have many).
    std::vector<std::uint64_t> first(record.packs.size() + 1, 0);
    std::vector<PackLoad> loads[2] = {std::vector<PackLoad>(record.packs.size()),
                                      std::vector<PackLoad>(record.packs.size())};
    {
        std::map<std::uint32_t, std::string> zero_names;  // by length
        std::uint64_t zeros_named = 0;
        std::string block;  // the name of the block whose uses are counted
        Use at{};
        std::uint64_t writes[2] = {0, 0};
        bool any = false;
        auto end_block = [&] {
            if (!any) return;
            for (int pass = 0; pass < 2; ++pass) {
                PackLoad& load = loads[pass][at.pack];
                if (pass == 1 && writes[1] == 0) continue;  // the second pass does not fetch it for this block
                load.fetched = std::max<std::uint64_t>(load.fetched, std::uint64_t(at.pack_offset) + at.stored);
                if (writes[pass] > 1 && zeros_named < (64u << 20) && !zero_names.count(at.length)) {
                    zero_names[at.length] = namer.name(std::string(at.length, '\0').data(), at.length);
                    zeros_named += at.length;
                }
                const auto zero = zero_names.find(at.length);
                if (writes[pass] < 2 || zero == zero_names.end() || zero->second != block)
                    load.written += writes[pass] * at.length;
            }
        };
        uses.finish([&](const char* entry) {
            Use u;
            std::memcpy(&u, entry, sizeof u);
            ++first[u.pack + 1];
            if (!any || u.pack != at.pack || u.pack_offset != at.pack_offset) {
                end_block();
                at = u;
                block.assign(entry + sizeof u, namer.size());
                writes[0] = writes[1] = 0;
                any = true;
            }
            ++writes[u.in_place];
        });
        end_block();
        for (std::size_t p = 0; p < record.packs.size(); ++p) first[p + 1] += first[p];
    }

    // Reads the packs that hold a block the pass writes or (the first pass, in place)
    // checks, once each, in the order that keeps the store and the writes busy together,
    // and checks each such block against its name (and tag); writes it into a new file
    // in the first pass, into a file in place in the second.
    auto unpack_pass = [&](int pass) {
        std::vector<std::uint32_t> order;
        {
            std::vector<std::uint32_t> packs;
            std::vector<PackLoad> pack_loads;
            for (std::uint32_t p = 0; p < record.packs.size(); ++p)
                if (loads[pass][p].fetched > 0) {
                    packs.push_back(p);
                    pack_loads.push_back(loads[pass][p]);
                }
            for (const std::size_t i : balanced_order(pack_loads)) order.push_back(packs[i]);
        }
        if (order.empty()) return;
        PackFetcher fetcher(
            repository, order.size(), [&](std::size_t i) { return record.packs[order[i]]; }, workers, plan.fetchers);
        Writers writers(tree, workers);
        auto restore_packs = [&](const std::atomic<bool>& failed) {
            OpenTargets open(tree);
            AlignedBuffer data;
            WriteBatch batch(plan.arena, plan.block_size, writers);
            BlockRef ref;
            std::vector<char> read;
            for (PackFetcher::Pack pack; !failed && fetcher.next(pack);) {
                const std::uint32_t p = order[pack.position];
                bool opened = false;     // the block whose bytes `bytes` points to:
                Use at{};                // where it lies,
                std::string name;        // its name,
                const char* bytes = nullptr;  // in `data`, or in the batch,
                const char* held = nullptr;   // where a block for a new file goes,
                unsigned held_in = 0;         // in this generation of the batch
                for (std::uint64_t next = first[p]; next < first[p + 1] && !failed;) {
                    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kUsesRead, first[p + 1] - next));
                    read.resize(count * use_size);
                    uses.read(next, count, read.data());
                    next += count;
                    for (std::size_t k = 0; k < count; ++k) {
                        const char* entry = read.data() + k * use_size;
                        Use u;
                        std::memcpy(&u, entry, sizeof u);
                        if (pass == 1 && !u.in_place) continue;
                        const std::string_view use_name(entry + sizeof u, namer.size());
                        Target& target = *target_of[u.file];
                        if (!opened || at.pack_offset != u.pack_offset || at.stored != u.stored || at.flags != u.flags ||
                            at.length != u.length || name != use_name) {
                            opened = false;
                            held = nullptr;
                            ref.offset = u.offset;
                            ref.length = u.length;
                            ref.name.assign(use_name);
                            ref.pack = u.pack;
                            ref.pack_offset = u.pack_offset;
                            ref.stored = u.stored;
                            ref.flags = u.flags;
                            const std::string where =
                                "block at offset " + std::to_string(u.offset) + " of " + target.entry->name;
                            // Opened straight into the batch when it goes to a new file: a
                            // restore's bytes are copied once fewer.
                            if (!target.in_place()) {
                                char* into = batch.hold(u.length);
                                open_block(repository, pack.copy, ref, namer, where, into);
                                bytes = held = into;
                                held_in = batch.generation();
                            } else {
                                open_block(repository, pack.copy, ref, namer, where, data);
                                bytes = data.data();
                            }
                            opened = true;
                            at = u;
                            name.assign(use_name);
                        }
                        if (!target.in_place()) {
                            if (!held || held_in != batch.generation()) {
                                // Held in the batch just handed over: still there, since the
                                // batch begun holds nothing yet and takes this copy at once.
                                char* copy = batch.hold(u.length);
                                std::memcpy(copy, bytes, u.length);
                                bytes = held = copy;
                                held_in = batch.generation();
                            }
                            batch.add(&target, held, u.length, u.offset);
                        } else if (pass == 1) {
                            pwrite_all(open.fd(target), bytes, u.length, u.offset);
                        } else {
                            continue;  // checked; written by the second pass
                        }
                        progress.add(u.length);
                    }
                }
            }
            if (!failed) batch.finish();
        };
        run_workers(workers, progress, [&](const std::atomic<bool>& failed) {
            try {
                restore_packs(failed);
            } catch (...) {
                fetcher.stop();  // the other workers wait for no more packs
                throw;
            }
        });
    };
    // New files get their blocks; what is to change in place is only checked, so that a
    // damaged block fails the application before a target is touched.
    unpack_pass(0);
    if (changed) unpack_pass(1);

    // Every block arrived and checked out: now the files take their names.
    for (const auto& t : tree.targets()) tree.finish(*t, coverage);
    tree.commit();
    return 0;
}

}  // namespace zvfd
