// The test HTTP transport: the program core served to a plain browser, the
// way the page talks to a server in its browser setting. Built for the page
// tests, the benchmarks and `marolin-tool serve`; never installed.
//
// What it answers (everything else that is a GET is a file of the page):
//   GET  /api/db-status               the command db_status
//   GET|POST /api/...                 the command api (method, path with its
//                                     query, the POST body as JSON)
//   POST /api/import?db=..&create=1   the command import_pgn, the raw body as PGN
//                                     (an upload, see below)
//   GET  /api/export?db=..            the database the export route names,
//                                     sent as the file <db>.pgn, chunked, game
//                                     by game as the store walks it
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
// The export is the one answer not made by a command: the transport takes
// the database from server::export_source (the route's rule for its name,
// the route's failures answered as 400 before anything is sent) and writes
// it with store::export_pgn, the bytes the route's "pgn" holds, in pieces
// of 64 KB. It never holds the file: the first bytes leave as soon as the
// first games are written, and memory does not grow with the database. A
// store failure after the first bytes ends the connection without the last
// chunk, so the download fails instead of ending short; so does stop().
//
// Who may ask: it listens on 127.0.0.1 only; every request must name this
// server in its Host header (127.0.0.1 or localhost with our port), so a web
// page elsewhere cannot reach it through a rebound name; a request that
// carries an Origin header must come from one of those two origins, and one
// that carries Sec-Fetch-Site must say "same-origin" or "none" (typed or
// opened by the user). A browser sends the latter with everything it asks,
// an image or a frame included, so a page on another port of this computer
// (the same site, another origin) runs no route, GET included. Every
// request but the page's public files (its script, style sheet and piece
// images, which hold nothing of the user's) must carry the random token:
// in the header X-Marolin-Token (the page's own requests), or as the query
// parameter "token" (opening the page, its event streams). The token is
// never put in a cookie: browsers send a cookie to every port of a host, so
// any local server the browser visits would receive it.
//
// Request bodies: only a POST carries one. A JSON body may be at most
// max_body_bytes and nest at most base::kJsonMaxDepth deep (deeper: 400
// with the limit's text), and the bodies held at once, over every
// connection, at most kBodiesAtOnce times that size (more: 503). A JSON
// body counts against that allowance from its first byte until its answer
// has been sent, parsed and worked on by its command included, which make
// it many times larger; its text is freed once parsed. The PGN upload of
// POST /api/import is written to a temporary file as it arrives, at most
// max_upload_bytes of it, and handed to import_pgn as that file. Anything
// larger is refused with 413 before any of it is read when its length is
// announced, and as soon as it grows beyond the limit when it is not
// (chunked, or compressed). So memory stays bounded however many
// connections send.
//
// Connections: a refusal (every answer the transport refuses with says
// "Connection: close"), an error cpp-httplib answers by itself to a request
// line or head it cannot read, and a handler's failure (500) end their
// connection for real: nothing the client sends after them is read as a
// request. Our side closes first, after the answer, and what still arrives
// is dropped unread for up to two seconds, so that the client reads the
// answer rather than a reset. Every connection has a thread of its own
// while it is open, up to 1,024 at once (the next one waits to be
// accepted), so idle or half-sent connections hold up the page's requests
// only for as long as they may last: a connection that sends nothing for
// idle_limit (5 s) is closed, and so is one that has not sent a request's
// whole head within header_deadline (10 s) of its opening or of the
// answer before, however it trickles.
//
// Thread contract: requests are served on the transport's own threads, many
// at once; a request waits on its thread for its command's answer. stop()
// (also run by the destructor) ends the server and joins its threads; the
// App must outlive the transport.
#pragma once

#include <chrono>
#include <cstddef>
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

// The files under a folder (index.html, static/..., pieces/<name>.svg), such
// as the page staged by the build; index.html goes with the page's policy
// when the page library is built. Paths that leave the folder are refused.
FileSource folder_files(std::filesystem::path root);

#ifdef MAROLIN_TRANSPORT_HAS_PAGE
// The page compiled into the program (the page library), when it is built.
FileSource compiled_page_files();
#endif

// The largest JSON body of a request: the page's largest (a game's
// positions, a tutor entry) are tens of kilobytes.
inline constexpr std::size_t kMaxBodyBytes = std::size_t(1) << 20;
// JSON bodies held at once, over every connection, at their largest.
inline constexpr std::size_t kBodiesAtOnce = 16;
// The largest upload: a PGN file the page posts in a plain browser, written
// to a temporary file as it arrives, never held.
inline constexpr std::size_t kMaxUploadBytes = std::size_t(1) << 30;
// The time a connection has to send a request's headers.
inline constexpr std::chrono::seconds kHeaderDeadline{10};
// The time a connection may send nothing, between requests or in the
// middle of a body.
inline constexpr std::chrono::seconds kIdleLimit{5};
// Connections served at once, each on a thread of its own; the next one
// waits to be accepted.
inline constexpr std::size_t kMaxConnections = 1024;

struct Options {
  uint16_t port = 0;   // 0: any free port
  std::string token;   // empty: 32 random bytes as hex
  FileSource files;    // may be empty: every file is then "not found"
  std::size_t max_body_bytes = kMaxBodyBytes;
  std::size_t max_upload_bytes = kMaxUploadBytes;
  std::chrono::milliseconds header_deadline = kHeaderDeadline;
  std::chrono::seconds idle_limit = kIdleLimit;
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

// The header that carries the token.
inline constexpr std::string_view kTokenHeader = "X-Marolin-Token";

}  // namespace transport
