// The configuration merge of -u old:new:update: precedence of the three files, the
// layout of the merged file, its warnings and errors, and that a merge that cannot
// be written leaves the new file as the package installed it.
#include "support/test_module.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace fs = boost::filesystem;

namespace {

// Records the hooks' calls; "optional_*" variables may be left out.
class UpgradeModule : public zv_test::TestModule {
public:
    // Matches "optional_" only as a prefix, since rfind starting at position 0 can only match
    // there. It records every name it is asked about, so a test can compare that set with the new
    // file's variables.
    int get_config_option_presence_type(const std::string& name) override {
        presence_asked.insert(name);
        return name.rfind("optional_", 0) == 0 ? 1 : 0;
    }
    // Records each name that reaches this hook. For "renamed" it returns the old value with
    // "resolved:" in front, so the merged file shows that the hook's result was written; any other
    // name keeps its old value.
    std::string resolve_config_option_merge_conflict(const std::string& name,
                                                     const std::string& old_value) override {
        conflicts.insert(name);
        return name == "renamed" ? "resolved:" + old_value : old_value;
    }
    std::set<std::string> presence_asked;
    std::set<std::string> conflicts;
};

class ConfigUpgrade : public testing::Test {
protected:
    // unique_path replaces each % with a random hex digit, so each test gets its own directory,
    // and TearDown removes it.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fs::unique_path("zv-upgrade-%%%%-%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Binary mode keeps the bytes exact for the comparisons. The temporary stream is closed at the
    // end of the statement, so the file is complete before its path is returned.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // configs_list is the colon-separated "old:new:update" string that upgrade_config parses.
    bool upgrade(UpgradeModule& module, const std::string& configs) {
        module.options_.configs_list = configs;
        return module.upgrade_config();
    }

