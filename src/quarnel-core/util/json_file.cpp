#include "quarnel-core/util/json_file.hpp"

#include "quarnel-base/text.hpp"
#include "quarnel-core/util/simdjson.hpp"

namespace quarnel_core::util {

std::optional<JsonFileReader::Doc> JsonFileReader::read(int dir_fd, std::string_view name, struct stat* st) {
  ordered_.reset();
  if (!read_child_bytes(dir_fd, name, buf_, simdjson::SIMDJSON_PADDING, st, max_size_)) return std::nullopt;
  // The text lies in buf_, which keeps the padding simdjson reads past its end. Both parsers
  // see only text that passes the rule every reader of outside JSON applies: the fast one
  // holds the nesting to the limit itself (reading the text once more for it would cost as
  // much as the parse), and whatever it refuses for depth the ordered one judges by the rule.
  const std::string_view text = buf_.view();
  if (!quarnel_base::check_json_bytes(text)) return Doc{};
  const auto err = ready_ ? parser_.parse(text.data(), text.size(), false).get(fast_) : simdjson::MEMALLOC;
  if (err == simdjson::SUCCESS) return Doc{&fast_, nullptr};
  if ((err != simdjson::DEPTH_ERROR && !simdjson_may_be_json(err)) || !quarnel_base::is_valid_utf8(text))
    return Doc{};
  ordered_ = quarnel_base::parse_json(text);
  if (!ordered_) return Doc{};
  return Doc{nullptr, &*ordered_};
}

}  // namespace quarnel_core::util
