// VM disk discovery: the files and devices found per transfer driver and mode,
// here and on another host, and the refusals. qemu-img runs for real on qcow2
// files made by the test; OpenNebula's tools, virsh and ssh are stand-ins (ssh
// runs the command here, as if this machine were the other host).
#include "opennebula/opennebula.h"
#include "opennebula/opennebula_standins.h"
#include "support/crafted_images.h"

#include "common/zv_utils_common.h"

#include <sys/mount.h>

namespace one = zv_opennebula_common;
namespace fs = boost::filesystem;

namespace {

// Puts the stand-ins for virsh and ssh in place, once per process, inside the
// namespace the OpenNebula stand-ins have set up.
bool install_host_standins() {
    static const bool installed = [] {
        const fs::path standins = fs::path(ZV_SOURCE_DIR) / "standins" / "opennebula";
        if (mount((standins / "onetool").c_str(), "/usr/bin/virsh", nullptr, MS_BIND, nullptr) != 0)
            return false;
        const fs::path path_dir = fs::temp_directory_path() / fs::unique_path("zv-one-ssh-%%%%%%");
        one_test::ExitCleanup::instance().folder(path_dir);
        fs::create_directories(path_dir);
        fs::create_symlink(standins / "ssh", path_dir / "ssh");
        setenv("PATH", (path_dir.string() + ":" + std::getenv("PATH")).c_str(), 1);
        return true;
    }();
    return installed;
}

// A non-zero exit is reported as a test failure, together with the command and its output. The
// output is still returned, so the caller carries on.
std::string run(const std::string& command) {
    std::string output;
    EXPECT_EQ(zv_utils_common::execute_command(command, output), 0) << command << "\n" << output;
    return output;
}

class DisksTest : public one_test::ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(install_host_standins());
        work = tools.dir() / "work";
        fs::create_directories(work / "ds" / "0" / "42");
    }

    // This host runs VM 42 unless a test names another host.
    void host_runs_vm(const std::string& host) {
        // Host 4 lists VMs 41 and 42, and host 3 lists only 7. VM 43 is therefore on no host,
        // which MissingVmDirectoryAndHostAreReported relies on.
        tools.reply({"onehost", "list", "-x"},
                    "<HOST_POOL><HOST><ID>3</ID><NAME>other</NAME><VMS><ID>7</ID></VMS></HOST>"
                    "<HOST><ID>4</ID><NAME>" + host + "</NAME><VMS><ID>41</ID><ID>42</ID></VMS></HOST>"
                    "</HOST_POOL>");
    }
    // The system datastore 0 has VM 42's directory; the image datastore 1 comes first.
    void datastores() {
        // Datastore 1 has TYPE 0 and is listed first. Datastore 0 has TYPE 1 and a BASE_PATH with
        // a doubled slash, which the first test expects to see collapsed in the logged path.
        tools.reply({"onedatastore", "list", "-x"},
                    "<DATASTORE_POOL><DATASTORE><ID>1</ID><TYPE>0</TYPE><BASE_PATH>" +
                        (work / "ds" / "1").string() + "</BASE_PATH></DATASTORE>"
                        "<DATASTORE><ID>0</ID><TYPE>1</TYPE><BASE_PATH>" + work.string() +
                        "//ds/0</BASE_PATH></DATASTORE></DATASTORE_POOL>");
    }
    // Every answer carries DEPLOY_ID one-42, the domain name that virsh is then asked about, with
    // the given DISK elements placed inside TEMPLATE.
    void vm_disks(const std::string& disks) {
        tools.reply({"onevm", "show", "42", "-x"},
                    "<VM><ID>42</ID><NAME>web</NAME><DEPLOY_ID>one-42</DEPLOY_ID><TEMPLATE>" + disks +
                        "</TEMPLATE></VM>");
    }
    // base.qcow2 <- top.qcow2, and VM dir/disk.0 a link to top.
    void qcow2_chain() {
        // The -F qcow2 given when top is made records its backing format in top's header. The
        // chain walk needs that record, because it never guesses a format.
        run("/usr/bin/qemu-img create -f qcow2 '" + (work / "base.qcow2").string() + "' 1M");
        run("/usr/bin/qemu-img create -f qcow2 -F qcow2 -b '" + (work / "base.qcow2").string() +
            "' '" + (work / "top.qcow2").string() + "'");
        fs::create_symlink(work / "top.qcow2", work / "ds" / "0" / "42" / "disk.0");
    }
    // Whole argv vectors are compared, so an ssh call matches only when the remote command,
    // quoting included, is exactly the one expected.
    bool called(const std::vector<std::string>& argv) const {
        for (const auto& call : tools.calls())
            if (call == argv) return true;
        return false;
    }

    fs::path work;
    // The records load_VM_devices fills. Tests clear the vector between calls so that each check
    // sees one call's records.
    std::vector<opennebula_device_info> devices;
};

