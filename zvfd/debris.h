// What runs that were killed leave in a repository, and the sweeping of it: the parts
// of a record whose run never wrote the record ("tasks/<task>/parts/<run>/<n>",
// record_stream.h) and the parts of an index segment whose writer never put its head,
// or lost it to another writer ("<segment>.<attempt>.<p>", index_segment.h).
//
// As with the temporary files of a directory repository (storage.h), only what no run
// still alive can own is removed: a part that a head names stays; a segment's part of
// another attempt than its head's is the loser's and goes at once; every other part
// goes only once nothing was written to it, or to the rest of its run, for kDebrisAge.
// What a store refuses to remove (an Object Lock bucket, while the lock holds) stays
// for a later sweep.
#pragma once

#include "zvfd/index_segment.h"
#include "zvfd/repository.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zvfd {

constexpr std::int64_t kDebrisAge = 24 * 60 * 60;

// Removes the parts of the task's records that no record names: those of runs whose id
// says which record they wrote (new_run_id), when the task holds no such record or
// holds it from another run. Parts of runs of archivers before are left as they are.
// `now`: seconds since the epoch. Returns how many objects were removed.
std::size_t sweep_record_parts(Repository& repository, const std::string& task, std::int64_t now);

// Removes the parts of segments of `level` that no head names.
std::size_t sweep_segment_parts(const SegmentSpace& space, unsigned level, std::int64_t now);

}  // namespace zvfd
