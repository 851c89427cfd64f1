// Restore deployment: puts a restored domain in place after the archiver has
// unpacked a record. The saved XML gets a domain name and image paths no one uses
// and loses its uuid; the restored images are copied (sparse) to those paths and
// the domain is defined. Whenever the domain is not defined, the restored files
// stay in the restore directory and the log says where.
#include "kvm/zv_module_kvm.h"
#include "kvm/kvm_domain_identity.h"
#include "kvm/kvm_virsh.h"
#include "kvm/kvm_xml.h"

#include "common/config_file.h"
#include "common/zv_logger.h"
#include "common/zv_utils_common.h"
#include "common/zv_waits.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace fs = boost::filesystem;
using kvm_xml::named;
using kvm_xml::property;

namespace {

const char* const analyse_signature =
    "bool ZvModuleKvm::analyse_targer_list(std::__cxx11::string, "
    "std::vector<std::pair<std::__cxx11::basic_string<char>, "
    "std::__cxx11::basic_string<char> > >&, std::__cxx11::string&)";
const char* const deployment_signature = "virtual bool ZvModuleKvm::deployment(const bool&)";

const char* const archive_location = "------------>> You can find restored archive here: ";

// However many domains or images a host holds, a search this long means
// something else is wrong (a name probe that always answers "used", a directory
// full of leftovers); the user is told instead of waiting forever.
const unsigned max_free_name_tries = 1000;

const char* const disk_type_words[] = {"file", "block", "dir", "network", "volume", "nvme"};
const char* const device_type_words[] = {"floppy", "disk", "cdrom", "lun"};

// The enumerators follow their words in order, starting at 1.
template <typename E, std::size_t N>
bool enum_from_word(const char* const (&words)[N], const std::string& word, E& value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (word == words[i]) {
            value = static_cast<E>(i + 1);
            return true;
        }
    }
    return false;
}

std::string in_quotes(const std::string& text) { return zelvor::as_quoted(text, '"', '\\'); }


