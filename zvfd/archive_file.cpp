/*
 * Keeps objects in one file: appended to while writing, and read back through an in-memory map of
 * names to offsets and lengths. create writes a 12-byte header, and each put_if_absent then
 * appends the object's name and length followed by its bytes. finish writes the directory of those
 * entries, then its own offset and an end mark, syncs, closes and ends writing. open reads that
 * trailer: its last 16 bytes give where the directory starts, and the directory refills the map
 * used by get, get_range, exists and list. The map and the write position end_ are shared under
 * mutex_, while object bytes are read outside it.
 */
#include "zvfd/archive_file.h"

#include "zvfd/codec.h"
#include "zvfd/part_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zvfd {

namespace {
constexpr char kArchiveMagic[9] = "ZVFDARCH";
constexpr char kDirectoryMagic[9] = "ZVFDADIR";
constexpr char kEndMagic[9] = "ZVFDAEND";
}  // namespace

std::unique_ptr<ArchiveFile> ArchiveFile::create(const std::string& path) {
    Fd fd = create_part_file(AT_FDCWD, path, path, O_RDWR, 0600);
    std::unique_ptr<ArchiveFile> archive(new ArchiveFile(path, std::move(fd), true));
    ByteWriter w;
    w.raw(std::string(kArchiveMagic, 8));
    w.u32(1);
    pwrite_all(archive->fd_.get(), w.bytes().data(), w.bytes().size(), 0);
    // end_ is the next write position, so the first object's head goes right after the header, at
    // offset 12.
    archive->end_ = w.bytes().size();
    return archive;
}

std::unique_ptr<ArchiveFile> ArchiveFile::open(const std::string& path) {
    struct stat st {};
    Fd fd = open_input(path, "archive", st);
    std::unique_ptr<ArchiveFile> archive(new ArchiveFile(path, std::move(fd), false));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string head(12, '\0'), tail(16, '\0');
    // 28 is the 12-byte header plus the 16-byte trailer, the smallest size this check lets
    // through.
    if (size < 28 || pread_some(archive->fd_.get(), head.data(), 12, 0) != 12 ||
        head.compare(0, 8, kArchiveMagic, 8) != 0)
        throw Error(path + " is not an archive of this archiver");
    pread_exact(archive->fd_.get(), tail.data(), 16, size - 16);
    if (tail.compare(8, 8, kEndMagic, 8) != 0) throw Error("archive " + path + " is truncated or damaged");
    ByteReader t(tail, "archive " + path);
    const std::uint64_t at = t.u64();
    // The directory must start after the header and before the trailer; this also keeps size - 16
    // - at below from wrapping around.
    if (at < 12 || at > size - 16) throw Error("archive " + path + " is truncated or damaged");
    // Some 70 bytes an object, a pack of 4 MiB the most of them: room for a 50 TiB
    // archive. A larger directory is damage, refused before its memory is taken.
    constexpr std::uint64_t kMaxDirectorySize = 1u << 30;
    if (size - 16 - at > kMaxDirectorySize)
        throw Error("archive " + path + " is damaged: its directory holds " + std::to_string(size - 16 - at) +
                    " bytes, where it can hold at most " + std::to_string(kMaxDirectorySize));
    std::string dir(size - 16 - at, '\0');
    pread_exact(archive->fd_.get(), dir.data(), dir.size(), at);
    const std::string what = "directory of archive " + path;
    const Envelope env = read_envelope(dir, kDirectoryMagic, what);
    ByteReader r(env.payload, what);
    for (std::uint32_t n = r.u32(); n > 0; --n) {
        std::string name = r.text();
        const std::uint64_t off = r.u64(), len = r.u64();
        // Each object must end at or before the directory's start, and writing it as len > at -
        // off keeps off + len from overflowing: with at 100, off 90 and len 20, 20 > 10 marks the
        // directory damaged.
        if (off > at || len > at - off) r.damaged();
        archive->objects_[name] = {off, len};
    }
    return archive;
}

