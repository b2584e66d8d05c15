// The desktop's PGN commands: import_pgn (text the page holds, such as the
// edited game it saves), import_file (a file the user chose: plain, gzip or
// a 7z archive), preview_pgn_file and list_pgn_files.
//
// Both imports share the one `import` slot, and its one start
// (server/import_start.h), with the web-address and Chess.com imports of
// the router: the claim comes first, so of two starts
// exactly one proceeds, and every refusal after it drops the claim (the
// slot is free again, the record stays reset). A file the user chose is
// handed to the job as not owned and is never removed or changed; only our
// own temporary copy of pasted text, an upload the transport wrote to a
// file, and the PGN file taken out of an archive are removed, by the
// failing start or by the job when it ends.
// The count of games is stored before the job starts, so the page's first
// poll already sees the total.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands.h"
#include "app/internal.h"
#include "base/unicode.h"
#include "server/import_start.h"
#include "server/pgn_files.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// `text` into a new temporary PGN file of ours.
server::Result<server::PgnFile> write_temp(const std::string& text) {
  auto made = server::create_temp_pgn();
  if (!made) return base::fail("tijdelijk bestand: " + made.error().text);
  const char* data = text.data();
  std::size_t left = text.size();
  int failed = 0;
  while (left > 0) {
    const ssize_t put = ::write(made->fd, data, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
    data += put;
    left -= static_cast<std::size_t>(put);
  }
  if (::close(made->fd) != 0 && failed == 0) failed = errno;
  if (failed != 0) {
    server::remove_owned(made->file);
    return base::fail("tijdelijk bestand: " + std::string(std::strerror(failed)));
  }
  return made->file;
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b); });
}

// "file exists" as the commands mean it: its metadata can be read, links followed.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

// The name of a book made from the file at `path` when the user gave none:
// the file name without one ".gz" and then one ".pgn" (any letter case), so
// partijen.pgn.gz is the book "partijen" as the Books page expects; other
// files (an archive) lose their last extension. "boek" when nothing is left
// or the name is not valid UTF-8.
std::string default_book_name(const fs::path& path) {
  std::string name = path.filename().native();
  bool stripped = false;
  if (ends_with_ascii_ci(name, ".gz")) name.resize(name.size() - 3), stripped = true;
  if (ends_with_ascii_ci(name, ".pgn")) name.resize(name.size() - 4), stripped = true;
  if (!stripped) name = path.stem().native();
  if (name.empty() || !base::is_valid_utf8(name)) return "boek";
  return name;
}

