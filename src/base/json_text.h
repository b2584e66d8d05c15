// Writing JSON text directly: string escaping for answers and request bodies
// that are written field by field in their fixed key order (or on a hot
// path) rather than built as documents first.
#pragma once

#include <string>
#include <string_view>

namespace base::json_text {

// Appends `text` as a JSON string: quote, backslash and control characters
// escaped (\b \f \n \r \t, others as \u00XX), everything else as it is.
// Text that is not UTF-8 is decoded lossily first so the output stays JSON.
void append_string(std::string& out, std::string_view text);

}  // namespace base::json_text
