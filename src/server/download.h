// The download of ready-made databases from the maker's download server:
// the server's base address, its manifest and the checks on it, the
// artifact streamed to its part file and decoded into the incoming file
// while it is hashed (both through net/download.h), and the crash-safe swap
// of the incoming file into place.
//
// The server offers, below one base address, "manifest.json" (a JSON object
// with `schema_version` and `artifacts`: name -> {`file`, `sha256` of the
// decompressed file in lower-case hex, optional `compressed_size`}) and the
// artifact files, each a zstd stream of one whole database file. Beside the
// target database T ("chess.zelk") the download writes T's name with the
// extension "zelk.zst.part" (the compressed bytes as they arrive) and then
// "incoming" (the decompressed database); both are gone after a swap.
//
// The live database is not touched until `swap_in_download`, so any failure
// before it leaves the current database in use.
//
// Thread contract: every function is a blocking call without shared state;
// the job runs them on the blocking pool. The caller owns the cancel flag
// and the progress sink, which are called on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "net/download.h"
#include "net/http_client.h"

namespace server {

// The game database's schema version; a manifest for another one is refused.
inline constexpr std::uint64_t SCHEMA_VERSION = 1;

// The maker's download server, used when MAROLIN_SYNC_URL is not set.
inline constexpr std::string_view DEFAULT_SYNC_BASE_URL = "https://sync.marolin.app/download";

// A decompressed database larger than this is refused: a small artifact
// that inflates without end would otherwise fill the user's disk.
inline constexpr std::uint64_t MAX_DATABASE_BYTES = net::MAX_DECODED_BYTES;

using net::Outcome;

// MAROLIN_SYNC_URL when it is set and valid UTF-8, unchanged (also when
// empty: no slash is added or removed); else DEFAULT_SYNC_BASE_URL.
std::string sync_base_url();

// The download server as the user reads it in the download dialog: the host
// of sync_base_url(), with ":port" when the address names a port other than
// its scheme's own; never a user name or password the address carries.
// Empty when the base address is no address (net::address_host).
std::string sync_host();

// `schema_version` as an unsigned integer; 0 when missing, negative,
// fractional or not a number.
std::uint64_t manifest_schema_version(const nlohmann::ordered_json& manifest);

// Fails with "schema-versie komt niet overeen (server: {}, app: {}) — werk
// de app bij" unless the manifest's schema version is SCHEMA_VERSION.
Outcome<void> check_manifest_schema(const nlohmann::ordered_json& manifest);

// GET {sync_base_url()}/manifest.json, parsed and checked. Failures: the
// HTTP client's message, or the schema message.
Outcome<nlohmann::ordered_json> fetch_sync_manifest(const net::HttpClient& client,
                                                    const std::atomic<bool>* cancel = nullptr);

struct ManifestEntry {
  std::string file;                  // under the base address, used unchanged
  std::string sha256;                // expected digest, compared byte for byte
  std::uint64_t compressed_size = 0; // 0 when missing or not an unsigned integer
};

// The entry of an artifact. Failures, in this order: "geen '{}' in
// manifest", "manifest-entry mist 'file'", "manifest-entry mist 'sha256'".
Outcome<ManifestEntry> manifest_entry(const nlohmann::ordered_json& manifest, std::string_view artifact);

enum class Artifact { Games, Puzzles };

// "games" and "puzzles"; none for any other name.
std::optional<Artifact> artifact_named(std::string_view name);

struct DownloadFiles {
  std::filesystem::path part;      // "chess.zelk" -> "chess.zelk.zst.part"
  std::filesystem::path incoming;  // "chess.zelk" -> "chess.incoming"
};
DownloadFiles download_files_for(const std::filesystem::path& target);

struct VerifiedDownload {
  Artifact artifact;
  std::filesystem::path target;    // the database file to replace
  std::filesystem::path incoming;  // the verified new database beside it
};

// Everything of a download up to the swap: the manifest and its entry for
// `artifact`, the target (asked of `target_of` only after the entry was
// found; an artifact other than games or puzzles fails with "onbekend
// artefact '{}'"), the stream into the part file, decoding and hashing, and
// the digest check ("checksum klopt niet — download beschadigd, opnieuw
// proberen", both files removed). The part file is removed once decoded.
Outcome<VerifiedDownload> fetch_verified_artifact(
    const net::HttpClient& client, std::string_view artifact,
    const std::function<std::filesystem::path(Artifact)>& target_of, const std::atomic<bool>& cancel,
    const net::TransferProgress& progress, std::uint64_t max_bytes = MAX_DATABASE_BYTES);

// The steps of the swap, in order; MakeArchiveFolder to SyncArchiveFolder
// only when there is a target file to archive.
enum class SwapStep { SyncIncoming, MakeArchiveFolder, LinkArchive, SyncArchiveFolder, Rename, SyncFolder };

struct SwapOptions {
  // Seconds since the Unix epoch for the archive name; the clock when none.
  std::optional<std::int64_t> seconds;
  // Called before each step (tests stop the process there).
  std::function<void(SwapStep)> before_step;
};

// Puts `incoming` in place of `target` and keeps the old file in the archive
// folder "archive" beside the target as "{stem}-{seconds}.zelk" (stem
// "database" when the target's is not UTF-8); a taken name is never
// replaced: "{stem}-{seconds}-1.zelk" and so on are tried instead. Returns
// the archived path, or none when there was no target file.
//
// Crash safety: the incoming file is synced; the target gets its archive
// name as a second link (a copy, synced, where the file system has no hard
// links); the incoming file is renamed over the target, replacing it in one
// step; the folder is synced. Whenever the process or the machine stops,
// the target path holds the old database or the new one, whole, and the old
// one is never lost. Open handles of the old file keep working (the old
// file lives on under its archive name).
Outcome<std::optional<std::filesystem::path>> swap_in_download(const std::filesystem::path& incoming,
                                                               const std::filesystem::path& target,
                                                               const SwapOptions& options = {});

// The job's result object: {"archived": path text or null, "artifact",
// "bytes"} (path bytes that are not UTF-8 shown as U+FFFD).
nlohmann::ordered_json sync_result_json(std::string_view artifact, std::uint64_t bytes,
                                        const std::optional<std::filesystem::path>& archived);

}  // namespace server
