// ChildProcess on Boost.Process v2. The process handle's destructor already
// kills a running child and reaps it; the pid is kept for the caller.
#include "runtime/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "runtime/runtime.h"

namespace runtime {

namespace bp = boost::process::v2;

namespace {

// When exec fails, the launcher's fork ends with exit(), which runs the
// handlers and destructors of the whole program in a copy of it whose other
// threads are gone: locks they held stay held and the copy can hang for
// good, or write what the program's destructors write. This handler runs
// just before that and ends the fork at once; the launcher has already
// sent the parent its error. The launcher looks the handler up under two
// argument lists, so it takes any.
struct EndForkAtOnce {
  template <class... Args>
  void on_exec_error(Args&&...) const {
    ::_exit(127);
  }
};

// Closes, in the fork, every descriptor from 3 up but those the launcher
// keeps (its pipe for the exec error), once the standard streams are in
// place. The launcher's own closing leaves open whatever lies below its
// pipe, so descriptors opened without close-on-exec (by a library, or by
// another thread between its open and its fcntl) would reach the child.
// Runs between fork and exec: no allocation, system calls only.
struct CloseInheritedDescriptors {
  boost::system::error_code on_exec_setup(bp::posix::default_launcher& launcher, const bp::filesystem::path&,
                                          const char* const*&) const {
    unsigned from = 3;
    for (;;) {
      // The lowest kept descriptor at or above `from`.
      unsigned kept = ~0U;
      for (int fd : launcher.fd_whitelist) {
        if (fd >= 0 && static_cast<unsigned>(fd) >= from && static_cast<unsigned>(fd) < kept) kept = fd;
      }
      if (kept == ~0U) break;
      if (kept > from && ::close_range(from, kept - 1, 0) != 0) return {errno, boost::system::system_category()};
      from = kept + 1;
    }
    if (::close_range(from, ~0U, 0) != 0) return {errno, boost::system::system_category()};
    return {};
  }
};

// Gives the fork the signal state of a freshly started program: no signal
// blocked and every disposition the default. A fork copies the starting
// thread's mask, and an exec keeps both the mask and every signal set to be
// ignored: a program that blocks SIGTERM for its own sigwait, or ignores
// SIGPIPE to see broken pipes as errors, would otherwise hand an engine a
// SIGTERM that never arrives and writes that fail instead of ending it.
// Handled signals go back to the default by the exec itself; setting every
// one here is simpler and changes nothing for them. Runs between fork and
// exec: system calls only (sigaction refuses SIGKILL, SIGSTOP and the C
// library's own signals, which is as it should be).
struct StartWithCleanSignals {
  boost::system::error_code on_exec_setup(bp::posix::default_launcher&, const bp::filesystem::path&,
                                          const char* const*&) const {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return {errno, boost::system::system_category()};
    return {};
  }
};

}  // namespace

// Each child has an I/O context of its own for its process handle. The
// launcher tells the handle's context about the fork, and in the fork that
// context re-registers its descriptors, taking its locks: with one context
// shared by all children, a fork made while another thread was registering
// or dropping a handle could find a lock held for good (the start hung) or
// a descriptor half gone (the fork ended by an exception). A context of its
// own is touched by no other thread. Nothing here waits on a handle
// asynchronously, so the context never runs; it goes after its handle
// (members go in reverse order).
struct ChildProcess::Impl {
  std::unique_ptr<asio::io_context> context;
  bp::basic_process<asio::io_context::executor_type> process;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return impl_ ? impl_->process.id() : -1; }

base::Result<Child, std::error_code> start_child(const Executor& executor, const std::string& path,
                                                 const std::vector<std::string>& args) {
  asio::writable_pipe in(executor);
  asio::readable_pipe out(executor);
  boost::system::error_code ec;
  // The executable as Process v2's own path type and the arguments as a
  // vector: a braced list makes the constructor call ambiguous.
  auto context = std::make_unique<asio::io_context>(1);
  bp::default_process_launcher launcher;
  auto proc = launcher(context->get_executor(), ec, bp::filesystem::path(path), args,
                       bp::process_stdio{in, out, nullptr}, CloseInheritedDescriptors{}, StartWithCleanSignals{},
                       EndForkAtOnce{});
  if (ec) {
    // A fork whose exec failed has ended (or is ending) at once: reap it.
    if (launcher.pid > 0) {
      while (::waitpid(launcher.pid, nullptr, 0) == -1 && errno == EINTR) {
      }
    }
    return base::fail(to_std_error(ec));
  }
  auto impl = std::make_unique<ChildProcess::Impl>(ChildProcess::Impl{std::move(context), std::move(proc)});
  return Child{ChildProcess(std::move(impl)), std::move(in), std::move(out)};
}

}  // namespace runtime
