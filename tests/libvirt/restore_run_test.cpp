// Whole restores and replica applications through the real binary, the real libvirt,
// the test guest and the stand-in archiver, from backups the module made itself: what
// the restore directory holds after each run, which domain is defined from it, under
// which name and on which images, and that a restore that cannot define the domain
// keeps the restored files where it says they are.
#include "libvirt/domain_checks.h"
#include "libvirt/module_runs.h"
#include "support/crafted_images.h"
#include "support/module_sandbox.h"
#include "support/scratch_dir.h"
#include "support/test_guest.h"
#include "support/xml_escape.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace fs = boost::filesystem;
using namespace zv_test;

namespace {

const char* const kNotDirect = "------------>> Direct restore is not supported <<------------";
const char* const kFindHere = "------------>> You can find restored archive here: ";

// Bytes the file system has allocated for a file.
long long allocated(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? static_cast<long long>(info.st_blocks) * 512 : -1;
}

bool domain_exists(const std::string& name) { return virsh({"domstate", name}).ok(); }

std::string uuid_of(const std::string& name) {
    std::string out = virsh({"domuuid", name}).out;
    out.erase(out.find_last_not_of(" \n") + 1);
    return out;
}

std::string inactive_xml(const std::string& name) { return virsh({"dumpxml", "--inactive", name}).out; }

// The n-th free image name the restore picks beside an image that still exists.
std::string taken_image_path(const fs::path& image, int n) {
    const std::string source = image.string();
    const std::string suffix = ".qcow2";
    if (source.size() > suffix.size() && source.compare(source.size() - suffix.size(), suffix.size(), suffix) == 0)
        return source.substr(0, source.size() - suffix.size()) + "-" + std::to_string(n) + suffix;
    return source + "-" + std::to_string(n);
}

std::map<std::string, std::string> taken_images(const TestDomain& dom, int n) {
    std::map<std::string, std::string> images;
    for (const auto& disk : dom.disks()) images[disk.target] = taken_image_path(disk.image, n);
    return images;
}

// The domains a restore defined, undefined when the test ends however it ends. Their
// images lie in the test domain's directory, which the test domain removes.
struct DefinedByRestore {
    std::vector<std::string> names;
    ~DefinedByRestore() {
        for (const auto& name : names) remove_domain(name);
    }
};

// The server-mode sandbox (a ServerModeBox, or a ScriptedVirshBox) the restores of a
// test run in, from backups made in it.
template <class Box>
class RestoreRuns : public Box {
public:
    using Box::Box;
    using Box::box;
    using Box::operation;

    // "-1" a full backup, "-A" a replica.
    void backup(const std::string& kind, const std::string& domain, const std::string& record) {
        const RunResult result = box().run(this->backup_args(kind, domain, record));
        ASSERT_EQ(result.status, 0) << describe(result);
    }

    // Every run gets its own copy of the snapshot file the backup left, so no run can
    // depend on what an earlier one did with it.
    fs::path snapshot_copy(const std::string& record) {
        const fs::path dir = box().root() / ("snap-" + std::to_string(++copies_));
        fs::create_directories(dir);
        fs::copy_file(operation() / (record + ".snap"), dir / (record + ".snap"));
        last_snapshot_ = dir / (record + ".snap");
        return last_snapshot_;
    }
    // The copy the last run was given.
    const fs::path& last_snapshot() const { return last_snapshot_; }

    // A restore (-r) or a replica application (-R) into `directory`.
    RunResult restore(const std::string& kind, const std::string& record, const fs::path& directory,
                      std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
        return box().run(restore_args(kind, record, directory, std::move(extra)), with_env(std::move(env)));
    }
    // The same in the background.
    Sandbox::Background start_restore(const std::string& kind, const std::string& record,
                                      const fs::path& directory, std::vector<std::string> extra = {},
                                      std::map<std::string, std::string> env = {}) {
        return box().start(restore_args(kind, record, directory, std::move(extra)), with_env(std::move(env)));
    }

    // The archive of the store unpacked by the stand-in itself: what was backed up.
    fs::path unpack_archive(const std::string& record) const {
        return this->unpack(record, box().root() / ("archive-" + record));
    }

private:
    std::vector<std::string> restore_args(const std::string& kind, const std::string& record,
                                          const fs::path& directory, std::vector<std::string> extra) {
        fs::create_directories(directory);
        std::vector<std::string> args = {kind, record, "-M", snapshot_copy(record).string(),
                                         "-d", directory.string(), "-m", kMediaServer, "-T", kTaskId};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    static RunOptions with_env(std::map<std::string, std::string> env) {
        RunOptions options;
        options.env = std::move(env);
        return options;
    }

    int copies_ = 0;
    fs::path last_snapshot_;
};
using RestoreBox = RestoreRuns<ServerModeBox>;

// The restored record under the names the backup gave: target list, XML, one image
// per disk target.
std::set<std::string> record_files(const TestDomain& dom) {
    std::set<std::string> names = {"target_list", dom.name() + ".xml"};
    for (const auto& disk : dom.disks()) names.insert(disk.target);
    return names;
}

// A shut-off test domain whose disks make the restore's choices visible: vdc's image
// has the file name of vda's in another directory, and vdd's path holds a blank, does
// not end in ".qcow2" and is a sparse file (qcow2 metadata over 64 MiB of holes).
DomainOptions shut_off() {
    DomainOptions options;
    options.start = false;
    return options;
}

DomainOptions shut_off_with_awkward_disks(const std::string& prefix) {
    DomainOptions options = shut_off();
    options.name_prefix = prefix;
    ExtraDisk same_file_name;
    same_file_name.file_name = "other/system.qcow2";
    ExtraDisk sparse;
    sparse.file_name = "sparse disk.img";
    options.extra_disks = {same_file_name, sparse};
    return options;
}

void make_sparse(const fs::path& image) {
    fs::remove(image);
    const auto made = run_program({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "preallocation=metadata",
                                   image.string(), "64M"});
    ASSERT_TRUE(made.ok()) << made.describe();
    ASSERT_LT(allocated(image) * 8, static_cast<long long>(fs::file_size(image))) << "not sparse to begin with";
}

// What a backed-up image was: its content and how much of it was allocated.
struct ImageFacts {
    std::string sha256;
    long long allocated = 0;
};

std::map<std::string, ImageFacts> facts_of(const TestDomain& dom) {
    std::map<std::string, ImageFacts> facts;
    for (const auto& disk : dom.disks()) facts[disk.target] = {sha256_of(disk.image), allocated(disk.image)};
    return facts;
}

// The images a restored domain runs on hold the backed-up bytes and are as sparse.
void expect_restored_images(const std::map<std::string, std::string>& images,
                            const std::map<std::string, ImageFacts>& backed_up) {
    for (const auto& [target, path] : images) {
        SCOPED_TRACE(target + " at " + path);
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(sha256_of(path), backed_up.at(target).sha256);
        // Room for the extent blocks of a file written in pieces.
        EXPECT_LE(allocated(path), backed_up.at(target).allocated + 64 * 1024);
    }
}

void wait_for_agent(const std::string& domain) {
    CommandResult last;
    const bool answered = wait_for(
        [&] {
            last = virsh({"qemu-agent-command", domain, R"({"execute":"guest-ping"})"}, 10);
            return last.ok();
        });
    if (!answered) FAIL() << "the guest agent of " << domain << " did not answer: " << last.describe();
}

}  // namespace

// One backup, restored five times: without last (files stay, nothing defined), then
// finished with last:true on the same restore directory (N-0 beside the original),
// again (N-1), and after the original and its images are gone (its own name and paths).
TEST(RestoreRun, RecordIsRestoredBesideTheOriginalThenInItsPlace) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    TestDomain dom(shut_off_with_awkward_disks("it's & restored"));
    DefinedByRestore restored;
    make_sparse(dom.image("vdd"));
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    const auto backed_up = facts_of(dom);
    const std::string original_xml = inactive_xml(dom.name());
    const std::string original_uuid = uuid_of(dom.name());
    const fs::path tmp = b.box().root() / "restore";
    const fs::path rest = tmp / "full_1.rest";

