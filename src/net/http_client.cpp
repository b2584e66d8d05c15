// The HTTPS client on libcurl's easy interface: one handle per request,
// settings applied the same way for every kind of body.
#include "net/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/unicode.h"

namespace net {

namespace {

// Carries out HTTP requests with libcurl and reports failures as an HttpError. The public calls
// fill a Transfer with the body's destination, the status rule and the cancel flag, then pass it
// to perform, which sets up a fresh handle and blocks until the transfer ends. Meanwhile libcurl
// calls on_prerequest, on_progress and on_write with that same Transfer; they stop the transfer
// through their return value and leave the reason in its fields, from which perform picks the
// error kind. url_origin stands apart: it only parses an address.
void global_init() {
  // curl_global_init is not safe to race with other libcurl calls on older
  // libcurl builds; do it once, before the first handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// A header line is built from the name and value as given: a line break
// inside either would start a header (or a body) of the caller's choosing.
bool is_clean_header_text(std::string_view s) {
  // The explicit length 3 keeps the NUL in the searched set; as a plain literal the set would end
  // before it. A NUL in the text would cut the line short where it is passed on as a C string.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The settings of one request, followed by what its callbacks found. The callbacks run on the
// thread that is inside perform, so only the cancel flag has to be atomic. Nothing resets the
// findings, so each request needs a new Transfer.
struct Transfer {
  // The callers set either this or collected. on_write looks at sink first.
  const BodySink* sink = nullptr;   // streamed body
  std::string* collected = nullptr; // body kept in memory
  bool check_status = true;
  const std::atomic<bool>* cancel = nullptr;
  std::optional<std::size_t> max_body;  // of `collected`
  const HttpClient* client = nullptr;
  CURL* handle = nullptr;

  bool started = false;
  bool cancelled = false;
  bool truncated = false;
  long bad_status = 0;
  std::optional<std::string> sink_error;
  std::optional<std::string> refused;

  long status() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  std::optional<std::uint64_t> announced() const {
    // libcurl reports -1 for an unknown length, which becomes none; an announced length of 0 stays
    // 0.
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }

  // Runs once, when the final answer's first piece arrives or, for an empty
  // body, after the transfer. Redirect answers never get here: libcurl drops
  // the body of an answer it follows.
  bool begin() {
    // Set before the checks, so that a refusal also counts as started and the sink's start cannot
    // be called a second time.
    started = true;
    long code = status();
    // The status comes before the sink: the body of a 404 page never reaches a receiver that
    // expects the file.
    if (check_status && !is_success(code)) {
      bad_status = code;
      return false;
    }
    if (sink && sink->start) {
      auto ok = sink->start(announced());
      if (!ok) {
        sink_error = std::move(ok).error();
        return false;
      }
    }
    return true;
  }

  bool cancel_requested() const { return cancel && cancel->load(); }
};

// libcurl takes any return value other than the number of bytes offered as a failure. Each early
// return therefore stores its reason in the Transfer first, since the code libcurl gives back
// would only say that writing failed.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t.cancel_requested()) {
    t.cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // The status is known by the time body bytes arrive, so the first piece is the moment to judge
  // it.
  if (!t.started && !t.begin()) return CURL_WRITEFUNC_ERROR;
  if (t.sink) {
    if (t.sink->piece) {
      auto ok = t.sink->piece(std::span<const char>(data, n));
      if (!ok) {
        t.sink_error = std::move(ok).error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
  } else if (t.collected) {
    // Fills up to the limit exactly: with a limit of 10, 8 bytes held and 5 arriving, 2 are
    // appended and the transfer stops. A body of exactly 10 bytes is not marked truncated. The
    // size held never exceeds the limit, so the subtraction cannot wrap.
    if (t.max_body && t.collected->size() + n > *t.max_body) {
      t.collected->append(data, *t.max_body - t.collected->size());
      t.truncated = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t.collected->append(data, n);
  }
  return n;
}

// Installed only when check_peer is set, so the call below always has a target. With redirects it
// runs again for the next request, so each server is judged and not just the first.
int on_prerequest(void* user, char* address, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  const char* scheme = nullptr;
  curl_easy_getinfo(t.handle, CURLINFO_SCHEME, &scheme);
  std::string lower = scheme ? scheme : "";
  // libcurl may give the scheme in capitals, while check_peer is promised lower case. The cast
  // matters because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.refused = t.client->check_peer(address ? address : "", lower);
  return t.refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Covers the time when no body arrives, such as connecting or waiting for the answer, where
// on_write cannot see the flag. A non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel_requested()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

HttpError error(HttpErrorKind kind, std::string_view url, std::string detail = {}, long status = 0) {
  return HttpError{kind, std::string(url), status, std::move(detail)};
}

// Returns success also for a body cut at max_body; the caller learns of that from t.truncated. The
// request, the client and whatever t points to must stay alive during the call, because libcurl
// and the callbacks read them in place.
HttpResult<void> perform(const HttpClient& client, const HttpRequest& request, Transfer& t) {
  // Must come before curl_easy_init, which would otherwise do the global set-up itself, without
  // the once-only guard.
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return base::fail(error(HttpErrorKind::Build, request.url, "curl_easy_init failed"));
  CURL* h = handle.get();
  t.handle = h;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // A colon in the name would move the point where the name ends: "A:b" with value "c" would be
    // read as header "A" with value "b: c".
    if (name.empty() || !is_clean_header_text(name) || !is_clean_header_text(value) ||
        name.find(':') != std::string::npos)
      return base::fail(error(HttpErrorKind::Build, request.url, fmt::format("invalid header {}", name)));
    // libcurl reads "Name:" with nothing after it as an order to leave the header out; "Name;" is
    // its form for sending one with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure the append returns null and leaves the old list alone, so headers still owns and
    // frees it. On success the returned head takes over the whole list; release comes before reset
    // so that reset does not free the nodes just kept.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return base::fail(error(HttpErrorKind::Build, request.url, "out of memory"));
    headers.release();
    headers.reset(next);
  }
  if (request.body) {
    // Without this libcurl waits up to a second for "100 Continue" before
    // sending a large body, which some servers never answer.
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (!next) return base::fail(error(HttpErrorKind::Build, request.url, "out of memory"));
    headers.release();
    headers.reset(next);
  }
  if (!is_clean_header_text(client.user_agent))
    return base::fail(error(HttpErrorKind::Build, request.url, "invalid user agent"));

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for time-outs, which would affect the whole process and do
  // not suit calls from several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl also speaks other schemes, such as file and ftp; an address using one of them fails
  // here, and so does a redirect to one.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With 0 redirects following is switched off altogether. Left on with a limit of 0, a 302 would
  // end as a "too many redirects" error instead of being returned as the answer.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, client.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, client.max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, client.ca_file.c_str());
    // Clears the default certificate folder too, so that the given file is the only source of
    // trust and not an addition to the system's.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
  if (client.low_speed_bytes > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, client.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.low_speed_time.count()));
  }
  if (client.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout->count()));
  if (!client.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, client.user_agent.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (!is_clean_header_text(request.method) || request.method.find(' ') != std::string::npos)
      return base::fail(error(HttpErrorKind::Build, request.url, "invalid method"));
    // Replaces only the verb in the request line; whether a body is sent is decided by the options
    // below.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The size is given explicitly so that a body holding NUL bytes is sent whole; otherwise
    // libcurl would measure it with strlen. POSTFIELDS keeps the pointer without copying the data.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress reports are off by default; without this on_progress is never called and a cancel
  // goes unnoticed while the server is silent.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  t.client = &client;
  if (client.check_peer) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // an empty text: no proxy, from the environment either
  }

  CURLcode rc = curl_easy_perform(h);

  // The callbacks' own findings come before rc, which after a deliberate stop holds only a general
  // write or abort error. A 404 with a body, for example, ends with a write error in rc, yet is
  // reported as Status with 404.
  if (t.refused) return base::fail(error(HttpErrorKind::Refused, request.url, *t.refused));
  if (t.truncated) return {};
  if (t.cancelled) return base::fail(error(HttpErrorKind::Cancelled, request.url));
  if (t.sink_error) return base::fail(error(HttpErrorKind::Sink, request.url, *t.sink_error));
  if (t.bad_status) return base::fail(error(HttpErrorKind::Status, request.url, {}, t.bad_status));
  if (rc != CURLE_OK) {
    // The buffer has the more specific text, such as the host that was not found, but libcurl does
    // not fill it for every error; the general text of the code stands in then.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    auto kind = rc == CURLE_URL_MALFORMAT ? HttpErrorKind::Build : HttpErrorKind::Transport;
    return base::fail(error(kind, request.url, std::move(detail)));
  }
  // With an empty body on_write never ran, so the status check and the sink's start happen here. A
  // 404 without a body still becomes an error, and an empty download still gets its start call.
  if (!t.started && !t.begin()) {
    if (t.sink_error) return base::fail(error(HttpErrorKind::Sink, request.url, *t.sink_error));
    return base::fail(error(HttpErrorKind::Status, request.url, {}, t.bad_status));
  }
  return {};
}

HttpRequest get_request(std::string_view url) {
  HttpRequest r;
  r.url = std::string(url);
  return r;
}

// Integer division leaves the first digit: 404 / 100 is 4. The 2xx codes have no case because a
// Status error is made only for codes outside that range.
std::string_view status_class(long status) {
  switch (status / 100) {
    case 1: return "informational";
    case 3: return "redirection";
    case 4: return "client error";
    case 5: return "server error";
    default: return "unexpected";
  }
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns one text allocated by curl_url_get. A copy would free the same text twice, so these stay
// local to the function that fills them.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // With flags 0 libcurl does not guess a missing scheme, so "example.com/x" gives none.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  CurlString scheme, host, port;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) != CURLUE_OK)
    return std::nullopt;
  UrlOrigin o{scheme.p, host.p, port.p};
  auto lower = [](std::string& s) {
    // Changes only A to Z, whatever the locale; other bytes stay as they are.
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  lower(o.scheme);
  lower(o.host);
  return o;
}

std::string_view status_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "<unknown status code>";
  }
}

std::string HttpError::text() const {
  switch (kind) {
    case HttpErrorKind::Build: return fmt::format("builder error for url ({}): {}", url, detail);
    case HttpErrorKind::Transport: return fmt::format("error sending request for url ({}): {}", url, detail);
    case HttpErrorKind::Status:
      // An unlisted code still gives a full sentence: 599 reads "HTTP status server error (599
      // <unknown status code>)", followed by the address.
      return fmt::format("HTTP status {} ({} {}) for url ({})", status_class(status), status, status_reason(status),
                         url);
    case HttpErrorKind::Decode: return fmt::format("error decoding response body: {}", detail);
    case HttpErrorKind::Cancelled: return "download geannuleerd";
    case HttpErrorKind::Sink: return detail;
    case HttpErrorKind::Refused: return detail;
  }
  return detail;
}

HttpResult<HttpResponse> send(const HttpClient& client, const HttpRequest& request, const std::atomic<bool>* cancel) {
  HttpResponse response;
  Transfer t;
  t.collected = &response.body;
  // An answer such as 404 is a result here, with its body, and not an error.
  t.check_status = false;
  t.cancel = cancel;
  t.max_body = client.max_body;
  TRY_VOID(perform(client, request, t));
  response.status = t.status();
  response.truncated = t.truncated;
  return response;
}

// Sets no max_body, so the whole body is held in memory whatever its size; get_text and get_json
// build on this call and share that.
HttpResult<std::string> get_bytes(const HttpClient& client, std::string_view url, const std::atomic<bool>* cancel) {
  std::string body;
  Transfer t;
  t.collected = &body;
  t.cancel = cancel;
  TRY_VOID(perform(client, get_request(url), t));
  return body;
}

HttpResult<std::string> get_text(const HttpClient& client, std::string_view url, const std::atomic<bool>* cancel) {
  std::string body = TRY(get_bytes(client, url, cancel));
  // Valid text is returned unchanged; only a body with broken sequences goes through the
  // replacement.
  if (base::is_valid_utf8(body)) return body;
  return base::utf8_lossy(body);
}

HttpResult<nlohmann::ordered_json> get_json(const HttpClient& client, std::string_view url,
                                            const std::atomic<bool>* cancel) {
  std::string body = TRY(get_bytes(client, url, cancel));
  auto read = base::read_ordered_json(body);
  // The address is kept in the error for the caller, although text() leaves it out for this kind.
  if (!read) return base::fail(error(HttpErrorKind::Decode, url, std::move(read.error().text)));
  return *std::move(read);
}

HttpResult<void> get_stream(const HttpClient& client, std::string_view url, const BodySink& sink,
                            const std::atomic<bool>* cancel) {
  Transfer t;
  // The sink is borrowed, not copied; that suffices because perform returns only after the last
  // piece.
  t.sink = &sink;
  t.cancel = cancel;
  return perform(client, get_request(url), t);
}

}  // namespace net
