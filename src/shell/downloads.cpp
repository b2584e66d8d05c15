// The page's downloads (the PGN of the Home game): WebKit's download
// signals on the window's web context. A download of the page gets a file
// of its own in the user's download folder before WebKit writes it, and the
// page hears the outcome only once it is known: the path after WebKit has
// finished writing, or the reason it failed, the unfinished file removed.
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "shell/internal.h"
#include "shell/shell.h"

namespace shell {

namespace {

constexpr const char* kEvent = "download";

// What one download of the page has come to. Owned by the WebKitDownload.
struct PageDownload {
  Shell* shell;
  std::string path;    // the file made for it; empty until then
  std::string reason;  // why we refused it, before WebKit's own text
  bool failed = false;
};

void tell_page(Shell& shell, const nlohmann::json& outcome) {
  emit_event(shell, kEvent, outcome.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& page = *static_cast<PageDownload*>(data);
  const std::filesystem::path folder =
      download_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir());
  auto made = create_download_file(folder, suggested ? suggested : "");
  if (!made) {
    page.reason = std::move(made.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  page.path = made->native();
  gchar* uri = g_filename_to_uri(page.path.c_str(), nullptr, nullptr);
  if (!uri) {
    page.reason = "ongeldige bestandsnaam: " + base::utf8_lossy(page.path);
    webkit_download_cancel(download);
    return TRUE;
  }
  // The empty file was made for this download just now.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto& page = *static_cast<PageDownload*>(data);
  page.failed = true;
  // A file left half written would pass for the game.
  if (!page.path.empty()) ::unlink(page.path.c_str());
  std::string reason = page.reason;
  if (reason.empty()) reason = error && error->message ? error->message : "download mislukt";
  tell_page(*page.shell, {{"error", base::utf8_lossy(reason)}});
}

// WebKit emits it after `failed` too.
void on_finished(WebKitDownload*, gpointer data) {
  auto& page = *static_cast<PageDownload*>(data);
  if (page.failed) return;
  tell_page(*page.shell, {{"path", base::utf8_lossy(page.path)}});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Only what the page itself offers is written to the user's disk.
  if (webkit_download_get_web_view(download) != shell.view || !uri ||
      decide_navigation(uri, false) != Navigation::download) {
    webkit_download_cancel(download);
    return;
  }
  auto* page = new PageDownload{&shell, {}, {}, false};
  g_object_set_data_full(G_OBJECT(download), "marolin-page-download", page,
                         [](gpointer p) { delete static_cast<PageDownload*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), page);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), page);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), page);
}

}  // namespace

void install_downloads(Shell& shell, WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &shell);
}

}  // namespace shell
