// A program core behind the test HTTP transport, with a client that asks as
// the page does (its token in the transport's header), for the tests that go through
// loopback HTTP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <httplib.h>

#include "app_fixture.h"
#include "http_transport.h"

namespace app::testing {

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Served {
  explicit Served(transport::FileSource files = {}, Program::Start start = {},
                  std::size_t max_body_bytes = transport::kMaxBodyBytes,
                  std::size_t max_upload_bytes = transport::kMaxUploadBytes,
                  std::chrono::milliseconds header_deadline = transport::kHeaderDeadline,
                  std::chrono::seconds idle_limit = transport::kIdleLimit)
      : p(std::move(start)) {
    transport::Options options;
    options.token = kToken;
    options.files = std::move(files);
    options.max_body_bytes = max_body_bytes;
    options.max_upload_bytes = max_upload_bytes;
    options.header_deadline = header_deadline;
    options.idle_limit = idle_limit;
    auto started = transport::HttpTransport::start(*p.app, std::move(options));
    if (!started) throw std::runtime_error(started.error());
    server = *std::move(started);
  }
  int port() const { return server->port(); }
  std::string here() const { return "127.0.0.1:" + std::to_string(port()); }
  httplib::Headers with_token(httplib::Headers h = {}) const {
    h.emplace(std::string(transport::kTokenHeader), kToken);
    return h;
  }
  httplib::Result get(const std::string& path, const httplib::Headers& headers) {
    httplib::Client c("127.0.0.1", port());
    return c.Get(path.c_str(), headers);
  }
  httplib::Result get(const std::string& path) { return get(path, with_token()); }
  httplib::Result post(const std::string& path, const std::string& body, const char* type = "application/json") {
    httplib::Client c("127.0.0.1", port());
    return c.Post(path.c_str(), with_token(), body, type);
  }
  // Reads an event stream until `enough` says so (then closes it) or it ends.
  std::string stream(const std::string& path, const std::function<bool(const std::string&)>& enough) {
    httplib::Client c("127.0.0.1", port());
    std::string got;
    c.Get(path.c_str(), with_token(), [&](const char* data, std::size_t n) {
      got.append(data, n);
      return !enough(got);
    });
    return got;
  }

  Program p;
  std::unique_ptr<transport::HttpTransport> server;
};

}  // namespace app::testing
