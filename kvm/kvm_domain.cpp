// Domain state, disks and guest agent: whether a domain may be backed up and is
// running, its block devices with their backing chains, its XML definition, and
// whether its QEMU guest agent can freeze the guest's file systems.
#include "kvm/zv_module_kvm.h"
#include "kvm/kvm_log.h"
#include "kvm/kvm_virsh.h"
#include "kvm/kvm_xml.h"

#include "common/zv_logger.h"
#include "common/zv_utils_common.h"

#include <boost/filesystem.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <utility>

namespace fs = boost::filesystem;
namespace json = boost::json;
using zv_utils_common::shell_quote;

namespace {

// Used only as prefixes of log lines, so each message names the method it came from; changing one
// changes the logs and nothing else.
const char* const online_signature = "bool ZvModuleKvm::is_VM_online(std::__cxx11::string, bool&)";
const char* const devices_signature =
    "bool ZvModuleKvm::load_online_VM_devices(std::__cxx11::string, std::vector<kvm_device_info>*)";
const char* const xml_signature =
    "bool ZvModuleKvm::create_VM_xml(std::__cxx11::string, std::__cxx11::string)";
const char* const agent_signature = "bool ZvModuleKvm::qemu_guest_agent_enabled()";

// Looked up in table order by disk_type_from_word and disk_type_word; the words are matched
// against the first column of a domblklist line.
const std::pair<const char*, kvm_disk_type> disk_type_words[] = {
    {"file", kvm_disk_type::file},       {"block", kvm_disk_type::block},
    {"dir", kvm_disk_type::dir},         {"network", kvm_disk_type::network},
    {"volume", kvm_disk_type::volume},   {"nvme", kvm_disk_type::nvme},
};

// Looked up by device_type_from_word against the second column of a domblklist line; a word
// missing here makes the whole device listing fail.
const std::pair<const char*, kvm_device_type> device_type_words[] = {
    {"floppy", kvm_device_type::floppy},
    {"disk", kvm_device_type::disk},
    {"cdrom", kvm_device_type::cdrom},
    {"lun", kvm_device_type::lun},
};

// Turns a serialized JSON string such as "\"x.y\"" into x.y by dropping every double quote,
// including any inside the text.
std::string without_double_quotes(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
}

// libxml returns a null pointer for absent content or properties; this maps that to an empty
// string so callers compare without testing for null.
std::string xml_text(const xmlChar* text) {
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace

// Checks a file written by create_VM_xml: it must parse, have a domain root, and name the
// requested domain through its name, uuid or id. On false, fault holds a phrase that the caller
// logs right after the file's path.
bool ZvModuleKvm::saved_domain_xml_is_whole(const std::string& xml_path, const std::string& domain,
                                         std::string& fault) {
    // NONET keeps the parser off the network; NOERROR and NOWARNING stop libxml from printing its
    // own messages, since the reason is reported through fault.
    xmlDocPtr parsed = xmlReadFile(xml_path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                  XML_PARSE_NOWARNING);
    if (parsed == nullptr) {
        fault = "is not a whole XML document";
        return false;
    }
    // Owning the document here frees it on each of the returns below.
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(parsed, xmlFreeDoc);
    const xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "domain") != 0) {
        fault = "is not a domain definition";
        return false;
    }
    std::string name, uuid;
    // Only direct children of the root are scanned, and the first name and first uuid win; text
    // and comment nodes are skipped.
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        // xmlNodeGetContent returns an allocated copy or null; it is freed on each turn whatever
        // its name was.
        xmlChar* text = xmlNodeGetContent(child);
        if (xmlStrcmp(child->name, BAD_CAST "name") == 0 && name.empty()) name = xml_text(text);
        if (xmlStrcmp(child->name, BAD_CAST "uuid") == 0 && uuid.empty()) uuid = xml_text(text);
        xmlFree(text);
    }
    // The id attribute is read the same way; a root without one gives an empty id_text.
    xmlChar* id = xmlGetProp(root, BAD_CAST "id");
    const std::string id_text = xml_text(id);
    xmlFree(id);
    // The domain may have been named by its name, its UUID or its id.
    if (name.empty() ||
        (name != domain && !boost::algorithm::iequals(uuid, domain) && id_text != domain)) {
        // The UUID is compared ignoring case, so "ABCD..." matches "abcd..."; name and id must
        // match exactly.
        fault = "does not define the domain (its name is \"" + name + "\")";
        return false;
    }
    return true;
}

