/*
 * Gives the rest of the program its repository on top of a Storage: where a named repository lies,
 * how blocks are taken out of packs and verified, and how records are stored and read back.
 * Records of the first layout are one sealed object; those of the second are a sealed head plus
 * sealed part objects fetched by the run id the head names. Every record read goes through
 * read_record, which opens the envelope and hands the plain bytes to a callback that first checks
 * the record names the task, name and version asked for. The lists of damaged packs that
 * damaged_packs gathers steer load_index towards copies of blocks in sound packs, and
 * record_damaged writes new such lists.
 */
#include "zvfd/repository.h"

#include "zvfd/block_name.h"
#include "zvfd/codec.h"
#include "zvfd/compress.h"
#include "zvfd/ops.h"
#include "zvfd/record_stream.h"
#include "zvfd/s3_storage.h"

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace zvfd {

namespace {

// Each magic is eight characters plus the terminating NUL; read_record compares only the eight.
constexpr char kTaskMagic[9] = "ZVFDTASK";
constexpr char kRecordMagic[9] = "ZVFDRECD";
constexpr char kRecordPartMagic[9] = "ZVFDRPRT";
constexpr char kDamagedMagic[9] = "ZVFDDAMG";
// A record object and a part object hold their plain bytes, an envelope and a seal.
constexpr std::uint64_t kMaxRecordObjectSize = kMaxRecordSize + 4096;
// The cap for a whole first-layout record, which read_record uses only after a read within
// kMaxRecordObjectSize ran over and the object proved to be layout 1.
constexpr std::uint64_t kMaxWholeRecordObjectSize = kMaxWholeRecordSize + 4096;
constexpr std::uint64_t kMaxRecordPartObjectSize = kMaxRecordPartSize + 4096;

// Strips spaces, tabs and carriage returns from both ends, so "  a = b\r" gives "a = b"; an
// all-blank line gives "".
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Version 0 is the record itself; an addition lies one level deeper, e.g. task t, name n, version
// 3 gives "tasks/t/additions/n/3".
std::string record_object(const std::string& task, const std::string& name, unsigned version = 0) {
    if (version == 0) return "tasks/" + task + "/records/" + name;
    return "tasks/" + task + "/additions/" + name + "/" + std::to_string(version);
}

// Text for error messages, e.g. "record n (addition 3) of task t", or "record n of task t" for
// version 0.
std::string record_what(const std::string& task, const std::string& name, unsigned version) {
    return "record " + name + (version ? " (addition " + std::to_string(version) + ")" : "") + " of task " + task;
}

// The version that a number of text stands for; 0 for anything else.
unsigned version_of(const std::string& text) {
    // Nine digits at most keeps stoul within an unsigned (999999999 fits), and a leading zero is
    // refused, so "0" and "07" give 0 while "12" gives 12.
    if (text.empty() || text.size() > 9 || text[0] == '0' || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<unsigned>(std::stoul(text));
}

}  // namespace

// No version prop means 0, an ordinary record; a prop that is present but not a valid positive
// number throws rather than being read as 0.
unsigned record_version(const Record& record) {
    const std::string text = record.prop("version");
    if (text.empty()) return 0;
    const unsigned version = version_of(text);
    if (version == 0) throw Error("record " + record.prop("archive_name") + " says it is version '" + text + "'");
    return version;
}

// An object name with no slash, so it stays a single path component under the prefixes built from
// it.
bool is_plain_name(const std::string& name) { return is_object_name(name) && name.find('/') == std::string::npos; }

// Reads NAME = LOCATION lines. A config file that lstat reports as absent counts as empty, while
// any other lstat failure still goes to read_file so its error is reported. Every non-blank,
// non-comment line must hold '=', even for other names. With no non-empty match the location is
// default_root/name, and `listed` tells which case held.
std::string repository_location(const std::string& name, const std::string& config_path,
                                const std::string& default_root, bool* listed) {
    if (!is_plain_name(name)) throw Error("media server name '" + name + "' is not a plain name");
    struct stat st {};
    std::istringstream in(::lstat(config_path.c_str(), &st) == 0 || errno != ENOENT
                              ? read_file(config_path, "configuration file", kMaxRepositoryConfigSize)
                              : std::string());
    std::string location;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            throw Error(config_path + " line " + std::to_string(number) + " is not NAME = LOCATION");
        // A later line for the same name replaces an earlier one, so the last wins; "name =" with
        // nothing after it leaves the default in force.
        if (trim(line.substr(0, eq)) == name) location = trim(line.substr(eq + 1));
    }
    if (listed) *listed = !location.empty();
    if (!location.empty()) return location;
    return default_root + "/" + name;
}

// A leading '/' means a local directory, anything S3 accepts means a bucket; an empty location
// throws. A retention warning is printed but never stops the open.
std::unique_ptr<Storage> open_location(const std::string& location) {
    if (!location.empty() && location[0] == '/') return std::make_unique<LocalStorage>(location);
    if (is_s3_location(location)) {
        const S3StorageConfig config = parse_s3_location(location);
        const std::string warning = retention_warning(config);
        if (!warning.empty()) std::cerr << "zvfd: warning: " << warning << std::endl;
        return std::make_unique<S3Storage>(config);
    }
    throw Error("repository location '" + location + "' is neither a local directory nor an S3 bucket");
}

// Sizes the buffer to the block's plain length, then unpacks into it.
void unpack_block(const std::string& pack, const std::string& id, const BlockRef& b, const Sealer* sealer,
                  const BlockNamer& namer, const std::string& where, AlignedBuffer& out) {
    out.resize(b.length);
    unpack_block(pack, id, b, sealer, namer, where, out.data());
}

// Takes the block's stored bytes from the pack, opens and decompresses them as its flags say, and
// only returns once the result hashes to the block's name. The bounds check tests pack_offset
// against the size first, so `pack.size() - b.pack_offset` cannot wrap: a 100-byte pack with
// offset 90 and stored 20 fails since 20 > 10. Offsets below 12 are refused as well.
void unpack_block(const std::string& pack, const std::string& id, const BlockRef& b, const Sealer* sealer,
                  const BlockNamer& namer, const std::string& where, char* out) {
    if (b.pack_offset < 12 || b.pack_offset > pack.size() || b.stored > pack.size() - b.pack_offset)
        throw Error(where + " lies outside pack " + id + ": the pack is damaged");
    const char* data = pack.data() + b.pack_offset;
    std::size_t size = b.stored;
    const bool compressed = b.flags & kBlockCompressed;
    // Kept per thread and reused between calls; only blocks that are both sealed and compressed
    // pass through it.
    thread_local std::string opened;  // sealed and compressed: opened here, then decompressed
    std::shared_ptr<const Sealer> own;  // the pack's own key (cipher.h), for blocks sealed so
    // Blocks flagged kBlockPackKey are sealed under a key derived for the pack id; a cipher that
    // derives none makes the block fail as damaged.
    if (sealer && (b.flags & kBlockPackKey)) {
        own = sealer->for_object(id);
        if (!own) throw Error(where + " fails its authentication: pack " + id + " is damaged");
        sealer = own.get();
    }
    // The stored bytes less the sealer's overhead are the plain size. An uncompressed block must
    // have exactly its length and opens straight into `out`; a compressed one opens into the
    // thread's buffer for decompression below.
    if (sealer) {
        if (size < sealer->overhead()) throw Error(where + " fails its authentication: pack " + id + " is damaged");
        const std::size_t plain = size - sealer->overhead();
        char* to;
        if (compressed) {
            opened.resize(plain);
            to = opened.data();
        } else {
            if (plain != b.length) throw Error(where + " does not match its digest: pack " + id + " is damaged");
            to = out;
        }
        try {
            sealer->open_into(data, size, to);
        } catch (const AuthError&) {
            throw Error(where + " fails its authentication: pack " + id + " is damaged");
        }
        data = to;
        size = plain;
    }
    // Sealed or not, compressed bytes decompress into exactly b.length bytes. An unsealed
    // uncompressed block is copied after its size check, and a sealed uncompressed one is already
    // in `out`.
    if (compressed) {
        try {
            decompress_into(data, size, out, b.length);
        } catch (const Error&) {
            throw Error(where + " does not decompress: pack " + id + " is damaged");
        }
    } else if (!sealer) {
        if (size != b.length) throw Error(where + " does not match its digest: pack " + id + " is damaged");
        std::memcpy(out, data, size);
    }
    // Each path ends here: the digest of the b.length output bytes must equal the block's name,
    // and a name of the wrong size fails too.
    unsigned char digest[EVP_MAX_MD_SIZE];
    namer.digest().compute(out, b.length, digest);
    if (b.name.size() != namer.size() || std::memcmp(digest, b.name.data(), namer.size()) != 0)
        throw Error(where + " does not match its digest: pack " + id + " is damaged");
}

// The same unpacking, returned as a string copy of the buffer.
std::string unpack_block(const std::string& pack, const std::string& id, const BlockRef& b, const Sealer* sealer,
                         const BlockNamer& namer, const std::string& where) {
    AlignedBuffer out;
    unpack_block(pack, id, b, sealer, namer, where, out);
    return std::string(out.data(), out.size());
}

Repository::Repository(Storage& storage, const Keys& keys)
    : storage_(storage), keys_(keys), sealer_(make_sealer(keys)) {}

// Fetches every index object in parallel; substr(6) drops "index/" to leave the pack id. Indexes
// under another key id, missing ones, ones failing authentication and undecodable ones add
// nothing, while storage errors stop the load. The merge runs in listing order: the first pack
// naming a block keeps it unless that pack is damaged and a later sound one names it. For a block
// in damaged A then sound B, B wins; for sound A then damaged B, A stays.
BlockIndex Repository::load_index(const DamagedPacks& damaged) {
    const std::vector<std::string> objects = storage_.list("index/");
    std::vector<std::vector<PackEntry>> entries(objects.size());
    for_each_at_once(objects.size(), storage_.parallel_requests(), [&](std::size_t i) {
        const std::string id = objects[i].substr(6);
        try {
            const std::string bytes = storage_.get_at_most(objects[i], kMaxIndexObjectSize);
            if (pack_index_key_id(bytes, id) == keys_.id) entries[i] = decode_pack_index(bytes, id, sealer_.get());
        } catch (const ObjectMissing&) {
        } catch (const AuthError&) {
        } catch (const StorageError&) {
            throw;
        } catch (const Error&) {
        }
    });
    BlockIndex index;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const std::string id = objects[i].substr(6);
        const bool sound = !damaged.contains(id);
        for (auto& e : entries[i]) {
            auto [it, added] = index.emplace(std::move(e.name), BlockLocation{id, e.offset, e.stored, e.raw, e.flags});
            if (!added && sound && damaged.contains(it->second.pack)) it->second = {id, e.offset, e.stored, e.raw, e.flags};
        }
        // Frees each pack's entries once merged, so the decoded indexes are not all held twice.
        entries[i] = {};
    }
    return index;
}