    // A run without last leaves the record unpacked for the record's later runs.
    const RunResult first = b.restore("-r", "full_1", tmp);
    ASSERT_EQ(first.status, 0) << describe(first);
    EXPECT_TRUE(first.has_log("The archive 'full_1' has been unpacked successfully"));
    EXPECT_TRUE(first.has_log("Removing obsolete snapshot file: " + b.last_snapshot().string()));
    EXPECT_FALSE(fs::exists(b.last_snapshot())) << "a restored record's snapshot file stayed";
    EXPECT_EQ(entries(rest), record_files(dom)) << describe(first);
    for (const auto& disk : dom.disks())
        EXPECT_TRUE(same_bytes(rest / disk.target, disk.image)) << disk.target;
    EXPECT_FALSE(first.has_log("Try to deploy..."));
    EXPECT_FALSE(domain_exists(dom.name() + "-0"));

    // The last run of the record, on the directory the first one filled (-i).
    restored.names.push_back(dom.name() + "-0");
    const RunResult second = b.restore("-r", "full_1", tmp, {"-i", "full_1", "-e", "last:true"});
    ASSERT_EQ(second.status, 0) << describe(second);
    EXPECT_TRUE(second.has_log("Domain name " + dom.name() + " is used")) << describe(second);
    EXPECT_TRUE(second.has_log("New domain was defined from XML file: " + rest.string() + "/" + dom.name() +
                               ".xml"));
    ASSERT_TRUE(domain_exists(dom.name() + "-0")) << describe(second);
    EXPECT_EQ(block_list(dom.name() + "-0", true), taken_images(dom, 0));
    expect_restored_images(taken_images(dom, 0), backed_up);
    EXPECT_NE(uuid_of(dom.name() + "-0"), original_uuid);
    EXPECT_FALSE(uuid_of(dom.name() + "-0").empty());
    EXPECT_FALSE(fs::exists(rest)) << "the restore directory stayed";
    EXPECT_TRUE(fs::is_directory(tmp)) << "the client's directory went with it";
    EXPECT_EQ(inactive_xml(dom.name()), original_xml);
    for (const auto& [target, facts] : facts_of(dom))
        EXPECT_EQ(facts.sha256, backed_up.at(target).sha256) << "the original's " << target << " changed";

    restored.names.push_back(dom.name() + "-1");
    const RunResult third = b.restore("-r", "full_1", tmp, {"-e", "last:true"});
    ASSERT_EQ(third.status, 0) << describe(third);
    ASSERT_TRUE(domain_exists(dom.name() + "-1")) << describe(third);
    EXPECT_EQ(block_list(dom.name() + "-1", true), taken_images(dom, 1));
    expect_restored_images(taken_images(dom, 1), backed_up);
    EXPECT_NE(uuid_of(dom.name() + "-1"), uuid_of(dom.name() + "-0"));
    EXPECT_EQ(inactive_xml(dom.name() + "-0").find(taken_image_path(dom.image("vda"), 1)), std::string::npos);

    // With the original gone the record takes back its name and its image paths; the
    // test domain's clean-up then removes the restored domain under that name.
    remove_domain(dom.name());
    for (const auto& disk : dom.disks()) fs::remove(disk.image);
    const RunResult fourth = b.restore("-r", "full_1", tmp, {"-e", "last:true"});
    ASSERT_EQ(fourth.status, 0) << describe(fourth);
    ASSERT_TRUE(domain_exists(dom.name())) << describe(fourth);
    EXPECT_FALSE(fourth.has_log("File exists: "));
    EXPECT_EQ(block_list(dom.name(), true), own_images(dom));
    expect_restored_images(own_images(dom), backed_up);
    EXPECT_NE(uuid_of(dom.name()), original_uuid);
    EXPECT_FALSE(fs::exists(rest));
}

// A backup of a running domain comes back as a domain that boots: its images are the
// backed-up ones, the data disk holds what the guest had written, the agent answers.
TEST(RestoreRun, RestoredDomainOfARunningBackupBootsAndItsAgentAnswers) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    TestDomain dom;
    DefinedByRestore restored;
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    dom.destroy();  // the restored guest gets the host to itself
    const std::string name = dom.name() + "-0";
    restored.names.push_back(name);

    const RunResult result = b.restore("-r", "full_1", b.box().root() / "restore", {"-e", "last:true"});
    ASSERT_EQ(result.status, 0) << describe(result);
    ASSERT_TRUE(domain_exists(name)) << describe(result);
    ASSERT_EQ(block_list(name, true), taken_images(dom, 0));
    const fs::path archive = b.unpack_archive("full_1");
    for (const auto& disk : dom.disks())
        EXPECT_TRUE(same_bytes(taken_image_path(disk.image, 0), archive / disk.target)) << disk.target;
    EXPECT_FALSE(read_ext4_file(taken_image_path(dom.image("vdb"), 0), "/counter").empty());

    const auto started = virsh({"start", name}, 180);
    ASSERT_TRUE(started.ok()) << started.describe() << "\n" << dom.console_tail();
    wait_for_agent(name);
    EXPECT_EQ(block_list(name), taken_images(dom, 0));
}

