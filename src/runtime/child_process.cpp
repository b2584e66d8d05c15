// ChildProcess on Boost.Process v2. The process handle's destructor already
// kills a running child and reaps it; the pid is kept for the caller.
#include "runtime/child_process.h"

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

// Process handles live on a context of their own that never runs: the
// launcher tells the handle's context about the fork, and a context with
// descriptors registered would re-register all of them in the child
// between fork and exec, while other threads may be changing them. Nothing
// here waits on a handle asynchronously, so the context need not run. It
// is never destroyed: handles may be dropped during static destruction.
asio::io_context::executor_type launcher_executor() {
  static asio::io_context* const context = new asio::io_context(1);
  return context->get_executor();
}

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

}  // namespace

struct ChildProcess::Impl {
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
  bp::default_process_launcher launcher;
  auto proc = launcher(launcher_executor(), ec, bp::filesystem::path(path), args, bp::process_stdio{in, out, nullptr},
                       EndForkAtOnce{});
  if (ec) {
    // A fork whose exec failed has ended (or is ending) at once: reap it.
    if (launcher.pid > 0) {
      while (::waitpid(launcher.pid, nullptr, 0) == -1 && errno == EINTR) {
      }
    }
    return base::fail(to_std_error(ec));
  }
  auto impl = std::make_unique<ChildProcess::Impl>(ChildProcess::Impl{std::move(proc)});
  return Child{ChildProcess(std::move(impl)), std::move(in), std::move(out)};
}

}  // namespace runtime