namespace {

// The arguments both import commands share: the PGN text or the file
// (`source`), the target database, whether to create it, and whether the
// games become a book (an optional key for import_pgn, a required one for
// import_file).
struct ImportArgs {
  std::string source;
  std::optional<std::string> db;
  bool create = false;
  bool book = false;
};

ArgResult<ImportArgs> read_import_args(std::string_view command, const std::string& json, std::string_view source,
                                       bool book_required, bool source_required = true) {
  const Args a(command, json);
  ImportArgs out;
  if (source_required) out.source = TRY(a.text(source));
  out.db = TRY(a.optional_text("db"));
  out.create = TRY(a.boolean("create"));
  out.book = book_required ? TRY(a.boolean("book")) : TRY(a.optional_boolean("book")).value_or(false);
  return out;
}

// Starts the import (server/import_start.h) and answers with its
// {"started", "target"}, or with `refuse` and the start's refusal.
template <class Refuse>
runtime::Task<void> start(CommandCall& call, server::Shared state, server::LocalPgn local,
                          server::ImportDestination destination, Refuse& refuse) {
  server::Result<server::ImportSource> source = std::move(local);
  auto starting = server::start_import(std::move(state), std::move(source), std::move(destination));
  auto started = co_await std::move(starting);
  if (!started) co_return refuse(std::move(started).error());
  call.resolver.reply(started->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

namespace commands {

runtime::Task<void> import_pgn(App& app, CommandCall call) {
  // An upload the transport wrote to a file stands in for the text.
  auto args = read_import_args("import_pgn", call.args, "pgn", false, !call.upload);
  // A refusal removes the upload before it answers: whoever reads the answer
  // finds nothing left behind.
  auto refuse = [&call](std::string text) {
    call.upload = {};
    call.resolver.fail(std::move(text));
  };
  if (!args) co_return refuse(std::move(args).error());
  const std::string pgn = std::move(args->source);
  server::Shared state = app.slot()->get();
  if (!state) co_return refuse("db gesloten");
  server::LocalPgn local;
  local.make = [&call, &pgn]() -> runtime::Task<server::Result<server::PgnFile>> {
    co_return call.upload ? server::Result<server::PgnFile>(call.upload.take()) : write_temp(pgn);
  };
  if (args->book) local.book = args->db.value_or("boek");
  // Named first: no owning temporary inside the co_await (see runtime.h).
  auto starting = start(call, std::move(state), std::move(local), {args->db, args->create}, refuse);
  co_await std::move(starting);
}

runtime::Task<void> import_file(App& app, CommandCall call) {
  auto args = read_import_args("import_file", call.args, "path", true);
  if (!args) co_return call.resolver.fail(std::move(args).error());
  const std::string path = std::move(args->source);
  server::Shared state = app.slot()->get();
  if (!state) co_return call.resolver.fail("db gesloten");
  server::LocalPgn local;
  local.make = [&path]() -> runtime::Task<server::Result<server::PgnFile>> {
    if (!file_exists(path)) co_return base::fail("bestand bestaat niet: " + path);
    // Unpacking reads the whole archive: off the runtime's workers.
    auto unpack = [&path] { return server::extract_if_7z(path); };
    server::FileResult<server::PgnFile> file = base::fail(server::FileError{});
    try {
      file = co_await runtime::run_blocking(std::move(unpack));
    } catch (const std::exception& e) {
      file = base::fail(server::FileError{server::FileErrorCode::Unpack, e.what()});
    }
    if (!file) {
      std::string why = std::move(file.error().text);
      if (!why.starts_with("uitpakken mislukt: ")) why = "uitpakken mislukt: " + why;
      co_return base::fail(std::move(why));
    }
    co_return *std::move(file);
  };
  if (args->book) local.book = args->db ? *args->db : default_book_name(path);
  auto refuse = [&call](std::string text) { call.resolver.fail(std::move(text)); };
  // Named first: no owning temporary inside the co_await (see runtime.h).
  auto starting = start(call, std::move(state), std::move(local), {args->db, args->create}, refuse);
  co_await std::move(starting);
}

runtime::Task<void> preview_pgn_file(App&, CommandCall call) {
  std::string path;
  {
    const Args a("preview_pgn_file", call.args);
    auto p = a.text("path");
    if (!p) co_return call.resolver.fail(std::move(p).error());
    path = *std::move(p);
  }
  if (!file_exists(path)) co_return call.resolver.fail("bestand bestaat niet: " + path);
  auto work = [&path] { return server::preview_pgn_file(path, 500); };
  std::string failure;
  std::optional<std::string> answer;
  try {
    auto preview = co_await runtime::run_blocking(std::move(work));
    if (preview) answer = *std::move(preview);
    else failure = std::move(preview.error().text);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!answer) co_return call.resolver.fail(std::move(failure));
  call.resolver.reply(*std::move(answer));
}

runtime::Task<void> list_pgn_files(App&, CommandCall call) {
  std::string folder;
  {
    const Args a("list_pgn_files", call.args);
    auto p = a.text("path");
    if (!p) co_return call.resolver.fail(std::move(p).error());
    folder = *std::move(p);
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) co_return call.resolver.fail(ec.message());
  std::vector<std::string> paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = fs::path(folder) / it->path().filename();
    std::error_code kind;
    if (!fs::is_regular_file(entry, kind)) continue;  // follows links
    const std::string ext = entry.extension().native();
    const bool pgn = ext.size() == 4 && ends_with_ascii_ci(ext, ".pgn");
    const bool gz = ext.size() == 3 && ends_with_ascii_ci(ext, ".gz");
    if (!base::is_valid_utf8(ext) || !(pgn || gz)) continue;
    if (!base::is_valid_utf8(entry.native())) continue;
    paths.push_back(entry.native());
  }
  std::sort(paths.begin(), paths.end());
  call.resolver.reply(nlohmann::json(paths).dump());
}

}  // namespace commands

}  // namespace app