void Repository::put_pack_deferred(const PackBuilder& pack) { storage_.put_deferred(pack_object_name(pack.id()), pack.bytes()); }

// Ids that are not plain names or are shorter than two characters are refused before any object
// name is formed. A missing pack becomes an Error naming the repository, and the header must match
// the id.
std::string Repository::get_pack(const std::string& id) {
    if (!is_plain_name(id) || id.size() < 2) throw Error("pack id '" + id + "' is damaged");
    std::string bytes;
    try {
        bytes = storage_.get_at_most(pack_object_name(id), kMaxPackObjectSize);
    } catch (const ObjectMissing&) {
        throw Error("pack " + id + " is missing from the repository " + storage_.describe());
    }
    check_pack_header(bytes, id);
    return bytes;
}

// The mark of a task is an HMAC-SHA256 of "zvfd task <task>" keyed by the secret file's bytes,
// stored unsealed in tasks/<task>/secret. With `create`, the first run puts it; if put_if_absent
// loses a race, the winner's mark is read and compared like any other. The comparison uses
// CRYPTO_memcmp so its time does not depend on where the marks differ.
void Repository::authorise_task(const std::string& task, const std::string& secret_file, bool create) {
    if (!is_plain_name(task)) throw Error("task id '" + task + "' is not a plain name");
    if (secret_file.empty()) throw Error("the task secret file (-s) is needed for task " + task);
    const std::string secret = read_file(secret_file, "task secret file", kMaxTaskSecretFileSize);
    if (secret.empty()) throw Error("task secret file " + secret_file + " is empty");
    unsigned char mac[32];
    unsigned int n = 0;
    const std::string label = "zvfd task " + task;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(label.data()), label.size(), mac, &n);
    Envelope mine;
    mine.key_id = std::string(16, '\0');
    mine.payload = std::string(reinterpret_cast<char*>(mac), n);
    const std::string object = "tasks/" + task + "/secret";
    std::string stored;
    try {
        stored = storage_.get_at_most(object, kMaxTaskMarkSize);
    } catch (const ObjectMissing&) {
        if (!create) throw Error("task " + task + " has no records in the repository " + storage_.describe());
        if (storage_.put_if_absent(object, write_envelope(kTaskMagic, mine))) return;
        stored = storage_.get_at_most(object, kMaxTaskMarkSize);  // another run of the task came first
    }
    const Envelope theirs = read_envelope(stored, kTaskMagic, "mark of task " + task);
    if (theirs.payload.size() != mine.payload.size() ||
        CRYPTO_memcmp(theirs.payload.data(), mine.payload.data(), mine.payload.size()) != 0)
        throw Error("the task secret does not authorise task " + task);
}

