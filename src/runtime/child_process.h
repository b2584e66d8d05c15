// ChildProcess: a program started with its standard input and output piped
// to us, its standard error discarded and its signals as a fresh program
// has them. The handle owns the process: when it is dropped a process still
// running is killed (SIGKILL) and, running or not, the process is reaped, so
// no zombie outlives the handle.
//
// Thread contract: a ChildProcess is used by one task at a time; the pipes
// returned beside it are independent objects (one writer task, one reader
// task may use them at once).
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "base/result.h"

namespace runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  int pid() const;

 private:
  struct Impl;
  friend struct Child;
  friend base::Result<struct Child, std::error_code> start_child(const Executor&, const std::string&,
                                                                 const std::vector<std::string>&);
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Child {
  ChildProcess process;
  asio::writable_pipe in;   // the child's standard input
  asio::readable_pipe out;  // the child's standard output
};

// Starts `path` (used as given: a bare name is looked up in the current
// folder, not in PATH) with `args`, in our environment and working folder;
// the pipes belong to `executor`. The child inherits no other descriptor,
// and begins as a freshly started program does: no signal blocked, every
// signal's disposition the default (whatever this thread blocks and this
// program ignores, SIGPIPE included).
// The error is the operating system's (a missing file, no permission).
base::Result<Child, std::error_code> start_child(const Executor& executor, const std::string& path,
                                                 const std::vector<std::string>& args);

}  // namespace runtime
