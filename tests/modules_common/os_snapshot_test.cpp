// The snapshot providers (LVM, dattobd through its stand-in) and the framework's
// orchestration: create, mount read-only, unmount and remove.
#include "modules_common/sandboxed_case.h"

#include "common/zv_utils_common.h"
#include "modules_common/os_snapshot.h"
#include "support/libvirt_env.h"
#include "support/scratch_dir.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;
using zv_test::CallLog;
using zv_test::FakeBin;
using zv_test::LogCapture;
using zv_test::SnapshotModule;
using zv_utils_common::shell_quote;

namespace {

// Directory of the fake dattobd tools; Dattobd and OriginDevice prepend it to PATH so that the
// provider's dbdctl and status reads reach these scripts instead of a kernel module.
const std::string dattobd_standin = std::string(ZV_SOURCE_DIR) + "/standins/dattobd";

// The dattobd stand-in on PATH with its state under the fake bin directory.
struct Dattobd {
    // The members are initialised in declaration order, so bin must come first: state is built
    // from bin.dir(), and the environment variable is built from state.
    FakeBin bin;
    std::string state = bin.dir() + "/datto";
    // DATTOBD_STANDIN_DIR tells the fake tools where their devices list, call log, failure list
    // and status document live, and it is set for as long as this object lives.
    EnvironmentVariable variable{"DATTOBD_STANDIN_DIR", state};
    // The constructor creates the state directory up front, so add_active and write_text can write
    // into it at once.
    Dattobd() {
        bin.prepend(dattobd_standin);
        fs::create_directories(state);
    }
    // Appends one record in the tab-separated form that active() reads back, so several calls
    // build up a list; for example, add_active("2", "/dev/sdb1") later reads as "2 /dev/sdb1".
    void add_active(const std::string& minor, const std::string& device) const {
        std::ofstream(state + "/devices", std::ios::app) << minor << "\t" << device << "\t/.cow\t1\n";
    }
    // The fake dbdctl logs each call's arguments to the calls file, and this reads that log back
    // as one argument vector per call.
    CallLog dbdctl_calls() const { return zv_test::calls(state + "/calls"); }
    // The active snapshots as "minor device".
    std::vector<std::string> active() const {
        // A devices file that is missing or empty gives an empty vector, because the first getline
        // fails at once.
        std::vector<std::string> result;
        std::ifstream devices(state + "/devices");
        // The first two tab-separated fields are the minor and the device; the third getline takes
        // the rest of the line, so the next record starts on a fresh line.
        for (std::string minor, device, rest; std::getline(devices, minor, '\t') &&
                                              std::getline(devices, device, '\t') &&
                                              std::getline(devices, rest);)
            result.push_back(minor + " " + device);
        return result;
    }
};

// A failed ASSERT returns only from run() and not from its caller, so a failed setup command is
// reported, but the caller still goes on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

}  // namespace

// The factory needs both the device type and the snapshot type to fit: an LVM snapshot needs an
// "lvm" device, while dattobd is accepted for a partition.
TEST(SnapshotFactory, ChoosesTheProviderBySnapshotAndDeviceType) {
    LogCapture log;
    EXPECT_NE(dynamic_cast<SnapshotLVM*>(SnapshotFactory().createSnapshot("lvm", "lvm").get()), nullptr);
    EXPECT_NE(dynamic_cast<SnapshotDattobd*>(SnapshotFactory().createSnapshot("part", "dattobd").get()),
              nullptr);
    EXPECT_EQ(log.count("Warning"), 0);

    // A valid type on a device that does not fit gives null and logs two lines: the skip notice
    // and the factory's own message.
    EXPECT_EQ(SnapshotFactory().createSnapshot("part", "lvm"), nullptr);
    EXPECT_EQ(log.count("Unable to use LVM snapshot for non-LVM volume: part, skip"), 1);
    EXPECT_EQ(log.count("SnapshotFactory:: it is impossible to determine the snapshot type. Block "
                        "device type: part, snapshot type: lvm"),
              1);
    // The empty string, an unknown type and "LVM" in capitals are all rejected, so the type name
    // is matched exactly and case matters.
    for (const std::string type : {"", "zfs", "LVM"}) {
        // The log is cleared on each pass, so the expected single line belongs to this type alone.
        log.clear();
        EXPECT_EQ(SnapshotFactory().createSnapshot("lvm", type), nullptr);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.count("SnapshotFactory:: wrong value of OS snapshot type: " + type), 1);
        // Of the checks in this test, only a wrong type name is logged at Error level.
        EXPECT_EQ(log.count("Error"), 1);
    }
}

// The expected sizes are whole multiples of 512 bytes. For example, 50% of 1536 is 768 bytes,
// which is 1.5 sectors, and the expected 1024 shows that a half sector rounds up. 100% of 1000
// bytes gives 1024, so the size can exceed the device.
TEST(SnapshotSize, IsTheShareOfTheDeviceInWholeSectors) {
    SnapshotModule module;
    // Each row holds the percentage setting, the device size in bytes and the expected snapshot
    // size in bytes.
    const struct {
        int percent;
        uintmax_t device, expected;
    } cases[] = {{10, 10737418240u, 1073741824u}, {10, 2554, 0}, {10, 2555, 512},
                 {10, 0, 0},                      {50, 1536, 1024}, {100, 1000, 1024},
                 {-5, 10737418240u, 0}};
    // The percentage is a field of the module, read by calculate_OS_snapshot_size, so it is set
    // before each call.
    for (const auto& c : cases) {
        module.os_snapshot_size = c.percent;
        EXPECT_EQ(module.calculate_OS_snapshot_size(c.device), c.expected)
            << c.percent << "% of " << c.device;
    }
}

// With no active snapshots, the look-up succeeds with exists set to false, and the first free
// minor is "0".
TEST(DattobdProvider, FindsActiveSnapshotsAndTheNextFreeMinor) {
    Dattobd datto;
    SnapshotDattobd provider;
    bool exists = true;
    std::string minor = "unchanged";
    // exists starts as true and minor as "unchanged", so the assertions show that the call itself
    // writes exists.
    ASSERT_TRUE(provider.is_dattobd_snapshot_exists("/dev/sda1", exists, minor));
    EXPECT_FALSE(exists);
    ASSERT_TRUE(provider.get_dattobd_free_minor(minor));
    EXPECT_EQ(minor, "0");

    datto.add_active("0", "/dev/sda1");
    datto.add_active("2", "/dev/sdb1");
    // The look-up returns the minor of the matching record, here "2" for /dev/sdb1.
    ASSERT_TRUE(provider.is_dattobd_snapshot_exists("/dev/sdb1", exists, minor));
    EXPECT_TRUE(exists);
    EXPECT_EQ(minor, "2");
    // "/dev/sdb" does not match the record for "/dev/sdb1", so devices are compared whole and not
    // by prefix.
    ASSERT_TRUE(provider.is_dattobd_snapshot_exists("/dev/sdb", exists, minor));
    EXPECT_FALSE(exists);
    // Free minors below the largest are not reused.
    ASSERT_TRUE(provider.get_dattobd_free_minor(minor));
    // With minors 0 and 2 in use, the answer is 3, one past the largest, so the unused minor 1 is
    // skipped.
    EXPECT_EQ(minor, "3");
}

// Each malformed status document must fail both readers with the same message. The message text
// follows the look-up function's signature in the log line, which is why the full signature is
// spelled out here.
TEST(DattobdProvider, RefusesStatusDocumentsOfTheWrongShape) {
    const std::string exists_signature =
        "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, "
        "std::__cxx11::string&) const";
    const struct {
        const char* document;
        // An empty message marks a document the look-up accepts, with no such log line expected.
        const char* message;  // of both readers; empty: the look-up succeeds
        bool free_minor_ok;
    } cases[] = {
        {"[]", ": json value is not an object", false},
        {"{}", ": json object value is empty", false},
        {R"({"devices": {}})", ": json value is not an array", false},
        {R"({"devices": [{}]})", ": json object value is empty", false},
        {R"({"devices": [3]})", ": json value is not an object", false},
        {R"({"version": "0.10.16"})", "", false},
        {R"({"devices": [{"minor": 4}]})", "", true},
    };
    // Each row gets a fresh state directory, log capture and provider, so counts and files from
    // one row never reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        Dattobd datto;
        // The row's document replaces the status that the fake tools give back when the provider
        // asks for the module's state.
        zv_test::write_text(datto.state + "/datto-info", c.document);
        LogCapture log;
        SnapshotDattobd provider;
        bool exists = true;
        std::string minor;
        // !*c.message is true exactly when the row's message is empty, meaning the look-up is
        // expected to succeed.
        EXPECT_EQ(provider.is_dattobd_snapshot_exists("/dev/sda1", exists, minor), !*c.message);
        // exists must be false even on the failing rows, so the look-up clears it before it can
        // fail.
        EXPECT_FALSE(exists);
        if (*c.message) {
            EXPECT_EQ(log.count(exists_signature + c.message), 1);
        }
        // The free-minor search reuses the minor string, which the look-up may already have
        // written to.
        EXPECT_EQ(provider.get_dattobd_free_minor(minor), c.free_minor_ok);
    }
}

