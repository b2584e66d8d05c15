// Downloads to a file: a body streamed from an address into a part file
// with progress and cancel, and the decoding of a zstd download into its
// final file while it is hashed with SHA-256. What is fetched, where it
// goes and what is done with it afterwards is the caller's.
//
// Thread contract: every function is a blocking call without shared state;
// run it on a blocking pool. The caller owns the cancel flag and the
// progress sink, which are called on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"

namespace net {

template <class T>
using Outcome = base::Result<T, std::string>;  // failure: the message for the user

// A decoded download larger than this is refused unless the caller names
// another ceiling: a small download that inflates without end would
// otherwise fill the user's disk.
inline constexpr std::uint64_t MAX_DECODED_BYTES = std::uint64_t{64} << 30;

// The host of an address as the user reads it, with ":port" when the
// address names a port other than its scheme's own; never a user name or
// password the address carries. Empty when the text is no address.
std::string address_host(std::string_view url);

// Streams GET `url` into `part` (created or truncated once the answer is a
// success), reporting the total (`compressed_size`, else the announced
// length, else 0) and the bytes written. On cancel the part file is removed
// and the result is "download geannuleerd"; on a transport or write error
// it stays (the next download truncates it).
Outcome<void> download_artifact(const HttpClient& client, const std::string& url, std::uint64_t compressed_size,
                                const std::filesystem::path& part, const std::atomic<bool>& cancel,
                                const TransferProgress& progress);

// Decompresses `part` (one or more zstd frames) into `incoming` in one
// pass, hashing the decompressed bytes with SHA-256 on the way, and returns
// the digest as 64 lower-case hex digits. Failures: the decoder's or the
// system's message (both files stay), a stream cut short ("zstd: ..."), or
// more than `max_bytes` of output (the incoming file is removed). The
// cancel flag is not read here: once every byte has arrived the download
// is finished.
Outcome<std::string> decode_and_hash(const std::filesystem::path& part, const std::filesystem::path& incoming,
                                     std::uint64_t max_bytes = MAX_DECODED_BYTES);

}  // namespace net
