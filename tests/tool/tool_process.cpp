/*
 * Forks and execs the tool with its two outputs on descriptors the parent reads, and gathers what
 * arrives in result_. Both waits and finish read through pump, which drains both outputs whichever
 * one is awaited, so the child cannot stall on one full pipe while the test waits for the other. A
 * signal has to be sent before finish, since finish reaps the child and resets pid_.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace tool_test {

namespace {

// The user id of "nobody" on Debian.
constexpr uid_t kNobody = 65534;

// The test's environment with TMPDIR set to `tmpdir` (as it is when empty).
std::vector<std::string> environment(const std::string& tmpdir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited TMPDIR is left out when a new one is given, so the child never sees two entries
    // for it.
    if (tmpdir.empty() || !std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
  }
  if (!tmpdir.empty()) env.push_back("TMPDIR=" + tmpdir);
  return env;
}

}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& args, bool terminal, const std::string& cwd,
                         const Runner& runner) {
  // Everything the child needs is made before the fork: the child only
  // calls what is safe between fork and exec.
  std::string program = MAROLIN_TOOL;
  std::vector<std::string> arg_copy = args;
  // These pointers reach into program and arg_copy, so neither may change before execve.
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = environment(runner.tmpdir);
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const bool drop = runner.unprivileged && ::geteuid() == 0;

  int out[2];
  // Close-on-exec keeps other programs the test starts from holding a write end open, which would
  // hide the end of output. The copies dup2 makes lack the flag and survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int err_read = -1, err_write = -1;
  if (terminal) {
    if (::openpty(&err_read, &err_write, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(err_read, F_SETFD, FD_CLOEXEC);
    ::fcntl(err_write, F_SETFD, FD_CLOEXEC);
  } else {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    err_read = err[0];
    err_write = err[1];
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::setsid();  // its own session: a signal meant for the test never reaches it
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out[1], 1);
    ::dup2(err_write, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Groups and group id go first, because after setuid the process may no longer change them.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(125);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err_write);
  out_fd_ = out[0];
  err_fd_ = err_read;
}

ToolProcess::~ToolProcess() {
  // Still positive when finish was not called or threw.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool ToolProcess::pump(std::chrono::milliseconds wait) {
  // poll skips negative descriptors, so an output that has ended needs no special case.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open = (out_fd_ >= 0) + (err_fd_ >= 0);
  if (open == 0) return false;
  int ready = ::poll(fds, 2, int(wait.count()));
  if (ready < 0 && errno != EINTR) throw std::runtime_error("poll");
  std::string* into[2] = {&result_.out, &result_.err};
  int* fd[2] = {&out_fd_, &err_fd_};
  for (int i = 0; i < 2; ++i) {
    // A hang-up also sets revents, and the read below then finds the end.
    if (*fd[i] < 0 || fds[i].revents == 0) continue;
    char buf[65536];
    ssize_t n = ::read(*fd[i], buf, sizeof buf);
    if (n > 0) {
      into[i]->append(buf, size_t(n));
    } else if (n == 0 || errno != EINTR) {
      // End of a pipe, or EIO from a terminal whose other side is closed.
      ::close(*fd[i]);
      *fd[i] = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool ToolProcess::wait_for_err(const std::function<bool(const std::string&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done(result_.err)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The last read may have brought the awaited text, so it is tested once more.
    if (!pump(std::chrono::milliseconds(200))) return done(result_.err);
  }
  return true;
}

bool ToolProcess::wait_for_out(const std::function<bool(const std::string&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done(result_.out)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!pump(std::chrono::milliseconds(200))) return done(result_.out);
  }
  return true;
}

void ToolProcess::signal(int sig) { ::kill(pid_, sig); }

Finished ToolProcess::finish() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // Closed outputs, not the exit, end this loop; a descendant still holding one keeps it going
  // until the deadline.
  while (pump(std::chrono::milliseconds(200))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("marolin-tool did not end");
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by SIGKILL (9) gives 137.
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result_;
}

Finished run_tool(const std::vector<std::string>& args, bool terminal, const std::string& cwd, const Runner& runner) {
  ToolProcess process(args, terminal, cwd, runner);
  return process.finish();
}

}  // namespace tool_test