// Endings other than a defined domain: each from the same backup, into its own
// client directory.
TEST(RestoreRun, FailedAndDefectiveRestoresEndWithTheirStatus) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    TestDomain dom(shut_off());
    DefinedByRestore restored{{dom.name() + "-0"}};
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        const char* message;
        bool directory_stays;
        bool defined;
    };
    const Case cases[] = {
        // Even without last, a failed archiver run takes the half-restored record away.
        {"archiver fails", {}, {{"ZVFD_TEST_AID", "fail=7"}}, 7,
         "Remove temporary operation directory: ", false, false},
        {"archiver fails on the last run", {"-e", "last:true"}, {{"ZVFD_TEST_AID", "fail=7"}}, 7,
         "Remove temporary operation directory: ", false, false},
        {"archive to patch missing", {"-i", "no_such_record"}, {}, 7,
         "catalog 'archive to patch' doesn't exist: ", false, false},
        {"defect on the last run", {"-e", "last:true"}, {{"ZVFD_TEST_AID", "defect"}}, 100,
         "The work of the module is completed without a guarantee of completeness and consistency of the data",
         false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tmp = b.box().root() / ("restore-" + std::to_string(++n));
        const RunResult result = b.restore("-r", "full_1", tmp, c.args, c.env);
        EXPECT_EQ(result.status, c.status) << describe(result);
        EXPECT_TRUE(result.has_log(c.message)) << describe(result);
        EXPECT_EQ(fs::exists(tmp / "full_1.rest"), c.directory_stays) << describe(result);
        EXPECT_EQ(domain_exists(dom.name() + "-0"), c.defined) << describe(result);
        EXPECT_TRUE(fs::exists(b.last_snapshot())) << "the snapshot file is needed for the next try";
        EXPECT_TRUE(fs::is_directory(tmp));
        EXPECT_FALSE(fs::exists(tmp / "no_such_record.rest"));
    }

    // A snapshot file that does not unpack: 2, and the restore directory stays.
    const fs::path tmp = b.box().root() / "restore-unpack";
    fs::create_directories(tmp);
    const RunResult bad = b.box().run({"-r", "full_1", "-M", (tmp / "missing.snap").string(), "-d", tmp.string(),
                                       "-m", kMediaServer, "-T", kTaskId});
    EXPECT_EQ(bad.status, 2) << describe(bad);
    EXPECT_TRUE(bad.has_log("Unable to unpack snapshot file: \"" + (tmp / "missing.snap").string() + "\"."))
        << describe(bad);
    EXPECT_TRUE(fs::is_directory(tmp / "full_1.rest"));
}

namespace {

// Defines a shut-off test domain again with more in its <os> and <devices>.
void redefine_with(const TestDomain& dom, const std::string& os, const std::string& devices) {
    std::string xml = inactive_xml(dom.name());
    const auto os_end = xml.find("</os>");
    ASSERT_NE(os_end, std::string::npos) << xml;
    xml.insert(os_end, os);
    const auto devices_end = xml.find("</devices>");
    ASSERT_NE(devices_end, std::string::npos) << xml;
    xml.insert(devices_end, devices);
    const fs::path file = dom.directory() / "redefined.xml";
    std::ofstream(file.string()) << xml;
    const auto defined = virsh({"define", file.string()});
    ASSERT_TRUE(defined.ok()) << defined.describe();
}

// Adds a disk to a shut-off test domain's definition.
void add_devices(const TestDomain& dom, const std::string& devices) { redefine_with(dom, "", devices); }

// A domain the restore cannot define directly: 7, nothing defined, no image copied
// beside the originals, and the record left where the log says it is.
void expect_record_kept(const TestDomain& dom, const std::map<std::string, std::string>& archived,
                        const std::string& reason) {
    DefinedByRestore restored{{dom.name() + "-0"}};
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    const fs::path tmp = b.box().root() / "restore";
    const fs::path rest = tmp / "full_1.rest";

    const RunResult result = b.restore("-r", "full_1", tmp, {"-e", "last:true"});
    EXPECT_EQ(result.status, 7) << describe(result);
    EXPECT_TRUE(result.has_log(reason)) << describe(result);
    EXPECT_TRUE(result.has_log(kNotDirect)) << describe(result);
    EXPECT_TRUE(result.has_log(kFindHere + rest.string())) << describe(result);
    EXPECT_FALSE(result.has_log("Remove temporary operation directory: ")) << describe(result);
    EXPECT_FALSE(domain_exists(dom.name() + "-0"));
    for (const auto& disk : dom.disks())
        EXPECT_FALSE(fs::exists(taken_image_path(disk.image, 0))) << "a copy stayed beside " << disk.image;

    std::set<std::string> expected = {"target_list", dom.name() + ".xml"};
    for (const auto& entry : archived) expected.insert(entry.first);
    EXPECT_EQ(entries(rest), expected);
    for (const auto& [target, source] : archived)
        EXPECT_TRUE(same_bytes(rest / target, source)) << target << " does not hold " << source;
}

}  // namespace

// A loop device over a small file in the domain's directory, detached at the end;
// `device` stays empty when the host has none to give.
struct LoopDevice {
    std::string device, why_not;
    explicit LoopDevice(const fs::path& backing) {
        {
            std::ofstream file(backing.string(), std::ios::binary);
            for (int i = 0; i < 4096; ++i) file << "block device content " << i << "\n";
        }
        fs::resize_file(backing, 8 << 20);
        const auto attached = run_program({"losetup", "--find", "--show", backing.string()});
        if (!attached.ok()) {
            why_not = "no loop device here for a block disk: " + attached.describe();
            return;
        }
        device = attached.out.substr(0, attached.out.find_last_not_of(" \n") + 1);
    }
    ~LoopDevice() {
        if (!device.empty()) run_program({"losetup", "-d", device});
    }
};

TEST(RestoreRun, DomainWithALunOrABlockDiskKeepsItsRestoredFiles) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    const struct {
        const char* name;
        const char* devices;  // "@" stands for the loop device
        const char* block_target;  // a disk whose content is the loop device's
        const char* reason;
    } cases[] = {
        // A lun is not backed up at all; the file disks are, and still not defined.
        {"lun",
         "<controller type='scsi' index='0' model='virtio-scsi'/>\n"
         "<disk type='block' device='lun'><source dev='@'/><target dev='sda' bus='scsi'/></disk>\n",
         nullptr, "Direct restore is not supported for lun"},
        {"block disk",
         "<disk type='block' device='disk'><driver name='qemu' type='raw'/>"
         "<source dev='@'/><target dev='vdc' bus='virtio'/></disk>\n",
         "vdc", "Wrond device type defined in xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDomain dom(shut_off());
        LoopDevice loop(dom.directory() / "block-backing.raw");
        if (loop.device.empty()) GTEST_SKIP() << loop.why_not;
        std::string devices = c.devices;
        devices.replace(devices.find('@'), 1, loop.device);
        ASSERT_NO_FATAL_FAILURE(add_devices(dom, devices));
        auto archived = own_images(dom);
        if (c.block_target) archived[c.block_target] = loop.device;
        expect_record_kept(dom, archived, c.reason);
    }
}

namespace {

// Waits until the guest has written `lines` more lines of its counter, so that its
// data disk differs from what an earlier copy holds.
void wait_for_guest_writes(const TestDomain& dom, int lines) {
    const int before = line_count(dom.read_guest_file(kGuestCounter));
    if (counter_with(dom, before + lines).empty()) FAIL() << "the guest wrote nothing";
}

}  // namespace

