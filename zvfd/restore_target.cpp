/*
 * Prepares the files a restore writes and later zeroes the parts of in-place targets that no block
 * covered. TargetTree reaches each record name from a root directory descriptor, one component at
 * a time without following links. It gives a new file a sized part file and opens an existing file
 * or device in place; commit renames the parts over their names, and the destructor unlinks parts
 * never committed. Coverage merges covered ranges and sorts them externally by target and offset.
 * gaps reads them through one cursor, so seal must come first and finish must take targets in the
 * order they were added. OpenTargets keeps a few descriptors open, the least recently used evicted
 * first.
 */
#include "zvfd/restore_target.h"

#include "zvfd/chunker.h"
#include "zvfd/part_files.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>

namespace zvfd {

namespace {

constexpr char kPartSuffix[] = ".zvfd-part";

// Retries on EINTR; O_NOFOLLOW makes a leaf that is a symbolic link fail with ELOOP.
Fd open_at(int dir, const std::string& leaf, int flags, const std::string& path) {
    int fd;
    do {
        fd = ::openat(dir, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_errno("cannot open " + path);
    return Fd(fd);
}

// In place: where the existing file holds data that the record says is zero, make it
// a hole (or write zeros where the file system cannot punch).
void clear_file_gaps(int fd, const Target& t, Coverage& coverage) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno("cannot read " + t.path);
    const auto old_size = static_cast<std::uint64_t>(st.st_size);
    // Data is only looked for up to the smaller of the two sizes; anything past the entry's size
    // is cut later by the ftruncate in finish.
    const std::vector<Extent> data = data_extents(fd, std::min(old_size, t.entry->size));
    static const std::string zeros(1 << 20, '\0');
    // Gaps come in increasing offset order, so an extent ending before the current gap is never
    // needed again and the scan resumes from here.
    std::size_t first = 0;  // the data extents before it end before the gaps still to come
    coverage.gaps(t, [&](const Extent& g) {
        while (first < data.size() && data[first].offset + data[first].length <= g.offset) ++first;
        for (std::size_t i = first; i < data.size() && data[i].offset < g.offset + g.length; ++i) {
            const Extent& d = data[i];
            // Only the overlap is cleared: gap [100,300) and data [200,500) give b=200, e=300, 100
            // bytes.
            const std::uint64_t b = std::max(g.offset, d.offset);
            const std::uint64_t e = std::min(g.offset + g.length, d.offset + d.length);
            if (b >= e) continue;
            // KEEP_SIZE leaves the length alone; when punching fails, zeros are written in pieces
            // of at most 1 MiB instead.
            if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(b),
                            static_cast<off_t>(e - b)) == 0)
                continue;
            for (std::uint64_t at = b; at < e; at += zeros.size())
                pwrite_all(fd, zeros.data(), static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), e - at)), at);
        }
    });
}

// A block device cannot tell its holes: its gaps are read, and only the pages that
// are not zero already are written.
void clear_device_gaps(int fd, const Target& t, Coverage& coverage) {
    constexpr std::size_t kChunk = 1 << 20, kPage = 4096;
    AlignedBuffer buffer(kChunk);
    static const std::string zeros(kChunk, '\0');
    coverage.gaps(t, [&](const Extent& g) {
        for (std::uint64_t at = g.offset; at < g.offset + g.length; at += kChunk) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, g.offset + g.length - at));
            // Only the `got` bytes actually read are examined, page by page.
            const std::size_t got = pread_some(fd, buffer.data(), n, at);
            for (std::size_t p = 0; p < got;) {
                const std::size_t len = std::min(kPage, got - p);
                if (is_all_zero(buffer.data() + p, len)) {
                    p += len;
                    continue;
                }
                // Neighbouring non-zero pages are joined into one write: pages 1 and 2 non-zero
                // between zero pages 0 and 3 give one 8192-byte write at at+4096.
                std::size_t end = p + len;
                while (end < got && !is_all_zero(buffer.data() + end, std::min(kPage, got - end)))
                    end += std::min(kPage, got - end);
                pwrite_all(fd, zeros.data(), end - p, at + p);
                p = end;
            }
        }
    });
}

}  // namespace

// Each sort entry is one raw 24-byte Stretch, ordered by (target, begin) through key_of.
Coverage::Coverage(const std::string& dir, std::size_t memory) : sort_(dir, sizeof(Stretch), key_of, memory) {}

ExternalSort::Key Coverage::key_of(const char* entry) {
    Stretch s;
    std::memcpy(&s, entry, sizeof s);
    return {s.target, s.begin};
}

void Coverage::cover(const Target& t, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    // The blocks of a piece of a file come in order: most follow the one before.
    if (pending_ && last_.target == t.index && offset >= last_.begin && offset <= last_.end) {
        last_.end = std::max(last_.end, offset + length);
        return;
    }
    flush();
    last_ = Stretch{t.index, 0, offset, offset + length};
    pending_ = true;
}

