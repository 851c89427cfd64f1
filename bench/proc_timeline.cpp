// The benchmarks' timeline of a step seen from outside: runs a command and, every
// INTERVAL milliseconds until it ends, writes one line to FILE with the seconds since
// its start and what the command and all its descendants have done so far: bytes read
// from and written to storage (/proc/PID/io; pages found in the page cache are not
// counted) and processor seconds (user and system). A step whose reads stop while its
// processor time grows is computing; one whose reads grow at the disk's rate is waiting
// for the disk; a tail where only writes grow is flushing. Descendants that ended
// before a sample are lost from it (their counts go to a parent that waits for them);
// the last line, when the command has ended, counts everything it and the descendants
// it waited for did. With --also, a further column gives the processor seconds that the
// processes named there (not their descendants) have used so far: a server the
// command talks to, on the same machine. With --pressure, two more give the seconds so
// far in which some task of the machine waited for a processor, and for storage
// (/proc/pressure/cpu and io, "some"): whether a step that slowed down waited for a
// machine that others kept busy.
//
//   proc_timeline [--also PID,PID...] [--pressure] FILE INTERVAL_MS COMMAND [ARG...]
//                                                       (exit status: the command's)
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Totals {
    long long read_bytes = 0;
    long long write_bytes = 0;
    double cpu_seconds = 0;
};

// Parent of every process, from /proc/PID/stat (the command name, in parentheses, may
// hold blanks, so fields are counted from its closing parenthesis).
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> result;
    DIR* proc = opendir("/proc");
    if (!proc) return result;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        result[pid] = parent;
    }
    closedir(proc);
    return result;
}

void add_process(pid_t pid, Totals& totals) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream io(dir + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "read_bytes:") totals.read_bytes += value;
        if (key == "write_bytes:") totals.write_bytes += value;
    }
    std::ifstream stat(dir + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Fields 14 and 15 of the file (utime, stime) are the 12th and 13th after the name.
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    totals.cpu_seconds += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Totals sample(pid_t root) {
    const auto parent_of = parents();
    std::set<pid_t> tree{root};
    // Parents have lower ids only until ids wrap; repeat until nothing is added.
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& [pid, parent] : parent_of) {
            if (tree.count(parent) && tree.insert(pid).second) grown = true;
        }
    }
    Totals totals;
    for (const pid_t pid : tree) add_process(pid, totals);
    return totals;
}

// The "some" total of a pressure file, in seconds; 0 where the kernel keeps none.
double stalled_seconds(const char* path) {
    std::ifstream file(path);
    std::string word;
    while (file >> word)
        if (word.rfind("total=", 0) == 0) return std::atof(word.c_str() + 6) / 1e6;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<pid_t> also;
    if (argc > 2 && std::string(argv[1]) == "--also") {
        std::istringstream pids(argv[2]);
        for (std::string pid; std::getline(pids, pid, ',');)
            if (std::atoi(pid.c_str()) > 0) also.push_back(std::atoi(pid.c_str()));
        argc -= 2;
        argv += 2;
    }
    bool pressure = false;
    if (argc > 1 && std::string(argv[1]) == "--pressure") {
        pressure = true;
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: proc_timeline [--also PID,PID...] [--pressure] FILE INTERVAL_MS COMMAND [ARG...]\n");
        return 127;
    }
    // The processor seconds of the --also processes so far; empty without them.
    // The --also and --pressure columns, each with its blank in front.
    auto also_column = [&] {
        char text[96] = "";
        int at = 0;
        if (!also.empty()) {
            Totals totals;
            for (const pid_t pid : also) add_process(pid, totals);
            at = std::snprintf(text, sizeof text, " %.2f", totals.cpu_seconds);
        }
        if (pressure)
            std::snprintf(text + at, sizeof text - at, " %.3f %.3f", stalled_seconds("/proc/pressure/cpu"),
                          stalled_seconds("/proc/pressure/io"));
        return std::string(text);
    };
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror("proc_timeline: open");
        return 127;
    }
    const auto interval = std::chrono::milliseconds(std::max(1, std::atoi(argv[2])));
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("proc_timeline: fork");
        return 127;
    }
    if (child == 0) {
        std::fclose(out);
        execvp(argv[3], argv + 3);
        std::perror("proc_timeline: exec");
        _exit(127);
    }
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            std::perror("proc_timeline: wait");
            return 127;
        }
        const Totals t = sample(child);
        std::fprintf(out, "%.3f %.1f %.1f %.2f%s\n", seconds(), t.read_bytes / 1048576.0, t.write_bytes / 1048576.0,
                     t.cpu_seconds, also_column().c_str());
        std::fflush(out);
        std::this_thread::sleep_for(interval);
    }
    // Block counts of the resource usage are the same accounting as /proc/PID/io, in
    // 512-byte units.
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec / 1e6;
    std::fprintf(out, "%.3f %.1f %.1f %.2f%s\n", seconds(), usage.ru_inblock / 2048.0, usage.ru_oublock / 2048.0, cpu,
                 also_column().c_str());
    std::fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
