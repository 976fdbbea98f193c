#pragma once
// The cases of the task rules, which the page's tests read too (tests/cases/task-rules.json):
// one list per rule, each case named by its note, else by its input.
#include <filesystem>
#include <string>
#include <string_view>

#include "quarnel-base/agent_file.hpp"
#include "quarnel-base/json.hpp"

namespace quarnel_bridge::testing {

// The cases of one rule; empty when the table or the rule is missing, which the tests take as a
// failure.
inline const quarnel_base::Json& task_cases(std::string_view rule) {
  using quarnel_base::Json;
  static const Json table = [] {
    const auto text = quarnel_base::read_text_file(std::filesystem::path(QUARNEL_SOURCE_DIR) / "tests" /
                                                   "cases" / "task-rules.json");
    return text ? Json::parse(*text, nullptr, false) : Json();
  }();
  static const Json none = Json::array();
  const Json* cases = table.is_object() ? quarnel_base::find(table, rule) : nullptr;
  return cases && cases->is_array() ? *cases : none;
}

inline std::string case_name(const quarnel_base::Json& c, std::string_view input) {
  const quarnel_base::Json* note = quarnel_base::find(c, "note");
  if (note && note->is_string()) return note->get<std::string>();
  const quarnel_base::Json* in = quarnel_base::find(c, input);
  return in ? in->dump() : c.dump();
}

}  // namespace quarnel_bridge::testing
