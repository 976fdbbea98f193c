// The agents' progress file, .quarnel/STATE.md: the phase and the summary it yields keep to
// their lengths, whatever the file holds.
#include <cstdint>

#include "common.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/sources/state_md.hpp"

namespace {

// A value passes when it is null or is a string of at most `limit` characters, counted by
// char_count rather than in bytes; the key's name doubles as the failure message.
void expect_short(const quarnel_base::Json& doc, const char* key, std::size_t limit) {
  const quarnel_base::Json& v = doc.at(key);
  quarnel_fuzz::expect(
      v.is_null() || (v.is_string() && quarnel_base::char_count(v.get<std::string>()) <= limit), key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace state_md = quarnel_core::sources::state_md;
  const std::string_view text = quarnel_fuzz::text_of(data, size);
  const auto project = quarnel_fuzz::scratch() / "project";
  // Written through put, so the loader sees a freshly replaced file, as an agent's save leaves it.
  quarnel_fuzz::put(project / ".quarnel" / "STATE.md", text);
  const auto doc = state_md::load(project);
  quarnel_fuzz::dumps(doc);
  expect_short(doc, "phase", 80);
  expect_short(doc, "summary", 200);
  if (quarnel_base::is_valid_utf8(text)) {
    // Only for valid UTF-8 input must parsing the text directly give the same document as loading
    // the file.
    quarnel_fuzz::expect(state_md::parse(text) == doc, "parsing the text differs from loading the file");
    (void)state_md::first_bold(text);
  }
  return 0;
}
