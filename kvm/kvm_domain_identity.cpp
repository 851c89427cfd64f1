/*
 * Finds, reads and rewrites parts of a libvirt domain definition held as a libxml2 tree. slots
 * walks the root's <os> and <devices> children and returns records that point at the element, and
 * optionally the attribute, holding each per-machine value. value and set_value read and write
 * through such a record, so a slot stays usable only while its node stays in the tree. named_paths
 * and disk_files collect disk source paths, and the standby mark functions read, remove and append
 * a namespaced element under <metadata>.
 */
#include "kvm/kvm_domain_identity.h"

#include "kvm/kvm_xml.h"

#include <cstring>

using kvm_xml::named;
using kvm_xml::property;

namespace kvm_identity {

namespace {

// libvirt keeps a <metadata> element by its namespace; the prefix is ours to choose.
const char* const standby_namespace = "urn:zelvor:kvm:standby";
// The prefix is used only when writing; reading matches the namespace URI, so a mark written under
// any prefix is still found.
const char* const standby_prefix = "zelvor";

// xmlNodeGetContent joins the text of the node and all its descendants into a buffer the caller
// must free; a null result gives an empty string.
std::string text_of(xmlNodePtr node) {
    xmlChar* value = xmlNodeGetContent(node);
    if (value == nullptr) return std::string();
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

// Looks only at direct children and returns the first match in document order, so any later
// duplicate is ignored.
xmlNodePtr first_child(xmlNodePtr node, const char* name) {
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
        if (named(child, name)) return child;
    return nullptr;
}

bool is_standby_mark(xmlNodePtr node) {
    return named(node, "standby") && node->ns != nullptr && node->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(node->ns->href), standby_namespace) == 0;
}

// A disk's source and those of its backing stores, however deep.
void disk_sources(xmlNodePtr node, std::vector<std::string>& paths) {
    // Recurses once per nested <backingStore>, so an outer source comes before the sources it is
    // backed by; a <source> carrying both file and dev adds both.
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (named(child, "source")) {
            for (const char* attribute : {"file", "dev"}) {
                const std::string path = property(child, attribute);
                if (!path.empty()) paths.push_back(path);
            }
        } else if (named(child, "backingStore")) {
            disk_sources(child, paths);
        }
    }
}

}  // namespace

// Each <os> and each <devices> child of the root is scanned, so a definition with several of
// either yields the slots of all of them.
std::vector<slot> slots(xmlNodePtr root) {
    std::vector<slot> found;
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (named(child, "os")) {
            xmlNodePtr nvram = first_child(child, "nvram");
            if (nvram == nullptr) continue;
            // <nvram>PATH</nvram>, or <nvram type='file'><source file='PATH'/></nvram>;
            // an NVRAM on the network is no file of this host.
            if (xmlNodePtr source = first_child(nvram, "source")) {
                // A <source> with an empty or missing file adds nothing, and the <nvram> text is
                // then not consulted.
                if (!property(source, "file").empty()) found.push_back({"nvram", source, "file", false});
            } else if (!text_of(nvram).empty()) {
                found.push_back({"nvram", nvram, nullptr, false});
            }
            continue;
        }
        if (!named(child, "devices")) continue;
        std::map<std::string, int> counts;
        for (xmlNodePtr device = child->children; device != nullptr; device = device->next) {
            // Text and comment nodes between devices are skipped before their name is read.
            if (device->type != XML_ELEMENT_NODE) continue;
            const std::string kind = reinterpret_cast<const char*>(device->name);
            const bool interface = kind == "interface";
            if (!interface && kind != "serial" && kind != "console" && kind != "parallel" && kind != "channel")
                continue;
            // The index counts every device of that kind, including those that yield no slot: the
            // second <serial> gets "serial[1]." even if the first had no file. Two definitions
            // thus key the same sibling position alike.
            const std::string at = kind + "[" + std::to_string(counts[kind]++) + "].";
            if (interface) {
                if (xmlNodePtr mac = first_child(device, "mac"))
                    found.push_back({at + "mac", mac, "address", true});
                continue;
            }
            // Only a type='file' device gets a source slot; its <log> file is taken whatever the
            // device's type.
            if (property(device, "type") == "file") {
                xmlNodePtr source = first_child(device, "source");
                if (source != nullptr && !property(source, "path").empty())
                    found.push_back({at + "source", source, "path", false});
            }
            xmlNodePtr log = first_child(device, "log");
            if (log != nullptr && !property(log, "file").empty()) found.push_back({at + "log", log, "file", false});
        }
    }
    return found;
}

