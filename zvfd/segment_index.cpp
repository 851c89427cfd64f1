#include "zvfd/segment_index.h"

#include "zvfd/block_name.h"
#include "zvfd/codec.h"
#include "zvfd/debris.h"
#include "zvfd/pack.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>

namespace zvfd {

namespace {

constexpr unsigned kMaxLevel = 12;
// Entries of the first format read into one level-0 segment at a time.
constexpr std::size_t kImportBatch = std::size_t(1) << 18;
// The most entries a merge gathers for one part of its output: the members' slices,
// as their fan-outs count them (the writer makes a part of about kPartEntries).
constexpr std::uint64_t kMergePartEntries = kPartEntries + kPartEntries / 16;

// The most entries a member's slice for one part of a merge into `bits` part bits may
// hold. Names are digests, spread evenly over the slices of a member's part: a slice
// of a segment's own making holds about its share, off by some hundreds where it
// holds tens of thousands; the margin is many times that. A forged segment may put a
// part's every entry under one prefix, and is passed over.
std::uint64_t slice_allowance(const Segment& member, std::uint32_t part, unsigned bits) {
    const unsigned finer = bits - member.part_bits();
    const std::uint64_t share = (member.part_entries(part >> finer) + (std::uint64_t(1) << finer) - 1) >> finer;
    return share + share / 4 + 1024;
}

std::uint64_t span_of(unsigned level) {
    std::uint64_t span = 1;
    for (unsigned k = 0; k < level; ++k) span *= kSegmentFanout;
    return span;
}

// The first level-0 number a segment covers: the view is ordered by it, newest first.
std::uint64_t first_covered(const Segment& s) { return s.number() * span_of(s.level()); }

bool covers(const Segment& outer, const Segment& inner) {
    if (outer.level() <= inner.level()) return false;
    return inner.number() / span_of(outer.level() - inner.level()) == outer.number();
}

}  // namespace

SegmentIndex::SegmentIndex(Storage& storage, const Keys& keys, const Sealer* sealer, std::size_t name_size,
                           std::size_t budget)
    : storage_(storage), cache_(budget), space_(storage, keys, sealer, name_size, cache_),
      view_(std::make_shared<const View>()) {
    merger_ = std::thread([this] { merge_loop(); });
}

SegmentIndex::~SegmentIndex() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        stop_ = true;
        merges_.clear();
    }
    merge_wake_.notify_all();
    merger_.join();
}

std::shared_ptr<const SegmentIndex::View> SegmentIndex::view() const { return std::atomic_load(&view_); }

std::size_t SegmentIndex::segments() const { return view()->size(); }

std::uint64_t SegmentIndex::entries() const {
    std::uint64_t n = 0;
    const auto current = view();  // held: another thread may replace the view meanwhile
    for (const auto& s : *current) n += s->entries();
    return n;
}

std::uint64_t SegmentIndex::publish_bytes(std::uint64_t entries, std::size_t name_size) {
    // Rows twice while they are sorted, then rows and the segment's bytes as written;
    // a merge's readers add a row and an entry's bytes for what they hold meanwhile.
    const std::uint64_t row = name_size + 29, written = name_size + 17;
    return entries * (2 * row + written + 4);
}

std::uint64_t SegmentIndex::merge_bytes(std::size_t name_size) {
    // A part holds about kPartEntries; a merge gathers no more than a sixteenth more.
    return publish_bytes(kMergePartEntries, name_size);
}

std::vector<SegmentIndex::PassedOver> SegmentIndex::passed_over() const {
    std::lock_guard<std::mutex> lock(passed_mutex_);
    return passed_;
}

void SegmentIndex::pass_over(const std::string& object, const std::string& why) {
    std::lock_guard<std::mutex> lock(passed_mutex_);
    for (const auto& p : passed_)
        if (p.object == object) return;
    passed_.push_back({object, why});
}

bool SegmentIndex::was_passed_over(const std::string& object) const {
    std::lock_guard<std::mutex> lock(passed_mutex_);
    for (const auto& p : passed_)
        if (p.object == object) return true;
    return false;
}

void SegmentIndex::open() {
    import_first_format();
    open_below(find_end());
    std::lock_guard<std::mutex> lock(mutex_);
    queue_merges_locked();
}

