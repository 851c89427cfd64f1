/*
 * An object store for the repository. Storage supplies generic reads built on get(): ranges,
 * tails, size limits, existence and versions. LocalStorage keeps objects as files under a root
 * directory and writes each one to a temporary file in ".tmp", flushes it, then hard-links it
 * under its name. put_if_absent makes each object durable at once; put_deferred only writes the
 * temporary file, and sync_deferred later flushes the whole batch, links every name and syncs each
 * parent directory once. FaultyStorage wraps another store to count requests and inject failures,
 * crashes, truncated puts and flipped bytes. for_each_at_once spreads work over threads, and
 * read_accepted falls back to later versions of an object its caller rejects.
 */
#include "zvfd/storage.h"

#include "zvfd/part_files.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

namespace zvfd {

namespace {

bool is_component(const std::string& c) {
    // A component has 1 to 200 characters, no leading dot (so ".", ".." and hidden names such as
    // ".tmp" are never objects) and only letters, digits, '.', '_' and '-'.
    if (c.empty() || c.size() > 200 || c[0] == '.') return false;
    for (char ch : c)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-')) return false;
    return true;
}

[[noreturn]] void storage_errno(const std::string& what) {
    // errno is read here, so call this right after the failing system call, before anything that
    // could change it.
    throw StorageError(what + ": " + std::strerror(errno));
}

void sync_directory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) storage_errno("cannot open directory " + path);
    int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) storage_errno("cannot flush directory " + path);
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    // "/a" gives "/", and "a/b" gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A repository's directories are its owner's alone, whatever the umask: an
// unencrypted repository holds the disks it backed up. Each new one is made durable
// in its parent, so that a power cut cannot lose the objects below it.
void make_directories(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        sync_directory(parent_of(path));
        return;
    }
    // An existing directory is fine; only ENOENT, a missing parent, leads to creating the parents
    // first.
    if (errno == EEXIST) return;
    if (errno != ENOENT) storage_errno("cannot create directory " + path);
    auto slash = path.rfind('/');
    // A single relative name or a path directly below "/" has no parent left to create.
    if (slash == std::string::npos || slash == 0) storage_errno("cannot create directory " + path);
    make_directories(path.substr(0, slash));
    // EEXIST on this second try is accepted, as when another run made the directory in between.
    if (::mkdir(path.c_str(), 0700) == 0)
        sync_directory(parent_of(path));
    else if (errno != EEXIST)
        storage_errno("cannot create directory " + path);
}

void remove_temp(const std::string& temp) {
    ::unlink(temp.c_str());
    forget_part_file(temp);
}

// The pid of a temporary object's name "<pid>-<16 hex digits>", or 0.
pid_t writer_of(const std::string& name) {
    const auto dash = name.find('-');
    // For example "1234-0123456789abcdef": the dash is at 4, the size is 4+17 = 21, and at most 9
    // digits keep stol within pid range.
    if (dash == 0 || dash == std::string::npos || dash > 9 || name.size() != dash + 17) return 0;
    if (name.find_first_not_of("0123456789") != dash) return 0;
    if (name.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(name.substr(0, dash)));
}

// Removes the temporary objects that runs killed without a chance to remove them
// left behind. Only a file whose writer is gone from this host and that nothing has
// written for a day counts: a run of another host sharing the directory, whose pid
// means nothing here, has put or dropped its objects long before.
void sweep_dead_writers(const std::string& tmp) {
    constexpr std::time_t kStale = 24 * 60 * 60;
    DIR* d = ::opendir(tmp.c_str());
    if (!d) return;
    const std::time_t now = std::time(nullptr);
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = writer_of(e->d_name);
        // A temporary of this process belongs to the running writer and is never swept.
        if (pid <= 0 || pid == ::getpid()) continue;
        // kill(pid, 0) returning 0 or failing with EPERM means the process lives; only ESRCH
        // counts as gone.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        // Not followed through links, and only regular files are removed.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Still written within the last day: left, since the pid may belong to another host.
        if (now - st.st_mtime < kStale) continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    // Two hex digits per byte: 8 bytes give the 16 digits that writer_of expects.
    if (RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) throw StorageError("no random bytes");
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : raw) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Names below `dir` (relative names joined with "/"), skipping hidden entries, each
// with its file's mtime.
void walk(const std::string& dir, const std::string& relative, std::vector<DatedName>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        // A missing directory means the prefix has no objects, not a failure.
        if (errno == ENOENT || errno == ENOTDIR) return;
        storage_errno("cannot list " + dir);
    }
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Hidden entries such as ".tmp" are skipped, and is_component never accepts such names.
        if (name.empty() || name[0] == '.') continue;
        std::string path = dir + "/" + name;
        std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;  // removed meanwhile
        if (S_ISDIR(st.st_mode))
            walk(path, rel, out);
        else if (S_ISREG(st.st_mode))
            out.push_back({rel, static_cast<std::int64_t>(st.st_mtime)});
    }
    ::closedir(d);
}

}  // namespace

