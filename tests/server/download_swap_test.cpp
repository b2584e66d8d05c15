// The swap of a downloaded database into place: the archive name (a taken
// one is never replaced), open handles of the old file, a process killed
// before every step (the main path always holds the old or the new
// database, whole, and the old one is never lost), and the order of the
// syncs, renames and links as strace sees them.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fake_web.h"
#include "server/download.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using net::testing::read_file;
using test_support::TempDir;
using net::testing::write_file;

// Fixed time handed to every swap, so the archive name is known beforehand: chess.zelk becomes
// chess-1700000000.zelk.
constexpr std::int64_t kSeconds = 1'700'000'000;

// Every file in the archive folder with its content.
std::map<std::string, std::string> archive_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // directory_iterator throws on a missing folder, so no archive folder reads as an empty map. A
  // test that must tell a missing folder from an empty one has to look at the path itself.
  if (!fs::exists(dir / "archive")) return out;
  for (const auto& e : fs::directory_iterator(dir / "archive")) out[e.path().filename()] = read_file(e.path());
  return out;
}

TEST(SwapInDownload, ArchivesTheOldFileAndPutsTheNewOneInPlace) {
  TempDir dir;
  write_file(dir / "chess.zelk", "old");
  write_file(dir / "chess.incoming", "new");
  // Opened before the swap, so the descriptor stays tied to the old file whatever its name
  // becomes.
  int old_handle = ::open((dir / "chess.zelk").c_str(), O_RDONLY);
  ASSERT_GE(old_handle, 0);

  std::vector<SwapStep> steps;
  auto archived = swap_in_download(dir / "chess.incoming", dir / "chess.zelk",
                                   {kSeconds, [&](SwapStep s) { steps.push_back(s); }});
  ASSERT_TRUE(archived) << archived.error();
  ASSERT_TRUE(archived->has_value());
  EXPECT_EQ(**archived, dir / "archive" / "chess-1700000000.zelk");
  EXPECT_EQ(read_file(**archived), "old");
  EXPECT_EQ(read_file(dir / "chess.zelk"), "new");
  EXPECT_FALSE(fs::exists(dir / "chess.incoming"));
  // The whole sequence is compared, so a step added, dropped or moved fails here. The old file
  // gets its second name, and that name is synced, before Rename takes the main name from it.
  EXPECT_EQ(steps, (std::vector<SwapStep>{SwapStep::SyncIncoming, SwapStep::MakeArchiveFolder, SwapStep::LinkArchive,
                                          SwapStep::SyncArchiveFolder, SwapStep::Rename, SwapStep::SyncFolder}));

  // Eight zeroed bytes take the three of "old" and leave a terminator behind them, which the
  // std::string below needs to find its end.
  char buf[8] = {};
  EXPECT_EQ(::pread(old_handle, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf), "old") << "a holder of the old file keeps reading it";
  ::close(old_handle);
}

TEST(SwapInDownload, WithoutATargetNothingIsArchived) {
  TempDir dir;
  write_file(dir / "chess-puzzles.incoming", "new");
  auto archived = swap_in_download(dir / "chess-puzzles.incoming", dir / "chess-puzzles.zelk", {kSeconds, {}});
  ASSERT_TRUE(archived) << archived.error();
  // Two layers: the outer result says that the swap worked, the empty optional inside says that
  // there was no old file to archive.
  EXPECT_FALSE(archived->has_value());
  EXPECT_EQ(read_file(dir / "chess-puzzles.zelk"), "new");
  EXPECT_FALSE(fs::exists(dir / "archive"));
}

TEST(SwapInDownload, ATakenArchiveNameIsNeverReplaced) {
  TempDir dir;
  fs::create_directories(dir / "archive");
  // Both the plain name and the first numbered one are taken, so the swap has to pass over two
  // names before it ends at -2.
  write_file(dir / "archive" / "chess-1700000000.zelk", "first archive");
  write_file(dir / "archive" / "chess-1700000000-1.zelk", "second archive");
  write_file(dir / "chess.zelk", "old");
  write_file(dir / "chess.incoming", "new");
  auto archived = swap_in_download(dir / "chess.incoming", dir / "chess.zelk", {kSeconds, {}});
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(**archived, dir / "archive" / "chess-1700000000-2.zelk");
  EXPECT_EQ(archive_of(dir.path()), (std::map<std::string, std::string>{{"chess-1700000000.zelk", "first archive"},
                                                                          {"chess-1700000000-1.zelk", "second archive"},
                                                                          {"chess-1700000000-2.zelk", "old"}}));
  EXPECT_EQ(read_file(dir / "chess.zelk"), "new");
}

