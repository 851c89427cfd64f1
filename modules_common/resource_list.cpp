// Reading the resource-list JSON file and checking it against local restrictions.
#include "modules_common/resource_list.h"

#include "common/zv_logger.h"
#include "common/zv_utils_common.h"

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>
#include <set>
#include <vector>

namespace {
constexpr std::size_t largest_list_file = 64 * 1024 * 1024;
const char* const parse_signature = "bool ResourceList::parse_json_file(const string&)";
const char* const check_signature =
    "bool ResourceList::check_local_restrictions(const std::vector<std::__cxx11::basic_string<char> "
    ">&) const";

namespace json = boost::json;

// A member's value as the list's text: a string as it is, another scalar as its JSON
// text, an object or an array as nothing.
std::string value_text(const json::value& value) {
    switch (value.kind()) {
        case json::kind::string: return std::string(value.get_string());
        case json::kind::object:
        case json::kind::array: return std::string();
        default: return json::serialize(value);
    }
}

// A second look at the document for what the parsed value cannot show: a key given
// twice in one object, of which the value keeps the last alone. Two "path" keys in
// an entry, or two entries of one name, would drop a resource in silence.
class DuplicateResourceKeys {
public:
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    std::string duplicate;  // the key given twice, once one is found

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) { return open(); }
    bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
    bool on_object_begin(boost::system::error_code&) { return open(); }
    bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
    bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
        key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view part, std::size_t, boost::system::error_code& ec) {
        key_.append(part.data(), part.size());
        // The entries of the top level, and the "path" of each entry one level down:
        // what the list is read from.
        const bool read = depth_ == 1 || (depth_ == 2 && key_ == "path");
        if (read && !keys_.back().insert(key_).second) {
            duplicate = key_;
            ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
            return false;
        }
        key_.clear();
        return true;
    }
    bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
    bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

private:
    bool open() {
        ++depth_;
        keys_.emplace_back();
        return true;
    }
    bool close() {
        --depth_;
        keys_.pop_back();
        return true;
    }

    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;  // per open object or array
    std::string key_;
};

}  // namespace

bool ResourceList::parse_json_file(const std::string& file) {
    clear();
    try {
        if (!boost::filesystem::exists(file)) {
            ZvLogStream(ZvLogLvl::Error) << parse_signature
                                         << ": resource list file does not exist: " << file
                                         << std::endl;
            return false;
        }
        // A FIFO or a device is not read: it would hold the start or feed it without end.
        std::string text, reason;
        if (!zv_utils_common::read_regular_file(file, text, reason, largest_list_file)) {
            ZvLogStream(ZvLogLvl::Error) << parse_signature << ": resource list file "
                                         << file << " can't be read: " << reason << std::endl;
            return false;
        }
        // The parser's depth limit keeps a document of deeply nested brackets from
        // exhausting the stack. A path need not be UTF-8: it is taken byte for byte.
        json::parse_options parse_options;
        parse_options.allow_invalid_utf8 = true;
        boost::system::error_code error;
        const json::value document = json::parse(text, error, {}, parse_options);
        if (error) {
            ZvLogStream(ZvLogLvl::Error) << parse_signature << ": json parser error: " << file
                                         << ": " << error.message() << std::endl;
            return false;
        }
        json::basic_parser<DuplicateResourceKeys> keys(parse_options);
        keys.write_some(false, text.data(), text.size(), error);
        if (!keys.handler().duplicate.empty()) {
            ZvLogStream(ZvLogLvl::Error) << parse_signature << ": json parser error: " << file
                                         << ": the key \"" << keys.handler().duplicate
                                         << "\" is given twice in one object, and one of its values "
                                            "would be lost" << std::endl;
            return false;
        }
        auto take_paths = [this](const json::value& entry) {
            if (!entry.is_object()) return;
            for (const auto& member : entry.get_object())
                if (member.key() == "path") resources_.push_back(value_text(member.value()));
        };
        if (document.is_object())
            for (const auto& member : document.get_object()) take_paths(member.value());
        else if (document.is_array())
            for (const auto& element : document.get_array()) take_paths(element);
        if (resources_.empty()) {
            ZvLogStream(ZvLogLvl::Warning) << parse_signature
                                           << ": there is no any resource in json file: " << file
                                           << std::endl;
        }
        return true;
    } catch (const boost::filesystem::filesystem_error& e) {
        ZvLogStream(ZvLogLvl::Error) << parse_signature << ": filesystem error: " << e.what()
                                     << std::endl;
    }
    return false;
}

bool ResourceList::check_local_restrictions(const std::vector<std::string>& restrictions) const {
    for (const auto& restriction : restrictions) {
        for (const auto& resource : resources_) {
            if (resource != restriction) continue;
            ZvLogStream(ZvLogLvl::Error) << check_signature
                                         << ": Unable to backup this resource from ResourceList: "
                                         << resource << ". Local restriction" << std::endl;
            return false;
        }
    }
    return true;
}
