// The recognition server's client: the whole-sheet reading, the re-read of
// one ply, the time-out every request keeps to, and where the user's API
// key may go. The key goes only to an https address or to this computer
// (checked on the address actually connected to), never through a proxy
// (a request with the key ignores the proxy variables and connects to its
// own host, so the check judges that host), never through a redirect (none
// is followed), and never in a text, a log or an error.
// Answers are read up to a bound, so a server cannot fill the memory.
//
// Thread contract: the request functions are tasks on the runtime; each
// runs its one transfer on the blocking pool and returns when it ended.
// Any number may run at once; they share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"
#include "recognize/preprocess.h"
#include "recognize/records.h"
#include "runtime/runtime.h"

namespace recognize::client {

// Answers above these sizes are not read further: a whole-sheet answer then
// fails to decode, a re-read gives no candidates; a failure's body is cut
// to kErrorBodyLimit in its text.
inline constexpr std::size_t kSheetBodyLimit = 8u << 20;
inline constexpr std::size_t kPlyBodyLimit = 1u << 20;
inline constexpr std::size_t kErrorBodyLimit = 64u << 10;

// The message of a request that would carry the key elsewhere.
inline constexpr std::string_view kKeyOnlyToSafeAddress =
    "API-sleutel gaat alleen naar een https-adres of naar deze computer";

// Seconds a request may take: RECOGNIZE_TIMEOUT_SECS as an unsigned decimal
// (digits with one optional leading "+"), else 120.
uint64_t timeout_seconds(const char* env_value);

// Settings for the requests of one recognition, made from the program's
// client settings (its trusted authorities): the time-out above (0 fails a
// request at once, as one that got no answer; a time too long for the
// transfer library means none), no redirects, no low-speed abort (a server
// may think for a while before its first byte).
struct Client {
  net::HttpClient http;
  bool no_time = false;  // a time-out of zero seconds
};
Client recognize_http_client(const net::HttpClient& base);

// The base address without its trailing slashes, then the path.
std::string sheet_address(std::string_view base);
std::string ply_address(std::string_view base);

// Whether a key can be sent as a header value: no control characters.
bool is_clean_key(std::string_view key);

// Posts the photograph to the whole-sheet address. Failures, as the page
// shows them: "error sending request for url (<address>)" (no answer, or
// none in time), "builder error" (the request cannot be formed, e.g. a key
// that is no header value), "error decoding response body", "recognize-server
// <code> <reason>: <body>" for a status outside 200–299, and
// kKeyOnlyToSafeAddress.
//
// Arguments are references the caller keeps alive until the task ends.
runtime::Task<base::Result<recognize::RecognizeResponse, std::string>> whole_sheet_recognize(
    const net::HttpClient& base, const std::string& base_url, const std::optional<std::string>& key,
    const std::string& image_base64, const std::string& mime_type);

// The whole photograph as the re-reads of one recognition send it when the
// sheet lacks their cell. Its text, megabytes of it, is written as a JSON
// string by the first re-read that sends it and kept for the others. It
// belongs to one recognition, whose re-reads run one at a time.
struct Photograph {
  Photograph(const std::string& base64, const std::string& mime_type) : base64(base64), mime_type(mime_type) {}
  const std::string& base64;
  const std::string& mime_type;
  std::optional<std::string> json;  // base64 as a JSON string, once written
};

// Re-reads one ply at the per-ply address: the cell's own PNG when the sheet
// has the cell, else the whole photograph. Any trouble gives no candidates.
runtime::Task<std::vector<recognize::Candidate>> fetch_ply_candidates(
    const Client& client, const std::string& url, Photograph& photo, const std::optional<std::string>& key,
    const recognize::preprocess::Sheet* sheet, const recognize::PlyContext& context);

// Standard Base64 with padding; the decoder takes only canonical text (the
// alphabet, padding where it belongs, no stray bits), else none.
std::string base64_encode(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace recognize::client