std::string element_text(xmlDocPtr doc, xmlNodePtr node) {
    xmlChar* value = xmlNodeListGetString(doc, node->children, 1);
    if (value == nullptr) return std::string();
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

// xmlNodeSetContent reads its text as XML, so a name holding "&" would be taken
// for an entity reference; added content is stored as it is.
void set_element_text(xmlNodePtr node, const std::string& text) {
    xmlNodeSetContent(node, nullptr);
    xmlNodeAddContent(node, BAD_CAST text.c_str());
}

// A path as the file system reaches it: two spellings of one file compare equal.
std::string path_key(const std::string& path) {
    boost::system::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return (ec ? fs::path(path) : resolved).lexically_normal().string();
}

bool path_taken(const std::string& path, const std::vector<std::string>& taken) {
    // symlink_status: a dangling link still occupies the name.
    if (fs::exists(fs::symlink_status(path))) return true;
    if (taken.empty()) return false;
    const std::string key = path_key(path);
    return std::any_of(taken.begin(), taken.end(),
                       [&](const std::string& other) { return other == path || path_key(other) == key; });
}

[[noreturn]] void throw_copy_error(const std::string& what, const std::string& from,
                                   const std::string& to, int error) {
    throw fs::filesystem_error("copy of a restored image: " + what, fs::path(from), fs::path(to),
                               boost::system::error_code(error, boost::system::system_category()));
}

bool all_zero(const char* data, std::size_t size) {
    return std::all_of(data, data + size, [](char c) { return c == 0; });
}

// What qemu-img reads from an image opened as `format`; empty where it cannot open it.
boost::json::object restored_image_info(const std::string& archived, const std::string& format,
                                        std::string& command, std::string& output) {
    command = "/usr/bin/qemu-img info --force-share -f " + zv_utils_common::shell_quote(format) + " " +
              zv_utils_common::shell_quote(archived) + " --output=json";
    if (zv_utils_common::execute_command(command, output) != 0) return {};
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(output, ec);
    if (ec || !parsed.is_object()) return {};
    return std::move(parsed.as_object());
}

std::string info_text(const boost::json::object& info, const char* key) {
    const boost::json::value* value = info.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace

bool ZvModuleKvm::analyse_targer_list(std::string directory,
                                      std::vector<std::pair<std::string, std::string>>& targets,
                                      std::string& uuid) {
    const std::string path = directory + "/" + "target_list";
    std::ifstream file(path);
    if (!file.is_open()) {
        ZvLogStream(ZvLogLvl::Error) << analyse_signature << ": can't open " << path << std::endl;
        return false;
    }
    const char* const blanks = " \t\r";
    for (std::string line; std::getline(file, line);) {
        const std::size_t start = line.find_first_not_of(blanks);
        if (start == std::string::npos || line[start] == '#') continue;
        // The value is the rest of the line with its inner blanks as they stand: a
        // domain name or an image path may hold runs of them, and collapsing one
        // would name another domain or file.
        const std::size_t key_end = std::min(line.find_first_of(blanks, start), line.size());
        const std::string key = line.substr(start, key_end - start);
        std::string value;
        if (const std::size_t at = line.find_first_not_of(blanks, key_end); at != std::string::npos)
            value = line.substr(at, line.find_last_not_of(blanks) + 1 - at);
        if (key == "UUID")
            uuid = value;
        else
            targets.emplace_back(key, value);
    }
    return true;
}

bool ZvModuleKvm::find_free_domain_name(const std::string& wanted, std::string& name) {
    for (unsigned tries = 0; tries < max_free_name_tries; ++tries) {
        std::string candidate = wanted;
        if (domain_name_counter != 0) {
            candidate = wanted + "-" + std::to_string(domain_name_counter - 1);
            ZvLogStream(ZvLogLvl::Info) << "Try new name: " << candidate << std::endl;
        }
        ++domain_name_counter;
        std::string output;
        const std::string command = virsh_command("domblklist " + zv_utils_common::shell_quote(candidate));
        if (zv_utils_common::execute_command(command, output) != 0) {
            name = candidate;
            return true;
        }
        ZvLogStream(ZvLogLvl::Info) << "Domain name " << candidate << " is used" << std::endl;
    }
    ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": no free domain name found for "
                                 << wanted << " after " << max_free_name_tries
                                 << " tries; remove or rename domains of that name and restore again"
                                 << std::endl;
    return false;
}

bool ZvModuleKvm::find_free_image_path(const std::string& source,
                                       const std::vector<std::string>& taken, std::string& path) {
    if (!path_taken(source, taken)) {
        path = source;
        return true;
    }
    if (fs::exists(fs::symlink_status(source)))
        ZvLogStream(ZvLogLvl::Info) << "File exists: " << source << std::endl;
    const std::string suffix = ".qcow2";
    const bool qcow2 = boost::algorithm::ends_with(source, suffix);
    const std::string stem = qcow2 ? source.substr(0, source.size() - suffix.size()) : source;
    for (unsigned n = 0; n < max_free_name_tries; ++n) {
        const std::string candidate = stem + "-" + std::to_string(n) + (qcow2 ? suffix : "");
        ZvLogStream(ZvLogLvl::Info) << "Try new filename: " << candidate << std::endl;
        if (!path_taken(candidate, taken)) {
            path = candidate;
            return true;
        }
    }
    ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": no free file name found for "
                                 << source << " after " << max_free_name_tries
                                 << " tries; remove old copies beside it and restore again"
                                 << std::endl;
    return false;
}

bool ZvModuleKvm::choose_image_path(const std::string& name, const std::string& original, bool disk,
                                    std::vector<std::string>& chosen, std::string& path) {
    const std::string* recorded = nullptr;
    if (standby) {
        const auto found = standby->standby_images.find(name);
        if (found != standby->standby_images.end()) recorded = &found->second;
    }
    if (recorded != nullptr) {
        // The standby keeps its images; one that is no longer its disk is no longer ours
        // to replace.
        const auto now = standby->disk_files.find(name);
        if (disk && (now == standby->disk_files.end() || now->second != *recorded)) {
            ZvLogStream(ZvLogLvl::Error)
                << deployment_signature << ": the standby domain " << standby->name << " ("
                << standby->uuid << ") has "
                << (now == standby->disk_files.end() ? "no disk " + name : "the disk " + name + " on " + now->second)
                << ", not the image " << *recorded << " that replicas applied to "
                << options_.tmp_operation_directory
                << " keep up to date; nothing of the standby was changed. Give it that disk again, or "
                   "undefine it, and apply the replica again"
                << std::endl;
            return false;
        }
        path = *recorded;
    } else if (!find_free_image_path(original, chosen, path)) {
        return false;
    }
    placed_images[name] = path;
    return true;
}

bool ZvModuleKvm::rewrite_identity(xmlNodePtr root, bool beside_original, std::vector<std::string>& chosen) {
    // A file that the serial port and its console both write keeps one new path.
    std::map<std::string, std::string> moved;
    for (const auto& slot : kvm_identity::slots(root)) {
        const std::string was = kvm_identity::value(slot);
        if (standby) {
            const auto own = standby->identity.find(slot.key);
            if (own != standby->identity.end()) {
                kvm_identity::set_value(slot, own->second);
                continue;
            }
        } else if (!beside_original) {
            continue;
        }
        if (slot.mac) {
            ZvLogStream(ZvLogLvl::Info) << "MAC address " << was << " of " << slot.key
                                        << " is not kept: libvirt gives the restored domain one of its own"
                                        << std::endl;
            xmlUnlinkNode(slot.node);
            xmlFreeNode(slot.node);
            continue;
        }
        std::string& path = moved[was];
        if (path.empty()) {
            if (!find_free_image_path(was, chosen, path)) return false;
            chosen.push_back(path);
        }
        ZvLogStream(ZvLogLvl::Info) << "File of " << slot.key << " for the restored domain: " << path << std::endl;
        kvm_identity::set_value(slot, path);
    }
    return true;
}

bool ZvModuleKvm::make_image_directories(const std::vector<restored_image>& images,
                                         std::vector<std::string>& made) {
    for (const auto& image : images) {
        const fs::path directory = fs::path(image.destination).parent_path();
        boost::system::error_code ec;
        if (directory.empty() || fs::is_directory(directory, ec)) continue;
        // The levels that are missing, the top one first, under one that exists.
        std::vector<fs::path> missing;
        fs::path level = directory;
        for (; !level.empty() && !fs::exists(fs::symlink_status(level, ec)); level = level.parent_path())
            missing.insert(missing.begin(), level);
        auto refuse = [&](const fs::path& where, const std::string& why) {
            ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": can't create the directory "
                                         << in_quotes(where.string()) << " for the restored image "
                                         << in_quotes(image.destination) << ": " << why << std::endl;
            return false;
        };
        if (!directory.is_absolute()) return refuse(directory, "the image's path is not absolute");
        if (!fs::is_directory(level, ec)) return refuse(level, "it exists and is not a directory");
        for (const auto& part : missing) {
            // Only root may list or change it; the hypervisor, which runs as another
            // user, reaches the images by their paths (as in libvirt's own image directory).
            if (::mkdir(part.c_str(), 0711) != 0) {
                const int error = errno;
                if (error == EEXIST && fs::is_directory(part, ec)) continue;
                return refuse(part, std::strerror(error));
            }
            made.push_back(part.string());
            if (::chmod(part.c_str(), 0711) != 0) return refuse(part, std::strerror(errno));
            ZvLogStream(ZvLogLvl::Info) << "Created the directory " << part.string() << " for the restored image "
                                        << image.destination << std::endl;
        }
    }
    return true;
}

void ZvModuleKvm::keep_restored_files(ZvLogLvl::Level level) {
    // From the moment the user is told to find the restored files here, the
    // restore's clean-up (and a later termination signal) must leave them.
    remove_tmp_operation_directory = false;
    if (restored_files_kept) return;
    restored_files_kept = true;
    ZvLogStream(level) << archive_location << options_.tmp_operation_directory << std::endl;
}

void ZvModuleKvm::copy_sparse_file(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_copy_error("open", from, to, errno);
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        const int error = errno;
        ::close(in);
        throw_copy_error("stat", from, to, error);
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        throw_copy_error("create", from, to, error);
    }
    auto fail = [&](const char* what, int error) {
        ::close(in);
        ::close(out);
        ::unlink(to.c_str());
        throw_copy_error(what, from, to, error);
    };

    // Only the data extents are read, and within them a block of zeros is left
    // as a hole: the copy holds the same bytes and no more allocated blocks.
    const off_t size = info.st_size;
    const std::size_t block = 4096;
    std::vector<char> buffer(1 << 20);
    off_t data = 0;
    while (data < size) {
        off_t hole = size;
        const off_t next = ::lseek(in, data, SEEK_DATA);
        if (next >= 0) {
            data = next;
            hole = ::lseek(in, data, SEEK_HOLE);
            if (hole < 0) fail("seek", errno);
        } else if (errno == ENXIO) {
            break;  // only a hole is left
        } else if (errno != EINVAL) {
            fail("seek", errno);
        }  // EINVAL: a file system without extent queries; all of it is read
        while (data < hole) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<off_t>(hole - data, static_cast<off_t>(buffer.size())));
            // A termination does not wait for the copy of a large image to end.
            if (ZvModuleSignalHandler::termination_pending()) fail("stop for a termination", ECANCELED);
            const ssize_t got = ::pread(in, buffer.data(), want, data);
            if (got < 0) {
                if (errno == EINTR) continue;
                fail("read", errno);
            }
            if (got == 0) fail("read", EIO);  // the file shrank under us
            for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
                const std::size_t piece = std::min(block, static_cast<std::size_t>(got) - at);
                if (all_zero(buffer.data() + at, piece)) {
                    at += piece;
                    continue;
                }
                const ssize_t put = ::pwrite(out, buffer.data() + at, piece, data + static_cast<off_t>(at));
                if (put < 0) {
                    if (errno == EINTR) continue;
                    fail("write", errno);
                }
                at += static_cast<std::size_t>(put);
            }
            data += got;
        }
    }
    if (::ftruncate(out, size) != 0) fail("truncate", errno);
    if (::fsync(out) != 0) fail("sync", errno);
    ::close(in);
    if (::close(out) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        throw_copy_error("close", from, to, error);
    }
}

