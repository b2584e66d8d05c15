/*
 * Checks a store file without changing it and reports the first problem found, along with notes,
 * table figures and byte counts. The header is read and validated directly from the file, then the
 * same backend is handed to the page store, opened read-only. A single checker then goes through
 * the data tree and, if that passes, the system tree: checksums first, then page references, then
 * each table's key order, entry count and pages. Problems travel back as optional strings, where
 * an empty optional means the step passed.
 */
#include "zelk/store_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "zelk/table_tree.h"
#include "zelk/transaction_tracker.h"
#include "zelk/tree_store/btree_iters.h"
#include "zelk/tree_store/page_store/header.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {

namespace {

// Reads a file and refuses every change, so the check cannot write.
class ReadOnlyBackend final : public StorageBackend {
 public:
  explicit ReadOnlyBackend(int fd) : fd_(fd) {}
  ~ReadOnlyBackend() override {
    if (fd_ >= 0) ::close(fd_);
  }
  IoResult<uint64_t> len() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return base::fail(IoError::from_errno(errno));
    return uint64_t(st.st_size);
  }
  // Fills the whole span or fails. pread may return fewer bytes than asked, so the loop resumes at
  // offset + done; an interrupted call is retried, and a return of 0 means the file ended before
  // the span was full.
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(IoError::from_errno(errno));
      if (n == 0) return base::fail(IoError::unexpected_eof());
      done += size_t(n);
    }
    return {};
  }
  IoResult<void> set_len(uint64_t) override { return base::fail(IoError::from_errno(EROFS)); }
  IoResult<void> sync_data() override { return base::fail(IoError::from_errno(EROFS)); }
  IoResult<void> write(uint64_t, std::span<const uint8_t>) override {
    return base::fail(IoError::from_errno(EROFS));
  }
  // Nothing is released here: the descriptor stays open until the destructor closes it.
  IoResult<void> close() override { return {}; }
  std::string debug_string() const override { return "ReadOnlyBackend"; }

 private:
  int fd_;
};

// Picks the key order from the type name in the table's record, since the check has no
// compile-time key type. Integers need their own comparison because they are stored little-endian:
// 256 as a u16 is the bytes 00 01, which bytewise would sort before 1, stored as 01 00. A name not
// listed here is compared as plain bytes.
KeyCompare compare_for(const std::string& type) {
  if (type == "u16") return &Value<uint16_t>::compare;
  if (type == "u32") return &Value<uint32_t>::compare;
  if (type == "u64") return &Value<uint64_t>::compare;
  if (type == "()") return &Value<Unit>::compare;
  if (type == "zelk::AllocatorStateKey") return &Value<AllocatorStateKey>::compare;
  if (type == "zelk::TransactionIdWithPagination")
    return &Value<TransactionIdWithPagination>::compare;
  if (type == "zelk::SavepointId") return &Value<SavepointId>::compare;
  return &Value<Bytes>::compare;
}

// Carries the set of seen pages and the byte total across calls to check_tree, so a page
// referenced by both the data and the system tree is found as well as one referenced twice within
// a tree.
class Checker {
 public:
  Checker(std::shared_ptr<TransactionalMemory> mem, const StoreCheckProgress& progress)
      : mem_(std::move(mem)), progress_(progress) {}

