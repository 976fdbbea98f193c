// The yardstick: a bare GTK3 + WebKitGTK window of the same size showing an empty page with the
// dashboard's background colour, so both programs' first paint is the same colour change. It
// composites as the dashboard does (not at all without a usable GPU render node), so the two
// are drawn the same way and the yardstick's memory is not that of software compositing.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desk/shell/lib/acceleration.hpp"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new();
  namespace acceleration = quarnel_desk::window_shell::acceleration;
  if (!acceleration::render_node_usable(acceleration::DRI_FOLDER)) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><head><style>html{background:#06080b}</style></head>"
                            "<body></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
