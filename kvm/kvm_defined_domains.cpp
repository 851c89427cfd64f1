// The host's defined domains as a restore must see them: every path each one names
// (a restored file goes to none of them, whether or not the file is there), and the
// standby domain that replica applications into a restore directory keep up to date.
#include "kvm/zv_module_kvm.h"
#include "kvm/kvm_domain_identity.h"
#include "kvm/kvm_log.h"
#include "kvm/kvm_virsh.h"

#include "common/zv_logger.h"
#include "common/zv_shell.h"
#include "common/zv_utils_common.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <libxml/parser.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

const char* const domains_signature = "bool ZvModuleKvm::read_defined_domains(std::vector<defined_domain>&)";

using xml_document = std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)>;

std::set<std::string> words(const std::string& text) {
    std::set<std::string> found;
    std::istringstream in(text);
    for (std::string word; in >> word;) found.insert(word);
    return found;
}

// virsh answers a listing with UUIDs alone; anything else is no domain of ours to ask about.
bool is_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

void log_command(const std::string& what, const std::string& command, const std::string& output) {
    ZvLogStream(ZvLogLvl::Error) << domains_signature << ": " << what << std::endl;
    log_failed_command(ZvLogLvl::Error, command, output);
}

}  // namespace

std::string ZvModuleKvm::standby_directory() const {
    boost::system::error_code ec;
    const fs::path absolute = fs::absolute(options_.tmp_operation_directory);
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    return (ec ? absolute : resolved).lexically_normal().string();
}

bool ZvModuleKvm::read_defined_domains(std::vector<defined_domain>& domains) {
    domains.clear();
    std::string all, active;
    const std::string list_all = virsh_command("-q list --all --uuid");
    if (zv_utils_common::execute_command(list_all, all) != 0) {
        log_command("can't list the domains of this host", list_all, all);
        return false;
    }
    const std::string list_active = virsh_command("-q list --uuid");
    if (zv_utils_common::execute_command(list_active, active) != 0) {
        log_command("can't list the running domains of this host", list_active, active);
        return false;
    }
    const std::set<std::string> running = words(active);

    // The definition of a domain that another program removes meanwhile is no longer
    // there to ask for: that domain names nothing any more.
    auto definition = [&](const std::string& uuid, const char* options, xml_document& doc) {
        const std::string command =
            virsh_command(std::string("dumpxml ") + options + zv_utils_common::shell_quote(uuid));
        std::string output;
        if (zv_utils_common::execute_command(command, output) == 0) {
            doc.reset(xmlReadMemory(output.data(), static_cast<int>(output.size()), "domain.xml", nullptr,
                                    XML_PARSE_NONET));
            if (doc && xmlDocGetRootElement(doc.get()) != nullptr) return true;
        }
        std::string ignored;
        if (zv_utils_common::execute_command(virsh_command("-q dominfo " + zv_utils_common::shell_quote(uuid)),
                                             ignored) != 0)
            return false;
        log_command("can't read the definition of domain " + uuid, command, output);
        throw std::runtime_error("unreadable definition");
    };

    try {
        for (const std::string& uuid : words(all)) {
            if (!is_uuid(uuid)) continue;
            xml_document persistent(nullptr, xmlFreeDoc);
            if (!definition(uuid, "--inactive ", persistent)) continue;
            defined_domain domain;
            domain.uuid = uuid;
            domain.active = running.count(uuid) != 0;
            xmlNodePtr root = xmlDocGetRootElement(persistent.get());
            for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
                if (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, BAD_CAST "name") != 0) continue;
                xmlChar* name = xmlNodeGetContent(child);
                if (name != nullptr) domain.name = reinterpret_cast<const char*>(name);
                xmlFree(name);
                break;
            }
            domain.paths = kvm_identity::named_paths(root);
            domain.disk_files = kvm_identity::disk_files(root);
            for (const auto& slot : kvm_identity::slots(root))
                domain.identity[slot.key] = kvm_identity::value(slot);
            kvm_identity::standby_mark mark;
            if (kvm_identity::read_standby_mark(root, mark)) {
                domain.standby_of = mark.directory;
                domain.standby_images = mark.images;
            }
            // A running domain may write where its persistent definition does not say
            // (an overlay, a disk attached for this run only).
            xml_document live(nullptr, xmlFreeDoc);
            if (domain.active && definition(uuid, "", live)) {
                const auto more = kvm_identity::named_paths(xmlDocGetRootElement(live.get()));
                domain.paths.insert(domain.paths.end(), more.begin(), more.end());
            }
            domains.push_back(std::move(domain));
        }
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

