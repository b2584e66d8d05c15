// The fake UCI engine (fake_uci.cpp) behind a script. Engines start without
// arguments, so the executable a test hands out is a small shell script in a
// folder of its own that execs the fake with its script. The fake logs every
// byte it reads and writes its process id; process_state tells whether
// that process still runs, is a zombie, or is gone.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace test_support {

class FakeEngine {
 public:
  explicit FakeEngine(const std::string& script, const std::string& name = "engine") : path_(dir_ / name) {
    set_script(script);
    write_file(path_, "#!/bin/sh\nexec '" FAKE_UCI_PATH "' '" + (dir_ / "script").string() + "'\n");
    ::chmod(path_.c_str(), 0755);
  }
  // The script of the processes started from now on.
  void set_script(const std::string& script) {
    write_file(dir_ / "script", "log " + (dir_ / "log").string() + "\npidfile " + (dir_ / "pid").string() + "\n" +
                                    script + "\n");
  }
  std::string path() const { return path_.string(); }
  // Every byte the engine has read so far.
  std::string log() const { return read_file(dir_ / "log"); }
  int pid() const { return std::stoi(read_file(dir_ / "pid")); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

// State letter of a process from /proc ('Z' for a zombie), or 0 when the
// process no longer exists.
inline char process_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close + 2 < line.size() ? line[close + 2] : 0;
}

}  // namespace test_support
