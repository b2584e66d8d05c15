// Like the program, the server tests ignore SIGPIPE: a fake server writing
// to a connection that the client under test has dropped must not end the
// test process.
#include <csignal>

#include <gtest/gtest.h>

namespace {

class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

}  // namespace
