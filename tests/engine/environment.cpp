// Like the program, the engine tests ignore SIGPIPE: a write to an engine
// that has ended must be an error value, not the end of the test process.
#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace {

class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { runtime::ignore_sigpipe(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

}  // namespace
