#include "zvfd/debris.h"

#include "zvfd/record_stream.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace zvfd {

namespace {

bool is_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

// A run id that says which record it wrote (new_run_id).
bool names_its_record(const std::string& run) {
    return run.size() == 33 && run[16] == '-' && is_hex(run.substr(0, 16)) && is_hex(run.substr(17));
}

// Removes the objects; stops at the first that the store refuses. How many went.
std::size_t remove_all(Storage& storage, const std::vector<std::string>& objects) {
    std::size_t removed = 0;
    for (const std::string& object : objects) {
        try {
            storage.remove(object);
        } catch (const StorageError&) {
            break;  // locked, or the store failing: a later sweep asks again
        }
        ++removed;
    }
    return removed;
}

}  // namespace

std::size_t sweep_record_parts(Repository& repository, const std::string& task, std::int64_t now) {
    Storage& storage = repository.storage();
    const std::string dir = "tasks/" + task + "/parts/";
    struct Run {
        std::vector<std::string> objects;
        std::int64_t newest = 0;
    };
    std::map<std::string, Run> runs;
    for (DatedName& object : storage.list_dated(dir)) {
        const auto slash = object.name.find('/', dir.size());
        if (slash == std::string::npos) continue;
        Run& run = runs[object.name.substr(dir.size(), slash - dir.size())];
        run.newest = std::max(run.newest, object.modified);
        run.objects.push_back(std::move(object.name));
    }
    std::map<std::string, unsigned> runs_of;  // by the record they say they wrote
    for (const auto& [id, run] : runs)
        if (names_its_record(id)) ++runs_of[id.substr(0, 16)];
    if (runs_of.empty()) return 0;
    std::map<std::string, std::string> records;  // by the prefix of their runs
    for (const std::string& name : repository.list_records(task)) records[run_prefix_of(name)] = name;

    std::map<std::string, std::optional<std::string>> named;  // the run each record names, when it can be read
    std::size_t removed = 0;
    for (const auto& [id, run] : runs) {
        if (!names_its_record(id) || now - run.newest < kDebrisAge) continue;
        const auto record = records.find(id.substr(0, 16));
        if (record != records.end()) {
            // One run of the record is its own (a record of no blocks has no parts, and
            // then its run's killed attempt stays); of several, the one its head names.
            if (runs_of[record->first] == 1) continue;
            auto known = named.find(record->second);
            if (known == named.end()) {
                std::optional<std::string> run_named;
                try {
                    run_named = repository.record_run(task, record->second);
                } catch (const Error&) {
                    // Unreadable here (another key, or the store failing): nothing is sure.
                }
                known = named.emplace(record->second, run_named).first;
            }
            if (!known->second || *known->second == id) continue;
        }
        removed += remove_all(storage, run.objects);
    }
    return removed;
}

std::size_t sweep_segment_parts(const SegmentSpace& space, unsigned level, std::int64_t now) {
    const std::string dir = space.prefix + "/L" + std::to_string(level) + "/";
    // Each head by number: whether it could be read (else nothing of it is sure),
    // whether there is one, and the attempt whose parts it names.
    struct Head {
        bool known = false, exists = false;
        std::string attempt;
    };
    std::map<std::uint64_t, Head> heads;
    std::vector<std::string> gone;
    // The parts of each attempt that no head names yet, and when the newest of them was
    // written: a merge writes its parts one after another, for longer than a day at the
    // largest levels, so its first parts are aged by its last.
    struct Attempt {
        std::vector<std::string> parts;
        std::int64_t newest = 0;
    };
    std::map<std::string, Attempt> headless;
    for (const DatedName& object : space.storage.list_dated(dir)) {
        // "<12 digits>.<attempt>.<part>"
        const std::string rest = object.name.substr(dir.size());
        const auto dot = rest.find('.'), last = rest.rfind('.');
        if (dot != 12 || last == dot || !is_hex(rest.substr(dot + 1, last - dot - 1)) ||
            rest.substr(0, 12).find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::uint64_t number = std::stoull(rest.substr(0, 12));
        auto head = heads.find(number);
        if (head == heads.end()) {
            Head found;
            try {
                const auto segment = Segment::open(space, level, number);
                found = {true, segment != nullptr, segment ? segment->attempt() : std::string()};
            } catch (const Error&) {
            }
            head = heads.emplace(number, found).first;
        }
        if (!head->second.known) continue;
        const std::string attempt = rest.substr(dot + 1, last - dot - 1);
        if (head->second.exists) {
            if (attempt != head->second.attempt) gone.push_back(object.name);
            continue;
        }
        Attempt& of = headless[rest.substr(0, last)];
        of.newest = std::max(of.newest, object.modified);
        of.parts.push_back(object.name);
    }
    for (auto& [name, attempt] : headless)
        if (now - attempt.newest >= kDebrisAge) gone.insert(gone.end(), attempt.parts.begin(), attempt.parts.end());
    return remove_all(space.storage, gone);
}

}  // namespace zvfd
