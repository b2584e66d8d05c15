#include "base/json_read.h"

#include <optional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace base {

namespace {

// Builds the document from nlohmann's parse events, refusing to open a
// container beyond the limit. A container is placed in its parent when it
// opens and stays where it was put until it closes (a parent only grows at
// its end after that, and then only through the child's own slot), so the
// pointers on the stack stay valid.
template <class Json>
class Builder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit Builder(const JsonReadOptions& options) : options_(options) {}

  Json root;
  std::optional<JsonError> error;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail(JsonError::Kind::syntax, "binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Open& parent = open_.back();
    if (options_.repeated_keys && parent.value->contains(k)) options_.repeated_keys->push_back(parent.path + "/" + k);
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann prefixes its texts with "[json.exception.<kind>.<id>] ".
    std::string_view what = e.what();
    if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    return fail(JsonError::Kind::syntax, std::string(what));
  }

 private:
  struct Open {
    Json* value;
    std::string path;  // kept only while repeated keys are wanted
  };

  bool fail(JsonError::Kind kind, std::string text) {
    if (!error) error = JsonError{kind, std::move(text)};
    return false;
  }

  // Puts a value where the parser stands; returns its slot, and its path
  // when `path` is given.
  Json* place(Json&& v, std::string* path) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      if (path) *path = parent.path + "/" + std::to_string(parent.value->size());
      parent.value->push_back(std::move(v));
      return &parent.value->back();
    }
    if (path) *path = parent.path + "/" + key_;
    Json& slot = (*parent.value)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json&& v) {
    place(std::move(v), nullptr);
    return true;
  }
  bool open(Json&& v) {
    if (open_.size() >= options_.max_depth) return fail(JsonError::Kind::too_deep, json_too_deep_text(options_.max_depth));
    std::string path;
    Json* slot = place(std::move(v), options_.repeated_keys ? &path : nullptr);
    open_.push_back({slot, std::move(path)});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  const JsonReadOptions& options_;
  std::vector<Open> open_;
  string_t key_;
};

template <class Json>
Result<Json, JsonError> read(std::string_view text, const JsonReadOptions& options) {
  Builder<Json> builder(options);
  const bool ok = Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (!ok) return fail(builder.error.value_or(JsonError{JsonError::Kind::syntax, "invalid JSON"}));
  return std::move(builder.root);
}

}  // namespace

std::string json_too_deep_text(std::size_t limit) {
  return fmt::format("JSON te diep genest: meer dan {} niveaus", limit);
}

Result<nlohmann::json, JsonError> read_json(std::string_view text, const JsonReadOptions& options) {
  return read<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json, JsonError> read_ordered_json(std::string_view text, const JsonReadOptions& options) {
  return read<nlohmann::ordered_json>(text, options);
}

}  // namespace base
