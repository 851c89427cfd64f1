/*
 * Runs the module binary, or a shell script, inside a private mount namespace. There, /opt/zelvor
 * is a scratch tree and chosen paths are covered by fake programs or host files. Sandbox collects
 * the binds, and each start writes a numbered bash launcher that mounts overlays and binds before
 * running the command. spawn forks unshare on that launcher, with stdin, stdout and stderr as
 * numbered files under the root. Background owns the child: it can signal or poll it, and wait
 * gathers the status, peak memory and both outputs into a RunResult, whose helpers split log lines
 * from protocol lines.
 */
#include "support/module_sandbox.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace zv_test {

namespace {

// A missing file yields an empty string, which running() treats as not running.
std::string read_file(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates parent directories and truncates. The mode is set after writing, so fake scripts come
// out executable.
void write_file(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << text;
    if (executable) fs::permissions(path, fs::perms(0755));
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string sh_quote(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Collects a finished child's status the way a shell reports it.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// `peak_kib`: the largest resident set among the child and the descendants it waited for.
int wait_with_deadline(pid_t pid, int timeout_seconds, long& peak_kib) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    for (;;) {
        struct rusage usage {};
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        peak_kib = usage.ru_maxrss;
        if (done == pid) return decode_status(status);
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;  // timed out
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// Drops everything from ESC [ up to and including the next 'm', so ESC[31mERR ESC[0m becomes "ERR
// ". An ESC [ with no later m is kept.
std::string strip_colours(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t end = text.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

// Log lines are the non-empty lines starting with '[', with colours stripped; protocol_lines takes
// all the rest raw, empty lines included, so the two split out completely.
std::vector<std::string> RunResult::log_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : split_lines(out))
        if (!line.empty() && line[0] == '[') lines.push_back(strip_colours(line));
    return lines;
}

std::vector<std::string> RunResult::protocol_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : split_lines(out))
        if (line.empty() || line[0] != '[') lines.push_back(line);
    return lines;
}

bool RunResult::has_log(const std::string& fragment) const { return count_log(fragment) > 0; }

// Counts lines, not occurrences: a fragment found twice on one line counts once.
int RunResult::count_log(const std::string& fragment) const {
    int count = 0;
    for (const auto& line : log_lines())
        if (line.find(fragment) != std::string::npos) ++count;
    return count;
}

// Requires root, and an actual unshare with private propagation must also succeed.
bool can_use_namespaces() {
    if (geteuid() != 0) return false;
    return system("unshare --mount --propagation private true >/dev/null 2>&1") == 0;
}

std::string describe(const RunResult& result) {
    return "status " + std::to_string(result.status) + "\nstdout:\n" + strip_colours(result.out) +
           "\nstderr:\n" + result.err;
}

// Parses /proc/PID/stat after the last ')', since the command name in parentheses may hold spaces;
// the next fields are state, parent pid and process group. It returns "pid (name)" for each
// non-zombie in the group. A process that vanishes meanwhile reads as empty and is skipped.
std::vector<std::string> live_processes_in_group(pid_t group) {
    std::vector<std::string> found;
    for (fs::directory_iterator it("/proc"), end; it != end; ++it) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(it->path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0, process_group = 0;
        fields >> state >> parent >> process_group;
        if (process_group == group && state != "Z") found.push_back(stat.substr(0, close + 1));
    }
    return found;
}

std::string module_binary() { return ZV_MODULE_BINARY; }
std::string zvfd_binary(ZvfdBuild build) {
    return std::string(ZV_BINARY_DIR) + (build == ZvfdBuild::WithTestAids ? "/zvfd-test-aids" : "/zvfd");
}

// mkdtemp creates the root 0700; it is widened to 0755, and the skeleton that becomes /opt/zelvor
// is laid out under opt().
Sandbox::Sandbox() {
    char pattern[] = "/tmp/zvtest-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot create a sandbox directory");
    root_ = pattern;
    fs::permissions(root_, fs::perms(0755));
    for (const char* dir : {"bin", "etc", "log", "var/tasks", "var/zelvor-modules", "keys", "scripts"})
        fs::create_directories(opt() / dir);
}

Sandbox::~Sandbox() {
    boost::system::error_code ec;
    fs::remove_all(root_, ec);
}

// Each fake gets its own directory, numbered by the current bind count, so two fakes with the same
// file name do not overwrite each other. The bind takes effect in launchers written afterwards.
void Sandbox::fake_program(const std::string& target, const std::string& script) {
    const fs::path host = root_ / "fakes" / std::to_string(binds_.size()) / fs::path(target).filename();
    write_file(host, script, true);
    bind(target, host.string());
}

void Sandbox::bind(const std::string& target, const std::string& host_path) {
    binds_.emplace_back(target, host_path);
}

// Replaces any earlier copy, so a test may switch builds between runs.
void Sandbox::install_zvfd(ZvfdBuild build) {
    fs::copy_file(zvfd_binary(build), opt() / "bin" / "zvfd",
                  fs::copy_options::overwrite_existing);
    fs::permissions(opt() / "bin" / "zvfd", fs::perms(0755));
}

// The launcher runs inside the new namespace: it lays the scratch /opt/zelvor and the
// fakes over the host's paths, then execs the command. A target that does not exist
// on the host (there is no /sbin/lsmod here) appears through a read-only overlay of
// its directory, which leaves the directory's other files visible.
fs::path Sandbox::write_launcher(const std::string& command_tail, const RunOptions& options) const {
    std::ostringstream script;
    script << "#!/bin/bash\nset -e\n";
    script << "mount --make-rprivate / 2>/dev/null || true\n";
    // Layers are kept per run number, so launchers of different runs never share placeholders.
    const fs::path layers = root_ / "layers" / std::to_string(runs_);
    std::vector<std::pair<std::string, std::string>> mounts = binds_;
    // The scratch /opt/zelvor goes first, so binds under /opt/zelvor land on top of it and are not
    // hidden by it.
    mounts.insert(mounts.begin(), {"/opt/zelvor", opt().string()});
    std::map<std::string, fs::path> overlay_dirs;  // host directory -> layer holding new entries
    for (const auto& [target, host] : mounts) {
        boost::system::error_code ec;
        // Parents are resolved through symlinks so that mounts hit the real directory; a parent
        // that does not exist makes the run throw.
        fs::path parent = fs::canonical(fs::path(target).parent_path(), ec);
        if (ec) throw std::runtime_error("no directory for fake " + target);
        const fs::path resolved = parent / fs::path(target).filename();
        // A missing target gets a placeholder, a directory if the host path is one and an empty
        // file otherwise, inside a layer shared by all missing targets of the same directory. That
        // way each directory needs only one overlay.
        if (!fs::exists(resolved)) {
            auto& layer = overlay_dirs[parent.string()];
            // Layers are numbered by map size at first use: the first new directory gets layer 1,
            // the next layer 2.
            if (layer.empty()) layer = layers / std::to_string(overlay_dirs.size());
            const fs::path placeholder = layer / fs::path(target).filename();
            fs::create_directories(layer);
            if (fs::is_directory(host))
                fs::create_directories(placeholder);
            else
                write_file(placeholder, "");
        }
    }
    // Overlays are mounted before binds, so each placeholder exists when a bind is made onto it.
    // The layer is listed above the real directory, and with no upper directory the overlay is
    // read-only.
    for (const auto& [dir, layer] : overlay_dirs)
        script << "mount -t overlay zvtest -o lowerdir=" << sh_quote(layer.string() + ":" + dir)
               << " " << sh_quote(dir) << "\n";
    for (const auto& [target, host] : mounts) {
        fs::path resolved = fs::canonical(fs::path(target).parent_path()) / fs::path(target).filename();
        script << "mount --bind " << sh_quote(host) << " " << sh_quote(resolved.string()) << "\n";
    }
    // set -e stops the launcher only on a failed mount; after this point, the command's own
    // failures do not stop bash.
    script << "set +e\n";
    // Values are quoted, but names are written as given.
    for (const auto& [name, value] : options.env) script << "export " << name << "=" << sh_quote(value) << "\n";
    script << command_tail << "\n";
    const fs::path launcher = root_ / ("launch-" + std::to_string(runs_) + ".sh");
    write_file(launcher, script.str(), true);
    return launcher;
}

pid_t Sandbox::spawn(const fs::path& launcher, const std::vector<std::string>& args,
                     const RunOptions& options, fs::path& out, fs::path& err) const {
    // write_launcher has already read runs_ before this increment, so launch-N.sh, layers/N, in-N,
    // out-N and err-N all share the same N.
    const int n = runs_++;
    out = root_ / ("out-" + std::to_string(n));
    err = root_ / ("err-" + std::to_string(n));
    const fs::path in = root_ / ("in-" + std::to_string(n));
    // Input goes through a file, so the child reads options.input and then end of file.
    write_file(in, options.input);

    std::vector<std::string> argv_strings = {"unshare", "--mount", "--propagation", "private",
                                             "/bin/bash", launcher.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int fd_in = open(in.c_str(), O_RDONLY);
        int fd_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd_in, 0);
        dup2(fd_out, 1);
        dup2(fd_err, 2);
        // The child leads its own process group, so live_processes_in_group(pid) can find what it
        // leaves behind.
        setpgid(0, 0);
        std::vector<char*> argv;
        for (auto& s : argv_strings) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        // unshare gives the launcher a new mount namespace with private propagation, so its mounts
        // never reach the host and vanish with it.
        execvp("unshare", argv.data());
        _exit(127);
    }
    return pid;
}

