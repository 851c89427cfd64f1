// VM disk discovery: where the data of each disk of an OpenNebula VM lies, per
// transfer driver, asked either of the running domain on the VM's host or of the
// VM's directory in a system datastore; and small tools for Ceph disk names.
#include "opennebula/opennebula.h"
#include "opennebula/opennebula_query.h"

#include "common/zv_logger.h"
#include "common/zv_utils_common.h"

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;
namespace json = boost::json;
using zv_utils_common::execute_command;
using zv_utils_common::shell_quote;

namespace zv_opennebula_common {

namespace {

// Each of these constants opens the error lines of the function it is named after;
// DiskReader::fail uses load_signature, so errors found while reading a DISK are reported under
// load_VM_devices.
const char* const load_signature =
    "int zv_opennebula_common::load_VM_devices(const string&, "
    "std::vector<opennebula_device_info>&, bool, bool, bool)";
const char* const vm_path_signature =
    "int zv_opennebula_common::get_real_vm_path(const string&, std::__cxx11::string&)";
const char* const link_signature =
    "int zv_opennebula_common::read_file_link(const string&, std::__cxx11::string&, const "
    "string&, bool)";
const char* const target_signature =
    "int zv_opennebula_common::get_target_device_path(const string&, const string&, "
    "opennebula_device_info&)";
const char* const chain_signature =
    "int zv_opennebula_common::fill_backing_image_chain(const string&, "
    "std::vector<std::__cxx11::basic_string<char> >&, bool, const string&)";
const char* const size_signature =
    "int zv_opennebula_common::get_image_virtual_size(const string&, bool, const string&, long "
    "long unsigned int&)";
const char* const temporary_signature =
    "int zv_opennebula_common::get_temporary_disk_info(xmlDoc* const&, xmlNode* const&, "
    "opennebula_device_info&)";
const char* const rbd_signature =
    "int zv_opennebula_common::get_vm_rbd_disks(const string&, std::vector<RBD_disk>&)";

// A command for another host. The remote shell parses the command once more, so
// the command, whose own values are quoted already, travels as one quoted word.
std::string over_ssh(const std::string& host, const std::string& command) {
    // The user on the far side is always root. The local shell removes the outer quoting and hands
    // ssh the whole command as one argument. The remote shell then parses it again and still finds
    // each value quoted, so a path with blanks or shell characters stays one word there.
    return "ssh root@" + shell_quote(host) + " " + shell_quote(command);
}

using detail::megabytes_to_bytes;
using detail::without_line_feeds;

// qemu-img's description of an image as JSON; with a format, the image is read as
// that format and no other.
std::string qemu_img_info(const std::string& image, bool force_share, const std::string& format = "") {
    // With force_share true, format "qcow2" and image "/d/disk.0", this gives "/usr/bin/qemu-img
    // info --force-share -f <qcow2 quoted> </d/disk.0 quoted> --output=json". Without a format no
    // -f is written, and qemu-img would then probe the format from the file's content.
    return std::string("/usr/bin/qemu-img info ") + (force_share ? "--force-share " : "") +
           (format.empty() ? "" : "-f " + shell_quote(format) + " ") + shell_quote(image) + " --output=json";
}

// The JSON object qemu-img printed. Standard error is joined to the output, so
// lines before the object (warnings of ssh or qemu-img) and text after it are
// passed over.
bool parse_qemu_img_info(const std::string& output, json::object& info) {
    // The object must open either the output or a line of its own. Output "ssh: warning\n{...}"
    // starts the parse one character after the "\n". Output with text before a "{" on the same
    // line, and no "\n{" anywhere, yields false.
    std::size_t start = 0;
    if (output.compare(0, 1, "{") != 0) {
        start = output.find("\n{");
        if (start == std::string::npos) return false;
        ++start;
    }
    json::stream_parser parser;
    boost::system::error_code ec;
    // write_some stops at the end of the first complete JSON value, so trailing lines are not an
    // error. A syntax error sets ec, and an object cut short leaves done() false; either yields
    // false.
    parser.write_some(output.data() + start, output.size() - start, ec);
    if (ec || !parser.done()) return false;
    json::value value = parser.release();
    // A top-level array, string or number is refused, because callers look up named members.
    if (!value.is_object()) return false;
    info = std::move(value.as_object());
    return true;
}

// A host name goes into a libvirt URI as its host part. A "/", "?", "#" or "@"
// would end that part and start a path or URI parameters of the name's own, and
// libvirt runs the program that a "command" parameter names.
bool fits_in_uri_authority(const std::string& host) {
    // An empty name is refused. Each character must be printable and above the blank, not DEL, and
    // not one of / ? # @ or backslash. So "node1" passes, while "node1/x", "a b" and "root@n1"
    // fail.
    if (host.empty()) return false;
    for (const char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || std::strchr("/?#@\\", c) != nullptr)
            return false;
    return true;
}

// The source of the disk `target` in virsh's domblklist: the first column must be
// the target itself, and the rest of the line, blanks inside included, is the
// source. Empty when no line has that target or the disk has no source ("-").
std::string domblklist_source(const std::string& listing, const std::string& target) {
    // Lines are trimmed first, so the indentation of virsh's table does not matter. The first
    // blank or tab ends the target column; a line with no blank at all, a lone target, is passed
    // over.
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        boost::algorithm::trim(line);
        const std::size_t end = line.find_first_of(" \t");
        // The comparison needs the whole first column to equal target, so the line for "vdab"
        // never answers a request for "vda". The header rows "Target Source" and the dashes line
        // match no usual target name.
        if (end == std::string::npos || line.compare(0, end, target) != 0 || end != target.size())
            continue;
        // For " vda   /var/lib/one/datastores/0/42/disk.0 ", end is 3 and the source is
        // "/var/lib/one/datastores/0/42/disk.0". A CD-ROM drive with no media shows "-", which is
        // turned into the empty answer.
        std::string source = boost::algorithm::trim_copy(line.substr(end));
        return source == "-" ? std::string() : source;
    }
    return std::string();
}

}  // namespace