void SegmentIndex::check() {
    open_below(find_end());
    // What a merge of each complete group would pass over.
    std::map<std::pair<unsigned, std::uint64_t>, std::vector<std::shared_ptr<Segment>>> groups;
    for (const auto& s : *view()) groups[{s->level() + 1, s->number() / kSegmentFanout}].push_back(s);
    for (auto& [group, members] : groups) {
        if (members.size() < kSegmentFanout || group.first > kMaxLevel) continue;
        std::optional<SegmentWriter> writer;
        std::vector<std::uint64_t> counted;
        plan_merge(group.first, group.second, members, writer, counted);
    }
    const auto current = view();
    for (const auto& segment : *current) {
        try {
            segment->verify();
        } catch (const StorageError&) {
            throw;
        } catch (const Error& e) {
            pass_over(segment->object(), e.what());
        }
    }
}

void SegmentIndex::open_below(std::uint64_t end) {
    // The numbers below the end as the largest groups that fit, each taken from its
    // merged segment where one exists and else from the segments it would merge.
    std::vector<std::pair<unsigned, std::uint64_t>> wanted;
    unsigned top = 0;
    while (top < kMaxLevel && span_of(top + 1) <= end) ++top;
    std::uint64_t at = 0;
    for (int level = static_cast<int>(top); level >= 0; --level) {
        const std::uint64_t span = span_of(static_cast<unsigned>(level));
        for (; at + span <= end; at += span) wanted.emplace_back(level, at / span);
    }
    View found;
    while (!wanted.empty()) {
        std::vector<std::shared_ptr<Segment>> opened(wanted.size());
        for_each_at_once(wanted.size(), storage_.parallel_requests(), [&](std::size_t i) {
            try {
                opened[i] = Segment::open(space_, wanted[i].first, wanted[i].second);
            } catch (const StorageError&) {
                throw;
            } catch (const Error& e) {
                // Damaged: passed over like a missing one.
                pass_over(space_.object(wanted[i].first, wanted[i].second), e.what());
            }
        });
        std::vector<std::pair<unsigned, std::uint64_t>> below;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (opened[i]) {
                found.push_back(std::move(opened[i]));
            } else if (wanted[i].first > 0) {
                // Not merged (yet), or damaged: the segments it would merge.
                for (std::uint64_t j = 0; j < kSegmentFanout; ++j)
                    below.emplace_back(wanted[i].first - 1, wanted[i].second * kSegmentFanout + j);
            }
            // A level-0 segment that is damaged is passed over: its blocks are stored again.
        }
        wanted.swap(below);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return first_covered(*a) > first_covered(*b); });
    std::lock_guard<std::mutex> lock(mutex_);
    std::atomic_store(&view_, std::shared_ptr<const View>(std::make_shared<View>(std::move(found))));
    end_ = std::max(end_, end);
}

std::uint64_t SegmentIndex::find_end() {
    auto taken = [&](std::uint64_t n) { return storage_.exists(space_.object(0, n)); };
    if (!taken(0)) return 0;
    std::uint64_t low = 0, step = 1;  // `low` is taken
    while (taken(low + step)) {
        low += step;
        step *= 2;
    }
    std::uint64_t high = low + step;  // not taken
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        (taken(middle) ? low : high) = middle;
    }
    return high;
}

void SegmentIndex::refresh(bool now) {
    // One look at a time. A caller that meets one under way takes that one's news
    // (with `now`, once it is in) rather than looking again: uploaders that each
    // looked in turn would queue behind each other's round trips and stop storing.
    // Unless `now`, a look at most every few dozen milliseconds: soon enough for a
    // run that reads at disk speed to find what another stored a few packs earlier.
    // The first look is waited for by all: what was published since this run opened
    // the index (a run that began before it) is in every pack it started with.
    std::unique_lock<std::mutex> one_at_a_time(refresh_mutex_, std::try_to_lock);
    if (!one_at_a_time.owns_lock()) {
        if (now || !looked_) one_at_a_time.lock();
        return;
    }
    if (!now && std::chrono::steady_clock::now() - refreshed_ < std::chrono::milliseconds(20)) return;
    refreshed_ = std::chrono::steady_clock::now();
    std::uint64_t n;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = end_;
    }
    for (;; ++n) {
        try {
            bool ours;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ours = own_.count(n) > 0;
            }
            // This run's own segment is publish()'s to take in, marked as its own: taken
            // in here first, it would count as another run's, so that every later publish
            // made a segment of one pack and every look-up read through them all.
            if (ours) continue;
            auto segment = Segment::open(space_, 0, n);
            if (!segment) break;
            others_ = true;
            adopt(std::move(segment));
        } catch (const StorageError&) {
            throw;
        } catch (const Error& e) {
            // There, but damaged: its blocks are stored again.
            pass_over(space_.object(0, n), e.what());
        }
    }
    looked_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = std::max(end_, n);
}

