// What the archiver reads and what it puts in place: no input stalls a run (a FIFO or
// a device where a file belongs is refused at once), an output that is no regular file
// is never replaced, a restore returns the record asked for, a media server without a
// line of its own is named, openssl ends with the archiver, and records sealed under
// the key file's key alone keep restoring.
#include "archiver_host.h"
#include "support/hold.h"
#include "support/libvirt_env.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

using zv_test::read_file;
using zv_test::RunResult;
using zv_test::write_file;

// Far longer than any of these small runs takes on a loaded machine; a run waiting
// for the writer of a FIFO would never end by itself.
constexpr int kRunSeconds = 180;

constexpr char kTask[] = " -T 42 -s /opt/zelvor/var/tasks//task_secret_42";

class ArchiverInputs : public zv_test::ArchiverHost {
protected:
    // The archiver as the shell's own process (exec): one that outlives its deadline is
    // killed, not left behind.
    RunResult zvfd(const std::string& args) const {
        zv_test::RunOptions options;
        options.timeout_seconds = kRunSeconds;
        return box_.shell("cd / && exec /opt/zelvor/bin/zvfd " + args + " 2>&1", options);
    }
    std::string backup_args(const std::string& list, const std::string& name, const std::string& extra = "") const {
        return "-a sha2 -2 -b 16384 -c " + list + " -z None -M media1 -N " + name + kTask + " -m " + meta(name) + extra;
    }
    std::string restore_args(const std::string& record, const std::string& dir, const std::string& extra = "") const {
        return "-a sha2 -2 -b 16384 -R " + record + " -M media1" + kTask + " -d " + (work() / dir).string() + extra;
    }
    std::string fifo(const std::string& name) const {
        const fs::path path = work() / "nodes" / name;
        fs::create_directories(path.parent_path());
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        return path.string();
    }
    // The repository's first object below `prefix` whose name holds `part`.
    fs::path object(const std::string& prefix, const std::string& part = "") const {
        for (const auto& name : zv_test::objects_below(repository(), prefix))
            if (name.find(part) != std::string::npos) return repository() / name;
        ADD_FAILURE() << "no object below " << prefix << " holds " << part;
        return {};
    }
    // A backup of the files random and text of work(), into record "same" with the
    // cipher arguments `crypt`, whose blocks the repository holds: it stores no pack.
    void expect_known_blocks(const std::string& crypt) const {
        const std::string same = (work() / "same.list").string();
        write_file(same, "ZVFD file list:\n" + (work() / "random").string() + " : random\n" +
                             (work() / "text").string() + " : text\n");
        const auto packs = zv_test::objects_below(repository(), "packs");
        ASSERT_EQ(zvfd(backup_args(same, "same", crypt)).status, 0);
        EXPECT_EQ(zv_test::objects_below(repository(), "packs"), packs) << "known blocks were stored again";
    }
};