// The prefix that load_VM_devices' log messages carry, its signature followed by ": ". It lets
// expectations match whole messages.
const char* const load_signature =
    "int zv_opennebula_common::load_VM_devices(const string&, "
    "std::vector<opennebula_device_info>&, bool, bool, bool): ";

TEST_F(DisksTest, Qcow2DiskNotLiveIsTheVmDirFileAndItsBackingFiles) {
    host_runs_vm(zv_utils_common::get_nodename());
    datastores();
    qcow2_chain();
    fs::create_symlink(work / "top.qcow2", work / "image-link");
    // SOURCE points at image-link while the VM directory's disk.0 points at top.qcow2, so the
    // expected source shows which of the two paths was followed.
    vm_disks("<DISK><DISK_ID>0</DISK_ID><TM_MAD>qcow2</TM_MAD><DRIVER>qcow2</DRIVER><TYPE>FILE</TYPE>"
             "<PERSISTENT>YES</PERSISTENT>"
             "<SIZE>0x10</SIZE><SOURCE>" + (work / "image-link").string() + "</SOURCE>"
             "<TARGET>vda</TARGET><DISK_TYPE>FILE</DISK_TYPE><IMAGE_ID>5</IMAGE_ID></DISK>");

    ASSERT_EQ(one::load_VM_devices("42", devices, false, false, false), 0) << log_text();
    ASSERT_EQ(devices.size(), 1u);
    const auto& disk = devices[0];
    EXPECT_EQ(disk.backing_chain,
              (std::vector<std::string>{(work / "top.qcow2").string(), (work / "base.qcow2").string()}));
    EXPECT_EQ(disk.source, (work / "top.qcow2").string());
    EXPECT_EQ(disk.tm_mad, TM_MAD_QCOW2);
    EXPECT_EQ(disk.type, kvm_disk_type::file);
    EXPECT_EQ(disk.device, kvm_device_type::disk);
    EXPECT_TRUE(disk.persistent);
    // SIZE 0x10 parses as 16 and counts in MiB: 16 << 20 = 16777216 bytes.
    EXPECT_EQ(disk.size, 16u << 20);
    EXPECT_EQ(disk.target, "vda");
    EXPECT_EQ(disk.image_id, "5");
    EXPECT_EQ(disk.disk_id, "0");
    // The fourth argument was false, so virsh is not asked for the device file.
    EXPECT_TRUE(disk.device_file.empty());
    // The doubled slash of BASE_PATH is gone; the image datastore is not tried.
    EXPECT_EQ(logged("here: " + work.string() + "/ds/0/42 ... "), 1);
    EXPECT_EQ(logged("Trying to find path"), 1);
    EXPECT_EQ(logged("The disk is persistent, source: : " + (work / "top.qcow2").string()), 1);
}

// The VM runs on node-b, so virsh is given a qemu+ssh URI for root@node-b. Of the two domblklist
// lines, the one whose target is vdb supplies the device file.
TEST_F(DisksTest, Qcow2DiskLiveOnAnotherHostAsksItsDomainAndWalksTheChainThere) {
    host_runs_vm("node-b");
    qcow2_chain();
    vm_disks("<DISK><DISK_ID>0</DISK_ID><TM_MAD>shared</TM_MAD><TARGET>vdb</TARGET><DRIVER>qcow2</DRIVER></DISK>");
    tools.reply({"virsh", "-q", "-c", "qemu+ssh://root@node-b/system", "-q", "domblklist", "one-42"},
                "vda /dev/null\nvdb " + (work / "top.qcow2").string() + "\n");

    ASSERT_EQ(one::load_VM_devices("42", devices, true, true, false), 0) << log_text();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_file, (work / "top.qcow2").string());
    EXPECT_EQ(devices[0].backing_chain,
              (std::vector<std::string>{(work / "top.qcow2").string(), (work / "base.qcow2").string()}));
    // qemu-img info runs on node-b through ssh, with --force-share so it can read an image that a
    // running VM holds open.
    EXPECT_TRUE(called({"ssh", "root@node-b",
                        "/usr/bin/qemu-img info --force-share -f 'qcow2' '" + (work / "top.qcow2").string() +
                            "' --output=json"}));
    EXPECT_EQ(logged("A VM device found, TM_MAD: shared, target: vdb, device file: " +
                     (work / "top.qcow2").string()),
              1);
}

