// Snapshot overlays that outlive the run that made them: an overlay an earlier
// backup left as a disk's active source (its process was killed, its merge
// failed), and the overlays of a domain that stopped while it was backed up. A
// running domain merges them with a block commit; a stopped one has no block jobs,
// so each overlay is committed by qemu-img and the definition is put back on its
// own images.
#include "kvm/zv_module_kvm.h"
#include "kvm/kvm_log.h"
#include "kvm/kvm_virsh.h"
#include "kvm/kvm_xml.h"

#include "common/zv_logger.h"
#include "common/zv_utils_common.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

namespace fs = boost::filesystem;
namespace json = boost::json;
using kvm_xml::named;
using kvm_xml::property;
using zv_utils_common::shell_quote;

namespace {

// Prefixes for error lines, so each names the method that logged it; offline_signature is also
// used by define_on_own_images, whose failures surface through merge_overlays_offline.
const char* const leftover_signature = "bool ZvModuleKvm::merge_leftover_overlays(const string&)";
const char* const in_use_signature = "bool ZvModuleKvm::overlays_in_use(const string&, const string&, ...)";
const char* const offline_signature = "bool ZvModuleKvm::merge_overlays_offline(const string&, ...)";

// Scans only the direct children of `node`, never deeper, and gives the first one that
// kvm_xml::named accepts, or null when none does; `node` itself must not be null.
xmlNodePtr child_named(xmlNodePtr node, const char* name) {
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
        if (named(child, name)) return child;
    return nullptr;
}

// A private file for a definition: it holds the console passwords.
std::string private_temporary_file() {
    // unique_path fills each % with a random hex digit, and O_EXCL makes open fail if the name
    // already exists, so no file already at that path is reused. Mode 0600 keeps the dump's
    // passwords readable by the owner only. The file is closed empty, to be filled later by a
    // shell redirect, and failure throws std::runtime_error.
    const fs::path path = fs::temp_directory_path() / fs::unique_path("zv-kvm-%%%%-%%%%-%%%%.xml");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("can't create " + path.string());
    ::close(fd);
    return path.string();
}

}  // namespace

// Example: source "/images/nightly.snapshot.vda.qcow2" with target "vda" gives the tail
// ".snapshot.vda.qcow2", which the name ends with and is longer than, so it matches. A file named
// exactly ".snapshot.vda.qcow2", with no snapshot name before it, does not match.
bool ZvModuleKvm::is_own_overlay_name(const std::string& source, const std::string& target) {
    const std::string name = fs::path(source).filename().string();
    const std::string tail = ".snapshot." + target + ".qcow2";
    return name.size() > tail.size() && boost::algorithm::ends_with(name, tail);
}

// Both outputs are cleared first, so a false return leaves them empty. The resolved backing path
// is preferred over the name as written in the header. An overlay that declares no backing format
// is refused rather than probed.
bool ZvModuleKvm::overlay_backing(const std::string& overlay, std::string& backing,
                                  std::string& format) {
    backing.clear();
    format.clear();
    // A snapshot overlay is qcow2, and names the format of the image it was taken
    // from: neither is guessed from a file's content.
    const std::string command = std::string("/usr/bin/qemu-img") +
                                (qemu_img_force_share ? " info --force-share " : " info ") +
                                "-f qcow2 " + shell_quote(overlay) + " --output=json";
    std::string output;
    if (zv_utils_common::execute_command(command, output) != 0) return false;
    boost::system::error_code ec;
    const json::value info = json::parse(output, ec);
    if (ec || !info.is_object()) return false;
    const json::object& object = info.as_object();
    const json::value* full = object.if_contains("full-backing-filename");
    if (full == nullptr) full = object.if_contains("backing-filename");
    if (full == nullptr || !full->is_string() || full->as_string().empty()) return false;
    const json::value* declared = object.if_contains("backing-filename-format");
    if (declared == nullptr || !declared->is_string() || declared->as_string().empty()) return false;
    backing = std::string(full->as_string());
    format = std::string(declared->as_string());
    return true;
}

