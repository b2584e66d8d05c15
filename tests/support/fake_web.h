// Fake web servers for the network tests, on 127.0.0.1 only: cpp-httplib
// over plain HTTP or HTTPS with a self-signed certificate made for the test
// run, which the client under test trusts through its CA file. A Gate lets
// a handler stop mid-answer until the test opens it, so stalled and
// cancelled transfers are driven by signals, not by timing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net/http_client.h"
#include "support/files.h"
#include "support/gzip.h"
#include "support/temp_dir.h"

namespace net::testing {

using test_support::TempDir;

// Certificates made once per test run: `good` names 127.0.0.1 and
// localhost; `wrong_host` names only example.invalid. Each is its own
// authority (self-signed), so its certificate file is the CA file.
struct TestCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};
const TestCert& good_cert();
const TestCert& wrong_host_cert();

// A client with the test authority and the production settings otherwise.
HttpClient test_client();

// `n` bytes of a repeating a..z pattern, so that misplaced pieces show.
inline std::string body_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// An answer without a length: three pieces of body_of(1000), chunked.
inline void answer_unsized(httplib::Response& res) {
  res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
    if (offset >= 3000) {
      sink.done();
      return true;
    }
    const std::string piece = body_of(1000);
    return sink.write(piece.data(), piece.size());
  });
}

// A point in a handler where it waits for the test.
class Gate {
 public:
  // Called by the handler: reports its arrival, then waits until opened.
  void arrive_and_wait();
  // Called by the test: waits until a handler has arrived.
  void wait_arrival();
  void open();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

enum class Tls { None, Good, WrongHost };

class FakeServer {
 public:
  explicit FakeServer(Tls tls = Tls::None);
  ~FakeServer();  // opens every gate, stops, joins

  httplib::Server& http() { return *server_; }
  // Starts serving; register handlers first.
  void start();
  std::string base_url() const;
  Gate& gate();  // a new gate, opened at the latest when the server stops
  // Request targets as they arrived (raw, still percent-encoded).
  std::vector<std::string> targets();
  void record(const httplib::Request& req);

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Gate>> gates_;
  std::vector<std::string> targets_;
};

// A body of `n` bytes of a fixed pseudo-random pattern.
std::string pattern_bytes(size_t n, unsigned seed = 1);

// zstd compression of `data`: with the size in the frame header, or as a
// stream without it (what a compressor reading a pipe writes).
std::string zstd_compress(const std::string& data, bool with_size = true);

std::string sha256_hex(const std::string& data);
using test_support::read_file;
using test_support::write_file;

// Sets an environment variable for one scope and restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

using test_support::gzip;

}  // namespace net::testing