// Encodes the whole record as the first layout and stores it through the overload that takes plain
// bytes.
bool Repository::put_record(const std::string& task, const std::string& name, const Record& record) {
    return put_record(task, name, record, encode_record(record));
}

// The task's mark and every pack the record names go to storage_.keep in one list.
void Repository::keep_for_record(const std::string& task, const std::vector<std::string>& packs) {
    // Objects the record reuses stay locked as long as the record itself.
    std::vector<std::string> needed = {"tasks/" + task + "/secret"};
    for (const auto& id : packs) needed.push_back(pack_object_name(id));
    storage_.keep(needed);
}

// Without a sealer the payload is the plain bytes and `sealed` is false. With one, a fresh salt is
// drawn; if the cipher derives an object key the payload is salt followed by the bytes sealed
// under that key and own_key is set, otherwise it is sealed under the main key with no salt, since
// `at` is then 0. The payload is sized as at + plain size + overhead before sealing into it.
std::string Repository::seal_envelope(const char (&magic)[9], std::uint32_t layout, const std::string& plain) const {
    Envelope env;
    env.version = layout;
    env.key_id = keys_.id;
    env.sealed = sealer_ != nullptr;
    if (!sealer_) {
        env.payload = plain;
        return write_envelope(magic, env);
    }
    // Under a key of the object's own where the cipher derives them (cipher.h), its
    // salt ahead of what it sealed.
    const std::string salt = new_object_salt();
    const std::shared_ptr<const Sealer> own = sealer_->for_object(salt);
    env.own_key = own != nullptr;
    const std::size_t at = own ? salt.size() : 0;
    env.payload.resize(at + plain.size() + sealer_->overhead());
    salt.copy(env.payload.data(), at);
    (own ? own.get() : sealer_.get())->seal_into(plain.data(), plain.size(), env.payload.data() + at);
    return write_envelope(magic, env);
}