bool ZvModuleKvm::move_restored_image(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        // Another file system, or one that cannot promise not to replace: a copy serves.
        if (error == EXDEV || error == EINVAL || error == ENOSYS || error == EPERM) return false;
        throw_copy_error(error == EEXIST ? "create" : "move", from, to, error);
    }
    // The archiver flushed the image's data; what is left to make lasting is its new name.
    for (const auto& directory : {fs::path(to).parent_path(), fs::path(from).parent_path()}) {
        const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    return true;
}

std::string ZvModuleKvm::archived_image(const std::string& directory, const std::string& name,
                                        const std::string& original) const {
    const fs::path path(original);
    const bool inside = path.is_absolute() &&
                        std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
    if (deploying_replica && inside) {
        const std::string replica = directory + original;
        boost::system::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(replica, ec))) return replica;
    }
    return directory + "/" + name;
}

bool ZvModuleKvm::restore_backing_chain(const std::string& directory, const std::string& target,
                                        const std::vector<std::pair<std::string, std::string>>& targets,
                                        std::vector<std::string>& chosen,
                                        std::vector<restored_image>& images) {
    auto original_of = [&](const std::string& key) -> const std::string* {
        for (const auto& pair : targets)
            if (pair.first == key) return &pair.second;
        return nullptr;
    };
    // The first name a path was listed under is the one the archive holds it by.
    auto archived_name = [&](const std::string& path) {
        for (const auto& pair : targets)
            if (pair.second == path) return pair.first;
        return std::string();
    };
    std::size_t above = images.size() - 1;
    for (std::size_t depth = 1;; ++depth) {
        const std::string key = backing_file_key(target, depth);
        const std::string* original = original_of(key);
        if (original == nullptr) {
            // The record lists nothing under this image, so nothing rebases it: a backing
            // file its own header names (a host file, from a store-written image) would
            // be what libvirt opens under the guest's disk. An image qemu cannot open
            // as its format opens nothing for the guest either.
            if (images[above].format == "raw") return true;
            std::string command, output;
            const std::string named = info_text(
                restored_image_info(images[above].archived, images[above].format, command, output),
                "backing-filename");
            if (named.empty()) return true;
            ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": Disk " << target << ": its "
                                         << images[above].format << " image " << images[above].archived
                                         << " names the backing file " << named
                                         << ", which the backup does not list, so the domain is not defined on it"
                                         << std::endl;
            return false;
        }
        // An image gets a backing file only where it declares one, with its format: a
        // raw disk's bytes (a header the guest wrote, say) never name a host file.
        std::string backing_format;
        if (images[above].format != "raw" &&
            !declared_backing_format(images[above].archived, images[above].format, backing_format))
            return false;
        if (backing_format.empty()) {
            ZvLogStream(ZvLogLvl::Warning) << "Disk " << target << ": its " << images[above].format
                                           << " image " << images[above].archived
                                           << " declares no backing file, so the files listed from "
                                           << key << " on are not restored under it" << std::endl;
            return true;
        }
        const std::string name = archived_name(*original);
        const std::string archived = archived_image(directory, name, *original);
        // An image shared with an earlier disk is restored once, and both use it.
        const auto done = std::find_if(images.begin(), images.end(), [&](const restored_image& image) {
            return image.archived == archived;
        });
        if (done != images.end()) {
            images[above].backing = done->destination;
            images[above].backing_format = backing_format;
            return true;
        }
        std::string path;
        if (!choose_image_path(name, *original, false, chosen, path)) return false;
        if (!check_name_in_operation_directory("Backing file name", name) || !fs::is_regular_file(archived)) {
            ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": File doesn't exist in archive: "
                                         << in_quotes(archived) << std::endl;
            return false;
        }
        ZvLogStream(ZvLogLvl::Info) << "Backing file " << *original << " of disk " << target
                                    << " is restored to: " << path << std::endl;
        chosen.push_back(path);
        images[above].backing = path;
        images[above].backing_format = backing_format;
        images.push_back({archived, path, "", backing_format, ""});
        above = images.size() - 1;
    }
}