// With the fifth argument true, a non-persistent Ceph disk's chain is SOURCE-VMID-DISKID
// (one/one-5 becomes one/one-5-42-0), while a persistent one keeps its SOURCE. DISK_TYPE RBD makes
// the disk a network disk.
TEST_F(DisksTest, CephDiskChainDependsOnPersistenceAndMode) {
    host_runs_vm(zv_utils_common::get_nodename());
    vm_disks("<DISK><DISK_ID>0</DISK_ID><TM_MAD>ceph</TM_MAD><SOURCE>one/one-5</SOURCE>"
             "<TARGET>vda</TARGET><DISK_TYPE>RBD</DISK_TYPE></DISK>"
             "<DISK><PERSISTENT>YES</PERSISTENT><DISK_ID>1</DISK_ID><TM_MAD>ceph</TM_MAD>"
             "<SOURCE>one/one-6</SOURCE><TARGET>vdb</TARGET></DISK>");
    ASSERT_EQ(one::load_VM_devices("42", devices, false, false, true), 0) << log_text();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].backing_chain, std::vector<std::string>{"one/one-5-42-0"});
    EXPECT_EQ(devices[0].type, kvm_disk_type::network);
    EXPECT_EQ(devices[1].backing_chain, std::vector<std::string>{"one/one-6"});

    devices.clear();
    // With the fourth argument true, this host's virsh is asked without a URI. The chains stay the
    // same as in the call before.
    tools.reply({"virsh", "domblklist", "one-42"}, "vda one/one-5-42-0\nvdb one/one-6\n");
    ASSERT_EQ(one::load_VM_devices("42", devices, false, true, true), 0) << log_text();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].backing_chain, std::vector<std::string>{"one/one-5-42-0"});
    EXPECT_EQ(devices[1].backing_chain, std::vector<std::string>{"one/one-6"});

    devices.clear();
    // With the fifth argument false, any Ceph disk is refused: the call returns 1 and lists
    // nothing.
    EXPECT_EQ(one::load_VM_devices("42", devices, false, false, false), 1);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(logged(std::string(load_signature) +
                     "module doesn't support Ceph RADOS block devices: required qemu version at least 2.11"),
              1);
}

TEST_F(DisksTest, RefusedDisksEndTheListingAndKeepTheRecordsBefore) {
    host_runs_vm(zv_utils_common::get_nodename());
    const std::string good =
        "<DISK><DISK_ID>0</DISK_ID><TM_MAD>ceph</TM_MAD><PERSISTENT>YES</PERSISTENT>"
        "<SOURCE>one/one-5</SOURCE></DISK>";
    // Each pair is a bad DISK's contents and the message expected for it. An unparsable SIZE logs
    // the text of the std::stoull exception.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<TM_MAD>ssh</TM_MAD>", "zv_module_kemlo_vm does not yet support TM_MAD: ssh"},
        {"<TM_MAD>lvm_thin</TM_MAD>", "zv_module_kemlo_vm does not yet support TM_MAD: lvm_thin"},
        {"<TM_MAD>nfs</TM_MAD>", "unsupported TM_MAD value: nfs"},
        {"<DISK_ID>1</DISK_ID>", "unsupported TM_MAD type: -1"},
        {"<TARGET>vdb</TARGET>", "unsupported TM_MAD type: "},
        {"<TM_MAD>ceph</TM_MAD><TYPE>raw</TYPE>", "unsupported type: raw"},
        {"<TM_MAD>ceph</TM_MAD><DISK_ID>1</DISK_ID>", "Ceph disk without SOURCE: 1"},
        {"<TM_MAD>ceph</TM_MAD><DISK_ID>1</DISK_ID><SOURCE></SOURCE>", "Ceph disk without SOURCE: 1"},
        {"<TM_MAD>ceph</TM_MAD><DISK_TYPE>GLUSTER</DISK_TYPE>", "unsupported disk type: GLUSTER"},
        {"<TM_MAD>ceph</TM_MAD><SIZE>big</SIZE>", "stoull"},
    };
    for (const auto& [bad, message] : cases) {
        SCOPED_TRACE(bad);
        log.clear();
        devices.clear();
        // The bad disk sits between two good persistent Ceph disks. Only the first good disk is
        // recorded, so a refusal stops the listing but keeps what came before it.
        vm_disks(good + "<DISK>" + bad + "</DISK>" + good);
        EXPECT_EQ(one::load_VM_devices("42", devices, false, false, true), 1);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].backing_chain, std::vector<std::string>{"one/one-5"});
        EXPECT_EQ(logged(std::string(load_signature) + message), 1) << log_text();
    }
}