// Linear scan of the table; an unknown word returns false and leaves type as it was.
bool ZvModuleKvm::disk_type_from_word(const std::string& word, kvm_disk_type& type) {
    for (const auto& entry : disk_type_words) {
        if (word == entry.first) {
            type = entry.second;
            return true;
        }
    }
    return false;
}

// Same as disk_type_from_word, over the device words.
bool ZvModuleKvm::device_type_from_word(const std::string& word, kvm_device_type& type) {
    for (const auto& entry : device_type_words) {
        if (word == entry.first) {
            type = entry.second;
            return true;
        }
    }
    return false;
}

// Inverse of disk_type_from_word; a value outside the table, such as one cast from 9, comes out as
// its number, "9".
std::string ZvModuleKvm::disk_type_word(kvm_disk_type type) {
    for (const auto& entry : disk_type_words)
        if (entry.second == type) return entry.first;
    return std::to_string(zelvor_common::to_underlying(type));
}

// Maps virsh domstate's answer: running or paused gives online true and returns true, shut off
// returns true with online false, and idle, crashed, pmsuspended, in shutdown, an unknown word or
// a failed command return false. It also sets the vm_paused member.
bool ZvModuleKvm::is_VM_online(std::string domain, bool& online) {
    // Cleared first so every false return leaves online false.
    online = false;
    try {
        // The domain is shell-quoted because the command line is run through a shell, as the
        // redirection in create_VM_xml shows.
        const std::string command = virsh_command("-q domstate " + shell_quote(domain));
        std::string output;
        if (zv_utils_common::execute_command(command, output) != 0) {
            ZvLogStream(ZvLogLvl::Error) << online_signature << ": Command: " << command << std::endl;
            ZvLogStream(ZvLogLvl::Error) << output << std::endl;
            return false;
        }
        // Removing every newline makes "running\n" compare equal to "running".
        output.erase(std::remove(output.begin(), output.end(), '\n'), output.end());
        ZvLogStream(ZvLogLvl::Info) << "Status of VM '" << domain << "': |" << output << "|"
                                    << std::endl;
        // Reset before the state is judged, so no return leaves a true from an earlier call.
        vm_paused = false;
        if (output == "idle" || output == "crashed" || output == "pmsuspended" ||
            output == "in shutdown")
            return false;
        // A paused domain may be resumed at any moment, and then it writes to its
        // images while they are copied: it gets a snapshot like a running one.
        if (output == "running" || output == "paused") {
            online = true;
            vm_paused = output == "paused";
            return true;
        }
        // A domain that is shut off may be backed up without a snapshot: success with online
        // false.
        if (output == "shut off") return true;
        ZvLogStream(ZvLogLvl::Error) << online_signature << ": unknown state of VM '" << domain
                                     << "': " << output << std::endl;
        return false;
    } catch (const std::exception& e) {
        ZvLogStream(ZvLogLvl::Error) << online_signature << ": " << e.what() << std::endl;
        return false;
    }
}