// Key id and sealed-ness must both match this repository, and the message says which side is
// encrypted. An own-key payload begins with kObjectSaltSize bytes of salt that derive its key, and
// every authentication failure is reported as damage.
std::string Repository::open_envelope(const Envelope& env, const std::string& what) const {
    if (env.key_id != keys_.id || env.sealed != (sealer_ != nullptr)) {
        if (env.sealed) throw Error(what + " is encrypted with another key or cipher: give its -C and -k");
        throw Error(what + " is not encrypted: give no key");
    }
    if (!sealer_) return env.payload;
    try {
        if (!env.own_key) return sealer_->open(env.payload);
        if (env.payload.size() < kObjectSaltSize) throw AuthError("no salt");
        const std::shared_ptr<const Sealer> own = sealer_->for_object(env.payload.substr(0, kObjectSaltSize));
        if (!own) throw AuthError("the cipher derives no keys of objects");
        return own->open(std::string_view(env.payload).substr(kObjectSaltSize));
    } catch (const AuthError&) {
        throw Error(what + " fails its authentication: it is damaged");
    }
}

// False when the object exists already, since put_if_absent never replaces it; the packs are kept
// before the put.
bool Repository::put_record(const std::string& task, const std::string& name, const Record& record,
                            const std::string& plain, unsigned version) {
    if (!is_plain_name(name)) throw Error("record name '" + name + "' is not a plain name");
    keep_for_record(task, record.packs);
    return storage_.put_if_absent(record_object(task, name, version), seal_envelope(kRecordMagic, 1, plain));
}