TEST_F(DisksTest, VolatileDiskIsListedOnlyLive) {
    host_runs_vm(zv_utils_common::get_nodename());
    tools.reply({"virsh", "domblklist", "one-42"}, "vdc /var/lib/one/datastores/0/42/disk.2\n");
    // A disk of TYPE fs or swap is volatile: without the live flag it is skipped and the call
    // still returns 0.
    for (const char* type : {"fs", "swap"}) {
        SCOPED_TRACE(type);
        log.clear();
        devices.clear();
        vm_disks(std::string("<DISK><DISK_ID>2</DISK_ID><TM_MAD>qcow2</TM_MAD><TYPE>") + type +
                 "</TYPE><SIZE>512</SIZE><TARGET>vdc</TARGET></DISK>");
        ASSERT_EQ(one::load_VM_devices("42", devices, false, false, false), 0) << log_text();
        EXPECT_TRUE(devices.empty());
        // The log is not cleared between the two calls, so the count rises to 2 after the live
        // call.
        EXPECT_EQ(logged("The found disk is temporary (type: fs) - it won't be added to the backup"), 1);

        ASSERT_EQ(one::load_VM_devices("42", devices, false, true, false), 0) << log_text();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(static_cast<int>(devices[0].device), 5);
        EXPECT_EQ(devices[0].disk_id, "2");
        // SIZE 512 counts in MiB: 512 << 20 = 536870912 bytes. The device file comes from the
        // domblklist line for target vdc.
        EXPECT_EQ(devices[0].size, 512u << 20);
        EXPECT_EQ(devices[0].device_file, "/var/lib/one/datastores/0/42/disk.2");
        EXPECT_TRUE(devices[0].backing_chain.empty());
        EXPECT_EQ(logged("The found disk is temporary (type: fs) - it won't be added to the backup"), 2);
    }
}

TEST_F(DisksTest, FsLvmDiskNotLiveKeepsTheElementOrderAndLiveFindsNothing) {
    host_runs_vm("node-b");
    datastores();
    fs::create_symlink("/dev/null", work / "ds" / "0" / "42" / "disk.0");
    vm_disks("<DISK><TM_MAD>fs_lvm</TM_MAD><SOURCE>/dev/vg/lv-one-5</SOURCE><DISK_ID>0</DISK_ID></DISK>");
    ASSERT_EQ(one::load_VM_devices("42", devices, false, false, false), 0) << log_text();
    ASSERT_EQ(devices.size(), 1u);
    // The link is read on the VM's host, without full resolution.
    EXPECT_EQ(devices[0].backing_chain,
              (std::vector<std::string>{"/dev/vg/lv-one-5", "/dev/null"}));
    EXPECT_EQ(devices[0].device_file, "/dev/vg/lv-one-5");
    // The VM directory is checked with test -d on the VM's host before its disk link is read.
    EXPECT_TRUE(called({"ssh", "root@node-b", "test -d '" + work.string() + "/ds/0/42'"}));
    EXPECT_TRUE(called({"ssh", "root@node-b", "/bin/readlink '" + work.string() + "/ds/0/42/disk.0'"}));

    devices.clear();
    // Taken live, the fs_lvm disk is still listed, but with an empty chain and no device file.
    ASSERT_EQ(one::load_VM_devices("42", devices, false, true, false), 0) << log_text();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(devices[0].backing_chain.empty());
    EXPECT_TRUE(devices[0].device_file.empty());
}

// Removing the VM directory makes the real-path lookup fail, and the call returns 1 with three log
// lines.
TEST_F(DisksTest, MissingVmDirectoryAndHostAreReported) {
    host_runs_vm(zv_utils_common::get_nodename());
    datastores();
    fs::remove(work / "ds" / "0" / "42");
    vm_disks("<DISK><TM_MAD>qcow2</TM_MAD><DISK_ID>0</DISK_ID></DISK>");
    EXPECT_EQ(one::load_VM_devices("42", devices, false, false, false), 1);
    EXPECT_EQ(logged(": couldn't find real path to VM: 42. Please check VM configuration and VM's files "
                     "placement"),
              1);
    EXPECT_EQ(logged(std::string(load_signature) + "can't get real VM disk path: 42"), 1);
    EXPECT_EQ(logged("not found"), 1);

    // VM 43 appears in no host's VMS list, so its host cannot be found.
    EXPECT_EQ(one::load_VM_devices("43", devices, false, false, false), 1);
    EXPECT_EQ(logged(std::string(load_signature) + "can't get the hostname where VM resides"), 1);
}

