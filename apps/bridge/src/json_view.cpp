/*
 * Reads JSON values the same way whether they come from simdjson's DOM or from the ordered Json
 * document, so the reports need only one lookup path. Each accessor branches on is_fast_ and
 * returns an absent view or nullopt on any type mismatch, so a chain of member lookups over a
 * missing path just ends absent. text_at and first_text build on member and string: they walk key
 * paths and keep the first text that is not empty after trimming.
 */
#include "bridge/src/json_view.hpp"

#include "quarnel-base/text.hpp"

namespace quarnel_bridge {

namespace {

std::optional<std::int64_t> whole(double d) {
  // The range is checked first: converting a double outside it to an integer is undefined.
  if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;
  const auto i = static_cast<std::int64_t>(d);
  // The round trip rejects fractions: 2.5 converts to 2, and 2.0 differs from 2.5.
  if (static_cast<double>(i) != d) return std::nullopt;
  return i;
}

}  // namespace

bool JsonView::is_object() const { return is_fast_ ? fast_.is_object() : ordered_ && ordered_->is_object(); }

JsonView JsonView::member(std::string_view key) const {
  if (!is_fast_) {
    const quarnel_base::Json* v = ordered_ ? quarnel_base::find(*ordered_, key) : nullptr;
    return v ? JsonView(*v) : JsonView();
  }
  simdjson::dom::object obj;
  if (fast_.get_object().get(obj) != simdjson::SUCCESS) return {};
  // The fast parser keeps every member of a repeated key, and its lookup finds the first.
  JsonView found;
  for (const auto field : obj) {
    // There is no break, so each match overwrites found: {"a":1,"a":2} gives 2, the same answer as
    // the ordered document.
    if (field.key == key) found = JsonView(field.value);
  }
  return found;
}

std::optional<std::string_view> JsonView::string() const {
  if (is_fast_) {
    std::string_view s;
    if (fast_.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
  }
  if (!ordered_ || !ordered_->is_string()) return std::nullopt;
  return std::string_view(ordered_->get_ref<const std::string&>());
}

std::optional<std::int64_t> JsonView::whole_number() const {
  if (is_fast_) {
    std::int64_t i = 0;
    // A value that fits int64 is taken as it is; otherwise it is tried as a double, so 3.0 gives 3
    // and 3.5 gives nullopt.
    if (fast_.get_int64().get(i) == simdjson::SUCCESS) return i;
    double d = 0;
    if (fast_.get_double().get(d) == simdjson::SUCCESS) return whole(d);
    return std::nullopt;
  }
  if (!ordered_) return std::nullopt;
  if (auto i = quarnel_base::as_i64(*ordered_)) return i;
  if (auto d = quarnel_base::as_f64(*ordered_)) return whole(*d);
  return std::nullopt;
}

std::optional<std::string> text_at(JsonView v, std::initializer_list<std::string_view> path) {
  for (auto key : path) v = v.member(key);
  const auto s = v.string();
  if (!s) return std::nullopt;
  const std::string_view t = quarnel_base::trim(*s);
  // A string of only whitespace counts as absent, the same as a missing one.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> first_text(const JsonView& v,
                                      std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (auto path : paths)
    if (auto t = text_at(v, path)) return t;
  return std::nullopt;
}

}  // namespace quarnel_bridge
