// The download of an engine's network (a weights file) to its place in the
// networks folder. The body is written to "<file>.part" and renamed over
// the final name only once it is complete and synced: a download that
// breaks off leaves an earlier network of that name whole, and the part
// file is removed.
//
// Thread contract: blocking; call it on the blocking pool. It shares
// nothing, so any number may run at once for different files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "net/http_client.h"

namespace engine {

// How far a download is: bytes received and announced (0 when the server
// announced no length), and the whole percentage of the announced length
// (0 without one).
struct DownloadProgress {
  uint64_t received = 0;
  uint64_t announced = 0;
  uint64_t percent = 0;
};

// Streams `url` into `target`, making its folder first. `progress` is
// called after each received piece that changed the percentage, the first
// piece always. `cancel`, when given and set, breaks the transfer off
// within about a second, also one that receives nothing, as any failure
// does. The failure text is what the page shows: "download faalde: HTTP
// <code> <reason>" for a status outside 200–299, the transfer's or the file
// system's own text otherwise.
base::Result<void, std::string> download_network(const net::HttpClient& http, const std::string& url,
                                                 const std::filesystem::path& target,
                                                 const std::function<void(const DownloadProgress&)>& progress,
                                                 const std::atomic<bool>* cancel = nullptr);

}  // namespace engine