// No domblklist line has target vdz, so the call returns 1, leaves device_file empty and logs the
// virsh command with a hint.
TEST_F(DisksTest, DeviceWithoutDomblklistLineIsReported) {
    opennebula_device_info info;
    info.target = "vdz";
    tools.reply({"virsh", "domblklist", "one-42"}, "vda /x\n");
    EXPECT_EQ(one::get_target_device_path(zv_utils_common::get_nodename(), "one-42", info), 1);
    EXPECT_EQ(logged(": unable to get source path for device: vdz"), 1);
    EXPECT_EQ(logged("Probably the following command failed: LANG=C /usr/bin/virsh domblklist 'one-42'"), 1);
    EXPECT_EQ(logged("Please make sure that all configurations settings from Zelvor module instruction "
                     "have been performed"),
              1);
    EXPECT_TRUE(info.device_file.empty());
}

TEST_F(DisksTest, DomblklistTargetIsMatchedWholeAndItsSourceKeptWhole) {
    const std::string here = zv_utils_common::get_nodename();
    const std::string header = " Target   Source\n------------------------------------\n";
    struct Case {
        std::string listing;
        int status;
        std::string device_file;  // empty: the look-up fails
        std::string message;
    };
    // The header lines are given as virsh prints them. The first two cases show that a target is
    // matched only as a whole word, the third that a source keeps its inner blanks and a trailing
    // empty line is ignored, the fourth that "-" counts as no source, and the fifth that a failing
    // virsh is reported.
    const Case cases[] = {
        // A neighbouring target that holds "vda" is not the disk vda.
        {header + " sdvda    /images/other\n vda      /images/disk\n", 0, "/images/disk", ""},
        {header + " sdvda    /images/other\n vdab     /images/third\n", 0, "",
         ": unable to get source path for device: vda"},
        {header + " vda      /images/a  b/disk one\n\n", 0, "/images/a  b/disk one", ""},
        {header + " vda      -\n", 0, "", ": unable to get source path for device: vda"},
        {"error: failed to get domain 'one-42'\n", 1, "", ": can't get domblklist for vda"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        // The log is cleared on each pass, so the check after the loop sees only the last case,
        // the failing virsh.
        log.clear();
        tools.reply({"virsh", "domblklist", "one-42"}, c.listing, c.status);
        opennebula_device_info info;
        info.target = "vda";
        const int result = one::get_target_device_path(here, "one-42", info);
        EXPECT_EQ(info.device_file, c.device_file);
        if (c.device_file.empty()) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(logged(c.message), 1) << log_text();
        } else {
            EXPECT_EQ(result, 0) << log_text();
        }
    }
    EXPECT_EQ(logged("Command was: LANG=C /usr/bin/virsh domblklist 'one-42'"), 1);
}

TEST_F(DisksTest, DomainNameAndTargetReachVirshAsTheyAreAndOddHostsAreRefused) {
    const std::string here = zv_utils_common::get_nodename();
    const std::string pwned = (tools.dir() / "pwned").string();
    // The reply is keyed by the exact deploy_id, so a match shows virsh got the domain name as one
    // argument. A missing pwned file shows no shell ran the text inside it.
    const std::string deploy_id = "one-42'; touch " + pwned + "; '";
    opennebula_device_info info;
    info.target = "vd'$(id>" + pwned + ")";
    tools.reply({"virsh", "domblklist", deploy_id}, "vda /x\n" + info.target + " /disk b\n");
    // The target holding shell syntax is found as a whole word, and its source "/disk b" keeps its
    // blank.
    ASSERT_EQ(one::get_target_device_path(here, deploy_id, info), 0) << log_text();
    EXPECT_EQ(info.device_file, "/disk b");
    EXPECT_FALSE(fs::exists(pwned));

    // The host becomes the host part of a libvirt URI, where "?command=" would name a
    // program for libvirt to run and "/" or "#" would change what the URI names.
    for (const std::string& host : std::vector<std::string>{"node-b/system?command=/bin/touch#",
                                                          "node-b?socket=/x", "a b", "evil@node-b",
                                                          "node-b#", "node\nb", ""}) {
        SCOPED_TRACE(host);
        const auto calls = tools.calls().size();
        const int refusals = logged(": wrong host name: ");
        EXPECT_EQ(one::get_target_device_path(host, "one-42", info), 1);
        EXPECT_EQ(logged(": wrong host name: "), refusals + 1);
        EXPECT_EQ(tools.calls().size(), calls);  // virsh is not asked at all
    }
}

