// The desktop program: GApplication's single instance, the first start
// (program core, schemes, window, view, page) and a second start (its PGN
// file handed to the page), the navigation policy and the shutdown.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "page/page_files.h"
#include "shell/internal.h"
#include "shell/shell.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kApplicationId = "nl.marolin.brevant";
constexpr const char* kTitle = "Brevant";

constexpr const char* kUsage =
    "Gebruik: marolin [--db BESTAND] [PARTIJEN.pgn]\n"
    "\n"
    "Brevant, een schaakdatabase in één venster.\n"
    "\n"
    "  --db BESTAND   open dit databasebestand; zonder: de laatst gekozen\n"
    "                 database, anders chess.zelk in ~/marolin\n"
    "  PARTIJEN.pgn   een PGN-bestand (ook .pgn.gz) om te bekijken of te\n"
    "                 importeren; draait Brevant al, dan opent dat venster het\n"
    "  -h, --help     toon deze tekst en stop\n"
    "\n"
    "SIGTERM, SIGINT en SIGHUP sluiten het programma zoals het sluiten van\n"
    "het venster: de database wordt netjes gesloten.\n";

// ---- schemes ----

void finish(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!answer.policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", answer.policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!uri || !is_app_uri(uri)) return finish(request, SchemeResponse{404, "", "not found", ""});
  finish(request, serve_page_file(path ? path : "/"));
}

void on_pieces_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  finish(request, serve_piece_image(path && *path ? path : "/"));
}

// ---- navigation ----

void open_external(Shell& shell, const std::string& uri) {
  // The command checks the address again: only http(s) reaches xdg-open.
  const std::string args =
      nlohmann::json{{"url", uri}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  shell.core->handle(app::CommandCall{"open_url", args, nullptr, app::Resolver([](bool, std::string) {})});
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own handling
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                         webkit_navigation_action_is_user_gesture(action);
  Navigation what = decide_navigation(uri, user_link);
  // A new window is never opened; a web link the user followed goes to the
  // desktop's browser instead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && what != Navigation::open_external)
    what = Navigation::refuse;
  switch (what) {
    case Navigation::allow: webkit_policy_decision_use(decision); break;
    // Saved where the download handler puts it, never shown in the window.
    case Navigation::download: webkit_policy_decision_download(decision); break;
    case Navigation::open_external:
      open_external(shell, uri);
      webkit_policy_decision_ignore(decision);
      break;
    case Navigation::refuse: webkit_policy_decision_ignore(decision); break;
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document: the old one's channels stop listening.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->generation.fetch_add(1);
}

// ---- automation (tests only) ----

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kTitle);
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

// ---- shutdown ----

void flush(Shell& shell) {
  if (shell.core) shell.core->flush_db_before_exit();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  flush(shell);
  g_application_quit(G_APPLICATION(shell.gtk_app));
  return FALSE;  // the window closes as usual
}

void on_window_destroy(GtkWidget*, gpointer data) { static_cast<Shell*>(data)->window = nullptr; }

// WebDriver ends its session by closing the view.
void on_view_close(WebKitWebView*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  flush(shell);
  g_application_quit(G_APPLICATION(shell.gtk_app));
}

// SIGTERM (what a desktop session sends at logout), SIGINT (^C in the
// terminal it was started from) and SIGHUP (that terminal closing) end the
// program as closing its window does: streams and jobs are ended, the
// databases closed cleanly, and the exit code is 0. Left to their default,
// they would end the process with the database still open, to be repaired
// at the next start. GLib delivers them on the main loop, not in a handler.
//
// While the message of a failed database open is due, the thread waiting on
// it ends the program (exit code 1) once it is answered: the signal answers
// it, and a quit here would race that thread to the exit code.
gboolean on_stop_signal(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.blocking_due) {
    answer_blocking_message(shell);
    return G_SOURCE_CONTINUE;
  }
  flush(shell);
  g_application_quit(G_APPLICATION(shell.gtk_app));
  return G_SOURCE_CONTINUE;
}

void end_on_stop_signals(Shell& shell) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_stop_signal, &shell);
}

// ---- the window ----

std::optional<fs::path> resource_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path() / "resources";
}

GdkPixbuf* window_icon() {
  static const auto icon = page::window_icon();
  return gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
}

void build_window(Shell& shell) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), on_app_scheme, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kPiecesScheme).c_str(), on_pieces_scheme, &shell,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPiecesScheme).c_str());

  install_downloads(shell, context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(shell, content);

  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  // Automation can only be set when the view is made.
  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            shell.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);

  shell.window = gtk_application_window_new(shell.gtk_app);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_window_set_title(window, kTitle);
  gtk_window_set_default_size(window, 1400, 900);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = window_icon();
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete_event), &shell);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(on_window_destroy), &shell);

  webkit_web_view_load_uri(shell.view, std::string(kStartUri).c_str());
  gtk_widget_show_all(shell.window);
  gtk_window_present(window);
}

void first_start(Shell& shell, std::vector<std::string> args) {
  shell.started = true;
  // Only the running program's own: a second start hands its file over
  // and ends at once, as a plain process.
  end_on_stop_signals(shell);
  std::erase(args, std::string("--automation"));
  app::Host host;
  host.resource_dir = resource_dir;
  host.message_dialog = [&shell](const std::string& text, const std::string& title) {
    blocking_message(shell, text, title);
  };
  host.exit_now = [](int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  };
  // The program core first: the page's first command may come as soon as
  // the view has loaded it.
  shell.core = app::App::start(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()),
                               std::move(host));
  build_window(shell);
}

// The PGN file of a second start replaces one the page has not taken yet;
// the page hears of it through `open-pgn`. A relative path means what it
// meant in the second start's folder.
void second_start(Shell& shell, GApplicationCommandLine* command_line, const std::vector<std::string>& args) {
  if (const auto index = second_start_pgn(args); index && shell.core) {
    std::string path = args[*index];
    GFile* file = g_application_command_line_create_file_for_arg(command_line, path.c_str());
    if (char* resolved = g_file_get_path(file)) {
      path = resolved;
      g_free(resolved);
    }
    g_object_unref(file);
    shell.core->pending().set(base::utf8_lossy(path));
    emit_event(shell, "open-pgn", "null");
  }
  if (shell.window) gtk_window_present(GTK_WINDOW(shell.window));
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (shell.started) second_start(shell, command_line, args);
  else first_start(shell, std::move(args));
  return 0;
}

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

int run(int argc, char** argv) {
  // Before GTK: the usage needs no display, no window and no database.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  static Shell shell;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") shell.automation = true;
  if (shell.automation) {
    // Before anything else: WebDriver may ask for its session as soon as
    // the program runs.
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
  shell.gtk_app = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell.gtk_app, "command-line", G_CALLBACK(on_command_line), &shell);
  const int status = g_application_run(G_APPLICATION(shell.gtk_app), argc, argv);
  // A second start ends here once the first has taken its arguments. The
  // first, its window gone, ends what still runs and closes its databases
  // (a stream or job holding one would otherwise leave it to be repaired at
  // the next start), and ends its engines (a process exit alone would leave
  // one that no longer reads its input running); a job that does not come
  // to an end in time keeps its database open rather than the program
  // (app::App::close_for_exit).
  flush(shell);
  // Off the screen at once, whatever the close waits for: a stop signal
  // leaves the window up, and no loop runs any more to take it down.
  if (shell.window) gtk_widget_hide(shell.window);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  if (shell.core) shell.core->close_for_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace shell
