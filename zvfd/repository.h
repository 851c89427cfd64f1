// The repository of a media server: packs, their indexes, task marks and records, all
// as immutable objects of one Storage (storage.h).
//
// Which store a media server name ("-M") means is read from the configuration file
// /opt/zelvor/etc/zvfd-repositories.conf: lines "NAME = LOCATION", "#" starts a
// comment line, blanks around both sides are ignored. A LOCATION beginning with "/"
// is a local directory; one beginning with the word "s3" is a bucket of an S3 store
// (s3_storage.h). A name the file does not list (or no file at all) is the
// directory /opt/zelvor/var/repositories/NAME. Names are [A-Za-z0-9._-], not
// beginning with ".".
//
// Objects besides packs and indexes (pack.h):
//   tasks/<task>/secret           envelope "ZVFDTASK": HMAC-SHA256 keyed with the
//                                 task secret file over "zvfd task <task>"; the first
//                                 backup of a task writes it, every later backup must
//                                 present the same secret. It guards writing only: a
//                                 record is read by whoever reaches the store, and
//                                 what keeps it secret is its key (-C, -k)
//   tasks/<task>/records/<name>   envelope "ZVFDRECD": the record (record.h, or the
//                                 head of one written as it was produced,
//                                 record_stream.h), sealed when a key is given;
//                                 written last, so a record that is listed is
//                                 complete
//   tasks/<task>/parts/<run>/<n>  envelope "ZVFDRPRT": part n of a record written as
//                                 it was produced, sealed like it
//   tasks/<task>/additions/<name>/<n>
//                                 the same: version n (1, 2, ...) of record <name>,
//                                 written by an addition (--add), holding the files
//                                 of version n-1 and the added ones; version 0 is
//                                 the record itself
//   segments/...                  the index segments (index_segment.h)
//   damaged/<time>-<random>       envelope "ZVFDDAMG" (never sealed): u32 count, then
//                                 per pack: text pack id, text what the check found
//                                 (at most kMaxDamagedFinding bytes); written by a
//                                 check that found packs damaged or missing, so that
//                                 later backups store their blocks again instead of
//                                 naming them
// Two backups into one repository at once need no lock: pack ids are random, other
// names are taken with put-if-absent, and a record name is refused when taken.
#pragma once

#include "zvfd/block_name.h"
#include "zvfd/cipher.h"
#include "zvfd/codec.h"
#include "zvfd/pack.h"
#include "zvfd/record.h"
#include "zvfd/storage.h"

#include <map>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zvfd {

class RecordReader;

// The largest task mark a reader takes (Storage::get_at_most; packs and indexes:
// pack.h): it holds one HMAC-SHA256. A larger one is damaged.
constexpr std::uint64_t kMaxTaskMarkSize = 4096;
// The largest task secret file (-s): the client agent writes a secret of a few bytes.
constexpr std::uint64_t kMaxTaskSecretFileSize = 1u << 20;
// The largest list of damaged packs a reader takes (a check writes a long one in
// several objects), the most packs all of them together may name, and what a check
// notes of what it found in each pack. A backup holds only the ids, 16 bytes each: a
// million packs lost (4 TiB of them) take 16 MiB, within what a backup plans for
// them. Past either cap, a list is unreadable.
constexpr std::uint64_t kMaxDamagedListSize = 4u << 20;
constexpr std::size_t kMaxDamagedPacks = 1u << 20;
constexpr std::size_t kMaxDamagedFinding = 80;
// What a check keeps of the findings of earlier checks, to name them in its verdicts:
// past this, the rest are not kept.
constexpr std::size_t kMaxDamagedFindings = 16u << 20;

constexpr char kRepositoryConfig[] = "/opt/zelvor/etc/zvfd-repositories.conf";
constexpr char kDefaultRepositories[] = "/opt/zelvor/var/repositories";

// The version of its record that a record (or its metadata file) says it is: 0 for
// the record itself. Throws Error for a version that is no number.
unsigned record_version(const Record& record);