TEST_F(DisksTest, ReadFileLinkHereAndOnAnotherHost) {
    fs::create_symlink(work / "missing", work / "dangling");
    std::string target = "stale";
    // With the fourth argument true the link is resolved fully, so a dangling link fails and the
    // message names its missing target rather than the link itself.
    EXPECT_EQ(one::read_file_link((work / "dangling").string(), target, "", true), 1);
    EXPECT_EQ(logged(": can't find file: " + (work / "missing").string()), 1) << log_text();

    // A path that is no link names itself, whatever the output held before.
    target = "stale";
    ASSERT_EQ(one::read_file_link(work.string(), target, "", false), 0);
    EXPECT_EQ(target, work.string());

    // Over ssh readlink without -f fails for a path that is no link; with -f it names it.
    const std::string odd = (work / "a b; touch pwned").string();
    fs::create_directories(odd);
    EXPECT_EQ(one::read_file_link(odd, target, "node-b", false), 1);
    EXPECT_EQ(logged(": can't run readlink for " + odd), 1);
    ASSERT_EQ(one::read_file_link(odd, target, "node-b", true), 0);
    EXPECT_EQ(target, odd);
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(work / "pwned"));
}

TEST_F(DisksTest, BackingChainThatLoopsIsRefused) {
    qcow2_chain();
    // rebase -u only rewrites base's header, making base point back at top: top, then base, then
    // top again.
    run("/usr/bin/qemu-img rebase -u -F qcow2 -b '" + (work / "top.qcow2").string() + "' '" +
        (work / "base.qcow2").string() + "'");
    std::vector<std::string> chain;
    // The walk stops on reaching a path it already holds, returning 1 with top and base recorded.
    EXPECT_EQ(one::fill_backing_image_chain((work / "top.qcow2").string(), "qcow2", chain, true, ""), 1);
    EXPECT_EQ(chain.size(), 2u);
    EXPECT_EQ(logged(": backing image chain loops back to " + (work / "top.qcow2").string()), 1);
}

TEST_F(DisksTest, BackingChainEndsOnlyWhereQemuImgSaysSo) {
    // top <- mid <- base, the base in a folder whose name holds two blanks.
    const fs::path odd = work / "a  b";
    fs::create_directories(odd);
    const std::string base = (odd / "base  image.qcow2").string();
    const std::string mid = (work / "mid.qcow2").string();
    const std::string top = (work / "top.qcow2").string();
    run("/usr/bin/qemu-img create -f qcow2 '" + base + "' 1M");
    run("/usr/bin/qemu-img create -f qcow2 -F qcow2 -b '" + base + "' '" + mid + "'");
    run("/usr/bin/qemu-img create -f qcow2 -F qcow2 -b '" + mid + "' '" + top + "'");

    struct Case {
        const char* name;
        std::string host;
        std::string unreachable;  // a line of the ssh stand-in's ssh-unreachable
        bool corrupt_mid;
        int result;
        std::vector<std::string> chain;
        std::string message;
    };
    // Each path is recorded before qemu-img reads it, so a failure leaves the failing image last
    // in the chain. The corruption is permanent, which is why it comes after the two cases that
    // read mid, and the last case fails at top, before reaching mid.
    const Case cases[] = {
        {"whole chain here", "", "", false, 0, {top, mid, base}, ""},
        {"whole chain over ssh", "node-b", "", false, 0, {top, mid, base}, ""},
        {"qemu-img fails in the middle", "", "", true, 1, {top, mid},
         ": can't read the image of the backing chain: " + mid},
        {"ssh host unreachable", "node-b", "node-b qemu-img", false, 1, {top},
         ": can't read the image of the backing chain: " + top},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        if (c.corrupt_mid)  // qcow2 version 99, which qemu-img refuses to open
            run("printf '\\000\\000\\000\\143' | dd of='" + mid + "' bs=1 seek=4 conv=notrunc 2>/dev/null");
        // The file is rewritten on every pass, emptied when the case names no unreachable host, so
        // one case's setting does not leak into the next.
        one_test::write_file(tools.dir() / "ssh-unreachable", c.unreachable.empty() ? "" : c.unreachable + "\n");
        std::vector<std::string> chain;
        EXPECT_EQ(one::fill_backing_image_chain(top, "qcow2", chain, true, c.host), c.result) << log_text();
        EXPECT_EQ(chain, c.chain);
        if (!c.message.empty()) {
            EXPECT_EQ(logged(c.message), 1) << log_text();
            EXPECT_EQ(logged("Command output: "), 1) << log_text();
        }
    }
}