bool is_object_name(const std::string& name) {
    // Splitting on '/' makes an empty component fail, so leading, trailing or doubled slashes are
    // refused, as is any "..", which keeps every name below the root.
    if (name.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!is_component(part)) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::vector<DatedName> Storage::list_dated(const std::string& prefix) {
    std::vector<DatedName> names;
    // A store without dates gives each name kUnknownTime.
    for (auto& n : list(prefix)) names.push_back({std::move(n), kUnknownTime});
    return names;
}

std::string Storage::get_later(const std::string& name, unsigned n) {
    // A store that keeps no versions has no later one; ObjectMissing ends the search in
    // read_accepted.
    throw ObjectMissing("object " + name + " has no version " + std::to_string(n + 1) + " in " + describe());
}

bool Storage::exists(const std::string& name) {
    // Absent only on ObjectMissing; any other failure of get propagates.
    try {
        get(name);
        return true;
    } catch (const ObjectMissing&) {
        return false;
    }
}

ObjectTooLarge too_large(const Storage& store, const std::string& name, std::uint64_t size, std::uint64_t limit) {
    return ObjectTooLarge("object " + name + " in " + store.describe() + " is damaged: it holds " +
                          std::to_string(size) + " bytes or more, where it can hold at most " + std::to_string(limit));
}

std::string Storage::get_later_at_most(const std::string& name, unsigned n, std::uint64_t limit) {
    std::string bytes = get_later(name, n);
    // The whole version is read first and only then measured.
    if (bytes.size() > limit) throw too_large(*this, name, bytes.size(), limit);
    return bytes;
}

std::string Storage::get_at_most(const std::string& name, std::uint64_t limit) {
    // Asking one byte more than the limit tells an object over the limit from one exactly at it.
    std::string bytes = get_range(name, 0, static_cast<std::size_t>(limit + 1));
    if (bytes.size() > limit) throw too_large(*this, name, bytes.size(), limit);
    return bytes;
}

std::string Storage::get_range(const std::string& name, std::uint64_t offset, std::size_t length) {
    const std::string whole = get(name);
    // An offset at or past the end gives an empty string; substr clips the length to what remains.
    if (offset >= whole.size()) return {};
    return whole.substr(static_cast<std::size_t>(offset), length);
}

std::string Storage::get_tail(const std::string& name, std::size_t length) {
    std::string whole = get(name);
    // Keeps the last `length` bytes; a shorter object is returned whole.
    if (whole.size() > length) whole.erase(0, whole.size() - length);
    return whole;
}

LocalStorage::LocalStorage(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    if (root_.empty()) throw StorageError("a local repository needs a directory");
}

void LocalStorage::prepare_writing() {
    // call_once makes and sweeps ".tmp" at most once per store, at its first write, so a store
    // only read never creates it.
    std::call_once(writing_, [this] {
        make_directories(root_ + "/.tmp");
        sweep_dead_writers(root_ + "/.tmp");
    });
}

std::string LocalStorage::path_of(const std::string& name) const {
    // Every name is checked here, so no path leaves the root.
    if (!is_object_name(name)) throw StorageError("invalid object name '" + name + "'");
    return root_ + "/" + name;
}

LocalStorage::~LocalStorage() {
    // Temporaries put_deferred wrote but no sync_deferred linked are removed; their objects never
    // get a name.
    for (const Deferred& d : deferred_) remove_temp(d.temp);
}

LocalStorage::Deferred LocalStorage::write_temp(const std::string& name, const std::string& path,
                                                const std::string& data) {
    prepare_writing();
    make_directories(path.substr(0, path.rfind('/')));
    // The temporary's name "<pid>-<16 hex digits>" is what writer_of parses, so a later run's
    // sweep can tell whether its writer is gone.
    Deferred d{name, root_ + "/.tmp/" + std::to_string(::getpid()) + "-" + random_hex(8), path, Fd()};
    try {
        d.fd = create_part_file(AT_FDCWD, d.temp, d.temp, O_WRONLY, 0600);
    } catch (const Error& e) {
        // Rethrown as StorageError so callers see a failing store.
        throw StorageError(e.what());
    }
    try {
        pwrite_all(d.fd.get(), data.data(), data.size(), 0);
    } catch (const Error& e) {
        // A failed write leaves no temporary behind.
        remove_temp(d.temp);
        throw StorageError("cannot write object " + name + ": " + e.what());
    }
    return d;
}

void LocalStorage::flush(Deferred& d) {
    // Data reaches the disk before any name points at it; release() hands the descriptor to close
    // so Fd does not close it again, and a failing close is reported.
    if (::fsync(d.fd.get()) != 0) storage_errno("cannot flush object " + d.name);
    if (::close(d.fd.release()) != 0) storage_errno("cannot write object " + d.name);
}

bool LocalStorage::put_if_absent(const std::string& name, const std::string& data) {
    const std::string path = path_of(name);
    struct stat st {};
    // Skips writing when the name is taken already; the link below still decides when two runs
    // race.
    if (::stat(path.c_str(), &st) == 0) return false;
    Deferred d = write_temp(name, path, data);
    struct Unlink {
        const std::string& path;
        // Removes the temporary name on every exit; after a successful link the data stays under
        // the object's own name.
        ~Unlink() { remove_temp(path); }
    } cleanup{d.temp};
    flush(d);
    // link() refuses an existing name, which makes the put atomic and exclusive.
    if (::link(d.temp.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) return false;
        storage_errno("cannot store object " + name);
    }
    // Syncing the directory makes the new name survive a power cut.
    sync_directory(path.substr(0, path.rfind('/')));
    return true;
}

void LocalStorage::put_deferred(const std::string& name, const std::string& data) {
    const std::string path = path_of(name);
    struct stat st {};
    // An existing object is left as it is and nothing is queued.
    if (::stat(path.c_str(), &st) == 0) return;
    Deferred d = write_temp(name, path, data);
    // Writing back starts now, so that the sync finds the data on the disk already and
    // the file system places every file of the batch in one journal commit.
    ::sync_file_range(d.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // Locked only for the push; the write itself ran outside the lock.
    std::lock_guard<std::mutex> lock(deferred_mutex_);
    deferred_.push_back(std::move(d));
}

void LocalStorage::sync_deferred() {
    std::vector<Deferred> batch;
    {
        std::lock_guard<std::mutex> lock(deferred_mutex_);
        // The batch is taken under the lock, so puts during the sync go to the next batch.
        batch.swap(deferred_);
    }
    struct Unlink {
        const std::vector<Deferred>& batch;
        ~Unlink() {
            for (const Deferred& d : batch) remove_temp(d.temp);
        }
    } cleanup{batch};
    // Every object complete on the disk before any of them gets its name.
    for (Deferred& d : batch) flush(d);
    std::vector<std::string> parents;
    for (const Deferred& d : batch) {
        // A name already taken is left as it is and does not fail the batch.
        if (::link(d.temp.c_str(), d.path.c_str()) != 0 && errno != EEXIST)
            storage_errno("cannot store object " + d.name);
        std::string parent = d.path.substr(0, d.path.rfind('/'));
        // Each parent is synced once: 1000 objects in 3 directories cost 3 directory syncs.
        if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(std::move(parent));
    }
    for (const std::string& parent : parents) sync_directory(parent);
}

std::string LocalStorage::get(const std::string& name) { return get_at_most(name, UINT64_MAX); }

Fd LocalStorage::open_object(const std::string& name, const std::string& path, struct stat& st) const {
    // Never waits: a FIFO or a device put where an object belongs is opened without
    // blocking and is no object (exists() and list() do not see it either).
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw ObjectMissing("object " + name + " is missing in " + root_);
        storage_errno("cannot open object " + name);
    }
    Fd owner(fd);
    if (::fstat(fd, &st) != 0) storage_errno("cannot read object " + name);
    if (!S_ISREG(st.st_mode))
        throw ObjectMissing("object " + name + " in " + root_ + " is not a regular file: it is no object");
    return owner;
}

std::string LocalStorage::get_at_most(const std::string& name, std::uint64_t limit) {
    const std::string path = path_of(name);
    struct stat st {};
    const Fd owner = open_object(name, path, st);
    const int fd = owner.get();
    // The size is checked before any memory is allocated for it.
    if (static_cast<std::uint64_t>(st.st_size) > limit) throw too_large(*this, name, st.st_size, limit);
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    try {
        // The same file again, past the page cache; another one put there meanwhile is not read.
        Fd direct(::open(path.c_str(), O_RDONLY | O_DIRECT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat again {};
        // The direct descriptor is dropped unless it is the same device and inode as `fd`;
        // read_whole then gets -1 in its place.
        if (direct.get() >= 0 && (::fstat(direct.get(), &again) != 0 || again.st_dev != st.st_dev ||
                                  again.st_ino != st.st_ino))
            direct = Fd();
        got = read_whole(fd, direct.get(), data.data(), data.size());
    } catch (const Error& e) {
        throw StorageError("cannot read object " + name + ": " + e.what());
    }
    // A file that shrank meanwhile gives fewer bytes.
    data.resize(got);
    return data;
}

std::vector<std::string> LocalStorage::list(const std::string& prefix) {
    std::vector<std::string> names;
    for (auto& n : list_dated(prefix)) names.push_back(std::move(n.name));
    return names;
}

std::vector<DatedName> LocalStorage::list_dated(const std::string& prefix) {
    // Walk only the deepest directory the prefix names in full.
    const auto slash = prefix.rfind('/');
    const std::string dir_part = slash == std::string::npos ? "" : prefix.substr(0, slash);
    std::vector<DatedName> names;
    walk(dir_part.empty() ? root_ : root_ + "/" + dir_part, dir_part, names);
    // The walk holds everything in the directory, so names not starting with the prefix are
    // dropped here.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const DatedName& n) { return n.name.compare(0, prefix.size(), prefix) != 0; }),
                names.end());
    // Sorted, since readdir order is unspecified.
    std::sort(names.begin(), names.end(), [](const DatedName& a, const DatedName& b) { return a.name < b.name; });
    return names;
}

bool LocalStorage::exists(const std::string& name) {
    struct stat st {};
    // A non-regular entry reports absent, matching open_object.
    if (::stat(path_of(name).c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    storage_errno("cannot look for object " + name);
}

std::shared_ptr<Fd> LocalStorage::open_for_ranges(const std::string& name) {
    // At most 64 descriptors are kept, newest last; past that the oldest is dropped, and
    // shared_ptr keeps a descriptor open for a reader still holding it.
    constexpr std::size_t kKept = 64;
    {
        std::lock_guard<std::mutex> lock(ranges_mutex_);
        // Searched newest first, so an object read piece by piece hits its entry quickly.
        for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it)
            if (it->first == name) return it->second;
    }
    const std::string path = path_of(name);
    struct stat st {};
    auto fd = std::make_shared<Fd>(open_object(name, path, st));
    std::lock_guard<std::mutex> lock(ranges_mutex_);
    ranges_.emplace_back(name, fd);
    if (ranges_.size() > kKept) ranges_.erase(ranges_.begin());
    return fd;
}

std::string LocalStorage::get_range(const std::string& name, std::uint64_t offset, std::size_t length) {
    const std::shared_ptr<Fd> fd = open_for_ranges(name);
    // Never more than the object holds, whatever length a damaged header asked for.
    struct stat st {};
    // The size is taken at each read, not when the descriptor was cached.
    if (::fstat(fd->get(), &st) != 0) storage_errno("cannot read object " + name);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Size 100, offset 90, length 50 gives 10 bytes; offset 120 gives 0.
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, offset < size ? size - offset : 0));
    std::string data(length, '\0');
    try {
        // pread_some may return fewer bytes than asked; the string shrinks to what came.
        data.resize(pread_some(fd->get(), data.data(), length, offset));
    } catch (const Error& e) {
        throw StorageError("cannot read object " + name + ": " + e.what());
    }
    return data;
}

std::string LocalStorage::get_tail(const std::string& name, std::size_t length) {
    // Read once: not kept among the descriptors for range reads, which serve objects
    // read piece by piece.
    struct stat st {};
    const Fd fd = open_object(name, path_of(name), st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size));
    std::string data(length, '\0');
    try {
        // Size 10, length 4: read from offset 6; length 20 is clipped to 10 and reads from 0.
        data.resize(pread_some(fd.get(), data.data(), length, size - length));
    } catch (const Error& e) {
        throw StorageError("cannot read object " + name + ": " + e.what());
    }
    return data;
}