// A replica holds the disks alone, under their paths; its application runs the
// deployment whatever without_deployment_restore says. Onto a plain copy of the
// images it updates them and defines nothing; into the restore directory of an
// earlier backup it defines the domain on the replica's images, not the backup's.
TEST(RestoreRun, ReplicaApplicationDeploysEvenWithoutDeploymentRestore) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    TestDomain dom;  // running: the guest writes between the backup and each replica
    DefinedByRestore restored{{dom.name() + "-0"}};
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    ASSERT_NO_FATAL_FAILURE(wait_for_guest_writes(dom, 2));
    ASSERT_NO_FATAL_FAILURE(b.backup("-A", dom.name(), "replica_1"));
    ASSERT_NO_FATAL_FAILURE(wait_for_guest_writes(dom, 2));
    ASSERT_NO_FATAL_FAILURE(b.backup("-A", dom.name(), "replica_2"));
    const fs::path full_point = b.unpack_archive("full_1");
    const fs::path point_1 = b.unpack_archive("replica_1");
    const fs::path point_2 = b.unpack_archive("replica_2");
    auto at_point = [&](const fs::path& point, const DiskInfo& disk) { return point / disk.image.relative_path(); };
    for (const auto& disk : dom.disks()) ASSERT_TRUE(fs::exists(at_point(point_2, disk))) << disk.target;
    ASSERT_FALSE(same_bytes(full_point / "vdb", at_point(point_2, dom.disks()[1])))
        << "the guest's writes are not in the replica";
    const std::vector<std::string> skip_deployment = {"-e", "without_deployment_restore:yes"};

    // Onto a plain copy: the first replica makes it, the second updates it in place.
    const fs::path alone = b.box().root() / "apply";
    for (const auto& [record, point] : {std::make_pair("replica_1", point_1), std::make_pair("replica_2", point_2)}) {
        SCOPED_TRACE(record);
        const RunResult bare = b.restore("-R", record, alone, skip_deployment);
        EXPECT_EQ(bare.status, 0) << describe(bare);
        EXPECT_TRUE(bare.has_log("The replica's images under " + alone.string() +
                                 " were updated; no domain was defined"))
            << describe(bare);
        for (const auto& disk : dom.disks())
            EXPECT_TRUE(same_bytes(alone / disk.image.relative_path(), at_point(point, disk))) << disk.target;
        EXPECT_FALSE(fs::exists(alone / (std::string(record) + ".snap_dir")));
        EXPECT_FALSE(fs::exists(b.last_snapshot())) << "an applied replica's snapshot file stayed";
    }
    EXPECT_FALSE(domain_exists(dom.name() + "-0"));

    // Into the restore directory of the full backup: the domain gets the replica's data.
    const fs::path tmp = b.box().root() / "restore";
    ASSERT_EQ(b.restore("-r", "full_1", tmp).status, 0);
    const fs::path record = tmp / "full_1.rest";
    const RunResult applied = b.restore("-R", "replica_2", record, skip_deployment);
    ASSERT_EQ(applied.status, 0) << describe(applied);
    ASSERT_TRUE(domain_exists(dom.name() + "-0")) << describe(applied);
    EXPECT_EQ(block_list(dom.name() + "-0", true), taken_images(dom, 0));
    for (const auto& disk : dom.disks()) {
        EXPECT_TRUE(same_bytes(taken_image_path(disk.image, 0), at_point(point_2, disk))) << disk.target;
        EXPECT_TRUE(applied.has_log("Disk " + disk.target + " is deployed from the replica's image: " +
                                    (record / disk.image).string()))
            << describe(applied);
    }
    EXPECT_FALSE(fs::exists(record / "replica_2.snap_dir"));
    EXPECT_TRUE(fs::exists(record / "target_list")) << "a replica application removed the directory";
}

// A linked clone's archive holds its base: restored after the base is gone, the
// disk reads as it did; restored beside it, the copy lies on a copy of the base.
TEST(RestoreRun, LinkedCloneWithoutItsBase) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    DomainOptions options = shut_off();
    options.linked_clone = true;
    TestDomain dom(options);
    DefinedByRestore restored{{dom.name() + "-0"}};
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    const fs::path base = dom.base_image();
    const fs::path reference = b.box().root() / "vda.raw";
    ASSERT_TRUE(run_program({"qemu-img", "convert", "-O", "raw", dom.image("vda").string(), reference.string()}).ok());
    auto same_content = [&](const fs::path& image) {
        const fs::path raw = b.box().root() / (image.filename().string() + ".raw");
        fs::remove(raw);
        const auto converted = run_program({"qemu-img", "convert", "-U", "-O", "raw", image.string(), raw.string()});
        return converted.ok() && same_bytes(raw, reference);
    };

    // Beside the original: a copy of the base under a free name, the copy on it.
    const RunResult beside = b.restore("-r", "full_1", b.box().root() / "restore-1", {"-e", "last:true"});
    ASSERT_EQ(beside.status, 0) << describe(beside);
    const std::string vda_copy = taken_image_path(dom.image("vda"), 0);
    EXPECT_EQ(block_list(dom.name() + "-0", true).at("vda"), vda_copy);
    EXPECT_EQ(backing_file_of(vda_copy), taken_image_path(base, 0));
    EXPECT_TRUE(same_content(vda_copy));

    // With the base and the domain gone, everything comes back in its place.
    remove_domain(dom.name() + "-0");
    remove_domain(dom.name());
    for (const auto& disk : dom.disks()) fs::remove(disk.image);
    fs::remove(base);
    fs::remove(vda_copy);
    fs::remove(taken_image_path(base, 0));
    const RunResult alone = b.restore("-r", "full_1", b.box().root() / "restore-2", {"-e", "last:true"});
    ASSERT_EQ(alone.status, 0) << describe(alone);
    EXPECT_EQ(block_list(dom.name(), true), own_images(dom));
    EXPECT_TRUE(fs::exists(base));
    EXPECT_EQ(backing_file_of(dom.image("vda")), base.string());
    EXPECT_TRUE(same_content(dom.image("vda")));
}

// A guest's raw disk that holds a qcow2 header naming a file of the host is the
// guest's data and no more: the backup archives it as it is and lists nothing under
// it, and its restore gives the same bytes and writes nothing beside the named file.
TEST(RestoreRun, RawDiskNamingAHostFileIsSavedAndRestoredAsItIs) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    ScratchDir host(scratch_root(), unique_domain_name("host-files"));
    const fs::path secret = host.path() / "secret";
    write_file(secret, "a file of the host\n");
    ScratchDir guest_files(scratch_root(), unique_domain_name("raw"));
    const fs::path raw = guest_files.path() / "guest.raw";
    write_raw_disk_naming(raw, secret);
    const std::string raw_bytes = read_file(raw);
    DomainOptions options = shut_off();
    options.other_disks_xml = {"<disk type='file' device='disk'><driver name='qemu' type='raw'/><source file='" +
                               xml_escape(raw.string()) + "'/><target dev='vdc' bus='virtio'/></disk>\n"};
    TestDomain dom(options);
    DefinedByRestore restored{{dom.name() + "-0"}};
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));

    const fs::path archive = b.unpack_archive("full_1");
    std::set<std::string> files = record_files(dom);
    files.insert("vdc");
    EXPECT_EQ(entries(archive), files);
    EXPECT_TRUE(read_file(archive / "vdc") == raw_bytes);
    EXPECT_EQ(read_file(archive / "target_list").find(secret.string()), std::string::npos)
        << read_file(archive / "target_list");

    const RunResult result = b.restore("-r", "full_1", b.box().root() / "restore", {"-e", "last:true"});
    ASSERT_EQ(result.status, 0) << describe(result);
    const std::string copy = taken_image_path(raw, 0);
    EXPECT_EQ(block_list(dom.name() + "-0", true).at("vdc"), copy);
    EXPECT_TRUE(read_file(copy) == raw_bytes) << "the restored disk differs from the guest's";
    EXPECT_TRUE(read_file(raw) == raw_bytes);
    EXPECT_EQ(entries(host.path()), std::set<std::string>{"secret"});
    EXPECT_EQ(read_file(secret), "a file of the host\n");
}