// True for a media server, task or record name that can be one object name component.
bool is_plain_name(const std::string& name);

// The location of media server `name`, read from `config_path` (a missing file
// yields the default); `listed` (when given) tells whether a line named it. Throws
// Error for a malformed line, an invalid name, or a configuration file that is not a
// regular file of at most kMaxRepositoryConfigSize bytes.
std::string repository_location(const std::string& name, const std::string& config_path = kRepositoryConfig,
                                const std::string& default_root = kDefaultRepositories, bool* listed = nullptr);
constexpr std::uint64_t kMaxRepositoryConfigSize = 1u << 20;
// The store of a location; throws Error for a kind of location this archiver lacks.
std::unique_ptr<Storage> open_location(const std::string& location);

// What checks recorded in a repository: each pack found damaged or missing, and each
// list of them that could not be read (its object, and why). The packs are held as
// their ids' 16 bytes, in order; what was found in each only when asked for.
class DamagedPacks {
public:
    bool contains(const std::string& id) const;
    // What the check that recorded pack `id` found; empty when it is not recorded, or
    // that was not kept.
    std::string finding(const std::string& id) const;
    std::size_t size() const { return ids_.size(); }
    // The memory the packs take.
    std::size_t bytes() const {
        return ids_.capacity() * sizeof(PackId) + at_.capacity() * sizeof(std::uint32_t) + findings_.capacity();
    }
    const std::vector<PackId>& ids() const { return ids_; }
    std::vector<PackId> take_ids() { return std::move(ids_); }
    // The first list that could not be read and why, and how many more; empty when
    // every list was read.
    std::string unreadable_text() const;

    std::vector<std::pair<std::string, std::string>> unreadable;

private:
    friend class Repository;
    std::vector<PackId> ids_;         // each once, in order
    std::vector<std::uint32_t> at_;   // with findings: where each one's lies in findings_
    std::string findings_;            // each a u8 length and its text
};

struct BlockLocation {
    std::string pack;
    std::uint32_t offset = 0, stored = 0, raw = 0;
    std::uint8_t flags = 0;
};
using BlockIndex = std::unordered_map<std::string, BlockLocation>;

// The plain bytes of block `b` taken from `pack` (the bytes of pack `id`) into `out`,
// checked against its name and, when sealed, its tag. Throws Error beginning with
// `where` when the pack is damaged.
void unpack_block(const std::string& pack, const std::string& id, const BlockRef& b, const Sealer* sealer,
                  const BlockNamer& namer, const std::string& where, AlignedBuffer& out);
// The same into `out`, which has room for b.length bytes: what is there when it
// throws is no block.
void unpack_block(const std::string& pack, const std::string& id, const BlockRef& b, const Sealer* sealer,
                  const BlockNamer& namer, const std::string& where, char* out);
std::string unpack_block(const std::string& pack, const std::string& id, const BlockRef& b, const Sealer* sealer,
                         const BlockNamer& namer, const std::string& where);

class Repository {
public:
    Repository(Storage& storage, const Keys& keys);
    Storage& storage() { return storage_; }
    const Keys& keys() const { return keys_; }
    const Sealer* sealer() const { return sealer_.get(); }

    // Every block stored with this repository's key, from the pack indexes. Indexes of
    // other keys are passed over; a damaged one, or one stored under another pack's
    // name, is passed over too, its blocks are then simply stored again. A block found
    // in several packs is taken from one that is not among `damaged`.
    BlockIndex load_index(const DamagedPacks& damaged = {});
    // Puts the pack deferred (Storage::put_deferred), so that many packs share one
    // flush to the disk; its blocks are published (segment_index.h) only after a sync
    // made it durable, so that no index ever names a pack that is not there.
    void put_pack_deferred(const PackBuilder& pack);
    std::string get_pack(const std::string& id);