TEST(DattobdProvider, MissingModuleStatusIsAFailedLookUp) {
    FakeBin bin;
    bin.prepend(dattobd_standin);
    // The state directory points at a path that does not exist, so reading the module's status has
    // nothing to show.
    EnvironmentVariable variable("DATTOBD_STANDIN_DIR", bin.dir() + "/absent");
    LogCapture log;
    SnapshotDattobd provider;
    bool exists = true;
    std::string minor;
    EXPECT_FALSE(provider.is_dattobd_snapshot_exists("/dev/sda1", exists, minor));
    // A failed status read logs both the command it ran and that command's error output.
    EXPECT_EQ(log.count(": command: cat /proc/datto-info"), 1);
    EXPECT_EQ(log.count("cat: /proc/datto-info: No such file or directory"), 1);
}

// A minor that is not a number makes get_dattobd_free_minor throw std::invalid_argument instead of
// returning false, so callers must be ready for the exception.
TEST(DattobdProvider, NonNumericMinorThrows) {
    Dattobd datto;
    zv_test::write_text(datto.state + "/datto-info", R"({"devices": [{"minor": "x"}]})");
    SnapshotDattobd provider;
    std::string minor;
    EXPECT_THROW(provider.get_dattobd_free_minor(minor), std::invalid_argument);
}

// The provider here never set anything up, so remove() returns true without calling dbdctl, even
// though minor 1 of the same device belongs to someone else.
TEST(DattobdProvider, ProviderThatSetUpNothingDestroysNothing) {
    Dattobd datto;
    datto.add_active("0", "/dev/sdb1");
    datto.add_active("1", "/dev/sda1");  // another task's snapshot of the same device
    SnapshotDattobd provider;
    EXPECT_TRUE(provider.remove("/dev/sda1"));
    EXPECT_TRUE(datto.dbdctl_calls().empty());
    // Nor does it need the status document for that.
    fs::remove_all(datto.state);
    EXPECT_TRUE(provider.remove("/dev/sda1"));
}

TEST(DattobdProvider, FailingDbdctlIsReported) {
    Dattobd datto;
    // The fail file names the dbdctl subcommands that the fake must make fail; here both setting
    // up and destroying are listed.
    zv_test::write_text(datto.state + "/fail", "setup-snapshot\ndestroy\n");
    LogCapture log;
    SnapshotDattobd provider;
    std::string out = "unchanged";
    // 5 * 1048576 - 1 bytes is 5242879, which the logged command shows as "-f 4". The size is
    // passed in whole MiB and rounded down, and the final '' is the minor, empty because check()
    // was never called.
    EXPECT_FALSE(provider.create("/dev/sda1", "sda1", "/mnt", "7", 5 * 1048576 - 1, out));
    // On failure, create leaves the output device untouched.
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(log.count("virtual bool SnapshotDattobd::create(const string&, const string&, const "
                        "string&, const string&, uintmax_t, std::__cxx11::string&): command: "
                        "dbdctl setup-snapshot -f 4 '/dev/sda1' '/mnt/.zelvor_dattobd_7' ''"),
              1);
    EXPECT_EQ(log.count("dbdctl: setup-snapshot failed"), 1);
    // What failed to be set up is not there to destroy.
    EXPECT_TRUE(provider.remove("/dev/sda1"));
    // The only dbdctl call is the failed setup-snapshot, so nothing is destroyed when setup
    // failed.
    EXPECT_EQ(datto.dbdctl_calls().size(), 1u);
}

// check() asks lsmod for the kernel module, which only a fake at /sbin/lsmod can show.
ZV_SANDBOXED_CASE(dattobd_check) {
    // This body runs inside the sandbox that DattobdRun sets up, where the fake /sbin/lsmod lists
    // dattobd while LSMOD_LISTS exists.
    Dattobd datto;
    LogCapture log;
    SnapshotDattobd provider;
    // check() confirms the kernel module is present and no snapshot of the device is active, and
    // it remembers the first free minor for the next create.
    ASSERT_TRUE(provider.check("/dev/sda1"));
    EXPECT_EQ(provider.chosen_minor(), "0");
    EXPECT_EQ(log.count("Free dattobd minor to create a snapshot: 0"), 1);

    // create uses the minor check chose.
    std::string out;
    // 1073741824 bytes is passed as "-f 1024" (MiB). The copy-on-write file path is the mount
    // directory "/" followed by "/.zelvor_dattobd_42", which gives the doubled slash in the
    // expected call.
    ASSERT_TRUE(provider.create("/dev/sda1", "sda1", "/", "42", 1073741824u, out));
    EXPECT_EQ(out, "/dev/datto0");
    EXPECT_EQ(datto.dbdctl_calls(),
              (CallLog{{"setup-snapshot", "-f", "1024", "/dev/sda1", "//.zelvor_dattobd_42", "0"}}));
    EXPECT_EQ(log.count("Dattobd snapshot was created: /dev/datto0"), 1);

    // The snapshot just made is now listed as active, so check() refuses this device and logs how
    // to destroy the existing snapshot.
    EXPECT_FALSE(provider.check("/dev/sda1"));
    EXPECT_EQ(log.count("Can't create dattobd snapshot of the device /dev/sda1. The snapshot "
                        "exists: /dev/datto0"),
              1);
    EXPECT_EQ(log.count("Command to destroy the snapshot: dbdctl destroy 0"), 1);

    // remove() destroys the minor this provider set up and logs the snapshot device it removed.
    ASSERT_TRUE(provider.remove("/dev/sda1"));
    EXPECT_EQ(datto.dbdctl_calls().back(), (std::vector<std::string>{"destroy", "0"}));
    EXPECT_EQ(log.count("Dattobd snapshot was destroyed: /dev/datto0"), 1);

    // An empty status object makes the existence check fail, so check() fails for another device
    // too.
    zv_test::write_text(datto.state + "/datto-info", "{}");
    EXPECT_FALSE(provider.check("/dev/sdb1"));
    EXPECT_EQ(log.count("SnapshotDattobd::check: can't check weather dattobd snapshot exists for "
                        "the device: /dev/sdb1"),
              1);

    // Deleting the file that the fake lsmod tests for drops dattobd from its listing, so check()
    // reports the module as not ready.
    fs::remove(zv_test::case_env("LSMOD_LISTS"));
    EXPECT_FALSE(provider.check("/dev/sdb1"));
    EXPECT_EQ(log.count("Dattobd is not ready or not installed"), 1);
}