// The same as put_record but with envelope layout 2, holding a second-layout head.
bool Repository::put_record_head(const std::string& task, const std::string& name, const std::string& head,
                                 const std::vector<std::string>& packs, unsigned version) {
    if (!is_plain_name(name)) throw Error("record name '" + name + "' is not a plain name");
    keep_for_record(task, packs);
    return storage_.put_if_absent(record_object(task, name, version), seal_envelope(kRecordMagic, 2, head));
}

// Parts are never replaced: an existing object under the part's name throws instead of returning
// false.
void Repository::put_record_part(const std::string& task, const std::string& object, const std::string& plain) {
    if (!storage_.put_if_absent(object, seal_envelope(kRecordPartMagic, 1, plain)))
        throw Error("a part of a record of task " + task + " exists already as " + object);
}

// The callback opens the part and checks its length and SHA-256 against what the head names, so a
// part stored under the right name with other bytes fails here.
std::string Repository::get_record_part(const std::string& task, const std::string& run, std::uint32_t n,
                                        std::uint64_t length, const std::string& sum, const std::string& what) {
    const std::string object = record_part_object(task, run, n);
    const std::string part_what = what + ", part " + std::to_string(n);
    std::string plain;
    try {
        read_accepted(
            storage_, object,
            [&](std::string& bytes) {
                plain = open_envelope(read_envelope(bytes, kRecordPartMagic, part_what), part_what);
                check_record_part(plain, n, length, sum, what);
            },
            kMaxRecordPartObjectSize);
    } catch (const ObjectMissing&) {
        throw Error(part_what + " is missing from the repository " + storage_.describe());
    }
    return plain;
}

// Fetches all `count` parts in parallel and assembles them, holding every part in memory at once.
// `run` is copied into the lambda because a structured binding cannot be captured by name before
// C++20.
Record Repository::assemble(const std::string& task, const std::string& head, const std::string& what) {
    const auto [run, count] = record_parts_of(head, what);
    const auto sums = record_part_sums(head, what);
    std::vector<std::string> parts(count);
    for_each_at_once(count, storage_.parallel_requests(), [&, run = run](std::size_t n) {
        parts[n] = get_record_part(task, run, static_cast<std::uint32_t>(n), sums[n].first, sums[n].second, what);
    });
    return assemble_record(head, std::vector<std::string_view>(parts.begin(), parts.end()), what);
}

// For layout 2 only the head's props are decoded first, so a head claiming another task, name or
// version fails before any part is fetched. The archive record of kArchiveTask is exempt from the
// name check only.
Record Repository::get_record(const std::string& task, const std::string& name, unsigned version) {
    const std::string what = record_what(task, name, version);
    const bool archive = task == kArchiveTask && name == kArchiveRecord;
    Record record;
    read_record(task, name, version, [&](const std::string& plain, std::uint32_t layout) {
        // Which record it says it is, before its parts are fetched by the name it gives.
        if (layout == 1) {
            record = decode_record(plain, what);
        } else {
            record = Record{};
            record.props = record_head_props(plain, what);
        }
        const std::string says_task = record.prop("task"), says_name = record.prop("archive_name");
        if (says_task != task || (!archive && says_name != name) || record_version(record) != version)
            throw Error(what + " is damaged: it says it is " +
                        record_what(says_task, says_name, record_version(record)));
        if (layout != 1) record = assemble(task, plain, what);
    });
    return record;
}

