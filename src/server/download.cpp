// The download server's base address, the manifest and the whole download
// up to the swap.
#include "server/download.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace server {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Fetches one artifact from the download server and leaves it decoded and checked beside its
// target, ready for the caller to swap in. The manifest comes first: its schema must match before
// an entry is read from it, and the entry gives the file name, the expected digest and perhaps a
// size. The compressed file then goes to a part file, is decoded into an incoming file, and its
// digest is compared. Failures come back as Dutch messages, and the caller supplies the target
// path, the cancel flag and the byte limit.
std::string sync_base_url() {
  const char* value = std::getenv("MAROLIN_SYNC_URL");
  if (value && base::is_valid_utf8(value)) return value;
  return std::string(DEFAULT_SYNC_BASE_URL);
}

std::string sync_host() { return net::address_host(sync_base_url()); }

// Zero stands for every unusable version: no object, no field, or a value such as -1, 1.0 or "1".
// It then reaches the user as the server's version in the mismatch message.
std::uint64_t manifest_schema_version(const ordered_json& manifest) {
  if (!manifest.is_object()) return 0;
  auto it = manifest.find("schema_version");
  if (it == manifest.end()) return 0;
  // A JSON integer without sign or fraction: 1 counts, 1.0 and "1" do not.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 0;
}

Outcome<void> check_manifest_schema(const ordered_json& manifest) {
  // Equality is required, so a newer manifest is refused just like an older one.
  std::uint64_t version = manifest_schema_version(manifest);
  if (version != SCHEMA_VERSION)
    return base::fail(fmt::format("schema-versie komt niet overeen (server: {}, app: {}) — werk de app bij", version,
                                  SCHEMA_VERSION));
  return {};
}

Outcome<ordered_json> fetch_sync_manifest(const net::HttpClient& client, const std::atomic<bool>* cancel) {
  auto manifest = net::get_json(client, sync_base_url() + "/manifest.json", cancel);
  if (!manifest) return base::fail(manifest.error().text());
  TRY_VOID(check_manifest_schema(*manifest));
  return std::move(*manifest);
}

Outcome<ManifestEntry> manifest_entry(const ordered_json& manifest, std::string_view artifact) {
  auto missing = [&] { return base::fail(fmt::format("geen '{}' in manifest", artifact)); };
  if (!manifest.is_object()) return missing();
  auto artifacts = manifest.find("artifacts");
  if (artifacts == manifest.end() || !artifacts->is_object()) return missing();
  auto entry = artifacts->find(std::string(artifact));
  if (entry == artifacts->end()) return missing();

  ManifestEntry out;
  const ordered_json empty = ordered_json::object();
  // An entry that is not an object is read as an empty one, so it fails with the missing 'file'
  // message. The reference avoids a copy and needs `empty` to outlive it.
  const ordered_json& e = entry->is_object() ? *entry : empty;
  auto file = e.find("file");
  if (file == e.end() || !file->is_string()) return base::fail(std::string("manifest-entry mist 'file'"));
  out.file = file->get<std::string>();
  auto sha = e.find("sha256");
  if (sha == e.end() || !sha->is_string()) return base::fail(std::string("manifest-entry mist 'sha256'"));
  out.sha256 = sha->get<std::string>();
  auto size = e.find("compressed_size");
  // The size is optional: when it is missing or not an unsigned integer, the field keeps its
  // default and the entry is still accepted.
  if (size != e.end() && size->is_number_unsigned()) out.compressed_size = size->get<std::uint64_t>();
  return out;
}

std::optional<Artifact> artifact_named(std::string_view name) {
  if (name == "games") return Artifact::Games;
  if (name == "puzzles") return Artifact::Puzzles;
  return std::nullopt;
}

// For "games.zelk" this gives "games.zelk.zst.part" and "games.incoming". Both stay in the
// target's folder, so a later rename onto the target need not cross file systems.
DownloadFiles download_files_for(const fs::path& target) {
  fs::path part = target;
  part.replace_extension("zelk.zst.part");
  fs::path incoming = target;
  incoming.replace_extension("incoming");
  return {part, incoming};
}

Outcome<VerifiedDownload> fetch_verified_artifact(const net::HttpClient& client, std::string_view artifact,
                                                  const std::function<fs::path(Artifact)>& target_of,
                                                  const std::atomic<bool>& cancel,
                                                  const net::TransferProgress& progress, std::uint64_t max_bytes) {
  ordered_json manifest = TRY(fetch_sync_manifest(client, &cancel));
  ManifestEntry entry = TRY(manifest_entry(manifest, artifact));
  std::optional<Artifact> which = artifact_named(artifact);
  // A name the manifest lists but this program does not know stops here, before any path is chosen
  // or file written.
  if (!which) return base::fail(fmt::format("onbekend artefact '{}'", artifact));
  fs::path target = target_of(*which);
  DownloadFiles files = download_files_for(target);

  TRY_VOID(net::download_artifact(client, sync_base_url() + "/" + entry.file, entry.compressed_size, files.part,
                                  cancel, progress));
  std::string digest = TRY(net::decode_and_hash(files.part, files.incoming, max_bytes));
  std::error_code ignored;
  // The compressed file has served its purpose once decoded. Removing it before the comparison
  // means a mismatch tries to clear both files.
  fs::remove(files.part, ignored);
  if (digest != entry.sha256) {
    fs::remove(files.incoming, ignored);
    return base::fail(std::string("checksum klopt niet — download beschadigd, opnieuw proberen"));
  }
  return VerifiedDownload{*which, target, files.incoming};
}

ordered_json sync_result_json(std::string_view artifact, std::uint64_t bytes,
                              const std::optional<fs::path>& archived) {
  ordered_json out = ordered_json::object();
  // A path may hold bytes that are not UTF-8, which the JSON library refuses to serialise by
  // default, hence the lossy conversion. Null means there was no old file to archive.
  out["archived"] = archived ? ordered_json(base::utf8_lossy(archived->native())) : ordered_json(nullptr);
  out["artifact"] = std::string(artifact);
  out["bytes"] = bytes;
  return out;
}

}  // namespace server