TEST(SwapInDownload, AMissingIncomingFileChangesNothing) {
  TempDir dir;
  write_file(dir / "chess.zelk", "old");
  auto r = swap_in_download(dir / "chess.incoming", dir / "chess.zelk", {kSeconds, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(dir / "chess.zelk"), "old");
  EXPECT_TRUE(archive_of(dir.path()).empty());
}

TEST(SwapInDownload, AKillBeforeAnyStepLeavesTheOldOrTheNewDatabaseWhole) {
  // Different lengths and seeds, so a truncated or mixed file equals neither database.
  const std::string old_db = net::testing::pattern_bytes(200'000, 1), new_db = net::testing::pattern_bytes(300'000, 2);
  for (bool had_target : {true, false}) {
    // Steps are compared by their numeric value, so SyncFolder must stay the last one. The extra
    // round past it matches no step and lets the swap run to its end.
    for (int kill_at = 0; kill_at <= static_cast<int>(SwapStep::SyncFolder) + 1; ++kill_at) {
      SCOPED_TRACE(::testing::Message() << "target " << had_target << ", killed before step " << kill_at);
      TempDir dir;
      const fs::path target = dir / "chess.zelk", incoming = dir / "chess.incoming";
      if (had_target) write_file(target, old_db);
      write_file(incoming, new_db);

      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        SwapOptions options{kSeconds, [kill_at](SwapStep s) {
                              // SIGKILL cannot be caught, so no destructor or error path of the
                              // swap gets to tidy up. Data already written survives in the kernel,
                              // so this covers a dying process, not a power cut; the trace test
                              // below checks the syncs.
                              if (static_cast<int>(s) == kill_at) ::raise(SIGKILL);
                            }};
        // The child leaves through _exit, which skips destructors and exit handlers: its copy of
        // dir is not torn down while the parent still has to inspect the folder.
        auto r = swap_in_download(incoming, target, options);
        ::_exit(r ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // False when the signal ended the child. A step that is not reached in this round leaves the
      // child to finish normally, which is accepted as long as the new database is in place.
      bool finished = WIFEXITED(status);
      if (finished) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }

      std::string now = fs::exists(target) ? read_file(target) : std::string("<none>");
      auto archive = archive_of(dir.path());
      if (now == new_db) {
        if (had_target) {
          ASSERT_EQ(archive.size(), 1u);
          // Compared inside EXPECT_TRUE so that a failure does not print hundreds of thousands of
          // bytes.
          EXPECT_TRUE(archive.begin()->second == old_db) << "the old database lives on in the archive";
        }
      } else {
        EXPECT_TRUE(had_target ? now == old_db : now == "<none>") << "the main path holds a whole database";
        EXPECT_FALSE(finished);
        EXPECT_TRUE(read_file(incoming) == new_db) << "the download is still there to try again";
      }
      if (finished) {
        EXPECT_TRUE(now == new_db);
      }
    }
  }
}

// Runs only inside the strace test below: one swap into a folder whose
// archive folder exists, between two markers that show up in the trace.
TEST(SwapTraceChild, OneSwap) {
  const char* where = std::getenv("MAROLIN_SWAP_TRACE_DIR");
  if (!where) GTEST_SKIP() << "runs only under SwapInDownload.SyncsComeBeforeTheNamesChange";
  // fsync(-1) fails with EBADF and touches no file, yet strace logs it. The closing marker comes
  // before the assertion, so a failed swap is still bracketed.
  fs::path dir = where;
  (void)::fsync(-1);
  auto r = swap_in_download(dir / "chess.incoming", dir / "chess.zelk", {kSeconds, {}});
  (void)::fsync(-1);
  ASSERT_TRUE(r) << r.error();
}

TEST(SwapInDownload, SyncsComeBeforeTheNamesChange) {
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is needed (scripts/install-deps.sh installs it)";
  TempDir dir;
  fs::create_directories(dir / "archive");
  write_file(dir / "chess.zelk", "old");
  write_file(dir / "chess.incoming", "new");
  fs::path trace = dir / "trace.txt";
  // Leak checking cannot work in a traced process (it needs ptrace itself):
  // the child keeps every other sanitizer option this process has.
  std::string asan = "detect_leaks=0";
  // The later option wins in ASAN_OPTIONS, so detect_leaks=0 goes last: "abort_on_error=1" becomes
  // "abort_on_error=1:detect_leaks=0".
  if (const char* have = std::getenv("ASAN_OPTIONS"); have && *have) asan = std::string(have) + ":" + asan;
  std::string quoted = "'";
  // Inside single quotes the shell takes everything literally but the quote itself, which is
  // written as close, escaped quote, reopen: a'b turns into 'a'\''b'.
  for (char ch : asan) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  quoted += "'";
  // The pid is filled in here, so the path names this very test binary; /proc/self/exe would name
  // whichever process resolves it. With -f, calls made on other threads are traced as well.
  std::string command = "ASAN_OPTIONS=" + quoted + " MAROLIN_SWAP_TRACE_DIR=" + dir.path().string() +
                        " /usr/bin/strace -f -e trace=fsync,fdatasync,link,linkat,rename,renameat,renameat2 -o " +
                        trace.string() + " /proc/" + std::to_string(::getpid()) +
                        "/exe --gtest_filter=SwapTraceChild.OneSwap > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "the traced swap failed or strace cannot trace here";

  std::ifstream in(trace);
  std::vector<std::string> calls;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("fsync(-1)") != std::string::npos) {
      // The first marker switches recording on and the second off, so syncs from the test
      // framework's start and end stay out of the list.
      inside = !inside;
      continue;
    }
    if (!inside) continue;
    for (const char* name : {"fdatasync", "fsync", "linkat", "link", "renameat2", "renameat", "rename"}) {
      if (line.find(std::string(name) + "(") != std::string::npos) {
        std::string n = name;
        // The library may pick any variant of a call, so linkat counts as link and fdatasync as
        // sync; only the kind and the order matter.
        calls.push_back(n.starts_with("link") ? "link" : n.starts_with("rename") ? "rename" : "sync");
        break;
      }
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"sync", "link", "sync", "rename", "sync"}))
      << "incoming synced, old file linked to its archive name, archive folder synced, renamed, folder synced";
}

}  // namespace
}  // namespace server
