// Ordering a test's events without guessing at times: a Hold keeps the archiver (its
// test aid word "hold=FILE") or a fake program (its shell lines) waiting at a known
// point until the test releases it, and wait_for polls for a state with a deadline so
// generous that only a fault reaches it.
//
//   zv_test::Hold hold(box.root() / "archiver");
//   options.env["ZVFD_TEST_AID"] = hold.aid();
//   auto run = box.start(args, options);
//   ASSERT_TRUE(hold.wait_held());   // the archiver has begun and cannot end
//   ...                              // what must happen while it works
//   hold.release();
#pragma once

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zv_test {

// Long enough for any step of a run on a machine loaded several times over.
constexpr std::chrono::seconds kGenerousDeadline{300};

// Polls `state` until it holds (true) or `deadline` has passed (false).
bool wait_for(const std::function<bool()>& state, std::chrono::seconds deadline = kGenerousDeadline);

class Hold {
public:
    // `file` must not exist yet; FILE.held and FILE.fifo go beside it.
    explicit Hold(boost::filesystem::path file);
    // Releases whatever is still held, so that a failing test leaves nothing waiting.
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // The archiver's test aid word: it waits after every progress line until released.
    std::string aid() const;
    // Shell lines (sh or bash) that mark the program held and wait, without a child
    // process, until the release; every program that runs them waits.
    std::string shell() const;

    bool held() const;
    bool wait_held(std::chrono::seconds deadline = kGenerousDeadline) const;
    // From now on nothing waits at this hold.
    void release() const;

private:
    boost::filesystem::path file_;
};

// Runs that go on together: with the test aid word "steps=FILE" a backup takes its
// pieces in steps of 16 (64 MiB of a dense source) and, before each step, publishes the
// blocks of the pieces before it and waits until the test lets the step go; once its
// pieces are done it waits once more, as its last step, before its last flush (the
// packs since the last step then lie in a directory repository's ".tmp"). Letting a
// step go only once every run reached it keeps the runs level however the machine
// shares its time among them, and each finds the blocks the others stored in earlier
// steps.
//
//   zv_test::Steps a(dir / "a"), b(dir / "b");
//   ... start one run with ZVFD_TEST_AID=a.aid(), the other with b.aid() ...
//   zv_test::go_together({&a, &b}, [&] { return both_ended; });
class Steps {
public:
    // `file` must not exist yet; FILE.K and FILE.K.held go beside it.
    explicit Steps(boost::filesystem::path file);
    // Lets every step go, so that a failing test leaves nothing waiting.
    ~Steps();
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;

    std::string aid() const;
    bool held(unsigned step) const;
    void release(unsigned step) const;
    // From now on no step waits.
    void release_all() const;

private:
    boost::filesystem::path file_;
};

// Lets step 1, 2, ... of every run go once all of them have reached it, until `ended`
// holds; then lets every step go. False when the runs did not all reach a step within
// `deadline` (one failed, or a step never came).
bool go_together(const std::vector<const Steps*>& runs, const std::function<bool()>& ended,
                 std::chrono::seconds deadline = kGenerousDeadline);

}  // namespace zv_test
