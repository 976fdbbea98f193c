/*
 * Runs the application in GTK and WebKitGTK. run builds one Shell that lives for the whole process
 * and serves the embedded page over a custom scheme with its content policy. It opens the
 * configured windows or lets an automation driver ask for them, queues the setup hook, and runs
 * the GTK loop until the last window closes. It then gives the stop hook and the runtime a grace
 * deadline. Page calls arrive as script messages routed by token and origin to services or the
 * command handler. Their replies and every push from GtkApp go through one MainQueue, reaching the
 * pages on the main thread in the order posted.
 */
#include "desk/shell/lib/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/shell/lib/acceleration.hpp"
#include "desk/shell/lib/dialog.hpp"
#include "desk/shell/lib/embedded_asset.hpp"
#include "desk/shell/lib/main_queue.hpp"
#include "desk/shell/lib/page_wire.hpp"
#include "desk/shell/lib/process.hpp"
#include "desk/shell/lib/services.hpp"
#include "platform/runtime.hpp"

namespace quarnel_desk::window_shell::gtk_shell {

using quarnel_base::Json;
using shell::AppConfig;
using shell::AppHandle;
using shell::Builder;
using shell::CommandHandler;
using shell::ManagedState;
using shell::Resolver;
using shell::Service;
using shell::SetupHook;
using shell::StopHook;
using shell::WindowConfig;

namespace {

// Automation is on only when this holds exactly "1"; unset or any other value opens the configured
// windows instead.
constexpr const char* AUTOMATION_VARIABLE = "QUARNEL_DESK_AUTOMATION";

struct Shell;

// One window and its web view; lives until the window is destroyed.
struct View {
  Shell* shell;
  WindowConfig config;
  GtkWidget* window = nullptr;
  // Owned by window once added to it; both stay valid until on_window_destroy deletes this View.
  WebKitWebView* web = nullptr;
};

// The AppHandle given to commands and hooks: each push is turned into script text by page_wire and
// posted to the queue. The spawn calls forward to the shell's runtime.
class GtkApp final : public AppHandle {
 public:
  GtkApp(Shell* shell, std::shared_ptr<MainQueue> queue, ManagedState state)
      : shell_(shell), queue_(std::move(queue)), state_(std::move(state)) {}

  void emit(std::string_view event, const Json& payload) override;
  void send_channel(std::uint64_t channel, const Json& message) override;
  void send_channel_bytes(std::uint64_t channel, std::span<const std::uint8_t> bytes) override;
  void close_channel(std::uint64_t channel) override;
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> work) override;
  void spawn_urgent(std::function<void()> work) override;
  const ManagedState& state() const override { return state_; }

 private:
  void deliver(std::string script);

  // Never dangles: the Shell is allocated once in run and never deleted.
  Shell* shell_;
  std::shared_ptr<MainQueue> queue_;
  ManagedState state_;
};

// State shared by every window, callback and queued closure; apart from views, run fills it in
// before the loop starts.
struct Shell {
  AppConfig config;
  CommandHandler handler;
  SetupHook setup;
  std::unique_ptr<services::Services> services;
  StopHook stop;
  // Lives with the shell, which is never destroyed: a blocking program with no time limit
  // must not hold up the process's end.
  quarnel_platform::runtime::Runtime runtime;
  std::shared_ptr<MainQueue> queue;
  std::shared_ptr<GtkApp> app;
  // Made once per process; it is injected into each page's top frame and checked by
  // page_wire::route on every call.
  std::string token = page_wire::new_token();
  WebKitWebContext* context = nullptr;
  GdkPixbuf* icon = nullptr;
  std::vector<View*> views;  // main thread only
  bool automation = false;
  bool gpu = false;  // a GPU render node this user can use

