// Listing a metadata file, checking a signature, and running openssl for both.
#include "zvfd/io.h"
#include "zvfd/ops.h"
#include "zvfd/part_files.h"
#include "zvfd/record.h"
#include "zvfd/record_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace zvfd {

// For example "-x" becomes "./-x"; "/a" and "a-b" are returned unchanged.
std::string as_operand(const std::string& path) {
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

// The file is opened and checked by open_input, then its st_size is compared with `limit` before
// any program sees it. The caller keeps the returned Fd open for as long as the program runs,
// because the name may point at that descriptor.
ProgramInput program_input(const std::string& path, const std::string& what, std::uint64_t limit) {
    ProgramInput input;
    struct stat st {};
    input.fd = open_input(path, what, st);
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        throw Error(what + " " + path + " holds " + std::to_string(st.st_size) + " bytes, more than the " +
                    std::to_string(limit) + " such a file can hold");
    struct stat fds {};
    // Without /dev/fd the program gets the path itself and opens whatever is there at that moment.
    input.name = ::stat("/dev/fd", &fds) == 0 ? "/dev/fd/" + std::to_string(input.fd.get()) : as_operand(path);
    return input;
}

int run_program(const std::vector<std::string>& argv, const std::vector<int>& inherited) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Flushed before fork, so the child does not copy and print the same buffered output a second
    // time.
    std::cout.flush();
    // The pid is taken before fork: if the archiver has already died before prctl takes effect,
    // getppid in the child no longer matches it, and the child exits at once.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Ends with the archiver: a kill -9 of it must not leave the program running.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        // Clears close-on-exec, so these descriptors stay open across execvp.
        for (const int fd : inherited) ::fcntl(fd, F_SETFD, 0);
        unblock_termination();
        ::execvp(args[0], args.data());
        // execvp returns only when it failed; the child reports this and exits with status 127.
        std::perror(args[0]);
        ::_exit(127);
    }
    int status = 0;
    // Waits again when a signal interrupts the wait; any other wait error returns -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_list(const Options& options) {
    // The files are in the record's head: its blocks are not read.
    const std::unique_ptr<RecordReader> reader = open_meta_record(options.value("-l"));
    const Record& record = reader->head();
    // Verbose unless "-v" is absent, empty or "0"; for example "-v 1" prints "4096 a.txt" instead
    // of "a.txt".
    const bool verbose = !options.value("-v").empty() && options.value("-v") != "0";
    for (const auto& f : record.files) {
        if (verbose)
            std::cout << f.size << ' ' << printable(f.name) << '\n';
        else
            std::cout << printable(f.name) << '\n';
    }
    std::cout.flush();
    // A failing write to stdout shows up only in the stream state after the flush.
    if (!std::cout) throw Error("cannot write the listing");
    return 0;
}

int run_verify(const Options& options) {
    // All three options are checked before any file is opened.
    for (const char* needed : {"-n", "-g", "--public-key"})
        if (options.value(needed).empty()) throw Error(std::string("verification needs ") + needed);
    const ProgramInput key =
        program_input(options.value("--public-key"), "public key (--public-key)", kMaxOpensslKeySize);
    const ProgramInput signature = program_input(options.value("-g"), "signature file (-g)", kMaxSignatureSize);
    // The archive has no size limit: openssl reads it whole to hash it.
    const ProgramInput archive = program_input(options.value("-n"), "archive (-n)");
    const int status = run_program({"openssl", "dgst", "-sha256", "-verify", key.name, "-signature", signature.name,
                                    archive.name},
                                   {key.fd.get(), signature.fd.get(), archive.fd.get()});
    // Any status other than 0 fails verification, including -1 when openssl could not start.
    if (status != 0) throw Error("signature of " + options.value("-n") + " does not verify");
    return 0;
}

}  // namespace zvfd
