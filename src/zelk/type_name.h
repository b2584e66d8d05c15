// The stored name of a key or value type, recorded in every table's
// definition record and compared when the table is opened again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk {

class StorageError;

// How a type name was defined. Only Internal is ever written; the other two
// are accepted when read so older or foreign files still open.
enum class TypeClassification : uint8_t {
  Internal = 1,
  UserDefined = 2,
  Internal2 = 3,
};

// A type's stored identity: one classification byte followed by the UTF-8
// name, with no length prefix (the enclosing record carries the length).
struct TypeName {
  TypeClassification classification = TypeClassification::Internal;
  std::string name;

  static TypeName internal(std::string_view name);

  // Decodes a stored type name; an empty input, an unknown classification
  // byte or a name that is not UTF-8 is Corrupted.
  static base::Result<TypeName, StorageError> from_bytes(std::string_view bytes);

  // The stored form.
  std::string to_bytes() const;

  // Diagnostic form: TypeName { classification: Internal, name: "u64" }.
  std::string debug_string() const;

  friend bool operator==(const TypeName&, const TypeName&) = default;
};

std::string_view classification_name(TypeClassification c);

}  // namespace zelk