// A provider that set up minor 2 of /dev/sda1 removes it after the status changed as each
// case says; a second removal, once nothing stands in the way, leaves nothing behind.
ZV_SANDBOXED_CASE(dattobd_removal) {
    // Builds one case's status change: it overwrites the devices list with the given lines. lines
    // is captured by value so the returned function outlives this call.
    const auto replace_active = [](const std::string& lines) {
        return [lines](const Dattobd& datto) { zv_test::write_text(datto.state + "/devices", lines); };
    };
    // Each case has a name, a status change made between create and remove, remove's expected
    // return, the dbdctl calls it should make and the snapshots left active afterwards.
    const struct {
        const char* name;
        std::function<void(const Dattobd&)> meanwhile;
        bool returned;
        CallLog calls;                  // dbdctl calls of the removal
        std::vector<std::string> left;  // active snapshots afterwards
    } cases[] = {
        {"its own snapshot is destroyed", [](const Dattobd&) {}, true, {{"destroy", "2"}},
         {"1 /dev/sdb1"}},
        {"another task's snapshot of the device survives",
         replace_active("1\t/dev/sdb1\t/.cow\t1\n3\t/dev/sda1\t/.cow\t1\n"), true, {},
         {"1 /dev/sdb1", "3 /dev/sda1"}},
        {"its minor, now of another device, survives", replace_active("2\t/dev/sdc1\t/.cow\t1\n"),
         true, {}, {"2 /dev/sdc1"}},
        {"a failed look-up fails",
         [](const Dattobd& datto) { zv_test::write_text(datto.state + "/datto-info", "{}"); }, false,
         {}, {"1 /dev/sdb1", "2 /dev/sda1"}},
        {"a failed destroy fails",
         [](const Dattobd& datto) { zv_test::write_text(datto.state + "/fail", "destroy\n"); },
         false, {{"destroy", "2"}}, {"1 /dev/sdb1", "2 /dev/sda1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dattobd datto;
        // With minor 1 taken by /dev/sdb1, the next free minor is 2, so this provider's snapshot
        // is /dev/datto2.
        datto.add_active("1", "/dev/sdb1");
        SnapshotDattobd provider;
        std::string out;
        ASSERT_TRUE(provider.check("/dev/sda1"));
        ASSERT_TRUE(provider.create("/dev/sda1", "sda1", "/", "42", 1048576, out));
        ASSERT_EQ(out, "/dev/datto2");
        // The call log is deleted after setup, so the case's expected calls are those of the
        // removal alone.
        fs::remove(datto.state + "/calls");
        // The change is made after create, so the provider still remembers minor 2 of /dev/sda1
        // while the listing may now say otherwise.
        c.meanwhile(datto);
        LogCapture log;
        // Minor 2 is destroyed only while the listing still shows it on /dev/sda1. If another
        // minor holds the device, or minor 2 now belongs to another device, nothing is destroyed
        // and remove() still returns true.
        EXPECT_EQ(provider.remove("/dev/sda1"), c.returned);
        EXPECT_EQ(datto.dbdctl_calls(), c.calls);
        EXPECT_EQ(datto.active(), c.left);
        if (!c.returned) {
            // A failed removal logs exactly two Error lines.
            EXPECT_EQ(log.count("Error"), 2);
            // Clearing the bad status and the failure list lets the retry succeed. The provider
            // still holds minor 2 after a failed removal, so the retry destroys it.
            fs::remove(datto.state + "/datto-info");
            fs::remove(datto.state + "/fail");
            EXPECT_TRUE(provider.remove("/dev/sda1"));
            EXPECT_EQ(datto.active(), std::vector<std::string>{"1 /dev/sdb1"});
        }
        // The call count is taken before a further removal, so the comparison below shows that it
        // ran no dbdctl at all.
        const auto calls = datto.dbdctl_calls().size();
        EXPECT_TRUE(provider.remove("/dev/sda1"));
        EXPECT_EQ(datto.dbdctl_calls().size(), calls);
    }
}

namespace {
// /sbin/lsmod listing dattobd while the file LSMOD_LISTS exists.
void fake_lsmod(zv_test::Sandbox& box, zv_test::RunOptions& options) {
    // The file's existence is the switch: the fake lsmod lists dattobd only while this file is
    // present, and a case can delete it through LSMOD_LISTS.
    const std::string lists = box.root().string() + "/lsmod-lists-dattobd";
    zv_test::write_text(lists, "");
    options.env["LSMOD_LISTS"] = lists;
    // Installed at /sbin/lsmod inside the sandbox. It always prints the header and an ext4 line,
    // and prints the dattobd line only when "$LSMOD_LISTS" exists.
    box.fake_program("/sbin/lsmod", "#!/bin/sh\necho 'Module                  Size  Used by'\n"
                                    "[ -e \"$LSMOD_LISTS\" ] && echo 'dattobd               45056  0'\n"
                                    "echo 'ext4                  1019904  1'\n");
}
}  // namespace

// Runs a named sandboxed case in a fresh sandbox with the fake lsmod installed, and fails the test
// if the case fails.
class DattobdRun : public ::testing::Test {
protected:
    void expect(const std::string& name) {
        // GTEST_SKIP returns from expect() only. The TEST_F bodies call nothing after it, so the
        // whole test ends up skipped.
        if (!zv_test::can_use_namespaces()) GTEST_SKIP() << "needs root for a fake /sbin/lsmod";
        zv_test::Sandbox box;
        zv_test::RunOptions options;
        fake_lsmod(box, options);
        // CASE_ROOT gives the cases a writable directory under the sandbox root. OriginDevice and
        // loop_device_cases read it for their mounts and images.
        options.env["CASE_ROOT"] = box.root().string() + "/case";
        zv_test::expect_case_passes(box, name, options);
    }
};

TEST_F(DattobdRun, CheckNeedsTheModuleAndNoActiveSnapshotThenCreateUsesItsMinor) {
    expect("dattobd_check");
}
TEST_F(DattobdRun, RemovesOnlyWhatItSetUp) { expect("dattobd_removal"); }

// lvcreate and lvremove are fakes; /dev/mapper is a scratch directory holding the
// snapshot device when CASE_SNAPSHOT_READABLE says so.
ZV_SANDBOXED_CASE(lvm_provider) {
    // The path of the argument log that the fake lvcreate and lvremove write to, set by the test
    // that starts this case.
    const std::string calls = zv_test::case_env("LVM_CALLS");
    LogCapture log;
    {
        SnapshotLVM provider;
        std::string out;
        // check() succeeds here for a /dev/mapper path; the first block then runs a full create
        // and remove.
        ASSERT_TRUE(provider.check("/dev/mapper/vg-data"));
        ASSERT_TRUE(provider.create("/dev/mapper/vg-data", "vg-data", "/srv", "42", 1073741824u, out));
        // The snapshot path is the origin path with "--zv--snap--" and the task id appended.
        EXPECT_EQ(out, "/dev/mapper/vg-data--zv--snap--42");
        EXPECT_EQ(log.count("The snapshot was created: /dev/mapper/vg-data--zv--snap--42"), 1);
        // The argument of remove() plays no part: the provider removes the path it made in create,
        // as the lvremove call below shows.
        ASSERT_TRUE(provider.remove("ignored"));
        // Sizes are passed to lvcreate in bytes with a B suffix, and the snapshot path goes in as
        // the --name argument.
        EXPECT_EQ(zv_test::calls(calls),
                  (CallLog{{"lvcreate", "--size=1073741824B", "--snapshot", "--name",
                            "/dev/mapper/vg-data--zv--snap--42", "/dev/mapper/vg-data"},
                           {"lvremove", "-y", "/dev/mapper/vg-data--zv--snap--42"}}));
        EXPECT_EQ(log.count("LVM snapshot was removed: /dev/mapper/vg-data--zv--snap--42"), 1);
    }
    // The call log is cleared so that the next blocks see only their own lvcreate and lvremove
    // calls.
    fs::remove(calls);
    {
        // The device of task 43 does not appear: the snapshot is removed again.
        SnapshotLVM provider;
        std::string out;
        // The fake /dev/mapper holds a file only for task 42. Task 43's snapshot cannot be read
        // after lvcreate succeeds, so create fails and removes the new volume at once.
        EXPECT_FALSE(provider.create("/dev/mapper/vg-data", "vg-data", "/srv", "43", 512, out));
        EXPECT_EQ(log.count(": Unable to read LVM snapshot: /dev/mapper/vg-data--zv--snap--43. "
                            "Error: No such file or directory"),
                  1);
        EXPECT_EQ(log.count("LVM snapshot has been deleted"), 1);
        EXPECT_EQ(zv_test::calls(calls).back(),
                  (std::vector<std::string>{"lvremove", "-y", "/dev/mapper/vg-data--zv--snap--43"}));
    }
    {
        SnapshotLVM provider;
        std::string out = "unchanged";
        // The fake lvcreate fails for any origin ending in vg-fail, with exit status 5 and a
        // free-space message.
        EXPECT_FALSE(provider.create("/dev/mapper/vg-fail", "vg-fail", "/srv", "42", 512, out));
        EXPECT_EQ(out, "unchanged");
        EXPECT_EQ(log.count(": Unable create LVM snapshot for /dev/mapper/vg-fail"), 1);
        // The logged command quotes the snapshot name and the origin as single shell words.
        EXPECT_EQ(log.count("Command: /sbin/lvcreate --size=512B --snapshot --name "
                            "'/dev/mapper/vg-fail--zv--snap--42' '/dev/mapper/vg-fail'"),
                  1);
        EXPECT_EQ(log.count("Volume group \"vg-fail\" has insufficient free space"), 1);
        EXPECT_EQ(log.count("LVM snapshot wasn't created"), 1);
        // A volume of that name that lvcreate did not make is never removed.
        const auto before = zv_test::calls(calls).size();
        // Since lvcreate failed, the provider recorded no snapshot path, so remove() returns false
        // and logs that the path is empty.
        EXPECT_FALSE(provider.remove("/dev/mapper/vg-fail"));
        EXPECT_EQ(zv_test::calls(calls).size(), before);
        EXPECT_EQ(log.count("SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"),
                  1);
    }
    {
        // The task id is the client's: quotes, blanks and command text in it stay
        // inside the one argument that names the snapshot, and run nothing.
        const std::string marker = calls + ".pwned";
        // The id has a quote, a space, a command substitution and a second command after a
        // semicolon.
        const std::string task = "4'2 $(touch " + marker + "); touch " + marker;
        const std::string path = "/dev/mapper/vg-data--zv--snap--" + task;
        SnapshotLVM provider;
        std::string out;
        fs::remove(calls);
        // No device of that name exists in the fake /dev/mapper, so create fails after lvcreate
        // and runs lvremove. Both calls must receive the whole path as one argument.
        EXPECT_FALSE(provider.create("/dev/mapper/vg-data", "vg-data", "/srv", task, 512, out));
        EXPECT_EQ(zv_test::calls(calls),
                  (CallLog{{"lvcreate", "--size=512B", "--snapshot", "--name", path,
                            "/dev/mapper/vg-data"},
                           {"lvremove", "-y", path}}));
        EXPECT_FALSE(fs::exists(marker));
    }
    {
        // A provider that never made a snapshot has nothing to remove.
        SnapshotLVM provider;
        // A fresh provider has no snapshot path, so the empty-path message is now counted a second
        // time.
        EXPECT_FALSE(provider.remove("/dev/mapper/vg-data"));
        EXPECT_EQ(log.count("SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"),
                  2);
    }
}

TEST(LvmProvider, CreatesAReadableSnapshotOrRemovesIt) {
    if (!zv_test::can_use_namespaces()) GTEST_SKIP() << "needs root for fakes at /sbin";
    zv_test::Sandbox box;
    // The call log sits under the sandbox root and reaches the case through LVM_CALLS.
    const std::string calls = box.root().string() + "/lvm.calls";
    const std::string mapper = box.root().string() + "/mapper";
    // Only task 42's snapshot device exists, which is what makes task 43's create fail to read its
    // device in the case.
    zv_test::write_text(mapper + "/vg-data--zv--snap--42", "snapshot");
    // The scratch directory appears as /dev/mapper inside the sandbox, so the provider's reads of
    // snapshot devices land on these files.
    box.bind("/dev/mapper", mapper);
    // lvcreate and lvremove may be links to one lvm program, and a bind lands on the
    // link's target: one script serves both and tells them apart by its name.
    const std::string lvm = "#!/bin/bash\nset -- \"$(basename \"$0\")\" \"$@\"\n" +
                            zv_test::log_arguments_to(calls) +
                            "case \"$1 $6\" in 'lvcreate '*vg-fail) echo '  Volume group \"vg-fail\" "
                            "has insufficient free space'; exit 5 ;; esac\n";
    box.fake_program("/sbin/lvcreate", lvm);
    box.fake_program("/sbin/lvremove", lvm);
    zv_test::RunOptions options;
    options.env["LVM_CALLS"] = calls;
    // The case body runs inside the sandbox with these fakes in place and must pass for this test
    // to pass.
    zv_test::expect_case_passes(box, "lvm_provider", options);
}

namespace {

// A volume group of its own on a loop device over a sparse scratch file, with one
// logical volume "data" holding an ext4 file system; everything it set up goes again
// when it goes, whatever state a failed test left (mounts, snapshots, the group).
class ThrowawayVolumeGroup {
public:
    // The process id in the group name keeps concurrent test processes from using the same volume
    // group.
    ThrowawayVolumeGroup() : vg_("zvtest-lvm-" + std::to_string(::getpid())) {
        file_ = fs::path(zv_test::scratch_root()) / (vg_ + ".img");
        mounts_ = fs::path(zv_test::scratch_root()) / (vg_ + ".mnt");
        fs::create_directories(mounts_);
        // truncate makes a 256 MiB file without writing its blocks, so little disk space is used.
        step({"truncate", "-s", "256M", file_.string()});
        // losetup --show prints the loop device it attached; only the first line is kept, without
        // its newline.
        const auto loop = step({"losetup", "--find", "--show", file_.string()});
        loop_ = loop.out.substr(0, loop.out.find('\n'));
        // Each step throws if its command fails, so a failed setup comes out of the constructor as
        // std::runtime_error with the command's description.
        step({"pvcreate", "-q", "-y", loop_});
        step({"vgcreate", "-q", vg_, loop_});
        // A 64 MiB logical volume named "data" leaves room in the group for the snapshot the test
        // creates.
        step({"lvcreate", "-q", "-y", "-L", "64M", "-n", "data", vg_});
        // The ext4 file system lets the test write a file, then mount the snapshot and read that
        // file back.
        step({"mkfs.ext4", "-q", origin()});
    }
    // Remaining mounts are detached first, since the group cannot be removed while its volumes are
    // mounted. The group, the physical volume and the loop device then go in the reverse order of
    // setup.
    ~ThrowawayVolumeGroup() {
        for (const auto& mounted : mounted_) zv_test::run_program({"umount", "-l", mounted});
        if (!loop_.empty()) {
            // Teardown uses run_program instead of step, so a failing command does not throw from
            // the destructor.
            zv_test::run_program({"vgremove", "-q", "-f", vg_});
            zv_test::run_program({"pvremove", "-q", "-f", loop_});
            zv_test::run_program({"losetup", "-d", loop_});
        }
        // The error_code overloads of fs::remove and fs::remove_all report failure through ignored
        // instead of throwing.
        boost::system::error_code ignored;
        fs::remove(file_, ignored);
        fs::remove_all(mounts_, ignored);
    }

    // What lsblk and device-mapper call the volume "data": the dashes of the group's
    // name doubled.
    std::string dm_name() const { return boost::replace_all_copy(vg_, "-", "--") + "-data"; }
    // For example, process id 123 gives the group "zvtest-lvm-123" and the origin
    // "/dev/mapper/zvtest--lvm--123-data".
    std::string origin() const { return "/dev/mapper/" + dm_name(); }
    // Lists the group's logical volumes by their LVM names, which keep single dashes, such as
    // "data-zv-snap-42", unlike the device-mapper paths.
    std::vector<std::string> volumes() const {
        std::vector<std::string> names;
        std::istringstream lines(step({"lvs", "--noheadings", "-o", "lv_name", vg_}).out);
        for (std::string name; lines >> name;) names.push_back(name);
        return names;
    }
    // Mounts `device` (read-only or not) at a directory of its own and returns it.
    fs::path mount(const std::string& device, bool read_only) {
        // Each mount directory is named by the count of mounts still held, so mounting again after
        // an unmount reuses "0". The test mounts one thing at a time, and every mount lands in
        // mounts_/0.
        const fs::path at = mounts_ / std::to_string(mounted_.size());
        fs::create_directories(at);
        step({"mount", "-o", read_only ? "ro" : "rw", device, at.string()});
        mounted_.push_back(at.string());
        return at;
    }
    // at must be a directory this object mounted and has not yet unmounted, because the
    // bookkeeping erases what std::find returns for it.
    void unmount(const fs::path& at) {
        step({"umount", at.string()});
        mounted_.erase(std::find(mounted_.begin(), mounted_.end(), at.string()));
    }

private:
    // Runs one setup or query command and throws std::runtime_error with the result's description
    // if the command did not succeed.
    zv_test::CommandResult step(const std::vector<std::string>& argv) const {
        auto result = zv_test::run_program(argv);
        if (!result.ok()) throw std::runtime_error(result.describe());
        return result;
    }

    // vg_ is the group's name and loop_ is the attached loop device path; the destructor only
    // removes the group and loop device when loop_ is set.
    std::string vg_, loop_;
    fs::path file_, mounts_;
    // Directories still mounted, which the destructor detaches; mount() adds to this list and
    // unmount() takes away.
    std::vector<std::string> mounted_;
};

}  // namespace

namespace {

// Why device-mapper cannot serve LVM through `control`; empty when it answers. The
// node alone says nothing: an lvm command makes it on a host whose kernel has no
// device-mapper, and then it does not open.
std::string device_mapper_missing(const std::string& control) {
    // O_NONBLOCK keeps the open from blocking on an unusual node, and O_CLOEXEC keeps the
    // descriptor out of programs the test starts.
    const int fd = ::open(control.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return control + " can't be opened: " + std::strerror(errno);
    // The request is zeroed, then given the major interface version and its own size, which is
    // what the DM_VERSION ioctl reads before it answers.
    struct dm_ioctl request {};
    request.version[0] = DM_VERSION_MAJOR;
    request.data_size = sizeof request;
    std::string why;
    // A plain file opens without trouble but rejects this ioctl, so the second message marks
    // something that exists but is not device-mapper.
    if (::ioctl(fd, DM_VERSION, &request) != 0)
        why = control + " does not answer as device-mapper: " + std::strerror(errno);
    ::close(fd);
    // An empty result means the ioctl succeeded and device-mapper is there.
    return why;
}

// A character major that no driver of this kernel has taken (/proc/devices), from
// the ranges kept for local use; 0 when all of them are taken.
unsigned unused_character_major() {
    // /proc/devices lists character majors first, then a "Block devices:" heading, so reading
    // stops at that heading.
    std::ifstream devices("/proc/devices");
    std::set<unsigned> taken;
    std::string line;
    while (std::getline(devices, line) && line != "Block devices:") {
        std::istringstream words(line);
        unsigned major = 0;
        // The "Character devices:" heading and blank lines have no leading number and are skipped;
        // each other line adds its major to the taken set.
        if (words >> major) taken.insert(major);
    }
    // The first candidate in this fixed list that no driver holds is returned.
    for (unsigned major : {60u, 61u, 62u, 63u, 120u, 121u, 122u, 123u, 124u, 125u, 126u, 127u})
        if (taken.count(major) == 0) return major;
    return 0;
}

}  // namespace

// A control node with no device-mapper behind it, a missing one and a plain file are
// all hosts where the real LVM test skips.
TEST(LvmProvider, DeviceMapperIsMissingWhereItsControlNodeDoesNotAnswer) {
    // mknod needs root, so without it the test is skipped instead of failing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
    zv_test::ScratchDir dir;
    const unsigned major = unused_character_major();
    ASSERT_NE(major, 0u) << "every character major kept for local use is taken";
    const fs::path node = dir.path() / "control";
    // A character node on a major no driver holds exists on disk but cannot be opened, which is
    // the case where only the node was left behind.
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, makedev(major, 0)), 0) << std::strerror(errno);
    const fs::path file = dir.path() / "file";
    zv_test::write_file(file, "not a device");
    const struct {
        const char* what;
        fs::path control;
        // Only the start of the message is fixed; the strerror text that follows depends on the
        // system.
        std::string why;
    } cases[] = {
        {"node without a driver", node, node.string() + " can't be opened: "},
        {"no node", dir.path() / "missing", (dir.path() / "missing").string() + " can't be opened: "},
        {"plain file", file, file.string() + " does not answer as device-mapper: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // rfind with position 0 matches only at the start, so a result of 0 means the message
        // begins with the expected prefix.
        EXPECT_EQ(device_mapper_missing(c.control.string()).rfind(c.why, 0), 0u)
            << device_mapper_missing(c.control.string());
    }
}

// The provider against the real LVM tools: the snapshot holds the volume as it was
// when taken, reads back through a read-only mount, and its removal leaves only the
// origin in the group.
TEST(LvmProvider, RealLogicalVolumeSnapshot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and LVM";
    // Without a working device-mapper the real LVM tools cannot make snapshots, so the test is
    // skipped instead of failed.
    const std::string missing = device_mapper_missing("/dev/mapper/control");
    if (!missing.empty())
        GTEST_SKIP() << "no device-mapper on this host (" << missing << "), so LVM cannot make snapshots here";
    // Setup is held in a unique_ptr inside try, so a failed setup command becomes a test failure
    // showing the command. FAIL() then returns from the test before group is used.
    std::unique_ptr<ThrowawayVolumeGroup> group;
    try {
        group = std::make_unique<ThrowawayVolumeGroup>();
    } catch (const std::exception& e) {
        FAIL() << "cannot set up a throwaway volume group: " << e.what();
    }
    const fs::path origin = group->mount(group->origin(), false);
    zv_test::write_text((origin / "file").string(), "before the snapshot\n");
    // The origin is unmounted so that the file is written to the volume before the snapshot is
    // taken.
    group->unmount(origin);

    LogCapture log;
    SnapshotLVM provider;
    std::string out;
    ASSERT_TRUE(provider.check(group->origin()));
    // 16u << 20 is 16 MiB, which fits in the 64 MiB left in the 256 MiB group beside the "data"
    // volume.
    ASSERT_TRUE(provider.create(group->origin(), group->dm_name(), "/srv", "42", 16u << 20, out))
        << boost::algorithm::join(log.lines(), "\n");
    EXPECT_EQ(out, group->origin() + "--zv--snap--42");
    // The new volume's LVM name has single dashes, while its path above has them doubled.
    EXPECT_EQ(group->volumes(), (std::vector<std::string>{"data", "data-zv-snap-42"}));

    const fs::path changed = group->mount(group->origin(), false);
    // The origin is changed after the snapshot, so that reading the snapshot shows whether it kept
    // the earlier contents.
    zv_test::write_text((changed / "file").string(), "after the snapshot\n");
    group->unmount(changed);
    const fs::path snapshot = group->mount(out, true);
    // Read-only, the snapshot still shows the text from before it was taken.
    EXPECT_EQ(zv_test::read_file(snapshot / "file"), "before the snapshot\n");
    group->unmount(snapshot);

    ASSERT_TRUE(provider.remove(group->origin())) << boost::algorithm::join(log.lines(), "\n");
    EXPECT_EQ(log.count("LVM snapshot was removed: " + out), 1);
    // After removal only the origin is left in the group, and the snapshot's device path is gone.
    EXPECT_EQ(group->volumes(), std::vector<std::string>{"data"});
    EXPECT_FALSE(fs::exists(out));
}

TEST(OsSnapshot, SwitchedOffCreatesNothingAndRemovesNothing) {
    LogCapture log;
    SnapshotModule module;
    std::string device, mount_dir, mountpoint;
    // Without use_os_snapshot set, both create paths return false and log that snapshots are not
    // used, without setting the defect flag.
    EXPECT_FALSE(module.create_OS_snapshot(device, true, mount_dir, mountpoint));
    EXPECT_FALSE(module.create_OS_snapshot_multiple("/", device, true, mount_dir, mountpoint));
    EXPECT_EQ(log.count("Snapshots are not used "), 2);
    EXPECT_FALSE(module.defect_flag);
    // With nothing created, both removals succeed.
    EXPECT_TRUE(module.remove_OS_snapshot());
    EXPECT_TRUE(module.remove_all_OS_snapshots());
}

TEST(OsSnapshot, FailuresBeforeTheSnapshotLeaveTheDefectFlagAndNoProvider) {
    FakeBin bin;
    zv_test::write_text(bin.dir() + "/size", "2554");
    // The fake lsblk reads the size file on every call, so rewriting that file changes what the
    // next create sees.
    bin.add("lsblk", "echo \"{\\\"blockdevices\\\":[{\\\"name\\\":\\\"sdz1\\\",\\\"size\\\":$(cat " +
                         bin.dir() + "/size),\\\"type\\\":\\\"part\\\"}]}\"\n");
    LogCapture log;
    SnapshotModule module;
    module.use_os_snapshot = true;
    module.os_snapshot_type = "lvm";
    std::string mount_dir, mountpoint = "/srv";

    std::string device = "/dev/sdz1";
    // 2554 bytes at the module's percentage comes to a zero snapshot size, so create stops before
    // choosing a provider and sets the defect flag.
    EXPECT_FALSE(module.create_OS_snapshot(device, true, mount_dir, mountpoint));
    EXPECT_EQ(log.count("Block device /dev/sdz1, name: sdz1, size: 2554 bytes"), 1);
    EXPECT_EQ(log.count("Expected OS snapshot size: 0 bytes"), 1);
    EXPECT_EQ(log.count(": unable to create a snapshot with a size of zero"), 1);
    EXPECT_TRUE(module.defect_flag);

    zv_test::write_text(bin.dir() + "/size", "2555");
    // The flag is cleared so that the next assertion shows this attempt setting it again.
    module.defect_flag = false;
    // 2555 bytes gives 512, so create goes further, but the factory refuses LVM on a "part"
    // device.
    EXPECT_FALSE(module.create_OS_snapshot(device, true, mount_dir, mountpoint));
    EXPECT_EQ(log.count("Expected OS snapshot size: 512 bytes"), 1);
    // The count is 2 because both attempts logged the snapshot type they tried, the first one
    // before it failed on the size.
    EXPECT_EQ(log.count("Try to use snapshot to make a backup: lvm"), 2);
    EXPECT_EQ(log.count("Unable to use LVM snapshot for non-LVM volume: part, skip"), 1);
    EXPECT_EQ(module.os_snapshot, nullptr);
    EXPECT_TRUE(module.defect_flag);
    // A failed create leaves the caller's device string as it was.
    EXPECT_EQ(device, "/dev/sdz1");

    // A failing lsblk makes the multiple path fail before anything is recorded in os_snapshots.
    bin.add("lsblk", "exit 1\n");
    EXPECT_FALSE(module.create_OS_snapshot_multiple("/", device, true, mount_dir, mountpoint));
    EXPECT_EQ(log.count("Can't get block device info: /dev/sdz1"), 1);
    EXPECT_TRUE(module.os_snapshots.empty());
}

TEST(OsSnapshot, MultipleMountRefusesAnExistingDirectoryTheSingleOneMountsOverIt) {
    FakeBin bin;
    bin.add("mount", "");
    const std::string work = bin.dir() + "/work";
    // work/9 exists before the calls, so it is the directory both mount paths pick for task 9.
    fs::create_directories(work + "/9");
    ZvModuleOptions options;
    options.tmp_operation_directory = work;
    options.task_id = "9";
    LogCapture log;
    SnapshotModule module(options);

    std::string mount_dir;
    // An empty mount_dir is filled with the operation directory plus the task id. The multiple
    // path will not use a directory that already exists, so mount is never run.
    EXPECT_FALSE(module.mount_OS_snapshot_multiple("/dev/datto0", mount_dir, "-o ro,norecovery"));
    EXPECT_EQ(mount_dir, work + "/9");
    EXPECT_EQ(log.count("bool ZvModuleUniversal::mount_OS_snapshot_multiple(const string&, "
                        "std::__cxx11::string&, const string&) const: Create directory failed: " +
                        work + "/9"),
              1);
    EXPECT_TRUE(bin.calls_of("mount").empty());

    mount_dir = "/somewhere/else";
    // The single path replaces the caller's directory with work/9 and mounts over it even though
    // it exists. The options string is split into "-o" and its value.
    EXPECT_TRUE(module.mount_OS_snapshot("/dev/datto0", mount_dir, "-o ro,norecovery,nouuid"));
    EXPECT_EQ(mount_dir, work + "/9");
    EXPECT_EQ(bin.calls_of("mount"),
              (CallLog{{"-o", "ro,norecovery,nouuid", "/dev/datto0", work + "/9"}}));
    EXPECT_EQ(log.count("Mount: " + work + "/9, block device: /dev/datto0"), 1);

    mount_dir = work + "/new/deeper";
    // A caller-given directory that does not exist is created, parents included.
    EXPECT_TRUE(module.mount_OS_snapshot_multiple("/dev/datto1", mount_dir, "-o ro"));
    EXPECT_TRUE(fs::is_directory(work + "/new/deeper"));
}

TEST(OsSnapshot, UnmountOfADirectoryNotMountedLeavesIt) {
    FakeBin bin;
    bin.add("umount", "");
    LogCapture log;
    SnapshotModule module;
    // Neither call runs umount: one directory is missing and the other is not in /proc/mounts. The
    // existing directory is not deleted either.
    EXPECT_TRUE(module.umount_OS_snapshot_multiple(bin.dir() + "/absent"));
    EXPECT_TRUE(module.umount_OS_snapshot_multiple(bin.dir()));
    EXPECT_TRUE(fs::is_directory(bin.dir()));
    EXPECT_EQ(log.count("Mount point " + bin.dir() + " not found in '/proc/mounts'"), 1);
    EXPECT_TRUE(bin.calls_of("umount").empty());
}

namespace {

// A stand-in for the origin device: a tmpfs whose source reads /dev/sdz9, holding the
// resource, with lsblk describing it and mount/umount working on tmpfs mounts.
struct OriginDevice {
    FakeBin bin;
    // Declaration order matters here: origin and work are built from root, which comes from the
    // case's CASE_ROOT.
    std::string root = zv_test::case_env("CASE_ROOT");
    std::string origin = root + "/origin";
    std::string work = root + "/work";
    OriginDevice(const std::string& fstype) {
        fs::create_directories(origin);
        fs::create_directories(work);
        // tmpfs accepts any source text, so the mount table shows /dev/sdz9 as the device behind
        // the origin.
        run("mount -t tmpfs /dev/sdz9 " + shell_quote(origin));
        zv_test::write_text(origin + "/data/file", "data");
        // The -bJ query gets the 10 GiB size and the type "part"; any other query gets the file
        // system type and mount points.
        zv_test::write_text(bin.dir() + "/plain.json",
                            R"({"blockdevices":[{"name":"sdz9","size":10737418240,"ro":false,"type":"part"}]})");
        // The fstype is chosen per case. With xfs the module adds "nouuid" to its read-only mount
        // options, as the round-trip test expects.
        zv_test::write_text(bin.dir() + "/fs.json", R"({"blockdevices":[{"name":"sdz9","fstype":")" +
                                                        fstype + R"(","mountpoints":["/x"]}]})");
        bin.add("lsblk", "[ \"$1\" = -bJ ] && exec cat " + bin.dir() + "/plain.json\nexec cat " +
                             bin.dir() + "/fs.json\n");
        // The snapshot device's content is not needed; its mount must appear in the table.
        bin.add("mount", "exec /usr/bin/mount -t tmpfs -o ro \"$3\" \"$4\"\n");
        // The module calls umount with "-lf" and the directory, so $2 is the directory. It fails
        // with exit 32 when FAIL_UMOUNT_OF lists that directory, and otherwise the real umount
        // runs.
        bin.add("umount", "[ -e \"$FAIL_UMOUNT_OF\" ] && grep -qx -- \"$2\" \"$FAIL_UMOUNT_OF\" && "
                          "{ echo \"umount: $2: target is busy.\"; exit 32; }\n"
                          "exec /usr/bin/umount \"$@\"\n");
        bin.prepend(dattobd_standin);
    }
    // Task 42 with this operation directory puts the snapshot mount at work/42 and dattobd's
    // copy-on-write file in the origin.
    ZvModuleOptions options() const {
        ZvModuleOptions result;
        result.resource = origin + "/data";
        result.tmp_operation_directory = work;
        result.task_id = "42";
        return result;
    }
};