// An empty host or one equal to this node's name is handled with boost::filesystem. Any other host
// gets readlink over ssh. Locally, a link is always resolved to its canonical path whatever `full`
// says; `full` only chooses "readlink -f" on a remote host.
int read_file_link(const std::string& path, std::string& target, const std::string& host,
                   bool full) {
    if (host.empty() || host == zv_utils_common::get_nodename()) {
        try {
            if (fs::is_symlink(path)) {
                boost::system::error_code missing;
                // canonical reports through `missing` instead of throwing, so a dangling link, or
                // a link whose chain passes through a missing file, takes the branch below.
                const fs::path resolved = fs::canonical(path, fs::current_path(), missing);
                if (missing) {
                    // Name the file the link points at, which is what the user must look for.
                    const fs::path link(path);
                    // read_symlink gives the link's own text, made absolute against the link's
                    // directory and normalised without the file existing. For /a/b/disk.0 ->
                    // ../img/x, the message names "/a/img/x".
                    target = fs::weakly_canonical(fs::absolute(fs::read_symlink(link),
                                                               fs::absolute(link).parent_path()))
                                 .string();
                    ZvLogStream(ZvLogLvl::Error) << link_signature << ": can't find file: " << target
                                                 << std::endl;
                    return 1;
                }
                // Every link in the chain is followed, so a link to a link yields the final file.
                target = resolved.string();
            } else {
                // A path that is no link names itself; a caller's earlier value must not
                // pass for its target.
                target = path;
            }
        } catch (const fs::filesystem_error& e) {
            ZvLogStream(ZvLogLvl::Error) << link_signature << ": boost::filesystem error" << e.what()
                                         << std::endl;
            return 1;
        }
    } else {
        // For host "n2", full true and path "/d/disk.0", this runs ssh root@n2 with "/bin/readlink
        // -f /d/disk.0" as one quoted word. A non-zero status, from ssh or from readlink, fails.
        const std::string command =
            over_ssh(host, std::string("/bin/readlink ") + (full ? "-f " : "") + shell_quote(path));
        std::string output;
        if (execute_command(command, output) != 0) {
            ZvLogStream(ZvLogLvl::Error) << link_signature << ": can't run readlink for " << path
                                         << std::endl;
            return 1;
        }
        // The line feeds readlink's output ends with are removed, so the target can be compared
        // with and joined to other paths.
        target = without_line_feeds(output);
    }
    // An empty answer leaves the path standing for itself. The Info line below appears only when a
    // real redirection was found.
    if (target.empty()) target = path;
    if (target != path)
        ZvLogStream(ZvLogLvl::Info) << "The path: '" << path << "' is a link to " << target
                                    << std::endl;
    return 0;
}

