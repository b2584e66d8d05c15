// Fetching games from the web for the PGN import job: a PGN file (plain or
// gzip-compressed) from an address the user gives, and a Chess.com player's
// monthly archives from Chess.com's public API. Both end in a private
// temporary file (see net/fs_util.h: "marolin-dl-{pid}-XXXXXX.pgn" and
// "marolin-cc-{pid}-XXXXXX.pgn", mode 0600) that the caller hands to the
// import job, which deletes it when it ends.
//
// Thread contract: blocking calls without shared state; run them on the
// blocking pool. The cancel flag and the progress sink belong to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "net/http_client.h"

namespace server {

// Chess.com's public API, used when MAROLIN_CHESSCOM_URL is not set.
inline constexpr std::string_view DEFAULT_CHESSCOM_BASE_URL = "https://api.chess.com";

// Every Chess.com request carries this user agent.
inline constexpr std::string_view CHESSCOM_USER_AGENT = "marolin/1.0";

// True when `url` begins with "http://" or "https://" exactly (lower case,
// nothing before it).
bool is_http_url(std::string_view url);

// Downloads `url` into a new private temporary file and returns its path.
// Progress: the announced length (0 when none), then the bytes written.
// Failures, each leaving no file behind: the HTTP client's or the file
// system's message, "download geannuleerd", and "gecomprimeerd archief —
// pak eerst uit" for a zip or 7z file (the user unpacks it first). The
// bytes are kept as they arrive; a gzip file stays gzip for the importer.
base::Result<std::filesystem::path, std::string> download_pgn_to_temp(const net::HttpClient& client,
                                                                      std::string_view url,
                                                                      const std::atomic<bool>& cancel,
                                                                      const net::TransferProgress& progress);

// MAROLIN_CHESSCOM_URL when it is set and valid UTF-8, unchanged; else
// DEFAULT_CHESSCOM_BASE_URL.
std::string chesscom_base_url();

// A text as one path segment: every byte but ASCII letters, digits, "-",
// "_" and "~" percent-encoded (dots too, so "." and ".." stay names).
std::string percent_encode_segment(std::string_view text);

// The archive addresses of an archive-list answer that are followed: the
// texts of its `archives` array, in order, that are https addresses on the
// same host and port as `base_url`. Other entries are skipped; a missing
// or non-array `archives` gives none.
std::vector<std::string> followable_archives(const nlohmann::ordered_json& list, std::string_view base_url);

// The PGN of a player's `months` most recent monthly archives (all of them
// for 0 or more than there are), newest month first, each game's `pgn`
// followed by a line feed. Requests carry CHESSCOM_USER_AGENT. Failures:
// "Chess.com ophalen mislukt: {}" with the client's message, or "download
// geannuleerd" when the cancel flag is set.
base::Result<std::string, std::string> fetch_chesscom_pgn(const net::HttpClient& client, std::string_view username,
                                                          std::uint64_t months, const std::atomic<bool>& cancel);

// Writes the collected Chess.com text to a new private temporary file and
// returns its path; on failure no file is left and the system's message is
// returned.
base::Result<std::filesystem::path, std::string> write_chesscom_temp(std::string_view pgn);

}  // namespace server
