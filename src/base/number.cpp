/*
 * Names a double for error texts, setting NaN and the infinities apart before formatting.
 */
#include "base/number.h"

#include <cmath>

#include <fmt/format.h>

namespace base {

std::string describe_float(double d) {
  if (std::isnan(d)) return "floating point `NaN`";
  if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
  std::string s = fmt::format("{}", d);
  // `1e+30` has no point, yet its exponent already marks a float.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return fmt::format("floating point `{}`", s);
}

}  // namespace base
