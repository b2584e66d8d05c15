// The `shell` module, on `app`, is the only module with GTK.
//
// The desktop window: one GTK 3 window holding one WebKitGTK view that shows
// the page compiled into the program, and the bridge through which that
// page, and nothing else, reaches the program's commands.
//
// run() is the whole desktop program: single instance through GApplication
// (a second start hands its PGN file to the running one and ends), the
// program core of the app module, the window, the page's schemes, the
// injected API, the dialogs and the page's downloads. Everything GTK stays inside this module; the
// functions below it are the window's decisions written without GTK, so they
// can be checked without a display.
//
// Thread contract: run() owns the main thread until the program ends. The
// pure functions may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace shell {

// The desktop program: returns the process's exit code (0 after the window
// closed or SIGTERM, SIGINT or SIGHUP, 1 after a failed database open).
// `--help` (or `-h`) prints the usage and returns 0 before any window or
// database is opened. `--automation` (tests only) lets WebKit's WebDriver
// drive the window; without it automation stays off.
int run(int argc, char** argv);

// ---- the page's schemes ----

// The scheme and host the page is served from: marolin://app/index.html.
inline constexpr std::string_view kAppScheme = "marolin";
inline constexpr std::string_view kAppOrigin = "marolin://app";
inline constexpr std::string_view kStartUri = "marolin://app/index.html";
inline constexpr std::string_view kPiecesScheme = "pieces";

// One answer of a scheme handler.
struct SchemeResponse {
  int status = 200;
  std::string content_type;  // empty: none sent
  std::string body;
  std::string policy;        // the Content-Security-Policy header; empty: none
};

// The `pieces` scheme: the piece image named by the path (leading "/" and
// trailing ".svg" removed, letter case counts), else 404 "not found".
// `path` is the request's path; a query, when still attached, is ignored.
SchemeResponse serve_piece_image(std::string_view path);

// The app scheme: a file of the page ("/" is "/index.html"); index.html
// with the served policy. Unknown paths answer 404 "not found".
SchemeResponse serve_page_file(std::string_view path);

// The page's policy as the window serves it: the compiled-in policy with
// the hash of the injected bridge script added to script-src, which also
// turns every other inline script of the page away.
std::string served_policy();

// ---- the bridge ----

// The script injected into the top frame of the app origin before the
// page's own script: window.__MAROLIN__, window.__MAROLIN_BRIDGE__ and the
// replacements of alert and confirm.
std::string_view bridge_script();

// "'sha256-…'" of bridge_script(), as a policy source.
std::string bridge_script_hash();

// True when `uri` is a document of the page's own origin (marolin://app/…):
// the only documents that may navigate in the window and call the bridge.
bool is_app_uri(std::string_view uri);

// What the window does with a navigation.
enum class Navigation {
  allow,          // within the app origin
  open_external,  // a web link the user followed: handed to the desktop's browser
  download,       // a blob of the page's own (blob:marolin://app/…): saved as a file
  refuse,         // everything else
};
// `user_link` is true when the user clicked a link (or asked for a new
// window from one); only then is a web address handed on. The page's own
// blobs are only ever downloaded, never shown in the window.
Navigation decide_navigation(std::string_view uri, bool user_link);

// The per-call channel named in a command's arguments: the field whose
// value is {"__channel": n} (n a whole number). None when there is none or
// the arguments are not an object.
struct ChannelRef {
  std::string key;
  long long id = 0;
};
std::optional<ChannelRef> find_channel(std::string_view args_json);

// One call of the page through the bridge, as the injected script posts
// it: {"kind": "invoke" or "shell", "name": text, "args": any value}.
struct BridgeMessage {
  enum class Kind { invoke, shell };
  Kind kind = Kind::invoke;
  std::string name;
  std::string args;  // JSON text; "null" when the message has none
};
// The message in `text`, read under the nesting limit of outside JSON. The
// failure is what the page's call rejects with: the nesting limit's text,
// or "onleesbaar bericht" for anything else that is not such a message.
base::Result<BridgeMessage, std::string> read_bridge_message(std::string_view text);

// ---- the page's downloads ----

// The folder a download of the page goes to, as a browser would choose it:
// `xdg_download` (the desktop's download folder; null or empty when none
// is set), else `home`/Downloads when that is a folder, else `home`.
std::filesystem::path download_folder(const char* xdg_download, const std::filesystem::path& home);

// `name` with " (n)" before its extension ("partij.pgn", 3 → "partij (3).pgn";
// a name without one, or with only a leading dot, gets it at the end);
// `name` itself for n below 2.
std::string numbered_file_name(std::string_view name, int n);

// Names tried in one folder before a download gives up.
inline constexpr int kDownloadNameTries = 10000;

// Makes a new, empty file for a download called `name` in `folder` (made
// first when missing): `name`, else the first free of numbered_file_name(
// name, 2), (…, 3), …, each created exclusively, so no existing file or
// link is ever replaced or followed. Returns its path; the failure is the
// reason for the user ("kan map niet maken …", "kan niet aanmaken …" with
// the system's text, "ongeldige bestandsnaam: …" for a name that is not a
// plain file name, or "geen vrije naam voor …" after kDownloadNameTries).
base::Result<std::filesystem::path, std::string> create_download_file(const std::filesystem::path& folder,
                                                                      std::string_view name);

// ---- a second start ----

// The PGN file a second start names: the first argument (program path
// first) whose ASCII-lower-cased text ends in ".pgn" or ".pgn.gz", as given.
std::optional<std::size_t> second_start_pgn(const std::vector<std::string>& args);

}  // namespace shell
