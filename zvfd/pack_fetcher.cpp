#include "zvfd/pack_fetcher.h"

#include "zvfd/external_sort.h"
#include "zvfd/record_stream.h"

#include <algorithm>

namespace zvfd {

void open_block(Repository& repository, PackCopy& pack, const BlockRef& b, const BlockNamer& namer,
                const std::string& where, AlignedBuffer& out) {
    out.resize(b.length);
    open_block(repository, pack, b, namer, where, out.data());
}

void open_block(Repository& repository, PackCopy& pack, const BlockRef& b, const BlockNamer& namer,
                const std::string& where, char* out) {
    std::exception_ptr first;
    for (;;) {
        try {
            unpack_block(pack.bytes, pack.id, b, repository.sealer(), namer, where, out);
            return;
        } catch (const StorageError&) {
            throw;
        } catch (const Error&) {
            if (!first) first = std::current_exception();
        }
        std::string later;
        try {
            later = repository.storage().get_later_at_most(pack_object_name(pack.id), pack.later + 1, kMaxPackObjectSize);
        } catch (const ObjectMissing&) {
            std::rethrow_exception(first);
        } catch (const ObjectTooLarge&) {
            ++pack.later;
            continue;  // not this pack: the next version, if any
        }
        ++pack.later;
        try {
            check_pack_header(later, pack.id);
        } catch (const StorageError&) {
            throw;
        } catch (const Error&) {
            continue;  // not even a pack: the next version, if any
        }
        pack.bytes = std::move(later);
    }
}

std::vector<std::size_t> balanced_order(const std::vector<PackLoad>& loads) {
    long double fetched = 0, written = 0;
    for (const PackLoad& load : loads) {
        fetched += load.fetched;
        written += load.written;
    }
    // Heavy: writes more per byte fetched than the whole does.
    std::vector<std::size_t> heavy, light;
    for (std::size_t i = 0; i < loads.size(); ++i)
        (static_cast<long double>(loads[i].written) * fetched > static_cast<long double>(loads[i].fetched) * written
             ? heavy
             : light)
            .push_back(i);
    std::vector<std::size_t> order;
    order.reserve(loads.size());
    long double so_far_fetched = 0, so_far_written = 0;
    for (std::size_t h = 0, l = 0; h < heavy.size() || l < light.size();) {
        const bool behind = so_far_written * fetched <= so_far_fetched * written;
        const std::size_t next = h < heavy.size() && (l == light.size() || behind) ? heavy[h++] : light[l++];
        order.push_back(next);
        so_far_fetched += loads[next].fetched;
        so_far_written += loads[next].written;
    }
    return order;
}

namespace {

// The block size a record was written with: its blocks are that long, but for those
// an addition with another size put in (a restore's batches grow for them).
std::uint32_t record_block_size(const Record& record) {
    const std::string text = record.prop("block_size");
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 16384;
    return static_cast<std::uint32_t>(std::min<unsigned long>(std::max(std::stoul(text), 1ul), kMaxBlockSize));
}

// What a record's head takes in memory: the packs and files it names.
std::uint64_t head_memory(const Record& record) {
    std::uint64_t bytes = 0;
    for (const std::string& id : record.packs) bytes += 80 + id.size();
    for (const FileEntry& f : record.files) bytes += 256 + f.name.size();
    return bytes;
}

}  // namespace

ReadPlan plan_reads(bool restore, unsigned workers, const Storage& storage, std::uint64_t threshold_mib,
                    const Record& head, std::size_t name_size, std::uint64_t also_held) {
    constexpr std::uint64_t mib = 1u << 20;
    constexpr std::size_t kLeastWindow = 4096, kLargestWindow = 1u << 24;
    // A sixteenth is left for what the sums below do not see: the allocator's slack,
    // pages taken whole.
    const std::uint64_t threshold = (threshold_mib ? threshold_mib : kReadMemory) * mib / 16 * 15;
    workers = std::max(1u, workers);
    const std::uint32_t block_size = record_block_size(head);
    const std::uint64_t block = block_size;
    // A restore also holds, for each pack of the record, where its uses begin, what it
    // costs each pass and its place in the order, and while that order is made the
    // pack's load and place twice more.
    const std::uint64_t of_head = head_memory(head);
    const std::uint64_t held = of_head + (restore ? 96 * head.packs.size() : 0) + also_held;
    // The program, its libraries and threads; a pack, with room for the block that took
    // it past its size; a part of the record (a piece's blocks past 4 MiB), the one read
    // and those asked for ahead of it; a block of a window, its name and what is noted of
    // it while the window is looked at; a use of a block in a restore's sort.
    const std::uint64_t base = 40 * mib;
    const std::uint64_t pack = (4 * mib) + std::max<std::uint64_t>(block, 64u << 10) + (64u << 10);
    const std::uint64_t parts = (storage.remote() ? kRecordPartsAhead + 1 : 2) * 5 * mib;
    const std::uint64_t per_block = sizeof(WindowBlock) + name_size + 24;
    const std::uint64_t per_use = kUseSize + name_size + ExternalSort::kOverhead;
    const std::uint64_t least_sort = restore ? kLeastWindow * per_use + (4 * mib) : 0;
    const std::uint64_t uses_read = restore ? kUsesRead * (kUseSize + name_size) : 0;
    constexpr std::uint64_t kArena = 8 * mib, kLeastArena = 1 * mib;
    ReadPlan plan;
    plan.block_size = block_size;
    plan.workers = workers;
    plan.arena = static_cast<std::size_t>(kArena);
    plan.fetchers = restore ? std::max(storage.parallel_requests(), workers) : 0;
    auto fixed = [&] {
        // A restore's workers each hold a pack they open, two batches of writes and the
        // uses of the pack they read; a check's workers read their packs themselves.
        const std::uint64_t worker =
            restore ? pack + 2 * std::max<std::uint64_t>(plan.arena, block) + 2 * block + uses_read : pack + 2 * block;
        const std::uint64_t waiting = restore ? (plan.fetchers + plan.workers) * pack : 0;
        return base + held + parts + plan.workers * worker + waiting;
    };
    auto needed = [&] { return fixed() + kLeastWindow * per_block + least_sort; };
    // Packs on their way keep the store busy: cut to a few first, then the batches of
    // writes, then (without a threshold given) workers, and only then the last packs
    // on their way.
    const unsigned few = restore ? std::max(1u, std::min(storage.parallel_requests(), kLeastFetchers)) : 0;
    while (plan.fetchers > few && needed() > threshold) --plan.fetchers;
    while (restore && plan.arena > kLeastArena && needed() > threshold) plan.arena /= 2;
    while (threshold_mib == 0 && plan.workers > 1 && needed() > threshold) --plan.workers;
    while (plan.fetchers > 1 && needed() > threshold) --plan.fetchers;
    if (threshold_mib != 0 && needed() > threshold)
        throw Error("--memory-threshold " + std::to_string(threshold_mib) + " MiB is less than this " +
                    (restore ? "restore" : "check") + " needs: " + std::to_string((needed() / 15 * 16 + mib - 1) / mib) +
                    " MiB for its " + std::to_string(workers) + " workers (fewer with -p need less) and the record");
    if (needed() > threshold) {
        plan.window = kLeastWindow;
        plan.sort = static_cast<std::size_t>(least_sort);
        plan.coverage = plan.sort / 8;
        return plan;
    }
    std::uint64_t rest = threshold - fixed();
    if (!restore) {
        // The blocks remembered sound (check_memory.h: SoundBlocks). The share does not
        // depend on the record's head, so that it holds for every record.
        const std::uint64_t memory = std::min<std::uint64_t>(32 * mib, (rest + of_head) / 4);
        plan.sound = static_cast<std::size_t>(memory);
        rest -= std::min(rest, memory);
        // A window's blocks and names are counted in 32 bits.
        plan.window = static_cast<std::size_t>(std::clamp<std::uint64_t>(rest / per_block, kLeastWindow, kLargestWindow));
        return plan;
    }
    // A restore reads its record a window at a time into its sort, which takes the most:
    // the fewer runs it writes, the less it reads back.
    plan.window = static_cast<std::size_t>(std::clamp<std::uint64_t>(rest / 8 / per_block, kLeastWindow, 1u << 16));
    rest -= std::min<std::uint64_t>(rest, plan.window * per_block);
    plan.sort = static_cast<std::size_t>(std::max(rest, least_sort));
    plan.coverage = plan.sort / 8;
    plan.sort -= plan.coverage;
    return plan;
}

PackFetcher::PackFetcher(Repository& repository, std::vector<std::string> ids, unsigned least)
    : repository_(repository) {
    const std::size_t count = ids.size();
    add(std::move(ids));
    close();
    start(std::min<std::size_t>(std::max(repository.storage().parallel_requests(), std::max(1u, least)), count), least);
}

PackFetcher::PackFetcher(Repository& repository, unsigned least, unsigned fetchers) : repository_(repository) {
    start(std::max(1u, fetchers), least);
}

PackFetcher::PackFetcher(Repository& repository, std::size_t count, std::function<std::string(std::size_t)> id_at,
                         unsigned least, unsigned fetchers)
    : repository_(repository), id_at_(std::move(id_at)), name_count_(count), added_(count), closed_(true) {
    start(std::min<std::size_t>(std::max(1u, fetchers), std::max<std::size_t>(1, count)), least);
}

void PackFetcher::start(std::size_t fetchers, unsigned least) {
    slots_ = std::max<std::size_t>(1, fetchers);
    room_ = std::max(1u, least);
    try {
        for (std::size_t i = 0; i < fetchers; ++i) fetchers_.emplace_back([this] { fetch(); });
    } catch (...) {
        stop();
        for (auto& t : fetchers_) t.join();
        throw;
    }
}

void PackFetcher::add(std::vector<std::string> ids) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        added_ += ids.size();
        for (auto& id : ids) waiting_.push_back(std::move(id));
    }
    taken_.notify_all();
}

