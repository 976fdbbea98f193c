#pragma once
// The task-record change the benchmarks make and then look for in a snapshot: a record not
// yet blocked is rewritten as blocked, so the snapshot's count of blocked tasks goes up by one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "quarnel-base/json.hpp"

namespace bench {

// Up to n records of the folder (in name order) whose status is not a blocked one.
std::vector<std::filesystem::path> unblocked_records(const std::filesystem::path& tasks_dir, std::size_t n);

// Rewrites the record as blocked through a temporary file and a rename, as the agents write.
bool block_record(const std::filesystem::path& record);

// Writes the record again with the same fields through a temporary file and a rename, as an
// agent does when it updates a record: a new file, a change the scan must look at.
bool rewrite_record(const std::filesystem::path& record);

// The snapshot's count of every blocked task; -1 when it has none.
std::int64_t blocked_total(const quarnel_base::Json& snapshot);

}  // namespace bench