// Splits one domblklist --details line into Type, Device, Target and Source. For "file disk vda
// /var/a b.qcow2" the words are file, disk, vda and "/var/a b.qcow2". A blank line sets empty and
// returns true; missing trailing columns keep their defaults.
bool ZvModuleKvm::parse_block_device_line(std::string line, kvm_device_info& device, bool& empty) {
    // The source is the last column and the rest of the line: an image path may hold
    // blanks, and cutting it at the first one would name another file (or none).
    const char* const blanks = " \t\r";
    std::vector<std::string> words;
    std::size_t at = line.find_first_not_of(blanks);
    // Collects at most three words; at ends on the start of the next word, or npos when the line
    // ran out.
    while (at != std::string::npos && words.size() < 3) {
        const std::size_t end = line.find_first_of(blanks, at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : line.find_first_not_of(blanks, end);
    }
    // What remains, with trailing blanks and a carriage return cut off, is the source.
    if (at != std::string::npos)
        words.push_back(line.substr(at, line.find_last_not_of(blanks) + 1 - at));
    empty = words.empty();
    if (empty) return true;

    // Resets every field, so nothing from an earlier line survives; the defaults are file and
    // disk.
    device = kvm_device_info();
    if (!disk_type_from_word(words[0], device.type)) {
        ZvLogStream(ZvLogLvl::Error) << devices_signature << ": " << "/usr/bin/virsh"
                                     << " returned wrong type: " << words[0] << std::endl;
        return false;
    }
    // A line holding only the type keeps the default disk device.
    if (words.size() > 1 && !device_type_from_word(words[1], device.device)) {
        ZvLogStream(ZvLogLvl::Error) << devices_signature << ": " << "/usr/bin/virsh"
                                     << " returned wrong device: " << words[1] << std::endl;
        return false;
    }
    if (words.size() > 2) device.target = words[2];
    if (words.size() > 3) device.source = words[3];
    return true;
}

// Maps each disk's target dev to its driver type, for disk elements under the root's devices.
// Within a disk the first target and first driver count; a duplicate target keeps its first entry,
// as emplace never overwrites. Returns false if the XML does not parse or its root is not domain.
bool ZvModuleKvm::disk_formats_from_xml(const std::string& xml,
                                        std::map<std::string, std::string>& formats) {
    // Cleared first, so a failed parse leaves an empty map rather than an older one.
    formats.clear();
    xmlDocPtr parsed = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (parsed == nullptr) return false;
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(parsed, xmlFreeDoc);
    const xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !kvm_xml::named(root, "domain")) return false;
    for (xmlNodePtr devices = root->children; devices != nullptr; devices = devices->next) {
        if (!kvm_xml::named(devices, "devices")) continue;
        for (xmlNodePtr disk = devices->children; disk != nullptr; disk = disk->next) {
            if (!kvm_xml::named(disk, "disk")) continue;
            std::string target, format;
            for (xmlNodePtr item = disk->children; item != nullptr; item = item->next) {
                if (kvm_xml::named(item, "target") && target.empty()) target = kvm_xml::property(item, "dev");
                if (kvm_xml::named(item, "driver") && format.empty()) format = kvm_xml::property(item, "type");
            }
            // libvirt never probes a format either: a disk that declares none is raw.
            if (!target.empty()) formats.emplace(target, format.empty() ? "raw" : format);
        }
    }
    return true;
}

// Reads the live definition with virsh dumpxml and extracts the formats; a failed command and
// unparsable XML both log the command and its output.
bool ZvModuleKvm::read_disk_formats(const std::string& domain,
                                    std::map<std::string, std::string>& formats) {
    const std::string command = virsh_command("dumpxml " + shell_quote(domain));
    std::string output;
    if (zv_utils_common::execute_command(command, output) == 0 && disk_formats_from_xml(output, formats))
        return true;
    ZvLogStream(ZvLogLvl::Error) << devices_signature << ": Can't read the disk formats of VM: " << domain
                                 << std::endl;
    log_failed_command(ZvLogLvl::Error, command, output);
    return false;
}

