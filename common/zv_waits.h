// The waits of a run, which signals cut short. The module's signal handlers only note
// a signal and call wake_waits(); a wait here then runs the check the module installed
// (set_wait_check), so that the run serves the signal in its own flow: a pause, or the
// clean-up of a termination. The shell command runner, the archiver runner and every
// pause between tries wait through these, so a signal never waits for a program or a
// sleep to end, and no handler has to do more than a few async-signal-safe calls.
//
//   while (zv_utils_common::wait_once(fd, -1) != zv_utils_common::Wait::ready) {}
#pragma once

#include <sys/types.h>

namespace zv_utils_common {

// The check: -1 when nothing keeps it looking, else how soon, in milliseconds, it
// wants to run again though no signal wakes the wait (a termination held back by a
// step, whose limit is running). It may end the process.
using WaitCheck = int (*)();
// Installs the check (nullptr removes it) with a wake-up channel of its own, made
// anew for each installation: a forked process that installs one shares none.
void set_wait_check(WaitCheck check);
// From a signal handler (async-signal-safe): the wait under way, or the next one,
// runs the check.
void wake_waits() noexcept;
// Runs the check once: a point of the run where it serves what signals asked for.
void serve_signals();

enum class Wait { ready, timed_out, woken };
// One wait of at most `timeout_ms` (-1: no limit) for `fd` to be readable or closed
// (-1: no descriptor). The check runs first, and again whenever a signal wakes the
// wait; the wait then returns `woken`, so that the caller can look at what changed.
Wait wait_once(int fd, int timeout_ms);
// read(2) of a non-blocking `fd`, waiting for data and serving signals meanwhile: the
// bytes read, 0 at the end, or -1 on an error other than an interruption.
long read_serving_signals(int fd, char* buffer, unsigned long size);
// Sleeps `milliseconds` (measured on the monotonic clock), serving signals meanwhile.
void sleep_serving_signals(int milliseconds);
// waitpid for a child of this process, serving signals meanwhile: its wait status,
// or -1 when it cannot be collected (it is no child, or was reaped already).
int wait_for_child(pid_t child);

}  // namespace zv_utils_common
