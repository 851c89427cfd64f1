// What a restore reads out of a domain definition so that no two domains share it:
// the paths of disks and backing files, the values by place (MAC addresses, NVRAM,
// the files of character devices, in each form libvirt writes them), and the standby
// mark, which survives a round through XML text and which a definition from a backup
// never brings along.
#include "kvm/kvm_domain_identity.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace {

using document = std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)>;

// Parses the text with libxml2 and no parser options. The returned pointer owns the document and
// frees it with xmlFreeDoc. Text that fails to parse gives a null pointer, which each test checks
// with ASSERT_TRUE before it uses the document.
document parse(const std::string& text) {
    return document(xmlReadMemory(text.data(), static_cast<int>(text.size()), "domain.xml", nullptr, 0),
                    xmlFreeDoc);
}

// Writes out the whole document, with its XML declaration, so a test can read it back with parse
// and show that a value lives through its escaped text form.
std::string serialise(xmlDocPtr doc) {
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &text, &size);
    // The buffer libxml2 returns is copied using the size it reports, and then released with
    // xmlFree.
    std::string result(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
    xmlFree(text);
    return result;
}

// Each value appears here in a different form. The nvram is element text with an escaped
// ampersand. The vda chain mixes a file source and a block dev source and ends in an empty
// backingStore. The CD-ROM has no source. The user interface has no mac. One serial uses a file
// source and the other a pty with a log file. The console repeats the first serial's path.
const char* const kDomain = R"(<domain type='kvm'>
  <name>web</name>
  <os>
    <type arch='x86_64'>hvm</type>
    <loader readonly='yes' type='pflash'>/fw/code.fd</loader>
    <nvram template='/fw/vars.fd'>/nv/web &amp; co_VARS.fd</nvram>
  </os>
  <metadata>
    <other:app xmlns:other='urn:example:other'><keep>yes</keep></other:app>
  </metadata>
  <devices>
    <disk type='file' device='disk'>
      <source file='/img/web.qcow2'/>
      <backingStore type='file'>
        <source file='/img/base.qcow2'/>
        <backingStore type='block'><source dev='/dev/vg/base0'/><backingStore/></backingStore>
      </backingStore>
      <target dev='vda' bus='virtio'/>
    </disk>
    <disk type='block' device='disk'><source dev='/dev/vg/data'/><target dev='vdb' bus='virtio'/></disk>
    <disk type='file' device='cdrom'><target dev='sdc' bus='sata'/></disk>
    <interface type='network'><mac address='52:54:00:00:00:01'/><source network='default'/></interface>
    <interface type='user'/>
    <interface type='bridge'><mac address='52:54:00:00:00:03'/><source bridge='br0'/></interface>
    <serial type='file'><source path='/log/web.log' append='on'/><target port='0'/></serial>
    <serial type='pty'><log file='/log/web-pty.log'/><target port='1'/></serial>
    <console type='file'><source path='/log/web.log'/><target type='serial' port='0'/></console>
    <channel type='unix'><source mode='bind' path='/run/agent.sock'/><target type='virtio'/></channel>
  </devices>
</domain>
)";

