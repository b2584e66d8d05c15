// Writing JSON text directly: string escaping shared by the request bodies
// and the game's answer, which are written field by field in their fixed
// key order rather than built as documents first. Internal to the module.
#pragma once

#include <string>
#include <string_view>

namespace recognize::json_text {

// Appends `text` as a JSON string: quote, backslash and control characters
// escaped (\b \f \n \r \t, others as \u00XX), everything else as it is.
// Text that is not UTF-8 is decoded lossily first so the output stays JSON.
void append_string(std::string& out, std::string_view text);

}  // namespace recognize::json_text
