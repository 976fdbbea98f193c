// The lifecycle manager's status-line cache (key = value lines), the base of every snapshot.
#include <cstdint>

#include "common.hpp"
#include "quarnel-core/sources/statusline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace statusline = quarnel_core::sources::statusline;
  const std::string_view text = quarnel_fuzz::text_of(data, size);
  for (const auto& [key, value] : statusline::parse_entries(text)) (void)statusline::parse_int(value);
  quarnel_fuzz::dumps(statusline::build(text, 1'800'001'800));
  return 0;
}
