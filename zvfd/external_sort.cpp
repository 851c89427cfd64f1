/*
 * Sorts fixed-size entries by a two-part key. add() copies each entry into data_ and records a
 * slot with its key and byte offset. Once capacity_ entries are held, spill() writes them in key
 * order as one run appended to a single scratch file. finish() sorts in memory when nothing was
 * spilled; otherwise it merges the runs, in groups when they outnumber the fan-in, into a final
 * sorted file. read() then copies ranges with pread, which shares no file offset between threads.
 */
#include "zvfd/external_sort.h"

#include "zvfd/block_name.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

namespace zvfd {

namespace {

// What a run being merged reads ahead, and what the merge writes at once.
constexpr std::size_t kMergeBuffer = 256u << 10;

}  // namespace

ExternalSort::ExternalSort(std::string dir, std::size_t entry_size, KeyOf key_of, std::size_t memory)
    : dir_(std::move(dir)), entry_size_(entry_size), key_of_(key_of), memory_(memory) {
    // Entries held = memory / (entry size + 24 bytes of slot), at least 1024; e.g. 64 MiB with
    // 40-byte entries gives 67108864 / 64 = 1048576 entries.
    capacity_ = std::max<std::size_t>(1024, memory_ / (entry_size_ + kOverhead));
    // Slot::at is a 32-bit byte offset into data_, so the bytes held must stay below UINT32_MAX.
    capacity_ = std::min<std::size_t>(capacity_, UINT32_MAX / entry_size_);
}

Fd ExternalSort::scratch() const {
    int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return Fd(fd);
    // A file system without unnamed files: a name of its own, removed at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno("cannot make a scratch file in " + dir_);
    // Twelve random bytes in hex name the file; O_EXCL and O_NOFOLLOW refuse a name that already
    // exists, a link included.
    unsigned char random[12];
    if (RAND_bytes(random, sizeof random) != 1) throw Error("no random bytes for a scratch file's name");
    const std::string path =
        dir_ + "/.zvfd-scratch-" + to_hex(std::string(reinterpret_cast<const char*>(random), sizeof random));
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("cannot make a scratch file in " + dir_);
    // Owned before the unlink, so a failed unlink still closes the descriptor when the throw
    // unwinds.
    Fd owned(fd);
    if (::unlink(path.c_str()) != 0) throw_errno("cannot remove " + path);
    return owned;
}

void ExternalSort::add(const char* entry) {
    // Spilling before the append keeps slots_ at capacity_ at most, so the reserves below are
    // never outgrown.
    if (slots_.size() == capacity_) spill();
    if (data_.capacity() == 0) {
        data_.reserve(capacity_ * entry_size_);
        slots_.reserve(capacity_);
    }
    // Fits in 32 bits because capacity_ * entry_size_ stays under UINT32_MAX.
    const auto at = static_cast<std::uint32_t>(data_.size());
    data_.insert(data_.end(), entry, entry + entry_size_);
    slots_.push_back({key_of_(entry), at});
    ++count_;
}

void ExternalSort::spill() {
    std::sort(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return a.key < b.key; });
    if (runs_file_.get() < 0) runs_file_ = scratch();
    std::vector<char> out;
    out.reserve(std::min<std::size_t>(kMergeBuffer, slots_.size() * entry_size_));
    // Runs lie end to end in one file; run_entries_ counts the entries written before, so this run
    // starts right after them.
    std::uint64_t at = run_entries_ * entry_size_;
    for (const Slot& s : slots_) {
        out.insert(out.end(), data_.begin() + s.at, data_.begin() + s.at + entry_size_);
        // Written once the next entry would take the buffer past 256 KiB.
        if (out.size() + entry_size_ > kMergeBuffer) {
            pwrite_all(runs_file_.get(), out.data(), out.size(), at);
            at += out.size();
            out.clear();
        }
    }
    pwrite_all(runs_file_.get(), out.data(), out.size(), at);
    runs_.push_back({run_entries_, slots_.size()});
    run_entries_ += slots_.size();
    scratch_bytes_ += slots_.size() * entry_size_;
    data_.clear();
    slots_.clear();
    // From now on every entry goes through the run file, even when only a few are held at the end.
    in_memory_ = false;
}

