// Tests that need a Secret Service run this test program again, in a
// process of its own, inside a private D-Bus session with an unlocked
// keyring daemon (or with no session bus at all, as a store that cannot be
// reached), so the desktop's real keyring is never touched. The parent
// test starts the child suite (a suite whose name ends in "Child", which
// is not registered as a test by itself) and checks that it passed.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app_fixture.h"

namespace app::testing {

// The setting of the child: prefixes of its command line. The keyring needs
// dbus-run-session and gnome-keyring-daemon (packages dbus, gnome-keyring).
inline constexpr const char* kInKeyring =
    "dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets > /dev/null && "
    "exec \"$0\" \"$@\"'";
inline constexpr const char* kWithoutBus = "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY";

// True in the child that runs the case of that name.
inline bool child_case(const char* name) {
  const char* c = std::getenv("MAROLIN_SECRET_CASE");
  return c && std::string_view(c) == name;
}

struct ChildRun {
  int status = -1;
  std::string output;
};

// Runs the one child test `test` ("Suite.Name") through /bin/sh with
// `prefix` before the program, in a fresh home and runtime folder.
inline ChildRun run_child(const std::string& child_case, const std::string& test, const std::string& prefix) {
  TempDir t;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::filesystem::create_directories(t / "home");
  std::filesystem::create_directories(t / "run");
  ::chmod((t / "run").c_str(), 0700);
  const std::string command = "cd '" + t.path().string() + "' && HOME='" + (t / "home").string() +
                              "' XDG_RUNTIME_DIR='" + (t / "run").string() + "' MAROLIN_SECRET_CASE=" + child_case +
                              " " + prefix + " '" + self.string() + "' --gtest_filter=" + test + " > '" +
                              (t / "out").string() + "' 2>&1";
  ChildRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.output = read_file(t / "out");
  return run;
}

// The child passed its one test, and `secret` appears nowhere in its output.
inline void expect_child_passed(const ChildRun& run, std::string_view secret) {
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(secret), std::string::npos) << "the secret was written out";
}

}  // namespace app::testing
