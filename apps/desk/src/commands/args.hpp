#pragma once
// Typed readers for the named JSON arguments of a command.
#include <cstdint>
#include <string>
#include <vector>

#include "desk/src/shell.hpp"
#include "quarnel-core/result.hpp"
#include "quarnel-core/util/json.hpp"

namespace quarnel_desk::commands {

// Each reader gives the value, or a description of what was wrong with it (the text after
// "invalid args `<key>` for command `<name>`: ").
quarnel_core::Result<std::string> read_text(const quarnel_core::Json& v);
quarnel_core::Result<std::uint16_t> read_u16(const quarnel_core::Json& v);
quarnel_core::Result<std::vector<std::uint8_t>> read_bytes(const quarnel_core::Json& v);
// The page names an output channel as {"__channel": K}.
quarnel_core::Result<shell::Channel> read_channel(const shell::AppHandlePtr& app,
                                                  const quarnel_core::Json& v);

std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view description);

}  // namespace quarnel_desk::commands
