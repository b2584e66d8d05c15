// Reading JSON that comes from outside the process (request bodies, the
// window's bridge messages, answers of web servers, files in the data
// folder) into nlohmann documents, with a nesting limit.
//
// nlohmann's parser itself keeps its own stack, but writing, copying and
// comparing a document recurse once per level: "[" a hundred thousand times
// would overflow the stack of whoever dumps it next. Every outside text is
// read here, so nothing deeper than kJsonMaxDepth ever becomes a document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base {

// Containers may nest this deep; one level more fails the read. Far above
// anything the page, the engines file or a web service sends.
inline constexpr std::size_t kJsonMaxDepth = 256;

struct JsonError {
  enum class Kind {
    syntax,    // not one well-formed JSON value
    too_deep,  // nested deeper than the limit
  };
  Kind kind;
  std::string text;  // nlohmann's description of a syntax error; the limit for too_deep
};

struct JsonReadOptions {
  std::size_t max_depth = kJsonMaxDepth;
  // When set, every key that appears a second time in one object is added
  // by its path ("/0/name": array indexes and keys from the root, each
  // after a "/"); the document keeps the last value, as nlohmann does.
  std::vector<std::string>* repeated_keys = nullptr;
};

// Exactly one JSON value, white space around it allowed (and a leading
// UTF-8 byte-order mark, as nlohmann allows).
Result<nlohmann::json, JsonError> read_json(std::string_view text, const JsonReadOptions& options = {});
// The same, keeping object members in document order.
Result<nlohmann::ordered_json, JsonError> read_ordered_json(std::string_view text,
                                                            const JsonReadOptions& options = {});

// "JSON te diep genest: meer dan {limit} niveaus", the text of a too_deep error.
std::string json_too_deep_text(std::size_t limit);

}  // namespace base