  // Returns the first problem, or nullopt if the tree passes. Reports are appended to tables as
  // each table passes, so after a problem the list holds the tables that were checked before it.
  std::optional<std::string> check_tree(const char* which, std::optional<BtreeHeader> root,
                                        std::vector<TableReport>& tables) {
    const std::string tree_name(which);
    auto guard = fake_transaction_guard();
    auto tree = TableTree::create(root, CacheHint::CheckWriteBuffer, guard, mem_);
    if (!tree) return std::string(which) + " table tree: " + tree.error().to_string();
    show(tree_name + " checksums", 0, 0);
    // Checksums come before the walks, so a mismatch ends the check before references in a damaged
    // page are followed.
    auto verified = tree->verify_checksums();
    if (!verified) return std::string(which) + " table tree: " + verified.error().to_string();
    if (!*verified) return std::string(which) + " table tree: a checksum does not match";
    std::optional<std::string> problem;
    const std::string pages_stage = tree_name + " pages";
    // A repeated page is noted rather than returned as an error, so the walk goes on and only the
    // first repeat is kept. If the walk itself fails, that error is reported instead.
    auto walked = tree->visit_all_pages([&](const std::vector<PageNumber>& path) -> StorageResult<void> {
      if (!seen_.insert(path.back().to_u64()).second && !problem)
        problem = "page " + path.back().debug_string() + " is referenced twice";
      // A page of order n spans the base page size times 2^n: with 4096-byte base pages, order 2
      // adds 16384 bytes.
      reached_bytes_ += uint64_t(mem_->get_page_size()) << path.back().page_order();
      show(pages_stage, reached_bytes_, 0);
      return {};
    });
    if (!walked) return std::string(which) + " table tree: " + walked.error().to_string();
    if (problem) return problem;
    // Names of both kinds are gathered before any table is checked, so the progress total is known
    // from the start.
    std::vector<std::pair<TableKind, std::string>> all;
    for (TableKind kind : {TableKind::Normal, TableKind::Multimap}) {
      auto names = tree->list_tables(kind);
      if (!names) return std::string(which) + " table tree: " + names.error().to_string();
      for (auto& table : *names) all.emplace_back(kind, std::move(table));
    }
    const std::string tables_stage = tree_name + " tables";
    for (size_t i = 0; i < all.size(); ++i) {
      show(tables_stage, i, all.size());
      const auto& [kind, name] = all[i];
      auto def = tree->get_table_untyped(name, kind);
      if (!def || !*def) return "table " + name + ": its record cannot be read";
      TableReport report{which, name, kind, (*def)->private_key_type().name,
                         (*def)->private_value_type().name, (*def)->table_length()};
      if (auto p = check_order(**def, report)) return p;
      // This second walk fills the table's own page figures only; the seen set and the overall
      // byte total are left as the tree walk made them.
      auto counted = visit_table_pages(**def, mem_, CacheHint::CheckWriteBuffer,
                                       [&](const std::vector<PageNumber>& path) -> StorageResult<void> {
                                         ++report.pages;
                                         report.page_bytes += uint64_t(mem_->get_page_size())
                                                              << path.back().page_order();
                                         return {};
                                       });
      if (!counted) return "table " + name + ": " + counted.error().to_string();
      tables.push_back(std::move(report));
    }
    // The loop reports the number of tables finished before each one starts, so it ends one short;
    // this call reports the full count.
    show(tables_stage, all.size(), all.size());
    return std::nullopt;
  }

 private:
  // The checksum and page stages pass a total of 0, as they have no count to give in advance. An
  // empty callback is skipped.
  void show(const std::string& stage, uint64_t done, uint64_t total) {
    if (progress_) progress_(stage, done, total);
  }

  // Iterates over the whole table in stored order, comparing each key with the one before it, and
  // for a normal table compares the number of entries with the length in its record.
  std::optional<std::string> check_order(const InternalTableDefinition& def,
                                         const TableReport& report) {
    if (!def.table_root()) return std::nullopt;
    bool multimap = def.kind() == TableKind::Multimap;
    TreeShape shape{def.fixed_key_size(), multimap ? std::nullopt : def.fixed_value_size(),
                    compare_for(report.key_type)};
    auto iter = BtreeRangeIter::create(RangeBounds::all(), def.table_root(), mem_,
                                       CacheHint::CheckWriteBuffer, shape);
    if (!iter) return "table " + report.name + ": " + iter.error().to_string();
    ByteString previous;
    uint64_t count = 0;
    while (true) {
      auto entry = iter->next();
      if (!entry) return "table " + report.name + ": " + entry.error().to_string();
      if (!*entry) break;
      ByteView key = (*entry)->key();
      // The first entry has no predecessor and is not compared. Keys must rise strictly, so a
      // duplicate fails too: for 3, 5, 5 the third key is reported as out of order after entry 2.
      if (count > 0 && shape.compare(previous, key) != std::weak_ordering::less)
        return "table " + report.name + ": keys out of order after entry " + std::to_string(count);
      // The key is copied because the entry it is a view of ends with this pass of the loop.
      previous.assign(key.begin(), key.end());
      ++count;
    }
    // The count here is of the entries this iterator yields, and is not compared with a multimap's
    // recorded length.
    if (!multimap && count != def.table_length())
      return "table " + report.name + ": holds " + std::to_string(count) +
             " entries, its record says " + std::to_string(def.table_length());
    return std::nullopt;
  }