// Returns a reader instead of a whole Record. Its part fetcher copies task, run and what but
// captures `this`, so the reader must not outlive this Repository. Four parts are asked for at
// once on remote storage, one otherwise.
std::unique_ptr<RecordReader> Repository::open_record(const std::string& task, const std::string& name,
                                                      unsigned version) {
    const std::string what = record_what(task, name, version);
    const bool archive = task == kArchiveTask && name == kArchiveRecord;
    std::unique_ptr<RecordReader> reader;
    read_record(task, name, version, [&](std::string& plain, std::uint32_t layout) {
        // Which record it says it is, before its parts are fetched by the name it gives.
        std::map<std::string, std::string> props;
        if (layout == 1) {
            reader = read_whole_record(std::move(plain), what);
        } else {
            const std::string run = record_parts_of(plain, what).first;
            // Where each part is a round trip, a few are asked for at once.
            const unsigned ahead = storage_.remote() ? kRecordPartsAhead : 1;
            reader = read_streamed_record(
                plain,
                [this, task, run, what](std::uint32_t n, std::uint64_t length, const std::string& sum) {
                    return get_record_part(task, run, n, length, sum, what);
                },
                ahead, what);
        }
        const Record& head = reader->head();
        const std::string says_task = head.prop("task"), says_name = head.prop("archive_name");
        if (says_task != task || (!archive && says_name != name) || record_version(head) != version)
            throw Error(what + " is damaged: it says it is " + record_what(says_task, says_name, record_version(head)));
    });
    return reader;
}

// The run id of a second-layout record, empty for a first-layout one. `run` is cleared at the
// start of each call of the callback so nothing from an earlier call remains.
std::string Repository::record_run(const std::string& task, const std::string& name) {
    const std::string what = record_what(task, name, 0);
    std::string run;
    read_record(task, name, 0, [&](const std::string& plain, std::uint32_t layout) {
        run.clear();
        if (layout == 1) return;
        // Only a head that says it is this record names this record's run.
        auto props = record_head_props(plain, what);
        if (props["task"] != task || props["archive_name"] != name) throw Error(what + " is damaged");
        run = record_parts_of(plain, what).first;
    });
    return run;
}

// The stored record's plain bytes must equal `payload` byte for byte, whatever the layout.
void Repository::confirm_record(const std::string& task, const std::string& name, unsigned version,
                                const std::string& payload) {
    const std::string what = record_what(task, name, version);
    read_record(task, name, version, [&](const std::string& plain, std::uint32_t) {
        if (plain != payload)
            throw Error(what + " in the repository " + storage_.describe() +
                        " is not the record its metadata file describes: it was replaced or damaged");
    });
}

// Reads first within the head cap. On ObjectTooLarge it fetches just the envelope head, and only
// when that is the record magic followed by version 1 (a little-endian u32) does it read again
// within the whole-record cap, where any other version is reported too large. The fetched bytes
// are released before opening so they are not held alongside the plain bytes, and a missing object
// gets a message for an addition or a record.
void Repository::read_record(const std::string& task, const std::string& name, unsigned version,
                             const std::function<void(std::string&, std::uint32_t)>& accept) {
    if (!is_plain_name(name)) throw Error("record name '" + name + "' is not a plain name");
    const std::string what = record_what(task, name, version);
    const std::string object = record_object(task, name, version);
    auto read = [&](std::uint64_t limit, bool whole) {
        read_accepted(
            storage_, object,
            [&](std::string& bytes) {
                // The second layout is a head whose parts are objects of their own.
                const Envelope env = read_envelope(bytes, kRecordMagic, what, 2);
                if (whole && env.version != 1) throw too_large(storage_, object, bytes.size(), kMaxRecordObjectSize);
                std::string().swap(bytes);
                std::string plain = open_envelope(env, what);
                accept(plain, env.version);
            },
            limit);
    };
    try {
        try {
            read(kMaxRecordObjectSize, false);
        } catch (const ObjectTooLarge&) {
            // A whole record of the first layout (an addition's) may be larger than any
            // head: it is read again within its own cap, and only as that layout.
            const std::string head = storage_.get_range(object, 0, kEnvelopeHead);
            if (head.size() < 12 || head.compare(0, 8, kRecordMagic, 8) != 0 || head.compare(8, 4, "\x01\0\0\0", 4) != 0)
                throw;
            read(kMaxWholeRecordObjectSize, true);
        }
    } catch (const ObjectMissing&) {
        if (version) throw Error(what + " is missing from the repository " + storage_.describe());
        throw Error("task " + task + " has no record " + name + " in the repository " + storage_.describe());
    }
}

// Names relative to the records prefix, in the storage's listing order.
std::vector<std::string> Repository::list_records(const std::string& task) {
    std::vector<std::string> names;
    const std::string prefix = "tasks/" + task + "/records/";
    for (const auto& n : storage_.list(prefix)) names.push_back(n.substr(prefix.size()));
    return names;
}