// A module with OS snapshots switched on and dattobd as the provider, used by every case built on
// OriginDevice or LoopScene.
std::unique_ptr<SnapshotModule> dattobd_module(const ZvModuleOptions& options) {
    auto module = std::make_unique<SnapshotModule>(options);
    module->use_os_snapshot = true;
    module->os_snapshot_type = "dattobd";
    return module;
}

}  // namespace

ZV_SANDBOXED_CASE(single_snapshot_round_trip) {
    OriginDevice device("xfs");
    Dattobd datto;
    LogCapture log;
    auto module = dattobd_module(device.options());

    // mount_dir starts as "ignored" to show that the single path sets it to work/42 whatever the
    // caller passed.
    std::string snapshot, mount_dir = "ignored", mountpoint;
    module->defect_flag = false;
    ASSERT_TRUE(module->create_OS_snapshot(snapshot, true, mount_dir, mountpoint));
    EXPECT_EQ(snapshot, "/dev/datto0");
    EXPECT_EQ(mount_dir, device.work + "/42");
    EXPECT_EQ(mountpoint, device.origin);
    EXPECT_FALSE(module->defect_flag);
    EXPECT_NE(module->os_snapshot, nullptr);
    EXPECT_EQ(log.count("Resource mountpoint: " + device.origin), 1);
    EXPECT_EQ(log.count("Resource is located at the block device: /dev/sdz9"), 1);
    // The 10 GiB that lsblk reports gives a 1024 MiB copy-on-write size. The file goes into the
    // origin's mount point, and minor 0 is the first free one.
    EXPECT_EQ(datto.dbdctl_calls(),
              (CallLog{{"setup-snapshot", "-f", "1024", "/dev/sdz9",
                        device.origin + "/.zelvor_dattobd_42", "0"}}));
    EXPECT_EQ(device.bin.calls_of("mount"),
              (CallLog{{"-o", "ro,norecovery,nouuid", "/dev/datto0", device.work + "/42"}}));
    // Since the fake mount names its tmpfs after the snapshot device, the mount table maps work/42
    // back to /dev/datto0.
    EXPECT_EQ(module->get_block_device(device.work + "/42", false), "/dev/datto0");

    ASSERT_TRUE(module->remove_OS_snapshot());
    EXPECT_FALSE(fs::exists(device.work + "/42"));
    // Removal detaches the mount lazily and forcibly, deletes work/42 and then destroys minor 0.
    EXPECT_EQ(device.bin.calls_of("umount"), (CallLog{{"-lf", device.work + "/42"}}));
    EXPECT_EQ(datto.dbdctl_calls().back(), (std::vector<std::string>{"destroy", "0"}));
    EXPECT_EQ(log.count("Unmount successful: " + device.work + "/42, block device: /dev/datto0; "
                        "remove obsoleted: " + device.work + "/42"),
              1);
}

