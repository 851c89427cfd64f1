// What a domain definition names that no second domain may share, read from and
// written into libvirt domain XML: the files of its disks, the MAC addresses of its
// interfaces, its NVRAM file and the files its character devices write; and the mark
// by which the standby domain of a restore directory is found again. Used by the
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
// Target -> source file of each disk stored as a file.
std::map<std::string, std::string> disk_files(xmlNodePtr root);

// The mark in a standby's definition (libvirt keeps it in <metadata>): the restore
// directory whose replica applications keep it up to date, and where each image of
// that directory's record was put (archive name -> path).
struct standby_mark {
    std::string directory;
    std::map<std::string, std::string> images;
};
bool read_standby_mark(xmlNodePtr root, standby_mark& mark);
// Removes every mark: a definition that comes from a backup claims nothing here.
void remove_standby_marks(xmlNodePtr root);
void add_standby_mark(xmlNodePtr root, const standby_mark& mark);

}  // namespace kvm_identity