namespace {
// exec replaces bash, so the pid that spawn returns ends up being the module itself, and signals
// from Background reach it. exec -a sets its argv[0] when one is given.
std::string exec_tail(const std::string& argv0) {
    const std::string bin = sh_quote(module_binary());
    if (argv0.empty()) return "exec " + bin + " \"$@\"";
    return "exec -a " + sh_quote(argv0) + " " + bin + " \"$@\"";
}
}  // namespace

// Blocks until the run ends or its timeout kills it.
RunResult Sandbox::run(const std::vector<std::string>& args, const RunOptions& options) const {
    return start(args, options).wait();
}

RunResult Sandbox::shell(const std::string& script, const RunOptions& options) const {
    return start_shell(script, options).wait();
}

Sandbox::Background Sandbox::start_shell(const std::string& script, const RunOptions& options) const {
    fs::path out, err;
    const fs::path launcher = write_launcher(script, options);
    pid_t pid = spawn(launcher, {}, options, out, err);
    return Background(pid, out, err, options.timeout_seconds);
}

Sandbox::Background Sandbox::start(const std::vector<std::string>& args,
                                   const RunOptions& options) const {
    fs::path out, err;
    const fs::path launcher = write_launcher(exec_tail(options.argv0), options);
    pid_t pid = spawn(launcher, args, options, out, err);
    return Background(pid, out, err, options.timeout_seconds);
}

