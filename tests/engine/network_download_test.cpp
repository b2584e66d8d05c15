// The network download against a fake web server on this computer: the
// file with one progress report per percentage, and failures and a cancel
// that leave no part file behind and an earlier network of the same name
// whole.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "engine/network_download.h"
#include "support/fake_web.h"

namespace {

namespace fs = std::filesystem;
using engine::DownloadProgress;
using net::testing::body_of;
using net::testing::FakeServer;
using net::testing::read_file;
using net::testing::TempDir;
using net::testing::write_file;

struct Reports {
  std::vector<DownloadProgress> seen;
  std::function<void(const DownloadProgress&)> sink() {
    return [this](const DownloadProgress& p) { seen.push_back(p); };
  }
};

TEST(NetworkDownload, TheFileInItsNewFolderWithOneReportPerPercentage) {
  const std::string body = body_of(3 * 1048576 + 5);
  FakeServer server;
  server.http().Get("/net.pb.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.http().Get("/unsized.pb.gz", [](const httplib::Request&, httplib::Response& res) { net::testing::answer_unsized(res); });
  server.start();
  TempDir dir;

  const fs::path target = dir.path() / "nets" / "net.pb.gz";
  Reports sized;
  ASSERT_TRUE(engine::download_network({}, server.base_url() + "/net.pb.gz", target, sized.sink()).has_value());
  EXPECT_EQ(read_file(target), body);
  EXPECT_FALSE(fs::exists(fs::path(target).concat(".part")));
  ASSERT_GE(sized.seen.size(), 2u);
  for (std::size_t i = 0; i < sized.seen.size(); ++i) {
    const DownloadProgress& p = sized.seen[i];
    EXPECT_EQ(p.announced, body.size());
    EXPECT_EQ(p.percent, p.received * 100 / body.size());
    if (i > 0) {
      EXPECT_GT(p.percent, sized.seen[i - 1].percent) << "one report per percentage step";
    }
  }
  EXPECT_EQ(sized.seen.back().received, body.size());
  EXPECT_EQ(sized.seen.back().percent, 100u);

  // Without an announced length the percentage stays 0: the first piece
  // alone reports.
  const fs::path unsized_target = dir.path() / "nets" / "unsized.pb.gz";
  Reports unsized;
  ASSERT_TRUE(
      engine::download_network({}, server.base_url() + "/unsized.pb.gz", unsized_target, unsized.sink()).has_value());
  EXPECT_EQ(fs::file_size(unsized_target), 3000u);
  ASSERT_EQ(unsized.seen.size(), 1u);
  EXPECT_EQ(unsized.seen[0].announced, 0u);
  EXPECT_EQ(unsized.seen[0].percent, 0u);
}

TEST(NetworkDownload, EndsLeaveNoPartFileAndAFailureKeepsTheEarlierNetwork) {
  FakeServer server;
  server.http().Get("/cut.pb.gz", [](const httplib::Request&, httplib::Response& res) {
    // Announces 10000 bytes and breaks off after 4000.
    res.set_content_provider(10000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= 4000) return false;
      const std::string piece = body_of(1000);
      return sink.write(piece.data(), piece.size());
    });
  });
  server.http().Get("/empty.pb.gz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  server.start();
  TempDir dir;

  struct Case {
    const char* what;
    const char* path;
    std::optional<std::string> error;  // none: the download succeeds; "": any text
    std::string file_after;
  };
  const std::string earlier = "the network of last week";
  const Case cases[] = {
      {"a status outside 200-299", "/missing.pb.gz", "download faalde: HTTP 404 Not Found", earlier},
      {"a body cut short", "/cut.pb.gz", "", earlier},
      {"an empty body still makes the file", "/empty.pb.gz", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir.path() / "nets" / "net.pb.gz";
    write_file(target, earlier);
    Reports reports;
    const auto got = engine::download_network({}, server.base_url() + c.path, target, reports.sink());
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      if (c.error->empty()) {
        EXPECT_FALSE(got.error().empty());
      } else {
        EXPECT_EQ(got.error(), *c.error);
      }
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(read_file(target), c.file_after);
    EXPECT_FALSE(fs::exists(fs::path(target).concat(".part")));
  }
}

// A cancel breaks off a download that has stalled midway, with nothing
// more to receive: the part file goes and the earlier network stays whole.
TEST(NetworkDownload, ACancelBreaksOffAStalledDownload) {
  FakeServer server;
  net::testing::Gate& stall = server.gate();
  server.http().Get("/stalled.pb.gz", [&stall](const httplib::Request&, httplib::Response& res) {
    // Announces 10000 bytes, sends 4000 and waits for the test.
    res.set_content_provider(10000, "application/octet-stream",
                             [&stall](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 stall.arrive_and_wait();
                                 return false;
                               }
                               const std::string piece = body_of(4000);
                               return sink.write(piece.data(), piece.size());
                             });
  });
  server.start();
  TempDir dir;
  const fs::path target = dir.path() / "nets" / "net.pb.gz";
  write_file(target, "the network of last week");
  std::atomic<bool> cancel{false};
  // The cancel comes with the first piece; the rest never would.
  const auto got = engine::download_network(
      {}, server.base_url() + "/stalled.pb.gz", target, [&](const DownloadProgress&) { cancel.store(true); }, &cancel);
  stall.open();
  ASSERT_FALSE(got.has_value());
  // Not the client's own end of a transfer that stalls (30 s at under 1 KiB/s).
  EXPECT_EQ(got.error(), "download geannuleerd");
  EXPECT_EQ(read_file(target), "the network of last week");
  EXPECT_FALSE(fs::exists(fs::path(target).concat(".part")));
}

}  // namespace
