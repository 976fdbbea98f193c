#pragma once
// Typed readers for the named JSON arguments of a command.
#include <cstdint>
#include <string>
#include <vector>

#include "desk/src/shell.hpp"
#include "quarnel-base/json.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::commands {

// Each reader gives the value, or a description of what was wrong with it (the text after
// "invalid args `<key>` for command `<name>`: ").
quarnel_base::Result<std::string> read_text(const quarnel_base::Json& v);
quarnel_base::Result<std::uint16_t> read_u16(const quarnel_base::Json& v);
quarnel_base::Result<std::uint64_t> read_u64(const quarnel_base::Json& v);
quarnel_base::Result<std::vector<std::uint8_t>> read_bytes(const quarnel_base::Json& v);
// The page names an output channel as {"__channel": K}.
quarnel_base::Result<shell::Channel> read_channel(const shell::AppHandlePtr& app,
                                                  const quarnel_base::Json& v);

std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view description);

}  // namespace quarnel_desk::commands
