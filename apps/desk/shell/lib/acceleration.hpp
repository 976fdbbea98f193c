#pragma once
// Whether the web view may composite on the GPU. Without a GPU render node this user can use,
// WebKit's accelerated compositing falls back to painting every layer in software, which costs
// far more per frame than not compositing at all; the shell then turns it off.
#include <filesystem>

namespace quarnel_desk::window_shell::acceleration {

inline constexpr const char* DRI_FOLDER = "/dev/dri";

// True when some renderD* entry of `dri` opens for reading and writing.
bool render_node_usable(const std::filesystem::path& dri);

}  // namespace quarnel_desk::window_shell::acceleration
