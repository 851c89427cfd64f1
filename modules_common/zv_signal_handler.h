// Signal handling of a module run: SIGINT, SIGTERM and SIGSEGV end it with status 17
// after the module's clean-up, SIGTSTP and SIGCONT pause and resume it together with
// the archiver, SIGPIPE is caught so a closed pipe does not end it. The module installs
// one handler object in init; destroying it gives the six signals their default actions.
//
// A handler only notes its signal, forwards it to the running archiver and wakes the
// run's waits (common/zv_waits.h): the run itself, wherever it waits next (for a
// program's output or end, in a pause between tries, at the bounds of a step that
// holds terminations back, at its end), serves it with serve(). A termination waits
// for a deferred step, and for its own clean-up, at most termination_limit() seconds;
// then the step's programs are ended and the module's overdue clean-up runs instead.
//
//   { ZvModuleSignalHandler::TerminationDeferred deferred;  // a step not to cut in two
//     merge_snapshots(); }                                   // a SIGTERM meanwhile acts here
#pragma once

#include <csignal>
#include <memory>

class ZvModuleUniversal;

class ZvModuleSignalHandler {
public:
    explicit ZvModuleSignalHandler(ZvModuleUniversal* module);
    // A termination noted but not yet served (it came after the run's last wait) ends
    // the process here with 17, without a clean-up of the module, which is going away.
    ~ZvModuleSignalHandler();
    ZvModuleSignalHandler(const ZvModuleSignalHandler&) = delete;
    ZvModuleSignalHandler& operator=(const ZvModuleSignalHandler&) = delete;

    static std::unique_ptr<ZvModuleSignalHandler> init(ZvModuleUniversal* module);

    // The handlers: async-signal-safe, they only note the signal, forward it to the
    // archiver whose process id is known and wake the run's waits. A SIGSEGV of the
    // module's own fault is the exception: the faulting code cannot be returned to, so
    // its handler cleans up as well as a process in doubt can and ends with 17.
    static void shutdown_handler(int sig);
    static void pause_handler(int sig);
    static void continue_handler(int sig);
    static void sigpipe_handler(int sig);

    // Serves, in the run's own flow, what the handlers noted: a termination's clean-up
    // and the exit with 17 (unless a step holds it back), a pause held until a continue
    // or a termination, a continue. The check of every wait of the run; returns how
    // soon it wants to look again (-1: only when a signal comes).
    static int serve();

    // True once a SIGINT, SIGTERM or SIGSEGV was noted. A step that waits (a pause, a
    // program in the guest) stops waiting then, so that a deferral ends soon and the
    // termination is served.
    static bool termination_pending();
    // How long, in seconds, a termination waits for the step it finds under way and
    // for the clean-up it starts; 60 unless the module parameters say otherwise.
    static void set_termination_limit(unsigned seconds);
    static unsigned termination_limit();
    // Sleeps for `milliseconds`, serving signals, unless a termination is pending or
    // becomes pending meanwhile; false in that case.
    static bool sleep_unless_terminating(int milliseconds);
    // The wait of a pause (set_to_pause): until a continue, which it serves, or a
    // termination, which it serves unless a step holds it back.
    static void hold_until_continued();
    // The run has told the client its results: a termination noted from now on no
    // longer ends it with 17, so that a run never reports results and then the status
    // of a run that was ended.
    static void results_announced();

    // Holds the serving of SIGINT and SIGTERM back for its lifetime; one noted meanwhile
    // is served when the outermost deferral ends (one noted before is served before the
    // step begins). For steps whose half-done state a clean-up could not undo: a
    // snapshot being taken, overlays being merged back. Waits inside such a step ask
    // termination_pending() and cut themselves short.
    class TerminationDeferred {
    public:
        TerminationDeferred();
        ~TerminationDeferred();
        TerminationDeferred(const TerminationDeferred&) = delete;
        TerminationDeferred& operator=(const TerminationDeferred&) = delete;
    };

    static ZvModuleUniversal* module_ptr_;
};
