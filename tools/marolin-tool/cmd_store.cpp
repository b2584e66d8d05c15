// marolin-tool store-header <file>: prints a store file's header: signature,
// flags, region layout, and both commit slots with their transaction ids and
// whether each slot's checksum verifies. Reads the file without locking it,
// so it also works on a store another program has open. A file without the
// signature is not a store file (exit code 1), its bytes shown as a header
// all the same.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "command.h"
#include "base/le.h"
#include "zelk/tree_store/page_store/header.h"

namespace {

std::string root_text(const std::optional<zelk::BtreeHeader>& root) {
  if (!root) return "none";
  return fmt::format("page {}, checksum {:016x}{:016x}, {} entries", root->root.debug_string(),
                     uint64_t(root->checksum >> 64), uint64_t(root->checksum), root->length);
}

int print_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  in.seekg(0, std::ios::end);
  uint64_t file_len = uint64_t(in.tellg());
  in.seekg(0);
  std::array<uint8_t, zelk::DB_HEADER_SIZE> bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(std::min<uint64_t>(file_len, bytes.size())));
  bool magic = file_len >= zelk::MAGICNUMBER.size() &&
               std::equal(zelk::MAGICNUMBER.begin(), zelk::MAGICNUMBER.end(), bytes.begin());
  if (file_len < zelk::DB_HEADER_SIZE) {
    if (!magic)
      std::fprintf(stderr, "%s: not a store file\n", path.c_str());
    else
      std::fprintf(stderr, "%s: %llu bytes, too short for a store header (%u bytes)\n", path.c_str(),
                   (unsigned long long)file_len, zelk::DB_HEADER_SIZE);
    return 1;
  }
  uint8_t flags = bytes[9];
  uint8_t primary = flags & 1;
  fmt::print("file: {} ({} bytes)\n", path, file_len);
  fmt::print("signature: {}\n", magic ? "ok" : "invalid (not a store file)");
  fmt::print("flags: 0x{:02x} (primary slot {}, recovery required: {}, two-phase commit: {})\n",
             flags, primary, (flags & 2) ? "yes" : "no", (flags & 4) ? "yes" : "no");

  // Reuse the header reader for the layout fields; slots are read one by one
  // below so that one bad slot does not hide the other.
  zelk::DatabaseHeader h;
  h.page_size = base::load_u32(bytes.data() + 12);
  h.region_header_pages = base::load_u32(bytes.data() + 16);
  h.region_max_data_pages = base::load_u32(bytes.data() + 20);
  h.num_full_regions = base::load_u32(bytes.data() + 24);
  h.trailing_partial_region_pages = base::load_u32(bytes.data() + 28);
  fmt::print("page size: {}\n", h.page_size);
  fmt::print("region header pages: {}\n", h.region_header_pages);
  fmt::print("region capacity: {} pages\n", h.region_max_data_pages);
  fmt::print("full regions: {}\n", h.num_full_regions);
  fmt::print("trailing region pages: {}\n", h.trailing_partial_region_pages);
  if (auto valid = h.validate_layout(); valid) {
    uint64_t len = h.layout().len();
    fmt::print("layout length: {} bytes{}\n", len, len == file_len ? "" : " (differs from the file)");
  } else {
    fmt::print("layout: invalid ({})\n", valid.error().to_string());
  }

  for (int slot = 0; slot < 2; ++slot) {
    size_t at = slot == 0 ? 64 : 192;
    std::span<const uint8_t, zelk::TRANSACTION_SLOT_SIZE> raw(bytes.data() + at, zelk::TRANSACTION_SLOT_SIZE);
    std::string role = slot == primary ? " (primary)" : "";
    auto r = zelk::TransactionHeader::from_bytes(raw);
    if (!r) {
      fmt::print("slot {}{}: version {}: {}\n", slot, role, raw[0], r.error().to_string());
      continue;
    }
    auto [t, corrupted] = *r;
    if (raw[0] != zelk::FILE_FORMAT_VERSION) {
      fmt::print("slot {}{}: unknown version {}, checksum: not checked\n", slot, role, raw[0]);
      continue;
    }
    fmt::print("slot {}{}: version {}, transaction id {}, checksum: {}\n", slot, role, t.version,
               t.transaction_id, corrupted ? "MISMATCH" : "ok");
    fmt::print("  data root: {}\n", root_text(t.data_root));
    fmt::print("  system root: {}\n", root_text(t.system_root));
  }
  // The fields are shown all the same: a damaged signature is worth seeing
  // next to the rest of the header.
  return magic ? 0 : 1;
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
