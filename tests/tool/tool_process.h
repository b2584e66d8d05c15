// Runs the built marolin-tool as a child process for the tool's tests: its
// standard output through a pipe, its standard error through a pipe or, to
// see what a user at a terminal sees, a pseudo-terminal. Output is read as
// it comes, so a test can wait for a line before it acts (sends a signal,
// writes more input).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tool_test {

// What a run has that the test's own process has not.
struct Runner {
  // Runs as the unprivileged user "nobody" when the test runs as root, so
  // that a file's permissions hold for it (root's open ignores them).
  bool unprivileged = false;
  // TMPDIR for the run; empty: the test's own environment.
  std::string tmpdir;
};

struct Finished {
  int status = -1;  // exit code, or 128 + the signal that ended it
  std::string out;
  std::string err;  // on a terminal with its "\r\n" line ends
};

class ToolProcess {
 public:
  // Starts marolin-tool with `args` in the folder `cwd` (empty: this one).
  ToolProcess(const std::vector<std::string>& args, bool terminal, const std::string& cwd = {},
              const Runner& runner = {});
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Reads until `done` holds for standard error read so far (true), or the
  // output ends or a minute passes (false).
  bool wait_for_err(const std::function<bool(const std::string&)>& done);
  // The same for standard output.
  bool wait_for_out(const std::function<bool(const std::string&)>& done);
  void signal(int sig);
  // Reads to the end and waits for the exit.
  Finished finish();

 private:
  // Reads what is there, waiting up to `wait`; false once both outputs ended.
  bool pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  Finished result_;
};

// Runs marolin-tool to its end.
Finished run_tool(const std::vector<std::string>& args, bool terminal = false, const std::string& cwd = {},
                  const Runner& runner = {});

using test_support::TempDir;

}  // namespace tool_test
