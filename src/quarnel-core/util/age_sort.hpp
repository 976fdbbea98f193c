#pragma once
// Longest-waiting first: the order of the task source's blocked list and of the snapshot's.
#include "quarnel-base/json.hpp"

namespace quarnel_core::util {

using quarnel_base::Json;

// Stable sort by the integer under "age_sec", largest first. A missing age, a non-integer
// and an unsigned value above INT64_MAX count as 0; a negative age keeps its value, so it
// sorts after the missing ones.
void sort_by_age_sec_desc(Json::array_t& items);
// The same on a JSON array; any other value is left as it is.
void sort_by_age_sec_desc(Json& items);

}  // namespace quarnel_core::util