bool ZvModuleKvm::find_standby(const std::vector<defined_domain>& domains,
                               const defined_domain*& standby) const {
    standby = nullptr;
    const std::string directory = standby_directory();
    std::string claimants;
    int claims = 0;
    for (const auto& domain : domains) {
        if (domain.standby_of != directory) continue;
        claimants += (claims++ == 0 ? "" : ", ") + domain.name + " (" + domain.uuid + ")";
        if (standby == nullptr) standby = &domain;
    }
    if (claims < 2) return true;
    standby = nullptr;
    ZvLogStream(ZvLogLvl::Error)
        << "More than one domain is marked as the standby that replicas applied to " << directory
        << " keep up to date: " << claimants
        << ". Undefine the copies, or remove the mark from all but one with: virsh metadata DOMAIN "
           "urn:zelvor:kvm:standby --remove --config"
        << std::endl;
    return false;
}

bool ZvModuleKvm::standby_is_shut_off(const defined_domain& standby) {
    if (!standby.active) return true;
    ZvLogStream(ZvLogLvl::Error) << "The standby domain " << standby.name << " (" << standby.uuid
                                 << "), which replicas applied to " << standby_directory()
                                 << " keep up to date, is running: no replica is applied to it. Shut it "
                                    "down, then apply the replica again."
                                 << std::endl;
    return false;
}

bool ZvModuleKvm::standby_still_shut_off() {
    const std::string command = virsh_command("-q domstate " + zv_utils_common::shell_quote(standby->uuid));
    std::string output;
    const bool answered = zv_utils_common::execute_command(command, output) == 0;
    if (answered && boost::algorithm::trim_copy(output) == "shut off") return true;
    defined_domain now = *standby;
    now.active = true;
    if (answered) return standby_is_shut_off(now);
    log_command("can't tell whether the standby domain " + standby->name + " is shut off", command, output);
    return false;
}

bool ZvModuleKvm::hold_application_directory() {
    const std::string& directory = options_.tmp_operation_directory;
    // The directory itself is locked: nothing is added to what the client gave. The
    // lock goes with the process, however it ends.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        ZvLogStream(ZvLogLvl::Error) << "virtual bool ZvModuleKvm::before_restore(): can't open the directory "
                                     << directory << " the replica is applied to: " << std::strerror(error)
                                     << std::endl;
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            ZvLogStream(ZvLogLvl::Error) << "Another replica application into " << directory
                                         << " is under way: this one is not applied. Apply it again once that "
                                            "one has ended."
                                         << std::endl;
        } else {
            ZvLogStream(ZvLogLvl::Error) << "virtual bool ZvModuleKvm::before_restore(): can't lock the directory "
                                         << directory << " the replica is applied to: " << std::strerror(error)
                                         << std::endl;
        }
        return false;
    }
    application_directory_fd = fd;
    return true;
}

bool ZvModuleKvm::before_restore() {
    if (options_.operation != ZvModuleOperations::ApplyReplica) return true;
    // Two applications of different records into one directory would write each
    // other's images and replace the standby's with a half-written one.
    if (application_directory_fd < 0 && !hold_application_directory()) return false;
    // A replica applied onto a plain copy of the images defines no domain.
    boost::system::error_code ec;
    if (!fs::exists(fs::symlink_status(options_.tmp_operation_directory + "/target_list", ec))) return true;
    // The standby's images are replaced only after the archiver has written the
    // replica; a standby that runs is refused before it writes anything.
    std::vector<defined_domain> domains;
    const defined_domain* standby = nullptr;
    if (!read_defined_domains(domains) || !find_standby(domains, standby)) return false;
    return standby == nullptr || standby_is_shut_off(*standby);
}