// A run of blanks in a name is part of the name, through backup and restore.
TEST(RestoreRun, NameWithTwoBlanks) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    DomainOptions options = shut_off();
    options.name_prefix = "two  blanks";
    TestDomain dom(options);
    DefinedByRestore restored{{dom.name() + "-0"}};
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    const RunResult result = b.restore("-r", "full_1", b.box().root() / "restore", {"-e", "last:true"});
    ASSERT_EQ(result.status, 0) << describe(result);
    ASSERT_TRUE(domain_exists(dom.name() + "-0")) << describe(result);
    EXPECT_EQ(block_list(dom.name() + "-0", true), taken_images(dom, 0));
}

// A domain whose image file was deleted still owns its path: a restore beside it takes
// another one, rather than define a second domain on the same image.
TEST(RestoreRun, DeletedImageOfAStillDefinedDomainIsNotTaken) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    TestDomain dom(shut_off());
    DefinedByRestore restored{{dom.name() + "-0"}};
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    const auto backed_up = facts_of(dom);
    fs::remove(dom.image("vdb"));

    const RunResult result = b.restore("-r", "full_1", b.box().root() / "restore", {"-e", "last:true"});
    ASSERT_EQ(result.status, 0) << describe(result);
    ASSERT_TRUE(domain_exists(dom.name() + "-0")) << describe(result);
    EXPECT_EQ(block_list(dom.name() + "-0", true), taken_images(dom, 0));
    expect_restored_images(taken_images(dom, 0), backed_up);
    EXPECT_FALSE(fs::exists(dom.image("vdb"))) << "the restore wrote the image of the domain that names it";
    EXPECT_EQ(block_list(dom.name(), true), own_images(dom));
}

namespace {

// What makes a domain a machine of its own, from its persistent definition: the MAC
// address of its interface, its NVRAM file, the file its serial port and console write.
struct Identity {
    std::string mac, nvram, serial, console;
    bool operator==(const Identity& other) const {
        return mac == other.mac && nvram == other.nvram && serial == other.serial && console == other.console;
    }
};

std::ostream& operator<<(std::ostream& out, const Identity& id) {
    return out << "mac " << id.mac << ", nvram " << id.nvram << ", serial " << id.serial << ", console "
               << id.console;
}

std::string first_match(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

Identity identity_of(const std::string& domain) {
    const std::string xml = inactive_xml(domain);
    Identity id;
    id.mac = first_match(xml, "<mac address='([^']*)'");
    id.nvram = first_match(xml, "<nvram[^>]*>([^<]*)</nvram>");
    id.serial = first_match(xml, "<serial type='file'>\\s*<source path='([^']*)'");
    id.console = first_match(xml, "<console type='file'>\\s*<source path='([^']*)'");
    return id;
}

}  // namespace

// A copy restored beside its running original (which has an interface, a file-backed
// serial console and an NVRAM file) gets a machine of its own and starts beside it;
// restored under the original's own name, once that is gone, it keeps them all.
TEST(RestoreRun, CopyBesideItsRunningOriginalStartsAndSharesNothing) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    TestDomain dom(shut_off());
    DefinedByRestore restored{{dom.name() + "-0"}};
    // SeaBIOS serves as the firmware behind the NVRAM: the guest boots its kernel directly.
    const fs::path firmware = dom.directory() / "firmware.bin";
    fs::copy_file("/usr/share/seabios/bios-256k.bin", firmware);
    const fs::path vars_template = dom.directory() / "vars-template.fd";
    std::ofstream(vars_template.string(), std::ios::binary) << std::string(128 * 1024, '\0');
    const fs::path nvram = dom.directory() / "nvram.fd";
    ASSERT_NO_FATAL_FAILURE(redefine_with(
        dom,
        "<loader readonly='yes' type='pflash'>" + firmware.string() + "</loader><nvram template='" +
            vars_template.string() + "'>" + nvram.string() + "</nvram>",
        "<interface type='user'><mac address='52:54:00:5a:76:01'/><model type='virtio'/></interface>"));
    const Identity original = identity_of(dom.name());
    ASSERT_EQ(original.mac, "52:54:00:5a:76:01");
    ASSERT_EQ(original.nvram, nvram.string());
    ASSERT_EQ(original.serial, dom.console_log().string());
    ASSERT_EQ(original.console, dom.console_log().string());
    ASSERT_NO_THROW(dom.start());
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));

    const RunResult beside = b.restore("-r", "full_1", b.box().root() / "restore-1", {"-e", "last:true"});
    ASSERT_EQ(beside.status, 0) << describe(beside);
    const std::string copy = dom.name() + "-0";
    ASSERT_TRUE(domain_exists(copy)) << describe(beside);
    const Identity own = identity_of(copy);
    EXPECT_FALSE(own.mac.empty()) << "libvirt gives the copy a MAC address";
    EXPECT_NE(own.mac, original.mac);
    EXPECT_EQ(own.nvram, nvram.string() + "-0");
    EXPECT_EQ(own.serial, dom.console_log().string() + "-0");
    EXPECT_EQ(own.console, own.serial);
    const auto started = virsh({"start", copy}, 180);
    EXPECT_TRUE(started.ok()) << started.describe();
    EXPECT_TRUE(fs::exists(own.serial)) << "the copy's console writes a file of its own";
    EXPECT_EQ(dom.state(), "running");
    remove_domain(copy);

    // The original is gone: the record comes back as it was, under its own name.
    remove_domain(dom.name());
    const RunResult back = b.restore("-r", "full_1", b.box().root() / "restore-2", {"-e", "last:true"});
    ASSERT_EQ(back.status, 0) << describe(back);
    ASSERT_TRUE(domain_exists(dom.name())) << describe(back);
    EXPECT_EQ(identity_of(dom.name()), original);
}