int get_target_device_path(const std::string& host, const std::string& deploy_id,
                           opennebula_device_info& info) {
    // LANG=C keeps virsh's messages in a fixed language.
    std::string virsh = "LANG=C /usr/bin/virsh";
    if (host != zv_utils_common::get_nodename()) {
        if (!fits_in_uri_authority(host)) {
            ZvLogStream(ZvLogLvl::Error) << target_signature << ": wrong host name: " << host
                                         << std::endl;
            return 1;
        }
        virsh += " -q -c " + shell_quote("qemu+ssh://root@" + host + "/system") + " -q";
    }
    virsh += " domblklist " + shell_quote(deploy_id);
    std::string output;
    if (execute_command(virsh, output) != 0) {
        // The message, the command line and the captured output are logged, following the header's
        // convention.
        detail::log_refused(target_signature, "can't get domblklist for " + info.target, virsh,
                            output);
        return 1;
    }
    const std::string source = domblklist_source(output, info.target);
    // No row for info.target, or a row whose source is "-", both end here, so device_file is set
    // only when a real source was found.
    if (source.empty()) {
        ZvLogStream(ZvLogLvl::Error) << target_signature << ": unable to get source path for device: "
                                     << info.target << std::endl;
        ZvLogStream(ZvLogLvl::Error) << "Probably the following command failed: " << virsh
                                     << std::endl;
        ZvLogStream(ZvLogLvl::Error) << "Please make sure that all configurations settings "
                                     << "from Zelvor module instruction have been performed"
                                     << std::endl;
        return 1;
    }
    info.device_file = source;
    ZvLogStream(ZvLogLvl::Info) << "A VM device found, TM_MAD: " << tm_mad_to_str(info.tm_mad)
                                << ", target: " << info.target << ", device file: "
                                << info.device_file << std::endl;
    return 0;
}

// Each round resolves the current name on `host`, appends it, and asks qemu-img, with the declared
// format only, for its backing file. An empty host runs everything here; any other value, this
// node's own name included, goes through ssh. On failure the entries appended so far stay in
// `chain`. Example: disk.0 (qcow2) backed by base.qcow2 (qcow2), which has none, gives [disk.0,
// base.qcow2]; a raw disk gives only its own path, with no qemu-img run.
int fill_backing_image_chain(const std::string& path, const std::string& format,
                             std::vector<std::string>& chain, bool force_share, const std::string& host) {
    // A backing file that names a file already walked would repeat for ever.
    std::vector<std::string> walked;
    std::string current = path;
    std::string current_format = format;
    for (;;) {
        std::string resolved;
        // The link is resolved fully on the host itself, so a chain entry names the real file. Two
        // names for one file then compare equal in the loop check.
        if (read_file_link(current, resolved, host, true) != 0) {
            ZvLogStream(ZvLogLvl::Error) << chain_signature << ": can't read link for file" << current
                                         << std::endl;
            return 1;
        }
        current = resolved;
        // `walked` holds the resolved names, so a backing file that reaches an earlier image again
        // through a different link is still caught.
        if (std::find(walked.begin(), walked.end(), current) != walked.end()) {
            ZvLogStream(ZvLogLvl::Error) << chain_signature
                                         << ": backing image chain loops back to " << current
                                         << std::endl;
            return 1;
        }
        walked.push_back(current);
        // The guest writes the images: a format guessed from their content could make
        // a raw disk name any file of the host as its backing file.
        if (current_format.empty()) {
            // For the first image the missing format is its disk's DRIVER; for a later one, the
            // log names the image whose header gave no backing format.
            ZvLogStream(ZvLogLvl::Error) << chain_signature << ": no format is declared for " << current
                                         << (walked.size() == 1 ? " (the DRIVER of its disk)"
                                                                : " by the image above it, " + walked[walked.size() - 2])
                                         << ", and it is not guessed from the file's content" << std::endl;
            return 1;
        }
        ZvLogStream(ZvLogLvl::Info) << "Adding to backing image chain: " << current << std::endl;
        chain.push_back(current);
        // Only the format string decides this: "raw" ends the chain without running qemu-img, and
        // any other declared format is passed to qemu-img as is.
        if (current_format == "raw") return 0;  // a raw image has no backing file

        // Only qemu-img's own answer tells whether a file has a backing file: a
        // failure of qemu-img or of ssh must not pass for the end of the chain.
        const std::string info = qemu_img_info(current, force_share, current_format);
        const std::string command = host.empty() ? info : over_ssh(host, info);
        std::string output;
        // A non-zero status, from qemu-img or from ssh, ends the walk with 1 rather than ending
        // the chain as if complete.
        if (execute_command(command, output) != 0) {
            detail::log_refused(chain_signature, "can't read the image of the backing chain: " + current,
                                command, output);
            return 1;
        }
        json::object image;
        const json::value* backing = nullptr;
        const bool parsed = parse_qemu_img_info(output, image);
        // if_contains gives nullptr for an absent key. qemu-img's "full-backing-filename" is the
        // backing name made absolute.
        if (parsed) backing = image.if_contains("full-backing-filename");
        // Without a backing file qemu-img names none at all.
        if (parsed && !backing && !image.contains("backing-filename")) return 0;
        // This covers output that is not JSON, a missing or non-string full name, and an empty
        // one. Each logs the command and its output.
        if (!backing || !backing->is_string() || backing->as_string().empty()) {
            ZvLogStream(ZvLogLvl::Error) << chain_signature << ": can't find backing filename"
                                         << std::endl;
            ZvLogStream(ZvLogLvl::Error) << "Command was: " << command << std::endl;
            ZvLogStream(ZvLogLvl::Error) << "Command output: " << output << std::endl;
            return 1;
        }
        const json::value* declared = image.if_contains("backing-filename-format");
        // A missing or non-string backing-filename-format leaves the format empty. The next round
        // then resolves the file, checks it against the walked ones, and fails before appending
        // it.
        current_format = declared && declared->is_string() ? std::string(declared->as_string()) : "";
        current = std::string(backing->as_string());
    }
}

