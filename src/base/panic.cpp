/*
 * Throws the message as a Panic, so control never returns to the caller.
 */
#include "base/panic.h"

namespace base {

void panic(const std::string& message) { throw Panic(message); }

}  // namespace base