bool ZvModuleKvm::declared_backing_format(const std::string& archived, const std::string& format,
                                          std::string& backing_format) {
    backing_format.clear();
    std::string command, output;
    const boost::json::object info = restored_image_info(archived, format, command, output);
    if (info.empty()) {
        ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": Can't read the restored " << format
                                     << " image " << archived << std::endl;
        ZvLogStream(ZvLogLvl::Error) << "Command: " << command << std::endl;
        ZvLogStream(ZvLogLvl::Error) << output << std::endl;
        return false;
    }
    auto text = [&](const char* key) { return info_text(info, key); };
    if (text("backing-filename").empty()) return true;
    backing_format = text("backing-filename-format");
    if (backing_format.empty()) {
        ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": the restored image " << archived
                                     << " names its backing file " << text("backing-filename")
                                     << " without its format, which is not guessed from the file's content"
                                     << std::endl;
        return false;
    }
    return true;
}

bool ZvModuleKvm::rebase_restored_image(const restored_image& image) {
    const std::string command = "/usr/bin/qemu-img rebase -u -f " + zv_utils_common::shell_quote(image.format) +
                                " -b " + zv_utils_common::shell_quote(image.backing) + " -F " +
                                zv_utils_common::shell_quote(image.backing_format) + " " +
                                zv_utils_common::shell_quote(image.destination);
    std::string output;
    if (zv_utils_common::execute_command(command, output) != 0) {
        ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": Can't point " << image.destination
                                     << " at its restored backing file " << image.backing << std::endl;
        ZvLogStream(ZvLogLvl::Error) << "Command: " << command << std::endl;
        ZvLogStream(ZvLogLvl::Error) << output << std::endl;
        return false;
    }
    ZvLogStream(ZvLogLvl::Info) << "Backing file of " << image.destination << ": " << image.backing
                                << std::endl;
    return true;
}