    fs::path dir_;
    zv_test::LogCapture log_;
};

// Traced: "both" takes upd-b from update over old and new. "plain" takes p-old from old. "renamed"
// takes the hook's resolved:r. "fresh" keeps f from new. "old_only" and "update_only" are absent
// from new, so they are dropped.
TEST_F(ConfigUpgrade, UpdateBeatsOldAndTheNewFileGivesTheLayout) {
    const std::string old_file = write("old", "both old-b\nold_only o\nrenamed r\nplain p-old\n");
    const std::string new_file = write(
        "new", "# settings\nboth new-b\nplain p-new\nrenamed n\nfresh f\nblank\noptional_x ox\n");
    const std::string update_file = write("update", "both upd-b\nupdate_only u\n");
    const std::string old_text = read(old_file), update_text = read(update_file);

    UpgradeModule module;
    ASSERT_TRUE(upgrade(module, old_file + ":" + new_file + ":" + update_file));
    // Every line of the new file, its own comment included, comes back prefixed with "#" under "#
    // Description variables". The values follow in the new file's order. "blank" has no value and
    // is written as "blank ". optional_x appears only among the descriptions.
    EXPECT_EQ(read(new_file),
              "# Description variables\n"
              "# settings\n"
              "#both new-b\n"
              "#plain p-new\n"
              "#renamed n\n"
              "#fresh f\n"
              "#blank \n"
              "#optional_x ox\n"
              "#\n"
              "# Variables value\n"
              "both upd-b\n"
              "plain p-old\n"
              "renamed resolved:r\n"
              "fresh f\n"
              "blank \n");
    // The hooks: presence asked for every new variable, the conflict hook only
    // where the old value is taken.
    EXPECT_EQ(module.presence_asked,
              (std::set<std::string>{"both", "plain", "renamed", "fresh", "blank", "optional_x"}));
    // "both" is missing here although old sets it, because the update value wins before the hook
    // is asked.
    EXPECT_EQ(module.conflicts, (std::set<std::string>{"plain", "renamed"}));
    // A variable neither file sets keeps the new file's value; only one that has
    // none there either is short of a value.
    EXPECT_EQ(log_.count("Variable 'fresh'"), 0);
    EXPECT_EQ(log_.count("Warning: Variable 'blank' is mandatory and has no value. Module cannot be "
                         "used"),
              1);
    EXPECT_EQ(log_.count("Variable 'optional_x'"), 0);
    EXPECT_EQ(log_.count("Info: The module is installed"), 1);
    EXPECT_EQ(log_.count("Info: UpgradeConfig options.configs_list: " + old_file), 1);
    // Only the new file is rewritten; the old and update files stay byte-identical.
    EXPECT_EQ(read(old_file), old_text);
    EXPECT_EQ(read(update_file), update_text);
}

// A fresh install: the new file's own values are the merged ones.
TEST_F(ConfigUpgrade, EmptyOldAndUpdatePathsStillMerge) {
    const std::string new_file = write("new", "a 1\nb 2\n");
    UpgradeModule module;
    // ":new:" yields empty old and update paths. Each path fails to open, giving the two warnings
    // counted below, and the merge goes on from the new file alone.
    ASSERT_TRUE(upgrade(module, ":" + new_file + ":"));
    EXPECT_EQ(read(new_file),
              "# Description variables\n#a 1\n#b 2\n#\n# Variables value\na 1\nb 2\n");
    EXPECT_EQ(log_.count("Warning: Can't open file ''"), 2);
    // Log text has its runs of blanks reduced to one.
    EXPECT_EQ(log_.count("Warning: Old configuration file doesn't exists. Will use only new "
                         "configuration file."),
              1);
    EXPECT_EQ(log_.count("Warning: Update configuration file doesn't exists"), 1);
    EXPECT_EQ(log_.count("is mandatory and has no value"), 0);
}

// The files must come as exactly three parts: two parts, four parts or one part each give the
// format error. Every refused run must leave the new file as written, and must never create the
// missing one.
TEST_F(ConfigUpgrade, RefusedRuns) {
    const std::string new_file = write("new", "a 1\n");
    const std::string missing = path("missing");
    const struct {
        std::string configs;
        std::string error;
    } cases[] = {
        {path("old") + ":" + new_file, "Error: Incorrect configuration file format"},
        {path("old") + ":" + new_file + ":" + path("update") + ":",
         "Error: Incorrect configuration file format"},
        {new_file, "Error: Incorrect configuration file format"},
        {":" + missing + ":",
         "Error: New configuration file " + missing +
             " doesn't exists. Merge configuration files impossible."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configs);
        // Clearing keeps each case's count to its own messages.
        log_.clear();
        UpgradeModule module;
        EXPECT_FALSE(upgrade(module, c.configs));
        EXPECT_EQ(log_.count(c.error), 1);
        EXPECT_EQ(read(new_file), "a 1\n");
        EXPECT_FALSE(fs::exists(missing));
    }
    // Because the log is cleared each time, only the last case, the missing new file, is left here
    // to count.
    EXPECT_EQ(log_.count("Error: Can't open file '" + missing + "'"), 1);
}

TEST_F(ConfigUpgrade, FailedSaveKeepsTheInstalledFile) {
    std::string text;
    // The fifty lines come to 590 bytes (ten of 11 and forty of 12), already above the 512-byte
    // limit before key1 grows by 4000 characters.
    for (int i = 0; i < 50; ++i) text += "key" + std::to_string(i) + " value\n";
    const std::string new_file = write("new", text);
    const std::string update_file = write("update", "key1 " + std::string(4000, 'u') + "\n");
    // Forking confines the limit to the child, so the parent can still read and list the
    // directory.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file-size limit stands in for a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{512, 512};
        setrlimit(RLIMIT_FSIZE, &limit);
        UpgradeModule module;
        const bool saved = upgrade(module, ":" + new_file + ":" + update_file);
        const bool logged = log_.count("Error: Can't save '" + new_file + "'") == 1;
        // _exit skips gtest's teardown in the child, so it never removes the shared directory.
        // Exit status 0 means the upgrade failed and the save error was logged once.
        _exit(!saved && logged ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed save was not reported";
    EXPECT_EQ(read(new_file), text);
    int entries = 0;
    for (fs::directory_iterator it(dir_), end; it != end; ++it) ++entries;
    // The two entries are new and update; any file left by the failed save would raise the count.
    EXPECT_EQ(entries, 2) << "a temporary file was left beside the configuration";
}

}  // namespace
