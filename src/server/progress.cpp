// Reset, finish and the progress answers of the job records.
#include "server/progress.h"

#include <type_traits>

#include <nlohmann/json.hpp>

namespace server {

using nlohmann::json;

namespace {

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

template <class Outcome>
json outcome_json(const std::optional<Outcome>& outcome) {
  return outcome ? to_json(*outcome) : json(nullptr);
}

// Serves the free-form record, whose slot is a shared_ptr and so never matches the optional
// template above. A null pointer means no outcome is stored; otherwise the value is copied and the
// shared one stays untouched.
json outcome_json(const std::shared_ptr<const json>& outcome) { return outcome ? *outcome : json(nullptr); }

// The pollers read each atomic once (`running` before `done`, a record's
// own atomics after the counters: `read_own` adds them to the answer),
// then copy the result under its lock and the error under its own; the
// answer may mix values from just before and just after a store of the job.
template <class O, class ReadOwn>
json progress_answer(JobProgress<O>& p, ReadOwn read_own) {
  // Read the other way round, a job ending between the two loads could give done false with
  // running false, as if no job had run.
  const bool running = p.running.load();
  const bool done = p.done.load();
  const uint64_t parsed = p.parsed.load();
  const uint64_t total = p.total.load();
  json answer = json::object();
  read_own(answer);
  // The lock lasts for this statement only, so the JSON below is built without it. A free-form
  // record copies just a pointer here, not its tree.
  const typename detail::OutcomeSlot<O>::type result = *p.result.lock();
  const std::optional<std::string> error = *p.error.lock();
  answer["done"] = done;
  answer["error"] = text_or_null(error);
  answer["parsed"] = parsed;
  answer["result"] = outcome_json(result);
  answer["running"] = running;
  answer["total"] = total;
  return answer;
}

}  // namespace

json to_json(const ImportResult& r) {
  return {{"cancelled", r.cancelled},
          {"discarded", r.discarded},
          {"games", r.games},
          {"new_positions", r.new_positions},
          {"occurrences", r.occurrences},
          {"partly_indexed_games", r.partly_indexed_games},
          {"truncated_games", r.truncated_games}};
}

json to_json(const PuzzleImportResult& r) {
  return {{"cancelled", r.cancelled},
          {"positions_indexed", r.positions_indexed},
          {"puzzles", r.puzzles},
          {"skipped", r.skipped},
          {"truncated", r.truncated}};
}

template <class O>
void JobProgress<O>::clear_flags() {
  done.store(false);
  cancel.store(false);
  parsed.store(0);
  total.store(0);
}

template <class O>
void JobProgress<O>::clear_outcome() {
  result.lock()->reset();
  error.lock()->reset();
}

template <class O>
void JobProgress<O>::finish() {
  // In the reverse order a new start could claim and reset the record once running is false, and
  // this store would then mark that new job as done.
  done.store(true);
  running.store(false);
}

template <class O>
void JobProgress<O>::store_result(O r) {
  if constexpr (std::is_same_v<O, json>) {
    auto shared = std::make_shared<const json>(std::move(r));
    *result.lock() = std::move(shared);
  } else {
    *result.lock() = std::move(r);
  }
}

template struct JobProgress<json>;
template struct JobProgress<PuzzleImportResult>;
template struct JobProgress<ImportResult>;

// Hides the base's reset, which is not virtual: a call through a JobProgress reference would leave
// the last import's phase and download counters in place.
void ImportProgress::reset() {
  clear_flags();
  phase.store(0);
  downloaded.store(0);
  dl_total.store(0);
  clear_outcome();
}

void ImportProgress::finish() {
  // The poller reads phase after running, so once it sees this job's running go false it no longer
  // finds the job's old phase.
  phase.store(0);
  JobProgress::finish();
}

template <class O>
json progress_json(JobProgress<O>& p) {
  return progress_answer(p, [](json&) {});
}

template json progress_json(JobProgress<json>& p);
template json progress_json(JobProgress<PuzzleImportResult>& p);

json progress_json(ImportProgress& p) {
  return progress_answer(p, [&p](json& answer) {
    const uint8_t phase = p.phase.load();
    const uint64_t downloaded = p.downloaded.load();
    const uint64_t dl_total = p.dl_total.load();
    answer["dl_total"] = dl_total;
    answer["downloaded"] = downloaded;
    // Any value other than 1 or 2 is answered as idle, not just 0.
    answer["phase"] = phase == 1 ? "downloading" : phase == 2 ? "importing" : "idle";
  });
}

}  // namespace server