void ExternalSort::finish(const std::function<void(const char*)>& visit) {
    if (finished_) throw Error("an external sort was finished twice");
    finished_ = true;
    // Nothing was spilled: data_ and the sorted slots_ stay and serve read().
    if (in_memory_) {
        std::sort(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return a.key < b.key; });
        if (visit)
            for (const Slot& s : slots_) visit(data_.data() + s.at);
        return;
    }
    // The entries still held become the last run.
    if (!slots_.empty()) spill();
    // What the entries held took is the merge's now.
    std::vector<char>().swap(data_);
    std::vector<Slot>().swap(slots_);
    const std::size_t buffer = std::max(kMergeBuffer, entry_size_ * 16);
    // One buffer is kept for the output: 64 MiB of memory and 256 KiB buffers give 256 - 1 = 255
    // runs per merge, at least 2.
    const std::size_t fan_in = std::max<std::size_t>(2, memory_ / buffer - 1);
    // Runs beyond what one merge reads at once are merged in groups first.
    while (runs_.size() > fan_in) {
        Fd merged = scratch();
        std::vector<Run> longer;
        std::uint64_t at = 0;
        // Each group of fan_in consecutive runs becomes one run of a new file; e.g. 600 runs with
        // a fan-in of 255 become 3.
        for (std::size_t i = 0; i < runs_.size(); i += fan_in) {
            const std::vector<Run> group(runs_.begin() + i, runs_.begin() + std::min(runs_.size(), i + fan_in));
            std::uint64_t count = 0;
            for (const Run& r : group) count += r.count;
            merge(runs_file_, group, merged, at, {});
            longer.push_back({at, count});
            at += count;
        }
        scratch_bytes_ += at * entry_size_;
        runs_file_ = std::move(merged);
        runs_ = std::move(longer);
    }
    sorted_ = scratch();
    // Only the last merge calls visit, so each entry reaches it once, in order.
    merge(runs_file_, runs_, sorted_, 0, visit);
    scratch_bytes_ += count_ * entry_size_;
    runs_file_ = Fd();
    runs_.clear();
}

void ExternalSort::merge(const Fd& from, const std::vector<Run>& runs, const Fd& to, std::uint64_t at,
                         const std::function<void(const char*)>& visit) {
    // Entries a cursor reads at a time, at least one when an entry is larger than the buffer.
    const std::size_t per_read = std::max<std::size_t>(1, kMergeBuffer / entry_size_);
    struct Cursor {
        std::uint64_t next, end;  // entries of the run not yet read
        std::vector<char> bytes;
        std::size_t pos = 0;
    };
    std::vector<Cursor> cursors;
    cursors.reserve(runs.size());
    auto refill = [&](Cursor& c) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_read, c.end - c.next));
        c.bytes.resize(n * entry_size_);
        pread_exact(from.get(), c.bytes.data(), c.bytes.size(), c.next * entry_size_);
        c.next += n;
        c.pos = 0;
    };
    using Head = std::pair<Key, std::size_t>;
    // Min-heap on (key, cursor index): equal keys come out in the order of their runs.
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    for (const Run& r : runs) {
        cursors.push_back({r.first, r.first + r.count, {}, 0});
        // An empty run keeps its cursor so indices match runs, but gets no head.
        if (r.count == 0) continue;
        refill(cursors.back());
        heads.emplace(key_of_(cursors.back().bytes.data()), cursors.size() - 1);
    }
    std::vector<char> out;
    out.reserve(per_read * entry_size_);
    std::uint64_t written = at * entry_size_;
    while (!heads.empty()) {
        const std::size_t i = heads.top().second;
        heads.pop();
        Cursor& c = cursors[i];
        const char* entry = c.bytes.data() + c.pos;
        if (visit) visit(entry);
        out.insert(out.end(), entry, entry + entry_size_);
        if (out.size() + entry_size_ > per_read * entry_size_) {
            pwrite_all(to.get(), out.data(), out.size(), written);
            written += out.size();
            out.clear();
        }
        c.pos += entry_size_;
        if (c.pos == c.bytes.size()) {
            // Run exhausted: its buffer is freed and it leaves the heap for good.
            if (c.next == c.end) {
                std::vector<char>().swap(c.bytes);
                continue;
            }
            refill(c);
        }
        heads.emplace(key_of_(c.bytes.data() + c.pos), i);
    }
    pwrite_all(to.get(), out.data(), out.size(), written);
}

void ExternalSort::read(std::uint64_t first, std::size_t count, char* out) const {
    // first is compared before subtracting, so count_ - first cannot wrap.
    if (!finished_ || first > count_ || count > count_ - first) throw Error("an external sort was read past its end");
    if (in_memory_) {
        for (std::size_t i = 0; i < count; ++i)
            std::memcpy(out + i * entry_size_, data_.data() + slots_[first + i].at, entry_size_);
        return;
    }
    pread_exact(sorted_.get(), out, count * entry_size_, first * entry_size_);
}

}  // namespace zvfd
