#include "store/sacrifice_scan.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/le.h"
#include "core/offer_patterns.h"
#include "rules/fen.h"
#include "rules/position.h"
#include "rules/san.h"
#include "store/internal/engine.h"
#include "store/internal/game_summary.h"
#include "store/internal/sacrifice_scan.h"
#include "store/internal/tables.h"
#include "store/sacrifice_records.h"
#include "zelk/database.h"
#include "zelk/read_transaction.h"
#include "zelk/write_transaction.h"

namespace store {
namespace {

constexpr char32_t upper_ascii(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }

// What the configuration asks of every window, worked out once.
struct ScanPlan {
  std::optional<core::TradePattern> pattern;
  int64_t onset_floor = 0;
  bool per_piece = false;  // per-piece floors apply to the offered piece
};

ScanPlan plan_for(const SacScanConfig& config) {
  ScanPlan plan;
  if (config.trade && !config.trade->empty()) plan.pattern = core::parse_trade(*config.trade);
  const bool auto_floor = plan.pattern && config.trade_auto_floor;
  if (auto_floor) {
    plan.onset_floor = core::trade_auto_onset_floor(*plan.pattern);
  } else if (config.only_piece) {
    plan.onset_floor = config.thresholds.floor_for(*config.only_piece);
  } else {
    plan.onset_floor = config.thresholds.onset_floor();
  }
  plan.per_piece = std::holds_alternative<SacThresholds::PerPiece>(config.thresholds.value) && !auto_floor;
  return plan;
}

// Memory for the encoded candidates, in blocks that are filled and never
// moved. Blocks grow from 1 MiB to 64 MiB; from 2 MiB on they are mapped
// on their own, aligned and marked for huge pages, so that filling a large
// scan's hundreds of megabytes takes one fault per 2 MiB rather than one
// per 4 KiB page (on a busy virtual machine each fault costs tens of
// microseconds, which made the faults cost more than the candidates' texts).
// Only the pages written are ever resident.
class HitBlocks {
 public:
  HitBlocks() = default;
  HitBlocks(const HitBlocks&) = delete;
  HitBlocks& operator=(const HitBlocks&) = delete;
  ~HitBlocks() {
    for (const Block& b : blocks_) release(b);
  }

  // Room for `size` bytes, written at once by the caller.
  uint8_t* take(size_t size) {
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < size) grow(size);
    Block& block = blocks_.back();
    uint8_t* at = block.bytes + block.used;
    block.used += size;
    return at;
  }

  struct Block {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    size_t used = 0;  // what take handed out, from the start
    bool mapped = false;
  };
  // In the order filled; the bytes handed out lie back to back in them.
  const std::vector<Block>& blocks() const { return blocks_; }

 private:
  static constexpr size_t kFirstBytes = size_t{1} << 20;
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kLargestBytes = size_t{64} << 20;

  void grow(size_t at_least) {
    size_t bytes = blocks_.empty() ? kFirstBytes : std::min(blocks_.back().size * 2, kLargestBytes);
    bytes = std::max(bytes, at_least);
    if (bytes >= kHugePage) {
      bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);
      if (uint8_t* mapped = map_huge(bytes)) {
        blocks_.push_back(Block{mapped, bytes, 0, true});
        return;
      }
    }
    // Not zero-filled: every byte handed out is written at once.
    blocks_.push_back(Block{new uint8_t[bytes], bytes, 0, false});
  }

  // `bytes` (a multiple of 2 MiB) at a 2 MiB boundary, marked for huge
  // pages; null when the system refuses the mapping.
  static uint8_t* map_huge(size_t bytes) {
    void* raw = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const uintptr_t end = start + bytes + kHugePage;
    if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
#ifdef MADV_HUGEPAGE
    (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<uint8_t*>(aligned);
  }

  static void release(const Block& b) {
    if (b.mapped) ::munmap(b.bytes, b.size);
    else delete[] b.bytes;
  }

  std::vector<Block> blocks_;
};

// Candidates in the order found, encoded as they will be stored; only the
// encoded bytes and their sizes are kept, so the memory held stays close to
// the bytes themselves. The (key, value) list the store takes is made once
// at the end, at its final size: grown candidate by candidate, its copies
// would touch twice its memory.
class Found {
 public:
  void add(const SacrificeHitRef& hit) {
    const size_t size = sacrifice_hit_size(hit);
    write_sacrifice_hit(hit, blocks_.take(size));
    sizes_.push_back(static_cast<uint32_t>(size));
  }

