/*
 * Turns JSON text into a tree of Value nodes while nlohmann's parser reports what it meets.
 * Scalars go through put and containers through open and close, and both hand their node to place,
 * which attaches it to the innermost open container. The stack holds the path of open containers,
 * so its size is also the nesting depth. A handler that returns false stops the parse, and the
 * text left in `error` becomes the result of parse_strict.
 */
#include "recognize/strict_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace recognize::strict {
namespace {

// Builds the tree from nlohmann's parse events. A container is appended to
// its parent when it opens and stays its parent's last element until it
// closes, so the pointers on the stack stay valid.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  Value root;
  std::string error;

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) {
    Value v;
    // The kind follows the value, not the event, so "-0" is filed as Unsigned 0.
    if (n >= 0) {
      v.kind = Value::Kind::Unsigned;
      v.unsigned_number = static_cast<uint64_t>(n);
    } else {
      v.kind = Value::Kind::Signed;
      v.signed_number = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_number = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t f, const string_t& written) {
    Value v;
    v.kind = Value::Kind::Float;
    v.float_number = f;
    // The source text is kept because formatting the double would lose its form: 1.0 would be
    // shown as 1. Integers too large for 64 bits also arrive here.
    v.text = written;
    return put(std::move(v));
  }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    // The parser passes its own buffer by mutable reference, so the text can be taken without a
    // copy.
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(string_t& k) {
    // The member is added with a null value that place overwrites when the value arrives. No
    // search for an equal key is made, which is how duplicates survive.
    stack_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann prefixes its texts with "[json.exception.<kind>.<id>] ".
    std::string_view what = e.what();
    // Only the text after the prefix is kept, so the library's exception numbering does not reach
    // the error message.
    if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    return fail(std::string(what));
  }

 private:
  std::vector<Value*> stack_;
  bool has_root_ = false;

  bool fail(std::string text) {
    // The first failure wins; a later one cannot replace its text.
    if (error.empty()) error = std::move(text);
    return false;
  }

  // Stores a finished scalar or a newly opened container and returns its address inside the tree.
  // An empty stack means the value is the root. In an object the value belongs to the last member,
  // whose key has just been added.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      has_root_ = true;
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.push_back(std::move(v));
      return &parent.items.back();
    }
    parent.members.back().second = std::move(v);
    return &parent.members.back().second;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value::Kind kind) {
    // Checked before the container is added: with 64 already open, the next one fails. Scalars do
    // not count towards the depth.
    if (stack_.size() >= kMaxDepth) return fail(fmt::format("recursion limit exceeded (more than {} levels of nesting)", kMaxDepth));
    Value v;
    v.kind = kind;
    // The pushed address is that of the node in the tree, not of the local `v`, which is gone
    // after this call.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

}  // namespace

base::Result<Value, std::string> parse_strict(std::string_view bytes) {
  // nlohmann skips a leading byte-order mark; a body may start only with
  // white space or the value itself.
  if (bytes.starts_with("\xEF\xBB\xBF")) return base::fail(std::string("expected value at line 1 column 1"));
  TreeBuilder builder;
  // Strict mode makes anything but white space after the value an error.
  const bool ok = nlohmann::json::sax_parse(bytes, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return base::fail(builder.error.empty() ? std::string("invalid JSON") : std::move(builder.error));
  // A member of a local is not moved implicitly on return, so without std::move the whole tree
  // would be copied.
  return std::move(builder.root);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_number);
    case Value::Kind::Signed: return fmt::format("integer `{}`", v.signed_number);
    case Value::Kind::Float: return fmt::format("floating point `{}`", v.text);
    case Value::Kind::String: return "string " + base::debug_quoted(v.text);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  // Reached only if `kind` holds a number outside the enumeration.
  return "value";
}

}  // namespace recognize::strict
