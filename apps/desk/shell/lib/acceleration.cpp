#include "desk/shell/lib/acceleration.hpp"

#include <fcntl.h>

#include <string>
#include <system_error>

#include "quarnel-base/unique_fd.hpp"

namespace quarnel_desk::window_shell::acceleration {

bool render_node_usable(const std::filesystem::path& dri) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dri, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    if (!entry.path().filename().string().starts_with("renderD")) continue;
    // Non-blocking: whatever sits under this name, asking must never hold up the window.
    quarnel_base::UniqueFd fd(::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd) return true;
  }
  return false;
}

}  // namespace quarnel_desk::window_shell::acceleration