    // Checks the task secret against the task's mark; with `create` a task without
    // mark gets one. Throws Error with a clear message when it does not match or the
    // task is unknown.
    void authorise_task(const std::string& task, const std::string& secret_file, bool create);
    // False when a record of that name (or that version of it) exists.
    bool put_record(const std::string& task, const std::string& name, const Record& record);
    // The same with the record's bytes (encode_record) at hand already.
    bool put_record(const std::string& task, const std::string& name, const Record& record,
                    const std::string& encoded, unsigned version = 0);
    // The head of a record in the second layout (record_stream.h), put once its parts
    // are; false when a record of that name (or that version of it) exists.
    bool put_record_head(const std::string& task, const std::string& name, const std::string& head,
                         const std::vector<std::string>& packs, unsigned version = 0);
    // A part of a record in the second layout (`object`: record_part_object).
    void put_record_part(const std::string& task, const std::string& object, const std::string& plain);
    // Throws Error when the task has no such record, when it was sealed with another
    // key, or when it is damaged. A record says inside its checked payload which one
    // it is (its task, archive name and version): one that names another is damaged,
    // so that a record copied over another name never restores as that one. Only the
    // record of an archive file keeps the archive's file name, which copies change.
    Record get_record(const std::string& task, const std::string& name, unsigned version = 0);
    // The same record to be read a window of blocks at a time (record_stream.h), with
    // the same checks and errors; the parts of one in the second layout are read as
    // the reader comes to them, so that no more than a few are held at once.
    std::unique_ptr<RecordReader> open_record(const std::string& task, const std::string& name, unsigned version = 0);
    // The run that wrote the parts of a record in the second layout (record_stream.h),
    // empty for a record of the first; the same errors as get_record.
    std::string record_run(const std::string& task, const std::string& name);
    // Throws Error unless the repository holds a record under that name whose plain
    // bytes are `payload` (those of its metadata file): the same errors as get_record,
    // or that the record there is not the one the metadata file describes.
    void confirm_record(const std::string& task, const std::string& name, unsigned version,
                        const std::string& payload);
    std::vector<std::string> list_records(const std::string& task);
    // The newest version of a record: 0 when nothing was added to it.
    unsigned latest_version(const std::string& task, const std::string& name);
    // Every addition of the task's records, as (name, version), in name order.
    std::vector<std::pair<std::string, unsigned>> list_additions(const std::string& task);
    // The tasks that hold a record of that name, from one listing of every task.
    std::vector<std::string> tasks_with_record(const std::string& name);
    bool has_record(const std::string& task, const std::string& name);

    // Every pack that a check has recorded as damaged or missing, with what it found
    // when `findings`. A list that cannot be read might have named any pack: it is
    // reported, not guessed at; so are all of them once they name more than `most`
    // packs together. Throws StorageError when the store fails.
    DamagedPacks damaged_packs(bool findings = false, std::size_t most = kMaxDamagedPacks);
    // Records packs (id → what was found, cut to kMaxDamagedFinding bytes) as
    // damaged, in new objects; a text that is no pack id names nothing to record.
    void record_damaged(const std::map<std::string, std::string>& packs);

private:
    // The plain bytes and layout of the first stored version of a record object that
    // opens with this repository's key and that `accept` takes (accept throws Error to
    // refuse).
    void read_record(const std::string& task, const std::string& name, unsigned version,
                     const std::function<void(std::string&, std::uint32_t)>& accept);
    // The plain bytes of part n of a second-layout record of run `run`, checked to be
    // the part its head names (check_record_part).
    std::string get_record_part(const std::string& task, const std::string& run, std::uint32_t n,
                                std::uint64_t length, const std::string& sum, const std::string& what);
    // The record of a second-layout head, its parts read from the store.
    Record assemble(const std::string& task, const std::string& head, const std::string& what);
    void keep_for_record(const std::string& task, const std::vector<std::string>& packs);
    std::string seal_envelope(const char (&magic)[9], std::uint32_t layout, const std::string& plain) const;
    std::string open_envelope(const Envelope& env, const std::string& what) const;

    Storage& storage_;
    Keys keys_;
    std::unique_ptr<Sealer> sealer_;
};

}  // namespace zvfd