  // The dev server's URL in development, otherwise the custom scheme's origin; both navigation
  // checks and call routing compare against it.
  std::string page_origin() const {
    return config.dev_server ? config.dev_url : std::string(page_wire::ORIGIN);
  }
};

void GtkApp::spawn(std::function<void()> task) { shell_->runtime.spawn(std::move(task)); }
void GtkApp::spawn_blocking(std::function<void()> work) { shell_->runtime.spawn_blocking(std::move(work)); }
void GtkApp::spawn_urgent(std::function<void()> work) { shell_->runtime.spawn_urgent(std::move(work)); }

// Pushes from any thread are only posted here; the queue hands them to run_in_pages on the main
// thread.
void GtkApp::deliver(std::string script) { queue_->post_script(std::move(script)); }

// Runs pushed script in every view that shows the application's page; on the main thread.
void run_in_pages(const Shell& shell, const std::string& script) {
  // Scripts run in the main world without a callback, so a result or a thrown error is dropped.
  for (View* v : shell.views) {
    // A view that is not showing the application's page has no interface to deliver to.
    const char* uri = webkit_web_view_get_uri(v->web);
    if (uri == nullptr || !page_wire::same_origin(uri, shell.page_origin())) continue;
    webkit_web_view_evaluate_javascript(v->web, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkApp::emit(std::string_view event, const Json& payload) {
  deliver(page_wire::event_script(event, payload));
}

void GtkApp::send_channel(std::uint64_t channel, const Json& message) {
  deliver(page_wire::channel_script(channel, message));
}

void GtkApp::send_channel_bytes(std::uint64_t channel, std::span<const std::uint8_t> bytes) {
  deliver(page_wire::channel_bytes_script(channel, bytes));
}

void GtkApp::close_channel(std::uint64_t channel) { deliver(page_wire::channel_close_script(channel)); }

// Answers one script message. May be answered from any thread; the reply itself is sent on the
// main thread, through the same queue as the pushes, so an answer never overtakes a message
// queued before it.
class GtkResolver final : public Resolver {
 public:
  GtkResolver(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* ctx)
      : queue_(std::move(queue)),
        reply_(webkit_script_message_reply_ref(reply)),
        ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~GtkResolver() override {
    // Every resolver answers exactly once: the atomic exchange lets only the first of resolve,
    // reject or this destructor send, even across threads.
    if (!answered_.exchange(true)) send(page_wire::reply_error("command ended without an answer"));
  }

  void resolve(const Json& value) override {
    if (!answered_.exchange(true)) send(page_wire::reply_ok(value));
  }
  void reject(const std::string& error) override {
    if (!answered_.exchange(true)) send(page_wire::reply_error(error));
  }

 private:
  // The posted closure runs once on the main thread and drops the reply and context references
  // taken in the constructor.
  void send(std::string text) {
    queue_->post([reply = reply_, ctx = ctx_, text = std::move(text)] {
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      JSCValue* value = jsc_value_new_string_from_bytes(ctx, bytes);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_bytes_unref(bytes);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }

  std::shared_ptr<MainQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> answered_{false};
};

// Navigation allow-list: a blank page or the application's origin; a null URI is refused.
bool allowed_uri(const Shell& shell, const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u == "about:blank" || page_wire::same_origin(u, shell.page_origin());
}

// --- the application's origin ----------------------------------------------------------------

void finish_status(WebKitURISchemeRequest* request, int status, const char* reason) {
  // Finishes a request with an empty text/plain body and the given status.
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

// Answers every request on the custom scheme from the embedded web table.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!page_wire::same_origin(uri, page_wire::ORIGIN)) {
    finish_status(request, 404, "Not Found");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // A missing or empty path is the root, and the root serves the page: "/" becomes "/index.html",
  // while "/assets/x.js" is looked up unchanged.
  std::string path = raw_path && *raw_path ? raw_path : "/";
  if (path == "/") path = "/index.html";
  auto body = load_asset(web_assets(), path);
  if (!body) {
    finish_status(request, 404, "Not Found");
    return;
  }
  // The body moves to the heap so the GBytes can point at it without a copy; its free function
  // deletes it when the last reference goes.
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The headers replace everything set before them, the content type included, and the page's
  // stylesheet is refused without its type (nosniff), so the type goes in with them.
  std::string type(mime_type(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(page_wire::CONTENT_SECURITY_POLICY).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- the page wire ----------------------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* view = static_cast<View*>(data);
  Shell* shell = view->shell;
  // Created before routing so that every road, a refusal included, answers through it; if a
  // handler drops it without answering, its destructor sends an error.
  auto resolver = std::make_shared<GtkResolver>(shell->queue, reply, jsc_value_get_context(value));
  // Only the application's page may call: the token is injected into its top frame alone, and
  // the view must still be showing the application's origin when the call arrives.
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    // A null conversion counts as an empty string; a non-string message reaches route as nullopt.
    text = raw ? raw : "";
    g_free(raw);
  }
  // The view's URI is read when the call arrives, so a page that has navigated away is judged by
  // where it is now.
  auto routed = page_wire::route(webkit_web_view_get_uri(view->web), shell->page_origin(),
                                 text ? std::optional<std::string_view>(*text) : std::nullopt, shell->token);
  page_wire::Invocation& invocation = routed.invocation;
  switch (routed.road) {
    case page_wire::Road::Refused:
      resolver->reject(routed.error);
      break;
    case page_wire::Road::Service:
      // An exception thrown by a service becomes a rejection of this call.
      try {
        shell->services->handle(invocation.cmd, invocation.args, resolver);
      } catch (const std::exception& e) {
        resolver->reject(e.what());
      }
      break;
    case page_wire::Road::Command:
      shell->handler(shell->app, invocation.cmd, std::move(invocation.args), resolver);
      break;
  }
  // TRUE keeps the reply open for the resolver, which answers it later through the queue.
  return TRUE;
}

// New-window requests are always refused and navigations are checked against allowed_uri. Any
// other decision type is left to WebKit by returning FALSE.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* view = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // the application has exactly one window
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (!allowed_uri(*view->shell, webkit_uri_request_get_uri(request))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

WebKitUserContentManager* new_content_manager(View* view) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // A null world name registers the handler in the page's main world.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, std::string(page_wire::HANDLER_NAME).c_str(), nullptr);
  std::string signal = "script-message-with-reply-received::" + std::string(page_wire::HANDLER_NAME);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), view);
  std::string source = page_wire::injected_script(view->shell->token);
  // Injected into the top frame at document start, so the token is in place before the page's own
  // scripts and never reaches subframes.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  return manager;
}

// --- windows -----------------------------------------------------------------------------------

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* view = static_cast<View*>(data);
  Shell* shell = view->shell;
  // The web view and its content manager may still emit while they are torn down.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view->web), view);
  g_signal_handlers_disconnect_by_data(view->web, view);
  // Removed before deletion so run_in_pages never reaches a freed view.
  std::erase(shell->views, view);
  delete view;
  // Closing the last window ends gtk_main, and run moves on to shutdown.
  if (shell->views.empty()) gtk_main_quit();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  // A refused navigation also ends as a cancelled load; only real failures are worth a line.
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR,
                       WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
      !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    std::fprintf(stderr, "[quarnel-desk] page failed to load: %s: %s\n", uri, error->message);
  }
  // FALSE leaves WebKit's own error handling in place.
  return FALSE;
}

// A page's window.close() destroys the window, which tears the view down through
// on_window_destroy.
void on_view_close(WebKitWebView*, gpointer data) { gtk_widget_destroy(static_cast<View*>(data)->window); }

// Builds one window and its web view on the shared context, with its own content manager. The view
// is registered in views before it is shown; the caller starts the load.
View* open_window(Shell* shell, const WindowConfig& config, bool automation) {
  auto* view = new View{shell, config};
  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(view->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(view->window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(view->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (shell->icon) gtk_window_set_icon(GTK_WINDOW(view->window), shell->icon);

  WebKitUserContentManager* manager = new_content_manager(view);
  view->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->context,
                                           "user-content-manager", manager, "is-controlled-by-automation",
                                           automation ? TRUE : FALSE, nullptr));
  // The web view keeps the manager, so the local reference is dropped.
  g_object_unref(manager);
  // Without a usable GPU render node, pages are always rendered without hardware acceleration.
  if (!shell->gpu) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view->web),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view->web, "decide-policy", G_CALLBACK(on_decide_policy), view);
  g_signal_connect(view->web, "close", G_CALLBACK(on_view_close), view);
  g_signal_connect(view->web, "load-failed", G_CALLBACK(on_load_failed), view);
  g_signal_connect(view->window, "destroy", G_CALLBACK(on_window_destroy), view);
  gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web));
  shell->views.push_back(view);
  gtk_widget_show_all(view->window);
  return view;
}

