/*
 * Reports on the state of a store file in two independent ways. `describe_file` reads just the
 * header bytes and builds a text from them, going on past a bad signature, layout or slot so that
 * the rest is still shown. `check_file` hands the path to the engine's checker and repacks its
 * report into the store's own types. The two share no state and can be called in either order.
 */
#include "store/file_check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "base/le.h"
#include "zelk/store_check.h"
#include "zelk/tree_store/page_store/header.h"

namespace store {
namespace {

std::string root_text(const std::optional<zelk::BtreeHeader>& root) {
  if (!root) return "none";
  // The checksum is wider than 64 bits, so it is printed as two halves, the high one first, each
  // padded to 16 hex digits.
  return fmt::format("page {}, checksum {:016x}{:016x}, {} entries", root->root.debug_string(),
                     uint64_t(root->checksum >> 64), uint64_t(root->checksum), root->length);
}

}  // namespace

// `failure` is set only when the file can't be opened or is shorter than the header, and no text
// is built then. A full-length file with a bad signature is still described, with `store_file`
// false.
FileDescription describe_file(const std::string& path) {
  FileDescription d;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    d.failure = fmt::format("cannot open {}\n", path);
    return d;
  }
  in.seekg(0, std::ios::end);
  uint64_t file_len = uint64_t(in.tellg());
  in.seekg(0);
  std::array<uint8_t, zelk::DB_HEADER_SIZE> bytes{};
  // Reads no more than the file holds; the rest of the buffer stays zero.
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(std::min<uint64_t>(file_len, bytes.size())));
  bool magic = file_len >= zelk::MAGICNUMBER.size() &&
               std::equal(zelk::MAGICNUMBER.begin(), zelk::MAGICNUMBER.end(), bytes.begin());
  if (file_len < zelk::DB_HEADER_SIZE) {
    if (!magic)
      d.failure = fmt::format("{}: not a store file\n", path);
    else
      d.failure = fmt::format("{}: {} bytes, too short for a store header ({} bytes)\n", path, file_len,
                              zelk::DB_HEADER_SIZE);
    return d;
  }
  auto out = std::back_inserter(d.text);
  // Bit 0 names the primary slot, bit 1 asks for recovery and bit 2 marks two-phase commit: 0x05
  // gives primary slot 1, recovery no, two-phase yes.
  uint8_t flags = bytes[9];
  uint8_t primary = flags & 1;
  fmt::format_to(out, "file: {} ({} bytes)\n", path, file_len);
  fmt::format_to(out, "signature: {}\n", magic ? "ok" : "invalid (not a store file)");
  fmt::format_to(out, "flags: 0x{:02x} (primary slot {}, recovery required: {}, two-phase commit: {})\n", flags,
                 primary, (flags & 2) ? "yes" : "no", (flags & 4) ? "yes" : "no");

  // The header reader gives the layout fields; slots are read one by one
  // below so that one bad slot does not hide the other.
  zelk::DatabaseHeader h;
  h.page_size = base::load_u32(bytes.data() + 12);
  h.region_header_pages = base::load_u32(bytes.data() + 16);
  h.region_max_data_pages = base::load_u32(bytes.data() + 20);
  h.num_full_regions = base::load_u32(bytes.data() + 24);
  h.trailing_partial_region_pages = base::load_u32(bytes.data() + 28);
  fmt::format_to(out, "page size: {}\n", h.page_size);
  fmt::format_to(out, "region header pages: {}\n", h.region_header_pages);
  fmt::format_to(out, "region capacity: {} pages\n", h.region_max_data_pages);
  fmt::format_to(out, "full regions: {}\n", h.num_full_regions);
  fmt::format_to(out, "trailing region pages: {}\n", h.trailing_partial_region_pages);
  // `layout()` is called only once the fields pass validation. A length that differs from the file
  // is noted in the text, not treated as a failure.
  if (auto valid = h.validate_layout(); valid) {
    uint64_t len = h.layout().len();
    fmt::format_to(out, "layout length: {} bytes{}\n", len, len == file_len ? "" : " (differs from the file)");
  } else {
    fmt::format_to(out, "layout: invalid ({})\n", valid.error().to_string());
  }

  for (int slot = 0; slot < 2; ++slot) {
    size_t at = slot == 0 ? 64 : 192;
    std::span<const uint8_t, zelk::TRANSACTION_SLOT_SIZE> raw(bytes.data() + at, zelk::TRANSACTION_SLOT_SIZE);
    std::string role = slot == primary ? " (primary)" : "";
    auto r = zelk::TransactionHeader::from_bytes(raw);
    if (!r) {
      fmt::format_to(out, "slot {}{}: version {}: {}\n", slot, role, raw[0], r.error().to_string());
      continue;
    }
    auto [t, corrupted] = *r;
    // For a version byte other than the known one, `corrupted` is not reported as a checksum
    // result and the roots are not printed.
    if (raw[0] != zelk::FILE_FORMAT_VERSION) {
      fmt::format_to(out, "slot {}{}: unknown version {}, checksum: not checked\n", slot, role, raw[0]);
      continue;
    }
    fmt::format_to(out, "slot {}{}: version {}, transaction id {}, checksum: {}\n", slot, role, t.version,
                   t.transaction_id, corrupted ? "MISMATCH" : "ok");
    fmt::format_to(out, "  data root: {}\n", root_text(t.data_root));
    fmt::format_to(out, "  system root: {}\n", root_text(t.system_root));
  }
  d.store_file = magic;
  return d;
}

// What the checker finds comes back inside the result, in `problem` and `notes`; there is no
// separate error return.
FileCheck check_file(const std::string& path, const FileCheckProgress& progress) {
  zelk::StoreCheckReport report = zelk::check_store_file(path, progress);
  FileCheck check;
  check.tables.reserve(report.tables.size());
  // Taken by non-const reference so that the strings can be moved out; `report` is local and its
  // tables aren't read again.
  for (auto& t : report.tables) {
    check.tables.push_back(CheckedTable{std::move(t.tree), std::move(t.name), t.kind == zelk::TableKind::Multimap,
                                        std::move(t.key_type), std::move(t.value_type), t.entries, t.pages,
                                        t.page_bytes});
  }
  check.problem = std::move(report.problem);
  check.notes = std::move(report.notes);
  check.file_bytes = report.file_bytes;
  check.reached_bytes = report.reached_bytes;
  return check;
}

}  // namespace store