ZV_SANDBOXED_CASE(multiple_snapshots_removed_together) {
    OriginDevice device("ext4");
    Dattobd datto;
    LogCapture log;
    auto module = dattobd_module(device.options());

    // Two snapshots of the same device are refused, so the second names another origin.
    std::string first, first_dir = device.work + "/first", mountpoint;
    // The first snapshot is found from a resource path, which resolves to /dev/sdz9 and minor 0.
    ASSERT_TRUE(module->create_OS_snapshot_multiple(device.origin + "/data", first, true,
                                                    first_dir, mountpoint));
    std::string second = "/dev/sdz10", second_dir = device.work + "/second";
    mountpoint = device.origin;
    // With no resource but a caller-given device and mountpoint, the second snapshot is of
    // /dev/sdz10 and takes minor 1.
    ASSERT_TRUE(module->create_OS_snapshot_multiple("", second, true, second_dir, mountpoint));
    ASSERT_EQ(module->os_snapshots.size(), 2u);
    EXPECT_EQ(module->os_snapshots[0].device, "/dev/sdz9");
    EXPECT_EQ(module->os_snapshots[0].mount_dir, first_dir);
    EXPECT_EQ(module->os_snapshots[1].device, "/dev/sdz10");
    EXPECT_EQ(second, "/dev/datto1");
    EXPECT_EQ(device.bin.calls_of("mount"),
              (CallLog{{"-o", "ro,norecovery", "/dev/datto0", first_dir},
                       {"-o", "ro,norecovery", "/dev/datto1", second_dir}}));

    // The first unmount fails; both snapshots are still destroyed.
    zv_test::write_text(device.root + "/fail-umount", first_dir + "\n");
    // From here the fake umount fails for first_dir, as listed in the file.
    EnvironmentVariable fail("FAIL_UMOUNT_OF", device.root + "/fail-umount");
    // remove_all returns false because one unmount failed, yet the loop carries on and destroys
    // both snapshots.
    EXPECT_FALSE(module->remove_all_OS_snapshots());
    EXPECT_EQ(log.count("bool ZvModuleUniversal::umount_OS_snapshot_multiple(const string&) const: "
                        "command: umount -lf '" + first_dir + "'; result: umount: " + first_dir +
                        ": target is busy."),
              1);
    const CallLog calls = datto.dbdctl_calls();
    // Four calls: the two setups, then the destroys in the order the snapshots were made.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], (std::vector<std::string>{"destroy", "0"}));
    EXPECT_EQ(calls[3], (std::vector<std::string>{"destroy", "1"}));
    // The directory that would not unmount is kept, while the second one is deleted after its
    // unmount.
    EXPECT_TRUE(fs::exists(first_dir));
    EXPECT_FALSE(fs::exists(second_dir));
    // The records stay after a failed removal.
    EXPECT_EQ(module->os_snapshots.size(), 2u);
    // The real umount detaches the mount the fake refused, so the case leaves no mount behind.
    ASSERT_EQ(std::system(("umount " + shell_quote(first_dir)).c_str()), 0);
}