// A format is never guessed from an image's content, which the guest writes: the
// DISK's DRIVER says what its file is, each image what the one under it is.
TEST_F(DisksTest, BackingChainFollowsOnlyDeclaredFormats) {
    const std::string secret = (work / "host-secret").string();
    one_test::write_file(secret, "not the guest's\n");
    const std::string raw = (work / "disk.raw").string();
    zv_test::write_raw_disk_naming(raw, secret);
    const std::string base = (work / "base.qcow2").string();
    const std::string top = (work / "undeclared.qcow2").string();
    run("/usr/bin/qemu-img create -q -f qcow2 '" + base + "' 1M");
    zv_test::write_qcow2_without_backing_format(top, base);

    struct Case {
        const char* name;
        std::string path, format;
        int result;
        std::vector<std::string> chain;
        std::string message;
    };
    // The raw disk's chain stays just its own file, because DRIVER raw means its qcow2 header is
    // not followed. An undeclared backing format stops the walk after the image that names it.
    const Case cases[] = {
        {"raw disk with a qcow2 header", raw, "raw", 0, {raw}, ""},
        {"the same disk without a DRIVER", raw, "", 1, {},
         ": no format is declared for " + raw + " (the DRIVER of its disk), and it is not guessed"},
        {"backing file without its format", top, "qcow2", 1, {top},
         ": no format is declared for " + base + " by the image above it, " + top},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::vector<std::string> chain;
        EXPECT_EQ(one::fill_backing_image_chain(c.path, c.format, chain, true, "node-b"), c.result) << log_text();
        EXPECT_EQ(chain, c.chain);
        if (!c.message.empty()) {
            EXPECT_EQ(logged(c.message), 1) << log_text();
        }
    }

    // A qcow2 datastore's disk without DRIVER is refused, not guessed.
    host_runs_vm(zv_utils_common::get_nodename());
    datastores();
    fs::create_symlink(raw, work / "ds" / "0" / "42" / "disk.0");
    vm_disks("<DISK><DISK_ID>0</DISK_ID><TM_MAD>qcow2</TM_MAD><TARGET>vda</TARGET></DISK>");
    // The VM directory's disk.0 links to the raw file, and a qcow2 TM_MAD without DRIVER is
    // refused.
    EXPECT_EQ(one::load_VM_devices("42", devices, false, false, false), 1);
    EXPECT_EQ(logged(": no format is declared for " + raw + " (the DRIVER of its disk)"), 1) << log_text();
    vm_disks("<DISK><DISK_ID>0</DISK_ID><TM_MAD>qcow2</TM_MAD><DRIVER>raw</DRIVER><TARGET>vda</TARGET></DISK>");
    // devices is not cleared before this call, so the size check also relies on the refused call
    // having listed nothing.
    ASSERT_EQ(one::load_VM_devices("42", devices, false, false, false), 0) << log_text();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].backing_chain, std::vector<std::string>{raw});
}

TEST_F(DisksTest, VirtualSizeHereAndFailures) {
    qcow2_chain();
    const std::string here = zv_utils_common::get_nodename();
    unsigned long long size = 0;
    ASSERT_EQ(one::get_image_virtual_size((work / "top.qcow2").string(), "qcow2", false, here, size), 0);
    // top.qcow2 inherits the 1M of base: 1048576 bytes.
    EXPECT_EQ(size, 1048576u);
    EXPECT_EQ(one::get_image_virtual_size((work / "none.qcow2").string(), "qcow2", false, here, size), 1);
    EXPECT_EQ(logged(": the following command produced an error: "), 1);

    // A raw disk whose guest wrote a qcow2 header (of 4 MiB, naming a file of the host)
    // is as large as its file, in whole sectors: the header is the guest's data.
    const fs::path raw = work / "guest.raw";
    std::ofstream((work / "host-file").string()) << "a file of the host\n";
    zv_test::write_raw_disk_naming(raw, work / "host-file");
    ASSERT_EQ(one::get_image_virtual_size(raw.string(), "raw", false, here, size), 0) << log_text();
    // Rounded up to whole 512-byte sectors: a 1000-byte file would give (1000 + 511) / 512 * 512 =
    // 1024.
    EXPECT_EQ(size, (fs::file_size(raw) + 511) / 512 * 512);
    EXPECT_EQ(one::get_image_virtual_size(raw.string(), "", false, here, size), 1);
    EXPECT_EQ(logged(": no format is declared for " + raw.string() + ", and it is not guessed"), 1) << log_text();
}