// Only a host equal to get_nodename() runs qemu-img here; any other value, empty included, goes
// through over_ssh. The size is written only on success.
int get_image_virtual_size(const std::string& image, const std::string& format, bool force_share,
                           const std::string& host, unsigned long long& size) {
    // As in the chain walk: a size guessed from a guest's bytes is what a header the
    // guest wrote says, and qemu-img would open whatever that header names.
    if (format.empty()) {
        ZvLogStream(ZvLogLvl::Error) << size_signature << ": no format is declared for " << image
                                     << ", and it is not guessed from the file's content" << std::endl;
        return 1;
    }
    const std::string info = qemu_img_info(image, force_share, format);
    const std::string command =
        host == zv_utils_common::get_nodename() ? info : over_ssh(host, info);
    std::string output;
    // When run_tool answers false the function returns 1 without reading the output.
    if (!detail::run_tool(size_signature, command, detail::kFollowingCommandError, output)) return 1;
    json::object described;
    const json::value* virtual_size = nullptr;
    if (parse_qemu_img_info(output, described)) virtual_size = described.if_contains("virtual-size");
    // virtual-size must be a JSON integer that is not negative. A floating-point value, a string,
    // an absent member or unparsable output all fail and log the output.
    if (!virtual_size || !(virtual_size->is_uint64() || virtual_size->is_int64()) ||
        (virtual_size->is_int64() && virtual_size->as_int64() < 0)) {
        ZvLogStream(ZvLogLvl::Error) << size_signature << ": got empty virtual size for image: "
                                     << image << std::endl;
        ZvLogStream(ZvLogLvl::Error) << "Command output: " << output << std::endl;
        return 1;
    }
    // qemu-img's "virtual-size": 10737418240 is held as an int64 and becomes size 10737418240 (10
    // GiB).
    size = virtual_size->is_uint64() ? virtual_size->as_uint64()
                                     : static_cast<unsigned long long>(virtual_size->as_int64());
    return 0;
}

// Only the DISK element itself is checked, not its document. For a repeated child the last one
// wins. SIZE goes through megabytes_to_bytes, so "1024" gives 1073741824, and a non-numeric SIZE
// throws out of here. TARGET and SIZE may stay unset; only an empty DISK_ID fails.
int get_temporary_disk_info(xmlDoc* const& doc, xmlNode* const& node, opennebula_device_info& info) {
    if (!has_name(node, "DISK")) {
        ZvLogStream(ZvLogLvl::Error) << temporary_signature << ": wrong XML node, expected 'DISK' info"
                                     << std::endl;
        return 1;
    }
    for (xmlNode* child = node->children; child; child = child->next) {
        if (has_name(child, "DISK_ID")) info.disk_id = element_text(doc, child);
        if (has_name(child, "SIZE")) info.size = megabytes_to_bytes(element_text(doc, child));
        if (has_name(child, "TARGET")) info.target = element_text(doc, child);
    }
    if (info.disk_id.empty()) {
        ZvLogStream(ZvLogLvl::Error) << temporary_signature << ": got empty disk_id string"
                                     << std::endl;
        return 1;
    }
    return 0;
}

