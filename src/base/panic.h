// The panic convention: a broken internal invariant of our own code throws
// Panic. It ends only the task or thread that hit it (task runners and
// threads catch it at their top); it is never turned into an error message
// for the user. Errors that input or the system can cause are result values.
#pragma once

#include <stdexcept>
#include <string>

namespace base {

struct Panic : std::logic_error {
  using std::logic_error::logic_error;
};

[[noreturn]] void panic(const std::string& message);

}  // namespace base

// ASSERT(cond): a checked invariant of our own code, kept in release builds.
#define MAROLIN_ASSERT(cond)                                                   \
  do {                                                                         \
    if (!(cond)) [[unlikely]]                                                  \
      ::base::panic(std::string("assertion failed: ") + #cond);                \
  } while (0)
