// Signal handling of a module run. The handlers interrupt the single-threaded main
// flow anywhere, in the middle of an allocation or a log line: they touch nothing but
// a few atomic notes, kill() and the waits' wake-up channel. Everything else (logging,
// listing and ending child processes, the module's clean-up) happens in serve(), which
// the run calls from its waits.
#include "modules_common/zv_signal_handler.h"

#include "common/zv_logger.h"
#include "common/zv_utils_common.h"
#include "common/zv_waits.h"
#include "modules_common/zv_modules_common.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>

ZvModuleUniversal* ZvModuleSignalHandler::module_ptr_ = nullptr;

namespace {

// Installed and reset in this order.
constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

// Written by the handlers. A termination is noted once: the first signal and when it
// came (the time is written before the signal, which publishes it).
std::atomic<int> termination_signal{0};
timespec termination_seen_at{};
// Pauses and continues in the order they came: each takes the next event number.
std::atomic<unsigned> signal_events{0};
std::atomic<unsigned> last_pause_event{0};
std::atomic<unsigned> last_continue_event{0};
// The archiver a pause or a continue was forwarded to (0: none), for the run to say so.
std::atomic<int> pause_forwarded_to{0};
std::atomic<int> continue_forwarded_to{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "written by signal handlers");

// The run's own state: only its main flow reads and writes these.
unsigned termination_limit_seconds = 60;
int deferrals = 0;
bool terminating = false;        // a termination's clean-up runs
bool overdue_started = false;    // the overdue clean-up runs
bool termination_announced = false;
bool pausing = false;
bool announced = false;          // the run's results are out
unsigned served_pause_event = 0;
unsigned served_continue_event = 0;
// While a termination waits for a step or for its clean-up, the waits look this often
// whether its limit has passed.
constexpr int termination_look_ms = 200;

// The archiver's process id when one runs on this host; the signal goes to it at once,
// before the run gets round to anything. 0 when there is none.
int forward_to_archiver(int sig) {
    ZvModuleUniversal* module = ZvModuleSignalHandler::module_ptr_;
    if (module == nullptr) return 0;
    const int pid = module->running_zvfd_pid();
    if (pid <= 0 || pid == getpid()) return 0;
    return kill(pid, sig) == 0 ? pid : 0;
}

bool termination_overdue() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double waited = static_cast<double>(now.tv_sec - termination_seen_at.tv_sec) +
                          static_cast<double>(now.tv_nsec - termination_seen_at.tv_nsec) / 1e9;
    return waited >= static_cast<double>(termination_limit_seconds);
}

// Says on standard output that a handler forwarded a pause or a continue, as
// zv_utils_common::send_signal says it of a signal it sends.
void report_forwarded(int sig, int pid) {
    if (pid > 0) std::cout << "sent signal " << sig << " to the process: " << pid << std::endl;
}

// Ends the descendant processes, lets the module clean up with `clean_up` (none
// without a module or a clean-up) and ends the process with 17. No exit handlers or
// static destructors: they would tear down state the interrupted code still uses.
[[noreturn]] void end_run(void (ZvModuleUniversal::*clean_up)()) {
    terminating = true;
    zv_utils_common::kill_childs(getpid());
    if (ZvModuleSignalHandler::module_ptr_ != nullptr && clean_up != nullptr) {
        try {
            (ZvModuleSignalHandler::module_ptr_->*clean_up)();
        } catch (...) {
            // The process ends with 17 whatever the clean-up ran into; its steps
            // log their own failures.
        }
    }
    ZvLogStream(ZvLogLvl::Info) << "Module was terminated. PID: " << getpid() << std::endl;
    std::cout.flush();
    std::fflush(nullptr);
    _exit(17);
}

[[noreturn]] void end_overdue() {
    overdue_started = true;
    ZvLogStream(ZvLogLvl::Warning) << "The termination has waited " << termination_limit_seconds
                                   << " s for the step under way: its programs are ended, and the "
                                   << "module puts back what it can" << std::endl;
    end_run(&ZvModuleUniversal::handle_overdue_termination);
}

int serve_termination() {
    if (terminating) {
        // Only the clean-up's own limit is watched; it is not begun twice.
        if (!overdue_started && termination_overdue()) end_overdue();
        return termination_look_ms;
    }
    if (deferrals > 0) {
        if (!termination_announced) {
            termination_announced = true;
            ZvLogStream(ZvLogLvl::Info) << "Termination requested: the step under way is finished first, "
                                        << "for at most " << termination_limit_seconds << " s" << std::endl;
        }
        if (termination_overdue()) end_overdue();
        return termination_look_ms;
    }
    end_run(&ZvModuleUniversal::handle_shutdown_signal);
}

void serve_continue() {
    served_continue_event = last_continue_event.load();
    report_forwarded(SIGCONT, continue_forwarded_to.exchange(0));
    if (ZvModuleSignalHandler::module_ptr_ != nullptr) ZvModuleSignalHandler::module_ptr_->continue_working();
}

// The module's own fault: the code that faulted cannot be returned to (it would fault
// again), so the clean-up runs here, in the handler, on a heap and a logger in doubt.
// A fault during a clean-up ends the process at once.
[[noreturn]] void end_after_fault() {
    if (terminating) _exit(17);
    if (!termination_signal.load()) {
        clock_gettime(CLOCK_MONOTONIC, &termination_seen_at);
        termination_signal = SIGSEGV;
    }
    forward_to_archiver(SIGTERM);
    ZvDestination::SignalContext in_handler;
    end_run(&ZvModuleUniversal::handle_shutdown_signal);
}

