// What a domain definition names that no second domain may share, read from and
// written into libvirt domain XML: the files of its disks, the MAC addresses of its
// interfaces, its NVRAM file and the files its character devices write. Used by the
// restore deployment and its look at the host's domains.
//
//   for (const auto& slot : kvm_identity::slots(root))
//       if (slot.mac) xmlUnlinkNode(slot.node);
#pragma once

#include <libxml/tree.h>

#include <map>
#include <string>
#include <vector>

namespace kvm_identity {

// One value of a definition that makes it a machine of its own. The key names the
// place in the definition ("interface[0].mac", "nvram", "serial[0].source",
// "console[0].log", ...), so that the same place of two definitions can be matched.
struct slot {
    std::string key;
    xmlNodePtr node = nullptr;        // the element that holds the value
    const char* attribute = nullptr;  // the attribute holding it; nullptr: the element's text
    bool mac = false;                 // a MAC address (the element is <mac>); else a file path
};

// The slots of a definition, in document order.
std::vector<slot> slots(xmlNodePtr root);
std::string value(const slot& s);
void set_value(const slot& s, const std::string& text);

// Every path the definition names as a disk or a backing file of one (file and
// block sources), and the paths of its slots.
std::vector<std::string> named_paths(xmlNodePtr root);
}  // namespace kvm_identity