// A FIFO at every input the archiver reads, and a device that never ends: each run
// ends by itself at once, with an error that names what it refused. The objects of
// the directory repository are FIFOs for one run each, in place of the real ones.
TEST_F(ArchiverInputs, FifoAtAnyInputEndsTheRunClearly) {
    ASSERT_EQ(backup(source("base.img", 300000, 1), "base").status, 0);
    const std::string list = list_of("base.img");
    const std::string pack = object("packs").filename().string();
    const std::string entry_list = (work() / "entry.list").string();
    write_file(entry_list, "ZVFD file list:\n" + fifo("entry") + " : vda\n");
    // A character device that reads without end, as /dev/urandom does, made here.
    const fs::path random_node = work() / "nodes" / "random";
    ASSERT_EQ(::mknod(random_node.c_str(), S_IFCHR | 0600, makedev(1, 9)), 0);
    write_file(work() / "signed", "data");
    write_file(work() / "data.sig", "signature");
    const std::string conf = (box_.opt() / "etc" / "zvfd-repositories.conf").string();
    const std::string not_regular = " is not a regular file";
    const std::string no_source = " is neither a regular file nor a block device";

    const struct {
        const char* what;
        fs::path swapped;   // a file that is a FIFO for this run only
        std::string conf;   // the media servers' configuration for this run
        std::string args;
        std::string says;
    } cases[] = {
        {"pack", object("packs"), "", restore_args("base", "r-pack", " -m " + meta("base")), "pack " + pack},
        {"record", repository() / "tasks/42/records/base", "", restore_args("base", "r-record", " -m " + meta("base")),
         "task 42 has no record base"},
        {"record part", object("tasks/42/parts"), "", restore_args("base", "r-part"), "part 0"},
        {"task mark", repository() / "tasks/42/secret", "", backup_args(list, "mark"),
         "object tasks/42/secret in /opt/zelvor/var/repositories/media1" + not_regular},
        {"task secret (-s)", "", "", "-a sha2 -2 -b 16384 -c " + list + " -M media1 -N s -T 42 -s " + fifo("secret") +
         " -m " + meta("s"), "task secret file " + (work() / "nodes/secret").string() + not_regular},
        {"key file (-k)", "", "", backup_args(list, "k", " -C aes-256-gcm -k " + fifo("key")),
         "key file " + (work() / "nodes/key").string() + not_regular},
        {"reference (-S)", "", "", backup_args(list, "ref", " -S " + fifo("reference.meta")),
         "metadata file " + (work() / "nodes/reference.meta").string() + not_regular},
        {"metadata file of a restore (-m)", "", "", restore_args("base", "r-meta", " -m " + fifo("restore.meta")),
         "metadata file " + (work() / "nodes/restore.meta").string() + not_regular},
        {"listing (-l)", "", "", "-l " + fifo("listed.meta") + " -v 1",
         "metadata file " + (work() / "nodes/listed.meta").string() + not_regular},
        {"exclusion file (-X)", "", "", backup_args(list, "x", " -X " + fifo("exclusions")),
         "exclusion file " + (work() / "nodes/exclusions").string() + not_regular},
        {"exclusion file (-X) that reads without end", "", "", backup_args(list, "xr", " -X " + random_node.string()),
         "exclusion file " + random_node.string() + not_regular},
        {"file list (-c)", "", "", backup_args(fifo("list"), "c"), (work() / "nodes/list").string() + no_source},
        {"entry of the file list (-c)", "", "", backup_args(entry_list, "entry"),
         (work() / "nodes/entry").string() + no_source},
        {"addition (--add)", "", "",
         "-a sha2 -2 -b 16384 -U base --add " + fifo("added") + " -M media1" + kTask + " -m " + meta("added"),
         (work() / "nodes/added").string() + no_source},
        {"S3 credentials file", "",
         "s3media = s3 endpoint=http://127.0.0.1:9 bucket=b region=default credentials=" + fifo("media.s3") + "\n",
         "-a sha2 -2 -b 16384 -c " + list + " -z None -M s3media -N s3" + kTask + " -m " + meta("s3"),
         "the S3 credentials file " + (work() / "nodes/media.s3").string() + not_regular},
        {"configuration of the media servers", conf, "", backup_args(list, "conf"),
         "configuration file /opt/zelvor/etc/zvfd-repositories.conf" + not_regular},
        {"public key of a verification", "", "",
         "-n " + (work() / "signed").string() + " -g " + (work() / "data.sig").string() + " --verify --public-key " +
             fifo("public.pem"),
         "public key (--public-key) " + (work() / "nodes/public.pem").string() + not_regular},
        {"signature of a verification", "", "",
         "-n " + (work() / "signed").string() + " -g " + fifo("verified.sig") + " --verify --public-key " +
             (work() / "signed").string(),
         "signature file (-g) " + (work() / "nodes/verified.sig").string() + not_regular},
        {"signing key (--sign)", "", "", backup_args(list, "signed", " -g " + (work() / "new.sig").string() +
                                                                         " --sign " + fifo("secret.pem")),
         "signing key (--sign) " + (work() / "nodes/secret.pem").string() + not_regular},
        {"archive file (-r)", "", "", "-a sha2 -2 -b 16384 -r " + fifo("archive.zvfd") + " -d " + (work() / "r-a").string(),
         "archive " + (work() / "nodes/archive.zvfd").string() + not_regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path aside = c.swapped.string() + ".aside";
        if (!c.swapped.empty()) {
            if (fs::exists(c.swapped)) fs::rename(c.swapped, aside);
            ASSERT_EQ(::mkfifo(c.swapped.c_str(), 0600), 0) << c.swapped;
        }
        if (!c.conf.empty()) write_file(conf, c.conf);
        const RunResult run = zvfd(c.args);
        if (!c.conf.empty()) fs::remove(conf);
        if (!c.swapped.empty()) {
            fs::remove(c.swapped);
            if (fs::exists(aside)) fs::rename(aside, c.swapped);
        }
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    }
    // A FIFO in place of an index segment: segments are found by listing them, and a
    // FIFO is no object, so the backup ends as well, storing its blocks again.
    const fs::path segment = object("segments", "/L0/");
    fs::rename(segment, segment.string() + ".aside");
    ASSERT_EQ(::mkfifo(segment.c_str(), 0600), 0);
    const RunResult again = zvfd(backup_args(list, "again"));
    EXPECT_TRUE(again.status == 0 || again.status == 1) << again.out;
    fs::remove(segment);
    fs::rename(segment.string() + ".aside", segment);
    expect_restores("base", "base.img");
}

// What a run puts in place by rename (the metadata file, an archive, a signature, the
// archive an addition writes anew) is refused before any work when it is a device
// node, a FIFO or a link; the node stays as it was, and so does what a link names.
TEST_F(ArchiverInputs, OutputThatIsNoRegularFileIsRefusedAndLeftAsItWas) {
    ASSERT_EQ(backup(source("base.img", 200000, 2), "base").status, 0);
    const std::string list = list_of("base.img");
    ASSERT_EQ(zvfd("-a sha2 -2 -b 16384 -c " + list + " -z None -n " + (work() / "made.zvfd").string() + " -m " +
                   meta("made"))
                  .status,
              0);
    const fs::path key = work() / "signing.pem";
    const zv_test::CommandResult made =
        zv_test::run_program({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                              key.string()});
    ASSERT_TRUE(made.ok()) << made.describe();
    const fs::path target = work() / "target";
    write_file(target, "not the archiver's");

    const struct {
        const char* what;
        // The output at `node`, in a run whose other names (record, metadata) end in `tag`.
        std::function<std::string(const std::string& node, const std::string& tag)> args;
        std::string says;
    } outputs[] = {
        {"metadata file of a backup (-m)",
         [&](const std::string& node, const std::string& tag) {
             return "-a sha2 -2 -b 16384 -c " + list + " -z None -M media1 -N m" + tag + kTask + " -m " + node;
         },
         "metadata file (-m) "},
        {"archive of a backup (-n)",
         [&](const std::string& node, const std::string& tag) {
             return "-a sha2 -2 -b 16384 -c " + list + " -z None -n " + node + " -m " + meta("n" + tag);
         },
         " already exists; it is not overwritten"},
        {"signature (-g)",
         [&](const std::string& node, const std::string& tag) {
             return "-a sha2 -2 -b 16384 -c " + list + " -z None -M media1 -N g" + tag + kTask + " -m " +
                    meta("g" + tag) + " -g " + node + " --sign " + key.string();
         },
         "signature file (-g) "},
        {"metadata file of an addition (-m)",
         [&](const std::string& node, const std::string&) {
             return "-a sha2 -2 -b 16384 -U base --add " + list_of("base.img") + " -M media1" + kTask + " -m " + node;
         },
         "metadata file (-m) "},
        {"archive an addition writes anew (-u)",
         [&](const std::string& node, const std::string& tag) {
             return "-a sha2 -2 -b 16384 -u " + node + " --add " + list + " -m " + meta("u" + tag);
         },
         "archive (-u) "},
    };
    const fs::path nodes = work() / "outputs";
    fs::create_directories(nodes);
    int n = 0;
    for (const auto& output : outputs) {
        const struct {
            const char* kind;
            std::function<int(const fs::path&)> make;
        } kinds[] = {
            {"character device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)); }},
            {"FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600); }},
            {"link", [&](const fs::path& p) { return ::symlink(target.c_str(), p.c_str()); }},
        };
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(output.what) + " is a " + kind.kind);
            const std::string tag = std::to_string(n++);
            const fs::path node = nodes / ("node-" + tag);
            ASSERT_EQ(kind.make(node), 0) << node;
            struct stat before {};
            ASSERT_EQ(::lstat(node.c_str(), &before), 0);
            const auto packs = zv_test::objects_below(repository(), "packs");
            const RunResult run = zvfd(output.args(node.string(), tag));
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_NE(run.out.find(output.says), std::string::npos) << run.out;
            struct stat after {};
            ASSERT_EQ(::lstat(node.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_rdev, before.st_rdev);
            EXPECT_FALSE(fs::exists(node.string() + ".part"));
            EXPECT_EQ(zv_test::objects_below(repository(), "packs"), packs) << "work was done before the refusal";
            EXPECT_EQ(zv_test::objects_below(repository(), "tasks/42/records"),
                      std::vector<std::string>{"tasks/42/records/base"});
            EXPECT_TRUE(zv_test::objects_below(repository(), "tasks/42/additions").empty());
            EXPECT_EQ(read_file(target), "not the archiver's");
        }
    }
}

// A node put in an output's place while the run works is not replaced either: the
// backup stores no record, the restore puts none of its files there. Each run is
// held by its test aid while the node is made.
TEST_F(ArchiverInputs, OutputPlantedWhileTheRunWorksIsNotReplaced) {
    box_.install_zvfd(zv_test::ZvfdBuild::WithTestAids);
    const std::string list = source("planted.img", 300000, 7);
    ASSERT_EQ(backup(list, "base").status, 0);
    const struct {
        const char* what;
        std::string args;
        fs::path node;
        std::string says;
        std::string record;  // stored by the run when it is not refused
    } cases[] = {
        {"metadata file of a backup", backup_args(list, "planted"), meta("planted"),
         "metadata file (-m) " + meta("planted") + " exists and is not a regular file", "planted"},
        {"file of a restore", restore_args("base", "r-planted", " -m " + meta("base")), work() / "r-planted" / "vda",
         (work() / "r-planted" / "vda").string() + " is not a regular file; a restore does not replace it", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const zv_test::Hold hold(work() / ("hold-" + std::to_string(n++)));
        zv_test::RunOptions options;
        options.env["ZVFD_TEST_AID"] = hold.aid();
        options.timeout_seconds = kRunSeconds;
        zv_test::Sandbox::Background run =
            box_.start_shell("cd / && exec /opt/zelvor/bin/zvfd " + c.args + " 2>&1", options);
        ASSERT_TRUE(hold.wait_held()) << run.current_output();
        ASSERT_EQ(::mkfifo(c.node.c_str(), 0600), 0) << c.node;
        hold.release();
        const RunResult result = run.wait();
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
        struct stat st {};
        ASSERT_EQ(::lstat(c.node.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        if (!c.record.empty()) {
            EXPECT_FALSE(fs::exists(repository() / "tasks/42/records" / c.record));
        }
    }
}

// With its metadata file, a restore takes the record that file describes; when -R asks
// for another one, it refuses and names both, and writes nothing.
TEST_F(ArchiverInputs, RestoreRefusesTheMetadataFileOfAnotherRecord) {
    const std::string full = source("vm.img", 300000, 3);
    ASSERT_EQ(backup(full, "vm1_full_1").status, 0);
    write_file(work() / "vm.img", zv_test::random_bytes(300000, 4));
    ASSERT_EQ(backup(full, "vm1_diff_3", " -S " + meta("vm1_full_1")).status, 0);

    const RunResult refused = zvfd(restore_args("vm1_full_1", "r-full", " -m " + meta("vm1_diff_3")));
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("record vm1_full_1 (-R) was asked for, but the metadata file " + meta("vm1_diff_3") +
                               " (-m) describes record vm1_diff_3 of task 42"),
              std::string::npos)
        << refused.out;
    EXPECT_FALSE(fs::exists(work() / "r-full" / "vda"));

    const RunResult taken = zvfd(restore_args("vm1_diff_3", "r-diff", " -m " + meta("vm1_diff_3")));
    ASSERT_EQ(taken.status, 0) << taken.out;
    EXPECT_TRUE(read_file(work() / "r-diff" / "vda") == read_file(work() / "vm.img"));
}

// A media server that the configuration file does not list is a directory: each run
// says which one, once a line names it none does.
TEST_F(ArchiverInputs, MediaServerWithoutALineIsNamedInAnInfoLine) {
    const std::string list = source("info.img", 100000, 5);
    const std::string info =
        "zvfd: info: media server media1 has no line in /opt/zelvor/etc/zvfd-repositories.conf: it stands for the "
        "local directory /opt/zelvor/var/repositories/media1\n";
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        if (listed)
            write_file(box_.opt() / "etc" / "zvfd-repositories.conf",
                       "media1 = /opt/zelvor/var/repositories/media1\n");
        const std::string name = listed ? "listed" : "unlisted";
        for (const std::string& args :
             {backup_args(list, name), restore_args(name, "r-" + name, " -m " + meta(name)),
              std::string("--check -M media1") + kTask}) {
            const RunResult run = zvfd(args);
            EXPECT_EQ(run.status, 0) << args << "\n" << run.out;
            EXPECT_EQ(run.out.find(info) != std::string::npos, !listed) << args << "\n" << run.out;
            EXPECT_EQ(run.out.find("zvfd: info:"), listed ? std::string::npos : run.out.find(info)) << run.out;
        }
    }
}

// A verification's openssl ends with the archiver, whatever ends it: here a kill -9
// while a stand-in openssl waits.
TEST_F(ArchiverInputs, KilledVerificationLeavesNoOpenssl) {
    const zv_test::Hold hold(work() / "openssl");
    const fs::path pid_file = work() / "openssl.pid";
    box_.fake_program("/usr/bin/openssl", "#!/bin/sh\necho $$ > " + pid_file.string() + "\n" + hold.shell());
    write_file(work() / "signed", "data");
    write_file(work() / "data.sig", "signature");
    write_file(work() / "public.pem", "key");
    zv_test::Sandbox::Background run = box_.start_shell(
        "exec /opt/zelvor/bin/zvfd -n " + (work() / "signed").string() + " -g " + (work() / "data.sig").string() +
        " --verify --public-key " + (work() / "public.pem").string() + " 2>&1");
    ASSERT_TRUE(hold.wait_held()) << run.current_output();
    const std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    const fs::path proc = fs::path("/proc") / pid.substr(0, pid.find('\n'));
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait().status, 128 + SIGKILL);
    // Gone, or a zombie that its new parent has yet to reap.
    EXPECT_TRUE(zv_test::wait_for([&] {
        const std::string stat = read_file(proc / "stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    }));
}

// Records written before blocks got their pack's own key (a repository this archiver
// wrote then, sealed with AES-256-GCM under the key file's key alone) restore byte
// exactly; their blocks stay known, so a new backup of the same data stores none, and
// a record that mixes them with blocks under pack keys restores too.
TEST_F(ArchiverInputs, RecordsSealedUnderTheKeyFileAloneStillRestore) {
    const fs::path fixture = fs::path(ZV_SOURCE_DIR) / "tests" / "zvfd" / "program" / "file_key_format";
    install_repository(fixture / "media1");
    fs::copy_file(fixture / "sealed.meta", meta("sealed"));
    for (const char* file : {"random", "text", "key"}) fs::copy_file(fixture / file, work() / file);
    const std::string crypt = " -C aes-256-gcm -k " + (work() / "key").string();
    for (const std::string& by : {" -m " + meta("sealed"), std::string()}) {
        SCOPED_TRACE(by.empty() ? "by its name" : "by its metadata file");
        const std::string dir = by.empty() ? "r-name" : "r-meta";
        const RunResult run = zvfd(restore_args("sealed", dir, by + crypt));
        ASSERT_EQ(run.status, 0) << run.out;
        for (const char* file : {"random", "text"})
            EXPECT_TRUE(read_file(work() / dir / file) == read_file(work() / file)) << file;
    }

    const auto packs = zv_test::objects_below(repository(), "packs");
    expect_known_blocks(crypt);

    write_file(work() / "new", zv_test::random_bytes(50000, 6));
    const std::string mixed = (work() / "mixed.list").string();
    write_file(mixed, "ZVFD file list:\n" + (work() / "random").string() + " : random\n" + (work() / "new").string() +
                          " : new\n");
    ASSERT_EQ(zvfd(backup_args(mixed, "mixed", crypt)).status, 0);
    EXPECT_GT(zv_test::objects_below(repository(), "packs").size(), packs.size());
    const RunResult run = zvfd(restore_args("mixed", "r-mixed", " -m " + meta("mixed") + crypt));
    ASSERT_EQ(run.status, 0) << run.out;
    for (const char* file : {"random", "new"})
        EXPECT_TRUE(read_file(work() / "r-mixed" / file) == read_file(work() / file)) << file;
}

}  // namespace

namespace {

// The files below `dir`, each with the bytes of the file of `work` it came from.
void expect_files(const fs::path& dir, const fs::path& work, std::vector<std::string> names) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (fs::is_regular_file(e.path())) found.push_back(fs::relative(e.path(), dir).string());
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(found, names) << dir;
    for (const std::string& name : names) EXPECT_TRUE(read_file(dir / name) == read_file(work / name)) << name;
}

// The byte that says how an envelope's payload is sealed (0 not, 1 under the key
// file's key, 2 under the object's own), and an index segment's version.
int envelope_sealing(const fs::path& object) { return static_cast<unsigned char>(read_file(object).at(28)); }
int segment_version(const fs::path& object) { return static_cast<unsigned char>(read_file(object).at(8)); }

// Everything an archiver wrote before every object had a key of its own (records,
// their parts and additions, index segments and archive files, sealed with
// AES-256-GCM under the key file's key; blocks under their packs' keys) still
// restores; a new backup finds its blocks through those segments, and a version added
// to such a record seals its objects under keys of their own beside them.
TEST_F(ArchiverInputs, ObjectsSealedUnderTheKeyFilesKeyStillRead) {
    const fs::path fixture = fs::path(ZV_SOURCE_DIR) / "tests" / "zvfd" / "program" / "pack_key_format";
    install_repository(fixture / "media1");
    for (const char* file : {"random", "text", "extra", "key", "sealed.zvfd"})
        fs::copy_file(fixture / file, work() / file);
    for (const char* file : {"sealed", "added", "archive"})
        fs::copy_file(fixture / (std::string(file) + ".meta"), meta(file));
    const std::string crypt = " -C aes-256-gcm -k " + (work() / "key").string();
    const auto old_segments = zv_test::objects_below(repository(), "segments");
    const auto old_parts = zv_test::objects_below(repository(), "tasks/42/parts");
    for (const auto& name : old_segments) {
        if (name.find("/L") != std::string::npos) {
            ASSERT_EQ(segment_version(repository() / name), 1) << name;
        }
    }
    ASSERT_EQ(envelope_sealing(repository() / "tasks/42/records/sealed"), 1);

    const struct {
        const char* what;
        std::string dir, args;
        std::vector<std::string> files;
    } reads[] = {
        {"a record by its name (its latest version)", "r-name", restore_args("sealed", "r-name", crypt),
         {"random", "text", "extra"}},
        {"a record by its metadata file", "r-meta", restore_args("sealed", "r-meta", " -m " + meta("sealed") + crypt),
         {"random", "text"}},
        {"an addition", "r-added", restore_args("sealed", "r-added", " -m " + meta("added") + crypt),
         {"random", "text", "extra"}},
        {"an archive file", "r-archive",
         "-a sha2 -2 -b 16384 -r " + (work() / "sealed.zvfd").string() + " -d " + (work() / "r-archive").string() +
             crypt,
         {"text"}},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.what);
        const RunResult run = zvfd(read.args);
        ASSERT_EQ(run.status, 0) << run.out;
        expect_files(work() / read.dir, work(), read.files);
    }

    expect_known_blocks(crypt);

    write_file(work() / "new", zv_test::random_bytes(30000, 7));
    const std::string added = (work() / "added.list").string();
    write_file(added, "ZVFD file list:\n" + (work() / "new").string() + " : new\n");
    const RunResult add = zvfd("-a sha2 -2 -b 16384 -U sealed --add " + added + " -M media1" + kTask + " -m " +
                               meta("sealed") + crypt);
    ASSERT_EQ(add.status, 0) << add.out;
    const RunResult run = zvfd(restore_args("sealed", "r-new", " -m " + meta("sealed") + crypt));
    ASSERT_EQ(run.status, 0) << run.out;
    expect_files(work() / "r-new", work(), {"random", "text", "extra", "new"});

    // What this archiver wrote is sealed under keys of its own.
    for (const auto& name : zv_test::objects_below(repository(), "segments")) {
        if (name.find("/L") != std::string::npos &&
            std::find(old_segments.begin(), old_segments.end(), name) == old_segments.end()) {
            EXPECT_EQ(segment_version(repository() / name), 2) << name;
        }
    }
    for (const char* record : {"tasks/42/records/same", "tasks/42/additions/sealed/2"})
        EXPECT_EQ(envelope_sealing(repository() / record), 2) << record;
    const auto parts = zv_test::objects_below(repository(), "tasks/42/parts");
    EXPECT_GT(parts.size(), old_parts.size());
    for (const auto& name : parts)
        EXPECT_EQ(envelope_sealing(repository() / name),
                  std::find(old_parts.begin(), old_parts.end(), name) == old_parts.end() ? 2 : 1)
            << name;
}

}  // namespace
