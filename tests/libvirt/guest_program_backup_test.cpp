// The guest programs of backups, through the real binary, real libvirt and the test
// guest: a program the administrator set up runs before and after the snapshot, or the
// backup fails (6); only the guest's own answer "not there" lets a backup go on without
// the default program, and an after step never runs without its before step; a timeout
// of N seconds lets a program run N seconds. Where the agent's answers must be chosen,
// a scripted virsh gives them for one program (counting the questions, never sleeping)
// and passes everything else to the real one.
#include "libvirt/domain_checks.h"
#include "libvirt/module_runs.h"
#include "libvirt/shared_guest.h"
#include "support/module_sandbox.h"
#include "support/test_guest.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace zv_test;

namespace {

// A process id no program of the guest has: its status questions reach the fake alone.
const char* const kFakePid = "77777777";

// Scripted-virsh branches that stand in for the guest agent for `program`: guest-exec
// of it gives kFakePid (only the first time with `first_only`; later ones go to the
// real agent), and each guest-exec-status question about that pid is counted in the
// mark "asked"; the `answer_at`-th (none when 0) says it exited with `exit_code`, the
// others that it still runs.
std::string fake_agent_for(const std::string& program, int answer_at, int exit_code, bool first_only) {
    return "  *'\"path\":\"" + program + "\"'*)\n" +
           (first_only ? "    [ -e \"$marks/started\" ] && exec \"$real\" \"$@\"\n" : "") +
           "    : > \"$marks/started\"\n"
           "    echo '{\"return\":{\"pid\":" + kFakePid + "}}'; exit 0 ;;\n"
           "  *'\"guest-exec-status\"'*'\"pid\":" + kFakePid + "'*)\n"
           "    n=$(( $(cat \"$marks/asked\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$marks/asked\"\n"
           "    [ $n = " + std::to_string(answer_at) + " ] && { echo '{\"return\":{\"exited\":true,\"exitcode\":" +
           std::to_string(exit_code) + "}}'; exit 0; }\n"
           "    echo '{\"return\":{\"exited\":false}}'; exit 0 ;;";
}

// Branches for `program` that end at once: its guest-exec gives a pid of its own, and
// the first question about that pid says it exited with 0.
std::string finished_agent_for(const std::string& program) {
    const std::string pid = "77777778";
    return "  *'\"path\":\"" + program + "\"'*)\n"
           "    echo '{\"return\":{\"pid\":" + pid + "}}'; exit 0 ;;\n"
           "  *'\"guest-exec-status\"'*'\"pid\":" + pid + "'*)\n"
           "    echo '{\"return\":{\"exited\":true,\"exitcode\":0}}'; exit 0 ;;";
}

// Branches for a first guest-exec of `program` that virsh answers with `error` (its
// standard error) and status 1; later ones go to the real agent.
std::string failing_agent_for(const std::string& program, const std::string& error) {
    return "  *'\"path\":\"" + program + "\"'*)\n"
           "    [ -e \"$marks/started\" ] && exec \"$real\" \"$@\"\n"
           "    : > \"$marks/started\"\n"
           "    echo " + ScriptedVirshBox::quoted(error) + " >&2; exit 1 ;;";
}

// Takes /usr/bin/test out of the guest, or puts `replacement` (a script) there, until
// it goes out of scope.
struct GuestTestProgram {
    const TestDomain& guest;
    GuestTestProgram(const TestDomain& guest, const std::string& replacement) : guest(guest) {
        const std::string put = replacement.empty() ? "" : " && printf '" + replacement +
                                                               "' >/usr/bin/test && chmod +x /usr/bin/test";
        const auto changed = guest.exec("/bin/sh", {"-c", "rm -f /usr/bin/test" + put});
        EXPECT_TRUE(changed.ok()) << changed.describe();
    }
    ~GuestTestProgram() { guest.exec("/bin/sh", {"-c", "rm -f /usr/bin/test; ln -s /bin/busybox /usr/bin/test"}); }
};

class GuestProgramBackup : public SharedGuestSuite<GuestProgramBackup> {
public:
    static std::unique_ptr<TestDomain> make_guest() {
        DomainOptions options;
        options.name_prefix = "programs";
        return std::make_unique<TestDomain>(options);
    }

protected:
    void SetUp() override {
        SharedGuestSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        calls_before_ = guest().script_calls().size();
    }

