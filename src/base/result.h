// The `base` module is the floor every other module stands on: result values,
// the panic convention, numbers and JSON as text, UTF-8 helpers, crash-safe
// small files and the data-parallel runner. It knows no chess, no game
// database, no network and no window; its own headers are its only public
// surface, and this one is where a reader starts.
//
// Result values: every fallible call returns std::expected<T, E>, with one
// error enumeration (or error record) per library-like module.
#pragma once

#include <expected>
#include <utility>

namespace base {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace base

// TRY(expr): evaluates an expected-valued expression; on error returns the
// error from the enclosing function, otherwise yields the value. The error
// converts through the enclosing function's error type's constructor.
#define TRY(...)                                                   \
  ({                                                               \
    auto&& marolin_try_r_ = (__VA_ARGS__);                         \
    if (!marolin_try_r_) [[unlikely]]                              \
      return std::unexpected(std::move(marolin_try_r_).error());   \
    std::move(*marolin_try_r_);                                    \
  })

// TRY_VOID(expr): the same for expected<void, E>.
#define TRY_VOID(...)                                              \
  do {                                                             \
    auto&& marolin_try_r_ = (__VA_ARGS__);                         \
    if (!marolin_try_r_) [[unlikely]]                              \
      return std::unexpected(std::move(marolin_try_r_).error());   \
  } while (0)
