#include "common/zv_waits.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace zv_utils_common {

namespace {

// The wake-up channel: a handler writes a byte, a wait polls the reading end beside
// what it waits for. A signal that comes just before a wait begins so still ends it.
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "written by signal handlers");
WaitCheck installed_check = nullptr;

// Without a wake-up channel a wait still looks this often.
constexpr int unwoken_look_ms = 100;

long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int run_check() { return installed_check ? installed_check() : -1; }

void drain(int fd) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

void set_wait_check(WaitCheck check) {
    installed_check = check;
    const int old_read = wake_read.exchange(-1);
    const int old_write = wake_write.exchange(-1);
    if (old_read >= 0) close(old_read);
    if (old_write >= 0) close(old_write);
    if (check == nullptr) return;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;  // the waits then look now and then
    wake_read = fds[0];
    wake_write = fds[1];
}

void wake_waits() noexcept {
    const int fd = wake_write.load();
    if (fd < 0) return;
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up: nothing is lost when this one is dropped.
    if (write(fd, &byte, 1) < 0) {
    }
    errno = saved;
}

void serve_signals() { run_check(); }

Wait wait_once(int fd, int timeout_ms) {
    const long long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    int recheck = run_check();
    for (;;) {
        int wait_ms = -1;
        if (deadline >= 0) wait_ms = static_cast<int>(std::max(0LL, deadline - now_ms()));
        if (recheck >= 0 && (wait_ms < 0 || recheck < wait_ms)) wait_ms = recheck;
        const int wake = wake_read.load();
        if (wake < 0 && installed_check != nullptr && (wait_ms < 0 || wait_ms > unwoken_look_ms))
            wait_ms = unwoken_look_ms;
        pollfd fds[2];
        nfds_t count = 0;
        if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
        if (wake >= 0) fds[count++] = pollfd{wake, POLLIN, 0};
        const int ready = poll(count ? fds : nullptr, count, wait_ms);
        if (ready < 0) {
            if (errno != EINTR) return Wait::ready;  // the caller's own call reports the fault
            if (wake >= 0) continue;                  // the handler's byte wakes the next poll
            run_check();
            return Wait::woken;
        }
        if (wake >= 0 && (fds[count - 1].revents & POLLIN)) {
            drain(wake);
            run_check();
            return Wait::woken;
        }
        if (fd >= 0 && fds[0].revents != 0) return Wait::ready;
        if (deadline >= 0 && now_ms() >= deadline) return Wait::timed_out;
        recheck = run_check();
        if (wake < 0 && installed_check != nullptr) return Wait::woken;
    }
}

long read_serving_signals(int fd, char* buffer, unsigned long size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return got;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_once(fd, -1);
        else if (errno != EINTR)
            return -1;
    }
}

void sleep_serving_signals(int milliseconds) {
    const long long deadline = now_ms() + milliseconds;
    for (long long left = milliseconds; left > 0; left = deadline - now_ms())
        wait_once(-1, static_cast<int>(left));
}

int wait_for_child(pid_t child) {
    // The child's pid descriptor becomes readable when it ends; where the kernel has
    // none, the wait looks every few milliseconds.
    int pidfd = -2;
    int status = 0;
    for (;;) {
        const pid_t reaped = waitpid(child, &status, WNOHANG);
        if (reaped == child) break;
        if (reaped < 0) {
            if (errno == EINTR) continue;
            status = -1;
            break;
        }
        if (pidfd == -2) pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));  // close-on-exec
        wait_once(pidfd, pidfd >= 0 ? -1 : 10);
    }
    if (pidfd >= 0) close(pidfd);
    return status;
}

}  // namespace zv_utils_common
