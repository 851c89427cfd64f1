/*
 * Turns the "-c" argument into the files a backup reads, each with its record name. A directory is
 * walked, a regular file whose head is the list header is read as a list of paths, and anything
 * else is one source. The exclusions are built once from the comma list and the exclusion file,
 * and only walk_directory consults them: it prunes excluded directories and directories on other
 * devices, and skips excluded files. names_fault then checks the whole set of names, so a name
 * that could not be restored stops the run before any file is read.
 */
#include "zvfd/sources.h"

#include "zvfd/io.h"
#include "zvfd/record.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace zvfd {

namespace {

// sizeof counts the terminating NUL, so read_head asks for one byte more than the text; that byte
// can only be the newline that ends the header line, and a longer first line such as "ZVFD file
// list:x" does not match.
constexpr char kListHeader[] = "ZVFD file list:";

// An empty prefix belongs to a walk of the "-c" directory itself, whose names stay relative;
// prefix "etc" and rest "hosts" give "etc/hosts".
std::string join_name(const std::string& prefix, const std::string& rest) {
    return prefix.empty() ? rest : prefix + "/" + rest;
}

// Regular files below a directory, on its file system only; links and special files
// are not archive content.
void walk_directory(const std::string& dir, const std::string& prefix, const Exclusions& ex, std::vector<Source>& out) {
    // stat follows a link, so the top's device is that of the directory the walk really starts in;
    // a subdirectory on another device is compared against it.
    struct stat top {};
    if (::stat(dir.c_str(), &top) != 0) throw_errno("cannot read " + dir);
    std::vector<Source> found;
    fs::recursive_directory_iterator it(dir), end;
    for (; it != end; ++it) {
        const fs::path& p = it->path();
        std::string name = join_name(prefix, p.lexically_relative(dir).generic_string());
        struct stat st {};
        // lstat sees a link as a link, so a link is neither followed nor archived, whatever it
        // points to.
        if (::lstat(p.c_str(), &st) != 0) throw_errno("cannot read " + p.string());
        if (S_ISDIR(st.st_mode)) {
            // Pruning here keeps the iterator from entering the subtree at all, so nothing below
            // an excluded or foreign directory is looked at.
            if (st.st_dev != top.st_dev || ex.excluded(p.string(), name)) it.disable_recursion_pending();
            continue;
        }
        if (S_ISREG(st.st_mode) && !ex.excluded(p.string(), name)) found.push_back({p.string(), name});
    }
    // Sorted by name so the result does not depend on readdir order; only this walk's finds are
    // sorted, and they go after what `out` already holds.
    std::sort(found.begin(), found.end(), [](const Source& a, const Source& b) { return a.name < b.name; });
    out.insert(out.end(), found.begin(), found.end());
}

// A source that "-c" names itself: archived whatever the exclusions say, which only
// apply to what a walk of it finds.
void add_source(const std::string& path, const std::string& name, const Exclusions& ex, std::vector<Source>& out) {
    struct stat st {};
    // stat follows links, so a link that "-c" names is archived as the file or directory it points
    // to.
    if (::stat(path.c_str(), &st) != 0) throw_errno("cannot read " + path);
    if (S_ISDIR(st.st_mode))
        walk_directory(path, name, ex, out);
    else
        out.push_back({path, name});
}

// A replica lists paths alone; its files keep their path, made relative, as name.
std::string name_from_path(const std::string& path) {
    // For example "/var/lib/./x/" becomes "/var/lib/x/", then loses its leading and trailing
    // slashes to give "var/lib/x".
    std::string name = fs::path(path).lexically_normal().generic_string();
    name.erase(0, name.find_first_not_of('/'));
    while (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

// Pieces between commas, empty ones kept, so that a line such as "a,,b" can match.
std::vector<std::string> comma_pieces(const std::string& text) {
    // "a,,b" gives "a", "", "b"; an empty text gives one empty piece, which the constructor then
    // drops.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        pieces.push_back(text.substr(start, comma - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

Exclusions::Exclusions(const std::string& comma_list, const std::string& file) {
    std::vector<std::string> lines;
    if (!file.empty()) {
        // Only non-empty lines become entries, which keeps every entry non-empty for excluded().
        std::istringstream in(read_file(file, "exclusion file", kMaxListFileSize));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
    }
    const std::vector<std::string> pieces = comma_pieces(comma_list);
    // At each piece, the longest line of the file whose comma-joined pieces match from here is
    // taken as one entry. With pieces "a", "vda", "b" and a line "a,vda", i=0 yields "a,vda"
    // (taken 2), then i=2 yields "b".
    for (std::size_t i = 0; i < pieces.size();) {
        std::string entry = pieces[i];
        std::size_t taken = 1;
        for (const auto& line : lines) {
            const std::size_t spans = static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
            // Only lines spanning more pieces than the best match so far are tried, and none may
            // run past the last piece.
            if (spans <= taken || i + spans > pieces.size()) continue;
            std::string joined = pieces[i];
            for (std::size_t k = 1; k < spans; ++k) joined += "," + pieces[i + k];
            if (joined == line) {
                entry = std::move(joined);
                taken = spans;
            }
        }
        if (!entry.empty()) entries_.push_back(std::move(entry));
        i += taken;
    }
    // Every line of the file is also an entry on its own, whether or not it was met in the comma
    // list.
    entries_.insert(entries_.end(), lines.begin(), lines.end());
}

bool Exclusions::excluded(const std::string& path, const std::string& name) const {
    // Made absolute and normal so that a relative or dotted walk path compares with the absolute
    // entries.
    const std::string abs = fs::absolute(path).lexically_normal().string();
    for (const auto& e : entries_) {
        // entries_ holds no empty string, so front() and back() are always defined.
        if (e.front() != '/') {
            if (e == name) return true;
        } else if (abs == e || (abs.size() > e.size() && abs.compare(0, e.size(), e) == 0 &&
                                (e.back() == '/' || abs[e.size()] == '/'))) {
            return true;
        }
    }
    return false;
}

std::vector<Source> collect_sources(const std::string& content, const Exclusions& ex) {
    std::vector<Source> sources;
    // A list is known by its first line; anything else that "-c" names is a source.
    // Only a regular file is read for it: a FIFO or a device there is never waited on.
    struct stat st {};
    // stat follows links, so a link naming a list or a directory is treated as its target.
    if (::stat(content.c_str(), &st) != 0) throw_errno("cannot read " + content);
    bool is_list = false;
    if (S_ISREG(st.st_mode)) {
        const std::string head = read_head(content, "file list", sizeof kListHeader);
        is_list = head == kListHeader || head == std::string(kListHeader) + "\n";
    }
    if (!is_list) {
        if (S_ISDIR(st.st_mode))
            walk_directory(content, "", ex, sources);
        else
            add_source(content, fs::path(content).filename().string(), ex, sources);
    } else {
        std::istringstream list(read_file(content, "file list", kMaxListFileSize));
        std::string first;
        // The first line is the header and names no source.
        std::getline(list, first);
        for (std::string line; std::getline(list, line);) {
            // A trailing CR is dropped, so lists written with CRLF line ends read the same.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            line.erase(0, line.find_first_not_of(' '));
            if (line.empty()) continue;
            // The last " : " splits path from name, so a path may contain " : " but a name may
            // not; "/srv/a : b" gives path "/srv/a" and name "b".
            const auto sep = line.rfind(" : ");
            if (sep == std::string::npos)
                add_source(line, name_from_path(line), ex, sources);
            else
                add_source(line.substr(0, sep), line.substr(sep + 3), ex, sources);
        }
    }
    std::vector<std::string> names;
    for (const Source& s : sources) names.push_back(s.name);
    // An empty fault means names_fault found the set acceptable.
    const std::string fault = names_fault(names);
    if (!fault.empty()) throw Error("the files to back up could not be restored: " + fault);
    return sources;
}

}  // namespace zvfd
