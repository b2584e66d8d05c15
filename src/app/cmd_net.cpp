// The command download_net_channel: one of three fixed Leela networks
// downloaded into the networks folder with progress on the channel, then
// linked to the first lc0 entry of the engine list as its WeightsFile, with
// that engine restarted when it is the active one.
//
// The body is written to "<file>.part" and renamed over the final name only
// once it is complete and synced: a download that breaks off leaves an
// earlier network of that name whole, and the part file is removed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands.h"
#include "app/internal.h"
#include "base/unicode.h"
#include "engine/engine.h"
#include "engine/engine_list.h"
#include "server/engine_start.h"
#include "net/fs_util.h"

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

std::string error_text(std::error_code ec) { return ec.message(); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Streams the address into `target` through its part file; the failure
// text is what the page shows.
base::Result<void, std::string> download(const AppOptions& options, const std::string& url, const fs::path& target,
                                         ChannelSink& sink) {
  const fs::path part = fs::path(target).concat(".part");
  net::Fd fd;
  uint64_t announced = 0;
  uint64_t received = 0;
  uint64_t last_pct = 200;  // no percentage reaches it: the first piece reports
  net::BodySink body{
      [&](std::optional<uint64_t> length) -> base::Result<void, std::string> {
        announced = length.value_or(0);
        fd = net::Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) return base::fail(error_text(net::last_error()));
        return {};
      },
      [&](std::span<const char> piece) -> base::Result<void, std::string> {
        if (auto ec = net::write_all(fd.get(), piece)) return base::fail(error_text(ec));
        received += piece.size();
        const uint64_t pct = announced ? received * 100 / announced : 0;
        if (pct != last_pct) {
          last_pct = pct;
          // A refused progress message changes nothing.
          (void)sink.send(json{{"mb", received / kMiB}, {"pct", pct}, {"total_mb", announced / kMiB}}.dump());
        }
        return {};
      },
  };
  auto got = net::get_stream(options.http, url, body);
  auto give_up = [&](std::string text) -> base::Result<void, std::string> {
    fd.reset();
    std::error_code ignored;
    fs::remove(part, ignored);
    return base::fail(std::move(text));
  };
  if (!got) {
    const net::HttpError& e = got.error();
    if (e.kind == net::HttpErrorKind::Status)
      return give_up(fmt::format("download faalde: HTTP {} {}", e.status, net::status_reason(e.status)));
    if (e.kind == net::HttpErrorKind::Sink) return give_up(e.detail);
    return give_up(e.text());
  }
  if (!fd) {
    // An answer whose body never started (nothing to write) still makes a file.
    fd = net::Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return give_up(error_text(net::last_error()));
  }
  if (auto ec = net::sync_fd(fd.get())) return give_up(error_text(ec));
  if (auto ec = fd.close()) return give_up(error_text(ec));
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) return give_up(error_text(ec));
  (void)net::sync_dir(target.parent_path());
  return {};
}

// Links the downloaded file to the first lc0 entry (restarting that engine
// when it is the active one) and answers the final message. The change and
// the save happen under the engine-state lock, the restart in the start's
// turn without it (server/engine_start.h). A restart that fails leaves the
// old engine active: `active` false.
runtime::Task<json> link_network(server::AppState& state, std::string weights) {
  const server::EngineStartTurn turn = co_await state.engine_starts.lock();
  std::string linked;
  std::optional<server::EngineLaunch> restart;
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
    std::erase_if(entry->options,
                  [](const engine::EngineOption& o) { return equals_ignoring_ascii_case(o.name, "WeightsFile"); });
    entry->options.push_back(engine::EngineOption{"WeightsFile", std::move(weights)});
    engine::save_engine_configs(*engines);
    linked = entry->name;
    if (engines->active && engines->active->name == entry->name) restart = server::EngineLaunch::of(*entry);
  }
  bool active = false;
  if (restart) {
    auto started = co_await server::launch_active(state, turn, *std::move(restart));
    active = started.has_value();
  }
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
  auto work = [&]() -> base::Result<void, std::string> {
    std::error_code ec;
    fs::create_directories(nets_dir, ec);
    if (ec) return base::fail(error_text(ec));
    return download(options, url, target, channel);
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
