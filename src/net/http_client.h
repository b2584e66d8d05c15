// The `net` module is the program's network: this HTTPS client, which every
// network feature goes through (address imports, Chess.com, the database
// download, the collection page scan, the network download and the
// recognition client), and the downloads to a file on top of it
// (net/download.h). It stands on `base` alone and knows no chess, no game
// database and no window: what a request is for, and what becomes of the
// bytes, is its caller's. It is built on libcurl.
//
// Requests verify the server's certificate and host name against the
// system's root authorities (or a CA file given for tests), follow at most
// five redirects and only to http or https, give up on a connection that
// is not made within the connect time-out, and abort a transfer that moves
// less than 1 KiB/s for 30 s, so a stalled server cannot hold a job forever.
// A cancel flag is read while a transfer runs (at least once a second, and
// before every piece of body), so a cancel is seen even while nothing
// arrives. A status outside 200–299 is an error for every call but `send`.
//
// Thread contract: every call is a blocking call on the caller's thread
// with its own transfer handle; an HttpClient is a plain settings value that
// any number of threads may use at once. Run calls on a blocking pool, never
// on the asynchronous runtime's workers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace net {

enum class HttpErrorKind {
  Build,      // the request could not be formed (bad address, bad header)
  Transport,  // no answer: connection, TLS, time-out, redirects, cut-off body
  Status,     // an answer whose status is outside 200–299
  Decode,     // a body that is not the JSON that was asked for
  Cancelled,  // the cancel flag was set during the transfer
  Sink,       // the body's receiver refused a piece (its own message)
  Refused,    // the client's peer check refused the connection (its own message)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string url;     // the address as requested
  long status = 0;     // Status only
  std::string detail;  // Transport: libcurl's reason; Decode: the parser's; Sink: the sink's message

  // The message shown to the user, for example
  //   "error sending request for url (https://h/x): Could not resolve host: h"
  //   "HTTP status client error (404 Not Found) for url (https://h/x)"
  //   "error decoding response body: ..."
  //   "download geannuleerd"
  std::string text() const;
};

template <class T>
using HttpResult = base::Result<T, HttpError>;

// The standard reason phrase of a status code ("Not Found"), or
// "<unknown status code>".
std::string_view status_reason(long status);

// Settings of a client; the defaults are what every feature uses unless it
// says otherwise.
struct HttpClient {
  std::string user_agent;  // sent when not empty
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Abort when fewer than `low_speed_bytes` per second move for
  // `low_speed_time` (waiting for the answer counts); 0 bytes disables it.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  // Limit on the whole request, answer included; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  long max_redirects = 5;  // 0: a redirect is answered as it is, never followed
  // Bodies kept in memory (`send`) stop at this many bytes: the transfer
  // ends there and the answer is marked truncated. None: no limit.
  std::optional<std::size_t> max_body;
  // Asked once the connection stands and before anything is sent, with the
  // address connected to ("127.0.0.1", "::1") and the scheme of the request
  // ("http", "https"): a text refuses the connection with that message
  // (kind Refused), nothing refuses nothing. Checked on the connected
  // address, so a host name that resolves elsewhere cannot slip through.
  // A client with a check never goes through a proxy, whatever the proxy
  // variables (http_proxy, https_proxy, all_proxy) say: through one, the
  // address connected to is the proxy's, and the check would judge the
  // proxy rather than the server the request is for.
  std::function<std::optional<std::string>(std::string_view address, std::string_view scheme)> check_peer;
  // A PEM file of trusted authorities used instead of the system's roots
  // (tests with a self-signed server). Verification itself is never off.
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body reached the client's max_body and was cut there
};

// Receives a body as it arrives. `start` is called once with the announced
// length (none when the server announced none) after the status was found
// a success and before any piece; `piece` for each piece in order. An error
// from either stops the transfer and is returned as a Sink error.
struct BodySink {
  std::function<base::Result<void, std::string>(std::optional<std::uint64_t> announced)> start;
  std::function<base::Result<void, std::string>(std::span<const char> piece)> piece;
};

// Sends a request and returns the final answer whatever its status.
HttpResult<HttpResponse> send(const HttpClient& client, const HttpRequest& request,
                              const std::atomic<bool>* cancel = nullptr);

// GET with the status checked; the body as bytes, as text (invalid UTF-8
// replaced by U+FFFD) or parsed as JSON (object key order kept).
HttpResult<std::string> get_bytes(const HttpClient& client, std::string_view url,
                                  const std::atomic<bool>* cancel = nullptr);
HttpResult<std::string> get_text(const HttpClient& client, std::string_view url,
                                 const std::atomic<bool>* cancel = nullptr);
HttpResult<nlohmann::ordered_json> get_json(const HttpClient& client, std::string_view url,
                                            const std::atomic<bool>* cancel = nullptr);

// GET with the status checked and the body handed to `sink` piece by piece;
// nothing of it is kept in memory here.
HttpResult<void> get_stream(const HttpClient& client, std::string_view url, const BodySink& sink,
                            const std::atomic<bool>* cancel = nullptr);

// Progress of a transfer as the jobs' records show it: the expected total
// (0 when unknown) and the bytes received so far. Empty functions are skipped.
struct TransferProgress {
  std::function<void(std::uint64_t)> total;
  std::function<void(std::uint64_t)> received;
};

// The scheme, host and port of an address as the client reads it; scheme
// and host lower-cased, the port always given (the scheme's own when the
// address names none). None for text that is no address.
struct UrlOrigin {
  std::string scheme, host, port;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

}  // namespace net