void PackFetcher::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    taken_.notify_all();
    arrived_.notify_all();
}

PackFetcher::~PackFetcher() {
    stop();
    for (auto& t : fetchers_) t.join();
}

void PackFetcher::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        ready_.clear();
    }
    arrived_.notify_all();
    taken_.notify_all();
}

bool PackFetcher::next(Pack& pack) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [this] { return !ready_.empty() || failure_ || stopping_ || (closed_ && handed_ == added_); });
    if (failure_) std::rethrow_exception(failure_);
    if (ready_.empty()) return false;
    pack = std::move(ready_.front());
    ready_.pop_front();
    ++handed_;
    const bool last = closed_ && handed_ == added_;
    lock.unlock();
    taken_.notify_one();
    if (last) arrived_.notify_all();  // the other workers wait for none
    return true;
}

void PackFetcher::fetch() {
    for (;;) {
        Pack pack;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A pack that waits for a worker takes no download's place, as long as no
            // more wait than there are workers: the store keeps its requests under way
            // while the workers catch up.
            taken_.wait(lock, [this] {
                return (in_flight_ < slots_ && in_flight_ + ready_.size() < slots_ + room_ && any_waiting()) ||
                       (closed_ && !any_waiting()) || stopping_ || failure_;
            });
            if (stopping_ || failure_ || !any_waiting()) return;
            pack.position = next_fetch_++;
            if (!waiting_.empty()) {
                pack.copy.id = std::move(waiting_.front());
                waiting_.pop_front();
            } else {
                pack.copy.id = id_at_(named_++);
            }
            ++in_flight_;
        }
        try {
            pack.copy.bytes = repository_.get_pack(pack.copy.id);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            arrived_.notify_all();
            taken_.notify_all();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            --in_flight_;
            ready_.push_back(std::move(pack));
        }
        arrived_.notify_one();
    }
}

}  // namespace zvfd