// A domstate that fails is read as a domain that no longer exists: `exists` becomes false and true
// is returned, so callers must check `exists` before acting on "shut off". Running and paused
// states give false.
bool ZvModuleKvm::domain_shut_off(const std::string& domain, bool& exists) {
    exists = true;
    std::string output;
    if (zv_utils_common::execute_command(virsh_command("-q domstate " + shell_quote(domain)),
                                         output) != 0) {
        exists = false;
        return true;
    }
    // With -q the state still ends in a newline, e.g. "shut off\n", which would never equal "shut
    // off".
    output.erase(std::remove(output.begin(), output.end(), '\n'), output.end());
    return output == "shut off";
}

// Returns false only when domblklist or the format lookup fails; otherwise true with a list that
// may be empty. Unparsable lines, empty drives, non-disk devices and non-file disks are skipped.
bool ZvModuleKvm::overlays_in_use(const std::string& domain, const std::string& snapshot_name,
                                  std::vector<overlay_on_disk>& overlays) {
    overlays.clear();
    const std::string command = virsh_command("-q domblklist --details " + shell_quote(domain));
    std::string output;
    if (zv_utils_common::execute_command(command, output) != 0) {
        ZvLogStream(ZvLogLvl::Error) << in_use_signature << ": Command " << command << std::endl;
        ZvLogStream(ZvLogLvl::Error) << output << std::endl;
        return false;
    }
    std::map<std::string, std::string> formats;
    if (!read_disk_formats(domain, formats)) return false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        kvm_device_info device;
        bool empty = false;
        if (!parse_block_device_line(line, device, empty) || empty) continue;
        if (device.device != kvm_device_type::disk || device.type != kvm_disk_type::file) continue;
        // An overlay is a qcow2 disk: a raw one is the guest's own bytes, whatever
        // header they hold, and whatever its file is called.
        const auto declared = formats.find(device.target);
        if (declared == formats.end() || declared->second != "qcow2") continue;
        // An empty snapshot name accepts an overlay of any earlier run; a given one accepts only
        // this run's name, e.g. "nightly" and "vdb" require "nightly.snapshot.vdb.qcow2".
        const bool named = snapshot_name.empty()
                               ? is_own_overlay_name(device.source, device.target)
                               : fs::path(device.source).filename().string() ==
                                     snapshot_name + ".snapshot." + device.target + ".qcow2";
        // image and format stay empty until overlay_backing fills them, and a disk whose backing
        // cannot be read is not listed.
        overlay_on_disk overlay{device.target, device.source, "", ""};
        // Only an overlay, over the image it was taken from, is this module's.
        if (named && overlay_backing(device.source, overlay.image, overlay.format)) overlays.push_back(overlay);
    }
    return true;
}

// Returns false when listing fails or at the first overlay that cannot be merged; overlays after
// it are left untouched.
bool ZvModuleKvm::merge_leftover_overlays(const std::string& domain) {
    std::vector<overlay_on_disk> leftovers;
    if (!overlays_in_use(domain, "", leftovers)) return false;
    for (const auto& leftover : leftovers)
        ZvLogStream(ZvLogLvl::Warning) << "VM " << domain << " writes disk " << leftover.target
                                       << " into the overlay " << leftover.overlay
                                       << " that an earlier backup left behind: merge it back into "
                                       << leftover.image << std::endl;
    if (leftovers.empty()) return true;

    // Without a running domain there are no block jobs, so qemu-img commits the files and the
    // definition is rewritten instead.
    if (!vm_online) return merge_overlays_offline(domain, leftovers);
    for (const auto& leftover : leftovers) {
        // A run killed between its commit and the pivot leaves the job running, and
        // libvirt refuses a second one on the disk: that job is finished instead.
        std::string info;
        const bool started = block_commit_running(domain, leftover.target, info);
        if (started)
            ZvLogStream(ZvLogLvl::Info) << "The merge of disk " << leftover.target
                                        << " that an earlier backup started still runs: pivot it"
                                        << std::endl;
        std::string merged;
        // `started` makes merge_active_overlay skip issuing a new blockcommit and only pivot the
        // job that is already running.
        if (!merge_active_overlay(domain, leftover.target, merged, started)) {
            ZvLogStream(ZvLogLvl::Error) << leftover_signature << ": no backup is made from VM " << domain
                                         << " while its disk " << leftover.target
                                         << " writes into an overlay: " << merged << std::endl;
            log_unmerged_overlay(domain, leftover.target, leftover.overlay, leftover.image);
            return false;
        }
        ZvLogStream(ZvLogLvl::Info) << "Blockcommited: " << leftover.target << std::endl;
        // The overlay file is deleted only after the pivot has moved the disk back onto its image.
        remove_obsoleted_file(leftover.overlay);
    }
    return true;
}

