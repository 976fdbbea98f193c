#pragma once
// The dialog service: a native message box that answers the label of the button clicked.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarnel_desk::window_shell::dialog {

enum class Kind { Info, Warning, Error };

struct Message {
  std::string title;
  std::string text;
  Kind kind = Kind::Info;
  std::vector<std::string> buttons;  // empty: one "OK" button
};

// On the main thread. done receives the clicked label, or nullopt when the dialog was closed
// any other way; it is called once, on the main thread.
void show_message(GtkWindow* parent, const Message& message,
                  std::function<void(std::optional<std::string>)> done);

}  // namespace quarnel_desk::window_shell::dialog
