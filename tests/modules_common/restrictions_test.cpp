// The resource-list JSON file of a multi-resource backup and the host's local
// restriction list: which names are taken, and which resources a line restricts.
#include "support/scratch_dir.h"
#include "support/test_module.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>


#include <list>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using Names = std::list<std::string>;

namespace {

// Each test here reads files it writes into the scratch directory of ScratchDirTest, and counts in
// log_ the lines the code under test logged meanwhile; both aliases below share this fixture.
class ScratchDir : public zv_test::ScratchDirTest {
protected:
    zv_test::LogCapture log_;
};

using ResourceListFile = ScratchDir;
using LocalRestrictions = ScratchDir;

TEST_F(ResourceListFile, TakesPathMembersOneLevelDown) {
    const struct {
        const char* what;
        std::string json;
        Names names;
        bool warned;
    } cases[] = {
        {"array of objects", R"([{"path":"vm1","x":1},{"path":"vm2"}])", {"vm1", "vm2"}, false},
        {"object of objects", R"({"a":{"path":"vm1"},"b":{"other":"x","path":"vm2"}})",
         {"vm1", "vm2"}, false},
        {"path at the top level", R"({"path":"vm1"})", {}, true},
        {"path deeper down", R"([{"inner":{"path":"vm1"}}])", {}, true},
        {"object value of path", R"([{"path":{"a":1}}])", {""}, false},
        {"scalar values as written", R"([{"path":7},{"path":true},{"path":null}])", {"7", "true", "null"},
         false},
        {"scalar top level", R"("vm1")", {}, true},
        {"empty array", "[]", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file name is the same for every case, so the log is cleared first; otherwise a
        // warning from an earlier case would be counted again.
        log_.clear();
        ResourceList list;
        const std::string file = write("list.json", c.json);
        ASSERT_TRUE(list.parse_json_file(file));
        EXPECT_EQ(list.resources(), c.names);
        // is_empty follows the names, not their text: the case whose path is an object gives one
        // empty name, {""}, which is not empty and draws no warning.
        EXPECT_EQ(list.is_empty(), c.names.empty());
        EXPECT_EQ(log_.count("Warning: bool ResourceList::parse_json_file(const string&): there is "
                             "no any resource in json file: " + file),
                  c.warned ? 1 : 0);
    }
}

// After a read that fails, nothing of an earlier successful read remains; the missing file is
// logged as an error that names its path.
TEST_F(ResourceListFile, MissingOrBrokenFileFails) {
    ResourceList list;
    ASSERT_TRUE(list.parse_json_file(write("good.json", R"([{"path":"vm1"}])")));
    const std::string missing = (dir_ / "missing.json").string();
    EXPECT_FALSE(list.parse_json_file(missing));
    EXPECT_TRUE(list.is_empty()) << "an earlier list must not survive a failed read";
    EXPECT_EQ(log_.count("Error: bool ResourceList::parse_json_file(const string&): resource list "
                         "file does not exist: " + missing),
              1);
    // The 80000-deep nesting is expected to be refused with the same logged parser error as short
    // or non-JSON text, not to end the run.
    const struct {
        const char* what;
        std::string json;
    } broken[] = {
        {"cut short", R"([{"path":"vm1"},)"},
        {"nested beyond the parser's depth", std::string(80000, '[') + std::string(80000, ']')},
        {"not JSON", "path = vm1"},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.what);
        log_.clear();
        const std::string file = write("bad.json", c.json);
        EXPECT_FALSE(list.parse_json_file(file));
        EXPECT_EQ(log_.count("ResourceList::parse_json_file(const string&): json parser error: " + file), 1);
    }
}

// A key given twice in one object keeps only its last value once parsed: where that
// would drop a resource unseen, the file is refused.
TEST_F(ResourceListFile, KeyGivenTwiceWhereResourcesAreReadIsRefused) {
    const struct {
        const char* what;
        std::string json;
        std::string duplicate;  // empty: the file is read
        Names names;
    } cases[] = {
        {"two paths in an entry", R"([{"path":"vm1","x":1,"path":"vm2"}])", "path", {}},
        {"two paths, the second escaped", R"({"a":{"path":"vm1","p\u0061th":"vm2"}})", "path", {}},
        {"two entries of one name", R"({"a":{"path":"vm1"},"a":{"path":"vm2"}})", "a", {}},
        {"one path in each entry", R"([{"path":"vm1"},{"path":"vm2"}])", "", {"vm1", "vm2"}},
        {"another key twice in an entry", R"([{"path":"vm1","x":1,"x":2}])", "", {"vm1"}},
        {"path twice deeper down", R"([{"path":"vm1","inner":{"path":"a","path":"b"}}])", "", {"vm1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        ResourceList list;
        const std::string file = write("list.json", c.json);
        // parse_json_file returns true exactly when no duplicate is expected, and the error naming
        // the key is logged once only then.
        EXPECT_EQ(list.parse_json_file(file), c.duplicate.empty());
        EXPECT_EQ(log_.count("Error: bool ResourceList::parse_json_file(const string&): json parser error: " +
                             file + ": the key \"" + c.duplicate + "\" is given twice in one object"),
                  c.duplicate.empty() ? 0 : 1);
        // The names are compared only for files that were read, since a refused file leaves
        // nothing to compare.
        if (c.duplicate.empty()) {
            EXPECT_EQ(list.resources(), c.names);
        }
    }
}

// Restriction lines match resources exactly: "vm2 " with its trailing blank and the empty line
// restrict nothing, while "vm2" refuses the list and logs that resource once.
TEST_F(ResourceListFile, RestrictionOnAListedResourceRefuses) {
    ResourceList list;
    ASSERT_TRUE(list.parse_json_file(write("l.json", R"([{"path":"vm1"},{"path":"vm2"}])")));
    EXPECT_TRUE(list.check_local_restrictions({}));
    EXPECT_TRUE(list.check_local_restrictions({"vm3", "vm2 ", ""}));
    EXPECT_FALSE(list.check_local_restrictions({"vm3", "vm2"}));
    EXPECT_EQ(log_.count("Unable to backup this resource from ResourceList: vm2. Local restriction"),
              1);
}

// Lines are compared byte for byte. A trailing blank or CR stays part of the line, an empty line
// restricts only the empty name, and an empty or missing file restricts nothing.
TEST_F(LocalRestrictions, EachLineExactlyAsWritten) {
    const struct {
        const char* what;
        std::string list;  // nullptr-like: "-" means no file
        std::string resource;
        bool allowed;
    } cases[] = {
        {"listed", "vm0\nvm1\n", "vm1", false},
        {"last line without line end", "vm0\nvm1", "vm1", false},
        {"not listed", "vm0\nvm1\n", "vm2", true},
        {"trailing blank does not restrict", "vm1 \n", "vm1", true},
        {"CR LF line does not restrict", "vm1\r\n", "vm1", true},
        {"empty line restricts only the empty name", "vm0\n\nvm2\n", "vm1", true},
        {"empty line and empty name", "vm0\n\nvm2\n", "", false},
        {"empty file", "", "vm1", true},
        {"missing file", "-", "vm1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZvModuleOptions options;
        options.restriction_list_path = (dir_ / "zelvor_restriction.list.kvm").string();
        // The file is removed first, so the "-" case really has none and does not read what an
        // earlier case wrote.
        fs::remove(options.restriction_list_path);
        if (c.list != "-") write("zelvor_restriction.list.kvm", c.list);
        options.resource = c.resource;
        zv_test::TestModule module(options);
        EXPECT_EQ(module.check_local_restrictions(), c.allowed);
    }
    // No case logs anything, not even the missing file.
    EXPECT_TRUE(log_.lines().empty()) << log_.lines().front();
}

// A list that cannot be read may list the resource: it passes no resource.
TEST_F(LocalRestrictions, UnreadableListRestrictsEverything) {
    ZvModuleOptions options;
    // 17 << 20 is 17 MiB of 'x', over the size the reader accepts, so the list cannot be opened at
    // all.
    options.restriction_list_path = write("zelvor_restriction.list.kvm", std::string(17 << 20, 'x'));
    options.resource = "vm1";
    zv_test::TestModule module(options);
    EXPECT_FALSE(module.check_local_restrictions());
    // The "stale" entry shows that the output is cleared even when the read fails.
    std::vector<std::string> lines = {"stale"};
    EXPECT_FALSE(module.read_local_restrictions(lines));
    EXPECT_TRUE(lines.empty());
    // Two lines are expected: one from check_local_restrictions and one from the direct
    // read_local_restrictions call.
    EXPECT_EQ(log_.count("read_local_restrictions() const: unable to open " + options.restriction_list_path +
                         ": it is larger than"),
              2);
}

// Lines are split on '\n' only: the CR, the trailing blank, the empty line and a last line without
// a line end all stay as written.
TEST_F(LocalRestrictions, ReadGivesTheLines) {
    ZvModuleOptions options;
    options.restriction_list_path = write("list", "a\r\n\nb \nc");
    zv_test::TestModule module(options);
    std::vector<std::string> lines = {"stale"};
    EXPECT_TRUE(module.read_local_restrictions(lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"a\r", "", "b ", "c"}));

    // A missing list is a successful read that gives no lines, and it clears the previous result.
    module.options_.restriction_list_path = (dir_ / "none").string();
    EXPECT_TRUE(module.read_local_restrictions(lines));
    EXPECT_TRUE(lines.empty());
}

}  // namespace
