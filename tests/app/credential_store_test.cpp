// The recognition key's commands against a real Secret Service: a private
// D-Bus session with an unlocked keyring daemon, and no session bus at all
// as the store that cannot be reached. Each case runs this test program
// again in a process of its own inside that setting (the child suites),
// so the desktop's real keyring is never touched. The key must never show
// up in anything the program writes or answers.
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/credential_store.h"
#include "app_fixture.h"
#include "keyring_child.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::Program;

constexpr const char* kKey = "AIzaTestKey-8f3d1c77e2b94a05";

// Whether the store holds exactly `want`, without the secret ever reaching
// a failure message.
::testing::AssertionResult holds(const std::optional<std::string>& want) {
  auto got = lookup_secret(gemini_key_entry());
  if (!got) return ::testing::AssertionFailure() << "lookup failed: " << got.error();
  if (*got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (got->has_value() ? "another or no secret stored" : "nothing stored");
}

TEST(SecretStoreChild, Available) {
  if (!testing::child_case("available")) GTEST_SKIP() << "run by SecretStore.WithAnUnlockedKeyring only";
  Program p;
  const fs::path marker = p.data() / "gemini_key_present";
  EXPECT_EQ(p.ok("gemini_key_status"), false);

  // Stored without the white space around it; the marker says so.
  EXPECT_EQ(p.ok("save_gemini_key", json{{"key", std::string(" \t") + kKey + " \n"}}), nullptr);
  EXPECT_TRUE(holds(std::string(kKey)));
  EXPECT_EQ(testing::read_file(marker), "1");
  EXPECT_EQ(p.ok("gemini_key_status"), true);

  // A new key replaces the old one.
  EXPECT_EQ(p.ok("save_gemini_key", json{{"key", "second-key"}}), nullptr);
  EXPECT_TRUE(holds(std::string("second-key")));

  // Blank removes key and marker; again with nothing stored is no failure.
  EXPECT_EQ(p.ok("save_gemini_key", json{{"key", "  \u3000 "}}), nullptr);
  EXPECT_TRUE(holds(std::nullopt));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(p.ok("gemini_key_status"), false);
  EXPECT_EQ(p.ok("save_gemini_key", json{{"key", ""}}), nullptr);

  // The marker cannot be written (its folder sits under a file): the key is
  // stored, the call fails with the write error, the status stays false.
  testing::TempDir t;
  testing::write_file(t / "blocker", "");
  Program::Start start;
  start.data_dir = t / "blocker" / "data";
  start.args = {"--db", (t / "db" / "chess.zelk").string()};
  Program q(std::move(start));
  EXPECT_EQ(q.failure("save_gemini_key", json{{"key", kKey}}), "Not a directory");
  EXPECT_TRUE(holds(std::string(kKey)));
  EXPECT_EQ(q.ok("gemini_key_status"), false);
}

TEST(SecretStoreChild, Unavailable) {
  if (!testing::child_case("unavailable")) GTEST_SKIP() << "run by SecretStore.WithoutASessionBus only";
  Program p;
  const fs::path marker = p.data() / "gemini_key_present";
  testing::write_file(marker, "1");  // from an earlier save
  const testing::Outcome o = p.call("save_gemini_key", json{{"key", kKey}});
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(o.text.empty());
  EXPECT_EQ(o.text.find(kKey), std::string::npos);
  EXPECT_EQ(testing::read_file(marker), "1");  // left as it was
  // Removing needs no store: the marker goes, the answer is null.
  EXPECT_EQ(p.ok("save_gemini_key", json{{"key", " "}}), nullptr);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(p.ok("gemini_key_status"), false);
}

TEST(SecretStore, WithAnUnlockedKeyring) {
  ASSERT_EQ(std::system("command -v dbus-run-session gnome-keyring-daemon > /dev/null"), 0)
      << "dbus-run-session and gnome-keyring-daemon are needed (packages dbus, gnome-keyring)";
  testing::expect_child_passed(
      testing::run_child("available", "SecretStoreChild.Available", testing::kInKeyring), kKey);
}

TEST(SecretStore, WithoutASessionBus) {
  testing::expect_child_passed(
      testing::run_child("unavailable", "SecretStoreChild.Unavailable", testing::kWithoutBus), kKey);
}

}  // namespace
}  // namespace app
