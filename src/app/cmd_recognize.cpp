// The command recognize_scoresheet: a photograph of a score sheet in, the
// game fitted to legal moves out. Plain mode asks the recognition server to
// read the whole sheet; guided mode also cuts the photograph into cells
// first and then has doubtful plies read again, one cell at a time, with
// the position as context. The answer is the game's JSON, as
// revalidate_scoresheet gives it after the user's corrections.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/args.h"
#include "app/commands.h"
#include "app/credential_store.h"
#include "recognize/client.h"
#include "recognize/game_json.h"
#include "recognize/preprocess.h"
#include "recognize/rereads.h"
#include "recognize/scoresheet.h"

namespace app::commands {

namespace {

namespace rec = recognize::client;

// Where the page's server address is absent: this computer's default port.
constexpr const char* kDefaultServer = "http://127.0.0.1:8080";

struct RecognizeArgs {
  std::string image_base64;
  std::string mime_type;
  std::string server;
  bool guided = false;
  bool refine_all = false;
};

ArgResult<RecognizeArgs> read_args(const std::string& json) {
  const Args a("recognize_scoresheet", json);
  RecognizeArgs out;
  out.image_base64 = TRY(a.text("imageBase64"));
  out.mime_type = TRY(a.text("mimeType"));
  out.server = TRY(a.optional_text("serverUrl")).value_or(kDefaultServer);
  out.guided = TRY(a.optional_boolean("guided")).value_or(false);
  out.refine_all = TRY(a.optional_boolean("refineAll")).value_or(false);
  return out;
}

// The key for this recognition: none unless the marker says one is stored;
// a store that cannot be read (locked, empty, absent) means none as well.
runtime::Task<std::optional<std::string>> stored_key(const AppPaths& paths) {
  if (!gemini_key_present(paths)) co_return std::nullopt;
  // The store may be slow (or ask the user to unlock it): off the workers.
  auto lookup = [] { return lookup_secret(gemini_key_entry()); };
  auto secret = co_await runtime::run_blocking(std::move(lookup));
  if (!secret || !*secret) co_return std::nullopt;
  co_return **secret;
}

recognize::preprocess::SegmentParams segment_params() {
  recognize::preprocess::SegmentParams p;
  p.min_rows = 1;
  p.max_deskew = 8.0f;
  p.deskew_step = 0.5f;
  p.line_fraction = 0.4f;
  p.cell_margin = 3;
  p.work_width = 500;
  return p;
}

// Guided mode: the cells of the photograph (when it decodes and shows a
// grid; else every re-read sends the whole photograph), the whole-sheet
// reading, then the re-reading loop over a copy of the first readings.
runtime::Task<base::Result<std::vector<recognize::CellReading>, std::string>> guided_recognize(
    const net::HttpClient& http, const RecognizeArgs& args, const std::optional<std::string>& key) {
  std::optional<recognize::preprocess::Sheet> sheet;
  if (auto bytes = rec::base64_decode(args.image_base64)) sheet = recognize::preprocess::segment_bytes(*bytes, segment_params());

  auto answer = co_await rec::whole_sheet_recognize(http, args.server, key, args.image_base64, args.mime_type);
  if (!answer) co_return base::fail(std::move(answer).error());
  const std::vector<recognize::CellReading> first = answer->to_cells();
  std::vector<recognize::CellReading> working = first;

  rec::RereadSource source;
  source.sheet = sheet ? &*sheet : nullptr;
  source.image_base64 = args.image_base64;
  source.mime_type = args.mime_type;
  source.base_url = args.server;
  source.key = key;
  source.refine_all = args.refine_all;
  auto looped = co_await rec::reread_loop(working, first, source, http);
  if (!looped) co_return base::fail(std::move(looped).error());
  co_return working;
}

}  // namespace

runtime::Task<void> recognize_scoresheet(App& app, CommandCall call) {
  auto args = read_args(call.args);
  if (!args) co_return call.resolver.fail(std::move(args).error());
  const std::optional<std::string> key = co_await stored_key(app.paths());

  std::vector<recognize::CellReading> cells;
  if (args->guided) {
    auto read = co_await guided_recognize(app.options().http, *args, key);
    if (!read) co_return call.resolver.fail(std::move(read).error());
    cells = *std::move(read);
  } else {
    auto answer =
        co_await rec::whole_sheet_recognize(app.options().http, args->server, key, args->image_base64, args->mime_type);
    if (!answer) co_return call.resolver.fail(std::move(answer).error());
    cells = answer->to_cells();
  }
  const auto game = recognize::scoresheet::Game::from_readings(cells, recognize::scoresheet::Headers{});
  call.resolver.reply(recognize::game_to_json(game));
}

}  // namespace app::commands
