// The recognition API key in the desktop's credential store (the Secret
// Service, through libsecret) and its marker file in the data folder.
// The marker lets the page ask whether a key is stored without waking the
// credential store (which may prompt the user to unlock it).
//
// The key is a secret: it is never logged, never part of an error text and
// never written anywhere but the credential store.
//
// Thread contract: every function is a blocking call on the caller's
// thread; libsecret's synchronous calls may be made from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/result.h"

namespace app {

// One credential-store entry, found by its service and account.
struct SecretEntry {
  std::string service;
  std::string account;
};

// The entry of the recognition key: service kAppId, account "gemini_api_key".
SecretEntry gemini_key_entry();

// Stores (or replaces) the entry's secret; the failure is the store's message.
base::Result<void, std::string> store_secret(const SecretEntry& entry, std::string_view secret);
// Deletes the entry's secret; nothing stored is no failure.
base::Result<void, std::string> delete_secret(const SecretEntry& entry);
// The entry's secret, none when nothing is stored.
base::Result<std::optional<std::string>, std::string> lookup_secret(const SecretEntry& entry);

// True when the marker file gemini_key_present exists in the data folder
// (links followed). Never opens the credential store.
bool gemini_key_present(const AppPaths& paths);

}  // namespace app
