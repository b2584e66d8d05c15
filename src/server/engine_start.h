// Starting the engine of an entry of the engine list and making it the
// active engine: for choosing an engine, for changing an option of the
// active one and for the network download's restart; and trying an entry
// whose options change without making it active.
//
// A start lasts until the engine's handshake is done, which an engine that
// does not answer drags out to the driver's limit. So it runs without the
// engine-state lock: the list, detection, an analysis already running on
// the engine that is active and everything else that reads the engine
// state go on meanwhile, and the previous engine stays active until the
// new one is ready; only new work for the engine waits for the start
// (engine_for_work). Starts take turns (AppState::engine_starts): a starter
// takes its turn, reads (and perhaps changes) the list under the
// engine-state lock, starts the engine without it, and puts the engine in
// under the lock again. Only starters change the active engine, so nothing
// can have changed it between the read and the put.
//
// An active engine that broke (it exited, wrote something unreadable or
// stopped answering; the driver has killed it) is started afresh from its
// entry by the next work that wants it, in that work's turn; a start that
// fails is that work's error, and the one after it tries again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_list.h"
#include "runtime/runtime.h"
#include "server/app_state.h"

namespace server {

// Proof of holding the turn of AppState::engine_starts.
using EngineStartTurn = runtime::AsyncMutex<std::monostate>::Guard;

// What a start needs of an entry, copied out under the engine-state lock.
struct EngineLaunch {
  std::string name;  // the entry's name, under which the engine becomes active
  std::string path;
  engine::Engine::Options options;  // in list order
  engine::Timeouts timeouts;        // the state's

  static EngineLaunch of(const engine::EngineState& state, const engine::EngineConfig& config);
};

// What a start asks of the new engine before it counts as started.
enum class StartProof {
  Handshake,  // the "readyok" that ends its handshake
  // The handshake and one short search (50 ms on the start position): an
  // option the engine accepts at its handshake may end it at its first
  // search only (a hash table it cannot allocate). Bounded by the driver's
  // move limit.
  Search,
};

// Starts `launch` and, once it has given `proof`, makes it the active
// engine; the engine it replaces ends once no stream or move holds it any
// more. `checked`, the option a change sets, is checked against what the
// engine declares in its handshake before any option is sent
// (engine::Engine::spawn). A failure (the driver's: the program cannot be
// started, ends, or does not answer within the handshake or move limit,
// or does not declare the checked option or its value) changes nothing;
// the half-started process is ended (a failed handshake kills and reaps
// it).
runtime::Task<engine::Result<void>> launch_active(AppState& state, const EngineStartTurn& turn,
                                                  EngineLaunch launch, StartProof proof = StartProof::Handshake,
                                                  std::optional<engine::Engine::Option> checked = std::nullopt);

// Starts `launch` as a trial only, in the caller's turn: the engine must
// declare `checked` (as launch_active) and pass its handshake and one
// short search (as StartProof::Search), and is then let go as any engine
// that is dropped ("quit", its process ended in the background). It never
// becomes active and the active engine is left alone. For a change of
// options on an entry that does not run: a value the engine does not
// survive would make every later start of it fail.
runtime::Task<engine::Result<void>> try_launch(const EngineStartTurn& turn, EngineLaunch launch,
                                               std::optional<engine::Engine::Option> checked);

// Whether two option names are the same, as UCI engines compare them: in
// any ASCII letter case.
bool same_option_name(std::string_view a, std::string_view b);

// A change of one option of an entry, to be proven before it is kept: the
// entry's name, the options it would have, its start with them, and
// whether it runs (the active engine).
struct OptionChange {
  std::string engine;
  std::vector<engine::EngineOption> options;
  EngineLaunch launch;
  bool active = false;
  std::string option;  // the option changed, and its new value ("" removes it)
  std::string value;
};

// The change of `entry` with `option` set to `value`, or removed when
// `value` is empty (an option of that name in any letter case goes).
// Taken under the engine-state lock, in the caller's turn.
OptionChange option_change(const engine::EngineState& state, const engine::EngineConfig& entry, std::string option,
                           std::string value);

// Proves the change and keeps it only when the engine declares it and
// survives it: the active entry is restarted with StartProof::Search, any
// other is tried with try_launch, and either start learns the engine's
// declared options from its own handshake. Kept, the entry's options
// change in memory and in engines.json; on failure nothing changes and the
// error is the text for the user (option_failure_text).
runtime::Task<base::Result<void, std::string>> keep_option_change(AppState& state, const EngineStartTurn& turn,
                                                                  OptionChange change);

// The text for the user of a start that failed: "kon engine niet starten: "
// and the driver's reason.
std::string start_failure_text(const engine::Error& error);

// The text for the user of an option change whose start failed: the
// active engine's restart (`restart`) or the trial of an entry that does
// not run. An engine that died on the change, or stopped answering, is
// told by the option: "{name}={value}: {reason}", or "zonder {name}:
// {reason}" when the option was removed; a program that could not be run
// at all is not the option's doing: "kon engine niet starten: {reason}".
// A restart's text begins with "kon engine niet herstarten: " instead,
// followed by the option or the system's reason. A name or value the
// engine does not declare is refused, not a failed start, whether the
// engine runs or not: "{name}={value}: {what the engine allows}".
std::string option_failure_text(bool restart, std::string_view name, std::string_view value,
                                const engine::Error& error);

// The active engine for new work (an analysis, a move), or null when none
// runs. A start under way is waited for first (within its handshake
// limit): whoever chose an engine and then asks for work means the engine
// being started, not the one before it. An active engine that broke is
// started afresh from its entry first; when that fails the error is
// start_failure_text and the broken engine stays active, so that the next
// work tries again.
runtime::Task<base::Result<engine::EngineRef, std::string>> engine_for_work(AppState& state);

}  // namespace server
