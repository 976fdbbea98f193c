/*
 * Opens a dialog for each case and finds it among the visible top-level message dialogs. It
 * answers the dialog with gtk_dialog_response and drains the main context. It then checks that the
 * callback ran with the expected label and that the dialog is gone. The run is skipped when GTK
 * cannot open a display.
 */
#include "desk/shell/lib/dialog.hpp"

#include <gtest/gtest.h>

namespace quarnel_desk::window_shell::dialog {
namespace {

// Returns the last visible message dialog among the toplevels, or nullptr; only the list is freed,
// not the windows it names.
GtkDialog* open_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_DIALOG(w->data);
  }
  g_list_free(windows);
  return found;
}

// Needs a display; the window suite's Xvfb provides one, a plain test run skips.
TEST(Dialog, AnswersTheLabelClickedOrNothingWhenClosed) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  struct Case {
    std::vector<std::string> buttons;
    int response;
    std::optional<std::string> answer;
  };
  // Index responses map to labels, the delete event's negative id gives nullopt, and no buttons
  // yields a single OK at index 0.
  const Case cases[] = {
      {{"Install and restart", "Not now"}, 0, "Install and restart"},
      {{"Install and restart", "Not now"}, 1, "Not now"},
      {{"Install and restart", "Not now"}, GTK_RESPONSE_DELETE_EVENT, std::nullopt},
      {{}, 0, "OK"},
  };
  for (const auto& c : cases) {
    bool called = false;
    std::optional<std::string> answer;
    show_message(nullptr, {"Update available", "text", Kind::Info, c.buttons},
                 [&](std::optional<std::string> a) {
                   called = true;
                   answer = std::move(a);
                 });
    GtkDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Update available");
    EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog))) << "the window stays usable meanwhile";
    gtk_dialog_response(dialog, c.response);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(called);
    EXPECT_EQ(answer, c.answer) << c.response;
    EXPECT_EQ(open_dialog(), nullptr) << "the dialog is gone once answered";
  }
}

}  // namespace
}  // namespace quarnel_desk::window_shell::dialog