// Joins the origin and the window's path with one slash: origin O and url "settings" give
// "O/settings".
std::string page_url(const Shell& shell, const WindowConfig& config) {
  std::string base = shell.page_origin();
  return base + "/" + config.url;
}

// --- automation --------------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The driver navigates the blank view itself; it gets the main window's shape.
  WindowConfig config = shell->config.windows.empty() ? WindowConfig{"main", "", "", 800, 600, 0, 0}
                                                      : shell->config.windows.front();
  // With no configured window the fallback is 800 by 600 named main, with no minimum size; the
  // window is opened in automation mode.
  return open_window(shell, config, true)->web;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->config.identifier.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Missing or unparsed parts stay 0: "1.4" gives 1.4.0 and "2.0.0-beta" gives 2.0.0.
  std::sscanf(shell->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Each view the driver asks for becomes a new window.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), shell);
}

// Starts the new program, then ends this one as a closed window would, once the page's call
// has returned.
quarnel_base::Result<quarnel_base::Done> relaunch(Shell* shell) {
  auto started = process::spawn_self();
  // If the new program cannot start, the error goes back and this one keeps running.
  if (!started) return started;
  shell->queue->post([shell] {
    // Iterates a copy, because each destroy erases its view from shell->views.
    for (View* v : std::vector<View*>(shell->views)) gtk_widget_destroy(v->window);
  });
  return started;
}