// The highest valid version among the record's additions; entries that are not valid numbers count
// as 0, and no additions give 0.
unsigned Repository::latest_version(const std::string& task, const std::string& name) {
    if (!is_plain_name(name)) throw Error("record name '" + name + "' is not a plain name");
    const std::string prefix = "tasks/" + task + "/additions/" + name + "/";
    unsigned latest = 0;
    for (const auto& n : storage_.list(prefix)) latest = std::max(latest, version_of(n.substr(prefix.size())));
    return latest;
}

// Each entry is "<name>/<version>"; those without a slash or with an invalid version are skipped,
// and the rest are sorted by name and then version.
std::vector<std::pair<std::string, unsigned>> Repository::list_additions(const std::string& task) {
    std::vector<std::pair<std::string, unsigned>> additions;
    const std::string prefix = "tasks/" + task + "/additions/";
    for (const auto& n : storage_.list(prefix)) {
        const std::string rest = n.substr(prefix.size());
        const auto slash = rest.find('/');
        const unsigned version = slash == std::string::npos ? 0 : version_of(rest.substr(slash + 1));
        if (version) additions.emplace_back(rest.substr(0, slash), version);
    }
    std::sort(additions.begin(), additions.end());
    return additions;
}

// substr(6) drops "tasks/". The rest from the first slash must equal "/records/<name>" exactly, so
// "tasks/t1/records/n" gives t1 while additions and longer names do not match.
std::vector<std::string> Repository::tasks_with_record(const std::string& name) {
    std::vector<std::string> tasks;
    const std::string tail = "/records/" + name;
    for (const auto& object : storage_.list("tasks/")) {
        const std::string rest = object.substr(6);
        const auto slash = rest.find('/');
        if (slash != std::string::npos && rest.compare(slash, std::string::npos, tail) == 0)
            tasks.push_back(rest.substr(0, slash));
    }
    return tasks;
}

}  // namespace zvfd

namespace zvfd {

// Checks only the record object itself (version 0), not its additions.
bool Repository::has_record(const std::string& task, const std::string& name) {
    return storage_.exists(record_object(task, name));
}

namespace {
// Marks a damaged pack that has no stored finding text.
constexpr std::uint32_t kNoFinding = UINT32_MAX;
}  // namespace

// An id that does not convert to pack id bytes is never contained; ids_ is sorted by settle in
// damaged_packs, which the binary search needs.
bool DamagedPacks::contains(const std::string& id) const {
    PackId bytes;
    return pack_id_bytes(id, bytes) && std::binary_search(ids_.begin(), ids_.end(), bytes);
}

// Each finding is stored as one length byte followed by its text, and at_ points to the length
// byte, so a finding "bad" at 10 has 3 at [10] and its text at 11 to 13. at_ is empty when the
// packs were gathered without findings, and then this always gives "".
std::string DamagedPacks::finding(const std::string& id) const {
    PackId bytes;
    if (!pack_id_bytes(id, bytes) || at_.empty()) return {};
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), bytes);
    if (it == ids_.end() || *it != bytes) return {};
    const std::uint32_t at = at_[static_cast<std::size_t>(it - ids_.begin())];
    if (at == kNoFinding) return {};
    return findings_.substr(at + 1, static_cast<unsigned char>(findings_[at]));
}

// The first unreadable list with its reason, plus a count of the rest: three entries give "obj:
// reason (and 2 more lists)".
std::string DamagedPacks::unreadable_text() const {
    if (unreadable.empty()) return {};
    std::string text = unreadable.front().first + ": " + unreadable.front().second;
    if (unreadable.size() > 1) text += " (and " + std::to_string(unreadable.size() - 1) + " more lists)";
    return text;
}