// First the BASE_PATH of every system datastore is gathered from the pool listing; the listing's
// document is freed at the end of this block, before the next query. Then each candidate
// "<base>/<vm_id>" is tested on the VM's host, and the first existing directory, in pool order, is
// the answer.
int get_real_vm_path(const std::string& vm_id, std::string& path) {
    std::vector<std::string> base_paths;
    {
        detail::XmlDocument doc;
        if (!detail::query_tool(vm_path_signature, "/usr/bin/onedatastore list -x",
                                detail::kCommandThenOutput, "DATASTORE_POOL", doc))
            return 1;
        for (xmlNode* ds = doc.root()->children; ds; ds = ds->next) {
            if (!has_name(ds, "DATASTORE")) continue;
            const xmlNode* type = first_child(ds, "TYPE");
            // A DATASTORE without TYPE counts as type 0, an image datastore, and is passed over. A
            // TYPE that is not a number makes std::stoi throw out of this function.
            const int ds_type = type ? std::stoi(element_text(doc.get(), type)) : 0;
            const std::string base = element_text(doc.get(), first_child(ds, "BASE_PATH"));
            if (ds_type == DATASTORE_TYPE_SYSTEM) base_paths.push_back(base);
        }
    }

    std::string host, deploy_id;
    if (get_VM_workplace(vm_id, host, deploy_id) != 0) {
        ZvLogStream(ZvLogLvl::Error) << vm_path_signature << ": can't get workplace for VM: " << vm_id
                                     << std::endl;
        return 1;
    }
    const bool here = host == zv_utils_common::get_nodename();
    for (std::string base : base_paths) {
        // For base "/var/lib/one//datastores/0" and vm_id "42", the candidate becomes
        // "/var/lib/one/datastores/0/42".
        boost::algorithm::replace_all(base, "//", "/");
        const std::string candidate = base + "/" + vm_id;
        ZvLogStream(ZvLogLvl::Info) << "Trying to find path for VM '" << vm_id << "' here: "
                                    << candidate << " ... " << std::endl;
        bool found = false;
        if (!here) {
            std::string ignored;
            // The test's status is the whole answer. A failure of ssh itself counts as "not found"
            // and the search goes on with the next datastore.
            found = execute_command(over_ssh(host, "test -d " + shell_quote(candidate)), ignored) == 0;
        } else {
            try {
                // Locally only a filesystem error stops the search with 1; a missing path is just
                // "not found".
                found = fs::is_directory(candidate);
            } catch (const fs::filesystem_error& e) {
                ZvLogStream(ZvLogLvl::Error) << vm_path_signature << ": boost::filesystem: "
                                             << e.what() << std::endl;
                return 1;
            }
        }
        if (found) {
            path = candidate;
            ZvLogStream(ZvLogLvl::Info) << "Success" << std::endl;
            return 0;
        }
        ZvLogStream(ZvLogLvl::Info) << "not found" << std::endl;
    }
    ZvLogStream(ZvLogLvl::Error) << vm_path_signature << ": couldn't find real path to VM: " << vm_id
                                 << ". Please check VM configuration and VM's files placement"
                                 << std::endl;
    return 1;
}

namespace {

// One DISK element of "onevm show", read into a record in the passes the
// transfer drivers need: the driver and kind first, as later children depend on them.
class DiskReader {
public:
    // vm_id_, host_ and deploy_id_ are references to the caller's strings, so a reader must not
    // outlive them. load_VM_devices keeps all three alive through every read.
    DiskReader(xmlDoc* doc, const std::string& vm_id, const std::string& host,
               const std::string& deploy_id, bool force_share, bool live, bool ceph_allowed)
        : doc_(doc), vm_id_(vm_id), host_(host), deploy_id_(deploy_id),
          force_share_(force_share), live_(live), ceph_allowed_(ceph_allowed) {}

    // 0: `info` is to be appended, 1: failure, 2: the disk is skipped.
    int read(xmlNode* disk, opennebula_device_info& info) {
        // TM_MAD is read before all else because the later handlers choose their action by
        // info.tm_mad. A DISK with no TM_MAD leaves TM_MAD_NONE, and its DISK_ID, SOURCE or TARGET
        // then fails the disk.
        for (xmlNode* child = disk->children; child; child = child->next)
            if (has_name(child, "TM_MAD") && !read_tm_mad(element_text(doc_, child), info)) return 1;
        for (xmlNode* child = disk->children; child; child = child->next)
            if (has_name(child, "TYPE") && !read_device(element_text(doc_, child), info)) return 1;
        // Volatile disks (TYPE fs or swap) skip the passes below, since they have no image, source
        // or chain to find.
        if (static_cast<int>(info.device) == volatile_disk) return read_volatile(disk, info);
        // PERSISTENT and DRIVER come before the pass below. The chain walks there need
        // info.format, and the Ceph name built after the loop needs info.persistent.
        for (xmlNode* child = disk->children; child; child = child->next) {
            if (has_name(child, "PERSISTENT") && element_text(doc_, child) == "YES")
                info.persistent = true;
            // The format OpenNebula gives libvirt for the disk, read before the chain walks.
            if (has_name(child, "DRIVER")) info.format = element_text(doc_, child);
        }
        // Children are handled in document order in this pass, so backing_chain entries from
        // SOURCE and from DISK_ID (both possible for FS_LVM) appear in the order those children
        // occur.
        for (xmlNode* child = disk->children; child; child = child->next) {
            if (has_name(child, "DISK_ID") && !read_disk_id(element_text(doc_, child), info)) return 1;
            if (has_name(child, "SIZE")) info.size = megabytes_to_bytes(element_text(doc_, child));
            if (has_name(child, "SOURCE") && !read_source(element_text(doc_, child), info)) return 1;
            if (has_name(child, "TARGET") && !read_target(element_text(doc_, child), info)) return 1;
            if (has_name(child, "DISK_TYPE") && !read_disk_type(element_text(doc_, child), info))
                return 1;
            if (has_name(child, "IMAGE_ID")) info.image_id = element_text(doc_, child);
        }
        // Offline, a Ceph disk's chain is its image name. A persistent disk uses SOURCE itself;
        // otherwise the VM's copy is named. For SOURCE "one/one-7", VM 42 and disk 0 that gives
        // "one/one-7-42-0".
        if (info.tm_mad == TM_MAD_CEPH && !live_) {
            // The Ceph image to save is named by SOURCE alone; without it the chain
            // would name an image that does not exist.
            if (info.source.empty()) {
                fail("Ceph disk without SOURCE: " + info.disk_id);
                return 1;
            }
            std::string image = info.source;
            if (!info.persistent) image += "-" + vm_id_ + "-" + info.disk_id;
            info.backing_chain.push_back(image);
        }
        return 0;
    }

private:
    // The value read_device stores in info.device for fs and swap disks, and that read() tests
    // for.
    static constexpr int volatile_disk = 5;

