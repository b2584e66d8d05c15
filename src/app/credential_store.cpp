// libsecret behind the credential-store functions, and the two commands of
// the recognition key.
#include "app/credential_store.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <libsecret/secret.h>

#include "app/args.h"
#include "app/commands.h"
#include "base/unicode.h"
#include "recognize/client.h"

namespace app {

namespace {

// Entries are matched by their two attributes only, whatever schema name
// wrote them.
const SecretSchema* schema() {
  // Static, because callers get its address and pass it to libsecret. The null name ends the
  // attribute list, and the two names before it must match those passed in the store, clear and
  // lookup calls below.
  static const SecretSchema s = {
      "nl.marolin.brevant.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the error: the text is copied out before the free. A null error or a null
// message gives the fixed fallback text.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "onbekende fout van de sleutelbos";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// Saving, deleting and looking up all go through this one pair. Changing either half would leave a
// key stored earlier unfindable.
SecretEntry gemini_key_entry() { return SecretEntry{std::string(kAppId), "gemini_api_key"}; }

base::Result<void, std::string> store_secret(const SecretEntry& entry, std::string_view secret) {
  // A string_view need not end in a NUL, which the C call requires; this copy supplies it and is
  // wiped once the call returns, on success and failure alike.
  std::string copy(secret);
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Brevant: Gemini API-sleutel",
                                                 copy.c_str(), nullptr, &error, "service", entry.service.c_str(),
                                                 "account", entry.account.c_str(), nullptr);
  ::explicit_bzero(copy.data(), copy.size());
  if (!ok) return base::fail(take_message(error));
  return {};
}

base::Result<void, std::string> delete_secret(const SecretEntry& entry) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", entry.service.c_str(), "account",
                             entry.account.c_str(), nullptr);
  // The call's boolean is also false when nothing matched, so only the error tells a real failure.
  if (error) return base::fail(take_message(error));
  return {};
}

base::Result<std::optional<std::string>, std::string> lookup_secret(const SecretEntry& entry) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", entry.service.c_str(),
                                              "account", entry.account.c_str(), nullptr);
  if (error) return base::fail(take_message(error));
  // Null without an error means no such entry: a success holding an empty optional, which
  // stored_key tells apart from a failed lookup.
  if (!secret) return std::optional<std::string>();
  std::optional<std::string> out(secret);
  secret_password_free(secret);
  return out;
}

// The error_code overload does not throw; a folder that cannot be examined counts as no key.
bool gemini_key_present(const AppPaths& paths) {
  std::error_code ec;
  return std::filesystem::exists(paths.data_dir / "gemini_key_present", ec);
}

namespace commands {

void save_gemini_key(App& app, CommandCall& call) {
  const Args args("save_gemini_key", call.args);
  auto key = args.text("key");
  if (!key) return call.resolver.fail(std::move(key).error());
  const SecretEntry entry = gemini_key_entry();
  const std::filesystem::path marker = app.paths().data_dir / "gemini_key_present";
  // nlohmann only hands out valid UTF-8, which trim needs.
  const std::string_view trimmed = base::trim(*key);
  // An empty or all-blank key is the request to forget the stored one.
  if (trimmed.empty()) {
    (void)delete_secret(entry);
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);
    return call.resolver.reply("null");
  }
  // The key travels as a header value: a line break in it would start a
  // header of its own, so control characters are refused here.
  if (!recognize::client::is_clean_key(trimmed)) {
    ::explicit_bzero(key->data(), key->size());
    return call.resolver.fail("ongeldige sleutel");
  }
  // The trimmed view points into the key's own buffer, so the wipe has to wait until the store
  // call is done.
  auto stored = store_secret(entry, trimmed);
  ::explicit_bzero(key->data(), key->size());
  if (!stored) return call.resolver.fail(std::move(stored).error());

  std::error_code ignored;
  // A failure here is not reported separately, since the open below then fails and gives the
  // reason.
  std::filesystem::create_directories(marker.parent_path(), ignored);
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return call.resolver.fail(std::error_code(errno, std::generic_category()).message());
  const bool written = ::write(fd, "1", 1) == 1;
  // Saved at once, because close may overwrite errno. If write fails with ENOSPC and close
  // succeeds, ENOSPC is still what the user reads.
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed)
    return call.resolver.fail(std::error_code(written ? errno : write_errno, std::generic_category()).message());
  call.resolver.reply("null");
}

void gemini_key_status(App& app, CommandCall& call) {
  call.resolver.reply(gemini_key_present(app.paths()) ? "true" : "false");
}

}  // namespace commands

}  // namespace app