void LocalStorage::remove(const std::string& name) {
    const std::string path = path_of(name);
    {
        std::lock_guard<std::mutex> lock(ranges_mutex_);
        // Cached descriptors of the name go first, so later range reads reopen the name instead of
        // reading the unlinked file.
        ranges_.erase(std::remove_if(ranges_.begin(), ranges_.end(), [&](const auto& r) { return r.first == name; }),
                      ranges_.end());
    }
    // Removing a missing object is not an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) storage_errno("cannot remove object " + name);
}

void FaultyStorage::fail_put(unsigned nth) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted from now: nth 1 fails the next put.
    fail_at_ = puts_ + nth;
}

void FaultyStorage::crash_at_put(unsigned nth) {
    std::lock_guard<std::mutex> lock(mutex_);
    // From that put on, every call throws.
    crash_at_ = puts_ + nth;
}

void FaultyStorage::truncate_put(unsigned nth) {
    std::lock_guard<std::mutex> lock(mutex_);
    // That put stores only the first half of its data.
    truncate_at_ = puts_ + nth;
}

void FaultyStorage::flip_on_get(const std::string& prefix, std::size_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    flip_ = true;
    flip_prefix_ = prefix;
    flip_offset_ = offset;
}

unsigned FaultyStorage::puts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return puts_;
}