// The expected map must match exactly. The loader and the channel's socket path therefore give no
// slot.
TEST(DomainIdentity, ReadsEachValueByItsPlace) {
    const document doc = parse(kDomain);
    ASSERT_TRUE(doc);
    std::map<std::string, std::string> values;
    // Interfaces are counted by place among all interfaces. The user interface has no mac and
    // fills no slot, so the bridge is still interface[2].
    for (const auto& slot : kvm_identity::slots(xmlDocGetRootElement(doc.get())))
        values[slot.key] = kvm_identity::value(slot);
    const std::map<std::string, std::string> expected = {
        {"nvram", "/nv/web & co_VARS.fd"},
        {"interface[0].mac", "52:54:00:00:00:01"},
        {"interface[2].mac", "52:54:00:00:00:03"},
        {"serial[0].source", "/log/web.log"},
        {"serial[1].log", "/log/web-pty.log"},
        {"console[0].source", "/log/web.log"},
    };
    EXPECT_EQ(values, expected);

    // Each path is looked up with find, so neither order nor repeats in named_paths matter. Block
    // sources, the escaped nvram and a pty's log file are all named.
    const auto paths = kvm_identity::named_paths(xmlDocGetRootElement(doc.get()));
    for (const char* path : {"/img/web.qcow2", "/img/base.qcow2", "/dev/vg/base0", "/dev/vg/data",
                             "/nv/web & co_VARS.fd", "/log/web.log", "/log/web-pty.log"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
    // Only vda is listed. vdb is a block disk and the CD-ROM has no source.
    EXPECT_EQ(kvm_identity::disk_files(xmlDocGetRootElement(doc.get())),
              (std::map<std::string, std::string>{{"vda", "/img/web.qcow2"}}));
}

// Here nvram is held in a source element rather than text. Slots come in document order: nvram,
// then parallel.
TEST(DomainIdentity, NvramAsASourceElementAndValuesWrittenBack) {
    const document doc = parse(
        "<domain><os><nvram type='file'><source file='/nv/a.fd'/></nvram></os>"
        "<devices><parallel type='file'><source path='/log/p'/></parallel></devices></domain>");
    ASSERT_TRUE(doc);
    auto slots = kvm_identity::slots(xmlDocGetRootElement(doc.get()));
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].key, "nvram");
    EXPECT_EQ(slots[1].key, "parallel[0].source");
    // The ampersand and angle bracket must be escaped when written, or the reparse below would
    // fail or read a different value.
    kvm_identity::set_value(slots[0], "/nv/b & <c>.fd");
    kvm_identity::set_value(slots[1], "/log/q");
    const document again = parse(serialise(doc.get()));
    slots = kvm_identity::slots(xmlDocGetRootElement(again.get()));
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(kvm_identity::value(slots[0]), "/nv/b & <c>.fd");
    EXPECT_EQ(kvm_identity::value(slots[1]), "/log/q");
}

TEST(StandbyMark, RoundTripsAndOnlyItIsRemoved) {
    const document doc = parse(kDomain);
    ASSERT_TRUE(doc);
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    kvm_identity::standby_mark mark;
    // The fixture's metadata holds only another namespace, so there is no mark yet.
    EXPECT_FALSE(kvm_identity::read_standby_mark(root, mark));
    // The directory carries a quote, an ampersand and angle brackets. A backing file is keyed by
    // target plus ".backing.N", next to the disk's own target.
    kvm_identity::add_standby_mark(root, {"/restore/it's & <here>.rest",
                                          {{"vda", "/img/web-0.qcow2"}, {"vda.backing.1", "/img/base-0.qcow2"}}});

    const document again = parse(serialise(doc.get()));
    ASSERT_TRUE(again);
    root = xmlDocGetRootElement(again.get());
    ASSERT_TRUE(kvm_identity::read_standby_mark(root, mark));
    EXPECT_EQ(mark.directory, "/restore/it's & <here>.rest");
    EXPECT_EQ(mark.images, (std::map<std::string, std::string>{{"vda", "/img/web-0.qcow2"},
                                                               {"vda.backing.1", "/img/base-0.qcow2"}}));

    // Only the standby namespace is removed. The other:app element in the same metadata must stay.
    kvm_identity::remove_standby_marks(root);
    EXPECT_FALSE(kvm_identity::read_standby_mark(root, mark));
    const std::string text = serialise(again.get());
    EXPECT_NE(text.find("urn:example:other"), std::string::npos) << "another program's metadata went too";
    EXPECT_EQ(text.find("urn:zelvor:kvm:standby"), std::string::npos) << text;
}

// Only the namespace makes the mark: an element of that name from anyone else is none.
TEST(StandbyMark, AnotherNamespaceIsNoMark) {
    // The element is named standby and has a directory child, but its namespace is not the standby
    // one.
    const document doc = parse(
        "<domain><metadata><x:standby xmlns:x='urn:example:other'><x:directory>/r</x:directory></x:standby>"
        "</metadata></domain>");
    ASSERT_TRUE(doc);
    kvm_identity::standby_mark mark;
    EXPECT_FALSE(kvm_identity::read_standby_mark(xmlDocGetRootElement(doc.get()), mark));
}

}  // namespace
