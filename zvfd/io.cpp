/*
 * Wraps POSIX file I/O: an owning descriptor, opening inputs that must be regular files or block
 * devices, whole-file reads under a size limit, and loops around pread, pwrite, pwritev and
 * copy_file_range that retry on EINTR and carry on after short transfers. Failures become Error
 * exceptions carrying the system's text for errno. Direct reads pass through a per-thread aligned
 * staging buffer and hand the rest to the plain descriptor once the direct one refuses or stops
 * short. Copies use the kernel's in-kernel copy until it is refused once, then a buffered copy.
 */
#include "zvfd/io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zvfd {

// The message is `what`, a colon and the system's text for errno, so callers name what failed.
void throw_errno(const std::string& what) { throw Error(what + ": " + std::strerror(errno)); }

// A self-move keeps the descriptor open; otherwise the old one is closed, with its result ignored,
// and other is left at -1 so that its destructor closes nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller owns the returned descriptor; this Fd holds -1 afterwards.
int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Releasing first means a failed close throws with the Fd already at -1, so the destructor never
// closes the same number a second time.
void Fd::close(const std::string& what) {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) throw_errno("cannot close " + what);
}

// O_CLOEXEC is always added, so the descriptor is not inherited across exec; an open interrupted
// by a signal is retried.
Fd open_file(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_errno("cannot open " + path);
    return Fd(fd);
}

// The stat check runs before the open, so that anything but a regular file (or an allowed block
// device) is refused without being opened; O_NONBLOCK keeps the open itself from waiting should
// the path have changed in between, and the fstat check tests what was actually opened.
Fd open_input(const std::string& path, const std::string& what, struct stat& st, bool block_devices) {
    auto check = [&] {
        if (S_ISREG(st.st_mode) || (block_devices && S_ISBLK(st.st_mode))) return;
        throw Error(what + " " + path + (block_devices ? " is neither a regular file nor a block device"
                                                       : " is not a regular file"));
    };
    if (::stat(path.c_str(), &st) != 0) throw_errno("cannot open " + path);
    check();
    Fd fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (::fstat(fd.get(), &st) != 0) throw_errno("cannot read " + what + " " + path);
    check();
    // Reads of a regular file or a block device never wait for a writer; the flag
    // only mattered for the open.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw_errno("cannot read " + what + " " + path);
    return fd;
}

// lstat does not follow a symbolic link, so a link at the path is refused like any other
// non-regular file; a path that does not exist is accepted.
void refuse_foreign_output(const std::string& path, const std::string& what) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_errno("cannot look at " + what + " " + path);
    }
    if (!S_ISREG(st.st_mode))
        throw Error(what + " " + path + " exists and is not a regular file; it is not replaced");
}

// At most n bytes from the start; fewer when the file is shorter.
std::string read_head(const std::string& path, const std::string& what, std::size_t n) {
    struct stat st {};
    const Fd fd = open_input(path, what, st);
    std::string head(n, '\0');
    head.resize(pread_some(fd.get(), head.data(), n, 0));
    return head;
}

// The size is checked against the limit before memory is taken; a file that shrinks after fstat
// yields fewer bytes, and one that grows yields only its st_size bytes.
std::string read_file(const std::string& path, const std::string& what, std::uint64_t limit) {
    struct stat st {};
    const Fd fd = open_input(path, what, st);
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        throw Error(what + " " + path + " is damaged: it holds " + std::to_string(st.st_size) +
                    " bytes, where it can hold at most " + std::to_string(limit));
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    bytes.resize(pread_some(fd.get(), bytes.data(), bytes.size(), 0));
    return bytes;
}

void sync_parent_directory(const std::string& path) {
    const auto slash = path.rfind('/');
    // For "a/b" the directory is "a", for "/b" it is "/", for a bare "b" it is ".".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Fd fd = open_file(dir, O_RDONLY | O_DIRECTORY);
    if (::fsync(fd.get()) != 0) throw_errno("cannot flush directory " + dir);
}

AlignedBuffer::~AlignedBuffer() { std::free(data_); }

