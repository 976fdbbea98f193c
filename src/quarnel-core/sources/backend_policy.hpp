#pragma once
// The per-agent part of the project's .quarnel/backend-policy.json: which backend each role
// runs on, its model there, and where it falls back to.
#include <cstddef>
#include <filesystem>

#include "quarnel-base/json.hpp"

namespace quarnel_core::sources::backend_policy {

using quarnel_base::Json;

// A policy names seventeen roles and a few backends; a larger file is unreadable ("File too
// large"). Every reader of the file holds it to this.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{4} << 20;

// {"agent_backends": short code -> backend, "agent_models": short code -> model,
// "agent_fallbacks": short code -> [{"backend", "model"}, ...]} over the roles of the roster
// that the `agents` block names by role id. Otherwise an object whose only key is "error":
// "read: <reason>", "parse: <reason>" or "missing agents block".
Json load(const std::filesystem::path& project_dir);

}  // namespace quarnel_core::sources::backend_policy