ZV_SANDBOXED_CASE(failed_mount_of_a_kept_snapshot) {
    OriginDevice device("ext4");
    Dattobd datto;
    LogCapture log;
    auto module = dattobd_module(device.options());
    // An existing directory makes the multiple path refuse to mount there, which forces the
    // failure right after the snapshot exists.
    fs::create_directories(device.work + "/taken");

    // Multiple: the snapshot that cannot be mounted is destroyed, nothing is recorded.
    std::string snapshot, mount_dir = device.work + "/taken", mountpoint;
    EXPECT_FALSE(module->create_OS_snapshot_multiple(device.origin, snapshot, true, mount_dir,
                                                     mountpoint));
    EXPECT_TRUE(module->defect_flag);
    EXPECT_TRUE(module->os_snapshots.empty());
    EXPECT_EQ(datto.dbdctl_calls().back(), (std::vector<std::string>{"destroy", "0"}));

    // Single: the same.
    device.bin.add("mount", "echo 'mount: wrong fs type'; exit 32\n");
    // The device is cleared so create looks the resource up again instead of reusing a device from
    // the failed call.
    snapshot.clear();
    // The fake mount now fails, so the single path destroys the new snapshot and deletes the
    // work/42 directory it made.
    EXPECT_FALSE(module->create_OS_snapshot(snapshot, true, mount_dir, mountpoint));
    EXPECT_EQ(log.count("bool ZvModuleUniversal::mount_OS_snapshot(const string&, "
                        "std::__cxx11::string&, const string&) const: command: mount -o "
                        "ro,norecovery '/dev/datto0' '" + device.work + "/42'"),
              1);
    EXPECT_EQ(log.count("mount: wrong fs type"), 1);
    EXPECT_EQ(module->os_snapshot, nullptr);
    EXPECT_TRUE(module->defect_flag);
    EXPECT_EQ(datto.dbdctl_calls().back(), (std::vector<std::string>{"destroy", "0"}));
    EXPECT_FALSE(fs::exists(device.work + "/42"));
    // Nothing is recorded from either failure, so removing all does nothing and succeeds.
    EXPECT_TRUE(module->remove_all_OS_snapshots());
    // Four calls: two setups and two destroys, with none added by remove_all.
    EXPECT_EQ(datto.dbdctl_calls().size(), 4u);
}

