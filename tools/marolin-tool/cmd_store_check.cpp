// marolin-tool store-check <file>: checks a store file without changing it:
// every table tree, table and value sub-tree of the last commit, their
// checksums and key order, and that no page is referenced twice. Prints each
// table with its kind, key and value type names, entry count and the pages
// it reaches, the file's bytes against those reached by any tree, then "ok"
// or the first problem (exit code 1). What opening would repair (a file not
// closed cleanly, or longer than its layout) is said first, as a note; such
// a file is checked as a read-only open finds it, and nothing is written,
// neither the file nor a copy of it.
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "command.h"
#include "progress.h"
#include "store/file_check.h"

namespace {

tool::Registration reg("store-check", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("store-check", "Check a store file's trees, checksums and pages");
  auto path = std::make_shared<std::string>();
  cmd->add_option("file", *path, "Store file")->required();
  cmd->callback([path] {
    tool::Progress progress;
    std::string stage;
    store::FileCheck report =
        store::check_file(*path, [&](std::string_view now, uint64_t done, uint64_t total) {
          if (now != stage) {
            stage = now;
            const bool pages = stage.ends_with(" pages");
            progress.stage(stage, total, pages ? "bytes" : stage.ends_with(" tables") ? "tables" : "");
          }
          progress.update(done);
        });
    progress.finish();
    for (const auto& note : report.notes) fmt::print("note: {}\n", note);
    if (!report.notes.empty())
      fmt::print("note: opening would repair the file; checked as it stands, without the repair\n");
    for (const auto& t : report.tables)
      fmt::print("{} {} {} key={} value={} entries={} pages={} page_bytes={}\n", t.tree, t.name,
                 t.multimap ? "multimap" : "normal", t.key_type,
                 t.value_type, t.entries, t.pages, t.page_bytes);
    fmt::print("file_bytes={} reached_bytes={}\n", report.file_bytes, report.reached_bytes);
    if (report.problem) {
      fmt::print("{}\n", *report.problem);
      tool::exit_code() = 1;
    } else {
      fmt::print("ok\n");
    }
  });
});

}  // namespace