bool ZvModuleKvm::rewrite_restored_xml(const std::string& directory, const std::string& xml_path,
                                       const std::vector<std::pair<std::string, std::string>>& targets,
                                       std::vector<restored_image>& images, bool& direct_restore) {
    images.clear();
    direct_restore = false;
    xmlDocPtr parsed = xmlParseFile(xml_path.c_str());
    if (parsed == nullptr) {
        ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": Document not parsed successfully: "
                                     << xml_path << std::endl;
        return false;
    }
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(parsed, xmlFreeDoc);
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) {
        ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": Empty document: " << xml_path
                                     << std::endl;
        return false;
    }
    if (xmlStrcmp(root->name, BAD_CAST "domain") != 0) {
        ZvLogStream(ZvLogLvl::Error) << deployment_signature
                                     << ": Document of the wrong type, root node != domain: "
                                     << xml_path << std::endl;
        ZvLogStream(ZvLogLvl::Error) << reinterpret_cast<const char*>(root->name) << std::endl;
        return false;
    }

    bool file_disk = false;
    bool other_disk = false;
    // The paths the host's domains name are as taken as the files that exist.
    std::vector<std::string> chosen = taken_paths;
    placed_images.clear();
    // A copy that needs a name of its own because the original is defined here gets
    // a machine of its own too (its MAC addresses, NVRAM and logs); under its own
    // name it is the original come back.
    bool beside_original = false;
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (!named(child, "name")) continue;
        std::string wanted = element_text(doc.get(), child);
        if (wanted.empty()) wanted = "zelvor-restored-vm";
        std::string name;
        if (standby) {
            name = standby->name;
            ZvLogStream(ZvLogLvl::Info) << "Update the standby domain " << name << " (" << standby->uuid
                                        << ") that replicas applied to " << directory << " keep up to date"
                                        << std::endl;
        } else {
            ZvLogStream(ZvLogLvl::Info) << "Try to restore VM with the name: " << wanted << std::endl;
            if (!find_free_domain_name(wanted, name)) return false;
            ZvLogStream(ZvLogLvl::Info) << "The name: " << name << " is free. Use it" << std::endl;
            beside_original = name != wanted;
        }
        set_element_text(child, name);
        deployed_name = name;
        break;
    }
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (!named(child, "devices")) continue;
        for (xmlNodePtr disk = child->children; disk != nullptr; disk = disk->next) {
            if (!named(disk, "disk")) continue;
            const std::string type_word = property(disk, "type");
            const std::string device_word = property(disk, "device");
            ZvLogStream(ZvLogLvl::Info) << "Found disk in XML file. Type: " << type_word
                                        << " device: " << device_word << std::endl;
            kvm_disk_type type;
            kvm_device_type device;
            if (!enum_from_word(disk_type_words, type_word, type)) {
                ZvLogStream(ZvLogLvl::Error) << deployment_signature
                                             << ": wrong device type in VM xml file: " << type_word
                                             << std::endl;
                return false;
            }
            if (!enum_from_word(device_type_words, device_word, device)) {
                ZvLogStream(ZvLogLvl::Error) << deployment_signature
                                             << ": wrong device is VM xml file: " << device_word
                                             << std::endl;
                return false;
            }
            switch (device) {
            case kvm_device_type::cdrom:
                ZvLogStream(ZvLogLvl::Warning) << "Skip cdrom" << std::endl;
                continue;
            case kvm_device_type::floppy:
                ZvLogStream(ZvLogLvl::Warning) << "Skip floppy" << std::endl;
                continue;
            case kvm_device_type::lun:
                ZvLogStream(ZvLogLvl::Error) << deployment_signature
                                             << ": Direct restore is not supported for lun" << std::endl;
                other_disk = true;
                continue;
            case kvm_device_type::disk:
                break;
            }
            if (type != kvm_disk_type::file) {
                ZvLogStream(ZvLogLvl::Error) << deployment_signature
                                             << ": Wrond device type defined in xml" << std::endl;
                other_disk = true;
                continue;
            }
            file_disk = true;

            xmlNodePtr source_node = nullptr;
            std::string target, format;
            for (xmlNodePtr item = disk->children; item != nullptr; item = item->next) {
                if (named(item, "source") && source_node == nullptr) source_node = item;
                if (named(item, "target") && target.empty()) target = property(item, "dev");
                if (named(item, "driver") && format.empty()) format = property(item, "type");
            }
            if (format.empty()) format = "raw";  // as libvirt takes a disk that declares none
            const std::string source = source_node ? property(source_node, "file") : std::string();
            if (source.empty()) {
                ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": disk " << target
                                             << " has no source file in the VM xml file" << std::endl;
                return false;
            }
            ZvLogStream(ZvLogLvl::Info) << "Source file was: " << source << std::endl;
            std::string path;
            if (!choose_image_path(target, source, true, chosen, path)) return false;

            // The archive keeps each image under its disk's target, so two images
            // of one file name in different directories stay apart.
            if (!check_name_in_operation_directory("Disk target", target)) return false;
            const auto listed = std::find_if(targets.begin(), targets.end(),
                                             [&](const auto& pair) { return pair.first == target; });
            const std::string archived = listed == targets.end()
                                             ? directory + "/" + target
                                             : archived_image(directory, target, listed->second);
            if (listed == targets.end() || !fs::is_regular_file(archived)) {
                ZvLogStream(ZvLogLvl::Error) << deployment_signature
                                             << ": File doesn't exist in archive: "
                                             << in_quotes(archived) << std::endl;
                return false;
            }
            if (archived != directory + "/" + target)
                ZvLogStream(ZvLogLvl::Info) << "Disk " << target << " is deployed from the replica's image: "
                                            << archived << std::endl;
            xmlSetProp(source_node, BAD_CAST "file", BAD_CAST path.c_str());
            chosen.push_back(path);
            images.push_back({archived, path, "", format, ""});
            if (!restore_backing_chain(directory, target, targets, chosen, images)) return false;
            // The chain the saved XML describes is the old one: libvirt reads the
            // restored images' own.
            for (xmlNodePtr item = disk->children; item != nullptr;) {
                xmlNodePtr next = item->next;
                if (named(item, "backingStore")) {
                    xmlUnlinkNode(item);
                    xmlFreeNode(item);
                }
                item = next;
            }
        }
    }

    if (!rewrite_identity(root, beside_original, chosen)) return false;

    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (named(child, "uuid")) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
            break;
        }
    }
    // The standby is defined again under its own uuid: libvirt then updates it.
    if (standby) xmlNewTextChild(root, nullptr, BAD_CAST "uuid", BAD_CAST standby->uuid.c_str());
    kvm_identity::remove_standby_marks(root);
    if (deploying_replica) kvm_identity::add_standby_mark(root, {standby_directory(), placed_images});
    if (xmlSaveFormatFile(xml_path.c_str(), doc.get(), 1) < 0) {
        ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": Can't save: " << xml_path
                                     << std::endl;
        return false;
    }
    direct_restore = file_disk && !other_disk;
    return true;
}

