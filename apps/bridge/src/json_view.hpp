#pragma once
// One JSON value as the reports read it, from either parser: the fast parser's element of a task
// record, or an ordered document (a bus line, the backend policy, or a record the fast parser
// left to the ordered one). Both answer alike: a member is the last of its key in the text, as
// the ordered document keeps it.
#include <simdjson.h>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "quarnel-base/json.hpp"

namespace quarnel_bridge {

class JsonView {
 public:
  JsonView() = default;  // absent
  explicit JsonView(const quarnel_base::Json& v) : ordered_(&v) {}
  explicit JsonView(simdjson::dom::element v) : fast_(v), is_fast_(true) {}

  bool present() const { return is_fast_ || ordered_ != nullptr; }
  bool is_object() const;
  // The member's value; absent when this is no object or has no such member.
  JsonView member(std::string_view key) const;
  // The string's bytes; nullopt when absent or of another type.
  std::optional<std::string_view> string() const;
  // A number with no fractional part within the signed 64-bit range, written as an integer or
  // not; nullopt otherwise.
  std::optional<std::int64_t> whole_number() const;

 private:
  const quarnel_base::Json* ordered_ = nullptr;
  simdjson::dom::element fast_;
  bool is_fast_ = false;
};

// A text at a path of keys, trimmed and not empty.
std::optional<std::string> text_at(JsonView v, std::initializer_list<std::string_view> path);
// The text at the first of the paths that holds one.
std::optional<std::string> first_text(const JsonView& v,
                                      std::initializer_list<std::initializer_list<std::string_view>> paths);

}  // namespace quarnel_bridge
