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

// Builds a document from the parser's events in time linear in its size, unlike the library's
// own builder, which looks each new key up among the members before it with a linear search (an
// object of 100,000 keys took seconds). A repeated key keeps the place of its first occurrence
// and takes the later value, as the library's builder does. A container's members are gathered
// in a frame of their own and moved into the document when it closes, so no member is copied
// when the list of members grows.
//
// With a cut level, a value at that level that nests deeper than the limit is replaced by a
// discarded value and the rest of it is skipped. The parser itself keeps one bit per level, so
// skipping costs no recursion.
class DocBuilder {
 public:
  static constexpr std::size_t NO_CUT = std::numeric_limits<std::size_t>::max();

  explicit DocBuilder(std::size_t cut = NO_CUT) : cut_(cut) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    if (skip_ == 0) frames_[depth_ - 1].key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Json take() && { return std::move(root_); }
  std::string error() && { return std::move(error_); }

 private:
  // Up to this many members a repeated key is looked for among them one by one; past it
  // through an index of their keys' hashes.
  static constexpr std::size_t LINEAR_KEYS = 16;

  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, Json>> members;
    Json::array_t items;
    std::string key;  // of the member whose value comes next
    // Open addressing over the members: index + 1, 0 for a free slot; a power of two of them,
    // at most half taken. Empty while the object has few members.
    std::vector<std::size_t> slots;

    void reset(bool is_object) {
      object = is_object;
      members.clear();
      items.clear();
      slots.clear();
    }

    void add(Json v) {
      if (!object) {
        items.push_back(std::move(v));
        return;
      }
      if (Json* same = find(key)) {
        *same = std::move(v);
        return;
      }
      members.emplace_back(std::move(key), std::move(v));
      if (!slots.empty() || members.size() > LINEAR_KEYS) index_last();
    }

    Json* find(const std::string& k) {
      if (slots.empty()) {
        for (auto& [name, value] : members) {
          if (name == k) return &value;
        }
        return nullptr;
      }
      const std::size_t mask = slots.size() - 1;
      for (std::size_t i = std::hash<std::string>{}(k)&mask; slots[i] != 0; i = (i + 1) & mask) {
        auto& [name, value] = members[slots[i] - 1];
        if (name == k) return &value;
      }
      return nullptr;
    }

    void place(std::size_t index) {
      const std::size_t mask = slots.size() - 1;
      std::size_t i = std::hash<std::string>{}(members[index].first) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = index + 1;
    }

    void index_last() {
      if (members.size() * 2 > slots.size()) {
        slots.assign(std::max<std::size_t>(64, slots.size() * 2), 0);
        for (std::size_t i = 0; i < members.size(); ++i) place(i);
      } else {
        place(members.size() - 1);
      }
    }

    Json take() {
      if (!object) return Json(std::move(items));
      Json out(Json::value_t::object);
      auto& list = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      list.reserve(members.size());
      for (auto& [name, value] : members) list.emplace_back(std::move(name), std::move(value));
      return out;
    }
  };

  bool put(Json v) {
    if (skip_ > 0) return true;
    if (depth_ == 0) {
      root_ = std::move(v);
    } else {
      frames_[depth_ - 1].add(std::move(v));
    }
    return true;
  }
  bool open(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const std::size_t level = depth_;
    if (level >= cut_ && level - cut_ + 1 > JSON_DEPTH_LIMIT) {
      if (cut_ == 0) return false;
      // The held value's container is open at level cut_; every container from there up to
      // this new one still has its end to come, and the value takes its place at the last.
      skip_ = level - cut_ + 1;
      depth_ = cut_;
      return true;
    }
    if (frames_.size() == depth_) frames_.emplace_back();
    frames_[depth_++].reset(object);
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      if (--skip_ == 0) put(Json(Json::value_t::discarded));
      return true;
    }
    Json done = frames_[--depth_].take();
    return put(std::move(done));
  }

  std::size_t cut_;
  Json root_;
  std::vector<Frame> frames_;  // reused from one container to the next at the same level
  std::size_t depth_ = 0;      // frames in use
  std::size_t skip_ = 0;
  std::string error_;
};

}  // namespace

std::string too_deep_text() { return deeper_than(JSON_DEPTH_LIMIT); }

Result<Done> check_json_text(std::string_view text) { return check_text(text, JSON_DEPTH_LIMIT); }

Result<Done> check_json_bytes(std::string_view text) { return check_text(text, 0); }

std::optional<Json> parse_json(std::string_view text) {
  auto v = parse_json_or_error(text);
  if (!v) return std::nullopt;
  return std::move(v).value();
}

Result<Json, std::string> parse_json_or_error(std::string_view text) {
  if (auto checked = check_json_text(text); !checked) return Err{std::move(checked.error())};
  DocBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Err{std::move(builder).error()};
  return std::move(builder).take();
}

std::optional<Json> parse_json_cut(std::string_view text, std::size_t level) {
  if (!check_json_bytes(text)) return std::nullopt;
  DocBuilder builder(level);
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