bool ZvModuleKvm::deployment(const bool& replication) {
    restored_files_kept = false;
    if (deploy_restored_domain(replication)) return true;
    // The archiver's work stays where the user is sent, whatever stopped the deployment
    // (a record restored in part, a directory that cannot be made, a refused definition).
    keep_restored_files(ZvLogLvl::Error);
    return false;
}

bool ZvModuleKvm::deploy_restored_domain(bool replication) {
    const std::string directory = options_.tmp_operation_directory;
    deploying_replica = replication;
    // A replica applied onto a plain copy of the images has no domain record beside
    // it: the images are what the client asked for.
    boost::system::error_code ec;
    if (replication && !fs::exists(fs::symlink_status(directory + "/target_list", ec))) {
        ZvLogStream(ZvLogLvl::Info) << "The replica's images under " << directory
                                    << " were updated; no domain was defined, since there is no "
                                    << "target_list there" << std::endl;
        return true;
    }
    std::vector<std::pair<std::string, std::string>> targets;
    std::string uuid = "restored-by-zelvor";
    if (!analyse_targer_list(directory, targets, uuid)) return false;

    ZvLogStream(ZvLogLvl::Info) << "Try to deploy..." << std::endl;
    if (!check_name_in_operation_directory("Domain name", uuid)) return false;
    const std::string xml_path = directory + "/" + uuid + ".xml";
    ZvLogStream(ZvLogLvl::Info) << "Try to import VM from " << xml_path << std::endl;

    // An image whose file is gone still belongs to the domain that names it.
    std::vector<defined_domain> domains;
    if (!read_defined_domains(domains)) return false;
    taken_paths.clear();
    for (const auto& domain : domains)
        taken_paths.insert(taken_paths.end(), domain.paths.begin(), domain.paths.end());
    // Replicas applied to one restore directory keep one standby domain up to date.
    standby.reset();
    if (replication) {
        const defined_domain* marked = nullptr;
        if (!find_standby(domains, marked)) return false;
        if (marked != nullptr && !standby_is_shut_off(*marked)) return false;
        if (marked != nullptr)
            standby = *marked;
        else
            ZvLogStream(ZvLogLvl::Info) << "No standby domain is marked for " << standby_directory()
                                        << ": the replica's domain is defined anew" << std::endl;
    }

    std::vector<restored_image> images;
    bool direct_restore = false;
    if (!rewrite_restored_xml(directory, xml_path, targets, images, direct_restore)) return false;
    if (!direct_restore) {
        ZvLogStream(ZvLogLvl::Info)
            << "------------>> Direct restore is not supported <<------------" << std::endl;
        keep_restored_files(ZvLogLvl::Info);
        return false;
    }

    ZvLogStream(ZvLogLvl::Info) << "------------>> Direct restore <<------------" << std::endl;
    // A standby's image is replaced whole, by a copy completed beside it: until the
    // standby is defined again it keeps the replica it had. Nothing is written through
    // what is not a plain file.
    placement = {};
    for (const auto& image : images) {
        if (!standby || !fs::exists(fs::symlink_status(image.destination, ec))) continue;
        if (!fs::is_regular_file(fs::symlink_status(image.destination, ec))) {
            ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": the standby's image "
                                         << in_quotes(image.destination)
                                         << " is not a regular file; it is not replaced" << std::endl;
            return false;
        }
        placement.replacements.emplace_back(image.destination + ".zelvor-new", image.destination);
    }
    auto written = [&](const std::string& destination) {
        for (const auto& [beside, path] : placement.replacements)
            if (path == destination) return beside;
        return destination;
    };

    // The copies are ours alone (each destination was free); a domain that is not
    // defined leaves none of them behind, its data stays in the restore directory.
    // The restore directory of a last restore is removed once the domain is defined, so
    // its images may be moved into place instead of copied: the same files, without
    // writing every byte again. A replica's images stay: the next application needs them.
    const bool may_move = !deploying_replica && last && remove_tmp_operation_directory;
    if (!make_image_directories(images, placement.made_directories)) {
        remove_placed_images();
        return false;
    }
    try {
        for (const auto& image : images) {
            if (written(image.destination) != image.destination) {
                boost::system::error_code ignored;
                fs::remove(written(image.destination), ignored);  // left by a run that was killed
                copy_sparse_file(image.archived, written(image.destination));
                continue;
            }
            if (may_move && move_restored_image(image.archived, image.destination)) {
                placement.moved.emplace_back(image.destination, image.archived);
                continue;
            }
            copy_sparse_file(image.archived, image.destination);
            placement.copied.push_back(image.destination);
        }
    } catch (const std::exception& e) {
        if (ZvModuleSignalHandler::termination_pending()) {
            // A copy stopped for a termination: it is served once nothing is left beside.
            ZvLogStream(ZvLogLvl::Info) << "The restored images are not put in place: the module is being "
                                        << "terminated" << std::endl;
            remove_placed_images();
            zv_utils_common::serve_signals();
        }
        ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": " << e.what() << std::endl;
        remove_placed_images();
        keep_restored_files(ZvLogLvl::Error);
        throw;
    }
    for (const auto& image : images) {
        if (image.backing.empty()) continue;
        restored_image now = image;
        now.destination = written(image.destination);
        if (!rebase_restored_image(now)) {
            remove_placed_images();
            return false;
        }
    }
    // The standby may have been started meanwhile.
    if (standby && !standby_still_shut_off()) {
        remove_placed_images();
        return false;
    }

    std::string output;
    const std::string command = virsh_command("define " + zv_utils_common::shell_quote(xml_path));
    bool defined = false, in_place = false;
    {
        // A termination waits for libvirt's answer: a definition libvirt took names the
        // images put in place, which must stay; one it refused leaves them to take back.
        ZvModuleSignalHandler::TerminationDeferred deferred;
        defining_name = standby ? standby->name : deployed_name;
        defining_xml = xml_path;
        defined = zv_utils_common::execute_command(command, output) == 0;
        defining_name.clear();
        defining_xml.clear();
        if (defined) {
            ZvLogStream(ZvLogLvl::Info) << "New domain was defined from XML file: " << xml_path << std::endl;
            // The defined domain names them from now on.
            placement.copied.clear();
            placement.moved.clear();
            placement.made_directories.clear();
            in_place = replace_standby_images();
            // The domain stands as restored: a termination no longer ends the run with
            // 17, so that a client's retry does not define a second copy of it.
            if (in_place) ZvModuleSignalHandler::results_announced();
        }
    }
    if (!defined) {
        ZvLogStream(ZvLogLvl::Error) << "Can't define domain from XML file: " << xml_path << std::endl;
        ZvLogStream(ZvLogLvl::Error) << output << std::endl;
        remove_placed_images();
        return false;
    }
    if (!in_place) return false;
    if (standby)
        ZvLogStream(ZvLogLvl::Info) << "The standby domain " << standby->name << " holds the replica applied to "
                                    << directory << std::endl;
    return true;
}