  // (key, value) pairs in key order, valid while the Found lives. A record
  // starts with its game id and ply, which make its key.
  std::vector<std::pair<uint64_t, zelk::ByteView>> rows() const {
    std::vector<std::pair<uint64_t, zelk::ByteView>> out;
    out.reserve(sizes_.size());
    size_t next = 0;
    for (const HitBlocks::Block& block : blocks_.blocks()) {
      for (size_t at = 0; at < block.used; at += sizes_[next++]) {
        const uint8_t* record = block.bytes + at;
        const uint64_t key = sacrifice_key(base::load_u32(record), base::load_u16(record + 4));
        out.emplace_back(key, zelk::ByteView(record, sizes_[next]));
      }
    }
    return out;
  }

 private:
  HitBlocks blocks_;
  std::vector<uint32_t> sizes_;  // of each record, in the order found
};

// One game's replay, kept between games so that its buffers are reused:
// the position after every ply (0 = the start) and its material balance.
class GameScan {
 public:
  GameScan(const SacScanConfig& config, const ScanPlan& plan, Found& found)
      : config_(config), plan_(plan), found_(found) {}

  void scan(uint32_t game_id, std::span<const uint8_t> moves) {
    replay(moves);
    if (plies_ == 0) return;
    game_id_ = game_id;
    moves_ = moves;
    for_each_sacrifice_window(std::span(balances_).first(plies_ + 1), config_.sustain_plies,
                              config_.already_down_cp, plan_.onset_floor,
                              [this](const SacWindow& w) { return consider(w); });
  }

 private:
  // Keeps a copy of every position: the texts of a candidate are written
  // from the positions around its window, which may lie anywhere in the
  // game. The buffers only grow, so a copy is a plain store.
  void replay(std::span<const uint8_t> moves) {
    if (positions_.size() < moves.size() + 1) {
      positions_.resize(moves.size() + 1);
      played_.resize(moves.size() + 1);
      balances_.resize(moves.size() + 1);
    }
    balances_[0] = 0;  // the start position is never computed: it is level
    rules::Chess pos;
    size_t played = 0;
    for (uint8_t b : moves) {
      const auto move = pos.legal_move_at(b);
      if (!move) break;
      pos.play_unchecked(*move);
      ++played;
      played_[played] = *move;
      positions_[played] = pos;
      balances_[played] = core::material_balance_cp(pos);
    }
    plies_ = played;
  }

  // The FEN after `ply`, written into `room` (kFenTextRoom bytes) unless it
  // is the start position's.
  std::string_view fen_after(uint32_t ply, char* room) const {
    if (ply == 0) return rules::kStartFen;
    return std::string_view(room, rules::write_fen_to(positions_[ply], room));
  }

  // The filters beyond the balance test; builds and keeps the candidate
  // when they pass. The texts are written only for windows that get here,
  // into buffers of the scan's own and from there into the encoded record.
  bool consider(const SacWindow& w) {
    const uint32_t s = w.candidate;
    const std::string_view fen_before = fen_after(s - 1, fen_before_room_);
    if (config_.only_piece || plan_.per_piece) {
      const auto offered =
          core::offer_piece_square(fen_before, moves_, static_cast<uint16_t>(s), w.mover_white).piece;
      if (config_.only_piece && (!offered || char32_t(*offered) != *config_.only_piece)) return false;
      if (plan_.per_piece && offered &&
          int64_t{w.after} > -int64_t{config_.thresholds.floor_for(static_cast<unsigned char>(*offered))}) {
        return false;
      }
    }
    if (plan_.pattern) {
      const auto captures =
          core::window_captures_positions(std::span(positions_).first(plies_ + 1), static_cast<uint16_t>(s),
                                          static_cast<uint16_t>(w.end), w.mover_white ? 1 : 0);
      if (!core::trade_matches(*plan_.pattern, captures.given, captures.received)) return false;
    }
    const std::string san = rules::move_to_san(positions_[s - 1], played_[s]);
    SacrificeHitRef hit;
    hit.game_id = game_id_;
    hit.ply = static_cast<uint16_t>(s);
    hit.san = san;
    hit.material_delta_cp = w.after - mover_view(s - 1, w.mover_white);
    hit.fen_before = fen_before;
    hit.fen_after = fen_after(w.end, fen_after_room_);
    hit.fen_after_ply = static_cast<uint16_t>(w.end);
    found_.add(hit);
    return true;
  }

  int32_t mover_view(uint32_t ply, bool mover_white) const {
    return mover_white ? balances_[ply] : -balances_[ply];
  }

