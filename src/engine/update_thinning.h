// The thinning of a live analysis stream. An engine may print thousands of
// "info" lines a second, and a page that is handed a message for each of
// them spends all its time drawing them and stops answering the user. So a
// stream passes on at most one update per line number per 100 ms: the
// first list of lines goes out at once and opens a window of 100 ms; what
// arrives within the window is held back, the newest replacing the older,
// and goes out when the window ends, even when the engine has fallen silent
// by then, so the last lines of a search are always shown.
//
// One exception: the final update of a depth. When a line reaches a
// greater depth while the held list still carries that line's last update
// at the depth before, which has not gone out, the held list goes out at
// once, so every depth a line completes is shown with its final score.
// Each depth ends this way at most once per line number, so an engine that
// jumps back and forth between depths cannot turn the exception into a
// flood.
//
// Thread contract: a plain value, used by one stream's task; time comes in
// from the caller, so the rule can be run on any clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "engine/engine.h"

namespace engine {

class UpdateThinning {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{100};

  // A new list of the stream's own search, read at `now`: the lists to
  // send now, oldest first (none, one, or the held list that ended a depth
  // followed by this one).
  std::vector<Lines> offer(Lines lines, Clock::time_point now);

  // When the held list is to go out; nothing when none is held.
  std::optional<Clock::time_point> due() const;

  // The held list once its window has ended (now >= due()); else nothing.
  std::optional<Lines> take_due(Clock::time_point now);

  // The held list whatever the time (no newer one can come any more), or
  // nothing when none is held.
  std::optional<Lines> take_held();

 private:
  // True when some line of the held list is the final update of its depth,
  // `next` carrying that line at a greater depth, and has not gone out.
  bool ends_a_depth(const Lines& next) const;

  std::optional<Lines> held_;
  Lines last_sent_;
  std::optional<Clock::time_point> window_end_;  // of the last list sent in turn
  std::map<uint8_t, int> finished_depth_;        // per line number: deepest depth sent as ended
};

}  // namespace engine