// Walks from the source down its chain, appending each file to backing_chain. The first file is
// read as the domain's declared format, each later one as the format its child image declares.
// False fails the backup; for a device that is not a disk, some errors only warn and return true
// with the chain so far.
bool ZvModuleKvm::read_backing_chain(kvm_device_info& device) {
    // Every file of a saved disk's chain is archived with it: a chain cut short here
    // would make a backup that restores without its base. A drive that is not saved
    // (a CD-ROM, a floppy, a lun) only loses the rest of its chain.
    const bool saved = device.device == kvm_device_type::disk;
    const ZvLogLvl::Level level = saved ? ZvLogLvl::Error : ZvLogLvl::Warning;
    const bool removable = device.device == kvm_device_type::cdrom || device.device == kvm_device_type::floppy;
    std::string path = device.source;
    // The format each file is read as: the domain's declaration for the source, then
    // what each image declares for the file under it. qemu-img never guesses one from
    // a file's content, which the guest writes.
    std::string format = device.format.empty() ? "raw" : device.format;
    // A source of "-" or empty ends the walk with nothing added.
    while (path != "-" && !path.empty()) {
        // A network source is no local file: it is recorded as the whole chain and nothing under
        // it is followed.
        if (device.type == kvm_disk_type::network) {
            device.backing_chain.push_back(path);
            return true;
        }
        if (!fs::exists(path)) {
            // A medium that was taken away is nothing the backup would save.
            if (removable) {
                ZvLogStream(ZvLogLvl::Warning) << "The image of "
                                               << (device.device == kvm_device_type::cdrom ? "cdrom " : "floppy ")
                                               << device.target << " is gone: " << path
                                               << "; it is not saved, the backup goes on" << std::endl;
                return true;
            }
            ZvLogStream(ZvLogLvl::Error) << devices_signature << ": Can't find file: " << path
                                         << std::endl;
            return false;
        }
        // Only a path whose last element is a link is resolved; canonical then resolves every link
        // and . or .. in it, so the cycle test and the archive see the real file.
        if (fs::is_symlink(path)) path = fs::canonical(path, fs::current_path()).string();
        // An image that names one of its own descendants as backing file would
        // otherwise keep the walk going for ever.
        if (std::find(device.backing_chain.begin(), device.backing_chain.end(), path) !=
            device.backing_chain.end())
            return true;
        // The file is recorded before its format is checked, so a raw image ends the chain as its
        // last member.
        device.backing_chain.push_back(path);
        // A raw image has no backing file: whatever header it seems to hold is the
        // guest's data.
        if (format == "raw") return true;

        // The whole JSON document is read rather than grepped for the member, so that
        // a backing path holding blanks, commas or quotes comes out as it is.
        const std::string command = std::string("/usr/bin/qemu-img") +
                                    (qemu_img_force_share ? " info --force-share " : " info ") + "-f " +
                                    shell_quote(format) + " " + shell_quote(path) + " --output=json";
        std::string output;
        // A failed qemu-img fails a saved disk; other devices keep the chain read so far.
        // --force-share lets qemu-img read an image a running qemu holds locked.
        if (zv_utils_common::execute_command(command, output) != 0) {
            ZvLogStream(level) << devices_signature << ": Can't read the backing file of disk "
                               << device.target << ": " << path << std::endl;
            log_failed_command(level, command, output);
            return !saved;
        }
        // The error_code overload turns malformed output into ec instead of an exception.
        boost::system::error_code ec;
        const json::value info = json::parse(output, ec);
        if (ec || !info.is_object()) {
            ZvLogStream(ZvLogLvl::Error) << devices_signature << ": Can't find backing filename"
                                         << std::endl;
            log_failed_command(ZvLogLvl::Error, command, output);
            return false;
        }
        // Without this member the image has no backing file and the chain is complete; a member
        // that is not a non-empty string is an error for every device type.
        const json::value* backing = info.as_object().if_contains("full-backing-filename");
        if (!backing) return true;
        if (!backing->is_string() || backing->as_string().empty()) {
            ZvLogStream(ZvLogLvl::Error) << devices_signature << ": Can't find backing filename"
                                         << std::endl;
            log_failed_command(ZvLogLvl::Error, command, output);
            return false;
        }
        const std::string next(backing->as_string());
        // The next format comes only from what the image declares, never from probing. E.g.
        // a.qcow2 declaring b.img with format raw: b.img is pushed on the next turn and the raw
        // test stops the walk.
        const json::value* declared = info.as_object().if_contains("backing-filename-format");
        if (declared == nullptr || !declared->is_string() || declared->as_string().empty()) {
            ZvLogStream(level) << devices_signature << ": the image " << path << " of disk "
                               << device.target << " names its backing file " << next
                               << " without its format, which is not guessed from the file's content;"
                               << " declare it with: /usr/bin/qemu-img rebase -u -f " << shell_quote(format)
                               << " -F FORMAT -b " << shell_quote(next) << " " << shell_quote(path)
                               << std::endl;
            // A saved disk fails here; the logged rebase -u command shows how to record the
            // backing format in the image.
            return !saved;
        }
        format = std::string(declared->as_string());
        path = next;
    }
    return true;
}