    // Always false, so a bool handler can fail with a single "return fail(...)"; int callers
    // ignore the value.
    bool fail(const std::string& message) const {
        ZvLogStream(ZvLogLvl::Error) << load_signature << ": " << message << std::endl;
        return false;
    }

    // Five drivers are accepted: qcow2, shared, fs_lvm and lvm_lvm always, and Ceph only when
    // ceph_allowed_. Four known drivers are refused by name. A text that tm_mad_from_str does not
    // know maps to TM_MAD_NONE and gets the "unsupported" message.
    bool read_tm_mad(const std::string& text, opennebula_device_info& info) const {
        const TM_MAD_TYPE tm_mad = tm_mad_from_str(text);
        switch (tm_mad) {
            case TM_MAD_CEPH:
                if (!ceph_allowed_)
                    return fail(std::string("module doesn't support Ceph RADOS block devices: ") +
                                "required qemu version at least 2.11");
                [[fallthrough]];
            case TM_MAD_QCOW2:
            case TM_MAD_FS_LVM:
            case TM_MAD_LVM_LVM:
            case TM_MAD_SHARED:
                info.tm_mad = tm_mad;
                return true;
            case TM_MAD_LVM_THIN:
            case TM_MAD_SSH:
            case TM_MAD_DEV:
            case TM_MAD_ISCSI:
                return fail("zv_module_kemlo_vm does not yet support TM_MAD: " + text);
            case TM_MAD_NONE:
                break;
        }
        return fail("unsupported TM_MAD value: " + text);
    }

    // This maps TYPE to the kind of record. FILE, BLOCK and RBD become disks, CDROM and RBD_CDROM
    // CD-ROMs, fs and swap the volatile kind. Any other TYPE fails the disk and, with it, the
    // whole load.
    bool read_device(const std::string& text, opennebula_device_info& info) const {
        if (text == "FILE" || text == "BLOCK" || text == "RBD")
            info.device = kvm_device_type::disk;
        else if (text == "CDROM" || text == "RBD_CDROM")
            info.device = kvm_device_type::cdrom;
        else if (text == "fs" || text == "swap")
            info.device = static_cast<kvm_device_type>(volatile_disk);
        else
            return fail("unsupported type: " + text);
        return true;
    }

    // CDROM is stored as a file disk, and RBD as a network disk. Any other DISK_TYPE fails.
    bool read_disk_type(const std::string& text, opennebula_device_info& info) const {
        if (text == "FILE" || text == "CDROM")
            info.type = kvm_disk_type::file;
        else if (text == "BLOCK")
            info.type = kvm_disk_type::block;
        else if (text == "RBD")
            info.type = kvm_disk_type::network;
        else
            return fail("unsupported disk type: " + text);
        return true;
    }

    // In a live read a volatile disk gets its id, size, target and device path from the running
    // domain, and is returned as 0 to be appended. Offline it is skipped with 2.
    int read_volatile(xmlNode* disk, opennebula_device_info& info) const {
        if (live_) {
            if (get_temporary_disk_info(doc_, disk, info) != 0) {
                fail("can't get the temporary disk info");
                return 1;
            }
            if (get_target_device_path(host_, deploy_id_, info) != 0) return 1;
        }
        ZvLogStream(ZvLogLvl::Info) << "The found disk is temporary (type: fs) - "
                                    << "it won't be added to the backup" << std::endl;
        return live_ ? 0 : 2;
    }

    // The disk file in the VM's directory, "disk." and the disk id.
    bool vm_disk_path(const std::string& disk_id, std::string& path) const {
        std::string dir;
        if (get_real_vm_path(vm_id_, dir) != 0) return fail("can't get real VM disk path: " + vm_id_);
        ZvLogStream(ZvLogLvl::Info) << "VM disk path: " << dir << std::endl;
        path = dir + "/disk." + disk_id;
        return true;
    }