unsigned FaultyStorage::gets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gets_;
}

unsigned FaultyStorage::range_reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return range_reads_;
}

unsigned FaultyStorage::existence_checks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return existence_checks_;
}

unsigned FaultyStorage::listings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listings_;
}

void FaultyStorage::check_alive() const {
    // Callers hold mutex_ while this reads crashed_.
    if (crashed_) throw StorageError("injected crash: the store is gone");
}

bool FaultyStorage::put_if_absent(const std::string& name, const std::string& data) {
    bool truncate = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_alive();
        // Every put is counted, including the one that fails or crashes.
        const unsigned n = ++puts_;
        if (n == crash_at_) {
            crashed_ = true;
            check_alive();
        }
        if (n == fail_at_) throw StorageError("injected failure storing " + name);
        // A truncated put still reports what the inner store returns.
        truncate = n == truncate_at_;
    }
    return inner_.put_if_absent(name, truncate ? data.substr(0, data.size() / 2) : data);
}

std::string FaultyStorage::get(const std::string& name) { return get_at_most(name, UINT64_MAX); }

std::string FaultyStorage::get_at_most(const std::string& name, std::uint64_t limit) {
    std::size_t offset = 0;
    bool flip = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_alive();
        ++gets_;
        // Only names starting with the prefix are flipped; an empty prefix matches every name.
        flip = flip_ && name.compare(0, flip_prefix_.size(), flip_prefix_) == 0;
        offset = flip_offset_;
    }
    std::string data = limit == UINT64_MAX ? inner_.get(name) : inner_.get_at_most(name, limit);
    // The byte at offset modulo size is inverted: offset 10 in a 4-byte object inverts byte 2.
    if (flip && !data.empty()) data[offset % data.size()] = static_cast<char>(~data[offset % data.size()]);
    return data;
}

