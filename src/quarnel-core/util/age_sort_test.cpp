/*
 * Pins the age ordering: larger ages lead, every age that is not a fitting integer ranks as 0 in
 * its input place, and a value that is not an array is left unchanged.
 */
#include "quarnel-core/util/age_sort.hpp"

#include <gtest/gtest.h>

namespace quarnel_core::util {
namespace {

TEST(SortByAgeSecDesc, LargestFirstWithOddAgesAsZeroAndTiesInOrder) {
  Json items = Json::parse(R"([
    {"id": "a30", "age_sec": 30},
    {"id": "missing"},
    {"id": "neg", "age_sec": -5},
    {"id": "a90", "age_sec": 90},
    {"id": "text", "age_sec": "500"},
    {"id": "float", "age_sec": 99.5},
    {"id": "huge", "age_sec": 18446744073709551615},
    {"id": "null", "age_sec": null},
    {"id": "zero", "age_sec": 0},
    "not an object"
  ])");
  sort_by_age_sec_desc(items);
  std::vector<std::string> order;
  for (const auto& e : items)
    order.push_back(e.is_object() ? e["id"].get<std::string>() : e.get<std::string>());
  // a90 and a30 lead; the seven entries ranked 0 keep their input order, the bare string among
  // them; neg at -5 sorts last.
  EXPECT_EQ(order, (std::vector<std::string>{"a90", "a30", "missing", "text", "float", "huge", "null", "zero",
                                             "not an object", "neg"}));
}

TEST(SortByAgeSecDesc, LeavesNonArraysAlone) {
  Json obj = {{"age_sec", 1}};
  sort_by_age_sec_desc(obj);
  EXPECT_EQ(obj, (Json{{"age_sec", 1}}));
}

}  // namespace
}  // namespace quarnel_core::util