bool ArchiveFile::put_if_absent(const std::string& name, const std::string& data) {
    if (!is_object_name(name)) throw StorageError("invalid object name '" + name + "'");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writing_) throw StorageError("archive " + path_ + " is open for reading");
    if (objects_.count(name)) return false;
    ByteWriter w;
    w.text(name);
    w.u64(data.size());
    pwrite_all(fd_.get(), w.bytes().data(), w.bytes().size(), end_);
    end_ += w.bytes().size();
    pwrite_all(fd_.get(), data.data(), data.size(), end_);
    // Written out as it comes, like a pack of a directory repository, so that the
    // flush at the end does not find the whole archive still in memory.
    ::sync_file_range(fd_.get(), static_cast<off_t>(end_ - w.bytes().size()),
                      static_cast<off_t>(w.bytes().size() + data.size()), SYNC_FILE_RANGE_WRITE);
    // The recorded offset points past the name and length, at the data itself, so get and
    // get_range read only the object's bytes.
    objects_[name] = {end_, data.size()};
    end_ += data.size();
    return true;
}

std::string ArchiveFile::get(const std::string& name) {
    std::pair<std::uint64_t, std::uint64_t> where;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(name);
        if (it == objects_.end()) throw ObjectMissing("object " + name + " is missing in archive " + path_);
        where = it->second;
    }
    std::string data(where.second, '\0');
    // A short read means the file ends before the object does.
    if (pread_some(fd_.get(), data.data(), data.size(), where.first) != data.size())
        throw StorageError("archive " + path_ + " is truncated");
    return data;
}

std::string ArchiveFile::get_at_most(const std::string& name, std::uint64_t limit) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(name);
        // The size is checked before get allocates the object's bytes; a name that is not held
        // passes here, and get then throws ObjectMissing.
        if (it != objects_.end() && it->second.second > limit) throw too_large(*this, name, it->second.second, limit);
    }
    return get(name);
}

bool ArchiveFile::exists(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.count(name) > 0;
}

std::string ArchiveFile::get_range(const std::string& name, std::uint64_t offset, std::size_t length) {
    std::pair<std::uint64_t, std::uint64_t> where;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(name);
        if (it == objects_.end()) throw ObjectMissing("object " + name + " is missing in archive " + path_);
        where = it->second;
    }
    // Reads at or past the end give nothing, and the length is clamped to what remains: for a
    // 100-byte object, offset 90 and length 50 yield 10 bytes.
    if (offset >= where.second) return {};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, where.second - offset));
    std::string data(n, '\0');
    if (pread_some(fd_.get(), data.data(), n, where.first + offset) != n)
        throw StorageError("archive " + path_ + " is truncated");
    return data;
}

std::vector<std::string> ArchiveFile::list(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    // The map is ordered, so the names sharing the prefix form one run that starts at lower_bound;
    // an empty prefix lists every object.
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        names.push_back(it->first);
    return names;
}

void ArchiveFile::remove(const std::string&) { throw StorageError("objects of an archive file are not removed"); }

void ArchiveFile::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    ByteWriter d;
    d.u32(static_cast<std::uint32_t>(objects_.size()));
    for (const auto& [name, where] : objects_) {
        d.text(name);
        d.u64(where.first);
        d.u64(where.second);
    }
    Envelope env;
    env.key_id = std::string(16, '\0');
    env.payload = std::move(d.bytes());
    ByteWriter w;
    w.raw(write_envelope(kDirectoryMagic, env));
    // This is end_ as it was before the directory was written, the offset that open reads back as
    // at.
    w.u64(end_);
    w.raw(std::string(kEndMagic, 8));
    pwrite_all(fd_.get(), w.bytes().data(), w.bytes().size(), end_);
    end_ += w.bytes().size();
    if (::fsync(fd_.get()) != 0) throw_errno("cannot flush " + path_);
    fd_.close(path_);
    writing_ = false;
}

}  // namespace zvfd
