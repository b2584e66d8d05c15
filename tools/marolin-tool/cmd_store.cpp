// marolin-tool store-header <file>: prints a store file's header: signature,
// flags, region layout, and both commit slots with their transaction ids and
// whether each slot's checksum verifies. Reads the file without locking it,
// so it also works on a store another program has open. A file without the
// signature is not a store file (exit code 1), its bytes shown as a header
// all the same.
#include <cstdio>
#include <string>

#include "command.h"
#include "store/file_check.h"

namespace {

int print_header(const std::string& path) {
  const store::FileDescription d = store::describe_file(path);
  std::fputs(d.failure.c_str(), stderr);
  std::fputs(d.text.c_str(), stdout);
  // The fields are shown all the same: a damaged signature is worth seeing
  // next to the rest of the header.
  return d.store_file ? 0 : 1;
}

tool::Registration reg("store-header", [](CLI::App& app) {
  auto path = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand("store-header", "Print a store file's header and commit slots");
  sub->add_option("file", *path, "Store file")->required();
  sub->callback([path] {
    if (print_header(*path) != 0) tool::exit_code() = 1;
  });
});

}  // namespace
