/*
 * Tallies, all starting at zero, that sync_once returns and the service hands to its result
 * callback.
 */
#pragma once
// Counts of one sync pass.
#include <cstdint>

namespace pelk {

struct SyncResult {
    std::int64_t uploaded = 0;
    std::int64_t downloaded = 0;
    std::int64_t updated = 0;
    std::int64_t deleted = 0;
    std::int64_t conflicts = 0;
    std::int64_t renamed = 0;
    std::int64_t skipped = 0;
    std::int64_t errors = 0;

    // Leaves out skipped and errors: 2 uploaded, 1 conflict and 5 errors give 3.
    std::int64_t total_changes() const { return uploaded + downloaded + updated + deleted + conflicts + renamed; }
};

}  // namespace pelk
