// A download streamed into its part file, and the host of an address.
#include "net/download.h"

#include <fcntl.h>
#include <unistd.h>

#include "net/fs_util.h"

namespace net {

namespace fs = std::filesystem;

std::string address_host(std::string_view url) {
  const std::optional<UrlOrigin> o = url_origin(url);
  if (!o) return {};
  // The port counts as default only together with its scheme: http on port 443 still shows ":443".
  const bool own_port = (o->scheme == "https" && o->port == "443") || (o->scheme == "http" && o->port == "80");
  return own_port ? o->host : o->host + ":" + o->port;
}

Outcome<void> download_artifact(const HttpClient& client, const std::string& url, std::uint64_t compressed_size,
                                const fs::path& part, const std::atomic<bool>& cancel,
                                const TransferProgress& progress) {
  if (progress.total) progress.total(compressed_size);
  Fd out;
  // Set only once this call has opened the file, so a cancel before that leaves an older part file
  // alone.
  bool created = false;
  std::uint64_t received = 0;
  BodySink sink;
  sink.start = [&](std::optional<std::uint64_t> announced) -> base::Result<void, std::string> {
    // With an unknown size, total was already reported as 0 above and is reported again here; a
    // known size is never replaced by the announced one.
    if (compressed_size == 0 && progress.total) progress.total(announced.value_or(0));
    out = Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return base::fail(last_error().message());
    created = true;
    return {};
  };
  sink.piece = [&](std::span<const char> piece) -> base::Result<void, std::string> {
    if (auto ec = write_all(out.get(), piece)) return base::fail(ec.message());
    // Counted after the write succeeds, so progress reports a running sum of written bytes, not
    // the piece size.
    received += piece.size();
    if (progress.received) progress.received(received);
    return {};
  };

  auto got = get_stream(client, url, sink, &cancel);
  if (!got) {
    if (got.error().kind == HttpErrorKind::Cancelled && created) {
      out.reset();
      std::error_code ignored;
      // The error-code overload does not throw for filesystem errors, so a failed removal still
      // returns the cancel message.
      fs::remove(part, ignored);
    }
    return base::fail(got.error().text());
  }
  // Closed explicitly because a write error may surface only at close, and the destructor could
  // not return it.
  if (auto ec = out.close()) return base::fail(ec.message());
  return {};
}

}  // namespace net
