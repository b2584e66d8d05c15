// DbOpenStatus: how far a database open has come, for the load screen.
// The opening thread writes it (repair progress from inside the store's
// repair, then ready or the error); the main thread reads it while the page
// polls. Progress and readiness are atomics so neither side ever waits for
// the other; only the error text has a lock of its own.
//
// Thread contract: every member may be called from any thread at once.
// set_error and view panic when the error's lock was poisoned.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "server/locked.h"

namespace server {

// The status as the page sees it.
struct DbOpenStatusView {
  bool ready = false;
  std::optional<double> progress;  // 0 to 1; none while nothing is known
  std::optional<std::string> error;

  // Compact JSON with the keys "ready", "progress", "error" in this order.
  std::string to_json() const;
  bool operator==(const DbOpenStatusView&) const = default;
};

struct DbOpenStatus {
  static constexpr uint32_t NO_PROGRESS = 4294967295u;

  std::atomic<bool> ready{false};
  std::atomic<uint32_t> progress_permille{NO_PROGRESS};
  Locked<std::optional<std::string>> error;

  // Pending: not ready, no progress, no error (the default).
  DbOpenStatus() = default;
  // Already finished: ready, no progress, no error.
  static DbOpenStatus ready_status() { return DbOpenStatus(true); }

  // Stores the fraction clamped to 0..1, in thousandths, the fraction of a
  // thousandth dropped; a value that is not a number stores 0.
  void set_progress(double fraction);
  void set_ready();
  void set_error(std::string text);
  // Reads progress and readiness first, then copies the error.
  DbOpenStatusView view();

 private:
  explicit DbOpenStatus(bool is_ready) : ready(is_ready) {}
};

}  // namespace server