// `overlays` is taken by value because an entry's image and format may be filled in here before
// define_on_own_images reads them.
bool ZvModuleKvm::merge_overlays_offline(const std::string& domain,
                                         std::vector<overlay_on_disk> overlays) {
    // Logs the two manual steps that finish the job, commit then edit, naming the image when it is
    // known.
    auto tell_how = [&](const overlay_on_disk& overlay) {
        ZvLogStream(ZvLogLvl::Error)
            << "The overlay " << overlay.overlay << " of disk " << overlay.target << " of VM " << domain
            << " was not merged into " << (overlay.image.empty() ? "its backing file" : overlay.image)
            << " and VM is shut off. Merge it with: /usr/bin/qemu-img commit -f qcow2 "
            << shell_quote(overlay.overlay) << ", then let disk " << overlay.target << " use "
            << (overlay.image.empty() ? "that file" : shell_quote(overlay.image))
            << " again: /usr/bin/virsh edit " << shell_quote(domain) << std::endl;
    };

    // The data first: once every overlay is committed, the definition may still
    // name an overlay (now empty over its image) without anything being lost.
    for (auto& overlay : overlays) {
        // Entries from overlays_in_use already carry their image, so qemu-img is asked only for
        // entries that arrive without one.
        if (overlay.image.empty() && !overlay_backing(overlay.overlay, overlay.image, overlay.format)) {
            ZvLogStream(ZvLogLvl::Error) << offline_signature << ": can't read the backing file of "
                                         << overlay.overlay << std::endl;
            tell_how(overlay);
            return false;
        }
        ZvLogStream(ZvLogLvl::Info) << "VM " << domain << " is shut off: commit " << overlay.overlay
                                    << " into " << overlay.image << std::endl;
        // qemu-img commit writes the overlay's data into its backing file and leaves the overlay
        // in place, now holding nothing new; overlays committed before a failure stay committed.
        const std::string command = "/usr/bin/qemu-img commit -q -f qcow2 " + shell_quote(overlay.overlay);
        std::string output;
        if (zv_utils_common::execute_command(command, output) != 0) {
            ZvLogStream(ZvLogLvl::Error) << offline_signature << ": Can't commit " << overlay.overlay
                                         << std::endl;
            log_failed_command(ZvLogLvl::Error, command, output);
            tell_how(overlay);
            return false;
        }
    }

    // The state is read again: if the domain is gone, there is no definition to rewrite, and the
    // overlays are removed straight away.
    bool exists = true;
    domain_shut_off(domain, exists);
    // If the definition cannot be rewritten, it may still name the overlays, so none is deleted
    // and every one is reported.
    if (exists && !define_on_own_images(domain, overlays)) {
        for (const auto& overlay : overlays) tell_how(overlay);
        return false;
    }
    for (const auto& overlay : overlays) {
        ZvLogStream(ZvLogLvl::Info) << "Merged offline: " << overlay.target << std::endl;
        remove_obsoleted_file(overlay.overlay);
    }
    return true;
}

