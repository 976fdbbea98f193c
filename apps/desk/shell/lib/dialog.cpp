/*
 * Shows a non-modal GTK message box whose buttons carry their own index as response id, and
 * reports the clicked label to a callback. A heap Pending holds the labels and the callback. The
 * response handler's closure owns it and deletes it when the handler is disconnected as the dialog
 * is destroyed. A response maps back to a label only when it is a valid index, so GTK's negative
 * responses, such as closing the window, give nullopt.
 */
#include "desk/shell/lib/dialog.hpp"

namespace quarnel_desk::window_shell::dialog {

namespace {

struct Pending {
  std::vector<std::string> labels;
  std::function<void(std::optional<std::string>)> done;
};

GtkMessageType message_type(Kind kind) {
  switch (kind) {
    case Kind::Warning:
      return GTK_MESSAGE_WARNING;
    case Kind::Error:
      return GTK_MESSAGE_ERROR;
    case Kind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::string> clicked;
  if (response >= 0 && static_cast<std::size_t>(response) < pending->labels.size()) {
    clicked = pending->labels[static_cast<std::size_t>(response)];
  }
  // Taken out first: destroying the dialog deletes pending, so pending is dangling after the next
  // line.
  auto done = std::move(pending->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees pending through the closure's notifier
  if (done) done(clicked);
}

}  // namespace

void show_message(GtkWindow* parent, const Message& message,
                  std::function<void(std::optional<std::string>)> done) {
  auto* pending = new Pending{message.buttons, std::move(done)};
  if (pending->labels.empty()) pending->labels.push_back("OK");
  // Not modal: an offer waiting for its answer must leave the window and its panels usable.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(message.kind),
                             GTK_BUTTONS_NONE, "%s", message.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
  for (std::size_t i = 0; i < pending->labels.size(); ++i) {
    // The index is the response id that on_response turns back into a label.
    gtk_dialog_add_button(GTK_DIALOG(dialog), pending->labels[i].c_str(), static_cast<gint>(i));
  }
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), pending,
      [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags{});
  gtk_widget_show_all(dialog);
}

}  // namespace quarnel_desk::window_shell::dialog
