// A restore returns the record asked for, a media server without a line of its own is
// named, and records sealed before blocks got their pack's own key keep restoring,
// their blocks known.
#include "archiver_host.h"
#include "support/hold.h"
#include "support/libvirt_env.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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
};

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

    const std::string same = (work() / "same.list").string();
    write_file(same, "ZVFD file list:\n" + (work() / "random").string() + " : random\n" + (work() / "text").string() +
                         " : text\n");
    const auto packs = zv_test::objects_below(repository(), "packs");
    ASSERT_EQ(zvfd(backup_args(same, "same", crypt)).status, 0);
    EXPECT_EQ(zv_test::objects_below(repository(), "packs"), packs) << "known blocks were stored again";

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
