// The command download_net_channel: one of three fixed Leela networks
// downloaded into the networks folder with progress on the channel, then
// linked to the first lc0 entry of the engine list as its WeightsFile, with
// that engine restarted when it is the active one. The download itself,
// through a part file, is the engine module's (engine/network_download.h).
//
// The link is kept only when the engine survives the network: the active
// engine's restart, or a trial start of an entry that does not run, must
// pass its handshake and one short search first. A network it dies on is
// not linked (the list and engines.json stay as they were, the file stays
// in the networks folder), and the final message says why.
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands.h"
#include "app/internal.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "engine/engine_list.h"
#include "engine/network_download.h"
#include "server/engine_start.h"

namespace app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<NetRow, 3> kNets = {{
    {"bt4", "/files/networks-contrib/BT4-1024x15x32h-swa-6147500-policytune-332.pb.gz",
     "BT4-1024x15x32h-policytune-332.pb.gz", "BT4 (sterkst, 365 MB)"},
    {"t1-512", "/files/networks-contrib/t1-512x15x8h-distilled-swa-3395000.pb.gz", "t1-512x15x8h-distilled.pb.gz",
     "T1-512 (150 MB)"},
    {"t1-256", "/files/networks-contrib/t1-256x10-distilled-swa-2432500.pb.gz", "t1-256x10-distilled.pb.gz",
     "T1-256 (37 MB)"},
}};

constexpr uint64_t kMiB = 1048576;

// Links the downloaded file to the first lc0 entry (restarting that engine
// when it is the active one, trying it when not) and answers the final
// message. The list is read and changed under the engine-state lock, the
// start runs in the start's turn without it (server/engine_start.h), and
// the change is made only after the engine passed.
runtime::Task<json> link_network(server::AppState& state, std::string weights) {
  const server::EngineStartTurn turn = co_await state.engine_starts.lock();
  std::optional<server::OptionChange> change;
  {
    auto engines = co_await state.engines.lock();
    auto entry = std::ranges::find_if(engines->configs, engine::is_lc0);
    if (entry == engines->configs.end())
      co_return json{{"done", true},
                     {"engine", nullptr},
                     {"note", "netwerk gedownload; voeg eerst lc0 toe om het te koppelen"},
                     {"ok", true}};
    // A folder name with a line break would make the engine's every start fail.
    if (auto refusal = engine::option_refusal("WeightsFile", weights))
      co_return json{{"done", true}, {"error", *refusal}, {"ok", false}};
    change = server::option_change(*engines, *entry, "WeightsFile", std::move(weights));
  }
  const std::string linked = change->engine;
  const bool active = change->active;
  auto kept = co_await server::keep_option_change(state, turn, *std::move(change));
  if (!kept) co_return json{{"done", true}, {"error", std::move(kept).error()}, {"ok", false}};
  co_return json{{"active", active}, {"done", true}, {"engine", linked}, {"ok", true}};
}

}  // namespace

const NetRow* find_net(std::string_view id) {
  auto it = std::ranges::find(kNets, id, &NetRow::id);
  return it == kNets.end() ? nullptr : &*it;
}

namespace commands {

runtime::Task<void> download_net_channel(App& app, CommandCall call) {
  std::string net;
  std::shared_ptr<ChannelSink> sink;
  {
    const Args args("download_net_channel", call.args);
    auto n = args.text("net");
    if (!n) co_return call.resolver.fail(std::move(n).error());
    auto c = args.channel("channel", call);
    if (!c) co_return call.resolver.fail(std::move(c).error());
    net = *std::move(n);
    sink = *std::move(c);
  }
  server::Shared state = app.slot()->get();
  if (!state) co_return call.resolver.fail("db gesloten");
  const fs::path nets_dir = state->nets_dir;
  const NetRow* row = find_net(net);
  if (!row) co_return call.resolver.fail("onbekend netwerk: " + net);

  const fs::path target = nets_dir / row->file;
  const std::string url = app.options().nets_base_url + std::string(row->path);
  const AppOptions& options = app.options();
  ChannelSink& channel = *sink;
  // The program's end breaks the download off: it must not hold the state,
  // and with it the databases, open for as long as the transfer would last.
  const std::atomic<bool>* ending = &state->ending;
  auto work = [&] {
    return engine::download_network(
        options.http, url, target,
        [&](const engine::DownloadProgress& p) {
          // A refused progress message changes nothing.
          (void)channel.send(
              json{{"mb", p.received / kMiB}, {"pct", p.percent}, {"total_mb", p.announced / kMiB}}.dump());
        },
        ending);
  };
  auto done = co_await runtime::run_blocking(std::move(work));
  if (!done) co_return call.resolver.fail(std::move(done).error());

  const std::string weights = base::utf8_lossy(target.native());
  json final_message = co_await link_network(*state, weights);
  (void)sink->send(final_message.dump(-1, ' ', false, json::error_handler_t::replace));
  call.resolver.reply("null");
}

}  // namespace commands

}  // namespace app