bool ZvModuleKvm::replace_standby_images() {
    std::vector<std::string> replaced;
    for (auto replacement = placement.replacements.begin(); replacement != placement.replacements.end();) {
        // A standby started since the last look has its images open: none is replaced
        // under it.
        const bool shut_off = standby_still_shut_off();
        if (shut_off && ::rename(replacement->first.c_str(), replacement->second.c_str()) == 0) {
            replaced.push_back(replacement->second);
            replacement = placement.replacements.erase(replacement);
            continue;
        }
        if (shut_off) {
            const int error = errno;
            ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": can't put " << replacement->first
                                         << " in place of the standby's image " << replacement->second << ": "
                                         << std::strerror(error) << std::endl;
        }
        if (!replaced.empty())
            ZvLogStream(ZvLogLvl::Error) << "The standby's images " << boost::algorithm::join(replaced, ", ")
                                         << " hold the replica applied to " << options_.tmp_operation_directory
                                         << ", its others the one before: apply the replica again" << std::endl;
        remove_placed_images();
        return false;
    }
    return true;
}

void ZvModuleKvm::remove_placed_images() {
    for (const auto& path : placement.copied) {
        boost::system::error_code ignored;
        ZvLogStream(ZvLogLvl::Info) << "Remove copied image: " << path << std::endl;
        fs::remove(path, ignored);
    }
    // A domain that is not defined finds its restored images where the log says.
    for (const auto& [path, from] : placement.moved) {
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE) == 0) {
            ZvLogStream(ZvLogLvl::Info) << "Move image back: " << path << " to " << from << std::endl;
        } else {
            ZvLogStream(ZvLogLvl::Error) << deployment_signature << ": can't move " << path << " back to " << from
                                         << ": " << std::strerror(errno) << std::endl;
        }
    }
    for (const auto& replacement : placement.replacements) {
        boost::system::error_code ignored;
        fs::remove(replacement.first, ignored);
    }
    // Only what is left empty: a directory is never emptied here.
    for (auto made = placement.made_directories.rbegin(); made != placement.made_directories.rend(); ++made)
        ::rmdir(made->c_str());
    placement = {};
}

void ZvModuleKvm::handle_shutdown_signal() {
    if (options_.operation == ZvModuleOperations::Restore || options_.operation == ZvModuleOperations::ApplyReplica)
        remove_placed_images();
    ZvModuleUniversal::handle_shutdown_signal();
}
