#pragma once
// The GTK3 + WebKitGTK window shell: the ShellRunner of the real window. With
// QUARNEL_DESK_AUTOMATION set to "1" it lets WebKitWebDriver drive it.
#include "desk/src/shell.hpp"
#include "quarnel-base/result.hpp"

namespace quarnel_desk::window_shell::gtk_shell {

quarnel_base::Result<quarnel_base::Done> run(shell::Builder builder, shell::AppConfig config);

}  // namespace quarnel_desk::window_shell::gtk_shell