void SegmentIndex::publish(std::vector<IndexEntry> entries) {
    if (entries.empty()) return;
    // Held packed while the segment is written, however many times its number is taken.
    PackedEntries packed(space_.name_size, entries);
    std::vector<IndexEntry>().swap(entries);
    packed.sort_unique();
    std::lock_guard<std::mutex> one_at_a_time(publish_mutex_);
    std::uint64_t n;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = end_;
    }
    for (;; ++n) {
        // A number another run took is passed by without a put, and the next one looked
        // at: on a store that keeps every version written under a name (an Object Lock
        // bucket) a put under a taken name stays behind as a version of its own, and a
        // run that took the next number after each loss would meet the other's next
        // segment there, number after number.
        const bool taken = storage_.exists(space_.object(0, n));
        if (!taken) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                own_.insert(n);
            }
            if (write_segment(space_, 0, n, packed)) break;
            std::lock_guard<std::mutex> lock(mutex_);
            own_.erase(n);  // taken meanwhile
        }
        // Another run took the number: its blocks are news too.
        others_ = true;
        try {
            if (auto theirs = Segment::open(space_, 0, n)) adopt(std::move(theirs));
        } catch (const StorageError&) {
            throw;
        } catch (const Error& e) {
            pass_over(space_.object(0, n), e.what());
        }
    }
    auto ours = Segment::open(space_, 0, n);
    if (!ours) throw StorageError("index segment " + space_.object(0, n) + " vanished right after it was stored");
    ours->set_own();
    adopt(std::move(ours));
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = std::max(end_, n + 1);
}

void SegmentIndex::find(const std::string& name, std::vector<IndexEntry>& out, bool skip_own) {
    const auto segments = view();
    for (const auto& segment : *segments) {
        if (skip_own && segment->own()) continue;
        try {
            segment->find(name, out);
        } catch (const StorageError&) {
            throw;
        } catch (const Error& e) {
            // Damaged, or a part of it missing: its blocks are stored again.
            pass_over(segment->object(), e.what());
            drop(segment.get());
        }
    }
}

void SegmentIndex::adopt(std::shared_ptr<Segment> segment) {
    // One found damaged stays out, however it is met again (a merge finding it there).
    if (was_passed_over(segment->object())) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto current = view();
    auto next = std::make_shared<View>();
    next->reserve(current->size() + 1);
    for (const auto& s : *current) {
        if (s->level() == segment->level() && s->number() == segment->number()) return;  // taken in already
        if (covers(*s, *segment)) return;
        if (!covers(*segment, *s)) next->push_back(s);
    }
    next->push_back(std::move(segment));
    std::sort(next->begin(), next->end(), [](const auto& a, const auto& b) { return first_covered(*a) > first_covered(*b); });
    std::atomic_store(&view_, std::shared_ptr<const View>(std::move(next)));
    queue_merges_locked();
}

void SegmentIndex::drop(const Segment* segment) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto current = view();
    auto next = std::make_shared<View>();
    for (const auto& s : *current)
        if (s.get() != segment) next->push_back(s);
    std::atomic_store(&view_, std::shared_ptr<const View>(std::move(next)));
}

void SegmentIndex::queue_merges_locked() {
    if (stopping_) return;
    std::map<std::pair<unsigned, std::uint64_t>, unsigned> members;
    const auto current = view();
    for (const auto& s : *current) ++members[{s->level() + 1, s->number() / kSegmentFanout}];
    bool queued = false;
    for (const auto& [group, count] : members) {
        if (count < kSegmentFanout || group.first > kMaxLevel || unmerged_.count(group)) continue;
        if (std::find(merges_.begin(), merges_.end(), group) != merges_.end()) continue;
        merges_.push_back(group);
        queued = true;
    }
    if (queued) merge_wake_.notify_all();
}

void SegmentIndex::merge_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        merge_wake_.wait(lock, [this] { return stopping_ || (!merges_.empty() && !merge_failure_); });
        if (stopping_) return;
        const auto [level, number] = merges_.front();
        merging_ = true;
        lock.unlock();
        std::exception_ptr failure;
        try {
            merge(level, number);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        merging_ = false;
        merges_.erase(std::remove(merges_.begin(), merges_.end(), std::make_pair(level, number)), merges_.end());
        if (failure && !merge_failure_) merge_failure_ = failure;
        merge_idle_.notify_all();
    }
}