void Coverage::flush() {
    if (!pending_) return;
    // The stretch goes to the sort as sizeof(Stretch) raw bytes.
    sort_.add(reinterpret_cast<const char*>(&last_));
    pending_ = false;
}

void Coverage::seal() {
    // Without this the last pending stretch would be lost and the sort left unfinished before gaps
    // reads it.
    flush();
    sort_.finish();
}

void Coverage::gaps(const Target& t, const std::function<void(const Extent&)>& each) {
    constexpr std::size_t kRead = 4096;
    std::vector<Stretch> stretches;
    std::uint64_t at = 0;  // below it, the target is covered or its gaps were given
    // Reads up to 4096 stretches at a time from next_ and stops at the first stretch of a later
    // target, leaving next_ on it for that target's call.
    while (next_ < sort_.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRead, sort_.size() - next_));
        stretches.resize(n);
        sort_.read(next_, n, reinterpret_cast<char*>(stretches.data()));
        std::size_t used = 0;
        for (; used < n && stretches[used].target <= t.index; ++used) {
            const Stretch& s = stretches[used];
            if (s.target < t.index) continue;  // of a target that takes no gaps
            // With size 16384 and stretches [0,4096) and [8192,12288), the gaps are [4096,8192)
            // here and [12288,16384) after the loop; max keeps overlapping stretches from going
            // backwards.
            if (s.begin > at) each({at, s.begin - at});
            at = std::max(at, s.end);
        }
        next_ += used;
        if (used < n) break;
    }
    if (t.entry->size > at) each({at, t.entry->size - at});
}

TargetTree::TargetTree(const std::string& dir) : root_path_(dir) {
    std::filesystem::create_directories(dir);
    root_ = open_file(dir, O_RDONLY | O_DIRECTORY);
}

TargetTree::~TargetTree() {
    for (const auto& t : targets_) {
        // Only new files whose part was created and never renamed still leave a part behind.
        if (t->kind != TargetKind::NewFile || t->committed || t->part.empty()) continue;
        try {
            // Walked again without creating, so a component replaced by a link throws and that
            // unlink is skipped.
            const Fd parent = open_directory(t->dir, false);
            ::unlinkat(parent.get(), (t->leaf + kPartSuffix).c_str(), 0);
        } catch (const std::exception&) {
            // A directory replaced meanwhile holds no part file of ours.
        }
        forget_part_file(t->part);
    }
}

Fd TargetTree::open_directory(const std::string& dir, bool create) const {
    // A duplicate, so that stepping down and closing never closes root_; an empty `dir` returns it
    // unchanged.
    Fd current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) throw_errno("cannot open " + root_path_);
    std::string done = root_path_;
    for (std::size_t start = 0; start < dir.size();) {
        std::size_t end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        const std::string component = dir.substr(start, end - start);
        done += "/" + component;
        if (create) {
            // A new directory's entry is flushed in its parent; an existing one (EEXIST) must
            // still pass the O_NOFOLLOW|O_DIRECTORY open below.
            if (::mkdirat(current.get(), component.c_str(), 0777) == 0) {
                if (::fsync(current.get()) != 0) throw_errno("cannot flush the directory above " + done);
            } else if (errno != EEXIST) {
                throw_errno("cannot create directory " + done);
            }
        }
        const int next = ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                throw Error(done + " is a link or not a directory; a restore does not write through it");
            throw_errno("cannot open " + done);
        }
        current = Fd(next);
        start = end + 1;
    }
    return current;
}