// The same sandbox, with a scratch root for the case's mounts.
class OsSnapshotRun : public DattobdRun {};

TEST_F(OsSnapshotRun, SingleSnapshotIsMountedReadOnlyAndRemoved) {
    expect("single_snapshot_round_trip");
}
TEST_F(OsSnapshotRun, RemoveAllRemovesEverySnapshotEvenAfterAFailedUnmount) {
    expect("multiple_snapshots_removed_together");
}
TEST_F(OsSnapshotRun, SnapshotThatCannotBeMountedIsNotLeftBehind) {
    expect("failed_mount_of_a_kept_snapshot");
}

namespace {

// The directory's mounts as the kernel lists them, lowest first, escapes decoded.
std::vector<std::string> sources_at(const std::string& dir) {
    // /proc/mounts writes some characters as a backslash and three octal digits; for example,
    // "\040" becomes std::stoi("040", nullptr, 8), which is 32, a space.
    const auto decode = [](const std::string& field) {
        std::string text;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                text += field[i];
            }
        }
        return text;
    };
    std::vector<std::string> sources;
    std::ifstream mounts("/proc/mounts");
    // /proc/mounts lists mounts in the order they were made, so the last source for a directory is
    // the one on top.
    for (std::string source, target, rest; mounts >> source >> target && std::getline(mounts, rest);)
        if (decode(target) == dir) sources.push_back(decode(source));
    return sources;
}

std::string attach_loop(const std::string& image) {
    fs::create_directories(fs::path(image).parent_path());
    // Each image is a fresh 16 MiB ext4 file system; mkfs's -F lets it work on a plain file.
    run("truncate -s 16M " + shell_quote(image) + " && mkfs.ext4 -q -F " + shell_quote(image));
    std::string device;
    EXPECT_EQ(zv_utils_common::execute_command("losetup -f --show " + shell_quote(image), device), 0)
        << device;
    // losetup ends its output with a newline, which is cut off so the path can be compared to
    // mount table entries.
    if (!device.empty() && device.back() == '\n') device.pop_back();
    return device;
}

// One case's world: a real ext4 origin on a loop device, mounted with the resource in it,
// and a second loop device standing for the dattobd snapshot, which the fake mount puts
// where the module mounts /dev/dattoN. lsblk, umount and the mount table are real.
struct LoopScene {
    // Member order matters: work, origin and snapshot are all built from root, which is set first
    // by the constructor's initialiser list.
    std::string root;
    std::string origin_dir;
    std::string work = root + "/work";
    FakeBin bin;
    Dattobd datto;
    // Both images are made and attached while the object is built, under the case's own root.
    std::string origin = attach_loop(root + "/origin.img");
    std::string snapshot = attach_loop(root + "/snapshot.img");
    // The fake mount reads SNAPSHOT_LOOP to find the device it mounts in place of /dev/dattoN.
    EnvironmentVariable snapshot_device{"SNAPSHOT_LOOP", snapshot};
    std::unique_ptr<SnapshotModule> module;

    LoopScene(const std::string& root_, const std::string& origin_name)
        : root(root_), origin_dir(root_ + "/" + origin_name) {
        fs::create_directories(origin_dir);
        fs::create_directories(work);
        run("mount " + shell_quote(origin) + " " + shell_quote(origin_dir));
        zv_test::write_text(origin_dir + "/data/file", "data");
        const std::string image = root + "/snapshot-files";
        fs::create_directories(image);
        // The snapshot device gets a "snapshot-file", so a path check can tell which device is
        // mounted at a directory.
        run("mount " + shell_quote(snapshot) + " " + shell_quote(image) + " && echo copy > " +
            shell_quote(image + "/snapshot-file") + " && umount " + shell_quote(image));
        // Every /dev/datto* argument is swapped for the snapshot loop device, and the real mount
        // is run with the rest unchanged.
        bin.add("mount", "args=()\nfor a in \"$@\"; do case $a in /dev/datto*) a=$SNAPSHOT_LOOP ;; "
                         "esac; args+=(\"$a\"); done\nexec /usr/bin/mount \"${args[@]}\"\n");
        ZvModuleOptions options;
        options.resource = origin_dir + "/data";
        options.tmp_operation_directory = work;
        options.task_id = "42";
        module = dattobd_module(options);
    }
    ~LoopScene() {
        // Busy devices are detached once the namespace's mounts go with it.
        std::string ignored;
        // Detach errors are ignored; a device that is still busy is let go when the sandbox's
        // mounts go.
        zv_utils_common::execute_command("losetup -d " + shell_quote(origin) + " " +
                                             shell_quote(snapshot),
                                         ignored);
    }
    // Runs the single create path with empty device, mount directory and mountpoint, which the
    // module fills in from its options.
    bool create(bool mount = true) {
        std::string device, mount_dir, mountpoint;
        return module->create_OS_snapshot(device, mount, mount_dir, mountpoint);
    }
    // The fake's devices list has a line while any dattobd snapshot is active, so a first line
    // means one is left.
    bool snapshot_active() const {
        std::ifstream devices(datto.state + "/devices");
        std::string line;
        return static_cast<bool>(std::getline(devices, line));
    }
};

// One loop-device case: setup in prepare, the call under test in act, its expected return and the
// expected state of mounts, paths and the snapshot afterwards.
struct LoopCase {
    const char* name;
    std::string origin_name;  // directory of the origin mount
    std::function<void(LoopScene&)> prepare;
    std::function<bool(LoopScene&)> act;
    bool returned;
    // Relative to the case's root; "origin" and "snapshot" name the two loop devices.
    std::vector<std::pair<std::string, std::string>> visible;  // directory, top mount
    // not_mounted lists directories that must carry no mount; exist and absent list paths that
    // must be there or must be gone.
    std::vector<std::string> not_mounted, exist, absent;
    bool snapshot_left;
};

