// The downloads to a file on their own: the host of an address as the user
// reads it, and the decoding and hashing of a zstd download. The streaming
// into a part file is tested with the database download
// (tests/server/download_test.cpp), which drives every way it can end.
#include "net/download.h"

#include <gtest/gtest.h>

#include "support/fake_web.h"

namespace net {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(AddressHost, TheHostAsTheUserReadsIt) {
  struct Case {
    const char* url;
    std::string host;
  };
  const Case cases[] = {
      {"https://sync.marolin.app/download", "sync.marolin.app"},
      {"https://Sync.Example.ORG:443/download", "sync.example.org"},
      {"http://127.0.0.1:8123/download", "127.0.0.1:8123"},
      {"http://mirror.example:80/x", "mirror.example"},
      {"https://mirror.example:80/x", "mirror.example:80"},
      {"https://gebruiker:geheim@mirror.example/x", "mirror.example"},  // never the credentials
      {"http://[::1]:9000/download", "[::1]:9000"},
      {"", ""},
      {"geen adres", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(address_host(c.url), c.host) << c.url;
}

TEST(DecodeAndHash, FramesWithAndWithoutSizeConcatenatedAndEmpty) {
  TempDir dir;
  const std::string a = testing::pattern_bytes(2'500'000, 3), b = testing::pattern_bytes(100'000, 4);
  struct Case {
    const char* name;
    std::string file;
    std::string decoded;
  };
  const Case cases[] = {
      {"one frame with its size", testing::zstd_compress(a, true), a},
      {"one frame without a size", testing::zstd_compress(a, false), a},
      {"two frames", testing::zstd_compress(a, false) + testing::zstd_compress(b, true), a + b},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "x.part", c.file);
    auto digest = decode_and_hash(dir / "x.part", dir / "x.incoming");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, testing::sha256_hex(c.decoded));
    EXPECT_TRUE(read_file(dir / "x.incoming") == c.decoded);
  }
  auto missing = decode_and_hash(dir / "none.part", dir / "none.incoming");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir / "none.incoming"));
}

}  // namespace
}  // namespace net
