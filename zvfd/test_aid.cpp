/*
 * Turns the ZVFD_TEST_AID variable into a TestAid for one run and writes argument records for the
 * argv-log word. read_test_aid splits the variable into name/value words; with a null mode it
 * fills only argv_log, otherwise it checks "only" before filling the misbehaviour fields. log_argv
 * then appends one length-prefixed record per run.
 */
#include "zvfd/test_aid.h"

#include "zvfd/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace zvfd {

const char* test_aid_usage() {
    return "Test aid (this test build only): the environment variable ZVFD_TEST_AID makes a run fail,\n"
           "  report a defect, hang, slow down or misprint on purpose (fail=N, defect, hang, slow=MS,\n"
           "  malformed=pid-text+pid-range+no-pid+crlf+no-newline, only=backup+add+restore+list+verify,\n"
           "  argv-log=FILE).\n";
}

TestAid read_test_aid(const Mode* mode) {
    TestAid aid;
    const char* variable = std::getenv("ZVFD_TEST_AID");
    std::map<std::string, std::string> set;
    for (const auto& w : split(variable ? variable : "", ',')) {
        const auto eq = w.find('=');
        // A word without '=' maps to an empty value, and a repeated name keeps its last value:
        // "fail=3,hang,fail=5" gives fail "5" and hang "".
        set[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
    }
    if (set.count("argv-log")) aid.argv_log = set["argv-log"];
    // argv_log is set before this point, so it applies to every mode whatever "only" says.
    if (!mode) return aid;
    if (set.count("only")) {
        const auto modes = split(set["only"], '+');
        if (std::find(modes.begin(), modes.end(), mode_word(*mode)) == modes.end()) return aid;
    }
    if (set.count("fail")) {
        char* end = nullptr;
        const long code = std::strtol(set["fail"].c_str(), &end, 10);
        // "fail=7" gives 7, while "fail", "fail=x" or "fail=300" give 1.
        aid.fail_code = (*end == '\0' && code > 0 && code < 256) ? static_cast<int>(code) : 1;
    }
    aid.defect = set.count("defect") > 0;
    aid.hang = set.count("hang") > 0;
    if (set.count("slow")) aid.slow_ms = static_cast<unsigned>(std::strtoul(set["slow"].c_str(), nullptr, 10));
    // Absent names leave hold and steps empty.
    aid.hold = set["hold"];
    aid.steps = set["steps"];
    for (const auto& kind : split(set["malformed"], '+')) aid.malformed.insert(kind);
    return aid;
}

void log_argv(const TestAid& aid, int argc, char** argv) {
    if (aid.argv_log.empty()) return;
    // Length prefixes keep fields with newlines parseable: "a b" becomes "3:a b\n".
    auto field = [](const std::string& text) { return std::to_string(text.size()) + ":" + text + "\n"; };
    char cwd[4096];
    std::string record = "zvfd-argv 1\npid " + std::to_string(::getpid()) + "\ncwd " +
                         field(::getcwd(cwd, sizeof cwd) ? cwd : "") + "argc " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) record += field(argv[i]);
    // One write on an O_APPEND descriptor keeps records of concurrent runs whole.
    Fd fd = open_file(aid.argv_log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (::write(fd.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size()))
        throw_errno("cannot write argv log " + aid.argv_log);
    fd.close(aid.argv_log);
}

}  // namespace zvfd