// A list's entries join `packs` only after the whole list parsed; otherwise the list goes to
// `unreadable` with its error. Entries naming no valid pack id are skipped, a list gone between
// listing and reading is ignored, and storage errors stop the gathering. Findings are kept only up
// to kMaxDamagedFindings bytes in all, each cut to kMaxDamagedFinding.
DamagedPacks Repository::damaged_packs(bool findings, std::size_t most) {
    DamagedPacks damaged;
    // Each pack with where what was found in it lies; put in order and each once again
    // whenever it has doubled since, so that the lists' repetitions take no more than
    // twice what `most` packs do.
    std::vector<std::pair<PackId, std::uint32_t>> packs;
    std::size_t settled = 0;
    // The stable sort followed by unique keeps each id's first entry, so the finding from the
    // earliest list read wins.
    auto settle = [&] {
        std::stable_sort(packs.begin(), packs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        packs.erase(std::unique(packs.begin(), packs.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                    packs.end());
        settled = packs.size();
    };
    for (const std::string& object : storage_.list("damaged/")) {
        const std::string what = "list of damaged packs " + object;
        try {
            const std::string bytes = storage_.get_at_most(object, kMaxDamagedListSize);
            const Envelope env = read_envelope(bytes, kDamagedMagic, what);
            ByteReader r(env.payload, what);
            std::vector<std::pair<PackId, std::uint32_t>> listed;
            for (std::uint32_t n = r.u32(); n > 0; --n) {
                const std::string_view id = r.view(r.u32());
                std::string_view found = r.view(r.u32());
                PackId bytes_of_id;
                if (!pack_id_bytes(id, bytes_of_id)) continue;  // names no pack a backup could take
                std::uint32_t at = kNoFinding;
                if (findings && damaged.findings_.size() < kMaxDamagedFindings) {
                    found = found.substr(0, kMaxDamagedFinding);
                    at = static_cast<std::uint32_t>(damaged.findings_.size());
                    damaged.findings_ += static_cast<char>(found.size());
                    damaged.findings_.append(found);
                }
                listed.emplace_back(bytes_of_id, at);
            }
            if (!r.done()) r.damaged();
            packs.insert(packs.end(), listed.begin(), listed.end());
        } catch (const ObjectMissing&) {
        } catch (const StorageError&) {
            throw;
        } catch (const Error& e) {
            damaged.unreadable.emplace_back(object, e.what());
        }
        // With most = 1000, a list bringing the count to 1001 settles it; if 900 remain, the next
        // settle waits until 1800. If a settle still leaves more than `most`, that is recorded as
        // unreadable and no further lists are read.
        if (packs.size() > most && packs.size() >= 2 * settled) {
            settle();
            if (packs.size() > most) {
                damaged.unreadable.emplace_back("damaged/", "the lists of damaged packs name more than " +
                                                                std::to_string(most) + " packs together");
                break;
            }
        }
    }
    settle();
    damaged.ids_.reserve(packs.size());
    for (const auto& [id, at] : packs) damaged.ids_.push_back(id);
    // ids_ and at_ run in parallel, and at_ is filled only when findings were asked for.
    if (findings) {
        damaged.at_.reserve(packs.size());
        for (const auto& [id, at] : packs) damaged.at_.push_back(at);
    }
    return damaged;
}

// Writes the packs (id to finding) as lists named by the UTC time to the second plus twelve
// characters of a new pack id, in unsealed envelopes. Each list stops taking entries once its body
// reaches half of kMaxDamagedListSize, the cap damaged_packs reads with, and entries whose id is
// not a pack id are skipped.
void Repository::record_damaged(const std::map<std::string, std::string>& packs) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", std::gmtime(&now));
    // Lists that readers take whole, each within their cap.
    for (auto it = packs.begin(); it != packs.end();) {
        ByteWriter w;
        std::uint32_t count = 0;
        for (; it != packs.end() && w.bytes().size() < kMaxDamagedListSize / 2; ++it) {
            if (!is_pack_id(it->first)) continue;
            w.fields(it->first, it->second.substr(0, kMaxDamagedFinding));
            ++count;
        }
        // Reached when the remaining entries hold no pack id, so no empty list is written.
        if (count == 0) break;
        ByteWriter list;
        list.u32(count);
        list.raw(w.bytes());
        Envelope env;
        env.key_id = std::string(16, '\0');
        env.payload = std::move(list.bytes());
        // The random part keeps two checks in the same second apart.
        const std::string name = std::string("damaged/") + stamp + "-" + new_pack_id().substr(0, 12);
        storage_.put_if_absent(name, write_envelope(kDamagedMagic, env));
    }
}

}  // namespace zvfd