TEST_F(DisksTest, CephDisksOfAVm) {
    // The reply is keyed by the id text exactly as given, with its shell syntax. Only disk 0
    // qualifies: disk 1 is an RBD_CDROM and disk 2 is not Ceph.
    tools.reply({"onevm", "show", "42'; touch pwned; '", "-x"},
                "<VM><TEMPLATE>"
                "<DISK><DISK_ID>0</DISK_ID><SOURCE>one/one-12</SOURCE><TARGET>vda</TARGET><TM_MAD>ceph</TM_MAD></DISK>"
                "<DISK><DISK_ID>1</DISK_ID><SOURCE>one/one-13</SOURCE><TARGET>hda</TARGET><TM_MAD>ceph</TM_MAD>"
                "<TYPE>RBD_CDROM</TYPE></DISK>"
                "<DISK><DISK_ID>2</DISK_ID><SOURCE>/x/disk</SOURCE><TARGET>vdb</TARGET><TM_MAD>qcow2</TM_MAD></DISK>"
                "</TEMPLATE></VM>");
    std::vector<RBD_disk> disks;
    ASSERT_EQ(one::get_vm_rbd_disks("42'; touch pwned; '", disks), 0) << log_text();
    ASSERT_EQ(disks.size(), 1u);
    // The image id is the number after "one-" in the SOURCE one/one-12, while vm_id is the
    // argument as it was given.
    EXPECT_EQ(disks[0].image_id, "12");
    EXPECT_EQ(disks[0].vm_id, "42'; touch pwned; '");
    EXPECT_EQ(disks[0].disk_id, "0");
    EXPECT_EQ(disks[0].target, "vda");
    EXPECT_FALSE(fs::exists("pwned"));

    // A document whose root is not VM is refused.
    tools.reply({"onevm", "show", "43", "-x"}, "<IMAGE/>");
    EXPECT_EQ(one::get_vm_rbd_disks("43", disks), 1);
    EXPECT_EQ(logged(": document of the wrong type, root node != VM: "), 1);

    // A Ceph disk whose SOURCE names no image is an error, not a crash.
    const std::vector<std::pair<std::string, std::string>> nameless = {
        {"", ": Ceph disk 3 of VM 44 has no SOURCE"},
        {"<SOURCE></SOURCE>", ": Ceph disk 3 of VM 44 has no SOURCE"},
        {"<SOURCE>one/x</SOURCE>", ": Ceph disk 3 of VM 44 has a SOURCE that names no image: one/x"},
        {"<SOURCE>one/one-</SOURCE>",
         ": Ceph disk 3 of VM 44 has a SOURCE that names no image: one/one-"},
    };
    for (const auto& [source, message] : nameless) {
        SCOPED_TRACE(source);
        log.clear();
        tools.reply({"onevm", "show", "44", "-x"},
                    "<VM><TEMPLATE><DISK><DISK_ID>3</DISK_ID>" + source +
                        "<TARGET>vdc</TARGET><TM_MAD>ceph</TM_MAD></DISK></TEMPLATE></VM>");
        disks.clear();
        EXPECT_EQ(one::get_vm_rbd_disks("44", disks), 1);
        EXPECT_TRUE(disks.empty());
        EXPECT_EQ(logged(std::string("get_vm_rbd_disks(const string&, std::vector<RBD_disk>&)") + message), 1)
            << log_text();
    }
}

TEST(RbdNames, FileNamesAndTargets) {
    std::string name;
    // A path with a '.' returns 1, yet still sets the name to the text after it.
    EXPECT_EQ(one::parse_rbd_disk_name("/var/lib/x/one-5.snap", name), 1);
    EXPECT_EQ(name, "snap");
    // For one/one-5 the name is the text after the '/'.
    EXPECT_EQ(one::parse_rbd_disk_name("one/one-5", name), 0);
    EXPECT_EQ(name, "one-5");

    // The target splits at '-' into image, VM and disk ids. With three parts disk_id stays empty,
    // and "one" alone throws std::out_of_range.
    RBD_disk disk = one::fill_rbd_disk_struct_from_target("one-12-42-0", "vda");
    EXPECT_EQ(disk.image_id, "12");
    EXPECT_EQ(disk.vm_id, "42");
    EXPECT_EQ(disk.disk_id, "0");
    EXPECT_EQ(disk.target, "vda");
    disk = one::fill_rbd_disk_struct_from_target("one-12-42", "vdb");
    EXPECT_EQ(disk.vm_id, "42");
    EXPECT_TRUE(disk.disk_id.empty());
    EXPECT_THROW(one::fill_rbd_disk_struct_from_target("one", "vda"), std::out_of_range);
}

}  // namespace
