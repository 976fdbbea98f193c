#pragma once
#include "desk/src/shell.hpp"

namespace quarnel_desk::app_config {

// The application configuration compiled into the program: identity, the one window, updater.
shell::AppConfig generate_context();

}  // namespace quarnel_desk::app_config