// A part of a record restored as its last run, as the client agent's final run of a
// granular restore arrives, cannot be defined: the restored files stay where the log
// says they are and the run ends with 7.
TEST(RestoreRun, PartOfARecordRestoredLastKeepsItsFiles) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    TestDomain dom(shut_off());
    DefinedByRestore restored{{dom.name() + "-0"}};
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    const std::string xml = dom.name() + ".xml";
    const struct {
        const char* name;
        std::string files;
        std::set<std::string> restored;
        std::string message;  // "<D>" stands for the restore directory
    } cases[] = {
        {"one disk", "vdb", {"vdb"}, ": can't open <D>/target_list"},
        {"all but the system disk", "target_list," + xml + ",vdb", {"target_list", xml, "vdb"},
         ": File doesn't exist in archive: \"<D>/vda\""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tmp = b.box().root() / ("restore-" + std::to_string(++n));
        const fs::path rest = tmp / "full_1.rest";
        std::string message = c.message;
        message.replace(message.find("<D>"), 3, rest.string());
        const RunResult result = b.restore("-r", "full_1", tmp, {"-f", c.files, "-e", "last:true"});
        EXPECT_EQ(result.status, 7) << describe(result);
        EXPECT_TRUE(result.has_log(message)) << describe(result);
        EXPECT_TRUE(result.has_log(kFindHere + rest.string())) << describe(result);
        EXPECT_FALSE(result.has_log("Remove temporary operation directory: ")) << describe(result);
        EXPECT_EQ(entries(rest), c.restored) << describe(result);
        EXPECT_TRUE(same_bytes(rest / "vdb", dom.image("vdb")));
        EXPECT_FALSE(domain_exists(dom.name() + "-0"));
    }
}

// Replicas applied again and again into one restore directory keep one standby domain
// on the latest replica's data, on the images it was given first; while the standby
// runs, an application is refused before the archiver writes anything.
TEST(RestoreRun, ReplicasKeepOneStandbyUpToDate) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    TestDomain dom;  // running: the guest writes between the replicas
    const std::string standby = dom.name() + "-0";
    DefinedByRestore restored{{standby, dom.name() + "-0-0", dom.name() + "-1"}};
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    const fs::path tmp = b.box().root() / "restore";
    ASSERT_EQ(b.restore("-r", "full_1", tmp).status, 0);
    const fs::path record = tmp / "full_1.rest";
    auto replica_image = [&](const DiskInfo& disk) { return record / disk.image.relative_path(); };
    std::set<std::string> files = entries(dom.directory());
    for (const auto& [target, path] : taken_images(dom, 0)) files.insert(fs::path(path).filename().string());

    std::string standby_uuid;
    fs::path first_point;
    for (int k = 1; k <= 3; ++k) {
        const std::string name = "replica_" + std::to_string(k);
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(wait_for_guest_writes(dom, 2));
        ASSERT_NO_FATAL_FAILURE(b.backup("-A", dom.name(), name));
        const fs::path point = b.unpack_archive(name);
        if (k == 1) first_point = point;
        const RunResult applied = b.restore("-R", name, record);
        ASSERT_EQ(applied.status, 0) << describe(applied);
        ASSERT_TRUE(domain_exists(standby)) << describe(applied);
        EXPECT_FALSE(domain_exists(dom.name() + "-0-0")) << describe(applied);
        EXPECT_FALSE(domain_exists(dom.name() + "-1")) << describe(applied);
        if (k == 1) standby_uuid = uuid_of(standby);
        EXPECT_EQ(uuid_of(standby), standby_uuid);
        EXPECT_EQ(block_list(standby, true), taken_images(dom, 0));
        for (const auto& disk : dom.disks())
            EXPECT_TRUE(same_bytes(taken_image_path(disk.image, 0), point / disk.image.relative_path()))
                << disk.target;
        // The guest's files in its directory, and the standby's images: no other copy.
        std::set<std::string> now = entries(dom.directory());
        now.erase("console.log");
        std::set<std::string> expected = files;
        expected.erase("console.log");
        EXPECT_EQ(now, expected);
    }
    EXPECT_FALSE(same_bytes(taken_image_path(dom.image("vdb"), 0), first_point / dom.image("vdb").relative_path()))
        << "the guest's writes are not in the standby";

    // A running standby is not written to, nor is the restore directory.
    ASSERT_NO_FATAL_FAILURE(wait_for_guest_writes(dom, 2));
    ASSERT_NO_FATAL_FAILURE(b.backup("-A", dom.name(), "replica_4"));
    const auto started = virsh({"start", standby}, 180);
    ASSERT_TRUE(started.ok()) << started.describe();
    std::map<std::string, std::string> before;
    for (const auto& disk : dom.disks()) before[disk.target] = sha256_of(replica_image(disk));
    const RunResult refused = b.restore("-R", "replica_4", record);
    EXPECT_EQ(refused.status, 7) << describe(refused);
    EXPECT_TRUE(refused.has_log("The standby domain " + standby + " (" + standby_uuid +
                                "), which replicas applied to " + record.string() +
                                " keep up to date, is running"))
        << describe(refused);
    EXPECT_EQ(refused.out.find("ZVFD PID: "), std::string::npos) << "the archiver ran";
    for (const auto& disk : dom.disks()) EXPECT_EQ(sha256_of(replica_image(disk)), before[disk.target]);
    EXPECT_FALSE(fs::exists(record / "replica_4.snap_dir"));
    EXPECT_TRUE(fs::exists(b.last_snapshot())) << "the snapshot file is needed for the next try";

    // The administrator removed the standby and kept its images: those are no longer
    // the restore's to replace, and the next application defines a standby anew.
    remove_domain(standby);
    std::map<std::string, std::string> left;
    for (const auto& [target, path] : taken_images(dom, 0)) left[path] = sha256_of(path);
    const RunResult anew = b.restore("-R", "replica_4", record);
    ASSERT_EQ(anew.status, 0) << describe(anew);
    ASSERT_TRUE(domain_exists(standby)) << describe(anew);
    EXPECT_NE(uuid_of(standby), standby_uuid);
    for (const auto& [path, sha] : left) {
        EXPECT_EQ(sha256_of(path), sha) << path;
        const std::string copy = taken_image_path(path, 0);
        EXPECT_TRUE(fs::exists(copy)) << copy;
        const auto sources = block_list(standby, true);
        EXPECT_TRUE(std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return s.second == copy; }))
            << copy;
    }
}

