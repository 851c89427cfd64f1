// The KVM module's trivial operations: version, special options, and the hooks
// this module leaves empty because it has no configuration file of its own.
#include "kvm/zv_module_kvm.h"

#include "common/zv_logger.h"
#include "common/zv_version.h"

#include <unistd.h>

#include <iostream>

ZvModuleKvm::ZvModuleKvm(ZvModuleOptions options) : ZvModuleUniversal(options) {}

ZvModuleKvm::~ZvModuleKvm() {
    // The descriptor stays -1 until the replica application holds its restore directory, so only a
    // descriptor that was actually opened is closed here.
    if (application_directory_fd >= 0) ::close(application_directory_fd);
}

bool ZvModuleKvm::load_module_config() { return true; }
void ZvModuleKvm::usage_custom() {}
bool ZvModuleKvm::after_restore() { return true; }
bool ZvModuleKvm::after_restore_last_file() { return true; }

std::string ZvModuleKvm::get_full_module_version() {
    // The module version is the common version string, a dot and a fixed suffix: a common version
    // "X" gives "X.8b87713".
    return zelvor::version_current_string + "." + "8b87713";
}

void ZvModuleKvm::autonomous_options() {
    // Each row holds a name, a type and a description, printed together on one line. The type
    // pieces carry their own blanks, so "ceph_user", " : string " and the description print as
    // "ceph_user : string Ceph user...".
    static const char* const lines[][3] = {
        {"backup_if_shutdown", " : boolean ", "Perform a backup if the VM is shutted down"},
        {"script_before_snapshot", " : string ", "Execute script before snapshot(s) creation"},
        {"script_after_snapshot", " : string ", "Execute script after snapshot(s) creation"},
        {"execution_script_timeout", " : integer ", "Script timeout, seconds"},
        {"ceph_user", " : string ", "Ceph user, if you use it as VM disk storage"},
        {"termination_timeout", " : integer ",
         "Time a termination waits for a snapshot or a merge under way, seconds (default 60)"},
    };
    for (const auto& line : lines) std::cout << line[0] << line[1] << line[2] << std::endl;
}

void ZvModuleKvm::make_archiving() {
    // The call only logs at Error level; the caller is given no result to act on.
    ZvLogStream(ZvLogLvl::Error) << "No archiving capability" << std::endl;
}
