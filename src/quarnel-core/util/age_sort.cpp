/*
 * Orders a JSON array of records by integer "age_sec", largest first; std::stable_sort keeps
 * records of equal age in their input order.
 */
#include "quarnel-core/util/age_sort.hpp"

#include <algorithm>
#include <cstdint>

namespace quarnel_core::util {

void sort_by_age_sec_desc(Json::array_t& items) {
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    // Through value_or(0), any age get_i64 does not yield ranks as 0.
    return quarnel_base::get_i64(a, "age_sec").value_or(0) > quarnel_base::get_i64(b, "age_sec").value_or(0);
  });
}

void sort_by_age_sec_desc(Json& items) {
  if (items.is_array()) sort_by_age_sec_desc(items.get_ref<Json::array_t&>());
}

}  // namespace quarnel_core::util