// The Remove guard deletes the temporary file on every return and when an exception leaves the
// function; an empty path, left when private_temporary_file throws, removes nothing.
bool ZvModuleKvm::define_on_own_images(const std::string& domain,
                                       const std::vector<overlay_on_disk>& overlays) {
    std::string xml_path;
    struct Remove {
        std::string& path;
        ~Remove() {
            boost::system::error_code ec;
            if (!path.empty()) fs::remove(path, ec);
        }
    } remove_file{xml_path};
    xml_path = private_temporary_file();

    // --inactive dumps the persistent definition that `define` replaces; --security-info keeps
    // console passwords in it so that redefining does not drop them, which is why the file is
    // private.
    const std::string dump =
        virsh_command("dumpxml --inactive --security-info " + shell_quote(domain)) + " > " + shell_quote(xml_path);
    std::string output;
    if (zv_utils_common::execute_command(dump, output) != 0) {
        ZvLogStream(ZvLogLvl::Error) << offline_signature << ": can't read the definition of VM "
                                     << domain << std::endl;
        log_failed_command(ZvLogLvl::Error, dump, output);
        return false;
    }
    std::string fault;
    if (!saved_domain_xml_is_whole(xml_path, domain, fault)) {
        ZvLogStream(ZvLogLvl::Error) << offline_signature << ": the definition of VM " << domain << " "
                                     << fault << std::endl;
        return false;
    }
    // XML_PARSE_NONET stops libxml2 from fetching anything over the network while parsing; the
    // unique_ptr frees the document on every return.
    xmlDocPtr parsed = xmlReadFile(xml_path.c_str(), nullptr, XML_PARSE_NONET);
    if (parsed == nullptr) return false;
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(parsed, xmlFreeDoc);
    const xmlNodePtr devices = child_named(xmlDocGetRootElement(doc.get()), "devices");
    bool changed = false;
    // A definition without <devices> leaves `changed` false, and the function reports success
    // without defining anything.
    for (xmlNodePtr disk = devices ? devices->children : nullptr; disk != nullptr; disk = disk->next) {
        if (!named(disk, "disk")) continue;
        const xmlNodePtr target = child_named(disk, "target");
        const xmlNodePtr source = child_named(disk, "source");
        if (target == nullptr || source == nullptr) continue;
        const std::string dev = property(target, "dev"), file = property(source, "file");
        // A disk matches only on both target and overlay file, so a disk already back on another
        // file is left as it is.
        const auto overlay = std::find_if(overlays.begin(), overlays.end(), [&](const overlay_on_disk& o) {
            return o.target == dev && o.overlay == file;
        });
        if (overlay == overlays.end()) continue;
        // Example: an overlay over a raw image has driver type qcow2 and a backingStore chain;
        // afterwards the source names the image, the chain is removed and the type becomes raw.
        xmlSetProp(source, BAD_CAST "file", BAD_CAST overlay->image.c_str());
        // The overlay's chain and format no longer apply: the image is what it was.
        while (xmlNodePtr chain = child_named(disk, "backingStore")) {
            xmlUnlinkNode(chain);
            xmlFreeNode(chain);
        }
        if (xmlNodePtr driver = child_named(disk, "driver"); driver && !overlay->format.empty())
            xmlSetProp(driver, BAD_CAST "type", BAD_CAST overlay->format.c_str());
        changed = true;
    }
    if (!changed) return true;  // the definition names no overlay any more
    // xmlSaveFile returns the number of bytes written, or -1 when it fails.
    if (xmlSaveFile(xml_path.c_str(), doc.get()) < 0) {
        ZvLogStream(ZvLogLvl::Error) << offline_signature << ": Can't save: " << xml_path << std::endl;
        return false;
    }
    // `output` still holds the dump command's text and is appended to by this call.
    const std::string define = virsh_command("define " + shell_quote(xml_path));
    if (zv_utils_common::execute_command(define, output) != 0) {
        ZvLogStream(ZvLogLvl::Error) << offline_signature << ": can't define VM " << domain
                                     << " on its own images again" << std::endl;
        log_failed_command(ZvLogLvl::Error, define, output);
        return false;
    }
    ZvLogStream(ZvLogLvl::Info) << "VM " << domain << " is defined on its own images again" << std::endl;
    return true;
}
