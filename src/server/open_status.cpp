// The open status's progress arithmetic and its view.
#include "server/open_status.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace server {

void DbOpenStatus::set_progress(double fraction) {
  // NaN is tested first because std::clamp would hand it back, and casting it to an integer is
  // undefined. 0.4567 is stored as 456.
  const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  progress_permille.store(static_cast<uint32_t>(clamped * 1000.0));
}

void DbOpenStatus::set_ready() { ready.store(true); }

void DbOpenStatus::set_error(std::string text) { *error.lock() = std::move(text); }

DbOpenStatusView DbOpenStatus::view() {
  DbOpenStatusView v;
  const uint32_t permille = progress_permille.load();
  v.ready = ready.load();
  // The sentinel leaves progress none, which to_json writes as null; 456 becomes 0.456.
  if (permille != NO_PROGRESS) v.progress = permille / 1000.0;
  v.error = *error.lock();
  return v;
}

std::string DbOpenStatusView::to_json() const {
  nlohmann::ordered_json j;
  j["ready"] = ready;
  j["progress"] = progress ? nlohmann::ordered_json(*progress) : nlohmann::ordered_json(nullptr);
  j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  // Invalid UTF-8 in the error text becomes replacement characters; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace server