std::string value(const slot& s) {
    return s.attribute != nullptr ? property(s.node, s.attribute) : text_of(s.node);
}

// The attribute is set, or created if absent; otherwise the element's text is replaced.
void set_value(const slot& s, const std::string& text) {
    if (s.attribute != nullptr) {
        xmlSetProp(s.node, BAD_CAST s.attribute, BAD_CAST text.c_str());
        return;
    }
    // Added content is stored as it is; xmlNodeSetContent would read "&" as markup.
    xmlNodeSetContent(s.node, nullptr);
    xmlNodeAddContent(s.node, BAD_CAST text.c_str());
}

// Disk paths come first, then every slot value except MAC addresses; duplicates are kept.
std::vector<std::string> named_paths(xmlNodePtr root) {
    std::vector<std::string> paths;
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (!named(child, "devices")) continue;
        for (xmlNodePtr disk = child->children; disk != nullptr; disk = disk->next)
            if (named(disk, "disk")) disk_sources(disk, paths);
    }
    for (const slot& s : slots(root))
        if (!s.mac) paths.push_back(value(s));
    return paths;
}

// A later disk with the same target dev overwrites an earlier one in the map.
std::map<std::string, std::string> disk_files(xmlNodePtr root) {
    std::map<std::string, std::string> files;
    for (xmlNodePtr child = root->children; child != nullptr; child = child->next) {
        if (!named(child, "devices")) continue;
        for (xmlNodePtr disk = child->children; disk != nullptr; disk = disk->next) {
            if (!named(disk, "disk") || property(disk, "type") != "file") continue;
            xmlNodePtr target = first_child(disk, "target");
            xmlNodePtr source = first_child(disk, "source");
            if (target != nullptr && source != nullptr) files[property(target, "dev")] = property(source, "file");
        }
    }
    return files;
}

// Only the first <metadata> and the first mark in it are read. The mark is reset before filling,
// so nothing the caller left in it survives. A repeated <directory> or image name keeps the last
// one. A mark whose directory is empty is still filled in, but false is returned.
bool read_standby_mark(xmlNodePtr root, standby_mark& mark) {
    xmlNodePtr metadata = first_child(root, "metadata");
    if (metadata == nullptr) return false;
    for (xmlNodePtr node = metadata->children; node != nullptr; node = node->next) {
        if (!is_standby_mark(node)) continue;
        mark = standby_mark();
        for (xmlNodePtr item = node->children; item != nullptr; item = item->next) {
            if (named(item, "directory")) mark.directory = text_of(item);
            if (named(item, "image")) mark.images[property(item, "name")] = text_of(item);
        }
        return !mark.directory.empty();
    }
    return false;
}

// next is taken before a node is unlinked and freed, since the freed node's link can no longer be
// followed.
void remove_standby_marks(xmlNodePtr root) {
    for (xmlNodePtr metadata = root->children; metadata != nullptr; metadata = metadata->next) {
        if (!named(metadata, "metadata")) continue;
        for (xmlNodePtr node = metadata->children; node != nullptr;) {
            xmlNodePtr next = node->next;
            if (is_standby_mark(node)) {
                xmlUnlinkNode(node);
                xmlFreeNode(node);
            }
            node = next;
        }
    }
}

// Appends without removing any mark already present. Because reading takes the first mark found, a
// call to remove_standby_marks beforehand keeps an older mark from being read instead of this one.
void add_standby_mark(xmlNodePtr root, const standby_mark& mark) {
    xmlNodePtr metadata = first_child(root, "metadata");
    if (metadata == nullptr) metadata = xmlNewChild(root, nullptr, BAD_CAST "metadata", nullptr);
    xmlNodePtr node = xmlNewChild(metadata, nullptr, BAD_CAST "standby", nullptr);
    // The namespace is declared on the standby element itself, and its children are created in the
    // same namespace.
    xmlNsPtr ns = xmlNewNs(node, BAD_CAST standby_namespace, BAD_CAST standby_prefix);
    xmlSetNs(node, ns);
    // xmlNewTextChild escapes what it is given: a path is stored as it is.
    xmlNewTextChild(node, ns, BAD_CAST "directory", BAD_CAST mark.directory.c_str());
    for (const auto& [name, path] : mark.images) {
        xmlNodePtr image = xmlNewTextChild(node, ns, BAD_CAST "image", BAD_CAST path.c_str());
        xmlSetProp(image, BAD_CAST "name", BAD_CAST name.c_str());
    }
}

}  // namespace kvm_identity
