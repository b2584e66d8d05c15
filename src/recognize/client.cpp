// The recognition server's client on the program's HTTPS client.
#include "recognize/client.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/unicode.h"

namespace recognize::client {

namespace {

constexpr uint64_t kDefaultTimeout = 120;

bool is_loopback(std::string_view address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, std::string(address).c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, std::string(address).c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The client for one request: the key, when there is one, may only reach
// an https server or this computer.
net::HttpClient with_key_guard(net::HttpClient client, const std::optional<std::string>& key) {
  if (key) {
    // Returning nullopt lets the connection go on; a text is the reason for refusing it, which
    // whole_sheet_recognize hands on from the Refused error's detail.
    client.check_peer = [](std::string_view address, std::string_view scheme) -> std::optional<std::string> {
      if (scheme == "https" || is_loopback(address)) return std::nullopt;
      return std::string(kKeyOnlyToSafeAddress);
    };
  }
  return client;
}

net::HttpRequest post_json(std::string url, std::string body, const std::optional<std::string>& key) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("content-type", "application/json");
  if (key) request.headers.emplace_back("x-gemini-api-key", *key);
  request.body = std::move(body);
  return request;
}

std::string trimmed_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

// Null, "", "+", "-5", "12s" and a number too large for 64 bits all give 120. "0" is a valid value
// and comes back as 0, which recognize_http_client treats apart.
uint64_t timeout_seconds(const char* env_value) {
  if (env_value == nullptr) return kDefaultTimeout;
  std::string_view text(env_value);
  // std::from_chars takes no leading plus sign, so it is removed first; a second one then fails
  // the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultTimeout;
  for (char c : text)
    if (c < '0' || c > '9') return kDefaultTimeout;
  // With only digits left, the one way to fail here is overflow, as with 18446744073709551616.
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultTimeout;
  return value;
}

Client recognize_http_client(const net::HttpClient& base) {
  Client client;
  client.http = base;
  client.http.max_redirects = 0;
  client.http.low_speed_bytes = 0;
  // Drops whatever time-out the base settings carried, so a value too long for the branch below
  // ends as no limit and not as the inherited one.
  client.http.timeout.reset();
  const uint64_t seconds = timeout_seconds(std::getenv("RECOGNIZE_TIMEOUT_SECS"));
  // Zero is kept as a flag because client.http then holds no time-out at all: a caller must test
  // no_time before it sends.
  if (seconds == 0) client.no_time = true;
  // The transfer library takes milliseconds as a long; longer is no limit.
  else if (seconds <= static_cast<uint64_t>(LONG_MAX) / 1000)
    client.http.timeout = std::chrono::milliseconds(static_cast<long>(seconds) * 1000);
  return client;
}

// A base of "host//" gives "host/recognize", so the joined address has one slash at the join
// however the base was typed.
std::string sheet_address(std::string_view base) { return trimmed_base(base) + "/recognize"; }
std::string ply_address(std::string_view base) { return trimmed_base(base) + "/recognize/ply"; }

// The loop reads unsigned bytes: as signed char, a byte from 0x80 up would be negative and fail
// the test below 0x20. An empty key passes.
bool is_clean_key(std::string_view key) {
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

runtime::Task<base::Result<recognize::RecognizeResponse, std::string>> whole_sheet_recognize(
    const net::HttpClient& base, const std::string& base_url, const std::optional<std::string>& key,
    const std::string& image_base64, const std::string& mime_type) {
  const std::string url = sheet_address(base_url);
  const Client client = recognize_http_client(base);
  // A zero time-out is answered before the key is looked at, so with both troubles the caller gets
  // the sending error and not "builder error".
  if (client.no_time) co_return base::fail(fmt::format("error sending request for url ({})", url));
  if (key && !is_clean_key(*key)) co_return base::fail(std::string("builder error"));

  // append_string writes the quotes and escapes of each value, so the pieces around it hold only
  // names, colons and braces.
  std::string body = "{\"image_base64\":";
  base::json_text::append_string(body, image_base64);
  body += ",\"mime_type\":";
  base::json_text::append_string(body, mime_type);
  body += '}';
  net::HttpClient http = with_key_guard(client.http, key);
  http.max_body = kSheetBodyLimit;
  net::HttpRequest request = post_json(url, std::move(body), key);
  // The lambda refers to locals of this coroutine. They live in its frame, which stays until the
  // awaited transfer has ended, so http and request must be declared before it and not be moved
  // away.
  auto transfer = [&http, &request] { return net::send(http, request); };
  net::HttpResult<net::HttpResponse> answer = co_await runtime::run_blocking(std::move(transfer));

  if (!answer) {
    const net::HttpError& e = answer.error();
    switch (e.kind) {
      case net::HttpErrorKind::Build: co_return base::fail(std::string("builder error"));
      case net::HttpErrorKind::Refused: co_return base::fail(e.detail);
      default: co_return base::fail(fmt::format("error sending request for url ({})", url));
    }
  }
  const long status = answer->status;
  // The status is judged before the truncated flag, so a failure whose body ran past the limit
  // still reports its code and text.
  if (status < 200 || status > 299) {
    std::string_view text(answer->body);
    // The cut counts bytes and may split a multi-byte character; utf8_lossy below repairs the
    // broken end.
    if (text.size() > kErrorBodyLimit) text = text.substr(0, kErrorBodyLimit);
    co_return base::fail(
        fmt::format("recognize-server {:03} {}: {}", status, net::status_reason(status), base::utf8_lossy(text)));
  }
  // A body that stopped at kSheetBodyLimit is incomplete, so it is turned down without trying to
  // parse it.
  if (answer->truncated) co_return base::fail(std::string("error decoding response body"));
  auto parsed = recognize::RecognizeResponse::parse(answer->body);
  if (!parsed) co_return base::fail(std::string("error decoding response body"));
  co_return *std::move(parsed);
}

// The caller builds `client` with recognize_http_client and can use it for many plies. A zero
// time-out, an unusable key, a failed transfer, a bad status, a cut body and an unreadable reply
// all end in the same empty list.
runtime::Task<std::vector<recognize::Candidate>> fetch_ply_candidates(
    const Client& client, const std::string& url, Photograph& photo, const std::optional<std::string>& key,
    const recognize::preprocess::Sheet* sheet, const recognize::PlyContext& context) {
  if (client.no_time || (key && !is_clean_key(*key))) co_return std::vector<recognize::Candidate>{};
  std::optional<std::vector<uint8_t>> png;
  // Without a sheet, or when the sheet yields no PNG for this move and side, `png` stays empty and
  // the photograph is sent instead.
  if (sheet) png = sheet->cell_png(context.move_number, context.side);
  std::string body;
  if (png) {
    // to_json takes the image as a finished JSON string, quotes included, in both branches; that
    // is what lets the photograph's text be escaped once and used again.
    std::string image;
    base::json_text::append_string(image, base64_encode(*png));
    body = recognize::RecognizePlyRequest::to_json(image, "image/png", context);
  } else {
    if (!photo.json) {
      photo.json.emplace();
      // Two bytes more than the Base64 text for the quotes, as the Base64 alphabet needs no
      // escapes.
      photo.json->reserve(photo.base64.size() + 2);
      base::json_text::append_string(*photo.json, photo.base64);
    }
    body = recognize::RecognizePlyRequest::to_json(*photo.json, photo.mime_type, context);
  }

  net::HttpClient http = with_key_guard(client.http, key);
  http.max_body = kPlyBodyLimit;
  net::HttpRequest request = post_json(url, std::move(body), key);
  auto transfer = [&http, &request] { return net::send(http, request); };
  net::HttpResult<net::HttpResponse> answer = co_await runtime::run_blocking(std::move(transfer));
  // The test of `!answer` must come first: the other conditions read the response it holds.
  if (!answer || answer->status < 200 || answer->status > 299 || answer->truncated)
    co_return std::vector<recognize::Candidate>{};
  auto parsed = recognize::RecognizePlyResponse::parse(answer->body);
  if (!parsed) co_return std::vector<recognize::Candidate>{};
  co_return std::move(parsed->candidates);
}

std::string base64_encode(const std::vector<uint8_t>& bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL, hence
  // the extra byte. Five bytes reserve 4 * 2 + 1 = 9; the call returns 8, without the NUL, and
  // resize cuts to that.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

// The value of each Base64 character of the standard alphabet, -1 for the
// rest ("=" included).
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

// Worked example: "TQ==" has pad 2 and room for one byte; T is 19 and Q is 16, so the top eight
// bits of the group are 19 * 4 + 1 = 77, the byte "M". "TR==" is refused, as R is 17 and leaves a
// stray low bit. Empty text gives an empty vector, not none.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Padding only in the last group: one "=" at its end, or two.
  std::size_t pad = 0;
  // A non-empty text has at least four characters here, because of the length test above, so
  // looking at the last but one is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out(text.size() / 4 * 3 - pad);
  uint8_t* o = out.data();
  const std::size_t groups = text.size() / 4;
  for (std::size_t g = 0; g < groups; ++g, in += 4) {
    const bool last = g + 1 == groups;
    const int v0 = kBase64Values[in[0]], v1 = kBase64Values[in[1]];
    // Only padding counted in `pad` is read as zero. An "=" anywhere else has the value -1 and
    // fails the test below.
    const int v2 = last && pad == 2 ? 0 : kBase64Values[in[2]];
    const int v3 = last && pad >= 1 ? 0 : kBase64Values[in[3]];
    // A single -1 sets the sign bit of the combined value, so one comparison checks all four
    // characters.
    if ((v0 | v1 | v2 | v3) < 0) return std::nullopt;
    const uint32_t group = (uint32_t(v0) << 18) | (uint32_t(v1) << 12) | (uint32_t(v2) << 6) | uint32_t(v3);
    if (!last || pad == 0) {
      o[0] = static_cast<uint8_t>(group >> 16);
      o[1] = static_cast<uint8_t>(group >> 8);
      o[2] = static_cast<uint8_t>(group);
      o += 3;
      continue;
    }
    // The bits below the last byte must be zero: otherwise two texts would
    // decode to the same bytes.
    if ((pad == 1 && (v2 & 0x3)) || (pad == 2 && (v1 & 0xf))) return std::nullopt;
    *o++ = static_cast<uint8_t>(group >> 16);
    if (pad == 1) *o++ = static_cast<uint8_t>(group >> 8);
  }
  return out;
}

}  // namespace recognize::client