// Disaster recovery onto a host that lacks the directory of an image: the last restore
// makes it (for root alone, reachable by the hypervisor) or, where it cannot, ends
// with 7 naming it and keeps the restored files.
TEST(RestoreRun, LastRestoreMakesAMissingImageDirectory) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    DomainOptions options = shut_off();
    ExtraDisk elsewhere;
    elsewhere.file_name = "lost/extra.qcow2";
    options.extra_disks = {elsewhere};
    TestDomain dom(options);
    RestoreBox b;
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    const auto backed_up = facts_of(dom);
    const fs::path lost = dom.directory() / "lost";
    remove_domain(dom.name());
    for (const auto& disk : dom.disks()) fs::remove(disk.image);
    fs::remove_all(lost);

    // A file where the directory must be.
    std::ofstream(lost.string()) << "not a directory";
    const fs::path refused_tmp = b.box().root() / "restore-1";
    const RunResult refused = b.restore("-r", "full_1", refused_tmp, {"-e", "last:true"});
    EXPECT_EQ(refused.status, 7) << describe(refused);
    EXPECT_TRUE(refused.has_log(": can't create the directory \"" + lost.string() + "\" for the restored image \"" +
                                dom.image("vdc").string() + "\": it exists and is not a directory"))
        << describe(refused);
    EXPECT_TRUE(refused.has_log(kFindHere + (refused_tmp / "full_1.rest").string())) << describe(refused);
    EXPECT_EQ(entries(refused_tmp / "full_1.rest"), record_files(dom));
    EXPECT_FALSE(domain_exists(dom.name()));
    for (const auto& disk : dom.disks()) EXPECT_FALSE(fs::exists(disk.image)) << disk.target;
    fs::remove(lost);

    const RunResult made = b.restore("-r", "full_1", b.box().root() / "restore-2", {"-e", "last:true"});
    ASSERT_EQ(made.status, 0) << describe(made);
    ASSERT_TRUE(domain_exists(dom.name())) << describe(made);
    EXPECT_EQ(block_list(dom.name(), true), own_images(dom));
    expect_restored_images(own_images(dom), backed_up);
    struct stat info {};
    ASSERT_EQ(::stat(lost.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0711u);
    EXPECT_EQ(info.st_uid, 0u);
    // The hypervisor, which runs as another user, opens the image in it.
    const auto started = virsh({"start", dom.name()}, 180);
    EXPECT_TRUE(started.ok()) << started.describe() << "\n" << dom.console_tail();
}

// A termination while libvirt defines the restored domain waits for libvirt's answer.
// A definition it refuses leaves nothing beside the host's images (the restored images
// that were moved there go back first) and the run ends with 17; one it takes stands
// with the images it names, and the run ends with 0, so that the client does not
// restore a second copy. A libvirt that does not answer within the termination's limit
// may still take it: the images stay, and the log says how to take them back.
TEST(RestoreRun, TerminationWhileTheDomainIsDefined) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    TestDomain dom(shut_off());
    const std::string copy = dom.name() + "-0";
    DefinedByRestore restored{{copy}};
    const auto backed_up = facts_of(dom);
    const struct {
        const char* name;
        const char* define;  // how the held `virsh define` goes on once released
        int status;
        bool unanswered = false;  // released only once the run has ended
    } cases[] = {
        {"libvirt refuses it", "@HOLD@", 17},
        {"libvirt takes it", "@WAIT@", 0},
        {"libvirt does not answer", "@HOLD@", 17, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreRuns<ScriptedVirshBox> b("  *\" define \"*)\n    " + std::string(c.define) + " ;;");
        ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
        const fs::path tmp = b.box().root() / "restore";
        const fs::path rest = tmp / "full_1.rest";
        auto run = b.start_restore("-r", "full_1", tmp, {"-e", "last:true,termination_timeout:3"});
        ASSERT_TRUE(wait_for([&] { return b.held() || !run.running(); }) && b.held()) << describe(run.wait());
        run.signal(SIGTERM);
        if (!c.unanswered) b.release();
        const RunResult result = run.wait();
        b.release();
        EXPECT_EQ(result.status, c.status) << describe(result);
        if (c.unanswered) {
            EXPECT_TRUE(result.has_log("libvirt did not answer the definition of VM " + copy + " from " +
                                       (rest / (dom.name() + ".xml")).string()))
                << describe(result);
            // What the log gives to run once libvirt shows no such domain.
            const std::string lead = "take back what the restore put beside the host's images: ";
            const auto at = result.out.find(lead);
            ASSERT_NE(at, std::string::npos) << describe(result);
            const auto from = at + lead.size();
            const std::string undo = result.out.substr(from, result.out.find_first_of("\x1b\n", from) - from);
            for (const auto& [target, path] : taken_images(dom, 0)) EXPECT_TRUE(fs::exists(path)) << path;
            ASSERT_FALSE(domain_exists(copy));
            const auto undone = run_program({"/bin/sh", "-c", undo});
            EXPECT_TRUE(undone.ok()) << undone.describe();
            for (const auto& [target, path] : taken_images(dom, 0)) {
                EXPECT_FALSE(fs::exists(path)) << path;
                EXPECT_TRUE(fs::exists(rest / target)) << target;
            }
            continue;
        }
        EXPECT_FALSE(fs::exists(rest)) << describe(result);
        if (c.status == 0) {
            ASSERT_TRUE(domain_exists(copy)) << describe(result);
            EXPECT_EQ(block_list(copy, true), taken_images(dom, 0));
            expect_restored_images(taken_images(dom, 0), backed_up);
            remove_domain(copy);
            for (const auto& [target, path] : taken_images(dom, 0)) fs::remove(path);
        } else {
            EXPECT_TRUE(result.has_log("Module was terminated. PID: ")) << describe(result);
            EXPECT_FALSE(domain_exists(copy));
            for (const auto& [target, path] : taken_images(dom, 0))
                EXPECT_FALSE(fs::exists(path)) << "left beside the original: " << path;
        }
        for (const auto& [target, facts] : facts_of(dom))
            EXPECT_EQ(facts.sha256, backed_up.at(target).sha256) << "the original's " << target << " changed";
    }
}

