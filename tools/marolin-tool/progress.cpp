/*
 * Keeps the state of one progress line and redraws it in place. stage() resets the counts and
 * draws, update() stores new counts but limits how often they are drawn, and finish() closes the
 * line. Both drawing and line() read the injected clock, so elapsed time and rate follow it.
 */
#include "progress.h"

#include <unistd.h>

#include <fmt/format.h>

namespace tool {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// A rate taken over less time than this says little; it is left out.
constexpr auto kRateAfter = std::chrono::milliseconds(500);

std::string amount(uint64_t n, bool bytes) {
  if (bytes) return fmt::format("{:.1f}", double(n) / (1024.0 * 1024.0));
  return grouped(n);
}

// Whole seconds, rounded down: 3725 s gives 1:02:05, and 65 s gives 1:05.
std::string clock_text(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  // A comma goes before a digit when the digits left, itself included, are a multiple of three:
  // 1234567 gets them at i = 1 and i = 4.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

Progress::Progress() : Progress(stderr, ::isatty(STDERR_FILENO) == 1, &std::chrono::steady_clock::now) {}

Progress::Progress(std::FILE* out, bool enabled, Clock clock)
    : out_(out), enabled_(enabled), clock_(std::move(clock)) {
  start_ = stage_start_ = last_draw_ = clock_();
}

Progress::~Progress() { finish(); }

void Progress::stage(std::string name, uint64_t total, std::string unit) {
  stage_ = std::move(name);
  total_ = total;
  unit_ = std::move(unit);
  note_.clear();
  done_ = 0;
  stage_start_ = clock_();
  draw();
}

void Progress::update(uint64_t done, std::string_view note, bool now) {
  done_ = done;
  note_.assign(note);
  // While disabled, drawn_ stays false, so the clock is not read here and draw() returns at once.
  if (now || !drawn_ || clock_() - last_draw_ >= kRedrawEvery) draw();
}

void Progress::finish() {
  if (finished_) return;
  // The last draw must come before finished_ is set, because draw() does nothing afterwards. If
  // nothing was drawn, no stray newline is written.
  if (drawn_) {
    draw();
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  finished_ = true;
}

std::string Progress::line() const {
  const auto now = clock_();
  const bool bytes = unit_ == "bytes";
  const std::string unit = bytes ? "MiB" : unit_;
  std::string text = stage_;
  // A stage without counts shows just its name and the elapsed time.
  if (done_ == 0 && total_ == 0 && unit_.empty()) return text + ", " + clock_text(now - start_);
  text += ": " + amount(done_, bytes);
  if (total_ > 0) text += " / " + amount(total_, bytes);
  if (!unit.empty()) text += " " + unit;
  // Integer division rounds down, so 99,999 of 100,000 shows 99%; 100% appears only once done_
  // reaches total_.
  if (total_ > 0) text += fmt::format(" ({}%)", done_ >= total_ ? 100 : done_ * 100 / total_);
  text += note_;
  const auto in_stage = now - stage_start_;
  if (in_stage >= kRateAfter) {
    const double per_second = double(done_) / std::chrono::duration<double>(in_stage).count();
    const std::string rate = bytes ? fmt::format("{:.1f}", per_second / (1024.0 * 1024.0))
                                   : grouped(uint64_t(per_second));
    text += ", " + rate + (unit.empty() ? "" : " " + unit) + "/s";
  }
  // Elapsed time runs from construction, across stages, unlike the rate above.
  return text + ", " + clock_text(now - start_);
}

void Progress::draw() {
  if (!enabled_ || finished_ || stage_.empty()) return;
  // Back to the line's start, the new text, and the rest of the old line
  // cleared in case it was longer.
  std::fputs(("\r" + line() + "\x1b[K").c_str(), out_);
  std::fflush(out_);
  drawn_ = true;
  last_draw_ = clock_();
}

}  // namespace tool