bool FaultyStorage::count_range_read(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    check_alive();
    ++range_reads_;
    // Returns whether this read is to have its byte flipped.
    return flip_ && name.compare(0, flip_prefix_.size(), flip_prefix_) == 0;
}

void FaultyStorage::flip_in(const std::string& name, std::string& data, std::uint64_t offset, bool tail) {
    std::size_t flip_at = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flip_at = flip_offset_;
    }
    // Where the byte lies depends on the whole object's size, as for get().
    const std::string whole = inner_.get(name);
    if (whole.empty()) return;
    // For a tail, the data starts at whole size minus its length.
    if (tail) offset = whole.size() - data.size();
    const std::size_t at = flip_at % whole.size();
    // Whole 100 bytes, flip offset 130: byte 30; a range at offset 20 of 16 bytes inverts
    // data[10], one at offset 40 inverts nothing.
    if (at >= offset && at - offset < data.size()) data[at - offset] = static_cast<char>(~data[at - offset]);
}

std::string FaultyStorage::get_range(const std::string& name, std::uint64_t offset, std::size_t length) {
    const bool flip = count_range_read(name);
    std::string data = inner_.get_range(name, offset, length);
    if (flip) flip_in(name, data, offset, false);
    return data;
}

std::string FaultyStorage::get_tail(const std::string& name, std::size_t length) {
    const bool flip = count_range_read(name);
    std::string data = inner_.get_tail(name, length);
    if (flip) flip_in(name, data, 0, true);
    return data;
}