void SegmentIndex::merge(unsigned level, std::uint64_t number) {
    // Left as it is for the rest of the run: its members serve as well.
    auto leave_unmerged = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        unmerged_.emplace(level, number);
    };
    const std::string object = space_.object(level, number);
    std::vector<std::shared_ptr<Segment>> members;
    // The view held while it is walked: a range over *view() would keep only the
    // View, and a publish on another thread would free it under the loop.
    const auto current = view();
    for (const auto& s : *current)
        if (s->level() + 1 == level && s->number() / kSegmentFanout == number) members.push_back(s);
    if (members.size() < kSegmentFanout) return;  // taken in by a merged segment meanwhile
    try {
        if (auto existing = Segment::open(space_, level, number)) {
            adopt(std::move(existing));  // merged by another run
            return;
        }
    } catch (const StorageError&) {
        throw;
    } catch (const Error& e) {
        // A damaged merged segment takes the name: its members stay in use.
        pass_over(object, e.what());
        leave_unmerged();
        return;
    }
    std::optional<SegmentWriter> writer;
    std::vector<std::uint64_t> counted;
    if (!plan_merge(level, number, members, writer, counted)) return leave_unmerged();
    try {
        for (std::uint32_t part = 0; part < (1u << writer->part_bits()); ++part) {
            if (stop_) return;
            // Each member's slice is a read or two of its own: on a store they go at once,
            // since the run's record waits for this merge; a local file reads them faster
            // than threads would start. The part is held packed, once (the plan of a
            // backup's memory counts on it).
            PackedEntries entries(space_.name_size);
            entries.reserve(counted[part]);
            std::mutex entries_mutex;
            for_each_at_once(members.size(), storage_.remote() ? storage_.parallel_requests() : 1, [&](std::size_t i) {
                try {
                    const PackedEntries slice = members[i]->packed_slice(
                        part, writer->part_bits(), slice_allowance(*members[i], part, writer->part_bits()));
                    std::lock_guard<std::mutex> lock(entries_mutex);
                    entries.append(slice);
                } catch (const StorageError&) {
                    throw;
                } catch (const Error& e) {
                    // What cannot be read of a member is left out: its blocks are stored again.
                    pass_over(members[i]->object(), e.what());
                }
            });
            entries.sort_unique();
            writer->add_part(entries, 0, entries.size());
        }
        // When another run came first, its segment is the same blocks, but not this run's
        // own: it may hold blocks of the other's packs as well.
        const bool ours = writer->finish();
        if (auto merged = Segment::open(space_, level, number)) {
            if (ours && std::all_of(members.begin(), members.end(), [](const auto& m) { return m->own(); }))
                merged->set_own();
            adopt(std::move(merged));
        }
    } catch (const StorageError&) {
        throw;
    } catch (const Error& e) {
        // Members that a segment may not hold as they are (forged names all in one part),
        // or another run's merged segment, damaged.
        pass_over(object, e.what());
        return leave_unmerged();
    }
    // What merges of this level that were killed, or lost to another run, left behind
    // (debris.h): a merge comes once in 16 of the level below, so the level's listing
    // costs little beside it. The sweep fails nothing.
    try {
        sweep_segment_parts(space_, level, std::time(nullptr));
    } catch (const Error&) {
    }
}

bool SegmentIndex::plan_merge(unsigned level, std::uint64_t number, std::vector<std::shared_ptr<Segment>>& members,
                              std::optional<SegmentWriter>& writer, std::vector<std::uint64_t>& counted) {
    // Counted before anything is read or written: members whose parts are forged are
    // left out, and a part that would hold more than a merge may is never gathered.
    do {
        std::uint64_t total = 0, packs = 0;
        for (const auto& m : members) {
            total += m->entries();
            packs += m->pack_count();
        }
        // More than one segment may hold (as the members declare it): the members serve.
        if ((total >> kMaxPartBits) > kPartEntries || packs > kMaxSegmentPacks) return false;
        writer.emplace(space_, level, number, total);
    } while (!count_merge(members, writer->part_bits(), counted));
    return !members.empty() && *std::max_element(counted.begin(), counted.end()) <= kMergePartEntries;
}