Target& TargetTree::add(const FileEntry& entry, bool replica) {
    auto t = std::make_unique<Target>();
    t->entry = &entry;
    t->index = static_cast<std::uint32_t>(targets_.size());
    // "x/y/z.img" gives dir "x/y" and leaf "z.img"; a name without "/" has an empty dir.
    const auto slash = entry.name.rfind('/');
    t->dir = slash == std::string::npos ? "" : entry.name.substr(0, slash);
    t->leaf = slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
    t->path = root_path_ + "/" + entry.name;
    const Fd parent = open_directory(t->dir, true);
    struct stat st {};
    if (::fstatat(parent.get(), t->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (replica && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
            t->kind = S_ISREG(st.st_mode) ? TargetKind::InPlaceFile : TargetKind::InPlaceDevice;
            const Fd fd = open_at(parent.get(), t->leaf, O_RDWR, t->path);
            // Identity is taken from the descriptor actually opened, not from the earlier fstatat,
            // so open can later detect a substitution.
            if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read " + t->path);
            if (t->kind == TargetKind::InPlaceDevice) {
                // A block device reports no size through fstat, so its capacity is found by
                // seeking to the end.
                const off_t size = ::lseek(fd.get(), 0, SEEK_END);
                if (size < 0) throw_errno("cannot size " + t->path);
                if (static_cast<std::uint64_t>(size) < entry.size)
                    throw Error("block device " + t->path + " holds " + std::to_string(size) +
                                " bytes, fewer than the " + std::to_string(entry.size) + " of the record's " +
                                entry.name);
            }
            t->dev = st.st_dev;
            t->ino = st.st_ino;
            targets_.push_back(std::move(t));
            return *targets_.back();
        }
        // Without replica an existing regular file falls through to a part file that commit
        // renames over it.
        if (!S_ISREG(st.st_mode))
            throw Error(t->path + (replica ? " is neither a regular file nor a block device"
                                           : " is not a regular file") +
                        "; a restore does not replace it");
    } else if (errno != ENOENT) {
        throw_errno("cannot look at " + t->path);
    }
    const std::string part_leaf = t->leaf + kPartSuffix;
    t->part = t->path + kPartSuffix;
    // One left by a restore that was killed; removing a name never follows a link.
    if (::unlinkat(parent.get(), part_leaf.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
        throw_errno("cannot remove " + t->part);
    Fd fd = create_part_file(parent.get(), part_leaf, t->part, O_RDWR, 0600);
    Target& added = *t;
    // Stored before the steps that can throw, so the destructor still removes the part.
    targets_.push_back(std::move(t));  // from here on, removed with the tree
    // Sized to the entry at once; unwritten ranges stay holes reading as zeros.
    if (::ftruncate(fd.get(), static_cast<off_t>(entry.size)) != 0) throw_errno("cannot size " + added.path);
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read " + added.part);
    added.dev = st.st_dev;
    added.ino = st.st_ino;
    return added;
}

Fd TargetTree::open(const Target& t) const {
    const Fd parent = open_directory(t.dir, false);
    Fd fd = open_at(parent.get(), t.in_place() ? t.leaf : t.leaf + kPartSuffix, O_RDWR, t.path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read " + t.path);
    if (st.st_dev != t.dev || st.st_ino != t.ino) throw Error(t.path + " was replaced while it was restored");
    return fd;
}

void TargetTree::finish(const Target& t, Coverage& coverage) const {
    Fd owned = open(t);
    const int fd = owned.get();
    // An in-place file has its gaps cleared and then goes on to the size, owner, mode and time
    // below like a new file; only a device skips them.
    if (t.kind == TargetKind::InPlaceFile) clear_file_gaps(fd, t, coverage);
    if (t.kind == TargetKind::InPlaceDevice) {
        clear_device_gaps(fd, t, coverage);
    } else {
        if (::ftruncate(fd, static_cast<off_t>(t.entry->size)) != 0) throw_errno("cannot size " + t.path);
        // Only root can give the file another owner, so others keep their own.
        if (::geteuid() == 0 && ::fchown(fd, t.entry->uid, t.entry->gid) != 0)
            throw_errno("cannot set the owner of " + t.path);
        if (::fchmod(fd, t.entry->mode & 07777) != 0) throw_errno("cannot set the mode of " + t.path);
        // Access time is left as it is; modification time is set to whole seconds and a failure is
        // not reported.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t.entry->mtime), 0}};
        ::futimens(fd, times);
    }
    // Flushed before commit renames it, so the name never points at unwritten data after a crash.
    if (::fsync(fd) != 0) throw_errno("cannot flush " + t.path);
    owned.close(t.path);
}

void TargetTree::commit() {
    std::set<std::string> changed;
    for (const auto& t : targets_) {
        if (t->kind != TargetKind::NewFile) continue;
        const Fd parent = open_directory(t->dir, false);
        // Looked at when the restore began; something else put there since is not replaced either.
        struct stat st {};
        if (::fstatat(parent.get(), t->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            throw Error(t->path + " is not a regular file; a restore does not replace it");
        // Both names are in the same directory, so the rename replaces an existing file in one
        // step.
        if (::renameat(parent.get(), (t->leaf + kPartSuffix).c_str(), parent.get(), t->leaf.c_str()) != 0)
            throw_errno("cannot put " + t->path + " in place");
        // Marked so that the destructor no longer unlinks its part.
        t->committed = true;
        forget_part_file(t->part);
        changed.insert(t->dir);
    }
    // A set, so each changed directory is flushed once however many files it received.
    for (const std::string& dir : changed)
        if (::fsync(open_directory(dir, false).get()) != 0) throw_errno("cannot flush " + root_path_ + "/" + dir);
}

int OpenTargets::fd(const Target& t) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->first != &t) continue;
        // The found entry moves to the back, keeping the vector ordered from least to most
        // recently used.
        if (it + 1 != open_.end()) std::rotate(it, it + 1, open_.end());
        return open_.back().second.get();
    }
    // The front entry is the least recently used, and its descriptor is closed when erased.
    if (open_.size() >= keep_) open_.erase(open_.begin());
    open_.emplace_back(&t, tree_.open(t));
    return open_.back().second.get();
}

}  // namespace zvfd
