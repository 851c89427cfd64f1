/*
 * Writes what a backup or an addition leaves beside its record and puts it in place.
 * finish_outputs stores the record inside the archive file first when there is one, then has
 * openssl sign the archive's part file or, without an archive, the metadata file's part file, into
 * a signature part file. It checks the metadata and signature paths once more, stores the record
 * in the repository when there is no archive, and only then renames each part file to its final
 * name, so a failure at any earlier step leaves no output in place.
 */
#include "zvfd/outputs.h"

#include "zvfd/ops.h"
#include "zvfd/part_files.h"
#include "zvfd/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <memory>

namespace zvfd {

namespace {

// The passphrase goes to openssl only when "--passin" is given and access() finds it readable;
// otherwise openssl runs without "-passin". The key and passphrase descriptors stay open in `key`
// and `passphrase` until run_program returns, so the "/dev/fd/N" names on the command line stay
// valid.
void sign_file(const Options& options, const std::string& file, const std::string& signature) {
    const ProgramInput key = program_input(options.value("--sign"), "signing key (--sign)", kMaxOpensslKeySize);
    std::vector<std::string> cmd = {"openssl", "dgst", "-sha256", "-sign", key.name};
    std::vector<int> inherited = {key.fd.get()};
    ProgramInput passphrase;
    if (options.has("--passin") && ::access(options.value("--passin").c_str(), R_OK) == 0) {
        passphrase = program_input(options.value("--passin"), "passphrase file (--passin)", kMaxOpensslKeySize);
        cmd.push_back("-passin");
        cmd.push_back("file:" + passphrase.name);
        inherited.push_back(passphrase.fd.get());
    }
    cmd.insert(cmd.end(), {"-out", as_operand(signature), as_operand(file)});
    if (run_program(cmd, inherited) != 0) throw Error("signing " + file + " failed");
}

}  // namespace

// gmtime gives UTC, matching the trailing "Z"; the 20 characters and the terminating NUL fit in
// the 32-byte buffer.
std::string now_text() {
    char buf[32];
    std::time_t t = std::time(nullptr);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

void check_signing(const Options& options) {
    if (options.has("-g") && options.value("--sign").empty())
        throw Error("a signature (-g) needs the signing key (--sign)");
}

void check_outputs(const Options& options, const std::string& meta_path) {
    if (!meta_path.empty()) refuse_foreign_output(meta_path, "metadata file (-m)");
    if (options.has("-g")) refuse_foreign_output(options.value("-g"), "signature file (-g)");
}

void finish_outputs(const Options& options, Output& out, ArchiveFile* archive, PartFile* archive_part,
                    const std::string& archive_path, const std::string& meta_path,
                    std::unique_ptr<PartFile> meta_part, const std::function<void()>& put_record) {
    if (archive) {
        put_record();
        archive->finish();
    }
    std::unique_ptr<PartFile> sign_part;
    if (options.has("-g")) {
        // A part file left by an earlier run is removed first, so the new one is created fresh
        // with mode 0600.
        sign_part = std::make_unique<PartFile>(options.value("-g") + ".part");
        ::unlink(sign_part->path().c_str());
        create_part_file(AT_FDCWD, sign_part->path(), sign_part->path(), O_WRONLY, 0600);
        // Our buffered lines are flushed before openssl, which shares our output, writes anything.
        out.flush();
        // Without an archive part, meta_part is dereferenced here, so "-g" without an archive
        // needs "-m".
        sign_file(options, archive_part ? archive_part->path() : meta_part->path(), sign_part->path());
    }
    // Once more before the record is stored: a node put there while the run worked
    // fails it before it leaves a record without its metadata file.
    check_outputs(options, meta_path);
    // In server mode the record is stored only after the metadata file and signature are complete
    // under their temporary names.
    if (!archive) put_record();
    // The renames come last, so every output takes its final name only after the record is stored.
    if (archive_part) archive_part->commit_to(archive_path);
    if (meta_part) meta_part->commit_to(meta_path);
    if (sign_part) sign_part->commit_to(options.value("-g"));
}

// Each shrunk path gets its own "defect" line on stderr; `out` is flushed first so its pending
// lines come before the message.
int report_shrunk(Output& out, const std::vector<std::string>& shrunk) {
    for (const std::string& path : shrunk) {
        out.flush();
        std::cerr << "zvfd: defect: " << printable(path) << " shrank while being packed" << std::endl;
    }
    return shrunk.empty() ? 0 : 100;
}

}  // namespace zvfd
