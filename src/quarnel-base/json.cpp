#include "quarnel-base/json.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quarnel_base {

std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::int64_t> get_i64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v ? as_i64(*v) : std::nullopt;
}

std::optional<double> as_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

const std::string* get_str(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> first_string(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (const std::string* s = get_str(obj, k); s && !s->empty()) return *s;
  }
  return std::nullopt;
}

namespace {

std::string deeper_than(std::size_t limit) {
  return "nesting deeper than " + std::to_string(limit) + " levels";
}

// The shared rule with nesting held to max_depth; the error is the reason text is not JSON. With
// max_depth 0 only the bytes are looked at (parse_json_cut holds depth to the limit itself). The depth is
// counted outside strings only; on text that is not JSON it may be off, which only matters where the parser
// would refuse the text anyway.
Result<Done> check_text(std::string_view text, std::size_t max_depth) {
  if (text.starts_with("\xEF\xBB\xBF")) return Err{std::string("byte-order mark at the start of the text")};
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return Err{"NUL byte at offset " + std::to_string(nul)};
  if (max_depth == 0) return Done{};
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return Err{deeper_than(max_depth)};
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Done{};
}

// Builds a document from the parser's events, like the library's own builder, except that a
// value at level `cut` that nests deeper than the limit is replaced by a discarded value and
// the rest of it is skipped. The parser itself keeps one bit per level, so skipping costs no
// recursion.
class CutBuilder {
 public:
  explicit CutBuilder(std::size_t cut) : cut_(cut) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    if (skip_ == 0) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() && { return std::move(root_); }

 private:
  // Where a new value goes: the root, the end of the open array, or the open object's member
  // under the last key (a repeated key keeps its place and takes the later value, as the
  // library's own builder does). Nothing is added to a container while a child of it is
  // open, so the addresses on the stack stay valid.
  Json* insert(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    if (skip_ == 0) insert(std::move(v));
    return true;
  }
  bool open(Json container) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const std::size_t level = stack_.size();
    if (level >= cut_ && level - cut_ + 1 > JSON_DEPTH_LIMIT) {
      if (cut_ == 0) return false;
      // The held value's own container is open at index cut_; every container from there up
      // to this new one still has its end to come.
      *stack_[cut_] = Json(Json::value_t::discarded);
      skip_ = level - cut_ + 1;
      stack_.resize(cut_);
      return true;
    }
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  std::size_t cut_;
  Json root_;
  std::vector<Json*> stack_;
  Json::string_t key_;
  std::size_t skip_ = 0;
};

}  // namespace

std::string too_deep_text() { return deeper_than(JSON_DEPTH_LIMIT); }

Result<Done> check_json_text(std::string_view text) { return check_text(text, JSON_DEPTH_LIMIT); }

Result<Done> check_json_bytes(std::string_view text) { return check_text(text, 0); }

std::optional<Json> parse_json(std::string_view text) {
  if (!check_json_text(text)) return std::nullopt;
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Result<Json, std::string> parse_json_or_error(std::string_view text) {
  if (auto checked = check_json_text(text); !checked) return Err{std::move(checked.error())};
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Err{std::string(e.what())};
  }
}

std::optional<Json> parse_json_cut(std::string_view text, std::size_t level) {
  if (!check_json_bytes(text)) return std::nullopt;
  CutBuilder builder(level);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return std::move(builder).take();
}

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
  if (max_depth == 0 || !check_text(text, max_depth)) return std::nullopt;
  return parse_json(text);
}

namespace {

// Each byte's decimal digits followed by a comma, padded to four characters, and how many of
// them count: the writer copies four characters a byte and moves on by that count.
struct ByteText {
  std::array<char, 4> text;
  unsigned char size;
};

constexpr std::array<ByteText, 256> BYTE_TEXT = [] {
  std::array<ByteText, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    ByteText& entry = table[v];
    entry.text = {',', ',', ',', ','};
    unsigned size = 0;
    if (v >= 100) entry.text[size++] = static_cast<char>('0' + v / 100);
    if (v >= 10) entry.text[size++] = static_cast<char>('0' + v / 10 % 10);
    entry.text[size++] = static_cast<char>('0' + v % 10);
    entry.size = static_cast<unsigned char>(size + 1);
  }
  return table;
}();

}  // namespace

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  // Room for four characters a byte (three digits and a comma at most) and the brackets.
  out.resize(start + 4 * bytes.size() + 2);
  char* at = out.data() + start;
  *at++ = '[';
  for (const std::uint8_t b : bytes) {
    const ByteText& entry = BYTE_TEXT[b];
    std::memcpy(at, entry.text.data(), entry.text.size());
    at += entry.size;
  }
  // The comma after the last value, or the place after the opening bracket, takes the closing one.
  if (!bytes.empty()) --at;
  *at++ = ']';
  out.resize(static_cast<std::size_t>(at - out.data()));
}

}  // namespace quarnel_base
