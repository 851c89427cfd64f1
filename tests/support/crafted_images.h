// Disk images whose headers say more than their definition does, for the tests that
// a format is never guessed from an image's content: what a guest can write onto its
// raw disk, and a qcow2 image that names its backing file without the format.
//
//   zv_test::write_raw_disk_naming(dir / "disk.raw", dir / "host-secret");
//   // a domain that declares disk.raw raw must never reach host-secret through it
#pragma once

#include "support/libvirt_env.h"

#include <boost/filesystem/path.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace zv_test {

namespace crafted_detail {
inline void run_or_throw(const std::vector<std::string>& argv) {
    const CommandResult result = run_program(argv);
    if (!result.ok()) throw std::runtime_error(result.describe());
}
}  // namespace crafted_detail

// The bytes a guest may write onto its raw disk: a qcow2 header whose backing file is
// `named` (a file of the host), declared raw. Throws when qemu-img fails.
inline void write_raw_disk_naming(const boost::filesystem::path& image, const boost::filesystem::path& named) {
    crafted_detail::run_or_throw({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                                  named.string(), image.string(), "4M"});
}

// A qcow2 image of 4 MiB over `base` (which need not exist) whose header names it
// without its format, as images of tools older than the backing format's extension
// do: that extension is made one qemu does not know. Throws when a program fails.
inline void write_qcow2_without_backing_format(const boost::filesystem::path& image,
                                               const boost::filesystem::path& base) {
    crafted_detail::run_or_throw({"/usr/bin/qemu-img", "create", "-q", "-u", "-f", "qcow2", "-F", "qcow2", "-b",
                                  base.string(), image.string(), "4M"});
    crafted_detail::run_or_throw(
        {"perl", "-pi", "-e", "s/\\xE2\\x79\\x2A\\xCA/\\x12\\x34\\x56\\x78/", image.string()});
}

}  // namespace zv_test