  const SacScanConfig& config_;
  const ScanPlan& plan_;
  Found& found_;
  std::vector<rules::Chess> positions_{rules::Chess()};  // after each ply; [0] is the start, never written
  std::vector<rules::Move> played_{rules::Move()};       // the move of each ply
  std::vector<int32_t> balances_{0};
  size_t plies_ = 0;
  uint32_t game_id_ = 0;
  std::span<const uint8_t> moves_;
  char fen_before_room_[rules::kFenTextRoom];
  char fen_after_room_[rules::kFenTextRoom];
};

Result<void> walk_games(const zelk::Database& store, const SacScanProgress& progress, GameScan& scan) {
  auto txn = TRY(store.begin_read());
  auto games = TRY(txn.open_table(tables::kGames));
  auto range = TRY(games.iter());
  uint64_t visited = 0;
  while (auto row = TRY(range.next())) {
    if (progress && !progress(++visited)) break;
    const uint32_t id = TRY(row->first.value());
    const GameSummary game = TRY(read_game_summary(TRY(row->second.value())));
    scan.scan(id, game.moves);
  }
  return {};
}

Result<uint64_t> store_found(const zelk::Database& store, const Found& found, bool append) {
  const std::vector<std::pair<uint64_t, zelk::ByteView>> all = found.rows();
  std::span<const std::pair<uint64_t, zelk::ByteView>> rows = all;
  std::vector<std::pair<uint64_t, zelk::ByteView>> fresh;
  auto txn = TRY(store.begin_write());
  {
    if (!append) TRY(txn.delete_table(tables::kSacrifices));
    auto table = TRY(txn.open_table(tables::kSacrifices));
    if (append) {
      // A stored candidate keeps its evaluations and engine verdict.
      for (const auto& row : rows) {
        if (!TRY(table.get(row.first))) fresh.push_back(row);
      }
      rows = fresh;
    }
    TRY_VOID(table.insert_sorted(rows));
  }
  TRY_VOID(txn.commit());
  return uint64_t{rows.size()};
}

}  // namespace

int32_t SacThresholds::floor_for(char32_t letter) const {
  if (const auto* general = std::get_if<General>(&value)) return general->floor;
  const auto& p = std::get<PerPiece>(value);
  switch (upper_ascii(letter)) {
    case U'P': return p.pawn;
    case U'N': case U'B': return p.minor;
    case U'R': return p.rook;
    case U'Q': return p.queen;
    default: return onset_floor();
  }
}

int32_t SacThresholds::onset_floor() const {
  if (const auto* general = std::get_if<General>(&value)) return general->floor;
  const auto& p = std::get<PerPiece>(value);
  return std::min({p.pawn, p.minor, p.rook, p.queen});
}

void for_each_sacrifice_window(std::span<const int32_t> balances, uint32_t sustain_plies, int32_t already_down_cp,
                               int64_t onset_floor, const std::function<bool(const SacWindow&)>& keep) {
  if (balances.empty()) return;
  const uint64_t plies = balances.size() - 1;
  const uint64_t w = sustain_plies;
  const uint64_t last_end = std::min<uint64_t>(plies, kMaxKeyedPly);
  uint64_t covered = 0;  // the last ply covered by a kept window
  for (uint64_t i = 1; i + w <= last_end; ++i) {
    if (i <= covered) continue;
    const bool white = i % 2 == 1;
    auto mover = [&](uint64_t k) { return white ? int64_t{balances[k]} : -int64_t{balances[k]}; };
    const int64_t before = mover(i - 1);
    const int64_t after = mover(i + w);
    if (before <= already_down_cp || after > -onset_floor) continue;
    // The first ply with the largest one-ply loss.
    uint64_t loss_ply = i + 1;
    int64_t largest = 0;
    for (uint64_t p = i + 1; p <= i + w; ++p) {
      const int64_t loss = mover(p - 1) - mover(p);
      if (p == i + 1 || loss > largest) {
        largest = loss;
        loss_ply = p;
      }
    }
    const SacWindow window{static_cast<uint32_t>(i),          static_cast<uint32_t>(i + w),
                           static_cast<uint32_t>(loss_ply - 1), static_cast<int32_t>(before),
                           static_cast<int32_t>(after),        white};
    if (keep(window)) covered = i + w;
  }
}

Result<uint64_t> scan_sacrifice_candidates(const zelk::Database& store, const SacScanConfig& config,
                                           const SacScanProgress& progress) {
  const ScanPlan plan = plan_for(config);
  Found found;
  GameScan scan(config, plan, found);
  // Walked to its end before anything is written: a read or decode failure
  // leaves the stored candidates untouched.
  TRY_VOID(walk_games(store, progress, scan));
  return store_found(store, found, config.append);
}


Result<uint64_t> scan_sacrifice_candidates(Db& db, const SacScanConfig& config, const SacScanProgress& progress) {
  return scan_sacrifice_candidates(engine_of(db), config, progress);
}

}  // namespace store