// Lists the domain's block devices, reads their declared formats once, then parses each line and
// walks its chain. Any failure returns false at once, leaving in devices the entries already
// pushed; devices must not be null.
bool ZvModuleKvm::load_online_VM_devices(std::string domain, std::vector<kvm_device_info>* devices) {
    const std::string command = virsh_command("-q domblklist --details " + shell_quote(domain));
    std::string output;
    if (zv_utils_common::execute_command(command, output) != 0) {
        ZvLogStream(ZvLogLvl::Error) << devices_signature << ": Command " << command << std::endl;
        ZvLogStream(ZvLogLvl::Error) << output << std::endl;
        return false;
    }
    std::map<std::string, std::string> formats;
    // The formats come from a separate dumpxml, matched to the listing by target name.
    if (!read_disk_formats(domain, formats)) return false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        kvm_device_info device;
        bool empty = false;
        if (!parse_block_device_line(line, device, empty)) return false;
        if (empty) continue;
        const auto declared = formats.find(device.target);
        // A target the XML does not list is treated as raw.
        device.format = declared == formats.end() ? "raw" : declared->second;
        // A line without a source column is kept with an empty chain.
        if (!device.source.empty() && !read_backing_chain(device)) return false;
        devices->push_back(std::move(device));
    }
    return true;
}

