// PGN from an address and from Chess.com's monthly archives.
#include "server/web_import.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "net/fs_util.h"

namespace server {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Fetches PGN by two routes that both end in a temporary file owned by the caller on success. An
// address is streamed to disk piece by piece, while the monthly archives are first gathered in
// memory by fetch_chesscom_pgn and then saved by write_chesscom_temp. Once a temporary file
// exists, the failure paths close and remove it before the message is returned. The caller's
// cancel flag is passed to each network request.
bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

base::Result<fs::path, std::string> download_pgn_to_temp(const net::HttpClient& client,
                                                         std::string_view url, const std::atomic<bool>& cancel,
                                                         const net::TransferProgress& progress) {
  net::TempFile tmp = TRY(net::create_temp_file("dl", ".pgn"));
  // Closes the descriptor before removing the file; a failed removal is ignored so that the
  // original failure's message reaches the caller.
  auto discard = [&](std::string message) -> base::Result<fs::path, std::string> {
    tmp.fd.reset();
    std::error_code ignored;
    fs::remove(tmp.path, ignored);
    return base::fail(std::move(message));
  };

  std::uint64_t received = 0;
  std::string head;  // the first two bytes, for the archive test
  net::BodySink sink;
  sink.start = [&](std::optional<std::uint64_t> announced) -> base::Result<void, std::string> {
    if (progress.total) progress.total(announced.value_or(0));
    return {};
  };
  sink.piece = [&](std::span<const char> piece) -> base::Result<void, std::string> {
    // A piece may hold a single byte: "P" followed by "Kx" adds one byte each time and gives "PK".
    if (head.size() < 2) head.append(piece.data(), std::min<size_t>(2 - head.size(), piece.size()));
    if (auto ec = net::write_all(tmp.fd.get(), piece)) return base::fail(ec.message());
    // Counted after the write, so progress reports only bytes that went to the file.
    received += piece.size();
    if (progress.received) progress.received(received);
    return {};
  };

  auto got = net::get_stream(client, url, sink, &cancel);
  if (!got) return discard(got.error().text());
  // Closing is checked because some file systems report a failed write only at this point.
  if (auto ec = tmp.fd.close()) return discard(ec.message());
  if (head == "PK" || head == "7z") return discard("gecomprimeerd archief — pak eerst uit");
  return tmp.path;
}

std::string chesscom_base_url() {
  const char* value = std::getenv("MAROLIN_CHESSCOM_URL");
  if (value && base::is_valid_utf8(value)) return value;
  return std::string(DEFAULT_CHESSCOM_BASE_URL);
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so a byte from 0x80 up gives a table index from 8 to 15 in the shift below; a
  // negative char would index outside kHex. The byte 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

std::string chesscom_failure(const net::HttpError& e) {
  if (e.kind == net::HttpErrorKind::Cancelled) return e.text();
  return "Chess.com ophalen mislukt: " + e.text();
}

}  // namespace

std::vector<std::string> followable_archives(const ordered_json& list, std::string_view base_url) {
  std::vector<std::string> out;
  std::optional<net::UrlOrigin> base = net::url_origin(base_url);
  if (!base || !list.is_object()) return out;
  auto archives = list.find("archives");
  if (archives == list.end() || !archives->is_array()) return out;
  for (const auto& entry : *archives) {
    if (!entry.is_string()) continue;
    const std::string& url = entry.get_ref<const std::string&>();
    // Host and port must equal the base's, so an address on another subdomain is dropped, as is
    // one without a readable origin.
    std::optional<net::UrlOrigin> o = net::url_origin(url);
    // Only Chess.com itself, over TLS: the list is outside input, and its
    // addresses would otherwise make us fetch anything, anywhere.
    if (!o || o->scheme != "https" || o->host != base->host || o->port != base->port) continue;
    out.push_back(url);
  }
  return out;
}

base::Result<std::string, std::string> fetch_chesscom_pgn(const net::HttpClient& client, std::string_view username,
                                                          std::uint64_t months, const std::atomic<bool>& cancel) {
  // A copy, so the user agent set here doesn't change the caller's client.
  net::HttpClient chesscom = client;
  chesscom.user_agent = std::string(CHESSCOM_USER_AGENT);
  const std::string base = chesscom_base_url();

  const std::string archives_url = base + "/pub/player/" + percent_encode_segment(username) + "/games/archives";
  auto list = net::get_json(chesscom, archives_url, &cancel);
  if (!list) return base::fail(chesscom_failure(list.error()));
  std::vector<std::string> archives = followable_archives(*list, base);
  // With 12 archives and 3 months this is 9, and the loop reads 11, 10 and 9. The test for more
  // months than archives keeps the unsigned subtraction from wrapping.
  size_t first = months == 0 || months >= archives.size() ? 0 : archives.size() - static_cast<size_t>(months);

  std::string pgn;
  for (size_t i = archives.size(); i-- > first;) {
    auto month = net::get_json(chesscom, archives[i], &cancel);
    // One failed request discards the months already collected; a month without a usable games
    // array is only skipped.
    if (!month) return base::fail(chesscom_failure(month.error()));
    if (!month->is_object()) continue;
    auto games = month->find("games");
    if (games == month->end() || !games->is_array()) continue;
    for (const auto& game : *games) {
      if (!game.is_object()) continue;
      auto text = game.find("pgn");
      if (text == game.end() || !text->is_string()) continue;
      pgn += text->get_ref<const std::string&>();
      pgn += '\n';
    }
  }
  return pgn;
}

base::Result<fs::path, std::string> write_chesscom_temp(std::string_view pgn) {
  net::TempFile tmp = TRY(net::create_temp_file("cc", ".pgn"));
  std::error_code ec = net::write_all(tmp.fd.get(), std::span<const char>(pgn.data(), pgn.size()));
  // Closing is left out after a failed write, so the write's error isn't overwritten; the reset
  // below then closes the descriptor.
  if (!ec) ec = tmp.fd.close();
  if (ec) {
    tmp.fd.reset();
    std::error_code ignored;
    fs::remove(tmp.path, ignored);
    return base::fail(ec.message());
  }
  return tmp.path;
}

}  // namespace server