    // The id is stored before any check, and a disk with no known driver fails. A live read stops
    // here, because there read_target finds the paths.
    bool read_disk_id(const std::string& text, opennebula_device_info& info) const {
        info.disk_id = text;
        if (info.tm_mad == TM_MAD_NONE) return fail("unsupported TM_MAD type: -1");
        if (live_) return true;
        std::string path;
        switch (info.tm_mad) {
            case TM_MAD_QCOW2:
            case TM_MAD_SHARED:
                if (!vm_disk_path(text, path)) return false;
                ZvLogStream(ZvLogLvl::Info) << "Disk found: " << path << std::endl;
                // The file found in the VM's directory is walked with host "", on this node, read
                // as its DRIVER format.
                return fill_backing_image_chain(path, info.format, info.backing_chain, force_share_, "") == 0;
            case TM_MAD_FS_LVM:
            case TM_MAD_LVM_LVM: {
                if (!vm_disk_path(text, path)) return false;
                ZvLogStream(ZvLogLvl::Info) << "LVM disk found: " << path << std::endl;
                std::string link;
                // Without full resolution, only the link's immediate target is read, on the VM's
                // host, and it becomes the only chain entry.
                if (read_file_link(path, link, host_, false) != 0) return false;
                info.backing_chain.push_back(link);
                return true;
            }
            // Ceph is handled in read() once the whole DISK is known; the other drivers need
            // nothing here.
            default:
                return true;
        }
    }

    // SOURCE is stored first in every case. For the file-based drivers it is then replaced by its
    // fully resolved path on this node, so a link in the image datastore names the real file.
    bool read_source(const std::string& text, opennebula_device_info& info) const {
        info.source = text;
        switch (info.tm_mad) {
            case TM_MAD_NONE:
                return fail("unsupported TM_MAD type: -1");
            case TM_MAD_QCOW2:
            case TM_MAD_LVM_LVM:
            case TM_MAD_SHARED: {
                std::string resolved;
                if (read_file_link(info.source, resolved, "", true) != 0) return false;
                info.source = resolved;
                if (info.persistent)
                    ZvLogStream(ZvLogLvl::Info) << "The disk is persistent, source: : " << info.source
                                                << std::endl;
                return true;
            }
            case TM_MAD_FS_LVM:
                // Offline, an FS_LVM disk's SOURCE is both its device file and its chain entry.
                if (!live_) {
                    info.device_file = info.source;
                    info.backing_chain.push_back(info.source);
                }
                return true;
            default:
                return true;
        }
    }

    // Offline, the target is only stored. In a live read each driver's path comes from the running
    // domain's domblklist.
    bool read_target(const std::string& text, opennebula_device_info& info) const {
        info.target = text;
        if (info.tm_mad == TM_MAD_NONE)
            return fail("unsupported TM_MAD type: " + tm_mad_to_str(TM_MAD_NONE));
        if (!live_) return true;
        switch (info.tm_mad) {
            case TM_MAD_QCOW2:
            case TM_MAD_SHARED:
                // The walk runs with host_. Since that is not empty it goes through ssh, even when
                // the VM runs on this node.
                return get_target_device_path(host_, deploy_id_, info) == 0 &&
                       fill_backing_image_chain(info.device_file, info.format, info.backing_chain,
                                                force_share_, host_) == 0;
            case TM_MAD_CEPH:
                if (get_target_device_path(host_, deploy_id_, info) != 0) return false;
                // A live Ceph disk's chain is the source libvirt reports, taken as it stands.
                info.backing_chain.push_back(info.device_file);
                return true;
            case TM_MAD_LVM_LVM: {
                if (get_target_device_path(host_, deploy_id_, info) != 0) return false;
                std::string link;
                // As offline, only the immediate link target of the LVM device becomes the chain
                // entry.
                if (read_file_link(info.device_file, link, host_, false) != 0) return false;
                info.backing_chain.push_back(link);
                return true;
            }
            // Every other driver, FS_LVM included, adds nothing in a live read.
            default:
                return true;
        }
    }

    xmlDoc* doc_;
    const std::string& vm_id_;
    const std::string& host_;
    const std::string& deploy_id_;
    bool force_share_, live_, ceph_allowed_;
};

}  // namespace

