// The test HTTP transport: the program core served to a plain browser, the
// way the page talks to a server in its browser setting. Built for the page
// tests, the benchmarks and `marolin-tool serve`; never installed.
//
// What it answers (everything else that is a GET is a file of the page):
//   GET  /api/db-status               the command db_status
//   GET|POST /api/...                 the command api (method, path with its
//                                     query, the POST body as JSON)
//   POST /api/import?db=..&create=1   the command import_pgn, the raw body as PGN
//   GET  /api/export?db=..            the api command's export route, its PGN
//                                     text sent as the file <db>.pgn
//   GET  /api/eval?fen=..&lines=..    event stream of eval_channel: one
//                                     "data:" event per analysis message
//   GET  /api/engines/install?pkg=..  event stream of install_engine_channel:
//                                     progress lines as plain "data:" events,
//                                     the final message as a "done" event
//   GET  /api/engines/download?net=.. event stream of download_net_channel:
//                                     progress as "data:" events, the final
//                                     message as a "done" event
// A command's failure is the status 400 with {"error": text}; on an event
// stream it is an "error" event (analysis) or a "done" event with "ok" false
// and "error". Closing an event stream tells its command that the page no
// longer listens: an analysis then stops its engine search.
//
// Who may ask: it listens on 127.0.0.1 only; every request must name this
// server in its Host header (127.0.0.1 or localhost with our port), so a web
// page elsewhere cannot reach it through a rebound name; a request with an
// Origin header must come from the same two origins; and every request must
// carry the random token, either as the cookie the server sets when the page
// is first opened with "?token=", or as that query parameter.
//
// Thread contract: requests are served on the transport's own threads, many
// at once; a request waits on its thread for its command's answer. stop()
// (also run by the destructor) ends the server and joins its threads; the
// App must outlive the transport.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/result.h"

namespace transport {

// One file of the page as served.
struct StaticFile {
  std::string body;
  std::string mime;
  std::string policy;  // the content-security policy to send with it; empty: none
};

// Where the page's files come from: the file for a path such as "/index.html"
// or "/pieces/wK", or none. "/" is asked for as "/index.html".
using FileSource = std::function<std::optional<StaticFile>(std::string_view path)>;

// The files under a folder (index.html, static/..., pieces/<name>.svg): a
// stand-in until the page's compiled files are connected. Paths that leave
// the folder are refused.
FileSource folder_files(std::filesystem::path root);

#ifdef MAROLIN_TRANSPORT_HAS_PAGE
// The page compiled into the program (the page library), when it is built.
FileSource compiled_page_files();
#endif

struct Options {
  uint16_t port = 0;   // 0: any free port
  std::string token;   // empty: 32 random bytes as hex
  FileSource files;    // may be empty: every file is then "not found"
  // Test builds only (MAROLIN_TEST_COMMANDS): also answer the shell's side
  // of the desktop setting, so the page's desktop-only flows run in a plain
  // browser (see kCommandPath). Off unless asked for; ignored elsewhere.
  bool command_endpoint = false;
};

#ifdef MAROLIN_TEST_COMMANDS
// POST {"name", "args"}: any command, as the shell's invoke hands it to
// App::handle (no per-call channels); the answer as for /api routes.
inline constexpr std::string_view kCommandPath = "/__test/command";
// POST {"path"}: the path stored as the desktop's pending PGN file, as a
// second start stores it; the test then sends the page its `open-pgn` event.
inline constexpr std::string_view kPendingPath = "/__test/pending-pgn";
#endif

class HttpTransport {
 public:
  static base::Result<std::unique_ptr<HttpTransport>, std::string> start(app::App& app, Options options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  int port() const;
  const std::string& token() const;
  // The address to open: http://127.0.0.1:PORT/?token=...
  std::string url() const;
  void stop();

  struct Impl;

 private:
  explicit HttpTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The name of the token's cookie.
inline constexpr std::string_view kTokenCookie = "marolin_token";

}  // namespace transport
