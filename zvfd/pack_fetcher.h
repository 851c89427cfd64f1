// Fetching the packs a restore needs, and opening their blocks: the stages between
// the repository and the restore's writers (restore.cpp), and the check's reads.
//
// A PackFetcher downloads packs ahead of the workers that open them, as many at once
// as the store runs requests (Storage::parallel_requests), so that an object store
// streams at its own speed while the workers decrypt, decompress and write. Memory
// stays bounded: no more packs are in flight than there are fetchers, no more in
// flight and ready together than fetchers and workers, and a fetcher waits for a
// worker to take one before it starts the next beyond that. The packs to fetch are
// given at once, as they are planned (add, close), or named one by one as the fetchers
// come to them (a restore's order of every pack of a record, held as numbers).
//
//   PackFetcher fetcher(repository, record.packs, workers);
//   for (PackFetcher::Pack pack; fetcher.next(pack);) { /* open its blocks */ }
#pragma once

#include "zvfd/block_name.h"
#include "zvfd/repository.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvfd {

// The bytes of one stored version of a pack: its first one, or a later one that a
// reader fell back to (Storage::get_later).
struct PackCopy {
    std::string id;
    std::string bytes;
    unsigned later = 0;  // 0: the first version
};

// Opens block `b` of `pack` into `out` (unpack_block). When it does not check, the
// later versions of the pack are tried in turn and `pack` becomes the one that holds
// it sound: put-if-absent means the first version is the pack, but a block that
// matches its name (and tag) is the block, wherever it was read. Throws the fault of
// the first version when no version holds it.
void open_block(Repository& repository, PackCopy& pack, const BlockRef& b, const BlockNamer& namer,
                const std::string& where, AlignedBuffer& out);
// The same into `out`, which has room for b.length bytes.
void open_block(Repository& repository, PackCopy& pack, const BlockRef& b, const BlockNamer& namer,
                const std::string& where, char* out);

// What a pack costs a restore: the bytes it brings from the store, and the bytes its
// blocks write.
struct PackLoad {
    std::uint64_t fetched = 0, written = 0;
};

// The order to fetch packs in (positions in `loads`): packs that write many times the
// bytes they bring (blocks a record uses many times over, like repeated data stored
// once) are spread among the others, each where the bytes written so far fall behind
// their share, so that the store and the writes stay busy together. Taken in a run,
// such packs would leave the store waiting while the writes catch up, and then the
// writes while the store does. Packs keep their order among their kind.
std::vector<std::size_t> balanced_order(const std::vector<PackLoad>& loads);

// How a restore or a check shares the memory it may take ("--memory-threshold", else
// kReadMemory MiB): the packs on their way and those held by the workers, each
// worker's batches of writes and the uses of its pack it reads (a restore), the
// record's head (for a restore, also where each pack's uses begin and what it costs)
// and a few of its parts, and its blocks a window at a time; a restore orders the uses
// of the blocks by pack in what is left (its sort), a check remembers the blocks it
// found sound there.
struct ReadPlan {
    unsigned workers = 1;
    unsigned fetchers = 1;          // packs fetched at once (a restore)
    std::size_t window = 0;         // blocks
    std::size_t sound = 0;          // bytes a check remembers blocks read and sound in
    std::size_t sort = 0;           // bytes a restore orders its uses in
    std::size_t coverage = 0;       // bytes of those for what blocks cover in place
    std::size_t arena = 0;          // bytes of each of a restore worker's two batches of writes
    std::uint32_t block_size = 0;   // what the record says its blocks are
};
constexpr std::uint64_t kReadMemory = 256;
// The packs a restore keeps on their way while workers or their batches of writes can
// be cut instead, where the store runs that many requests at once.
constexpr unsigned kLeastFetchers = 4;
// The uses of its pack a restore's worker reads at once, and what each holds besides
// its name: where the block lies and where it goes.
constexpr std::size_t kUsesRead = 8192;
constexpr std::size_t kUseSize = 32;
// For the record of `head` (its props, packs and files), whose blocks have names of
// `name_size` bytes, and `workers` workers at most; `also_held`: bytes the run holds
// besides (a check's listing of the packs). Packs on their way are cut first down to
// kLeastFetchers (fewer where the store runs fewer), then a restore's batches of
// writes, then (without a threshold given) workers, then the rest of the packs on their
// way. Throws Error, saying how much it needs, for a threshold given (not 0) that is
// less than the workers, one fetcher and a small window take.
ReadPlan plan_reads(bool restore, unsigned workers, const Storage& storage, std::uint64_t threshold_mib,
                    const Record& head, std::size_t name_size, std::uint64_t also_held = 0);

class PackFetcher {
public:
    struct Pack {
        std::size_t position = 0;  // in the ids given, all calls of add() counted
        PackCopy copy;
    };

    // Starts fetching the packs of `ids` in their order, with as many fetchers as the
    // store runs requests at once, and at least `least`, the number of workers (a
    // store that reads a local file runs one, while every worker could read).
    PackFetcher(Repository& repository, std::vector<std::string> ids, unsigned least);
    // The same for packs given by add(), with `fetchers` fetchers.
    PackFetcher(Repository& repository, unsigned least, unsigned fetchers);
    // The same for `count` packs, the id of the one at position i being id_at(i), asked
    // for (under the fetcher's lock) when a fetcher comes to it.
    PackFetcher(Repository& repository, std::size_t count, std::function<std::string(std::size_t)> id_at,
                unsigned least, unsigned fetchers);
    // Stops the fetchers; a fetch under way ends first (the store's retry window).
    ~PackFetcher();
    PackFetcher(const PackFetcher&) = delete;
    PackFetcher& operator=(const PackFetcher&) = delete;

    // More packs to fetch, after those given before.
    void add(std::vector<std::string> ids);
    // No more packs are added.
    void close();
    // The next pack that has arrived, in whatever order they arrive; false once every
    // pack was handed out and no more are added, or stop() was called. Throws the
    // first failure of a fetch.
    bool next(Pack& pack);
    // No more packs are fetched or handed out; workers waiting in next() return.
    void stop();

private:
    void start(std::size_t fetchers, unsigned least);
    void fetch();
    bool any_waiting() const { return !waiting_.empty() || named_ < name_count_; }

    Repository& repository_;
    std::mutex mutex_;
    std::condition_variable arrived_, taken_;
    std::deque<std::string> waiting_;  // ids not yet fetched
    std::function<std::string(std::size_t)> id_at_;  // then these
    std::size_t named_ = 0, name_count_ = 0;
    std::deque<Pack> ready_;
    std::size_t next_fetch_ = 0, handed_ = 0, added_ = 0;
    bool closed_ = false;
    std::size_t in_flight_ = 0;
    std::size_t slots_;  // requests under way at most
    std::size_t room_;   // packs that may wait for a worker beside them
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> fetchers_;
};

}  // namespace zvfd