// Calls /usr/bin/mount directly, so the fake mount on PATH is bypassed. options is not quoted, so
// "-t tmpfs" splits into two words.
void mount_at(const std::string& source, const std::string& dir, const std::string& options = "") {
    fs::create_directories(dir);
    run("/usr/bin/mount " + options + " " + shell_quote(source) + " " + shell_quote(dir));
}

}  // namespace

ZV_SANDBOXED_CASE(loop_device_cases) {
    // A fatal failure inside these lambdas returns only from the lambda; the loop checks
    // HasFatalFailure afterwards.
    const auto created = [](LoopScene& s) { ASSERT_TRUE(s.create()); };
    const auto remove = [](LoopScene& s) { return s.module->remove_OS_snapshot(); };
    const std::vector<LoopCase> cases = {
        {"the origin's mount point holds escaped characters", "ori gin\\x", created, remove,
         true, {{"ori gin\\x", "origin"}}, {"work/42"}, {"ori gin\\x/data/file"},
         {"work/42"}, false},
        {"a symbolic link as the resource snapshots its target's device", "origin",
         [](LoopScene& s) {
             fs::create_symlink(s.origin_dir + "/data", s.root + "/link");
             s.module->options_.resource = s.root + "/link";
             ASSERT_TRUE(s.create());
             // The setup-snapshot call's fourth argument is the device, which must be the origin
             // loop device behind the symbolic link's target.
             EXPECT_EQ(s.datto.dbdctl_calls().at(0).at(3), s.origin);
         },
         remove, true, {{"origin", "origin"}}, {"work/42"}, {}, {"work/42"}, false},
        {"a second mount of the snapshot device stays", "origin",
         [](LoopScene& s) {
             ASSERT_TRUE(s.create());
             // The snapshot device is mounted a second time elsewhere; removing the module's own
             // mount must leave that one in place.
             mount_at(s.snapshot, s.root + "/other");
         },
         remove, true, {{"other", "snapshot"}, {"origin", "origin"}}, {"work/42"},
         {"other/snapshot-file"}, {"work/42"}, false},
        {"a read-write second mount keeps its files", "origin",
         [](LoopScene& s) {
             std::string dir = s.work + "/mine";
             // The module mounts the snapshot read-write at a directory it is given, and that
             // directory's unmount must not touch the other mount.
             ASSERT_TRUE(s.module->mount_OS_snapshot_multiple(s.snapshot, dir, "-o rw"));
             mount_at(s.snapshot, s.root + "/other");
         },
         [](LoopScene& s) { return s.module->umount_OS_snapshot_multiple(s.work + "/mine"); }, true,
         {{"other", "snapshot"}}, {"work/mine"}, {"other/snapshot-file"}, {"work/mine"}, false},
        {"a mount stacked on a foreign one uncovers it and leaves it", "origin",
         [](LoopScene& s) {
             mount_at("foreign", s.work + "/mine", "-t tmpfs");
             zv_test::write_text(s.work + "/mine/foreign-file", "theirs");
             // The snapshot is stacked on a tmpfs; unmounting it must return false and leave the
             // tmpfs and its file on top.
             mount_at(s.snapshot, s.work + "/mine", "-o ro");
         },
         [](LoopScene& s) { return s.module->umount_OS_snapshot_multiple(s.work + "/mine"); }, false,
         {{"work/mine", "foreign"}}, {}, {"work/mine/foreign-file"}, {}, false},
        {"no snapshot is mounted over a mount point", "origin",
         [](LoopScene& s) {
             // A tmpfs already on work/42 must make create fail instead of mounting the snapshot
             // over it.
             mount_at("foreign", s.work + "/42", "-t tmpfs");
             zv_test::write_text(s.work + "/42/foreign-file", "theirs");
         },
         [](LoopScene& s) { return s.create(); }, false, {{"work/42", "foreign"}}, {},
         {"work/42/foreign-file"}, {}, false},
        {"a trailing slash on the operation directory", "origin",
         [](LoopScene& s) {
             s.module->options_.tmp_operation_directory = s.work + "/";
             ASSERT_TRUE(s.create());
         },
         remove, true, {{"origin", "origin"}}, {"work/42"}, {"work"}, {"work/42"}, false},
        {"an operation directory with ..", "origin",
         [](LoopScene& s) {
             fs::create_directories(s.work + "/sub");
             // With "sub/.." the mount lands at work/42, or work/sub/42, depending on how the path
             // is resolved; after removal neither may remain and work/sub must survive.
             s.module->options_.tmp_operation_directory = s.work + "/sub/..";
             ASSERT_TRUE(s.create());
         },
         remove, true, {}, {"work/42", "work/sub/42"}, {"work/sub"}, {"work/42", "work/sub/42"},
         false},
        {"an empty task id mounts nothing over the operation directory", "origin",
         [](LoopScene& s) { s.module->options_.task_id = ""; },
         [](LoopScene& s) { return s.create(); }, false, {}, {"work"}, {"work"}, {}, false},
        {"a caller-given device is removed after its resource is gone", "origin",
         [](LoopScene& s) {
             // The caller gives the device and mountpoint and asks for no mount, so the removal
             // path depends on neither the resource nor a mount.
             std::string device = s.origin, mount_dir, mountpoint = s.origin_dir;
             ASSERT_TRUE(s.module->create_OS_snapshot(device, false, mount_dir, mountpoint));
             fs::remove_all(s.origin_dir + "/data");
         },
         remove, true, {{"origin", "origin"}}, {"work/42"}, {}, {"origin/data"}, false},
        {"a mount directory that cannot be made", "origin",
         [](LoopScene& s) { s.module->options_.tmp_operation_directory = s.root + "/missing"; },
         [](LoopScene& s) { return s.create(); }, false, {}, {}, {}, {"missing"}, false},
        {"a mount directory that cannot be made, kept snapshots", "origin",
         [](LoopScene& s) { zv_test::write_text(s.root + "/plain-file", ""); },
         [](LoopScene& s) {
             // A directory cannot be made under a plain file, so the multiple path fails and must
             // record nothing.
             std::string device, mount_dir = s.root + "/plain-file/x", mountpoint;
             const bool made =
                 s.module->create_OS_snapshot_multiple(s.origin_dir, device, true, mount_dir, mountpoint);
             EXPECT_TRUE(s.module->os_snapshots.empty());
             return made;
         },
         false, {}, {}, {"plain-file"}, {}, false},
        {"a second removal does nothing", "origin", created,
         [](LoopScene& s) {
             // After the first removal, a second one must make no dbdctl call.
             const bool first = s.module->remove_all_OS_snapshots();
             const auto calls = s.datto.dbdctl_calls().size();
             const bool second = s.module->remove_all_OS_snapshots();
             EXPECT_EQ(s.datto.dbdctl_calls().size(), calls);
             return first && second;
         },
         true, {}, {"work/42"}, {}, {"work/42"}, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works under its own numbered directory, so paths from one case cannot collide
        // with another's.
        const std::string root = zv_test::case_env("CASE_ROOT") + "/" + std::to_string(index++);
        LogCapture log;
        // The scene is rebuilt for every case; its destructor detaches that case's loop devices
        // before the next case starts.
        LoopScene scene(root, c.origin_name);
        // Maps the names "origin" and "snapshot" to the scene's loop devices; any other name is
        // taken literally as a mount source.
        const auto device = [&](const std::string& name) {
            return name == "origin" ? scene.origin : name == "snapshot" ? scene.snapshot : name;
        };
        c.prepare(scene);
        // A fatal failure in prepare ends the whole case here, not just this iteration, so later
        // cases do not run on a broken scene.
        if (::testing::Test::HasFatalFailure()) return;
        // On a wrong return, the captured log is printed to show the path the module took.
        EXPECT_EQ(c.act(scene), c.returned) << boost::algorithm::join(log.lines(), "\n");
        for (const auto& [dir, source] : c.visible) {
            const auto sources = sources_at(root + "/" + dir);
            // The last source in mount order is the one on top, so only that one is compared.
            EXPECT_TRUE(!sources.empty() && sources.back() == device(source)) << dir;
        }
        for (const auto& dir : c.not_mounted) EXPECT_TRUE(sources_at(root + "/" + dir).empty()) << dir;
        for (const auto& path : c.exist) EXPECT_TRUE(fs::exists(root + "/" + path)) << path;
        for (const auto& path : c.absent) EXPECT_FALSE(fs::exists(root + "/" + path)) << path;
        // No case may leave an active dattobd snapshot, whether act succeeded or failed.
        EXPECT_EQ(scene.snapshot_active(), c.snapshot_left);
    }
}

TEST_F(OsSnapshotRun, LoopDevicesKeepWhatIsNotTheirs) { expect("loop_device_cases"); }