bool FaultyStorage::exists(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_alive();
        ++existence_checks_;
    }
    return inner_.exists(name);
}

std::vector<std::string> FaultyStorage::list(const std::string& prefix) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_alive();
        ++listings_;
    }
    return inner_.list(prefix);
}

std::vector<DatedName> FaultyStorage::list_dated(const std::string& prefix) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_alive();
        ++listings_;
    }
    return inner_.list_dated(prefix);
}

void FaultyStorage::remove(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_alive();
    }
    inner_.remove(name);
}

void FaultyStorage::keep(const std::vector<std::string>& names) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        check_alive();
    }
    inner_.keep(names);
}

void for_each_at_once(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto run = [&] {
        try {
            // Each index is taken once through the atomic counter, whichever thread takes it.
            for (std::size_t i; (i = next++) < count;) work(i);
        } catch (...) {
            std::lock_guard<std::mutex> guard(error_mutex);
            if (!error) error = std::current_exception();
            // Only the first exception is kept; moving next to count stops every thread from
            // taking new indices.
            next = count;
        }
    };
    std::vector<std::thread> helpers;
    try {
        // Threads in all, the caller included, are min(max(1, threads), count); count 0 starts
        // none and run() does nothing.
        for (std::size_t t = 1; t < std::min<std::size_t>(std::max(1u, threads), count); ++t) helpers.emplace_back(run);
    } catch (...) {
        // When a thread cannot start, the ones started are stopped and joined before the failure
        // propagates.
        next = count;
        for (auto& helper : helpers) helper.join();
        throw;
    }
    run();
    for (auto& helper : helpers) helper.join();
    if (error) std::rethrow_exception(error);
}

void read_accepted(Storage& store, const std::string& name, const std::function<void(std::string&)>& accept,
                   std::uint64_t limit) {
    std::exception_ptr first;
    // Version 0 is read first, then later versions while accept rejects with an Error that is not
    // a StorageError.
    for (unsigned later = 0;; ++later) {
        try {
            std::string bytes = later == 0 ? (limit == UINT64_MAX ? store.get(name) : store.get_at_most(name, limit))
                                           : store.get_later_at_most(name, later, limit);
            accept(bytes);
            return;
        } catch (const ObjectMissing&) {
            // The versions have run out: a missing first version propagates, otherwise the first
            // rejection does; version 0 rejected and version 1 missing throw version 0's error.
            if (!first) throw;
            std::rethrow_exception(first);
        } catch (const StorageError&) {
            // A failing store is never retried with another version.
            throw;
        } catch (const Error&) {
            if (!first) first = std::current_exception();
        }
    }
}

}  // namespace zvfd