  std::shared_ptr<TransactionalMemory> mem_;
  // Held by reference, so the callback must outlive the checker.
  const StoreCheckProgress& progress_;
  std::set<uint64_t> seen_;
  uint64_t reached_bytes_ = 0;

 public:
  uint64_t reached_bytes() const { return reached_bytes_; }
};

}  // namespace

// Stops at the first failure with report.problem set; oddities that do not stop the check go into
// report.notes instead.
StoreCheckReport check_store_file(const std::string& path, const StoreCheckProgress& progress) {
  StoreCheckReport report;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report.problem = "cannot open " + path + ": " + IoError::from_errno(errno).message;
    return report;
  }
  // The backend owns the descriptor from here on, so the early returns below close it.
  auto readonly = std::make_unique<ReadOnlyBackend>(fd);
  auto file_len = readonly->len();
  if (!file_len) {
    report.problem = "cannot read " + path + ": " + file_len.error().message;
    return report;
  }
  // Read here rather than left to the page store's open: the page size it
  // needs comes from the header, and must not be taken from a file that is
  // not a store or whose header is damaged.
  std::array<uint8_t, DB_HEADER_SIZE> head{};
  // The read is capped at the file's length, so a short file reaches the tests below instead of
  // failing with an unexpected end of file.
  const size_t head_len = size_t(std::min<uint64_t>(*file_len, DB_HEADER_SIZE));
  if (auto read = readonly->read(0, std::span(head).first(head_len)); !read) {
    report.problem = "cannot read " + path + ": " + read.error().message;
    return report;
  }
  // The magic number is tested before the full header length: a short file that does not begin
  // with it is called not a store, while one that does is called too short.
  if (head_len < MAGICNUMBER.size() ||
      !std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), head.begin())) {
    report.problem = "not a store file";
    return report;
  }
  if (head_len < DB_HEADER_SIZE) {
    report.problem = "the file is too short for a store header";
    return report;
  }
  auto parsed = DatabaseHeader::from_bytes(head);
  if (!parsed) {
    report.problem = parsed.error().to_string();
    return report;
  }
  const auto& [header, slots] = *parsed;
  if (auto valid = header.validate_layout(); !valid) {
    report.problem = valid.error().to_string();
    return report;
  }
  const uint64_t layout_len = header.layout().len();
  if (header.recovery_required) report.notes.push_back("the file was not closed cleanly");
  if (*file_len > layout_len)
    report.notes.push_back("the file is " + std::to_string(*file_len) +
                           " bytes, longer than its layout (" + std::to_string(layout_len) +
                           " bytes)");
  if (slots.primary_corrupted) report.notes.push_back("the primary commit slot fails its checksum");

  // Opened as a read-only open opens it: the commit slot a repair would
  // start from is chosen in memory, and the file is never written.
  auto mem = TransactionalMemory::create(std::move(readonly), false, header.page_size, std::nullopt,
                                         uint64_t(64) << 20, FileAccess::ReadOnly);
  if (!mem) {
    report.problem = mem.error().to_string();
    return report;
  }
  Checker checker(*mem, progress);
  report.problem = checker.check_tree("data", (*mem)->get_data_root(), report.tables);
  // The system tree is checked only if the data tree passed, so after a problem the tables and
  // reached bytes cover just the part that was walked.
  if (!report.problem) report.problem = checker.check_tree("system", (*mem)->get_system_root(), report.tables);
  // This is the length of the layout, which can be less than the file's length on disk; the note
  // above tells of that case.
  report.file_bytes = (*mem)->layout().len();
  report.reached_bytes = checker.reached_bytes();
  return report;
}

}  // namespace zelk
