// A catalogue entry's text and JSON forms. Reading is pure: the same TOML
// text always gives the same Structuur or the same error text, and nothing
// but the text is touched. The JSON form carries every field, defaults
// written out, with object keys in ascending order at every level.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "tutor/records.h"

namespace tutor {

// Reads one entry from TOML 1.0 text. A failure is one text: where the fault
// has a place it begins "TOML parse error at line L, column C" followed by
// the line and a marker under the fault, then the message ("missing field
// `naam`", "invalid type: string \"ja\", expected a boolean", ...).
base::Result<Structuur, std::string> parse_structuur(std::string_view toml_text);

// The entry as one JSON object with all 19 keys.
nlohmann::json structuur_json(const Structuur& s);

}  // namespace tutor
