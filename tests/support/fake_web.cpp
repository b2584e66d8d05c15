// Fake web servers and helpers of the network tests.
#include "support/fake_web.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <random>
#include <stdexcept>

#include "support/eventually.h"
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace net::testing {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::kPatience;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Issuer and subject in the context are both `x`, because the certificate signs itself. `value`
// uses OpenSSL's configuration syntax, and text it cannot parse yields null, which check() turns
// into an exception. X509_add_ext stores a copy, so the local extension is freed here.
void add_ext(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds a self-signed P-256 certificate and writes it and its unencrypted key as PEM files named
// after `name`: "good" gives good.crt and good.key in `dir`.
TestCert make_cert(const fs::path& dir, const std::string& name, const char* alt_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  // The mask keeps 31 random bits, so the serial is never negative.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, subject);
  add_ext(x, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(x, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_ext(x, NID_subject_alt_name, alt_names);
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, or 0 on failure.
  check(X509_sign(x, key, EVP_sha256()) > 0, "sign");

  TestCert out{dir / (name + ".crt"), dir / (name + ".key")};
  FILE* f = std::fopen(out.cert.c_str(), "w");
  check(f && PEM_write_X509(f, x) == 1, "write certificate");
  std::fclose(f);
  f = std::fopen(out.key.c_str(), "w");
  check(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TempDir& cert_dir() {
  static TempDir dir;
  return dir;
}

}  // namespace

const TestCert& good_cert() {
  static TestCert cert = make_cert(cert_dir().path(), "good", "IP:127.0.0.1,DNS:localhost");
  return cert;
}

// Signed by its own key, not by good_cert()'s, so a client meant to fail on the host name alone
// needs this certificate as its CA file.
const TestCert& wrong_host_cert() {
  static TestCert cert = make_cert(cert_dir().path(), "wrong-host", "DNS:example.invalid");
  return cert;
}

HttpClient test_client() {
  HttpClient client;
  client.ca_file = good_cert().cert.string();
  return client;
}

// Both flags stay set once raised: after open(), later arrivals pass straight through. Waiting
// releases the mutex, which lets open() and wait_arrival() in.
void Gate::arrive_and_wait() {
  std::unique_lock lock(mutex_);
  arrived_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
}

// Returns at once if a handler has already arrived; otherwise the wait is bounded by kPatience, so
// a request that never comes fails the test instead of hanging it.
void Gate::wait_arrival() {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, kPatience, [&] { return arrived_; }))
    throw std::runtime_error("no request arrived at the gate");
}

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

FakeServer::FakeServer(Tls tls) : tls_(tls != Tls::None) {
  if (tls == Tls::None) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    const TestCert& cert = tls == Tls::Good ? good_cert() : wrong_host_cert();
    auto ssl = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
    if (!ssl->is_valid()) throw std::runtime_error("the HTTPS test server did not take its certificate");
    server_ = std::move(ssl);
  }
}

FakeServer::~FakeServer() {
  {
    // Gates open before the join, since a handler still waiting at one would keep the server
    // thread from ending. The lock is released before stop() because a running handler may need it
    // in record().
    std::lock_guard lock(mutex_);
    for (auto& g : gates_) g->open();
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server cannot bind");
  // bind_to_any_port already listens: connections wait in the backlog
  // until the accept loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server whose accept loop has not begun yet,
  // which would then never end: wait for the loop.
  if (!eventually([&] { return server_->is_running(); }))
    throw std::runtime_error("the test server's accept loop never began");
}

// Valid only after start(), which sets the port. The literal address matches the IP entry in
// good_cert().
std::string FakeServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

Gate& FakeServer::gate() {
  std::lock_guard lock(mutex_);
  // Each gate has its own allocation, so references handed out earlier survive the vector's
  // growth.
  gates_.push_back(std::make_unique<Gate>());
  return *gates_.back();
}

std::vector<std::string> FakeServer::targets() {
  std::lock_guard lock(mutex_);
  return targets_;
}

void FakeServer::record(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  targets_.push_back(req.target);
}

// The same `n` and `seed` always give the same bytes. Runs are 1 to 16 long and the last is cut to
// fit: with n = 10, runs of 7 and 9 fill 7 and 3 bytes.
std::string pattern_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  // Runs of repeated bytes between random ones: compressible, not trivial.
  for (size_t i = 0; i < n;) {
    char c = static_cast<char>(rng());
    size_t run = 1 + rng() % 16;
    for (size_t k = 0; k < run && i < n; ++k) out[i++] = c;
  }
  return out;
}

std::string zstd_compress(const std::string& data, bool with_size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  if (with_size) ZSTD_CCtx_setPledgedSrcSize(cctx, data.size());
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    // The result is how much is still to be flushed; 0 means the frame is complete. `in` keeps its
    // position between rounds while the output buffer is reused.
    size_t left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
    out.append(buf.data(), o.pos);
    if (left == 0) break;
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    char b[3];
    // Two digits and the terminator fill `b`; the zero padding keeps byte 10 as "0a".
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied because setenv may invalidate getenv's pointer. `had_` tells a
  // variable that was empty from one that was unset.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace net::testing
