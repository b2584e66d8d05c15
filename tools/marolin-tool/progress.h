// The progress line of marolin-tool's long commands (import, db-check,
// reclassify, store-check): one line on standard error, redrawn in place,
// saying what the command is doing, how much of it is done (of how much,
// when that is known), at what rate and for how long it has run, e.g.
//
//   import: 150,000 games read, 100,000 stored, 12,345 games/s, 0:12
//   games: 12,288 / 100,000 (12%), 40,960 games/s, 0:03
//
// It draws only when standard error is a terminal: a log or a pipe gets the
// command's own output and nothing else. Redraws come at most ten times a
// second, so callers may report as often as they like. Used from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace tool {

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // On standard error, drawn when it is a terminal.
  Progress();
  // On `out`, drawn when `enabled`; `clock` stands in for the time in tests.
  Progress(std::FILE* out, bool enabled, Clock clock);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a stage: its name, the total it counts towards (0: none known)
  // and the unit of its counts ("games"; "bytes" is shown in MiB). The
  // stage's rate starts afresh; the new stage is drawn at once.
  void stage(std::string name, uint64_t total = 0, std::string unit = {});
  // How much of the stage is done; `note` follows the count (", 100,000
  // stored"). `now` draws at once, for an event worth seeing right away.
  // Nothing is drawn before the first stage.
  void update(uint64_t done, std::string_view note = {}, bool now = false);
  // Draws the last state once more and ends the line; later calls draw
  // nothing. Also run by the destructor.
  void finish();

  bool enabled() const { return enabled_; }
  // The line as it would be drawn now, without the terminal's controls.
  std::string line() const;

 private:
  void draw();

  std::FILE* out_;
  bool enabled_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point stage_start_;
  std::chrono::steady_clock::time_point last_draw_;
  bool drawn_ = false;
  bool finished_ = false;
  std::string stage_;
  std::string unit_;
  std::string note_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
};

// A count with thousands separators: 1234567 -> "1,234,567".
std::string grouped(uint64_t n);

}  // namespace tool
