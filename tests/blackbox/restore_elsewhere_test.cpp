// A record restored through the module's restore command line on a host that did not
// make it: the backup's host is gone, the other host's /opt/zelvor holds only the
// media server's line and the key file, and the restore runs as a task of its own.
// Without "last" the restore only unpacks, so no libvirt domain is needed. The record
// restored is the one asked for, and an input that is no regular file fails the run.
#include "support/module_sandbox.h"
#include "support/scratch_dir.h"

#include "common/zv_shell.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace zv_test;

namespace {

const char* const kKey = "/opt/zelvor/keys/zvfd.key";

// Random bytes at the start and the end of a 16 MiB image, a hole between.
void write_image(const fs::path& path) {
    std::mt19937 gen(29);
    std::string data(1 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    std::string image = data;
    image.resize((16 << 20) - data.size(), '\0');
    image += data;
    write_file(path, image);
}

TEST(RestoreElsewhere, ModuleOfAnotherHostAndTaskUnpacksTheRecordByteExactly) {
    ZV_REQUIRE_NAMESPACES();
    // The host that made the backup, with the archiver as the module runs it.
    Sandbox first;
    first.install_zvfd();
    write_file(first.opt() / "var/tasks/task_secret_41", "secret of the backup task\n");
    write_file(first.opt() / "keys/zvfd.key", "key file of the site");
    const fs::path src = first.root() / "src";
    write_image(src / "vda.img");
    write_file(src / "target_list", "vda " + (src / "vda.img").string() + "\n");
    write_file(src / "vm1.xml", "<domain><name>vm1</name></domain>\n");
    write_file(first.root() / "zvfd.list", "ZVFD file list:\n" + (src / "target_list").string() +
                                               " : target_list\n" + (src / "vm1.xml").string() + " : vm1.xml\n" +
                                               (src / "vda.img").string() + " : vda\n");
    const fs::path snap_dir = first.root() / "op" / "vm1_full_1.snap_dir";
    fs::create_directories(snap_dir);
    const RunResult backup = first.shell(zv_utils_common::shell_command(
        "/opt/zelvor/bin/zvfd",
        {"-a", "sha2", "-2", "-b", "16384", "-c", (first.root() / "zvfd.list").string(), "-M", "media-1", "-N",
         "vm1_full_1", "-T", "41", "-s", "/opt/zelvor/var/tasks//task_secret_41", "-m",
         (snap_dir / "vm1_full_1.meta").string(), "-C", "aes-256-gcm", "-k", kKey}));
    ASSERT_EQ(backup.status, 0) << describe(backup);
    // The snapshot file the client agent keeps, packed as the module packs it.
    const fs::path snapshot = first.root() / "vm1_full_1.snap";
    const RunResult packed =
        first.shell(zv_utils_common::shell_command("tar", {"czf", snapshot.string(), "-C", snap_dir.string(), "."}));
    ASSERT_EQ(packed.status, 0) << describe(packed);

    Sandbox second;
    second.install_zvfd();
    // Nothing here may need libvirt: a restore without "last" only unpacks.
    second.fake_program("/usr/bin/virsh", "#!/bin/sh\necho 'error: failed to connect' >&2\nexit 1\n");
    write_file(second.opt() / "etc/zvfd-repositories.conf",
               "media-1 = " + (first.opt() / "var/repositories/media-1").string() + "\n");
    write_file(second.opt() / "keys/zvfd.key", "key file of the site");
    write_file(second.opt() / "var/tasks/task_secret_77", "secret of the restore task\n");
    // A key file that is a FIFO: the archiver refuses it at once instead of waiting for a writer.
    const fs::path fifo_key = second.opt() / "keys" / "fifo.key";
    ASSERT_EQ(::mkfifo(fifo_key.c_str(), 0600), 0);

    const struct {
        const char* what;
        std::string record;
        bool snapshot;
        std::string key;
        std::string refusal;  // empty: the restore succeeds
    } cases[] = {
        {"with the snapshot file", "vm1_full_1", true, kKey, ""},
        {"by the record's name alone", "vm1_full_1", false, kKey, ""},
        {"with the snapshot file of another record", "vm1_full_2", true, kKey,
         "record vm1_full_2 (-R) was asked for, but the metadata file "},
        {"with a FIFO for its key file", "vm1_full_1", false, "/opt/zelvor/keys/fifo.key",
         "key file /opt/zelvor/keys/fifo.key is not a regular file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path operation = second.root() / ("op-" + std::to_string(n++));
        fs::create_directories(operation);
        std::vector<std::string> args = {"-r", c.record, "-d", operation.string(), "-m", "media-1", "-T", "77",
                                         "-C", "aes-256-gcm", "-k", c.key};
        if (c.snapshot) {
            // The module removes the snapshot file it unpacked: each restore gets a copy.
            const fs::path copy = operation / "given" / "vm1_full_1.snap";
            fs::create_directories(copy.parent_path());
            fs::copy_file(snapshot, copy);
            args.insert(args.end(), {"-M", copy.string()});
        }
        const RunResult restore = second.run(args);
        const fs::path rest = operation / (c.record + ".rest");
        if (!c.refusal.empty()) {
            EXPECT_GT(restore.status, 0) << describe(restore);
            EXPECT_NE(restore.out.find(c.refusal), std::string::npos) << describe(restore);
            EXPECT_FALSE(fs::exists(rest / "vda"));
            continue;
        }
        ASSERT_EQ(restore.status, 0) << describe(restore);
        EXPECT_TRUE(restore.has_log("The archive '" + c.record + "' has been unpacked successfully"))
            << describe(restore);
        for (const auto& [name, source] : {std::pair<std::string, std::string>{"vda", "vda.img"},
                                           {"target_list", "target_list"},
                                           {"vm1.xml", "vm1.xml"}})
            EXPECT_EQ(read_file(rest / name), read_file(src / source)) << name;
    }
}

}  // namespace