// Writes the domain's definition, with its security information, to xml_path through a shell
// redirection, then checks it by reading it back. Any std::exception on the way is logged and
// becomes false.
bool ZvModuleKvm::create_VM_xml(std::string domain, std::string xml_path) {
    try {
        // With its security information the definition keeps the console passwords,
        // so the file is made readable by its owner alone before anything is in it.
        const int fd = ::open(xml_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Only the creation with mode 0600 is wanted; the redirection below opens the same path
        // again and truncates it.
        if (fd >= 0) ::close(fd);
        const std::string command = virsh_command("dumpxml --security-info " + shell_quote(domain)) + " > " +
                                    shell_quote(xml_path);
        std::string output;
        if (zv_utils_common::execute_command(command, output) == 0) {
            // virsh ends with 0 even when its output could not be written (a full
            // disk): only a definition that reads back whole is worth archiving.
            std::string fault;
            if (saved_domain_xml_is_whole(xml_path, domain, fault)) return true;
            ZvLogStream(ZvLogLvl::Error) << xml_signature << ": Can't create xml file of VM: " << domain
                                         << ": the saved file " << xml_path << " " << fault << std::endl;
            return false;
        }
        ZvLogStream(ZvLogLvl::Error) << xml_signature << ": Can't create xml file of VM: " << domain
                                     << std::endl;
        // log_failed_command writes the command and its output at the given level.
        log_failed_command(ZvLogLvl::Error, command, output);
        return false;
    } catch (const std::exception& e) {
        ZvLogStream(ZvLogLvl::Error) << xml_signature << ": " << e.what() << std::endl;
        return false;
    }
}

// Sends guest-info to the agent of options_.resource through virsh qemu-agent-command. A non-zero
// exit is taken as no usable agent, with a warning; otherwise the reply is judged by
// guest_info_allows_freeze.
bool ZvModuleKvm::qemu_guest_agent_enabled() {
    const std::string& domain = options_.resource;
    // Serializes to {"execute":"guest-info","arguments":{}}, which shell_quote passes as one
    // argument.
    const std::string request =
        json::serialize(json::object{{"execute", "guest-info"}, {"arguments", json::object()}});
    const std::string command =
        virsh_command("qemu-agent-command " + shell_quote(domain) + " " + shell_quote(request));
    std::string output;
    if (zv_utils_common::execute_command(command, output) != 0) {
        ZvLogStream(ZvLogLvl::Warning) << agent_signature
                                       << ": it looks like qemu-guest-agent is not enabled on VM: "
                                       << domain << std::endl;
        ZvLogStream(ZvLogLvl::Warning) << "Command was: " << command << std::endl;
        ZvLogStream(ZvLogLvl::Warning) << "Command output: " << output << std::endl;
        return false;
    }
    return guest_info_allows_freeze(output, domain);
}

// True only when the reply's return object lists a supported command named guest-fsfreeze-freeze
// whose enabled member is JSON true. Each malformed shape returns false with a warning.
bool ZvModuleKvm::guest_info_allows_freeze(const std::string& reply, const std::string& domain) {
    try {
        // The throwing overload of parse: a syntax error lands in the catch clauses below.
        const json::value parsed = json::parse(reply);
        if (!parsed.is_object()) {
            ZvLogStream(ZvLogLvl::Warning) << agent_signature
                                           << ": json value is not qemu-agent-command response"
                                           << std::endl;
            return false;
        }
        if (parsed.as_object().empty()) {
            ZvLogStream(ZvLogLvl::Warning) << agent_signature << ": json object value is empty. "
                                           << "Expected qemu-agent-command response" << std::endl;
            return false;
        }
        std::string version;
        // enabled is kept as serialized JSON, so only the boolean true gives "true"; a string
        // "true" serializes to "\"true\"" and never matches.
        std::vector<std::pair<std::string, std::string>> commands;  // name, "enabled" as JSON
        for (const auto& member : parsed.as_object()) {
            if (member.key() != "return") continue;
            if (!member.value().is_object()) {
                ZvLogStream(ZvLogLvl::Warning)
                    << agent_signature
                    << ": json value is not 'return' object for qemu-agent-command" << std::endl;
                return false;
            }
            const json::object& info = member.value().as_object();
            if (info.empty()) {
                ZvLogStream(ZvLogLvl::Warning) << agent_signature << ": json object value is empty. "
                                               << "Expected qemu-agent-command return info"
                                               << std::endl;
                return false;
            }
            for (const auto& field : info) {
                if (field.key() == "version") {
                    // The version is only logged; any JSON value is accepted and its quotes
                    // dropped.
                    version = without_double_quotes(json::serialize(field.value()));
                } else if (field.key() == "supported_commands") {
                    if (!field.value().is_array()) {
                        ZvLogStream(ZvLogLvl::Warning)
                            << agent_signature
                            << ": json value is not an array of 'supported_command' objects"
                            << std::endl;
                        return false;
                    }
                    const json::array& supported = field.value().as_array();
                    if (supported.empty()) {
                        ZvLogStream(ZvLogLvl::Warning)
                            << agent_signature << ": array of 'supported_command' objects is empty"
                            << std::endl;
                        return false;
                    }
                    for (const json::value& entry : supported) {
                        if (!entry.is_object()) {
                            ZvLogStream(ZvLogLvl::Warning)
                                << agent_signature << ": json value is not 'supported_command' object"
                                << std::endl;
                            return false;
                        }
                        if (entry.as_object().empty()) {
                            ZvLogStream(ZvLogLvl::Warning)
                                << agent_signature << ": json object value is empty. "
                                << "Expected info about guest agent supported command" << std::endl;
                            return false;
                        }
                        // A command without a name gets an empty one, which never matches.
                        std::string name, enabled;
                        if (const json::value* value = entry.as_object().if_contains("name"))
                            name = without_double_quotes(json::serialize(*value));
                        if (const json::value* value = entry.as_object().if_contains("enabled"))
                            enabled = json::serialize(*value);
                        commands.emplace_back(name, enabled);
                    }
                }
            }
        }
        // Searched after the whole reply is read, so version and supported_commands may come in
        // either order and the logged version is whatever was found.
        for (const auto& command : commands) {
            if (command.first == "guest-fsfreeze-freeze" && command.second == "true") {
                ZvLogStream(ZvLogLvl::Info) << "qemu-guest-agent is enabled on VM " << domain
                                            << ", agent version: " << version << std::endl;
                return true;
            }
        }
        ZvLogStream(ZvLogLvl::Warning) << agent_signature
                                       << ": it looks like qemu-guest-agent is not enabled on VM: "
                                       << domain << std::endl;
        return false;
    } catch (const boost::system::system_error& e) {
        // Reached on a JSON syntax error from json::parse; every catch clause ends in the false
        // below.
        ZvLogStream(ZvLogLvl::Error) << agent_signature << ": json: " << e.what() << std::endl;
    } catch (const std::bad_alloc& e) {
        ZvLogStream(ZvLogLvl::Warning) << agent_signature << ": json parsing failed: " << e.what()
                                       << std::endl;
    } catch (const std::exception& e) {
        ZvLogStream(ZvLogLvl::Error) << agent_signature << ": exception: " << e.what() << std::endl;
    }
    return false;
}
