#pragma once
// The GTK3 + WebKitGTK window shell: the ShellRunner of the real window.
#include "desk/src/shell.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::shell::gtk_shell {

// With this variable set to "1" the shell lets WebKitWebDriver drive it.
inline constexpr const char* AUTOMATION_VARIABLE = "QUARNEL_DESK_AUTOMATION";

quarnel_base::Result<quarnel_base::Done> run(Builder builder, AppConfig config);

}  // namespace quarnel_desk::shell::gtk_shell
