#include "support/libvirt_env.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;

namespace zv_test {

namespace {

const char* const kVirsh = "/usr/bin/virsh";
const char* const kUri = "qemu:///system";
const char* const kNamePrefix = "zvtest-";

// Matches a shell's $?: exit 3 gives 3, death by SIGKILL (9) gives 137, and any other status gives
// -1.
int decode_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Only ESRCH counts as gone, so a live process of another user (EPERM) is kept, as are zero and
// negative pids.
bool process_gone(long pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Throwaway domains and scratch directories of test processes that have ended
// (crashed, killed by a timeout) would otherwise pile up on the host.
void remove_leftovers_of_dead_processes() {
    // The first number after the prefix is the pid of the creating process; for example,
    // zvtest-4242-7-disk belongs to 4242.
    static const std::regex owned("^zvtest-([0-9]+)-.*");
    std::smatch match;
    const auto listing = virsh({"list", "--all", "--name"}, 30);
    std::istringstream lines(listing.out);
    for (std::string name; std::getline(lines, name);) {
        if (std::regex_match(name, match, owned) && process_gone(std::stol(match[1].str())))
            remove_domain(name);
    }
    boost::system::error_code ec;
    // An error while listing the scratch root simply ends the loop, so a missing directory is not
    // a failure.
    for (fs::directory_iterator it(scratch_root(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        if (std::regex_match(leaf, match, owned) && process_gone(std::stol(match[1].str())))
            fs::remove_all(it->path(), ec);
    }
}

bool libvirt_answers() { return virsh({"list"}, 20).ok(); }

}  // namespace

std::string CommandResult::describe() const {
    std::ostringstream text;
    text << command << "\n  status " << status << (timed_out ? " (timed out)" : "")
         << "\n  stdout: " << out << "\n  stderr: " << err;
    return text.str();
}

CommandResult run_program(const std::vector<std::string>& argv, int timeout_seconds) {
    CommandResult result;
    // The command line is filled before any check, so an empty argv or a failed pipe still yields
    // a result with status -1 and a readable command.
    for (const auto& word : argv) result.command += (result.command.empty() ? "" : " ") + word;
    if (argv.empty()) return result;

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these pipes out of other programs exec'd meanwhile; the child's dup2 copies
    // do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    // The pointer array is built before fork, so the child needs no allocation before exec.
    std::vector<char*> args;
    for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    // The child leads a new process group, so the timeout's kill(-pid) reaches its descendants
    // too. Its stdin is /dev/null, and 127 reports a failed exec the way a shell does.
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close_range(3, ~0U, 0);  // a daemon started from here must not hold our pipes
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The write ends are closed in the parent first, so end of file comes once the child's side
    // has closed them. A failed fork returns status -1.
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2, wait_status = 0;
    bool reaped = false;
    char buffer[65536];
    while (open_fds > 0) {
        // Once the child is gone, a grandchild may still hold the pipes: drain what is
        // there and stop instead of waiting for an end of file that never comes.
        const int ready = ::poll(fds, 2, reaped ? 50 : 100);
        // EINTR just retries. Any other poll error abandons reading, and the child is still reaped
        // below.
        if (ready < 0 && errno != EINTR) break;
        bool got_data = false;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read too, so a closed pipe reads 0 and is closed here.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                got_data = true;
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
        // While the child lives, each round checks without blocking whether it has ended. After
        // that, the first round with no new data ends reading.
        if (!reaped && ::waitpid(pid, &wait_status, WNOHANG) == pid) reaped = true;
        else if (reaped && !got_data) break;
        // On timeout the whole group is killed and the child reaped, and reading then goes on
        // until the pipes are drained or idle.
        if (!reaped && std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &wait_status, 0);
            reaped = true;
        }
    }
    for (auto& entry : fds)
        if (entry.fd >= 0) ::close(entry.fd);
    // Reaps a child still running when poll failed, so no zombie is left.
    if (!reaped) ::waitpid(pid, &wait_status, 0);
    result.status = decode_wait_status(wait_status);
    return result;
}

CommandResult virsh(const std::vector<std::string>& args, int timeout_seconds) {
    // LANG=C keeps virsh's messages in English for the tests that match them.
    std::vector<std::string> argv = {"/usr/bin/env", "LANG=C", kVirsh, "-c", kUri};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, timeout_seconds);
}

// Up to 300 tries, about 100 ms apart plus each call's own time; the last answer is returned,
// success or not.
CommandResult pivot_when_ready(const std::string& domain, const std::string& target) {
    CommandResult pivot;
    for (int i = 0; i < 300; ++i) {
        pivot = virsh({"blockjob", domain, target, "--pivot"}, 20);
        if (pivot.ok()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pivot;
}

// Root is checked first; then each program needs execute permission, and the first one missing
// gives the reason.
bool libvirt_installed(std::string& reason) {
    if (::geteuid() != 0) {
        reason = "needs root to drive the system libvirt daemon";
        return false;
    }
    for (const char* program : {"/usr/sbin/libvirtd", "/usr/sbin/virtlogd", kVirsh,
                                "/usr/bin/qemu-system-x86_64", "/usr/bin/qemu-img"}) {
        if (::access(program, X_OK) != 0) {
            reason = std::string(program) + " is not installed (run scripts/setup.sh)";
            return false;
        }
    }
    return true;
}

// The outcome is cached per process under a mutex, so parallel callers start the daemons only
// once, and a failure is repeated to later callers without trying again.
bool ensure_libvirt(std::string& reason) {
    static std::mutex mutex;
    static int state = 0;  // 0 not tried, 1 ready, 2 failed
    static std::string failure;
    std::lock_guard<std::mutex> lock(mutex);
    if (state == 1) return true;
    if (state == 2) {
        reason = failure;
        return false;
    }
    if (!libvirt_installed(failure)) {
        state = 2;
        reason = failure;
        return false;
    }
    // virtlogd is needed by every domain start even when libvirtd already answers.
    // Both daemons hold a pid-file lock, so starting one that runs is a harmless no-op.
    run_program({"/bin/sh", "-c", "cd / && /usr/sbin/virtlogd -d >/dev/null 2>&1"}, 30);
    // libvirtd is started only when virsh list fails. It is then polled every 250 ms for up to 60
    // s, and the failure text includes one last virsh list.
    if (!libvirt_answers()) {
        run_program({"/bin/sh", "-c", "cd / && /usr/sbin/libvirtd -d >/dev/null 2>&1"}, 60);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!libvirt_answers()) {
            if (std::chrono::steady_clock::now() > deadline) {
                failure = "libvirtd did not answer `virsh -c qemu:///system list` within 60 s "
                          "after `libvirtd -d`: " + virsh({"list"}, 20).describe();
                state = 2;
                reason = failure;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    // Runs only on the first success, and only for names whose pid is gone, so domains of test
    // processes still running are kept.
    remove_leftovers_of_dead_processes();
    state = 1;
    return true;
}

// The atomic counter keeps names unique across threads, and the pid keeps them unique across
// processes. For example, pid 4242, third call, prefix "disk" gives zvtest-4242-3-disk.
std::string unique_domain_name(const std::string& prefix) {
    static std::atomic<int> counter{0};
    std::string name = kNamePrefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    if (!prefix.empty()) name += "-" + prefix;
    return name;
}

// Both results are ignored, so a stopped or missing domain does not interrupt the removal.
void remove_domain(const std::string& name) {
    virsh({"destroy", name}, 60);
    // A domain with an NVRAM file is not undefined without a word on that file; a test
    // domain's lies in its own directory, removed with it.
    virsh({"undefine", name, "--snapshots-metadata", "--keep-nvram"}, 60);
}

// An empty ZV_TEST_SCRATCH counts as unset.
std::string scratch_root() {
    const char* root = std::getenv("ZV_TEST_SCRATCH");
    return root && *root ? root : "/var/tmp";
}

}  // namespace zv_test