    // The default program's arguments since the test began, in call order.
    std::vector<std::string> new_script_calls() const {
        std::vector<std::string> arguments;
        const auto calls = guest().script_calls();
        for (std::size_t i = calls_before_; i < calls.size(); ++i)
            arguments.push_back(calls[i].substr(calls[i].find(' ') + 1));
        return arguments;
    }
    void expect_domain_on_its_own_disks() const {
        EXPECT_EQ(block_list(guest().name()), own_images(guest()));
        EXPECT_TRUE(overlay_files(guest().directory()).empty());
        EXPECT_EQ(guest().state(), "running");
        EXPECT_EQ(freeze_status(guest()), "thawed");
    }

    std::size_t calls_before_ = 0;
};

// The guest's /usr/bin/test answers only after 1.5 s, as a guest busy with another
// backup or slow to schedule its agent's child does: the default program still runs
// before and after the snapshot (a backup without its before step would end 0 with
// the guest's applications not quiesced).
TEST_F(GuestProgramBackup, SlowAnswerWhetherTheDefaultProgramIsThereStillBracketsTheSnapshot) {
    const GuestTestProgram slowed(guest(), "#!/bin/sh\\nsleep 1.5\\nexec /bin/busybox test \"$@\"\\n");
    ASSERT_FALSE(HasFailure());

    // A timeout that an emulated guest on a busy host keeps: the bound is not what is tested.
    ServerModeBox b;
    const RunResult result =
        b.box().run(b.backup_args("-1", guest().name(), "slow_answer", {"-e", "execution_script_timeout:120"}));
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(new_script_calls(), (std::vector<std::string>{"before", "after"})) << describe(result);
    EXPECT_EQ(result.count_log("Default script exists in VM: /opt/zelvor/scripts/zelvor-kvm.sh"), 2);
    expect_domain_on_its_own_disks();
}

// execution_script_timeout:N: the status is asked at once and after each of N
// one-second sleeps, the last one included, so that a program (or the question whether
// the default program is there) that ends in its Nth second is seen to end.
TEST_F(GuestProgramBackup, ProgramIsAskedOnceMoreAfterItsLastSecond) {
    const struct {
        const char* name;
        std::string program;  // the configured before program, or /usr/bin/test for the probe
        int timeout, answer_at;
        int status, asked;
        std::vector<std::string> calls;  // of the default program
    } cases[] = {
        {"answered at the last question", "/zvtest/program", 2, 3, 0, 3, {}},
        {"never answered", "/zvtest/program", 2, 0, 6, 3, {}},
        {"a timeout of 0 asks once", "/zvtest/program", 0, 1, 0, 1, {}},
        {"the probe for the default program", "/usr/bin/test", 2, 3, 0, 3, {"before", "after"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls_before_ = guest().script_calls().size();
        const bool probe = c.program == "/usr/bin/test";
        // The after step of a configured program answers at once, whatever its timeout:
        // a real program, asked once 10 ms after its start in an emulated guest, may not
        // have ended yet.
        ScriptedVirshBox b(fake_agent_for(c.program, c.answer_at, 0, /*first_only=*/probe) +
                           (probe ? "" : "\n" + finished_agent_for("/zvtest/after")));
        std::string params = "execution_script_timeout:" + std::to_string(c.timeout);
        if (!probe) params += ",script_before_snapshot:" + c.program + ",script_after_snapshot:/zvtest/after";
        const std::string archive = "asked_" + std::to_string(++n);
        const RunResult result = b.box().run(b.backup_args("-1", guest().name(), archive, {"-e", params}));
        EXPECT_EQ(result.status, c.status) << describe(result);
        EXPECT_EQ(b.mark("asked"), std::to_string(c.asked) + "\n") << describe(result);
        EXPECT_EQ(new_script_calls(), c.calls) << describe(result);
        if (c.status != 0) {
            EXPECT_TRUE(result.has_log("VM " + guest().name() + ": the guest program " + c.program +
                                       " (before) did not end within " + std::to_string(c.timeout) + " s"))
                << describe(result);
            EXPECT_EQ(result.count_log("Snapshot(s) was created for: "), 0) << describe(result);
        }
        EXPECT_FALSE(fs::exists(b.operation() / archive)) << "the work directory stayed";
        expect_domain_on_its_own_disks();
        if (HasFailure()) break;
    }
}

// The question whether the guest has the default program: the guest's answer "not
// there" (test -f fails, the agent finds no test to start, or runs no program at all)
// lets the backup go on without it, and it is not asked again after the snapshot, so
// that no after step runs without its before step; any other answer of the agent, and
// no answer within the timeout, fails the backup, before any snapshot, with an Error
// that names the domain and the program.
TEST_F(GuestProgramBackup, OnlyTheGuestsAnswerNotThereLetsTheBackupGoOnWithoutTheDefaultProgram) {
    const std::string test = "/usr/bin/test";
    const std::string unanswered = "VM " + guest().name() + ": the guest agent did not answer within 1 s whether the "
                                   "guest has the default script /opt/zelvor/scripts/zelvor-kvm.sh";
    const std::string untold = "VM " + guest().name() + ": the guest could not tell whether it has the default "
                               "script /opt/zelvor/scripts/zelvor-kvm.sh (/usr/bin/test returned 2)";
    const std::string unstarted = "VM " + guest().name() + ": the guest agent could not start /usr/bin/test to tell "
                                  "whether the guest has the default script /opt/zelvor/scripts/zelvor-kvm.sh";
    // How libvirt passes on an error qemu-ga answered guest-exec with.
    const auto agent_error = [](const std::string& answer) {
        return "error: internal error: unable to execute QEMU agent command 'guest-exec': " + answer;
    };
    const auto child_error = [&](const std::string& why) {
        return agent_error("Guest agent command failed, error was 'Failed to execute child process "
                           "\u201c/usr/bin/test\u201d (" + why + ")'");
    };
    const struct {
        const char* name;
        std::string branches;
        int status;
        std::string error;  // the Error that names domain and program; empty for none
        bool without_test = false;  // the guest's own agent, in a guest without /usr/bin/test
    } cases[] = {
        // A second question would find the program: the answer of the first one stands.
        {"test -f says not there", fake_agent_for(test, 1, 1, true), 0, ""},
        {"the guest has no test", "", 0, "", true},
        {"the agent cannot start test", failing_agent_for(test, child_error("No such file or directory")), 0, ""},
        {"the agent runs no program", failing_agent_for(test, agent_error("Command guest-exec has been disabled")),
         0, ""},
        // The agent answered, and the guest has what it was asked to run: it could not run it.
        {"the agent cannot fork",
         failing_agent_for(test, agent_error("Guest agent command failed, error was 'Failed to fork (Cannot "
                                             "allocate memory)'")),
         6, unstarted},
        {"test may not be run", failing_agent_for(test, child_error("Permission denied")), 6, unstarted},
        {"the agent does not answer",
         failing_agent_for(test, "error: Guest agent is not responding: Guest agent not available for now"), 6,
         unanswered},
        {"test never ends", fake_agent_for(test, 0, 0, true), 6, unanswered},
        {"test cannot tell", fake_agent_for(test, 1, 2, true), 6, untold},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls_before_ = guest().script_calls().size();
        std::unique_ptr<GuestTestProgram> without_test;
        if (c.without_test) without_test = std::make_unique<GuestTestProgram>(guest(), "");
        ScriptedVirshBox b(c.branches);
        const std::string archive = "probed_" + std::to_string(++n);
        const RunResult result =
            b.box().run(b.backup_args("-1", guest().name(), archive, {"-e", "execution_script_timeout:1"}));
        EXPECT_EQ(result.status, c.status) << describe(result);
        EXPECT_EQ(new_script_calls(), std::vector<std::string>{}) << describe(result);
        EXPECT_EQ(result.count_log("Default script exists in VM: "), 0) << describe(result);
        if (!c.error.empty()) {
            EXPECT_TRUE(result.has_log(c.error)) << describe(result);
            EXPECT_EQ(result.count_log("Snapshot(s) was created for: "), 0) << describe(result);
        } else {
            EXPECT_TRUE(result.has_log("completed successfully")) << describe(result);
        }
        if (c.without_test) {
            EXPECT_TRUE(result.has_log("Failed to execute child process")) << "not the guest's own answer\n"
                                                                            << describe(result);
        }
        EXPECT_FALSE(fs::exists(b.operation() / archive)) << "the work directory stayed";
        expect_domain_on_its_own_disks();
        if (HasFailure()) break;
    }
}

}  // namespace
