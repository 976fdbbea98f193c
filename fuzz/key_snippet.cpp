// The bridge's snippet of a provider's answer: every occurrence of the key replaced, control
// characters made blanks, cut to a length. It ends for every key and text, and what it
// returns can go into a JSON report. The same bytes as the project's Moonshot key file.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "bridge/src/keys.hpp"
#include "common.hpp"
#include "quarnel-base/text.hpp"
#include "quarnel-core/sources/kimi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 400);
  const std::string key = in.ConsumeRandomLengthString(64);
  const std::string text = in.ConsumeRemainingBytesAsString();

  // The bridge probes only with a key it would use: not empty, valid UTF-8, no control
  // character. A key that is not valid UTF-8 may match half a character of the answer.
  if (!key.empty() && quarnel_base::is_valid_utf8(key) && !quarnel_base::has_control_char(key)) {
    const std::string s = quarnel_bridge::keys::snippet(text, key, n);
    quarnel_fuzz::expect(quarnel_base::is_valid_utf8(s), "the snippet is not valid UTF-8");
    quarnel_fuzz::expect(quarnel_base::char_count(s) <= n, "the snippet is longer than asked");
    quarnel_fuzz::expect(s.find(key) == std::string::npos, "the snippet holds the key");
    for (unsigned char c : s)
      quarnel_fuzz::expect(c >= 0x20 && c != 0x7F, "the snippet holds a control character");
  }

  const auto file = quarnel_fuzz::scratch() / "project" / ".quarnel" / "desk" / "non-secret-kimi-key.json";
  quarnel_fuzz::put(file, text);
  // The key file counts only when the variable is absent, which it is for every input.
  static const bool unset = ::unsetenv("MOONSHOT_API_KEY") == 0;
  (void)unset;
  if (const auto loaded = quarnel_core::sources::kimi::load_key(file))
    quarnel_fuzz::expect(!quarnel_base::has_control_char(*loaded), "a key holds a control character");
  return 0;
}