// Builds the services with updater settings from the configuration and a host whose callbacks
// reach back into the shell.
std::unique_ptr<services::Services> make_services(Shell* shell, const std::vector<Service>& enabled) {
  updater::Settings settings;
  settings.endpoint = shell->config.updater_endpoint;
  settings.pubkey = shell->config.updater_pubkey;
  settings.current_version = shell->config.version;
  settings.program = process::program_path();
  services::Host host;
  host.show_message = [shell](const dialog::Message& m,
                              std::function<void(std::optional<std::string>)> done) {
    // Dialogs hang off the first window if there is one, otherwise they have no parent.
    GtkWindow* parent = shell->views.empty() ? nullptr : GTK_WINDOW(shell->views.front()->window);
    dialog::show_message(parent, m, std::move(done));
  };
  host.spawn_blocking = [shell](std::function<void()> work) { shell->app->spawn_blocking(std::move(work)); };
  host.relaunch = [shell] { return relaunch(shell); };
  return std::make_unique<services::Services>(enabled, std::move(settings), std::move(host));
}

// Decodes the embedded PNG into a pixbuf; a missing entry or a failed decode gives nullptr. The
// extra reference keeps the pixbuf once the loader that owns it is released.
GdkPixbuf* load_icon() {
  auto png = load_asset(icon_assets(), "/32x32.png");
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

quarnel_base::Result<quarnel_base::Done> run(Builder builder, AppConfig config) {
  if (!gtk_init_check(nullptr, nullptr))
    return quarnel_base::Err{"failed to initialise GTK: no display available"};

  auto* shell = new Shell();  // lives until the process ends: queued work may still point at it
  shell->config = std::move(config);
  shell->handler = std::move(builder.handler);
  shell->setup = std::move(builder.setup);
  shell->stop = std::move(builder.stop);
  shell->queue =
      MainQueue::create(nullptr, [shell](const std::string& script) { run_in_pages(*shell, script); });
  shell->app = std::make_shared<GtkApp>(shell, shell->queue, std::move(builder.state));
  // Before anything can replace the program file: the relaunch and the updater need its name.
  shell->services = make_services(shell, builder.services);
  shell->icon = load_icon();
  shell->gpu = acceleration::render_node_usable(acceleration::DRI_FOLDER);

  shell->context = webkit_web_context_get_default();
  // One local page and no browsing: the memory caches a browser keeps for back and forward
  // navigation and for revisited sites buy nothing here.
  webkit_web_context_set_cache_model(shell->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Requests on the page's scheme are answered by serve_asset for every view sharing this context.
  webkit_web_context_register_uri_scheme(shell->context, std::string(page_wire::SCHEME).c_str(), serve_asset,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(page_wire::SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(page_wire::SCHEME).c_str());

  const char* automation = std::getenv(AUTOMATION_VARIABLE);
  shell->automation = automation != nullptr && std::strcmp(automation, "1") == 0;
  webkit_web_context_set_automation_allowed(shell->context, shell->automation ? TRUE : FALSE);
  // In automation mode no window opens up front; the driver asks for each through create-web-view.
  if (shell->automation) {
    g_signal_connect(shell->context, "automation-started", G_CALLBACK(on_automation_started), shell);
  } else {
    for (const auto& w : shell->config.windows) {
      View* view = open_window(shell, w, false);
      webkit_web_view_load_uri(view->web, page_url(*shell, w).c_str());
    }
    // Only checked outside automation: an empty window list ends run with an error before the loop
    // starts.
    if (shell->views.empty()) return quarnel_base::Err{"the application configuration has no window"};
  }

  // The setup hook runs once the loop is running, after nothing else queued before it.
  shell->queue->post([shell] {
    // A missing hook is skipped, and a throwing one is logged without stopping the application.
    if (!shell->setup) return;
    try {
      shell->setup(shell->app);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[quarnel-desk] setup failed: %s\n", e.what());
    }
  });
  // Blocks until the last window's destroy calls gtk_main_quit.
  gtk_main();

  // The window is gone: the watcher stops, and work in flight gets a short while to end.
  const auto deadline = std::chrono::steady_clock::now() + shell::STOP_GRACE;
  bool clean = !shell->stop || shell->stop(deadline);
  // wait_idle comes first in the expression, so it runs even when the stop hook reported failure;
  // both share one deadline.
  clean = shell->runtime.wait_idle(deadline) && clean;
  if (!clean) {
    // What still runs may use objects that a normal exit destroys, so the process ends
    // without destroying anything.
    std::fflush(nullptr);
    // _Exit skips static destructors and atexit handlers, so output is flushed by hand first, and
    // the exit status is still 0.
    std::_Exit(0);
  }
  return quarnel_base::Done{};
}

}  // namespace quarnel_desk::window_shell::gtk_shell