bool SegmentIndex::count_merge(std::vector<std::shared_ptr<Segment>>& members, unsigned bits,
                               std::vector<std::uint64_t>& counted) {
    counted.assign(std::size_t(1) << bits, 0);
    std::vector<char> kept(members.size(), 1);
    std::mutex counted_mutex;
    // A member's part heads are a read each, which a look-up makes too and the merge
    // then finds in the cache: on a store they go at once.
    for_each_at_once(members.size(), storage_.remote() ? storage_.parallel_requests() : 1, [&](std::size_t i) {
        Segment& m = *members[i];
        std::vector<std::uint32_t> slices(counted.size());
        try {
            for (std::uint32_t part = 0; part < slices.size(); ++part) {
                const std::uint64_t n = m.slice_entries(part, bits);  // first: refuses a member of more part bits
                if (n > slice_allowance(m, part, bits))
                    throw Error("index segment " + m.object() + " holds " + std::to_string(n) +
                                " entries where names spread by their digests give about " +
                                std::to_string(m.part_entries(part >> (bits - m.part_bits())) >>
                                               (bits - m.part_bits())) +
                                ": it is forged or damaged");
                slices[part] = static_cast<std::uint32_t>(n);
            }
        } catch (const StorageError&) {
            throw;
        } catch (const Error& e) {
            pass_over(m.object(), e.what());
            drop(&m);
            kept[i] = 0;
            return;
        }
        std::lock_guard<std::mutex> lock(counted_mutex);
        for (std::size_t part = 0; part < slices.size(); ++part) counted[part] += slices[part];
    });
    std::vector<std::shared_ptr<Segment>> members_kept;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (kept[i]) members_kept.push_back(std::move(members[i]));
    const bool all = members_kept.size() == members.size();
    members.swap(members_kept);
    return all;
}

void SegmentIndex::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    merge_idle_.wait(lock, [this] { return (merges_.empty() && !merging_) || merge_failure_; });
    if (merge_failure_) std::rethrow_exception(merge_failure_);
}

void SegmentIndex::import_first_format() {
    const std::string marker = space_.prefix + "/imported";
    if (storage_.exists(marker)) return;
    std::vector<std::string> objects;
    for (auto& name : storage_.list("index/"))
        if (name.find('/', 6) == std::string::npos) objects.push_back(std::move(name));
    std::mutex mutex;
    std::vector<IndexEntry> batch;
    const unsigned threads = storage_.parallel_requests();
    for_each_at_once(objects.size(), threads, [&](std::size_t i) {
        const std::string id = objects[i].substr(6);
        // A segment names packs by 32 hex digits: an object named otherwise is no pack's.
        if (!is_pack_id(id)) return pass_over(objects[i], "index object " + objects[i] + " is not named for a pack");
        std::vector<PackEntry> entries;
        try {
            const std::string bytes = storage_.get_at_most(objects[i], kMaxIndexObjectSize);
            if (pack_index_key_id(bytes, id) != space_.keys.id) return;
            entries = decode_pack_index(bytes, id, space_.sealer);
        } catch (const ObjectMissing&) {
            return;
        } catch (const AuthError&) {
            return pass_over(objects[i], "index object " + objects[i] + " fails its authentication");
        } catch (const StorageError&) {
            throw;
        } catch (const Error& e) {
            return pass_over(objects[i], e.what());  // damaged, or another pack's: its blocks are stored again
        }
        std::vector<IndexEntry> ready;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& e : entries)
                if (e.name.size() == space_.name_size)
                    batch.push_back({std::move(e.name), id, e.offset, e.stored, e.raw, e.flags});
            if (batch.size() >= kImportBatch) ready.swap(batch);
        }
        publish(std::move(ready));
    });
    publish(std::move(batch));
    Envelope note;
    note.key_id = space_.keys.id;
    note.payload = std::to_string(objects.size()) + " index objects of the first format read";
    storage_.claim(marker, write_envelope("ZVFDSIMP", note));  // the first runs of a key race for it
}

std::vector<SegmentIndex::PassedOver> check_index(Storage& storage, const Keys& keys, const Sealer* sealer) {
    const std::string prefix = "segments/" + to_hex(keys.id) + "-";
    std::set<std::size_t> sizes;
    for (const auto& name : storage.list(prefix)) {
        const std::size_t slash = name.find('/', prefix.size());
        const std::string size = name.substr(prefix.size(), slash - prefix.size());
        if (!size.empty() && size.size() <= 2 && size.find_first_not_of("0123456789") == std::string::npos)
            sizes.insert(std::stoul(size));
    }
    std::vector<SegmentIndex::PassedOver> passed;
    for (const std::size_t size : sizes) {
        if (size < 24 || size > 64) continue;
        SegmentIndex index(storage, keys, sealer, size);
        index.check();
        for (auto& p : index.passed_over()) passed.push_back(std::move(p));
    }
    return passed;
}

}  // namespace zvfd
