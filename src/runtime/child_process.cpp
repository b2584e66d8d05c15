// ChildProcess on Boost.Process v2. The process handle's destructor already
// kills a running child and reaps it; the pid is kept for the caller.
#include "runtime/child_process.h"

#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "runtime/runtime.h"

namespace runtime {

namespace bp = boost::process::v2;

struct ChildProcess::Impl {
  bp::process process;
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
  bp::process proc = bp::default_process_launcher()(executor, ec, bp::filesystem::path(path), args,
                                                   bp::process_stdio{in, out, nullptr});
  if (ec) return base::fail(to_std_error(ec));
  auto impl = std::make_unique<ChildProcess::Impl>(ChildProcess::Impl{std::move(proc)});
  return Child{ChildProcess(std::move(impl)), std::move(in), std::move(out)};
}

}  // namespace runtime