namespace {

bool stopped(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

// The inode of each image a domain's definition names: a file replaced under it is
// another inode at the same path.
std::map<std::string, unsigned long> image_inodes(const std::string& domain) {
    std::map<std::string, unsigned long> inodes;
    for (const auto& [target, path] : block_list(domain, true)) {
        struct stat info {};
        inodes[path] = ::stat(path.c_str(), &info) == 0 ? static_cast<unsigned long>(info.st_ino) : 0;
    }
    return inodes;
}

}  // namespace

// A replica application never leaves a standby on images that are half its own, nor
// copies beside the host's images that no domain names: ended while it copies a large
// image, it stops the copy and takes back what it wrote; ended while libvirt refuses the
// standby's new definition, or does not answer it within the termination's limit, it
// removes what it wrote beside the standby's images and the replica's snapshot
// directory; a standby started while it is defined again keeps its images (7); and a
// second application into the same restore directory is refused (7) before its archiver
// runs.
TEST(RestoreRun, ReplicaApplicationEndedOrOverlappedLeavesTheStandbyWhole) {
    ZV_REQUIRE_SANDBOX_AND_LIBVIRT();
    DomainOptions options = shut_off();
    ExtraDisk large_disk;
    large_disk.size = "256M";
    options.extra_disks = {large_disk};
    TestDomain dom(options);
    // Every byte other than zero, so that its copy writes all of it.
    const auto filled = run_program({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -q -P 0x5a 0 256M",
                                     dom.image("vdc").string()});
    ASSERT_TRUE(filled.ok()) << filled.describe();
    const std::string standby = dom.name() + "-0";
    DefinedByRestore restored{{standby, dom.name() + "-0-0", dom.name() + "-1"}};

    ScratchDir holds(scratch_root(), unique_domain_name("holds"));
    const Hold refused(holds.path() / "refused"), unanswered(holds.path() / "unanswered"),
        taken(holds.path() / "taken");
    RestoreRuns<ScriptedVirshBox> b("  *\" define \"*)\n"
                                    "    case \"$(cat \"$marks/define\" 2>/dev/null)\" in\n"
                                    "      refuse)\n" + refused.shell() + "        exit 1 ;;\n"
                                    "      unanswer)\n" + unanswered.shell() + "        exit 1 ;;\n"
                                    "      take)\n" + taken.shell() + "        ;;\n"
                                    "    esac ;;");
    ASSERT_NO_FATAL_FAILURE(b.backup("-1", dom.name(), "full_1"));
    const fs::path tmp = b.box().root() / "restore";
    ASSERT_EQ(b.restore("-r", "full_1", tmp).status, 0);
    const fs::path record = tmp / "full_1.rest";
    ASSERT_NO_FATAL_FAILURE(b.backup("-A", dom.name(), "replica_1"));
    ASSERT_NO_FATAL_FAILURE(b.backup("-A", dom.name(), "replica_2"));
    // The files beside the domain's images, but for the console logs a started domain writes.
    auto files = [&] {
        std::set<std::string> names;
        for (const auto& name : entries(dom.directory()))
            if (name.rfind("console.log", 0) != 0) names.insert(name);
        return names;
    };

    // Ended in the middle of the copy of the large image: the run is stopped once the copy
    // is seen under way, so that the termination comes before the copy's end.
    const fs::path large = taken_image_path(dom.image("vdc"), 0);
    const auto large_size = fs::file_size(dom.image("vdc"));
    bool caught = false;
    for (int attempt = 1; attempt <= 3 && !caught; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::set<std::string> before = files();
        const bool had_standby = domain_exists(standby);
        const fs::path copy = had_standby ? fs::path(large.string() + ".zelvor-new") : large;
        auto run = b.start_restore("-R", "replica_1", record);
        wait_for([&] { return fs::exists(copy) || !run.running(); });
        run.signal(SIGSTOP);
        ASSERT_TRUE(wait_for([&] { return stopped(run.pid()) || !run.running(); }));
        boost::system::error_code ec;
        const auto written = fs::file_size(copy, ec);
        const bool under_way = !ec && written < large_size && run.running();
        run.signal(SIGTERM);
        run.signal(SIGCONT);
        const RunResult result = run.wait();
        if (!under_way) continue;  // the copy was over before it was seen: once more
        caught = true;
        std::cout << "[ measure  ] the copy was stopped after " << written << " of " << large_size
                  << " bytes, at attempt " << attempt << "\n";
        EXPECT_EQ(result.status, 17) << describe(result);
        EXPECT_TRUE(result.has_log("The restored images are not put in place: the module is being terminated"))
            << describe(result);
        EXPECT_EQ(files(), before) << describe(result);
        EXPECT_EQ(domain_exists(standby), had_standby);
    }
    EXPECT_TRUE(caught) << "the copy of the large image was never seen under way";

    // A standby to update.
    if (!domain_exists(standby)) {
        const RunResult applied = b.restore("-R", "replica_1", record);
        ASSERT_EQ(applied.status, 0) << describe(applied);
    }
    const std::string standby_uuid = uuid_of(standby);
    const auto standby_images = image_inodes(standby);
    std::map<std::string, std::string> standby_sums;
    for (const auto& [path, inode] : standby_images) standby_sums[path] = sha256_of(path);
    const std::set<std::string> with_standby = files();

    // Ended while libvirt defines the standby anew and refuses it, or does not answer
    // within the termination's limit: nothing written beside the standby's images stays,
    // nor the replica's snapshot directory.
    const struct {
        const char* name;
        const char* mark;
        const Hold& hold;
        bool answered;
    } endings[] = {
        {"libvirt refuses the definition", "refuse", refused, true},
        {"libvirt does not answer it", "unanswer", unanswered, false},
    };
    for (const auto& c : endings) {
        SCOPED_TRACE(c.name);
        b.set_mark("define", c.mark);
        auto ended = b.start_restore("-R", "replica_2", record,
                                     c.answered ? std::vector<std::string>{}
                                                : std::vector<std::string>{"-e", "termination_timeout:3"});
        ASSERT_TRUE(wait_for([&] { return c.hold.held() || !ended.running(); }) && c.hold.held())
            << describe(ended.wait());
        ended.signal(SIGTERM);
        if (c.answered) c.hold.release();
        const RunResult ended_result = ended.wait();
        c.hold.release();
        EXPECT_EQ(ended_result.status, 17) << describe(ended_result);
        if (!c.answered) {
            EXPECT_TRUE(ended_result.has_log("libvirt did not answer the definition of VM " + standby))
                << describe(ended_result);
        }
        EXPECT_EQ(files(), with_standby) << describe(ended_result);
        EXPECT_FALSE(fs::exists(record / "replica_2.snap_dir")) << describe(ended_result);
        EXPECT_EQ(uuid_of(standby), standby_uuid);
        EXPECT_EQ(image_inodes(standby), standby_images);
        for (const auto& [path, sum] : standby_sums) EXPECT_EQ(sha256_of(path), sum) << path;
    }

    // Started while libvirt defines it anew: its images stay those it runs on.
    b.set_mark("define", "take");
    auto raced = b.start_restore("-R", "replica_2", record);
    ASSERT_TRUE(wait_for([&] { return taken.held() || !raced.running(); }) && taken.held())
        << describe(raced.wait());
    const auto started = virsh({"start", standby}, 180);
    taken.release();
    const RunResult raced_result = raced.wait();
    ASSERT_TRUE(started.ok()) << started.describe();
    EXPECT_EQ(raced_result.status, 7) << describe(raced_result);
    EXPECT_TRUE(raced_result.has_log("The standby domain " + standby + " (" + standby_uuid +
                                     "), which replicas applied to " + record.string() +
                                     " keep up to date, is running"))
        << describe(raced_result);
    EXPECT_EQ(image_inodes(standby), standby_images) << "an image was replaced under the running standby";
    EXPECT_EQ(files(), with_standby);
    EXPECT_TRUE(virsh({"destroy", standby}).ok());
    b.set_mark("define", "");

    // Two applications into one restore directory: the second is refused before its
    // archiver writes anything there.
    const Hold archiver(b.box().root() / "archiver");
    auto first = b.start_restore("-R", "replica_2", record, {}, {{"ZVFD_TEST_AID", archiver.aid()}});
    ASSERT_TRUE(wait_for([&] { return archiver.held() || !first.running(); }) && archiver.held())
        << describe(first.wait());
    const RunResult second = b.restore("-R", "replica_1", record);
    EXPECT_EQ(second.status, 7) << describe(second);
    EXPECT_TRUE(second.has_log("Another replica application into " + record.string() + " is under way"))
        << describe(second);
    EXPECT_EQ(second.out.find("ZVFD PID: "), std::string::npos) << "the second archiver ran";
    archiver.release();
    const RunResult first_result = first.wait();
    EXPECT_EQ(first_result.status, 0) << describe(first_result);
    const fs::path point = b.unpack_archive("replica_2");
    for (const auto& disk : dom.disks())
        EXPECT_TRUE(same_bytes(taken_image_path(disk.image, 0), point / disk.image.relative_path())) << disk.target;
    EXPECT_EQ(files(), with_standby);
}
