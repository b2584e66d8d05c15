// The store engine's failures inside a store::Error: which engine error
// types convert, and the engine's error of a failure for the code (and the
// tests) that look at its kind.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "store/error.h"
#include "zelk/error.h"

namespace store {

struct EngineError {
  zelk::Error error;
};

template <>
struct IsEngineError<zelk::Error> : std::true_type {};
template <>
struct IsEngineError<zelk::StorageError> : std::true_type {};
template <>
struct IsEngineError<zelk::TableError> : std::true_type {};
template <>
struct IsEngineError<zelk::TransactionError> : std::true_type {};
template <>
struct IsEngineError<zelk::DatabaseError> : std::true_type {};

template <class E>
  requires IsEngineError<E>::value
Error::Error(E e) : Error(std::make_shared<const EngineError>(EngineError{zelk::Error(std::move(e))})) {}

// The engine's error of a failure, none when it is not the engine's.
inline const zelk::Error* engine_failure(const Error& error) {
  const EngineError* engine = engine_error(error);
  return engine ? &engine->error : nullptr;
}

}  // namespace store