Sandbox::Background::Background(pid_t pid, fs::path out, fs::path err, int timeout_seconds)
    : pid_(pid), out_(std::move(out)), err_(std::move(err)), timeout_seconds_(timeout_seconds) {}

// The source is marked as waited, so only the new object kills and reaps the child.
Sandbox::Background::Background(Background&& other) noexcept
    : pid_(other.pid_), out_(other.out_), err_(other.err_),
      timeout_seconds_(other.timeout_seconds_), waited_(other.waited_) {
    other.waited_ = true;
}

// A Background dropped without wait() kills its process with SIGKILL and reaps it, so the test
// does not return with the run still going.
Sandbox::Background::~Background() {
    if (!waited_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

void Sandbox::Background::signal(int signo) const { kill(pid_, signo); }

// Reads the state letter after the last ')' in /proc/PID/stat. Z, X or a missing entry all count
// as not running, so a child that has ended but is not yet reaped reads as stopped.
bool Sandbox::Background::running() const {
    if (waited_) return false;
    const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Returns stdout as written so far, while the run goes on.
std::string Sandbox::Background::current_output() const { return read_file(out_); }

// status is -2 when the deadline killed the run; waited_ is set even then, so the destructor does
// not kill it again.
RunResult Sandbox::Background::wait() {
    RunResult result;
    result.status = wait_with_deadline(pid_, timeout_seconds_, result.peak_kib);
    waited_ = true;
    result.out = read_file(out_);
    result.err = read_file(err_);
    return result;
}

}  // namespace zv_test
