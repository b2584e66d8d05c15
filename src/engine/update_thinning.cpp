// The thinning rule of live analysis streams.
#include "engine/update_thinning.h"

#include <algorithm>

namespace engine {

namespace {

const Eval* line_of(const Lines& lines, uint8_t multipv) {
  auto it = std::ranges::find(lines, multipv, &Eval::multipv);
  return it == lines.end() ? nullptr : &*it;
}

}  // namespace

// Call only while a list is held, since `held_` is dereferenced unchecked.
bool UpdateThinning::ends_a_depth(const Lines& next) const {
  for (const Eval& held : *held_) {
    const Eval* later = line_of(next, held.multipv);
    if (!later || later->depth <= held.depth) continue;
    auto finished = finished_depth_.find(held.multipv);
    // With depth 12 already ended for this line number, a held update at 12 or less does not count
    // again.
    if (finished != finished_depth_.end() && held.depth <= finished->second) continue;
    const Eval* sent = line_of(last_sent_, held.multipv);
    if (sent && *sent == held) continue;  // its final update is out already
    return true;
  }
  return false;
}

std::vector<Lines> UpdateThinning::offer(Lines lines, Clock::time_point now) {
  std::vector<Lines> out;
  if (held_ && ends_a_depth(lines)) {
    for (const Eval& held : *held_) {
      const Eval* later = line_of(lines, held.multipv);
      if (later && later->depth > held.depth) {
        // Starts at -1, so a line held at depth 0 can still end that depth once.
        int& finished = finished_depth_.try_emplace(held.multipv, -1).first->second;
        finished = std::max<int>(finished, held.depth);
      }
    }
    last_sent_ = *held_;
    out.push_back(*std::move(held_));
    // A moved-from optional still holds a value, so without the reset `due()` would report an
    // empty list.
    held_.reset();
  }
  // The early send above leaves the window as it was. With a window ending at 100 ms, depth 10
  // held at 40 and depth 11 offered at 60, depth 10 goes out at 60 and depth 11 waits for 100.
  if (!window_end_ || now >= *window_end_) {
    last_sent_ = lines;
    out.push_back(std::move(lines));
    held_.reset();
    window_end_ = now + kWindow;
  } else {
    held_ = std::move(lines);
  }
  return out;
}

std::optional<UpdateThinning::Clock::time_point> UpdateThinning::due() const {
  if (!held_) return std::nullopt;
  return window_end_;
}

std::optional<Lines> UpdateThinning::take_due(Clock::time_point now) {
  if (!held_ || (window_end_ && now < *window_end_)) return std::nullopt;
  // The next window runs from the actual send, so a late caller still leaves a full window before
  // the next list.
  window_end_ = now + kWindow;
  return take_held();
}

std::optional<Lines> UpdateThinning::take_held() {
  if (!held_) return std::nullopt;
  std::optional<Lines> out = std::move(held_);
  held_.reset();
  last_sent_ = *out;
  return out;
}

}  // namespace engine
