// Termination of runs that need no libvirt, through the real binary: a restore
// interrupted while the (hanging) stand-in archiver unpacks removes the restore
// directory it created and nothing else of the client's, and a host check
// interrupted in the middle of its pipeline ends with 17 leaving no process behind.
#include "support/hold.h"
#include "support/module_sandbox.h"
#include "support/scratch_dir.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace fs = boost::filesystem;
using namespace zv_test;

namespace {

// Runs the real module binary in a sandbox, interrupts it at a chosen moment and checks its exit
// status, its log and what it leaves on disk. The restore tests set ZVFD_TEST_AID=hang so the
// archiver hangs, then wait for its "ZVFD PID: " line; that way the signal always lands while
// unpacking is under way. SetUp plants a task file and a file of the client's in the operation
// directory, and the tests check that the interrupted module does not touch the client's file.
bool wait_for_output(const Sandbox::Background& run, const std::string& fragment) {
    const auto seen = [&] { return run.current_output().find(fragment) != std::string::npos; };
    // Polling stops as soon as the run ends, but the result is true only if the fragment was seen.
    // A run that dies before printing it therefore fails at once instead of waiting out the
    // timeout.
    return wait_for([&] { return seen() || !run.running(); }) && seen();
}

class Terminated : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE_NAMESPACES();
        box_.install_zvfd(zv_test::ZvfdBuild::WithTestAids);  // its archiver hangs on request
        std::ofstream((box_.opt() / "var/tasks/task_secret_7").string()) << "secret\n";
        fs::create_directories(operation());
        // The module did not create this file, so every interrupted restore must leave it with
        // exactly this content.
        std::ofstream((operation() / "client's file").string()) << "not the module's";
    }
    fs::path operation() const { return box_.root() / "operation"; }

    Sandbox box_;
};

TEST_F(Terminated, InterruptedRestoreRemovesTheRestoreDirectoryItCreatedAndNothingElse) {
    RunOptions hanging;
    hanging.env["ZVFD_TEST_AID"] = "hang";
    auto run = box_.start({"-r", "42", "-d", operation().string(), "-m", "media-1", "-T", "7"}, hanging);
    ASSERT_TRUE(wait_for_output(run, "ZVFD PID: ")) << describe(run.wait());
    // The restore names its directory after the record given with -r plus ".rest". It is asserted
    // to exist before the signal, so its absence afterwards shows the module removed it.
    const fs::path restore_directory = operation() / "42.rest";
    ASSERT_TRUE(fs::is_directory(restore_directory));
    run.signal(SIGINT);
    const RunResult result = run.wait();
    EXPECT_EQ(result.status, 17) << describe(result);
    EXPECT_TRUE(result.has_log("Remove temporary operation directory: " + restore_directory.string()))
        << describe(result);
    EXPECT_TRUE(result.has_log("Module was terminated. PID: " + std::to_string(run.pid())));
    EXPECT_FALSE(fs::exists(restore_directory));
    EXPECT_EQ(read_file(operation() / "client's file"), "not the module's");
    // The message is built only when the expectation fails, so front() is called only on a
    // non-empty list.
    EXPECT_TRUE(live_processes_in_group(run.pid()).empty()) << live_processes_in_group(run.pid()).front();
}

TEST_F(Terminated, InterruptedRestoreIntoAnArchiveToPatchLeavesThatDirectory) {
    const fs::path patched = operation() / "old.rest";
    fs::create_directories(patched);
    std::ofstream((patched / "restored earlier").string()) << "earlier";
    RunOptions hanging;
    hanging.env["ZVFD_TEST_AID"] = "hang";
    auto run = box_.start(
        {"-r", "42", "-d", operation().string(), "-m", "media-1", "-T", "7", "-i", "old"}, hanging);
    ASSERT_TRUE(wait_for_output(run, "ZVFD PID: ")) << describe(run.wait());
    run.signal(SIGTERM);
    const RunResult result = run.wait();
    EXPECT_EQ(result.status, 17) << describe(result);
    EXPECT_FALSE(result.has_log("Remove temporary operation directory: ")) << describe(result);
    EXPECT_EQ(read_file(patched / "restored earlier"), "earlier");
    EXPECT_EQ(read_file(operation() / "client's file"), "not the module's");
}

bool running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // The state letter follows ") " after the command name, which may itself contain parentheses,
    // hence rfind. A zombie counts as not running because it has already ended.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A module killed outright runs no clean-up; its archiver must not go on without it
// and finish an archive for a task that nobody waits for any more.
TEST_F(Terminated, ArchiverDoesNotOutliveAKilledModule) {
    RunOptions hanging;
    hanging.env["ZVFD_TEST_AID"] = "hang";
    auto run = box_.start({"-r", "42", "-d", operation().string(), "-m", "media-1", "-T", "7"}, hanging);
    ASSERT_TRUE(wait_for_output(run, "ZVFD PID: ")) << describe(run.wait());
    const std::string out = run.current_output();
    // Skips the 10 characters of "ZVFD PID: " and parses the digits after them. The marker was
    // seen, so find does not return npos. atoi gives 0 on garbage, which ASSERT_GT rejects.
    const pid_t archiver = std::atoi(out.c_str() + out.find("ZVFD PID: ") + 10);
    ASSERT_GT(archiver, 0);
    ASSERT_TRUE(running(archiver));
    run.signal(SIGKILL);
    const RunResult result = run.wait();
    // SIGKILL cannot be caught, so only the status 128 + 9 = 137 is possible and no clean-up log
    // is expected.
    EXPECT_EQ(result.status, 128 + SIGKILL) << describe(result);
    const bool gone = wait_for([&] { return !running(archiver); });
    EXPECT_TRUE(gone) << "the archiver " << archiver << " still runs without its module";
    // Keeps a surviving archiver from outliving the failed test.
    if (!gone) ::kill(archiver, SIGKILL);
}

TEST_F(Terminated, InterruptedHostCheckEndsWithSeventeenAndNoProcessLeft) {
    // The check's "lsmod | grep kvm": a pipeline whose first program has a child.
    box_.fake_program("/sbin/lsmod", "#!/bin/sh\necho started >&2\nsleep 60\necho kvm\n");
    auto run = box_.start({"-t"});
    std::vector<std::string> group;
    ASSERT_TRUE(wait_for([&] {
        group = live_processes_in_group(run.pid());
        return std::any_of(group.begin(), group.end(),
                           [](const std::string& process) { return process.find("(sleep)") != std::string::npos; });
    })) << "lsmod never ran";
    // Checked only once sleep is seen, so the pipeline's processes all exist when the signal is
    // sent.
    ASSERT_GE(group.size(), 4u) << "module, shell, lsmod, sleep and grep were expected";
    run.signal(SIGTERM);
    const RunResult result = run.wait();
    EXPECT_EQ(result.status, 17) << describe(result);
    EXPECT_TRUE(result.has_log("Module was terminated. PID: " + std::to_string(run.pid())));
    std::vector<std::string> left;
    EXPECT_TRUE(wait_for([&] {
        left = live_processes_in_group(run.pid());
        return left.empty();
    })) << left.front();
}

}  // namespace
