// What the archiver does: pack a file list into a record (in a media server's
// repository or an archive file) with its metadata file, unpack a record into a
// directory, list a metadata file, verify an archive's signature and check the
// records of a task in a repository. Each
// returns the exit code: 0, or 100 when the data work succeeded but a source changed
// under it; failures throw zvfd::Error.
#pragma once

#include "zvfd/cli.h"
#include "zvfd/storage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zvfd {

int run_backup(const Options& options, const TestAid& aid, Output& out);
int run_add(const Options& options, const TestAid& aid, Output& out);
int run_restore(const Options& options, const TestAid& aid, Output& out);
int run_list(const Options& options);
int run_verify(const Options& options);
int run_check(const Options& options, Output& out);

// Runs a program without a shell, its output going where ours goes; returns its exit
// status, or -1 when it could not be started or did not exit normally. The program
// ends with this process, whatever ends it (kill -9 included). It inherits the
// descriptors `inherited` (ProgramInput).
int run_program(const std::vector<std::string>& argv, const std::vector<int>& inherited = {});
// A path that a program cannot take for an option: "./" before a relative path that
// begins with "-".
std::string as_operand(const std::string& path);

// A file that a program run_program starts reads itself (openssl's keys, signatures
// and data): opened and checked here as open_input does, refused when larger than
// `limit`, and named to the program as "/dev/fd/N", so that it reads the very file
// checked and nothing put in its place since can stall it.
// The largest key (or passphrase) and signature files handed to openssl: a PEM key
// of a few KiB, a signature of a few hundred bytes.
constexpr std::uint64_t kMaxOpensslKeySize = 1u << 20;
constexpr std::uint64_t kMaxSignatureSize = 64u << 10;
struct ProgramInput {
    Fd fd;
    std::string name;  // for the program's command line
};
ProgramInput program_input(const std::string& path, const std::string& what, std::uint64_t limit = UINT64_MAX);

// The location of media server `name` (repository_location); a name that the
// configuration file does not list gets an Info line naming the directory it stands for.
std::string media_server_location(const std::string& name, Output& out);

// The store of the media server "-M" that a server-mode run writes into, with the
// task of "-T" and the record named by `name_option` ("-N" or "-U"), both checked.
std::unique_ptr<Storage> open_server_target(const Options& options, const char* name_option, std::string& task,
                                            std::string& name, Output& out);

// The task, archive and record names of an archive file.
constexpr char kArchiveTask[] = "archive";
constexpr char kArchiveRecord[] = "record";

}  // namespace zvfd