// The buffer only grows and its contents are not carried over when it does; capacity is rounded up
// to a multiple of kDirectAlign, which aligned_alloc requires of the size. Shrinking only lowers
// size_.
void AlignedBuffer::resize(std::size_t size) {
    if (size > capacity_) {
        const std::size_t capacity = (size + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
        void* p = std::aligned_alloc(kDirectAlign, capacity);
        if (!p) throw std::bad_alloc();
        std::free(data_);
        data_ = static_cast<char*>(p);
        capacity_ = capacity;
    }
    size_ = size;
}

namespace {
// Staging for direct I/O, whose buffers must be aligned; one per thread, kept warm.
constexpr std::size_t kStaging = 4u << 20;
// thread_local gives each thread its own buffer, kept for the thread's life, so concurrent reads
// never share staging.
AlignedBuffer& staging() {
    thread_local AlignedBuffer buffer(kStaging);
    return buffer;
}
}  // namespace

// `direct` is negative when there is no direct descriptor; reads start at file offset 0 and return
// fewer than len bytes only at end of file.
std::size_t read_whole(int fd, int direct, char* out, std::size_t len) {
    std::size_t done = 0;
    if (direct >= 0) {
        AlignedBuffer& buffer = staging();
        while (done < len && direct_aligned(done)) {
            // Asks for the rest rounded up to the alignment, capped at kStaging; bytes past len
            // are read but not copied out.
            const std::size_t want = std::min(kStaging, (len - done + kDirectAlign - 1) / kDirectAlign * kDirectAlign);
            const ssize_t got = ::pread(direct, buffer.data(), want, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            // EINVAL means the direct read was not accepted here, so the remainder goes through
            // the plain descriptor from the same offset.
            if (got < 0 && errno == EINVAL) break;
            if (got < 0) throw_errno("read failed");
            const std::size_t n = std::min(static_cast<std::size_t>(got), len - done);
            std::memcpy(out + done, buffer.data(), n);
            done += n;
            // A short direct read ends the direct phase, since the next offset may no longer be
            // aligned.
            if (got == 0 || static_cast<std::size_t>(got) != want) break;
        }
        if (done >= len) return done;
    }
    return done + pread_some(fd, out + done, len - done, done);
}

void pwrite_all(int fd, const void* data, std::size_t len, std::uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write failed");
        }
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Updates `iov` in place: fully written entries are skipped and a partly written one is advanced,
// so the call resumes exactly where the kernel stopped, at most IOV_MAX entries per call.
void pwritev_all(int fd, std::vector<struct iovec>& iov, std::uint64_t offset) {
    std::size_t first = 0;
    while (first < iov.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        ssize_t n = ::pwritev(fd, iov.data() + first, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write failed");
        }
        // A write of zero bytes would otherwise repeat the same call forever.
        if (n == 0) throw Error("write failed: nothing written");
        offset += static_cast<std::uint64_t>(n);
        for (auto left = static_cast<std::size_t>(n); left > 0 && first < iov.size();) {
            if (left >= iov[first].iov_len) {
                left -= iov[first].iov_len;
                ++first;
            } else {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
                left = 0;
            }
        }
        while (first < iov.size() && iov[first].iov_len == 0) ++first;
    }
}

// Returns fewer than len bytes only when end of file comes first.
std::size_t pread_some(int fd, void* data, std::size_t len, std::uint64_t offset) {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("read failed");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void pread_exact(int fd, void* data, std::size_t len, std::uint64_t offset) {
    if (pread_some(fd, data, len, offset) != len) throw Error("archive is truncated");
}

// Lists the ranges holding data, holes skipped, clipped to `size`; a file system without SEEK_DATA
// yields one extent covering the whole size.
std::vector<Extent> data_extents(int fd, std::uint64_t size) {
    std::vector<Extent> extents;
    std::uint64_t pos = 0;
    while (pos < size) {
        off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            // ENXIO from SEEK_DATA means no data at or after pos.
            if (errno == ENXIO) break;  // only a hole remains
            if (errno == EINVAL || errno == EOPNOTSUPP) return {{0, size}};
            throw_errno("cannot look for data");
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) throw_errno("cannot look for holes");
        std::uint64_t begin = static_cast<std::uint64_t>(data);
        std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
        if (begin >= size) break;
        if (end > begin) extents.push_back({begin, end - begin});
        pos = end;
    }
    return extents;
}

namespace {

// Cleared once the kernel refuses in-kernel copies between these file systems.
bool kernel_copy_works = true;

std::uint64_t buffered_copy(int in, std::uint64_t in_off, int out, std::uint64_t out_off,
                            std::uint64_t len) {
    // One 1 MiB buffer for the whole process, allocated on first use.
    static std::vector<char> buffer(1 << 20);
    std::uint64_t done = 0;
    while (done < len) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), len - done));
        std::size_t got = pread_some(in, buffer.data(), want, in_off + done);
        if (got == 0) break;
        pwrite_all(out, buffer.data(), got, out_off + done);
        done += got;
        // A short read means the input ended; the count copied so far is returned.
        if (got < want) break;
    }
    return done;
}

}  // namespace

std::uint64_t copy_range(int in, std::uint64_t in_off, int out, std::uint64_t out_off,
                         std::uint64_t len) {
    std::uint64_t done = 0;
    while (kernel_copy_works && done < len) {
        loff_t ioff = static_cast<loff_t>(in_off + done);
        loff_t ooff = static_cast<loff_t>(out_off + done);
        // Each call asks for at most 1 GiB; a copy of 3 GiB takes at least three calls.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, 1u << 30));
        ssize_t n = ::copy_file_range(in, &ioff, out, &ooff, want, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // These errors mean the kernel cannot copy between these descriptors, so the flag is
            // cleared and the remainder of this copy, like all later ones, goes through the
            // buffer.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EBADF) {
                kernel_copy_works = false;
                break;
            }
            throw_errno("copy failed");
        }
        // The input ended early; the buffered copy is not tried, as it would find nothing more.
        if (n == 0) return done;  // input ended
        done += static_cast<std::uint64_t>(n);
    }
    return done + buffered_copy(in, in_off + done, out, out_off + done, len - done);
}

}  // namespace zvfd