void segv_action(int sig, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code > 0) end_after_fault();  // raised by the kernel
    ZvModuleSignalHandler::shutdown_handler(sig);
}

void install(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    // The handlers are short; none runs on top of another. Interrupted system calls
    // resume as with signal(): only the run's waits watch for signals.
    sigemptyset(&action.sa_mask);
    for (int other : handled_signals) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

}  // namespace

ZvModuleSignalHandler::ZvModuleSignalHandler(ZvModuleUniversal* module) {
    module_ptr_ = module;
    announced = false;  // a new run has told nothing yet
    ZvDestination::SignalContext::note_time_zone();
    zv_utils_common::set_wait_check(&ZvModuleSignalHandler::serve);
    install(SIGINT, shutdown_handler);
    install(SIGTERM, shutdown_handler);
    struct sigaction fault {};
    fault.sa_sigaction = segv_action;
    sigemptyset(&fault.sa_mask);
    for (int other : handled_signals) sigaddset(&fault.sa_mask, other);
    fault.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGSEGV, &fault, nullptr);
    install(SIGTSTP, pause_handler);
    install(SIGCONT, continue_handler);
    install(SIGPIPE, sigpipe_handler);
}

ZvModuleSignalHandler::~ZvModuleSignalHandler() {
    for (int sig : handled_signals) std::signal(sig, SIG_DFL);
    zv_utils_common::set_wait_check(nullptr);
    // The module is going away; no handler or clean-up may reach it.
    module_ptr_ = nullptr;
    if (termination_signal.load() && !terminating && !announced) end_run(nullptr);
}

std::unique_ptr<ZvModuleSignalHandler> ZvModuleSignalHandler::init(ZvModuleUniversal* module) {
    return std::make_unique<ZvModuleSignalHandler>(module);
}

void ZvModuleSignalHandler::shutdown_handler(int sig) {
    if (sig != SIGINT && sig != SIGTERM && sig != SIGSEGV) return;
    const int saved = errno;
    if (!termination_signal.load()) {
        clock_gettime(CLOCK_MONOTONIC, &termination_seen_at);
        termination_signal = sig;
        forward_to_archiver(sig == SIGSEGV ? SIGTERM : sig);
    }
    zv_utils_common::wake_waits();
    errno = saved;
}

void ZvModuleSignalHandler::pause_handler(int sig) {
    // A run that is being ended is not paused: the pause would hold its clean-up.
    if (sig != SIGTSTP || module_ptr_ == nullptr || termination_signal.load()) return;
    const int saved = errno;
    last_pause_event = ++signal_events;
    pause_forwarded_to = forward_to_archiver(SIGTSTP);
    zv_utils_common::wake_waits();
    errno = saved;
}

void ZvModuleSignalHandler::continue_handler(int sig) {
    if (sig != SIGCONT || module_ptr_ == nullptr) return;
    const int saved = errno;
    last_continue_event = ++signal_events;
    continue_forwarded_to = forward_to_archiver(SIGCONT);
    zv_utils_common::wake_waits();
    errno = saved;
}

void ZvModuleSignalHandler::sigpipe_handler(int) {}

int ZvModuleSignalHandler::serve() {
    if (termination_signal.load() && !announced) return serve_termination();
    if (pausing) return -1;  // the pause's own wait looks for the continue
    if (last_pause_event.load() != served_pause_event) {
        served_pause_event = last_pause_event.load();
        pausing = true;
        report_forwarded(SIGTSTP, pause_forwarded_to.exchange(0));
        if (module_ptr_ != nullptr) module_ptr_->set_to_pause();
        pausing = false;
    } else if (last_continue_event.load() != served_continue_event) {
        serve_continue();
    }
    return termination_signal.load() && !announced ? serve_termination() : -1;
}

void ZvModuleSignalHandler::hold_until_continued() {
    for (;;) {
        // Only a continue that came after the pause ends it.
        if (last_continue_event.load() > served_pause_event) {
            serve_continue();
            return;
        }
        // Outside a deferred step the wait's check ends the run; inside one the pause
        // gives way, and the step, seeing the termination pending, stops soon after.
        if (termination_signal.load()) return;
        zv_utils_common::wait_once(-1, -1);
    }
}

void ZvModuleSignalHandler::results_announced() { announced = true; }

bool ZvModuleSignalHandler::termination_pending() { return termination_signal.load() != 0; }

void ZvModuleSignalHandler::set_termination_limit(unsigned seconds) { termination_limit_seconds = seconds; }

unsigned ZvModuleSignalHandler::termination_limit() { return termination_limit_seconds; }

bool ZvModuleSignalHandler::sleep_unless_terminating(int milliseconds) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (termination_pending()) return false;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long slept = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (slept >= milliseconds) return true;
        zv_utils_common::wait_once(-1, static_cast<int>(milliseconds - slept));
    }
}

ZvModuleSignalHandler::TerminationDeferred::TerminationDeferred() {
    zv_utils_common::serve_signals();
    ++deferrals;
}

ZvModuleSignalHandler::TerminationDeferred::~TerminationDeferred() {
    if (--deferrals == 0) zv_utils_common::serve_signals();
}
