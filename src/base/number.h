// Numbers as text: the one reader of whole decimal numbers every module
// uses (query values, CSV fields, FEN counters, engine output, route
// segments), and the way error texts name a floating-point value.
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace base {

enum class NumberError {
  empty,          // no text at all
  invalid_digit,  // a sign alone, or a character that is no decimal digit
  out_of_range,   // more than the type holds
};

// A whole decimal number of type T: an optional "+" (or "-" for a signed T)
// followed by decimal digits only (leading zeros allowed), within T's range.
// The text is read left to right and the first fault decides the error, so
// "99999999999x" is out of range for 32 bits and "12x99999999999" holds an
// invalid digit.
template <std::integral T>
  requires(!std::same_as<T, bool>)
constexpr Result<T, NumberError> parse_decimal(std::string_view text) {
  if (text.empty()) return fail(NumberError::empty);
  bool negative = false;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (std::is_signed_v<T> && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return fail(NumberError::invalid_digit);
  using U = std::make_unsigned_t<T>;
  // The magnitude's limit: one more on the negative side (two's complement).
  const U limit = static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1 : 0));
  U value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(NumberError::invalid_digit);
    const U digit = static_cast<U>(c - '0');
    if (value > (limit - digit) / 10) return fail(NumberError::out_of_range);
    value = static_cast<U>(value * 10 + digit);
  }
  return negative ? static_cast<T>(static_cast<U>(U{0} - value)) : static_cast<T>(value);
}

// The same without the reason: the number, or nothing.
template <std::integral T>
  requires(!std::same_as<T, bool>)
constexpr std::optional<T> decimal(std::string_view text) {
  auto value = parse_decimal<T>(text);
  return value ? std::optional<T>(*value) : std::nullopt;
}

// How an error text names a floating-point value it found: "floating point
// `1.5`", with ".0" added to a whole number ("`2.0`") and `NaN`, `inf` and
// `-inf` for the values that are no numbers.
std::string describe_float(double d);

}  // namespace base