// The VM's host is asked before the VM document, and DEPLOY_ID is read from that document's root.
// Each DISK of each TEMPLATE goes through one DiskReader. A result of 1 stops the load, with the
// records already appended left in `devices`; 2 drops the disk; 0 appends it. The body runs
// through detail::logging_exceptions with load_signature and the failure value 1.
int load_VM_devices(const std::string& vm_id, std::vector<opennebula_device_info>& devices,
                    bool force_share, bool live, bool ceph_allowed) {
    return detail::logging_exceptions(load_signature, 1, [&] {
        std::string host;
        if (get_VM_host(vm_id, host) != 0) {
            ZvLogStream(ZvLogLvl::Error) << load_signature
                                         << ": can't get the hostname where VM resides" << std::endl;
            return 1;
        }
        detail::XmlDocument doc;
        if (!detail::show_vm_document(load_signature, vm_id, doc)) return 1;

        const std::string deploy_id = element_text(doc.get(), first_child(doc.root(), "DEPLOY_ID"));
        DiskReader reader(doc.get(), vm_id, host, deploy_id, force_share, live, ceph_allowed);
        for (xmlNode* tmpl = doc.root()->children; tmpl; tmpl = tmpl->next) {
            if (!has_name(tmpl, "TEMPLATE")) continue;
            for (xmlNode* disk = tmpl->children; disk; disk = disk->next) {
                if (!has_name(disk, "DISK")) continue;
                opennebula_device_info info;
                const int result = reader.read(disk, info);
                if (result == 1) return 1;
                if (result == 0) devices.push_back(std::move(info));
            }
        }
        return 0;
    });
}

int get_vm_rbd_disks(const std::string& vm_id, std::vector<RBD_disk>& disks) {
    // The command line is logged at Info before it runs.
    const std::string command = detail::vm_show_command(vm_id);
    ZvLogStream(ZvLogLvl::Info) << "Run command: '" << command << "'" << std::endl;
    std::string output;
    if (!detail::run_tool(rbd_signature, command, detail::kFollowingCommandError, output)) return 1;
    detail::XmlDocument doc;
    if (!detail::parse_and_check_root(rbd_signature, output, "VM", doc, nullptr, ": ")) return 1;
    const std::string ceph = tm_mad_to_str(TM_MAD_CEPH);
    for (xmlNode* tmpl = doc.root()->children; tmpl; tmpl = tmpl->next) {
        if (!has_name(tmpl, "TEMPLATE")) continue;
        for (xmlNode* disk = tmpl->children; disk; disk = disk->next) {
            if (!has_name(disk, "DISK")) continue;
            std::string disk_id, source, target;
            bool is_ceph = false, is_cdrom = false;
            // For a repeated child the last one wins. A DISK counts as Ceph when its TM_MAD text
            // equals the Ceph driver's text, and as a CD-ROM when TYPE is RBD_CDROM.
            for (xmlNode* child = disk->children; child; child = child->next) {
                if (has_name(child, "DISK_ID")) disk_id = element_text(doc.get(), child);
                if (has_name(child, "SOURCE")) source = element_text(doc.get(), child);
                if (has_name(child, "TARGET")) target = element_text(doc.get(), child);
                if (has_name(child, "TM_MAD")) is_ceph = element_text(doc.get(), child) == ceph;
                if (has_name(child, "TYPE")) is_cdrom = element_text(doc.get(), child) == "RBD_CDROM";
            }
            if (!is_ceph || is_cdrom) continue;
            // The image id follows "one/one-"; a SOURCE that ends there or before
            // names no image.
            constexpr std::size_t id_start = 8;
            // The first eight characters are passed over whatever they are. "one/one-17" gives
            // image id "17", while a SOURCE of eight characters or fewer fails the whole call.
            // Disks appended before it stay.
            if (source.size() <= id_start) {
                ZvLogStream(ZvLogLvl::Error)
                    << rbd_signature << ": Ceph disk " << disk_id << " of VM " << vm_id
                    << (source.empty() ? " has no SOURCE" : " has a SOURCE that names no image: " + source)
                    << std::endl;
                return 1;
            }
            RBD_disk rbd;
            rbd.image_id = source.substr(id_start);
            rbd.vm_id = vm_id;
            rbd.disk_id = disk_id;
            rbd.target = target;
            disks.push_back(std::move(rbd));
        }
    }
    return 0;
}

// "one-17-42-0" gives image "17", VM "42" and disk "0", with fields split at "-". Fields that are
// missing stay empty, and text after a fourth "-" is dropped. A name of exactly four characters
// gives three empty fields.
RBD_disk fill_rbd_disk_struct_from_target(const std::string& name, const std::string& target) {
    std::istringstream fields(name.substr(4));  // after "one-"
    RBD_disk disk;
    std::getline(fields, disk.image_id, '-');
    std::getline(fields, disk.vm_id, '-');
    std::getline(fields, disk.disk_id, '-');
    disk.target = target;
    return disk;
}

// "/dev/rbd/one/one-17.snap" gives "one-17.snap" and then "snap", returning 1. Only the first "."
// splits, so "a.b.c" gives "b.c". A name without "/" is taken whole, and without "." it stays the
// file name, returning 0.
int parse_rbd_disk_name(const std::string& path, std::string& name) {
    const std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) return 0;
    name = name.substr(dot + 1);
    return 1;
}

}  // namespace zv_opennebula_common
