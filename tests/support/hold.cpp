/*
 * Lets a test decide when a waiting program may go on, through files beside a chosen path. A
 * Hold's shell lines create FILE.held and then block on FILE.fifo until release creates FILE and
 * writes newlines into the fifo. Steps lets step K go by creating FILE.K, and every step by
 * creating FILE. wait_for polls a predicate every 10 ms up to a deadline, and go_together uses it
 * to let each numbered step go only once every run has reached it. Both destructors release, so a
 * failed assertion leaves nothing waiting.
 */
#include "support/hold.h"

#include "common/zv_shell.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace zv_test {

// The state is checked before the deadline test, so a deadline of zero still checks it once, and a
// state reached just before the deadline counts.
bool wait_for(const std::function<bool()>& state, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (state()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {
std::string with_suffix(const fs::path& file, const char* suffix) { return file.string() + suffix; }
}  // namespace

// The file must be new because its presence is what means released; a leftover would let every
// waiter straight through.
Hold::Hold(fs::path file) : file_(std::move(file)) {
    if (fs::exists(file_)) throw std::runtime_error("a hold's file exists already: " + file_.string());
    fs::create_directories(file_.parent_path());
    if (::mkfifo(with_suffix(file_, ".fifo").c_str(), 0600) != 0)
        throw std::runtime_error("cannot make the fifo of the hold " + file_.string());
}

Hold::~Hold() { release(); }

std::string Hold::aid() const { return "hold=" + file_.string(); }

// The lines wait only while FILE is absent. Opening the fifo read-write with exec 9<> never blocks
// and never sees end of file, so read waits in the shell itself until release writes a newline.
std::string Hold::shell() const {
    const std::string file = zv_utils_common::shell_quote(file_.string());
    // The file is looked at again once the fifo is open: a release between the two
    // looks found no reader to wake, but has created the file by then.
    return ": > " + zv_utils_common::shell_quote(with_suffix(file_, ".held")) + "\nif [ ! -e " + file +
           " ]; then\n  exec 9<> " + zv_utils_common::shell_quote(with_suffix(file_, ".fifo")) + "\n  [ -e " +
           file + " ] || read _ <&9\n  exec 9<&-\nfi\n";
}

bool Hold::held() const { return fs::exists(with_suffix(file_, ".held")); }

bool Hold::wait_held(std::chrono::seconds deadline) const {
    return wait_for([this] { return held(); }, deadline);
}

// FILE is created first, so shell lines started later skip the wait. O_NONBLOCK makes open fail at
// once, instead of blocking, when no reader has the fifo open. The 256 newlines let up to 256
// waiting readers take one each, and a short write is ignored.
void Hold::release() const {
    if (!fs::exists(file_)) std::ofstream(file_.string());
    // Every program that waits on the fifo reads one line of these.
    const int fd = ::open(with_suffix(file_, ".fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;  // nobody waits there
    const std::string lines(256, '\n');
    const ssize_t written = ::write(fd, lines.data(), lines.size());
    (void)written;
    ::close(fd);
}

// Only FILE is checked, since its presence lets every step go.
Steps::Steps(fs::path file) : file_(std::move(file)) {
    if (fs::exists(file_)) throw std::runtime_error("a step file exists already: " + file_.string());
    fs::create_directories(file_.parent_path());
}

Steps::~Steps() { release_all(); }

std::string Steps::aid() const { return "steps=" + file_.string(); }

bool Steps::held(unsigned step) const { return fs::exists(file_.string() + "." + std::to_string(step) + ".held"); }

// Nothing is ever removed, so a step once let go stays let go.
void Steps::release(unsigned step) const { std::ofstream(file_.string() + "." + std::to_string(step)); }

void Steps::release_all() const {
    if (!fs::exists(file_)) std::ofstream(file_.string());
}

bool go_together(const std::vector<const Steps*>& runs, const std::function<bool()>& ended,
                 std::chrono::seconds deadline) {
    bool level = true;
    for (unsigned step = 1; level; ++step) {
        level = wait_for(
            [&] {
                return ended() ||
                       std::all_of(runs.begin(), runs.end(), [&](const Steps* r) { return r->held(step); });
            },
            deadline);
        // ended() is checked again so that a wait cut short by the end lets no further step go.
        if (!level || ended()) break;
        for (const Steps* r : runs) r->release(step);
    }
    for (const Steps* r : runs) r->release_all();
    return level;
}

}  // namespace zv_test
