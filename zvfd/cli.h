// Command line and standard-output protocol of the archiver. The protocol lines the
// module reads are "ZVFD PID: ", "Packed: ", "Unpacked: " and "Transferred: ";
// everything else it only logs. Exit codes: 0 success, 100 success with a defect (a
// source shrank while it was read), 1 failure.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zvfd {

enum class Mode { Backup, Add, Restore, List, Verify, Check, Help };
const char* mode_word(Mode mode);

struct Options {
    std::map<std::string, std::string> values;  // option name -> value
    std::set<std::string> flags;                 // options without a value that were given

    bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
    std::string value(const std::string& name) const;
};

// Throws Error for an unknown option, a missing value or an option given twice. An
// option that takes a value takes the next argument, whatever it looks like.
Options parse_options(int argc, char** argv);
Mode select_mode(const Options& options);
const char* usage_text();

// `text` with each control character written "\xHH" and a backslash "\\", so that a
// name from a file system or a record cannot end the line it is printed on and forge
// a protocol line ("ZVFD PID: ") on the pipe the module reads.
std::string printable(const std::string& text);

// The pieces of `text` between the `sep`s, empty ones left out.
std::vector<std::string> split(const std::string& text, char sep);

// Worker threads: "-p", else the "-e" flags worker_parallelism and
// enable_multithreading, else up to four; never more than the processor count.
unsigned worker_count(const Options& options, unsigned processors);
// The "-e" list "key:value,key:value".
std::map<std::string, std::string> archiver_flags(const Options& options);

// What a run is told to do wrong on purpose: only the archiver's test build reads it,
// from its environment (test_aid.h); the installed archiver always runs with none.
struct TestAid {
    int fail_code = 0;
    bool defect = false;
    bool hang = false;
    unsigned slow_ms = 0;
    std::string hold;
    std::string steps;
    std::set<std::string> malformed;
    std::string argv_log;

    // Progress lines come once per 64 MiB of work, from the worker that did it.
    bool paced() const { return slow_ms > 0 || !hold.empty(); }
};

class Output {
public:
    explicit Output(const TestAid& aid) : aid_(aid) {}
    ~Output();

    void pid_line();
    void line(const std::string& text);  // a protocol or information line on stdout
    void progress(const char* prefix, std::uint64_t done, std::uint64_t total);
    // With the test aid's steps: marks step `number` reached and waits until it may go.
    void step(unsigned number);
    // Writes a pending line end before something else (stderr) reaches the same pipe.
    void flush();

private:
    void write_text(const std::string& text);
    void wait_for_release(const std::string& file);
    const TestAid& aid_;
    bool held_ = false;
    bool pending_end_ = false;
};

}  // namespace zvfd
